// Durable jobs through the core store: workers each enqueue a no-op job, lease a due job and
// complete it, on one store, with 1 and with 4 workers. Two baselines are measured in the
// same run, each on a file created exactly as the store's (same key, settings and schema):
//
// - the raw engine's one-row commit rate, each transaction inserting one queued job row into
//   `jobs`, so that a raw commit writes the pages a job transaction writes;
// - the floor: the raw engine running a job's own statements (as the store runs them,
//   including its schema stamp reads) in the same four transactions (enqueue; the lease's
//   read probe; the lease; the settlement), every statement prepared once, on one thread.
//   A job takes several transactions, so the floor is the most one job per transaction can
//   reach.
//
// For scale, the rate of one-row commits into a table without indexes is printed too. The
// measurements run in interleaved rounds, so that all of them see the same machine state;
// each rate is the median of its rounds (the spread is printed beside it) and each ratio the
// median of the rounds' ratios. Prints the rates, `floor_ratio_1w` and `floor_ratio_4w`
// (jobs per second of the store over the floor's) and, last,
// ratio=<jobs per second with 4 workers / raw commits per second>.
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
#include "raw_commits/raw_commits.h"
#include "storage/corestore/catalogs.h"
#include "storage/corestore/create.h"
#include "storage/corestore/identifiers.h"
#include "storage/corestore/store.h"
#include "storage/corestore/timestamps.h"
#include "storage/sqlcipher/value.h"

namespace {

using Clock = std::chrono::steady_clock;
using quorvel::base::Context;
using quorvel::base::Status;
using quorvel::corestore::DurableJob;
using quorvel::corestore::Store;
using quorvel::sqlcipher::Value;

const std::string kKey = "x'A1B2C3D4E5F60718293A4B5C6D7E8F90A1B2C3D4E5F60718293A4B5C6D7E8F90'";
const char kConfiguration[] =
    R"({"agent_links":[],"agents":{"main":{}},"routing":{"routes":{"home":{"account":"tg","agent":"main","conversation":"1"}}},"schema_version":20})";
constexpr int kJobsPerRound = 1500;
constexpr int kRawTransactions = 1500;
constexpr int kRounds = 15;

void Die(const char* what) {
  std::fprintf(stderr, "durable_jobs: %s\n", what);
  std::exit(1);
}

constexpr char kRawSmall[] = "INSERT INTO bench(v) VALUES('payload')";

quorvel::base::Time Now() {
  return quorvel::base::Time::FromWall(quorvel::base::Clock::Real().WallNow());
}

// A statement of the floor, prepared once and reused.
class Prepared {
 public:
  Prepared(sqlite3* db, const std::string& sql) : db_(db) {
    if (sqlite3_prepare_v3(db, sql.c_str(), -1, SQLITE_PREPARE_PERSISTENT, &stmt_, nullptr) !=
        SQLITE_OK) {
      Die(sqlite3_errmsg(db));
    }
  }
  Prepared(const Prepared&) = delete;
  Prepared& operator=(const Prepared&) = delete;
  ~Prepared() { sqlite3_finalize(stmt_); }

  // Binds `args` (null, integer or text), steps once and returns the step's result; the
  // caller reads the row, then calls `Done`.
  int Step(const std::vector<Value>& args) {
    for (size_t i = 0; i < args.size(); ++i) {
      int index = static_cast<int>(i) + 1;
      if (const int64_t* n = std::get_if<int64_t>(&args[i])) {
        sqlite3_bind_int64(stmt_, index, *n);
      } else if (const std::string* t = std::get_if<std::string>(&args[i])) {
        sqlite3_bind_text(stmt_, index, t->data(), static_cast<int>(t->size()), SQLITE_TRANSIENT);
      } else {
        sqlite3_bind_null(stmt_, index);
      }
    }
    int rc = sqlite3_step(stmt_);
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) Die(sqlite3_errmsg(db_));
    return rc;
  }
  void Done() { sqlite3_reset(stmt_); }
  void Run(const std::vector<Value>& args) {
    Step(args);
    Done();
  }
  sqlite3_stmt* get() const { return stmt_; }

 private:
  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
};

// The floor: the statements of one job as the store runs them, in its four transactions.
class Floor {
 public:
  explicit Floor(sqlite3* db)
      : db_(db),
        begin_(db, "BEGIN"),
        begin_write_(db, "BEGIN IMMEDIATE"),
        commit_(db, "COMMIT"),
        schema_version_(db, "PRAGMA schema_version"),
        data_version_(db, "PRAGMA data_version"),
        insert_(db, quorvel::corestore::jobSQL("enqueue_job_on", "INSERT INTO jobs")),
        probe_(db, "SELECT EXISTS(SELECT 1 FROM jobs WHERE " +
                       quorvel::corestore::jobConstant("DUE_PREDICATE") + " AND kind=? LIMIT 1)"),
        attributed_(db, lease(1)),
        candidate_(db, candidate()),
        take_(db, lease(2)),
        read_(db, lease(3)),
        attempt_(db, lease(5)),
        complete_(db, complete(0)),
        complete_attempt_(db, complete(1)),
        complete_operation_(db, complete(2)),
        complete_operation_attempt_(db, complete(3)),
        proven_(db, complete(4)) {}

  double Rate(int jobs) {
    const std::string owner = "lane-floor";
    const std::string kind = "noop";
    const std::string expires = "2099-01-01T00:00:00+00:00";
    const Value null;
    auto start = Clock::now();
    for (int i = 0; i < jobs; ++i) {
      auto job = quorvel::corestore::NewQueuedJob("noop", "{}", "{}", std::nullopt, Now());
      if (!job.ok()) Die("new job");
      const std::string now = job->CreatedAt;

      begin_write_.Run({});
      stamps();
      insert_.Run({job->ID,
                   job->Queue,
                   job->Kind,
                   job->Priority,
                   job->OriginJSON,
                   job->State,
                   job->PayloadJSON,
                   null,
                   job->Attempts,
                   job->MaxAttempts,
                   null,
                   null,
                   int64_t{0},
                   null,
                   null,
                   null,
                   job->AvailableAt,
                   job->CreatedAt,
                   job->UpdatedAt,
                   null});
      commit_.Run({});

      begin_.Run({});
      stamps();
      if (probe_.Step({now, kind}) != SQLITE_ROW || sqlite3_column_int64(probe_.get(), 0) != 1) {
        Die("floor probe");
      }
      probe_.Done();
      commit_.Run({});

      auto token = quorvel::corestore::newUUID();
      if (!token.ok()) Die("token");
      begin_write_.Run({});
      stamps();
      attributed_.Run({kind, now});
      if (candidate_.Step({now, kind}) != SQLITE_ROW) Die("floor candidate");
      const std::string id =
          reinterpret_cast<const char*>(sqlite3_column_text(candidate_.get(), 0));
      candidate_.Done();
      take_.Run({owner, *token, expires, now, id});
      if (read_.Step({id}) != SQLITE_ROW) Die("floor read");
      const int64_t attempts = sqlite3_column_int64(read_.get(), 8);
      read_.Done();
      attempt_.Run({id, attempts, now});
      commit_.Run({});

      begin_write_.Run({});
      stamps();
      complete_.Run({null, now, id, owner, *token});
      if (sqlite3_changes(db_) != 1) Die("floor complete");
      complete_attempt_.Run({now, id});
      complete_operation_.Run({null, now, id});
      complete_operation_attempt_.Run({now, id});
      proven_.Run({id});
      commit_.Run({});
    }
    std::chrono::duration<double> took = Clock::now() - start;
    return jobs / took.count();
  }

 private:
  static std::string lease(size_t i) {
    return quorvel::corestore::jobStatements("lease_due_job", 8).at(i);
  }
  static std::string complete(size_t i) {
    return quorvel::corestore::jobStatements("complete_job_with_result", 10).at(i);
  }
  // The lease's candidate query when no agent-attributed job of the kind is due.
  static std::string candidate() {
    std::string sql = lease(0);
    sql.replace(sql.find("{INDEX}"), 7, " INDEXED BY jobs_unattributed_ready_order");
    return sql + " AND j.kind=? AND COALESCE(json_extract(j.origin_json,'$.agent_id'),'')=''" +
           quorvel::corestore::jobConstant("UNATTRIBUTED_ORDERING");
  }
  void stamps() {
    schema_version_.Run({});
    data_version_.Run({});
  }

  sqlite3* db_;
  Prepared begin_, begin_write_, commit_, schema_version_, data_version_;
  Prepared insert_, probe_, attributed_, candidate_, take_, read_, attempt_;
  Prepared complete_, complete_attempt_, complete_operation_, complete_operation_attempt_, proven_;
};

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

struct Series {
  std::vector<double> rates;
  double Median() const {
    std::vector<double> sorted = rates;
    std::sort(sorted.begin(), sorted.end());
    size_t n = sorted.size();
    return n % 2 == 1 ? sorted[n / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) / 2;
  }
  static Series Ratio(const Series& over, const Series& under) {
    Series r;
    for (size_t i = 0; i < over.rates.size(); ++i)
      r.rates.push_back(over.rates[i] / under.rates[i]);
    return r;
  }
  void Print(const char* what, const char* unit) const {
    auto [low, high] = std::minmax_element(rates.begin(), rates.end());
    std::printf("%s: %.0f %s (rounds %.0f to %.0f)\n", what, Median(), unit, *low, *high);
  }
};

}  // namespace

int main() {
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
  quorvel::bench::CreateIdenticalCoreFile(ctx, dir + "/raw.db", kKey, kConfiguration);
  quorvel::bench::CreateIdenticalCoreFile(ctx, dir + "/floor.db", kKey, kConfiguration);
  sqlite3* raw = quorvel::bench::OpenRawEngine(dir + "/raw.db", kKey);
  sqlite3* small = quorvel::bench::OpenRawEngine(
      dir + "/small.db", kKey, "CREATE TABLE bench(id INTEGER PRIMARY KEY, v TEXT NOT NULL)");
  sqlite3* floor_db = quorvel::bench::OpenRawEngine(dir + "/floor.db", kKey);

  Series raw_rates;
  Series small_rates;
  Series floor_rates;
  Series one_worker;
  Series four_workers;
  {
    Floor floor(floor_db);
    for (int round = 0; round < kRounds; ++round) {
      raw_rates.rates.push_back(
          quorvel::bench::RawCommitRate(raw, quorvel::bench::kRawJobInsert, kRawTransactions));
      small_rates.rates.push_back(quorvel::bench::RawCommitRate(small, kRawSmall, kRawTransactions));
      floor_rates.rates.push_back(floor.Rate(kJobsPerRound));
      one_worker.rates.push_back(JobRate(*store, ctx, 1));
      four_workers.rates.push_back(JobRate(*store, ctx, 4));
    }
  }
  small_rates.Print("raw engine, small table without indexes", "one-row commits/s");
  raw_rates.Print("raw engine, identical core file (one job row into jobs)", "one-row commits/s");
  floor_rates.Print("floor: raw engine, a job's statements in its four transactions, prepared once",
                    "jobs/s");
  one_worker.Print("durable jobs (1 worker, enqueue + lease + complete)", "jobs/s");
  four_workers.Print("durable jobs (4 workers, enqueue + lease + complete)", "jobs/s");

  sqlite3_close(floor_db);
  sqlite3_close(small);
  sqlite3_close(raw);
  if (!store->Close().ok()) Die("close");
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  // Each ratio is the median of the rounds' own ratios: the two rates of one round were
  // measured moments apart, under the same load.
  std::printf("floor_ratio_1w=%.3f\n", Series::Ratio(one_worker, floor_rates).Median());
  std::printf("floor_ratio_4w=%.3f\n", Series::Ratio(four_workers, floor_rates).Median());
  std::printf("ratio=%.3f\n", Series::Ratio(four_workers, raw_rates).Median());
  return 0;
}
