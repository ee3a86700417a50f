// What the Supervisor needs of the prepared start-up of its home: every start, probe,
// quiesce, restart and stop of a role goes through these operations, which the control
// application's prepared start-up implements (the Supervisor never touches release assets,
// child processes or the core database itself). Implementations are thread-safe: each
// operation holds the start-up's own lock for its whole run.
#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "supervisor/process_identity.h"

namespace quorvel::supervisor {

// The compiled form of the running configuration, as far as the Supervisor reads it.
class Derivation {
 public:
  virtual ~Derivation() = default;
  // The producer document (a JSON object).
  virtual std::string ProducerJSON() const = 0;
  // Whether the configuration is ready only with its runner workers.
  virtual base::Result<bool> NativeReadinessRequired() const = 0;
};
using DerivationRef = std::shared_ptr<const Derivation>;

// The control service child as the Supervisor sees it. Thread-safe.
class ControlProcess {
 public:
  virtual ~ControlProcess() = default;
  virtual ProcessIdentity Identity() const = 0;
  // True once the process has ended (its exit signal was raised).
  virtual bool Exited() const = 0;
  // The exit result once exited: ok for a clean exit.
  virtual base::Status Exit() const = 0;
};
using ControlRef = std::shared_ptr<ControlProcess>;

struct WorkerHealth {
  std::string Worker;
  std::string Role;
  ProcessIdentity Identity;
  base::WallTime Started{};
  base::WallTime Ready{};
  bool Healthy = false;
  uint64_t RestartCount = 0;
};

struct TransportHealth {
  std::string Account;
  ProcessIdentity Identity;
  base::WallTime Started{};
  base::WallTime Ready{};
  bool Healthy = false;
};

struct ModelHealth {
  std::string Role;  // "worker" or "transcription"
  ProcessIdentity Identity;
  base::WallTime Started{};
  base::WallTime Ready{};
  bool Healthy = false;
};

// Where children's output goes: open descriptors that outlive the Supervisor's run.
struct ChildOutput {
  int out = 1;
  int err = 2;
};

struct ActiveConfiguration {
  DerivationRef derived;
  int64_t id = 0;
};

class Startup {
 public:
  virtual ~Startup() = default;
  using Env = std::vector<std::string>;

  virtual base::Result<ActiveConfiguration> SupervisorConfiguration(const base::Context& ctx) = 0;
  // The started control child, possibly together with a failure (the caller stops it).
  virtual std::pair<ControlRef, base::Status> StartSupervisedControl(const base::Context& ctx,
                                                                     const Env& env,
                                                                     ChildOutput output,
                                                                     bool native) = 0;
  virtual base::Status StopSupervisedControl(const base::Context& ctx) = 0;
  virtual base::Result<std::vector<TransportHealth>> StartSupervisedTransports(
      const base::Context& ctx, const Env& env, ChildOutput output) = 0;
  virtual base::Result<std::optional<ModelHealth>> StartSupervisedModelWorker(
      const base::Context& ctx, const Env& env, ChildOutput output) = 0;
  virtual base::Result<std::optional<ModelHealth>> StartSupervisedTranscription(
      const base::Context& ctx, const Env& env, ChildOutput output) = 0;
  virtual base::Status StopSupervisedTranscription(const base::Context& ctx) = 0;
  virtual base::Status StopSupervisedModelWorker(const base::Context& ctx) = 0;
  virtual base::Status StopSupervisedTransports(const base::Context& ctx) = 0;

  virtual base::Result<std::vector<WorkerHealth>> SupervisedWorkerHealth(
      const base::Context& ctx) = 0;
  virtual base::Result<std::vector<WorkerHealth>> SupervisedWorkerSnapshot(
      const base::Context& ctx) = 0;
  virtual base::Status RestartSupervisedWorker(const base::Context& ctx,
                                               const std::string& worker) = 0;
  virtual base::Status QuiesceSupervisedWorker(const base::Context& ctx,
                                               const std::string& worker) = 0;

  virtual base::Result<std::vector<TransportHealth>> SupervisedTransportHealth(
      const base::Context& ctx) = 0;
  virtual base::Result<std::vector<TransportHealth>> SupervisedTransportSnapshot(
      const base::Context& ctx) = 0;
  virtual base::Status QuiesceSupervisedTransport(const base::Context& ctx,
                                                  const std::string& account) = 0;
  virtual base::Status RestartSupervisedTransport(const base::Context& ctx,
                                                  const std::string& account, const Env& env,
                                                  ChildOutput output) = 0;

  virtual base::Result<std::vector<ModelHealth>> SupervisedModelWorkerHealth(
      const base::Context& ctx) = 0;
  // The recorded state, together with the context's failure when it has ended.
  virtual std::pair<std::vector<ModelHealth>, base::Status> SupervisedModelWorkerSnapshot(
      const base::Context& ctx) = 0;
  virtual base::Status QuiesceSupervisedModelWorker(const base::Context& ctx,
                                                    const std::string& role) = 0;
  virtual base::Status RestartSupervisedModelWorker(const base::Context& ctx,
                                                    const std::string& role, const Env& env,
                                                    ChildOutput output) = 0;

  virtual base::Result<DerivationRef> ReconcileSupervisorConfiguration(const base::Context& ctx,
                                                                       int64_t revision,
                                                                       const std::string& raw) = 0;
  virtual base::Result<ActiveConfiguration> RefreshSupervisorCore(const base::Context& ctx) = 0;
};

}  // namespace quorvel::supervisor
