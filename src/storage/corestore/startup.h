// Start-up preparation and activation: the running service gets its `Store` only through a
// preparation that pinned the database file and its write-ahead log by identity, size and
// modification time, read a small snapshot (the migration ledger and the active
// configuration) through a read-only connection and checked the schema. Every later step
// first re-verifies that none of the pinned files and none of the snapshot changed; any change
// refuses the step with `ErrPreparedStore`. Activation or read-only finishing consumes the
// preparation.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "base/fs.h"
#include "base/secret.h"
#include "storage/corestore/store.h"
#include "storage/sqlcipher/db.h"

namespace quorvel::corestore {

// The identity of one pinned file at one moment; equal only when all five numbers are.
struct startupStamp {
  uint64_t Device = 0;
  uint64_t Inode = 0;
  uint64_t Bytes = 0;
  std::pair<int64_t, int64_t> Modified;  // seconds, nanoseconds
  bool operator==(const startupStamp&) const = default;
};

// One pinned file: a descriptor opened for reference only, kept open for the life of the
// preparation, and its stamp at pinning.
struct startupMember {
  base::fs::Fd file;
  startupStamp stamp;
};

struct startupSnapshot {
  std::map<std::string, std::pair<std::string, std::string>> ledger;  // number -> name, checksum
  std::optional<Configuration> active;
  int64_t tip = 0;
  bool operator==(const startupSnapshot&) const = default;
};

// What an updater needs to know about a prepared database.
struct UpdateMetadata {
  uint32_t Ledger = 0;        // the ledger tip
  uint32_t TargetLedger = 0;  // always 45
  Configuration Active;
};

// Thread-safe: a token serialises every operation except `ActiveConfiguration`.
class PreparedStore {
 public:
  // Pins `path` (absolute) and its "-wal", inspects "-shm" and "-journal", opens the database
  // read-only with `key` (1 to 4096 bytes; a private copy is kept until the inputs close),
  // reads the snapshot and checks the schema (a tip of 44 is accepted here). Bad arguments,
  // unsafe or changing files: `ErrPreparedStore`. A file the key does not open: the engine's
  // error joined with `ErrPreparedStore`. Schema faults as the schema check gives them.
  static base::Result<std::unique_ptr<PreparedStore>> Prepare(const base::Context& ctx,
                                                              std::string_view path,
                                                              std::string_view key);

  PreparedStore(const PreparedStore&) = delete;
  PreparedStore& operator=(const PreparedStore&) = delete;
  // Closes the inputs; no operation may be running.
  ~PreparedStore();

  // 64 lower-case hexadecimal digits of the SHA-256 of the canonical JSON of the pinned
  // stamps, the ledger and the active configuration's identifier and digest (never the key or
  // the path), after re-verifying the files.
  base::Result<std::string> PreparationDigest(const base::Context& ctx);
  // A copy of the snapshot's active configuration, if any. Takes no token.
  std::optional<Configuration> ActiveConfiguration() const;
  // The ledger tip, the target tip 45 and the active configuration, after re-verifying the
  // files and the snapshot. `ErrPreparedStore` without an active configuration.
  base::Result<corestore::UpdateMetadata> UpdateMetadata(const base::Context& ctx);
  // Re-verifies everything, opens the database read-write, re-reads the snapshot through the
  // new connection and checks the schema, then hands out the Store. `ErrUpgrade` at tip 44.
  // Once the token is held the preparation is consumed, whatever the outcome.
  base::Result<std::unique_ptr<Store>> Activate(const base::Context& ctx);
  // Re-verifies the files and the snapshot, then consumes the preparation.
  base::Status FinishReadOnly(const base::Context& ctx);
  // Consumes the preparation once a running operation has finished. The context's error when
  // it ends first; the preparation then stays open. A second call returns no error.
  base::Status Close(const base::Context& ctx);

 private:
  PreparedStore(std::string path, std::string_view key);

  base::Status acquire(const base::Context& ctx);
  void release();
  base::Status checkDerived() const;
  base::Status revalidateFiles() const;
  base::Status revalidateSnapshot(const base::Context& ctx);
  base::Status closeInputs();

  std::mutex token_mu_;
  std::condition_variable token_cv_;
  bool token_held_ = false;
  // The fields below are used only by the holder of the token; `snapshot_` is immutable
  // after `Prepare`.
  const std::string path_;
  base::Secret key_;
  std::optional<startupMember> database_;
  std::optional<startupMember> wal_;
  std::unique_ptr<sqlcipher::DB> reader_;
  startupSnapshot snapshot_;
  bool consumed_ = false;
};

// Pins one file: opened for reference only, without following a final link. None when
// nothing exists there. `ErrPreparedStore` when it is not a regular file with one link, owned
// by this user and not writable by group or others, or cannot be opened or read.
base::Result<std::optional<startupMember>> startupFile(const std::string& path);

// Reads the snapshot inside an open transaction: the ledger tip (`checkLedger`), every ledger
// row, and the active configuration through the job catalog's `startup_snapshot` statement.
// `ErrData` for stored values of the wrong form.
base::Result<startupSnapshot> readStartupSnapshot(sqlcipher::Session& session);

}  // namespace quorvel::corestore
