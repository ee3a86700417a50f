// Checkpoint, compaction into a new file, and the plain reference databases.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include "storage/sqlcipher/db.h"
#include "storage/sqlcipher/testdata/test_util.h"
#include "testing/temp_dir.h"

namespace quorvel::sqlcipher {
namespace {

using testutil::Bg;
using testutil::Fingerprint;
using testutil::Int;
using testutil::kKey;

int64_t FileSize(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
}

int64_t Count(DB& db, const char* table) {
  int64_t n = -1;
  base::Status s = db.View(Bg(), [&](Session& s) -> base::Status {
    QUORVEL_ASSIGN_OR_RETURN(
        auto rows, s.Query(std::string("SELECT count(*) FROM ") + table, {}, Limits{1, 1, 8}));
    n = Int(rows.at(0).at(0));
    return base::Status();
  });
  EXPECT_TRUE(s.ok()) << s.message();
  return n;
}

TEST(Checkpoint, TruncatesTheLog) {
  testing::TempDir dir;
  const std::string path = dir.Join("core.db");
  auto db = testutil::MustCreate(path);
  ASSERT_TRUE(db->Update(Bg(), [](Session& s) -> base::Status {
                  QUORVEL_RETURN_IF_ERROR(s.Exec("CREATE TABLE t(x)").status());
                  return s.Exec("INSERT INTO t VALUES(randomblob(100000))").status();
                }).ok());
  EXPECT_GT(FileSize(path + "-wal"), 0);
  ASSERT_TRUE(db->Checkpoint(Bg()).ok());
  EXPECT_EQ(FileSize(path + "-wal"), 0);
  ASSERT_TRUE(db->Close().ok());
  EXPECT_TRUE(db->Checkpoint(Bg()).Is(ErrClosed));
}

TEST(CompactTo, CopiesAndProvesTheCopy) {
  testing::TempDir dir;
  const std::string path = dir.Join("core.db");
  auto db = testutil::MustCreate(path);
  ASSERT_TRUE(db->Update(Bg(), [](Session& s) -> base::Status {
                  QUORVEL_RETURN_IF_ERROR(s.Exec("CREATE TABLE t(x)").status());
                  QUORVEL_RETURN_IF_ERROR(
                      s.Exec("WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n "
                             "WHERE i < 49) INSERT INTO t SELECT i FROM n")
                          .status());
                  return s.Exec("DELETE FROM t WHERE x >= 10").status();
                }).ok());
  const std::string out = dir.Join("copy.db");
  base::Status s = db->CompactTo(Bg(), out, kKey);
  ASSERT_TRUE(s.ok()) << s.message();
  struct stat st {};
  ASSERT_EQ(stat(out.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto copy = testutil::MustOpen(out);
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(Count(*copy, "t"), 10);
  EXPECT_TRUE(copy->View(Bg(),
                         [](Session& s) -> base::Status {
                           QUORVEL_ASSIGN_OR_RETURN(
                               auto rows, s.Query("PRAGMA journal_mode", {}, Limits{1, 1, 32}));
                           EXPECT_EQ(std::get<std::string>(rows.at(0).at(0)), "wal");
                           return base::Status();
                         })
                  .ok());
  // The copy exists now: a second compaction to the same output is refused.
  EXPECT_TRUE(db->CompactTo(Bg(), out, kKey).Is(ErrInput));
  // A different key does not open the copy: the proof fails, the file stays.
  const std::string other = dir.Join("other.db");
  EXPECT_FALSE(db->CompactTo(Bg(), other, testutil::kOtherKey).ok());
  EXPECT_GT(FileSize(other), 0);
}

TEST(CompactTo, RefusesBadOutputsWithoutCreatingAnything) {
  testing::TempDir dir;
  auto db = testutil::MustCreate(dir.Join("core.db"));
  testutil::WriteFile(dir.Join("taken.db-wal"), "");
  testutil::WriteFile(dir.Join("taken2.db"), "");
  const std::string kCases[] = {
      "copy.db",  // relative
      dir.path() + "/sub/../copy.db",
      dir.path() + "//copy.db",
      dir.path() + "/./copy.db",
      dir.path() + "/copy.db/",
      dir.Join("taken.db"),
      dir.Join("taken2.db"),
  };
  for (const std::string& out : kCases) {
    SCOPED_TRACE(out);
    EXPECT_TRUE(db->CompactTo(Bg(), out, kKey).Is(ErrInput));
  }
  EXPECT_EQ(Fingerprint(dir.Join("copy.db")), "absent");
  EXPECT_EQ(Fingerprint(dir.Join("taken.db")), "absent");
  // On an inspected database the output is created, left empty, and the copy refused.
  ASSERT_TRUE(db->Close().ok());
  auto inspected = DB::InspectExisting(Bg(), dir.Join("core.db"), kKey);
  ASSERT_TRUE(inspected.ok()) << inspected.error().message();
  EXPECT_TRUE((*inspected)->CompactTo(Bg(), dir.Join("ro.db"), kKey).Is(ErrInput));
  EXPECT_EQ(FileSize(dir.Join("ro.db")), 0);
}

// A plain SQLite file as reference corpora ship.
std::string MakeReference(const std::string& path) {
  testutil::RawConn raw(path, nullptr, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  raw.Exec("CREATE TABLE words(w TEXT); INSERT INTO words VALUES('alpha'),('beta');");
  return path;
}

TEST(Reference, ReadsOnlyUnderItsAuthorizer) {
  testing::TempDir dir;
  const std::string path = MakeReference(dir.Join("ref.db"));
  auto ref = DB::InspectReference(Bg(), path);
  ASSERT_TRUE(ref.ok()) << ref.error().message();
  EXPECT_EQ(Count(**ref, "words"), 2);
  base::Status s = (*ref)->View(Bg(), [](Session& s) {
    return s
        .Query(
            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<5) "
            "SELECT count(*) FROM n",
            {}, Limits{1, 1, 8})
        .status();
  });
  EXPECT_TRUE(s.ok()) << s.message();
  for (const char* sql : {"INSERT INTO words VALUES('gamma')", "CREATE TABLE x(y)"}) {
    SCOPED_TRACE(sql);
    s = (*ref)->View(Bg(), [&](Session& s) { return s.Exec(sql).status(); });
    const Error* e = s.ok() ? nullptr : s.error().As<Error>();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->Operation, "prepare");
    EXPECT_EQ(e->Code, SQLITE_AUTH);
  }
  EXPECT_TRUE((*ref)->Update(Bg(), [](Session&) { return base::Status(); }).Is(ErrInput));
  EXPECT_TRUE((*ref)->Checkpoint(Bg()).Is(ErrInput));
  EXPECT_TRUE((*ref)->FileIdentity(Bg()).ok());
}

TEST(Reference, FileBounds) {
  testing::TempDir dir;
  const std::string exact = dir.Join("exact.db");
  MakeReference(exact);
  ASSERT_EQ(truncate(exact.c_str(), 64LL * 1024 * 1024), 0);
  EXPECT_TRUE(DB::InspectReference(Bg(), exact).ok());
  ASSERT_EQ(truncate(exact.c_str(), 64LL * 1024 * 1024 + 1), 0);
  EXPECT_TRUE(DB::InspectReference(Bg(), exact).Is(ErrInput));
  testutil::WriteFile(dir.Join("empty.db"), "");
  EXPECT_TRUE(DB::InspectReference(Bg(), dir.Join("empty.db")).Is(ErrInput));
  const std::string real = MakeReference(dir.Join("real.db"));
  ASSERT_EQ(symlink(real.c_str(), dir.Join("link.db").c_str()), 0);
  EXPECT_TRUE(DB::InspectReference(Bg(), dir.Join("link.db")).Is(ErrInput));
  EXPECT_TRUE(DB::InspectReference(Bg(), "ref.db").Is(ErrInput));
  testutil::WriteFile(dir.Join("text.db"), std::string(1000, 't'));
  auto not_db = DB::InspectReference(Bg(), dir.Join("text.db"));
  ASSERT_FALSE(not_db.ok());
  EXPECT_NE(not_db.error().As<Error>(), nullptr);
}

TEST(Reference, Images) {
  testing::TempDir dir;
  const std::string path = MakeReference(dir.Join("ref.db"));
  std::string image;
  {
    std::ifstream in(path, std::ios::binary);
    image.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  auto ref = DB::InspectReferenceImage(Bg(), image);
  ASSERT_TRUE(ref.ok()) << ref.error().message();
  image.assign(image.size(), 'x');  // the caller's buffer is not retained
  EXPECT_EQ(Count(**ref, "words"), 2);
  EXPECT_TRUE((*ref)->FileIdentity(Bg()).Is(ErrInput));

  std::string header("SQLite format 3\0", 16);
  std::string flipped = header;
  flipped[3] = 'L';
  EXPECT_TRUE(DB::InspectReferenceImage(Bg(), header.substr(0, 15)).Is(ErrInput));
  EXPECT_TRUE(DB::InspectReferenceImage(Bg(), flipped + std::string(100, '\0')).Is(ErrInput));
  EXPECT_TRUE(DB::InspectReferenceImage(Bg(), header + std::string(64 * 1024 * 1024 - 15, '\0'))
                  .Is(ErrInput));
}

}  // namespace
}  // namespace quorvel::sqlcipher
