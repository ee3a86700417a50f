// The reconciler moves the roles that the Supervisor runs to a candidate configuration with
// a guaranteed way back, and the Supervisor client is the control service's side of the
// Supervisor socket for the two methods the configuration system uses.
//
// `Reconciler` and `SupervisorClient` are immutable and thread-safe; the reconciler relies
// on the admission gate to order its calls with every other change.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "control/configuration/running.h"

namespace quorvel::configuration {

extern const base::Sentinel ErrSupervisorProtocol;  // "invalid supervisor reconciliation response"
extern const base::Sentinel ErrSupervisorRefused;   // "supervisor did not apply the requested configuration"

// The Supervisor's account of one reconciliation.
struct ReconcileReport {
  std::optional<int64_t> Revision;
  std::vector<std::string> Started;
  std::vector<std::string> Stopped;
  std::vector<std::string> Restarted;
  std::vector<std::string> Unchanged;
  bool RolledBack = false;
  std::vector<std::string> Errors;

  // `confirms`: the report names `revision`, did not roll back and met no error.
  bool Confirms(int64_t revision) const {
    return Revision && *Revision == revision && !RolledBack && Errors.empty();
  }
};

// The detail of a failed `Apply`, read with `As<ReconcileFailure>()`. The error reads
// "configuration reconciliation failed; supervisor recovery remains unconfirmed" when the
// way back failed and "configuration reconciliation failed; predecessor registrations
// restored" otherwise, and matches everything in `Cause` and `RecoveryError`.
struct ReconcileFailure {
  base::Error Cause = base::Error::Message("");
  std::optional<ReconcileReport> Report;
  std::optional<base::Error> RecoveryError;

  base::Error ToError() const;
};

// The Supervisor peer.
class Supervisor {
 public:
  virtual ~Supervisor() = default;
  virtual base::Result<ReconcileReport> Reconcile(const base::Context& ctx, int64_t revision,
                                                  std::string_view configuration_json) = 0;
};

// Brings the runner worker registrations in line with a configuration (the control
// service implements it).
class RegistrationRefresher {
 public:
  virtual ~RegistrationRefresher() = default;
  virtual base::Status RefreshRegistrations(const base::Context& ctx, const Running& running) = 0;
};

// A `RegistrationRefresher` around a plain function.
class RegistrationRefresherFunc final : public RegistrationRefresher {
 public:
  using Fn = std::function<base::Status(const base::Context&, const Running&)>;
  explicit RegistrationRefresherFunc(Fn fn) : fn_(std::move(fn)) {}
  base::Status RefreshRegistrations(const base::Context& ctx, const Running& running) override {
    return fn_(ctx, running);
  }

 private:
  Fn fn_;
};

class Reconciler {
 public:
  // `NewReconciler`: `ErrPreparedConfiguration` unless the runtime holds a valid snapshot,
  // both peers are given and the recovery timeout is 1 ns to 90 s. The pointers must
  // outlive the reconciler.
  static base::Result<std::unique_ptr<Reconciler>> New(Runtime* runtime, Supervisor* peer,
                                                       RegistrationRefresher* registrations,
                                                       base::Duration recovery_timeout);

  // Moves the Supervisor to `candidate`; on any failure goes back to `previous` and returns
  // a ReconcileFailure (or `ErrPreparedConfiguration`, `ErrRecoveryChanged`).
  base::Result<ReconcileReport> Apply(const base::Context& ctx, const Running& candidate,
                                      const Running& previous);
  // Brings the Supervisor and the registrations back to `previous` and confirms recovery.
  // `needed` moves the Supervisor back even when the runtime is available.
  base::Status Recover(const base::Context& ctx, const Running& previous, bool needed);

 private:
  Reconciler(Runtime* runtime, Supervisor* peer, RegistrationRefresher* registrations,
             base::Duration timeout)
      : runtime_(runtime), peer_(peer), registrations_(registrations), timeout_(timeout) {}
  base::Status current(const Running& previous) const;

  Runtime* runtime_;
  Supervisor* peer_;
  RegistrationRefresher* registrations_;
  base::Duration timeout_;
};

class SupervisorClient final : public Supervisor {
 public:
  // `NewSupervisorClient`: `ErrPreparedConfiguration` unless `path` is absolute without a
  // NUL byte and the timeout is 1 ns to 90 s.
  static base::Result<std::unique_ptr<SupervisorClient>> New(std::string path,
                                                             base::Duration timeout);

  base::Result<ReconcileReport> Reconcile(const base::Context& ctx, int64_t revision,
                                          std::string_view configuration_json) override;
  // Asks the Supervisor to restart one role; the report is returned without a revision
  // test. `ErrPreparedConfiguration` for a blank role, one over 512 bytes or with a NUL.
  base::Result<ReconcileReport> RestartRole(const base::Context& ctx, std::string_view role);

 private:
  SupervisorClient(std::string path, base::Duration timeout)
      : path_(std::move(path)), timeout_(timeout) {}
  base::Result<ReconcileReport> exchange(const base::Context& ctx, std::string_view request);

  std::string path_;
  base::Duration timeout_;
};

// `encodeReconcile`: the reconcile request with the canonical configuration.
base::Result<std::string> encodeReconcile(int64_t revision, std::string_view configuration_json);
// `decodeReconciled`: a reply of the Supervisor.
base::Result<ReconcileReport> decodeReconciled(std::string_view reply);

}  // namespace quorvel::configuration
