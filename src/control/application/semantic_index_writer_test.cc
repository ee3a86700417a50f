#include "control/application/semantic_index_writer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "control/application/errors.h"
#include "testing/temp_dir.h"

namespace quorvel::application {
namespace {

using base::Context;

const std::string kAgent = "agent-0123456789abcdef01234567";
const std::string kUUID = "0f8fad5b-d9cb-469f-a165-70867728950e";

void Write(const std::string& path, const std::string& bytes, mode_t mode = 0600) {
  std::ofstream(path) << bytes;
  ::chmod(path.c_str(), mode);
}

// A side database over a plain file: enough to show the writer's own checks.
class FileDatabase : public SideDatabase {
 public:
  explicit FileDatabase(std::string path, bool fail_close)
      : path_(std::move(path)), fail_close_(fail_close) {}
  base::Status Update(const Context&,
                      const std::function<base::Status(SideSession&)>& body) override {
    SideSession session;
    return body(session);
  }
  base::Result<base::fs::FileID> FileIdentity(const Context&) override {
    struct stat st {};
    ::stat(path_.c_str(), &st);
    return base::fs::IdOf(st);
  }
  base::Status Checkpoint(const Context&) override { return base::Status(); }
  base::Status Close() override {
    if (fail_close_) return base::Error::Message("close failed");
    return base::Status();
  }

 private:
  std::string path_;
  bool fail_close_;
};

class FileDriver : public SideDatabaseDriver {
 public:
  bool fail_close = false;
  base::Result<std::unique_ptr<SideDatabase>> CreateExclusive(const Context&,
                                                              const std::string& path,
                                                              std::string_view) override {
    int fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
    if (fd < 0) return base::Error::Message("exists");
    ::close(fd);
    return std::unique_ptr<SideDatabase>(new FileDatabase(path, fail_close));
  }
  base::Result<std::unique_ptr<SideDatabase>> OpenExisting(const Context&, const std::string& path,
                                                           std::string_view) override {
    return std::unique_ptr<SideDatabase>(new FileDatabase(path, fail_close));
  }
};

class WriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = dir_.Join("home");
    ASSERT_EQ(::mkdir(home_.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((home_ + "/state").c_str(), 0700), 0);
    driver_ = std::make_shared<FileDriver>();
    writer_ = std::make_unique<SemanticIndexWriter>(
        home_, std::make_shared<base::Secret>("key"),
        [this](const Context&) {
          return check_ok_ ? base::Status() : base::Status(base::Error::Message("lost"));
        },
        driver_);
  }
  std::string Semantic(const std::string& rel = "") {
    return home_ + "/state/semantic" + (rel.empty() ? "" : "/" + rel);
  }
  testing::TempDir dir_;
  std::string home_;
  std::shared_ptr<FileDriver> driver_;
  std::unique_ptr<SemanticIndexWriter> writer_;
  bool check_ok_ = true;
};

TEST_F(WriterTest, InventoryListsGenerationFiles) {
  auto empty = writer_->Inventory(Context::Background());
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());
  ASSERT_TRUE(writer_
                  ->Update(Context::Background(), kAgent + "/generation-" + kUUID + ".db", true,
                           [](SideSession&) { return base::Status(); })
                  .ok());
  EXPECT_EQ(std::filesystem::status(Semantic()).permissions(), std::filesystem::perms::owner_all);
  Write(Semantic(kAgent + "/generation-" + kUUID + ".db"), "12345");
  Write(Semantic(kAgent + "/generation-" + kUUID + ".db-wal"), "678");
  Write(Semantic(kAgent + "/generation-1f8fad5b-d9cb-469f-a165-70867728950e.db.building"), "1");
  Write(Semantic(kAgent + "/generation-not-a-uuid.db"), "1");
  Write(Semantic(kAgent + "/notes.txt"), "1");
  ::mkdir(Semantic("agent-short").c_str(), 0700);
  auto got = writer_->Inventory(Context::Background());
  ASSERT_TRUE(got.ok()) << got.error().message();
  ASSERT_EQ(got->size(), 2u);
  int64_t total = 0;
  for (const auto& f : *got) total += f.Bytes;
  EXPECT_EQ(total, 5 + 3 + 1);
}

TEST_F(WriterTest, StatsDeleteAndRefusals) {
  const std::string rel = kAgent + "/generation-" + kUUID + ".db";
  ASSERT_EQ(::mkdir(Semantic().c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(Semantic(kAgent).c_str(), 0700), 0);
  Write(Semantic(rel), "12345");
  auto stats = writer_->Stats(Context::Background(), rel);
  ASSERT_TRUE(stats.ok());
  EXPECT_EQ(stats->file, 5);
  EXPECT_EQ(stats->wal, 0);
  EXPECT_TRUE(writer_->Stats(Context::Background(), kAgent + "/missing.db").Is(ErrStartup));

  // A companion with a second link refuses the whole delete.
  Write(Semantic(rel + "-wal"), "67");
  ASSERT_EQ(::link(Semantic(rel + "-wal").c_str(), Semantic("extra").c_str()), 0);
  EXPECT_TRUE(writer_->Delete(Context::Background(), rel).Is(ErrStartup));
  EXPECT_TRUE(std::filesystem::exists(Semantic(rel)));
  ::unlink(Semantic("extra").c_str());
  // A group-readable file likewise.
  ::chmod(Semantic(rel).c_str(), 0640);
  EXPECT_TRUE(writer_->Delete(Context::Background(), rel).Is(ErrStartup));
  ::chmod(Semantic(rel).c_str(), 0600);
  auto deleted = writer_->Delete(Context::Background(), rel);
  ASSERT_TRUE(deleted.ok()) << deleted.error().message();
  EXPECT_EQ(*deleted, 7);
  EXPECT_FALSE(std::filesystem::exists(Semantic(rel)));
  // Nothing to delete where the directory does not exist.
  auto none = writer_->Delete(Context::Background(), "agent-zzz/generation-x.db");
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(*none, 0);

  const char* bad[] = {"", ".", "/abs", "a/../b", "a//b", "../x"};
  for (const char* p : bad) {
    SCOPED_TRACE(p);
    EXPECT_TRUE(writer_->Stats(Context::Background(), p).Is(ErrStartup));
  }
  EXPECT_TRUE(writer_->AvailableBytes(Context::Background()).ok());
  check_ok_ = false;
  EXPECT_FALSE(writer_->AvailableBytes(Context::Background()).ok());
  check_ok_ = true;
  ::chmod(home_.c_str(), 0770);
  EXPECT_TRUE(writer_->AvailableBytes(Context::Background()).Is(ErrStartup));
  EXPECT_TRUE(writer_->Inventory(Context::Background()).Is(ErrStartup));
  ::chmod(home_.c_str(), 0700);
}

TEST_F(WriterTest, UpdateAndFinalize) {
  const std::string building = kAgent + "/generation-" + kUUID + ".db.building";
  const std::string final_name = kAgent + "/generation-" + kUUID + ".db";
  EXPECT_TRUE(writer_
                  ->Update(Context::Background(), building, false,
                           [](SideSession&) { return base::Status(); })
                  .Is(ErrNotExist));
  ASSERT_TRUE(writer_
                  ->Update(Context::Background(), building, true,
                           [](SideSession&) { return base::Status(); })
                  .ok());
  EXPECT_FALSE(writer_
                   ->Update(Context::Background(), building, true,
                            [](SideSession&) { return base::Status(); })
                   .ok());
  EXPECT_TRUE(writer_->Finalize(Context::Background(), final_name, final_name).Is(ErrStartup));
  EXPECT_TRUE(
      writer_->Finalize(Context::Background(), building, kAgent + "/other.db").Is(ErrStartup));
  Write(Semantic(final_name), "x");
  EXPECT_TRUE(writer_->Finalize(Context::Background(), building, final_name).Is(ErrStartup));
  EXPECT_TRUE(std::filesystem::exists(Semantic(building)));
  ::unlink(Semantic(final_name).c_str());
  ASSERT_TRUE(writer_->Finalize(Context::Background(), building, final_name).ok());
  EXPECT_FALSE(std::filesystem::exists(Semantic(building)));
  EXPECT_TRUE(std::filesystem::exists(Semantic(final_name)));
}

TEST_F(WriterTest, FailedCloseMarksClosingAndCloseRetries) {
  const std::string rel = kAgent + "/generation-" + kUUID + ".db";
  driver_->fail_close = true;
  EXPECT_FALSE(
      writer_->Update(Context::Background(), rel, true, [](SideSession&) { return base::Status(); })
          .ok());
  EXPECT_TRUE(writer_->Stats(Context::Background(), rel).Is(ErrState));
  EXPECT_FALSE(writer_->Close(Context::Background()).ok());
  EXPECT_TRUE(writer_->Delete(Context::Background(), rel).Is(ErrState));
}

TEST_F(WriterTest, ClosedWriterRefusesAndWithoutDriverIsPlain) {
  ASSERT_TRUE(writer_->Close(Context::Background()).ok());
  ASSERT_TRUE(writer_->Close(Context::Background()).ok());
  EXPECT_TRUE(writer_->Inventory(Context::Background()).Is(ErrState));
  SemanticIndexWriter plain(
      home_, std::make_shared<base::Secret>("key"), [](const Context&) { return base::Status(); },
      nullptr);
  EXPECT_TRUE(plain
                  .Update(Context::Background(), kAgent + "/generation-" + kUUID + ".db", true,
                          [](SideSession&) { return base::Status(); })
                  .Is(ErrNotAvailable));
}

}  // namespace
}  // namespace quorvel::application
