// The reasoning capacity limiter: how many model runs proceed at once on each reasoning
// worker of the control service, and how many callers may wait for a worker at once.
//
// Work that runs a model takes a lease on its worker before it starts and releases it on
// every way out. A wait on a person or on another agent suspends the lease (its slot serves
// other work meanwhile) and resumes it afterwards. Callers wait first for a place in the
// shared waiting room, then for a slot of their worker; both waits end with the caller's
// context. The lease check, run before and after the slot wait and on every resumption,
// re-validates that the caller still owns the work the lease serves.
//
// Limits change only through a prepared and committed change while no lease or
// acquisition is outstanding.
//
// Thread-safe. Lock order: a lease's mutex before the limiter's; the semaphores' own locks
// are innermost; no lock of this file is held while a check runs or a caller waits.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "latencymetrics/histogram.h"

namespace quorvel::runner {

// "reasoning capacity or owned lease unavailable": no limiter, an unknown worker, invalid
// limits, a refused limit change, a released lease.
extern const base::Sentinel ErrReasoningCapacity;
// "reasoning pending queue is full; retry after durable work advances": `TryAcquire` found
// the waiting room full.
extern const base::Sentinel ErrReasoningOverloaded;

// Re-validates that the caller still owns the work a lease serves.
using ReasoningLeaseCheck = std::function<base::Status(const base::Context&)>;

// The limiter's health payload.
struct ReasoningAdmissionMetrics {
  int PendingCapacity = 0;
  int PendingQueued = 0;
  int PendingHighWatermark = 0;
  uint64_t PendingAdmitted = 0;
  uint64_t PendingOverloaded = 0;
  std::vector<int> SharedAvailablePerWorker;  // numeric worker order; never null in JSON
  int DedicatedWorkerCount = 0;               // workers "reasoning-agent-..."
  int DedicatedAvailableTotal = 0;
  latencymetrics::Snapshot WorkerWait;

  // {"pending_capacity", "pending_queued", "pending_high_watermark", "pending_admitted",
  // "pending_overloaded", "shared_available_per_worker", "dedicated_worker_count",
  // "dedicated_available_total", "worker_wait"}
  std::string JSON() const;
};

// One worker's capacity.
struct ReasoningCapacitySnapshot {
  std::string WorkerID;
  int Available = 0;
  int Total = 0;
};

namespace internal {

// A counting semaphore whose waits end with a context.
class Slots {
 public:
  explicit Slots(int capacity) : capacity_(capacity) {}
  // Waits for a slot; the context's error when it ends first (no slot kept).
  base::Status Acquire(const base::Context& ctx);
  bool TryAcquire();
  void Release();
  int Taken() const;
  int capacity() const { return capacity_; }

 private:
  const int capacity_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  int taken_ = 0;
};

}  // namespace internal

// One caller's hold on one worker slot: held, suspended, resuming or released (for good).
// Thread-safe.
class ReasoningLease {
 public:
  ReasoningLease(std::shared_ptr<internal::Slots> budget, ReasoningLeaseCheck check,
                 std::function<void()> on_release);
  ~ReasoningLease();  // releases
  ReasoningLease(const ReasoningLease&) = delete;
  ReasoningLease& operator=(const ReasoningLease&) = delete;

  // Gives the slot back while the lease is held; otherwise nothing.
  void Suspend();
  // Makes the lease held again: a held lease only re-runs the check; otherwise the check,
  // a slot wait and the check again. Only one resumption acquires at a time; others wait
  // for it and look again. ErrReasoningCapacity for a released lease (also when the release
  // came during this resumption); the check's error; the context's error.
  base::Status Resume(const base::Context& ctx);
  // Gives the slot back if held and runs the release hook once; later calls do nothing.
  void Release();

 private:
  std::shared_ptr<internal::Slots> budget_;
  ReasoningLeaseCheck check_;
  std::mutex mu_;
  std::condition_variable resumed_;
  bool held_ = true;        // guarded by mu_
  bool released_ = false;   // guarded by mu_
  bool resuming_ = false;   // guarded by mu_
  std::function<void()> on_release_;  // guarded by mu_; emptied once run
};

class ReasoningConcurrency : public std::enable_shared_from_this<ReasoningConcurrency> {
 public:
  using Limits = std::map<std::string, uint64_t>;

  // ErrReasoningCapacity unless `limits` is not empty, every worker id is non-empty with a
  // limit of 1..128, the limits sum to at most 128 and `pending_capacity` is 1..256.
  static base::Result<std::shared_ptr<ReasoningConcurrency>> New(const Limits& limits,
                                                                 uint64_t pending_capacity);

  // Waits for a waiting-room place, then for a slot of `worker`, running `check` before and
  // after. ErrReasoningCapacity for an absent check or a worker not in the limits (at once);
  // the check's error; the context's error. Nothing is kept on failure.
  base::Result<std::shared_ptr<ReasoningLease>> Acquire(const base::Context& ctx,
                                                        const std::string& worker,
                                                        ReasoningLeaseCheck check);
  // As `Acquire`, but a full waiting room gives ErrReasoningOverloaded at once.
  base::Result<std::shared_ptr<ReasoningLease>> TryAcquire(const base::Context& ctx,
                                                           const std::string& worker,
                                                           ReasoningLeaseCheck check);

  // Validates new limits and returns their commit, which applies them only while no lease
  // or acquisition is outstanding and no other change was applied since. ErrReasoningCapacity
  // for a done `ctx`, invalid limits or outstanding leases; the commit returns `ctx`'s error
  // once it is done, or ErrReasoningCapacity. Counters and the wait histogram carry over.
  base::Result<std::function<base::Status()>> PrepareLimits(const base::Context& ctx,
                                                            const Limits& limits,
                                                            uint64_t pending_capacity);

  ReasoningAdmissionMetrics Metrics() const;
  // One entry per worker, by worker id.
  std::vector<ReasoningCapacitySnapshot> CapacitySnapshot() const;

 private:
  struct Room {
    std::map<std::string, std::shared_ptr<internal::Slots>> workers;
    std::shared_ptr<internal::Slots> pending;
  };
  ReasoningConcurrency() = default;
  static base::Result<Room> Build(const Limits& limits, uint64_t pending_capacity);
  base::Result<std::shared_ptr<ReasoningLease>> acquire(const base::Context& ctx,
                                                        const std::string& worker,
                                                        ReasoningLeaseCheck check,
                                                        bool immediate);
  void Deactivate();

  mutable std::mutex mu_;
  Room room_;                  // guarded by mu_
  uint64_t active_ = 0;        // guarded by mu_
  uint64_t revision_ = 0;      // guarded by mu_
  uint64_t admitted_ = 0;      // guarded by mu_
  uint64_t overloaded_ = 0;    // guarded by mu_
  int high_watermark_ = 0;     // guarded by mu_
  latencymetrics::Histogram wait_;  // guarded by mu_
};

// `withReasoningLease`: a context that carries `lease` for `SuspendReasoning`.
base::Context withReasoningLease(const base::Context& ctx, std::shared_ptr<ReasoningLease> lease);

// Suspends the lease `ctx` carries and returns its `Resume`; without a lease, a resume
// that does nothing and succeeds. Call the result after every wait on a person or another
// agent.
std::function<base::Status(const base::Context&)> SuspendReasoning(const base::Context& ctx);

// What a conversation turn runs under: the context carrying its lease and the release to
// run when the job ends.
struct ReasoningAdmission {
  base::Context context;
  std::function<void()> release;
};

// `acquireReasoningCapacity` of the conversation runtime, given the runtime's limiter: with
// no limiter, `ctx` unchanged and a release that does nothing; otherwise a blocking
// `Acquire` on `worker` with `lease_check`, its error, or the lease's context and release.
base::Result<ReasoningAdmission> acquireReasoningCapacity(ReasoningConcurrency* limiter,
                                                          const base::Context& ctx,
                                                          ReasoningLeaseCheck lease_check,
                                                          const std::string& worker);

}  // namespace quorvel::runner
