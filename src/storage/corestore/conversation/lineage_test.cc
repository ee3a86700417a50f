// Retry correction lineage on the real encrypted database: paused turns replaced by a newer
// message of the same person, and the lineage reads.
#include "storage/corestore/conversation/lineage.h"

#include <gtest/gtest.h>

#include "storage/corestore/conversation/run_subject.h"

#include "storage/corestore/testdata/turn_fixture.h"

namespace quorvel::corestore {
namespace {

const base::Sentinel kUndo("undo the change");

using testutil::At;
using testutil::Bg;
using testutil::Now;

std::string Failure(const std::string& code, const std::string& reason,
                    const std::string& retry = "automatic", const std::string& effect = "none") {
  return R"({"provider_failure":null,"schema_version":1,"code":")" + code +
         R"(","phase":"reasoning","safe_reason":")" + reason + R"(","retry_disposition":")" +
         retry + R"(","effect_status":")" + effect + R"(","recorded_at":"2025-03-04T05:06:07Z"})";
}

const std::string kUnavailable = "The reasoning provider is temporarily unavailable.";

TEST(AutomaticFailure, OnlyAutomaticRetriesWithoutEffect) {
  const struct {
    const char* name;
    std::string json;
    bool automatic;
  } kCases[] = {
      {"provider unavailable", Failure("provider_unavailable", kUnavailable), true},
      {"cancelled with its reason", Failure("cancelled", "The request was cancelled."), true},
      {"effect unknown", Failure("provider_unavailable", kUnavailable, "automatic", "unknown"),
       false},
      {"caller action", Failure("provider_unavailable", kUnavailable, "caller_action"), false},
      {"another code's reason",
       Failure("provider_unavailable", "The reasoning runtime is unavailable."), false},
      {"reason with a trailing blank", Failure("provider_unavailable", kUnavailable + " "),
       false},
      {"schema version 2",
       R"({"schema_version":2,"code":"provider_unavailable","phase":"reasoning",)"
       R"("safe_reason":")" + kUnavailable +
           R"(","retry_disposition":"automatic","effect_status":"none",)"
           R"("recorded_at":"2025-03-04T05:06:07Z"})",
       false},
      {"unknown member",
       Failure("provider_unavailable", kUnavailable).substr(0, 1) + R"("x":1,)" +
           Failure("provider_unavailable", kUnavailable).substr(1),
       false},
      {"not JSON", "{", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(automaticFailure(c.json), c.automatic);
  }
}

class Correction : public testutil::TurnStoreTest {
 protected:
  // Accepts `m` as a turn, runs it once and fails its run with `failure`, then puts its job
  // back to wait for a retry at `At(600)`. Returns the paused operation.
  AcceptedOperation Paused(const MessageEnvelope& m, const std::string& failure) {
    auto accepted = AcceptTurn(m);
    EXPECT_TRUE(accepted.ok()) << accepted.status().message();
    if (!accepted.ok()) return AcceptedOperation();
    const AcceptedOperation op = *accepted->Operation;
    std::optional<DurableJob> leased = Lease("agent_turn");
    EXPECT_TRUE(leased.has_value());
    if (!leased) return op;
    Exec("INSERT INTO agent_runs(id,account_id,chat_id,agent_id,state,operation_id,started_at,"
         "completed_at,failure_json) VALUES(?,?,?,'main','failed',?,?,?,?)",
         {*newUUID(), m.AccountID, m.ChatID, op.ID, stamp(Now()), stamp(Now()), failure});
    auto failed = store().FailJob(Bg(), leased->ID, "lane", *leased->LeaseToken, At(600),
                                  "provider unavailable", std::nullopt, Now());
    EXPECT_TRUE(failed.ok() && *failed);
    EXPECT_EQ(JobState(leased->ID), "queued");
    return op;
  }

  base::Result<ConversationTurnAcceptance> Correct(const MessageEnvelope& m,
                                                   std::optional<std::string> target = {}) {
    if (target) {
      return store().AcceptConversationTextCorrection(Bg(), Event(m), "live", true,
                                                      Acceptance(m), TurnJob(m), "{}", config(),
                                                      *target, Now());
    }
    return store().AcceptConversationTextImplicitCorrection(Bg(), Event(m), "live", true,
                                                            Acceptance(m), TurnJob(m), "{}",
                                                            config(), Now());
  }

  // A turn paused for a retry and the turn that corrected it.
  std::pair<AcceptedOperation, AcceptedOperation> PausedAndCorrected() {
    AcceptedOperation paused =
        Paused(TelegramMessage("1", "one"), Failure("provider_unavailable", kUnavailable));
    auto corrected = Correct(TelegramMessage("2", "two"));
    EXPECT_TRUE(corrected.ok() && corrected->Operation) << corrected.status().message();
    if (!corrected.ok() || !corrected->Operation) return {paused, AcceptedOperation()};
    return {std::move(paused), *corrected->Operation};
  }
};

TEST_F(Correction, ANewerTextReplacesThePausedTurn) {
  const AcceptedOperation paused =
      Paused(TelegramMessage("1", "book a table"), Failure("provider_unavailable", kUnavailable));
  auto corrected = Correct(TelegramMessage("2", "for four people"));
  ASSERT_TRUE(corrected.ok()) << corrected.status().message();
  const AcceptedOperation& op = *corrected->Operation;

  EXPECT_EQ(JobState(*paused.JobID), "failed");
  EXPECT_EQ(TextCell("SELECT last_error FROM jobs WHERE id=?", {*paused.JobID}),
            "continued by a newer input");
  EXPECT_EQ(TextCell("SELECT state FROM accepted_operations WHERE id=?", {paused.ID}), "failed");
  EXPECT_EQ(TextCell("SELECT error FROM accepted_operations WHERE id=?", {paused.ID}),
            "continued by a newer input");
  EXPECT_EQ(TextCell("SELECT json_extract(principal_json,'$.retry_predecessor_operation_id') "
                     "FROM accepted_operations WHERE id=?",
                     {op.ID}),
            paused.ID);
  EXPECT_EQ(TextCell("SELECT json_extract(principal_json,'$.request_root_operation_id') "
                     "FROM accepted_operations WHERE id=?",
                     {op.ID}),
            paused.ID);
  // The principal stays canonical stored JSON.
  EXPECT_EQ(CanonicalStoredJSON(op.PrincipalJSON), op.PrincipalJSON);
  // Not due before the paused retry.
  EXPECT_EQ(TextCell("SELECT available_at FROM jobs WHERE id=?", {*op.JobID}), stamp(At(600)));

  auto inputs = store().RetryCorrectionInputs(Bg(), op.ID);
  ASSERT_TRUE(inputs.ok()) << inputs.status().message();
  ASSERT_EQ(inputs->size(), 1u);
  const RetryCorrectionSource& source = inputs->front();
  EXPECT_EQ(source.Input.OperationID, paused.ID);
  EXPECT_EQ(source.Input.JobID, *paused.JobID);
  EXPECT_EQ(source.Input.TransportID, "1");
  EXPECT_EQ(source.Input.EventID, *stableTextEventID("telegram", "tg", "42", "1"));
  EXPECT_EQ(source.Input.Text, "book a table");
  EXPECT_FALSE(source.Input.Truncated);
  EXPECT_EQ(source.Message.Text, "book a table");
  EXPECT_EQ(source.Operation.State, "failed");
  EXPECT_TRUE(store().ValidateRetryCorrectionPredecessor(Bg(), paused.ID).ok());

  // The first turn of a request is no correction.
  auto none = store().RetryCorrectionInputs(Bg(), paused.ID);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
}

TEST_F(Correction, AnUnattemptedCorrectionIsReplacedInTurnAndTheChainGrows) {
  const AcceptedOperation paused =
      Paused(TelegramMessage("1", "one"), Failure("provider_unavailable", kUnavailable));
  auto second = Correct(TelegramMessage("2", "two"));
  ASSERT_TRUE(second.ok());
  // The correction waits unattempted; a third message replaces it without a failure check.
  auto third = Correct(TelegramMessage("3", "three"), second->Operation->ID);
  ASSERT_TRUE(third.ok()) << third.status().message();
  EXPECT_EQ(TextCell("SELECT json_extract(principal_json,'$.request_root_operation_id') "
                     "FROM accepted_operations WHERE id=?",
                     {third->Operation->ID}),
            paused.ID);
  auto inputs = store().RetryCorrectionInputs(Bg(), third->Operation->ID);
  ASSERT_TRUE(inputs.ok()) << inputs.status().message();
  ASSERT_EQ(inputs->size(), 2u);
  EXPECT_EQ((*inputs)[0].Input.Text, "one");  // oldest first
  EXPECT_EQ((*inputs)[1].Input.Text, "two");
}

TEST_F(Correction, IneligibleTurnsAreLeftAlone) {
  // Failures that are not retried by themselves, and a message the account itself sent.
  const struct {
    const char* name;
    std::string failure;
    bool from_me;
  } kCases[] = {
      {"effect unknown", Failure("provider_unavailable", kUnavailable, "automatic", "unknown"),
       false},
      {"another safe reason", Failure("provider_unavailable", "temporarily unavailable"), false},
      {"sent by the account", Failure("provider_unavailable", kUnavailable), true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string chat = std::string("chat ") + c.name;
    const AcceptedOperation paused = Paused(TelegramMessage(chat + "/1", "first", chat), c.failure);
    MessageEnvelope next = TelegramMessage("2", "second", chat);
    next.FromMe = c.from_me;
    next.TransportID = chat + "/2";
    auto implicit = Correct(next);
    ASSERT_TRUE(implicit.ok()) << implicit.status().message();
    ASSERT_TRUE(implicit->Operation.has_value());  // an ordinary new turn
    EXPECT_EQ(TextCell("SELECT state FROM accepted_operations WHERE id=?", {paused.ID}), "queued");
    EXPECT_EQ(TextCell("SELECT json_extract(principal_json,'$.retry_predecessor_operation_id') "
                       "FROM accepted_operations WHERE id=?",
                       {implicit->Operation->ID}),
              "<null>");
  }

  // A turn that never ran is waiting for its first attempt, not for a retry.
  auto waiting = AcceptTurn(TelegramMessage("w-1", "first", "waiting"));
  ASSERT_TRUE(waiting.ok());
  auto next = Correct(TelegramMessage("w-2", "second", "waiting"));
  ASSERT_TRUE(next.ok() && next->Operation.has_value());
  EXPECT_EQ(TextCell("SELECT state FROM accepted_operations WHERE id=?",
                     {waiting->Operation->ID}),
            "queued");

  // Messages that media events and other constructors build: never a correction.
  const AcceptedOperation paused =
      Paused(TelegramMessage("m-1", "first", "media"), Failure("provider_unavailable",
                                                               kUnavailable));
  MessageEnvelope with_media = TelegramMessage("m-2", "caption", "media");
  with_media.Media.emplace();
  with_media.Media->Kind = "image";
  MessageEnvelope blank = TelegramMessage("m-3", " \n", "media");
  for (const MessageEnvelope* m : {&with_media, &blank}) {
    OperationAcceptance a = Acceptance(*m);
    DurableJob job = TurnJob(TelegramMessage(m->TransportID, "x", "media"));
    base::Status s = store().view(Bg(), [&](sqlcipher::Session& session) {
      return replacePausedOn(session, *m, &a, &job, 0, paused.ID, Now());
    });
    EXPECT_TRUE(s.Is(errPausedIneligible)) << s.message();
  }
}

TEST_F(Correction, ExplicitTargetsMustBeTheEligiblePausedTurn) {
  const AcceptedOperation paused =
      Paused(TelegramMessage("1", "one"), Failure("provider_unavailable", kUnavailable));
  const std::string before = testutil::Fingerprint(path());
  auto unknown = Correct(TelegramMessage("2", "two"), *newUUID());
  EXPECT_TRUE(unknown.status().Is(errPausedIneligible)) << unknown.status().message();
  EXPECT_TRUE(unknown.status().Is(ErrPausedRunChanged));
  EXPECT_EQ(unknown.status().message(),
            "the selected paused turn is no longer eligible for correction: no eligible "
            "sleeping retry");

  // Another person's message, or one acting under another origin, corrects nothing.
  MessageEnvelope stranger = TelegramMessage("3", "me too");
  OperationAcceptance a = Acceptance(stranger);
  a.PrincipalJSON = R"({"channel":"telegram","delegation_chain":[],"origin":"interactive",)"
                    R"("owner_id":"+1555","role":"member","sender_id":"+1777"})";
  EXPECT_TRUE(store()
                  .AcceptConversationTextCorrection(Bg(), Event(stranger), "live", true, a,
                                                    TurnJob(stranger), "{}", config(), paused.ID,
                                                    Now())
                  .status()
                  .Is(errPausedIneligible));
  for (const char* principal :
       {R"({"delegation_chain":[],"origin":"background","sender_id":"+1555"})",
        R"({"origin":"interactive","sender_id":"+1555"})",
        R"({"delegation_chain":null,"origin":"interactive","sender_id":"+1555"})",
        R"({"delegation_chain":["x"],"origin":"interactive","sender_id":"+1555"})"}) {
    SCOPED_TRACE(principal);
    a.PrincipalJSON = principal;
    EXPECT_TRUE(store()
                    .AcceptConversationTextCorrection(Bg(), Event(stranger), "live", true, a,
                                                      TurnJob(stranger), "{}", config(),
                                                      paused.ID, Now())
                    .status()
                    .Is(errPausedIneligible));
  }
  EXPECT_EQ(testutil::Fingerprint(path()), before);

  // Leased again by the job engine, the turn runs and is no longer paused.
  ASSERT_TRUE(Lease("agent_turn", "lane", At(600)).has_value());
  EXPECT_TRUE(Correct(TelegramMessage("4", "four"), paused.ID).status().Is(errPausedIneligible));
}

TEST_F(Correction, LineageRules) {
  const auto turns = PausedAndCorrected();
  const AcceptedOperation& paused = turns.first;
  const AcceptedOperation& corrected = turns.second;
  const std::string id = corrected.ID;
  auto sources = [&]() -> base::Result<std::vector<AcceptedOperation>> {
    std::vector<AcceptedOperation> out;
    QUORVEL_RETURN_IF_ERROR(store().view(Bg(), [&](sqlcipher::Session& s) -> base::Status {
      QUORVEL_ASSIGN_OR_RETURN(out, retryCorrectionSourcesOn(s, id));
      return base::Status();
    }));
    return out;
  };
  ASSERT_EQ(sources()->size(), 1u);

  const struct {
    const char* name;
    std::string sql;
    std::vector<sqlcipher::Value> args;
    const base::Sentinel& want;
  } kCases[] = {
      {"upper-case predecessor",
       "UPDATE accepted_operations SET principal_json=json_set(principal_json,"
       "'$.retry_predecessor_operation_id',upper(?)) WHERE id=?",
       {paused.ID, id}, ErrData},
      {"predecessor not failed", "UPDATE accepted_operations SET state='queued' WHERE id=?",
       {paused.ID}, ErrData},
      {"predecessor behind in the lane",
       "UPDATE accepted_operations SET lane_sequence=99 WHERE id=?", {paused.ID}, ErrData},
      {"predecessor of another sender",
       "UPDATE accepted_operations SET principal_json=json_set(principal_json,'$.sender_id',"
       "'+1777') WHERE id=?",
       {paused.ID}, ErrData},
      {"conversation reset", "UPDATE conversation_lanes SET generation=1", {},
       ErrPausedRunChanged},
      {"turn cancelled", "UPDATE accepted_operations SET cancellation_requested=1 WHERE id=?",
       {id}, ErrPausedRunChanged},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(store()
                    .update(Bg(),
                            [&](sqlcipher::Session& s) -> base::Status {
                              QUORVEL_RETURN_IF_ERROR(s.Exec(c.sql, c.args).status());
                              base::Result<std::vector<AcceptedOperation>> got =
                                  retryCorrectionSourcesOn(s, id);
                              EXPECT_TRUE(got.status().Is(c.want)) << got.status().message();
                              return kUndo;
                            })
                    .Is(kUndo));
  }
  ASSERT_EQ(sources()->size(), 1u);
}

TEST_F(Correction, PredecessorTextIsTheEventsCurrentText) {
  const MessageEnvelope first = TelegramMessage("1", "book a table");
  const AcceptedOperation paused = Paused(first, Failure("provider_unavailable", kUnavailable));
  auto corrected = Correct(TelegramMessage("2", "at eight"));
  ASSERT_TRUE(corrected.ok());

  // The first message is edited: a second content version becomes current.
  const ConversationTextEvent edited = Event(TelegramMessage("1", "book a table outside"));
  Revise(edited, 2, "edited");
  auto inputs = store().RetryCorrectionInputs(Bg(), corrected->Operation->ID);
  ASSERT_TRUE(inputs.ok()) << inputs.status().message();
  ASSERT_EQ(inputs->size(), 1u);
  EXPECT_EQ((*inputs)[0].Input.Text, "book a table outside");
  EXPECT_EQ((*inputs)[0].Input.ContentDigest,
            TextCell("SELECT content_digest FROM conversation_events WHERE event_id=?",
                     {edited.id}));

  Revise(Event(TelegramMessage("1", "book a table outside")), 3, "revoked");
  EXPECT_TRUE(store()
                  .RetryCorrectionInputs(Bg(), corrected->Operation->ID)
                  .status()
                  .Is(ErrConversationEvent));
}

TEST_F(Correction, TheLeaseOfACorrectionNeedsASoundLineage) {
  const auto turns = PausedAndCorrected();
  const AcceptedOperation& paused = turns.first;
  const AcceptedOperation& corrected = turns.second;
  const std::string id = corrected.ID;
  // Due at the paused retry's time, the correction is leased then.
  std::optional<DurableJob> lease = Lease("agent_turn", "lane", At(600));
  ASSERT_TRUE(lease.has_value());
  ASSERT_EQ(lease->ID, *corrected.JobID);
  auto check = [&]() {
    return store().view(Bg(), [&](sqlcipher::Session& s) {
      return validateInteractiveLeaseOn(s, *lease, config().ID, At(601), false, "agent_turn")
          .status();
    });
  };
  EXPECT_TRUE(check().ok()) << check().message();
  EXPECT_TRUE(store().ConversationTurnLineage(Bg(), id).ok());
  EXPECT_TRUE(store().ConversationTurnLineage(Bg(), paused.ID).ok());  // its own root

  const struct {
    const char* name;
    std::string sql;
    std::vector<sqlcipher::Value> args;
  } kBroken[] = {
      {"predecessor not failed", "UPDATE accepted_operations SET state='queued' WHERE id=?",
       {paused.ID}},
      {"upper-case predecessor",
       "UPDATE accepted_operations SET principal_json=json_set(principal_json,"
       "'$.retry_predecessor_operation_id',upper(?)) WHERE id=?",
       {paused.ID, id}},
      {"predecessor later in the lane",
       "UPDATE accepted_operations SET lane_sequence=99 WHERE id=?", {paused.ID}},
  };
  for (const auto& c : kBroken) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(store()
                    .update(Bg(),
                            [&](sqlcipher::Session& s) -> base::Status {
                              QUORVEL_RETURN_IF_ERROR(s.Exec(c.sql, c.args).status());
                              auto lease_check = validateInteractiveLeaseOn(
                                  s, *lease, config().ID, At(601), false, "agent_turn");
                              EXPECT_TRUE(lease_check.status().Is(ErrRunJournal))
                                  << lease_check.status().message();
                              EXPECT_FALSE(conversationTurnLineageOn(s, id).ok());
                              return kUndo;
                            })
                    .Is(kUndo));
  }
  EXPECT_TRUE(check().ok());
  // A turn that claims a predecessor but no chain reaches it back to the root.
  EXPECT_TRUE(store().ConversationTurnLineage(Bg(), *newUUID()).Is(ErrRunJournal));
}

TEST_F(Correction, RecoveryIsRequiredWhileAConversationJobRuns) {
  EXPECT_FALSE(*store().ConversationRecoveryRequired(Bg()));
  auto turn = AcceptTurn(TelegramMessage("1", "one"));
  ASSERT_TRUE(turn.ok());
  EXPECT_FALSE(*store().ConversationRecoveryRequired(Bg()));  // queued
  ASSERT_TRUE(Lease("agent_turn").has_value());
  EXPECT_TRUE(*store().ConversationRecoveryRequired(Bg()));
  Exec("UPDATE jobs SET state='interrupted'");
  EXPECT_TRUE(*store().ConversationRecoveryRequired(Bg()));
}

}  // namespace
}  // namespace quorvel::corestore
