// A child process walks direct reasoning attempts through their journal in a loop and is
// killed with SIGKILL somewhere in the middle. After the database is reopened and restart
// recovery has run, every record reads back and replays to its stored state, and no agent
// run is left running.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "storage/corestore/errors.h"
#include "storage/corestore/testdata/crash_child.h"
#include "storage/corestore/testdata/run_fixture.h"

namespace quorvel::corestore {
namespace {

namespace v1 = experiment::runner::v1;
using testutil::At;
using testutil::Bg;

class RunJournalCrashChild : public testutil::RunJournalTest {};

// Runs in the child process only.
TEST_F(RunJournalCrashChild, Run) {
  const char* dir = std::getenv("QUORVEL_RUN_CRASH_DIR");
  if (dir == nullptr) GTEST_SKIP() << "runs only as a crash child";
  const std::string base(dir);
  {
    std::ofstream out(base + "/database");
    out << path();
  }
  for (int n = 0; n < 400; ++n) {
    testutil::Turn turn = AcceptTurn({testutil::Entry(v1::REASONING_PROVIDER_LOCAL_OPENAI, "m")},
                                     "acct", "chat-" + std::to_string(n));
    ControlRunSnapshot s = BindAttempt(turn);
    auto running = store().StartDirectReasoningAttempt(Bg(), s, At(1));
    if (!running.ok()) ::_exit(5);
    v1::TextResult answer;
    answer.set_run_id(turn.run);
    answer.set_answer("fine");
    answer.mutable_telemetry();
    answer.mutable_provider_session()->set_provider(v1::REASONING_PROVIDER_LOCAL_OPENAI);
    answer.mutable_provider_session()->set_requested_target("local_openai/m");
    auto terminal = store().RecordDirectReasoningOutcome(Bg(), *running, &answer, nullptr, At(2));
    if (!terminal.ok()) ::_exit(6);
    if (!store().RetireDirectReasoningOutcome(Bg(), *terminal, At(3)).ok()) ::_exit(7);
    if (n == 2) std::ofstream(base + "/ready") << "ready";
  }
  // Not killed yet: wait for it rather than leave the loop.
  std::this_thread::sleep_for(std::chrono::seconds(120));
}

TEST(RunJournalCrash, EveryRecordReplaysAfterRestart) {
  testing::TempDir dir;
  const int status = testutil::KillChildWhenReady(
      "RunJournalCrashChild.Run", {"QUORVEL_RUN_CRASH_DIR=" + dir.path()}, dir.Join("ready"));
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  std::string database;
  std::ifstream(dir.Join("database")) >> database;
  ASSERT_FALSE(database.empty());
  struct Cleanup {
    std::filesystem::path dir;
    ~Cleanup() { std::filesystem::remove_all(dir); }
  } cleanup{std::filesystem::path(database).parent_path()};

  auto store = Store::Open(Bg(), database, testutil::kKey);
  ASSERT_TRUE(store.ok()) << store.status().message();
  ASSERT_TRUE((*store)->RecoverAfterRestart(Bg(), At(3600)).ok());
  int records = 0;
  std::string after;
  for (;;) {
    auto ids = (*store)->ControlRunIDs(Bg(), after, 128);
    ASSERT_TRUE(ids.ok()) << ids.status().message();
    for (const std::string& id : *ids) {
      SCOPED_TRACE(id);
      auto snapshot = (*store)->ControlRun(Bg(), id);
      ASSERT_TRUE(snapshot.ok() && *snapshot) << snapshot.status().message();
      auto replay = ControlRunReplay::New(**snapshot);
      ASSERT_TRUE(replay.ok());
      for (uint64_t n = 1; n <= (*snapshot)->Record.Revision; ++n) {
        auto frame = (*store)->ControlRunFrame(Bg(), id, n);
        ASSERT_TRUE(frame.ok()) << frame.status().message();
        ASSERT_TRUE(replay->Accept(*frame).ok()) << n;
      }
      EXPECT_TRUE(replay->Finish().ok());
      ++records;
    }
    if (ids->size() < 128) break;
    after = ids->back();
  }
  EXPECT_GE(records, 3);
  int64_t running = -1, interrupted = -1;
  ASSERT_TRUE((*store)
                  ->view(Bg(),
                         [&](sqlcipher::Session& s) -> base::Status {
                           QUORVEL_ASSIGN_OR_RETURN(auto rows,
                                                    s.Query("SELECT sum(state='running'),sum(state="
                                                            "'interrupted') FROM agent_runs",
                                                            {}, sqlcipher::Limits{1, 2, 64}));
                           running = std::get<int64_t>(rows[0][0]);
                           interrupted = std::get<int64_t>(rows[0][1]);
                           return base::Status();
                         })
                  .ok());
  EXPECT_EQ(running, 0);
  EXPECT_GE(interrupted, 3);
  EXPECT_TRUE((*store)->Close().ok());
}

}  // namespace
}  // namespace quorvel::corestore
