#include "storage/sqlcipher/db.h"

#include <sqlite3.h>

#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <list>
#include <unordered_map>

#include "base/fs.h"
#include "storage/sqlcipher/internal/engine.h"
#include "storage/sqlcipher/internal/executor.h"
#include "storage/sqlcipher/internal/files.h"
#include "storage/sqlcipher/vector_extension.h"

namespace quorvel::sqlcipher {

using internal::qv_cancel_set;

namespace {

constexpr int64_t kMaxRows = 100000;
constexpr int64_t kMaxColumns = 1024;
constexpr int64_t kMaxBytes = 64LL * 1024 * 1024;
constexpr size_t kMaxSQL = 1 << 20;
constexpr size_t kMaxArgs = 32766;
constexpr size_t kMaxBound = 16 * 1024 * 1024;

constexpr int kOpenReadOnly = SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW;
constexpr int kOpenReadWrite = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW;

bool OnlySpace(const char* p, const char* end) {
  for (; p < end; ++p) {
    if (*p != ' ' && *p != '\t' && *p != '\n' && *p != '\r' && *p != '\f' && *p != '\v') {
      return false;
    }
  }
  return true;
}

base::Status Join(base::Status first, base::Status second) {
  return base::JoinStatus({std::move(first), std::move(second)});
}

// The driver's own fixed statements, compiled once per connection and always run with the
// authorizer disarmed.
enum OwnStatement { kBegin, kBeginImmediate, kCommit, kSchemaVersion, kDataVersion, kOwnCount };
constexpr const char* kOwnSQL[kOwnCount] = {"BEGIN", "BEGIN IMMEDIATE", "COMMIT",
                                            "PRAGMA schema_version", "PRAGMA data_version"};

}  // namespace

namespace internal {

// The compiled statements of one connection, kept so that a statement is compiled once and
// not on every call. Callers' statements are kept by their exact text, and only those
// compiled inside a transaction body, under the armed authorizer; they are looked up only
// there too, so a text never reaches a statement that the authorizer did not judge as it
// judges transaction bodies. The driver's own statements are kept apart, so that a caller's
// text can never reach one of them. Used only by the holder of the connection gate. Every
// statement is finalized before the connection is closed: an engine close with a statement
// left fails as busy.
class StatementCache {
 public:
  // Bounds: entries, and the length of a text worth keeping.
  static constexpr size_t kCapacity = 256;
  static constexpr size_t kMaxText = 64 * 1024;

  StatementCache() = default;
  StatementCache(const StatementCache&) = delete;
  StatementCache& operator=(const StatementCache&) = delete;
  ~StatementCache() { clear(); }

  // The statement compiled from exactly `sql`, or null; a hit becomes the most recent.
  sqlite3_stmt* find(std::string_view sql) {
    auto it = index_.find(sql);
    if (it == index_.end()) return nullptr;
    order_.splice(order_.begin(), order_, it->second);
    return it->second->stmt;
  }

  // Keeps `stmt`, compiled from `sql` (not yet kept), evicting the least recently used
  // statement when full.
  void insert(std::string_view sql, sqlite3_stmt* stmt) {
    if (order_.size() >= kCapacity) {
      Entry& last = order_.back();
      index_.erase(last.sql);
      sqlite3_finalize(last.stmt);
      order_.pop_back();
    }
    order_.push_front(Entry{std::string(sql), stmt});
    index_.emplace(order_.front().sql, order_.begin());
  }

  // Finalizes the statement kept for `sql`, if any.
  void erase(std::string_view sql) {
    auto it = index_.find(sql);
    if (it == index_.end()) return;
    auto entry = it->second;
    index_.erase(it);
    sqlite3_finalize(entry->stmt);
    order_.erase(entry);
  }

  // The driver's own statement `which`, compiled on first use.
  int own(sqlite3* db, int which, sqlite3_stmt** out) {
    if (own_[which] == nullptr) {
      int rc = sqlite3_prepare_v3(db, kOwnSQL[which], -1, SQLITE_PREPARE_PERSISTENT, &own_[which],
                                  nullptr);
      if (rc != SQLITE_OK) {
        sqlite3_finalize(own_[which]);
        own_[which] = nullptr;
        return rc;
      }
    }
    *out = own_[which];
    return SQLITE_OK;
  }

  // Finalizes every statement.
  void clear() {
    index_.clear();
    for (Entry& e : order_) sqlite3_finalize(e.stmt);
    order_.clear();
    for (sqlite3_stmt*& stmt : own_) {
      sqlite3_finalize(stmt);
      stmt = nullptr;
    }
  }

 private:
  struct Entry {
    std::string sql;
    sqlite3_stmt* stmt;
  };
  std::list<Entry> order_;  // most recently used first
  std::unordered_map<std::string_view, std::list<Entry>::iterator> index_;
  std::array<sqlite3_stmt*, kOwnCount> own_{};
};

}  // namespace internal

// ---- Session ----

base::Status Session::result(const char* operation, int rc) const {
  if (rc == SQLITE_OK || rc == SQLITE_ROW || rc == SQLITE_DONE) return base::Status();
  if (base::Status ended = ctx_.Err(); !ended.ok()) return ended;
  return EngineError(operation, rc);
}

Session::Statement::~Statement() {
  if (stmt_ == nullptr) return;
  if (cached_) {
    sqlite3_reset(stmt_);
    // Bound copies of the caller's values are not kept past the call.
    sqlite3_clear_bindings(stmt_);
  } else {
    sqlite3_finalize(stmt_);
  }
}

base::Status Session::execFixed(const char* sql) {
  return result("execute", sqlite3_exec(db_->ptr_, sql, nullptr, nullptr, nullptr));
}

base::Status Session::execOwn(int which) {
  sqlite3_stmt* stmt = nullptr;
  int rc = db_->statements_->own(db_->ptr_, which, &stmt);
  if (rc != SQLITE_OK) return result("execute", rc);
  rc = sqlite3_step(stmt);
  sqlite3_reset(stmt);
  return result("execute", rc);
}

base::Result<Session::Statement> Session::prepare(std::string_view sql,
                                                  const std::vector<Value>& args) {
  if (base::Status ended = ctx_.Err(); !ended.ok()) return std::move(ended).error();
  if (sql.empty() || sql.size() > kMaxSQL || sql.find('\0') != std::string_view::npos ||
      args.size() > kMaxArgs) {
    return ErrInput;
  }
  // Only transaction bodies keep their statements (see `StatementCache`).
  const bool keep = db_->authorizing_ && sql.size() <= internal::StatementCache::kMaxText;
  sqlite3_stmt* found = keep ? db_->statements_->find(sql) : nullptr;
  if (found == nullptr) {
    sqlite3_stmt* stmt = nullptr;
    const char* tail = nullptr;
    int rc = sqlite3_prepare_v3(db_->ptr_, sql.data(), static_cast<int>(sql.size()),
                                keep ? SQLITE_PREPARE_PERSISTENT : 0, &stmt, &tail);
    if (rc != SQLITE_OK) {
      sqlite3_finalize(stmt);
      return result("prepare", rc);
    }
    if (stmt == nullptr) return ErrInput;
    if (tail != nullptr && !OnlySpace(tail, sql.data() + sql.size())) {
      sqlite3_finalize(stmt);
      return ErrInput;
    }
    if (keep) db_->statements_->insert(sql, stmt);
    found = stmt;
  }
  Statement held(found, keep);
  sqlite3_stmt* stmt = held.get();
  if (static_cast<size_t>(sqlite3_bind_parameter_count(stmt)) != args.size()) return ErrInput;
  for (size_t i = 0; i < args.size(); ++i) {
    int index = static_cast<int>(i) + 1;
    const Value& v = args[i];
    int rc;
    if (std::holds_alternative<std::monostate>(v)) {
      rc = sqlite3_bind_null(stmt, index);
    } else if (const int64_t* n = std::get_if<int64_t>(&v)) {
      rc = sqlite3_bind_int64(stmt, index, *n);
    } else if (const double* d = std::get_if<double>(&v)) {
      if (!std::isfinite(*d)) return ErrInput;
      rc = sqlite3_bind_double(stmt, index, *d);
    } else {
      const std::string* s = std::get_if<std::string>(&v);
      bool text = s != nullptr;
      const std::string& bytes = text ? *s : std::get<Bytes>(v).data;
      rc = bytes.size() > kMaxBound
               ? SQLITE_TOOBIG
               : internal::qv_bind_bytes(stmt, index, bytes.data(), bytes.size(), text);
    }
    if (rc != SQLITE_OK) return result("bind", rc);
  }
  return held;
}

base::Status Session::stepFailed(Statement& held, std::string_view sql, const char* operation,
                                 int rc) {
  // The engine compiles a kept statement again inside the step when another connection
  // changed the schema. A kept statement that fails as such a compilation can fail is
  // dropped, so that its next use compiles afresh and fails at prepare, as it would have had
  // it never been kept.
  const int primary = rc & 0xff;
  if (held.cached() && (primary == SQLITE_ERROR || primary == SQLITE_SCHEMA ||
                        primary == SQLITE_AUTH || primary == SQLITE_NOMEM)) {
    db_->statements_->erase(sql);
    held.forget();
  }
  return result(operation, rc);
}

base::Result<std::vector<Row>> Session::Query(std::string_view sql, const std::vector<Value>& args,
                                              Limits limits) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!active_) return ErrClosed;
  if (limits.Rows < 1 || limits.Rows > kMaxRows || limits.Columns < 1 ||
      limits.Columns > kMaxColumns || limits.Bytes < 1 || limits.Bytes > kMaxBytes) {
    return ErrInput;
  }
  QUORVEL_ASSIGN_OR_RETURN(Statement held, prepare(sql, args));
  sqlite3_stmt* stmt = held.get();
  if (sqlite3_stmt_readonly(stmt) == 0 && sql != "PRAGMA cipher_version" &&
      sql != "PRAGMA journal_mode" && sql != "PRAGMA cipher_integrity_check") {
    return ErrInput;
  }
  int columns = sqlite3_column_count(stmt);
  if (columns < 1 || columns > limits.Columns) return ErrLimit;
  std::vector<Row> rows;
  int64_t bytes = 0;
  for (;;) {
    int rc = sqlite3_step(stmt);
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) return stepFailed(held, sql, "read", rc);
    if (rows.empty()) {
      // The first step compiles the statement again when another connection changed the
      // schema since it was compiled ("SELECT *" over a table that gained a column).
      columns = sqlite3_column_count(stmt);
      if (columns < 1 || columns > limits.Columns) return ErrLimit;
    }
    if (static_cast<int64_t>(rows.size()) >= limits.Rows) return ErrLimit;
    Row row;
    row.reserve(static_cast<size_t>(columns));
    for (int c = 0; c < columns; ++c) {
      int type = sqlite3_column_type(stmt, c);
      int64_t size = 8;
      if (type == SQLITE_TEXT || type == SQLITE_BLOB) size = sqlite3_column_bytes(stmt, c);
      if (bytes + size > limits.Bytes) return ErrLimit;
      bytes += size;
      switch (type) {
        case SQLITE_INTEGER:
          row.emplace_back(static_cast<int64_t>(sqlite3_column_int64(stmt, c)));
          break;
        case SQLITE_FLOAT:
          row.emplace_back(sqlite3_column_double(stmt, c));
          break;
        case SQLITE_TEXT: {
          const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt, c));
          row.emplace_back(std::string(p != nullptr ? p : "", static_cast<size_t>(size)));
          break;
        }
        case SQLITE_BLOB: {
          const auto* p = static_cast<const char*>(sqlite3_column_blob(stmt, c));
          row.emplace_back(
              Bytes{p != nullptr ? std::string(p, static_cast<size_t>(size)) : std::string()});
          break;
        }
        case SQLITE_NULL:
          row.emplace_back(std::monostate());
          break;
        default:
          return ErrInput;
      }
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

base::Result<int64_t> Session::Exec(std::string_view sql, const std::vector<Value>& args) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!active_) return ErrClosed;
  QUORVEL_ASSIGN_OR_RETURN(Statement held, prepare(sql, args));
  sqlite3_stmt* stmt = held.get();
  if (sqlite3_column_count(stmt) != 0) return ErrInput;
  // Nothing writes inside a read transaction: a writing statement is refused before it
  // runs, with the engine's own answer to a write on a read-only connection.
  if (read_ && sqlite3_stmt_readonly(stmt) == 0) return result("execute", SQLITE_READONLY);
  int rc = sqlite3_step(stmt);
  if (rc != SQLITE_DONE && rc != SQLITE_ROW) return stepFailed(held, sql, "execute", rc);
  return static_cast<int64_t>(sqlite3_changes64(db_->ptr_));
}

base::Result<SchemaStamp> Session::ReadSchemaStamp() {
  std::lock_guard<std::mutex> lock(mu_);
  if (!active_) return ErrClosed;
  if (base::Status ended = ctx_.Err(); !ended.ok()) return std::move(ended).error();
  sqlite3* db = db_->ptr_;
  // Both pragmas are the driver's own fixed statements; the transaction authorizer, which
  // keeps closures away from pragmas, is disarmed for them and armed again.
  const bool armed = db_->authorizing_;
  db_->authorizing_ = false;
  auto read = [&](int which, int64_t* out) -> base::Status {
    sqlite3_stmt* stmt = nullptr;
    int rc = db_->statements_->own(db, which, &stmt);
    if (rc != SQLITE_OK) return result("prepare", rc);
    rc = sqlite3_step(stmt);
    if (rc == SQLITE_ROW) *out = sqlite3_column_int64(stmt, 0);
    sqlite3_reset(stmt);
    if (rc != SQLITE_ROW) return rc == SQLITE_DONE ? base::Status(ErrInput) : result("read", rc);
    return base::Status();
  };
  SchemaStamp stamp;
  base::Status s = read(kSchemaVersion, &stamp.SchemaVersion);
  if (s.ok()) s = read(kDataVersion, &stamp.DataVersion);
  db_->authorizing_ = armed;
  if (!s.ok()) return std::move(s).error();
  return stamp;
}

std::optional<SchemaStamp> Session::VerifiedSchemaStamp() const {
  std::lock_guard<std::mutex> lock(mu_);
  return db_->verified_stamp_;
}

void Session::RecordVerifiedSchemaStamp(std::optional<SchemaStamp> stamp) {
  std::lock_guard<std::mutex> lock(mu_);
  if (active_) db_->verified_stamp_ = stamp;
}

// ---- DB ----

DB::DB(bool read_only, bool reference)
    : executor_(std::make_unique<internal::Executor>()),
      read_only_(read_only),
      reference_(reference),
      statements_(std::make_unique<internal::StatementCache>()) {}

DB::~DB() { Close().IgnoreError(); }

sqlcipher::ExecutorMetrics DB::ExecutorMetrics() const { return executor_->Metrics(); }

sqlcipher::ExecutorMetrics ExecutorMetricsOf(const DB* db) {
  if (db == nullptr) return sqlcipher::ExecutorMetrics();
  return db->ExecutorMetrics();
}

base::Status DB::takeToken(const base::Context& ctx) {
  std::unique_lock<std::mutex> lock(gate_mu_);
  QUORVEL_RETURN_IF_ERROR(base::WaitUntil(ctx, lock, gate_cv_, [this] { return !gate_taken_; }));
  gate_taken_ = true;
  return base::Status();
}

void DB::release() {
  {
    std::lock_guard<std::mutex> lock(gate_mu_);
    gate_taken_ = false;
  }
  gate_cv_.notify_one();
}

base::Status DB::acquire(const base::Context& ctx) {
  QUORVEL_RETURN_IF_ERROR(ctx.Err());
  QUORVEL_RETURN_IF_ERROR(takeToken(ctx));
  if (base::Status ended = ctx.Err(); !ended.ok()) {
    release();
    return ended;
  }
  if (ptr_ == nullptr) {
    release();
    return ErrClosed;
  }
  return base::Status();
}

base::Status DB::execBatch(const char* sql) {
  int rc = sqlite3_exec(ptr_, sql, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return EngineError("execute", rc);
  return base::Status();
}

base::Status DB::withSession(const base::Context& ctx, const SessionFn& fn) {
  QUORVEL_RETURN_IF_ERROR(acquire(ctx));
  internal::qv_cancel_flag* flag = cancel_;
  qv_cancel_set(flag, 0);
  Session session(this, ctx);
  struct End {
    DB* db;
    Session& session;
    internal::qv_cancel_flag* flag;
    base::HookRegistration hook;
    ~End() {
      {
        std::lock_guard<std::mutex> lock(session.mu_);
        session.active_ = false;
      }
      // Stops the hook, waiting for it when it has started, so that a late hook can never
      // stop the next session's statements.
      hook = base::HookRegistration();
      qv_cancel_set(flag, 0);
      db->release();
    }
  } end{this, session, flag, {}};
  end.hook = base::AfterFunc(ctx, [flag] { qv_cancel_set(flag, 1); });
  return fn(session);
}

base::Status DB::View(const base::Context& ctx, const SessionFn& fn) {
  return transaction(ctx, false, fn);
}

base::Status DB::Update(const base::Context& ctx, const SessionFn& fn) {
  if (read_only_) return ErrInput;
  return transaction(ctx, true, fn);
}

base::Status DB::transaction(const base::Context& ctx, bool write, const SessionFn& fn) {
  internal::transactionAdmission admission;
  QUORVEL_RETURN_IF_ERROR(executor_->enter(ctx, write, &admission));
  // An abnormal exit of the closure still finishes the admission, as failed.
  struct Finish {
    internal::Executor* executor;
    internal::transactionAdmission* admission;
    bool done = false;
    ~Finish() {
      if (!done) executor->finish(admission, base::Status(ErrInput));
    }
  } finish{executor_.get(), &admission};
  base::Status result =
      withSession(ctx, [&](Session& session) { return transactionBody(session, write, fn); });
  finish.done = true;
  executor_->finish(&admission, result);
  return result;
}

base::Status DB::transactionBody(Session& session, bool write, const SessionFn& fn) {
  struct Cleanup {
    DB* db;
    Session& session;
    bool pending = true;
    ~Cleanup() {
      if (pending) db->cleanup(session, base::Status()).IgnoreError();
    }
  } guard{this, session};
  auto fail = [&](base::Status s) {
    guard.pending = false;
    return cleanup(session, std::move(s));
  };
  {
    base::Status s;
    {
      std::lock_guard<std::mutex> lock(session.mu_);
      session.read_ = !write;
      s = session.execOwn(write ? kBeginImmediate : kBegin);
      if (s.ok()) authorizing_ = true;
    }
    if (!s.ok()) return fail(std::move(s));
  }
  base::Status r = fn(session);
  if (!r.ok()) return fail(std::move(r));
  base::Status commit;
  {
    std::lock_guard<std::mutex> lock(session.mu_);
    session.active_ = false;
    if (base::Status ended = session.ctx_.Err(); !ended.ok()) {
      commit = ended;
    } else if (!write && sqlite3_txn_state(ptr_, nullptr) == SQLITE_TXN_WRITE) {
      // A write that reached the engine by another way than a statement (a function or
      // virtual table with side effects) is never committed by a read transaction.
      commit = session.result("execute", SQLITE_READONLY);
    } else {
      authorizing_ = false;
      commit = session.execOwn(kCommit);
    }
  }
  return fail(std::move(commit));
}

base::Status DB::cleanup(Session& session, base::Status result) {
  std::lock_guard<std::mutex> lock(session.mu_);
  session.active_ = false;
  authorizing_ = false;
  sqlite3* db = ptr_;
  sqlite3_progress_handler(db, 0, nullptr, nullptr);
  // The plain busy timeout replaces the cancellable handler so that the rollback is neither
  // interrupted by an ended context nor abandoned at the first lock conflict.
  sqlite3_busy_timeout(db, 5000);
  if (sqlite3_get_autocommit(db) == 0) {
    int rc = sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) result = Join(std::move(result), EngineError("execute", rc));
  }
  if (sqlite3_get_autocommit(db) == 0) {
    // The connection cannot be left in a known state: it is given up for good.
    giveUp();
    return Join(std::move(result), base::Status(ErrClosed));
  }
  internal::qv_handlers(db, cancel_);
  return result;
}

void DB::giveUp() {
  statements_->clear();
  sqlite3_close_v2(ptr_);
  ptr_ = nullptr;
}

base::Result<FileID> DB::FileIdentity(const base::Context& ctx) {
  QUORVEL_RETURN_IF_ERROR(acquire(ctx));
  std::optional<struct stat> opened = opened_;
  release();
  if (!opened) return ErrInput;
  return FileID{static_cast<uint64_t>(opened->st_dev), static_cast<uint64_t>(opened->st_ino)};
}

base::Status DB::Close() {
  executor_->close();
  takeToken(base::Context::Background()).IgnoreError();
  if (ptr_ != nullptr) {
    statements_->clear();
    int rc = sqlite3_close(ptr_);
    if (rc != SQLITE_OK) {
      release();
      return EngineError("close", rc);
    }
    ptr_ = nullptr;
  }
  if (cancel_ != nullptr) {
    internal::qv_cancel_free(cancel_);
    cancel_ = nullptr;
  }
  executor_->closed();
  release();
  return base::Status();
}

void DB::abandon() { Close().IgnoreError(); }

// ---- opening ----

base::Result<std::unique_ptr<DB>> DB::CreateExclusive(const base::Context& ctx,
                                                      std::string_view path_view,
                                                      std::string_view key) {
  QUORVEL_RETURN_IF_ERROR(ctx.Err());
  QUORVEL_RETURN_IF_ERROR(internal::checkPathAndKey(path_view, key));
  std::string path(path_view);
  for (const char* suffix : internal::kCompanions) {
    QUORVEL_RETURN_IF_ERROR(internal::absent(path + suffix));
  }
  QUORVEL_ASSIGN_OR_RETURN(struct stat created, internal::createNew(path));
  base::Result<struct stat> now = base::fs::StatAt(AT_FDCWD, path, false);
  if (!now.ok() || !internal::sameFile(*now, created)) return ErrInput;
  return openEncryptedOwned(ctx, path, key, false, true, std::nullopt);
}

base::Result<std::unique_ptr<DB>> DB::OpenExisting(const base::Context& ctx, std::string_view path,
                                                   std::string_view key) {
  QUORVEL_RETURN_IF_ERROR(internal::checkPathAndKey(path, key));
  return openEncryptedOwned(ctx, std::string(path), key, false, false, std::nullopt);
}

base::Result<std::unique_ptr<DB>> DB::InspectExisting(const base::Context& ctx,
                                                      std::string_view path, std::string_view key) {
  QUORVEL_RETURN_IF_ERROR(internal::checkPathAndKey(path, key));
  return openEncryptedOwned(ctx, std::string(path), key, true, false, std::nullopt);
}

base::Result<std::unique_ptr<DB>> DB::openEncryptedOwned(
    const base::Context& ctx, const std::string& path, std::string_view key, bool read_only,
    bool creation, const std::optional<struct stat>& prepared) {
  QUORVEL_RETURN_IF_ERROR(internal::checkPathAndKey(path, key));
  QUORVEL_ASSIGN_OR_RETURN(std::optional<struct stat> before, internal::member(path, !creation));
  if (!before || (creation && before->st_size != 0)) return ErrInput;
  if (prepared) {
    if (read_only || !internal::sameFile(*prepared, *before)) return ErrInput;
  }
  for (const char* suffix : internal::kCompanions) {
    QUORVEL_ASSIGN_OR_RETURN(std::optional<struct stat> companion,
                             internal::member(path + suffix, false));
    if (!companion) continue;
    if (creation) return ErrInput;
    // A pending rollback journal is never opened.
    if (std::strcmp(suffix, "-journal") == 0 && companion->st_size > 0) return ErrInput;
  }

  std::unique_ptr<DB> db(new DB(read_only, false));
  db->opened_ = before;
  sqlite3* handle = nullptr;
  int rc =
      sqlite3_open_v2(path.c_str(), &handle, read_only ? kOpenReadOnly : kOpenReadWrite, nullptr);
  db->ptr_ = handle;
  if (rc != SQLITE_OK) {
    db->abandon();
    return EngineError("open", rc);
  }
  sqlite3_extended_result_codes(handle, 1);
  internal::qv_restrict(handle, &db->authorizing_);
  db->cancel_ = internal::qv_cancel_new();
  if (db->cancel_ == nullptr) {
    db->abandon();
    return ErrCancellationAllocation;
  }
  internal::qv_handlers(handle, db->cancel_);
  {
    // The engine gets its own copy of the key, wiped and freed as soon as it has taken it.
    void* copy = std::malloc(key.size());
    if (copy == nullptr) {
      db->abandon();
      return EngineError("key", SQLITE_NOMEM);
    }
    std::memcpy(copy, key.data(), key.size());
    rc = sqlite3_key(handle, copy, static_cast<int>(key.size()));
    internal::qv_erase_free(copy, key.size());
    if (rc != SQLITE_OK) {
      db->abandon();
      return EngineError("key", rc);
    }
  }
  base::Status checks = db->withSession(ctx, [&](Session& session) -> base::Status {
    std::unique_lock<std::mutex> lock(session.mu_);
    if (read_only) QUORVEL_RETURN_IF_ERROR(session.execFixed("PRAGMA trusted_schema=OFF"));
    lock.unlock();
    {
      QUORVEL_ASSIGN_OR_RETURN(std::vector<Row> rows,
                               session.Query("PRAGMA cipher_version", {}, Limits{1, 1, 128}));
      const std::string* version =
          rows.size() == 1 ? std::get_if<std::string>(&rows[0][0]) : nullptr;
      if (version == nullptr || *version != "4.10.0 community") return ErrEngineMismatch;
    }
    // The first read of the file's content: it fails when the key does not open the file.
    QUORVEL_RETURN_IF_ERROR(
        session.Query("SELECT count(*) FROM sqlite_schema", {}, Limits{1, 1, 8}).status());
    if (creation || prepared) {
      lock.lock();
      QUORVEL_RETURN_IF_ERROR(session.execFixed("PRAGMA journal_mode=WAL"));
      lock.unlock();
    }
    {
      QUORVEL_ASSIGN_OR_RETURN(std::vector<Row> rows,
                               session.Query("PRAGMA journal_mode", {}, Limits{1, 1, 32}));
      const std::string* mode = rows.size() == 1 ? std::get_if<std::string>(&rows[0][0]) : nullptr;
      if (mode == nullptr || *mode != "wal") return ErrRequiresWAL;
    }
    if (int vrc = qv_vec(handle); vrc != SQLITE_OK) return EngineError("extension", vrc);
    QUORVEL_ASSIGN_OR_RETURN(std::optional<struct stat> after, internal::member(path, !creation));
    // The file must not have been replaced while it was being opened.
    if (!after || !internal::sameFile(*after, *before)) return ErrInput;
    return db->execBatch(
        "PRAGMA foreign_keys=ON; PRAGMA synchronous=NORMAL; PRAGMA cache_size=-65536; "
        "PRAGMA mmap_size=268435456;");
  });
  if (!checks.ok()) {
    db->abandon();
    return std::move(checks).error();
  }
  return db;
}

}  // namespace quorvel::sqlcipher
