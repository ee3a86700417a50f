// The maintenance passes, driven with explicit instants on a fake clock.
#include <gtest/gtest.h>
#include <signal.h>

#include <thread>

#include "base/log.h"
#include "supervisor/errors.h"
#include "supervisor/protocol.h"
#include "supervisor/run.h"
#include "supervisor/testdata/fake_startup.h"

namespace quorvel::supervisor {
namespace {

using namespace std::chrono_literals;

class MaintenanceTest : public ::testing::Test {
 protected:
  MaintenanceTest() : startup_(health_.port()) {
    clock_.SetWall(base::WallTime{} + 1700000000s);
    Config c;
    c.Prepared = &startup_;
    c.Clock = &clock_;
    c.Native = true;
    c.Transports = true;
    c.Notify = [](std::string_view) { return base::Status(); };
    c.Log = base::Logger(sink_, clock_);
    rt_ = std::make_unique<runtime>(
        c, startup_.derived, 7, "http://127.0.0.1:" + std::to_string(health_.port()) + "/healthz");
  }
  void TearDown() override {
    std::unique_lock<std::timed_mutex> l(rt_->work);
    rt_->shutdownRoles().IgnoreError();
  }
  base::WallTime Now() const { return clock_.WallNow(); }
  void Advance(base::Duration d) { clock_.Advance(d); }
  // A live process standing in for a runner worker or a transport.
  ProcessIdentity LiveProcess() {
    runtimeownership::SupervisedCommand cmd;
    cmd.path = "/bin/sleep";
    cmd.argv = {"sleep", "300"};
    auto p = runtimeownership::SupervisedProcess::Start(cmd);
    EXPECT_TRUE(p.ok());
    processes_.push_back(*p);
    return *CaptureIdentity((*p)->pid());
  }

  // The events written, without the role's fields other than the ones named.
  std::vector<std::string> Events() const { return sink_.out(); }

  HealthServer health_;
  FakeStartup startup_;
  base::FakeClock clock_;
  base::CaptureSink sink_;
  std::unique_ptr<runtime> rt_;
  std::vector<std::shared_ptr<runtimeownership::SupervisedProcess>> processes_;
};

TEST_F(MaintenanceTest, ThreeFailedControlProbesRetireAndReplaceTheControlService) {
  std::unique_lock<std::timed_mutex> l(rt_->work);
  ASSERT_TRUE(rt_->start(base::Context::Background()).ok());
  WorkerHealth worker{"image-worker", "image-worker", LiveProcess(), Now(), Now(), true, 2};
  startup_.workers = {worker};
  startup_.worker_healthy["image-worker"] = true;
  auto ctx = base::Context::Background();
  ASSERT_TRUE(rt_->maintainControlLocked(ctx, Now()).ok());  // the policy is made; probe ok

  health_.healthy = false;
  for (int i = 1; i <= 2; ++i) {
    Advance(10s);
    ASSERT_TRUE(rt_->maintainControlLocked(ctx, Now()).ok());
    EXPECT_EQ(rt_->controlPolicy->probeFailures, static_cast<uint32_t>(i));
    EXPECT_EQ(rt_->controlPolicy->degraded, "functional health probe failed");
  }
  health_.healthy = true;
  Advance(10s);
  ASSERT_TRUE(rt_->maintainControlLocked(ctx, Now()).ok());
  EXPECT_EQ(rt_->controlPolicy->probeFailures, 0u);
  EXPECT_EQ(rt_->controlPolicy->degraded, "");

  health_.healthy = false;
  for (int i = 0; i < 3; ++i) {
    Advance(10s);
    ASSERT_TRUE(rt_->maintainControlLocked(ctx, Now()).ok());
  }
  EXPECT_TRUE(rt_->controlPolicy->exitObserved);
  EXPECT_EQ(rt_->ready, base::WallTime{});
  EXPECT_EQ(startup_.stops, 1);
  EXPECT_EQ(rt_->pendingNativeRestarts["image-worker"], 3u);

  health_.healthy = true;
  Advance(1s);  // within the first back-off (0.8 to 1.2 s) nothing happens...
  Advance(1s);  // ...and after it the replacement runs
  ASSERT_TRUE(rt_->maintainControlLocked(ctx, Now()).ok());
  EXPECT_EQ(startup_.starts, 2);
  EXPECT_EQ(rt_->restarts, 1u);
  EXPECT_EQ(rt_->revision, 8);
  EXPECT_EQ(rt_->nativeRestarts["image-worker"], 3u);
  EXPECT_TRUE(rt_->pendingNativeRestarts.empty());
  EXPECT_FALSE(rt_->controlPolicy->exitObserved);
}

TEST_F(MaintenanceTest, ControlProbeFailureWithAnUnhealthyWorkerIsNotCounted) {
  std::unique_lock<std::timed_mutex> l(rt_->work);
  ASSERT_TRUE(rt_->start(base::Context::Background()).ok());
  startup_.workers = {
      WorkerHealth{"reasoning-0", "reasoning-worker:0", LiveProcess(), Now(), Now(), false, 0}};
  auto ctx = base::Context::Background();
  ASSERT_TRUE(rt_->maintainControlLocked(ctx, Now()).ok());
  health_.healthy = false;
  for (int i = 0; i < 4; ++i) {
    Advance(10s);
    ASSERT_TRUE(rt_->maintainControlLocked(ctx, Now()).ok());
  }
  EXPECT_EQ(rt_->controlPolicy->probeFailures, 0u);
  EXPECT_EQ(rt_->controlPolicy->degraded, "functional health dependency unavailable");
  EXPECT_EQ(startup_.stops, 0);
}

TEST_F(MaintenanceTest, ATransportThatNeverBecomesReadyCountsOnlyAfterFortyFiveSeconds) {
  std::unique_lock<std::timed_mutex> l(rt_->work);
  auto ctx = base::Context::Background();
  startup_.transports = {TransportHealth{"home", LiveProcess(), Now(), base::WallTime{}, false}};
  ASSERT_TRUE(rt_->maintainTransportsLocked(ctx, Now()).ok());
  for (int i = 0; i < 4; ++i) {  // 10, 20, 30, 40 s: not counted
    Advance(10s);
    ASSERT_TRUE(rt_->maintainTransportsLocked(ctx, Now()).ok());
  }
  EXPECT_EQ(rt_->transportPolicies["home"].probeFailures, 0u);
  for (int i = 1; i <= 3; ++i) {  // 50, 60, 70 s
    Advance(10s);
    ASSERT_TRUE(rt_->maintainTransportsLocked(ctx, Now()).ok());
  }
  EXPECT_EQ(rt_->transportPolicies["home"].degraded, "role exited; restart attempt is backing off");
  EXPECT_EQ(startup_.quiesced, std::vector<std::string>{"transport:home"});

  startup_.fail_restarts = true;
  Advance(2s);
  ASSERT_TRUE(rt_->maintainTransportsLocked(ctx, Now()).ok());
  restartPolicy& p = rt_->transportPolicies["home"];
  EXPECT_EQ(p.lastExit, "restart failed");
  EXPECT_EQ(p.degraded, "replacement role is not confirmed ready");
  EXPECT_EQ(p.nextRestart, Now() + 300s);

  startup_.fail_restarts = false;
  Advance(300s);
  ASSERT_TRUE(rt_->maintainTransportsLocked(ctx, Now()).ok());
  EXPECT_EQ(startup_.restarted, std::vector<std::string>{"transport:home"});
  EXPECT_EQ(rt_->auxiliaryRestarts["transport:home"], 1u);
}

// Every transition of a role is one event: the exit and its scheduled restart, the restart
// that fails and the one that succeeds, and the circuit that the eighth exit within ten
// minutes opens and the first restart after it closes.
TEST_F(MaintenanceTest, RoleTransitionsAreWrittenAsEvents) {
  std::unique_lock<std::timed_mutex> l(rt_->work);
  auto ctx = base::Context::Background();
  ProcessIdentity gone = LiveProcess();
  startup_.transports = {TransportHealth{"home", gone, Now(), Now(), true}};
  ASSERT_TRUE(rt_->maintainTransportsLocked(ctx, Now()).ok());
  ASSERT_EQ(processes_.back()->SignalGroup(SIGKILL).ok(), true);
  base::CancelScope wait = base::WithTimeout(ctx, 30s);
  ASSERT_TRUE(processes_.back()->Wait(wait).ok());
  auto pass = [&] { ASSERT_TRUE(rt_->maintainTransportsLocked(ctx, Now()).ok()); };
  auto deadline = [&](base::Duration after) { return FormatInstant(Now() + after); };

  pass();  // the process is gone: the exit and the scheduled restart
  const restartPolicy& p = rt_->transportPolicies["home"];
  const std::string pid = std::to_string(gone.pid);
  std::vector<std::string> want = {
      R"({"event":"supervisor.role_exited","role":"transport:home","pid":)" + pid +
          R"(,"exit":"process no longer running"})",
      R"({"event":"supervisor.restart_scheduled","role":"transport:home","deadline":")" +
          FormatInstant(p.nextRestart) + R"(","consecutive_failures":1})"};
  EXPECT_EQ(Events(), want);

  startup_.fail_restarts = true;
  Advance(2s);
  pass();
  want.push_back(R"({"event":"supervisor.restart_failed","role":"transport:home","next_attempt":")" +
                 deadline(300s) + R"("})");
  EXPECT_EQ(Events(), want);
  startup_.fail_restarts = false;

  // The restarted role comes back under the same (dead) identity, so it exits again at once;
  // the eighth exit within ten minutes opens the circuit (the first exit, more than ten
  // minutes back by then, no longer counts). Each restart reports a new start, so its health
  // check does not count as five minutes of uptime.
  for (int exits = 1; exits < 9; ++exits) {
    Advance(exits == 1 ? 300s : 61s);
    startup_.transports[0].Started = Now();
    pass();  // restarted
    EXPECT_EQ(Events().back(), R"({"event":"supervisor.role_ready","role":"transport:home","pid":)" +
                                   pid + "}");
    pass();  // exited again
  }
  std::vector<std::string> events = Events();
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events.back(),
            R"({"event":"supervisor.restart_circuit_opened","role":"transport:home","until":")" +
                deadline(300s) + R"("})");
  EXPECT_EQ(p.circuitUntil, Now() + 300s);

  Advance(300s);
  startup_.transports[0].Started = Now();
  pass();
  events = Events();
  EXPECT_EQ(events[events.size() - 2],
            R"({"event":"supervisor.restart_circuit_closed","role":"transport:home"})");
  EXPECT_EQ(events.back(),
            R"({"event":"supervisor.role_ready","role":"transport:home","pid":)" + pid + "}");
}

TEST_F(MaintenanceTest, ControlPassWithoutAControlProcessStopsTheSupervisor) {
  std::unique_lock<std::timed_mutex> l(rt_->work);
  EXPECT_TRUE(rt_->maintainControlLocked(base::Context::Background(), Now()).Is(ErrInstance));
}

TEST_F(MaintenanceTest, ARunnerWorkerUnderANewProcessIsANewStartNotAnExit) {
  std::unique_lock<std::timed_mutex> l(rt_->work);
  ASSERT_TRUE(rt_->start(base::Context::Background()).ok());
  auto ctx = base::Context::Background();
  ProcessIdentity first = LiveProcess();
  startup_.workers = {WorkerHealth{"image-worker", "image-worker", first, Now(), Now(), true, 0}};
  startup_.worker_healthy["image-worker"] = true;
  ASSERT_TRUE(rt_->maintainNativeLocked(ctx, Now()).ok());
  startup_.workers[0].Identity = LiveProcess();
  ASSERT_EQ(::kill(first.pid, SIGKILL), 0);
  Advance(1s);
  ASSERT_TRUE(rt_->maintainNativeLocked(ctx, Now()).ok());
  EXPECT_FALSE(rt_->workerPolicies["image-worker"].exitObserved);
  EXPECT_EQ(rt_->workerPIDs["image-worker"], startup_.workers[0].Identity.pid);
  EXPECT_TRUE(startup_.quiesced.empty());
}

}  // namespace
}  // namespace quorvel::supervisor

namespace quorvel::supervisor {
namespace {

const base::json::Value& Row(const base::json::Value& rows, const std::string& role) {
  for (const auto& r : rows.items) {
    if (r.Find("role")->text == role) return r;
  }
  static base::json::Value none;
  ADD_FAILURE() << "no row " << role;
  return none;
}

std::string Member(const base::json::Value& row, const char* name) {
  const auto* v = row.Find(name);
  return v ? base::json::Encode(*v) : "<absent>";
}

TEST_F(MaintenanceTest, StatusRowsAfterTheControlServiceExited) {
  request status;
  status.method = "status";
  {
    std::unique_lock<std::timed_mutex> l(rt_->work);
    ASSERT_TRUE(rt_->start(base::Context::Background()).ok());
    ASSERT_TRUE(rt_->maintainControlLocked(base::Context::Background(), Now()).ok());
  }
  ProcessIdentity worker = LiveProcess();
  ProcessIdentity other = LiveProcess();
  startup_.workers = {
      WorkerHealth{"reasoning-3", "reasoning-worker:3", worker, Now(), Now(), true, 1}};
  // The health record names another process: the snapshot's flag stands.
  startup_.worker_healthy["reasoning-3"] = false;
  startup_.health_identity["reasoning-3"] = other;
  startup_.transports = {TransportHealth{"home", other, Now(), Now(), true}};
  // Status answers from what the passes recorded, not from queries of its own.
  auto [before, none] = rt_->handle(base::Context::Background(), status, -1);
  ASSERT_EQ(before, "ok");
  EXPECT_EQ(none.items.size(), 1u) << base::json::Encode(none);
  {
    std::unique_lock<std::timed_mutex> l(rt_->work);
    ASSERT_TRUE(rt_->maintainNativeLocked(base::Context::Background(), Now()).ok());
    ASSERT_TRUE(rt_->maintainTransportsLocked(base::Context::Background(), Now()).ok());
    rt_->publish();
  }
  auto [code, rows] = rt_->handle(base::Context::Background(), status, -1);
  ASSERT_EQ(code, "ok") << base::json::Encode(rows);
  EXPECT_EQ(Member(Row(rows, "control"), "state"), R"("ready")");
  EXPECT_EQ(Member(Row(rows, "reasoning-worker:3"), "state"), R"("ready")");
  EXPECT_EQ(Member(Row(rows, "reasoning-worker:3"), "restart_count"), "1");
  EXPECT_EQ(Member(Row(rows, "transport:home"), "state"), R"("ready")");
  EXPECT_EQ(Member(Row(rows, "transport:home"), "required_for_readiness"), "true");
  ASSERT_EQ(rows.items.front().members.size(), 15u);

  // The control service exits; the pass records it and the row shows the pending restart.
  pid_t control = startup_.ControlPid();
  ASSERT_EQ(::kill(control, SIGKILL), 0);
  for (int i = 0; i < 500 && !startup_.control->Exited(); ++i) std::this_thread::sleep_for(10ms);
  {
    std::unique_lock<std::timed_mutex> l(rt_->work);
    ASSERT_TRUE(rt_->maintainControlLocked(base::Context::Background(), Now()).ok());
  }
  auto [code2, rows2] = rt_->handle(base::Context::Background(), status, -1);
  ASSERT_EQ(code2, "ok");
  const auto& row = Row(rows2, "control");
  EXPECT_EQ(Member(row, "state"), R"("restarting")");
  EXPECT_EQ(Member(row, "pid"), "null");
  EXPECT_EQ(Member(row, "ready_at"), "null");
  EXPECT_NE(Member(row, "backoff_deadline"), "null");
  EXPECT_EQ(Member(row, "last_exit"), R"("owning role exited")");
}

}  // namespace
}  // namespace quorvel::supervisor
