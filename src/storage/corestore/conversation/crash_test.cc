// A child process accepts turns in a loop over several chats, appending each committed
// operation to an fsync'd log, and is killed with SIGKILL. After the database is reopened,
// every logged operation exists, every turn is whole (operation, job, message, event and
// content part) and every chat's lane continues right after its last position.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "storage/corestore/testdata/crash_child.h"
#include "storage/corestore/testdata/turn_fixture.h"

namespace quorvel::corestore {
namespace {

using testutil::Bg;
using testutil::kKey;
using testutil::Now;

constexpr int kChats = 4;
constexpr int kTurnsBeforeReady = 24;

// Runs in the child process only.
TEST(TurnCrashChild, Run) {
  const char* dir = std::getenv("QUORVEL_TURN_CRASH_DIR");
  if (dir == nullptr) GTEST_SKIP() << "runs only as a crash child";
  const std::string base(dir);
  auto opened = Store::Open(Bg(), base + "/quorvel.db", kKey);
  if (!opened.ok()) ::_exit(5);
  Store& store = **opened;
  auto active = store.ActiveConfiguration(Bg());
  if (!active.ok() || !*active) ::_exit(6);
  const int log = ::open((base + "/operations.log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  if (log < 0) ::_exit(7);
  for (int i = 0;; ++i) {
    MessageEnvelope m = testutil::TurnStoreTest::TelegramMessage(
        "crash-" + std::to_string(i), "turn " + std::to_string(i), "chat-" + std::to_string(i % kChats));
    auto event = NormalizeConversationText("telegram", m, Now(), true, true, false);
    OperationAcceptance a;
    a.ID = *newUUID();
    a.Kind = "agent_turn";
    a.AgentID = "main";
    a.PrincipalJSON = testutil::kTelegramPrincipal;
    a.AuthorityFingerprint = "fp";
    a.ConfigRevision = (*active)->ID;
    DurableJob job = testutil::TurnStoreTest::TurnJob(m);
    if (!event.ok()) ::_exit(8);
    auto accepted =
        store.AcceptConversationTextTurn(Bg(), *event, "live", true, a, job, "{}", **active, Now());
    if (!accepted.ok() || !accepted->Operation) ::_exit(9);
    const std::string line = a.ID + "\n";
    if (::write(log, line.data(), line.size()) != static_cast<ssize_t>(line.size()) ||
        ::fsync(log) != 0) {
      ::_exit(10);
    }
    if (i + 1 == kTurnsBeforeReady) {
      const int ready = ::open((base + "/ready").c_str(), O_WRONLY | O_CREAT, 0600);
      if (ready >= 0) ::close(ready);
    }
  }
}

class TurnCrash : public testutil::JobStoreTest {};

TEST_F(TurnCrash, EveryCommittedTurnIsWhole) {
  ASSERT_TRUE(store().Close().ok());
  const std::string dir = std::filesystem::path(path()).parent_path().string();
  const int status = testutil::KillChildWhenReady(
      "TurnCrashChild.Run", {"QUORVEL_TURN_CRASH_DIR=" + dir}, dir + "/ready");
  ASSERT_TRUE(WIFSIGNALED(status)) << "child status " << status;

  auto reopened = Store::Open(Bg(), path(), kKey);
  ASSERT_TRUE(reopened.ok()) << reopened.status().message();
  Store& s = **reopened;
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

  // Every logged operation committed (a torn last line was never acknowledged).
  std::ifstream in(dir + "/operations.log");
  std::stringstream logged;
  logged << in.rdbuf();
  std::string text = logged.str();
  if (!text.empty() && text.back() != '\n') text.erase(text.rfind('\n') + 1);
  std::istringstream lines(text);
  int acknowledged = 0;
  for (std::string id; std::getline(lines, id);) {
    ++acknowledged;
    EXPECT_EQ(count("SELECT COUNT(*) FROM accepted_operations WHERE id=?", {id}), 1) << id;
  }
  EXPECT_GE(acknowledged, kTurnsBeforeReady);
  const int64_t turns = count("SELECT COUNT(*) FROM accepted_operations");
  EXPECT_GE(turns, acknowledged);

  // Each operation has exactly its job, message, event and content part, and no message of
  // the loop is without its operation.
  EXPECT_EQ(count("SELECT COUNT(*) FROM accepted_operations AS o WHERE "
                  "(SELECT COUNT(*) FROM jobs AS j WHERE j.id=o.job_id AND "
                  "json_extract(j.origin_json,'$.operation_id')=o.id)<>1 OR "
                  "(SELECT COUNT(*) FROM messages AS m WHERE m.account_id=o.account_id AND "
                  "m.chat_id=o.chat_id AND m.transport_id=o.source_transport_id)<>1 OR "
                  "(SELECT COUNT(*) FROM conversation_events AS e WHERE "
                  "e.account_id=o.account_id AND e.chat_id=o.chat_id AND "
                  "e.provider_message_id=o.source_transport_id)<>1 OR "
                  "(SELECT COUNT(*) FROM conversation_event_content_parts AS p JOIN "
                  "conversation_events AS e ON e.event_id=p.event_id WHERE "
                  "e.account_id=o.account_id AND e.chat_id=o.chat_id AND "
                  "e.provider_message_id=o.source_transport_id)<>1"),
            0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM jobs"), turns);
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages AS m WHERE NOT EXISTS(SELECT 1 FROM "
                  "accepted_operations AS o WHERE o.account_id=m.account_id AND "
                  "o.chat_id=m.chat_id AND o.source_transport_id=m.transport_id)"),
            0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM conversation_events"), turns);
  // Lanes continue right after their last position, and positions are 1 to n.
  EXPECT_EQ(count("SELECT COUNT(*) FROM conversation_lanes"), kChats);
  EXPECT_EQ(count("SELECT COUNT(*) FROM conversation_lanes AS l WHERE l.next_sequence<>1+"
                  "(SELECT MAX(lane_sequence) FROM accepted_operations AS o WHERE "
                  "o.account_id=l.account_id AND o.chat_id=l.chat_id) OR l.next_sequence-1<>"
                  "(SELECT COUNT(*) FROM accepted_operations AS o WHERE "
                  "o.account_id=l.account_id AND o.chat_id=l.chat_id)"),
            0);
  EXPECT_TRUE(s.VerifyIntegrity(Bg()).ok());
}

}  // namespace
}  // namespace quorvel::corestore
