// Durable jobs through the core store: N workers each enqueue a no-op job, lease a due job
// and complete it, on one store. In the same run the raw engine's one-row commit rate is
// measured on an identical keyed file: a core database created the same way (same key,
// settings and schema), where each transaction inserts one queued job row into `jobs`, so
// that a raw commit writes the same pages a job transaction writes. A job takes several
// transactions (enqueue, the lease's read and write, settlement), so a ratio near 0.25 is
// the ceiling. For scale, the rate of one-row commits into a table without indexes is
// printed too. Prints the rates and, last, ratio=<jobs per second / raw commits per second>.
//
// Usage: durable_jobs [workers] (default 4).
#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "storage/corestore/create.h"
#include "storage/corestore/store.h"
#include "storage/sqlcipher/vector_extension.h"

namespace {

using Clock = std::chrono::steady_clock;
using quorvel::base::Context;
using quorvel::base::Status;
using quorvel::corestore::DurableJob;
using quorvel::corestore::Store;

const std::string kKey = "x'A1B2C3D4E5F60718293A4B5C6D7E8F90A1B2C3D4E5F60718293A4B5C6D7E8F90'";
const char kConfiguration[] =
    R"({"agent_links":[],"agents":{"main":{}},"routing":{"routes":{"home":{"account":"tg","agent":"main","conversation":"1"}}},"schema_version":20})";
constexpr int kJobsPerRound = 8000;
constexpr int kRawTransactions = 4000;
constexpr int kRounds = 5;

void Die(const char* what) {
  std::fprintf(stderr, "durable_jobs: %s\n", what);
  std::exit(1);
}

void Exec(sqlite3* db, const char* sql) {
  if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) Die(sqlite3_errmsg(db));
}

// The engine as the driver sets it up: keyed, WAL, the same pragmas, sqlite-vec registered.
sqlite3* OpenRaw(const std::string& path, bool small_table) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                      nullptr) != SQLITE_OK) {
    Die("raw open");
  }
  sqlite3_extended_result_codes(db, 1);
  if (sqlite3_key(db, kKey.data(), static_cast<int>(kKey.size())) != SQLITE_OK) Die("raw key");
  Exec(db, "PRAGMA journal_mode=WAL");
  if (quorvel::sqlcipher::qv_vec(db) != SQLITE_OK) Die("raw extension");
  Exec(db,
       "PRAGMA foreign_keys=ON; PRAGMA synchronous=NORMAL; PRAGMA cache_size=-65536; "
       "PRAGMA mmap_size=268435456;");
  if (small_table) Exec(db, "CREATE TABLE bench(id INTEGER PRIMARY KEY, v TEXT NOT NULL)");
  return db;
}

// One-row write transactions of `sql` (with a fresh identifier bound when it takes one).
double RawRate(sqlite3* db, const char* sql, int transactions) {
  static uint64_t serial = 0;
  auto start = Clock::now();
  for (int i = 0; i < transactions; ++i) {
    Exec(db, "BEGIN IMMEDIATE");
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) != SQLITE_OK) Die(sqlite3_errmsg(db));
    if (sqlite3_bind_parameter_count(st) > 0) {
      char id[40];
      ++serial;
      std::snprintf(id, sizeof id, "%08x-0000-4000-8000-%012llx",
                    static_cast<unsigned>(serial >> 48), static_cast<unsigned long long>(serial));
      sqlite3_bind_text(st, 1, id, -1, SQLITE_TRANSIENT);
    }
    if (sqlite3_step(st) != SQLITE_DONE) Die(sqlite3_errmsg(db));
    sqlite3_finalize(st);
    Exec(db, "COMMIT");
  }
  std::chrono::duration<double> took = Clock::now() - start;
  return transactions / took.count();
}

constexpr char kRawJob[] =
    "INSERT INTO jobs(id,queue,kind,priority,origin_json,state,payload_json,idempotency_key,"
    "attempts,max_attempts,progress_json,result_json,cancellation_requested,lease_owner,"
    "lease_token,lease_expires_at,available_at,created_at,updated_at,last_error) "
    "VALUES(?,'default','noop',0,'{}','queued','{}',NULL,0,3,NULL,NULL,0,NULL,NULL,NULL,"
    "'2025-03-04T05:06:07+00:00','2025-03-04T05:06:07+00:00','2025-03-04T05:06:07+00:00',NULL)";
constexpr char kRawSmall[] = "INSERT INTO bench(v) VALUES('payload')";

quorvel::base::Time Now() {
  return quorvel::base::Time::FromWall(quorvel::base::Clock::Real().WallNow());
}

// `workers` threads share `kJobsPerRound` jobs: enqueue one, lease one, complete it.
double JobRate(Store& store, const Context& ctx, int workers) {
  std::atomic<int> remaining{kJobsPerRound};
  std::atomic<int> completed{0};
  std::vector<std::thread> threads;
  auto start = Clock::now();
  for (int w = 0; w < workers; ++w) {
    threads.emplace_back([&, w] {
      const std::string owner = "lane-" + std::to_string(w);
      while (remaining.fetch_sub(1) > 0) {
        auto job = quorvel::corestore::NewQueuedJob("noop", "{}", "{}", std::nullopt, Now());
        if (!job.ok()) Die("new job");
        auto inserted = store.EnqueueJobs(ctx, {*job});
        if (!inserted.ok() || *inserted != 1) Die("enqueue");
        for (;;) {
          auto leased = store.LeaseDueJob(ctx, Now(), std::string("noop"), owner, 60);
          if (!leased.ok()) Die(leased.status().message().c_str());
          if (!*leased) break;  // another worker took the job this one enqueued
          auto done = store.CompleteJob(ctx, (*leased)->ID, owner, *(*leased)->LeaseToken,
                                        std::nullopt, Now());
          if (!done.ok() || !*done) Die("complete");
          ++completed;
          break;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  // Jobs another worker's lease missed are drained here, inside the measurement.
  for (;;) {
    auto leased = store.LeaseDueJob(ctx, Now(), std::string("noop"), "drain", 60);
    if (!leased.ok()) Die("drain lease");
    if (!*leased) break;
    auto done =
        store.CompleteJob(ctx, (*leased)->ID, "drain", *(*leased)->LeaseToken, std::nullopt, Now());
    if (!done.ok() || !*done) Die("drain complete");
    ++completed;
  }
  std::chrono::duration<double> took = Clock::now() - start;
  if (completed.load() != kJobsPerRound) Die("a job was lost");
  return completed.load() / took.count();
}

}  // namespace

int main(int argc, char** argv) {
  int workers = argc > 1 ? std::atoi(argv[1]) : 4;
  if (workers < 1 || workers > 64) Die("workers must be 1 to 64");
  const char* base = std::getenv("TMPDIR");
  std::string tmpl =
      std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/quorvel-bench-XXXXXX";
  if (mkdtemp(tmpl.data()) == nullptr) Die("temporary directory");
  const std::string dir = tmpl;

  Context ctx = Context::Background();
  std::unique_ptr<Store> store;
  Status created = quorvel::corestore::CreateExclusive(ctx, dir + "/store.db", kKey, kConfiguration,
                                                       Now(), &store);
  if (!created.ok()) Die(created.message().c_str());
  {
    // The identical file: created the same way, then closed before the raw engine opens it.
    std::unique_ptr<Store> twin;
    Status made = quorvel::corestore::CreateExclusive(ctx, dir + "/raw.db", kKey, kConfiguration,
                                                      Now(), &twin);
    if (!made.ok() || !twin->Close().ok()) Die("identical file");
  }
  sqlite3* raw = OpenRaw(dir + "/raw.db", false);
  sqlite3* small = OpenRaw(dir + "/small.db", true);

  // Rounds alternate so that all paths see the same machine state; the best round counts.
  std::vector<double> raw_rates;
  std::vector<double> small_rates;
  std::vector<double> job_rates;
  for (int round = 0; round < kRounds; ++round) {
    raw_rates.push_back(RawRate(raw, kRawJob, kRawTransactions));
    small_rates.push_back(RawRate(small, kRawSmall, kRawTransactions));
    job_rates.push_back(JobRate(*store, ctx, workers));
  }
  double raw_best = *std::max_element(raw_rates.begin(), raw_rates.end());
  double small_best = *std::max_element(small_rates.begin(), small_rates.end());
  double jobs_best = *std::max_element(job_rates.begin(), job_rates.end());
  std::printf("raw engine, small table without indexes: %.0f one-row commits/s\n", small_best);
  std::printf("raw engine, identical core file (one job row into jobs): %.0f one-row commits/s\n",
              raw_best);
  std::printf("durable jobs (%d workers, enqueue + lease + complete): %.0f jobs/s\n", workers,
              jobs_best);

  sqlite3_close(small);
  sqlite3_close(raw);
  if (!store->Close().ok()) Die("close");
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  std::printf("ratio=%.3f\n", jobs_best / raw_best);
  return 0;
}
