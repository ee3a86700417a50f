// A child process walks direct local turns in a loop (the claimed lease through the published
// reply), appending each published reply to an fsync'd log, and is killed with SIGKILL.
// After the database is reopened and recovered, every lease has its one claim and every claim
// its one lease, every logged reply has its message and its event, and the pending claims
// page through.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "storage/corestore/testdata/crash_child.h"
#include "storage/corestore/testdata/turn_walk.h"

namespace quorvel::corestore {
namespace {

using testutil::Bg;
using testutil::kKey;
using testutil::Now;

constexpr int kRepliesBeforeReady = 3;

// Writes `line` to `fd` and syncs it; false on any failure.
bool Append(int fd, const std::string& line) {
  return ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size()) &&
         ::fsync(fd) == 0;
}

class ReplyCrashChild : public testutil::TurnWalkTest {};

// Runs in the child process only; its store lives under the parent's directory (TMPDIR).
TEST_F(ReplyCrashChild, Run) {
  const char* dir = std::getenv("QUORVEL_REPLY_CRASH_DIR");
  if (dir == nullptr) GTEST_SKIP() << "runs only as a crash child";
  const std::string base(dir);
  const int where = ::open((base + "/database").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (where < 0 || !Append(where, path())) ::_exit(6);
  ::close(where);
  const int log = ::open((base + "/replies.log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  if (log < 0) ::_exit(7);
  for (int i = 0;; ++i) {
    testutil::TurnWalkState w;
    const std::string answer = "Answer " + std::to_string(i) + ".";
    Checkpoint(w, LocalMessage(*newUUID(), "Question " + std::to_string(i) + "?"), answer,
               testutil::ModelResult(answer));
    if (HasFatalFailure()) ::_exit(8);
    auto published = store().PublishConversationLocalReply(Bg(), w.journal, Now());
    if (!published.ok() || published->EventID.empty()) ::_exit(9);
    if (!Append(log, w.message.TransportID + ":kelm-assistant " + published->EventID + "\n")) {
      ::_exit(10);
    }
    // The runtime ends the job once its reply is out; the next turn is then due.
    auto done = store().CompleteJob(Bg(), w.lease.ID, w.lease.LeaseOwner.value_or(""),
                                    w.lease.LeaseToken.value_or(""), std::nullopt, Now());
    if (!done.ok() || !*done) ::_exit(11);
    if (i + 1 == kRepliesBeforeReady) {
      const int ready = ::open((base + "/ready").c_str(), O_WRONLY | O_CREAT, 0600);
      if (ready >= 0) ::close(ready);
    }
  }
}

class ReplyCrash : public testutil::JobStoreTest {};

TEST_F(ReplyCrash, ClaimsAndRepliesSurviveAKill) {
  ASSERT_TRUE(store().Close().ok());
  const std::string dir = std::filesystem::path(path()).parent_path().string();
  const int status = testutil::KillChildWhenReady(
      "ReplyCrashChild.Run", {"QUORVEL_REPLY_CRASH_DIR=" + dir, "TMPDIR=" + dir}, dir + "/ready");
  ASSERT_TRUE(WIFSIGNALED(status)) << "child status " << status;

  std::string database;
  std::getline(std::ifstream(dir + "/database"), database);
  ASSERT_FALSE(database.empty());
  auto reopened = Store::Open(Bg(), database, kKey);
  ASSERT_TRUE(reopened.ok()) << reopened.status().message();
  Store& s = **reopened;
  ASSERT_TRUE(s.RecoverAfterRestart(Bg(), Now()).ok());
  auto count = [&](const std::string& sql, const std::vector<sqlcipher::Value>& args = {}) {
    int64_t n = -1;
    EXPECT_TRUE(s.view(Bg(),
                       [&](sqlcipher::Session& session) -> base::Status {
                         QUORVEL_ASSIGN_OR_RETURN(
                             auto rows, session.Query(sql, args, sqlcipher::Limits{1, 1, 1024}));
                         n = std::get<int64_t>(rows.at(0).at(0));
                         return base::Status();
                       })
                    .ok());
    return n;
  };

  // Each lease the child took wrote its claim in the same transaction: one each way.
  const int64_t attempts = count("SELECT COUNT(*) FROM job_attempts");
  EXPECT_GE(attempts, kRepliesBeforeReady);
  EXPECT_EQ(count("SELECT COUNT(*) FROM go_conversation_claims"), attempts);
  EXPECT_EQ(count("SELECT COUNT(*) FROM jobs AS j WHERE (SELECT COUNT(*) FROM job_attempts AS a "
                  "WHERE a.job_id=j.id)<>(SELECT COUNT(*) FROM go_conversation_claims AS c "
                  "WHERE c.job_id=j.id)"),
            0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM go_conversation_claims AS c WHERE NOT EXISTS(SELECT 1 "
                  "FROM job_attempts AS a WHERE a.job_id=c.job_id)"),
            0);

  // Every logged reply committed with its message and its event (a torn last line was never
  // acknowledged).
  std::ifstream in(dir + "/replies.log");
  std::stringstream logged;
  logged << in.rdbuf();
  std::string text = logged.str();
  if (!text.empty() && text.back() != '\n') text.erase(text.rfind('\n') + 1);
  std::istringstream lines(text);
  int acknowledged = 0;
  for (std::string line; std::getline(lines, line);) {
    ++acknowledged;
    const std::string transport = line.substr(0, line.find(' '));
    const std::string event = line.substr(line.find(' ') + 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM messages WHERE transport_id=? AND from_me=1",
                    {transport}),
              1)
        << transport;
    EXPECT_EQ(count("SELECT COUNT(*) FROM conversation_events WHERE event_id=? AND "
                    "provider_message_id=?",
                    {event, transport}),
              1)
        << event;
  }
  EXPECT_GE(acknowledged, kRepliesBeforeReady);

  // The pending claims page through without error, each page after the last.
  std::string after_job, after_token;
  int64_t seen = 0;
  for (int pages = 0; pages < 1000; ++pages) {
    auto page = s.PendingConversationClaims(Bg(), after_job, after_token, 2);
    ASSERT_TRUE(page.ok()) << page.status().message();
    if (page->empty()) break;
    seen += static_cast<int64_t>(page->size());
    after_job = page->back().Record.Job.ID;
    after_token = page->back().Record.Job.LeaseToken.value_or("");
  }
  EXPECT_LE(seen, attempts);
  EXPECT_TRUE(s.VerifyIntegrity(Bg()).ok());
}

}  // namespace
}  // namespace quorvel::corestore
