#include "control/runtimeownership/update_guard.h"

#include <limits.h>

#include "base/fs.h"
#include "control/runtimeownership/release_generation.h"

namespace quorvel::runtimeownership {

namespace fs = base::fs;
using base::Context;
using base::Error;
using base::Result;
using base::Status;

namespace {

bool CleanAbsolute(const std::string& path) {
  return !path.empty() && path.front() == '/' && fs::CleanPath(path) == path;
}

installFileID ObjectOf(int fd, bool* ok) {
  auto got = id(fd);
  if (!got.ok()) {
    *ok = false;
    return {};
  }
  return installObject(*got);
}

}  // namespace

// ---- opening ----

Result<std::unique_ptr<updateGuard>> openTrialGuard(const std::string& home,
                                                    const updateTransition& transition,
                                                    const std::string& retained) {
  if (!transition.validate().ok() || !CleanAbsolute(home) || !CleanAbsolute(retained)) {
    return Error(ErrInput);
  }
  std::unique_ptr<updateGuard> guard(new updateGuard());
  guard->transition_ = transition;
  guard->retained_ = retained;
  guard->home_ = home;
  std::shared_ptr<Gate> gate(new Gate());
  QUORVEL_ASSIGN_OR_RETURN(ParentDirectory parent, parentFor(home));
  gate->parent_ = std::move(parent.dir);
  gate->name_ = std::move(parent.name);
  QUORVEL_ASSIGN_OR_RETURN(gate->home_, directoryAt(gate->parent_.get(), gate->name_));
  QUORVEL_ASSIGN_OR_RETURN(Fd named, directoryAt(gate->home_.get(), directoryName));
  QUORVEL_ASSIGN_OR_RETURN(ParentDirectory retained_parent, parentFor(retained));
  guard->parent_ = std::move(retained_parent.dir);
  guard->retained_name_ = std::move(retained_parent.name);
  QUORVEL_ASSIGN_OR_RETURN(Fd kept, directoryAt(guard->parent_.get(), guard->retained_name_));
  QUORVEL_ASSIGN_OR_RETURN(bool interposed, present(named.get(), "update-guard.json"));
  if (interposed) {
    guard->directory_ = std::move(named);
    gate->directory_ = std::move(kept);
  } else {
    guard->directory_ = std::move(kept);
    gate->directory_ = std::move(named);
  }
  QUORVEL_ASSIGN_OR_RETURN(guard->intent_bytes_,
                           readRecord(guard->directory_.get(), "update-guard.json", 0400));
  QUORVEL_ASSIGN_OR_RETURN(guard->intent_, DecodeGuardIntent(guard->intent_bytes_));
  const updateGuardIntent& intent = guard->intent_;
  if (intent.schema != 1 || !(intent.transition == transition) || intent.retained != retained ||
      !lowerHexDigest(intent.authority) || !lowerHexDigest(intent.source_compatibility)) {
    return Error(ErrRecovery);
  }
  QUORVEL_ASSIGN_OR_RETURN(gate->control_,
                           regularAt(gate->directory_.get(), "control.lock", 0600, false));
  QUORVEL_ASSIGN_OR_RETURN(gate->writers_,
                           regularAt(gate->directory_.get(), "writers.lock", 0600, false));
  QUORVEL_ASSIGN_OR_RETURN(RuntimeCorrelation c, ReadRuntimeCorrelation(gate->directory_.get()));
  gate->home_id_ = c.home_id;
  gate->lineage_ = c.lineage;
  QUORVEL_ASSIGN_OR_RETURN(gate->objects_[0], id(gate->home_.get()));
  QUORVEL_ASSIGN_OR_RETURN(gate->objects_[1], id(gate->directory_.get()));
  QUORVEL_ASSIGN_OR_RETURN(gate->objects_[2], id(gate->control_.get()));
  QUORVEL_ASSIGN_OR_RETURN(gate->objects_[3], id(gate->writers_.get()));
  installIdentity& identity = guard->identity_;
  identity.home_id = c.home_id;
  identity.lineage = c.lineage;
  identity.home = installObject(gate->objects_[0]);
  identity.directory = installObject(gate->objects_[1]);
  identity.control = installObject(gate->objects_[2]);
  identity.writers = installObject(gate->objects_[3]);
  if (!(intent.original == identity) || intent.guard == identity.directory ||
      intent.guard.device != identity.home.device) {
    return Error(ErrRecovery);
  }
  gate->trial_binding_ = guard.get();
  guard->original_ = std::move(gate);
  QUORVEL_RETURN_IF_ERROR(guard->checkGateObjects());
  QUORVEL_RETURN_IF_ERROR(guard->authority().status());
  return guard;
}

updateGuard::~updateGuard() { close().IgnoreError(); }

Result<bool> updateGuard::live() {
  if (!original_ || !original_->home_ || !directory_ || !parent_) return Error(ErrRecovery);
  QUORVEL_ASSIGN_OR_RETURN(Fd named, directoryAt(original_->home_.get(), directoryName));
  QUORVEL_ASSIGN_OR_RETURN(Fd kept, directoryAt(parent_.get(), retained_name_));
  QUORVEL_ASSIGN_OR_RETURN(objectID named_id, id(named.get()));
  QUORVEL_ASSIGN_OR_RETURN(objectID kept_id, id(kept.get()));
  installFileID a = installObject(named_id), b = installObject(kept_id);
  if (a == intent_.guard && b == identity_.directory) return true;
  if (a == identity_.directory && b == intent_.guard) return false;
  return Error(ErrRecovery);
}

Status updateGuard::checkGateObjects() {
  Gate* gate = original_.get();
  if (gate == nullptr || gate->closed_ || !directory_ || !parent_ || !gate->home_ ||
      !gate->directory_ || !gate->control_ || !gate->writers_) {
    return Error(ErrRecovery);
  }
  bool ok = true;
  if (!(ObjectOf(gate->home_.get(), &ok) == identity_.home) ||
      !(ObjectOf(gate->directory_.get(), &ok) == identity_.directory) ||
      !(ObjectOf(gate->control_.get(), &ok) == identity_.control) ||
      !(ObjectOf(gate->writers_.get(), &ok) == identity_.writers) ||
      !(ObjectOf(directory_.get(), &ok) == intent_.guard) ||
      !(ObjectOf(parent_.get(), &ok) == intent_.retained_parent) || !ok) {
    return Error(ErrRecovery);
  }
  {
    QUORVEL_ASSIGN_OR_RETURN(ParentDirectory parent, parentFor(home_));
    QUORVEL_ASSIGN_OR_RETURN(Fd home, directoryAt(parent.dir.get(), parent.name));
    if (!(ObjectOf(home.get(), &ok) == identity_.home) || !ok) return Error(ErrRecovery);
  }
  {
    QUORVEL_ASSIGN_OR_RETURN(ParentDirectory parent, parentFor(retained_));
    if (!(ObjectOf(parent.dir.get(), &ok) == intent_.retained_parent) || !ok ||
        parent.name != retained_name_) {
      return Error(ErrRecovery);
    }
  }
  QUORVEL_RETURN_IF_ERROR(live().status());
  auto bytes = readRecord(directory_.get(), "update-guard.json", 0400);
  if (!bytes.ok() || *bytes != intent_bytes_) return Error(ErrRecovery);
  QUORVEL_ASSIGN_OR_RETURN(Fd control,
                           regularAt(gate->directory_.get(), "control.lock", 0600, false));
  QUORVEL_ASSIGN_OR_RETURN(Fd writers,
                           regularAt(gate->directory_.get(), "writers.lock", 0600, false));
  if (!(ObjectOf(control.get(), &ok) == identity_.control) ||
      !(ObjectOf(writers.get(), &ok) == identity_.writers) || !ok) {
    return Error(ErrRecovery);
  }
  return Status();
}

Result<std::optional<updateDecision>> updateGuard::decision() {
  QUORVEL_RETURN_IF_ERROR(checkGateObjects());
  auto there = fs::Exists(directory_.get(), "decision.json");
  if (!there.ok()) return Error(ErrUnavailable);
  if (!*there) return std::optional<updateDecision>();
  auto bytes = readRecord(directory_.get(), "decision.json", 0400);
  if (!bytes.ok()) return Error(ErrRecovery);
  QUORVEL_ASSIGN_OR_RETURN(updateDecision d, DecodeDecision(*bytes));
  return std::optional<updateDecision>(std::move(d));
}

Result<AuthorityRead> updateGuard::authority() {
  QUORVEL_RETURN_IF_ERROR(checkGateObjects());
  QUORVEL_ASSIGN_OR_RETURN(AuthorityRead read,
                           portableUpdateRecord(original_->directory_.get(), identity_.home_id));
  QUORVEL_ASSIGN_OR_RETURN(std::optional<updateDecision> d, decision());
  const uint64_t e = transition_.source_epoch;
  bool source = read.record.epoch == e && read.digest == intent_.authority;
  if (!d || d->decision == "abort") {
    if (!source) return Error(ErrRecovery);
    return read;
  }
  if (source) return read;  // the decision is durable, nothing published yet
  const updateAuthority& a = read.record.authority;
  if (!a.transition || !(*a.transition == transition_)) return Error(ErrRecovery);
  bool draining = a.state == "draining" && read.record.epoch == e + 1;
  bool selected = a.state == "selected" && read.record.epoch == e + 2 &&
                  a.data_compatibility == d->data_compatibility;
  if (!draining && !selected) return Error(ErrRecovery);
  return read;
}

Status updateGuard::checkPreparing() {
  if (!original_) return Error(ErrRecovery);
  auto is_live = live();
  if (!is_live.ok() || !*is_live) return Error(ErrFenced);
  QUORVEL_ASSIGN_OR_RETURN(std::optional<updateDecision> d, decision());
  if (d) return Error(ErrFenced);
  return authority().status();
}

Status updateGuard::checkSelected() {
  auto is_live = live();
  if (!is_live.ok() || *is_live) return Error(ErrFenced);
  QUORVEL_ASSIGN_OR_RETURN(std::optional<updateDecision> d, decision());
  if (!d || d->decision != "commit") return Error(ErrFenced);
  auto read = authority();
  if (!read.ok()) return Error(ErrFenced);
  const updateAuthority& a = read->record.authority;
  if (a.state != "selected" || !a.transition || !(*a.transition == transition_) ||
      a.data_compatibility != d->data_compatibility) {
    return Error(ErrFenced);
  }
  return Status();
}

Result<std::unique_ptr<Lease>> updateGuard::promoteTrial(Fd writer) {
  if (!original_ || !writer) return Error(ErrRecovery);
  std::lock_guard<std::mutex> lock(original_->mu_);
  QUORVEL_RETURN_IF_ERROR(checkSelected());
  QUORVEL_RETURN_IF_ERROR(updateFDLock(writer.get(), "READ").status());
  QUORVEL_ASSIGN_OR_RETURN(objectID writer_id, id(writer.get()));
  if (writer_id != original_->objects_[3]) return Error(ErrRecovery);
  QUORVEL_ASSIGN_OR_RETURN(AuthorityRead read, authority());
  ++original_->leases_;
  original_->trial_binding_ = nullptr;
  promoted_ = true;
  std::unique_ptr<Lease> lease(new Lease(original_, std::move(writer), false, read.record.epoch));
  lease->inherited_trial_ = true;
  return lease;
}

Status updateGuard::close() {
  if (closed_) return Status();
  closed_ = true;
  std::vector<Status> errors;
  errors.push_back(directory_.Close());
  errors.push_back(parent_.Close());
  if (original_) {
    {
      std::lock_guard<std::mutex> lock(original_->mu_);
      if (original_->trial_binding_ == this) original_->trial_binding_ = nullptr;
    }
    if (!promoted_) errors.push_back(original_->Close());
  }
  return base::JoinStatus(std::move(errors));
}

// ---- kernel lock lines ----

Result<pid_t> updateFDLock(int fd, const std::string& mode) {
  auto info = fs::OpenAtFollow(AT_FDCWD, "/proc/self/fdinfo/" + std::to_string(fd), O_RDONLY);
  if (!info.ok()) return Error(ErrUnavailable);
  auto bytes = fs::ReadAtMost(info->get(), recordLimit + 1);
  if (!bytes.ok() || bytes->size() > recordLimit) return Error(ErrRecovery);
  std::vector<std::string> fields;
  bool seen = false;
  size_t i = 0;
  while (i < bytes->size()) {
    size_t j = bytes->find('\n', i);
    if (j == std::string::npos) j = bytes->size();
    std::string_view line(bytes->data() + i, j - i);
    i = j + 1;
    if (line.rfind("lock:", 0) != 0) continue;
    if (seen) return Error(ErrRecovery);
    seen = true;
    size_t k = 0;
    while (k < line.size()) {
      while (k < line.size() && (line[k] == ' ' || line[k] == '\t')) ++k;
      size_t start = k;
      while (k < line.size() && line[k] != ' ' && line[k] != '\t') ++k;
      if (k > start) fields.emplace_back(line.substr(start, k - start));
    }
  }
  if (!seen || fields.size() != 9 || fields[2] != "FLOCK" || fields[3] != "ADVISORY" ||
      fields[4] != mode || fields[7] != "0" || fields[8] != "EOF") {
    return Error(ErrRecovery);
  }
  const std::string& pid = fields[5];
  if (pid.empty() || pid.size() > 10) return Error(ErrRecovery);
  long long v = 0;
  for (char c : pid) {
    if (c < '0' || c > '9') return Error(ErrRecovery);
    v = v * 10 + (c - '0');
  }
  if (v > INT_MAX) return Error(ErrRecovery);
  return static_cast<pid_t>(v);
}

// ---- stored selection and role images ----

namespace {

Status CurrentIs(int home, const std::string& generation) {
  auto releases = releaseDirectoryAt(home, "releases");
  if (!releases.ok()) return Error(ErrRecovery);
  auto current = fs::ReadLinkAt(releases->get(), "current", 4096);
  if (!current.ok() || *current != generation) return Error(ErrRecovery);
  return Status();
}

// A source-only, sealed inspection of the selected generation whose manifest is exactly the
// selection's, decoded and stored as verification requires.
Result<std::unique_ptr<InspectedReleaseGeneration>> SelectedGeneration(
    const Context& ctx, Gate* gate, const updateSelection& selection, Fd root,
    const std::string& home_path) {
  const std::string path = fs::JoinPath(fs::JoinPath(home_path, "releases"), selection.generation);
  auto g =
      InspectedReleaseGeneration::SourceOnly(std::move(root), path, path, gate->homeFd(), true);
  auto manifest = g->readRelative(ctx, "manifest.json", 16777216, true, false);
  if (!manifest.ok()) return manifest.error();
  std::string digest = base::HexLower(manifest->entry.digest);
  if (digest != selection.manifest) return Error(ErrRecovery);
  auto decoded = decodeGenerationManifest(ctx, manifest->bytes);
  if (!decoded.ok() || decoded->id != selection.generation || !releasePlatform(*decoded)) {
    return Error(ErrRecovery);
  }
  g->SetManifest(std::move(*decoded), manifest->entry, digest);
  return g;
}

}  // namespace

Status validateUpdateStoredSelection(const Context& ctx, Gate* gate,
                                     const updateSelection& selection) {
  if (gate == nullptr || !selection.validate().ok()) return Error(ErrRecovery);
  QUORVEL_RETURN_IF_ERROR(gate->checkObjects());
  QUORVEL_ASSIGN_OR_RETURN(Fd root,
                           releaseDirectoryAt(gate->homeFd(), "releases/" + selection.generation));
  auto home = fs::DescriptorPath(gate->homeFd());
  if (!home.ok()) return Error(ErrRecovery);
  QUORVEL_RETURN_IF_ERROR(CurrentIs(gate->homeFd(), selection.generation));
  auto g = SelectedGeneration(ctx, gate, selection, std::move(root), *home);
  if (!g.ok()) {
    if (g.error().Is(base::ErrCanceled) || g.error().Is(base::ErrDeadlineExceeded)) {
      return g.error();
    }
    return Error(ErrRecovery);
  }
  QUORVEL_ASSIGN_OR_RETURN(InspectedReleaseGeneration::Verified verified, (*g)->verify(ctx, false));
  auto program = verified.snapshot.files.find("bin/quorvel");
  if (program == verified.snapshot.files.end() ||
      base::HexLower(program->second.digest) != selection.binary) {
    return Error(ErrRecovery);
  }
  QUORVEL_RETURN_IF_ERROR(CurrentIs(gate->homeFd(), selection.generation));
  return gate->checkObjects();
}

bool validTelegramProcessArgs(std::string_view cmdline) {
  if (!cmdline.empty() && cmdline.back() == '\0') cmdline.remove_suffix(1);
  std::vector<std::string_view> args;
  size_t i = 0;
  while (i <= cmdline.size()) {
    size_t j = cmdline.find('\0', i);
    if (j == std::string_view::npos) j = cmdline.size();
    args.push_back(cmdline.substr(i, j - i));
    i = j + 1;
  }
  if (args.size() < 8 || args[1] != "internal" || args[2] != "transport" || args.back() != "sync") {
    return false;
  }
  bool seen = false;
  for (size_t k = 3; k + 1 < args.size(); ++k) {
    if (args[k] != "--channel" || k + 1 >= args.size()) continue;
    if (seen || args[k + 1] != "telegram") return false;
    seen = true;
  }
  return seen;
}

Status validateUpdateRoleProcessImage(const Context& ctx, Gate* gate,
                                      const updateSelection& selection, const std::string& role,
                                      uint32_t pid) {
  if (gate == nullptr || !selection.validate().ok()) return Error(ErrRecovery);
  if (role != "" && role != "supervisor" && role != "control" && role != "runner" &&
      role != "transport") {
    return Error(ErrRecovery);
  }
  QUORVEL_ASSIGN_OR_RETURN(Fd releases, releaseDirectoryAt(gate->homeFd(), "releases"));
  QUORVEL_RETURN_IF_ERROR(CurrentIs(gate->homeFd(), selection.generation));
  auto home = fs::DescriptorPath(gate->homeFd());
  if (!home.ok()) return Error(ErrRecovery);
  QUORVEL_ASSIGN_OR_RETURN(Fd root, releaseOpenRoot(fs::JoinPath(fs::JoinPath(*home, "releases"),
                                                                 selection.generation)));
  QUORVEL_ASSIGN_OR_RETURN(auto g,
                           SelectedGeneration(ctx, gate, selection, std::move(root), *home));
  QUORVEL_ASSIGN_OR_RETURN(InspectedReleaseGeneration::Verified verified, g->verify(ctx, true));
  auto program = verified.snapshot.files.find("bin/quorvel");
  if (program == verified.snapshot.files.end() ||
      base::HexLower(program->second.digest) != selection.binary) {
    return Error(ErrRecovery);
  }
  std::vector<std::string> members;
  if (role.empty()) {
    members = {"bin/quorvel", "assets/control-v1/control", "assets/codex-runner-v1/runner",
               "assets/whatsapp-transport-v1/transport", "assets/model-worker-v1/worker"};
  } else if (role == "supervisor") {
    members = {"bin/quorvel"};
  } else if (role == "control") {
    members = {verified.control ? "assets/control-v1/control" : "bin/quorvel"};
  } else if (role == "runner") {
    members = {verified.runner ? "assets/codex-runner-v1/runner" : "bin/quorvel"};
  } else {
    members = {"assets/whatsapp-transport-v1/transport", "bin/quorvel"};
  }
  const std::string proc = "/proc/" + std::to_string(pid);
  auto image = fs::OpenAtFollow(AT_FDCWD, proc + "/exe", O_PATH);
  if (!image.ok()) return Error(ErrRecovery);
  auto image_st = fs::Fstat(image->get());
  if (!image_st.ok()) return Error(ErrRecovery);
  g->SetVerified(verified.snapshot);
  for (const std::string& member : members) {
    auto entry = verified.snapshot.files.find(member);
    if (entry == verified.snapshot.files.end()) continue;
    if (fs::IdOf(entry->second.metadata) != fs::IdOf(*image_st)) continue;
    if (role == "transport" && member == "bin/quorvel") {
      auto cmd = fs::OpenAtFollow(AT_FDCWD, proc + "/cmdline", O_RDONLY);
      if (!cmd.ok()) return Error(ErrRecovery);
      auto bytes = fs::ReadAtMost(cmd->get(), 1 << 20);
      if (!bytes.ok() || !validTelegramProcessArgs(*bytes)) return Error(ErrRecovery);
    }
    QUORVEL_RETURN_IF_ERROR(g->revalidateLocked(ctx));
    return CurrentIs(gate->homeFd(), selection.generation);
  }
  return Error(ErrRecovery);
}

Status validateUpdateRoleImage(const Context& ctx, Gate* gate, const updateSelection& selection,
                               const std::string& role) {
  return validateUpdateRoleProcessImage(ctx, gate, selection, role,
                                        static_cast<uint32_t>(::getpid()));
}

}  // namespace quorvel::runtimeownership
