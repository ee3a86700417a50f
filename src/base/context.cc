#include "base/context.h"

#include <atomic>
#include <unordered_map>
#include <vector>

namespace quorvel::base {

const Sentinel ErrCanceled("context canceled");
const Sentinel ErrDeadlineExceeded("context deadline exceeded");

namespace internal {

struct HookState {
  std::function<void()> fn;
  // 0 pending, 1 running, 2 finished, 3 stopped
  std::atomic<int> state{0};
  std::mutex mu;
  std::condition_variable finished;

  // Runs the hook unless it was stopped.
  void Fire() {
    int expected = 0;
    if (!state.compare_exchange_strong(expected, 1)) return;
    fn();
    fn = nullptr;
    std::lock_guard<std::mutex> lock(mu);
    state.store(2);
    finished.notify_all();
  }
};

struct ContextState : std::enable_shared_from_this<ContextState> {
  std::shared_ptr<ContextState> parent;
  Clock* clock = nullptr;
  std::optional<TimePoint> deadline;  // effective (earliest of the chain)
  bool cancellable = false;           // false for background and value-only contexts
  bool detached = false;              // ends of the ancestors do not reach past this one

  const void* value_key = nullptr;
  std::shared_ptr<const void> value;

  std::mutex mu;
  const Sentinel* err = nullptr;  // set once when ended
  uint64_t next_hook = 1;
  std::unordered_map<uint64_t, std::shared_ptr<HookState>> hooks;
  std::shared_ptr<HookState> parent_hook;  // our registration with the nearest cancellable
  std::shared_ptr<ContextState> parent_hook_owner;
  std::optional<uint64_t> timer;

  // The nearest ancestor (or self) that can end.
  ContextState* Cancellable() {
    ContextState* s = this;
    while (s != nullptr && !s->cancellable) {
      if (s->detached) return nullptr;
      s = s->parent.get();
    }
    return s;
  }

  void End(const Sentinel& why) {
    std::vector<std::shared_ptr<HookState>> fire;
    std::shared_ptr<HookState> parent_reg;
    std::shared_ptr<ContextState> parent_owner;
    std::optional<uint64_t> timer_id;
    {
      std::lock_guard<std::mutex> lock(mu);
      if (err != nullptr) return;
      err = &why;
      fire.reserve(hooks.size());
      for (auto& [id, hook] : hooks) fire.push_back(std::move(hook));
      hooks.clear();
      parent_reg = std::move(parent_hook);
      parent_owner = std::move(parent_hook_owner);
      timer_id = timer;
      timer.reset();
    }
    if (timer_id) clock->Unschedule(*timer_id);
    if (parent_reg && parent_owner) parent_owner->Remove(parent_reg);
    for (auto& hook : fire) hook->Fire();
  }

  // Registers a hook; fires it at once (returns null) when already ended.
  std::shared_ptr<HookState> Add(std::function<void()> fn) {
    auto hook = std::make_shared<HookState>();
    hook->fn = std::move(fn);
    {
      std::lock_guard<std::mutex> lock(mu);
      if (err == nullptr) {
        hooks.emplace(next_hook++, hook);
        return hook;
      }
    }
    hook->Fire();
    return hook;
  }

  void Remove(const std::shared_ptr<HookState>& hook) {
    std::lock_guard<std::mutex> lock(mu);
    for (auto it = hooks.begin(); it != hooks.end(); ++it) {
      if (it->second == hook) {
        hooks.erase(it);
        return;
      }
    }
  }

  const Sentinel* Ended() {
    ContextState* s = Cancellable();
    if (s == nullptr) return nullptr;
    {
      std::lock_guard<std::mutex> lock(s->mu);
      if (s->err != nullptr) return s->err;
    }
    if (s->deadline && s->clock->Now() >= *s->deadline) {
      s->End(ErrDeadlineExceeded);
      std::lock_guard<std::mutex> lock(s->mu);
      return s->err;
    }
    return nullptr;
  }
};

}  // namespace internal

using internal::ContextState;
using internal::HookState;

namespace {

std::shared_ptr<ContextState> NewChild(const std::shared_ptr<ContextState>& parent) {
  auto s = std::make_shared<ContextState>();
  s->parent = parent;
  s->clock = parent->clock;
  s->deadline = parent->deadline;
  return s;
}

// Makes `child` end when its nearest cancellable ancestor ends.
void LinkToParent(const std::shared_ptr<ContextState>& child) {
  ContextState* ancestor = child->parent ? child->parent->Cancellable() : nullptr;
  if (ancestor == nullptr) return;
  std::shared_ptr<ContextState> owner = ancestor->shared_from_this();
  std::weak_ptr<ContextState> weak = child;
  auto hook = std::make_shared<HookState>();
  hook->fn = [weak, owner_weak = std::weak_ptr<ContextState>(owner)] {
    auto c = weak.lock();
    auto o = owner_weak.lock();
    if (!c || !o) return;
    const Sentinel* why;
    {
      std::lock_guard<std::mutex> lock(o->mu);
      why = o->err;
    }
    c->End(why != nullptr ? *why : ErrCanceled);
  };
  bool ended = false;
  {
    std::lock_guard<std::mutex> lock(owner->mu);
    if (owner->err != nullptr) {
      ended = true;
    } else {
      owner->hooks.emplace(owner->next_hook++, hook);
    }
  }
  if (ended) {
    hook->Fire();
    return;
  }
  std::lock_guard<std::mutex> lock(child->mu);
  child->parent_hook = hook;
  child->parent_hook_owner = owner;
}

}  // namespace

Context Context::Background() { return Background(Clock::Real()); }

Context Context::Background(Clock& clock) {
  auto s = std::make_shared<ContextState>();
  s->clock = &clock;
  return Context(std::move(s));
}

Status Context::Err() const {
  const Sentinel* e = state_->Ended();
  if (e == nullptr) return Status();
  return Status(*e);
}

std::optional<TimePoint> Context::Deadline() const { return state_->deadline; }

Clock& Context::clock() const { return *state_->clock; }

const void* Context::FindValue(const void* key) const {
  for (ContextState* s = state_.get(); s != nullptr; s = s->parent.get()) {
    if (s->value_key == key) return s->value.get();
  }
  return nullptr;
}

Context Context::WithValueErased(const Context& parent, const void* key,
                                 std::shared_ptr<const void> value) {
  auto s = NewChild(parent.state_);
  s->value_key = key;
  s->value = std::move(value);
  return Context(std::move(s));
}

CancelScope WithCancel(const Context& parent) {
  auto s = NewChild(parent.state_);
  s->cancellable = true;
  LinkToParent(s);
  return CancelScope(Context(std::move(s)));
}

Context WithoutCancel(const Context& parent) {
  auto s = NewChild(parent.state_);
  s->detached = true;
  s->deadline.reset();
  return Context(std::move(s));
}

CancelScope WithDeadline(const Context& parent, TimePoint deadline) {
  auto s = NewChild(parent.state_);
  s->cancellable = true;
  if (!s->deadline || deadline < *s->deadline) s->deadline = deadline;
  LinkToParent(s);
  if (s->clock->Now() >= *s->deadline) {
    s->End(ErrDeadlineExceeded);
  } else {
    std::weak_ptr<ContextState> weak = s;
    uint64_t id = s->clock->Schedule(*s->deadline, [weak] {
      if (auto c = weak.lock()) c->End(ErrDeadlineExceeded);
    });
    std::lock_guard<std::mutex> lock(s->mu);
    if (s->err == nullptr) s->timer = id;
  }
  return CancelScope(Context(std::move(s)));
}

CancelScope WithTimeout(const Context& parent, Duration timeout) {
  return WithDeadline(parent, parent.clock().Now() + timeout);
}

CancelScope::~CancelScope() {
  if (ctx_.state_) Cancel();
}

void CancelScope::Cancel() { ctx_.state_->End(ErrCanceled); }

HookRegistration AfterFunc(const Context& ctx, std::function<void()> fn) {
  HookRegistration reg;
  ContextState* s = ctx.state_->Cancellable();
  if (s == nullptr) return reg;  // never ends, never fires
  // A deadline that has passed without its timer having run ends the context now.
  ctx.state_->Ended();
  reg.ctx_ = s->shared_from_this();
  reg.hook_ = reg.ctx_->Add(std::move(fn));
  return reg;
}

HookRegistration& HookRegistration::operator=(HookRegistration&& other) noexcept {
  if (this != &other) {
    if (!Stop()) WaitFinished();
    ctx_ = std::move(other.ctx_);
    hook_ = std::move(other.hook_);
  }
  return *this;
}

HookRegistration::~HookRegistration() {
  if (!Stop()) WaitFinished();
}

bool HookRegistration::Stop() {
  if (!hook_) return true;
  int expected = 0;
  bool stopped = hook_->state.compare_exchange_strong(expected, 3) || expected == 3;
  if (ctx_) ctx_->Remove(hook_);
  return stopped;
}

void HookRegistration::WaitFinished() {
  if (!hook_) return;
  std::unique_lock<std::mutex> lock(hook_->mu);
  hook_->finished.wait(lock, [&] {
    int s = hook_->state.load();
    return s == 2 || s == 3;
  });
}

Status WaitUntil(const Context& ctx, std::unique_lock<std::mutex>& lock,
                 std::condition_variable& cv, const std::function<bool()>& pred) {
  if (pred()) return Status();
  // The context is read with the mutex released: reading it may end it (a passed deadline)
  // and run the hooks of other waiters on the same context, which take this mutex.
  lock.unlock();
  Status already = ctx.Err();
  lock.lock();
  if (!already.ok()) return already;
  if (pred()) return Status();
  std::mutex* mu = lock.mutex();
  // The hook takes the waiter's mutex before it notifies, so a cancellation between the
  // check below and the wait cannot be missed. Registering must not fire the hook here
  // (we hold the mutex), so an already-ended context is handled by the check above and by
  // the flag.
  auto fired = std::make_shared<std::atomic<bool>>(false);
  lock.unlock();
  HookRegistration reg = AfterFunc(ctx, [mu, &cv, fired] {
    std::lock_guard<std::mutex> g(*mu);
    fired->store(true);
    cv.notify_all();
  });
  lock.lock();
  bool ended = false;
  const std::optional<TimePoint> deadline = ctx.Deadline();
  for (;;) {
    if (pred()) break;
    // A passed deadline is read from the clock, not through `ctx.Err()`: that would end the
    // context on this thread and run the hooks of its waiters, which take the mutex held
    // here.
    if (fired->load() || (deadline && ctx.clock().Now() >= *deadline)) {
      ended = true;
      break;
    }
    cv.wait(lock);
  }
  if (!reg.Stop()) {
    lock.unlock();
    reg.WaitFinished();
    lock.lock();
  }
  if (!ended) return Status();
  lock.unlock();
  Status result = ctx.Err();
  lock.lock();
  if (result.ok()) result = Status(ErrCanceled);
  return result;
}

Status Sleep(const Context& ctx, Duration d) {
  if (Status s = ctx.Err(); !s.ok()) return s;
  CancelScope scope = WithTimeout(ctx, d);
  std::mutex mu;
  std::condition_variable cv;
  std::unique_lock<std::mutex> lock(mu);
  WaitUntil(scope.context(), lock, cv, [] { return false; }).IgnoreError();
  // The sleep's own deadline is its normal end; the caller's context ending is an error.
  if (Status outer = ctx.Err(); !outer.ok()) return outer;
  return Status();
}

}  // namespace quorvel::base
