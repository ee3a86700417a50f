// One-row write transactions through the core store (`Store::update`: admission by the
// executor, the connection gate, the schema check, the authorizer, commit and clean-up)
// against the same statement run directly on the engine, with the same key and file
// settings, in the same run. Prints both rates and, last, ratio=<store/raw>.
#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "raw_commits/raw_commits.h"
#include "storage/corestore/create.h"
#include "storage/corestore/store.h"

namespace {

using Clock = std::chrono::steady_clock;
using quorvel::base::Context;
using quorvel::base::Status;

const std::string kKey = "x'A1B2C3D4E5F60718293A4B5C6D7E8F90A1B2C3D4E5F60718293A4B5C6D7E8F90'";
const char kConfiguration[] =
    R"({"agent_links":[],"agents":{"main":{}},"routing":{"routes":{"home":{"account":"tg","agent":"main","conversation":"1"}}},"schema_version":20})";
const char kCreate[] = "CREATE TABLE bench(id INTEGER PRIMARY KEY, v TEXT NOT NULL)";
const char kInsert[] = "INSERT INTO bench(v) VALUES(?)";
constexpr int kTransactions = 20000;
constexpr int kRounds = 5;

void Die(const char* what) {
  std::fprintf(stderr, "core_store: %s\n", what);
  std::exit(1);
}

void Exec(sqlite3* db, const char* sql) {
  if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) Die(sqlite3_errmsg(db));
}

double RawRate(sqlite3* db) {
  auto start = Clock::now();
  for (int i = 0; i < kTransactions; ++i) {
    Exec(db, "BEGIN IMMEDIATE");
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, kInsert, -1, &st, nullptr) != SQLITE_OK) Die("raw prepare");
    sqlite3_bind_text(st, 1, "payload", 7, SQLITE_TRANSIENT);
    if (sqlite3_step(st) != SQLITE_DONE) Die("raw insert");
    sqlite3_finalize(st);
    Exec(db, "COMMIT");
  }
  std::chrono::duration<double> took = Clock::now() - start;
  return kTransactions / took.count();
}

double StoreRate(quorvel::corestore::Store& store, const Context& ctx) {
  auto start = Clock::now();
  for (int i = 0; i < kTransactions; ++i) {
    Status s = store.update(ctx, [](quorvel::sqlcipher::Session& session) {
      return session.Exec(kInsert, {std::string("payload")}).status();
    });
    if (!s.ok()) Die(s.message().c_str());
  }
  std::chrono::duration<double> took = Clock::now() - start;
  return kTransactions / took.count();
}

}  // namespace

int main() {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl =
      std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/quorvel-bench-XXXXXX";
  if (mkdtemp(tmpl.data()) == nullptr) Die("temporary directory");
  const std::string dir = tmpl;

  Context ctx = Context::Background();
  std::unique_ptr<quorvel::corestore::Store> store;
  Status created = quorvel::corestore::CreateExclusive(
      ctx, dir + "/store.db", kKey, kConfiguration,
      quorvel::base::Time::FromWall(std::chrono::system_clock::now()), &store);
  if (!created.ok()) Die(created.message().c_str());
  Status table =
      store->update(ctx, [](quorvel::sqlcipher::Session& s) { return s.Exec(kCreate).status(); });
  if (!table.ok()) Die(table.message().c_str());
  sqlite3* raw = quorvel::bench::OpenRawEngine(dir + "/raw.db", kKey, kCreate);

  // Rounds alternate so that both paths see the same machine state; the best round counts.
  std::vector<double> raw_rates;
  std::vector<double> store_rates;
  for (int round = 0; round < kRounds; ++round) {
    raw_rates.push_back(RawRate(raw));
    store_rates.push_back(StoreRate(*store, ctx));
  }
  double raw_best = *std::max_element(raw_rates.begin(), raw_rates.end());
  double store_best = *std::max_element(store_rates.begin(), store_rates.end());
  std::printf("raw engine: %.0f one-row write transactions/s\n", raw_best);
  std::printf("Store.update: %.0f one-row write transactions/s\n", store_best);

  sqlite3_close(raw);
  if (!store->Close().ok()) Die("close");
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  std::printf("ratio=%.3f\n", store_best / raw_best);
  return 0;
}
