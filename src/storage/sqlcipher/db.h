// The encrypted database driver: one SQLCipher connection per database file, checked before
// anything is read, used only through bounded, strictly checked statements inside
// transactions that the class-scheduled executor admits one at a time.
//
// Callers never see the engine. `DB::View` and `DB::Update` run a closure in a read or write
// transaction and hand it a `Session` with two operations, `Query` (read-only statements,
// explicit `Limits`) and `Exec` (statements without result rows). The closure's error rolls
// the transaction back; success commits it. A closure never begins, ends or nests a
// transaction, attaches a file, loads an extension or changes a setting: the authorizer
// refuses such statements at prepare.
//
// Every call takes the caller's context. When it ends during a statement the call reports
// the context's error (never the engine's interrupt or busy code) and the transaction is
// rolled back.
#pragma once

#include <sys/stat.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "storage/sqlcipher/errors.h"
#include "storage/sqlcipher/executor.h"
#include "storage/sqlcipher/value.h"

struct sqlite3;
struct sqlite3_stmt;

namespace quorvel::sqlcipher {

namespace internal {
class Executor;
class StatementCache;
struct qv_cancel_flag;
}  // namespace internal

// Result bounds of one `Query`: Rows 1 to 100000, Columns 1 to 1024, Bytes 1 to 64 MiB of
// cell data (text and blob cells count their length, other cells 8 bytes).
struct Limits {
  int64_t Rows = 0;
  int64_t Columns = 0;
  int64_t Bytes = 0;
};

// Device and inode of a database file as recorded when it was opened.
struct FileID {
  uint64_t Device = 0;
  uint64_t Inode = 0;
};

// The engine's schema cookie and data version as one connection sees them. A change of any
// table or index moves `SchemaVersion`; a commit by any other connection moves
// `DataVersion`.
struct SchemaStamp {
  int64_t SchemaVersion = 0;
  int64_t DataVersion = 0;
  bool operator==(const SchemaStamp&) const = default;
};

class DB;

// One transaction's view of the connection. Valid only inside the closure it was handed to;
// afterwards every call returns `ErrClosed`. Calls from several threads are serialised.
class Session {
 public:
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Runs one read-only statement with `args` bound to its parameters and returns its rows.
  // `ErrInput`: bad limits, empty or oversized text (over 1 MiB), a NUL byte, no statement or
  // more than one, a parameter count other than `args.size()`, a non-finite double, a
  // statement that is not read-only. `ErrLimit`: no result columns, more columns, rows or
  // bytes than `limits`. An engine failure is an `Error` ("prepare", "bind" or "read");
  // the context's error when it ended.
  base::Result<std::vector<Row>> Query(std::string_view sql, const std::vector<Value>& args,
                                       Limits limits);
  // Runs one statement without result columns and returns the number of rows it changed.
  // Errors as for `Query` (`ErrInput` for a statement with result columns; an engine failure
  // is an `Error` "execute").
  base::Result<int64_t> Exec(std::string_view sql, const std::vector<Value>& args = {});

  // The connection's current schema stamp, read with the driver's own statements (the
  // transaction authorizer is lifted for them). Callers use it to skip a repeated check of
  // a schema that has not changed since it was last verified on this connection.
  base::Result<SchemaStamp> ReadSchemaStamp();
  // The stamp recorded on this connection by `RecordVerifiedSchemaStamp`, if any. A new
  // connection has none.
  std::optional<SchemaStamp> VerifiedSchemaStamp() const;
  void RecordVerifiedSchemaStamp(std::optional<SchemaStamp> stamp);

 private:
  friend class DB;
  Session(DB* db, const base::Context& ctx) : db_(db), ctx_(ctx) {}

  // A statement held by one call: a cached one is reset (and its bindings cleared) when the
  // call ends, so that no statement is left running; any other is finalized.
  class Statement {
   public:
    Statement(sqlite3_stmt* stmt, bool cached) : stmt_(stmt), cached_(cached) {}
    Statement(Statement&& other) noexcept
        : stmt_(std::exchange(other.stmt_, nullptr)), cached_(other.cached_) {}
    Statement& operator=(Statement&&) = delete;
    ~Statement();
    sqlite3_stmt* get() const { return stmt_; }
    bool cached() const { return cached_; }
    // Lets go of the statement without touching it (it was finalized elsewhere).
    void forget() { stmt_ = nullptr; }

   private:
    sqlite3_stmt* stmt_;
    bool cached_;
  };

  // REQUIRES: mu_ held.
  base::Status result(const char* operation, int rc) const;
  base::Status execFixed(const char* sql);
  // Runs one of the driver's own statements without result rows (see `StatementCache`).
  base::Status execOwn(int which);
  base::Result<Statement> prepare(std::string_view sql, const std::vector<Value>& args);
  // The failure `rc` of stepping `held`, compiled from `sql`, mapped as `result` does.
  base::Status stepFailed(Statement& held, std::string_view sql, const char* operation, int rc);

  mutable std::mutex mu_;
  DB* db_;
  const base::Context& ctx_;
  bool active_ = true;
  bool read_ = false;  // a read transaction's session: statements that write are refused
};

using SessionFn = std::function<base::Status(Session&)>;

// One open database. Thread-safe: any number of threads run transactions on it; they are
// admitted one at a time by its executor and then use its single connection exclusively.
class DB {
 public:
  // Creates a new, empty encrypted database at `path` (absolute; nothing may exist there or
  // at its "-wal", "-shm" and "-journal" companions) with mode 0600 and opens it writable.
  // `key` (1 to 4096 bytes) stays the caller's; the driver keeps no copy. `ErrInput` for a
  // bad path, key or file; the engine's `Error` or a fixed failure of the open checks. A
  // file created before a later failure stays in place.
  static base::Result<std::unique_ptr<DB>> CreateExclusive(const base::Context& ctx,
                                                           std::string_view path,
                                                           std::string_view key);
  // Opens an existing encrypted database writable. The file and each companion that exists
  // must be a regular file with one link, owned by this user and not writable by group or
  // others; a non-empty "-journal" is refused; the file must already be in WAL mode
  // (`ErrRequiresWAL`). A wrong key gives the engine's `Error` of the first schema read.
  static base::Result<std::unique_ptr<DB>> OpenExisting(const base::Context& ctx,
                                                        std::string_view path,
                                                        std::string_view key);
  // As `OpenExisting`, read-only (for inspection): `Update` is refused with `ErrInput`.
  static base::Result<std::unique_ptr<DB>> InspectExisting(const base::Context& ctx,
                                                           std::string_view path,
                                                           std::string_view key);
  // A read-only database over a plain (unencrypted) SQLite file of 1 byte to 64 MiB whose
  // transactions may only read.
  static base::Result<std::unique_ptr<DB>> InspectReference(const base::Context& ctx,
                                                            std::string_view path);
  // The same over an in-memory copy of `image` (16 bytes to 64 MiB, beginning with the
  // SQLite header); the caller's buffer is not retained.
  static base::Result<std::unique_ptr<DB>> InspectReferenceImage(const base::Context& ctx,
                                                                 std::string_view image);

  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;
  // Closes the database; errors are dropped (call `Close` where they matter).
  ~DB();

  // Runs `fn` in a read transaction and returns the transaction's result.
  base::Status View(const base::Context& ctx, const SessionFn& fn);
  // Runs `fn` in a write transaction; `ErrInput` on a read-only database, without asking
  // the executor.
  base::Status Update(const base::Context& ctx, const SessionFn& fn);

  // Device and inode of the file as recorded at opening; `ErrInput` without a file,
  // `ErrClosed` after `Close`.
  base::Result<FileID> FileIdentity(const base::Context& ctx);

  // Stops admitting (queued transactions fail with `ErrClosed`), waits for the running one
  // and closes the connection. A later call returns no error. A failed engine close returns
  // its `Error` and may be retried.
  base::Status Close();

  // The executor's health snapshot.
  sqlcipher::ExecutorMetrics ExecutorMetrics() const;

  // Folds the write-ahead log back into the main file and truncates it. Runs between two
  // transactions and is not interrupted by the context. `ErrInput` on a read-only database.
  base::Status Checkpoint(const base::Context& ctx);
  // Writes a compacted, integrity-checked, durable copy of this writable encrypted
  // database to the new file `output` and proves that `key` opens it. A failure after the
  // file was created leaves it in place.
  base::Status CompactTo(const base::Context& ctx, std::string_view output, std::string_view key);

  bool readOnly() const { return read_only_; }

 private:
  DB(bool read_only, bool reference);

  static base::Result<std::unique_ptr<DB>> openEncryptedOwned(
      const base::Context& ctx, const std::string& path, std::string_view key, bool read_only,
      bool creation, const std::optional<struct stat>& prepared);
  static base::Result<std::unique_ptr<DB>> inspectPlaintext(const base::Context& ctx,
                                                            std::string_view path, int64_t maximum);

  // The connection gate: a one-slot token. `takeToken` waits for it under `ctx`; `acquire`
  // also refuses an ended context and a lost connection.
  base::Status takeToken(const base::Context& ctx);
  base::Status acquire(const base::Context& ctx);
  void release();

  base::Status withSession(const base::Context& ctx, const SessionFn& fn);
  base::Status transaction(const base::Context& ctx, bool write, const SessionFn& fn);
  base::Status transactionBody(Session& session, bool write, const SessionFn& fn);
  // The clean-up of every transaction; returns `result` joined with its own failures.
  base::Status cleanup(Session& session, base::Status result);
  base::Status execBatch(const char* sql);
  // Closes the handle after a failed open, dropping the error.
  void abandon();
  // Finalizes every compiled statement and closes the handle for good (a lost connection).
  void giveUp();

  std::unique_ptr<internal::Executor> executor_;
  std::mutex gate_mu_;
  std::condition_variable gate_cv_;
  bool gate_taken_ = false;
  // The fields below are used only by the holder of the gate token.
  sqlite3* ptr_ = nullptr;
  internal::qv_cancel_flag* cancel_ = nullptr;
  const bool read_only_;
  const bool reference_;
  std::optional<struct stat> opened_;
  std::optional<SchemaStamp> verified_stamp_;
  // Read by the authorizer, which is registered once at open: true only inside a
  // transaction body, from "BEGIN" until the commit or the clean-up.
  bool authorizing_ = false;
  // Statements compiled inside transaction bodies, and the driver's own.
  std::unique_ptr<internal::StatementCache> statements_;

  friend class Session;
  friend class DBTestPeer;  // the driver's tests lose a connection on purpose
};

// The metrics of `db`, or a closed, zero record with an empty class list for a null `db`.
sqlcipher::ExecutorMetrics ExecutorMetricsOf(const DB* db);

}  // namespace quorvel::sqlcipher
