// Delivery items, the audit log and job administration on the real encrypted database.
#include <gtest/gtest.h>

#include "storage/corestore/testdata/job_fixture.h"

namespace quorvel::corestore {
namespace {

using testutil::At;
using testutil::Bg;
using testutil::Now;

class DeliveryItems : public testutil::JobStoreTest {};

TEST_F(DeliveryItems, ReservationNeverSendsTwice) {
  std::string job = Enqueue("delivery");
  EXPECT_FALSE(*store().Delivery(Bg(), job, 0));
  ASSERT_TRUE(*store().BeginDelivery(Bg(), job, 0, "d", Now()));
  EXPECT_TRUE(store().BeginDelivery(Bg(), job, 0, "d", Now()).Is(ErrAmbiguous));
  EXPECT_TRUE(store().BeginDelivery(Bg(), job, 0, "other", Now()).Is(ErrDigest));
  ASSERT_TRUE(store().CompleteDelivery(Bg(), job, 0, "provider-9", Now()).ok());
  EXPECT_FALSE(*store().BeginDelivery(Bg(), job, 0, "d", Now()));
  EXPECT_TRUE(store().BeginDelivery(Bg(), job, 0, "other", Now()).Is(ErrDigest));
  auto item = *store().Delivery(Bg(), job, 0);
  ASSERT_TRUE(item);
  EXPECT_EQ(item->State, "delivered");
  EXPECT_EQ(item->ProviderID, "provider-9");

  ASSERT_TRUE(*store().BeginDelivery(Bg(), job, 1, "d1", Now()));
  ASSERT_TRUE(store().MarkDelivery(Bg(), job, 1, "retry_wait", "busy", Now()).ok());
  EXPECT_TRUE(store().CompleteDelivery(Bg(), job, 1, "p", Now()).Is(ErrReservation));
  EXPECT_TRUE(*store().BeginDelivery(Bg(), job, 1, "d1", At(1)));
  EXPECT_EQ(IntCell("SELECT attempts FROM job_delivery_items WHERE ordinal=1"), 2);
  EXPECT_EQ(TextCell("SELECT last_error FROM job_delivery_items WHERE ordinal=1"), "<null>");
  ASSERT_TRUE(store().MarkDelivery(Bg(), job, 1, "failed", "gone", Now()).ok());
  EXPECT_TRUE(store().BeginDelivery(Bg(), job, 1, "d1", At(2)).Is(ErrData));
  // Only the three outcomes are recorded, and only for a reserved item.
  base::Status refused = store().MarkDelivery(Bg(), job, 1, "delivered", "x", Now());
  EXPECT_TRUE(refused.Is(ErrData));
  EXPECT_EQ(refused.message(), "invalid Core stored value: delivery disposition");
  EXPECT_TRUE(store().MarkDelivery(Bg(), job, 1, "ambiguous", "x", Now()).ok());
  EXPECT_EQ((*store().Delivery(Bg(), job, 1))->State, "failed");
  EXPECT_TRUE(store().CompleteDelivery(Bg(), job, 7, "p", Now()).Is(ErrReservation));
}

TEST_F(DeliveryItems, AuditAppendsValidDetailsOnly) {
  ASSERT_TRUE(
      store().Audit(Bg(), std::nullopt, "admin", "config.staged", "rev 2", "{}", Now()).ok());
  EXPECT_EQ(TextCell("SELECT COALESCE(run_id,'none')||'/'||actor||'/'||action||'/'||object FROM "
                     "audit_log"),
            "none/admin/config.staged/rev 2");
  EXPECT_TRUE(store().Audit(Bg(), std::nullopt, "a", "b", "c", "", Now()).Is(ErrData));
  EXPECT_TRUE(store().Audit(Bg(), std::nullopt, "a", "b", "c", "{oops", Now()).Is(ErrData));
  EXPECT_EQ(IntCell("SELECT count(*) FROM audit_log"), 1);
}

class Administration : public testutil::JobStoreTest {
 protected:
  // A job that ended "failed" after `attempts` leases.
  DurableJob Failed(const std::string& kind, int64_t attempts = 1) {
    Enqueue(NewJob(kind));
    DurableJob job = *Lease(kind);
    Exec("UPDATE jobs SET attempts=? WHERE id=?", {attempts, job.ID});
    EXPECT_TRUE(*store().FailJob(Bg(), job.ID, "lane", *job.LeaseToken, std::nullopt, "boom",
                                 std::nullopt, Now()));
    return job;
  }
};

TEST_F(Administration, RetryTopsUpAttemptsAndAdmitsANewOperation) {
  auto [id, op] = EnqueueOwned("agent_turn", "agent_turn", 7);
  Exec(
      "INSERT INTO conversation_lanes(account_id,chat_id,next_sequence,generation,updated_at) "
      "VALUES('acct','chat',7,2,?)",
      {stamp(Now())});
  Exec("UPDATE accepted_operations SET lane_sequence=3 WHERE id=?", {op});
  DurableJob job = *Lease("agent_turn");
  Exec("UPDATE jobs SET attempts=3 WHERE id=?", {id});
  ASSERT_TRUE(*store().FailJobWithResult(Bg(), id, "lane", *job.LeaseToken, "{}", "boom", Now()));
  auto [generation, watch] = store().JobChanges();
  ASSERT_TRUE(*store().RetryJob(Bg(), id, At(1)));
  EXPECT_TRUE(watch->Closed());
  auto retried = **store().DurableJob(Bg(), id);
  EXPECT_EQ(retried.State, "queued");
  EXPECT_EQ(retried.Attempts, 3);
  EXPECT_EQ(retried.MaxAttempts, 6);
  EXPECT_FALSE(retried.ResultJSON);
  EXPECT_FALSE(retried.LastError);
  JobOrigin origin = *retried.Origin();
  ASSERT_TRUE(origin.OperationID);
  EXPECT_NE(*origin.OperationID, op);
  EXPECT_EQ(origin.LaneSequence, 7u);
  EXPECT_EQ(origin.Generation, 2u);
  EXPECT_EQ(IntCell("SELECT next_sequence FROM conversation_lanes"), 8);
  auto fresh = **store().AcceptedOperation(Bg(), *origin.OperationID);
  EXPECT_EQ(fresh.State, "queued");
  EXPECT_EQ(fresh.SourceTransportID, "msg-" + op + ":retry:" + fresh.ID);
  EXPECT_EQ((**store().AcceptedOperation(Bg(), op)).State, "failed");
  // Queued again: a second retry finds nothing to do.
  EXPECT_FALSE(*store().RetryJob(Bg(), id, At(2)));
  EXPECT_FALSE(*store().RetryJob(Bg(), *newUUID(), At(2)));
  // The retried job runs under its new operation.
  auto again = Lease("agent_turn", "lane", At(2));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->ID, id);
  EXPECT_EQ((**store().AcceptedOperation(Bg(), fresh.ID)).State, "running");
}

TEST_F(Administration, RetryRefusals) {
  DurableJob plain = Failed("noop");
  EXPECT_TRUE(*store().RetryJob(Bg(), plain.ID, Now()));
  auto retried = **store().DurableJob(Bg(), plain.ID);
  EXPECT_EQ(retried.MaxAttempts, 3);
  EXPECT_EQ(retried.Attempts, 1);

  DurableJob image = Failed("image_generate");
  Exec("UPDATE jobs SET result_json='{\"img\":1}' WHERE id=?", {image.ID});
  EXPECT_TRUE(*store().RetryJob(Bg(), image.ID, Now()));
  EXPECT_EQ((**store().DurableJob(Bg(), image.ID)).ResultJSON, R"({"img":1})");

  // An ambiguous delivery refuses the retry before the state is looked at.
  Enqueue(NewJob("delivery"));
  DurableJob delivery = *Lease("delivery");
  ASSERT_TRUE(*store().BeginDelivery(Bg(), delivery.ID, 0, "d", Now()));
  ASSERT_TRUE(store().MarkDelivery(Bg(), delivery.ID, 0, "ambiguous", "?", Now()).ok());
  ASSERT_TRUE(*store().CompleteJob(Bg(), delivery.ID, "lane", *delivery.LeaseToken, "{}", Now()));
  EXPECT_TRUE(store().RetryJob(Bg(), delivery.ID, Now()).Is(ErrAmbiguous));
  EXPECT_TRUE(*store().JobDeliveryMayHaveApplied(Bg(), delivery.ID));
  EXPECT_TRUE(store().RetryJob(Bg(), Failed("task_continuation").ID, Now()).Is(ErrAmbiguous));
}

TEST_F(Administration, LookupsAndListing) {
  JobOrigin origin;
  origin.AccountID = "acct";
  origin.ChatID = "chat";
  origin.AgentID = "main";
  DurableJob first =
      NewJob("digest", *origin.SourceJSON(), "k1", 0, R"({"supersession_key":"s1"})");
  DurableJob second =
      NewJob("digest", *origin.SourceJSON(), "k2", 1, R"({"supersession_key":"s2"})");
  Enqueue(first);
  Enqueue(second);
  EXPECT_EQ((*store().JobByIdempotencyKey(Bg(), "k1"))->ID, first.ID);
  EXPECT_FALSE(*store().JobByIdempotencyKey(Bg(), "k3"));
  EXPECT_EQ((*store().ActiveJobForChatKind(Bg(), "acct", "chat", "digest"))->ID, second.ID);
  EXPECT_EQ((*store().LatestJobForOriginKind(Bg(), "acct", "chat", "main", "digest"))->ID,
            second.ID);
  EXPECT_EQ((*store().LatestJobForOriginKindPayloadString(Bg(), "acct", "chat", "main", "digest",
                                                          "$.supersession_key", "s1"))
                ->ID,
            first.ID);
  for (const char* path : {"$", "$.", "$.a.b", "$.a-b", "$[0]"}) {
    SCOPED_TRACE(path);
    EXPECT_TRUE(
        store()
            .LatestJobForOriginKindPayloadString(Bg(), "acct", "chat", "main", "digest", path, "s1")
            .Is(ErrData));
  }
  EXPECT_TRUE(store().ListJobs(Bg(), 0)->empty());
  EXPECT_TRUE(store().ListJobs(Bg(), 100001).Is(ErrData));
  EXPECT_TRUE(store().ListJobs(Bg(), -1).Is(ErrData));
  auto listed = *store().ListJobs(Bg(), 100000);
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].ID, second.ID);
}

TEST_F(Administration, QueuePosition) {
  DurableJob high = NewJob("noop");
  high.Priority = 5;
  DurableJob cancelled = NewJob("noop");
  cancelled.Priority = 5;
  cancelled.CancellationRequested = true;
  DurableJob higher = NewJob("noop");
  higher.Priority = 9;
  DurableJob mine = NewJob("noop", "{}", std::nullopt, 3);
  ASSERT_EQ(*store().EnqueueJobs(Bg(), {high, cancelled, higher, mine}), 4);
  EXPECT_EQ(*store().JobQueuePosition(Bg(), mine.ID), 3);
  EXPECT_EQ(*store().JobQueuePosition(Bg(), higher.ID), 1);
  DurableJob running = *Lease("noop");
  EXPECT_FALSE(*store().JobQueuePosition(Bg(), running.ID));
  EXPECT_FALSE(*store().JobQueuePosition(Bg(), *newUUID()));
}

TEST_F(Administration, Supersession) {
  auto delivery = [&](const std::string& key, int64_t created) {
    DurableJob job =
        NewJob("delivery", "{}", std::nullopt, created,
               R"({"account_id":"acct","chat_id":"chat","supersession_key":")" + key + "\"}");
    job.Queue = "delivery";
    return Enqueue(job);
  };
  std::string old_one = delivery("react:1", 0);
  std::string spared = delivery("react:1", 1);
  std::string other = delivery("react:2", 2);
  auto [generation, watch] = store().JobChanges();
  EXPECT_EQ(*store().SupersedeQueuedDeliveries(Bg(), "acct", "chat", "react:1", spared, Now()), 1);
  EXPECT_TRUE(watch->Closed());
  EXPECT_EQ(JobState(old_one), "cancelled");
  EXPECT_EQ(TextCell("SELECT last_error FROM jobs WHERE id=?", {old_one}),
            "superseded by newer desired delivery state");
  EXPECT_EQ(JobState(spared), "queued");
  EXPECT_EQ(JobState(other), "queued");
  auto [g2, watch2] = store().JobChanges();
  EXPECT_EQ(*store().SupersedeQueuedDeliveries(Bg(), "acct", "chat", "react:9", "", Now()), 0);
  EXPECT_FALSE(watch2->Closed());

  JobOrigin origin;
  origin.AccountID = "acct";
  origin.ChatID = "chat";
  origin.AgentID = "main";
  DurableJob recovered =
      NewJob("agent_turn", *origin.SourceJSON(), std::nullopt, 0, R"({"_kelm_recovered":1})");
  Enqueue(recovered);
  std::string op = AddOperation("agent_turn", "queued", 50, recovered.ID);
  DurableJob kept =
      NewJob("agent_turn", *origin.SourceJSON(), std::nullopt, 1, R"({"_kelm_recovered":1})");
  Enqueue(kept);
  EXPECT_EQ(*store().SupersedeRecoveredTurns(Bg(), "acct", "chat", "main", kept.ID, Now()), 1);
  EXPECT_EQ(JobState(recovered.ID), "cancelled");
  EXPECT_EQ(TextCell("SELECT state||'/'||error FROM accepted_operations WHERE id=?", {op}),
            "cancelled/superseded by a newer recovered message");
  EXPECT_EQ(JobState(kept.ID), "queued");
}

TEST_F(Administration, StoppingAConversation) {
  EXPECT_TRUE(store()
                  .CancelActiveConversationJobExcept(Bg(), "acct", "chat", "main",
                                                     std::string("NOT-A-UUID"), Now())
                  .Is(ErrData));
  auto [turn, turn_op] = EnqueueOwned("agent_turn", "agent_turn", 1);
  DurableJob running = *Lease("agent_turn");
  auto [continuation, cont_op] = EnqueueOwned("conversation_continuation", "agent_turn", 2);
  auto stopped =
      *store().CancelActiveConversationJobExcept(Bg(), "acct", "chat", "main", std::nullopt, At(1));
  ASSERT_TRUE(stopped);
  EXPECT_EQ(*stopped, turn);  // the running job first
  EXPECT_EQ(JobState(turn), "running");
  EXPECT_EQ(IntCell("SELECT cancellation_requested FROM jobs WHERE id=?", {turn}), 1);
  EXPECT_EQ(TextCell("SELECT state FROM accepted_operations WHERE id=?", {turn_op}), "cancelling");
  EXPECT_EQ(JobState(continuation), "cancelled");
  EXPECT_EQ(TextCell("SELECT state FROM accepted_operations WHERE id=?", {cont_op}), "cancelled");
  EXPECT_FALSE(*store().CancelActiveConversationJobExcept(Bg(), "acct", "other", "main",
                                                          std::nullopt, At(2)));
  (void)running;
}

TEST_F(Administration, InspectionAndPublicValue) {
  EXPECT_TRUE(store().InspectJob(Bg(), "nope").Is(ErrData));
  EXPECT_FALSE(*store().InspectJob(Bg(), *newUUID()));
  auto [id, op] = EnqueueOwned("agent_turn", "agent_turn", 1);
  Exec(
      "INSERT INTO effect_intents(id,operation_id,slot,kind,request_digest,request_json,state,"
      "created_at,updated_at) VALUES(?,?,'b','channel.delivery','d','{\"x\":1}','delivered',"
      "'2025-03-04T05:06:07.120+00:00','2025-03-04T05:06:07.120000000+00:00')",
      {"00000000-0000-4000-8000-000000000001", op});
  auto inspection = *store().InspectJob(Bg(), id);
  ASSERT_TRUE(inspection);
  EXPECT_EQ(inspection->QueuePosition, 1);
  ASSERT_TRUE(inspection->Operation);
  ASSERT_EQ(inspection->Effects.size(), 1u);
  EXPECT_EQ(
      inspection->Effects[0],
      R"({"id":"00000000-0000-4000-8000-000000000001","slot":"b","kind":"channel.delivery","request_digest":"d","request":{"x":1},"state":"delivered","provider_transport_id":null,"provider_outcome":null,"created_at":"2025-03-04T05:06:07.120Z","updated_at":"2025-03-04T05:06:07.120Z","last_error":null,"operation_id":")" +
          op + "\"}");
  auto shown = inspection->Job.PublicValue();
  ASSERT_TRUE(shown.ok());
  EXPECT_NE(
      shown->find(R"("progress":null,"result":null,"available_at":"2025-03-04T05:06:07.250Z")"),
      std::string::npos)
      << *shown;
  EXPECT_NE(shown->find(R"("origin":{"agent_id":"main")"), std::string::npos) << *shown;

  Exec("UPDATE effect_intents SET state='lost'");
  EXPECT_TRUE(store().InspectJob(Bg(), id).Is(ErrData));
  Exec("DELETE FROM effect_intents");
  Exec("UPDATE jobs SET origin_json=? WHERE id=?", {OwningOrigin(*newUUID(), 1), id});
  auto orphan = *store().InspectJob(Bg(), id);
  ASSERT_TRUE(orphan);
  EXPECT_FALSE(orphan->Operation);
  EXPECT_TRUE(orphan->Effects.empty());
}

}  // namespace
}  // namespace quorvel::corestore
