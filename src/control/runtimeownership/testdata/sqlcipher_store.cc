#include "control/runtimeownership/testdata/sqlcipher_store.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/fs.h"
#include "base/secret.h"
#include "base/sha256.h"

namespace quorvel::runtimeownership::testing {

namespace fs = base::fs;
using base::Context;
using base::Error;
using base::Result;
using base::Status;

namespace {

Error Sqlite(sqlite3* db, const char* op) {
  return Error::Message(std::string("test store ") + op + ": " +
                        (db ? sqlite3_errmsg(db) : "no connection"));
}

Result<sqlite3*> OpenKeyed(const std::string& path, std::string_view key, int flags) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, flags | SQLITE_OPEN_NOFOLLOW, nullptr) != SQLITE_OK) {
    Error e = Sqlite(db, "open");
    sqlite3_close(db);
    return e;
  }
  if (sqlite3_key(db, key.data(), static_cast<int>(key.size())) != SQLITE_OK ||
      sqlite3_exec(db, "SELECT count(*) FROM sqlite_schema", nullptr, nullptr, nullptr) !=
          SQLITE_OK) {
    Error e = Sqlite(db, "key");
    sqlite3_close(db);
    return e;
  }
  return db;
}

Result<objectID> PathIdentity(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return fs::SystemError("stat", errno);
  return fs::IdOf(st);
}

class TestStore final : public CoreStore {
 public:
  TestStore(sqlite3* db, objectID identity) : db_(db), identity_(identity) {}
  ~TestStore() override { Close().IgnoreError(); }
  Result<objectID> DatabaseIdentity(const Context& ctx) override {
    QUORVEL_RETURN_IF_ERROR(ctx.Err());
    if (db_ == nullptr) return Error::Message("test store closed");
    return identity_;
  }
  Status Checkpoint(const Context& ctx) override {
    QUORVEL_RETURN_IF_ERROR(ctx.Err());
    if (sqlite3_wal_checkpoint_v2(db_, "main", SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr) !=
        SQLITE_OK) {
      return Sqlite(db_, "checkpoint");
    }
    return Status();
  }
  Status Close() override {
    if (db_ == nullptr) return Status();
    int rc = sqlite3_close(db_);
    db_ = nullptr;
    if (rc != SQLITE_OK) return Error::Message("test store close failed");
    return Status();
  }

 private:
  sqlite3* db_;
  objectID identity_;
};

class TestPrepared final : public PreparedCoreStore {
 public:
  TestPrepared(sqlite3* reader, std::string path, std::string key)
      : reader_(reader), path_(std::move(path)), key_(std::move(key)) {}
  ~TestPrepared() override { Close().IgnoreError(); }
  Result<std::unique_ptr<CoreStore>> Activate(const Context& ctx) override {
    QUORVEL_RETURN_IF_ERROR(ctx.Err());
    if (used_) return Error::Message("Core startup preparation changed or already consumed");
    used_ = true;
    QUORVEL_ASSIGN_OR_RETURN(sqlite3 * db, OpenKeyed(path_, key_, SQLITE_OPEN_READWRITE));
    auto identity = PathIdentity(path_);
    Close().IgnoreError();
    if (!identity.ok()) {
      sqlite3_close(db);
      return identity.error();
    }
    return std::unique_ptr<CoreStore>(new TestStore(db, *identity));
  }
  Status Close() override {
    if (reader_ != nullptr) sqlite3_close(reader_);
    reader_ = nullptr;
    base::SecureZero(key_.data(), key_.size());
    key_.clear();
    return Status();
  }

 private:
  sqlite3* reader_;
  std::string path_;
  std::string key_;
  bool used_ = false;
};

Status InstallSchema(sqlite3* db, std::string_view configuration) {
  const char* kSchema =
      "PRAGMA journal_mode=WAL;"
      "CREATE TABLE configuration(id INTEGER PRIMARY KEY, json TEXT NOT NULL,"
      " sha256 TEXT NOT NULL, active INTEGER NOT NULL);";
  if (sqlite3_exec(db, kSchema, nullptr, nullptr, nullptr) != SQLITE_OK) {
    return Sqlite(db, "schema");
  }
  if (configuration.empty()) return Status();
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO configuration(json, sha256, active) VALUES(?, ?, 1)", -1,
                     &stmt, nullptr);
  std::string sha = base::Sha256Hex(configuration);
  sqlite3_bind_text(stmt, 1, configuration.data(), static_cast<int>(configuration.size()),
                    SQLITE_TRANSIENT);
  sqlite3_bind_text(stmt, 2, sha.data(), static_cast<int>(sha.size()), SQLITE_TRANSIENT);
  int rc = sqlite3_step(stmt);
  sqlite3_finalize(stmt);
  if (rc != SQLITE_DONE) return Sqlite(db, "insert");
  return Status();
}

class TestEngine final : public CoreStoreEngine {
 public:
  Result<std::unique_ptr<PreparedCoreStore>> Prepare(const Context& ctx, const std::string& path,
                                                     std::string_view key) override {
    QUORVEL_RETURN_IF_ERROR(ctx.Err());
    QUORVEL_ASSIGN_OR_RETURN(sqlite3 * reader, OpenKeyed(path, key, SQLITE_OPEN_READONLY));
    return std::unique_ptr<PreparedCoreStore>(new TestPrepared(reader, path, std::string(key)));
  }
  Result<std::unique_ptr<CoreStore>> CreateExclusive(const Context& ctx, const std::string& path,
                                                     std::string_view key,
                                                     std::string_view configuration,
                                                     base::Time) override {
    QUORVEL_RETURN_IF_ERROR(ctx.Err());
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return fs::SystemError("create", errno);
    ::fchmod(fd, 0600);
    ::close(fd);
    QUORVEL_ASSIGN_OR_RETURN(sqlite3 * db, OpenKeyed(path, key, SQLITE_OPEN_READWRITE));
    Status s = InstallSchema(db, configuration);
    if (!s.ok()) {
      sqlite3_close(db);
      return s.error();
    }
    QUORVEL_ASSIGN_OR_RETURN(objectID identity, PathIdentity(path));
    return std::unique_ptr<CoreStore>(new TestStore(db, identity));
  }
  Result<std::optional<ConfigurationRevision>> ReadActiveConfigurationRevision(
      const Context& ctx, const std::string& path, std::string_view key) override {
    QUORVEL_RETURN_IF_ERROR(ctx.Err());
    QUORVEL_ASSIGN_OR_RETURN(sqlite3 * db, OpenKeyed(path, key, SQLITE_OPEN_READONLY));
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db, "SELECT id, json, sha256 FROM configuration WHERE active = 1", -1, &stmt,
                       nullptr);
    std::optional<ConfigurationRevision> out;
    if (stmt != nullptr && sqlite3_step(stmt) == SQLITE_ROW) {
      ConfigurationRevision r;
      r.id = sqlite3_column_int64(stmt, 0);
      r.json = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 1));
      r.sha256 = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 2));
      out = r;
    }
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return out;
  }
};

}  // namespace

std::shared_ptr<CoreStoreEngine> NewSqlcipherTestEngine() { return std::make_shared<TestEngine>(); }

Status CreateTestDatabase(const std::string& path, std::string_view key,
                          std::string_view configuration) {
  TestEngine engine;
  QUORVEL_ASSIGN_OR_RETURN(
      std::unique_ptr<CoreStore> store,
      engine.CreateExclusive(Context::Background(), path, key, configuration, base::Time{}));
  return store->Close();
}

}  // namespace quorvel::runtimeownership::testing
