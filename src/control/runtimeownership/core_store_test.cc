#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>

#include "control/runtimeownership/captured_secrets.h"
#include "control/runtimeownership/gate.h"
#include "control/runtimeownership/testdata/home.h"
#include "control/runtimeownership/testdata/sqlcipher_store.h"

namespace quorvel::runtimeownership {
namespace {

using testing::Background;
using testing::FixedDerivation;
using testing::Home;
using testing::MakeDir;
using testing::ReadText;
using testing::WriteFile;

constexpr char kKey[] = "correct horse battery staple 0123";
constexpr char kConfig[] = R"({"agents":{},"workspace":{"execution_enabled":false}})";

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetCoreStoreEngine(testing::NewSqlcipherTestEngine());
    gate_ = home_.Open();
    ASSERT_NE(gate_, nullptr);
  }
  void TearDown() override { SetCoreStoreEngine(nullptr); }

  // A home with an existing database, and an ordinary lease on it.
  std::unique_ptr<Lease> WithDatabase() {
    MakeDir(home_.Join("state"));
    EXPECT_TRUE(testing::CreateTestDatabase(home_.Join("state/quorvel.db"), kKey, kConfig).ok());
    auto lease = gate_->Admit(Background());
    EXPECT_TRUE(lease.ok());
    return std::move(*lease);
  }

  std::vector<std::string> StateNames() {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(home_.Join("state"))) {
      names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  Home home_;
  std::shared_ptr<Gate> gate_;
};

auto SourceCurrent() {
  return [](const base::Context&) { return base::Status(); };
}

TEST_F(StoreTest, ANewHomeIsCreatedUnderABootstrapLease) {
  WriteFile(home_.Join("secrets.env"),
            "# start-up credentials\nQUORVEL_DB_KEY=abc\nQUORVEL_ADMIN_TOKEN= t=1 \n\n", 0600);
  auto missing = gate_->CanonicalStoreMissing();
  ASSERT_TRUE(missing.ok());
  EXPECT_TRUE(*missing);
  auto lease = gate_->AdmitBootstrap(Background());
  ASSERT_TRUE(lease.ok());
  auto capture = (*lease)->CaptureSourceBootstrapSecrets(Background(), {{"PATH", "/bin"}});
  ASSERT_TRUE(capture.ok()) << capture.error().message();
  auto snapshot = (*capture)->Snapshot(Background());
  ASSERT_TRUE(snapshot.ok());
  EXPECT_EQ((*snapshot)->Lookup("QUORVEL_DB_KEY")->Reveal(), "abc");
  EXPECT_EQ((*snapshot)->Lookup("QUORVEL_ADMIN_TOKEN")->Reveal(), " t=1");
  FixedDerivation derivation(kConfig);
  auto digest = ControlStartupDigest(&derivation);
  ASSERT_TRUE(digest.ok());
  EXPECT_EQ(digest->size(), 64u);

  auto creation = (*lease)->InitializeCanonicalStore(Background(), kKey, kConfig, base::Time{},
                                                     SourceCurrent());
  ASSERT_TRUE(creation.status.ok()) << creation.status.message();
  EXPECT_TRUE(creation.created);
  struct stat st;
  ASSERT_EQ(stat(home_.Join("state/quorvel.db").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(stat(home_.Join("state").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(StateNames(), std::vector<std::string>{"quorvel.db"});
  EXPECT_FALSE(*gate_->CanonicalStoreMissing());
  ASSERT_TRUE((*lease)->FinishBootstrap(Background()).ok());

  auto store = (*lease)->OpenCanonicalStore(Background(), kKey);
  ASSERT_TRUE(store.ok()) << store.error().message();
  EXPECT_TRUE((*lease)->CheckStore(Background(), *store).ok());
  auto revision = (*lease)->ReadActiveConfiguration(Background(), kKey);
  ASSERT_TRUE(revision.ok());
  ASSERT_TRUE(revision->has_value());
  EXPECT_EQ((*revision)->json, kConfig);
  ASSERT_TRUE((*lease)->Close().ok());
  EXPECT_TRUE((*capture)->Snapshot(Background()).error().Is(ErrRecovery));
}

TEST_F(StoreTest, CreationRefusesWhatItMustNotAdopt) {
  const struct {
    const char* name;
    std::function<void(Home&)> prepare;
    bool bootstrap;
    bool created;
    const base::Sentinel* want;
  } kCases[] = {
      {"existing empty database",
       [](Home& h) {
         MakeDir(h.Join("state"));
         WriteFile(h.Join("state/quorvel.db"), "");
       },
       true, false, nullptr},
      {"side file without database",
       [](Home& h) {
         MakeDir(h.Join("state"));
         WriteFile(h.Join("state/quorvel.db-wal"), "x");
       },
       true, false, &ErrRecovery},
      {"ordinary lease", [](Home&) {}, false, false, &ErrRecovery},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Home home;
    auto gate = home.Open();
    c.prepare(home);
    auto lease = c.bootstrap ? gate->AdmitBootstrap(Background()) : gate->Admit(Background());
    ASSERT_TRUE(lease.ok());
    auto creation = (*lease)->InitializeCanonicalStore(Background(), kKey, kConfig, base::Time{},
                                                       SourceCurrent());
    EXPECT_EQ(creation.created, c.created);
    if (c.want == nullptr) {
      EXPECT_TRUE(creation.status.ok());
    } else {
      ASSERT_FALSE(creation.status.ok());
      EXPECT_TRUE(creation.status.Is(*c.want));
      EXPECT_EQ(creation.status.message().rfind("initial_core_admission", 0), 0u)
          << creation.status.message();
    }
  }
}

TEST_F(StoreTest, AFailingSourceCheckLeavesTheCandidateAsEvidence) {
  auto lease = gate_->AdmitBootstrap(Background());
  ASSERT_TRUE(lease.ok());
  static const base::Sentinel kChanged("configuration source changed");
  int calls = 0;
  auto source = [&](const base::Context&) -> base::Status {
    return ++calls > 1 ? base::Status(kChanged) : base::Status();
  };
  auto creation =
      (*lease)->InitializeCanonicalStore(Background(), kKey, kConfig, base::Time{}, source);
  EXPECT_FALSE(creation.created);
  ASSERT_TRUE(creation.status.Is(kChanged));
  EXPECT_EQ(creation.status.message().rfind("initial_core_identity", 0), 0u);
  auto names = StateNames();
  ASSERT_EQ(names.size(), 1u);
  EXPECT_EQ(names[0].rfind(".core-bootstrap-", 0), 0u);
  EXPECT_TRUE(*gate_->CanonicalStoreMissing());
  // A second attempt draws a new candidate name and succeeds.
  auto again = (*lease)->InitializeCanonicalStore(Background(), kKey, kConfig, base::Time{},
                                                  SourceCurrent());
  ASSERT_TRUE(again.status.ok()) << again.status.message();
  EXPECT_TRUE(again.created);
  EXPECT_EQ(StateNames().size(), 2u);
}

TEST_F(StoreTest, PreparationRefusesUnsafeDatabaseMembers) {
  const struct {
    const char* name;
    std::function<void(Home&)> damage;
    bool ok;
  } kCases[] = {
      {"state 0755", [](Home& h) { chmod(h.Join("state").c_str(), 0755); }, true},
      {"state 0775", [](Home& h) { chmod(h.Join("state").c_str(), 0775); }, false},
      {"state a symbolic link",
       [](Home& h) {
         rename(h.Join("state").c_str(), h.Join("real-state").c_str());
         ASSERT_EQ(symlink("real-state", h.Join("state").c_str()), 0);
       },
       false},
      {"state foreign",
       [](Home& h) { ASSERT_EQ(chown(h.Join("state").c_str(), testing::kOtherUser, 0), 0); },
       false},
      {"database link",
       [](Home& h) {
         rename(h.Join("state/quorvel.db").c_str(), h.Join("state/real.db").c_str());
         ASSERT_EQ(symlink("real.db", h.Join("state/quorvel.db").c_str()), 0);
       },
       false},
      {"database hard link",
       [](Home& h) { link(h.Join("state/quorvel.db").c_str(), h.Join("state/copy.db").c_str()); },
       false},
      {"database empty", [](Home& h) { truncate(h.Join("state/quorvel.db").c_str(), 0); }, false},
      {"database foreign",
       [](Home& h) {
         ASSERT_EQ(chown(h.Join("state/quorvel.db").c_str(), testing::kOtherUser, 0), 0);
       },
       false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Home home;
    auto gate = home.Open();
    MakeDir(home.Join("state"));
    ASSERT_TRUE(testing::CreateTestDatabase(home.Join("state/quorvel.db"), kKey, kConfig).ok());
    c.damage(home);
    auto lease = gate->Admit(Background());
    ASSERT_TRUE(lease.ok());
    auto prepared = (*lease)->PrepareCanonicalStore(Background(), kKey);
    EXPECT_EQ(prepared.ok(), c.ok);
    if (!prepared.ok()) {
      EXPECT_TRUE(prepared.error().Is(ErrRecovery)) << prepared.error().message();
    }
  }
}

TEST_F(StoreTest, APreparedStoreIsBoundToItsOwnLeaseOnly) {
  auto lease = WithDatabase();
  auto prepared = lease->PrepareCanonicalStore(Background(), kKey);
  ASSERT_TRUE(prepared.ok()) << prepared.error().message();
  EXPECT_TRUE(lease->PrepareCanonicalStore(Background(), kKey).error().Is(ErrRecovery));
  auto other = gate_->Admit(Background());
  ASSERT_TRUE(other.ok());
  EXPECT_TRUE((*other)->ActivateCanonicalStore(Background(), *prepared).error().Is(ErrRecovery));
  // The lease's own preparation is still bound and activates.
  auto store = lease->ActivateCanonicalStore(Background(), *prepared);
  ASSERT_TRUE(store.ok()) << store.error().message();
  EXPECT_TRUE((*other)->CheckStore(Background(), *store).Is(ErrRecovery));
  // Captures and closes are refused while a store is bound.
  EXPECT_TRUE(lease->CaptureRuntimeSecrets(Background(), {}).error().Is(ErrBusy));
}

TEST_F(StoreTest, AReplacedDatabaseFailsActivationAndCanBePreparedAgain) {
  auto lease = WithDatabase();
  auto prepared = lease->PrepareCanonicalStore(Background(), kKey);
  ASSERT_TRUE(prepared.ok());
  ASSERT_TRUE(testing::CreateTestDatabase(home_.Join("state/new.db"), kKey, kConfig).ok());
  ASSERT_EQ(rename(home_.Join("state/new.db").c_str(), home_.Join("state/quorvel.db").c_str()), 0);
  auto refused = lease->ActivateCanonicalStore(Background(), *prepared);
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().Is(ErrRecovery));
  auto again = lease->OpenCanonicalStore(Background(), kKey);
  ASSERT_TRUE(again.ok()) << again.error().message();
  // Swapping the file under a running store fails its check.
  ASSERT_TRUE(testing::CreateTestDatabase(home_.Join("state/third.db"), kKey, kConfig).ok());
  ASSERT_EQ(rename(home_.Join("state/third.db").c_str(), home_.Join("state/quorvel.db").c_str()),
            0);
  EXPECT_TRUE(lease->CheckStore(Background(), *again).Is(ErrRecovery));
  base::CancelScope cancelled = base::WithCancel(Background());
  cancelled.Cancel();
  EXPECT_TRUE(lease->CheckStore(cancelled, *again).Is(base::ErrCanceled));
}

TEST_F(StoreTest, AReadOnlyTrialLeaseNeverActivates) {
  auto lease = WithDatabase();
  lease->MarkReadOnlyTrial();
  auto prepared = lease->PrepareCanonicalStore(Background(), kKey);
  ASSERT_TRUE(prepared.ok());
  EXPECT_TRUE(lease->ActivateCanonicalStore(Background(), *prepared).error().Is(ErrFenced));
  EXPECT_TRUE(lease->DiscardPrepared(*prepared).ok());
  EXPECT_TRUE(lease->PrepareCanonicalStore(Background(), kKey).ok());
}

TEST_F(StoreTest, ADatabaseWithoutAnActiveRevisionReadsNone) {
  MakeDir(home_.Join("state"));
  ASSERT_TRUE(testing::CreateTestDatabase(home_.Join("state/quorvel.db"), kKey, "").ok());
  auto lease = gate_->Admit(Background());
  ASSERT_TRUE(lease.ok());
  auto revision = (*lease)->ReadActiveConfiguration(Background(), kKey);
  ASSERT_TRUE(revision.ok());
  EXPECT_FALSE(revision->has_value());
}

// ---- captured secrets ----

TEST_F(StoreTest, SecretsCapturesFollowTheirPolicies) {
  const struct {
    const char* name;
    std::function<void(Home&)> prepare;
    bool runtime_ok;
    bool bootstrap_ok;
    const char* named = nullptr;  // what a refusal's text must say
  } kCases[] = {
      {"no file", [](Home&) {}, true, false},
      {"dangling link",
       [](Home& h) { ASSERT_EQ(symlink("nowhere", h.Join("secrets.env").c_str()), 0); }, true,
       false},
      {"mode 0640", [](Home& h) { WriteFile(h.Join("secrets.env"), "A=planted-secret", 0640); },
       false, false, "secrets.env has mode 0640"},
      {"0600 through a link",
       [](Home& h) {
         WriteFile(h.Join("real.env"), "A=1", 0600);
         ASSERT_EQ(symlink("real.env", h.Join("secrets.env").c_str()), 0);
       },
       true, false},
      {"invalid UTF-8", [](Home& h) { WriteFile(h.Join("secrets.env"), "A=\xff", 0600); }, false,
       false},
      {"database wal alias",
       [](Home& h) {
         MakeDir(h.Join("state"));
         WriteFile(h.Join("state/quorvel.db-wal"), "A=1", 0600);
         ASSERT_EQ(link(h.Join("state/quorvel.db-wal").c_str(), h.Join("secrets.env").c_str()), 0);
       },
       false, false},
      {"exactly 256 KiB",
       [](Home& h) {
         WriteFile(h.Join("secrets.env"), std::string(kBootstrapSecretLimit, '#'), 0600);
       },
       true, true},
      {"one byte more",
       [](Home& h) {
         WriteFile(h.Join("secrets.env"), std::string(kBootstrapSecretLimit + 1, '#'), 0600);
       },
       true, false},
  };
  for (const auto& c : kCases) {
    for (bool bootstrap : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (bootstrap ? " bootstrap" : " runtime"));
      Home home;
      auto gate = home.Open();
      c.prepare(home);
      auto lease = gate->Admit(Background());
      ASSERT_TRUE(lease.ok());
      auto capture = bootstrap ? (*lease)->CaptureSourceBootstrapSecrets(Background(), {})
                               : (*lease)->CaptureRuntimeSecrets(Background(), {});
      EXPECT_EQ(capture.ok(), bootstrap ? c.bootstrap_ok : c.runtime_ok);
      if (!capture.ok()) {
        const std::string message = capture.error().message();
        EXPECT_TRUE(capture.error().Is(ErrRecovery)) << message;
        if (c.named != nullptr) {
          EXPECT_NE(message.find(c.named), std::string::npos) << message;
        }
        EXPECT_EQ(message.find("planted"), std::string::npos) << message;
      }
    }
  }
}

TEST_F(StoreTest, ACapturedFileThatChangesFailsRevalidation) {
  auto lease = gate_->Admit(Background());
  ASSERT_TRUE(lease.ok());
  // Absent at capture: a file appearing later is a change.
  auto absent = (*lease)->CaptureRuntimeSecrets(Background(), {{"TOKEN", "env"}});
  ASSERT_TRUE(absent.ok());
  EXPECT_EQ((*(*absent)->Snapshot(Background()))->Lookup("TOKEN")->Reveal(), "env");
  WriteFile(home_.Join("secrets.env"), "TOKEN=file", 0600);
  EXPECT_TRUE((*absent)->Revalidate(Background()).Is(ErrRecovery));
  ASSERT_TRUE((*absent)->Close().ok());

  auto capture = (*lease)->CaptureRuntimeSecrets(Background(), {{"TOKEN", ""}});
  ASSERT_TRUE(capture.ok());
  EXPECT_EQ((*(*capture)->Snapshot(Background()))->Lookup("TOKEN")->Reveal(), "file");
  EXPECT_TRUE((*capture)->Revalidate(Background()).ok());
  // The same bytes written again in place still change the file's times.
  struct timespec later[2] = {{0, UTIME_OMIT}, {1, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, home_.Join("secrets.env").c_str(), later, 0), 0);
  EXPECT_TRUE((*capture)->Revalidate(Background()).Is(ErrRecovery));
}

TEST_F(StoreTest, CapturesNeverShowACredential) {
  WriteFile(home_.Join("secrets.env"), "QUORVEL_ADMIN_TOKEN=very-secret-token", 0600);
  auto lease = gate_->Admit(Background());
  ASSERT_TRUE(lease.ok());
  auto capture = (*lease)->CaptureRuntimeSecrets(Background(), {});
  ASSERT_TRUE(capture.ok());
  std::ostringstream printed;
  printed << **capture << **(*capture)->Snapshot(Background());
  EXPECT_EQ(printed.str().find("very-secret"), std::string::npos);
  EXPECT_NE(printed.str().find("[redacted captured credential file]"), std::string::npos);
}

// ---- private state files ----

TEST_F(StoreTest, ConsolePreferencesAreBoundedAndReplacedAtomically) {
  MakeDir(home_.Join("state"));
  auto lease = gate_->Admit(Background());
  ASSERT_TRUE(lease.ok());
  auto none = (*lease)->ConsolePreferences(Background());
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
  ASSERT_TRUE((*lease)->SaveConsolePreferences(Background(), R"({"theme":"dark"})").ok());
  EXPECT_EQ(**(*lease)->ConsolePreferences(Background()), R"({"theme":"dark"})");
  EXPECT_TRUE((*lease)->SaveConsolePreferences(Background(), std::string(65537, 'x')).Is(ErrInput));
  ASSERT_TRUE((*lease)->SaveConsolePreferences(Background(), std::string(65536, 'x')).ok());
  EXPECT_EQ((*(*lease)->ConsolePreferences(Background()))->size(), 65536u);
  WriteFile(home_.Join("state/tui-preferences.json"), std::string(65537, 'x'), 0600);
  EXPECT_TRUE((*lease)->ConsolePreferences(Background()).error().Is(ErrInput));
  chmod(home_.Join("state/tui-preferences.json").c_str(), 0644);
  EXPECT_TRUE((*lease)->ConsolePreferences(Background()).error().Is(ErrRecovery));
  EXPECT_TRUE((*lease)->SaveConsolePreferences(Background(), "{}").Is(ErrRecovery));
  EXPECT_EQ(ReadText(home_.Join("state/tui-preferences.json")).size(), 65537u);
  EXPECT_EQ(StateNames(), std::vector<std::string>{"tui-preferences.json"});
}

TEST_F(StoreTest, CodexHomeIsPrivateAndCreatedOnce) {
  MakeDir(home_.Join("state"));
  auto lease = gate_->Admit(Background());
  ASSERT_TRUE(lease.ok());
  auto first = (*lease)->EnsureCodexAuthenticationHome(Background());
  auto second = (*lease)->EnsureCodexAuthenticationHome(Background());
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_EQ(*first, *second);
  EXPECT_EQ(*first, std::filesystem::canonical(home_.path()).string() + "/state/codex");
  chmod(home_.Join("state").c_str(), 0755);
  EXPECT_TRUE((*lease)->EnsureCodexAuthenticationHome(Background()).error().Is(ErrRecovery));
  EXPECT_TRUE((*lease)->ConsolePreferences(Background()).error().Is(ErrRecovery));
  EXPECT_TRUE((*lease)->SaveConsolePreferences(Background(), "{}").Is(ErrRecovery));
}

}  // namespace
}  // namespace quorvel::runtimeownership
