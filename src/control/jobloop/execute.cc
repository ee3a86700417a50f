// One claimed job: the handler task, heartbeats and authority checks while it runs, outcome
// validation and the one settlement.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

#include "control/jobloop/engine.h"
#include "storage/corestore/stored_json.h"

namespace quorvel::jobloop {

namespace {

constexpr auto kCancellationObservation = std::chrono::seconds(30);

// The result queue of one execution: room for one outcome, so the handler task never waits.
struct OutcomeSlot {
  std::mutex mu;
  std::condition_variable cv;
  bool ready = false;  // guarded by mu
  Outcome outcome;     // guarded by mu
};

// The handler task of one execution. Destroying it cancels the handler's context and waits
// for the task, so a handler never outlives its execution on any way out.
class HandlerTask {
 public:
  HandlerTask(const base::Context& lifetime, Handler* handler, DurableJob job)
      : scope_(base::WithCancel(lifetime)) {
    thread_ = std::thread([this, handler, ctx = scope_.context(), job = std::move(job)] {
      Outcome outcome;
      try {
        outcome = handler->Execute(ctx, job);
      } catch (...) {
        outcome = Outcome{};
        outcome.Failure = "handler_panicked";
      }
      {
        std::lock_guard<std::mutex> lock(slot_.mu);
        slot_.outcome = std::move(outcome);
        slot_.ready = true;
      }
      slot_.cv.notify_all();
    });
  }
  HandlerTask(const HandlerTask&) = delete;
  HandlerTask& operator=(const HandlerTask&) = delete;
  ~HandlerTask() { Finish(); }

  const base::Context& context() const { return scope_.context(); }
  // Waits for the outcome until `ctx` ends: the context's error when it ends first.
  base::Status Wait(const base::Context& ctx) {
    std::unique_lock<std::mutex> lock(slot_.mu);
    return base::WaitUntil(ctx, lock, slot_.cv, [this] { return slot_.ready; });
  }
  // Cancels the handler's context and waits for the task to deliver; returns its outcome.
  Outcome Finish() {
    scope_.Cancel();
    if (thread_.joinable()) thread_.join();
    std::lock_guard<std::mutex> lock(slot_.mu);
    return slot_.outcome;
  }

 private:
  base::CancelScope scope_;
  OutcomeSlot slot_;
  std::thread thread_;
};

bool storedText(const std::string& text) {
  return !text.empty() && text.size() <= corestore::kStoredJSONMax &&
         corestore::sourceJSONValid(text);
}

// The engine's own failure result; `code` already holds the code rule, so it needs no
// escaping.
std::string engineFailureResult(std::string_view code) {
  std::string out = R"({"code":")";
  out.append(code);
  out.append(R"(","phase":"execution"})");
  return out;
}

bool changed(const base::Result<bool>& result) { return result.ok() && *result; }

}  // namespace

void Engine::emit(const DurableJob& job, const char* phase, std::string code) {
  events_.Post(Event{job.ID, phase, std::move(code)});
}

bool Engine::savedCancellation(const base::Context& ctx, const DurableJob& job) {
  base::Result<std::optional<DurableJob>> stored = store_->DurableJob(ctx, job.ID);
  return stored.ok() && stored->has_value() && (*stored)->State == "cancelled";
}

void Engine::observeSettlement(const base::Context& ctx, const DurableJob& job, Handler* handler) {
  auto* observer = dynamic_cast<SettlementObserver*>(handler);
  if (observer == nullptr) return;
  const DurableJob copy = job;
  bool failed = false;
  try {
    failed = !observer->AfterSettlement(ctx, copy).ok();
  } catch (...) {
    failed = true;
  }
  if (failed) emit(job, "disposition", "reconciliation_required");
}

void Engine::observeCancellation(const DurableJob& job, Handler* handler) {
  // Detached from the lifetime, so a lane can clean up a cancelled job while the engine stops.
  base::CancelScope ctx =
      base::WithTimeout(base::WithoutCancel(lifetime()), kCancellationObservation);
  if (savedCancellation(ctx, job)) observeSettlement(ctx, job, handler);
}

void Engine::failWithResult(const base::Context& ctx, const DurableJob& job, Handler* handler,
                            std::string code, std::optional<std::string> result) {
  if (!validFailure(code)) {
    code = "invalid_handler_outcome";
    result.reset();
  }
  const std::string stored = result ? *result : engineFailureResult(code);
  base::Result<bool> failed = store_->FailJobWithResult(
      ctx, job.ID, *job.LeaseOwner, *job.LeaseToken, stored, code, config_.Clock());
  if (changed(failed)) {
    observeSettlement(ctx, job, handler);
    emit(job, "terminal", std::move(code));
    return;
  }
  if (failed.ok() && savedCancellation(ctx, job)) observeSettlement(ctx, job, handler);
  emit(job, "settlement", "stale_or_refused");
}

void Engine::execute(const DurableJob& job, Handler* handler) {
  if (!job.LeaseOwner || !job.LeaseToken || handler == nullptr) {
    emit(job, "execution", "invalid_lease");
    return;
  }
  const base::Context life = lifetime();
  if (!authority_->ValidateLease(life, DurableJob(job)).ok()) {
    fail(life, job, handler, "authority_rejected");
    return;
  }

  Outcome outcome;
  {
    HandlerTask task(life, handler, job);
    // Gives the execution up: the handler is cancelled and waited for, its outcome dropped.
    auto abandon = [&](const char* code) {
      task.Finish();
      observeCancellation(job, handler);
      emit(job, "execution", code);
    };
    base::Clock& clock = life.clock();
    base::TimePoint next_tick = clock.Now() + config_.HeartbeatEvery;
    for (;;) {
      base::Status waited;
      {
        base::CancelScope tick = base::WithDeadline(life, next_tick);
        waited = task.Wait(tick);
      }
      if (waited.ok()) break;
      if (life.Done()) return abandon("owner_stopped");
      // A heartbeat slower than the interval is followed by the next at once, never by a
      // burst of missed ones.
      next_tick = std::max(next_tick + config_.HeartbeatEvery, clock.Now());
      if (!authority_->ValidateLease(task.context(), DurableJob(job)).ok()) {
        return abandon("authority_lost");
      }
      base::Result<bool> renewed =
          store_->Heartbeat(task.context(), job.ID, *job.LeaseOwner, *job.LeaseToken,
                            config_.LeaseSeconds, std::nullopt, config_.Clock());
      if (!changed(renewed)) return abandon("lease_lost");
    }
    outcome = task.Finish();
  }

  if (life.Done()) {
    emit(job, "execution", "owner_stopped");
    return;
  }
  if (!authority_->ValidateLease(life, DurableJob(job)).ok()) {
    observeCancellation(job, handler);
    emit(job, "settlement", "authority_lost");
    return;
  }

  // Validation, in this order; an invalid outcome is never settled as the handler asked.
  const Outcome& o = outcome;
  if (o.RetryAt && (o.Failure.empty() || o.Result || o.DeferUntil)) {
    return fail(life, job, handler, "invalid_handler_outcome");
  }
  if (o.ReconciliationRequired) {
    emit(job, "settlement", "reconciliation_required");
    return;
  }
  if (o.Result && !storedText(*o.Result))
    return fail(life, job, handler, "invalid_handler_outcome");
  if (o.FailureResult &&
      (o.Failure.empty() || o.Result || o.DeferUntil || !storedText(*o.FailureResult))) {
    return fail(life, job, handler, "invalid_handler_outcome");
  }
  settle(life, job, handler, outcome);
}

void Engine::settle(const base::Context& ctx, const DurableJob& job, Handler* handler,
                    const Outcome& o) {
  const std::string& owner = *job.LeaseOwner;
  const std::string& token = *job.LeaseToken;
  if (!o.Failure.empty() && o.RetryAt) {
    const std::string& reason = o.FailureResult ? *o.FailureResult : o.Failure;
    base::Result<bool> failed = store_->FailJob(ctx, job.ID, owner, token, *o.RetryAt, reason,
                                                std::nullopt, config_.Clock());
    if (changed(failed)) {
      emit(job, "terminal", "retry_wait");
    } else {
      emit(job, "settlement", "stale_or_refused");
    }
    return;
  }
  if (!o.Failure.empty()) {
    if (auto* completer = dynamic_cast<FailureCompleter*>(handler)) {
      base::Result<bool> settled =
          completer->CompleteFailure(ctx, DurableJob(job), o.Failure, o.FailureResult);
      if (changed(settled)) {
        observeSettlement(ctx, job, handler);
        emit(job, "terminal", "failed");
      } else {
        emit(job, "settlement", "stale_or_refused");
      }
      return;
    }
    return failWithResult(ctx, job, handler, o.Failure, o.FailureResult);
  }
  if (o.DeferUntil) {
    if (o.Result) return fail(ctx, job, handler, "invalid_handler_outcome");
    base::Result<bool> deferred = store_->DeferJob(ctx, job.ID, owner, token, *o.DeferUntil,
                                                   "readiness gate", config_.Clock());
    if (changed(deferred)) {
      emit(job, "terminal", "deferred");
    } else {
      emit(job, "settlement", "stale_or_refused");
    }
    return;
  }
  base::Result<bool> completed = false;
  if (o.Outbound) {
    if (!o.Result) return fail(ctx, job, handler, "invalid_handler_outcome");
    completed = store_->CompleteJobWithOutbound(ctx, job.ID, owner, token, *o.Result, o.Outbound,
                                                config_.Clock());
  } else if (auto* completer = dynamic_cast<SuccessCompleter*>(handler)) {
    completed = completer->CompleteSuccess(ctx, DurableJob(job), o.Result);
  } else {
    completed = store_->CompleteJob(ctx, job.ID, owner, token, o.Result, config_.Clock());
  }
  if (changed(completed)) {
    observeSettlement(ctx, job, handler);
    emit(job, "terminal", "succeeded");
    return;
  }
  if (completed.ok() && savedCancellation(ctx, job)) observeSettlement(ctx, job, handler);
  emit(job, "settlement", "stale_or_refused");
}

}  // namespace quorvel::jobloop
