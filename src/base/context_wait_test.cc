// WaitUntil when a deadline has passed but the clock has not yet run the deadline's timer:
// a waiter woken for another reason must return the deadline's error, not end the context
// on its own thread while it holds the mutex that the context's hook takes.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/context.h"

namespace quorvel::base {
namespace {

// A clock whose time is set by the test and whose timers never run (a late timer thread).
class LateClock final : public Clock {
 public:
  TimePoint Now() const override { return TimePoint() + std::chrono::seconds(now_.load()); }
  WallTime WallNow() const override { return WallTime(); }
  uint64_t Schedule(TimePoint, std::function<void()>) override { return ++ids_; }
  bool Unschedule(uint64_t) override { return true; }
  void Set(int64_t seconds) { now_.store(seconds); }

 private:
  std::atomic<int64_t> now_{100};
  std::atomic<uint64_t> ids_{0};
};

TEST(ContextWait, PassedDeadlineSeenByAWokenWaiter) {
  LateClock clock;
  CancelScope scope =
      WithDeadline(Context::Background(clock), TimePoint() + std::chrono::seconds(200));
  std::mutex mu;
  std::condition_variable cv;
  std::atomic<bool> waiting{false};
  std::atomic<bool> done{false};
  Status result;
  std::thread waiter([&] {
    std::unique_lock<std::mutex> lock(mu);
    waiting.store(true);
    result = WaitUntil(scope, lock, cv, [] { return false; });
    done.store(true);
  });
  while (!waiting.load()) std::this_thread::yield();
  clock.Set(300);  // past the deadline; its timer does not run
  // Wake the waiter (the predicate stays false) until it returns.
  for (int i = 0; i < 5000 && !done.load(); ++i) {
    {
      std::lock_guard<std::mutex> lock(mu);
      cv.notify_all();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(done.load()) << "the waiter never returned";
  waiter.join();
  EXPECT_TRUE(result.Is(ErrDeadlineExceeded)) << result.message();
  EXPECT_TRUE(scope.context().Err().Is(ErrDeadlineExceeded));
}

// Two waiters on one context and one mutex: the second one to arrive must not end the
// context while it holds the mutex that the first one's hook takes.
TEST(ContextWait, SecondWaiterOnASharedContext) {
  LateClock clock;
  CancelScope scope =
      WithDeadline(Context::Background(clock), TimePoint() + std::chrono::seconds(200));
  std::mutex mu;
  std::condition_variable cv;
  std::atomic<int> done{0};
  auto wait = [&] {
    std::unique_lock<std::mutex> lock(mu);
    EXPECT_TRUE(WaitUntil(scope, lock, cv, [] { return false; }).Is(ErrDeadlineExceeded));
    ++done;
  };
  std::thread first(wait);
  // The first waiter is parked once its hook is registered and it waits on the variable;
  // give it time to get there.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  clock.Set(300);
  std::thread second(wait);
  for (int i = 0; i < 5000 && done.load() < 2; ++i) {
    {
      std::lock_guard<std::mutex> lock(mu);
      cv.notify_all();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(done.load(), 2) << "a waiter never returned";
  first.join();
  second.join();
}

}  // namespace
}  // namespace quorvel::base
