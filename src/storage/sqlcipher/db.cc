#include "storage/sqlcipher/db.h"

#include <sqlite3.h>

#include <cmath>
#include <cstdlib>
#include <cstring>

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

struct Finalizer {
  sqlite3_stmt* stmt;
  ~Finalizer() { sqlite3_finalize(stmt); }
};

base::Status Join(base::Status first, base::Status second) {
  return base::JoinStatus({std::move(first), std::move(second)});
}

}  // namespace

// ---- Session ----

base::Status Session::result(const char* operation, int rc) const {
  if (rc == SQLITE_OK || rc == SQLITE_ROW || rc == SQLITE_DONE) return base::Status();
  if (base::Status ended = ctx_.Err(); !ended.ok()) return ended;
  return EngineError(operation, rc);
}

base::Status Session::execFixed(const char* sql) {
  return result("execute", sqlite3_exec(db_->ptr_, sql, nullptr, nullptr, nullptr));
}

base::Result<sqlite3_stmt*> Session::prepare(std::string_view sql, const std::vector<Value>& args) {
  if (base::Status ended = ctx_.Err(); !ended.ok()) return std::move(ended).error();
  if (sql.empty() || sql.size() > kMaxSQL || sql.find('\0') != std::string_view::npos ||
      args.size() > kMaxArgs) {
    return ErrInput;
  }
  sqlite3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  int rc = sqlite3_prepare_v2(db_->ptr_, sql.data(), static_cast<int>(sql.size()), &stmt, &tail);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return result("prepare", rc);
  }
  if (stmt == nullptr) return ErrInput;
  Finalizer guard{stmt};
  if (tail != nullptr && !OnlySpace(tail, sql.data() + sql.size())) return ErrInput;
  if (static_cast<size_t>(sqlite3_bind_parameter_count(stmt)) != args.size()) return ErrInput;
  for (size_t i = 0; i < args.size(); ++i) {
    int index = static_cast<int>(i) + 1;
    const Value& v = args[i];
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
  guard.stmt = nullptr;
  return stmt;
}

base::Result<std::vector<Row>> Session::Query(std::string_view sql, const std::vector<Value>& args,
                                              Limits limits) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!active_) return ErrClosed;
  if (limits.Rows < 1 || limits.Rows > kMaxRows || limits.Columns < 1 ||
      limits.Columns > kMaxColumns || limits.Bytes < 1 || limits.Bytes > kMaxBytes) {
    return ErrInput;
  }
  base::Result<sqlite3_stmt*> prepared = prepare(sql, args);
  if (!prepared.ok()) return std::move(prepared).error();
  Finalizer guard{*prepared};
  sqlite3_stmt* stmt = *prepared;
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
    if (rc != SQLITE_ROW) return result("read", rc);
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
  base::Result<sqlite3_stmt*> prepared = prepare(sql, args);
  if (!prepared.ok()) return std::move(prepared).error();
  Finalizer guard{*prepared};
  if (sqlite3_column_count(*prepared) != 0) return ErrInput;
  QUORVEL_RETURN_IF_ERROR(result("execute", sqlite3_step(*prepared)));
  return static_cast<int64_t>(sqlite3_changes64(db_->ptr_));
}

base::Result<SchemaStamp> Session::ReadSchemaStamp() {
  std::lock_guard<std::mutex> lock(mu_);
  if (!active_) return ErrClosed;
  if (base::Status ended = ctx_.Err(); !ended.ok()) return std::move(ended).error();
  sqlite3* db = db_->ptr_;
  // Both pragmas are the driver's own fixed texts; the transaction authorizer, which keeps
  // closures away from pragmas, is lifted for them and put back.
  if (restricted_) sqlite3_set_authorizer(db, nullptr, nullptr);
  auto read = [&](const char* sql, int64_t* out) -> base::Status {
    sqlite3_stmt* stmt = nullptr;
    int rc = sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr);
    Finalizer guard{stmt};
    if (rc != SQLITE_OK) return result("prepare", rc);
    rc = sqlite3_step(stmt);
    if (rc != SQLITE_ROW) return rc == SQLITE_DONE ? base::Status(ErrInput) : result("read", rc);
    *out = sqlite3_column_int64(stmt, 0);
    return base::Status();
  };
  SchemaStamp stamp;
  base::Status s = read("PRAGMA schema_version", &stamp.SchemaVersion);
  if (s.ok()) s = read("PRAGMA data_version", &stamp.DataVersion);
  if (restricted_) {
    if (db_->reference_) {
      internal::qv_reference(db);
    } else {
      internal::qv_restrict(db, true);
    }
  }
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
      reference_(reference) {}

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
    bool write;
    bool pending = true;
    ~Cleanup() {
      if (pending) db->cleanup(session, write, base::Status()).IgnoreError();
    }
  } guard{this, session, write};
  auto fail = [&](base::Status s) {
    guard.pending = false;
    return cleanup(session, write, std::move(s));
  };
  {
    base::Status s;
    {
      std::lock_guard<std::mutex> lock(session.mu_);
      if (!write) s = session.execFixed("PRAGMA query_only=ON");
      if (s.ok()) s = session.execFixed(write ? "BEGIN IMMEDIATE" : "BEGIN");
      if (s.ok()) {
        if (reference_) {
          internal::qv_reference(ptr_);
        } else {
          internal::qv_restrict(ptr_, true);
        }
        session.restricted_ = true;
      }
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
    } else {
      internal::qv_restrict(ptr_, false);
      session.restricted_ = false;
      commit = session.result("execute", sqlite3_exec(ptr_, "COMMIT", nullptr, nullptr, nullptr));
    }
  }
  return fail(std::move(commit));
}

base::Status DB::cleanup(Session& session, bool write, base::Status result) {
  std::lock_guard<std::mutex> lock(session.mu_);
  session.active_ = false;
  session.restricted_ = false;
  sqlite3* db = ptr_;
  sqlite3_set_authorizer(db, nullptr, nullptr);
  sqlite3_progress_handler(db, 0, nullptr, nullptr);
  // The plain busy timeout replaces the cancellable handler so that the rollback is neither
  // interrupted by an ended context nor abandoned at the first lock conflict.
  sqlite3_busy_timeout(db, 5000);
  if (sqlite3_get_autocommit(db) == 0) {
    int rc = sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) result = Join(std::move(result), EngineError("execute", rc));
  }
  bool query_only_failed = false;
  if (!write) {
    int rc = sqlite3_exec(db, "PRAGMA query_only=OFF", nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) {
      query_only_failed = true;
      result = Join(std::move(result), EngineError("execute", rc));
    }
  }
  if (query_only_failed || sqlite3_get_autocommit(db) == 0) {
    // The connection cannot be left in a known state: it is given up for good.
    sqlite3_close_v2(db);
    ptr_ = nullptr;
    return Join(std::move(result), base::Status(ErrClosed));
  }
  internal::qv_handlers(db, cancel_);
  return result;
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
