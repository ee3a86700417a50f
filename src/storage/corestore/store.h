// The one handle of a home's encrypted core database. Every topic store is a method of
// `Store` and reaches the database only through `view` (a read transaction) and `update` (a
// write transaction); both make sure the schema still matches the built-in registry before the
// closure sees the database, so a database changed underneath the running service is refused,
// not used. The Store also owns the broadcast by which job workers learn that durable jobs
// changed, reads the active configuration, exposes the executor's health and offers integrity
// verification, checkpoint and compaction.
//
// A Store is made by `Store::Open` (maintenance on an existing database), `CreateExclusive`
// (a new home, create.h) or `PreparedStore::Activate` (the running service, startup.h).
// Thread-safe: all tasks of the service share one instance.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "storage/sqlcipher/db.h"
#include "storage/sqlcipher/executor.h"

namespace quorvel::corestore {

// The active saved configuration revision. Handed out only after its digest was checked:
// `SHA256` is the lower-case hexadecimal SHA-256 of `JSON`.
struct Configuration {
  int64_t ID = 0;      // "id", greater than 0
  std::string JSON;    // "json", canonical stored JSON
  std::string SHA256;  // "sha256"
  bool operator==(const Configuration&) const = default;
};

// One broadcast of job changes: closed (never written) to wake every waiter. Thread-safe.
class JobChangeChannel {
 public:
  bool Closed() const;
  // Ok once the channel is closed; the context's error when it ends first.
  base::Status Wait(const base::Context& ctx) const;

 private:
  friend class Store;
  void Close();
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool closed_ = false;
};

using StoreFn = std::function<base::Status(sqlcipher::Session&)>;

class Store {
 public:
  // Opens an existing database at `path` for read-write maintenance use after a read-only
  // inspection (`inspect` without upgrade). `ErrUpgrade` for a ledger below the tip, the
  // schema check's and the driver's errors otherwise. `key` stays the caller's.
  static base::Result<std::unique_ptr<Store>> Open(const base::Context& ctx, std::string_view path,
                                                   std::string_view key);
  // Read-only inspection: the schema check, the active configuration's check, and (unless
  // `allowUpgrade`) a tip of exactly 45, else `ErrUpgrade`. Always closes what it opened.
  static base::Status inspect(const base::Context& ctx, std::string_view path, std::string_view key,
                              bool allowUpgrade);

  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;
  ~Store();

  // Closes the database; a repeated call returns no error. Later transactions fail with the
  // driver's `ErrClosed`.
  base::Status Close();
  bool Encrypted() const { return db_ != nullptr; }
  // Device and inode of the database file as recorded when it was opened.
  base::Result<sqlcipher::FileID> DatabaseIdentity(const base::Context& ctx);

  // Runs `fn` in a read transaction after the schema check (tip 45, else `ErrUpgrade`).
  base::Status view(const base::Context& ctx, const StoreFn& fn);
  // Runs `fn` in a write transaction after the schema check; the driver's `ErrInput` on a
  // read-only database, before any admission.
  base::Status update(const base::Context& ctx, const StoreFn& fn);
  // `update` in the executor's `service` class with the request label `label`
  // ("jobs.terminal", "delivery.write", "jobs.maintenance").
  base::Status updateService(const base::Context& ctx, sqlcipher::ServiceClass service,
                             std::string label, const StoreFn& fn);

  // The current job-change generation and broadcast channel. A waiter takes both, does its
  // check, then waits on the channel: a broadcast in between is never lost.
  std::pair<uint64_t, std::shared_ptr<const JobChangeChannel>> JobChanges() const;
  // Wakes every waiter: closes the current channel and starts a new one.
  void notifyJobs();

  // The active configuration, read in a `view`; none when there is no active revision.
  base::Result<std::optional<Configuration>> ActiveConfiguration(const base::Context& ctx);

  sqlcipher::ExecutorMetrics ExecutorMetrics() const;
  // The same snapshot as the JSON object a health document includes as it is.
  std::string ExecutorHealth() const;

  // WAL checkpoint of the database.
  base::Status Checkpoint(const base::Context& ctx);
  // Inside a `view`: "PRAGMA integrity_check" must answer one row "ok", then
  // "PRAGMA foreign_key_check" and "PRAGMA cipher_integrity_check" no row; otherwise
  // `ErrSchema` (a longer report than the limits allow is the driver's `ErrLimit`).
  base::Status VerifyIntegrity(const base::Context& ctx);
  // `VerifyIntegrity`, then the driver's compaction into the new file `output`.
  base::Status CompactTo(const base::Context& ctx, std::string_view output, std::string_view key);

 private:
  friend class PreparedStore;
  friend base::Status CreateExclusive(const base::Context&, std::string_view, std::string_view,
                                      std::string_view, base::Time, std::unique_ptr<Store>*);
  explicit Store(std::unique_ptr<sqlcipher::DB> db);

  // The schema check of every transaction, skipped when nothing changed since it last
  // passed on this connection. Returns the ledger tip.
  base::Result<int64_t> checkedSchemaOn(sqlcipher::Session& session);

  std::unique_ptr<sqlcipher::DB> db_;
  mutable std::mutex changes_mu_;
  uint64_t change_generation_ = 0;             // guarded by changes_mu_
  std::shared_ptr<JobChangeChannel> changes_;  // guarded by changes_mu_
};

// Reads the active configuration revision inside an open transaction: none without an active
// row; `ErrData` for two active rows, an identifier that is not a positive integer, a JSON
// text that is not valid stored JSON, or a digest other than the lower-case SHA-256 of it.
base::Result<std::optional<Configuration>> configurationOn(sqlcipher::Session& session);

}  // namespace quorvel::corestore
