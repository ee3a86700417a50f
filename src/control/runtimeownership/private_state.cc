// Private state files reached through a writer lease, and bounded record files.
#include "control/runtimeownership/private_state.h"

#include "base/fs.h"
#include "base/json_reader.h"
#include "control/runtimeownership/gate.h"
#include "storage/corestore/stored_json.h"

namespace quorvel::runtimeownership {

namespace fs = base::fs;
using base::Context;
using base::Error;
using base::Result;
using base::Status;

namespace {
constexpr char kPreferences[] = "tui-preferences.json";
}  // namespace

Result<std::optional<std::string>> Lease::ConsolePreferences(const Context& ctx) {
  if (!gate_) return Error(ErrRecovery);
  std::lock_guard<std::mutex> lock(gate_->mu_);
  QUORVEL_RETURN_IF_ERROR(checkSecretLeaseLocked(ctx));
  QUORVEL_ASSIGN_OR_RETURN(Fd state, directoryAt(gate_->homeFd(), "state"));
  QUORVEL_ASSIGN_OR_RETURN(bool there, present(state.get(), kPreferences));
  if (!there) return std::optional<std::string>();
  QUORVEL_ASSIGN_OR_RETURN(Fd file, regularAt(state.get(), kPreferences, 0600, false));
  auto bytes = fs::ReadAtMost(file.get(), kConsolePreferencesLimit + 1);
  if (!bytes.ok() || bytes->size() > kConsolePreferencesLimit) return Error(ErrInput);
  QUORVEL_RETURN_IF_ERROR(checkSecretLeaseLocked(ctx));
  return std::optional<std::string>(std::move(*bytes));
}

Status Lease::SaveConsolePreferences(const Context& ctx, std::string_view bytes) {
  if (!gate_ || bytes.size() > kConsolePreferencesLimit) return Error(ErrInput);
  std::lock_guard<std::mutex> lock(gate_->mu_);
  QUORVEL_RETURN_IF_ERROR(checkSecretLeaseLocked(ctx));
  QUORVEL_ASSIGN_OR_RETURN(Fd state, directoryAt(gate_->homeFd(), "state"));
  QUORVEL_ASSIGN_OR_RETURN(bool there, present(state.get(), kPreferences));
  if (there) {
    // A save never replaces a file of another kind, owner, mode or link count.
    QUORVEL_ASSIGN_OR_RETURN(Fd old, regularAt(state.get(), kPreferences, 0600, false));
  }
  QUORVEL_ASSIGN_OR_RETURN(std::string uuid, installUUID());
  const std::string temp = ".tui-preferences-" + uuid + ".tmp";
  {
    QUORVEL_ASSIGN_OR_RETURN(Fd written, installCreate(state.get(), temp, bytes, 0600));
    written.Close().IgnoreError();
  }
  struct Unlink {
    int dir;
    const std::string& name;
    bool armed = true;
    ~Unlink() {
      if (armed) fs::UnlinkAt(dir, name).IgnoreError();
    }
  } unlink{state.get(), temp};
  QUORVEL_RETURN_IF_ERROR(checkSecretLeaseLocked(ctx));
  QUORVEL_ASSIGN_OR_RETURN(Fd again, directoryAt(gate_->homeFd(), "state"));
  auto held_id = id(state.get());
  if (!held_id.ok()) return Error(ErrUnavailable);
  auto again_id = id(again.get());
  if (!again_id.ok() || *again_id != *held_id) return Error(ErrRecovery);
  if (!fs::RenameAt(state.get(), temp, state.get(), kPreferences).ok()) {
    return Error(ErrUnavailable);
  }
  unlink.armed = false;
  if (!fs::Sync(state.get()).ok()) return Error(ErrUnavailable);
  return Status();
}

Result<std::string> Lease::EnsureCodexAuthenticationHome(const Context& ctx) {
  if (!gate_) return Error(ErrRecovery);
  std::lock_guard<std::mutex> lock(gate_->mu_);
  QUORVEL_RETURN_IF_ERROR(checkSecretLeaseLocked(ctx));
  QUORVEL_ASSIGN_OR_RETURN(Fd state, directoryAt(gate_->homeFd(), "state"));
  QUORVEL_ASSIGN_OR_RETURN(bool there, present(state.get(), "codex"));
  if (!there) {
    Status made = fs::MkdirAt(state.get(), "codex", 0700);
    if (!made.ok() && fs::OsErrorCode(made) != EEXIST) return Error(ErrUnavailable);
    if (made.ok()) {
      auto created = fs::OpenAt(state.get(), "codex", O_RDONLY | O_DIRECTORY);
      if (!created.ok() || !fs::Chmod(created->get(), 0700).ok()) return Error(ErrUnavailable);
    }
    if (!fs::Sync(state.get()).ok()) return Error(ErrUnavailable);
  }
  { QUORVEL_ASSIGN_OR_RETURN(Fd codex, directoryAt(state.get(), "codex")); }
  QUORVEL_RETURN_IF_ERROR(gate_->checkObjects());
  auto home = fs::DescriptorPath(gate_->homeFd());
  if (!home.ok()) return Error(ErrRecovery);
  return fs::JoinPath(*home, "state/codex");
}

Result<std::string> archiveReadBounded(int dir, const std::string& name, size_t limit) {
  QUORVEL_ASSIGN_OR_RETURN(Fd file, regularAt(dir, name, 0600, false));
  auto bytes = fs::ReadAtMost(file.get(), limit + 1);
  if (!bytes.ok() || bytes->size() > limit) return Error(ErrRecovery);
  return std::move(*bytes);
}

Result<RawMembers> archiveReadRecord(int dir, const std::string& name,
                                     const std::vector<std::string>& allowed) {
  QUORVEL_ASSIGN_OR_RETURN(std::string bytes, archiveReadBounded(dir, name, kArchiveRecordLimit));
  return exactObject(bytes, allowed);
}

Status archiveBytes(int dir, const std::string& name, std::string_view bytes) {
  QUORVEL_ASSIGN_OR_RETURN(bool there, present(dir, name));
  if (there) {
    QUORVEL_ASSIGN_OR_RETURN(std::string existing,
                             archiveReadBounded(dir, name, kArchiveRecordLimit));
    if (existing != bytes) return Error(ErrRecovery);
    return Status();
  }
  QUORVEL_ASSIGN_OR_RETURN(Fd file, installCreate(dir, name, bytes, 0600));
  if (!file.Close().ok()) return Error(ErrUnavailable);
  return Status();
}

Result<consolidationAnchor> consolidationOpen(std::string_view path, bool private_dir) {
  QUORVEL_ASSIGN_OR_RETURN(ParentDirectory parent, parentFor(path));
  auto dir = fs::OpenAt(parent.dir.get(), parent.name, O_RDONLY | O_DIRECTORY);
  if (!dir.ok()) return Error(ErrRecovery);
  auto st = fs::Fstat(dir->get());
  if (!st.ok() || st->st_uid != fs::ProcessUser() || (st->st_mode & 07022) != 0 ||
      (private_dir && (st->st_mode & 077) != 0)) {
    return Error(ErrRecovery);
  }
  consolidationAnchor anchor;
  anchor.file = std::move(*dir);
  anchor.path = std::string(path);
  anchor.identity = installObject(fs::IdOf(*st));
  anchor.private_dir = private_dir;
  return anchor;
}

}  // namespace quorvel::runtimeownership
