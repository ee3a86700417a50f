// Turn acceptance and message admission on the real encrypted database.
#include <gtest/gtest.h>

#include "storage/corestore/chat/bootstrap.h"
#include "storage/corestore/configuration_revisions.h"
#include "storage/corestore/testdata/turn_fixture.h"

namespace quorvel::corestore {
namespace {

using testutil::Bg;
using testutil::Now;

class TurnAcceptance : public testutil::TurnStoreTest {};

TEST_F(TurnAcceptance, LocalTextBecomesOneQueuedTurn) {
  const std::string run = *newUUID();
  const MessageEnvelope m = LocalMessage(run, "What is on today?");
  const ConversationTextEvent event = Event(m);
  const OperationAcceptance a = Acceptance(m);
  const DurableJob job = TurnJob(m);
  EXPECT_EQ(job.IdempotencyKey, "agent-turn:local:" + run);
  auto accepted = store().AcceptConversationTextTurn(Bg(), event, "live", true, a, job, "{}",
                                                     config(), Now());
  ASSERT_TRUE(accepted.ok()) << accepted.status().message();
  EXPECT_EQ(accepted->Write, (ConversationEventWrite{event.id, true, true, false}));
  ASSERT_TRUE(accepted->Operation.has_value());
  const AcceptedOperation& op = *accepted->Operation;
  EXPECT_EQ(op.ID, a.ID);
  EXPECT_EQ(op.State, "queued");
  EXPECT_EQ(op.LaneSequence, 1u);
  EXPECT_EQ(op.Generation, 0u);
  EXPECT_EQ(op.SourceTransportID, run);
  EXPECT_EQ(op.JobID, job.ID);
  EXPECT_EQ(op.ConfigRevision, config().ID);

  for (const char* table : {"messages", "conversation_events", "conversation_event_content_parts",
                            "accepted_operations", "jobs", "conversation_lanes"}) {
    EXPECT_EQ(Count(table), 1) << table;
  }
  EXPECT_EQ(TextCell("SELECT part_type FROM conversation_event_content_parts WHERE ordinal=0"),
            "text");
  EXPECT_EQ(TextCell("SELECT chat_title FROM messages"), "Quorvel terminal");
  EXPECT_EQ(TextCell("SELECT source FROM messages"), "live");
  EXPECT_EQ(IntCell("SELECT next_sequence FROM conversation_lanes"), 2);
  EXPECT_EQ(JobState(job.ID), "queued");
  JobOrigin want;
  want.AgentID = "main";
  want.RunID = run;
  want.AccountID = "local";
  want.ChatID = "tui:s1";
  want.OperationID = a.ID;
  want.OwnsOperation = true;
  want.LaneSequence = 1;
  want.Generation = 0;
  EXPECT_EQ(TextCell("SELECT origin_json FROM jobs"), *want.SourceJSON());
  EXPECT_EQ(TextCell("SELECT frozen_context_json FROM accepted_operations"), "{}");
  base::Status verified = store().view(Bg(), [&](sqlcipher::Session& s) {
    return canonicalTranscriptVersionOn(s, event.id, "local", "tui:s1", std::nullopt, nullptr)
        .status();
  });
  EXPECT_TRUE(verified.ok()) << verified.message();

  auto next = AcceptTurn(LocalMessage(*newUUID(), "And tomorrow?"));
  ASSERT_TRUE(next.ok()) << next.status().message();
  EXPECT_EQ(next->Operation->LaneSequence, 2u);
  EXPECT_EQ(IntCell("SELECT next_sequence FROM conversation_lanes"), 3);
}

TEST_F(TurnAcceptance, ALocalChatSessionShowsTheTurnSubmittedAndQueued) {
  const std::string session = *newUUID();
  ASSERT_TRUE(store().CreateLocalChatSession(Bg(), session, "main", Now()).ok());
  auto events = [&](const std::string& kind) {
    return IntCell("SELECT COUNT(*) FROM runtime_events WHERE kind=?", {kind});
  };
  MessageEnvelope m = LocalMessage(*newUUID(), "hello");
  m.ChatID = "tui:" + session;
  // A refusal leaves no surface event behind.
  Configuration stale = config();
  stale.JSON += " ";
  EXPECT_TRUE(store()
                  .AcceptConversationTextTurn(Bg(), Event(m), "live", true, Acceptance(m),
                                              TurnJob(m), "{}", stale, Now())
                  .status()
                  .Is(ErrConfigurationConflict));
  EXPECT_EQ(events("run.submitted"), 0);
  auto accepted = AcceptTurn(m);
  ASSERT_TRUE(accepted.ok()) << accepted.status().message();
  EXPECT_EQ(events("run.submitted"), 1);
  EXPECT_EQ(events("run.queued"), 1);
  // A Telegram chat has no run surface.
  ASSERT_TRUE(AcceptTurn(TelegramMessage("1", "hi")).ok());
  EXPECT_EQ(events("run.queued"), 1);
}

TEST_F(TurnAcceptance, RedeliveryAcceptsNothingAgain) {
  const MessageEnvelope m = TelegramMessage("1001", "hello");
  const ConversationTextEvent event = Event(m);
  ASSERT_TRUE(AcceptTurn(m).ok());
  // Delivered again, observed later, with its own new acceptance and job.
  auto again = store().AcceptConversationTextTurn(Bg(), Event(m, testutil::At(30)), "live", true,
                                                  Acceptance(m), TurnJob(m), "{}", config(),
                                                  testutil::At(30));
  ASSERT_TRUE(again.ok()) << again.status().message();
  EXPECT_EQ(again->Write, (ConversationEventWrite{event.id, false, false, false}));
  EXPECT_FALSE(again->Operation.has_value());
  EXPECT_EQ(Count("jobs"), 1);
  EXPECT_EQ(Count("accepted_operations"), 1);
  EXPECT_EQ(IntCell("SELECT next_sequence FROM conversation_lanes"), 2);

  // The same identity with another text is another message under a taken identity.
  const std::string before = testutil::Fingerprint(path());
  auto conflict = AcceptTurn(TelegramMessage("1001", "hello!"));
  EXPECT_TRUE(conflict.status().Is(ErrConversationEvent)) << conflict.status().message();
  EXPECT_EQ(testutil::Fingerprint(path()), before);
}

TEST_F(TurnAcceptance, MessageStoredFirstGetsItsOperationLater) {
  const MessageEnvelope m = TelegramMessage("7", "/stop please");
  auto ingested = store().IngestConversationText(Bg(), Event(m), "live", true, Now());
  ASSERT_TRUE(ingested.ok());
  auto accepted = AcceptTurn(m);
  ASSERT_TRUE(accepted.ok()) << accepted.status().message();
  EXPECT_FALSE(accepted->Write.EventInserted);
  EXPECT_FALSE(accepted->Write.MessageProjectionInserted);
  EXPECT_TRUE(accepted->Operation.has_value());
}

TEST_F(TurnAcceptance, ConfigurationChangedBeforeCommitWritesNothing) {
  const MessageEnvelope m = TelegramMessage("1", "hello");
  Configuration stale = config();
  stale.SHA256[0] = stale.SHA256[0] == 'a' ? 'b' : 'a';
  const std::string before = testutil::Fingerprint(path());
  auto refused = store().AcceptConversationTextTurn(Bg(), Event(m), "live", true, Acceptance(m),
                                                    TurnJob(m), "{}", stale, Now());
  EXPECT_TRUE(refused.status().Is(ErrConfigurationConflict)) << refused.status().message();
  EXPECT_EQ(testutil::Fingerprint(path()), before);
  EXPECT_EQ(Count("messages"), 0);
}

TEST_F(TurnAcceptance, TakenJobKeyStoresNoMessage) {
  const MessageEnvelope first = TelegramMessage("1", "one");
  ASSERT_TRUE(AcceptTurn(first).ok());
  const MessageEnvelope second = TelegramMessage("2", "two");
  DurableJob job = TurnJob(second);
  job.IdempotencyKey = "agent-turn:tg:1";
  auto refused = store().AcceptConversationTextTurn(Bg(), Event(second), "live", true,
                                                    Acceptance(second), job, "{}", config(),
                                                    Now());
  EXPECT_FALSE(refused.ok());
  EXPECT_EQ(Count("messages"), 1);
  EXPECT_EQ(Count("conversation_events"), 1);
  EXPECT_EQ(IntCell("SELECT next_sequence FROM conversation_lanes"), 2);
}

TEST_F(TurnAcceptance, RefusalsBeforeTheTransaction) {
  const MessageEnvelope m = TelegramMessage("1", "hello");
  struct Request {
    ConversationTextEvent event;
    OperationAcceptance acceptance;
    DurableJob job;
    std::string frozen = "{}";
    std::string source = "live";
    bool eligible = true;
    std::optional<std::string> target;
    std::optional<std::string> live;
    base::Time now = Now();
    std::vector<ContinuationBatch> batches;
  };
  const std::string run = *newUUID();
  const struct {
    const char* name;
    std::function<void(Request&)> change;
    const base::Sentinel& want;
  } kCases[] = {
      {"unprepared event", [](Request& r) { r.event.prepared = false; }, ErrData},
      {"operation kind", [](Request& r) { r.acceptance.Kind = "command"; }, ErrData},
      {"steering without target", [](Request& r) { r.acceptance.Kind = "agent_steer"; }, ErrData},
      {"live target on a turn", [&](Request& r) { r.live = run; }, ErrData},
      {"both targets",
       [&](Request& r) {
         r.acceptance.Kind = r.job.Kind = "agent_steer";
         r.live = run;
         r.target = "";
       },
       ErrData},
      {"no agent", [](Request& r) { r.acceptance.AgentID.reset(); }, ErrData},
      {"no configuration revision", [](Request& r) { r.acceptance.ConfigRevision.reset(); },
       ErrData},
      {"another configuration revision", [](Request& r) { ++*r.acceptance.ConfigRevision; },
       ErrData},
      {"source revision beyond 2^63-1",
       [](Request& r) { r.acceptance.SourceRevision = 9223372036854775808ULL; }, ErrData},
      {"upper-case operation id",
       [](Request& r) {
         for (char& c : r.acceptance.ID) c = static_cast<char>(std::toupper(c));
       },
       ErrData},
      {"principal not JSON", [](Request& r) { r.acceptance.PrincipalJSON = "{"; }, ErrData},
      {"job of another kind", [](Request& r) { r.job.Kind = "agent_steer"; }, ErrData},
      {"transcription with a turn job", [](Request& r) { r.acceptance.Kind = "transcription"; },
       ErrData},
      {"transcription from a transcript",
       [](Request& r) {
         r.acceptance.Kind = "transcription";
         r.job.Kind = "transcribe";
         r.source = "transcript";
       },
       ErrData},
      {"invalid job", [](Request& r) { r.job.State = "waiting"; }, ErrData},
      {"empty frozen context", [](Request& r) { r.frozen = ""; }, ErrData},
      {"frozen context not JSON", [](Request& r) { r.frozen = "{"; }, ErrData},
      {"time in year 10000", [](Request& r) { r.now = base::Time::FromUnix(253402300800); },
       ErrData},
      {"two batches", [](Request& r) { r.batches.resize(2); }, ErrData},
      {"continuation with an eligible message",
       [](Request& r) {
         r.batches.resize(1);
         r.job.Kind = "conversation_continuation";
         r.source = "conversation_continuation";
       },
       ErrData},
      {"continuation batch",
       [](Request& r) {
         r.batches.resize(1);
         r.job.Kind = "conversation_continuation";
         r.source = "conversation_continuation";
         r.eligible = false;
       },
       ErrPendingControl},
      {"sentinel request",
       [](Request& r) { r.event = *r.event.WithSentinel(R"({"context_id":"c"})"); },
       ErrPendingControl},
  };
  const std::string before = testutil::Fingerprint(path());
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Request r;
    r.event = Event(m);
    r.acceptance = Acceptance(m);
    r.job = TurnJob(m);
    c.change(r);
    auto refused = store().acceptConversationTextTurn(Bg(), r.event, r.source, r.eligible,
                                                      r.acceptance, r.job, r.frozen, config(),
                                                      r.target, r.live, r.now, r.batches);
    EXPECT_TRUE(refused.status().Is(c.want)) << refused.status().message();
  }
  // Targets that are not non-nil lower-case UUIDs.
  const ConversationTextEvent e = Event(m);
  for (const std::string& bad : {std::string(""), std::string("00000000-0000-0000-0000-000000000000"),
                                 std::string("ABCDEF00-0000-4000-8000-000000000000")}) {
    SCOPED_TRACE(bad);
    EXPECT_TRUE(store()
                    .AcceptConversationTextCorrection(Bg(), e, "live", true, Acceptance(m),
                                                      TurnJob(m), "{}", config(), bad, Now())
                    .status()
                    .Is(ErrPausedRunChanged));
    EXPECT_TRUE(store()
                    .AcceptConversationTextSteer(Bg(), e, "live", true, Acceptance(m, "agent_steer"),
                                                 TurnJob(m, "agent_steer"), "{}", config(), bad,
                                                 Now())
                    .status()
                    .Is(ErrLiveInput));
  }
  EXPECT_EQ(testutil::Fingerprint(path()), before);
}

TEST_F(TurnAcceptance, SteeringNeedsARunningRunOfTheChatAndAgent) {
  auto first = AcceptTurn(TelegramMessage("1", "start"));
  ASSERT_TRUE(first.ok());
  ASSERT_TRUE(Lease("agent_turn").has_value());  // the turn's operation is running now
  const std::string run = *newUUID();
  auto add_run = [&](const std::string& id, const std::string& state, const std::string& chat,
                     const std::string& agent) {
    Exec("INSERT INTO agent_runs(id,account_id,chat_id,agent_id,state,operation_id,started_at) "
         "VALUES(?,'tg',?,?,?,?,?)",
         {id, chat, agent, state, first->Operation->ID, stamp(Now())});
  };
  add_run(run, "running", "42", "main");
  const std::string finished = *newUUID();
  add_run(finished, "completed", "42", "main");
  const std::string other_agent = *newUUID();
  add_run(other_agent, "running", "42", "helper");
  const std::string other_chat = *newUUID();
  add_run(other_chat, "running", "43", "main");

  const MessageEnvelope steer = TelegramMessage("2", "also check the weather");
  auto accept_steer = [&](const std::string& target) {
    return store().AcceptConversationTextSteer(Bg(), Event(steer), "live", true,
                                               Acceptance(steer, "agent_steer"),
                                               TurnJob(steer, "agent_steer"), "{}", config(),
                                               target, Now());
  };
  for (const std::string& target : {finished, other_agent, other_chat, *newUUID()}) {
    SCOPED_TRACE(target);
    EXPECT_TRUE(accept_steer(target).status().Is(ErrLiveInput));
  }
  EXPECT_EQ(Count("messages"), 1);
  auto accepted = accept_steer(run);
  ASSERT_TRUE(accepted.ok()) << accepted.status().message();
  EXPECT_EQ(accepted->Operation->Kind, "agent_steer");
  EXPECT_EQ(accepted->Operation->LaneSequence, 2u);
}

TEST_F(TurnAcceptance, OneOperationPerMessageAndKind) {
  const MessageEnvelope m = TelegramMessage("5", "voice note text");
  OperationAcceptance transcription = Acceptance(m, "transcription");
  DurableJob transcribe = TurnJob(m);
  transcribe.Kind = "transcribe";
  transcribe.IdempotencyKey = "transcribe:tg:5";
  auto first = store().AcceptConversationTextTurn(Bg(), Event(m), "live", true, transcription,
                                                  transcribe, "{}", config(), Now());
  ASSERT_TRUE(first.ok()) << first.status().message();
  ASSERT_TRUE(first->Operation.has_value());
  auto turn = AcceptTurn(m);
  ASSERT_TRUE(turn.ok()) << turn.status().message();
  ASSERT_TRUE(turn->Operation.has_value());
  EXPECT_EQ(turn->Operation->LaneSequence, 2u);
}

TEST_F(TurnAcceptance, CancelledRequestRootAndMutedEventWriteNothing) {
  auto root = AcceptTurn(TelegramMessage("1", "first"));
  ASSERT_TRUE(root.ok());
  ASSERT_TRUE(store().CancelJob(Bg(), *root->Operation->JobID, Now()).ok());
  const MessageEnvelope m = TelegramMessage("2", "continue that");
  OperationAcceptance a = Acceptance(m);
  a.PrincipalJSON = R"({"request_root_operation_id":")" + root->Operation->ID + R"("})";
  const std::string before = testutil::Fingerprint(path());
  auto refused = store().AcceptConversationTextTurn(Bg(), Event(m), "live", true, a, TurnJob(m),
                                                    "{}", config(), Now());
  EXPECT_TRUE(refused.status().Is(ErrData)) << refused.status().message();
  EXPECT_EQ(testutil::Fingerprint(path()), before);

  const MessageEnvelope muted = TelegramMessage("9", "hi all", "g1");
  Exec("INSERT INTO muted_message_exclusions(platform,account_id,group_id,transport_id,"
       "excluded_at) VALUES('telegram','tg','g1','9',1)");
  auto aborted = AcceptTurn(muted);
  EXPECT_TRUE(aborted.status().Is(errEventMuted)) << aborted.status().message();
  EXPECT_EQ(aborted.status().message(), "event permanently excluded by participant mute");
  EXPECT_EQ(IntCell("SELECT COUNT(*) FROM messages WHERE chat_id='g1'"), 0);
}

TEST_F(TurnAcceptance, MessageOperations) {
  const MessageEnvelope m = TelegramMessage("1", "/status");
  OperationAcceptance a = Acceptance(m, "command");
  DurableJob job = NewJob("platform_command", R"({"run_id":null})", std::string("command:tg:1"));
  auto accepted = store().AcceptMessageOperation(Bg(), m, "live", true, a, job, std::nullopt,
                                                 Now());
  ASSERT_TRUE(accepted.ok()) << accepted.status().message();
  EXPECT_TRUE(accepted->first);
  ASSERT_TRUE(accepted->second.has_value());
  EXPECT_EQ(accepted->second->LaneSequence, 1u);
  EXPECT_EQ(TextCell("SELECT json_extract(origin_json,'$.operation_id') FROM jobs"), a.ID);
  EXPECT_EQ(IntCell("SELECT json_extract(origin_json,'$.owns_operation') FROM jobs"), 1);
  EXPECT_EQ(TextCell("SELECT frozen_context_json FROM accepted_operations"), "<null>");

  // Stored earlier: no operation, no lane position.
  auto again = store().AcceptMessageOperation(Bg(), m, "live", true, Acceptance(m, "command"),
                                              NewJob("platform_command"), std::nullopt, Now());
  ASSERT_TRUE(again.ok());
  EXPECT_FALSE(again->first);
  EXPECT_FALSE(again->second.has_value());
  EXPECT_EQ(IntCell("SELECT next_sequence FROM conversation_lanes"), 2);

  // A text turn next in the chat takes the next position.
  auto turn = AcceptTurn(TelegramMessage("2", "hello"));
  ASSERT_TRUE(turn.ok());
  EXPECT_EQ(turn->Operation->LaneSequence, 2u);

  const MessageEnvelope other = TelegramMessage("3", "/help");
  EXPECT_TRUE(store()
                  .AcceptMessageOperation(Bg(), other, "live", true,
                                          Acceptance(other, "participation_turn"),
                                          NewJob("participation_turn"), std::nullopt, Now())
                  .status()
                  .Is(ErrData));
  EXPECT_TRUE(store()
                  .AcceptMessageOperation(Bg(), other, "live", true, Acceptance(other, "command"),
                                          std::nullopt, std::nullopt, Now())
                  .status()
                  .Is(ErrData));
  DurableJob taken = NewJob("platform_command", "{}", std::string("command:tg:1"));
  auto refused = store().AcceptMessageOperation(Bg(), other, "live", true,
                                                Acceptance(other, "command"), taken,
                                                std::nullopt, Now());
  EXPECT_TRUE(refused.status().Is(ErrData)) << refused.status().message();
  EXPECT_EQ(IntCell("SELECT COUNT(*) FROM messages WHERE transport_id='3'"), 0);
  EXPECT_EQ(IntCell("SELECT next_sequence FROM conversation_lanes"), 3);
}

}  // namespace
}  // namespace quorvel::corestore
