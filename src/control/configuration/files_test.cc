#include "control/configuration/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stdexcept>
#include <thread>

#include "control/configuration/errors.h"
#include "control/configuration/testdata/files_fixture.h"

namespace quorvel::configuration {
namespace {

using testfiles::CountPrefixed;
using testfiles::FakeStore;
using testfiles::Home;
using testfiles::ReadFile;
using testfiles::StubCompiler;
using testfiles::WriteFile;
namespace fs = std::filesystem;

constexpr base::Duration kRecovery = std::chrono::seconds(5);

std::shared_ptr<SourceCompiler> Compiler() { return std::make_shared<StubCompiler>(); }

std::unique_ptr<Files> OpenHome(const Home& home) {
  auto files = Files::Open(home.path(), Compiler(), kRecovery);
  EXPECT_TRUE(files.ok()) << files.error().message();
  return std::move(files).value();
}

TEST(OpenConfigurationFiles, RefusesUnsafeHomes) {
  Home home;
  home.PutSample();
  fs::create_directories(home.Join("sub"));
  fs::create_symlink(home.path(), home.Join("link"));
  fs::create_directories(home.Join("open/config"));
  ::chmod(home.Join("open").c_str(), 0750);
  const struct {
    const char* name;
    std::string path;
    base::Duration timeout;
  } kCases[] = {
      {"relative", "home", kRecovery},
      {"dot component", home.path() + "/./", kRecovery},
      {"dot-dot component", home.Join("sub/.."), kRecovery},
      {"through a link", home.Join("link"), kRecovery},
      {"group readable", home.Join("open"), kRecovery},
      {"zero timeout", home.path(), base::Duration(0)},
      {"timeout past 90 s",  home.path(), std::chrono::seconds(90) + base::Duration(1)},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto got = Files::Open(c.path, Compiler(), c.timeout);
    ASSERT_FALSE(got.ok());
    EXPECT_TRUE(got.error().Is(ErrSourceBundle)) << got.error().message();
  }
  EXPECT_TRUE(Files::Open(home.path(), nullptr, kRecovery).Is(ErrSourceBundle));
  EXPECT_TRUE(Files::Open(home.path(), Compiler(), std::chrono::seconds(90)).ok());
  EXPECT_TRUE(Files::Open(home.path(), Compiler(), base::Duration(1)).ok());
}

TEST(OpenConfigurationFiles, ConfigDirectoryMustBeReal) {
  Home home;
  fs::remove_all(home.Join("config"));
  EXPECT_TRUE(Files::Open(home.path(), Compiler(), kRecovery).Is(ErrNotExist));
  fs::create_directories(home.Join("real"));
  fs::create_directory_symlink(home.Join("real"), home.Join("config"));
  EXPECT_TRUE(Files::Open(home.path(), Compiler(), kRecovery).Is(ErrSourceBundle));
}

TEST(ReadCurrent, ReadsTheCanonicalBundle) {
  Home home;
  home.PutSample();
  home.Put("config/notes.txt", "not a source");
  fs::create_directories(home.Join("config/other.d"));
  home.Put("config/other.d/x.yaml", "x: 1\n");
  home.Put("config/agents.d/.hidden.yaml", "ignored");
  auto files = OpenHome(home);
  auto snap = files->ReadCurrent(base::Context::Background());
  ASSERT_TRUE(snap.ok()) << snap.error().message();
  EXPECT_EQ(snap->bundle.SchemaVersion, 2);
  EXPECT_EQ(snap->bundle.Files, testhome::ReadHome("home"));
}

TEST(ReadCurrent, RefusesFaultySources) {
  const struct {
    const char* name;
    std::function<void(Home&)> setup;
    const base::Sentinel* want;  // null: any error
  } kCases[] = {
      {"non-yaml file in agents.d", [](Home& h) { h.Put("config/agents.d/x.txt", ""); },
       &ErrSourceBundle},
      {"not UTF-8", [](Home& h) { h.Put("config/agents.d/x.yaml", "a: \xff\n"); },
       &ErrSourceBundle},
      {"no main file", [](Home& h) { fs::remove(h.Join("config/quorvel.yaml")); },
       &ErrSourceBundle},
      {"schema 20 with config.d",
       [](Home& h) { fs::create_directories(h.Join("config/config.d")); }, &ErrSourceBundle},
      {"main file is a link",
       [](Home& h) {
         fs::rename(h.Join("config/quorvel.yaml"), h.Join("main.yaml"));
         fs::create_symlink(h.Join("main.yaml"), h.Join("config/quorvel.yaml"));
       },
       nullptr},
      {"link in agents.d",
       [](Home& h) { fs::create_symlink(h.Join("nowhere"), h.Join("config/agents.d/l.yaml")); },
       &ErrSourceBundle},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Home home;
    home.PutSample();
    c.setup(home);
    auto files = OpenHome(home);
    auto got = files->ReadCurrent(base::Context::Background());
    ASSERT_FALSE(got.ok());
    if (c.want != nullptr) {
      EXPECT_TRUE(got.error().Is(*c.want)) << got.error().message();
    }
  }
}

TEST(ReadCurrent, PartialCanonicalRootsReadAsLegacy) {
  Home home;
  home.Put("config/quorvel.yaml", "schema_version: 15\n");
  home.Put("config/owners.yaml", "{}\n");
  home.Put("config/channels.yaml", "{}\n");
  home.Put("config/config.d/a.yaml", "a: 1\n");
  auto files = OpenHome(home);
  auto snap = files->ReadCurrent(base::Context::Background());
  ASSERT_TRUE(snap.ok()) << snap.error().message();
  EXPECT_EQ(snap->bundle.SchemaVersion, 1);
  EXPECT_EQ(snap->bundle.Files.count("owners.yaml"), 0u);
  EXPECT_EQ(snap->bundle.Files.count("config.d/a.yaml"), 1u);
}

TEST(ReadCurrent, ReplacedConfigDirectoryIsAChange) {
  Home home;
  home.PutSample();
  auto files = OpenHome(home);
  fs::rename(home.Join("config"), home.Join("config.old"));
  fs::create_directories(home.Join("config"));
  EXPECT_TRUE(files->ReadCurrent(base::Context::Background()).Is(ErrSourceChanged));
}

TEST(ReadActiveSnapshot, AbsentAndUnsafeSnapshots) {
  Home home;
  home.PutSample();
  auto files = OpenHome(home);
  auto ctx = base::Context::Background();
  auto none = files->ReadActiveSnapshot(ctx);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
  WriteFile(home.Join("state/config/active.json"), "[1]\n");
  EXPECT_TRUE(files->ReadActiveSnapshot(ctx).Is(ErrPreparedConfiguration));
  ::chmod(home.Join("state/config/active.json").c_str(), 0640);
  EXPECT_TRUE(files->ReadActiveSnapshot(ctx).Is(ErrSourceBundle));
  fs::remove(home.Join("state/config/active.json"));
  fs::create_symlink(home.Join("config/quorvel.yaml"), home.Join("state/config/active.json"));
  EXPECT_TRUE(files->ReadActiveSnapshot(ctx).Is(ErrSourceBundle));
}

TEST(Files, TokenWaitHonoursTheContextAndCloseIsFinal) {
  Home home;
  home.PutSample();
  auto files = OpenHome(home);
  std::atomic<bool> inside{false};
  std::atomic<bool> leave{false};
  files->SetStepHook([&](std::string_view) {
    inside = true;
    while (!leave) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return base::Status();
  });
  // An edit holds the token inside its step point.
  Home* h = &home;
  std::thread holder([&] {
    auto snap = files->ReadCurrent(base::Context::Background());
    ASSERT_TRUE(snap.ok());
    auto prepared = PrepareSource(base::Context::Background(), Compiler().get(), snap->bundle);
    ASSERT_TRUE(prepared.ok());
    PreparedSource changed = *prepared;
    changed.bundle.Files["retention.yaml"] += "# edited\n";
    changed.bundle = *NewSourceBundle(2, changed.bundle.Files);
    files->EditSourceFile(base::Context::Background(), snap->bundle.SHA256, changed)
        .IgnoreError();
  });
  while (!inside) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  base::CancelScope cancelled = base::WithCancel(base::Context::Background());
  cancelled.Cancel();
  EXPECT_TRUE(files->PendingRecovery(cancelled).Is(base::ErrCanceled));
  leave = true;
  holder.join();
  (void)h;
  files->SetStepHook(nullptr);
  ASSERT_TRUE(files->Close(base::Context::Background()).ok());
  EXPECT_TRUE(files->ReadCurrent(base::Context::Background()).Is(ErrClosed));
  EXPECT_TRUE(files->PendingRecovery(base::Context::Background()).Is(ErrClosed));
}

// ---- commits ----

// A home with the sample sources active as revision 1 and a candidate as revision 2.
class CommitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_.PutSample();
    files_ = OpenHome(home_);
    Prepare(testhome::ReadHome("home"));
  }

  // Makes `current` the sources on disk, active as revision 1 and running; the candidate
  // (revision 2) is `candidate_files` (default: the current ones with an edited file and
  // one file fewer).
  void Prepare(const SourceFiles& current, std::optional<SourceFiles> candidate_files = {},
               uint16_t candidate_version = 2) {
    auto ctx = base::Context::Background();
    auto snap = files_->ReadCurrent(ctx);
    ASSERT_TRUE(snap.ok()) << snap.error().message();
    (void)current;
    auto prepared = PrepareSource(ctx, compiler_.get(), snap->bundle);
    ASSERT_TRUE(prepared.ok()) << prepared.error().message();
    current_ = *prepared;
    prior_id_ = store_.Add(current_.EffectiveJSON(), *current_.BundleJSON());
    store_.SetActive(prior_id_);
    auto saved = store_.ActiveConfiguration(ctx);
    before_ = *Running::FromActive(current_.EffectiveJSON(), &**saved);
    runtime_ = *Runtime::New(before_);
    SourceFiles next = candidate_files ? *candidate_files : current_.bundle.Files;
    if (!candidate_files) {
      next["quorvel.yaml"] += "# candidate\n";
      next.erase("agents.d/home.yaml");
    }
    auto bundle = NewSourceBundle(candidate_version, next);
    ASSERT_TRUE(bundle.ok());
    auto cand = PrepareSource(ctx, compiler_.get(), *bundle);
    ASSERT_TRUE(cand.ok()) << cand.error().message();
    candidate_ = *cand;
    target_id_ = store_.Add(candidate_.EffectiveJSON(), *candidate_.BundleJSON());
  }

  CommitOutcome Commit(const base::Context& ctx) {
    return files_->CommitConfiguration(ctx, runtime_.get(), &store_, target_id_, prior_id_,
                                       before_, current_.bundle.SHA256, candidate_,
                                       base::Time::FromUnix(1700000000));
  }

  void ExpectUnchanged() {
    EXPECT_EQ(home_.Config(), Prefixed(current_.bundle.Files));
    EXPECT_EQ(CountPrefixed(home_.path(), ".config-staging-"), 0);
    EXPECT_EQ(store_.Active(), prior_id_);
  }
  static std::map<std::string, std::string> Prefixed(const SourceFiles& f) {
    return std::map<std::string, std::string>(f.begin(), f.end());
  }

  Home home_;
  std::unique_ptr<Files> files_;
  std::shared_ptr<SourceCompiler> compiler_ = Compiler();
  FakeStore store_;
  PreparedSource current_;
  PreparedSource candidate_;
  Running before_;
  std::unique_ptr<Runtime> runtime_;
  int64_t prior_id_ = 0;
  int64_t target_id_ = 0;
};

TEST_F(CommitTest, CommitsFilesSnapshotAndRevision) {
  CommitOutcome out = Commit(base::Context::Background());
  ASSERT_TRUE(out.ok()) << out.Status.message();
  ASSERT_TRUE(out.Commit);
  EXPECT_TRUE(out.Commit->CoreCommitted);
  ASSERT_TRUE(out.Commit->Active);
  EXPECT_EQ(out.Commit->Active->ID, target_id_);
  EXPECT_EQ(home_.Config(), Prefixed(candidate_.bundle.Files));
  EXPECT_EQ(ReadFile(home_.Join("state/config/active.json")),
            *sourceSnapshot(candidate_.EffectiveJSON()));
  EXPECT_EQ(store_.Active(), target_id_);
  EXPECT_EQ(CountPrefixed(home_.path(), ".config-staging-"), 0);
  for (const char* d : {"agents.d", "addons.d", "automations.d", "mcp.d", "hooks.d"}) {
    EXPECT_TRUE(fs::is_directory(home_.Join(std::string("config/") + d))) << d;
  }
  EXPECT_FALSE(*files_->PendingRecovery(base::Context::Background()));
  EXPECT_TRUE(runtime_->RequireAvailable().ok());
}

TEST_F(CommitTest, RefusalsBeforeTheFileStepsChangeNothing) {
  auto ctx = base::Context::Background();
  auto out = files_->CommitConfiguration(ctx, runtime_.get(), &store_, target_id_, prior_id_,
                                         before_, std::string(64, 'a'), candidate_,
                                         base::Time::FromUnix(1));
  EXPECT_TRUE(out.Status.Is(ErrSourceChanged));
  ExpectUnchanged();
  out = files_->CommitConfiguration(ctx, runtime_.get(), &store_, target_id_, std::nullopt,
                                    before_, current_.bundle.SHA256, candidate_,
                                    base::Time::FromUnix(1));
  EXPECT_TRUE(out.Status.Is(ErrConfigurationConflict));
  EXPECT_FALSE(out.Commit);
  out = files_->CommitConfiguration(ctx, runtime_.get(), &store_, 99, prior_id_, before_,
                                    current_.bundle.SHA256, candidate_, base::Time::FromUnix(1));
  EXPECT_TRUE(out.Status.Is(ErrPreparedConfiguration));
  // A revision whose JSON is not the prepared configuration.
  int64_t other = store_.Add(R"({"other":true})");
  out = files_->CommitConfiguration(ctx, runtime_.get(), &store_, other, prior_id_, before_,
                                    current_.bundle.SHA256, candidate_, base::Time::FromUnix(1));
  EXPECT_TRUE(out.Status.Is(ErrPreparedConfiguration));
  ExpectUnchanged();
}

TEST_F(CommitTest, RefusedActivationRestoresEverything) {
  store_.activate_error = [] { return base::Status(ErrConfigurationConflict); };
  CommitOutcome out = Commit(base::Context::Background());
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.Status.message(), "configuration was not committed; predecessor files restored");
  EXPECT_TRUE(out.Status.Is(ErrConfigurationConflict));
  const FileCommitFailure* f = out.Status.error().As<FileCommitFailure>();
  ASSERT_NE(f, nullptr);
  EXPECT_FALSE(f->RecoveryError);
  EXPECT_FALSE(f->CoreCommitted || f->CoreUnconfirmed);
  ExpectUnchanged();
  EXPECT_FALSE(fs::exists(home_.Join("state/config/active.json")));
  EXPECT_TRUE(fs::is_directory(home_.Join("state/config")));
  EXPECT_TRUE(runtime_->RequireAvailable().ok());
  EXPECT_FALSE(*files_->PendingRecovery(base::Context::Background()));
}

TEST_F(CommitTest, OperatorEditDuringApplyIsNeverOverwritten) {
  files_->SetStepHook([&](std::string_view step) {
    if (step == "core.commit") {
      WriteFile(home_.Join("config/owners.yaml"), "# operator\n");
      return base::Status(base::Error::Message("injected"));
    }
    return base::Status();
  });
  CommitOutcome out = Commit(base::Context::Background());
  ASSERT_FALSE(out.ok());
  const FileCommitFailure* f = out.Status.error().As<FileCommitFailure>();
  ASSERT_NE(f, nullptr);
  ASSERT_TRUE(f->RecoveryError);
  EXPECT_TRUE(f->RecoveryError->Is(ErrSourceChanged));
  EXPECT_EQ(out.Status.message(),
            "configuration application requires recovery; inspect the selected revision before "
            "retrying");
  EXPECT_EQ(ReadFile(home_.Join("config/owners.yaml")), "# operator\n");
  EXPECT_TRUE(*files_->PendingRecovery(base::Context::Background()));
  EXPECT_TRUE(runtime_->RequireAvailable().Is(ErrRecoveryRequired));
  EXPECT_EQ(*runtime_->Snapshot()->RecoveryError(),
            "configuration source/snapshot restoration remains unconfirmed");
  EXPECT_EQ(CountPrefixed(home_.path(), ".config-staging-"), 1);
  EXPECT_TRUE(files_->ReadCurrent(base::Context::Background()).Is(ErrFilesRecovery));
  EXPECT_TRUE(files_->Close(base::Context::Background()).Is(ErrFilesRecovery));
}

TEST_F(CommitTest, UnconfirmedCoreStepIsRetainedAndRecoveredForward) {
  store_.activate_returns_other = true;
  CommitOutcome out = Commit(base::Context::Background());
  ASSERT_FALSE(out.ok());
  const FileCommitFailure* f = out.Status.error().As<FileCommitFailure>();
  ASSERT_NE(f, nullptr);
  EXPECT_TRUE(f->CoreUnconfirmed);
  EXPECT_TRUE(out.Status.Is(ErrFilesRecovery));
  EXPECT_EQ(*runtime_->Snapshot()->RecoveryError(),
            "configuration Core commit disposition requires reconciliation");
  EXPECT_TRUE(runtime_->Snapshot()->FileRecovery());
  // The Core did take the target: recovery confirms the files as they are.
  CommitOutcome rec = files_->RecoverConfigurationFiles(base::Context::Background(),
                                                        runtime_.get(), &store_);
  EXPECT_TRUE(rec.Status.Is(ErrRecoveryRequired));
  ASSERT_TRUE(rec.Commit);
  EXPECT_TRUE(rec.Commit->CoreCommitted);
  EXPECT_EQ(home_.Config(), Prefixed(candidate_.bundle.Files));
  EXPECT_FALSE(runtime_->Snapshot()->FileRecovery());
  EXPECT_EQ(CountPrefixed(home_.path(), ".config-staging-"), 0);
  EXPECT_FALSE(*files_->PendingRecovery(base::Context::Background()));
}

TEST_F(CommitTest, UnconfirmedProbeIsRetainedAndRecoveredBackward) {
  // The activation fails and the probe cannot read the Core.
  store_.activate_error = [] { return base::Status(base::Error::Message("disk I/O error")); };
  bool fail_reads = false;
  store_.active_error = [&] {
    return fail_reads ? base::Status(base::Error::Message("database is locked"))
                      : base::Status();
  };
  files_->SetStepHook([&](std::string_view step) {
    if (step == "core.commit") fail_reads = true;
    return base::Status();
  });
  CommitOutcome out = Commit(base::Context::Background());
  ASSERT_FALSE(out.ok());
  const FileCommitFailure* f = out.Status.error().As<FileCommitFailure>();
  ASSERT_NE(f, nullptr);
  EXPECT_TRUE(f->CoreUnconfirmed);
  EXPECT_EQ(*runtime_->Snapshot()->RecoveryError(),
            "configuration refusal could not be confirmed before file restoration");
  EXPECT_EQ(home_.Config(), Prefixed(candidate_.bundle.Files));
  fail_reads = false;
  files_->SetStepHook(nullptr);
  CommitOutcome rec = files_->RecoverConfigurationFiles(base::Context::Background(),
                                                        runtime_.get(), &store_);
  ASSERT_TRUE(rec.ok()) << rec.Status.message();
  ASSERT_TRUE(rec.Commit);
  EXPECT_FALSE(rec.Commit->CoreCommitted);
  ExpectUnchanged();
  // The recovery mark stays until the running revision is confirmed again.
  EXPECT_TRUE(runtime_->RequireAvailable().Is(ErrRecoveryRequired));
  EXPECT_TRUE(runtime_->ConfirmRecovery(before_).ok());
  // Nothing pending any more.
  CommitOutcome none = files_->RecoverConfigurationFiles(base::Context::Background(),
                                                         runtime_.get(), &store_);
  EXPECT_TRUE(none.ok());
  EXPECT_FALSE(none.Commit);
}

TEST_F(CommitTest, ThrowingStepKeepsTheFilesForRecovery) {
  files_->SetStepHook([](std::string_view step) -> base::Status {
    if (step == "core.commit") throw std::runtime_error("injected");
    return base::Status();
  });
  EXPECT_THROW((void)Commit(base::Context::Background()), std::runtime_error);
  EXPECT_TRUE(runtime_->RequireAvailable().Is(ErrRecoveryRequired));
  EXPECT_EQ(*runtime_->Snapshot()->RecoveryError(),
            "configuration application threw an exception with retained file ownership");
  EXPECT_TRUE(*files_->PendingRecovery(base::Context::Background()));
  EXPECT_EQ(store_.Active(), prior_id_);
}

TEST_F(CommitTest, PublicationDuringTheCommitIsUnconfirmed) {
  files_->SetStepHook([&](std::string_view step) {
    if (step == "core.commit") {
      auto other = *Running::New(R"({"published":true})", 7);
      EXPECT_TRUE(runtime_->Publish(other).ok());
    }
    return base::Status();
  });
  CommitOutcome out = Commit(base::Context::Background());
  ASSERT_FALSE(out.ok());
  EXPECT_TRUE(out.Status.Is(ErrRecoveryChanged));
  const FileCommitFailure* f = out.Status.error().As<FileCommitFailure>();
  ASSERT_NE(f, nullptr);
  EXPECT_TRUE(f->CoreUnconfirmed);
  EXPECT_TRUE(*files_->PendingRecovery(base::Context::Background()));
  EXPECT_EQ(store_.Active(), prior_id_);
}

TEST_F(CommitTest, CancelledCallerStillGetsItsFilesBack) {
  base::CancelScope scope = base::WithCancel(base::Context::Background());
  files_->SetStepHook([&](std::string_view step) {
    if (step.rfind("source.rename:", 0) == 0) scope.Cancel();
    return base::Status();
  });
  CommitOutcome out = Commit(scope);
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.Status.message(), "configuration was not committed; predecessor files restored");
  EXPECT_TRUE(out.Status.Is(base::ErrCanceled));
  files_->SetStepHook(nullptr);
  ExpectUnchanged();
}

TEST_F(CommitTest, RecoveryTimeoutDuringRestoreIsRetained) {
  base::FakeClock clock;
  // The restore's deadline passes at its first step.
  files_ = *Files::Open(home_.path(), compiler_, std::chrono::seconds(1));
  store_.activate_error = [] { return base::Status(ErrConfigurationConflict); };
  files_->SetStepHook([&](std::string_view step) {
    if (step.rfind("restore.", 0) == 0) clock.Advance(std::chrono::seconds(2));
    return base::Status();
  });
  CommitOutcome out = Commit(base::Context::Background(clock));
  ASSERT_FALSE(out.ok());
  const FileCommitFailure* f = out.Status.error().As<FileCommitFailure>();
  ASSERT_NE(f, nullptr);
  ASSERT_TRUE(f->RecoveryError);
  EXPECT_TRUE(f->RecoveryError->Is(base::ErrDeadlineExceeded));
  EXPECT_EQ(*runtime_->Snapshot()->RecoveryError(),
            "configuration source/snapshot restoration remains unconfirmed");
  EXPECT_TRUE(*files_->PendingRecovery(base::Context::Background(clock)));
}

TEST_F(CommitTest, LegacyToCanonicalAndBack) {
  // Start from a legacy home.
  fs::remove_all(home_.Join("config"));
  home_.Put("config/quorvel.yaml", "schema_version: 15\n");
  home_.Put("config/config.d/a.yaml", "a: 1\n");
  home_.Put("config/agents.d/x.yaml", "x: 1\n");
  home_.Put("config/owners.yaml", "# left out of a legacy bundle\n");
  files_ = OpenHome(home_);
  SourceFiles canonical = {{"quorvel.yaml", "schema_version: 20\n"},
                           {"owners.yaml", "{}\n"},
                           {"channels.yaml", "{}\n"},
                           {"retention.yaml", "{}\n"},
                           {"agents.d/x.yaml", "x: 2\n"}};
  Prepare({}, canonical);
  const auto original = home_.Config();
  // A refused activation restores config.d and the root file the new layout did not take.
  store_.activate_error = [] { return base::Status(ErrConfigurationConflict); };
  ASSERT_FALSE(Commit(base::Context::Background()).ok());
  EXPECT_EQ(home_.Config(), original);
  EXPECT_TRUE(fs::is_directory(home_.Join("config/config.d")));
  EXPECT_FALSE(fs::exists(home_.Join("config/hooks.d")));
  store_.activate_error = nullptr;
  CommitOutcome out = Commit(base::Context::Background());
  ASSERT_TRUE(out.ok()) << out.Status.message();
  EXPECT_FALSE(fs::exists(home_.Join("config/config.d")));
  EXPECT_EQ(home_.Config(), Prefixed(canonical));
}

TEST_F(CommitTest, SentinelGlobalCommit) {
  auto ctx = base::Context::Background();
  SentinelGlobalActivation a;
  a.Expected = prior_id_;
  a.Target = target_id_;
  a.Mode = "watching";
  a.Actor = "owner";
  const auto now = base::Time::FromUnix(1700000000);
  const struct {
    const char* name;
    std::function<void(SentinelGlobalActivation&, Running&)> change;
    const base::Sentinel& want;
  } kCases[] = {
      {"expected is not the running revision",
       [](SentinelGlobalActivation& x, Running&) { x.Expected = 42; }, ErrPreparedConfiguration},
      {"target equals expected",
       [&](SentinelGlobalActivation& x, Running&) { x.Target = x.Expected; },
       ErrPreparedConfiguration},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    SentinelGlobalActivation x = a;
    Running r = before_;
    c.change(x, r);
    auto out = files_->CommitSentinelGlobalConfiguration(
        ctx, runtime_.get(), &store_, &store_, r, current_.bundle.SHA256, candidate_, x, now);
    EXPECT_TRUE(out.Status.Is(c.want));
    ExpectUnchanged();
  }
  int64_t bare = store_.Add(candidate_.EffectiveJSON());
  SentinelGlobalActivation no_bundle = a;
  no_bundle.Target = bare;
  EXPECT_TRUE(files_
                  ->CommitSentinelGlobalConfiguration(ctx, runtime_.get(), &store_, &store_,
                                                      before_, current_.bundle.SHA256,
                                                      candidate_, no_bundle, now)
                  .Status.Is(ErrPreparedConfiguration));
  auto out = files_->CommitSentinelGlobalConfiguration(ctx, runtime_.get(), &store_, &store_,
                                                       before_, current_.bundle.SHA256,
                                                       candidate_, a, now);
  ASSERT_TRUE(out.ok()) << out.Status.message();
  EXPECT_TRUE(out.Commit->CoreCommitted);
  EXPECT_TRUE(out.Commit->RotatedContexts.empty());
  EXPECT_EQ(out.Receipt.Current, target_id_);
  EXPECT_EQ(out.Receipt.Mode, "watching");
  EXPECT_EQ(home_.Config(), Prefixed(candidate_.bundle.Files));
}

TEST_F(CommitTest, SentinelCommitKeepsAChangedSnapshotForRecovery) {
  files_->SetStepHook([&](std::string_view step) {
    if (step == "core.commit") {
      EXPECT_TRUE(runtime_->Publish(*Running::New(R"({"published":true})", 9)).ok());
    }
    return base::Status();
  });
  SentinelGlobalActivation a;
  a.Expected = prior_id_;
  a.Target = target_id_;
  auto out = files_->CommitSentinelGlobalConfiguration(
      base::Context::Background(), runtime_.get(), &store_, &store_, before_,
      current_.bundle.SHA256, candidate_, a, base::Time::FromUnix(1));
  ASSERT_FALSE(out.ok());
  const FileCommitFailure* f = out.Status.error().As<FileCommitFailure>();
  ASSERT_NE(f, nullptr);
  EXPECT_TRUE(f->CoreUnconfirmed);
  EXPECT_TRUE(out.Status.Is(ErrRecoveryChanged));
  EXPECT_EQ(home_.Config(), Prefixed(candidate_.bundle.Files));
  EXPECT_EQ(store_.Active(), prior_id_);
  EXPECT_TRUE(*files_->PendingRecovery(base::Context::Background()));
  // The snapshot on disk can still be read while the attempt is pending.
  auto snapshot = files_->ReadActiveSnapshot(base::Context::Background());
  ASSERT_TRUE(snapshot.ok());
  EXPECT_EQ((*snapshot)->JSON(), candidate_.EffectiveJSON());
}

TEST_F(CommitTest, FailedSentinelActivationRestores) {
  store_.activate_error = [] {
    return base::Status(base::Error::Message("Sentinel source contract invalid"));
  };
  SentinelGlobalActivation a;
  a.Expected = prior_id_;
  a.Target = target_id_;
  auto out = files_->CommitSentinelGlobalConfiguration(
      base::Context::Background(), runtime_.get(), &store_, &store_, before_,
      current_.bundle.SHA256, candidate_, a, base::Time::FromUnix(1));
  EXPECT_EQ(out.Status.message(), "configuration was not committed; predecessor files restored");
  EXPECT_EQ(out.Receipt.Current, 0);
  ExpectUnchanged();
}

}  // namespace
}  // namespace quorvel::configuration
