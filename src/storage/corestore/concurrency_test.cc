// Many threads issuing reads and writes of every service class at once, some of them
// cancelled or timed out, all through one store: everything completes, nothing is lost, no
// write is counted twice. CTest also runs this under the thread sanitizer with more load
// (corestore_concurrency_tsan, with QUORVEL_CONCURRENCY_STRESS set).
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>
#include <vector>

#include "storage/corestore/errors.h"
#include "storage/corestore/store.h"
#include "storage/corestore/testdata/test_util.h"
#include "testing/temp_dir.h"

namespace quorvel::corestore {
namespace {

using sqlcipher::Limits;
using sqlcipher::ServiceClass;
using sqlcipher::Session;
using testutil::Bg;

bool ThreadSanitizerBuild() {
#if defined(__SANITIZE_THREAD__)
  return true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
  return true;
#else
  return false;
#endif
#else
  return false;
#endif
}

TEST(Concurrency, ReadsAndWritesOfAllClasses) {
  if (std::getenv("QUORVEL_CONCURRENCY_REQUIRE_TSAN") != nullptr && !ThreadSanitizerBuild()) {
    GTEST_SKIP() << "needs a build configured with -DQUORVEL_TSAN=ON";
  }
  const bool stress = std::getenv("QUORVEL_CONCURRENCY_STRESS") != nullptr;
  const int kThreads = stress ? 32 : 12;
  const int kRounds = stress ? 60 : 20;

  testing::TempDir dir;
  const std::string path = dir.Join("quorvel.db");
  auto store = testutil::MustCreate(path);
  ASSERT_NE(store, nullptr);
  ASSERT_TRUE(
      store
          ->update(Bg(),
                   [](Session& s) {
                     return s
                         .Exec(
                             "CREATE TABLE load(thread INTEGER, round INTEGER, cls INTEGER, "
                             "PRIMARY KEY(thread, round))")
                         .status();
                   })
          .ok());

  const struct {
    ServiceClass service;
    const char* label;
  } kClasses[] = {{ServiceClass::kInteractiveAdmission, "core.write"},
                  {ServiceClass::kTerminalCommit, "jobs.terminal"},
                  {ServiceClass::kDelivery, "delivery.write"},
                  {ServiceClass::kMaintenance, "jobs.maintenance"}};

  std::atomic<int> committed{0};
  std::atomic<int> refused{0};
  std::atomic<int> unexpected{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < kRounds; ++round) {
        const int kind = (t + round) % 6;
        base::Status s;
        if (kind < 4) {
          const auto& c = kClasses[kind];
          s = store->updateService(Bg(), c.service, c.label, [&](Session& session) {
            return session
                .Exec("INSERT INTO load(thread, round, cls) VALUES(?, ?, ?)",
                      {int64_t{t}, int64_t{round}, int64_t{kind}})
                .status();
          });
          if (s.ok()) {
            ++committed;
          } else if (s.Is(sqlcipher::ErrOverloaded)) {
            ++refused;
          } else {
            ++unexpected;
            ADD_FAILURE() << s.message();
          }
        } else if (kind == 4) {
          s = store->view(Bg(), [](Session& session) {
            return session.Query("SELECT count(*) FROM load", {}, Limits{1, 1, 8}).status();
          });
          if (!s.ok() && !s.Is(sqlcipher::ErrOverloaded)) {
            ++unexpected;
            ADD_FAILURE() << s.message();
          }
        } else {
          // A write whose deadline may pass while it waits, or while it runs.
          base::CancelScope scope = base::WithTimeout(Bg(), std::chrono::microseconds(300));
          s = store->update(scope, [&](Session& session) {
            return session
                .Exec("INSERT INTO load(thread, round, cls) VALUES(?, ?, 9)",
                      {int64_t{t}, int64_t{round}})
                .status();
          });
          if (s.ok()) {
            ++committed;
          } else if (!s.Is(base::ErrDeadlineExceeded) && !s.Is(sqlcipher::ErrOverloaded)) {
            ++unexpected;
            ADD_FAILURE() << s.message();
          }
        }
        if (round % 7 == 0) {
          auto [generation, channel] = store->JobChanges();
          (void)generation;
          store->notifyJobs();
          EXPECT_TRUE(channel->Closed());
          (void)store->ExecutorMetrics();
        }
      }
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(unexpected.load(), 0);

  int64_t rows = -1;
  ASSERT_TRUE(store
                  ->view(Bg(),
                         [&](Session& s) -> base::Status {
                           QUORVEL_ASSIGN_OR_RETURN(
                               auto r, s.Query("SELECT count(*) FROM load", {}, Limits{1, 1, 8}));
                           rows = std::get<int64_t>(r.at(0).at(0));
                           return base::Status();
                         })
                  .ok());
  EXPECT_EQ(rows, committed.load());
  sqlcipher::ExecutorMetrics m = store->ExecutorMetrics();
  EXPECT_EQ(m.WriterQueueDepth, 0);
  EXPECT_EQ(m.ReadQueueDepth, 0);
  EXPECT_EQ(m.WriterActive, 0);
  EXPECT_EQ(m.WriterStarted, m.WriterCompleted + m.WriterFailed);
  // Every admitted write was started or left its queue when its deadline passed (the
  // deadline counters also hold writes refused at the door).
  EXPECT_GE(m.WriterAdmitted, m.WriterStarted);
  EXPECT_LE(m.WriterAdmitted, m.WriterStarted + m.WriterCancelled + m.WriterDeadlineExpired);
  for (int c = 0; c < 4; ++c) EXPECT_GT(m.WriterClasses[c].Completed, 0u) << c;
  EXPECT_TRUE(store->VerifyIntegrity(Bg()).ok());
}

}  // namespace
}  // namespace quorvel::corestore
