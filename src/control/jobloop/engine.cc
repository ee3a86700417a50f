#include "control/jobloop/engine.h"

#include <algorithm>
#include <utility>

namespace quorvel::jobloop {

const base::Sentinel ErrConfiguration("invalid Control job executor configuration");

namespace {

const char* const kDeliveryKinds[] = {"delivery", "reaction_cleanup", "outbound_text",
                                      "outbound_file"};

bool blank(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  });
}

base::Time systemNow() { return base::Time::FromWall(base::Clock::Real().WallNow()); }

}  // namespace

// ---- the event queue ----

base::Result<std::optional<Event>> EventQueue::Receive(const base::Context& ctx) {
  std::unique_lock<std::mutex> lock(mu_);
  QUORVEL_RETURN_IF_ERROR(
      base::WaitUntil(ctx, lock, cv_, [this] { return !events_.empty() || closed_; }));
  if (events_.empty()) return std::optional<Event>();
  Event event = std::move(events_.front());
  events_.pop_front();
  return std::optional<Event>(std::move(event));
}

std::optional<Event> EventQueue::TryReceive() {
  std::lock_guard<std::mutex> lock(mu_);
  if (events_.empty()) return std::nullopt;
  Event event = std::move(events_.front());
  events_.pop_front();
  return event;
}

void EventQueue::Post(Event event) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_ || events_.size() >= kEventCapacity) return;
    events_.push_back(std::move(event));
  }
  cv_.notify_one();
}

void EventQueue::Close() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

// ---- construction ----

bool validFailure(std::string_view code) {
  if (code.empty() || code.size() > 128) return false;
  return std::all_of(code.begin(), code.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
  });
}

base::Result<std::unique_ptr<Engine>> newEngine(corestore::Store* store, Authority* authority,
                                                const HandlerMap& handlers, Config config,
                                                bool delivery) {
  const bool valid_config = store != nullptr && authority != nullptr && !blank(config.Owner) &&
                            config.Workers >= 1 && config.Workers <= kMaxWorkers &&
                            config.LeaseSeconds >= 1 && config.LeaseSeconds <= kMaxLeaseSeconds &&
                            config.HeartbeatEvery > base::Duration::zero() &&
                            config.HeartbeatEvery < std::chrono::seconds(config.LeaseSeconds) &&
                            config.IdlePoll > base::Duration::zero() && !handlers.empty();
  if (!valid_config) return ErrConfiguration;
  HandlerMap own;
  std::vector<std::string> kinds;
  for (const auto& [kind, handler] : handlers) {
    if (kind.empty() || handler == nullptr || kind == "conversation" || kind == "social" ||
        (kind == "delivery" && !delivery)) {
      return ErrConfiguration;
    }
    own.emplace(kind, handler);
    kinds.push_back(kind);
  }
  // std::map already orders its keys bytewise (std::string compares as unsigned bytes).
  std::sort(kinds.begin(), kinds.end());
  if (!config.Clock) config.Clock = systemNow;
  return std::unique_ptr<Engine>(
      new Engine(store, authority, std::move(own), std::move(kinds), std::move(config)));
}

base::Result<std::unique_ptr<Engine>> New(corestore::Store* store, Authority* authority,
                                          const HandlerMap& handlers, Config config) {
  return newEngine(store, authority, handlers, std::move(config), false);
}

base::Result<std::unique_ptr<Engine>> NewDelivery(corestore::Store* store, Authority* authority,
                                                  Handler* handler, Config config) {
  HandlerMap handlers;
  for (const char* kind : kDeliveryKinds) handlers.emplace(kind, handler);
  QUORVEL_ASSIGN_OR_RETURN(std::unique_ptr<Engine> engine,
                           newEngine(store, authority, handlers, std::move(config), true));
  // One claim of the whole delivery group per pass; the map covers every kind it returns.
  engine->kinds_ = {"delivery"};
  return engine;
}

Engine::Engine(corestore::Store* store, Authority* authority, HandlerMap handlers,
               std::vector<std::string> kinds, Config config)
    : store_(store),
      authority_(authority),
      claimer_(dynamic_cast<JobClaimer*>(authority)),
      handlers_(std::move(handlers)),
      kinds_(std::move(kinds)),
      config_(std::move(config)) {}

Engine::~Engine() {
  base::CancelScope* lifetime = nullptr;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!started_) return;
    lifetime = lifetime_.get();
  }
  lifetime->Cancel();
  if (watcher_.joinable()) watcher_.join();
}

base::Context Engine::lifetime() const {
  std::lock_guard<std::mutex> lock(mu_);
  return lifetime_->context();
}

// ---- start and stop ----

base::Status Engine::Start(const base::Context& parent) {
  std::lock_guard<std::mutex> lock(mu_);
  if (started_) return ErrConfiguration;
  started_ = true;
  lifetime_ = std::make_unique<base::CancelScope>(base::WithCancel(parent));
  worker_limit_ = config_.Workers;
  jobs_ = 1;  // the start itself, until the lifetime ends
  for (int64_t slot = 0; slot < config_.Workers; ++slot) startWorkerLocked(slot);
  watcher_ = std::thread([this] { watch(); });
  return base::Status();
}

void Engine::startWorkerLocked(int64_t slot) {
  ++jobs_;
  worker_slots_ = slot + 1;
  workers_.emplace_back([this, slot] {
    workerLoop(slot);
    std::lock_guard<std::mutex> lock(mu_);
    if (--jobs_ == 0) jobs_cv_.notify_all();
  });
}

void Engine::watch() {
  const base::Context life = lifetime();
  {
    std::mutex wait_mu;
    std::condition_variable never;
    std::unique_lock<std::mutex> wait_lock(wait_mu);
    base::WaitUntil(life, wait_lock, never, [] { return false; }).IgnoreError();
  }
  std::vector<std::thread> workers;
  {
    std::unique_lock<std::mutex> lock(mu_);
    stopping_ = true;
    if (--jobs_ != 0) jobs_cv_.wait(lock, [this] { return jobs_ == 0; });
    workers.swap(workers_);
  }
  for (std::thread& worker : workers) worker.join();
  events_.Close();
  {
    std::lock_guard<std::mutex> lock(done_mu_);
    done_ = true;
  }
  done_cv_.notify_all();
}

base::Status Engine::Stop(const base::Context& ctx) {
  base::CancelScope* lifetime = nullptr;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!started_) return ErrConfiguration;
    lifetime = lifetime_.get();  // set once by Start and kept until the engine is destroyed
  }
  // Ended outside mu_: ending a context runs the hooks of its waiters on this thread.
  lifetime->Cancel();
  std::unique_lock<std::mutex> lock(done_mu_);
  return base::WaitUntil(ctx, lock, done_cv_, [this] { return done_; });
}

// ---- the claim gate ----

base::Status Engine::acquireGate(const base::Context& ctx) {
  std::unique_lock<std::mutex> lock(gate_mu_);
  QUORVEL_RETURN_IF_ERROR(base::WaitUntil(ctx, lock, gate_cv_, [this] { return !gate_held_; }));
  gate_held_ = true;
  return base::Status();
}

void Engine::releaseGate() {
  {
    std::lock_guard<std::mutex> lock(gate_mu_);
    gate_held_ = false;
  }
  gate_cv_.notify_one();
}

bool Engine::claimAccess(int64_t slot) {
  if (!acquireGate(lifetime()).ok()) return false;
  bool refused;
  {
    std::lock_guard<std::mutex> lock(mu_);
    refused = claims_paused_ || slot >= worker_limit_;
  }
  if (refused) releaseGate();
  return !refused;
}

base::Result<std::optional<DurableJob>> Engine::claim(std::string_view kind) {
  const base::Context life = lifetime();
  const base::Time now = config_.Clock();
  if (claimer_ != nullptr) {
    return claimer_->ClaimJob(life, now, kind, config_.Owner, config_.LeaseSeconds);
  }
  return store_->LeaseDueJob(life, now, std::string(kind), config_.Owner, config_.LeaseSeconds);
}

// ---- the worker loop ----

void Engine::workerLoop(int64_t slot) {
  const base::Context life = lifetime();
  while (!life.Done()) {
    // Taken before any claim, so a change committed while this pass scans wakes the wait
    // below instead of being missed.
    std::shared_ptr<const corestore::JobChangeChannel> changed = store_->JobChanges().second;
    bool claimed = false;
    for (const std::string& kind : kinds_) {
      if (life.Done()) return;
      if (!claimAccess(slot)) {
        if (life.Done()) return;
        continue;
      }
      base::Result<std::optional<DurableJob>> job = claim(kind);
      if (job.ok() && job->has_value()) {
        std::lock_guard<std::mutex> lock(mu_);
        ++active_jobs_;
      }
      releaseGate();
      if (!job.ok()) {
        if (life.Done()) return;
        events_.Post(Event{"", "claim", "claim_refused"});
        continue;
      }
      if (!job->has_value()) continue;
      const DurableJob& leased = **job;
      auto handler = handlers_.find(leased.Kind);
      execute(leased, handler == handlers_.end() ? nullptr : handler->second);
      {
        std::lock_guard<std::mutex> lock(mu_);
        --active_jobs_;
      }
      if (life.Done()) return;
      claimed = true;
    }
    if (claimed) continue;
    // Idle: the first of the idle poll, a job change and the end of the lifetime.
    base::CancelScope idle = base::WithTimeout(life, config_.IdlePoll);
    changed->Wait(idle).IgnoreError();
  }
}

// ---- pausing and resizing ----

base::Result<std::function<void()>> Engine::PauseClaims(const base::Context& ctx) {
  QUORVEL_RETURN_IF_ERROR(acquireGate(ctx));
  if (base::Status ended = ctx.Err(); !ended.ok()) {
    releaseGate();
    return std::move(ended).error();
  }
  bool stopped;
  {
    std::lock_guard<std::mutex> lock(done_mu_);
    stopped = done_;
  }
  uint64_t sequence = 0;
  bool refused;
  {
    std::lock_guard<std::mutex> lock(mu_);
    refused = !started_ || claims_paused_ || stopped;
    if (!refused) {
      sequence = ++pause_sequence_;
      claims_paused_ = true;
    }
  }
  releaseGate();
  if (refused) return ErrConfiguration;
  auto once = std::make_shared<std::once_flag>();
  return std::function<void()>([this, once, sequence] {
    std::call_once(*once, [this, sequence] {
      std::lock_guard<std::mutex> lock(mu_);
      if (pause_sequence_ == sequence) claims_paused_ = false;
    });
  });
}

bool Engine::IdlePaused() const {
  std::lock_guard<std::mutex> lock(mu_);
  return started_ && claims_paused_ && active_jobs_ == 0;
}

bool Engine::NoActiveJobs() const {
  std::lock_guard<std::mutex> lock(mu_);
  return active_jobs_ == 0;
}

bool Engine::validLocked() const {
  return started_ && claims_paused_ && active_jobs_ == 0 && !stopping_ && lifetime_ != nullptr;
}

base::Result<std::function<base::Status()>> Engine::PrepareWorkers(const base::Context& ctx,
                                                                   int64_t workers) {
  if (workers < 1 || workers > kMaxWorkers) return ErrConfiguration;
  // The lifetime is read outside mu_: reading a context may run the hooks of its waiters.
  bool started;
  {
    std::lock_guard<std::mutex> lock(mu_);
    started = started_;
  }
  if (!started || lifetime().Done() || ctx.Done()) return ErrConfiguration;
  Snapshot noted;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!validLocked()) return ErrConfiguration;
    noted = Snapshot{pause_sequence_, capacity_revision_};
  }
  base::Context prepared = ctx;
  return std::function<base::Status()>([this, prepared, noted, workers]() -> base::Status {
    if (base::Status ended = prepared.Err(); !ended.ok()) return ended;
    if (lifetime().Done()) return ErrConfiguration;
    std::lock_guard<std::mutex> lock(mu_);
    if (!validLocked() || pause_sequence_ != noted.pause || capacity_revision_ != noted.capacity) {
      return ErrConfiguration;
    }
    worker_limit_ = workers;
    ++capacity_revision_;
    // Workers of new slots start now and claim once the pause is resumed.
    for (int64_t slot = worker_slots_; slot < workers; ++slot) startWorkerLocked(slot);
    return base::Status();
  });
}

}  // namespace quorvel::jobloop
