// The engine's tests: a created core store in a temporary directory, a lane authority and
// handlers whose behaviour each test sets, and a reader of the engine's events that waits
// under a deadline.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "control/jobloop/engine.h"
#include "storage/corestore/testdata/job_fixture.h"

namespace quorvel::jobloop::testutil {

inline base::Context Bg() { return base::Context::Background(); }
inline base::Time SystemNow() { return base::Time::FromWall(base::Clock::Real().WallNow()); }

// Every wait of a test ends by this deadline; a test never asserts on how long anything took.
inline constexpr auto kDeadline = std::chrono::seconds(10);

// Validates with `validate` (ok when absent) and counts calls. May claim through `claim`.
class TestAuthority : public Authority {
 public:
  std::function<base::Status(int call, const DurableJob&)> validate;
  std::atomic<int> calls{0};
  base::Status ValidateLease(const base::Context&, const DurableJob& job) override {
    int call = ++calls;
    return validate ? validate(call, job) : base::Status();
  }
};

// An authority with its own claim query: `claim` decides (none when absent); records each
// key claimed and each calling thread.
class ClaimingAuthority : public TestAuthority, public JobClaimer {
 public:
  std::function<base::Result<std::optional<DurableJob>>(std::string_view kind)> claim;
  base::Result<std::optional<DurableJob>> ClaimJob(const base::Context&, base::Time,
                                                   std::string_view kind, std::string_view,
                                                   int64_t) override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      kinds_.emplace_back(kind);
      threads_.insert(std::this_thread::get_id());
    }
    ++claims;
    return claim ? claim(kind) : std::optional<DurableJob>();
  }
  std::vector<std::string> Kinds() {
    std::lock_guard<std::mutex> lock(mu_);
    return kinds_;
  }
  size_t Threads() {
    std::lock_guard<std::mutex> lock(mu_);
    return threads_.size();
  }
  std::atomic<int> claims{0};

 private:
  std::mutex mu_;
  std::vector<std::string> kinds_;
  std::set<std::thread::id> threads_;
};

// Returns `outcome` of each job (success when absent); records the jobs it ran.
class TestHandler : public Handler {
 public:
  std::function<Outcome(const base::Context&, const DurableJob&)> outcome;
  Outcome Execute(const base::Context& ctx, const DurableJob& job) override {
    ++runs;
    return outcome ? outcome(ctx, job) : Outcome{};
  }
  std::atomic<int> runs{0};
};

// A handler with both completers and the observer; each is counted.
class FullHandler : public TestHandler,
                    public SuccessCompleter,
                    public FailureCompleter,
                    public SettlementObserver {
 public:
  std::function<base::Status()> observe;
  base::Result<bool> settle_result = true;
  std::atomic<int> successes{0};
  std::atomic<int> failures{0};
  std::atomic<int> observed{0};
  std::string failure_code;

  base::Result<bool> CompleteSuccess(const base::Context&, const DurableJob&,
                                     const std::optional<std::string>&) override {
    ++successes;
    return settle_result;
  }
  base::Result<bool> CompleteFailure(const base::Context&, const DurableJob&, std::string_view code,
                                     const std::optional<std::string>&) override {
    ++failures;
    failure_code = std::string(code);
    return settle_result;
  }
  base::Status AfterSettlement(const base::Context&, const DurableJob&) override {
    ++observed;
    return observe ? observe() : base::Status();
  }
};

inline Config TestConfig(int64_t workers = 1) {
  Config config;
  config.Owner = "lane-test";
  config.Workers = workers;
  config.LeaseSeconds = 60;
  config.HeartbeatEvery = std::chrono::milliseconds(20);
  config.IdlePoll = std::chrono::milliseconds(20);
  return config;
}

// Reads events until one of `job` leaves the claim phase; none by the deadline.
inline std::optional<Event> NextJobEvent(Engine& engine, const std::string& job) {
  base::CancelScope deadline = base::WithTimeout(Bg(), kDeadline);
  for (;;) {
    base::Result<std::optional<Event>> event = engine.Events().Receive(deadline);
    if (!event.ok() || !event->has_value()) return std::nullopt;
    if ((*event)->JobID == job) return **event;
  }
}

// Polls `done` until it holds or the deadline passes.
inline bool Eventually(const std::function<bool()>& done) {
  const auto until = std::chrono::steady_clock::now() + kDeadline;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

class EngineTest : public corestore::testutil::JobStoreTest {
 protected:
  std::unique_ptr<Engine> Make(Authority* authority, const HandlerMap& handlers,
                               Config config = TestConfig()) {
    auto engine = New(&store(), authority, handlers, std::move(config));
    EXPECT_TRUE(engine.ok()) << engine.status().message();
    return engine.ok() ? std::move(engine).value() : nullptr;
  }
  // A queued "noop" job due now.
  std::string EnqueueNoop(const std::string& kind = "noop") { return Enqueue(kind); }
  std::string Column(const std::string& column, const std::string& id) {
    return TextCell("SELECT " + column + " FROM jobs WHERE id=?", {id});
  }
};

}  // namespace quorvel::jobloop::testutil
