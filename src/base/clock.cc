#include "base/clock.h"

#include <condition_variable>
#include <thread>
#include <unordered_map>

namespace quorvel::base {
namespace {

// The real clock's timer thread. It lives for the whole process (never destroyed, so that
// timers scheduled from static destructors stay harmless).
class RealClock final : public Clock {
 public:
  TimePoint Now() const override { return std::chrono::steady_clock::now(); }
  WallTime WallNow() const override { return std::chrono::system_clock::now(); }

  uint64_t Schedule(TimePoint when, std::function<void()> fn) override {
    std::lock_guard<std::mutex> lock(mu_);
    if (!started_) {
      started_ = true;
      std::thread([this] { Run(); }).detach();
    }
    uint64_t id = next_id_++;
    auto it = timers_.emplace(when, Entry{id, std::move(fn)});
    index_.emplace(id, it);
    if (it == timers_.begin()) cv_.notify_one();
    return id;
  }

  bool Unschedule(uint64_t id) override {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = index_.find(id);
    if (it == index_.end()) return false;
    timers_.erase(it->second);
    index_.erase(it);
    return true;
  }

 private:
  struct Entry {
    uint64_t id;
    std::function<void()> fn;
  };
  using Timers = std::multimap<TimePoint, Entry>;

  void Run() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      if (timers_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto first = timers_.begin();
      if (first->first > Now()) {
        // A copy: while this thread waits, `Unschedule` may erase the entry holding the time.
        const TimePoint when = first->first;
        cv_.wait_until(lock, when);
        continue;
      }
      std::function<void()> fn = std::move(first->second.fn);
      index_.erase(first->second.id);
      timers_.erase(first);
      lock.unlock();
      fn();
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool started_ = false;
  uint64_t next_id_ = 1;
  Timers timers_;
  std::unordered_map<uint64_t, Timers::iterator> index_;
};

}  // namespace

Clock& Clock::Real() {
  static RealClock* clock = new RealClock();  // intentionally never destroyed
  return *clock;
}

FakeClock::FakeClock()
    : now_(TimePoint() + std::chrono::hours(24)),
      wall_(WallTime() + std::chrono::seconds(1767225600)) {}  // 2026-01-01T00:00:00Z

TimePoint FakeClock::Now() const {
  std::lock_guard<std::mutex> lock(mu_);
  return now_;
}

WallTime FakeClock::WallNow() const {
  std::lock_guard<std::mutex> lock(mu_);
  return wall_;
}

uint64_t FakeClock::Schedule(TimePoint when, std::function<void()> fn) {
  std::unique_lock<std::mutex> lock(mu_);
  uint64_t id = next_id_++;
  if (when <= now_) {
    lock.unlock();
    fn();
    return id;
  }
  timers_.emplace(when, std::make_pair(id, std::move(fn)));
  return id;
}

bool FakeClock::Unschedule(uint64_t id) {
  std::lock_guard<std::mutex> lock(mu_);
  for (auto it = timers_.begin(); it != timers_.end(); ++it) {
    if (it->second.first == id) {
      timers_.erase(it);
      return true;
    }
  }
  return false;
}

void FakeClock::Advance(Duration d) {
  std::unique_lock<std::mutex> lock(mu_);
  TimePoint target = now_ + d;
  for (;;) {
    auto first = timers_.begin();
    if (first == timers_.end() || first->first > target) break;
    wall_ += first->first - now_;
    now_ = first->first;
    std::function<void()> fn = std::move(first->second.second);
    timers_.erase(first);
    lock.unlock();
    fn();
    lock.lock();
  }
  wall_ += target - now_;
  now_ = target;
}

void FakeClock::SetWall(WallTime wall) {
  std::lock_guard<std::mutex> lock(mu_);
  wall_ = wall;
}

size_t FakeClock::Pending() const {
  std::lock_guard<std::mutex> lock(mu_);
  return timers_.size();
}

}  // namespace quorvel::base
