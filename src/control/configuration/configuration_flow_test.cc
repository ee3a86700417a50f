// The whole road of a configuration: a home compiles into its derivation, becomes the
// running snapshot that admissions copy, and a change goes through the gate: compiled,
// reconciled with a real Supervisor socket server, committed to the files and the Core
// revision, and published; a refused reconcile, a refused Core step and an unconfirmable
// one each end as they must.
#include <gtest/gtest.h>

#include "control/configuration/compiler.h"
#include "control/configuration/errors.h"
#include "control/configuration/files.h"
#include "control/configuration/gate.h"
#include "control/configuration/reconciler.h"
#include "control/configuration/testdata/files_fixture.h"
#include "control/configuration/testdata/supervisor_server.h"

namespace quorvel::configuration {
namespace {

using testfiles::FakeStore;
using testfiles::Home;
using testsupervisor::TestServer;

std::string Confirm(int64_t revision) {
  return TestServer::Frame(R"({"status":"reconciled","data":{"revision":)" +
                           std::to_string(revision) +
                           R"(,"started":[],"stopped":[],"restarted":[],"unchanged":["control"],"rolled_back":false,"errors":[]}})");
}

int64_t RevisionOf(const std::string& request) {
  size_t at = request.find(R"("revision":)");
  return at == std::string::npos ? 0 : std::stoll(request.substr(at + 11));
}

class FlowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const auto& [p, t] : testhome::ReadHome("compile-home")) home_.Put("config/" + p, t);
    env_.WorkingDirectory = "/";
    env_.CodexBinary = "/opt/codex/bin/codex";
    sources_ = compiler_.Source(home_.path(), env_, "");
    files_ = *Files::Open(home_.path(), sources_, std::chrono::seconds(5));
    auto ctx = base::Context::Background();
    auto snap = files_->ReadCurrent(ctx);
    ASSERT_TRUE(snap.ok()) << snap.error().message();
    auto prepared = PrepareSource(ctx, sources_.get(), snap->bundle);
    ASSERT_TRUE(prepared.ok()) << prepared.error().message();
    current_ = *prepared;
    // Start-up: the store's active revision compiles into the running snapshot.
    store_.SetActive(store_.Add(current_.EffectiveJSON(), *current_.BundleJSON()));
    auto active = *store_.ActiveConfiguration(ctx);
    auto derivation = compiler_.CompileActive(ctx, active->JSON, home_.path(), env_);
    ASSERT_TRUE(derivation.ok()) << derivation.error().message();
    derivation_ = *derivation;
    running_ = *Running::FromActive(derivation_.JSON(), &*active);
    runtime_ = *Runtime::New(running_);
    gate_ = *AdmissionGate::New(runtime_.get(), std::chrono::seconds(30));
  }

  // Stages a candidate with more reasoning workers as a new revision.
  int64_t StageCandidate() {
    SourceFiles files = current_.bundle.Files;
    std::string& main = files["quorvel.yaml"];
    main.replace(main.find("reasoning_workers: 2"), 20, "reasoning_workers: 3");
    auto prepared =
        PrepareSource(base::Context::Background(), sources_.get(), *NewSourceBundle(2, files));
    EXPECT_TRUE(prepared.ok()) << prepared.error().message();
    candidate_ = *prepared;
    return store_.Add(candidate_.EffectiveJSON(), *candidate_.BundleJSON());
  }

  // The online change of the control service, inside the gate.
  base::Status Change(TestServer& server, int64_t revision) {
    return gate_->Change(base::Context::Background(), [&](const base::Context& ctx,
                                                           const std::optional<Running>& before) -> base::Status {
      auto rev = *store_.GetConfigurationRevision(ctx, revision);
      QUORVEL_ASSIGN_OR_RETURN(RuntimeDerivation d,
                               compiler_.CompileActive(ctx, rev->JSON, home_.path(), env_));
      SavedConfiguration saved{rev->ID, rev->JSON, rev->SHA256};
      QUORVEL_ASSIGN_OR_RETURN(Running candidate, Running::FromActive(d.JSON(), &saved));
      auto client = *SupervisorClient::New(server.path(), std::chrono::seconds(5));
      RegistrationRefresherFunc refresh(
          [](const base::Context&, const Running&) { return base::Status(); });
      auto reconciler =
          *Reconciler::New(runtime_.get(), client.get(), &refresh, std::chrono::seconds(30));
      QUORVEL_RETURN_IF_ERROR(reconciler->Apply(ctx, candidate, *before).status());
      CommitOutcome out = files_->CommitConfiguration(
          ctx, runtime_.get(), &store_, revision, before->Revision(), *before,
          current_.bundle.SHA256, candidate_, base::Time::FromUnix(1700000000));
      if (!out.ok()) {
        if (out.Commit && out.Commit->CoreCommitted) {
          runtime_->RequireRecovery("configuration change committed but not published")
              .IgnoreError();
        }
        return out.Status;
      }
      return runtime_->Publish(candidate);
    });
  }

  base::Status Admit(std::string* seen = nullptr) {
    return gate_->Admit(base::Context::Background(), [&](const base::Context&, const Running& r) {
      if (seen != nullptr) *seen = r.JSON();
      return base::Status();
    });
  }

  std::map<std::string, std::string> Files(const PreparedSource& p) {
    return std::map<std::string, std::string>(p.bundle.Files.begin(), p.bundle.Files.end());
  }

  Home home_;
  CapturedHydrationEnvironment env_;
  Compiler compiler_ = Compiler::Default();
  std::shared_ptr<SourceCompiler> sources_;
  std::unique_ptr<class Files> files_;
  FakeStore store_;
  PreparedSource current_;
  PreparedSource candidate_;
  RuntimeDerivation derivation_;
  Running running_;
  std::unique_ptr<Runtime> runtime_;
  std::unique_ptr<AdmissionGate> gate_;
};

TEST_F(FlowTest, StartUpAdmitsCopiesOfTheRunningSnapshot) {
  std::string seen;
  ASSERT_TRUE(Admit(&seen).ok());
  EXPECT_EQ(seen, derivation_.JSON());
  EXPECT_EQ(running_.Revision(), 1);
  auto ctx = base::Context::Background();
  EXPECT_TRUE(*derivation_.RouteHotwordMatches(ctx, "family", "is anyone in the HOUSE?"));
  EXPECT_TRUE(*derivation_.RouteHotwordMatches(ctx, "family", "hey Home, lights"));
  EXPECT_TRUE(*derivation_.RouteHotwordMatches(ctx, "family", "the Kitchen light"));
  EXPECT_FALSE(*derivation_.RouteHotwordMatches(ctx, "family", "homework later"));
  EXPECT_TRUE(derivation_.RouteHotwordMatches(ctx, "nowhere", "x").Is(ErrConfigurationCompiler));
  EXPECT_TRUE(*derivation_.NativeReadinessRequired());
}

TEST_F(FlowTest, ChangeReconcilesCommitsAndPublishes) {
  int64_t revision = StageCandidate();
  TestServer server([](const std::string& req) { return Confirm(RevisionOf(req)); });
  base::Status s = Change(server, revision);
  ASSERT_TRUE(s.ok()) << s.message();
  EXPECT_EQ(runtime_->Snapshot()->Revision(), revision);
  EXPECT_EQ(store_.Active(), revision);
  EXPECT_EQ(home_.Config(), Files(candidate_));
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(RevisionOf(server.requests()[0]), revision);
  std::string seen;
  ASSERT_TRUE(Admit(&seen).ok());
  EXPECT_NE(seen.find(R"("reasoning_workers":3)"), std::string::npos);
}

TEST_F(FlowTest, RefusedReconcileGoesBack) {
  int64_t revision = StageCandidate();
  TestServer server([&](const std::string& req) {
    return RevisionOf(req) == revision
               ? TestServer::Frame(R"({"status":"error","data":"configuration changes supervised launch inputs or failed source validation"})")
               : Confirm(RevisionOf(req));
  });
  base::Status s = Change(server, revision);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.message(), "configuration reconciliation failed; predecessor registrations restored");
  EXPECT_TRUE(s.Is(ErrSupervisorRefused));
  EXPECT_EQ(store_.Active(), 1);
  EXPECT_EQ(home_.Config(), Files(current_));
  EXPECT_TRUE(Admit().ok());
}

TEST_F(FlowTest, RefusedCoreStepRestoresTheFiles) {
  int64_t revision = StageCandidate();
  store_.activate_error = [] { return base::Status(ErrConfigurationConflict); };
  TestServer server([](const std::string& req) { return Confirm(RevisionOf(req)); });
  base::Status s = Change(server, revision);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.message(), "configuration was not committed; predecessor files restored");
  EXPECT_EQ(store_.Active(), 1);
  EXPECT_EQ(home_.Config(), Files(current_));
  EXPECT_TRUE(Admit().ok());
  EXPECT_EQ(runtime_->Snapshot()->Revision(), 1);
}

TEST_F(FlowTest, UnconfirmableCoreStepClosesTheGate) {
  int64_t revision = StageCandidate();
  store_.activate_returns_other = true;
  TestServer server([](const std::string& req) { return Confirm(RevisionOf(req)); });
  base::Status s = Change(server, revision);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.message(),
            "configuration application requires recovery; inspect the selected revision before "
            "retrying");
  EXPECT_TRUE(Admit().Is(ErrRecoveryRequired));
  EXPECT_TRUE(*files_->PendingRecovery(base::Context::Background()));
}

}  // namespace
}  // namespace quorvel::configuration
