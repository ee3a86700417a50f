// The job engine against plain store calls. Each round enqueues the same number of no-op
// jobs into each of two identically created keyed core files, then completes one batch
// through an `Engine` of 8 workers (a no-op authority and handler, a settlement observer
// counting) and the other with 8 plain threads that lease a due job and complete it. Rounds
// alternate so both paths see the same machine state; the best round of each counts.
// Prints both rates and, last, ratio=<engine jobs per second / direct jobs per second>.
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "control/jobloop/engine.h"
#include "storage/corestore/create.h"
#include "storage/corestore/store.h"

namespace {

using Clock = std::chrono::steady_clock;
using quorvel::base::Context;
using quorvel::corestore::DurableJob;
using quorvel::corestore::Store;
namespace jobloop = quorvel::jobloop;

const std::string kKey = "x'A1B2C3D4E5F60718293A4B5C6D7E8F90A1B2C3D4E5F60718293A4B5C6D7E8F90'";
const char kConfiguration[] =
    R"({"agent_links":[],"agents":{"main":{}},"routing":{"routes":{"home":{"account":"tg","agent":"main","conversation":"1"}}},"schema_version":20})";
constexpr int kJobsPerRound = 5000;
constexpr int kWorkers = 8;
constexpr int kRounds = 4;

void Die(const std::string& what) {
  std::fprintf(stderr, "job_engine: %s\n", what.c_str());
  std::exit(1);
}

quorvel::base::Time Now() {
  return quorvel::base::Time::FromWall(quorvel::base::Clock::Real().WallNow());
}

void EnqueueRound(Store& store, const Context& ctx) {
  std::vector<DurableJob> jobs;
  jobs.reserve(kJobsPerRound);
  for (int i = 0; i < kJobsPerRound; ++i) {
    auto job = quorvel::corestore::NewQueuedJob("noop", "{}", "{}", std::nullopt, Now());
    if (!job.ok()) Die("new job");
    jobs.push_back(std::move(*job));
  }
  auto inserted = store.EnqueueJobs(ctx, jobs);
  if (!inserted.ok() || *inserted != kJobsPerRound) Die("enqueue");
}

struct NoopAuthority : jobloop::Authority {
  quorvel::base::Status ValidateLease(const Context&, const DurableJob&) override { return {}; }
};

// Runs nothing and counts the settlements the engine reports.
struct CountingHandler : jobloop::Handler, jobloop::SettlementObserver {
  jobloop::Outcome Execute(const Context&, const DurableJob&) override { return {}; }
  quorvel::base::Status AfterSettlement(const Context&, const DurableJob&) override {
    std::lock_guard<std::mutex> lock(mu);
    if (++settled == kJobsPerRound) cv.notify_all();
    return {};
  }
  std::mutex mu;
  std::condition_variable cv;
  int settled = 0;
};

double EngineRate(Store& store, const Context& ctx) {
  EnqueueRound(store, ctx);
  NoopAuthority authority;
  CountingHandler handler;
  jobloop::Config config;
  config.Owner = "bench-engine";
  config.Workers = kWorkers;
  config.LeaseSeconds = 120;
  config.HeartbeatEvery = std::chrono::seconds(10);
  config.IdlePoll = std::chrono::milliseconds(50);
  auto engine = jobloop::New(&store, &authority, {{"noop", &handler}}, config);
  if (!engine.ok()) Die(engine.status().message());
  auto start = Clock::now();
  if (!(*engine)->Start(ctx).ok()) Die("start");
  {
    std::unique_lock<std::mutex> lock(handler.mu);
    if (!handler.cv.wait_for(lock, std::chrono::minutes(5),
                             [&] { return handler.settled == kJobsPerRound; })) {
      Die("the engine did not settle every job in time");
    }
  }
  std::chrono::duration<double> took = Clock::now() - start;
  if (!(*engine)->Stop(ctx).ok()) Die("stop");
  return kJobsPerRound / took.count();
}

double DirectRate(Store& store, const Context& ctx) {
  EnqueueRound(store, ctx);
  std::atomic<int> completed{0};
  std::vector<std::thread> threads;
  auto start = Clock::now();
  for (int w = 0; w < kWorkers; ++w) {
    threads.emplace_back([&] {
      for (;;) {
        auto leased = store.LeaseDueJob(ctx, Now(), std::string("noop"), "bench-direct", 120);
        if (!leased.ok()) Die(leased.status().message());
        if (!*leased) return;
        auto done = store.CompleteJob(ctx, (*leased)->ID, "bench-direct", *(*leased)->LeaseToken,
                                      std::nullopt, Now());
        if (!done.ok() || !*done) Die("complete");
        ++completed;
      }
    });
  }
  for (auto& t : threads) t.join();
  std::chrono::duration<double> took = Clock::now() - start;
  if (completed.load() != kJobsPerRound) Die("a job was lost");
  return kJobsPerRound / took.count();
}

std::unique_ptr<Store> Create(const Context& ctx, const std::string& path) {
  std::unique_ptr<Store> store;
  auto created =
      quorvel::corestore::CreateExclusive(ctx, path, kKey, kConfiguration, Now(), &store);
  if (!created.ok()) Die(created.message());
  return store;
}

}  // namespace

int main() {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl =
      std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/quorvel-bench-XXXXXX";
  if (mkdtemp(tmpl.data()) == nullptr) Die("temporary directory");
  const std::string dir = tmpl;

  Context ctx = Context::Background();
  std::unique_ptr<Store> engine_store = Create(ctx, dir + "/engine.db");
  std::unique_ptr<Store> direct_store = Create(ctx, dir + "/direct.db");
  std::vector<double> engine_rates;
  std::vector<double> direct_rates;
  for (int round = 0; round < kRounds; ++round) {
    direct_rates.push_back(DirectRate(*direct_store, ctx));
    engine_rates.push_back(EngineRate(*engine_store, ctx));
  }
  double engine_best = *std::max_element(engine_rates.begin(), engine_rates.end());
  double direct_best = *std::max_element(direct_rates.begin(), direct_rates.end());
  std::printf("direct (%d threads, lease + complete): %.0f jobs/s\n", kWorkers, direct_best);
  std::printf("engine (%d workers, claim + execute + settle): %.0f jobs/s\n", kWorkers,
              engine_best);
  if (!engine_store->Close().ok() || !direct_store->Close().ok()) Die("close");
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  std::printf("ratio=%.3f\n", engine_best / direct_best);
  return 0;
}
