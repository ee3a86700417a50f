// A child process holding leases is killed with SIGKILL while its workers lease, heartbeat
// and settle. After the database is reopened and restart recovery has run, the dead leases
// can neither heartbeat nor settle, interrupted jobs are due again while attempts remain,
// exhausted ones are failed by the queue repair, and no job is lost.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "base/clock.h"
#include "storage/corestore/testdata/crash_child.h"
#include "storage/corestore/testdata/job_fixture.h"

namespace quorvel::corestore {
namespace {

using testutil::Bg;
using testutil::kKey;
using testutil::Now;

constexpr int kFresh = 24;
constexpr int kLastAttempt = 6;  // leased for the last time by the child
constexpr int kWorkers = 4;

base::Time WallNow() { return base::Time::FromWall(base::Clock::Real().WallNow()); }

// Appends one line and makes it durable before the caller goes on.
void Record(const std::string& path, const std::string& line, std::mutex& mu) {
  std::lock_guard<std::mutex> lock(mu);
  FILE* f = std::fopen(path.c_str(), "a");
  if (f == nullptr) ::_exit(4);
  std::fprintf(f, "%s\n", line.c_str());
  std::fflush(f);
  ::fsync(::fileno(f));
  std::fclose(f);
}

// Runs in the child process only: leases every job with four workers, completes every third
// one, announces that it is ready and keeps its leases alive until it is killed.
TEST(JobCrashChild, Run) {
  const char* dir = std::getenv("QUORVEL_JOB_CRASH_DIR");
  if (dir == nullptr) GTEST_SKIP() << "runs only as a crash child";
  const std::string base(dir);
  auto store = Store::Open(Bg(), base + "/quorvel.db", kKey);
  if (!store.ok()) ::_exit(5);
  std::mutex mu;
  std::atomic<int> idle{0};
  std::vector<std::thread> workers;
  for (int w = 0; w < kWorkers; ++w) {
    workers.emplace_back([&, w] {
      const std::string owner = "lane-" + std::to_string(w);
      std::vector<JobLease> held;
      int leased = 0;
      bool announced = false;
      for (;;) {
        auto job = (*store)->LeaseDueJob(Bg(), WallNow(), std::string("noop"), owner, 3600);
        if (!job.ok()) ::_exit(6);
        if (*job) {
          const DurableJob& j = **job;
          Record(base + "/leases", j.ID + " " + owner + " " + *j.LeaseToken, mu);
          if (++leased % 3 == 0) {
            auto done = (*store)->CompleteJob(Bg(), j.ID, owner, *j.LeaseToken, "{}", WallNow());
            if (!done.ok() || !*done) ::_exit(7);
            Record(base + "/done", j.ID, mu);
          } else {
            held.push_back({j.ID, owner, *j.LeaseToken});
          }
          continue;
        }
        if (!announced) {
          announced = true;
          if (++idle == kWorkers) Record(base + "/ready", "ready", mu);
        }
        // Mid-work from here on: renewals until the kill arrives.
        auto renewed = (*store)->HeartbeatJobs(Bg(), held, 3600, WallNow());
        if (!renewed.ok() || !*renewed) ::_exit(8);
      }
    });
  }
  for (auto& t : workers) t.join();
  ::_exit(3);
}

int64_t IntJobs(Store& store, const std::string& state) {
  int64_t n = -1;
  EXPECT_TRUE(store
                  .view(Bg(),
                        [&](sqlcipher::Session& s) -> base::Status {
                          QUORVEL_ASSIGN_OR_RETURN(
                              auto rows, s.Query("SELECT count(*) FROM jobs WHERE state=?", {state},
                                                 sqlcipher::Limits{1, 1, 64}));
                          n = std::get<int64_t>(rows[0][0]);
                          return base::Status();
                        })
                  .ok());
  return n;
}

std::vector<std::string> Lines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

TEST(JobCrash, KilledLeaseHoldersLoseNoJob) {
  testing::TempDir dir;
  const std::string path = dir.Join("quorvel.db");
  std::set<std::string> fresh;
  std::set<std::string> last;
  {
    auto store = testutil::MustCreate(path);
    ASSERT_NE(store, nullptr);
    std::vector<DurableJob> jobs;
    for (int i = 0; i < kFresh + kLastAttempt; ++i) {
      DurableJob job = *NewQueuedJob("noop", "{}", "{}", std::nullopt, Now());
      if (i < kLastAttempt) {
        job.Attempts = 2;  // the child's lease is its third and last
        last.insert(job.ID);
      } else {
        fresh.insert(job.ID);
      }
      jobs.push_back(job);
    }
    ASSERT_EQ(*store->EnqueueJobs(Bg(), jobs), kFresh + kLastAttempt);
    ASSERT_TRUE(store->Close().ok());
  }

  // Wait for the child to hold its leases, then kill it mid-work.
  const int status = testutil::KillChildWhenReady(
      "JobCrashChild.Run", {"QUORVEL_JOB_CRASH_DIR=" + dir.path()}, dir.Join("ready"));
  ASSERT_TRUE(WIFSIGNALED(status)) << "child status " << status;
  ASSERT_TRUE(std::filesystem::exists(dir.Join("ready"))) << "the child never held its leases";

  std::map<std::string, std::pair<std::string, std::string>> leases;  // id -> owner, token
  for (const std::string& line : Lines(dir.Join("leases"))) {
    std::istringstream in(line);
    std::string id, owner, token;
    in >> id >> owner >> token;
    leases[id] = {owner, token};
  }
  std::vector<std::string> done_lines = Lines(dir.Join("done"));
  std::set<std::string> done(done_lines.begin(), done_lines.end());
  ASSERT_EQ(leases.size(), static_cast<size_t>(kFresh + kLastAttempt));

  // Reopen and recover before any lane starts.
  auto reopened = Store::Open(Bg(), path, kKey);
  ASSERT_TRUE(reopened.ok()) << reopened.status().message();
  Store& store = **reopened;
  const base::Time restart = WallNow();
  ASSERT_TRUE(store.RecoverAfterRestart(Bg(), restart).ok());
  const int64_t running = static_cast<int64_t>(leases.size() - done.size());
  EXPECT_EQ(IntJobs(store, "interrupted"), running);

  // The dead leases can neither heartbeat nor settle.
  for (const auto& [id, lease] : leases) {
    SCOPED_TRACE(id);
    const auto& [owner, token] = lease;
    EXPECT_FALSE(*store.Heartbeat(Bg(), id, owner, token, 60, std::nullopt, restart));
    EXPECT_FALSE(*store.HeartbeatJobs(Bg(), {{id, owner, token}}, 60, restart));
    EXPECT_FALSE(*store.CompleteJob(Bg(), id, owner, token, "{}", restart));
    EXPECT_FALSE(
        *store.FailJob(Bg(), id, owner, token, std::nullopt, "late", std::nullopt, restart));
    EXPECT_FALSE(*store.DeferJob(Bg(), id, owner, token, restart, "late", restart));
    auto job = **store.DurableJob(Bg(), id);
    EXPECT_EQ(job.State, done.count(id) ? "succeeded" : "interrupted");
  }

  // Interrupted jobs with attempts left run again; exhausted ones do not.
  std::set<std::string> again;
  for (;;) {
    auto job = store.LeaseDueJob(Bg(), restart, std::string("noop"), "after-restart", 60);
    ASSERT_TRUE(job.ok());
    if (!*job) break;
    EXPECT_EQ((*job)->Attempts, 2);
    again.insert((*job)->ID);
  }
  std::set<std::string> expected_again;
  for (const std::string& id : fresh) {
    if (!done.count(id)) expected_again.insert(id);
  }
  EXPECT_EQ(again, expected_again);
  std::set<std::string> exhausted;
  for (const std::string& id : last) {
    if (!done.count(id)) exhausted.insert(id);
  }
  EXPECT_EQ(*store.ReconcileQueue(Bg(), restart), static_cast<int64_t>(exhausted.size()));

  // No job lost: every job is accounted for in exactly one of the three outcomes.
  auto all = *store.ListJobs(Bg(), 1000);
  ASSERT_EQ(all.size(), static_cast<size_t>(kFresh + kLastAttempt));
  for (const DurableJob& job : all) {
    SCOPED_TRACE(job.ID);
    if (done.count(job.ID)) {
      EXPECT_EQ(job.State, "succeeded");
    } else if (exhausted.count(job.ID)) {
      EXPECT_EQ(job.State, "failed");
      EXPECT_EQ(job.LastError, "Quorvel restarted while this job was running");
    } else {
      EXPECT_EQ(job.State, "running");
      EXPECT_EQ(job.LeaseOwner, "after-restart");
    }
  }
  EXPECT_TRUE(store.VerifyIntegrity(Bg()).ok());
}

}  // namespace
}  // namespace quorvel::corestore
