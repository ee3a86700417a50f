#include "control/runtimeownership/gate.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "base/secret.h"
#include "base/sha256.h"
#include "control/runtimeownership/testdata/home.h"
#include "control/runtimeownership/update_records.h"

namespace quorvel::runtimeownership {
namespace {

using testing::Background;
using testing::FixedDerivation;
using testing::Home;
using testing::MakeDir;
using testing::ReadText;
using testing::WriteFile;

mode_t ModeOf(const std::string& path) {
  struct stat st;
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

TEST(OpenRuntime, InitialisesAnEmptyPrivateHomeOnce) {
  Home home;
  auto gate = OpenRuntime(home.path());
  ASSERT_TRUE(gate.ok()) << gate.error().message();
  EXPECT_EQ(ModeOf(home.Join(".runtime-ownership")), 0700u);
  EXPECT_EQ(ModeOf(home.Ownership("control.lock")), 0600u);
  EXPECT_EQ(ModeOf(home.Ownership("writers.lock")), 0600u);
  EXPECT_EQ(ModeOf(home.Ownership("runtime.json")), 0400u);
  std::string correlation = ReadText(home.Ownership("runtime.json"));
  EXPECT_NE((*gate)->HomeID(), (*gate)->Lineage());
  ASSERT_TRUE((*gate)->Close().ok());
  // A second open writes nothing.
  auto again = OpenRuntime(home.path());
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(ReadText(home.Ownership("runtime.json")), correlation);
  EXPECT_EQ((*again)->HomeID(), (*gate)->HomeID());
}

TEST(OpenRuntime, KeepsTheInstallationIdentifiersAndRecords) {
  Home home;
  MakeDir(home.Join(".runtime-ownership"));
  const std::string identity =
      R"({"schema":2,"runtime_contract":"quorvel-runtime-v1","home_id":"6f1c1d5e-8f53-4b9b-9a51-9b5b1e1a2c3d","lineage":"0b7e7c52-6d1d-4f6e-9a0b-3f0d5f8f9d11","enrollment_revision":1,"home":{"device":1,"inode":2},"directory":{"device":1,"inode":3},"control":{"device":1,"inode":4},"writers":{"device":1,"inode":5}})";
  WriteFile(home.Ownership("identity.json"), identity, 0400);
  WriteFile(home.Ownership("install-completed.json"), "{}", 0400);
  auto gate = OpenRuntime(home.path());
  ASSERT_TRUE(gate.ok()) << gate.error().message();
  EXPECT_EQ((*gate)->HomeID(), "6f1c1d5e-8f53-4b9b-9a51-9b5b1e1a2c3d");
  EXPECT_EQ((*gate)->Lineage(), "0b7e7c52-6d1d-4f6e-9a0b-3f0d5f8f9d11");
  EXPECT_EQ(ReadText(home.Ownership("identity.json")), identity);
  EXPECT_EQ(ReadText(home.Ownership("install-completed.json")), "{}");
  auto lease = (*gate)->Admit(Background());
  ASSERT_TRUE(lease.ok());
  EXPECT_EQ((*lease)->HomeID(), "6f1c1d5e-8f53-4b9b-9a51-9b5b1e1a2c3d");
}

TEST(OpenRuntime, RefusesHomesItMustNotAdopt) {
  const struct {
    const char* name;
    std::function<void(Home&)> prepare;
    const base::Sentinel& want;
  } kCases[] = {
      {"guard only",
       [](Home& h) {
         MakeDir(h.Join(".runtime-ownership"));
         WriteFile(h.Ownership("update-guard.json"), "{}", 0400);
       },
       ErrFenced},
      {"transaction only",
       [](Home& h) {
         MakeDir(h.Join(".runtime-ownership"));
         WriteFile(h.Ownership("transaction.json"), "{}", 0600);
       },
       ErrRecovery},
      {"identity schema 3",
       [](Home& h) {
         MakeDir(h.Join(".runtime-ownership"));
         WriteFile(h.Ownership("identity.json"), R"({"schema":3})", 0400);
       },
       ErrRecovery},
      {"another runtime contract",
       [](Home& h) {
         MakeDir(h.Join(".runtime-ownership"));
         WriteFile(h.Ownership("identity.json"), R"({"runtime_contract":"other"})", 0400);
       },
       ErrRecovery},
      {"draining authority",
       [](Home& h) {
         MakeDir(h.Join(".runtime-ownership"));
         WriteFile(h.Ownership("authority.json"), R"({"authority":{"state":"draining"}})", 0600);
       },
       ErrFenced},
      {"update operation beside the home",
       [](Home& h) {
         MakeDir(h.path() + ".update-operations");
         WriteFile(h.path() + ".update-operations/active.json", "{}");
       },
       ErrRecovery},
      {"runtime.json with mode 0600",
       [](Home& h) {
         MakeDir(h.Join(".runtime-ownership"));
         WriteFile(h.Ownership("runtime.json"), "garbage", 0600);
       },
       ErrRecovery},
      {"home owned by another user",
       [](Home& h) { ASSERT_EQ(chown(h.path().c_str(), testing::kOtherUser, 0), 0); }, ErrRecovery},
      {"home group-readable", [](Home& h) { ASSERT_EQ(chmod(h.path().c_str(), 0750), 0); },
       ErrRecovery},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Home home;
    c.prepare(home);
    auto gate = OpenRuntime(home.path());
    ASSERT_FALSE(gate.ok());
    EXPECT_TRUE(gate.error().Is(c.want)) << gate.error().message();
    if (std::string(c.name) != "runtime.json with mode 0600" &&
        std::string(c.name) != "home group-readable" &&
        std::string(c.name) != "home owned by another user") {
      EXPECT_FALSE(Exists(home.Ownership("runtime.json")));
    }
  }
}

TEST(OpenRuntime, SetsAsideAnUnreadableCorrelation) {
  Home home;
  MakeDir(home.Join(".runtime-ownership"));
  WriteFile(home.Ownership("runtime.json"), "not json", 0400);
  auto gate = OpenRuntime(home.path());
  ASSERT_TRUE(gate.ok()) << gate.error().message();
  int damaged = 0;
  for (const auto& e : std::filesystem::directory_iterator(home.Join(".runtime-ownership"))) {
    std::string name = e.path().filename().string();
    if (name.rfind("runtime-damaged-", 0) == 0) {
      ++damaged;
      EXPECT_EQ(ReadText(e.path().string()), "not json");
    }
  }
  EXPECT_EQ(damaged, 1);
  EXPECT_NE(ReadText(home.Ownership("runtime.json")), "not json");
}

TEST(OpenExisting, RefusesADamagedLockFileAndRecreatesNothing) {
  const struct {
    const char* name;
    std::function<void(const std::string&)> damage;
  } kCases[] = {
      {"symbolic link",
       [](const std::string& p) {
         ASSERT_EQ(unlink(p.c_str()), 0);
         ASSERT_EQ(symlink("control.lock", p.c_str()), 0);
       }},
      {"second hard link",
       [](const std::string& p) { ASSERT_EQ(link(p.c_str(), (p + ".2").c_str()), 0); }},
      {"mode 0644", [](const std::string& p) { ASSERT_EQ(chmod(p.c_str(), 0644), 0); }},
      {"fifo",
       [](const std::string& p) {
         ASSERT_EQ(unlink(p.c_str()), 0);
         ASSERT_EQ(mkfifo(p.c_str(), 0600), 0);
       }},
      {"deleted", [](const std::string& p) { ASSERT_EQ(unlink(p.c_str()), 0); }},
      {"another owner",
       [](const std::string& p) { ASSERT_EQ(chown(p.c_str(), testing::kOtherUser, 0), 0); }},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Home home;
    ASSERT_TRUE(home.Open()->Close().ok());
    c.damage(home.Ownership("writers.lock"));
    auto gate = OpenExisting(home.path());
    ASSERT_FALSE(gate.ok());
    EXPECT_TRUE(gate.error().Is(ErrRecovery));
    if (std::string(c.name) == "deleted") {
      EXPECT_FALSE(Exists(home.Ownership("writers.lock")));
    }
  }
}

TEST(Gate, OrdinaryLeasesOfTwoGatesCoexistAndExcludeAnExclusiveHolder) {
  Home home;
  auto a = home.Open();
  auto b = OpenExisting(home.path());
  ASSERT_TRUE(b.ok());
  auto la = a->Admit(Background());
  auto lb = (*b)->Admit(Background());
  ASSERT_TRUE(la.ok() && lb.ok());
  int outside = open(home.Ownership("writers.lock").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(outside, 0);
  EXPECT_NE(flock(outside, LOCK_EX | LOCK_NB), 0);
  ASSERT_TRUE((*la)->Close().ok());
  EXPECT_NE(flock(outside, LOCK_EX | LOCK_NB), 0);
  ASSERT_TRUE((*lb)->Close().ok());
  EXPECT_EQ(flock(outside, LOCK_EX | LOCK_NB), 0);
  // Held exclusively from outside: admission is busy, not waiting.
  auto busy = a->Admit(Background());
  ASSERT_FALSE(busy.ok());
  EXPECT_TRUE(busy.error().Is(ErrBusy));
  close(outside);
  EXPECT_TRUE(a->Admit(Background()).ok());
}

TEST(Gate, AHeldControlLockMakesAdmissionBusy) {
  Home home;
  auto gate = home.Open();
  int outside = open(home.Ownership("control.lock").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_EQ(flock(outside, LOCK_EX | LOCK_NB), 0);
  EXPECT_TRUE(gate->Admit(Background()).error().Is(ErrBusy));
  close(outside);
  EXPECT_TRUE(gate->Admit(Background()).ok());
}

TEST(Gate, CancelledAdmissionLeavesEarlierLeasesValid) {
  Home home;
  auto gate = home.Open();
  auto first = gate->Admit(Background());
  ASSERT_TRUE(first.ok());
  base::CancelScope cancelled = base::WithCancel(Background());
  cancelled.Cancel();
  auto refused = gate->Admit(cancelled);
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().Is(base::ErrCanceled));
  EXPECT_TRUE((*first)->Check().ok());
}

TEST(Gate, AGuardFencesNewAdmissionsButNotExistingLeases) {
  Home home;
  auto gate = home.Open();
  auto lease = gate->Admit(Background());
  ASSERT_TRUE(lease.ok());
  WriteFile(home.Ownership("update-guard.json"), "{}", 0400);
  EXPECT_TRUE(gate->Admit(Background()).error().Is(ErrFenced));
  EXPECT_TRUE((*lease)->Check().ok());
  ASSERT_EQ(unlink(home.Ownership("update-guard.json").c_str()), 0);
  EXPECT_TRUE(gate->Admit(Background()).ok());
}

TEST(Gate, TransactionRecordsDecideAdmission) {
  Home home;
  auto gate = home.Open();
  WriteFile(home.Ownership("transaction.json"), "not a record", 0600);
  EXPECT_TRUE(gate->Admit(Background()).error().Is(ErrRecovery));
  updateRecord draining;
  draining.home_id = gate->HomeID();
  draining.epoch = 2;
  draining.previous = std::string(64, 'a');
  draining.authority.state = "draining";
  updateTransition t;
  t.operation = "0b7e7c52-6d1d-4f6e-9a0b-3f0d5f8f9d11";
  t.source_epoch = 1;
  t.source = {"gen-a", std::string(64, '1'), std::string(64, '2'), std::nullopt};
  t.target = {"gen-b", std::string(64, '3'), std::string(64, '4'), std::string(64, '5')};
  t.plan = std::string(64, '6');
  t.compatibility = std::string(64, '7');
  draining.authority.transition = t;
  WriteFile(home.Ownership("transaction.json"), *EncodeUpdateRecord(draining), 0600);
  EXPECT_TRUE(gate->Admit(Background()).error().Is(ErrFenced));
  EXPECT_TRUE(gate->AdmitBootstrap(Background()).error().Is(ErrFenced));
  // A selected record whose epochs disagree.
  updateRecord selected = draining;
  selected.authority.state = "selected";
  selected.authority.data_compatibility = std::string(64, '8');
  selected.epoch = 4;
  WriteFile(home.Ownership("transaction.json"), *EncodeUpdateRecord(selected), 0600);
  EXPECT_TRUE(gate->Admit(Background()).error().Is(ErrRecovery));
  // Epochs agree, but the target is not the current generation, let alone this program.
  MakeDir(home.Join("releases"));
  ASSERT_EQ(symlink("gen-a", home.Join("releases/current").c_str()), 0);
  selected.epoch = 3;
  WriteFile(home.Ownership("transaction.json"), *EncodeUpdateRecord(selected), 0600);
  EXPECT_TRUE(gate->Admit(Background()).error().Is(ErrRecovery));
}

TEST(Gate, ReplacedObjectsRequireRecovery) {
  const char* kObjects[] = {"", ".runtime-ownership", ".runtime-ownership/writers.lock",
                            ".runtime-ownership/control.lock"};
  for (const char* object : kObjects) {
    SCOPED_TRACE(object);
    Home home;
    auto gate = home.Open();
    auto lease = gate->Admit(Background());
    ASSERT_TRUE(lease.ok());
    std::string path = std::string(object).empty() ? home.path() : home.Join(object);
    ASSERT_EQ(rename(path.c_str(), (path + ".aside").c_str()), 0);
    if (std::string(object).empty()) {
      // A fresh home with a copy of everything.
      std::filesystem::copy(path + ".aside", path, std::filesystem::copy_options::recursive);
      ASSERT_EQ(chmod(path.c_str(), 0700), 0);
    } else if (std::string(object) == ".runtime-ownership") {
      std::filesystem::copy(path + ".aside", path, std::filesystem::copy_options::recursive);
      ASSERT_EQ(chmod(path.c_str(), 0700), 0);
    } else {
      WriteFile(path, "", 0600);
    }
    EXPECT_TRUE((*lease)->Check().Is(ErrRecovery));
    EXPECT_TRUE(gate->Admit(Background()).error().Is(ErrRecovery));
  }
}

TEST(Gate, CloseWaitsForItsLeases) {
  Home home;
  auto gate = home.Open();
  auto lease = gate->Admit(Background());
  ASSERT_TRUE(lease.ok());
  EXPECT_TRUE(gate->Close().Is(ErrBusy));
  ASSERT_TRUE((*lease)->Close().ok());
  EXPECT_TRUE((*lease)->Close().ok());
  EXPECT_TRUE((*lease)->Check().Is(ErrRecovery));
  EXPECT_TRUE(gate->Close().ok());
  EXPECT_TRUE(gate->Close().ok());
  EXPECT_TRUE(gate->Admit(Background()).error().Is(ErrRecovery));
}

TEST(Gate, ADuplicatedWriterDescriptionKeepsTheLockUntilItCloses) {
  Home home;
  auto gate = home.Open();
  auto lease = gate->Admit(Background());
  ASSERT_TRUE(lease.ok());
  // Another holder of the same open file description (as a child would inherit it).
  int writer = -1;
  for (int fd = 3; fd < 1024 && writer < 0; ++fd) {
    std::string target;
    auto path = base::fs::DescriptorPath(fd);
    if (path.ok() && *path == home.Ownership("writers.lock") &&
        (fcntl(fd, F_GETFL) & O_ACCMODE) == O_RDWR) {
      writer = fd;
    }
  }
  ASSERT_GE(writer, 0);
  int duplicate = dup(writer);
  ASSERT_TRUE((*lease)->Close().ok());
  int outside = open(home.Ownership("writers.lock").c_str(), O_RDWR | O_CLOEXEC);
  EXPECT_NE(flock(outside, LOCK_EX | LOCK_NB), 0);
  close(duplicate);
  EXPECT_EQ(flock(outside, LOCK_EX | LOCK_NB), 0);
  close(outside);
}

TEST(Gate, ABootstrapLeaseExcludesOthersUntilItFinishes) {
  Home home;
  auto gate = home.Open();
  auto other = OpenExisting(home.path());
  ASSERT_TRUE(other.ok());
  auto bootstrap = gate->AdmitBootstrap(Background());
  ASSERT_TRUE(bootstrap.ok()) << bootstrap.error().message();
  EXPECT_TRUE((*other)->Admit(Background()).error().Is(ErrBusy));
  EXPECT_TRUE((*other)->AdmitBootstrap(Background()).error().Is(ErrBusy));
  base::CancelScope cancelled = base::WithCancel(Background());
  cancelled.Cancel();
  EXPECT_TRUE((*bootstrap)->FinishBootstrap(cancelled).Is(base::ErrCanceled));
  EXPECT_TRUE((*other)->Admit(Background()).error().Is(ErrBusy));
  ASSERT_TRUE((*bootstrap)->FinishBootstrap(Background()).ok());
  auto ordinary = (*other)->Admit(Background());
  EXPECT_TRUE(ordinary.ok());
  EXPECT_TRUE((*bootstrap)->FinishBootstrap(Background()).Is(ErrRecovery));
  // An ordinary holder keeps a bootstrap out.
  EXPECT_TRUE((*other)->AdmitBootstrap(Background()).error().Is(ErrBusy));
}

TEST(Gate, CopiesOfAHomeShareIdentifiersButNotLocks) {
  Home home;
  ASSERT_TRUE(home.Open()->Close().ok());
  std::string copy = home.temp() + "/copy";
  std::filesystem::copy(home.path(), copy, std::filesystem::copy_options::recursive);
  ASSERT_EQ(chmod(copy.c_str(), 0700), 0);
  auto a = OpenExisting(home.path());
  auto b = OpenExisting(copy);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ((*a)->HomeID(), (*b)->HomeID());
  EXPECT_EQ((*a)->Lineage(), (*b)->Lineage());
  auto la = (*a)->AdmitBootstrap(Background());
  auto lb = (*b)->AdmitBootstrap(Background());
  EXPECT_TRUE(la.ok() && lb.ok());
}

TEST(ControlStartupDigest, IgnoresMemberOrderAndWhiteSpace) {
  FixedDerivation a(R"({"b":1,"a":[1,2]})");
  FixedDerivation b("{ \"a\" : [1, 2],\n \"b\": 1 }");
  auto da = ControlStartupDigest(&a);
  auto db = ControlStartupDigest(&b);
  ASSERT_TRUE(da.ok() && db.ok());
  EXPECT_EQ(*da, *db);
  EXPECT_EQ(*da,
            base::Sha256Hex(
                R"({"config":{"a":[1,2],"b":1},"purpose":"quorvel-startup-configuration-v1"})"));
  EXPECT_TRUE(ControlStartupDigest(nullptr).error().Is(ErrStartupAssets));
  FixedDerivation broken("{");
  EXPECT_TRUE(ControlStartupDigest(&broken).error().Is(ErrStartupAssets));
}

}  // namespace
}  // namespace quorvel::runtimeownership
