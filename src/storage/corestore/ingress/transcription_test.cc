// Transcription jobs and transcripts on a real encrypted store.
#include "storage/corestore/ingress/transcription.h"

#include <gtest/gtest.h>

#include "storage/corestore/errors.h"
#include "storage/corestore/store.h"
#include "storage/corestore/testdata/turn_fixture.h"
#include "storage/corestore/timestamps.h"

namespace quorvel::corestore {
namespace {

using testutil::Bg;
using testutil::Now;

// The voice note `id` of "Ann" in group chat `chat` of account "tg".
MessageEnvelope Voice(const std::string& id = "v1", const std::string& chat = "42") {
  MessageEnvelope m;
  m.AccountID = "tg";
  m.TransportID = id;
  m.ChatID = chat;
  m.ChatKind = "group";
  m.SenderID = "+1555";
  m.SenderDisplay = "Ann";
  m.Timestamp = Now();
  m.Media = MediaAttachment{"voice", "audio/ogg", "file-" + id, std::nullopt, 2048, {}};
  return m;
}

// A text message quoting the voice note "v1" of its chat.
MessageEnvelope Quoting(const std::string& id, const std::string& chat = "42") {
  MessageEnvelope m = Voice(id, chat);
  m.Media.reset();
  m.Text = "what does it say?";
  m.ReplyToTransportID = "v1";
  return m;
}

TEST(NewTranscriptionJob, WritesThePayloadInKeyOrder) {
  auto job = NewTranscriptionJob(Voice(), Voice(), "audio/ogg", "main", true);
  ASSERT_TRUE(job.ok()) << job.status().message();
  EXPECT_EQ(job->PayloadJSON,
            R"({"account_id":"tg","agent_id":"main","caption":null,"chat_id":"42",)"
            R"("chat_kind":"group","fallback_transport_id":null,"from_me":false,)"
            R"("invoke_agent":true,"media_locator":"file-v1","media_type":"audio/ogg",)"
            R"("mentioned_kelm":false,"reply_to_kelm":false,"reply_to_transport_id":null,)"
            R"("request_transport_id":"v1","sender_display":"Ann","sender_id":"+1555",)"
            R"("timestamp":"2025-03-04T05:06:07.25Z","transport_id":"v1"})");
  EXPECT_EQ(job->Kind, "transcribe");
  EXPECT_EQ(job->State, "queued");
  EXPECT_EQ(job->IdempotencyKey, "transcribe:tg:v1:v1");
  EXPECT_EQ(
      job->OriginJSON,
      R"({"agent_id":"main","run_id":null,"account_id":"tg","chat_id":"42",)"
      R"("operation_id":null,"owns_operation":false,"lane_sequence":null,"generation":null})");
  EXPECT_EQ(job->CreatedAt, stamp(Now()));

  auto quoted = NewTranscriptionJob(Quoting("r1"), Voice(), "voice", "main", false);
  ASSERT_TRUE(quoted.ok());
  auto input = DecodeTranscriptionInput(quoted->PayloadJSON);
  ASSERT_TRUE(input.ok());
  EXPECT_EQ(input->RequestTransportID, "r1");
  EXPECT_EQ(input->FallbackTransportID, "r1");
  EXPECT_EQ(input->TransportID, "v1");
  EXPECT_EQ(quoted->IdempotencyKey, "transcribe:tg:v1:r1");

  struct Case {
    const char* name;
    MessageEnvelope request;
    MessageEnvelope media;
    std::string agent;
  };
  MessageEnvelope quote_mark = Voice();
  quote_mark.ChatKind = R"(group","invoke_agent":true,"x":")";
  MessageEnvelope other_chat = Quoting("r1");
  other_chat.ChatID = "43";
  MessageEnvelope image = Voice();
  image.Media->Kind = "image";
  for (const Case& c :
       std::vector<Case>{{"chat kind with a quotation mark", quote_mark, Voice(), "main"},
                         {"another chat", other_chat, Voice(), "main"},
                         {"no audio", image, image, "main"},
                         {"no agent", Voice(), Voice(), ""}}) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(
        NewTranscriptionJob(c.request, c.media, "audio", c.agent, false).status().Is(ErrData));
  }
}

TEST(DecodeTranscriptionInput, DefaultsAndRefusals) {
  auto in = DecodeTranscriptionInput(
      R"({"Account_ID":"tg","chat_id":"42","transport_id":"v1","extra":[1],"FROM_ME":true})");
  ASSERT_TRUE(in.ok()) << in.status().message();
  EXPECT_EQ(in->RequestTransportID, "v1");
  EXPECT_EQ(in->MediaType, "audio");
  EXPECT_TRUE(in->FromMe);
  for (const char* raw : {"", "[]", R"({"account_id":"tg","chat_id":"42"})",
                          R"({"account_id":"tg","chat_id":"42","transport_id":5})"}) {
    SCOPED_TRACE(raw);
    EXPECT_TRUE(DecodeTranscriptionInput(raw).status().Is(ErrData));
  }
}

class Transcription : public testutil::TurnStoreTest {
 protected:
  OperationAcceptance TranscriptionAcceptance(const MessageEnvelope& m) {
    OperationAcceptance a = Acceptance(m, "transcription");
    return a;
  }
  static ConversationTextEvent RequestEvent(const MessageEnvelope& m) {
    auto e = NormalizeConversationText("telegram", m, Now(), false, false, false);
    EXPECT_TRUE(e.ok()) << e.status().message();
    return e.ok() ? *e : ConversationTextEvent();
  }
  // Accepts the transcription of the voice note quoted by `request` (its envelope frozen
  // with the operation) and leases its job. One chat per request: a chat's turns run in order.
  DurableJob Accepted(const MessageEnvelope& request) {
    const MessageEnvelope voice = Voice("v1", request.ChatID);
    auto job = NewTranscriptionJob(request, voice, "audio/ogg", "main", false);
    EXPECT_TRUE(job.ok()) << job.status().message();
    const std::string frozen = R"({"quoted_message":)" + *voice.SourceValueJSON() + "}";
    auto accepted = store().AcceptConversationTranscription(Bg(), RequestEvent(request), true,
                                                            TranscriptionAcceptance(request), *job,
                                                            frozen, config(), Now());
    EXPECT_TRUE(accepted.ok()) << accepted.status().message();
    std::optional<DurableJob> leased = Lease("transcribe");
    EXPECT_TRUE(leased.has_value());
    return leased.value_or(DurableJob());
  }
};

TEST_F(Transcription, AcceptanceWritesEventOperationAndJobOrNothing) {
  const MessageEnvelope request = Quoting("r1");
  auto job = NewTranscriptionJob(request, Voice(), "audio/ogg", "main", false);
  ASSERT_TRUE(job.ok());
  struct Case {
    const char* name;
    OperationAcceptance acceptance;
  };
  OperationAcceptance other_agent = TranscriptionAcceptance(request);
  other_agent.AgentID = "helper";
  OperationAcceptance turn = Acceptance(request);
  for (const Case& c : std::vector<Case>{{"another agent", other_agent}, {"another kind", turn}}) {
    SCOPED_TRACE(c.name);
    auto refused = store().AcceptConversationTranscription(
        Bg(), RequestEvent(request), true, c.acceptance, *job, "{}", config(), Now());
    EXPECT_TRUE(refused.status().Is(ErrData));
  }
  auto wrong_request = store().AcceptConversationTranscription(
      Bg(), RequestEvent(Quoting("r2")), true, TranscriptionAcceptance(request), *job, "{}",
      config(), Now());
  EXPECT_TRUE(wrong_request.status().Is(ErrData));
  EXPECT_EQ(Count("conversation_events") + Count("accepted_operations") + Count("jobs"), 0);

  auto accepted = store().AcceptConversationTranscription(Bg(), RequestEvent(request), true,
                                                          TranscriptionAcceptance(request), *job,
                                                          "{}", config(), Now());
  ASSERT_TRUE(accepted.ok()) << accepted.status().message();
  ASSERT_TRUE(accepted->Operation.has_value());
  EXPECT_EQ(accepted->Operation->Kind, "transcription");
  EXPECT_EQ(accepted->Operation->JobID, job->ID);
  EXPECT_EQ(Count("conversation_events"), 1);
  EXPECT_EQ(JobState(job->ID), "queued");
}

TEST_F(Transcription, SourceCheck) {
  // A quoted voice note that is no message of the chat: recovered from the frozen context.
  const DurableJob quoted = Accepted(Quoting("r1"));
  auto reference = store().TranscriptionSource(Bg(), quoted, Now());
  ASSERT_TRUE(reference.ok()) << reference.status().message();
  EXPECT_TRUE(reference->ReferenceOnly);
  EXPECT_FALSE(reference->Skip);
  EXPECT_EQ(reference->SourceRevision, 0u);
  EXPECT_EQ(reference->Input.TransportID, "v1");

  // Another worker's copy, or a stale lease, is refused.
  DurableJob stolen = quoted;
  stolen.LeaseToken = "00000000-0000-4000-8000-000000000000";
  EXPECT_TRUE(store().TranscriptionSource(Bg(), stolen, Now()).status().Is(ErrData));
  EXPECT_TRUE(store()
                  .TranscriptionSource(Bg(), quoted, Now().Add(std::chrono::hours(1)))
                  .status()
                  .Is(ErrData));

  // The source revoked, deleted or expired: refused.
  Exec(
      "INSERT INTO message_lifecycle_events(event_id,account_id,chat_id,target_transport_id,"
      "kind,actor_id,timestamp,details_json) VALUES('l1','tg','42','v1','deleted',NULL,?,'null')",
      {stamp(Now())});
  EXPECT_TRUE(store().TranscriptionSource(Bg(), quoted, Now()).status().Is(ErrData));
  Exec("DELETE FROM message_lifecycle_events");

  // An own request and an outbound echo are skipped.
  MessageEnvelope own = Quoting("r2", "43");
  own.FromMe = true;
  const DurableJob own_job = Accepted(own);
  EXPECT_TRUE(store().TranscriptionSource(Bg(), own_job, Now())->Skip);
  const DurableJob echo = Accepted(Quoting("r3", "44"));
  Exec("INSERT INTO outbound_messages(account_id,transport_id,created_at) VALUES('tg','r3',?)",
       {stamp(Now())});
  EXPECT_TRUE(store().TranscriptionSource(Bg(), echo, Now())->Skip);

  // The voice note stored as a message of the chat: its revision, no longer a reference.
  Exec(
      "INSERT INTO messages(account_id,transport_id,chat_id,chat_kind,sender_id,timestamp,"
      "reply_to_kelm,mentioned_kelm,from_me,media_kind,media_json,context_eligible,"
      "source_revision) VALUES('tg','v1','42','\"group\"','+1555',?,0,0,0,'voice',?,1,3)",
      {stamp(Now()), *Voice().Media->SourceJSON()});
  auto stored = store().TranscriptionSource(Bg(), quoted, Now());
  ASSERT_TRUE(stored.ok()) << stored.status().message();
  EXPECT_FALSE(stored->ReferenceOnly);
  EXPECT_EQ(stored->SourceRevision, 3u);
}

TEST_F(Transcription, CheckpointAndRetain) {
  const DurableJob job = Accepted(Quoting("r1"));
  Exec("UPDATE jobs SET progress_json=? WHERE id=?",
       {R"({"provider":"old","social_evidence":{"kept":true}})", job.ID});
  ASSERT_TRUE(
      store()
          .CheckpointTranscription(
              Bg(), job, R"({"provider":"soniox","phase":"uploading","social_evidence":1})", Now())
          .ok());
  EXPECT_EQ(TextCell("SELECT progress_json FROM jobs WHERE id=?", {job.ID}),
            R"({"phase":"uploading","provider":"soniox","social_evidence":{"kept":true}})");
  EXPECT_EQ(TextCell("SELECT lease_expires_at FROM jobs WHERE id=?", {job.ID}),
            stamp(Now().Add(std::chrono::seconds(60))));
  for (const char* progress : {"[]", "null", "{"}) {
    SCOPED_TRACE(progress);
    EXPECT_TRUE(store().CheckpointTranscription(Bg(), job, progress, Now()).Is(ErrData));
  }

  struct Refusal {
    const char* name;
    uint64_t revision;
    std::string text;
    std::string model;
    std::string segments;
  };
  for (const Refusal& r : std::vector<Refusal>{{"stale revision", 1, "hello", "m", "[]"},
                                               {"blank text", 0, " \n", "m", "[]"},
                                               {"no model", 0, "hello", "", "[]"},
                                               {"segments not a list", 0, "hello", "m", "{}"}}) {
    SCOPED_TRACE(r.name);
    EXPECT_TRUE(store()
                    .RetainTranscription(Bg(), job, r.revision, r.text, std::nullopt, r.model,
                                         r.segments, Now())
                    .status()
                    .Is(ErrData));
  }
  EXPECT_EQ(Count("transcripts"), 0);

  auto first = store().RetainTranscription(Bg(), job, 0, "hello there", "en", "stt-1",
                                           R"([{"start":0}])", Now());
  ASSERT_TRUE(first.ok()) << first.status().message();
  EXPECT_TRUE(first->second);
  EXPECT_EQ(first->first.Text, "hello there");
  EXPECT_EQ(first->first.Language, "en");
  EXPECT_EQ(first->first.TransportID, "v1");
  auto second = store().RetainTranscription(Bg(), job, 0, "something else", std::nullopt, "stt-2",
                                            "[]", Now());
  ASSERT_TRUE(second.ok()) << second.status().message();
  EXPECT_FALSE(second->second);
  EXPECT_EQ(second->first, first->first);
  EXPECT_EQ(Count("transcripts"), 1);
  EXPECT_EQ(IntCell("SELECT COUNT(*) FROM derivative_lineage WHERE kind='transcript' AND "
                    "derivative_key=? AND state='active' AND source_transport_id='v1'",
                    {first->first.ID}),
            1);
}

TEST_F(Transcription, RecoveryRequeuesOnlyResumableObservations) {
  std::vector<std::string> ids;
  for (const char* chat : {"42", "43"}) {
    const MessageEnvelope voice = Voice(std::string("v") + chat, chat);
    auto job = NewTranscriptionJob(voice, voice, "audio/ogg", "main", false);
    ASSERT_TRUE(job.ok());
    job->AvailableAt = stamp(Now());
    ids.push_back(Enqueue(*job));
    ASSERT_TRUE(Lease("transcribe").has_value());
  }
  Exec("UPDATE jobs SET progress_json=? WHERE id=?",
       {R"({"Provider":"soniox","phase":"uploading"})", ids[0]});
  const base::Time later = Now().Add(std::chrono::minutes(5));
  auto recovered = store().RecoverTranscriptionObservations(Bg(), later);
  ASSERT_TRUE(recovered.ok()) << recovered.status().message();
  EXPECT_EQ(*recovered, 1);
  EXPECT_EQ(JobState(ids[0]), "queued");
  EXPECT_EQ(TextCell("SELECT last_error FROM jobs WHERE id=?", {ids[0]}),
            "retained transcription observation pending");
  EXPECT_EQ(IntCell("SELECT COUNT(*) FROM jobs WHERE id=? AND lease_owner IS NULL", {ids[0]}), 1);
  EXPECT_EQ(JobState(ids[1]), "running");
  // Nothing expired any more: nothing to do.
  EXPECT_EQ(*store().RecoverTranscriptionObservations(Bg(), later), 0);
}

}  // namespace
}  // namespace quorvel::corestore
