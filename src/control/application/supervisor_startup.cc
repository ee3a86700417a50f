#include "control/application/supervisor_startup.h"

#include "base/time.h"
#include "control/application/bootstrap_core.h"
#include "control/application/errors.h"
#include "control/configuration/errors.h"
#include "control/configuration/files.h"
#include "control/configuration/source_bundle.h"
#include "control/runtimeownership/captured_secrets.h"
#include "control/runtimeownership/errors.h"
#include "control/runtimeownership/model_roles.h"

namespace quorvel::application {

using base::Error;
using base::Result;
using base::Status;
namespace sv = supervisor;

namespace {

// A compiled configuration as the Supervisor reads it.
class SupervisorDerivation : public sv::Derivation {
 public:
  explicit SupervisorDerivation(application::Derivation d) : d_(std::move(d)) {}
  std::string ProducerJSON() const override { return d_->JSON(); }
  Result<bool> NativeReadinessRequired() const override { return d_->NativeReadinessRequired(); }

 private:
  application::Derivation d_;
};

// The control child as the Supervisor's run sees it.
class ControlView : public sv::ControlProcess {
 public:
  explicit ControlView(std::shared_ptr<runtimeownership::SupervisedControl> c) : c_(std::move(c)) {}
  sv::ProcessIdentity Identity() const override {
    registration::Identity id = c_->Identity();
    return sv::ProcessIdentity{static_cast<pid_t>(id.PID), static_cast<uid_t>(id.UID), id.Start};
  }
  bool Exited() const override { return c_->Done(); }
  Status Exit() const override { return c_->Exit(); }

 private:
  std::shared_ptr<runtimeownership::SupervisedControl> c_;
};

sv::TransportHealth TransportRow(const runtimeownership::SupervisedTransportHealth& h) {
  return sv::TransportHealth{
      h.Account,
      sv::ProcessIdentity{static_cast<pid_t>(h.Identity.PID), static_cast<uid_t>(h.Identity.UID),
                          h.Identity.Start},
      h.Started, h.Ready, h.Healthy};
}

}  // namespace

Result<std::unique_ptr<SupervisorStartup>> PrepareSupervisorStartup(
    const base::Context& ctx, const SupervisorStartupOptions& options) {
  std::unique_ptr<SupervisorStartup> s(new SupervisorStartup());
  s->home_ = options.Home;
  s->compile_ = options.Compile;
  auto fail = [&s](const char* stage, const Error& cause) -> Error {
    Error err = startupPhaseError(stage, cause);
    if (Status closed = s->Close(); !closed.ok()) return Error::Join({err, closed.error()});
    return err;
  };
  if (!options.Compile) return fail("arguments", Error(ErrStartup));
  auto gate = runtimeownership::OpenRuntime(options.Home);
  if (!gate.ok()) return fail("home_admission", gate.error());
  s->gate_ = *gate;
  auto missing = s->gate_->CanonicalStoreMissing();
  if (!missing.ok()) return fail("core_presence", missing.error());
  auto lease = *missing ? s->gate_->AdmitBootstrap(ctx) : s->gate_->Admit(ctx);
  if (!lease.ok()) return fail("writer_admission", lease.error());
  s->lease_ = std::move(*lease);
  runtimeownership::Environment environment(options.Environment.begin(), options.Environment.end());
  auto secrets = s->lease_->CaptureRuntimeSecrets(ctx, environment);
  if (!secrets.ok()) return fail("secret_capture", secrets.error());
  s->secrets_ = *secrets;
  auto snapshot = s->secrets_->Snapshot(ctx);
  if (!snapshot.ok()) return fail("secret_capture", snapshot.error());
  auto serve = configuration::ResolveServeSecrets(ctx, options.TransportToken, options.DatabaseKey,
                                                  snapshot->get());
  if (!serve.ok()) return fail("serve_secrets", serve.error());
  s->serve_ = *serve;
  std::string admin = options.AdminToken;
  if (admin.empty()) {
    if (const base::Secret* a = (*snapshot)->Lookup("QUORVEL_ADMIN_TOKEN")) {
      admin = std::string(a->Reveal());
    }
  }
  Status tokens = configuration::ValidateStartupTokens(
      ctx, admin, configuration::ServeSecrets::TransportToken(s->serve_.get()));
  std::fill(admin.begin(), admin.end(), '\0');
  if (!tokens.ok()) return fail("startup_tokens", tokens.error());
  auto key = configuration::ServeSecrets::DatabaseKey(s->serve_.get());
  if (!key || key->empty()) return fail("canonical_core", Error(ErrStartup));
  if (*missing) {
    if (Status made = bootstrapCore(ctx, options.Home, options.Source, options.Compile, s->lease_.get(), *key); !made.ok()) {
      return fail("initial_core", made.error());
    }
    if (Status done = s->lease_->FinishBootstrap(ctx); !done.ok()) {
      return fail("initial_core", done.error());
    }
  }
  auto prepared = s->lease_->PrepareCanonicalStore(ctx, *key);
  if (!prepared.ok()) return fail("canonical_core", prepared.error());
  s->core_ = *prepared;
  auto active = s->lease_->ReadActiveConfiguration(ctx, *key);
  if (!active.ok()) return fail("active_configuration", active.error());
  if (!*active) return fail("active_configuration", Error(ErrStartup));
  auto derived = options.Compile(ctx, (*active)->json);
  if (!derived.ok()) return fail("active_configuration", derived.error());
  s->derived_ = *derived;
  s->active_id_ = (*active)->id;
  auto providers =
      configuration::CollectControlProviderEnvironment(ctx, s->derived_->JSON(), snapshot->get());
  if (!providers.ok()) return fail("provider_credentials", providers.error());
  s->providers_ = *providers;
  if (Status v = s->secrets_->Revalidate(ctx); !v.ok())
    return fail("final_revalidation", v.error());
  if (Status v = s->lease_->Check(); !v.ok()) return fail("final_revalidation", v.error());
  return s;
}

SupervisorStartup::~SupervisorStartup() {
  if (assets_ && !assets_->transports.empty()) {
    runtimeownership::StopSupervisorTransports(base::Context::Background(), assets_.get())
        .IgnoreError();
  }
  if (control_) control_->Stop(base::Context::Background()).IgnoreError();
  control_.reset();
  Close().IgnoreError();
}

Status SupervisorStartup::openLocked() const {
  if (closed_) return Error(ErrStartup);
  return Status();
}

Status SupervisorStartup::PrepareSupervisorAssets(const base::Context& ctx,
                                                  const std::vector<std::string>& environment) {
  std::lock_guard<std::mutex> l(mu_);
  QUORVEL_RETURN_IF_ERROR(openLocked());
  if (assets_ || control_ || !lease_ || !derived_) return Error(ErrStartup);
  QUORVEL_ASSIGN_OR_RETURN(assets_, lease_->PrepareAssetStartup(ctx, derived_.get(), environment));
  return Status();
}

Status SupervisorStartup::Close() {
  std::lock_guard<std::mutex> l(mu_);
  if (closed_) return Status();
  if (control_) return Error(ErrState);
  // The lease closes what is bound to it in its own order (the core database before the
  // secrets capture, which refuses to close while a store is still bound); the capture's
  // own close afterwards finds it closed.
  std::vector<Status> errors;
  if (lease_) errors.push_back(lease_->Close());
  if (secrets_) errors.push_back(secrets_->Close());
  if (gate_) errors.push_back(gate_->Close());
  secrets_.reset();
  lease_.reset();
  gate_.reset();
  serve_.reset();
  providers_.reset();
  closed_ = true;
  return base::JoinStatus(std::move(errors));
}

Result<sv::ActiveConfiguration> SupervisorStartup::SupervisorConfiguration(
    const base::Context& ctx) {
  std::lock_guard<std::mutex> l(mu_);
  QUORVEL_RETURN_IF_ERROR(openLocked());
  if (!assets_) return Error(ErrStartup);
  QUORVEL_RETURN_IF_ERROR(assets_->Revalidate(ctx));
  return sv::ActiveConfiguration{std::make_shared<SupervisorDerivation>(derived_), active_id_};
}

std::pair<sv::ControlRef, Status> SupervisorStartup::StartSupervisedControl(
    const base::Context& ctx, const Env& env, sv::ChildOutput output, bool native) {
  std::lock_guard<std::mutex> l(mu_);
  if (Status s = openLocked(); !s.ok()) return {nullptr, s};
  if (!assets_ || control_) return {nullptr, Error(ErrStartup)};
  auto [child, status] = runtimeownership::StartSupervisorControl(
      ctx, assets_.get(), derived_.get(), home_, env, output.out, output.err, native);
  control_ = child;  // a child returned with a failure stays recorded, for its stop
  if (!child) return {nullptr, status};
  return {std::make_shared<ControlView>(child), status};
}

Status SupervisorStartup::StopSupervisedControl(const base::Context& ctx) {
  std::lock_guard<std::mutex> l(mu_);
  if (!control_) return Status();
  QUORVEL_RETURN_IF_ERROR(control_->Stop(ctx));
  control_.reset();
  return Status();
}

runtimeownership::TransportLaunch SupervisorStartup::transportLaunchLocked(
    const Env& env, sv::ChildOutput output) const {
  runtimeownership::TransportLaunch launch;
  launch.derived = derived_.get();
  launch.environment = env;
  launch.token = std::string(configuration::ServeSecrets::TransportToken(serve_.get()));
  launch.credentials = configuration::ControlProviderEnvironment::Values(providers_.get());
  launch.stdout_fd = output.out;
  launch.stderr_fd = output.err;
  return launch;
}

Result<std::vector<sv::TransportHealth>> SupervisorStartup::StartSupervisedTransports(
    const base::Context& ctx, const Env& env, sv::ChildOutput output) {
  std::lock_guard<std::mutex> l(mu_);
  QUORVEL_RETURN_IF_ERROR(openLocked());
  if (!assets_ || !control_) return Error(ErrStartup);
  QUORVEL_ASSIGN_OR_RETURN(
      auto started, runtimeownership::StartSupervisorTransports(
                        ctx, assets_.get(), transportLaunchLocked(env, output)));
  std::vector<sv::TransportHealth> rows;
  for (const auto& transport : started) rows.push_back(TransportRow(transport->Health(ctx)));
  return rows;
}

// The roles this build does not start: empty answers, and stops that have nothing to do.

Result<std::optional<sv::ModelHealth>> SupervisorStartup::StartSupervisedModelWorker(
    const base::Context& ctx, const Env&, sv::ChildOutput) {
  std::lock_guard<std::mutex> l(mu_);
  QUORVEL_RETURN_IF_ERROR(openLocked());
  if (!assets_ || !control_) return Error(ErrStartup);
  QUORVEL_ASSIGN_OR_RETURN(auto worker, runtimeownership::StartSupervisorModelWorker(
                                            ctx, assets_.get(), derived_.get()));
  (void)worker;  // no model worker program is pinned by this build's releases
  return std::optional<sv::ModelHealth>();
}

Result<std::optional<sv::ModelHealth>> SupervisorStartup::StartSupervisedTranscription(
    const base::Context& ctx, const Env&, sv::ChildOutput) {
  std::lock_guard<std::mutex> l(mu_);
  QUORVEL_RETURN_IF_ERROR(openLocked());
  if (!assets_ || !control_) return Error(ErrStartup);
  QUORVEL_ASSIGN_OR_RETURN(auto worker, runtimeownership::StartSupervisorTranscription(
                                            ctx, assets_.get(), derived_.get()));
  (void)worker;
  return std::optional<sv::ModelHealth>();
}

Status SupervisorStartup::StopSupervisedTranscription(const base::Context&) { return Status(); }
Status SupervisorStartup::StopSupervisedModelWorker(const base::Context&) { return Status(); }
Status SupervisorStartup::StopSupervisedTransports(const base::Context& ctx) {
  std::lock_guard<std::mutex> l(mu_);
  if (!assets_) return Status();
  return runtimeownership::StopSupervisorTransports(ctx, assets_.get());
}

Result<std::vector<sv::WorkerHealth>> SupervisorStartup::SupervisedWorkerHealth(
    const base::Context& ctx) {
  std::lock_guard<std::mutex> l(mu_);
  QUORVEL_RETURN_IF_ERROR(openLocked());
  if (!control_) return Error(ErrStartup);
  QUORVEL_RETURN_IF_ERROR(ctx.Err());
  return std::vector<sv::WorkerHealth>{};
}

Result<std::vector<sv::WorkerHealth>> SupervisorStartup::SupervisedWorkerSnapshot(
    const base::Context& ctx) {
  std::lock_guard<std::mutex> l(mu_);
  QUORVEL_RETURN_IF_ERROR(openLocked());
  QUORVEL_RETURN_IF_ERROR(ctx.Err());
  return std::vector<sv::WorkerHealth>{};
}

Status SupervisorStartup::RestartSupervisedWorker(const base::Context&, const std::string&) {
  return Error(runtimeownership::ErrRecovery);  // the control child knows no runner worker
}
Status SupervisorStartup::QuiesceSupervisedWorker(const base::Context&, const std::string&) {
  return Error(runtimeownership::ErrRecovery);
}

Result<std::vector<sv::TransportHealth>> SupervisorStartup::SupervisedTransportHealth(
    const base::Context& ctx) {
  std::lock_guard<std::mutex> l(mu_);
  QUORVEL_RETURN_IF_ERROR(openLocked());
  if (!assets_) return Error(ErrStartup);
  std::vector<sv::TransportHealth> rows;
  for (const auto& row : runtimeownership::SupervisorTransportHealth(ctx, assets_.get())) {
    rows.push_back(TransportRow(row));
  }
  return rows;
}

Result<std::vector<sv::TransportHealth>> SupervisorStartup::SupervisedTransportSnapshot(
    const base::Context& ctx) {
  std::lock_guard<std::mutex> l(mu_);
  QUORVEL_RETURN_IF_ERROR(openLocked());
  if (!assets_) return Error(ErrStartup);
  QUORVEL_RETURN_IF_ERROR(ctx.Err());
  QUORVEL_ASSIGN_OR_RETURN(auto recorded,
                           runtimeownership::SupervisorTransportSnapshot(assets_.get()));
  std::vector<sv::TransportHealth> rows;
  for (const auto& row : recorded) rows.push_back(TransportRow(row));
  return rows;
}

Status SupervisorStartup::QuiesceSupervisedTransport(const base::Context& ctx,
                                                     const std::string& account) {
  std::lock_guard<std::mutex> l(mu_);
  QUORVEL_RETURN_IF_ERROR(openLocked());
  if (!assets_) return Error(ErrStartup);
  return runtimeownership::QuiesceTransport(ctx, assets_.get(), account);
}

Status SupervisorStartup::RestartSupervisedTransport(const base::Context& ctx,
                                                     const std::string& account, const Env& env,
                                                     sv::ChildOutput output) {
  std::lock_guard<std::mutex> l(mu_);
  QUORVEL_RETURN_IF_ERROR(openLocked());
  if (!assets_) return Error(ErrStartup);
  return runtimeownership::RestartTransport(ctx, assets_.get(), account,
                                            transportLaunchLocked(env, output));
}

Result<std::vector<sv::ModelHealth>> SupervisorStartup::SupervisedModelWorkerHealth(
    const base::Context& ctx) {
  std::lock_guard<std::mutex> l(mu_);
  QUORVEL_RETURN_IF_ERROR(openLocked());
  if (!assets_) return Error(ErrStartup);
  QUORVEL_RETURN_IF_ERROR(ctx.Err());
  return std::vector<sv::ModelHealth>{};
}

std::pair<std::vector<sv::ModelHealth>, Status> SupervisorStartup::SupervisedModelWorkerSnapshot(
    const base::Context& ctx) {
  std::lock_guard<std::mutex> l(mu_);
  if (Status s = openLocked(); !s.ok()) return {{}, s};
  if (!assets_) return {{}, Error(ErrStartup)};
  return {{}, ctx.Err()};
}

Status SupervisorStartup::QuiesceSupervisedModelWorker(const base::Context&, const std::string&) {
  return Error(runtimeownership::ErrStartupAssets);  // no model worker runs
}
Status SupervisorStartup::RestartSupervisedModelWorker(const base::Context&, const std::string&,
                                                       const Env&, sv::ChildOutput) {
  return Error(runtimeownership::ErrStartupAssets);
}

Result<sv::DerivationRef> SupervisorStartup::ReconcileSupervisorConfiguration(
    const base::Context& ctx, int64_t revision, const std::string& raw) {
  if (revision <= 0) return Error(ErrStartup);
  std::lock_guard<std::mutex> l(mu_);
  QUORVEL_RETURN_IF_ERROR(openLocked());
  if (!assets_ || !control_ || !compile_) return Error(ErrStartup);
  QUORVEL_ASSIGN_OR_RETURN(Derivation next, compile_(ctx, raw));
  // Only a change that leaves every launch input as it is can be taken without a restart;
  // the running children were launched for exactly the current configuration.
  QUORVEL_ASSIGN_OR_RETURN(std::string now_digest,
                           runtimeownership::ControlStartupDigest(derived_.get()));
  QUORVEL_ASSIGN_OR_RETURN(std::string next_digest,
                           runtimeownership::ControlStartupDigest(next.get()));
  if (now_digest != next_digest) return Error(runtimeownership::ErrStartupAssets);
  derived_ = next;
  return sv::DerivationRef(std::make_shared<SupervisorDerivation>(derived_));
}

Result<sv::ActiveConfiguration> SupervisorStartup::RefreshSupervisorCore(const base::Context& ctx) {
  std::lock_guard<std::mutex> l(mu_);
  QUORVEL_RETURN_IF_ERROR(openLocked());
  if (!assets_ || control_ || !compile_ || !lease_) return Error(ErrStartup);
  if (core_) {
    QUORVEL_RETURN_IF_ERROR(lease_->DiscardPrepared(core_));
    core_.reset();
  }
  auto key = configuration::ServeSecrets::DatabaseKey(serve_.get());
  if (!key || key->empty()) return Error(ErrStartup);
  std::string copy(*key);
  auto prepared = lease_->PrepareCanonicalStore(ctx, copy);
  auto active =
      prepared.ok()
          ? lease_->ReadActiveConfiguration(ctx, copy)
          : Result<std::optional<runtimeownership::ConfigurationRevision>>(prepared.error());
  std::fill(copy.begin(), copy.end(), '\0');
  if (!prepared.ok()) return prepared.error();
  core_ = *prepared;
  if (!active.ok()) return active.error();
  if (!*active) return Error(ErrStartup);
  QUORVEL_ASSIGN_OR_RETURN(Derivation next, compile_(ctx, (*active)->json));
  QUORVEL_ASSIGN_OR_RETURN(std::string now_digest,
                           runtimeownership::ControlStartupDigest(derived_.get()));
  QUORVEL_ASSIGN_OR_RETURN(std::string next_digest,
                           runtimeownership::ControlStartupDigest(next.get()));
  if (now_digest != next_digest) {
    return Error::Join({Error(ErrStartup), Error(runtimeownership::ErrStartupAssets)});
  }
  derived_ = next;
  active_id_ = (*active)->id;
  return sv::ActiveConfiguration{std::make_shared<SupervisorDerivation>(derived_), active_id_};
}

}  // namespace quorvel::application
