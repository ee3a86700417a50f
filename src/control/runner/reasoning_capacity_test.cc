#include "control/runner/reasoning_capacity.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <thread>

namespace quorvel::runner {
namespace {

using base::Context;
using base::Status;

const base::Sentinel ErrLost("the caller lost its job");

ReasoningLeaseCheck Ok() {
  return [](const Context&) { return Status::Ok(); };
}

std::shared_ptr<ReasoningConcurrency> Limiter(ReasoningConcurrency::Limits limits,
                                              uint64_t pending) {
  auto limiter = ReasoningConcurrency::New(limits, pending);
  EXPECT_TRUE(limiter.ok());
  return *limiter;
}

// Free slots of `worker`.
int Free(const ReasoningConcurrency& limiter, const std::string& worker) {
  for (const auto& s : limiter.CapacitySnapshot()) {
    if (s.WorkerID == worker) return s.Available;
  }
  return -1;
}

// Whether no lease or acquisition is outstanding: only then are limits accepted.
bool Idle(ReasoningConcurrency& limiter) {
  return limiter.PrepareLimits(Context::Background(), {{"w", 1}}, 1).ok();
}

// Waits (bounded) until `pred` holds; the waits here are for other threads to block.
template <typename Pred>
bool Eventually(Pred pred) {
  for (int i = 0; i < 2000 && !pred(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return pred();
}

TEST(ReasoningConcurrency, ValidatesLimits) {
  const struct {
    const char* name;
    ReasoningConcurrency::Limits limits;
    uint64_t pending;
    bool ok;
  } kCases[] = {
      {"one worker of 128", {{"reasoning-0", 128}}, 256, true},
      {"total of 128", {{"a", 64}, {"b", 64}}, 1, true},
      {"empty limits", {}, 1, false},
      {"empty worker id", {{"", 1}}, 1, false},
      {"limit 0", {{"a", 0}}, 1, false},
      {"limit 129", {{"a", 129}}, 1, false},
      {"total of 129", {{"a", 65}, {"b", 64}}, 1, false},
      {"pending 0", {{"a", 1}}, 0, false},
      {"pending 257", {{"a", 1}}, 257, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto limiter = ReasoningConcurrency::New(c.limits, c.pending);
    EXPECT_EQ(limiter.ok(), c.ok);
    if (!c.ok) {
      EXPECT_TRUE(limiter.Is(ErrReasoningCapacity));
    }
    auto existing = Limiter({{"w", 1}}, 1);
    auto prepared = existing->PrepareLimits(Context::Background(), c.limits, c.pending);
    EXPECT_EQ(prepared.ok(), c.ok);
  }
}

TEST(ReasoningConcurrency, RefusesUnknownWorkersAndAbsentChecksAtOnce) {
  auto limiter = Limiter({{"reasoning-0", 1}}, 2);
  EXPECT_TRUE(limiter->Acquire(Context::Background(), "reasoning-1", Ok()).Is(ErrReasoningCapacity));
  EXPECT_TRUE(limiter->Acquire(Context::Background(), "reasoning-0", nullptr).Is(ErrReasoningCapacity));
  EXPECT_TRUE(Idle(*limiter));
  EXPECT_EQ(limiter->Metrics().PendingAdmitted, 0u);

  auto none = acquireReasoningCapacity(nullptr, Context::Background(), Ok(), "reasoning-0");
  ASSERT_TRUE(none.ok());
  none->release();  // does nothing
}

TEST(ReasoningConcurrency, AFullWaitingRoomMakesAcquireWaitAndTryAcquireRefuse) {
  auto limiter = Limiter({{"reasoning-0", 1}}, 1);
  auto first = limiter->Acquire(Context::Background(), "reasoning-0", Ok());
  ASSERT_TRUE(first.ok());
  // The second caller takes the one waiting-room place and waits for the slot.
  base::Result<std::shared_ptr<ReasoningLease>> second = base::Error(ErrLost);
  std::thread waiter([&] { second = limiter->Acquire(Context::Background(), "reasoning-0", Ok()); });
  ASSERT_TRUE(Eventually([&] { return limiter->Metrics().PendingQueued == 1; }));

  auto refused = limiter->TryAcquire(Context::Background(), "reasoning-0", Ok());
  EXPECT_TRUE(refused.Is(ErrReasoningOverloaded));
  base::CancelScope short_wait =
      base::WithTimeout(Context::Background(), std::chrono::milliseconds(50));
  EXPECT_TRUE(limiter->Acquire(short_wait, "reasoning-0", Ok()).Is(base::ErrDeadlineExceeded));

  (*first)->Release();
  waiter.join();
  ASSERT_TRUE(second.ok());
  ReasoningAdmissionMetrics m = limiter->Metrics();
  EXPECT_EQ(m.PendingOverloaded, 1u);
  EXPECT_EQ(m.PendingAdmitted, 2u);
  EXPECT_EQ(m.PendingHighWatermark, 1);
  EXPECT_EQ(m.PendingQueued, 0);
  EXPECT_EQ(m.WorkerWait.Count, 2u);
  EXPECT_FALSE(Idle(*limiter));
  (*second)->Release();
  EXPECT_TRUE(Idle(*limiter));
}

TEST(ReasoningConcurrency, AFailingCheckKeepsNothing) {
  auto limiter = Limiter({{"reasoning-0", 1}}, 2);
  for (int fail_on : {1, 2}) {
    SCOPED_TRACE(fail_on);
    int calls = 0;
    auto got = limiter->Acquire(Context::Background(), "reasoning-0", [&](const Context&) {
      return ++calls == fail_on ? Status(ErrLost) : Status::Ok();
    });
    EXPECT_TRUE(got.Is(ErrLost));
    EXPECT_EQ(Free(*limiter, "reasoning-0"), 1);
    EXPECT_EQ(limiter->Metrics().PendingQueued, 0);
    EXPECT_TRUE(Idle(*limiter));
  }
}

TEST(ReasoningLease, SuspendResumeAndReleaseCountOnce) {
  auto limiter = Limiter({{"reasoning-0", 1}}, 4);
  std::atomic<int> checks{0};
  auto lease = limiter->Acquire(Context::Background(), "reasoning-0", [&](const Context&) {
    ++checks;
    return Status::Ok();
  });
  ASSERT_TRUE(lease.ok());
  EXPECT_EQ(checks.load(), 2);
  EXPECT_TRUE((*lease)->Resume(Context::Background()).ok());  // held: a check only
  EXPECT_EQ(checks.load(), 3);
  EXPECT_EQ(Free(*limiter, "reasoning-0"), 0);

  (*lease)->Suspend();
  (*lease)->Suspend();
  EXPECT_EQ(Free(*limiter, "reasoning-0"), 1);
  // The freed slot serves other work meanwhile; the resumption waits for it.
  auto other = limiter->Acquire(Context::Background(), "reasoning-0", Ok());
  ASSERT_TRUE(other.ok());
  Status resumed = base::Error(ErrLost);
  std::thread resume([&] { resumed = (*lease)->Resume(Context::Background()); });
  (*other)->Release();
  resume.join();
  EXPECT_TRUE(resumed.ok());
  EXPECT_EQ(Free(*limiter, "reasoning-0"), 0);

  (*lease)->Release();
  (*lease)->Release();
  EXPECT_EQ(Free(*limiter, "reasoning-0"), 1);
  EXPECT_TRUE(Idle(*limiter));
  EXPECT_TRUE((*lease)->Resume(Context::Background()).Is(ErrReasoningCapacity));
}

TEST(ReasoningLease, AReleaseDuringAResumptionKeepsNoSlot) {
  auto limiter = Limiter({{"reasoning-0", 1}}, 4);
  auto lease = limiter->Acquire(Context::Background(), "reasoning-0", Ok());
  ASSERT_TRUE(lease.ok());
  (*lease)->Suspend();
  auto blocker = limiter->Acquire(Context::Background(), "reasoning-0", Ok());
  ASSERT_TRUE(blocker.ok());
  Status resumed;
  std::thread resume([&] { resumed = (*lease)->Resume(Context::Background()); });
  // Let the resumption reach its slot wait; then the lease is released under it.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  (*lease)->Release();
  (*blocker)->Release();
  resume.join();
  EXPECT_TRUE(resumed.Is(ErrReasoningCapacity));
  EXPECT_EQ(Free(*limiter, "reasoning-0"), 1);
  EXPECT_TRUE(Idle(*limiter));
}

TEST(ReasoningConcurrency, LimitChangesApplyOnlyWhileIdleAndOnlyOnce) {
  auto limiter = Limiter({{"reasoning-0", 1}}, 2);
  auto lease = limiter->Acquire(Context::Background(), "reasoning-0", Ok());
  ASSERT_TRUE(lease.ok());
  (*lease)->Suspend();  // a suspended lease is still outstanding
  EXPECT_TRUE(limiter->PrepareLimits(Context::Background(), {{"reasoning-0", 2}}, 4)
                  .Is(ErrReasoningCapacity));
  (*lease)->Release();

  auto older = limiter->PrepareLimits(Context::Background(), {{"reasoning-0", 3}}, 6);
  auto newer = limiter->PrepareLimits(Context::Background(), {{"reasoning-0", 2}}, 4);
  ASSERT_TRUE(older.ok() && newer.ok());
  // A lease taken and released between preparation and commit does not stop it.
  auto between = limiter->Acquire(Context::Background(), "reasoning-0", Ok());
  ASSERT_TRUE(between.ok());
  EXPECT_TRUE((*newer)().Is(ErrReasoningCapacity));  // outstanding now
  (*between)->Release();
  EXPECT_TRUE((*newer)().ok());
  EXPECT_TRUE((*older)().Is(ErrReasoningCapacity));  // another change was applied
  EXPECT_EQ(limiter->Metrics().PendingCapacity, 4);
  EXPECT_EQ(Free(*limiter, "reasoning-0"), 2);
  EXPECT_EQ(limiter->Metrics().PendingAdmitted, 2u);  // counters carry over

  base::CancelScope ended = base::WithCancel(Context::Background());
  auto prepared = limiter->PrepareLimits(ended, {{"reasoning-0", 1}}, 1);
  ASSERT_TRUE(prepared.ok());
  ended.Cancel();
  EXPECT_TRUE((*prepared)().Is(base::ErrCanceled));
  EXPECT_TRUE(limiter->PrepareLimits(ended, {{"reasoning-0", 1}}, 1).Is(ErrReasoningCapacity));
}

TEST(ReasoningConcurrency, MetricsOrderSharedWorkersByNumber) {
  auto limiter = Limiter({{"reasoning-10", 2}, {"reasoning-2", 1}, {"reasoning-agent-a", 3}}, 8);
  auto lease = limiter->Acquire(Context::Background(), "reasoning-2", Ok());
  ASSERT_TRUE(lease.ok());
  ReasoningAdmissionMetrics m = limiter->Metrics();
  EXPECT_EQ(m.SharedAvailablePerWorker, (std::vector<int>{0, 2}));
  EXPECT_EQ(m.DedicatedWorkerCount, 1);
  EXPECT_EQ(m.DedicatedAvailableTotal, 3);
  auto json = nlohmann::json::parse(m.JSON());
  EXPECT_EQ(json["pending_capacity"], 8);
  EXPECT_EQ(json["shared_available_per_worker"], nlohmann::json::array({0, 2}));
  EXPECT_EQ(json["worker_wait"]["count"], 1);
  EXPECT_EQ(json.size(), 9u);
  auto snapshot = limiter->CapacitySnapshot();
  ASSERT_EQ(snapshot.size(), 3u);
  EXPECT_EQ(snapshot[0].WorkerID, "reasoning-10");
  EXPECT_EQ(snapshot[1].WorkerID, "reasoning-2");
  EXPECT_EQ(snapshot[1].Available, 0);
  EXPECT_EQ(snapshot[1].Total, 1);

  auto only_dedicated = Limiter({{"reasoning-agent-a", 1}}, 1);
  EXPECT_EQ(nlohmann::json::parse(only_dedicated->Metrics().JSON())["shared_available_per_worker"],
            nlohmann::json::array());
}

TEST(ReasoningConcurrency, TheTurnContextCarriesItsLeaseForSuspension) {
  auto limiter = Limiter({{"reasoning-0", 1}}, 2);
  auto admission = acquireReasoningCapacity(limiter.get(), Context::Background(), Ok(),
                                            "reasoning-0");
  ASSERT_TRUE(admission.ok());
  EXPECT_EQ(Free(*limiter, "reasoning-0"), 0);
  auto resume = SuspendReasoning(admission->context);
  EXPECT_EQ(Free(*limiter, "reasoning-0"), 1);
  EXPECT_TRUE(resume(Context::Background()).ok());
  EXPECT_EQ(Free(*limiter, "reasoning-0"), 0);
  admission->release();
  EXPECT_TRUE(Idle(*limiter));
  EXPECT_TRUE(SuspendReasoning(Context::Background())(Context::Background()).ok());
}

}  // namespace
}  // namespace quorvel::runner
