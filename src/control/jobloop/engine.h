// The durable job engine: every lane of the control service that runs durable jobs is one
// `Engine`. It claims due jobs of its kinds from the core store under a lease, runs each
// claimed job through the lane's `Handler` on a task of its own while a worker keeps the
// lease alive and re-checks the lane's `Authority`, and settles the job exactly once from
// the handler's `Outcome`. While idle it can pause its claims and change its worker count.
//
// The engine knows nothing of what a job means. The lane supplies the `Authority` (which may
// also be a `JobClaimer` with its own claim query) and a map from job kind to `Handler`;
// a handler may also be a `SuccessCompleter`, `FailureCompleter` or `SettlementObserver`.
// Every callee gets its own copy of the job; what it changes never reaches the engine, which
// settles with the lease owner and token of the job as claimed.
//
// Lifecycle: built (`New`, `NewDelivery`), `Start` once, then at will `PauseClaims`,
// `PrepareWorkers` and their resume and commit functions, then `Stop`. An engine never
// restarts. Destroying a started engine ends its lifetime and waits until it has stopped.
//
// Tasks: one a worker slot, one watcher, and one handler task per executing job. All public
// calls are thread-safe. Locks: the one-slot claim gate is taken before `mu_`, never while
// `mu_` is held; no lock is held across a claim, a store call or a handler.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "storage/corestore/jobs.h"
#include "storage/corestore/store.h"

namespace quorvel::jobloop {

// "invalid Control job executor configuration": every refusal of the engine.
extern const base::Sentinel ErrConfiguration;

using corestore::DurableJob;

inline constexpr int64_t kMaxWorkers = 256;
inline constexpr int64_t kMaxLeaseSeconds = 86400;
inline constexpr size_t kEventCapacity = 64;

// Given by the lane and read once at construction.
struct Config {
  std::string Owner;                  // lease owner of every claim; not blank
  int64_t Workers = 0;                // 1 to 256
  int64_t LeaseSeconds = 0;           // 1 to 86,400
  base::Duration HeartbeatEvery{};    // above zero and below LeaseSeconds
  base::Duration IdlePoll{};          // above zero
  std::function<base::Time()> Clock;  // the system clock when absent
};

// One step of the engine, for whoever reads the queue. `JobID` is empty in claim events.
struct Event {
  std::string JobID;
  std::string Phase;
  std::string Code;
  bool operator==(const Event&) const = default;
};

// What a handler returns for one job; validated by the engine before it settles anything.
struct Outcome {
  std::optional<base::Time> RetryAt;         // with Failure: due again at this time
  bool ReconciliationRequired = false;       // leave the job alone for the lane's recovery
  std::optional<std::string> Result;         // stored JSON of a success
  std::optional<DurableJob> Outbound;        // follow-up job stored with the success
  std::string Failure;                       // failure code; empty is no failure
  std::optional<std::string> FailureResult;  // stored JSON kept with a failure
  std::optional<base::Time> DeferUntil;      // not ready: back until then, attempt given back
};

// Decides whether a leased job may start, go on or be settled. Called before execution, at
// every heartbeat and after the handler returned, each time with a fresh copy of the job.
class Authority {
 public:
  virtual ~Authority() = default;
  virtual base::Status ValidateLease(const base::Context& ctx, const DurableJob& job) = 0;
};

// Optionally offered by the `Authority`: replaces the store's `LeaseDueJob` for every claim,
// with the same arguments; none when nothing is due.
class JobClaimer {
 public:
  virtual ~JobClaimer() = default;
  virtual base::Result<std::optional<DurableJob>> ClaimJob(const base::Context& ctx, base::Time now,
                                                           std::string_view kind,
                                                           std::string_view owner,
                                                           int64_t lease_seconds) = 0;
};

// Runs one claimed job. Its context ends when the execution is given up (authority or lease
// lost, engine stopping); a handler that ignores that holds its worker.
class Handler {
 public:
  virtual ~Handler() = default;
  virtual Outcome Execute(const base::Context& ctx, const DurableJob& job) = 0;
};

// Optional: replaces the store's `CompleteJob` for a success without `Outbound`. True when
// it changed the job; false or an error counts as refused.
class SuccessCompleter {
 public:
  virtual ~SuccessCompleter() = default;
  virtual base::Result<bool> CompleteSuccess(const base::Context& ctx, const DurableJob& job,
                                             const std::optional<std::string>& result) = 0;
};

// Optional: replaces the engine's own terminal failure for a failure without `RetryAt`. The
// code is passed as the handler returned it.
class FailureCompleter {
 public:
  virtual ~FailureCompleter() = default;
  virtual base::Result<bool> CompleteFailure(const base::Context& ctx, const DurableJob& job,
                                             std::string_view code,
                                             const std::optional<std::string>& result) = 0;
};

// Optional: called after a success, after a terminal failure, and whenever the engine finds
// the job cancelled after a refused settlement or an abandoned execution; never after a
// retry or a deferral. An error (or a throw) is reported as a disposition event; the
// settlement stands.
class SettlementObserver {
 public:
  virtual ~SettlementObserver() = default;
  virtual base::Status AfterSettlement(const base::Context& ctx, const DurableJob& job) = 0;
};

// The receiving side of an engine's event queue: room for 64 events; a post to a full queue
// is dropped, so no worker ever waits on a reader. Closed once the engine has stopped.
// Thread-safe.
class EventQueue {
 public:
  // The next event; none once the queue is closed and empty; the context's error when it
  // ends first.
  base::Result<std::optional<Event>> Receive(const base::Context& ctx);
  // The next event if one waits.
  std::optional<Event> TryReceive();

 private:
  friend class Engine;
  void Post(Event event);
  void Close();

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Event> events_;  // guarded by mu_
  bool closed_ = false;       // guarded by mu_
};

// Handlers by claim key. The handlers are not owned and must outlive the engine.
using HandlerMap = std::map<std::string, Handler*, std::less<>>;

class Engine {
 public:
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;
  ~Engine();

  // Starts the workers under a lifetime that ends with `parent` or `Stop`. `ErrConfiguration`
  // for a second call, also after `Stop`.
  base::Status Start(const base::Context& parent);
  // Ends the lifetime and waits for the engine to stop: no error once stopped (at once for a
  // stopped engine); the context's error when it ends first, while the engine goes on
  // stopping. `ErrConfiguration` for an engine never started.
  base::Status Stop(const base::Context& ctx);
  EventQueue& Events() { return events_; }

  // Pauses claims once no claim is under way. Returns the resume function, which acts at
  // most once and never ends a later pause. `ErrConfiguration` before `Start`, while paused
  // or after the engine stopped; the context's error when it ends while waiting.
  base::Result<std::function<void()>> PauseClaims(const base::Context& ctx);
  // Started, claims paused and no claimed job executing.
  bool IdlePaused() const;
  // No claimed job executing (also before `Start`).
  bool NoActiveJobs() const;
  // Prepares a worker count of 1 to 256 on a paused, idle, running engine. The commit
  // function applies it if the same pause is still in force, the engine is still idle and no
  // other change was committed since, else `ErrConfiguration`; the context's error when
  // `ctx` ended. Growing starts workers only for slots that never ran; shrinking leaves the
  // higher slots idle. The commit must not be called after the engine is destroyed.
  base::Result<std::function<base::Status()>> PrepareWorkers(const base::Context& ctx,
                                                             int64_t workers);

 private:
  friend base::Result<std::unique_ptr<Engine>> newEngine(corestore::Store*, Authority*,
                                                         const HandlerMap&, Config, bool);
  friend base::Result<std::unique_ptr<Engine>> NewDelivery(corestore::Store*, Authority*, Handler*,
                                                           Config);
  Engine(corestore::Store* store, Authority* authority, HandlerMap handlers,
         std::vector<std::string> kinds, Config config);

  struct Snapshot {  // what `PrepareWorkers` noted
    uint64_t pause = 0;
    uint64_t capacity = 0;
  };

  // ---- workers (engine.cc) ----
  void startWorkerLocked(int64_t slot);  // REQUIRES: mu_
  void workerLoop(int64_t slot);
  void watch();
  // Takes the claim gate for slot `slot`; false when refused.
  bool claimAccess(int64_t slot);
  void releaseGate();
  base::Status acquireGate(const base::Context& ctx);
  base::Result<std::optional<DurableJob>> claim(std::string_view kind);
  bool validLocked() const;  // REQUIRES: mu_; paused and idle (lifetime checked by caller)
  base::Context lifetime() const;

  // ---- execution and settlement (execute.cc) ----
  void execute(const DurableJob& job, Handler* handler);
  void settle(const base::Context& ctx, const DurableJob& job, Handler* handler,
              const Outcome& outcome);
  void failWithResult(const base::Context& ctx, const DurableJob& job, Handler* handler,
                      std::string code, std::optional<std::string> result);
  void fail(const base::Context& ctx, const DurableJob& job, Handler* handler, std::string code) {
    failWithResult(ctx, job, handler, std::move(code), std::nullopt);
  }
  void observeSettlement(const base::Context& ctx, const DurableJob& job, Handler* handler);
  void observeCancellation(const DurableJob& job, Handler* handler);
  bool savedCancellation(const base::Context& ctx, const DurableJob& job);
  void emit(const DurableJob& job, const char* phase, std::string code);

  corestore::Store* const store_;
  Authority* const authority_;
  JobClaimer* const claimer_;  // the authority's own claim, or null
  const HandlerMap handlers_;
  std::vector<std::string> kinds_;  // claim keys, bytewise ascending; fixed once built
  const Config config_;
  EventQueue events_;

  // The claim gate: one slot, taken before mu_.
  std::mutex gate_mu_;
  std::condition_variable gate_cv_;
  bool gate_held_ = false;  // guarded by gate_mu_

  mutable std::mutex mu_;
  bool started_ = false;                         // guarded by mu_
  bool claims_paused_ = false;                   // guarded by mu_
  uint64_t pause_sequence_ = 0;                  // guarded by mu_
  int64_t active_jobs_ = 0;                      // guarded by mu_
  std::unique_ptr<base::CancelScope> lifetime_;  // guarded by mu_; set once by Start
  int64_t worker_slots_ = 0;                     // guarded by mu_
  int64_t worker_limit_ = 0;                     // guarded by mu_
  uint64_t capacity_revision_ = 0;               // guarded by mu_
  bool stopping_ = false;                        // guarded by mu_
  int64_t jobs_ = 0;                             // guarded by mu_; workers + the start
  std::vector<std::thread> workers_;             // guarded by mu_
  std::condition_variable jobs_cv_;              // jobs_ reached zero

  std::thread watcher_;  // set by Start, joined by the destructor
  std::mutex done_mu_;
  std::condition_variable done_cv_;
  bool done_ = false;  // guarded by done_mu_
};

// The general constructor. `ErrConfiguration` unless the store and authority are present,
// the `Config` holds its rules and the map is not empty with no empty key, no absent
// handler and none of the keys "conversation", "social" and "delivery".
base::Result<std::unique_ptr<Engine>> New(corestore::Store* store, Authority* authority,
                                          const HandlerMap& handlers, Config config);
// The delivery lane's constructor: `handler` runs the kinds "delivery", "reaction_cleanup",
// "outbound_text" and "outbound_file", claimed together with the one key "delivery".
base::Result<std::unique_ptr<Engine>> NewDelivery(corestore::Store* store, Authority* authority,
                                                  Handler* handler, Config config);

// A failure code the engine settles itself: 1 to 128 bytes of "a"-"z", "0"-"9" and "_".
bool validFailure(std::string_view code);

}  // namespace quorvel::jobloop
