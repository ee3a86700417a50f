#include "control/runtimeownership/process_generation.h"

#include <limits.h>
#include <stdlib.h>

#include <mutex>
#include <set>

#include "base/json_reader.h"
#include "runner/wire/codec.h"

namespace quorvel::runtimeownership {

namespace fs = base::fs;
using base::Context;
using base::Error;
using base::Result;
using base::Status;

namespace {

Result<std::string> RealPath(const std::string& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) return fs::SystemError("realpath", errno);
  return std::string(buf);
}

bool IsDirectoryNoLink(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::vector<std::string> Split(std::string_view text) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i <= text.size()) {
    size_t j = text.find('/', i);
    if (j == std::string_view::npos) j = text.size();
    out.emplace_back(text.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

}  // namespace

// ---- choice and pin ----

Result<processGenerationChoice> chooseMemberProcessGeneration(
    const Context& ctx, const std::string& home, const std::string& image,
    const CapturedProcessGenerationEnvironment& environment, const std::string& member) {
  QUORVEL_RETURN_IF_ERROR(ctx.Err());
  processGenerationChoice choice;
  if (environment.container) {
    choice.mode = "container";
    return choice;
  }
  auto canonical = RealPath(image);
  if (!canonical.ok()) return Error(ErrProcessGeneration);
  const std::string releases = home + "/releases";
  struct stat st;
  if (::stat(releases.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    choice.mode = "compatibility";
    choice.executable = *canonical;
    return choice;
  }
  auto canonical_releases = RealPath(releases);
  if (!canonical_releases.ok()) return Error(ErrProcessGeneration);
  const std::string prefix = *canonical_releases == "/" ? "/" : *canonical_releases + "/";
  if (canonical->rfind(prefix, 0) != 0) {
    choice.mode = "compatibility";
    choice.executable = *canonical;
    return choice;
  }
  std::vector<std::string> parts = Split(canonical->substr(prefix.size()));
  if (parts.size() < 2) return Error(ErrProcessGeneration);
  std::string rest;
  for (size_t i = 1; i < parts.size(); ++i) rest += (i > 1 ? "/" : "") + parts[i];
  if (rest != member || !base::json::ValidUTF8(parts[0])) return Error(ErrProcessGeneration);
  const std::string generation = releases + "/" + parts[0];
  if (!IsDirectoryNoLink(releases) || !IsDirectoryNoLink(generation)) {
    return Error(ErrProcessGeneration);
  }
  auto resolved = RealPath(generation);
  if (!resolved.ok()) return Error(ErrProcessGeneration);
  size_t last = resolved->rfind('/');
  std::string parent = last == 0 ? "/" : resolved->substr(0, last);
  if (parent != *canonical_releases) return Error(ErrProcessGeneration);
  choice.mode = "native";
  choice.executable = *canonical;
  choice.root = *resolved;
  choice.id = parts[0];
  return choice;
}

Status pinnedProcessGeneration::validate() const {
  if (id.empty() || id == "." || id == ".." || id.find_first_of("/\\") != std::string::npos) {
    return Error(ErrProcessGeneration);
  }
  bool blank = true;
  for (char c : id) blank = blank && (c == ' ' || (c >= 0x09 && c <= 0x0d));
  if (blank || !lowerHexDigest(digest)) return Error(ErrProcessGeneration);
  if (!base::json::ValidUTF8(root) || root.empty() || root.front() != '/' || root == "/" ||
      root.back() == '/' || root.find("//") != std::string::npos) {
    return Error(ErrProcessGeneration);
  }
  std::vector<std::string> elements = Split(std::string_view(root).substr(1));
  for (const std::string& e : elements) {
    if (e.empty() || e == "." || e == "..") return Error(ErrProcessGeneration);
  }
  if (elements.back() != id || executable != root + "/bin/quorvel") {
    return Error(ErrProcessGeneration);
  }
  if (assets.empty()) return Error(ErrProcessGeneration);
  std::set<std::string> seen;
  for (const std::string& a : assets) {
    if (a.empty() || a.front() == '/' || !seen.insert(a).second) {
      return Error(ErrProcessGeneration);
    }
    for (const std::string& e : Split(a)) {
      if (e.empty() || e == "." || e == "..") return Error(ErrProcessGeneration);
    }
  }
  return Status();
}

std::string pinnedProcessGeneration::json() const {
  std::string out = "{\"generation_id\":";
  releaseQuote(&out, id);
  out += ",\"generation_root\":";
  releaseQuote(&out, root);
  out += ",\"manifest_digest\":";
  releaseQuote(&out, digest);
  out += ",\"executable_path\":";
  releaseQuote(&out, executable);
  out += ",\"release_owned_asset_roots\":[";
  for (size_t i = 0; i < assets.size(); ++i) {
    if (i > 0) out += ",";
    releaseQuote(&out, assets[i]);
  }
  out += "]}";
  return out;
}

Result<pinnedProcessGeneration> pinProcessGeneration(const InspectedReleaseGeneration& inspected) {
  pinnedProcessGeneration pin;
  pin.id = inspected.manifest().id;
  pin.root = inspected.path();
  pin.digest = inspected.manifestDigest();
  pin.executable = pin.root + "/bin/quorvel";
  pin.assets = inspected.manifest().assetRoots;
  QUORVEL_RETURN_IF_ERROR(pin.validate());
  return pin;
}

// ---- preparation ----

Result<std::shared_ptr<PreparedProcessGeneration>> Lease::PrepareProcessGeneration(
    const Context& ctx, const CapturedProcessGenerationEnvironment& environment) {
  return prepareMemberProcessGeneration(ctx, environment, kProductMember);
}

Result<std::shared_ptr<PreparedProcessGeneration>> Lease::PrepareControlProcessGeneration(
    const Context& ctx, const CapturedProcessGenerationEnvironment& environment) {
  return prepareMemberProcessGeneration(ctx, environment, kControlMember);
}

Result<std::shared_ptr<PreparedProcessGeneration>> Lease::prepareMemberProcessGeneration(
    const Context& ctx, const CapturedProcessGenerationEnvironment& environment,
    const std::string& member) {
  if (!gate_) return Error(ErrRecovery);
  std::lock_guard<std::mutex> lock(gate_->mu_);
  return prepareMemberProcessGenerationLocked(ctx, environment, member);
}

Result<std::shared_ptr<PreparedProcessGeneration>> Lease::prepareMemberProcessGenerationLocked(
    const Context& ctx, const CapturedProcessGenerationEnvironment& environment,
    const std::string& member) {
  QUORVEL_RETURN_IF_ERROR(checkSecretLeaseLocked(ctx));
  if (preparing_native_ || bound_store_ || process_generation_) return Error(ErrBusy);
  std::shared_ptr<PreparedProcessGeneration> pg(new PreparedProcessGeneration());
  pg->gate_ = gate_;
  pg->lease_ = this;
  pg->environment_ = environment;
  pg->member_ = member;
  auto body = [&]() -> Status {
    auto home = fs::DescriptorPath(gate_->homeFd());
    if (!home.ok()) return Error(ErrRecovery);
    std::string image;
    if (!environment.container) {
      auto kernel = fs::OpenAtFollow(AT_FDCWD, "/proc/self/exe", O_PATH);
      if (!kernel.ok()) return Error(ErrRecovery);
      pg->kernel_ = std::move(*kernel);
      auto path = fs::ReadLinkAt(AT_FDCWD, "/proc/self/exe", PATH_MAX + 1);
      if (!path.ok()) return Error(ErrRecovery);
      image = *path;
    }
    QUORVEL_ASSIGN_OR_RETURN(pg->choice_,
                             chooseMemberProcessGeneration(ctx, *home, image, environment, member));
    if (member == kControlMember && pg->choice_.mode != "native") {
      return Error(ErrProcessGeneration);
    }
    if (pg->choice_.mode == "native") {
      auto releases = fs::OpenAt(gate_->homeFd(), "releases", O_PATH | O_DIRECTORY);
      if (!releases.ok()) return Error(ErrProcessGeneration);
      pg->releases_ = std::move(*releases);
      ReleaseInspectionOptions options;
      options.ExpectedGenerationID = pg->choice_.id;
      options.Sealed = true;
      QUORVEL_ASSIGN_OR_RETURN(pg->inspected_,
                               inspectReleaseGenerationLocked(ctx, pg->choice_.root, options));
      if (pg->choice_.executable != pg->inspected_->path() + "/" + member) {
        return Error(ErrProcessGeneration);
      }
      if (member == kControlMember) {
        const auto& control = pg->inspected_->control();
        // The runner protocol compiled into this program.
        const std::string& compiled = wire::DescriptorSHA256Hex();
        if (!control || control->descriptor != compiled) {
          return Error(ErrProcessGeneration);
        }
      }
      QUORVEL_ASSIGN_OR_RETURN(pinnedProcessGeneration pin, pinProcessGeneration(*pg->inspected_));
      pg->pinned_ = std::move(pin);
      QUORVEL_RETURN_IF_ERROR(pg->inspected_->checkMemberImageLocked(ctx, member));
    }
    return pg->revalidateLocked(ctx);
  };
  Status s = body();
  if (!s.ok()) {
    pg->closeHandlesLocked().IgnoreError();
    pg->closed_ = true;
    pg->lease_ = nullptr;
    return s.error();
  }
  process_generation_ = pg;
  return pg;
}

Status PreparedProcessGeneration::checkSelectionLocked(const Context& ctx) {
  if (closed_ || lease_ == nullptr) return Error(ErrRecovery);
  QUORVEL_RETURN_IF_ERROR(lease_->checkSecretLeaseLocked(ctx));
  auto home = fs::DescriptorPath(gate_->homeFd());
  if (!home.ok()) return Error(ErrRecovery);
  std::string image;
  if (kernel_) {
    auto current = fs::OpenAtFollow(AT_FDCWD, "/proc/self/exe", O_PATH);
    if (!current.ok()) return Error(ErrRecovery);
    auto held = id(kernel_.get());
    auto now = id(current->get());
    if (!held.ok() || !now.ok() || *held != *now) return Error(ErrRecovery);
    auto path = fs::ReadLinkAt(AT_FDCWD, "/proc/self/exe", PATH_MAX + 1);
    if (!path.ok()) return Error(ErrRecovery);
    image = *path;
  }
  QUORVEL_ASSIGN_OR_RETURN(processGenerationChoice again,
                           chooseMemberProcessGeneration(ctx, *home, image, environment_, member_));
  if (again.mode != choice_.mode) return Error(ErrRecovery);
  if (choice_.mode != "native") return Status();
  if (!(again == choice_)) return Error(ErrRecovery);
  auto releases = fs::OpenAt(gate_->homeFd(), "releases", O_PATH | O_DIRECTORY);
  if (!releases.ok()) return Error(ErrRecovery);
  auto held = id(releases_.get());
  auto now = id(releases->get());
  if (!held.ok() || !now.ok() || *held != *now) return Error(ErrRecovery);
  if (!inspected_) return Error(ErrRecovery);
  return Status();
}

void PreparedProcessGeneration::recordVerdictLocked(const Context& ctx, const Status& outcome) {
  if (!outcome.ok() && !ctx.Err().ok()) return;
  verdict_ = outcome;
}

Status PreparedProcessGeneration::revalidateLocked(const Context& ctx) {
  QUORVEL_RETURN_IF_ERROR(checkSelectionLocked(ctx));
  if (choice_.mode != "native") return Status();
  Status verified = inspected_->checkMemberImageLocked(ctx, member_);
  recordVerdictLocked(ctx, verified);
  return verified;
}

Status PreparedProcessGeneration::checkHeldLocked() {
  if (closed_ || lease_ == nullptr || !inspected_) return Error(ErrRecovery);
  return inspected_->checkHeldLocked();
}

Status PreparedProcessGeneration::healthLocked(const Context& ctx) {
  // Without a pinned generation there is nothing to hash: the selection is re-checked whole.
  if (choice_.mode != "native") return checkSelectionLocked(ctx);
  // The paths of the selection, the generation's root path and the executing image are
  // re-checked by each full verification; here only what this process holds, by status.
  Status held = checkHeldLocked();
  if (!held.ok()) {
    // Something the last verification saw has changed: verify in full now, off this path.
    if (lease_ != nullptr && lease_->generation_watch_ != nullptr) {
      lease_->generation_watch_->Wake();
    }
    return held;
  }
  return verdict_;
}

Status PreparedProcessGeneration::Revalidate(const Context& ctx) {
  if (!gate_) return Error(ErrRecovery);
  std::lock_guard<std::mutex> lock(gate_->mu());
  return revalidateLocked(ctx);
}

Result<std::string> PreparedProcessGeneration::PinnedJSON(const Context& ctx) {
  if (!gate_) return Error(ErrRecovery);
  std::lock_guard<std::mutex> lock(gate_->mu());
  QUORVEL_RETURN_IF_ERROR(revalidateLocked(ctx));
  return pinned_ ? pinned_->json() : std::string("null");
}

Result<Fd> PreparedProcessGeneration::OpenWhatsAppAccount(const Context& ctx) {
  if (!gate_) return Error(ErrRecovery);
  std::lock_guard<std::mutex> lock(gate_->mu());
  QUORVEL_RETURN_IF_ERROR(revalidateLocked(ctx));
  if (choice_.mode != "native" || !inspected_ || !inspected_->whatsapp()) {
    return Error(ErrUnavailable);
  }
  int pinned = inspected_->executable("assets/whatsapp-transport-v1/transport");
  if (pinned < 0) return Error(ErrUnavailable);
  int fd = ::fcntl(pinned, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return Error(ErrUnavailable);
  return Fd(fd);
}

Status PreparedProcessGeneration::closeHandlesLocked() {
  std::vector<Status> errors;
  if (inspected_ && !inspected_->closed()) {
    Status s = inspected_->closeHandles();
    if (!s.ok()) errors.push_back(s);
    inspected_->closed_ = true;
    if (inspected_->lease_ != nullptr) {
      Lease::Unregister(&inspected_->lease_->release_generations_, inspected_.get());
    }
    inspected_->lease_ = nullptr;
  }
  if (kernel_.valid() && !kernel_.Close().ok()) errors.push_back(Error(ErrUnavailable));
  if (releases_.valid() && !releases_.Close().ok()) errors.push_back(Error(ErrUnavailable));
  return base::JoinStatus(std::move(errors));
}

Status PreparedProcessGeneration::closeLocked() {
  if (closed_) return Status();
  Status s = closeHandlesLocked();
  closed_ = true;
  if (lease_ != nullptr && lease_->process_generation_.get() == this) {
    lease_->process_generation_.reset();
  }
  lease_ = nullptr;
  return s;
}

Status PreparedProcessGeneration::Close() {
  // The proof must outlive every store admitted under it.
  return closeLeaseHandle(gate_.get(), closed_, lease_, [this] { return closeLocked(); });
}

Status Lease::CheckProcessGeneration(const Context& ctx) {
  if (!gate_) return Error(ErrRecovery);
  std::lock_guard<std::mutex> lock(gate_->mu_);
  QUORVEL_RETURN_IF_ERROR(checkSecretLeaseLocked(ctx));
  if (!process_generation_) return Status();
  return process_generation_->revalidateLocked(ctx);
}

Result<Lease::GenerationHealth> Lease::ProcessGenerationHealth(const Context& ctx) {
  if (!gate_) return Error(ErrRecovery);
  std::lock_guard<std::mutex> lock(gate_->mu_);
  QUORVEL_RETURN_IF_ERROR(checkSecretLeaseLocked(ctx));
  if (!process_generation_) return GenerationHealth{};
  QUORVEL_RETURN_IF_ERROR(process_generation_->healthLocked(ctx));
  const auto& pin = process_generation_->pinned();
  if (!pin) return GenerationHealth{};
  return GenerationHealth{pin->id, pin->digest};
}

Status Lease::VerifyProcessGeneration(const Context& ctx) {
  if (!gate_) return Error(ErrRecovery);
  std::shared_ptr<PreparedProcessGeneration> pg;
  InspectedReleaseGeneration::Detached copy;
  {
    std::lock_guard<std::mutex> lock(gate_->mu_);
    QUORVEL_RETURN_IF_ERROR(checkSecretLeaseLocked(ctx));
    pg = process_generation_;
    if (!pg || pg->closed_ || pg->choice_.mode != "native" || !pg->inspected_) return Status();
    QUORVEL_ASSIGN_OR_RETURN(copy, pg->inspected_->detachLocked());
  }
  // The whole tree is re-read and re-hashed here, without the mutex, so that health checks
  // and every other lease operation go on meanwhile.
  Status verified = copy.record->revalidateLocked(ctx);
  QUORVEL_RETURN_IF_ERROR(ctx.Err());
  std::lock_guard<std::mutex> lock(gate_->mu_);
  if (pg != process_generation_) return Error(ErrRecovery);
  // The copy read the tree by path; the selection must still lead to it, and the held
  // descriptors must still be the ones it matched.
  if (verified.ok()) verified = pg->checkSelectionLocked(ctx);
  if (verified.ok()) verified = pg->checkHeldLocked();
  if (verified.ok()) verified = pg->inspected_->checkImageLocked(pg->member_);
  pg->recordVerdictLocked(ctx, verified);
  return verified;
}

// ---- watch ----

GenerationWatch::GenerationWatch(Lease& lease, Options options)
    : lease_(&lease),
      options_(std::move(options)),
      scope_(base::WithCancel(options_.clock != nullptr ? Context::Background(*options_.clock)
                                                        : Context::Background())) {}

std::unique_ptr<GenerationWatch> GenerationWatch::Start(Lease& lease, Options options) {
  std::unique_ptr<GenerationWatch> watch(new GenerationWatch(lease, std::move(options)));
  if (!lease.gate_) return watch;
  std::lock_guard<std::mutex> lock(lease.gate_->mu());
  const auto& pg = lease.process_generation_;
  if (lease.closed_ || !pg || pg->closed_ || !pg->pinned() || lease.generation_watch_ != nullptr) {
    return watch;
  }
  lease.generation_watch_ = watch.get();
  watch->thread_ =
      std::thread(&GenerationWatch::Run, watch.get(), pg->pinned()->id, pg->verdict_.ok());
  return watch;
}

GenerationWatch::~GenerationWatch() { Stop(); }

void GenerationWatch::Stop() {
  std::lock_guard<std::mutex> stop(stop_mu_);
  if (!thread_.joinable()) return;
  if (lease_->gate_) {
    // No health check wakes this watch once it is stopping.
    std::lock_guard<std::mutex> lock(lease_->gate_->mu());
    if (lease_->generation_watch_ == this) lease_->generation_watch_ = nullptr;
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  scope_.Cancel();
  thread_.join();
}

void GenerationWatch::Wake() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    wake_ = true;
  }
  cv_.notify_all();
}

void GenerationWatch::Run(std::string generation, bool healthy) {
  const Context& ctx = scope_.context();
  for (;;) {
    {
      base::CancelScope period = base::WithTimeout(ctx, options_.period);
      std::unique_lock<std::mutex> lock(mu_);
      base::WaitUntil(period, lock, cv_, [this] { return stopping_ || wake_; }).IgnoreError();
      if (stopping_) return;
      wake_ = false;
    }
    Status verified = lease_->VerifyProcessGeneration(ctx);
    if (!ctx.Err().ok()) return;
    if (verified.ok() == healthy) continue;
    healthy = verified.ok();
    base::LogFields fields = {{"generation_id", generation}, {"healthy", healthy}};
    if (!healthy) fields.emplace_back("error", verified.message());
    options_.logger.Event("release_generation.health", fields);
  }
}

}  // namespace quorvel::runtimeownership
