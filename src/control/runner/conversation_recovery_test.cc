// Restart recovery of local turns on the real encrypted store: a child process drives a turn
// through the runtime's own steps to a given point and is killed with SIGKILL; a fresh
// runtime of this process, under another epoch, recovers what the journals prove, without a
// provider call. Also a stop while the provider holds, a chain whose deadline ran out between
// attempts, and the claims of a living owner.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "control/configuration/running.h"
#include "control/configuration/types.h"
#include "control/registration/identity.h"
#include "control/registration/registry.h"
#include "control/runner/conversation_runtime.h"
#include "control/runner/errors.h"
#include "control/runner/local_planner.h"
#include "control/runner/testdata/local_home.h"
#include "storage/corestore/conversation/turns.h"
#include "storage/corestore/create.h"
#include "storage/corestore/errors.h"
#include "storage/corestore/identifiers.h"
#include "storage/corestore/testdata/crash_child.h"
#include "storage/corestore/testdata/test_util.h"
#include "storage/corestore/testdata/turn_fixture.h"
#include "testing/fakechat/fake_chat.h"
#include "testing/temp_dir.h"

namespace quorvel::runner {
namespace {

using corestore::testutil::Bg;
using corestore::testutil::kKey;
using corestore::testutil::Now;

const char kChildEpoch[] = "0123456789abcdef0123456789abcdef";
const char kEpoch[] = "fedcba9876543210fedcba9876543210";
const char kDirEnv[] = "QUORVEL_RECOVERY_CRASH_DIR";

// The sample home's configuration with the turn timeout `timeout`.
std::string Source(const std::string& timeout) {
  return testutil::LocalAgentSource(R"("agent_turn_timeout": ")" + timeout + R"(")");
}

std::string Read(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

void Touch(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT, 0600);
  if (fd >= 0) ::close(fd);
}

// The planner's typed plan checks, and the point where a crash child stops for good: the
// check made once the turn's attempt is reserved but not bound ("reserved"), once it is
// bound but its provider not started ("bound"), or before the answer is published
// ("finalize").
class StoppingPlan final : public TypedConversationPlanAuthority {
 public:
  StoppingPlan(TypedConversationPlanAuthority* planner, corestore::Store* store, std::string stop,
               std::string ready)
      : planner_(planner), store_(store), stop_(std::move(stop)), ready_(std::move(ready)) {}

  base::Status ValidateTypedConversationPlan(const base::Context& ctx,
                                             const v1::StartRequest& request,
                                             std::string_view epoch, std::string_view action,
                                             const corestore::AcceptedOperation& operation) override {
    if ((action == "finalize" && stop_ == "finalize") ||
        (action == "dispatch" && !stop_.empty() && Reached())) {
      Touch(ready_);
      for (;;) ::pause();
    }
    return planner_->ValidateTypedConversationPlan(ctx, request, epoch, action, operation);
  }

 private:
  bool Reached() {
    std::string reserved = "0";
    std::string phases;
    (void)store_->view(Bg(), [&](sqlcipher::Session& s) -> base::Status {
      auto rows = s.Query("SELECT count(*) FROM reasoning_attempts WHERE state='reserved'", {},
                          sqlcipher::Limits{1, 1, 64});
      if (rows.ok()) reserved = std::to_string(std::get<int64_t>((*rows)[0][0]));
      return base::Status();
    });
    auto ids = store_->ControlRunIDs(Bg(), "", 128);
    for (const std::string& id : ids.ok() ? *ids : std::vector<std::string>{}) {
      auto run = store_->ControlRun(Bg(), id);
      if (run.ok() && *run) phases += (*run)->Record.Phase;
    }
    if (stop_ == "reserved") return reserved != "0" && phases.empty();
    return stop_ == "bound" && phases == "bound";
  }

  TypedConversationPlanAuthority* planner_;
  corestore::Store* store_;
  std::string stop_;
  std::string ready_;
};

class RecoveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* child = std::getenv(kDirEnv);
    home_ = child != nullptr ? std::string(child) : dir_.path();
    if (child == nullptr) Create(Source("90s"));
  }
  void TearDown() override {
    runtime_.reset();
    if (fake_) fake_->Stop();
  }

  void Create(const std::string& source) {
    auto typed = configuration::DecodeConfigurationType(Bg(), source);
    ASSERT_TRUE(typed.ok()) << typed.status().message();
    std::unique_ptr<corestore::Store> created;
    base::Status s = corestore::CreateExclusive(Bg(), home_ + "/quorvel.db", kKey, *typed, Now(),
                                                &created);
    ASSERT_TRUE(s.ok()) << s.message();
    ASSERT_TRUE(created->Close().ok());
  }

  // Opens the home's store with a planner and runtime whose direct owner is this process
  // under `epoch`, on the local model at `url`; `stop` makes the runtime a crash child's.
  void Open(const std::string& epoch, const std::string& url, const std::string& stop = "",
            policy::Clock clock = [] { return Now(); }) {
    runtime_.reset();
    planner_.reset();
    if (store_) {
      ASSERT_TRUE(store_->Close().ok());
    }
    auto opened = corestore::Store::Open(Bg(), home_ + "/quorvel.db", kKey);
    ASSERT_TRUE(opened.ok()) << opened.status().message();
    store_ = std::move(*opened);
    ASSERT_TRUE(store_->PrepareConversationClaims(Bg()).ok());
    auto services = testutil::LoadLocalServices(Bg(), *store_);
    ASSERT_TRUE(services.ok()) << services.status().message();
    services_ = std::move(*services);
    auto identity = registration::CaptureIdentity(getpid(), epoch);
    ASSERT_TRUE(identity.ok());
    auto owner =
        NewDirectConversationOwner(services_.worker, *identity, [this](const base::Context&) {
          return ownerGone_ ? base::Status(ErrBinding) : base::Status();
        });
    ASSERT_TRUE(owner.ok());
    LocalTextPlannerConfig planner =
        testutil::PlannerConfig(*store_, services_, *owner, home_, &skills_);
    planner.Clock = clock;
    auto made = NewLocalTextPlanner(planner);
    ASSERT_TRUE(made.ok()) << made.status().message();
    planner_ = std::move(*made);
    plan_ = std::make_unique<StoppingPlan>(planner_.get(), store_.get(), stop,
                                           home_ + "/ready");
    auto local = provider::NewLocalOpenAI(url, "test-model", "");
    ASSERT_TRUE(local.ok());
    ConversationRuntimeConfig config =
        testutil::RuntimeConfig(*store_, planner_.get(), *owner, *local, services_.active.ID);
    config.TypedPlan = plan_.get();
    config.Clock = clock;
    auto runtime = ConversationRuntime::New(testutil::LocalTextJobs(), std::move(config));
    ASSERT_TRUE(runtime.ok()) << runtime.status().message();
    runtime_ = std::move(*runtime);
  }

  void Fake(std::vector<fakechat::FakeStep> script = {}) {
    fakechat::FakeChatCompletions::Options options;
    options.script = std::move(script);
    auto fake = fakechat::FakeChatCompletions::Start(std::move(options));
    ASSERT_TRUE(fake.ok());
    fake_ = std::move(*fake);
  }

  // Accepts a local chat text of chat "tui:s1"; returns its job id.
  std::string Accept(const std::string& id, const std::string& text = "Hello there") {
    auto turn = testutil::AcceptLocalTurn(
        Bg(), *store_, services_.active, corestore::testutil::TurnStoreTest::LocalMessage(id, text),
        Now());
    EXPECT_TRUE(turn.ok()) << turn.status().message();
    return turn.ok() ? turn->job : "";
  }

  corestore::DurableJob Claim() {
    auto job = runtime_->ClaimJob(Bg(), Now(), "agent_turn", "control-local-text", 60);
    EXPECT_TRUE(job.ok() && job->has_value()) << job.status().message();
    return job.ok() && *job ? **job : corestore::DurableJob();
  }

  // Runs a claimed turn as the job engine would: executed, then completed under its lease
  // and the runtime told of it.
  void RunTurn() {
    corestore::DurableJob job = Claim();
    ASSERT_FALSE(runtime_->Execute(Bg(), job).ReconciliationRequired);
    auto completed = store_->CompleteJob(Bg(), job.ID, *job.LeaseOwner, *job.LeaseToken,
                                         std::nullopt, Now());
    ASSERT_TRUE(completed.ok() && *completed);
    ASSERT_TRUE(runtime_->AfterSettlement(Bg(), job).ok());
  }

  std::string Cell(const std::string& sql, const std::vector<sqlcipher::Value>& args = {}) {
    auto cell = testutil::FirstCell(Bg(), *store_, sql, args);
    EXPECT_TRUE(cell.ok()) << cell.status().message();
    return cell.ok() ? *cell : "<none>";
  }

  std::string Phases() {
    std::string out;
    auto ids = store_->ControlRunIDs(Bg(), "", 128);
    for (const std::string& id : ids.ok() ? *ids : std::vector<std::string>{}) {
      auto run = store_->ControlRun(Bg(), id);
      if (run.ok() && *run) out += (out.empty() ? "" : ",") + (*run)->Record.Phase;
    }
    return out;
  }

  std::string JobState(const std::string& id) {
    return Cell("SELECT state FROM jobs WHERE id=?", {id});
  }
  std::string AgentRun(const std::string& job) {
    return Cell(
        "SELECT state FROM agent_runs WHERE operation_id=(SELECT json_extract(origin_json,"
        "'$.operation_id') FROM jobs WHERE id=?)",
        {job});
  }
  std::string Replies() { return Cell("SELECT count(*) FROM messages WHERE sender_id='kelm'"); }

  // Runs the crash child to `stop`, with the fake at `url`, and kills it once it is there.
  void Crash(const std::string& stop) {
    const std::string ready = home_ + "/ready";
    std::filesystem::remove(ready);
    std::ofstream(home_ + "/stop") << stop << "\n";
    std::ofstream(home_ + "/url") << fake_->URL() << "\n";
    runtime_.reset();
    planner_.reset();
    ASSERT_TRUE(store_->Close().ok());
    store_.reset();
    // A held provider request is the child's own sign that it is there.
    std::thread held;
    if (stop == "provider") {
      held = std::thread([this, ready] {
        if (fake_->WaitHeld(1, std::chrono::seconds(60))) Touch(ready);
      });
    }
    const int status = corestore::testutil::KillChildWhenReady(
        "RecoveryTest.CrashChild", {std::string(kDirEnv) + "=" + home_}, ready);
    if (held.joinable()) held.join();
    ASSERT_TRUE(WIFSIGNALED(status)) << "child status " << status << ": "
                                     << Read(home_ + "/error");
  }

  // A fresh home in `dir` whose one local turn (transport id `id_`) a crash child drove to
  // `stop` (the fake holding its answer when `hold`) before it was killed, reopened by this
  // process under another epoch on the clock `clock`; returns the turn's job.
  std::string Crashed(const testing::TempDir& dir, const std::string& stop, bool hold,
                      policy::Clock clock = [] { return Now(); }) {
    home_ = dir.path();
    Create(Source("90s"));
    fakechat::FakeStep held;
    held.hold = true;
    Fake(hold ? std::vector<fakechat::FakeStep>{held} : std::vector<fakechat::FakeStep>{});
    Open(kEpoch, fake_->URL());
    id_ = *corestore::newUUID();
    const std::string job = Accept(id_);
    Crash(stop);
    Open(kEpoch, fake_->URL(), "", std::move(clock));
    return job;
  }

  void Close() {
    runtime_.reset();
    planner_.reset();
    if (store_) {
      EXPECT_TRUE(store_->Close().ok());
    }
    store_.reset();
    if (fake_) fake_->Stop();
    fake_.reset();
  }

  testing::TempDir dir_;
  std::string home_;
  std::unique_ptr<corestore::Store> store_;
  testutil::LocalServices services_;
  testutil::NoSkills skills_;
  std::unique_ptr<LocalTextPlanner> planner_;
  std::unique_ptr<StoppingPlan> plan_;
  std::unique_ptr<ConversationRuntime> runtime_;
  // The direct owner's check fails while set, as after the worker registrations changed.
  std::atomic<bool> ownerGone_{false};
  std::unique_ptr<fakechat::FakeChatCompletions> fake_;
  std::string id_;
};

// Runs in the child process only: claims the parent's turn through the runtime and drives
// it to the point the parent named, where it waits to be killed.
TEST_F(RecoveryTest, CrashChild) {
  if (std::getenv(kDirEnv) == nullptr) GTEST_SKIP() << "runs only as a crash child";
  const std::string stop = Read(home_ + "/stop");
  Open(kChildEpoch, Read(home_ + "/url"), stop);
  auto job = runtime_->ClaimJob(Bg(), Now(), "agent_turn", "control-local-text", 60);
  if (!job.ok() || !*job) {
    std::ofstream(home_ + "/error") << "no claim: " << job.status().message();
    ::_exit(7);
  }
  if (stop == "leased") Touch(home_ + "/ready");
  if (stop != "leased") {
    jobloop::Outcome outcome = runtime_->Execute(Bg(), **job);
    if (stop == "published" && !outcome.ReconciliationRequired) Touch(home_ + "/ready");
  }
  for (;;) ::pause();
}

TEST_F(RecoveryTest, AKilledTurnEndsAsItsJournalsProve) {
  const struct Row {
    const char* name;
    const char* stop;  // where the child died
    bool hold;         // the fake holds its answer
    int64_t later;     // seconds past the child's time at recovery
    const char* job;
    const char* agent_run;
    const char* phases;
    const char* replies;
    size_t requests;
    const char* claim;
    const char* before = nullptr;  // a change made before recovery
  } rows[] = {
      {"leased", "leased", false, 0, "queued", "<none>", "", "0", 0, "deferred"},
      {"leased, cancellation requested", "leased", false, 0, "cancelled", "<none>", "", "0", 0,
       "cancelled",
       "UPDATE jobs SET cancellation_requested=1 WHERE state='running';"
       "UPDATE accepted_operations SET cancellation_requested=1 WHERE state='running'"},
      {"reserved", "reserved", false, 0, "queued", "<none>", "", "0", 0, "deferred"},
      {"reserved past the deadline", "reserved", false, 200, "failed", "interrupted", "", "0", 0,
       "reasoning_failed"},
      {"bound", "bound", false, 0, "cancelled", "interrupted", "abandoned", "0", 0, "claimed"},
      {"provider", "provider", true, 0, "failed", "interrupted", "interrupted", "0", 1,
       "claimed"},
      {"finalize", "finalize", false, 0, "succeeded", "completed", "consumed", "1", 1, "claimed"},
      {"published", "published", false, 0, "succeeded", "completed", "consumed", "1", 1,
       "claimed"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    testing::TempDir dir;
    const int64_t later = row.later;
    const std::string job =
        Crashed(dir, row.stop, row.hold, [later] { return Now().Add(std::chrono::seconds(later)); });
    const std::string id = id_;
    if (row.before != nullptr) {
      const std::string before = row.before;
      ASSERT_TRUE(store_
                      ->update(Bg(),
                               [&](sqlcipher::Session& s) -> base::Status {
                                 for (size_t at = 0; at < before.size();) {
                                   size_t end = before.find(';', at);
                                   if (end == std::string::npos) end = before.size();
                                   QUORVEL_RETURN_IF_ERROR(
                                       s.Exec(before.substr(at, end - at), {}).status());
                                   at = end + 1;
                                 }
                                 return base::Status();
                               })
                      .ok());
    }
    const size_t requests = fake_->Completions();
    EXPECT_EQ(requests, row.requests);
    auto pending = store_->PendingConversationClaims(Bg(), "", "", 128);
    ASSERT_TRUE(pending.ok());
    // A claim with a plan is never deferred as unplanned.
    if (!pending->empty() && pending->front().Record.Plan) {
      EXPECT_TRUE(store_->DeferUnplannedConversationClaim(Bg(), pending->front(), Now())
                      .Is(corestore::ErrConversationClaim));
    }

    base::Status recovered = runtime_->RecoverOwned(Bg());
    ASSERT_TRUE(recovered.ok()) << recovered.message();
    EXPECT_EQ(runtime_->State(), "prepared");
    EXPECT_EQ(fake_->Completions(), requests);
    EXPECT_EQ(JobState(job), row.job);
    EXPECT_EQ(Cell("SELECT state FROM accepted_operations WHERE job_id=?", {job}), row.job);
    EXPECT_EQ(AgentRun(job), row.agent_run);
    EXPECT_EQ(Phases(), row.phases);
    EXPECT_EQ(Replies(), row.replies);
    EXPECT_EQ(Cell("SELECT state FROM go_conversation_claims WHERE job_id=?", {job}), row.claim);
    // A claim is recovered once; its old snapshot is stale.
    if (!pending->empty() && std::string(row.claim) != "claimed") {
      EXPECT_TRUE(store_
                      ->RecoverUnstartedConversationClaim(
                          Bg(), pending->front(), Now().Add(std::chrono::seconds(later)))
                      .Is(corestore::ErrConversationClaim));
    }
    // The store's restart sweep finds nothing of the turn, and recovery again nothing.
    ASSERT_TRUE(store_->RecoverAfterRestart(Bg(), Now().Add(std::chrono::seconds(later))).ok());
    EXPECT_EQ(JobState(job), row.job);
    EXPECT_TRUE(runtime_->RecoverOwned(Bg()).ok());
    if (fake_) fake_->Release();

    if (std::string(row.claim) == "cancelled") {
      // A cancelled job keeps its attempt count.
      EXPECT_EQ(Cell("SELECT attempts FROM jobs WHERE id=?", {job}), "1");
    }
    if (std::string(row.claim) == "deferred") {
      // The lost attempt does not count against the job.
      EXPECT_EQ(Cell("SELECT attempts||' '||last_error FROM jobs WHERE id=?", {job}),
                "0 Ro Zidivez stopped before provider execution was bound");
    }
    if (std::string(row.name) == "leased") {
      // The returned turn runs again and is answered once.
      fake_->Stop();
      Fake();
      Open(kEpoch, fake_->URL());
      RunTurn();
      EXPECT_EQ(JobState(job), "succeeded");
      EXPECT_EQ(Replies(), "1");
      EXPECT_EQ(fake_->Completions(), 1u);
    }
    if (std::string(row.stop) == "provider") {
      // The chat's next turn is told of the unconfirmed one, and answered once.
      fake_->Stop();
      Fake();
      Open(kEpoch, fake_->URL());
      const std::string next = Accept(*corestore::newUUID(), "And now?");
      RunTurn();
      EXPECT_EQ(JobState(next), "succeeded");
      ASSERT_EQ(fake_->Completions(), 1u);
      EXPECT_NE(fake_->Requests().back().body.find(
                    "Earlier requests in this conversation have unconfirmed outcomes."),
                std::string::npos);
      EXPECT_NE(fake_->Requests().back().body.find(id), std::string::npos);
      EXPECT_EQ(Replies(), "1");
    }
    Close();
  }
}

}  // namespace
}  // namespace quorvel::runner

namespace quorvel::runner {
namespace {

// Waits (at most a minute) until `done` holds.
template <typename F>
bool Eventually(F done) {
  for (int i = 0; i < 1200; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return done();
}

TEST_F(RecoveryTest, AStopWhileTheProviderHoldsDisposesOfTheTurn) {
  fakechat::FakeStep held;
  held.hold = true;
  Fake({held});
  // The job engine leases on the wall clock.
  Open(kEpoch, fake_->URL(), "", policy::Clock());
  const std::string job = Accept(*corestore::newUUID());
  base::CancelScope lifetime = base::WithCancel(Bg());
  ASSERT_TRUE(runtime_->StartOwned(Bg(), lifetime.context()).ok());
  ASSERT_TRUE(fake_->WaitHeld(1, std::chrono::seconds(60)));
  base::Status stopped = runtime_->Stop(Bg());
  ASSERT_TRUE(stopped.ok()) << stopped.message();
  EXPECT_EQ(runtime_->State(), "stopped");
  EXPECT_EQ(fake_->Completions(), 1u);
  EXPECT_EQ(JobState(job), "failed");
  EXPECT_EQ(Cell("SELECT json_extract(failure_json,'$.kind') FROM reasoning_attempts"),
            "cancelled");
  EXPECT_EQ(Phases(), "consumed");
  EXPECT_EQ(Replies(), "0");
}

class DeadlineTest : public RecoveryTest {
 protected:
  void SetUp() override {
    home_ = dir_.path();
    Create(Source("2s"));
  }
};

TEST_F(DeadlineTest, ATurnPastItsDeadlineBetweenAttemptsIsDisposedOfWhileRunning) {
  fakechat::FakeStep slow;
  slow.delay_ms = 4000;
  Fake({slow, fakechat::FakeStep()});
  Open(kEpoch, fake_->URL(), "", policy::Clock());
  const std::string first = Accept(*corestore::newUUID());
  base::CancelScope lifetime = base::WithCancel(Bg());
  ASSERT_TRUE(runtime_->StartOwned(Bg(), lifetime.context()).ok());
  EXPECT_TRUE(Eventually([&] { return JobState(first) == "failed"; })) << JobState(first);
  EXPECT_EQ(runtime_->State(), "running");
  EXPECT_TRUE(Eventually([&] { return runtime_->Pending().empty(); }));
  const std::string second = Accept(*corestore::newUUID(), "Still there?");
  EXPECT_TRUE(Eventually([&] { return JobState(second) == "succeeded"; })) << JobState(second);
  EXPECT_EQ(Replies(), "1");
  EXPECT_TRUE(runtime_->Stop(Bg()).ok());
}

}  // namespace
}  // namespace quorvel::runner

namespace quorvel::runner {
namespace {

TEST_F(RecoveryTest, AnInterruptionIsForANewEpochOfTheBoundWorkerAndHappensOnce) {
  testing::TempDir dir;
  const std::string job = Crashed(dir, "provider", true);
  auto ids = store_->ControlRunIDs(Bg(), "", 128);
  ASSERT_TRUE(ids.ok() && ids->size() == 1u);
  auto running = store_->ControlRun(Bg(), ids->front());
  ASSERT_TRUE(running.ok() && *running);
  const std::string worker = (*running)->Record.Binding.WorkerID;
  const struct {
    const char* name;
    std::string worker;
    std::string epoch;
  } refused[] = {
      {"the bound epoch", worker, kChildEpoch},
      {"upper case", worker, "FEDCBA9876543210FEDCBA9876543210"},
      {"31 digits", worker, std::string(kEpoch).substr(1)},
      {"another worker", worker + "-other", kEpoch},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(store_->InterruptDetachedReasoningConversation(Bg(), **running, c.worker, c.epoch,
                                                               Now())
                    .Is(corestore::ErrRunJournal));
    EXPECT_EQ(Phases(), "running");
    EXPECT_EQ(JobState(job), "running");
  }
  ASSERT_TRUE(runtime_->RecoverOwned(Bg()).ok());
  auto interrupted = store_->ControlRun(Bg(), ids->front());
  ASSERT_TRUE(interrupted.ok() && *interrupted);
  EXPECT_TRUE(store_->ValidateInterruptedConversation(Bg(), **interrupted).ok());
  EXPECT_EQ(Cell("SELECT last_error FROM jobs WHERE id=?", {job}),
            "The reasoning runtime is unavailable.");
  EXPECT_EQ(Cell("SELECT state FROM codex_context_epochs WHERE chat_id='tui:s1' ORDER BY epoch "
                 "DESC"),
            "rotated");
  EXPECT_EQ(Cell("SELECT state FROM reasoning_attempts"), "ambiguous");
  // Neither the old snapshot nor the interrupted one can be interrupted again.
  EXPECT_FALSE(
      store_->InterruptDetachedReasoningConversation(Bg(), **running, worker, kEpoch, Now()).ok());
  EXPECT_FALSE(
      store_->InterruptDetachedReasoningConversation(Bg(), **interrupted, worker, kEpoch, Now())
          .ok());
  EXPECT_TRUE(store_->ValidateInterruptedConversation(Bg(), **interrupted).ok());
  fake_->Release();
}

TEST_F(RecoveryTest, WhatAJournalCannotProveStaysForReconciliation) {
  const struct {
    const char* name;
    const char* change;
    const char* error;  // in the warning
  } cases[] = {
      // The recorded answer's frame no longer matches its digest.
      {"a changed frame",
       "UPDATE control_run_frames SET source_digest=(CASE WHEN substr(source_digest,1,1)='a' "
       "THEN 'b' ELSE 'a' END)||substr(source_digest,2) WHERE kind='reasoning.direct_result'",
       "invalid or stale Ro Zidivez run journal"},
      // Another owner leases the job now: its lease cannot be renewed for the turn.
      {"a lost lease", "UPDATE jobs SET lease_owner='another-owner' WHERE state='running'",
       "conversation runtime requires durable reconciliation"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const std::string job = Crashed(dir, "finalize", false);
    const std::string change = c.change;
    ASSERT_TRUE(store_
                    ->update(Bg(),
                             [&](sqlcipher::Session& s) { return s.Exec(change, {}).status(); })
                    .ok());
    ::testing::internal::CaptureStderr();
    ::testing::internal::CaptureStdout();
    base::Status recovered = runtime_->RecoverOwned(Bg());
    const std::string logged =
        ::testing::internal::GetCapturedStderr() + ::testing::internal::GetCapturedStdout();
    EXPECT_TRUE(recovered.Is(ErrConversationRecovery)) << recovered.message();
    EXPECT_EQ(runtime_->State(), "recovery_required");
    EXPECT_NE(logged.find("conversation recovery requires reconciliation"), std::string::npos);
    EXPECT_NE(logged.find(c.error), std::string::npos) << logged;
    auto ids = store_->ControlRunIDs(Bg(), "", 128);
    ASSERT_TRUE(ids.ok() && ids->size() == 1u);
    EXPECT_NE(logged.find(ids->front()), std::string::npos);
    // The turn is as the child left it.
    EXPECT_EQ(JobState(job), "running");
    EXPECT_EQ(Cell("SELECT result_json IS NULL FROM accepted_operations WHERE job_id=?", {job}),
              "1");
    EXPECT_EQ(Replies(), "0");
    EXPECT_EQ(fake_->Completions(), 1u);
    Close();
  }
}

TEST_F(RecoveryTest, TheClaimOfALivingOwnerIsLeftAlone) {
  Fake();
  Open(kEpoch, fake_->URL());
  const std::string job = Accept(*corestore::newUUID());
  Claim();
  // Another runtime of this very process: the claim's owner lives, so it is not touched.
  Open(kEpoch, fake_->URL());
  EXPECT_TRUE(runtime_->RecoverOwned(Bg()).Is(ErrConversationRecovery));
  EXPECT_EQ(runtime_->State(), "recovery_required");
  EXPECT_EQ(JobState(job), "running");
  EXPECT_EQ(Cell("SELECT state FROM go_conversation_claims WHERE job_id=?", {job}), "claimed");
}

// A lease whose owner no longer checks out gives its unplanned claim back to the queue; a
// claim that already carries its plan stays for the restart walk.
TEST_F(RecoveryTest, AFailedOwnerCheckReturnsAnUnplannedClaim) {
  Fake();
  Open(kEpoch, fake_->URL());
  const std::string job = Accept(*corestore::newUUID());
  const corestore::DurableJob lease = Claim();
  ownerGone_ = true;
  EXPECT_TRUE(runtime_->ValidateLease(Bg(), lease).Is(ErrBinding));
  EXPECT_EQ(JobState(job), "queued");
  EXPECT_EQ(Cell("SELECT state FROM go_conversation_claims WHERE job_id=?", {job}), "deferred");
  EXPECT_EQ(fake_->Completions(), 0u);
}

TEST(OwnerProcess, StoppedOnlyWhenProvablyGone) {
  auto self = registration::CaptureIdentity(getpid(), kEpoch);
  ASSERT_TRUE(self.ok());
  pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ASSERT_GT(child, 0);
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  const struct {
    const char* name;
    uint32_t pid;
    uint32_t uid;
    uint64_t start;
    bool stopped;
  } cases[] = {
      {"this process", self->PID, self->UID, self->Start, false},
      {"an ended process", static_cast<uint32_t>(child), self->UID, self->Start, true},
      {"a reused process id", self->PID, self->UID, self->Start + 1, true},
      {"another user", self->PID, self->UID + 1, self->Start, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ownerProcessStopped(c.pid, c.uid, c.start, kEpoch), c.stopped);
  }
}

}  // namespace
}  // namespace quorvel::runner
