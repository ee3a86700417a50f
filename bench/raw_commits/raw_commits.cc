#include "raw_commits/raw_commits.h"

#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "base/clock.h"
#include "storage/corestore/create.h"
#include "storage/corestore/store.h"
#include "storage/sqlcipher/vector_extension.h"

namespace quorvel::bench {

const char kRawJobInsert[] =
    "INSERT INTO jobs(id,queue,kind,priority,origin_json,state,payload_json,idempotency_key,"
    "attempts,max_attempts,progress_json,result_json,cancellation_requested,lease_owner,"
    "lease_token,lease_expires_at,available_at,created_at,updated_at,last_error) "
    "VALUES(?,'default','noop',0,'{}','queued','{}',NULL,0,3,NULL,NULL,0,NULL,NULL,NULL,"
    "'2025-03-04T05:06:07+00:00','2025-03-04T05:06:07+00:00','2025-03-04T05:06:07+00:00',NULL)";

namespace {

[[noreturn]] void Die(const char* what) {
  std::fprintf(stderr, "raw engine baseline: %s\n", what);
  std::exit(1);
}

void Exec(sqlite3* db, const char* sql) {
  if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) Die(sqlite3_errmsg(db));
}

}  // namespace

void CreateIdenticalCoreFile(const base::Context& ctx, const std::string& path,
                             const std::string& key, const std::string& configuration) {
  std::unique_ptr<corestore::Store> twin;
  base::Status made = corestore::CreateExclusive(
      ctx, path, key, configuration, base::Time::FromWall(base::Clock::Real().WallNow()), &twin);
  if (!made.ok() || !twin->Close().ok()) Die("identical file");
}

sqlite3* OpenRawEngine(const std::string& path, const std::string& key, const char* schema) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                      nullptr) != SQLITE_OK) {
    Die("raw open");
  }
  sqlite3_extended_result_codes(db, 1);
  if (sqlite3_key(db, key.data(), static_cast<int>(key.size())) != SQLITE_OK) Die("raw key");
  Exec(db, "PRAGMA journal_mode=WAL");
  if (sqlcipher::qv_vec(db) != SQLITE_OK) Die("raw extension");
  Exec(db,
       "PRAGMA foreign_keys=ON; PRAGMA synchronous=NORMAL; PRAGMA cache_size=-65536; "
       "PRAGMA mmap_size=268435456;");
  if (schema != nullptr) Exec(db, schema);
  return db;
}

double RawCommitRate(sqlite3* db, const char* sql, int transactions) {
  static std::atomic<uint64_t> serial{0};
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < transactions; ++i) {
    Exec(db, "BEGIN IMMEDIATE");
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) != SQLITE_OK) Die(sqlite3_errmsg(db));
    if (sqlite3_bind_parameter_count(st) > 0) {
      char id[40];
      const uint64_t n = ++serial;
      std::snprintf(id, sizeof id, "%08x-0000-4000-8000-%012llx", static_cast<unsigned>(n >> 48),
                    static_cast<unsigned long long>(n));
      sqlite3_bind_text(st, 1, id, -1, SQLITE_TRANSIENT);
    }
    if (sqlite3_step(st) != SQLITE_DONE) Die(sqlite3_errmsg(db));
    sqlite3_finalize(st);
    Exec(db, "COMMIT");
  }
  std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  return transactions / took.count();
}

}  // namespace quorvel::bench
