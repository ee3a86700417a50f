// The cost of the runtime event dispatch hook on every write. One-event write transactions
// run through `Store::update` on one keyed database, in alternating rounds: without a
// dispatch factory, and with a factory whose planner answers "no dispatch" for every event
// (the hook's two extra reads and the planning of the one new event, no job). Prints both
// rates (best round) and, last, ratio=<with / without>.
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "base/clock.h"
#include "storage/corestore/create.h"
#include "storage/corestore/events/dispatch.h"
#include "storage/corestore/identifiers.h"
#include "storage/corestore/store.h"

namespace {

using Clock = std::chrono::steady_clock;
using quorvel::base::Context;
using quorvel::base::Result;
using quorvel::base::Status;
using quorvel::corestore::EventDispatchPlanner;
using quorvel::corestore::RuntimeEvent;
using quorvel::corestore::Store;

const std::string kKey = "x'A1B2C3D4E5F60718293A4B5C6D7E8F90A1B2C3D4E5F60718293A4B5C6D7E8F90'";
const char kConfiguration[] =
    R"({"agent_links":[],"agents":{"main":{}},"routing":{"routes":{"home":{"account":"tg","agent":"main","conversation":"1"}}},"schema_version":20})";
const char kInsert[] =
    "INSERT INTO runtime_events(event_id,schema_version,kind,timestamp,source,payload_json) "
    "VALUES(?,1,'bench.event','2025-03-04T05:06:07+00:00','bench','{\"n\":1}')";
constexpr int kTransactions = 5000;
constexpr int kRounds = 5;

void Die(const std::string& what) {
  std::fprintf(stderr, "event_dispatch: %s\n", what.c_str());
  std::exit(1);
}

// `kTransactions` write transactions, each appending one event; transactions per second.
double Rate(Store& store, const Context& ctx, const std::vector<std::string>& ids, size_t* next) {
  auto start = Clock::now();
  for (int i = 0; i < kTransactions; ++i) {
    const std::string& id = ids[(*next)++];
    Status s = store.update(ctx, [&](quorvel::sqlcipher::Session& session) {
      return session.Exec(kInsert, {id}).status();
    });
    if (!s.ok()) Die(s.message());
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
  std::unique_ptr<Store> store;
  Status created = quorvel::corestore::CreateExclusive(
      ctx, dir + "/store.db", kKey, kConfiguration,
      quorvel::base::Time::FromWall(quorvel::base::Clock::Real().WallNow()), &store);
  if (!created.ok()) Die(created.message());

  // Identifiers are made up front so that neither side pays for the random source.
  std::vector<std::string> ids;
  ids.reserve(2 * kRounds * kTransactions);
  for (int i = 0; i < 2 * kRounds * kTransactions; ++i)
    ids.push_back(*quorvel::corestore::newUUID());
  size_t next = 0;

  int64_t planned = 0;
  const EventDispatchPlanner planner =
      [&planned](const RuntimeEvent&) -> Result<std::optional<std::string>> {
    ++planned;
    return std::optional<std::string>();
  };
  std::vector<double> without;
  std::vector<double> with;
  for (int round = 0; round < kRounds; ++round) {
    without.push_back(Rate(*store, ctx, ids, &next));
    auto uninstall = store->InstallEventDispatchFactory(
        [&planner]() -> Result<std::optional<EventDispatchPlanner>> { return {planner}; });
    if (!uninstall.ok()) Die("install");
    with.push_back(Rate(*store, ctx, ids, &next));
    (*uninstall)();
  }
  if (planned != int64_t{kRounds} * kTransactions) Die("the planner missed events");
  const double without_best = *std::max_element(without.begin(), without.end());
  const double with_best = *std::max_element(with.begin(), with.end());
  std::printf("one-event writes without a dispatch factory: %.0f transactions/s\n", without_best);
  std::printf("one-event writes with a planner that dispatches nothing: %.0f transactions/s\n",
              with_best);
  if (!store->Close().ok()) Die("close");
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  std::printf("ratio=%.3f\n", with_best / without_best);
  return 0;
}
