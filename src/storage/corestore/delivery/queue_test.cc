#include <gtest/gtest.h>

#include "storage/corestore/delivery/testdata/delivery_fixture.h"

namespace quorvel::corestore {
namespace {

using testutil::Bg;
using testutil::kText;
using testutil::Now;
using testutil::ReactAction;

class DeliveryQueue : public testutil::DeliveryStoreTest {};

TEST_F(DeliveryQueue, RepeatedRequestReturnsTheSameJob) {
  DeliveryRequest working = Request(ReactAction("m1", "\xF0\x9F\x91\x80"), "msg-1", "status");
  auto first = store().EnqueueWorkingDelivery(Bg(), std::chrono::seconds(30), Now(), working);
  auto second = store().EnqueueWorkingDelivery(Bg(), std::chrono::seconds(30), Now(), working);
  ASSERT_TRUE(first.ok()) << first.status().message();
  ASSERT_TRUE(second.ok()) << second.status().message();
  EXPECT_EQ(first->ID, second->ID);
  EXPECT_EQ(first->State, "queued");
  EXPECT_EQ(Count("SELECT count(*) FROM jobs WHERE kind='delivery'"), 1);
  EXPECT_EQ(Count("SELECT count(*) FROM jobs WHERE kind='reaction_cleanup'"), 1);

  DeliveryHandle text = MustEnqueue(Request());
  EXPECT_EQ(MustEnqueue(Request()).ID, text.ID);
  EXPECT_EQ(Count("SELECT count(*) FROM jobs"), 3);
}

TEST_F(DeliveryQueue, StoresPayloadOriginAndPriority) {
  const std::string op = RunningOperation();
  Exec(
      "INSERT INTO conversation_lanes(account_id,chat_id,generation,updated_at) "
      "VALUES('acct','chat',7,?)",
      {stamp(Now())});
  DeliveryRequest r = Request();
  r.SourceTransportID = "msg-" + op;  // the operation's own source
  r.ExpiresAt = base::Time::FromUnix(1741064767);
  DeliveryHandle handle = MustEnqueue(r);
  auto job = **store().DurableJob(Bg(), handle.ID);
  auto prefix = DeliveryEffectSlotPrefix("acct", "chat", r.SourceTransportID, kText);
  ASSERT_TRUE(prefix.ok());
  EXPECT_EQ(job.Queue, "delivery");
  EXPECT_EQ(job.Kind, "delivery");
  EXPECT_EQ(job.Priority, 50);
  EXPECT_EQ(job.IdempotencyKey, "delivery:operation:" + op + ":" + *prefix);
  EXPECT_EQ(job.PayloadJSON,
            R"({"account_id":"acct","action":{"kind":"send_text","mentions":[],"reply_to":null,)"
            R"("reply_to_sender":null,"text":"hello"},"chat_id":"chat",)"
            R"("delivery_class":"conversational","delivery_context_generation":7,)"
            R"("effect_slot_prefix":")" +
                *prefix +
                R"(","expires_at":"2025-03-04T05:06:07Z","logical_message_transport_id":null,)"
                R"("source_transport_id":"msg-)" +
                op + R"(","supersession_key":null})");
  EXPECT_EQ(job.OriginJSON, R"({"agent_id":"main","run_id":null,"account_id":"acct",)"
                            R"("chat_id":"chat","operation_id":")" +
                                op +
                                R"(","owns_operation":false,"lane_sequence":1,)"
                                R"("generation":0})");

  // A fraction of 5 ms is written with three digits.
  DeliveryRequest later = Request(kText, "msg-2");
  later.ExpiresAt = base::Time::FromUnix(1741064767, 5000000);
  auto stored = **store().DurableJob(Bg(), MustEnqueue(later).ID);
  EXPECT_NE(stored.PayloadJSON.find(R"("expires_at":"2025-03-04T05:06:07.005Z")"),
            std::string::npos);
}

TEST_F(DeliveryQueue, PriorityFollowsTheClass) {
  const struct {
    const char* klass;
    int64_t priority;
  } kCases[] = {{"approval", 120},      {"interaction", 120},
                {"status", 110},        {"command", 105},
                {"final", 100},         {"durable_result", 100},
                {"conversational", 50}, {"progress", 10},
                {"whatever", 25},       {"", 25}};
  int n = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.klass);
    DeliveryHandle h = MustEnqueue(Request(kText, "msg-" + std::to_string(++n), c.klass));
    EXPECT_EQ(IntCell("SELECT priority FROM jobs WHERE id=?", {h.ID}), c.priority);
  }
}

TEST_F(DeliveryQueue, TwoRepliesOfOneOperationToOneSourceAreRefused) {
  const std::string op = RunningOperation();
  DeliveryRequest first = Request();
  first.OperationID = op;
  DeliveryHandle kept = MustEnqueue(first);
  DeliveryRequest second = Request(R"({"kind":"send_text","text":"another"})");
  second.OperationID = op;
  auto refused = store().EnqueueDelivery(Bg(), Now(), second);
  EXPECT_TRUE(refused.status().Is(ErrDigest)) << refused.status().message();
  EXPECT_EQ(refused.status().message(), "delivery item digest changed");
  EXPECT_EQ(Count("SELECT count(*) FROM jobs"), 1);
  EXPECT_NE(TextCell("SELECT payload_json FROM jobs WHERE id=?", {kept.ID}).find("hello"),
            std::string::npos);
  // Without an operation the texts differ in the key: two jobs.
  MustEnqueue(Request(kText, "other"));
  MustEnqueue(Request(R"({"kind":"send_text","text":"another"})", "other"));
  EXPECT_EQ(Count("SELECT count(*) FROM jobs"), 3);
}

TEST_F(DeliveryQueue, ApprovalPromptReturnsTheJobOfItsApproval) {
  const std::string id = "0f1e2d3c-4b5a-4978-8796-a5b4c3d2e1f0";
  DeliveryHandle first = MustEnqueue(
      Request(R"({"kind":"approval_prompt","text":"May I?","approval_id":")" + id + "\"}", "a",
              "approval"));
  EXPECT_EQ(TextCell("SELECT idempotency_key FROM jobs WHERE id=?", {first.ID}),
            "delivery:approval:" + id);
  DeliveryHandle again = MustEnqueue(
      Request(R"({"kind":"approval_prompt","text":"Other text","approval_id":")" + id + "\"}", "b",
              "approval"));
  EXPECT_EQ(again.ID, first.ID);
  EXPECT_EQ(Count("SELECT count(*) FROM jobs"), 1);
}

TEST_F(DeliveryQueue, RefusesMalformedRequestsWritingNothing) {
  DeliveryRequest upper = Request();
  upper.RecoveryPredecessor = "0F1E2D3C-4B5A-4978-8796-A5B4C3D2E1F0";
  DeliveryRequest blank = Request();
  blank.LogicalMessageTransportID = "   ";
  DeliveryRequest year = Request();
  year.ExpiresAt = base::Time::FromUnix(253402300800);  // 10000-01-01
  DeliveryRequest bad_utf8 = Request();
  bad_utf8.ChatID = "\xFF";
  DeliveryRequest bad_action = Request(R"({"kind":"typing"})");
  DeliveryRequest bad_origin = Request();
  bad_origin.ControlReplyOrigin =
      ControlReplyOrigin{"main", "acct", "chat", "msg-1", "dana", "channel", "telegram"};
  DeliveryRequest bad_relay = Request(kText, "agent-relay:wrong");
  bad_relay.OperationID = RunningOperation();
  bad_relay.Relay = RelayDispatch{"main",      "0f1e2d3c-4b5a-4978-8796-a5b4c3d2e1f0",
                                  "acct",      "chat",
                                  "other",     "0123456789abcdef01234567",
                                  std::nullopt};
  const struct {
    const char* name;
    const DeliveryRequest& request;
  } kCases[] = {{"upper-case predecessor", upper},
                {"blank logical id", blank},
                {"year 10000", year},
                {"chat not UTF-8", bad_utf8},
                {"unknown action", bad_action},
                {"origin chat kind", bad_origin},
                {"relay source", bad_relay}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(store().EnqueueDelivery(Bg(), Now(), c.request).status().Is(ErrData));
  }
  EXPECT_EQ(Count("SELECT count(*) FROM jobs"), 0);
}

TEST_F(DeliveryQueue, ControlReplyOriginAndRelayAreStored) {
  DeliveryRequest reply = Request();
  reply.ControlReplyOrigin =
      ControlReplyOrigin{"main", "acct", "chat", "msg-1", "dana", "direct", "telegram"};
  auto job = **store().DurableJob(Bg(), MustEnqueue(reply).ID);
  EXPECT_NE(job.PayloadJSON.find(R"("control_reply_origin":{"account_id":"acct","agent_id":"main",)"
                                 R"("channel":"telegram","chat_id":"chat","chat_kind":"direct",)"
                                 R"("sender_id":"dana","transport_id":"msg-1"})"),
            std::string::npos);
  EXPECT_EQ(job.Origin()->AgentID, "main");
  EXPECT_FALSE(job.Origin()->OperationID.has_value());
  // The same key with another origin is another delivery.
  DeliveryRequest other = reply;
  other.ControlReplyOrigin->SenderID = "eve";
  EXPECT_TRUE(store().EnqueueDelivery(Bg(), Now(), other).status().Is(ErrDigest));

  const std::string op = RunningOperation();
  const std::string run = "0f1e2d3c-4b5a-4978-8796-a5b4c3d2e1f0";
  DeliveryRequest relay = Request(kText, "agent-relay:" + run + ":0123456789abcdef01234567");
  relay.OperationID = op;
  relay.Relay =
      RelayDispatch{"main", run, "acct", "chat", "other", "0123456789abcdef01234567", std::nullopt};
  auto relayed = **store().DurableJob(Bg(), MustEnqueue(relay).ID);
  EXPECT_NE(relayed.PayloadJSON.find(R"("relay":{"artifact":null,"route_id":)"), std::string::npos);
  EXPECT_EQ(MustEnqueue(relay).ID, relayed.ID);
}

TEST_F(DeliveryQueue, NewerDeliverySupersedesTheQueuedOlder) {
  DeliveryHandle older = MustEnqueue(Request(ReactAction("m1", "a"), "msg-1", "status"));
  DeliveryHandle unrelated = MustEnqueue(Request(ReactAction("m2", "a"), "msg-2", "status"));
  DeliveryHandle newer = MustEnqueue(Request(ReactAction("m1", "b"), "msg-3", "status"));
  EXPECT_EQ(JobState(older.ID), "cancelled");
  EXPECT_EQ(TextCell("SELECT last_error FROM jobs WHERE id=?", {older.ID}),
            "superseded by newer desired delivery state");
  EXPECT_EQ(JobState(unrelated.ID), "queued");
  EXPECT_EQ(JobState(newer.ID), "queued");
  auto handle = DeliveryHandleForJob(*store().DurableJob(Bg(), older.ID));
  EXPECT_EQ(handle->State, "superseded");
}

TEST_F(DeliveryQueue, RecoveryPredecessorKeysTheReplacement) {
  const std::string op = RunningOperation();
  DeliveryRequest first = Request();
  first.OperationID = op;
  DeliveryHandle original = MustEnqueue(first);
  DeliveryRequest replacement = first;
  replacement.RecoveryPredecessor = original.ID;
  DeliveryHandle recovered = MustEnqueue(replacement);
  EXPECT_NE(recovered.ID, original.ID);
  EXPECT_EQ(TextCell("SELECT idempotency_key FROM jobs WHERE id=?", {recovered.ID}),
            "delivery:recovery:" + original.ID);
  EXPECT_EQ(MustEnqueue(replacement).ID, recovered.ID);
}

TEST_F(DeliveryQueue, HandleFollowsTheJob) {
  DurableJob job = *NewQueuedJob("delivery", "{}", "{}", std::nullopt, Now());
  const struct {
    const char* state;
    std::optional<std::string> error;
    std::optional<std::string> result;
    const char* want;
  } kCases[] = {
      {"queued", std::nullopt, std::nullopt, "queued"},
      {"queued", "busy", std::nullopt, "retry_wait"},
      {"interrupted", std::nullopt, std::nullopt, "queued"},
      {"interrupted", "busy", std::nullopt, "retry_wait"},
      {"running", std::nullopt, std::nullopt, "dispatching"},
      {"succeeded", std::nullopt, R"({"provider_transport_id":"p"})", "delivered"},
      {"succeeded", std::nullopt, R"({"state":"superseded","reason":"expired"})", "superseded"},
      {"cancelled", std::nullopt, std::nullopt, "superseded"},
      {"failed", "ambiguous outbound delivery: timeout", std::nullopt, "ambiguous"},
      {"failed", "delivery_ambiguous_after_dispatch", std::nullopt, "ambiguous"},
      {"failed", "delivery_permanent", std::nullopt, "failed"},
      {"failed", "x", "not json", "failed"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.state) + " " + c.want);
    job.State = c.state;
    job.LastError = c.error;
    job.ResultJSON = c.result;
    auto handle = DeliveryHandleForJob(job);
    ASSERT_TRUE(handle.ok());
    EXPECT_EQ(handle->State, c.want);
    EXPECT_EQ(handle->Error, c.error);
  }
  job.State = "succeeded";
  job.ResultJSON = R"({"provider_transport_id":"42:7","provider_outcome":{"ok":true}})";
  auto delivered = DeliveryHandleForJob(job);
  EXPECT_EQ(delivered->ProviderTransportID, "42:7");
  EXPECT_EQ(delivered->ProviderOutcome, R"({"ok":true})");
  job.State = "paused";
  EXPECT_TRUE(DeliveryHandleForJob(job).status().Is(ErrData));
  EXPECT_TRUE(DeliveryHandleForJob(std::nullopt).status().Is(ErrData));
}

TEST_F(DeliveryQueue, SlotOfAnItem) {
  DeliveryHandle h = MustEnqueue(Request());
  auto job = *store().DurableJob(Bg(), h.ID);
  auto prefix = DeliveryEffectSlotPrefix("acct", "chat", "msg-1", kText);
  EXPECT_EQ(*DeliveryEffectSlotForJob(job, kText, 3), *prefix + "/item/3");
  EXPECT_EQ(prefix->substr(0, 9), "delivery/");
  EXPECT_EQ(prefix->size(), 9u + 64u);
  // A payload without a prefix gets the same slot from its account, chat and source.
  job->PayloadJSON = R"({"account_id":"acct","chat_id":"chat","source_transport_id":"msg-1"})";
  EXPECT_EQ(*DeliveryEffectSlotForJob(job, kText, 3), *prefix + "/item/3");
  job->PayloadJSON = R"({"account_id":"acct","chat_id":7,"source_transport_id":"msg-1"})";
  EXPECT_TRUE(DeliveryEffectSlotForJob(job, kText, 3).status().Is(ErrData));
  EXPECT_TRUE(DeliveryEffectSlotForJob(std::nullopt, kText, 0).status().Is(ErrData));
}

TEST(CommandArtifactDelivery, NeedsTheCommandsSourceAndADigest) {
  const std::string digest(64, 'a');
  const std::string file =
      R"({"kind":"send_file","path":"/x","artifact_digest":")" + digest + "\"}";
  const struct {
    const char* source;
    std::string action;
    bool want;
  } kCases[] = {
      {"cmd-1:artifact:0", file, true},
      {"cmd-1:artifact:3", file, true},
      {"cmd-1:artifact:4", file, false},
      {"cmd-1:artifact:01", file, false},
      {"cmd-2:artifact:0", file, false},
      {"cmd-1:artifact:0", R"({"kind":"send_file","path":"/x"})", false},
      {"cmd-1:artifact:0",
       R"({"kind":"send_file","path":"/x","artifact_digest":")" + std::string(64, 'A') + "\"}",
       false},
      {"cmd-1:artifact:0", kText, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.source) + " " + c.action);
    EXPECT_EQ(isCommandArtifactDelivery("cmd-1", c.source, c.action), c.want);
  }
}

}  // namespace
}  // namespace quorvel::corestore
