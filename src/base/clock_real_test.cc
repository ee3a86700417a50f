#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "base/clock.h"

namespace quorvel::base {
namespace {

// The timer thread may be waiting for the very entry that `Unschedule` erases; it must not
// read that entry again when it wakes (the address sanitizer build catches it).
TEST(RealClock, UnscheduleWhileTheTimerThreadWaitsForIt) {
  Clock& clock = Clock::Real();
  for (int i = 0; i < 50; ++i) {
    uint64_t far = clock.Schedule(clock.Now() + std::chrono::hours(1), [] {});
    std::promise<void> fired;
    std::future<void> done = fired.get_future();
    // Give the timer thread the chance to park on the far entry; the test asserts nothing
    // about how long that takes.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(clock.Unschedule(far));
    clock.Schedule(clock.Now(), [&fired] { fired.set_value(); });
    ASSERT_EQ(done.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  }
}

}  // namespace
}  // namespace quorvel::base
