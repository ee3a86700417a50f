#include "base/fs.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>

namespace quorvel::base::fs {
namespace {

class FsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = ::testing::TempDir() + "quorvel-fs-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    auto dir = OpenPath(root_, O_RDONLY | O_DIRECTORY);
    ASSERT_TRUE(dir.ok());
    dir_ = std::move(*dir);
  }
  void TearDown() override { std::filesystem::remove_all(root_); }
  void Write(const std::string& name, const std::string& text) {
    std::ofstream(root_ + "/" + name) << text;
  }

  std::string root_;
  Fd dir_;
};

TEST_F(FsTest, OpenAtNeverFollowsAFinalLink) {
  Write("target", "x");
  ASSERT_EQ(symlink("target", (root_ + "/link").c_str()), 0);
  auto opened = OpenAt(dir_.get(), "link", O_RDONLY);
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(OsErrorCode(opened.status()), ELOOP);
  // A path-only open names the link itself.
  auto path_only = OpenAt(dir_.get(), "link", O_PATH);
  ASSERT_TRUE(path_only.ok());
  auto st = Fstat(path_only->get());
  ASSERT_TRUE(st.ok());
  EXPECT_TRUE(S_ISLNK(st->st_mode));
  EXPECT_TRUE(OpenAtFollow(dir_.get(), "link", O_RDONLY).ok());
  EXPECT_NE(fcntl(path_only->get(), F_GETFD) & FD_CLOEXEC, 0);
}

TEST_F(FsTest, ReopenReachesThePinnedInodeAfterTheNameMoved) {
  Write("a", "first");
  auto handle = OpenAt(dir_.get(), "a", O_PATH);
  ASSERT_TRUE(handle.ok());
  ASSERT_TRUE(RenameAt(dir_.get(), "a", dir_.get(), "b").ok());
  Write("a", "second");
  auto reader = Reopen(handle->get(), O_RDONLY);
  ASSERT_TRUE(reader.ok());
  auto bytes = ReadAtMost(reader->get(), 100);
  ASSERT_TRUE(bytes.ok());
  EXPECT_EQ(*bytes, "first");
}

TEST_F(FsTest, ExistsTellsMissingFromPresentAndDanglingLinks) {
  ASSERT_EQ(symlink("nowhere", (root_ + "/dangling").c_str()), 0);
  EXPECT_TRUE(*Exists(dir_.get(), "dangling"));
  EXPECT_FALSE(*Exists(dir_.get(), "absent"));
  auto missing = StatAt(dir_.get(), "absent", false);
  EXPECT_TRUE(IsNotFound(missing.status()));
}

TEST_F(FsTest, ReadAtMostStopsAtTheLimitWithoutMovingTheOffset) {
  Write("f", "0123456789");
  auto f = OpenAt(dir_.get(), "f", O_RDONLY);
  ASSERT_TRUE(f.ok());
  EXPECT_EQ(*ReadAtMost(f->get(), 4), "0123");
  EXPECT_EQ(*ReadAtMost(f->get(), 100), "0123456789");
  EXPECT_EQ(lseek(f->get(), 0, SEEK_CUR), 0);
}

TEST_F(FsTest, WriteFileAtomicReplacesAndLeavesNoTemporaryName) {
  Write("prefs", "old");
  ASSERT_TRUE(WriteFileAtomic(dir_.get(), "prefs", "new", 0600).ok());
  std::ifstream in(root_ + "/prefs");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text, "new");
  auto st = StatAt(dir_.get(), "prefs", false);
  EXPECT_EQ(st->st_mode & 07777, 0600u);
  int entries = 0;
  for (auto& e : std::filesystem::directory_iterator(root_)) {
    (void)e;
    ++entries;
  }
  EXPECT_EQ(entries, 1);
}

TEST_F(FsTest, EnsurePrivateDirectoryAcceptsOnlyAPrivateDirectory) {
  EXPECT_TRUE(EnsurePrivateDirectory(dir_.get(), "state").ok());
  EXPECT_TRUE(EnsurePrivateDirectory(dir_.get(), "state").ok());
  ASSERT_TRUE(MkdirAt(dir_.get(), "open", 0755).ok());
  ASSERT_EQ(chmod((root_ + "/open").c_str(), 0755), 0);
  EXPECT_EQ(OsErrorCode(EnsurePrivateDirectory(dir_.get(), "open")), EEXIST);
}

TEST_F(FsTest, DirReaderListsEveryNameInBatches) {
  std::set<std::string> want;
  for (int i = 0; i < 300; ++i) {
    Write("n" + std::to_string(i), "");
    want.insert("n" + std::to_string(i));
  }
  auto reader = DirReader::Open(dir_.get());
  ASSERT_TRUE(reader.ok());
  std::set<std::string> got;
  for (;;) {
    std::vector<std::string> batch;
    auto more = reader->Next(128, &batch);
    ASSERT_TRUE(more.ok());
    EXPECT_LE(batch.size(), 128u);
    got.insert(batch.begin(), batch.end());
    if (!*more) break;
  }
  EXPECT_EQ(got, want);
}

TEST_F(FsTest, LocksOfTwoDescriptionsConflictWithoutWaiting) {
  Write("lock", "");
  auto a = OpenAt(dir_.get(), "lock", O_RDWR);
  auto b = OpenAt(dir_.get(), "lock", O_RDWR);
  ASSERT_TRUE(a.ok() && b.ok());
  ASSERT_TRUE(TryLock(a->get(), false).ok());
  EXPECT_TRUE(TryLock(b->get(), false).ok());
  EXPECT_EQ(OsErrorCode(TryLock(b->get(), true)), EWOULDBLOCK);
  ASSERT_TRUE(a->Close().ok());
  EXPECT_TRUE(TryLock(b->get(), true).ok());
}

TEST(CleanPath, Table) {
  const struct {
    const char* in;
    const char* want;
  } kCases[] = {
      {"", "."},       {"a//b/", "a/b"}, {"./a/./b", "a/b"}, {"a/../b", "b"},
      {"/../x", "/x"}, {"../x", "../x"}, {"/", "/"},         {"a/b/..", "a"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(CleanPath(c.in), c.want);
  }
  EXPECT_EQ(JoinPath("/home/", "state/quorvel.db"), "/home/state/quorvel.db");
}

}  // namespace
}  // namespace quorvel::base::fs
