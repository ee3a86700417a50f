// The admission gate: the one door through which the control service starts work that
// depends on the running configuration, and through which it changes that configuration.
// One token orders every admission and every change; a change that ends abnormally or
// outlives its time limit marks the runtime as requiring recovery, which closes the gate to
// new work until recovery is confirmed.
//
// Thread-safe. Callbacks must not call `Admit` or `Change` of the same gate: the token is
// not re-entrant.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "control/configuration/running.h"

namespace quorvel::configuration {

using GateCallback = std::function<base::Status(const base::Context&, const Running&)>;
using ChangeCallback =
    std::function<base::Status(const base::Context&, const std::optional<Running>&)>;

class AdmissionGate {
 public:
  // `NewAdmissionGate`: `ErrPreparedConfiguration` unless `runtime` exists with a valid
  // snapshot and the change timeout is positive. `runtime` must outlive the gate.
  static base::Result<std::unique_ptr<AdmissionGate>> New(Runtime* runtime,
                                                          base::Duration change_timeout);

  // Runs `admit` with a copy of the current snapshot while holding the token.
  // `ErrRecoveryRequired` (callback not called) while the runtime is not available; the
  // context's error when it ends before the token is taken; otherwise the callback's result.
  base::Status Admit(const base::Context& ctx, const GateCallback& admit);

  // Runs a configuration change with a copy of the current snapshot (absent when the holder
  // has none) while holding the token, on a context detached from the caller's cancellation
  // with a deadline of the change timeout. A callback that throws marks recovery required
  // ("configuration application threw an exception") and the exception continues; one that outlives
  // the deadline marks recovery required ("configuration application deadline reached")
  // and the result joins its error, the deadline error and `ErrRecoveryRequired`.
  base::Status Change(const base::Context& ctx, const ChangeCallback& apply);

 private:
  AdmissionGate(Runtime* runtime, base::Duration timeout)
      : runtime_(runtime), change_timeout_(timeout) {}
  base::Status acquire(const base::Context& ctx);
  void release();

  Runtime* runtime_;
  base::Duration change_timeout_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;  // guarded by mu_
};

}  // namespace quorvel::configuration
