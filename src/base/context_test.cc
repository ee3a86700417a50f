#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace quorvel::base {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(Context, CancellationReachesChildrenAndHooks) {
  Context bg = Context::Background();
  EXPECT_TRUE(bg.Err().ok());
  CancelScope parent = WithCancel(bg);
  CancelScope child = WithCancel(parent);
  static const ContextKey<std::string> kLabel{"label"};
  Context valued = WithValue(child.context(), kLabel, std::string("core.write"));
  std::atomic<int> fired{0};
  HookRegistration reg = AfterFunc(valued, [&] { ++fired; });
  EXPECT_EQ(*valued.Value(kLabel), "core.write");
  EXPECT_EQ(bg.Value(kLabel), nullptr);

  parent.Cancel();
  EXPECT_TRUE(child.context().Err().Is(ErrCanceled));
  EXPECT_TRUE(valued.Err().Is(ErrCanceled));
  EXPECT_EQ(fired.load(), 1);
  parent.Cancel();  // once only
  EXPECT_EQ(fired.load(), 1);
  // A hook registered on an ended context runs at once.
  HookRegistration late = AfterFunc(valued, [&] { ++fired; });
  EXPECT_EQ(fired.load(), 2);
}

TEST(Context, StoppedHookNeverRuns) {
  CancelScope scope = WithCancel(Context::Background());
  std::atomic<int> fired{0};
  HookRegistration reg = AfterFunc(scope, [&] { ++fired; });
  EXPECT_TRUE(reg.Stop());
  scope.Cancel();
  EXPECT_EQ(fired.load(), 0);
}

TEST(Context, DeadlineOnFakeClock) {
  FakeClock clock;
  Context bg = Context::Background(clock);
  CancelScope scope = WithTimeout(bg, seconds(5));
  CancelScope inner = WithTimeout(scope, seconds(60));  // the earlier deadline wins
  EXPECT_EQ(*inner.context().Deadline(), clock.Now() + seconds(5));
  std::atomic<int> fired{0};
  HookRegistration reg = AfterFunc(inner, [&] { ++fired; });
  clock.Advance(seconds(4));
  EXPECT_TRUE(inner.context().Err().ok());
  clock.Advance(seconds(1));
  EXPECT_TRUE(scope.context().Err().Is(ErrDeadlineExceeded));
  EXPECT_TRUE(inner.context().Err().Is(ErrDeadlineExceeded));
  EXPECT_EQ(fired.load(), 1);
  // A deadline already in the past ends the context at once.
  CancelScope past = WithDeadline(bg, clock.Now() - seconds(1));
  EXPECT_TRUE(past.context().Err().Is(ErrDeadlineExceeded));
}

TEST(Context, WaitUntilEndsWithTheContext) {
  FakeClock clock;
  CancelScope scope = WithTimeout(Context::Background(clock), seconds(1));
  std::mutex mu;
  std::condition_variable cv;
  bool ready = false;
  std::thread t([&] {
    while (clock.Pending() == 0) std::this_thread::yield();
    clock.Advance(seconds(2));
  });
  std::unique_lock<std::mutex> lock(mu);
  Status s = WaitUntil(scope, lock, cv, [&] { return ready; });
  EXPECT_TRUE(s.Is(ErrDeadlineExceeded));
  lock.unlock();
  t.join();
}

TEST(Context, WaitUntilSeesThePredicate) {
  CancelScope scope = WithTimeout(Context::Background(), seconds(30));
  std::mutex mu;
  std::condition_variable cv;
  bool ready = false;
  std::thread t([&] {
    std::this_thread::sleep_for(milliseconds(10));
    std::lock_guard<std::mutex> g(mu);
    ready = true;
    cv.notify_all();
  });
  std::unique_lock<std::mutex> lock(mu);
  EXPECT_TRUE(WaitUntil(scope, lock, cv, [&] { return ready; }).ok());
  lock.unlock();
  t.join();
}

TEST(Context, SleepOnRealClock) {
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(Sleep(Context::Background(), milliseconds(20)).ok());
  EXPECT_GE(std::chrono::steady_clock::now() - start, milliseconds(20));
  CancelScope scope = WithCancel(Context::Background());
  std::thread t([&] {
    std::this_thread::sleep_for(milliseconds(10));
    scope.Cancel();
  });
  EXPECT_TRUE(Sleep(scope, seconds(30)).Is(ErrCanceled));
  t.join();
}

TEST(Context, WithoutCancelKeepsValuesButNotTheEnd) {
  static const ContextKey<int> kKey{"key"};
  FakeClock clock;
  Context root = Context::Background(clock);
  Context valued = WithValue(root, kKey, 7);
  CancelScope parent = WithTimeout(valued, std::chrono::seconds(1));
  Context detached = WithoutCancel(parent);
  CancelScope child = WithTimeout(detached, std::chrono::seconds(30));
  ASSERT_NE(detached.Value(kKey), nullptr);
  EXPECT_EQ(*detached.Value(kKey), 7);
  EXPECT_FALSE(detached.Deadline().has_value());
  parent.Cancel();
  EXPECT_TRUE(parent.context().Err().Is(ErrCanceled));
  EXPECT_TRUE(detached.Err().ok());
  EXPECT_TRUE(child.context().Err().ok());
  clock.Advance(std::chrono::seconds(31));
  EXPECT_TRUE(child.context().Err().Is(ErrDeadlineExceeded));
  EXPECT_TRUE(detached.Err().ok());
}

}  // namespace
}  // namespace quorvel::base
