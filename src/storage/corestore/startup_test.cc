// Start-up preparation and activation on real files: pinning, re-verification, the digest,
// consumption, and the refusal of unsafe or changed files.
#include "storage/corestore/startup.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "storage/corestore/errors.h"
#include "storage/corestore/testdata/test_util.h"
#include "testing/temp_dir.h"

namespace quorvel::corestore {
namespace {

using testutil::Bg;
using testutil::Damage;
using testutil::Fingerprint;
using testutil::kKey;

class StartupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.Join("quorvel.db");
    auto store = testutil::MustCreate(path_);
    ASSERT_NE(store, nullptr);
    ASSERT_TRUE(store->Close().ok());
  }
  std::unique_ptr<PreparedStore> MustPrepare() {
    auto p = PreparedStore::Prepare(Bg(), path_, kKey);
    EXPECT_TRUE(p.ok()) << p.error().message();
    return p.ok() ? std::move(p).value() : nullptr;
  }

  testing::TempDir dir_;
  std::string path_;
};

TEST_F(StartupTest, PrepareThenActivate) {
  auto p = MustPrepare();
  ASSERT_NE(p, nullptr);
  auto digest = p->PreparationDigest(Bg());
  ASSERT_TRUE(digest.ok()) << digest.error().message();
  EXPECT_EQ(digest->size(), 64u);
  EXPECT_EQ(*p->PreparationDigest(Bg()), *digest);
  ASSERT_TRUE(p->ActiveConfiguration().has_value());
  EXPECT_EQ(p->ActiveConfiguration()->JSON, testutil::BootstrapConfiguration());
  auto meta = p->UpdateMetadata(Bg());
  ASSERT_TRUE(meta.ok()) << meta.error().message();
  EXPECT_EQ(meta->Ledger, 45u);
  EXPECT_EQ(meta->TargetLedger, 45u);
  EXPECT_EQ(meta->Active.JSON, testutil::BootstrapConfiguration());
  auto store = p->Activate(Bg());
  ASSERT_TRUE(store.ok()) << store.error().message();
  EXPECT_TRUE((*store)->update(Bg(), [](sqlcipher::Session&) { return base::Status(); }).ok());
  // Consumed: every re-verifying operation is refused, Close is harmless.
  EXPECT_TRUE(p->Activate(Bg()).Is(ErrPreparedStore));
  EXPECT_TRUE(p->PreparationDigest(Bg()).Is(ErrPreparedStore));
  EXPECT_TRUE(p->UpdateMetadata(Bg()).Is(ErrPreparedStore));
  EXPECT_TRUE(p->FinishReadOnly(Bg()).Is(ErrPreparedStore));
  EXPECT_TRUE(p->Close(Bg()).ok());
  EXPECT_TRUE(p->Close(Bg()).ok());
}

TEST_F(StartupTest, CloseEndsWithItsContextAndLeavesThePreparationOpen) {
  auto p = MustPrepare();
  ASSERT_NE(p, nullptr);
  base::FakeClock clock;
  base::CancelScope limit =
      base::WithTimeout(base::Context::Background(clock), std::chrono::seconds(5));
  clock.Advance(std::chrono::seconds(5));
  EXPECT_TRUE(p->Close(limit).Is(base::ErrDeadlineExceeded));
  EXPECT_TRUE(p->PreparationDigest(Bg()).ok());
  EXPECT_TRUE(p->Close(Bg()).ok());
  EXPECT_TRUE(p->PreparationDigest(Bg()).Is(ErrPreparedStore));
}

TEST_F(StartupTest, UnsafeFilesAreRefusedAndLeftUnchanged) {
  const struct {
    const char* name;
    std::function<void(const std::string&)> damage;
    bool refused;
  } kCases[] = {
      {"mode 0664", [](const std::string& p) { chmod(p.c_str(), 0664); }, true},
      {"second hard link",
       [](const std::string& p) { ASSERT_EQ(link(p.c_str(), (p + ".2").c_str()), 0); }, true},
      {"owned by another user",
       [](const std::string& p) { ASSERT_EQ(chown(p.c_str(), 65534, 65534), 0); }, true},
      {"empty journal",
       [](const std::string& p) { std::fclose(std::fopen((p + "-journal").c_str(), "w")); }, false},
      {"journal of one byte",
       [](const std::string& p) {
         FILE* f = std::fopen((p + "-journal").c_str(), "w");
         std::fputc('j', f);
         std::fclose(f);
       },
       true},
      {"wal writable by others",
       [](const std::string& p) {
         FILE* f = std::fopen((p + "-wal").c_str(), "w");
         std::fclose(f);
         chmod((p + "-wal").c_str(), 0606);
       },
       true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const std::string path = dir.Join("quorvel.db");
    ASSERT_TRUE(testutil::MustCreate(path)->Close().ok());
    c.damage(path);
    const std::string before = Fingerprint(path);
    auto p = PreparedStore::Prepare(Bg(), path, kKey);
    if (c.refused) {
      EXPECT_TRUE(p.Is(ErrPreparedStore));
    } else {
      EXPECT_TRUE(p.ok()) << p.error().message();
    }
    EXPECT_EQ(Fingerprint(path), before);
  }
}

TEST_F(StartupTest, SymlinkAndBadArguments) {
  const std::string link_path = dir_.Join("link.db");
  ASSERT_EQ(symlink(path_.c_str(), link_path.c_str()), 0);
  EXPECT_TRUE(PreparedStore::Prepare(Bg(), link_path, kKey).Is(ErrPreparedStore));
  EXPECT_TRUE(PreparedStore::Prepare(Bg(), "quorvel.db", kKey).Is(ErrPreparedStore));
  EXPECT_TRUE(PreparedStore::Prepare(Bg(), path_, "").Is(ErrPreparedStore));
  EXPECT_TRUE(PreparedStore::Prepare(Bg(), path_, std::string(4097, 'k')).Is(ErrPreparedStore));
  EXPECT_TRUE(PreparedStore::Prepare(Bg(), dir_.Join("missing.db"), kKey).Is(ErrPreparedStore));
}

TEST_F(StartupTest, WrongKeyOrForeignFile) {
  const std::string notes = dir_.Join("notes.db");
  {
    FILE* f = std::fopen(notes.c_str(), "w");
    for (int i = 0; i < 4096; ++i) std::fputc('n', f);
    std::fclose(f);
    chmod(notes.c_str(), 0600);
  }
  const struct {
    const char* name;
    std::string path;
    std::string key;
  } kCases[] = {{"wrong key", path_, testutil::kOtherKey}, {"not a database", notes, kKey}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string before = Fingerprint(c.path);
    auto p = PreparedStore::Prepare(Bg(), c.path, c.key);
    ASSERT_FALSE(p.ok());
    EXPECT_TRUE(p.Is(ErrPreparedStore));
    const sqlcipher::Error* e = p.error().As<sqlcipher::Error>();
    ASSERT_NE(e, nullptr) << p.error().message();
    EXPECT_EQ(e->Code, 26);  // not a database: the first schema read
    EXPECT_EQ(Fingerprint(c.path), before);
  }
  // Opening for maintenance gives the engine's error itself.
  auto opened = Store::Open(Bg(), path_, testutil::kOtherKey);
  ASSERT_FALSE(opened.ok());
  EXPECT_NE(opened.error().As<sqlcipher::Error>(), nullptr);
}

TEST_F(StartupTest, TouchedFileRefusesActivation) {
  auto p = MustPrepare();
  ASSERT_NE(p, nullptr);
  struct timespec times[2] = {{0, UTIME_OMIT}, {1700000000, 5}};
  ASSERT_EQ(utimensat(AT_FDCWD, path_.c_str(), times, 0), 0);
  EXPECT_TRUE(p->PreparationDigest(Bg()).Is(ErrPreparedStore));
  EXPECT_TRUE(p->Activate(Bg()).Is(ErrPreparedStore));
  EXPECT_TRUE(p->Activate(Bg()).Is(ErrPreparedStore));  // consumed by the first
}

TEST_F(StartupTest, WriteByAnotherProcessRefusesTheDigest) {
  auto p = MustPrepare();
  ASSERT_NE(p, nullptr);
  ASSERT_TRUE(p->PreparationDigest(Bg()).ok());
  Damage(path_, "UPDATE config_revisions SET actor='someone'");
  EXPECT_TRUE(p->PreparationDigest(Bg()).Is(ErrPreparedStore));
  EXPECT_TRUE(p->FinishReadOnly(Bg()).Is(ErrPreparedStore));
  EXPECT_TRUE(p->Close(Bg()).ok());
}

TEST_F(StartupTest, LedgerAt44) {
  Damage(path_, "DELETE FROM core_schema_migrations WHERE migration_number=45");
  auto p = MustPrepare();
  ASSERT_NE(p, nullptr);
  auto meta = p->UpdateMetadata(Bg());
  ASSERT_TRUE(meta.ok()) << meta.error().message();
  EXPECT_EQ(meta->Ledger, 44u);
  EXPECT_EQ(meta->TargetLedger, 45u);
  const std::string before = Fingerprint(path_);
  EXPECT_TRUE(p->Activate(Bg()).Is(ErrUpgrade));
  EXPECT_TRUE(p->Activate(Bg()).Is(ErrPreparedStore));
  EXPECT_EQ(Fingerprint(path_), before);
}

TEST_F(StartupTest, NoActiveConfiguration) {
  Damage(path_, "UPDATE config_revisions SET active=0");
  auto p = MustPrepare();
  ASSERT_NE(p, nullptr);
  EXPECT_FALSE(p->ActiveConfiguration().has_value());
  EXPECT_TRUE(p->PreparationDigest(Bg()).ok());
  EXPECT_TRUE(p->UpdateMetadata(Bg()).Is(ErrPreparedStore));
  EXPECT_TRUE(p->FinishReadOnly(Bg()).ok());
  EXPECT_TRUE(p->FinishReadOnly(Bg()).Is(ErrPreparedStore));
}

TEST_F(StartupTest, DamagedSchemaIsRefusedByPreparation) {
  Damage(path_, "ALTER TABLE tasks RENAME COLUMN task_json TO task_document");
  const std::string before = Fingerprint(path_);
  EXPECT_TRUE(PreparedStore::Prepare(Bg(), path_, kKey).Is(ErrSchema));
  EXPECT_EQ(Fingerprint(path_), before);
}

TEST_F(StartupTest, DigestsDifferWithTheFiles) {
  auto first = MustPrepare();
  ASSERT_NE(first, nullptr);
  auto a = first->PreparationDigest(Bg());
  ASSERT_TRUE(a.ok());
  ASSERT_TRUE(first->Close(Bg()).ok());
  Damage(path_, "UPDATE config_revisions SET actor='other'");
  auto second = MustPrepare();
  ASSERT_NE(second, nullptr);
  auto b = second->PreparationDigest(Bg());
  ASSERT_TRUE(b.ok());
  EXPECT_NE(*a, *b);
}

TEST_F(StartupTest, ContextEndsWhileWaitingForTheToken) {
  auto p = MustPrepare();
  ASSERT_NE(p, nullptr);
  base::CancelScope scope = base::WithCancel(Bg());
  scope.Cancel();
  EXPECT_TRUE(p->PreparationDigest(scope).Is(base::ErrCanceled));
  EXPECT_TRUE(p->Activate(scope).Is(base::ErrCanceled));
  // Not consumed: the token was never held.
  EXPECT_TRUE(p->PreparationDigest(Bg()).ok());
}

}  // namespace
}  // namespace quorvel::corestore
