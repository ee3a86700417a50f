// The Supervisor's prepared start-up of its home: the home admitted for writing, the
// secrets captured, the core database prepared (created first on a home that has none),
// the active configuration compiled and the release assets pinned. Every start, probe,
// restart and stop of a supervised role goes through its operations, each under the
// start-up's one lock.
//
// This build starts the control service and the messaging transports; the model worker,
// the transcription worker and the runner workers are off and their operations answer
// empty. Thread-safe.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "control/application/entry.h"
#include "control/configuration/source_bundle.h"
#include "control/configuration/startup_secrets.h"
#include "control/runtimeownership/asset_startup.h"
#include "control/runtimeownership/gate.h"
#include "control/runtimeownership/supervised_control.h"
#include "control/runtimeownership/supervised_transport.h"
#include "supervisor/startup.h"

namespace quorvel::application {

struct SupervisorStartupOptions {
  std::string Home;
  EnvironmentMap Environment;
  CompileStep Compile;
  std::shared_ptr<configuration::SourceCompiler> Source;
  std::string AdminToken;
  std::string TransportToken;
  std::optional<std::string> DatabaseKey;
};

class SupervisorStartup : public supervisor::Startup {
 public:
  ~SupervisorStartup() override;

  // Pins the release assets for the running configuration; once.
  base::Status PrepareSupervisorAssets(const base::Context& ctx,
                                       const std::vector<std::string>& environment);
  // ErrState while a control child is recorded; then releases the lease and the gate.
  base::Status Close();

  base::Result<supervisor::ActiveConfiguration> SupervisorConfiguration(
      const base::Context& ctx) override;
  std::pair<supervisor::ControlRef, base::Status> StartSupervisedControl(
      const base::Context& ctx, const Env& env, supervisor::ChildOutput output,
      bool native) override;
  base::Status StopSupervisedControl(const base::Context& ctx) override;
  base::Result<std::vector<supervisor::TransportHealth>> StartSupervisedTransports(
      const base::Context& ctx, const Env& env, supervisor::ChildOutput output) override;
  base::Result<std::optional<supervisor::ModelHealth>> StartSupervisedModelWorker(
      const base::Context& ctx, const Env& env, supervisor::ChildOutput output) override;
  base::Result<std::optional<supervisor::ModelHealth>> StartSupervisedTranscription(
      const base::Context& ctx, const Env& env, supervisor::ChildOutput output) override;
  base::Status StopSupervisedTranscription(const base::Context& ctx) override;
  base::Status StopSupervisedModelWorker(const base::Context& ctx) override;
  base::Status StopSupervisedTransports(const base::Context& ctx) override;
  base::Result<std::vector<supervisor::WorkerHealth>> SupervisedWorkerHealth(
      const base::Context& ctx) override;
  base::Result<std::vector<supervisor::WorkerHealth>> SupervisedWorkerSnapshot(
      const base::Context& ctx) override;
  base::Status RestartSupervisedWorker(const base::Context& ctx,
                                       const std::string& worker) override;
  base::Status QuiesceSupervisedWorker(const base::Context& ctx,
                                       const std::string& worker) override;
  base::Result<std::vector<supervisor::TransportHealth>> SupervisedTransportHealth(
      const base::Context& ctx) override;
  base::Result<std::vector<supervisor::TransportHealth>> SupervisedTransportSnapshot(
      const base::Context& ctx) override;
  base::Status QuiesceSupervisedTransport(const base::Context& ctx,
                                          const std::string& account) override;
  base::Status RestartSupervisedTransport(const base::Context& ctx, const std::string& account,
                                          const Env& env, supervisor::ChildOutput output) override;
  base::Result<std::vector<supervisor::ModelHealth>> SupervisedModelWorkerHealth(
      const base::Context& ctx) override;
  std::pair<std::vector<supervisor::ModelHealth>, base::Status> SupervisedModelWorkerSnapshot(
      const base::Context& ctx) override;
  base::Status QuiesceSupervisedModelWorker(const base::Context& ctx,
                                            const std::string& role) override;
  base::Status RestartSupervisedModelWorker(const base::Context& ctx, const std::string& role,
                                            const Env& env,
                                            supervisor::ChildOutput output) override;
  base::Result<supervisor::DerivationRef> ReconcileSupervisorConfiguration(
      const base::Context& ctx, int64_t revision, const std::string& raw) override;
  base::Result<supervisor::ActiveConfiguration> RefreshSupervisorCore(
      const base::Context& ctx) override;

 private:
  friend base::Result<std::unique_ptr<SupervisorStartup>> PrepareSupervisorStartup(
      const base::Context& ctx, const SupervisorStartupOptions& options);
  SupervisorStartup() = default;
  base::Status openLocked() const;  // REQUIRES: mu_
  // The transport token, a copy of the provider credentials and the children's inputs.
  runtimeownership::TransportLaunch transportLaunchLocked(const Env& env,
                                                          supervisor::ChildOutput output) const;

  std::mutex mu_;
  std::string home_;
  CompileStep compile_;
  std::shared_ptr<runtimeownership::Gate> gate_;
  std::unique_ptr<runtimeownership::Lease> lease_;
  std::shared_ptr<runtimeownership::CapturedSecrets> secrets_;
  std::shared_ptr<const configuration::ServeSecrets> serve_;
  std::shared_ptr<const configuration::ControlProviderEnvironment> providers_;
  std::shared_ptr<runtimeownership::PreparedCoreStore> core_;
  int64_t active_id_ = 0;
  Derivation derived_;
  std::shared_ptr<runtimeownership::PreparedAssetStartup> assets_;
  std::shared_ptr<runtimeownership::SupervisedControl> control_;
  bool closed_ = false;
};

// Prepares the home in the stages "arguments", "home_admission", "core_presence",
// "writer_admission", "secret_capture", "serve_secrets", "startup_tokens", "initial_core",
// "canonical_core", "active_configuration", "provider_credentials" and "final_revalidation";
// a failure comes as `startupPhaseError` with its stage.
base::Result<std::unique_ptr<SupervisorStartup>> PrepareSupervisorStartup(
    const base::Context& ctx, const SupervisorStartupOptions& options);

}  // namespace quorvel::application
