// Replies of finished turns on the real encrypted store: one direct turn walked from its
// claim to its published reply in the local chat and in a Telegram chat, the outcomes that
// publish nothing, and the settlement check before and after publication.
#include <gtest/gtest.h>

#include "storage/corestore/conversation/replies.h"
#include "storage/corestore/conversation/turn_outcomes.h"
#include "storage/corestore/errors.h"
#include "storage/corestore/testdata/turn_walk.h"

namespace quorvel::corestore {
namespace {

namespace v1 = experiment::runner::v1;
using testutil::Bg;
using testutil::Now;

class ConversationReplies : public testutil::TurnWalkTest {
 protected:
  base::Status Settled(const ControlRunSnapshot& journal) {
    return store().view(Bg(), [&](sqlcipher::Session& s) {
      return conversationReplySettledOn(s, journal.Record);
    });
  }
  void CompleteJob(const testutil::TurnWalkState& w) {
    auto done = store().CompleteJob(Bg(), w.lease.ID, w.lease.LeaseOwner.value_or(""),
                                    w.lease.LeaseToken.value_or(""), std::nullopt, Now());
    ASSERT_TRUE(done.ok() && *done) << done.status().message();
  }
};

TEST_F(ConversationReplies, DirectLocalTurnWalkedToItsPublishedReply) {
  testutil::TurnWalkState w;
  const std::string result = testutil::ModelResult("Nothing much today.");
  ASSERT_NO_FATAL_FAILURE(
      Checkpoint(w, LocalMessage(*newUUID(), "What is on today?"), "Nothing much today.", result));
  EXPECT_TRUE(Settled(w.journal).Is(ErrPendingControl));

  auto published = store().PublishConversationLocalReply(Bg(), w.journal, Now());
  ASSERT_TRUE(published.ok()) << published.status().message();
  EXPECT_TRUE(published->EventInserted);
  EXPECT_TRUE(published->MessageProjectionInserted);

  EXPECT_EQ(TextCell("SELECT result_json FROM accepted_operations WHERE id=?", {w.operation}),
            result);
  EXPECT_EQ(TextCell("SELECT lifecycle FROM run_start_projections WHERE run_id=?", {w.run}),
            "projected");
  for (const char* table : {"conversation_snapshots", "run_representations", "response_anchors",
                            "conversation_turn_members"}) {
    SCOPED_TRACE(table);
    EXPECT_EQ(Count(table), 1);
  }
  EXPECT_EQ(TextCell("SELECT terminal_reason FROM run_representations"), "completed");
  EXPECT_EQ(TextCell("SELECT reason FROM response_anchors"), "initial_trigger");
  EXPECT_EQ(TextCell("SELECT representation_state FROM run_input_events WHERE input_id=?",
                     {w.material.Input.input_id()}),
            "represented");
  EXPECT_EQ(TextCell("SELECT state FROM codex_context_epochs"), "active");
  EXPECT_EQ(TextCell("SELECT state FROM agent_runs WHERE id=?", {w.run}), "completed");
  const std::string reply = w.message.TransportID + ":kelm-assistant";
  EXPECT_EQ(TextCell("SELECT sender_id FROM messages WHERE transport_id=?", {reply}), "kelm");
  EXPECT_EQ(TextCell("SELECT sender_display FROM messages WHERE transport_id=?", {reply}),
            "Quorvel");
  EXPECT_EQ(IntCell("SELECT from_me FROM messages WHERE transport_id=?", {reply}), 1);
  EXPECT_EQ(TextCell("SELECT text FROM messages WHERE transport_id=?", {reply}),
            "Nothing much today.");
  EXPECT_EQ(TextCell("SELECT transport_id FROM conversation_events WHERE provider_message_id=?",
                     {reply}),
            "local_tui");
  EXPECT_EQ(TextCell("SELECT event_id FROM conversation_events WHERE provider_message_id=?",
                     {reply}),
            published->EventID);

  // Published, but the job has not ended yet; once it has, the run may settle.
  EXPECT_TRUE(Settled(w.journal).Is(ErrPendingControl));
  ASSERT_NO_FATAL_FAILURE(CompleteJob(w));
  base::Status settled = Settled(w.journal);
  EXPECT_TRUE(settled.ok()) << settled.message();

  // Publishing again finds the stored reply and inserts nothing.
  const int64_t messages = Count("messages");
  const int64_t events = Count("conversation_events");
  auto again = store().PublishConversationLocalReply(Bg(), w.journal, Now());
  ASSERT_TRUE(again.ok()) << again.status().message();
  EXPECT_EQ(again->EventID, published->EventID);
  EXPECT_FALSE(again->EventInserted);
  EXPECT_FALSE(again->MessageProjectionInserted);
  EXPECT_EQ(Count("messages"), messages);
  EXPECT_EQ(Count("conversation_events"), events);

  // A stored reply changed behind the store's back is not this run's reply.
  Exec("UPDATE messages SET text='Something else.' WHERE transport_id=?", {reply});
  EXPECT_TRUE(store().PublishConversationLocalReply(Bg(), w.journal, Now()).status().Is(
      ErrConversationEvent));
}

TEST_F(ConversationReplies, OutcomesWithoutAReply) {
  struct Case {
    const char* name;
    std::string result;
    std::string state;
    std::optional<std::string> error;
  };
  const std::vector<Case> cases = {
      {"no_reply", testutil::ModelResult("", R"("terminal_control":{"kind":"no_reply"},)"
                                             R"("reply_to_trigger":false)"),
       "completed", std::nullopt},
      {"empty answer", testutil::ModelResult(""), "interrupted",
       "model returned no answer, artifact, or tool call"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::TurnWalkState w;
    ASSERT_NO_FATAL_FAILURE(
        Checkpoint(w, LocalMessage(*newUUID(), "Thanks."), "(nothing)", c.result));
    const int64_t messages = Count("messages");
    auto published = store().PublishConversationLocalReply(Bg(), w.journal, Now());
    ASSERT_TRUE(published.ok()) << published.status().message();
    EXPECT_TRUE(published->EventID.empty());
    EXPECT_EQ(Count("messages"), messages);
    EXPECT_EQ(TextCell("SELECT state FROM agent_runs WHERE id=?", {w.run}), c.state);
    if (c.error) {
      EXPECT_EQ(TextCell("SELECT error FROM agent_runs WHERE id=?", {w.run}), *c.error);
    }
    ASSERT_NO_FATAL_FAILURE(CompleteJob(w));
    base::Status settled = Settled(w.journal);
    EXPECT_TRUE(settled.ok()) << settled.message();
  }
}

TEST_F(ConversationReplies, LocalChatRefusesAReaction) {
  testutil::TurnWalkState w;
  ASSERT_NO_FATAL_FAILURE(Accept(w, LocalMessage(*newUUID(), "Nice!")));
  ASSERT_NO_FATAL_FAILURE(Start(w));
  ASSERT_NO_FATAL_FAILURE(Run(w, "(reaction)"));
  const std::string reaction = testutil::ModelResult(
      "", "\"terminal_control\":{\"kind\":\"react\",\"reaction\":\"\xF0\x9F\x91\x8D\"},"
          "\"reply_to_trigger\":false");
  auto refused = store().CheckpointReasoningConversationResult(Bg(), w.journal, reaction,
                                                               &w.completed, Now());
  EXPECT_TRUE(refused.status().Is(ErrPendingControl)) << refused.status().message();
  EXPECT_EQ(Count("run_representations"), 0);
  EXPECT_TRUE(TextCell("SELECT COALESCE(result_json,'') FROM accepted_operations WHERE id=?",
                       {w.operation})
                  .empty());
}

TEST_F(ConversationReplies, TelegramTurnQueuesOneDelivery) {
  // The bootstrap configuration with a Telegram account and the agent's display name.
  std::string config = testutil::BootstrapConfiguration();
  while (!config.empty() && config.back() == '\n') config.pop_back();
  config.insert(1, R"("accounts":{"tg":{"channel":"telegram","enabled":true}},)");
  const std::string addons = R"("main":{"addons":["web","calendar","web"],)";
  config.insert(config.find(addons) + addons.size(), R"("display_name":"Mira",)");
  ASSERT_NO_FATAL_FAILURE(UseConfiguration(config));
  testutil::TurnWalkState w;
  const MessageEnvelope m = TelegramMessage(*newUUID(), "What is on today?", "42");
  ASSERT_NO_FATAL_FAILURE(
      Checkpoint(w, m, "Nothing much.", testutil::ModelResult("Nothing much.")));
  // Nothing is recorded before publication.
  conversationReplyState before;
  base::Status reported = store().view(Bg(), [&](sqlcipher::Session& s) -> base::Status {
    QUORVEL_ASSIGN_OR_RETURN(before, conversationReplyOn(s, w.journal.Record, Now()));
    return base::Status();
  });
  ASSERT_TRUE(reported.ok()) << reported.message();
  EXPECT_FALSE(before.Published);

  auto published = store().PublishConversationLocalReply(Bg(), w.journal, Now());
  ASSERT_TRUE(published.ok()) << published.status().message();
  EXPECT_TRUE(published->MessageProjectionInserted);
  const std::string reply = m.TransportID + ":kelm-assistant";
  EXPECT_EQ(TextCell("SELECT sender_display FROM messages WHERE account_id='tg' AND "
                     "transport_id=?",
                     {reply}),
            "Mira");
  EXPECT_EQ(Count("jobs WHERE kind='delivery'"), 1);
  const std::string payload = TextCell("SELECT payload_json FROM jobs WHERE kind='delivery'");
  EXPECT_NE(payload.find(R"("kind":"send_text")"), std::string::npos) << payload;
  EXPECT_NE(payload.find(R"("reply_to":")" + m.TransportID + "\""), std::string::npos) << payload;
  EXPECT_EQ(TextCell("SELECT state FROM agent_runs WHERE id=?", {w.run}), "completed");

  auto again = store().PublishConversationLocalReply(Bg(), w.journal, Now());
  ASSERT_TRUE(again.ok()) << again.status().message();
  EXPECT_FALSE(again->MessageProjectionInserted);
  EXPECT_EQ(Count("jobs WHERE kind='delivery'"), 1);
  ASSERT_NO_FATAL_FAILURE(CompleteJob(w));
  base::Status settled = Settled(w.journal);
  EXPECT_TRUE(settled.ok()) << settled.message();

  // A delivery job under the reply's key that sends another text is not this reply.
  Exec("DELETE FROM messages WHERE transport_id=?", {reply});
  Exec("UPDATE jobs SET payload_json=replace(payload_json,'Nothing much.','Other.') "
       "WHERE kind='delivery'");
  EXPECT_TRUE(Settled(w.journal).Is(ErrDigest));
}

TEST(ProviderReplyTarget, RemovesSyntheticSuffixes) {
  const std::string u = "0f0e0d0c-0b0a-4908-8706-050403020100";
  const struct {
    std::string in, out;
  } cases[] = {
      {"42", "42"},
      {"42:continuation:" + u, "42"},
      {"42:continuation:" + u + ":task-continuation:" + u, "42"},
      {"42:social-continuation:" + u, "42"},
      {"42:transcript:0123456789abcdef", "42"},
      {"42:transcript:0123", "42:transcript:0123"},
      {"42:continuation:not-a-uuid", "42:continuation:not-a-uuid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(providerReplyTarget(c.in), c.out);
  }
}

}  // namespace
}  // namespace quorvel::corestore
