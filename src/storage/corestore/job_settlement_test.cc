// Settlement of leases, cancellation and the repair sweeps on the real encrypted database:
// a lost lease never changes anything, a job and its operation never disagree after a
// commit, and attempts are counted against the maximum.
#include <gtest/gtest.h>

#include "storage/corestore/testdata/job_fixture.h"

namespace quorvel::corestore {
namespace {

using testutil::At;
using testutil::Bg;
using testutil::Now;

class Settlement : public testutil::JobStoreTest {
 protected:
  // A job of `kind` owning a new operation, leased now.
  std::pair<DurableJob, std::string> LeasedOwned(const std::string& kind = "agent_turn") {
    auto [job, op] = EnqueueOwned(kind, "agent_turn", next_lane_++);
    auto leased = Lease(kind);
    EXPECT_TRUE(leased);
    EXPECT_EQ(leased ? leased->ID : "", job);
    return {leased ? *leased : DurableJob(), op};
  }
  std::string OpState(const std::string& op) {
    return TextCell("SELECT state FROM accepted_operations WHERE id=?", {op});
  }
  std::string AttemptState(const std::string& job) {
    return TextCell("SELECT state FROM job_attempts WHERE job_id=? ORDER BY id DESC LIMIT 1",
                    {job});
  }
  std::string OpAttemptState(const std::string& op) {
    return TextCell(
        "SELECT state FROM operation_attempts WHERE operation_id=? ORDER BY started_at DESC, "
        "rowid DESC LIMIT 1",
        {op});
  }
  std::string Snapshot(const std::string& job) {
    return TextCell(
        "SELECT state||'|'||attempts||'|'||COALESCE(lease_token,'')||'|'||updated_at||'|'||"
        "COALESCE(result_json,'') FROM jobs WHERE id=?",
        {job});
  }

 private:
  uint64_t next_lane_ = 100;
};

TEST_F(Settlement, AStaleTokenSettlesNothing) {
  // Named references, not a structured binding: clang 14 lambdas cannot capture bindings.
  const auto leased = LeasedOwned();
  const DurableJob& job = leased.first;
  const std::string& op = leased.second;
  const std::string stale = *newUUID();
  const std::string before = Snapshot(job.ID);
  const std::string op_before = OpState(op);
  auto [generation, watch] = store().JobChanges();
  const struct {
    const char* name;
    std::function<base::Result<bool>()> settle;
  } kCases[] = {
      {"heartbeat",
       [&] { return store().Heartbeat(Bg(), job.ID, "lane", stale, 60, std::nullopt, At(1)); }},
      {"complete", [&] { return store().CompleteJob(Bg(), job.ID, "lane", stale, "{}", At(1)); }},
      {"complete with outbound",
       [&] {
         return store().CompleteJobWithOutbound(Bg(), job.ID, "lane", stale, "{}",
                                                NewJob("delivery"), At(1));
       }},
      {"fail",
       [&] {
         return store().FailJob(Bg(), job.ID, "lane", stale, At(5), "boom", NewJob("noop"), At(1));
       }},
      {"fail with result",
       [&] { return store().FailJobWithResult(Bg(), job.ID, "lane", stale, "{}", "x", At(1)); }},
      {"defer", [&] { return store().DeferJob(Bg(), job.ID, "lane", stale, At(5), "x", At(1)); }},
      {"other owner",
       [&] { return store().CompleteJob(Bg(), job.ID, "other", *job.LeaseToken, "{}", At(1)); }},
      {"unknown job",
       [&] { return store().CompleteJob(Bg(), *newUUID(), "lane", *job.LeaseToken, "{}", At(1)); }},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    base::Result<bool> r = c.settle();
    ASSERT_TRUE(r.ok()) << r.status().message();
    EXPECT_FALSE(*r);
    EXPECT_EQ(Snapshot(job.ID), before);
    EXPECT_EQ(OpState(op), op_before);
  }
  EXPECT_EQ(IntCell("SELECT count(*) FROM jobs"), 1);
  EXPECT_FALSE(watch->Closed());
}

TEST_F(Settlement, CompleteMovesJobAttemptAndOperationTogether) {
  auto [job, op] = LeasedOwned();
  auto [generation, watch] = store().JobChanges();
  ASSERT_TRUE(*store().CompleteJob(Bg(), job.ID, "lane", *job.LeaseToken, R"({"ok":1})", At(1)));
  EXPECT_TRUE(watch->Closed());
  EXPECT_EQ(JobState(job.ID), "succeeded");
  EXPECT_EQ(AttemptState(job.ID), "succeeded");
  EXPECT_EQ(OpState(op), "succeeded");
  EXPECT_EQ(OpAttemptState(op), "succeeded");
  EXPECT_EQ(TextCell("SELECT result_json FROM accepted_operations WHERE id=?", {op}),
            R"({"ok":1})");
  EXPECT_EQ(TextCell("SELECT lease_token FROM jobs WHERE id=?", {job.ID}), "<null>");
  // The same lease a second time.
  EXPECT_FALSE(*store().CompleteJob(Bg(), job.ID, "lane", *job.LeaseToken, "{}", At(2)));
  EXPECT_TRUE(store().CompleteJob(Bg(), job.ID, "lane", *job.LeaseToken, "", At(2)).Is(ErrData));
}

TEST_F(Settlement, CompleteWithoutResultKeepsTheOperationsCheckpoint) {
  auto [job, op] = LeasedOwned();
  ASSERT_EQ(*store().CheckpointOperationResult(Bg(), op, R"({"a":1})", At(1)), R"({"a":1})");
  ASSERT_TRUE(*store().CompleteJob(Bg(), job.ID, "lane", *job.LeaseToken, std::nullopt, At(2)));
  EXPECT_EQ(TextCell("SELECT result_json FROM accepted_operations WHERE id=?", {op}), R"({"a":1})");
}

TEST_F(Settlement, CompletionOfACancelledJobEndsItCancelled) {
  auto [job, op] = LeasedOwned();
  Exec(
      "INSERT INTO sentinel_direct_proposals(proposal_id,run_id,context_id,account_id,chat_id,"
      "source_refs_json,lifecycle_state,proposal_digest,proposal_json,created_at,updated_at) "
      "VALUES('p1',?,'c','acct','chat','[]','staged',?,'{}',?,?)",
      {job.ID, std::string(64, 'a'), stamp(Now()), stamp(Now())});
  ASSERT_TRUE(*store().CancelJob(Bg(), job.ID, At(1)));
  EXPECT_EQ(JobState(job.ID), "running");
  EXPECT_EQ(OpState(op), "cancelling");
  auto [generation, watch] = store().JobChanges();
  EXPECT_FALSE(*store().CompleteJob(Bg(), job.ID, "lane", *job.LeaseToken, "{}", At(2)));
  EXPECT_FALSE(watch->Closed());
  EXPECT_EQ(JobState(job.ID), "cancelled");
  EXPECT_EQ(TextCell("SELECT result_json FROM jobs WHERE id=?", {job.ID}), "<null>");
  EXPECT_EQ(AttemptState(job.ID), "cancelled");
  EXPECT_EQ(OpState(op), "cancelled");
  EXPECT_EQ(OpAttemptState(op), "cancelled");
  EXPECT_EQ(TextCell("SELECT lifecycle_state FROM sentinel_direct_proposals"), "discarded");
  EXPECT_FALSE(*store().CompleteJob(Bg(), job.ID, "lane", *job.LeaseToken, "{}", At(3)));
}

TEST_F(Settlement, CompleteWithOutboundEnqueuesOnceAtomically) {
  Enqueue(NewJob("noop"));
  DurableJob job = *Lease("noop");
  Enqueue(NewJob("delivery", "{}", "reply:1"));
  DurableJob outbound = NewJob("delivery", "{}", "reply:1");
  ASSERT_TRUE(*store().CompleteJobWithOutbound(Bg(), job.ID, "lane", *job.LeaseToken, "{}",
                                               outbound, At(1)));
  EXPECT_EQ(IntCell("SELECT count(*) FROM jobs WHERE kind='delivery'"), 1);
  // An outbound job that does not validate rolls the completion back.
  Enqueue(NewJob("noop"));
  DurableJob second = *Lease("noop");
  DurableJob bad = NewJob("delivery");
  bad.State = "bogus";
  EXPECT_TRUE(
      store()
          .CompleteJobWithOutbound(Bg(), second.ID, "lane", *second.LeaseToken, "{}", bad, At(1))
          .Is(ErrData));
  EXPECT_EQ(JobState(second.ID), "running");
}

TEST_F(Settlement, FailRetriesWhileAttemptsRemainThenEnqueuesTheFollowUp) {
  auto [job, op] = LeasedOwned();
  DurableJob followup = NewJob("notice", "{}", "notice:1");
  ASSERT_TRUE(
      *store().FailJob(Bg(), job.ID, "lane", *job.LeaseToken, At(30), "boom", followup, At(1)));
  EXPECT_EQ(JobState(job.ID), "queued");
  EXPECT_EQ(TextCell("SELECT available_at FROM jobs WHERE id=?", {job.ID}), stamp(At(30)));
  EXPECT_EQ(AttemptState(job.ID), "failed");
  EXPECT_EQ(OpState(op), "queued");
  EXPECT_EQ(OpAttemptState(op), "failed");
  EXPECT_EQ(IntCell("SELECT count(*) FROM jobs WHERE kind='notice'"), 0);

  Exec("UPDATE jobs SET attempts=2 WHERE id=?", {job.ID});
  DurableJob last = *Lease("agent_turn", "lane", At(30));
  EXPECT_EQ(last.Attempts, 3);
  ASSERT_TRUE(
      *store().FailJob(Bg(), job.ID, "lane", *last.LeaseToken, At(60), "boom", followup, At(31)));
  EXPECT_EQ(JobState(job.ID), "failed");
  EXPECT_EQ(TextCell("SELECT available_at FROM jobs WHERE id=?", {job.ID}), stamp(At(60)));
  EXPECT_EQ(TextCell("SELECT last_error FROM jobs WHERE id=?", {job.ID}), "boom");
  EXPECT_EQ(OpState(op), "failed");
  EXPECT_EQ(IntCell("SELECT count(*) FROM jobs WHERE kind='notice'"), 1);
}

TEST_F(Settlement, FailWithResultStoresItEvenWhenCancelled) {
  auto [job, op] = LeasedOwned();
  ASSERT_TRUE(*store().CancelJob(Bg(), job.ID, At(1)));
  ASSERT_TRUE(*store().FailJobWithResult(Bg(), job.ID, "lane", *job.LeaseToken, R"({"r":2})",
                                         "gave up", At(2)));
  EXPECT_EQ(JobState(job.ID), "cancelled");
  EXPECT_EQ(TextCell("SELECT result_json FROM jobs WHERE id=?", {job.ID}), R"({"r":2})");
  EXPECT_EQ(OpState(op), "cancelled");
  EXPECT_EQ(TextCell("SELECT result_json FROM accepted_operations WHERE id=?", {op}), R"({"r":2})");
}

TEST_F(Settlement, DeferralGivesTheAttemptBack) {
  auto [id, op] = EnqueueOwned("agent_turn", "agent_turn", 1);
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    auto job = Lease("agent_turn", "lane", At(i));
    ASSERT_TRUE(job);
    EXPECT_EQ(job->Attempts, 1);
    ASSERT_TRUE(*store().DeferJob(Bg(), id, "lane", *job->LeaseToken, At(i), "busy", At(i)));
  }
  EXPECT_EQ(JobState(id), "queued");
  EXPECT_EQ(IntCell("SELECT attempts FROM jobs WHERE id=?", {id}), 0);
  EXPECT_EQ(OpState(op), "queued");
  EXPECT_EQ(IntCell("SELECT count(*) FROM operation_attempts WHERE operation_id=?", {op}), 0);
  EXPECT_EQ(IntCell("SELECT count(*) FROM job_attempts WHERE job_id=? AND state='deferred'", {id}),
            5);
}

TEST_F(Settlement, CancellationOfWaitingAndRunningJobs) {
  auto [queued, queued_op] = EnqueueOwned("agent_turn", "agent_turn", 1);
  ASSERT_TRUE(*store().CancelJob(Bg(), queued, At(1)));
  EXPECT_EQ(JobState(queued), "cancelled");
  EXPECT_EQ(OpState(queued_op), "cancelled");
  EXPECT_FALSE(*store().CancelJob(Bg(), queued, At(2)));  // already finished
  EXPECT_FALSE(*store().CancelJob(Bg(), *newUUID(), At(2)));

  auto [running, running_op] = LeasedOwned();
  ASSERT_TRUE(*store().CancelJob(Bg(), running.ID, At(3)));
  EXPECT_EQ(JobState(running.ID), "running");
  EXPECT_EQ(IntCell("SELECT cancellation_requested FROM jobs WHERE id=?", {running.ID}), 1);
  EXPECT_EQ(OpState(running_op), "cancelling");

  // Withdrawing a job that has not started.
  std::string waiting = Enqueue("delivery");
  Enqueue("noop");
  DurableJob started = *Lease("noop");
  EXPECT_FALSE(*store().CancelQueuedJob(Bg(), started.ID, At(4)));
  EXPECT_EQ(JobState(started.ID), "running");
  auto [generation, watch] = store().JobChanges();
  ASSERT_TRUE(*store().CancelQueuedJob(Bg(), waiting, At(4)));
  EXPECT_TRUE(watch->Closed());
  EXPECT_EQ(JobState(waiting), "cancelled");
  EXPECT_EQ(TextCell("SELECT last_error FROM jobs WHERE id=?", {waiting}),
            "cancelled before dispatch");
}

TEST_F(Settlement, CancellingAnImageJobLeavesTheRequestThatAskedForIt) {
  auto [turn_job, turn_op] = EnqueueOwned("agent_turn", "agent_turn", 1);
  DurableJob image = NewJob("image_generate");
  std::string image_op =
      AddOperation("image_generation", "queued", 2, std::nullopt,
                   R"({"sender_id":"dana","request_root_operation_id":")" + turn_op + "\"}");
  image.OriginJSON = OwningOrigin(image_op, 2);
  Enqueue(image);
  Exec("UPDATE accepted_operations SET job_id=? WHERE id=?", {image.ID, image_op});
  ASSERT_TRUE(*store().CancelJob(Bg(), image.ID, At(1)));
  EXPECT_EQ(OpState(image_op), "cancelled");
  EXPECT_EQ(OpState(turn_op), "queued");
  EXPECT_EQ(JobState(turn_job), "queued");
  // Cancelling the turn reaches the image that continues it.
  Exec("UPDATE accepted_operations SET state='queued',cancellation_requested=0 WHERE id=?",
       {image_op});
  ASSERT_TRUE(*store().CancelJob(Bg(), turn_job, At(2)));
  EXPECT_EQ(OpState(image_op), "cancelled");
}

TEST_F(Settlement, LeaseExpiryAndTheRepairSweep) {
  auto [job, op] = LeasedOwned();  // expires at Now() + 60
  Enqueue("noop");
  DurableJob other = *Lease("noop", "lane", At(30));  // expires at Now() + 90
  EXPECT_EQ(*store().RecoverExpiredLeases(Bg(), At(59)), 0);
  auto [generation, watch] = store().JobChanges();
  // An expiry equal to now is released; the result counts jobs, not attempt rows.
  EXPECT_EQ(*store().RecoverExpiredLeases(Bg(), At(60)), 1);
  EXPECT_TRUE(watch->Closed());
  EXPECT_EQ(JobState(job.ID), "queued");
  EXPECT_EQ(IntCell("SELECT attempts FROM jobs WHERE id=?", {job.ID}), 1);
  EXPECT_EQ(AttemptState(job.ID), "expired");
  EXPECT_EQ(OpState(op), "queued");
  EXPECT_EQ(OpAttemptState(op), "expired");
  EXPECT_EQ(JobState(other.ID), "running");
  // The old holder learns it from a false answer.
  EXPECT_FALSE(*store().Heartbeat(Bg(), job.ID, "lane", *job.LeaseToken, 60, std::nullopt, At(61)));
  EXPECT_FALSE(*store().CompleteJob(Bg(), job.ID, "lane", *job.LeaseToken, "{}", At(61)));
}

TEST_F(Settlement, AttemptsExhaustedAgainstTheDefaultMaximum) {
  auto [id, op] = EnqueueOwned("agent_turn", "agent_turn", 1);
  int64_t t = 0;
  for (int attempt = 1; attempt <= 3; ++attempt) {
    SCOPED_TRACE(attempt);
    auto job = Lease("agent_turn", "lane", At(t));
    ASSERT_TRUE(job);
    EXPECT_EQ(job->Attempts, attempt);
    t += 60;
    EXPECT_EQ(*store().RecoverExpiredLeases(Bg(), At(t)), 1);
  }
  // The lapse of the last lease fails the job and its operation; nothing leases it again.
  EXPECT_EQ(JobState(id), "failed");
  EXPECT_EQ(TextCell("SELECT last_error FROM jobs WHERE id=?", {id}), "worker lease expired");
  EXPECT_EQ(OpState(op), "failed");
  EXPECT_FALSE(Lease("agent_turn", "lane", At(t)));
}

TEST_F(Settlement, ReconcileQueueRepairsWhatCannotRunAnyMore) {
  DurableJob spent = NewJob("noop");
  spent.MaxAttempts = 0;
  Enqueue(spent);
  auto [stale_job, stale_op] = EnqueueOwned("agent_turn", "agent_turn", 1);
  Exec(
      "INSERT INTO conversation_lanes(account_id,chat_id,next_sequence,generation,updated_at) "
      "VALUES('acct','chat',2,1,?)",
      {stamp(Now())});
  std::string healthy = Enqueue("noop");
  auto [generation, watch] = store().JobChanges();
  EXPECT_EQ(*store().ReconcileQueue(Bg(), At(1)), 3);
  EXPECT_FALSE(watch->Closed());
  EXPECT_EQ(JobState(spent.ID), "failed");
  EXPECT_EQ(TextCell("SELECT last_error FROM jobs WHERE id=?", {spent.ID}),
            "maximum attempts exhausted");
  EXPECT_EQ(OpState(stale_op), "superseded");
  EXPECT_EQ(JobState(stale_job), "cancelled");
  EXPECT_EQ(TextCell("SELECT last_error FROM jobs WHERE id=?", {stale_job}),
            "operation superseded by conversation generation");
  EXPECT_EQ(JobState(healthy), "queued");
  EXPECT_EQ(*store().ReconcileQueue(Bg(), At(2)), 0);
}

TEST_F(Settlement, InflightEffectsBecomeAmbiguousOrFailed) {
  std::string a = Enqueue("delivery");
  std::string b = Enqueue("delivery");
  ASSERT_TRUE(*store().BeginDelivery(Bg(), a, 0, "d0", Now()));
  ASSERT_TRUE(*store().BeginDelivery(Bg(), b, 0, "d0", Now()));
  ASSERT_TRUE(*store().BeginDelivery(Bg(), b, 1, "d1", Now()));
  ASSERT_TRUE(store().CompleteDelivery(Bg(), b, 1, "provider-1", Now()).ok());
  for (const char* state : {"dispatched", "prepared", "completed"}) {
    Exec(
        "INSERT INTO tool_effects(effect_key,account_id,chat_id,source_transport_id,tool_path,"
        "arguments_json,state,created_at,updated_at) VALUES(?,'acct','chat','src','tool','{}',?,"
        "?,?)",
        {std::string("key-") + state, std::string(state), stamp(Now()), stamp(Now())});
  }
  auto marked = *store().MarkInflightAmbiguous(Bg(), At(1));
  EXPECT_EQ(marked.first, 2);
  EXPECT_EQ(marked.second, 1);
  EXPECT_EQ(store().Delivery(Bg(), a, 0)->value().State, "ambiguous");
  EXPECT_EQ(store().Delivery(Bg(), a, 0)->value().Error,
            "Quorvel restarted before provider delivery was confirmed");
  EXPECT_EQ(store().Delivery(Bg(), b, 1)->value().State, "delivered");
  EXPECT_EQ(TextCell("SELECT state FROM tool_effects WHERE effect_key='key-prepared'"), "failed");
  EXPECT_EQ(TextCell("SELECT state FROM tool_effects WHERE effect_key='key-dispatched'"),
            "ambiguous");
  // An ambiguous item is never reserved again.
  EXPECT_TRUE(store().BeginDelivery(Bg(), a, 0, "d0", At(2)).Is(ErrAmbiguous));
}

}  // namespace
}  // namespace quorvel::corestore
