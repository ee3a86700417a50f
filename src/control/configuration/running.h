// The running configuration snapshot and the one holder of it in a control process.
//
// `Running` is an immutable value: the canonical JSON of a compiled configuration, its
// digest, the store revision it belongs to, the digest of the saved revision it was made
// from, and the recovery mark. `Runtime` holds the current snapshot behind one atomic
// reference; every change is a compare-and-swap loop, so it takes no lock and loses no
// concurrent change. Both are safe to use from any number of threads.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "storage/corestore/store_records.h"

namespace quorvel::configuration {

// The store's active configuration record (`Configuration` of the Core store): the revision
// identifier, the stored JSON text and the SHA-256 the store recorded.
using SavedConfiguration = corestore::Configuration;

// `Readiness`; JSON keys "ready" and "running_revision".
struct Readiness {
  bool Ready = false;
  std::optional<int64_t> RunningRevision;
};

class Running {
 public:
  // `NewRunning`: a snapshot of `prepared_json` in canonical form, without saved digest
  // and without recovery mark. `ErrPreparedConfiguration` when the JSON is not canonical
  // stored JSON of an object, or a revision of 0 or less is given.
  static base::Result<Running> New(std::string_view prepared_json,
                                   std::optional<int64_t> revision);
  // `NewRunningFromActive`: as `New` with the revision and saved digest of `active`, which
  // must be a self-consistent saved revision (`validSaved`), else
  // `ErrPreparedConfiguration`.
  static base::Result<Running> FromActive(std::string_view prepared_json,
                                          const SavedConfiguration* active);

  const std::string& JSON() const { return json_; }
  const std::string& Digest() const { return digest_; }
  std::optional<int64_t> Revision() const { return revision_; }
  const std::string& SavedDigest() const { return saved_digest_; }
  const std::optional<std::string>& RecoveryError() const { return recovery_error_; }
  bool FileRecovery() const { return file_recovery_; }

  // Valid: non-empty JSON and a 64-character digest.
  bool valid() const { return !json_.empty() && digest_.size() == 64; }
  // Available: no recovery mark and no file recovery.
  bool available() const { return !recovery_error_ && !file_recovery_; }

  // `ErrRecoveryRequired` unless available.
  base::Status RequireAvailable() const;
  Readiness GetReadiness() const;
  // The gate of every durable action: `ErrRecoveryRequired` when not available (first);
  // ok when `active` is a valid saved revision with this snapshot's revision and saved
  // digest; `ErrPreparedConfiguration` otherwise.
  base::Status RequireSaved(const SavedConfiguration* active) const;

 private:
  friend class Runtime;
  std::string json_;
  std::string digest_;
  std::optional<int64_t> revision_;
  std::string saved_digest_;
  std::optional<std::string> recovery_error_;
  bool file_recovery_ = false;
};

// `validSaved`: the record exists, its identifier is positive, its JSON is canonical stored
// JSON of an object, and its SHA-256 is the digest of the stored text itself.
bool validSaved(const SavedConfiguration* active);
// `sameInstalled`: both valid with equal digests, saved digests and revisions.
bool sameInstalled(const Running* a, const Running* b);

// `RequireAvailable` and `RequireSaved` of an absent snapshot: `ErrRecoveryRequired`.
base::Status RequireAvailable(const Running* snapshot);
base::Status RequireSaved(const Running* snapshot, const SavedConfiguration* active);

class Runtime {
 public:
  // `NewRuntime`: holds a copy of `initial`, which must be valid, else
  // `ErrPreparedConfiguration`.
  static base::Result<std::unique_ptr<Runtime>> New(const Running& initial);

  // A copy of the current snapshot.
  std::optional<Running> Snapshot() const;
  base::Status RequireAvailable() const;
  // Replaces the snapshot, keeping the current recovery state. `ErrPreparedConfiguration`
  // when `next` is not valid.
  base::Status Publish(const Running& next);
  // Marks recovery required with `reason` (an earlier reason is replaced).
  base::Status RequireRecovery(std::string reason);
  // Marks recovery required and file recovery; for the configuration files store only.
  base::Status requireFileRecovery(std::string reason);
  // Clears the file-recovery flag when the current snapshot is the same installed
  // configuration as `expected`, else `ErrRecoveryChanged`.
  base::Status confirmFileRecovery(const Running& expected);
  // Clears the recovery mark when the current snapshot is the same installed
  // configuration as `previous` (else `ErrRecoveryChanged`) and no file recovery is
  // pending (else `ErrFilesRecovery`).
  base::Status ConfirmRecovery(const Running& previous);

 private:
  explicit Runtime(std::shared_ptr<const Running> initial) : current_(std::move(initial)) {}
  template <typename F>
  base::Status Change(F&& change);

  std::atomic<std::shared_ptr<const Running>> current_;
};

}  // namespace quorvel::configuration
