// The engine's construction, lifecycle, claim workers and event queue, and claim pausing and
// worker resizing, on the real encrypted database.
#include <gtest/gtest.h>

#include "control/jobloop/testdata/engine_fixture.h"

namespace quorvel::jobloop {
namespace {

using testutil::Bg;
using testutil::ClaimingAuthority;
using testutil::EngineTest;
using testutil::Eventually;
using testutil::NextJobEvent;
using testutil::TestAuthority;
using testutil::TestConfig;
using testutil::TestHandler;

TEST_F(EngineTest, ConfigurationLimits) {
  TestAuthority authority;
  TestHandler handler;
  const HandlerMap noop{{"noop", &handler}};
  const struct {
    const char* name;
    std::function<void(Config&)> change;
    bool ok;
  } kCases[] = {
      {"defaults", [](Config&) {}, true},
      {"0 workers", [](Config& c) { c.Workers = 0; }, false},
      {"1 worker", [](Config& c) { c.Workers = 1; }, true},
      {"256 workers", [](Config& c) { c.Workers = 256; }, true},
      {"257 workers", [](Config& c) { c.Workers = 257; }, false},
      {"lease 0 s", [](Config& c) { c.LeaseSeconds = 0; }, false},
      {"lease 86,400 s", [](Config& c) { c.LeaseSeconds = 86400; }, true},
      {"lease 86,401 s", [](Config& c) { c.LeaseSeconds = 86401; }, false},
      {"heartbeat equal to the lease",
       [](Config& c) { c.HeartbeatEvery = std::chrono::seconds(c.LeaseSeconds); }, false},
      {"heartbeat just below the lease",
       [](Config& c) {
         c.HeartbeatEvery = std::chrono::seconds(c.LeaseSeconds) - std::chrono::nanoseconds(1);
       },
       true},
      {"heartbeat 0", [](Config& c) { c.HeartbeatEvery = {}; }, false},
      {"idle poll 0", [](Config& c) { c.IdlePoll = {}; }, false},
      {"negative idle poll", [](Config& c) { c.IdlePoll = -std::chrono::seconds(1); }, false},
      {"blank owner", [](Config& c) { c.Owner = " \t "; }, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Config config = TestConfig();
    c.change(config);
    auto engine = New(&store(), &authority, noop, config);
    EXPECT_EQ(engine.ok(), c.ok);
    if (!c.ok) {
      EXPECT_TRUE(engine.Is(ErrConfiguration));
    }
  }

  const struct {
    const char* name;
    corestore::Store* store;
    Authority* authority;
    HandlerMap handlers;
  } kMaps[] = {
      {"no store", nullptr, &authority, noop},
      {"no authority", &store(), nullptr, noop},
      {"no handlers", &store(), &authority, {}},
      {"empty key", &store(), &authority, {{"", &handler}}},
      {"absent handler", &store(), &authority, {{"noop", nullptr}}},
      {"conversation", &store(), &authority, {{"conversation", &handler}}},
      {"social", &store(), &authority, {{"social", &handler}}},
      {"delivery outside the delivery lane", &store(), &authority, {{"delivery", &handler}}},
  };
  for (const auto& c : kMaps) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(New(c.store, c.authority, c.handlers, TestConfig()).Is(ErrConfiguration));
  }
  EXPECT_TRUE(NewDelivery(&store(), &authority, &handler, TestConfig()).ok());
  EXPECT_TRUE(NewDelivery(&store(), &authority, nullptr, TestConfig()).Is(ErrConfiguration));
}

TEST_F(EngineTest, StartsOnceAndStopsOnce) {
  TestAuthority authority;
  TestHandler handler;
  auto engine = Make(&authority, {{"noop", &handler}});
  EXPECT_TRUE(engine->Stop(Bg()).Is(ErrConfiguration));
  ASSERT_TRUE(engine->Start(Bg()).ok());
  EXPECT_TRUE(engine->Start(Bg()).Is(ErrConfiguration));
  EXPECT_TRUE(engine->Stop(Bg()).ok());
  EXPECT_TRUE(engine->Stop(Bg()).ok());
  EXPECT_TRUE(engine->Start(Bg()).Is(ErrConfiguration));
  auto closed = engine->Events().Receive(Bg());
  ASSERT_TRUE(closed.ok());
  EXPECT_FALSE(closed->has_value());
}

TEST_F(EngineTest, AnEndedParentStopsTheEngineAfterItsLastJob) {
  TestAuthority authority;
  std::atomic<bool> running{false};
  std::atomic<bool> returned{false};
  TestHandler handler;
  handler.outcome = [&](const base::Context& ctx, const DurableJob&) {
    running = true;
    std::mutex mu;
    std::condition_variable cv;
    std::unique_lock<std::mutex> lock(mu);
    base::CancelScope limit = base::WithTimeout(ctx, testutil::kDeadline);
    base::WaitUntil(limit, lock, cv, [] { return false; }).IgnoreError();
    returned = true;
    return Outcome{};
  };
  // No heartbeat falls within the test: one under way as the lifetime ends would fail with
  // it and report a lost lease instead.
  Config config = TestConfig();
  config.HeartbeatEvery = std::chrono::seconds(30);
  auto engine = Make(&authority, {{"noop", &handler}}, config);
  const std::string id = EnqueueNoop();
  base::CancelScope parent = base::WithCancel(Bg());
  ASSERT_TRUE(engine->Start(parent).ok());
  ASSERT_TRUE(Eventually([&] { return running.load(); }));
  parent.Cancel();
  base::CancelScope deadline = base::WithTimeout(Bg(), testutil::kDeadline);
  ASSERT_TRUE(engine->Stop(deadline).ok());
  EXPECT_TRUE(returned.load());
  std::optional<Event> event = NextJobEvent(*engine, id);
  ASSERT_TRUE(event.has_value());
  EXPECT_EQ(event->Code, "owner_stopped");
}

TEST_F(EngineTest, ClaimsKeysInBytewiseOrderAndGoesOnAfterARefusal) {
  ClaimingAuthority authority;
  authority.claim = [](std::string_view kind) -> base::Result<std::optional<DurableJob>> {
    if (kind == "B") return base::Error::Message("claim query failed");
    return std::optional<DurableJob>();
  };
  TestHandler handler;
  auto engine = Make(&authority, {{"b", &handler}, {"a", &handler}, {"B", &handler}});
  ASSERT_TRUE(engine->Start(Bg()).ok());
  ASSERT_TRUE(Eventually([&] { return authority.claims.load() >= 3; }));
  ASSERT_TRUE(engine->Stop(Bg()).ok());
  std::vector<std::string> kinds = authority.Kinds();
  kinds.resize(3);
  EXPECT_EQ(kinds, (std::vector<std::string>{"B", "a", "b"}));
  std::optional<Event> refused = engine->Events().TryReceive();
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(*refused, (Event{"", "claim", "claim_refused"}));
}

TEST_F(EngineTest, DeliveryEngineClaimsTheWholeGroupWithOneKey) {
  ClaimingAuthority authority;
  TestHandler handler;
  auto engine = NewDelivery(&store(), &authority, &handler, TestConfig());
  ASSERT_TRUE(engine.ok());
  ASSERT_TRUE((*engine)->Start(Bg()).ok());
  ASSERT_TRUE(Eventually([&] { return authority.claims.load() >= 2; }));
  ASSERT_TRUE((*engine)->Stop(Bg()).ok());
  for (const std::string& kind : authority.Kinds()) EXPECT_EQ(kind, "delivery");
}

TEST_F(EngineTest, AJobEnqueuedWhileEveryWorkerWaitsIsSettled) {
  // An hour of idle poll: only the store's change signal can wake the workers in time.
  ClaimingAuthority authority;
  authority.claim = [&](std::string_view kind) {
    return store().LeaseDueJob(Bg(), testutil::SystemNow(), std::string(kind), "lane-test", 60);
  };
  TestHandler handler;
  Config config = TestConfig(3);
  config.IdlePoll = std::chrono::hours(1);
  auto engine = Make(&authority, {{"noop", &handler}}, config);
  ASSERT_TRUE(engine->Start(Bg()).ok());
  // Each worker has made its first pass and found nothing.
  ASSERT_TRUE(Eventually([&] { return authority.claims.load() >= 3; }));
  const std::string id = EnqueueNoop();
  std::optional<Event> event = NextJobEvent(*engine, id);
  ASSERT_TRUE(event.has_value());
  EXPECT_EQ(*event, (Event{id, "terminal", "succeeded"}));
  EXPECT_EQ(JobState(id), "succeeded");
  ASSERT_TRUE(engine->Stop(Bg()).ok());
}

TEST_F(EngineTest, AFullEventQueueDropsWithoutBlockingWorkers) {
  ClaimingAuthority authority;
  authority.claim = [](std::string_view) -> base::Result<std::optional<DurableJob>> {
    return base::Error::Message("claim query failed");
  };
  TestHandler handler;
  Config config = TestConfig(2);
  config.IdlePoll = std::chrono::milliseconds(1);
  auto engine = Make(&authority, {{"noop", &handler}}, config);
  ASSERT_TRUE(engine->Start(Bg()).ok());
  // Far more refusals than the queue holds, with nobody reading.
  ASSERT_TRUE(Eventually([&] { return authority.claims.load() >= 200; }));
  ASSERT_TRUE(engine->Stop(Bg()).ok());
  size_t queued = 0;
  while (engine->Events().TryReceive()) ++queued;
  EXPECT_EQ(queued, kEventCapacity);
}

// ---- pausing and resizing ----

TEST_F(EngineTest, PausesAreNotNestedAndResumeOnlyTheirOwn) {
  TestAuthority authority;
  TestHandler handler;
  auto engine = Make(&authority, {{"noop", &handler}});
  EXPECT_TRUE(engine->NoActiveJobs());
  EXPECT_TRUE(engine->PauseClaims(Bg()).Is(ErrConfiguration));  // before Start
  ASSERT_TRUE(engine->Start(Bg()).ok());

  auto first = engine->PauseClaims(Bg());
  ASSERT_TRUE(first.ok());
  EXPECT_TRUE(engine->PauseClaims(Bg()).Is(ErrConfiguration));
  EXPECT_TRUE(Eventually([&] { return engine->IdlePaused(); }));
  (*first)();
  EXPECT_FALSE(engine->IdlePaused());
  auto second = engine->PauseClaims(Bg());
  ASSERT_TRUE(second.ok());
  (*first)();  // a stale resume never ends a later pause
  EXPECT_TRUE(engine->IdlePaused());
  (*second)();
  (*second)();
  EXPECT_FALSE(engine->IdlePaused());

  base::CancelScope ended = base::WithCancel(Bg());
  ended.Cancel();
  EXPECT_TRUE(engine->PauseClaims(ended).Is(base::ErrCanceled));
  ASSERT_TRUE(engine->Stop(Bg()).ok());
  EXPECT_TRUE(engine->PauseClaims(Bg()).Is(ErrConfiguration));  // stopped
}

TEST_F(EngineTest, PausedClaimsWaitWhileARunningJobKeepsTheEngineBusy) {
  TestAuthority authority;
  std::atomic<bool> running{false};
  std::atomic<bool> release{false};
  TestHandler handler;
  handler.outcome = [&](const base::Context&, const DurableJob&) {
    running = true;
    Eventually([&] { return release.load(); });
    return Outcome{};
  };
  auto engine = Make(&authority, {{"noop", &handler}}, TestConfig(2));
  const std::string first = EnqueueNoop();
  ASSERT_TRUE(engine->Start(Bg()).ok());
  ASSERT_TRUE(Eventually([&] { return running.load(); }));
  auto resume = engine->PauseClaims(Bg());
  ASSERT_TRUE(resume.ok());
  EXPECT_FALSE(engine->IdlePaused());
  EXPECT_FALSE(engine->NoActiveJobs());
  EXPECT_TRUE(engine->PrepareWorkers(Bg(), 2).Is(ErrConfiguration));  // not idle
  const std::string second = EnqueueNoop();
  release = true;
  ASSERT_TRUE(Eventually([&] { return engine->IdlePaused(); }));
  EXPECT_EQ(JobState(first), "succeeded");
  EXPECT_EQ(JobState(second), "queued");  // nothing is claimed while paused
  (*resume)();
  std::optional<Event> event = NextJobEvent(*engine, second);
  ASSERT_TRUE(event.has_value());
  EXPECT_EQ(event->Code, "succeeded");
  ASSERT_TRUE(engine->Stop(Bg()).ok());
}

TEST_F(EngineTest, PreparedWorkerCountsCommitOnlyWithinTheirPause) {
  TestAuthority authority;
  TestHandler handler;
  auto engine = Make(&authority, {{"noop", &handler}}, TestConfig(2));
  ASSERT_TRUE(engine->Start(Bg()).ok());
  EXPECT_TRUE(engine->PrepareWorkers(Bg(), 2).Is(ErrConfiguration));  // not paused
  auto resume = engine->PauseClaims(Bg());
  ASSERT_TRUE(resume.ok());
  ASSERT_TRUE(Eventually([&] { return engine->IdlePaused(); }));
  EXPECT_TRUE(engine->PrepareWorkers(Bg(), 0).Is(ErrConfiguration));
  EXPECT_TRUE(engine->PrepareWorkers(Bg(), 257).Is(ErrConfiguration));

  // Two prepared in one pause: the first commit applies, the second is refused.
  auto first = engine->PrepareWorkers(Bg(), 256);
  auto second = engine->PrepareWorkers(Bg(), 3);
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_TRUE((*first)().ok());
  EXPECT_TRUE((*second)().Is(ErrConfiguration));

  // Prepared, then the pause ends and another begins: the commit is refused.
  auto stale = engine->PrepareWorkers(Bg(), 4);
  ASSERT_TRUE(stale.ok());
  (*resume)();
  auto again = engine->PauseClaims(Bg());
  ASSERT_TRUE(again.ok());
  ASSERT_TRUE(Eventually([&] { return engine->IdlePaused(); }));
  EXPECT_TRUE((*stale)().Is(ErrConfiguration));

  // A commit whose context ended returns that error.
  base::CancelScope ctx = base::WithCancel(Bg());
  auto cancelled = engine->PrepareWorkers(ctx, 4);
  ASSERT_TRUE(cancelled.ok());
  ctx.Cancel();
  EXPECT_TRUE((*cancelled)().Is(base::ErrCanceled));
  (*again)();
  ASSERT_TRUE(engine->Stop(Bg()).ok());
}

TEST_F(EngineTest, ShrinkingAndRegrowingStartsOnlyNewSlots) {
  // Every worker slot claims from its own thread, so distinct claiming threads count slots.
  ClaimingAuthority authority;
  TestHandler handler;
  Config config = TestConfig(4);
  config.IdlePoll = std::chrono::milliseconds(1);
  auto engine = Make(&authority, {{"noop", &handler}}, config);
  ASSERT_TRUE(engine->Start(Bg()).ok());
  ASSERT_TRUE(Eventually([&] { return authority.Threads() == 4; }));

  auto resize = [&](int64_t workers) {
    auto resume = engine->PauseClaims(Bg());
    ASSERT_TRUE(resume.ok());
    ASSERT_TRUE(Eventually([&] { return engine->IdlePaused(); }));
    auto commit = engine->PrepareWorkers(Bg(), workers);
    ASSERT_TRUE(commit.ok());
    ASSERT_TRUE((*commit)().ok());
    (*resume)();
  };
  resize(1);
  resize(3);
  // Slots 1 and 2 claim again; no new task was started for them.
  const int seen = authority.claims.load();
  ASSERT_TRUE(Eventually([&] { return authority.claims.load() >= seen + 30; }));
  EXPECT_EQ(authority.Threads(), 4u);
  resize(6);
  ASSERT_TRUE(Eventually([&] { return authority.Threads() == 6; }));
  ASSERT_TRUE(engine->Stop(Bg()).ok());
  EXPECT_EQ(authority.Threads(), 6u);
}

}  // namespace
}  // namespace quorvel::jobloop
