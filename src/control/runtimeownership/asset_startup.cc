// The start-up receipt, the workspace decision, the pinned member openers and the managed
// runtime handle.
#include "control/runtimeownership/asset_startup.h"

#include <limits.h>
#include <stdlib.h>

#include <nlohmann/json.hpp>

namespace quorvel::runtimeownership {

namespace fs = base::fs;
using base::Context;
using base::Error;
using base::Result;
using base::Status;

namespace {

bool ContextEnded(const Context& ctx) { return !ctx.Err().ok(); }

constexpr char kHomeRuntime[] = "assets/runtime/agent-workspace-v1";

}  // namespace

Result<bool> workspaceExecutionEnabled(const RuntimeDerivation* derivation) {
  if (derivation == nullptr) return Error(ErrStartupAssets);
  nlohmann::json doc = nlohmann::json::parse(derivation->JSON(), nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) {
    return Error::Message("workspace execution switch: configuration is not a JSON object");
  }
  auto workspace = doc.find("workspace");
  if (workspace == doc.end() || workspace->is_null()) return false;
  if (!workspace->is_object()) {
    return Error::Message("workspace execution switch: workspace is not an object");
  }
  auto enabled = workspace->find("execution_enabled");
  if (enabled == workspace->end() || enabled->is_null()) return false;
  if (!enabled->is_boolean()) {
    return Error::Message("workspace execution switch: execution_enabled is not a boolean");
  }
  return enabled->get<bool>();
}

// ---- the workspace decision ----

Result<std::shared_ptr<PreparedWorkspaceStartup>> Lease::PrepareWorkspaceStartup(
    const Context& ctx, const RuntimeDerivation* derivation) {
  if (!gate_) return Error(ErrRecovery);
  std::lock_guard<std::mutex> lock(gate_->mu_);
  QUORVEL_RETURN_IF_ERROR(checkSecretLeaseLocked(ctx));
  if (preparing_native_ || bound_store_ || workspace_startup_) return Error(ErrBusy);
  // The workspace decision never runs ahead of the process selection.
  if (!process_generation_) return Error(ErrStartupAssets);
  QUORVEL_RETURN_IF_ERROR(process_generation_->revalidateLocked(ctx));
  QUORVEL_ASSIGN_OR_RETURN(bool enabled, workspaceExecutionEnabled(derivation));
  auto home = fs::DescriptorPath(gate_->homeFd());
  if (!home.ok()) return Error(ErrRecovery);
  std::shared_ptr<PreparedWorkspaceStartup> w(new PreparedWorkspaceStartup());
  w->gate_ = gate_;
  w->lease_ = this;
  w->process_ = process_generation_;
  w->producer_ = derivation->JSON();
  w->enabled_ = enabled;
  w->available_ = true;
  w->path_ = fs::JoinPath(*home, kHomeRuntime);
  std::string generation_root;
  if (process_generation_->pinned()) generation_root = process_generation_->pinned()->root;
  Status s = w->prepareDecisionLocked(ctx, *home, generation_root);
  if (s.ok()) s = w->revalidateLocked(ctx);
  if (!s.ok()) {
    w->closeHandlesLocked().IgnoreError();
    w->closed_ = true;
    w->lease_ = nullptr;
    return s.error();
  }
  workspace_startup_ = w;
  return w;
}

Status PreparedWorkspaceStartup::prepareDecisionLocked(const Context& ctx, const std::string& home,
                                                       const std::string& generation_root) {
  path_ = fs::JoinPath(home, kHomeRuntime);
  available_ = true;
  if (!generation_root.empty()) {
    path_ = fs::JoinPath(generation_root, workspaceRuntimePath);
    if (enabled_) {
      auto profile = lease_->inspectGenerationWorkspaceForUseLocked(ctx, generation_root, false);
      if (profile.ok()) {
        resolved_ = *profile;
        path_ = resolved_->path();
      } else {
        if (ContextEnded(ctx)) return ctx.Err();
        available_ = false;
      }
    }
  }
  if (enabled_) {
    auto installed = lease_->inspectInstalledWorkspaceForUseLocked(ctx, path_, false);
    if (installed.ok()) {
      installed_ = *installed;
    } else {
      if (ContextEnded(ctx)) return ctx.Err();
      available_ = false;
    }
  }
  if (!available_) {
    Status closed = closeHandlesLocked();
    resolved_.reset();
    installed_.reset();
    QUORVEL_RETURN_IF_ERROR(closed);
  }
  return Status();
}

Status PreparedWorkspaceStartup::revalidateLocked(const Context& ctx) {
  if (closed_ || lease_ == nullptr || lease_->process_generation_ != process_) {
    return Error(ErrRecovery);
  }
  QUORVEL_RETURN_IF_ERROR(process_->revalidateLocked(ctx));
  if (resolved_) QUORVEL_RETURN_IF_ERROR(resolved_->revalidateLocked(ctx));
  if (installed_) QUORVEL_RETURN_IF_ERROR(installed_->revalidateLocked(ctx));
  return Status();
}

Status PreparedWorkspaceStartup::Revalidate(const Context& ctx) {
  if (!gate_) return Error(ErrRecovery);
  std::lock_guard<std::mutex> lock(gate_->mu());
  return revalidateLocked(ctx);
}

Status PreparedWorkspaceStartup::closeHandlesLocked() {
  std::vector<Status> errors;
  if (installed_) errors.push_back(installed_->closeLocked());
  if (resolved_) errors.push_back(resolved_->closeLocked());
  return base::JoinStatus(std::move(errors));
}

Status PreparedWorkspaceStartup::closeLocked() {
  if (closed_) return Status();
  Status s = closeHandlesLocked();
  closed_ = true;
  if (lease_ != nullptr && lease_->workspace_startup_.get() == this) {
    lease_->workspace_startup_.reset();
  }
  lease_ = nullptr;
  return s;
}

Status PreparedWorkspaceStartup::Close() {
  return closeLeaseHandle(gate_.get(), closed_, lease_, [this] { return closeLocked(); });
}

// ---- the receipt ----

Result<std::shared_ptr<PreparedAssetStartup>> Lease::PrepareAssetStartup(
    const Context& ctx, const RuntimeDerivation* derivation,
    const std::vector<std::string>& environment) {
  return prepareAssetStartup(ctx, derivation, environment, false);
}

Result<std::shared_ptr<PreparedAssetStartup>> Lease::PrepareControlAssetStartup(
    const Context& ctx, const RuntimeDerivation* derivation,
    const std::vector<std::string>& environment) {
  return prepareAssetStartup(ctx, derivation, environment, true);
}

Result<std::shared_ptr<PreparedAssetStartup>> Lease::prepareAssetStartup(
    const Context& ctx, const RuntimeDerivation* derivation,
    const std::vector<std::string>& environment, bool control) {
  if (!gate_) return Error(ErrRecovery);
  if (derivation == nullptr) return Error(ErrStartupAssets);
  std::shared_ptr<PreparedAssetStartup> a(new PreparedAssetStartup());
  a->gate_ = gate_;
  a->lease_ = this;
  a->producer_ = derivation->JSON();
  a->runtime_configuration_ = derivation->RuntimeJSON();
  {
    std::lock_guard<std::mutex> lock(gate_->mu_);
    if (asset_startup_ || process_generation_ || native_assets_ || workspace_startup_ ||
        bound_store_) {
      return Error(ErrBusy);
    }
  }
  // Clean-up of a failed attempt closes only what this attempt created.
  auto fail = [&](Error cause) -> Error {
    std::lock_guard<std::mutex> lock(gate_->mu_);
    std::vector<Error> errors = {std::move(cause)};
    if (a->workspace_) {
      Status s = a->workspace_->closeLocked();
      if (!s.ok()) errors.push_back(s.error());
    }
    if (a->native_) {
      Status s = a->native_->closeLocked();
      if (!s.ok()) errors.push_back(s.error());
    }
    if (a->process_) {
      Status s = a->process_->closeLocked();
      if (!s.ok()) errors.push_back(s.error());
    }
    a->closed_ = true;
    a->lease_ = nullptr;
    return Error::Join(std::move(errors));
  };
  auto process =
      prepareMemberProcessGeneration(ctx, CaptureProcessGenerationEnvironment(environment),
                                     control ? kControlMember : kProductMember);
  if (!process.ok()) return fail(process.error());
  a->process_ = *process;
  std::vector<std::string> private_environment = environment;
  auto native = PrepareNativeAssets(ctx, derivation, private_environment);
  if (!native.ok()) return fail(native.error());
  a->native_ = *native;
  auto workspace = PrepareWorkspaceStartup(ctx, derivation);
  if (!workspace.ok()) return fail(workspace.error());
  a->workspace_ = *workspace;
  Status final_check;
  {
    std::lock_guard<std::mutex> lock(gate_->mu_);
    final_check = a->revalidateLocked(ctx);
    if (final_check.ok()) {
      asset_startup_ = a;
      return a;
    }
  }
  return fail(final_check.error());
}

Status PreparedAssetStartup::checkBindingLocked() {
  if (closed_ || lease_ == nullptr) return Error(ErrRecovery);
  if (!process_ || !native_ || !workspace_ || lease_->process_generation_ != process_ ||
      lease_->native_assets_ != native_ || lease_->workspace_startup_ != workspace_ ||
      native_->producer_ != producer_ || workspace_->producer_ != producer_) {
    return Error(ErrStartupAssets);
  }
  return Status();
}

Status PreparedAssetStartup::revalidateLocked(const Context& ctx) {
  QUORVEL_RETURN_IF_ERROR(checkBindingLocked());
  return lease_->revalidateAssetStagesLocked(ctx);
}

Status Lease::revalidateAssetStagesLocked(const Context& ctx) {
  if (control_registration_) QUORVEL_RETURN_IF_ERROR(control_registration_->revalidateLocked(ctx));
  QUORVEL_RETURN_IF_ERROR(checkSecretLeaseLocked(ctx));
  if (asset_startup_) QUORVEL_RETURN_IF_ERROR(asset_startup_->checkBindingLocked());
  if (workspace_startup_ && (workspace_startup_->closed() || !workspace_startup_->process_ ||
                             workspace_startup_->process_ != process_generation_)) {
    return Error(ErrRecovery);
  }
  if (native_assets_) QUORVEL_RETURN_IF_ERROR(native_assets_->revalidateLocked(ctx));
  for (auto& p : std::vector<std::shared_ptr<InspectedWorkspacePackage>>(workspace_packages_)) {
    QUORVEL_RETURN_IF_ERROR(p->revalidateLocked(ctx));
  }
  for (auto& w : std::vector<std::shared_ptr<InspectedInstalledWorkspace>>(installed_workspaces_)) {
    QUORVEL_RETURN_IF_ERROR(w->revalidateLocked(ctx));
  }
  const InspectedReleaseGeneration* own =
      process_generation_ ? process_generation_->inspected() : nullptr;
  for (auto& g : std::vector<std::shared_ptr<InspectedReleaseGeneration>>(release_generations_)) {
    if (g.get() == own) continue;  // covered by the process generation below
    QUORVEL_RETURN_IF_ERROR(g->revalidateLocked(ctx));
  }
  if (process_generation_) QUORVEL_RETURN_IF_ERROR(process_generation_->revalidateLocked(ctx));
  return Status();
}

Status Lease::CheckAssetStartup(const Context& ctx, const Running* running) {
  if (!gate_) return Error(ErrRecovery);
  std::lock_guard<std::mutex> lock(gate_->mu_);
  QUORVEL_RETURN_IF_ERROR(checkSecretLeaseLocked(ctx));
  auto matches = [&](const std::string& producer) {
    return running != nullptr && running->RequireAvailable().ok() && running->JSON() == producer;
  };
  if (workspace_startup_ && !matches(workspace_startup_->producer())) {
    return Error(ErrStartupAssets);
  }
  if (asset_startup_ && !matches(asset_startup_->producer())) return Error(ErrStartupAssets);
  return revalidateAssetStagesLocked(ctx);
}

Status PreparedAssetStartup::Revalidate(const Context& ctx) {
  if (!gate_) return Error(ErrRecovery);
  std::lock_guard<std::mutex> lock(gate_->mu());
  return revalidateLocked(ctx);
}

bool PreparedAssetStartup::WorkspaceAvailable() const {
  return workspace_ && workspace_->WorkspaceAvailable();
}
std::string PreparedAssetStartup::WorkspaceRuntimePath() const {
  return workspace_ ? workspace_->RuntimePath() : std::string();
}
bool PreparedAssetStartup::NativeAssetsValid() const {
  return native_ && native_->NativeAssetsValid();
}

Status PreparedAssetStartup::closeLocked() {
  // Supervised children started from these assets must be stopped first.
  if (!transports.empty() || modelWorker || transcriptionWorker) return Error(ErrBusy);
  if (closed_) return Status();
  std::vector<Status> errors;
  if (workspace_ && !workspace_->closed()) errors.push_back(workspace_->closeLocked());
  if (native_) errors.push_back(native_->closeLocked());
  if (process_) errors.push_back(process_->closeLocked());
  closed_ = true;
  if (lease_ != nullptr && lease_->asset_startup_.get() == this) lease_->asset_startup_.reset();
  lease_ = nullptr;
  return base::JoinStatus(std::move(errors));
}

Status PreparedAssetStartup::Close() {
  // While a store exists only the lease's own close releases the receipt.
  return closeLeaseHandle(gate_.get(), closed_, lease_, [this] { return closeLocked(); });
}

// ---- pinned member openers ----

Result<Fd> PreparedAssetStartup::openMember(const Context& ctx, const std::string& member) {
  if (!gate_) return Error(ErrRecovery);
  std::lock_guard<std::mutex> lock(gate_->mu());
  if (lease_ == nullptr) return Error(ErrRecovery);
  QUORVEL_RETURN_IF_ERROR(revalidateLocked(ctx));
  if (!process_ || process_->Mode() != "native" || process_->inspected() == nullptr) {
    return Error(ErrUnavailable);
  }
  int pinned = process_->inspected()->executable(member);
  if (pinned < 0) return Error(ErrUnavailable);
  int fd = ::fcntl(pinned, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return Error(ErrUnavailable);
  return Fd(fd);
}

Result<Fd> PreparedAssetStartup::OpenSegmentationWorker(const Context& ctx) {
  return openMember(ctx, "assets/model-worker-v1/worker");
}
Result<Fd> PreparedAssetStartup::OpenWASIEngine(const Context& ctx) {
  return openMember(ctx, "assets/wasi-runtime-v1/wasmtime");
}
Result<Fd> PreparedAssetStartup::OpenWorkspaceRelay(const Context& ctx) {
  return openMember(ctx, "assets/workspace-relay-v1/relay");
}

Status PreparedAssetStartup::RequireServiceInstall(const Context& ctx, bool allow_dirty) {
  if (!gate_) return Error(ErrRecovery);
  std::lock_guard<std::mutex> lock(gate_->mu());
  if (lease_ == nullptr) return Error(ErrRecovery);
  QUORVEL_RETURN_IF_ERROR(revalidateLocked(ctx));
  if (!process_ || process_->Mode() != "native" || process_->inspected() == nullptr) {
    return Error(ErrProcessGeneration);
  }
  InspectedReleaseGeneration* g = process_->inspected();
  QUORVEL_ASSIGN_OR_RETURN(auto read,
                           g->readRelative(ctx, "release-manifest.json", 16777216, true, false));
  QUORVEL_ASSIGN_OR_RETURN(binaryReleaseManifest binary,
                           decodeBinaryReleaseManifest(ctx, read.bytes, allow_dirty));
  (void)binary;
  auto home = fs::DescriptorPath(gate_->homeFd());
  if (!home.ok()) return Error(ErrRecovery);
  const std::string launcher = fs::JoinPath(*home, "bin/quorvel");
  struct stat st;
  if (::lstat(launcher.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
    return Error(ErrProcessGeneration);
  }
  char resolved[PATH_MAX];
  if (::realpath(launcher.c_str(), resolved) == nullptr ||
      std::string(resolved) != fs::JoinPath(g->path(), "bin/quorvel")) {
    return Error(ErrProcessGeneration);
  }
  return g->checkMemberImageLocked(ctx, "bin/quorvel");
}

// ---- the managed runtime ----

Result<std::unique_ptr<ManagedRuntime>> PreparedAssetStartup::OpenManagedRuntime(
    const Context& ctx) {
  if (!gate_) return Error(ErrRecovery);
  std::lock_guard<std::mutex> lock(gate_->mu());
  if (lease_ == nullptr) return Error(ErrRecovery);
  QUORVEL_RETURN_IF_ERROR(revalidateLocked(ctx));
  if (!lease_->bound_store_ || !workspace_ || !process_) return Error(ErrUnavailable);
  std::unique_ptr<ManagedRuntime> m(new ManagedRuntime());
  m->gate_ = gate_;
  m->assets_ = this;
  m->assets_hold_ = lease_->asset_startup_;
  auto body = [&]() -> Status {
    std::string path = workspace_->RuntimePath();
    if (process_->pinned()) {
      QUORVEL_ASSIGN_OR_RETURN(m->profile_, lease_->inspectGenerationWorkspaceForUseLocked(
                                                ctx, process_->pinned()->root, true));
      path = m->profile_->path();
    }
    QUORVEL_ASSIGN_OR_RETURN(m->installed_,
                             lease_->inspectInstalledWorkspaceForUseLocked(ctx, path, true));
    int fd = ::fcntl(m->installed_->rootFd(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return fs::SystemError("dup", errno);
    m->root_ = Fd(fd);
    return m->checkLocked(ctx);
  };
  Status s = body();
  if (!s.ok()) {
    m->closeLocked().IgnoreError();
    return s.error();
  }
  return m;
}

// A handle closed on a failed opening is destroyed while its opener still holds the gate
// mutex; only a handle still open takes the mutex here.
ManagedRuntime::~ManagedRuntime() {
  if (!closed_) Close().IgnoreError();
}

Status ManagedRuntime::checkLocked(const Context& ctx) {
  if (closed_ || assets_ == nullptr || !installed_ || !root_) return Error(ErrRecovery);
  QUORVEL_RETURN_IF_ERROR(assets_->revalidateLocked(ctx));
  if (assets_->lease_ == nullptr || !assets_->lease_->bound_store_) return Error(ErrRecovery);
  if (profile_) QUORVEL_RETURN_IF_ERROR(profile_->revalidateLocked(ctx));
  return installed_->revalidateLocked(ctx);
}

Status ManagedRuntime::Check(const Context& ctx) {
  if (!gate_ || assets_ == nullptr) return Error(ErrRecovery);
  std::lock_guard<std::mutex> lock(gate_->mu());
  return checkLocked(ctx);
}

Result<Fd> ManagedRuntime::Root(const Context& ctx) {
  if (!gate_ || assets_ == nullptr) return Error(ErrRecovery);
  std::lock_guard<std::mutex> lock(gate_->mu());
  QUORVEL_RETURN_IF_ERROR(checkLocked(ctx));
  return root_.Dup();
}

Status ManagedRuntime::closeLocked() {
  if (closed_) return Status();
  closed_ = true;
  std::vector<Status> errors;
  if (root_.valid()) errors.push_back(root_.Close());
  if (installed_) errors.push_back(installed_->closeLocked());
  if (profile_) errors.push_back(profile_->closeLocked());
  return base::JoinStatus(std::move(errors));
}

Status ManagedRuntime::Close() {
  if (!gate_ || assets_ == nullptr) return Status();
  std::lock_guard<std::mutex> lock(gate_->mu());
  return closeLocked();
}

}  // namespace quorvel::runtimeownership
