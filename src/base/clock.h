// The time source seam. Deadlines, timers and sleeps read time from a `Clock`, so tests can
// run a `FakeClock` and expire a deadline without waiting.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>

namespace quorvel::base {

using Duration = std::chrono::nanoseconds;
using TimePoint = std::chrono::steady_clock::time_point;
using WallTime = std::chrono::system_clock::time_point;

// Thread-safe.
class Clock {
 public:
  virtual ~Clock() = default;
  // Monotonic time, for deadlines and intervals.
  virtual TimePoint Now() const = 0;
  // Wall time, for what is stored or shown.
  virtual WallTime WallNow() const = 0;
  // Runs `fn` once, at or after `when`, on a thread of the clock (the real clock's timer
  // thread, or the thread that advances a fake clock). `fn` must be short and must not
  // block. Returns an identifier for `Unschedule`.
  virtual uint64_t Schedule(TimePoint when, std::function<void()> fn) = 0;
  // Cancels a scheduled call; true when it will not run (it had not started yet).
  virtual bool Unschedule(uint64_t id) = 0;

  // The process's real clock (steady and system clocks, one timer thread).
  static Clock& Real();
};

// A clock that moves only when told to. Thread-safe.
class FakeClock final : public Clock {
 public:
  FakeClock();
  TimePoint Now() const override;
  WallTime WallNow() const override;
  uint64_t Schedule(TimePoint when, std::function<void()> fn) override;
  bool Unschedule(uint64_t id) override;
  // Moves time forward by `d` and runs every call that became due, on this thread, in
  // order of their times.
  void Advance(Duration d);
  // Sets the wall time that corresponds to the current monotonic time.
  void SetWall(WallTime wall);
  // Number of calls waiting to run (lets a test wait until a sleeper is parked).
  size_t Pending() const;

 private:
  mutable std::mutex mu_;
  TimePoint now_;
  WallTime wall_;
  uint64_t next_id_ = 1;
  std::multimap<TimePoint, std::pair<uint64_t, std::function<void()>>> timers_;
};

}  // namespace quorvel::base
