// Restart recovery on the real encrypted database: running jobs become interrupted (due
// again, their attempt spent), their operations queued, in-flight effects ambiguous and
// running agent runs interrupted with a failure document; and the execution snapshot.
#include <gtest/gtest.h>

#include "storage/corestore/testdata/job_fixture.h"

namespace quorvel::corestore {
namespace {

using testutil::At;
using testutil::Bg;
using testutil::Now;

class Recovery : public testutil::JobStoreTest {
 protected:
  // A running agent turn of the conversation's current generation with one agent run of
  // its current lease; returns (job, operation, run).
  struct Running {
    DurableJob job;
    std::string op;
    std::string run;
  };
  Running RunningTurn(uint64_t lane, const std::string& chat = "chat") {
    auto [job_id, op] = EnqueueOwned("agent_turn", "agent_turn", lane, 0, chat);
    auto job = Lease("agent_turn");
    EXPECT_TRUE(job);
    EXPECT_EQ(job ? job->ID : "", job_id);
    std::string run = AddRun(op, job ? *job->LeaseToken : "", "running", chat);
    return {job ? *job : DurableJob(), op, run};
  }
  std::string AddRun(const std::string& op, const std::string& token,
                     const std::string& state = "running", const std::string& chat = "chat") {
    std::string id = *newUUID();
    Exec(
        "INSERT INTO agent_runs(id,account_id,chat_id,agent_id,state,operation_id,started_at,"
        "job_lease_token) VALUES(?,'acct',?,'main',?,?,?,?)",
        {id, chat, state, op, stamp(Now()), token});
    return id;
  }
  void AddLane(int64_t generation, const std::string& chat = "chat") {
    Exec(
        "INSERT INTO conversation_lanes(account_id,chat_id,next_sequence,generation,updated_at) "
        "VALUES('acct',?,100,?,?) ON CONFLICT(account_id,chat_id) DO UPDATE SET "
        "generation=excluded.generation",
        {chat, generation, stamp(Now())});
  }
  std::string Failure(const std::string& run) {
    return TextCell("SELECT failure_json FROM agent_runs WHERE id=?", {run});
  }
  static std::string Document(const std::string& disposition, const std::string& effects,
                              const std::string& at) {
    return R"({"schema_version":1,"code":"runtime_unavailable","phase":"reasoning","safe_reason":"The reasoning runtime is unavailable.","retry_disposition":")" +
           disposition + R"(","effect_status":")" + effects + R"(","recorded_at":")" + at + "\"}";
  }
};

TEST_F(Recovery, NothingRunningChangesNothing) {
  auto [generation, watch] = store().JobChanges();
  EXPECT_EQ(*store().MarkRunningJobsInterrupted(Bg(), Now()), 0);
  EXPECT_EQ(*store().MarkRunningAgentRunsInterrupted(Bg(), Now()), 0);
  EXPECT_EQ(*store().MarkRunningAgentActivitiesInterrupted(Bg(), Now()), 0);
  EXPECT_EQ(*store().RotateLiveContextEpochsAfterRestart(Bg(), Now()), 0);
  auto marked = *store().MarkInflightAmbiguous(Bg(), Now());
  EXPECT_EQ(marked.first + marked.second, 0);
  EXPECT_FALSE(watch->Closed());
}

TEST_F(Recovery, RunningJobsOperationsOutboundItemsAndRunsComeToRest) {
  AddLane(0);
  Running turn = RunningTurn(1);
  std::string older = AddRun(turn.op, *newUUID());  // a run of an earlier lease
  std::string recorded = AddRun(turn.op, *turn.job.LeaseToken);
  Exec("UPDATE agent_runs SET failure_json='{\"kept\":true}' WHERE id=?", {recorded});
  // A delivery in flight, with one item sent and unconfirmed.
  std::string delivery = Enqueue("delivery");
  DurableJob sending = *Lease("delivery");
  ASSERT_TRUE(*store().BeginDelivery(Bg(), delivery, 0, "digest", Now()));
  Exec("UPDATE jobs SET last_error='earlier failure' WHERE id=?", {delivery});
  // An agent turn activity, a live context and leased semantic work.
  Exec(
      "INSERT INTO activities(id,kind,state,account_id,chat_id,phase,created_at,updated_at) "
      "VALUES('act','agent_turn','running','acct','chat','Thinking',?,?)",
      {stamp(Now()), stamp(Now())});
  Exec(
      "INSERT INTO codex_context_epochs(account_id,chat_id,agent_id,epoch,worker_id,"
      "prompt_fingerprint,state,created_at,updated_at) VALUES('acct','chat','main',1,'w','fp',"
      "'active',?,?)",
      {stamp(Now()), stamp(Now())});

  auto [generation, watch] = store().JobChanges();
  const base::Time restart = base::Time::FromUnix(1767323045, 500000000);  // 2026-01-02T03:04:05.5Z
  EXPECT_EQ(*store().MarkRunningJobsInterrupted(Bg(), restart), 2);
  EXPECT_TRUE(watch->Closed());
  EXPECT_EQ(*store().MarkRunningAgentRunsInterrupted(Bg(), restart), 3);
  EXPECT_EQ(*store().MarkRunningAgentActivitiesInterrupted(Bg(), restart), 1);
  EXPECT_EQ(*store().RotateLiveContextEpochsAfterRestart(Bg(), restart), 1);
  auto marked = *store().MarkInflightAmbiguous(Bg(), restart);
  EXPECT_EQ(marked.first, 1);

  EXPECT_EQ(JobState(turn.job.ID), "interrupted");
  EXPECT_EQ(IntCell("SELECT attempts FROM jobs WHERE id=?", {turn.job.ID}), 1);
  EXPECT_EQ(TextCell("SELECT COALESCE(lease_owner,'')||COALESCE(lease_token,'')||"
                     "COALESCE(lease_expires_at,'') FROM jobs WHERE id=?",
                     {turn.job.ID}),
            "");
  EXPECT_EQ(TextCell("SELECT last_error FROM jobs WHERE id=?", {turn.job.ID}),
            "Quorvel restarted while this job was running");
  EXPECT_EQ(TextCell("SELECT last_error FROM jobs WHERE id=?", {delivery}), "earlier failure");
  EXPECT_EQ(TextCell("SELECT state FROM job_attempts WHERE job_id=?", {turn.job.ID}),
            "interrupted");
  EXPECT_EQ(TextCell("SELECT state FROM accepted_operations WHERE id=?", {turn.op}), "queued");
  EXPECT_EQ(TextCell("SELECT state FROM operation_attempts WHERE operation_id=?", {turn.op}),
            "interrupted");
  EXPECT_EQ(Failure(turn.run), Document("automatic", "none", "2026-01-02T03:04:05.500Z"));
  EXPECT_EQ(Failure(older), "<null>");
  EXPECT_EQ(Failure(recorded), R"({"kept":true})");
  EXPECT_EQ(TextCell("SELECT state FROM agent_runs WHERE id=?", {turn.run}), "interrupted");
  EXPECT_EQ(TextCell("SELECT state||'/'||phase FROM activities"), "failed/Interrupted");
  EXPECT_EQ(TextCell("SELECT state||'/'||rotation_reason FROM codex_context_epochs"),
            "rotated/Kelm runtime restarted");
  EXPECT_EQ(store().Delivery(Bg(), delivery, 0)->value().State, "ambiguous");

  // The old lease is dead; the interrupted jobs are due again and the ambiguous item is
  // never sent again.
  EXPECT_FALSE(
      *store().CompleteJob(Bg(), turn.job.ID, "lane", *turn.job.LeaseToken, "{}", restart));
  auto again = Lease("agent_turn", "lane", restart);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->ID, turn.job.ID);
  EXPECT_EQ(again->Attempts, 2);
  auto resend = Lease("delivery", "lane", restart);
  ASSERT_TRUE(resend);
  EXPECT_TRUE(store().BeginDelivery(Bg(), delivery, 0, "digest", restart).Is(ErrAmbiguous));
  (void)sending;
}

TEST_F(Recovery, RetryDispositionOfInterruptedTurns) {
  for (const char* chat : {"one", "two", "three"}) AddLane(0, chat);
  // First attempt with an executing effect: reconcile first.
  Running effect = RunningTurn(1, "one");
  Exec(
      "INSERT INTO effect_intents(id,operation_id,slot,kind,request_digest,request_json,state,"
      "created_at,updated_at) VALUES(?,?,'reply/item/0','channel.delivery','d','{}','executing',"
      "?,?)",
      {*newUUID(), effect.op, stamp(Now()), stamp(Now())});
  // Second attempt: no automatic retry.
  Running second = RunningTurn(2, "two");
  Exec("UPDATE jobs SET attempts=2 WHERE id=?", {second.job.ID});
  // Cancellation requested: no automatic retry; the job ends cancelled.
  Running cancelled = RunningTurn(3, "three");
  ASSERT_TRUE(*store().CancelJob(Bg(), cancelled.job.ID, Now()));
  ASSERT_EQ(*store().MarkRunningJobsInterrupted(Bg(), Now()), 3);
  const std::string at = conversationTime(Now());
  EXPECT_EQ(Failure(effect.run), Document("reconcile_first", "unknown", at));
  EXPECT_EQ(Failure(second.run), Document("none", "none", at));
  EXPECT_EQ(Failure(cancelled.run), Document("none", "none", at));
  EXPECT_EQ(JobState(cancelled.job.ID), "cancelled");
  EXPECT_EQ(TextCell("SELECT state FROM job_attempts WHERE job_id=?", {cancelled.job.ID}),
            "cancelled");
  EXPECT_EQ(TextCell("SELECT state FROM accepted_operations WHERE id=?", {cancelled.op}),
            "cancelled");
  EXPECT_EQ(TextCell("SELECT state FROM operation_attempts WHERE operation_id=?", {cancelled.op}),
            "cancelled");
}

TEST_F(Recovery, InterruptedJobsOutOfAttemptsAreFailedByTheRepair) {
  Enqueue("noop");
  DurableJob job = *Lease("noop");
  Exec("UPDATE jobs SET attempts=3 WHERE id=?", {job.ID});
  ASSERT_EQ(*store().MarkRunningJobsInterrupted(Bg(), Now()), 1);
  EXPECT_FALSE(Lease("noop"));
  EXPECT_EQ(*store().ReconcileQueue(Bg(), Now()), 1);
  EXPECT_EQ(JobState(job.ID), "failed");
}

TEST_F(Recovery, RotatingOneAgentsContexts) {
  for (const char* agent : {"main", "helper"}) {
    Exec(
        "INSERT INTO codex_context_epochs(account_id,chat_id,agent_id,epoch,worker_id,"
        "prompt_fingerprint,state,created_at,updated_at) VALUES('acct','chat',?,1,'w','fp',"
        "'reserved',?,?)",
        {std::string(agent), stamp(Now()), stamp(Now())});
  }
  EXPECT_EQ(*store().RotateAgentContextEpochs(Bg(), "main", "owner asked", Now()), 1);
  EXPECT_EQ(*store().RotateAgentContextEpochs(Bg(), "nobody", "owner asked", Now()), 0);
  EXPECT_EQ(TextCell("SELECT rotation_reason FROM codex_context_epochs WHERE agent_id='main'"),
            "owner asked");
  EXPECT_EQ(TextCell("SELECT state FROM codex_context_epochs WHERE agent_id='helper'"), "reserved");
}

TEST_F(Recovery, ExecutionSnapshot) {
  std::string plain = Enqueue("noop");
  auto snapshot = store().ReadExecutionSnapshot(Bg(), plain);
  ASSERT_TRUE(snapshot.ok()) << snapshot.status().message();
  ASSERT_TRUE(snapshot->Configuration);
  EXPECT_EQ(snapshot->Job.ID, plain);
  EXPECT_FALSE(snapshot->Operation);
  EXPECT_EQ(snapshot->Generation, 0u);
  EXPECT_TRUE(store().ReadExecutionSnapshot(Bg(), *newUUID()).Is(ErrData));

  AddLane(4);
  auto [turn, op] = EnqueueOwned("agent_turn", "agent_turn", 1);
  ASSERT_TRUE(store().FreezeOperationContext(Bg(), op, R"({"prompt":"hi"})", Now()).ok());
  snapshot = store().ReadExecutionSnapshot(Bg(), turn);
  ASSERT_TRUE(snapshot.ok()) << snapshot.status().message();
  ASSERT_TRUE(snapshot->Operation);
  EXPECT_EQ(snapshot->Operation->ID, op);
  ASSERT_TRUE(snapshot->Root);
  EXPECT_EQ(snapshot->Root->ID, op);
  EXPECT_EQ(snapshot->FrozenContextJSON, R"({"prompt":"hi"})");
  EXPECT_EQ(snapshot->Generation, 4u);

  // Faults of the stored values are refusals, never a partial snapshot.
  Exec("UPDATE conversation_lanes SET generation=-1");
  EXPECT_TRUE(store().ReadExecutionSnapshot(Bg(), turn).Is(ErrData));
  DurableJob orphan = NewJob("agent_turn");
  orphan.OriginJSON = OwningOrigin(*newUUID(), 9);
  Enqueue(orphan);
  EXPECT_TRUE(store().ReadExecutionSnapshot(Bg(), orphan.ID).Is(ErrData));
}

}  // namespace
}  // namespace quorvel::corestore
