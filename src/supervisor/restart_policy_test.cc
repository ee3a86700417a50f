#include "supervisor/restart_policy.h"

#include <gtest/gtest.h>

namespace quorvel::supervisor {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

const base::WallTime kT0 = base::WallTime{} + seconds(1700000000);

std::string Member(const base::json::Value& row, const std::string& name) {
  const base::json::Value* v = row.Find(name);
  if (v == nullptr) return "<absent>";
  return base::json::Encode(*v);
}

TEST(RestartPolicy, DelayGrowsWithJitterAndStopsAtSixtySeconds) {
  const struct {
    uint32_t failures;
    uint64_t seed;
    uint64_t want;
  } kCases[] = {
      {0, 20, 1000}, {1, 0, 800},   {1, 40, 1200},  {2, 0, 1600},    {3, 40, 4800},
      {6, 0, 25600}, {7, 0, 48000}, {7, 40, 60000}, {30, 20, 60000}, {7, 41, 48000},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.failures << " failures, seed " << c.seed);
    EXPECT_EQ(restartPolicy::restartDelay(c.failures, c.seed), c.want);
  }
}

TEST(RestartPolicy, EighthExitWithinTenMinutesOpensTheCircuit) {
  restartPolicy p;
  p.spawned(kT0);
  base::WallTime t = kT0;
  for (int i = 1; i <= 7; ++i) {
    t += seconds(10);
    p.exited(t, 0);
    EXPECT_EQ(p.degraded, kBackingOff) << "exit " << i;
    p.spawned(t);
  }
  t += seconds(10);
  p.exited(t, 0);
  EXPECT_EQ(p.degraded, kCircuitOpen);
  EXPECT_EQ(p.circuitUntil, t + seconds(300));
  EXPECT_EQ(p.nextRestart, p.circuitUntil);
  EXPECT_FALSE(p.restartDue(t + seconds(299)));
  EXPECT_TRUE(p.restartDue(t + seconds(300)));
}

TEST(RestartPolicy, SecondExitOfOneProcessIsCountedOnce) {
  restartPolicy p;
  p.spawned(kT0);
  p.exited(kT0 + seconds(1), 0);
  auto deadline = p.nextRestart;
  p.exited(kT0 + seconds(2), 40);
  EXPECT_EQ(p.consecutive, 1u);
  EXPECT_EQ(p.recent.size(), 1u);
  EXPECT_EQ(p.nextRestart, deadline);
}

TEST(RestartPolicy, ExitWindowKeepsAnEntryExactlyTenMinutesOld) {
  restartPolicy p;
  p.spawned(kT0);
  p.exited(kT0, 0);
  p.spawned(kT0);
  p.exited(kT0 + seconds(600), 0);
  EXPECT_EQ(p.recent.size(), 2u);
  p.spawned(kT0);
  p.exited(kT0 + seconds(600) + nanoseconds(1), 0);
  EXPECT_EQ(p.recent.size(), 2u);  // the first dropped, the third added
  EXPECT_EQ(p.recent.front(), kT0 + seconds(600));
}

TEST(RestartPolicy, HealthyResetsOnlyAfterFiveMinutesOfUptime) {
  restartPolicy p;
  p.spawned(kT0);
  p.exited(kT0 + seconds(1), 0);
  p.spawned(kT0 + seconds(2));
  p.healthy(kT0 + seconds(2) + seconds(300) - nanoseconds(1));
  EXPECT_EQ(p.consecutive, 1u);
  EXPECT_EQ(p.degraded, kBackingOff);
  p.healthy(kT0 + seconds(302));
  EXPECT_EQ(p.consecutive, 0u);
  EXPECT_TRUE(p.recent.empty());
  EXPECT_TRUE(p.degraded.empty());
  EXPECT_EQ(p.lastExit, kOwningRoleExited);  // never cleared
}

TEST(RestartPolicy, ProjectionStates) {
  base::json::Value base_row = base::json::Value::Object();
  SetMember(&base_row, "state", base::json::Value::String("ready"));
  SetMember(&base_row, "pid", base::json::Value::Number("42"));
  SetMember(&base_row, "ready_at", base::json::Value::String("x"));

  {
    SCOPED_TRACE("no exits");
    restartPolicy p;
    p.spawned(kT0);
    auto row = base_row;
    p.project(&row, kT0);
    EXPECT_EQ(Member(row, "consecutive_failures"), "0");
    EXPECT_EQ(Member(row, "backoff_deadline"), "null");
    EXPECT_EQ(Member(row, "degraded_reason"), "null");
    EXPECT_EQ(Member(row, "last_exit"), "null");
    EXPECT_EQ(Member(row, "state"), "\"ready\"");
  }
  {
    SCOPED_TRACE("heartbeat exactly 35 s old, then older");
    restartPolicy p;
    p.spawned(kT0);
    p.healthy(kT0);
    auto row = base_row;
    p.project(&row, kT0 + seconds(35));
    EXPECT_EQ(Member(row, "state"), "\"ready\"");
    p.project(&row, kT0 + seconds(35) + nanoseconds(1));
    EXPECT_EQ(Member(row, "state"), "\"starting\"");
  }
  {
    SCOPED_TRACE("restart pending");
    restartPolicy p;
    p.spawned(kT0);
    p.exited(kT0 + milliseconds(1500), 0);
    auto row = base_row;
    p.project(&row, kT0 + seconds(2));
    EXPECT_EQ(Member(row, "state"), "\"restarting\"");
    EXPECT_EQ(Member(row, "pid"), "null");
    EXPECT_EQ(Member(row, "ready_at"), "null");
    EXPECT_EQ(Member(row, "backoff_deadline"), "\"2023-11-14T22:13:22.3Z\"");
    EXPECT_EQ(Member(row, "last_exit"), "\"owning role exited\"");
  }
  {
    SCOPED_TRACE("circuit open keeps pid, then restarting");
    restartPolicy p;
    p.spawned(kT0);
    for (int i = 0; i < 8; ++i) {
      p.spawned(kT0);
      p.exited(kT0 + seconds(i), 0);
    }
    auto row = base_row;
    p.project(&row, kT0 + seconds(10));
    EXPECT_EQ(Member(row, "state"), "\"failed\"");
    EXPECT_EQ(Member(row, "pid"), "42");
    p.project(&row, kT0 + seconds(400));
    EXPECT_EQ(Member(row, "state"), "\"restarting\"");
    EXPECT_EQ(Member(row, "pid"), "null");
  }
}

TEST(FormatInstant, TrimsTrailingZerosOfTheFraction) {
  EXPECT_EQ(FormatInstant(kT0), "2023-11-14T22:13:20Z");
  EXPECT_EQ(FormatInstant(kT0 + nanoseconds(120000000)), "2023-11-14T22:13:20.12Z");
  EXPECT_EQ(FormatInstant(kT0 + nanoseconds(1)), "2023-11-14T22:13:20.000000001Z");
}

}  // namespace
}  // namespace quorvel::supervisor
