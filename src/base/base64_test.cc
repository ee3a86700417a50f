// Standard base64: the RFC 4648 test vectors both ways, and the texts that must not decode.
#include "base/base64.h"

#include <gtest/gtest.h>

namespace quorvel::base {
namespace {

TEST(Base64, Vectors) {
  const struct {
    const char* bytes;
    const char* text;
  } kCases[] = {{"", ""},
                {"f", "Zg=="},
                {"fo", "Zm8="},
                {"foo", "Zm9v"},
                {"foob", "Zm9vYg=="},
                {"fooba", "Zm9vYmE="},
                {"foobar", "Zm9vYmFy"}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(Base64Encode(c.bytes), c.text);
    EXPECT_EQ(Base64Decode(c.text), std::optional<std::string>(c.bytes));
  }
  const std::string binary("\x00\xff\xfe\x80", 4);
  EXPECT_EQ(Base64Encode(binary), "AP/+gA==");
  EXPECT_EQ(Base64Decode("AP/+gA=="), binary);
}

TEST(Base64, RefusesOtherTexts) {
  for (const char* text : {"Zg", "Zg=", "Zm9v\n", "Zm-v", "Zh==", "Zm9=", "=Zm9", "Zg==Zg=="}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(Base64Decode(text), std::nullopt);
  }
}

}  // namespace
}  // namespace quorvel::base
