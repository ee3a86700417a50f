#include "storage/corestore/admin_sessions.h"

#include <gtest/gtest.h>

#include "storage/corestore/errors.h"
#include "storage/corestore/testdata/test_util.h"
#include "storage/corestore/timestamps.h"
#include "testing/temp_dir.h"

namespace quorvel::corestore {
namespace {

using testutil::Bg;

class AdminSessionsTest : public ::testing::Test {
 protected:
  void SetUp() override { store_ = testutil::MustCreate(dir_.Join("quorvel.db")); }
  OperatorSession Session(const std::string& id, const std::string& token, int64_t created,
                          int64_t expires) {
    OperatorSession s;
    s.ID = id;
    s.TokenHash = token;
    s.CSRFToken = "csrf-" + token;
    s.CreatedAt = base::Time::FromUnix(created);
    s.ExpiresAt = base::Time::FromUnix(expires);
    s.OwnerID = "alice";
    return s;
  }
  testing::TempDir dir_;
  std::unique_ptr<Store> store_;
};

const std::string kA = "0f8fad5b-d9cb-469f-a165-70867728950e";
const std::string kB = "1f8fad5b-d9cb-469f-a165-70867728950e";
const std::string kC = "2f8fad5b-d9cb-469f-a165-70867728950e";

TEST_F(AdminSessionsTest, PasswordHash) {
  auto empty = AdminPasswordHash(*store_, Bg());
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(*empty, "");
  EXPECT_TRUE(SetAdminPasswordHash(*store_, Bg(), "", testutil::Now()).Is(ErrData));
  EXPECT_TRUE(
      SetAdminPasswordHash(*store_, Bg(), std::string(16385, 'h'), testutil::Now()).Is(ErrData));
  EXPECT_TRUE(SetAdminPasswordHash(*store_, Bg(), "\xff", testutil::Now()).Is(ErrData));
  ASSERT_TRUE(SetAdminPasswordHash(*store_, Bg(), std::string(16384, 'h'), testutil::Now()).ok());
  ASSERT_TRUE(SetAdminPasswordHash(*store_, Bg(), "$argon2id$second",
                                   testutil::Now().Add(std::chrono::hours(1)))
                  .ok());
  EXPECT_EQ(*AdminPasswordHash(*store_, Bg()), "$argon2id$second");
  // The first setting's time stays as the creation time.
  ASSERT_TRUE(store_
                  ->view(Bg(),
                         [](sqlcipher::Session& s) -> base::Status {
                           auto rows =
                               s.Query("SELECT created_at, updated_at FROM admin_credentials", {},
                                       sqlcipher::Limits{1, 2, 1024});
                           EXPECT_TRUE(rows.ok());
                           EXPECT_NE(std::get<std::string>((*rows)[0][0]),
                                     std::get<std::string>((*rows)[0][1]));
                           EXPECT_EQ(std::get<std::string>((*rows)[0][0]), stamp(testutil::Now()));
                           return base::Status();
                         })
                  .ok());
}

TEST_F(AdminSessionsTest, LookupRevocationAndListing) {
  ASSERT_TRUE(CreateAdminSession(*store_, Bg(), Session(kA, "hash-a", 1000, 2000)).ok());
  ASSERT_TRUE(
      CreateAdminSession(*store_, Bg(), Session(kB, "hash-b", 3000, 1000)).ok());  // expires first
  EXPECT_FALSE(
      CreateAdminSession(*store_, Bg(), Session(kC, "hash-a", 1000, 2000)).ok());  // hash taken
  EXPECT_FALSE(
      CreateAdminSession(*store_, Bg(), Session(kA, "hash-c", 1000, 2000)).ok());  // id taken
  EXPECT_TRUE(
      CreateAdminSession(*store_, Bg(), Session("2F8FAD5B-D9CB-469F-A165-70867728950E", "h", 1, 2))
          .Is(ErrData));
  EXPECT_TRUE(
      RevokeAdminSession(*store_, Bg(), "2F8FAD5B-D9CB-469F-A165-70867728950E", testutil::Now())
          .Is(ErrData));

  auto at = [&](int64_t t) {
    return AdminSessionByHash(*store_, Bg(), "hash-a", base::Time::FromUnix(t));
  };
  ASSERT_TRUE(at(1999).ok());
  ASSERT_TRUE(at(1999)->has_value());
  EXPECT_EQ((*at(1999))->ID, kA);
  EXPECT_EQ((*at(1999))->OwnerID, std::optional<std::string>("alice"));
  EXPECT_FALSE(at(2000)->has_value());  // at the expiry exactly
  EXPECT_FALSE(
      AdminSessionByHash(*store_, Bg(), "hash-b", base::Time::FromUnix(3500))->has_value());

  ASSERT_TRUE(RevokeAdminSession(*store_, Bg(), kA, base::Time::FromUnix(1500)).ok());
  EXPECT_FALSE(at(1600)->has_value());
  EXPECT_TRUE(RevokeAdminSession(*store_, Bg(), kC, testutil::Now()).ok());  // no such session

  auto all = AdminSessions(*store_, Bg());
  ASSERT_TRUE(all.ok());
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[0].ID, kB);  // newest creation first
  EXPECT_EQ((*all)[1].RevokedAt, std::optional<base::Time>(base::Time::FromUnix(1500)));

  // One unparsable stored expiry fails the whole list.
  ASSERT_TRUE(store_
                  ->update(Bg(),
                           [](sqlcipher::Session& s) {
                             return s
                                 .Exec(
                                     "UPDATE admin_sessions SET expires_at = 'soon' WHERE id = ?1",
                                     {std::string("1f8fad5b-d9cb-469f-a165-70867728950e")})
                                 .status();
                           })
                  .ok());
  EXPECT_TRUE(AdminSessions(*store_, Bg()).Is(ErrData));
}

}  // namespace
}  // namespace quorvel::corestore
