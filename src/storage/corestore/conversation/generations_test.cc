// Conversation generations on the real encrypted store: the first advance, the refused
// preserve identifiers, what an advance does to the chat's queued, waiting and running work,
// and the running turn it preserves.
#include <gtest/gtest.h>

#include "storage/corestore/conversation/run_subject.h"
#include "storage/corestore/errors.h"
#include "storage/corestore/testdata/job_fixture.h"

namespace quorvel::corestore {
namespace {

using testutil::At;
using testutil::Bg;
using testutil::Now;

class ConversationGenerations : public testutil::JobStoreTest {
 protected:
  // A leased running turn, a queued turn and a waiting command in (acct, chat).
  void Work() {
    std::tie(running_job_, running_op_) = EnqueueOwned("agent_turn", "agent_turn", 1);
    ASSERT_TRUE(Lease("agent_turn").has_value());
    std::tie(queued_job_, queued_op_) = EnqueueOwned("agent_turn", "agent_turn", 2);
    waiting_op_ = AddOperation("command", "waiting", 3);
  }
  std::string OpState(const std::string& id) {
    return TextCell("SELECT state FROM accepted_operations WHERE id=?", {id});
  }
  // Whether the running turn's lease, as its holder reads it again, is still current.
  base::Status LeaseCurrent() {
    auto config = store().ActiveConfiguration(Bg());
    auto job = store().DurableJob(Bg(), running_job_);
    if (!config.ok() || !*config || !job.ok() || !*job) return ErrData;
    return store().view(Bg(), [&](sqlcipher::Session& s) {
      return validateConversationLeaseOn(s, **job, (*config)->ID, At(1), false).status();
    });
  }

  std::string running_job_, running_op_, queued_job_, queued_op_, waiting_op_;
};

TEST_F(ConversationGenerations, FirstAdvanceCreatesTheLane) {
  EXPECT_EQ(*store().ConversationGeneration(Bg(), "acct", "new"), 0u);
  auto advanced =
      store().AdvanceConversationGeneration(Bg(), "acct", "new", "conversation reset", {}, Now());
  ASSERT_TRUE(advanced.ok()) << advanced.status().message();
  EXPECT_EQ(*advanced, 1u);
  EXPECT_EQ(*store().ConversationGeneration(Bg(), "acct", "new"), 1u);
  EXPECT_EQ(IntCell("SELECT next_sequence FROM conversation_lanes WHERE chat_id='new'"), 1);
}

TEST_F(ConversationGenerations, RefusedPreserveChangesNothing) {
  Work();
  const std::string other = AddOperation("agent_turn", "queued", 1, std::nullopt,
                                         R"({"sender_id":"dana"})", "acct", "other");
  std::string upper = running_op_;
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  const struct {
    const char* name;
    std::string preserve;
  } kCases[] = {
      {"upper case", upper},
      {"another chat", other},
      {"no operation", *newUUID()},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(store()
                    .AdvanceConversationGeneration(Bg(), "acct", "chat", "conversation reset",
                                                   c.preserve, Now())
                    .Is(ErrData));
  }
  EXPECT_EQ(*store().ConversationGeneration(Bg(), "acct", "chat"), 0u);
  EXPECT_EQ(OpState(queued_op_), "queued");
}

TEST_F(ConversationGenerations, AdvanceSupersedesTheChatsWork) {
  Work();
  ASSERT_TRUE(LeaseCurrent().ok());
  auto advanced =
      store().AdvanceConversationGeneration(Bg(), "acct", "chat", "conversation reset", {}, At(1));
  ASSERT_TRUE(advanced.ok()) << advanced.status().message();
  EXPECT_EQ(*advanced, 1u);
  EXPECT_EQ(OpState(queued_op_), "superseded");
  EXPECT_EQ(OpState(waiting_op_), "superseded");
  EXPECT_EQ(JobState(queued_job_), "cancelled");
  EXPECT_EQ(OpState(running_op_), "cancelling");
  EXPECT_EQ(JobState(running_job_), "running");
  EXPECT_EQ(IntCell("SELECT cancellation_requested FROM jobs WHERE id=?", {running_job_}), 1);
  for (const std::string& op : {queued_op_, waiting_op_, running_op_}) {
    EXPECT_EQ(TextCell("SELECT error FROM accepted_operations WHERE id=?", {op}),
              "conversation reset");
  }
  EXPECT_TRUE(LeaseCurrent().Is(ErrRunJournal));
}

TEST_F(ConversationGenerations, PreservedTurnKeepsRunningInTheNewGeneration) {
  Work();
  auto advanced = store().AdvanceConversationGeneration(Bg(), "acct", "chat",
                                                        "conversation reset", running_op_, At(1));
  ASSERT_TRUE(advanced.ok()) << advanced.status().message();
  EXPECT_EQ(OpState(running_op_), "running");
  EXPECT_EQ(IntCell("SELECT generation FROM accepted_operations WHERE id=?", {running_op_}), 1);
  EXPECT_EQ(IntCell("SELECT json_extract(origin_json,'$.generation') FROM jobs WHERE id=?",
                    {running_job_}),
            1);
  EXPECT_EQ(IntCell("SELECT cancellation_requested FROM jobs WHERE id=?", {running_job_}), 0);
  EXPECT_EQ(OpState(queued_op_), "superseded");
  EXPECT_TRUE(LeaseCurrent().ok()) << LeaseCurrent().message();
}

}  // namespace
}  // namespace quorvel::corestore
