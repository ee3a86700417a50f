#include "control/runtimeownership/gate.h"

#include "base/json_writer.h"
#include "base/sha256.h"
#include "control/runtimeownership/asset_startup.h"
#include "control/runtimeownership/captured_secrets.h"
#include "control/runtimeownership/installed_workspace.h"
#include "control/runtimeownership/native_assets.h"
#include "control/runtimeownership/process_generation.h"
#include "control/runtimeownership/release_generation.h"
#include "control/runtimeownership/update_guard.h"
#include "control/runtimeownership/update_records.h"
#include "control/runtimeownership/workspace_package.h"
#include "storage/corestore/stored_json.h"

namespace quorvel::runtimeownership {

namespace fs = base::fs;
using base::Context;
using base::Error;
using base::Result;
using base::Status;

namespace {
constexpr uint64_t kMaxSourceEpoch = UINT64_MAX - 2;  // 2^64 - 3
}  // namespace

CapturedProcessGenerationEnvironment CaptureProcessGenerationEnvironment(
    const std::vector<std::string>& environment) {
  CapturedProcessGenerationEnvironment captured;
  for (const std::string& entry : environment) {
    if (entry.rfind("QUORVEL_CONTAINER=", 0) == 0) captured.container = true;
  }
  return captured;
}

// ---- opening ----

Result<std::shared_ptr<Gate>> OpenExisting(std::string_view home) {
  std::shared_ptr<Gate> gate(new Gate());
  QUORVEL_ASSIGN_OR_RETURN(ParentDirectory parent, parentFor(home));
  gate->parent_ = std::move(parent.dir);
  gate->name_ = std::move(parent.name);
  QUORVEL_ASSIGN_OR_RETURN(gate->home_, directoryAt(gate->parent_.get(), gate->name_));
  QUORVEL_ASSIGN_OR_RETURN(gate->directory_, directoryAt(gate->home_.get(), directoryName));
  QUORVEL_ASSIGN_OR_RETURN(bool guarded, present(gate->directory_.get(), "update-guard.json"));
  if (guarded) return Error(ErrFenced);
  QUORVEL_ASSIGN_OR_RETURN(gate->control_,
                           regularAt(gate->directory_.get(), "control.lock", 0600, false));
  QUORVEL_ASSIGN_OR_RETURN(gate->writers_,
                           regularAt(gate->directory_.get(), "writers.lock", 0600, false));
  QUORVEL_ASSIGN_OR_RETURN(RuntimeCorrelation c, ReadRuntimeCorrelation(gate->directory_.get()));
  gate->home_id_ = std::move(c.home_id);
  gate->lineage_ = std::move(c.lineage);
  QUORVEL_ASSIGN_OR_RETURN(gate->objects_[0], id(gate->home_.get()));
  QUORVEL_ASSIGN_OR_RETURN(gate->objects_[1], id(gate->directory_.get()));
  QUORVEL_ASSIGN_OR_RETURN(gate->objects_[2], id(gate->control_.get()));
  QUORVEL_ASSIGN_OR_RETURN(gate->objects_[3], id(gate->writers_.get()));
  QUORVEL_RETURN_IF_ERROR(gate->checkObjects());
  return gate;
}

Gate::~Gate() { closeAnchors(); }

void Gate::closeAnchors() {
  writers_.Close().IgnoreError();
  control_.Close().IgnoreError();
  directory_.Close().IgnoreError();
  home_.Close().IgnoreError();
  parent_.Close().IgnoreError();
}

Status Gate::checkObjects() {
  if (trial_binding_ != nullptr) return trial_binding_->checkGateObjects();
  return plainCheckObjects();
}

Status Gate::plainCheckObjects() {
  if (closed_ || !parent_ || !home_ || !directory_ || !control_ || !writers_) {
    return Error(ErrRecovery);
  }
  // Each name is looked up, without following a link, in the held anchor of its parent: once
  // the name before it has led to that anchor's own object, looking up in the anchor is
  // looking up along the path. Status only, so a check is a few system calls; it runs on
  // every health check and every request's authority check.
  auto at = [](int parent, const std::string& name) -> Result<struct stat> {
    auto st = fs::StatAt(parent, name, false);
    if (!st.ok()) return Error(ErrRecovery);
    return *st;
  };
  auto lock_file = [](const struct stat& st) {
    return S_ISREG(st.st_mode) && st.st_uid == fs::ProcessUser() && st.st_nlink == 1 &&
           (st.st_mode & 07777) == 0600;
  };
  QUORVEL_ASSIGN_OR_RETURN(struct stat home, at(parent_.get(), name_));
  if (!fs::IsPrivateDirectory(home) || fs::IdOf(home) != objects_[0]) return Error(ErrRecovery);
  QUORVEL_ASSIGN_OR_RETURN(struct stat dir, at(home_.get(), directoryName));
  if (!fs::IsPrivateDirectory(dir) || fs::IdOf(dir) != objects_[1]) return Error(ErrRecovery);
  QUORVEL_ASSIGN_OR_RETURN(struct stat control, at(directory_.get(), "control.lock"));
  if (!lock_file(control) || fs::IdOf(control) != objects_[2]) return Error(ErrRecovery);
  QUORVEL_ASSIGN_OR_RETURN(struct stat writers, at(directory_.get(), "writers.lock"));
  if (!lock_file(writers) || fs::IdOf(writers) != objects_[3]) return Error(ErrRecovery);
  return Status();
}

// ---- admission ----

Result<std::unique_ptr<Lease>> Gate::admitWriterLocked(const Context& ctx, bool bootstrap) {
  if (trial_binding_ != nullptr) {
    QUORVEL_ASSIGN_OR_RETURN(bool live, trial_binding_->live());
    if (live) return Error(ErrFenced);
  }
  QUORVEL_RETURN_IF_ERROR(ctx.Err());
  QUORVEL_RETURN_IF_ERROR(checkObjects());
  // The control lock is held only for the span of this admission: it keeps a bootstrap
  // conversion or another admission from interleaving with ours.
  QUORVEL_ASSIGN_OR_RETURN(Fd control, regularAt(directory_.get(), "control.lock", 0600, true));
  if (!fs::TryLock(control.get(), true).ok()) return Error(ErrBusy);
  QUORVEL_ASSIGN_OR_RETURN(Fd writer, regularAt(directory_.get(), "writers.lock", 0600, true));
  if (!fs::TryLock(writer.get(), bootstrap).ok()) return Error(ErrBusy);
  QUORVEL_RETURN_IF_ERROR(checkObjects());
  QUORVEL_ASSIGN_OR_RETURN(objectID control_id, id(control.get()));
  QUORVEL_ASSIGN_OR_RETURN(objectID writer_id, id(writer.get()));
  if (control_id != objects_[2] || writer_id != objects_[3]) return Error(ErrRecovery);
  QUORVEL_ASSIGN_OR_RETURN(bool guarded, present(directory_.get(), "update-guard.json"));
  if (guarded) return Error(ErrFenced);
  uint64_t epoch = 1;
  QUORVEL_ASSIGN_OR_RETURN(bool transaction, present(directory_.get(), "transaction.json"));
  if (transaction) {
    if (bootstrap) return Error(ErrFenced);
    QUORVEL_ASSIGN_OR_RETURN(AuthorityRead read, portableUpdateRecord(directory_.get(), home_id_));
    const updateRecord& r = read.record;
    if (r.authority.state != "selected" || !r.authority.transition) return Error(ErrFenced);
    const updateTransition& t = *r.authority.transition;
    if (t.source_epoch > kMaxSourceEpoch || r.epoch != t.source_epoch + 2) {
      return Error(ErrRecovery);
    }
    QUORVEL_RETURN_IF_ERROR(validateUpdateRoleImage(ctx, this, t.target, ""));
    epoch = r.epoch;
  }
  QUORVEL_RETURN_IF_ERROR(ctx.Err());
  if (!fs::Sync(directory_.get()).ok()) return Error(ErrUnavailable);
  ++leases_;
  return std::unique_ptr<Lease>(new Lease(shared_from_this(), std::move(writer), bootstrap, epoch));
}

Result<std::unique_ptr<Lease>> Gate::Admit(const Context& ctx) {
  QUORVEL_RETURN_IF_ERROR(ctx.Err());
  std::lock_guard<std::mutex> lock(mu_);
  return admitWriterLocked(ctx, false);
}

Result<std::unique_ptr<Lease>> Gate::AdmitBootstrap(const Context& ctx) {
  std::lock_guard<std::mutex> lock(mu_);
  return admitWriterLocked(ctx, true);
}

Status Gate::Close() {
  std::lock_guard<std::mutex> lock(mu_);
  if (leases_ != 0) return Error(ErrBusy);
  if (!closed_) {
    closed_ = true;
    closeAnchors();
  }
  return Status();
}

// ---- the start-up configuration digest ----

Result<std::string> ControlStartupDigest(const RuntimeDerivation* derivation) {
  if (derivation == nullptr) return Error(ErrStartupAssets);
  std::optional<std::string> canonical = corestore::CanonicalStoredJSON(derivation->JSON());
  if (!canonical) return Error(ErrStartupAssets);
  base::Sha256Hasher h;
  h.Update("{\"config\":");
  h.Update(*canonical);
  h.Update(",\"purpose\":\"quorvel-startup-configuration-v1\"}");
  return base::HexLower(h.Finish());
}

// ---- leases ----

Lease::~Lease() {
  if (!gate_) return;
  std::lock_guard<std::mutex> lock(gate_->mu_);
  closeLocked(true).IgnoreError();
}

std::string Lease::HomeID() const { return gate_ ? gate_->home_id_ : std::string(); }
std::string Lease::Lineage() const { return gate_ ? gate_->lineage_ : std::string(); }
uint64_t Lease::Epoch() const {
  if (!gate_) return 0;
  return epoch_ == 0 ? 1 : epoch_;
}

Status Lease::checkSecretLeaseLocked(const Context& ctx) {
  QUORVEL_RETURN_IF_ERROR(ctx.Err());
  if (preparing_control_) return Error(ErrBusy);
  if (closed_ || !writer_) return Error(ErrRecovery);
  QUORVEL_RETURN_IF_ERROR(gate_->checkObjects());
  auto writer = id(writer_.get());
  if (!writer.ok() || *writer != gate_->objects_[3]) return Error(ErrRecovery);
  return Status();
}

Status Lease::Check() {
  if (!gate_) return Error(ErrRecovery);
  std::lock_guard<std::mutex> lock(gate_->mu_);
  if (closed_ || !writer_) return Error(ErrRecovery);
  QUORVEL_RETURN_IF_ERROR(gate_->checkObjects());
  auto writer = id(writer_.get());
  if (!writer.ok() || *writer != gate_->objects_[3]) return Error(ErrRecovery);
  return Status();
}

Status Lease::FinishBootstrap(const Context& ctx) {
  if (!gate_) return Error(ErrRecovery);
  std::lock_guard<std::mutex> lock(gate_->mu_);
  if (!bootstrap_) return Error(ErrRecovery);
  QUORVEL_RETURN_IF_ERROR(checkSecretLeaseLocked(ctx));
  // Holding the control lock keeps every other admission out while our exclusive lock is
  // turned into a shared one, which the kernel does not do atomically.
  QUORVEL_ASSIGN_OR_RETURN(Fd control,
                           regularAt(gate_->directory_.get(), "control.lock", 0600, true));
  if (!fs::TryLock(control.get(), true).ok()) return Error(ErrBusy);
  QUORVEL_ASSIGN_OR_RETURN(objectID control_id, id(control.get()));
  if (control_id != gate_->objects_[2]) return Error(ErrRecovery);
  QUORVEL_ASSIGN_OR_RETURN(bool guarded, present(gate_->directory_.get(), "update-guard.json"));
  QUORVEL_ASSIGN_OR_RETURN(bool transaction, present(gate_->directory_.get(), "transaction.json"));
  if (guarded || transaction) return Error(ErrFenced);
  QUORVEL_RETURN_IF_ERROR(gate_->checkObjects());
  if (!fs::TryLock(writer_.get(), false).ok()) return Error(ErrBusy);
  bootstrap_ = false;
  return Status();
}

Status Lease::Close() {
  if (!gate_) return Error(ErrRecovery);
  std::lock_guard<std::mutex> lock(gate_->mu_);
  return closeLocked(false);
}

// In the forced close of a destructor, a stage whose own close refused is cut loose all the
// same (`Detach`): its descriptors go with its last owner.
Status Lease::closeLocked(bool force) {
  if (closed_) return Status();
  if (!writer_) return Error(ErrRecovery);
  if (!force && (preparing_native_ || preparing_control_)) return Error(ErrBusy);

  if (bound_prepared_) {
    Status s = bound_prepared_->Close();
    if (!s.ok() && !force) return s;
    bound_prepared_.reset();
    if (!bound_store_) state_.Close().IgnoreError();
  }
  if (bound_store_) {
    Status s = bound_store_->Close();
    if (!s.ok() && !force) return s;
    bound_store_.reset();
    state_.Close().IgnoreError();
  }
  {
    std::vector<Status> closes;
    for (Fd& channel : rejected_control_channels_) closes.push_back(channel.Close());
    rejected_control_channels_.clear();
    if (!base::JoinStatus(std::move(closes)).ok() && !force) return Error(ErrUnavailable);
  }
  for (auto& capture : std::vector<std::shared_ptr<CapturedSecrets>>(secret_captures_)) {
    Status s = capture->closeLocked();
    if (!s.ok()) {
      if (!force) return s;
      Detach(capture.get());
      Unregister(&secret_captures_, capture.get());
    }
  }
  if (control_registration_) {
    Status s = control_registration_->closeLocked();
    if (!s.ok() && !force) return s;
    control_registration_.reset();
  }
  if (asset_startup_) {
    std::shared_ptr<PreparedAssetStartup> startup = asset_startup_;
    Status s = startup->closeLocked();
    if (!s.ok()) {
      if (!force) return s;
      Detach(startup.get());
      asset_startup_.reset();
    }
  }
  if (native_assets_) {
    std::shared_ptr<PreparedNativeAssets> native = native_assets_;
    Status s = native->closeLocked();
    if (!s.ok() && !force) return s;
    if (!s.ok()) Detach(native.get());
    native_assets_.reset();
  }
  if (workspace_startup_) {
    std::shared_ptr<PreparedWorkspaceStartup> workspace = workspace_startup_;
    Status s = workspace->closeLocked();
    if (!s.ok() && !force) return s;
    if (!s.ok()) Detach(workspace.get());
    workspace_startup_.reset();
  }
  for (auto& installed :
       std::vector<std::shared_ptr<InspectedInstalledWorkspace>>(installed_workspaces_)) {
    Status s = installed->closeLocked();
    if (!s.ok() && !force) return s;
    if (!s.ok()) Detach(installed.get());
    Unregister(&installed_workspaces_, installed.get());
  }
  for (auto& package :
       std::vector<std::shared_ptr<InspectedWorkspacePackage>>(workspace_packages_)) {
    Status s = package->closeLocked();
    if (!s.ok() && !force) return s;
    if (!s.ok()) Detach(package.get());
    Unregister(&workspace_packages_, package.get());
  }
  if (process_generation_) {
    std::shared_ptr<PreparedProcessGeneration> process = process_generation_;
    Status s = process->closeLocked();
    if (!s.ok() && !force) return s;
    if (!s.ok()) Detach(process.get());
    process_generation_.reset();
  }
  for (auto& generation :
       std::vector<std::shared_ptr<InspectedReleaseGeneration>>(release_generations_)) {
    Status s = generation->closeHandles();
    generation->closed_ = true;
    generation->lease_ = nullptr;
    Unregister(&release_generations_, generation.get());
    if (!s.ok() && !force) return s;
  }
  // Closing the description is the only way the lock goes: an explicit unlock would also
  // drop a duplicate of the same description still held elsewhere.
  Status writer = writer_.Close();
  if (!writer.ok() && !force) return Error(ErrUnavailable);
  state_.Close().IgnoreError();
  bound_store_.reset();
  closed_ = true;
  --gate_->leases_;
  return Status();
}

Status closeLeaseHandle(Gate* gate, const bool& closed, Lease* const& lease,
                        const std::function<Status()>& close_locked) {
  if (gate == nullptr) return Error(ErrRecovery);
  std::lock_guard<std::mutex> lock(gate->mu());
  if (closed) return Status();
  if (lease == nullptr) return Error(ErrRecovery);
  if (lease->storeBound()) return Error(ErrBusy);
  return close_locked();
}

}  // namespace quorvel::runtimeownership
