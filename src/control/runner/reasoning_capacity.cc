#include "control/runner/reasoning_capacity.h"

#include <algorithm>
#include <charconv>
#include <optional>
#include <utility>

#include "base/json_writer.h"

namespace quorvel::runner {

const base::Sentinel ErrReasoningCapacity("reasoning capacity or owned lease unavailable");
const base::Sentinel ErrReasoningOverloaded(
    "reasoning pending queue is full; retry after durable work advances");

using base::Context;
using base::Error;
using base::Result;
using base::Status;

namespace {

constexpr uint64_t kMaxWorkerLimit = 128;
constexpr uint64_t kMaxTotalLimit = 128;
constexpr uint64_t kMaxPending = 256;
constexpr std::string_view kWorkerPrefix = "reasoning-";
constexpr std::string_view kDedicatedPrefix = "reasoning-agent-";

const base::ContextKey<std::shared_ptr<ReasoningLease>> reasoningLeaseKey{"reasoning lease"};

// The number a worker id reads as once "reasoning-" is stripped (an optional sign, then
// decimal digits), or none.
std::optional<int64_t> WorkerNumber(std::string_view id) {
  if (id.substr(0, kWorkerPrefix.size()) == kWorkerPrefix) id.remove_prefix(kWorkerPrefix.size());
  if (!id.empty() && id.front() == '+') id.remove_prefix(1);
  if (id.empty()) return std::nullopt;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(id.data(), id.data() + id.size(), v);
  if (ec != std::errc() || end != id.data() + id.size()) return std::nullopt;
  return v;
}

// Numeric worker ids first in ascending order, then the others bytewise.
bool WorkerBefore(const std::string& a, const std::string& b) {
  std::optional<int64_t> na = WorkerNumber(a);
  std::optional<int64_t> nb = WorkerNumber(b);
  if (na && nb) return *na != *nb ? *na < *nb : a < b;
  if (na || nb) return na.has_value();
  return a < b;
}

// Gives a waiting-room place back when the acquisition returns, on every path.
class PlaceGuard {
 public:
  explicit PlaceGuard(std::shared_ptr<internal::Slots> slots) : slots_(std::move(slots)) {}
  ~PlaceGuard() { slots_->Release(); }
  PlaceGuard(const PlaceGuard&) = delete;
  PlaceGuard& operator=(const PlaceGuard&) = delete;

 private:
  std::shared_ptr<internal::Slots> slots_;
};

}  // namespace

namespace internal {

Status Slots::Acquire(const Context& ctx) {
  std::unique_lock<std::mutex> lock(mu_);
  QUORVEL_RETURN_IF_ERROR(base::WaitUntil(ctx, lock, cv_, [&] { return taken_ < capacity_; }));
  ++taken_;
  return Status::Ok();
}

bool Slots::TryAcquire() {
  std::lock_guard<std::mutex> lock(mu_);
  if (taken_ >= capacity_) return false;
  ++taken_;
  return true;
}

void Slots::Release() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (taken_ > 0) --taken_;
  }
  cv_.notify_one();
}

int Slots::Taken() const {
  std::lock_guard<std::mutex> lock(mu_);
  return taken_;
}

}  // namespace internal

std::string ReasoningAdmissionMetrics::JSON() const {
  base::json::Writer w;
  w.BeginObject();
  w.Key("pending_capacity").Int(PendingCapacity);
  w.Key("pending_queued").Int(PendingQueued);
  w.Key("pending_high_watermark").Int(PendingHighWatermark);
  w.Key("pending_admitted").Uint(PendingAdmitted);
  w.Key("pending_overloaded").Uint(PendingOverloaded);
  w.Key("shared_available_per_worker").BeginArray();
  for (int free : SharedAvailablePerWorker) w.Int(free);
  w.EndArray();
  w.Key("dedicated_worker_count").Int(DedicatedWorkerCount);
  w.Key("dedicated_available_total").Int(DedicatedAvailableTotal);
  w.Key("worker_wait").Raw(WorkerWait.JSON());
  w.EndObject();
  return w.Take();
}

ReasoningLease::ReasoningLease(std::shared_ptr<internal::Slots> budget, ReasoningLeaseCheck check,
                               std::function<void()> on_release)
    : budget_(std::move(budget)), check_(std::move(check)), on_release_(std::move(on_release)) {}

ReasoningLease::~ReasoningLease() { Release(); }

void ReasoningLease::Suspend() {
  std::lock_guard<std::mutex> lock(mu_);
  if (released_ || !held_) return;
  budget_->Release();
  held_ = false;
}

Status ReasoningLease::Resume(const Context& ctx) {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    if (released_) return Error(ErrReasoningCapacity);
    if (held_) {
      lock.unlock();
      return check_(ctx);  // a re-validation only
    }
    if (!resuming_) break;
    // Another resumption acquires; wait for it to end and look again.
    QUORVEL_RETURN_IF_ERROR(base::WaitUntil(ctx, lock, resumed_, [&] { return !resuming_; }));
  }
  resuming_ = true;
  lock.unlock();
  Status result = check_(ctx);
  bool took = false;
  if (result.ok()) {
    result = budget_->Acquire(ctx);
    if (result.ok()) {
      took = true;
      result = check_(ctx);
    }
  }
  lock.lock();
  if (took && (!result.ok() || released_)) {
    budget_->Release();
    took = false;
  }
  if (result.ok() && released_) result = Error(ErrReasoningCapacity);
  held_ = took;
  resuming_ = false;
  resumed_.notify_all();
  return result;
}

void ReasoningLease::Release() {
  std::lock_guard<std::mutex> lock(mu_);
  if (released_) return;
  released_ = true;
  if (held_) budget_->Release();
  held_ = false;
  std::function<void()> hook = std::move(on_release_);
  on_release_ = nullptr;
  if (hook) hook();
}

Result<ReasoningConcurrency::Room> ReasoningConcurrency::Build(const Limits& limits,
                                                               uint64_t pending_capacity) {
  if (limits.empty() || pending_capacity < 1 || pending_capacity > kMaxPending) {
    return Error(ErrReasoningCapacity);
  }
  Room room;
  uint64_t total = 0;
  for (const auto& [worker, limit] : limits) {
    if (worker.empty() || limit < 1 || limit > kMaxWorkerLimit) return Error(ErrReasoningCapacity);
    total += limit;
    room.workers[worker] = std::make_shared<internal::Slots>(static_cast<int>(limit));
  }
  if (total > kMaxTotalLimit) return Error(ErrReasoningCapacity);
  room.pending = std::make_shared<internal::Slots>(static_cast<int>(pending_capacity));
  return room;
}

Result<std::shared_ptr<ReasoningConcurrency>> ReasoningConcurrency::New(const Limits& limits,
                                                                       uint64_t pending_capacity) {
  QUORVEL_ASSIGN_OR_RETURN(Room room, Build(limits, pending_capacity));
  std::shared_ptr<ReasoningConcurrency> limiter(new ReasoningConcurrency());
  limiter->room_ = std::move(room);
  return limiter;
}

void ReasoningConcurrency::Deactivate() {
  std::lock_guard<std::mutex> lock(mu_);
  if (active_ > 0) --active_;
}

Result<std::shared_ptr<ReasoningLease>> ReasoningConcurrency::Acquire(const Context& ctx,
                                                                      const std::string& worker,
                                                                      ReasoningLeaseCheck check) {
  return acquire(ctx, worker, std::move(check), false);
}

Result<std::shared_ptr<ReasoningLease>> ReasoningConcurrency::TryAcquire(
    const Context& ctx, const std::string& worker, ReasoningLeaseCheck check) {
  return acquire(ctx, worker, std::move(check), true);
}

Result<std::shared_ptr<ReasoningLease>> ReasoningConcurrency::acquire(const Context& ctx,
                                                                      const std::string& worker,
                                                                      ReasoningLeaseCheck check,
                                                                      bool immediate) {
  if (!check) return Error(ErrReasoningCapacity);
  std::shared_ptr<internal::Slots> slots;
  std::shared_ptr<internal::Slots> pending;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = room_.workers.find(worker);
    if (it == room_.workers.end()) return Error(ErrReasoningCapacity);
    slots = it->second;
    pending = room_.pending;
    ++active_;
  }
  // From here every failure gives the activity back.
  auto fail = [this](Error error) -> Result<std::shared_ptr<ReasoningLease>> {
    Deactivate();
    return error;
  };
  if (Status s = check(ctx); !s.ok()) return fail(s.error());
  if (immediate) {
    if (Status s = ctx.Err(); !s.ok()) return fail(s.error());
    if (!pending->TryAcquire()) {
      {
        std::lock_guard<std::mutex> lock(mu_);
        ++overloaded_;
      }
      return fail(Error(ErrReasoningOverloaded));
    }
  } else if (Status s = pending->Acquire(ctx); !s.ok()) {
    return fail(s.error());
  }
  PlaceGuard place(pending);
  const base::TimePoint start = ctx.clock().Now();
  {
    std::lock_guard<std::mutex> lock(mu_);
    ++admitted_;
    high_watermark_ = std::max(high_watermark_, pending->Taken());
  }
  if (Status s = slots->Acquire(ctx); !s.ok()) return fail(s.error());
  if (Status s = check(ctx); !s.ok()) {
    slots->Release();
    return fail(s.error());
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    wait_.Record(ctx.clock().Now() - start);
  }
  std::weak_ptr<ReasoningConcurrency> self = weak_from_this();
  return std::make_shared<ReasoningLease>(slots, std::move(check), [self] {
    if (auto limiter = self.lock()) limiter->Deactivate();
  });
}

Result<std::function<Status()>> ReasoningConcurrency::PrepareLimits(const Context& ctx,
                                                                   const Limits& limits,
                                                                   uint64_t pending_capacity) {
  if (ctx.Done()) return Error(ErrReasoningCapacity);
  QUORVEL_ASSIGN_OR_RETURN(Room room, Build(limits, pending_capacity));
  uint64_t revision = 0;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (active_ != 0) return Error(ErrReasoningCapacity);
    revision = revision_;
  }
  std::weak_ptr<ReasoningConcurrency> self = weak_from_this();
  auto prepared = std::make_shared<Room>(std::move(room));
  return std::function<Status()>([self, ctx, revision, prepared]() -> Status {
    if (Status s = ctx.Err(); !s.ok()) return s;
    auto limiter = self.lock();
    if (!limiter) return Error(ErrReasoningCapacity);
    std::lock_guard<std::mutex> lock(limiter->mu_);
    if (limiter->active_ != 0 || limiter->revision_ != revision) {
      return Error(ErrReasoningCapacity);
    }
    limiter->room_ = *prepared;
    ++limiter->revision_;
    return Status::Ok();
  });
}

ReasoningAdmissionMetrics ReasoningConcurrency::Metrics() const {
  std::lock_guard<std::mutex> lock(mu_);
  ReasoningAdmissionMetrics m;
  m.PendingCapacity = room_.pending->capacity();
  m.PendingQueued = room_.pending->Taken();
  m.PendingHighWatermark = high_watermark_;
  m.PendingAdmitted = admitted_;
  m.PendingOverloaded = overloaded_;
  m.WorkerWait = wait_.snapshot();
  std::vector<std::string> order;
  for (const auto& entry : room_.workers) order.push_back(entry.first);
  std::sort(order.begin(), order.end(), WorkerBefore);
  for (const std::string& id : order) {
    const internal::Slots& slots = *room_.workers.at(id);
    int free = slots.capacity() - slots.Taken();
    if (id.substr(0, kDedicatedPrefix.size()) == kDedicatedPrefix) {
      ++m.DedicatedWorkerCount;
      m.DedicatedAvailableTotal += free;
    } else {
      m.SharedAvailablePerWorker.push_back(free);
    }
  }
  return m;
}

std::vector<ReasoningCapacitySnapshot> ReasoningConcurrency::CapacitySnapshot() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<ReasoningCapacitySnapshot> out;
  for (const auto& [id, slots] : room_.workers) {  // the map's order is bytewise
    out.push_back({id, slots->capacity() - slots->Taken(), slots->capacity()});
  }
  return out;
}

Context withReasoningLease(const Context& ctx, std::shared_ptr<ReasoningLease> lease) {
  return base::WithValue(ctx, reasoningLeaseKey, std::move(lease));
}

std::function<Status(const Context&)> SuspendReasoning(const Context& ctx) {
  const std::shared_ptr<ReasoningLease>* lease = ctx.Value(reasoningLeaseKey);
  if (lease == nullptr || *lease == nullptr) {
    return [](const Context&) { return Status::Ok(); };
  }
  std::shared_ptr<ReasoningLease> held = *lease;
  held->Suspend();
  return [held](const Context& resume_ctx) { return held->Resume(resume_ctx); };
}

Result<ReasoningAdmission> acquireReasoningCapacity(ReasoningConcurrency* limiter,
                                                    const Context& ctx,
                                                    ReasoningLeaseCheck lease_check,
                                                    const std::string& worker) {
  if (limiter == nullptr) return ReasoningAdmission{ctx, [] {}};
  QUORVEL_ASSIGN_OR_RETURN(std::shared_ptr<ReasoningLease> lease,
                           limiter->Acquire(ctx, worker, std::move(lease_check)));
  return ReasoningAdmission{withReasoningLease(ctx, lease), [lease] { lease->Release(); }};
}

}  // namespace quorvel::runner
