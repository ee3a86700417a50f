#include "control/runtimeownership/update_guard.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "control/runtimeownership/testdata/home.h"

namespace quorvel::runtimeownership {
namespace {

using testing::Background;
using testing::Home;
using testing::MakeDir;
using testing::ReadText;
using testing::WriteFile;

installFileID FileIDOf(const std::string& path) {
  struct stat st;
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  return {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

class GuardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto gate = home_.Open();
    ASSERT_NE(gate, nullptr);
    home_id_ = gate->HomeID();
    lineage_ = gate->Lineage();
    ASSERT_TRUE(gate->Close().ok());
    MakeDir(home_.temp() + "/scratch");
    retained_ = home_.temp() + "/scratch/retained-runtime";
    MakeDir(retained_);
    transition_.operation = "0b7e7c52-6d1d-4f6e-9a0b-3f0d5f8f9d11";
    transition_.source_epoch = 1;
    transition_.source = {"gen-a", std::string(64, '1'), std::string(64, '2'), std::nullopt};
    transition_.target = {"gen-b", std::string(64, '3'), std::string(64, '4'),
                          std::string(64, '5')};
    transition_.plan = std::string(64, '6');
    transition_.compatibility = std::string(64, '7');
    intent_.transition = transition_;
    intent_.original.home_id = home_id_;
    intent_.original.lineage = lineage_;
    intent_.original.home = FileIDOf(home_.path());
    intent_.original.directory = FileIDOf(home_.Join(".runtime-ownership"));
    intent_.original.control = FileIDOf(home_.Ownership("control.lock"));
    intent_.original.writers = FileIDOf(home_.Ownership("writers.lock"));
    intent_.authority = installDigest(*EncodeUpdateRecord(ImplicitUpdateRecord(home_id_)));
    intent_.source_compatibility = std::string(64, '9');
    intent_.retained = retained_;
    intent_.retained_parent = FileIDOf(home_.temp() + "/scratch");
    intent_.guard = FileIDOf(retained_);
    WriteFile(retained_ + "/update-guard.json", *EncodeGuardIntent(intent_), 0400);
  }
  // Swaps the guard directory and the home's ownership directory in one step.
  void Exchange() {
    ASSERT_EQ(renameat2(AT_FDCWD, home_.Join(".runtime-ownership").c_str(), AT_FDCWD,
                        retained_.c_str(), RENAME_EXCHANGE),
              0);
  }
  std::string OwnershipPath(bool interposed) {
    return interposed ? retained_ : home_.Join(".runtime-ownership");
  }
  void Publish(bool interposed, const updateRecord& r) {
    WriteFile(OwnershipPath(interposed) + "/transaction.json", *EncodeUpdateRecord(r), 0600);
  }
  updateRecord Draining() {
    updateRecord r;
    r.home_id = home_id_;
    r.epoch = 2;
    r.previous = intent_.authority;
    r.authority.state = "draining";
    r.authority.transition = transition_;
    return r;
  }

  Home home_;
  std::string home_id_, lineage_, retained_;
  updateTransition transition_;
  updateGuardIntent intent_;
};

TEST_F(GuardTest, AnInterposedGuardFencesTheHome) {
  Exchange();
  auto ordinary = OpenExisting(home_.path());
  ASSERT_FALSE(ordinary.ok());
  EXPECT_TRUE(ordinary.error().Is(ErrFenced));
  auto guard = openTrialGuard(home_.path(), transition_, retained_);
  ASSERT_TRUE(guard.ok()) << guard.error().message();
  EXPECT_TRUE(*(*guard)->live());
  EXPECT_TRUE((*guard)->checkPreparing().ok());
  EXPECT_TRUE((*guard)->checkSelected().Is(ErrFenced));
  EXPECT_TRUE((*guard)->gate()->Admit(Background()).error().Is(ErrFenced));
  auto none = (*guard)->decision();
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
  // Another transition is not this guard's.
  updateTransition other = transition_;
  other.plan = std::string(64, 'f');
  EXPECT_TRUE(openTrialGuard(home_.path(), other, retained_).error().Is(ErrRecovery));
  EXPECT_TRUE(openTrialGuard("relative", transition_, retained_).error().Is(ErrInput));
}

TEST_F(GuardTest, AnAbortRestoresTheHomeAtItsEpoch) {
  Exchange();
  WriteFile(home_.Ownership("decision.json"), R"({"decision":"abort","reason":"trial_failed"})",
            0400);
  Exchange();
  auto guard = openTrialGuard(home_.path(), transition_, retained_);
  ASSERT_TRUE(guard.ok()) << guard.error().message();
  EXPECT_FALSE(*(*guard)->live());
  EXPECT_TRUE((*guard)->checkPreparing().Is(ErrFenced));
  EXPECT_TRUE((*guard)->checkSelected().Is(ErrFenced));
  auto gate = OpenExisting(home_.path());
  ASSERT_TRUE(gate.ok());
  auto lease = (*gate)->Admit(Background());
  ASSERT_TRUE(lease.ok());
  EXPECT_EQ((*lease)->Epoch(), 1u);
}

TEST_F(GuardTest, ACommitPublishesTheSelectedRecordAndPromotesTheTrial) {
  Exchange();
  WriteFile(home_.Ownership("decision.json"),
            R"({"decision":"commit","data_compatibility":")" + std::string(64, 'c') + "\"}", 0400);
  updateRecord draining = Draining();
  Publish(true, draining);
  std::string draining_bytes = *EncodeUpdateRecord(draining);
  updateRecord selected = draining;
  selected.epoch = 3;
  selected.previous = installDigest(draining_bytes);
  selected.authority.state = "selected";
  selected.authority.data_compatibility = std::string(64, 'c');
  Publish(true, selected);
  std::string stored = ReadText(retained_ + "/transaction.json");
  Exchange();
  auto guard = openTrialGuard(home_.path(), transition_, retained_);
  ASSERT_TRUE(guard.ok()) << guard.error().message();
  auto authority = (*guard)->authority();
  ASSERT_TRUE(authority.ok());
  EXPECT_EQ(authority->record.epoch, 3u);
  EXPECT_EQ(*authority->record.previous, installDigest(draining_bytes));
  EXPECT_EQ(ReadText(home_.Ownership("transaction.json")), stored);
  EXPECT_TRUE((*guard)->checkSelected().ok());
  // The inherited writer description must hold a shared lock of writers.lock.
  int other = open(home_.Ownership("control.lock").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_EQ(flock(other, LOCK_SH | LOCK_NB), 0);
  auto wrong = (*guard)->promoteTrial(Fd(other));
  ASSERT_FALSE(wrong.ok());
  EXPECT_TRUE(wrong.error().Is(ErrRecovery)) << wrong.error().message();
  int writer = open(home_.Ownership("writers.lock").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_EQ(flock(writer, LOCK_SH | LOCK_NB), 0);
  auto lease = (*guard)->promoteTrial(Fd(writer));
  ASSERT_TRUE(lease.ok()) << lease.error().message();
  EXPECT_EQ((*lease)->Epoch(), 3u);
  EXPECT_TRUE((*lease)->Check().ok());
}

TEST_F(GuardTest, AnIntentThatDoesNotMatchTheAuthorityIsRefused) {
  // The plain SHA-256 of the source record in place of its authority digest.
  intent_.authority = installSHA(*EncodeUpdateRecord(ImplicitUpdateRecord(home_id_)));
  WriteFile(retained_ + "/update-guard.json", *EncodeGuardIntent(intent_), 0400);
  Exchange();
  EXPECT_TRUE(openTrialGuard(home_.path(), transition_, retained_).error().Is(ErrRecovery));
}

TEST(UpdateFDLock, ReadsTheHolderOfADescription) {
  quorvel::testing::TempDir tmp;
  std::string path = tmp.Join("lock");
  WriteFile(path, "", 0600);
  int a = open(path.c_str(), O_RDWR | O_CLOEXEC);
  int b = open(path.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_EQ(flock(a, LOCK_SH | LOCK_NB), 0);
  auto holder = updateFDLock(a, "READ");
  ASSERT_TRUE(holder.ok()) << holder.error().message();
  EXPECT_EQ(*holder, getpid());
  EXPECT_TRUE(updateFDLock(a, "WRITE").error().Is(ErrRecovery));
  // A description that holds no lock itself, while another one does.
  EXPECT_TRUE(updateFDLock(b, "READ").error().Is(ErrRecovery));
  close(a);
  close(b);
}

}  // namespace
}  // namespace quorvel::runtimeownership
