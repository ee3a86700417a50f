#include "base/uuid.h"

#include <gtest/gtest.h>

#include <set>

namespace quorvel::base {
namespace {

TEST(UUID, RandomIsVersionFourInCanonicalText) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    Result<std::string> id = RandomUUID();
    ASSERT_TRUE(id.ok());
    EXPECT_TRUE(IsCanonicalUUID(*id)) << *id;
    EXPECT_EQ((*id)[14], '4');
    EXPECT_NE(std::string("89ab").find((*id)[19]), std::string::npos);
    seen.insert(*id);
  }
  EXPECT_EQ(seen.size(), 64u);
  // Bytes are written in order, high nibble first.
  const uint8_t bytes[16] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef,
                             0xf0, 0xe1, 0xd2, 0xc3, 0xb4, 0xa5, 0x96, 0x87};
  EXPECT_EQ(UUIDText(bytes), "01234567-89ab-cdef-f0e1-d2c3b4a59687");
}

TEST(UUID, CanonicalTextOfEachAcceptedForm) {
  const std::string want = "0123abcd-4567-89ef-0123-456789abcdef";
  const struct {
    const char* text;
    bool accepted;
    bool canonical;  // already the canonical text
  } kCases[] = {
      {"0123abcd-4567-89ef-0123-456789abcdef", true, true},
      {"0123ABCD-4567-89EF-0123-456789ABCDEF", true, false},
      {"0123abcd456789ef0123456789abcdef", true, false},
      {"{0123abcd-4567-89ef-0123-456789abcdef}", true, false},
      {"urn:uuid:0123abcd-4567-89ef-0123-456789abcdef", true, false},
      {"URN:UUID:0123abcd-4567-89ef-0123-456789abcdef", false, false},
      {"(0123abcd-4567-89ef-0123-456789abcdef)", false, false},
      {"{0123abcd456789ef0123456789abcdef}", false, false},
      {"0123abcd4-567-89ef-0123-456789abcdef", false, false},
      {"0123abcd-4567-89ef-0123-456789abcdeg", false, false},
      {"0123abcd-4567-89ef-0123-456789abcde", false, false},
      {"", false, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    std::optional<std::string> got = CanonicalUUID(c.text);
    ASSERT_EQ(got.has_value(), c.accepted);
    if (c.accepted) {
      EXPECT_EQ(*got, want);
    }
    EXPECT_EQ(IsCanonicalUUID(c.text), c.canonical);
  }
}

}  // namespace
}  // namespace quorvel::base
