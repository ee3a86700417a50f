#include "control/runtimeownership/native_assets.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <chrono>

#include "control/runtimeownership/captured_secrets.h"
#include "control/runtimeownership/release_generation.h"
#include "control/runtimeownership/supervised_command.h"

namespace quorvel::runtimeownership {

namespace fs = base::fs;
using base::Context;
using base::Error;
using base::Result;
using base::Status;

namespace {

constexpr char kPackage[] = "tools/codex/current/";
constexpr char kExecutable[] = "tools/codex/current/codex";
constexpr char kManifest[] = "tools/codex/current/manifest.yaml";
constexpr auto kProbeLimit = std::chrono::seconds(30);
// How long a killed probe may take to be reaped before the probe gives up on it.
constexpr auto kReapLimit = std::chrono::seconds(5);

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] - 'A' + 'a') : a[i];
    char y = b[i] >= 'A' && b[i] <= 'Z' ? static_cast<char>(b[i] - 'A' + 'a') : b[i];
    if (x != y) return false;
  }
  return true;
}

std::string HostPlatform() {
  struct utsname u;
  if (::uname(&u) != 0) return "";
  std::string os = u.sysname;
  for (char& c : os) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return os + "-" + u.machine;
}

bool ContextEnded(const Context& ctx) { return !ctx.Err().ok(); }

// "run managed codex health check: <cause>", still answering the cause's identity test.
Error StartFailure(const Error& cause) {
  return Error::Join(
      {Formatted(ErrManagedHealthStart, "run managed codex health check: " + cause.message()),
       cause});
}

}  // namespace

bool managedRelativePath(std::string_view name) {
  if (name.empty() || name.front() == '/' || name == "." || name.substr(0, 2) == "./") {
    return false;
  }
  size_t i = 0;
  while (i <= name.size()) {
    size_t j = name.find('/', i);
    if (j == std::string_view::npos) j = name.size();
    if (name.substr(i, j - i) == "..") return false;
    i = j + 1;
  }
  return true;
}

Status nativeHealthProbe(const Context& ctx, const std::string& executable,
                         const std::vector<std::string>& environment) {
  base::CancelScope probe = base::WithTimeout(ctx, kProbeLimit);
  SupervisedCommand command;
  command.path = executable;
  command.argv = {executable, "--version"};
  command.env = environment;  // exactly this environment, nothing inherited
  command.stdout_fd = -1;     // -1: /dev/null
  command.stderr_fd = -1;
  auto child = SupervisedProcess::Start(command);
  if (!child.ok()) return StartFailure(child.error());
  if (!(*child)->Wait(probe).ok()) {
    // Out of time: the probe's whole process group dies with it.
    (*child)->SignalGroup(SIGKILL).IgnoreError();
    base::CancelScope reap = base::WithTimeout(Context::Background(), kReapLimit);
    (*child)->Wait(reap).IgnoreError();
  }
  if (ContextEnded(ctx)) return ctx.Err();
  if (ContextEnded(probe)) return probe.context().Err();
  if (!(*child)->Done()) return Error(ErrNativeAssets);
  if (!(*child)->Exit().ok()) return Error(ErrManagedHealth);
  return Status();
}

Result<PreparedNativeAssets::nativeAssetFile*> PreparedNativeAssets::captureFile(
    const Context& ctx, const std::string& relative, bool leaf_symlink) {
  if (!leaf_symlink) {
    auto st = fs::StatAt(home_, relative, false);
    if (!st.ok()) return Error(ErrUnavailable);
    if (!S_ISREG(st->st_mode)) {
      return Formatted(ErrManagedFileKind,
                       "managed codex package file " + relative + " is not a regular file");
    }
  }
  auto handle = leaf_symlink ? fs::OpenAtFollow(home_, relative, O_PATH)
                             : fs::OpenAt(home_, relative, O_PATH);
  if (!handle.ok()) return Error(ErrUnavailable);
  auto st = fs::Fstat(handle->get());
  if (!st.ok() || !S_ISREG(st->st_mode)) return Error(ErrNativeAssets);
  if (leaf_symlink && static_cast<uint64_t>(st->st_size) > kManagedManifestLimit) {
    return Error(ErrManagedToolManifest);
  }
  QUORVEL_RETURN_IF_ERROR(secretNotSQLiteMember(home_, *st));
  auto file = fs::Reopen(handle->get(), O_RDONLY | O_NONBLOCK);
  if (!file.ok()) return Error(ErrUnavailable);
  auto opened = fs::Fstat(file->get());
  if (!opened.ok() || !fs::SameMetadata(*opened, *st)) return Error(ErrRecovery);
  QUORVEL_ASSIGN_OR_RETURN(base::Digest256 digest, hashNativeFile(ctx, file->get()));
  auto after = fs::Fstat(file->get());
  if (!after.ok() || !fs::SameMetadata(*after, *st)) return Error(ErrRecovery);
  nativeAssetFile f;
  f.relative = relative;
  f.file = std::move(*file);
  f.metadata = *st;
  f.digest = digest;
  f.leafSymlink = leaf_symlink;
  files_.push_back(std::move(f));
  return &files_.back();
}

Status PreparedNativeAssets::checkFile(const Context& ctx, const nativeAssetFile& f) {
  auto named = fs::StatAt(home_, f.relative, f.leafSymlink);
  if (!named.ok() || !fs::SameMetadata(*named, f.metadata)) return Error(ErrRecovery);
  auto held = fs::Fstat(f.file.get());
  if (!held.ok() || !fs::SameMetadata(*held, f.metadata)) return Error(ErrRecovery);
  QUORVEL_RETURN_IF_ERROR(secretNotSQLiteMember(home_, *named));
  QUORVEL_ASSIGN_OR_RETURN(base::Digest256 digest, hashNativeFile(ctx, f.file.get()));
  if (digest != f.digest) return Error(ErrRecovery);
  auto after = fs::Fstat(f.file.get());
  if (!after.ok() || !fs::SameMetadata(*after, f.metadata)) return Error(ErrRecovery);
  return Status();
}

Status PreparedNativeAssets::verify(const Context& ctx,
                                    const std::vector<std::string>& environment) {
  QUORVEL_ASSIGN_OR_RETURN(nativeAssetFile * manifest, captureFile(ctx, kManifest, true));
  auto bytes = fs::ReadAtMost(manifest->file.get(), kManagedManifestLimit + 1);
  if (!bytes.ok()) return Error(ErrUnavailable);
  QUORVEL_ASSIGN_OR_RETURN(ManagedToolManifest m, DecodeManagedToolManifest(*bytes));
  if (m.schema_version != 2) return Error(ErrManagedToolSchema);
  if (m.platform != HostPlatform()) return Error(ErrManagedPlatform);
  QUORVEL_ASSIGN_OR_RETURN(nativeAssetFile * codex, captureFile(ctx, kExecutable, false));
  if (!EqualFold(base::HexLower(codex->digest), m.sha256)) return Error(ErrManagedDigest);
  if (m.files.count("codex-code-mode-host") == 0) return Error(ErrManagedNoHost);
  for (const auto& [name, digest] : m.files) {  // ascending byte order
    if (!managedRelativePath(name)) return Error(ErrManagedUnsafePath);
    QUORVEL_ASSIGN_OR_RETURN(nativeAssetFile * companion,
                             captureFile(ctx, std::string(kPackage) + name, false));
    if (!EqualFold(base::HexLower(companion->digest), digest)) {
      return Formatted(ErrManagedFileDigest,
                       "managed codex package file " + name + " digest changed");
    }
  }
  for (const nativeAssetFile& f : files_) QUORVEL_RETURN_IF_ERROR(checkFile(ctx, f));
  auto home = fs::DescriptorPath(home_);
  if (!home.ok()) return Error(ErrUnavailable);
  probe_ = true;
  return nativeHealthProbe(ctx, fs::JoinPath(*home, kExecutable), environment);
}

void PreparedNativeAssets::closeFiles() {
  for (nativeAssetFile& f : files_) f.file.Close().IgnoreError();
  files_.clear();
}

Result<std::shared_ptr<PreparedNativeAssets>> Lease::PrepareNativeAssets(
    const Context& ctx, const RuntimeDerivation* derivation,
    const std::vector<std::string>& environment) {
  if (!gate_) return Error(ErrRecovery);
  if (derivation == nullptr) return Error(ErrStartupAssets);
  QUORVEL_ASSIGN_OR_RETURN(bool required, derivation->NativeReadinessRequired());
  std::unique_lock<std::mutex> lock(gate_->mu_);
  QUORVEL_RETURN_IF_ERROR(checkSecretLeaseLocked(ctx));
  if (preparing_native_ || native_assets_ || bound_store_) return Error(ErrBusy);
  preparing_native_ = true;
  lock.unlock();

  // The record stays invisible to everyone else until it is registered.
  std::shared_ptr<PreparedNativeAssets> n(new PreparedNativeAssets());
  n->gate_ = gate_;
  n->lease_ = this;
  n->home_ = gate_->homeFd();
  n->producer_ = derivation->JSON();
  Status verified;
  if (!fs::StatAt(n->home_, kExecutable, true).ok()) {
    n->valid_ = true;
  } else {
    n->present_ = true;
    std::vector<std::string> private_environment = environment;
    verified = n->verify(ctx, private_environment);
    n->valid_ = verified.ok();
  }

  lock.lock();
  preparing_native_ = false;
  Status outcome = verified;
  Status lease_check = checkSecretLeaseLocked(ctx);
  if (!lease_check.ok()) outcome = lease_check;
  if (ContextEnded(ctx)) outcome = ctx.Err();
  if (outcome.ok()) outcome = n->revalidateLocked(ctx);
  if (!outcome.ok()) {
    n->closeFiles();
    if (!lease_check.ok() || ContextEnded(ctx) || required) {
      n->closed_ = true;
      n->lease_ = nullptr;
      return outcome.error();
    }
    n->valid_ = false;
    n->failure_ = outcome;
  }
  native_assets_ = n;
  return n;
}

Status PreparedNativeAssets::revalidateLocked(const Context& ctx) {
  if (closed_ || lease_ == nullptr) return Error(ErrRecovery);
  QUORVEL_RETURN_IF_ERROR(lease_->checkSecretLeaseLocked(ctx));
  // A degraded decision stays registered unchanged and grants nothing.
  if (!valid_) return Status();
  if (!present_) {
    if (fs::StatAt(home_, kExecutable, true).ok()) return Error(ErrRecovery);
    return ctx.Err();
  }
  for (const nativeAssetFile& f : files_) QUORVEL_RETURN_IF_ERROR(checkFile(ctx, f));
  return ctx.Err();
}

Status PreparedNativeAssets::Revalidate(const Context& ctx) {
  if (!gate_) return Error(ErrRecovery);
  std::lock_guard<std::mutex> lock(gate_->mu());
  return revalidateLocked(ctx);
}

Status PreparedNativeAssets::closeLocked() {
  if (closed_) return Status();
  std::vector<Status> errors;
  for (nativeAssetFile& f : files_) {
    if (!f.file.Close().ok()) errors.push_back(Error(ErrUnavailable));
  }
  files_.clear();
  closed_ = true;
  if (lease_ != nullptr && lease_->native_assets_.get() == this) lease_->native_assets_.reset();
  lease_ = nullptr;
  return base::JoinStatus(std::move(errors));
}

Status PreparedNativeAssets::Close() {
  return closeLeaseHandle(gate_.get(), closed_, lease_, [this] { return closeLocked(); });
}

Status Lease::CheckNativeConfiguration(const Context& ctx, const Running* running) {
  if (!gate_) return Error(ErrRecovery);
  std::lock_guard<std::mutex> lock(gate_->mu_);
  QUORVEL_RETURN_IF_ERROR(checkSecretLeaseLocked(ctx));
  if (preparing_native_) return Error(ErrBusy);
  // Absence is no grant: the start-up requires native preparation on its own.
  if (!native_assets_) return Status();
  if (running == nullptr || !running->RequireAvailable().ok() ||
      running->JSON() != native_assets_->producer_) {
    return Error(ErrRecovery);
  }
  return Status();
}

}  // namespace quorvel::runtimeownership
