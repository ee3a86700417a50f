// Opening a home that may not carry the runtime's coordination files yet.
#include <errno.h>
#include <sys/stat.h>

#include <cstdio>
#include <nlohmann/json.hpp>

#include "base/json_writer.h"
#include "control/runtimeownership/gate.h"
#include "control/runtimeownership/records.h"

namespace quorvel::runtimeownership {

namespace fs = base::fs;
using base::Error;
using base::Result;
using base::Status;

namespace {

bool validRuntimeCorrelation(int ownership_dir) {
  return ReadRuntimeCorrelation(ownership_dir).ok();
}

// A lenient look at an installation identity: only a readable object whose `schema` or
// `runtime_contract` names another contract refuses.
Status CheckIdentityContract(const std::string& bytes) {
  nlohmann::json doc = nlohmann::json::parse(bytes, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return Status();
  auto schema = doc.find("schema");
  if (schema != doc.end() && schema->is_number_integer()) {
    if (schema->is_number_unsigned() && schema->get<uint64_t>() <= UINT16_MAX &&
        schema->get<uint64_t>() != 2) {
      return Error(ErrRecovery);
    }
  }
  auto contract = doc.find("runtime_contract");
  if (contract != doc.end() && contract->is_string() &&
      contract->get<std::string>() != "quorvel-runtime-v1") {
    return Error(ErrRecovery);
  }
  return Status();
}

// The authority record of an enrolled home: fenced or draining closes the home; allowed or
// selected counts as a valid authority; anything else leaves it not valid.
Result<bool> ValidAuthority(int ownership_dir) {
  auto bytes = readRecord(ownership_dir, "authority.json", 0600);
  if (!bytes.ok()) return false;
  nlohmann::json doc = nlohmann::json::parse(*bytes, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return false;
  auto authority = doc.find("authority");
  if (authority == doc.end() || !authority->is_object()) return false;
  auto state = authority->find("state");
  if (state == authority->end() || !state->is_string()) return false;
  std::string s = state->get<std::string>();
  if (s == "fenced" || s == "draining") return Error(ErrFenced);
  return s == "allowed" || s == "selected";
}

// Any form of an unfinished operation marker, or a path that cannot be examined.
bool OperationMarker(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0) return true;
  return errno != ENOENT;
}

Status EnsureLockFile(int dir, const std::string& name) {
  QUORVEL_ASSIGN_OR_RETURN(bool there, present(dir, name));
  if (there) return Status();
  auto created = installCreate(dir, name, "", 0600);
  if (created.ok()) {
    created->Close().IgnoreError();
    return Status();
  }
  // Another process may have created it meanwhile.
  QUORVEL_ASSIGN_OR_RETURN(bool now, present(dir, name));
  if (!now) return created.status();
  return Status();
}

}  // namespace

Result<std::shared_ptr<Gate>> OpenRuntime(std::string_view home_path) {
  QUORVEL_ASSIGN_OR_RETURN(ParentDirectory parent, parentFor(home_path));
  QUORVEL_ASSIGN_OR_RETURN(Fd home, directoryAt(parent.dir.get(), parent.name));
  QUORVEL_ASSIGN_OR_RETURN(bool has_directory, present(home.get(), directoryName));
  if (!has_directory) {
    Status made = fs::MkdirAt(home.get(), directoryName, 0700);
    if (made.ok()) {
      // The umask must not narrow the directory's mode.
      auto created = fs::OpenAt(home.get(), directoryName, O_RDONLY | O_DIRECTORY);
      if (!created.ok() || !fs::Chmod(created->get(), 0700).ok()) return Error(ErrUnavailable);
    } else {
      auto now = present(home.get(), directoryName);
      if (!now.ok() || !*now) return Error(ErrUnavailable);
    }
    if (!fs::Sync(home.get()).ok()) return Error(ErrUnavailable);
  }
  QUORVEL_ASSIGN_OR_RETURN(Fd dir, directoryAt(home.get(), directoryName));
  QUORVEL_ASSIGN_OR_RETURN(bool guarded, present(dir.get(), "update-guard.json"));
  if (guarded) return Error(ErrFenced);
  if (validRuntimeCorrelation(dir.get())) return OpenExisting(home_path);
  QUORVEL_ASSIGN_OR_RETURN(bool transaction, present(dir.get(), "transaction.json"));
  // An update transaction without a valid correlation is never turned into an idle home.
  if (transaction) return Error(ErrRecovery);

  auto identity_bytes = readRecord(dir.get(), "identity.json", 0400);
  if (identity_bytes.ok()) QUORVEL_RETURN_IF_ERROR(CheckIdentityContract(*identity_bytes));

  QUORVEL_RETURN_IF_ERROR(EnsureLockFile(dir.get(), "control.lock"));
  QUORVEL_RETURN_IF_ERROR(EnsureLockFile(dir.get(), "writers.lock"));
  QUORVEL_ASSIGN_OR_RETURN(Fd control, regularAt(dir.get(), "control.lock", 0600, true));
  if (!fs::TryLock(control.get(), true).ok()) return Error(ErrBusy);
  { QUORVEL_ASSIGN_OR_RETURN(Fd writers, regularAt(dir.get(), "writers.lock", 0600, false)); }

  // Another process may have initialised the home while we waited for nothing.
  QUORVEL_ASSIGN_OR_RETURN(guarded, present(dir.get(), "update-guard.json"));
  if (guarded) return Error(ErrFenced);
  if (validRuntimeCorrelation(dir.get())) return OpenExisting(home_path);
  QUORVEL_ASSIGN_OR_RETURN(transaction, present(dir.get(), "transaction.json"));
  if (transaction) return Error(ErrRecovery);

  QUORVEL_ASSIGN_OR_RETURN(bool has_runtime, present(dir.get(), "runtime.json"));
  if (has_runtime) {
    // An invalid correlation is set aside with its bytes, never read again.
    { QUORVEL_ASSIGN_OR_RETURN(Fd damaged, regularAt(dir.get(), "runtime.json", 0400, false)); }
    QUORVEL_ASSIGN_OR_RETURN(std::string uuid, installUUID());
    if (!fs::RenameAt(dir.get(), "runtime.json", dir.get(), "runtime-damaged-" + uuid + ".json",
                      RENAME_NOREPLACE)
             .ok() ||
        !fs::Sync(dir.get()).ok()) {
      return Error(ErrUnavailable);
    }
  }

  QUORVEL_ASSIGN_OR_RETURN(bool authority, ValidAuthority(dir.get()));
  if (!authority) {
    std::string given(home_path);
    if (OperationMarker(fs::JoinPath(given, "maintenance/operations/active.json")) ||
        OperationMarker(given + ".update-operations/active.json")) {
      return Error(ErrRecovery);
    }
  }

  RuntimeCorrelation correlation;
  if (identity_bytes.ok()) {
    auto identity = internal::ReadIdentity(*identity_bytes);
    if (identity.ok() && identity->schema == 2 &&
        identity->runtime_contract == "quorvel-runtime-v1") {
      std::string home_id = base::json::Quote(identity->home_id);
      std::string lineage = base::json::Quote(identity->lineage);
      if (nonNilUUID(home_id).ok()) correlation.home_id = identity->home_id;
      if (nonNilUUID(lineage).ok()) correlation.lineage = identity->lineage;
    }
  }
  if (correlation.home_id.empty()) {
    QUORVEL_ASSIGN_OR_RETURN(correlation.home_id, installUUID());
  }
  if (correlation.lineage.empty()) {
    QUORVEL_ASSIGN_OR_RETURN(correlation.lineage, installUUID());
  }
  QUORVEL_ASSIGN_OR_RETURN(std::string uuid, installUUID());
  std::string temp = ".runtime-" + uuid + ".tmp";
  {
    QUORVEL_ASSIGN_OR_RETURN(
        Fd written, installCreate(dir.get(), temp, EncodeRuntimeCorrelation(correlation), 0400));
    if (!written.Close().ok()) return Error(ErrUnavailable);
  }
  if (!fs::RenameAt(dir.get(), temp, dir.get(), "runtime.json", RENAME_NOREPLACE).ok() ||
      !fs::Sync(dir.get()).ok()) {
    return Error(ErrUnavailable);
  }
  return OpenExisting(home_path);
}

}  // namespace quorvel::runtimeownership
