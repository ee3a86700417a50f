// The context every blocking call takes: a deadline, cancellation, one-shot hooks that run
// when it ends, and values (such as the storage executor's service class).
//
// A `Context` is a cheap, copyable, thread-safe handle. A context ends when it is cancelled,
// when its deadline passes on its clock, or when its parent ends; it then stays ended with
// `ErrCanceled` or `ErrDeadlineExceeded`.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <condition_variable>
#include <optional>
#include <typeinfo>

#include "base/clock.h"
#include "base/error.h"

namespace quorvel::base {

extern const Sentinel ErrCanceled;          // "context canceled"
extern const Sentinel ErrDeadlineExceeded;  // "context deadline exceeded"

namespace internal {
struct ContextState;
struct HookState;
}  // namespace internal

// Identifies a context value of type T. Declare one as a `static const` object; keys are
// compared by address.
template <typename T>
struct ContextKey {
  const char* name;
};

class CancelScope;
class HookRegistration;

class Context {
 public:
  // A context that never ends, on the real clock (or on `clock`, which must outlive it).
  static Context Background();
  static Context Background(Clock& clock);

  // Ok while the context runs; afterwards `ErrCanceled` or `ErrDeadlineExceeded`.
  Status Err() const;
  bool Done() const { return !Err().ok(); }
  // The earliest deadline of this context and its ancestors, if any.
  std::optional<TimePoint> Deadline() const;
  Clock& clock() const;

  // The value stored under `key` by this context or an ancestor, or null.
  template <typename T>
  const T* Value(const ContextKey<T>& key) const {
    return static_cast<const T*>(FindValue(&key));
  }

 private:
  friend class CancelScope;
  friend class HookRegistration;
  template <typename T>
  friend Context WithValue(const Context& parent, const ContextKey<T>& key, T value);
  friend CancelScope WithCancel(const Context& parent);
  friend Context WithoutCancel(const Context& parent);
  friend CancelScope WithDeadline(const Context& parent, TimePoint deadline);
  friend HookRegistration AfterFunc(const Context& ctx, std::function<void()> fn);

  explicit Context(std::shared_ptr<internal::ContextState> state) : state_(std::move(state)) {}
  const void* FindValue(const void* key) const;
  static Context WithValueErased(const Context& parent, const void* key,
                                 std::shared_ptr<const void> value);

  std::shared_ptr<internal::ContextState> state_;
};

// A child context that can be cancelled; cancelled when the scope is destroyed, so the
// child's registrations with its parent are always released.
class CancelScope {
 public:
  CancelScope(CancelScope&&) noexcept = default;
  CancelScope& operator=(CancelScope&&) noexcept = default;
  ~CancelScope();
  const Context& context() const { return ctx_; }
  operator const Context&() const { return ctx_; }  // NOLINT
  // Ends the context with `ErrCanceled` (no effect when it has already ended).
  void Cancel();

 private:
  friend CancelScope WithCancel(const Context& parent);
  friend CancelScope WithDeadline(const Context& parent, TimePoint deadline);
  explicit CancelScope(Context ctx) : ctx_(std::move(ctx)) {}
  Context ctx_;
};

CancelScope WithCancel(const Context& parent);
// A context that keeps `parent`'s values and clock but none of its cancellation or
// deadline: work that must finish once started (a restore after a failed commit) runs on
// it, usually under a fresh deadline of its own.
Context WithoutCancel(const Context& parent);
CancelScope WithDeadline(const Context& parent, TimePoint deadline);
CancelScope WithTimeout(const Context& parent, Duration timeout);

template <typename T>
Context WithValue(const Context& parent, const ContextKey<T>& key, T value) {
  return Context::WithValueErased(parent, &key, std::make_shared<const T>(std::move(value)));
}

// A one-shot hook registered with `AfterFunc`. Destroying the registration stops the hook
// and waits for it if it is running.
class HookRegistration {
 public:
  HookRegistration() = default;
  HookRegistration(HookRegistration&&) noexcept = default;
  HookRegistration& operator=(HookRegistration&&) noexcept;
  ~HookRegistration();
  // Prevents the hook from running; true when it had not started. When it returns false
  // the hook has started (or finished); `WaitFinished` waits for it to finish.
  bool Stop();
  void WaitFinished();

 private:
  friend HookRegistration AfterFunc(const Context& ctx, std::function<void()> fn);
  std::shared_ptr<internal::ContextState> ctx_;
  std::shared_ptr<internal::HookState> hook_;
};

// Runs `fn` once when `ctx` ends: on the thread that cancels it or on the clock's timer
// thread; immediately on this thread when `ctx` has already ended. `fn` must be short and
// must not take a lock that the canceller may hold.
HookRegistration AfterFunc(const Context& ctx, std::function<void()> fn);

// Waits on `cv` (with `lock` held on its mutex) until `pred()` holds or `ctx` ends. Ok when
// `pred()` held; otherwise the context's error. `lock` is held again on return.
Status WaitUntil(const Context& ctx, std::unique_lock<std::mutex>& lock,
                 std::condition_variable& cv, const std::function<bool()>& pred);

// Sleeps for `d` on the context's clock, or until the context ends (its error).
Status Sleep(const Context& ctx, Duration d);

}  // namespace quorvel::base
