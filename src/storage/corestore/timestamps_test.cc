#include "storage/corestore/timestamps.h"

#include <gtest/gtest.h>

#include <set>

#include "storage/corestore/errors.h"
#include "storage/corestore/identifiers.h"

namespace quorvel::corestore {
namespace {

base::Time At(int64_t y, int mo, int d, int h, int mi, int s, int32_t ns = 0) {
  return base::Time{base::SecondsFromCivil(y, mo, d, h, mi, s), ns};
}

TEST(Timestamps, Forms) {
  const struct {
    int32_t nanos;
    const char* column;
    const char* document;
  } kCases[] = {
      {0, "2026-03-05T07:08:09+00:00", "2026-03-05T07:08:09Z"},
      {120'000'000, "2026-03-05T07:08:09.120+00:00", "2026-03-05T07:08:09.120Z"},
      {123'456'000, "2026-03-05T07:08:09.123456+00:00", "2026-03-05T07:08:09.123456Z"},
      {7, "2026-03-05T07:08:09.000000007+00:00", "2026-03-05T07:08:09.000000007Z"},
      {1'500, "2026-03-05T07:08:09.000001500+00:00", "2026-03-05T07:08:09.000001500Z"},
      {1'000, "2026-03-05T07:08:09.000001+00:00", "2026-03-05T07:08:09.000001Z"},
      {1'000'000, "2026-03-05T07:08:09.001+00:00", "2026-03-05T07:08:09.001Z"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.column);
    base::Time t = At(2026, 3, 5, 7, 8, 9, c.nanos);
    EXPECT_EQ(stamp(t), c.column);
    EXPECT_EQ(notificationDate(t), c.document);
    EXPECT_EQ(conversationTime(t), c.document);
    // Both forms read back to the same instant.
    EXPECT_EQ(*parseStoredTime(c.column), t);
    EXPECT_EQ(*parseStoredTime(c.document), t);
  }
  EXPECT_EQ(stamp(base::Time{0, 0}), "1970-01-01T00:00:00+00:00");
  EXPECT_EQ(stamp(At(0, 1, 1, 0, 0, 0)), "0000-01-01T00:00:00+00:00");
}

TEST(Timestamps, ColumnFormSortsInTimeOrder) {
  base::Time base = At(2026, 3, 5, 7, 8, 9);
  std::vector<base::Time> times = {base, base.Add(std::chrono::nanoseconds(1)),
                                   base.Add(std::chrono::milliseconds(120)),
                                   base.Add(std::chrono::seconds(1))};
  for (size_t i = 1; i < times.size(); ++i) EXPECT_LT(stamp(times[i - 1]), stamp(times[i]));
}

TEST(Timestamps, StoredCells) {
  auto none = notificationStoredTime(sqlcipher::Value{});
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
  auto t = notificationStoredTime(sqlcipher::Value{std::string("2026-03-05T09:08:09.5+02:00")});
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(**t, At(2026, 3, 5, 7, 8, 9, 500'000'000));
  const sqlcipher::Value kRefused[] = {
      std::string("9999-12-31T23:00:00-02:00"),  // UTC year 10000
      std::string("2026-02-30T00:00:00Z"),
      std::string("2026-03-05 07:08:09Z"),
      std::string("2026-03-05T07:08:09"),
      std::string("2026-03-05T07:08:09.Z"),
      std::string("2026-03-05T07:08:09.1234567890Z"),
      int64_t{1},
      sqlcipher::Bytes{"2026-03-05T07:08:09Z"},
  };
  for (const auto& cell : kRefused) {
    EXPECT_TRUE(notificationStoredTime(cell).Is(ErrNotification));
  }
  EXPECT_TRUE(validStoreTime(At(9999, 12, 31, 23, 59, 59)));
  EXPECT_FALSE(validStoreTime(At(10000, 1, 1, 0, 0, 0)));
  EXPECT_FALSE(validStoreTime(At(-1, 12, 31, 0, 0, 0)));
}

TEST(Identifiers, Forms) {
  const struct {
    const char* text;
    const char* normal;  // null when refused
  } kCases[] = {
      {"0123abcd-4567-89ef-0123-456789abcdef", "0123abcd-4567-89ef-0123-456789abcdef"},
      {"{0123ABCD-4567-89EF-0123-456789ABCDEF}", "0123abcd-4567-89ef-0123-456789abcdef"},
      {"urn:uuid:0123abcd-4567-89ef-0123-456789abcdef", "0123abcd-4567-89ef-0123-456789abcdef"},
      {"0123ABCD456789EF0123456789ABCDEF", "0123abcd-4567-89ef-0123-456789abcdef"},
      {"00000000-0000-0000-0000-000000000000", "00000000-0000-0000-0000-000000000000"},
      {"URN:UUID:0123abcd-4567-89ef-0123-456789abcdef", nullptr},
      {"{0123abcd456789ef0123456789abcdef}", nullptr},
      {"0123abcd4-567-89ef-0123-456789abcdef", nullptr},
      {" 0123abcd-4567-89ef-0123-456789abcdef", nullptr},
      {"0123abcd-4567-89ef-0123-456789abcdeg", nullptr},
      {"", nullptr},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    auto got = normalizedUUID(c.text);
    EXPECT_EQ(parseSourceUUID(c.text), c.normal != nullptr);
    if (c.normal == nullptr) {
      EXPECT_FALSE(got.has_value());
    } else {
      EXPECT_EQ(*got, c.normal);
    }
  }
  EXPECT_FALSE(nonNilSurfaceID("00000000-0000-0000-0000-000000000000"));
  EXPECT_FALSE(nonNilSurfaceID("0123ABCD-4567-89EF-0123-456789ABCDEF"));
  EXPECT_TRUE(nonNilSurfaceID("0123abcd-4567-89ef-0123-456789abcdef"));
}

TEST(Identifiers, NewAndNameBased) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    auto id = newUUID();
    ASSERT_TRUE(id.ok());
    EXPECT_TRUE(nonNilSurfaceID(*id));
    EXPECT_EQ((*id)[14], '4');
    EXPECT_TRUE(std::string("89ab").find((*id)[19]) != std::string::npos);
    seen.insert(*id);
  }
  EXPECT_EQ(seen.size(), 100u);
  // SHA-256 of "kelm-test-v1\0", len("a"), "a": version 8, RFC variant.
  std::string id = nameUUID(taggedFieldsDigest("kelm-test-v1", {"a"}));
  EXPECT_TRUE(nonNilSurfaceID(id));
  EXPECT_EQ(id[14], '8');
  EXPECT_EQ(id, nameUUID(taggedFieldsDigest("kelm-test-v1", {"a"})));
  EXPECT_NE(id, nameUUID(taggedFieldsDigest("kelm-test-v1", {"a", ""})));
}

}  // namespace
}  // namespace quorvel::corestore
