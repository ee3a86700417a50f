// Execution and settlement on the real encrypted database: every outcome a handler can return
// ends in exactly one settlement (or none, where the lane's recovery owns the job), with the
// event and the stored state that belong to it.
#include <gtest/gtest.h>

#include <condition_variable>
#include <stdexcept>

#include "control/jobloop/testdata/engine_fixture.h"

namespace quorvel::jobloop {
namespace {

using testutil::EngineTest;
using testutil::Eventually;
using testutil::NextJobEvent;
using testutil::TestAuthority;
using testutil::TestHandler;

const char kInvalidResult[] = R"({"code":"invalid_handler_outcome","phase":"execution"})";

class Execution : public EngineTest {
 protected:
  // Runs one "noop" job whose handler returns `outcome` and returns its event.
  std::pair<std::string, std::optional<Event>> RunOne(std::function<Outcome()> outcome,
                                                      Handler* handler = nullptr,
                                                      Config config = testutil::TestConfig()) {
    TestHandler plain;
    plain.outcome = [&](const base::Context&, const DurableJob&) { return outcome(); };
    if (handler == nullptr) handler = &plain;
    auto engine = Make(&authority_, {{"noop", handler}}, config);
    if (engine == nullptr) return {};
    const std::string id = EnqueueNoop();
    EXPECT_TRUE(engine->Start(testutil::Bg()).ok());
    std::optional<Event> event = NextJobEvent(*engine, id);
    EXPECT_TRUE(engine->Stop(testutil::Bg()).ok());
    return {id, event};
  }

  TestAuthority authority_;
};

TEST_F(Execution, OutcomesSettleOnceWithTheirEvent) {
  const base::Time later = base::Time::FromUnix(4102444800);  // 2100-01-01
  const std::string code128(128, 'a');
  const std::string code129(129, 'a');
  const struct {
    const char* name;
    std::function<Outcome()> outcome;
    Event want;  // JobID filled in
    const char* state;
    const char* result;  // stored result_json, "<null>" for none
  } kCases[] = {
      {"success without result",
       [] { return Outcome{}; },
       {"", "terminal", "succeeded"},
       "succeeded",
       "<null>"},
      {"success with result",
       [] {
         Outcome o;
         o.Result = R"({"b":1,"a":2})";
         return o;
       },
       {"", "terminal", "succeeded"},
       "succeeded",
       R"({"b":1,"a":2})"},
      {"empty result",
       [] {
         Outcome o;
         o.Result = "";
         return o;
       },
       {"", "terminal", "invalid_handler_outcome"},
       "failed",
       kInvalidResult},
      {"result that is not JSON",
       [] {
         Outcome o;
         o.Result = "{";
         return o;
       },
       {"", "terminal", "invalid_handler_outcome"},
       "failed",
       kInvalidResult},
      {"failure",
       [] {
         Outcome o;
         o.Failure = "remote_refused";
         return o;
       },
       {"", "terminal", "remote_refused"},
       "failed",
       R"({"code":"remote_refused","phase":"execution"})"},
      {"failure with its result",
       [] {
         Outcome o;
         o.Failure = "remote_refused";
         o.FailureResult = R"({"why":"x"})";
         return o;
       },
       {"", "terminal", "remote_refused"},
       "failed",
       R"({"why":"x"})"},
      {"failure code with an upper-case letter",
       [] {
         Outcome o;
         o.Failure = "Remote_refused";
         o.FailureResult = R"({"why":"x"})";
         return o;
       },
       {"", "terminal", "invalid_handler_outcome"},
       "failed",
       kInvalidResult},
      {"failure code with a hyphen",
       [] {
         Outcome o;
         o.Failure = "remote-refused";
         return o;
       },
       {"", "terminal", "invalid_handler_outcome"},
       "failed",
       kInvalidResult},
      {"failure code of 129 bytes",
       [&] {
         Outcome o;
         o.Failure = code129;
         return o;
       },
       {"", "terminal", "invalid_handler_outcome"},
       "failed",
       kInvalidResult},
      {"failure code of 128 bytes",
       [&] {
         Outcome o;
         o.Failure = code128;
         return o;
       },
       {"", "terminal", code128},
       "failed",
       nullptr},  // the engine's own result for that code, checked below
      {"failure with a retry time",
       [&] {
         Outcome o;
         o.Failure = "busy";
         o.RetryAt = later;
         return o;
       },
       {"", "terminal", "retry_wait"},
       "queued",
       "<null>"},
      {"retry with a result",
       [&] {
         Outcome o;
         o.Failure = "busy";
         o.RetryAt = later;
         o.Result = "{}";
         return o;
       },
       {"", "terminal", "invalid_handler_outcome"},
       "failed",
       kInvalidResult},
      {"retry time without failure",
       [&] {
         Outcome o;
         o.RetryAt = later;
         return o;
       },
       {"", "terminal", "invalid_handler_outcome"},
       "failed",
       kInvalidResult},
      {"deferral",
       [&] {
         Outcome o;
         o.DeferUntil = later;
         return o;
       },
       {"", "terminal", "deferred"},
       "queued",
       "<null>"},
      {"deferral with a result",
       [&] {
         Outcome o;
         o.DeferUntil = later;
         o.Result = "{}";
         return o;
       },
       {"", "terminal", "invalid_handler_outcome"},
       "failed",
       kInvalidResult},
      {"failure result without failure",
       [] {
         Outcome o;
         o.FailureResult = "{}";
         return o;
       },
       {"", "terminal", "invalid_handler_outcome"},
       "failed",
       kInvalidResult},
      {"failure decides before a deferral",
       [&] {
         Outcome o;
         o.Failure = "remote_refused";
         o.DeferUntil = later;
         return o;
       },
       {"", "terminal", "remote_refused"},
       "failed",
       R"({"code":"remote_refused","phase":"execution"})"},
      {"outbound without result",
       [&] {
         Outcome o;
         o.Outbound = NewJob("follow_up");
         return o;
       },
       {"", "terminal", "invalid_handler_outcome"},
       "failed",
       kInvalidResult},
      {"reconciliation",
       [] {
         Outcome o;
         o.ReconciliationRequired = true;
         return o;
       },
       {"", "settlement", "reconciliation_required"},
       "running",
       "<null>"},
      {"reconciliation beside a valid retry",
       [&] {
         Outcome o;
         o.ReconciliationRequired = true;
         o.Failure = "busy";
         o.RetryAt = later;
         return o;
       },
       {"", "settlement", "reconciliation_required"},
       "running",
       "<null>"},
      {"reconciliation beside a retry time without failure",
       [&] {
         Outcome o;
         o.ReconciliationRequired = true;
         o.RetryAt = later;
         return o;
       },
       {"", "terminal", "invalid_handler_outcome"},
       "failed",
       kInvalidResult},
      {"handler throws",
       []() -> Outcome { throw std::runtime_error("boom"); },
       {"", "terminal", "handler_panicked"},
       "failed",
       R"({"code":"handler_panicked","phase":"execution"})"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto [id, event] = RunOne(c.outcome);
    ASSERT_TRUE(event.has_value());
    Event want = c.want;
    want.JobID = id;
    EXPECT_EQ(*event, want);
    EXPECT_EQ(JobState(id), c.state);
    if (c.result != nullptr) {
      EXPECT_EQ(Column("result_json", id), c.result);
    } else {
      EXPECT_EQ(Column("result_json", id), R"({"code":")" + code128 + R"(","phase":"execution"})");
    }
    if (std::string(c.state) == "running") {
      // Left under the lease it was claimed with, for the lane's recovery.
      EXPECT_EQ(Column("lease_owner", id), "lane-test");
    }
  }
}

TEST_F(Execution, OutboundIsStoredWithTheSuccess) {
  DurableJob follow = NewJob("follow_up");
  testutil::FullHandler handler;
  handler.outcome = [&](const base::Context&, const DurableJob&) {
    Outcome o;
    o.Result = R"({"sent":true})";
    o.Outbound = follow;
    return o;
  };
  auto [id, event] = RunOne(nullptr, &handler);
  ASSERT_TRUE(event.has_value());
  EXPECT_EQ(event->Code, "succeeded");
  EXPECT_EQ(JobState(id), "succeeded");
  EXPECT_EQ(JobState(follow.ID), "queued");
  // The store's own completion carries the follow-up, even beside a success completer.
  EXPECT_EQ(handler.successes.load(), 0);
  EXPECT_EQ(handler.observed.load(), 1);
}

TEST_F(Execution, ResultSizeLimitIsSixteenMebibytes) {
  for (size_t size : {corestore::kStoredJSONMax, corestore::kStoredJSONMax + 1}) {
    SCOPED_TRACE(size);
    std::string text = "\"" + std::string(size - 2, 'x') + "\"";
    auto [id, event] = RunOne([&] {
      Outcome o;
      o.Result = text;
      return o;
    });
    ASSERT_TRUE(event.has_value());
    if (size == corestore::kStoredJSONMax) {
      EXPECT_EQ(event->Code, "succeeded");
      EXPECT_EQ(IntCell("SELECT length(result_json) FROM jobs WHERE id=?", {id}),
                static_cast<int64_t>(size));
    } else {
      EXPECT_EQ(event->Code, "invalid_handler_outcome");
    }
  }
}

TEST_F(Execution, CompletersAndObserverTakeOverSettlement) {
  const struct {
    const char* name;
    Outcome outcome;
    base::Result<bool> settled;
    std::function<base::Status()> observe;
    Event want;
    int successes, failures, observed;
  } kCases[] = {
      {"success completer", Outcome{}, true, nullptr, {"", "terminal", "succeeded"}, 1, 0, 1},
      {"success completer refuses",
       Outcome{},
       false,
       nullptr,
       {"", "settlement", "stale_or_refused"},
       1,
       0,
       0},
      {"failure completer gets the code as returned",
       [] {
         Outcome o;
         o.Failure = "Not-A-Code";
         return o;
       }(),
       true,
       nullptr,
       {"", "terminal", "failed"},
       0,
       1,
       1},
      {"failure completer fails",
       [] {
         Outcome o;
         o.Failure = "x";
         return o;
       }(),
       base::Result<bool>(base::Error::Message("down")),
       nullptr,
       {"", "settlement", "stale_or_refused"},
       0,
       1,
       0},
      {"observer fails",
       Outcome{},
       true,
       [] { return base::Status(ErrConfiguration); },
       {"", "disposition", "reconciliation_required"},
       1,
       0,
       1},
      {"observer throws",
       Outcome{},
       true,
       []() -> base::Status { throw std::runtime_error("observer"); },
       {"", "disposition", "reconciliation_required"},
       1,
       0,
       1},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    testutil::FullHandler handler;
    handler.outcome = [&](const base::Context&, const DurableJob&) { return c.outcome; };
    handler.settle_result = c.settled;
    handler.observe = c.observe;
    auto [id, event] = RunOne(nullptr, &handler);
    ASSERT_TRUE(event.has_value());
    Event want = c.want;
    want.JobID = id;
    EXPECT_EQ(*event, want);
    EXPECT_EQ(handler.successes.load(), c.successes);
    EXPECT_EQ(handler.failures.load(), c.failures);
    EXPECT_EQ(handler.observed.load(), c.observed);
    if (c.failures == 1 && c.settled.ok()) {
      EXPECT_EQ(handler.failure_code, "Not-A-Code");
    }
    // A completer settles in the lane's own way; the engine never settles behind it.
    EXPECT_EQ(JobState(id), "running");
  }
}

TEST_F(Execution, AuthorityRefusalsAtEachStep) {
  const struct {
    const char* name;
    bool wait_for_heartbeat;  // the handler runs until the engine cancels it
    Event want;
    const char* state;
  } kCases[] = {
      {"before execution", false, {"", "terminal", "authority_rejected"}, "failed"},
      {"at a heartbeat", true, {"", "execution", "authority_lost"}, "running"},
      {"after the handler returned", false, {"", "settlement", "authority_lost"}, "running"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // The first check is the one before execution; the second comes at the first heartbeat
    // or, when the handler returns before any heartbeat, after it returned.
    const int refuse_call = std::string(c.name) == "before execution" ? 1 : 2;
    authority_.calls = 0;
    authority_.validate = [&](int call, const DurableJob&) {
      return call == refuse_call ? base::Status(ErrConfiguration) : base::Status();
    };
    TestHandler handler;
    handler.outcome = [&](const base::Context& ctx, const DurableJob&) {
      if (c.wait_for_heartbeat) {
        std::mutex mu;
        std::condition_variable cv;
        std::unique_lock<std::mutex> lock(mu);
        base::CancelScope limit = base::WithTimeout(ctx, testutil::kDeadline);
        base::WaitUntil(limit, lock, cv, [] { return false; }).IgnoreError();
      }
      return Outcome{};
    };
    Config config = testutil::TestConfig();
    if (!c.wait_for_heartbeat) config.HeartbeatEvery = std::chrono::seconds(30);
    auto [id, event] = RunOne(nullptr, &handler, config);
    ASSERT_TRUE(event.has_value());
    Event want = c.want;
    want.JobID = id;
    EXPECT_EQ(*event, want);
    EXPECT_EQ(JobState(id), c.state);
  }
  authority_.validate = nullptr;
}

TEST_F(Execution, CancellationWhileRunningEndsAtTheNextHeartbeat) {
  testutil::FullHandler handler;
  std::atomic<bool> running{false};
  std::atomic<bool> saw_cancel{false};
  handler.outcome = [&](const base::Context& ctx, const DurableJob&) {
    running = true;
    std::mutex mu;
    std::condition_variable cv;
    std::unique_lock<std::mutex> lock(mu);
    base::CancelScope limit = base::WithTimeout(ctx, testutil::kDeadline);
    base::WaitUntil(limit, lock, cv, [] { return false; }).IgnoreError();
    saw_cancel = ctx.Done();
    return Outcome{};
  };
  auto engine = Make(&authority_, {{"noop", &handler}});
  const std::string id = EnqueueNoop();
  ASSERT_TRUE(engine->Start(testutil::Bg()).ok());
  ASSERT_TRUE(Eventually([&] { return running.load(); }));
  auto cancelled = store().CancelJob(testutil::Bg(), id, testutil::SystemNow());
  ASSERT_TRUE(cancelled.ok() && *cancelled);
  std::optional<Event> event = NextJobEvent(*engine, id);
  ASSERT_TRUE(event.has_value());
  EXPECT_EQ(*event, (Event{id, "execution", "lease_lost"}));
  EXPECT_TRUE(saw_cancel.load());
  ASSERT_TRUE(engine->Stop(testutil::Bg()).ok());
  // The lane is told only when the stored job reads "cancelled".
  EXPECT_EQ(handler.observed.load(), JobState(id) == "cancelled" ? 1 : 0);
}

TEST_F(Execution, StoppingWhileAJobRunsLeavesItUnsettled) {
  std::atomic<bool> running{false};
  TestHandler handler;
  handler.outcome = [&](const base::Context& ctx, const DurableJob&) {
    running = true;
    std::mutex mu;
    std::condition_variable cv;
    std::unique_lock<std::mutex> lock(mu);
    base::CancelScope limit = base::WithTimeout(ctx, testutil::kDeadline);
    base::WaitUntil(limit, lock, cv, [] { return false; }).IgnoreError();
    return Outcome{};
  };
  Config config = testutil::TestConfig();
  config.HeartbeatEvery = std::chrono::seconds(30);
  auto engine = Make(&authority_, {{"noop", &handler}}, config);
  const std::string id = EnqueueNoop();
  ASSERT_TRUE(engine->Start(testutil::Bg()).ok());
  ASSERT_TRUE(Eventually([&] { return running.load(); }));
  ASSERT_TRUE(engine->Stop(testutil::Bg()).ok());
  std::optional<Event> event = NextJobEvent(*engine, id);
  ASSERT_TRUE(event.has_value());
  EXPECT_EQ(*event, (Event{id, "execution", "owner_stopped"}));
  EXPECT_EQ(JobState(id), "running");
  // The queue is closed once the engine stopped.
  auto closed = engine->Events().Receive(testutil::Bg());
  ASSERT_TRUE(closed.ok());
  EXPECT_FALSE(closed->has_value());
}

}  // namespace
}  // namespace quorvel::jobloop
