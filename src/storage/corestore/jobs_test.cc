// The durable job queue on the real encrypted database: records and their origin form,
// enqueueing with and without idempotency keys, leasing (competition, order, guards),
// heartbeats and the wake-ups of job watchers.
#include "storage/corestore/jobs.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <set>
#include <thread>

#include "storage/corestore/testdata/job_fixture.h"

namespace quorvel::corestore {
namespace {

using testutil::At;
using testutil::Bg;
using testutil::JobStoreTest;
using testutil::Now;

constexpr char kEmptyOrigin[] =
    R"({"agent_id":null,"run_id":null,"account_id":null,"chat_id":null,"operation_id":null,"owns_operation":false,"lane_sequence":null,"generation":null})";

TEST(JobOrigin, WritesAllEightKeysInTheirOrder) {
  EXPECT_EQ(JobOrigin().SourceJSON(), kEmptyOrigin);
  JobOrigin lane;
  lane.LaneSequence = 5;
  lane.Generation = 2;
  EXPECT_EQ(
      lane.SourceJSON(),
      R"({"agent_id":null,"run_id":null,"account_id":null,"chat_id":null,"operation_id":null,"owns_operation":false,"lane_sequence":5,"generation":2})");
  JobOrigin bad;
  bad.RunID = "not-a-uuid";
  EXPECT_FALSE(bad.SourceJSON());
}

TEST(JobOrigin, DecodesAndRefuses) {
  const struct {
    const char* name;
    const char* text;
    bool ok;
  } kCases[] = {
      {"empty object", "{}", true},
      {"unknown key ignored", R"({"x":[1,2],"agent_id":"a"})", true},
      {"owns null", R"({"owns_operation":null})", false},
      {"duplicate agent", R"({"agent_id":"a","agent_id":"b"})", false},
      {"negative lane", R"({"lane_sequence":-1})", false},
      {"fractional generation", R"({"generation":1.0})", false},
      {"largest generation", R"({"generation":18446744073709551615})", true},
      {"run id not a uuid", R"({"run_id":"abc"})", false},
      {"agent as number", R"({"agent_id":7})", false},
      {"not an object", "[]", false},
      {"null", "null", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    base::Result<JobOrigin> got = decodeJobOrigin(c.text);
    EXPECT_EQ(got.ok(), c.ok);
    if (!got.ok()) {
      EXPECT_TRUE(got.error().Is(ErrJobOrigin));
    }
  }
  base::Result<JobOrigin> upper =
      decodeJobOrigin(R"({"operation_id":"0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D"})");
  ASSERT_TRUE(upper.ok());
  EXPECT_EQ(upper->OperationID, "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d");
}

TEST(NewQueuedJob, DefaultsAndRefusals) {
  base::Result<DurableJob> job = NewQueuedJob("noop", "{}", "{}", std::nullopt, Now());
  ASSERT_TRUE(job.ok());
  EXPECT_EQ(job->Queue, "default");
  EXPECT_EQ(job->State, "queued");
  EXPECT_EQ(job->Priority, 0);
  EXPECT_EQ(job->Attempts, 0);
  EXPECT_EQ(job->MaxAttempts, 3);
  EXPECT_EQ(job->AvailableAt, job->CreatedAt);
  EXPECT_EQ(job->UpdatedAt, job->CreatedAt);
  EXPECT_TRUE(NewQueuedJob("noop", "{}", "null", std::nullopt, Now()).Is(ErrData));
  EXPECT_TRUE(NewQueuedJob("noop", "", "{}", std::nullopt, Now()).Is(ErrData));
}

TEST(SameLease, HoldsOnlyForTheLiveLease) {
  DurableJob job = *NewQueuedJob("noop", "{}", "{}", std::nullopt, Now());
  job.State = "running";
  job.LeaseOwner = "lane";
  job.LeaseToken = *newUUID();
  job.LeaseExpiresAt = stamp(At(60));
  DurableJob copy = job;
  EXPECT_TRUE(sameLease(job, copy, Now()));
  EXPECT_FALSE(sameLease(job, copy, At(60)));  // the expiry itself is too late
  DurableJob cancelled = job;
  cancelled.CancellationRequested = true;
  EXPECT_FALSE(sameLease(cancelled, copy, Now()));
  copy.LeaseToken = *newUUID();
  EXPECT_FALSE(sameLease(job, copy, Now()));
}

class Jobs : public JobStoreTest {};

TEST_F(Jobs, EnqueueWithAndWithoutIdempotencyKey) {
  DurableJob keyed = NewJob("noop", "{}", "noop:1");
  auto [generation, channel] = store().JobChanges();
  ASSERT_EQ(*store().EnqueueJobs(Bg(), {keyed, NewJob("noop"), NewJob("noop")}), 3);
  EXPECT_TRUE(channel->Closed());

  // The same key again with another kind and payload: nothing stored, nobody woken, the
  // stored job untouched.
  auto [before, watch] = store().JobChanges();
  DurableJob again = NewJob("other", "{}", "noop:1", 0, R"({"x":1})");
  ASSERT_EQ(*store().EnqueueJobs(Bg(), {again}), 0);
  EXPECT_FALSE(watch->Closed());
  EXPECT_EQ(store().JobChanges().first, before);
  auto stored = *store().JobByIdempotencyKey(Bg(), "noop:1");
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored, keyed);

  // A batch whose second job is invalid stores none of them.
  DurableJob bad = NewJob("noop");
  bad.PayloadJSON = "{";
  EXPECT_TRUE(store().EnqueueJobs(Bg(), {NewJob("noop"), bad}).Is(ErrData));
  EXPECT_EQ(IntCell("SELECT count(*) FROM jobs"), 3);
  // A batch with one new and one known job inserts one.
  EXPECT_EQ(*store().EnqueueJobs(Bg(), {NewJob("noop", "{}", "noop:2"), again}), 1);
  EXPECT_EQ(*store().EnqueueJobs(Bg(), {}), 0);
}

TEST_F(Jobs, TwoCompetingWorkersLeaseOneJobOnce) {
  std::string id = Enqueue("noop");
  std::atomic<int> winners{0};
  std::vector<std::thread> workers;
  for (int w = 0; w < 2; ++w) {
    workers.emplace_back([&, w] {
      auto leased =
          store().LeaseDueJob(Bg(), Now(), std::string("noop"), "lane-" + std::to_string(w), 60);
      ASSERT_TRUE(leased.ok()) << leased.status().message();
      if (*leased) ++winners;
    });
  }
  for (auto& t : workers) t.join();
  EXPECT_EQ(winners.load(), 1);
  EXPECT_EQ(JobState(id), "running");
  EXPECT_EQ(IntCell("SELECT attempts FROM jobs WHERE id=?", {id}), 1);
  EXPECT_EQ(IntCell("SELECT count(*) FROM job_attempts WHERE job_id=?", {id}), 1);
}

TEST_F(Jobs, ManyWorkersEachJobLeasedExactlyOnce) {
  constexpr int kJobs = 40;
  std::vector<DurableJob> jobs;
  for (int i = 0; i < kJobs; ++i) jobs.push_back(NewJob("noop"));
  ASSERT_EQ(*store().EnqueueJobs(Bg(), jobs), kJobs);
  std::mutex mu;
  std::multiset<std::string> leased;
  std::vector<std::thread> workers;
  for (int w = 0; w < 4; ++w) {
    workers.emplace_back([&, w] {
      for (;;) {
        auto job = store().LeaseDueJob(Bg(), Now(), std::nullopt, "w" + std::to_string(w), 60);
        ASSERT_TRUE(job.ok());
        if (!*job) return;
        std::lock_guard<std::mutex> lock(mu);
        leased.insert((*job)->ID);
      }
    });
  }
  for (auto& t : workers) t.join();
  EXPECT_EQ(leased.size(), static_cast<size_t>(kJobs));
  EXPECT_EQ(std::set<std::string>(leased.begin(), leased.end()).size(), static_cast<size_t>(kJobs));
}

TEST_F(Jobs, LeaseRefusesBadInputAndWritesNothingWhenNothingIsDue) {
  EXPECT_TRUE(store().LeaseDueJob(Bg(), Now(), std::nullopt, "   ", 60).Is(ErrData));
  EXPECT_TRUE(store().LeaseDueJob(Bg(), Now(), std::nullopt, "lane", 0).Is(ErrData));
  EXPECT_TRUE(store().LeaseDueJob(Bg(), Now(), std::nullopt, "lane", 9223372037).Is(ErrData));
  uint64_t writes = store().ExecutorMetrics().WriterAdmitted;
  auto none = store().LeaseDueJob(Bg(), Now(), std::nullopt, "lane", 60);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(*none);
  EXPECT_EQ(store().ExecutorMetrics().WriterAdmitted, writes);

  // Not yet available, or without attempts: never leased.
  DurableJob later = NewJob("noop");
  later.AvailableAt = stamp(At(30));
  DurableJob spent = NewJob("noop");
  spent.MaxAttempts = 0;
  ASSERT_EQ(*store().EnqueueJobs(Bg(), {later, spent}), 2);
  EXPECT_FALSE(Lease("noop"));
  EXPECT_EQ(Lease("noop", "lane", At(30))->ID, later.ID);
}

TEST_F(Jobs, KindFiltersAndPriority) {
  std::string plain = Enqueue("noop");
  DurableJob urgent = NewJob("noop", "{}", std::nullopt, 5);
  urgent.Priority = 10;
  Enqueue(urgent);
  std::string delivery = Enqueue("delivery");
  std::string turn = Enqueue("agent_turn");
  EXPECT_EQ(Lease("conversation")->ID, turn);
  EXPECT_EQ(Lease("delivery")->ID, delivery);
  EXPECT_FALSE(Lease("social"));
  EXPECT_EQ(Lease("noop")->ID, urgent.ID);
  EXPECT_EQ(Lease("noop")->ID, plain);
}

TEST_F(Jobs, OneSocialJobPerAgentAtATime) {
  JobOrigin a;
  a.AgentID = "A";
  JobOrigin b;
  b.AgentID = "B";
  std::string a1 = Enqueue("social_acquire", *a.SourceJSON(), 0);
  Enqueue("social_download", *a.SourceJSON(), 1);
  std::string b1 = Enqueue("social_inspect", *b.SourceJSON(), 2);
  EXPECT_EQ(Lease("social")->ID, a1);
  auto next = Lease("social");
  ASSERT_TRUE(next);
  EXPECT_EQ(next->ID, b1);
  EXPECT_FALSE(Lease("social"));
}

TEST_F(Jobs, QueueRotatesBetweenAgents) {
  JobOrigin a;
  a.AgentID = "A";
  JobOrigin b;
  b.AgentID = "B";
  std::string a1 = Enqueue("work", *a.SourceJSON(), 0);
  std::string a2 = Enqueue("work", *a.SourceJSON(), 1);
  std::string b1 = Enqueue("work", *b.SourceJSON(), 2);
  // A was served last: B goes first even though it was created later, then A again.
  EXPECT_EQ(Lease("work")->ID, a1);
  EXPECT_EQ(Lease("work")->ID, b1);
  EXPECT_EQ(Lease("work")->ID, a2);
  EXPECT_EQ(TextCell("SELECT last_agent_id FROM job_queue_turns WHERE queue='default'"), "A");
}

TEST_F(Jobs, ChatOrderOfJobsOutsideALane) {
  JobOrigin chat;
  chat.AccountID = "acct";
  chat.ChatID = "chat";
  std::string first = Enqueue("delivery", *chat.SourceJSON(), 0);
  DurableJob second = NewJob("delivery", *chat.SourceJSON(), std::nullopt, 1);
  Enqueue(second);
  DurableJob command =
      NewJob("delivery", *chat.SourceJSON(), std::nullopt, 2, R"({"delivery_class":"command"})");
  Enqueue(command);
  // A command delivery waits only for earlier command deliveries.
  EXPECT_EQ(Lease("delivery")->ID, first);
  auto next = Lease("delivery");
  ASSERT_TRUE(next);
  EXPECT_EQ(next->ID, command.ID);
  // The plain delivery waits while the earlier one of its chat is still running.
  EXPECT_FALSE(Lease("delivery"));
}

TEST_F(Jobs, LaneGuards) {
  auto [turn1, op1] = EnqueueOwned("agent_turn", "agent_turn", 1, 0);
  auto [steer, op2] = EnqueueOwned("agent_steer", "agent_steer", 2, 1);
  auto [turn2, op3] = EnqueueOwned("agent_turn", "agent_turn", 3, 2);
  auto first = Lease("conversation");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->ID, turn1);
  EXPECT_EQ(TextCell("SELECT state FROM accepted_operations WHERE id=?", {op1}), "running");
  EXPECT_EQ(IntCell("SELECT count(*) FROM operation_attempts WHERE operation_id=? AND "
                    "lease_token=?",
                    {op1, *first->LeaseToken}),
            1);
  // Steering reaches the running turn; the later turn waits for both.
  auto second = Lease("conversation");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->ID, steer);
  EXPECT_FALSE(Lease("conversation"));
  (void)op2;
  (void)op3;
  (void)turn2;
}

TEST_F(Jobs, AnUntouchedContinuationYieldsToALaterTurn) {
  auto [continuation, op1] = EnqueueOwned("conversation_continuation", "agent_turn", 1, 0);
  auto [turn, op2] = EnqueueOwned("agent_turn", "agent_turn", 2, 1);
  EXPECT_EQ(Lease("conversation")->ID, turn);
  (void)continuation;
  (void)op1;
  (void)op2;
}

TEST_F(Jobs, LeaseOfAJobWhoseOperationCannotStartRollsBack) {
  auto [job, op] = EnqueueOwned("agent_turn", "agent_turn", 1);
  Exec("UPDATE accepted_operations SET state='succeeded' WHERE id=?", {op});
  EXPECT_TRUE(store().LeaseDueJob(Bg(), Now(), std::string("agent_turn"), "lane", 60).Is(ErrData));
  EXPECT_EQ(JobState(job), "queued");
  EXPECT_EQ(IntCell("SELECT attempts FROM jobs WHERE id=?", {job}), 0);
  EXPECT_EQ(IntCell("SELECT count(*) FROM job_attempts"), 0);
}

TEST_F(Jobs, AcceptHookRefusalLeavesTheJobUnleased) {
  std::string id = Enqueue("noop");
  const base::Sentinel refused("refused by hook");
  auto r = store().leaseDueJob(Bg(), Now(), std::string("noop"), "lane", 60,
                               [&](sqlcipher::Session&, const DurableJob& job) -> base::Status {
                                 EXPECT_EQ(job.State, "running");
                                 return refused;
                               });
  EXPECT_TRUE(r.Is(refused));
  EXPECT_EQ(JobState(id), "queued");
}

TEST_F(Jobs, HeartbeatKeepsTheLeaseAndFailsOnceCancelled) {
  Enqueue("noop");
  DurableJob job = *Lease("noop");
  EXPECT_TRUE(*store().Heartbeat(Bg(), job.ID, "lane", *job.LeaseToken, 120,
                                 std::string(R"({"step":1})"), At(10)));
  EXPECT_EQ(TextCell("SELECT lease_expires_at FROM jobs WHERE id=?", {job.ID}), stamp(At(130)));
  EXPECT_EQ(TextCell("SELECT progress_json FROM jobs WHERE id=?", {job.ID}), R"({"step":1})");
  EXPECT_TRUE(*store().Heartbeat(Bg(), job.ID, "lane", *job.LeaseToken, 60, std::nullopt, At(11)));
  EXPECT_EQ(TextCell("SELECT progress_json FROM jobs WHERE id=?", {job.ID}), R"({"step":1})");

  // Refused input.
  EXPECT_TRUE(store()
                  .Heartbeat(Bg(), job.ID, "lane", *job.LeaseToken, 86401, std::nullopt, Now())
                  .Is(ErrData));
  EXPECT_TRUE(store()
                  .Heartbeat(Bg(), job.ID, "lane", *job.LeaseToken, 60, std::string(), Now())
                  .Is(ErrData));

  // A stale token or another owner: false, nothing changed.
  const std::string before = TextCell("SELECT updated_at FROM jobs WHERE id=?", {job.ID});
  EXPECT_FALSE(*store().Heartbeat(Bg(), job.ID, "lane", *newUUID(), 60, std::nullopt, At(20)));
  EXPECT_FALSE(
      *store().Heartbeat(Bg(), job.ID, "other", *job.LeaseToken, 60, std::nullopt, At(20)));
  EXPECT_EQ(TextCell("SELECT updated_at FROM jobs WHERE id=?", {job.ID}), before);

  ASSERT_TRUE(*store().CancelJob(Bg(), job.ID, At(21)));
  EXPECT_FALSE(*store().Heartbeat(Bg(), job.ID, "lane", *job.LeaseToken, 60, std::nullopt, At(22)));
  EXPECT_EQ(JobState(job.ID), "running");
}

TEST_F(Jobs, BatchHeartbeatRenewsAllOrNone) {
  Enqueue("noop");
  Enqueue("noop");
  DurableJob a = *Lease("noop");
  DurableJob b = *Lease("noop");
  JobLease la{a.ID, "lane", *a.LeaseToken};
  JobLease lb{b.ID, "lane", *b.LeaseToken};
  EXPECT_TRUE(*store().HeartbeatJobs(Bg(), {}, 60, Now()));
  EXPECT_TRUE(*store().HeartbeatJobs(Bg(), {la, lb}, 300, At(1)));
  EXPECT_EQ(TextCell("SELECT lease_expires_at FROM jobs WHERE id=?", {b.ID}), stamp(At(301)));
  JobLease stale{b.ID, "lane", *newUUID()};
  EXPECT_FALSE(*store().HeartbeatJobs(Bg(), {la, stale}, 300, At(2)));
  EXPECT_EQ(TextCell("SELECT lease_expires_at FROM jobs WHERE id=?", {a.ID}), stamp(At(301)));
  EXPECT_TRUE(store().HeartbeatJobs(Bg(), {la}, 0, Now()).Is(ErrData));
}

TEST_F(Jobs, EachLeaseCallTakesOneToItsBoundOfSeconds) {
  for (int i = 0; i < 3; ++i) Enqueue("noop");
  DurableJob held = *Lease("noop");
  const JobLease lease{held.ID, "lane", *held.LeaseToken};
  const struct {
    const char* name;
    int64_t bound;
    std::function<base::Status(int64_t)> call;
  } kCases[] = {
      {"lease", 9223372036,
       [&](int64_t seconds) {
         return store().LeaseDueJob(Bg(), Now(), std::string("noop"), "lane", seconds).status();
       }},
      {"heartbeat", 86400,
       [&](int64_t seconds) {
         return store()
             .Heartbeat(Bg(), lease.ID, lease.Owner, lease.Token, seconds, std::nullopt, Now())
             .status();
       }},
      {"batch heartbeat", 9223372036,
       [&](int64_t seconds) {
         return store().HeartbeatJobs(Bg(), {lease}, seconds, Now()).status();
       }},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(c.call(0).Is(ErrData));
    EXPECT_TRUE(c.call(c.bound + 1).Is(ErrData));
    EXPECT_TRUE(c.call(1).ok());
    EXPECT_TRUE(c.call(c.bound).ok());
  }
  EXPECT_EQ(TextCell("SELECT lease_expires_at FROM jobs WHERE id=?", {held.ID}),
            stamp(base::Time{Now().seconds + 9223372036, Now().nanos}));
}

TEST_F(Jobs, NotificationDeliveriesNeedTheirCurrentClaim) {
  const std::string notification = *newUUID();
  const std::string claim = *newUUID();
  const std::string payload = R"({"u7_notification_id":")" + notification +
                              R"(","u7_notification_claim_id":")" + claim + "\"}";
  EXPECT_TRUE(store()
                  .EnqueueJobs(Bg(), {NewJob("digest", "{}", std::nullopt, 0, payload)})
                  .Is(ErrNotification));
  EXPECT_TRUE(store()
                  .EnqueueJobs(Bg(), {NewJob("delivery", "{}", std::nullopt, 0, payload)})
                  .Is(ErrNotification));  // no such notification
  Exec(
      "INSERT INTO notifications(notification_id,schema_version,kind,severity,destination_kind,"
      "destination_key,dedupe_key,lifecycle_state,delivery_state,state_revision,"
      "notification_json,claim_id,claimed_by,claim_expires_at,created_at,updated_at) VALUES(?,1,"
      "'k','info','conversation','acct:chat','d','open','pending',1,'{}',?,'w',?,?,?)",
      {notification, claim, stamp(At(60)), stamp(Now()), stamp(Now())});
  DurableJob first = NewJob("delivery", "{}", "n:1", 0, payload);
  ASSERT_EQ(*store().EnqueueJobs(Bg(), {first}), 1);
  // A second delivery of the same notification is refused; the same job again is a no-op.
  EXPECT_TRUE(
      store().EnqueueJobs(Bg(), {NewJob("delivery", "{}", "n:2", 0, payload)}).Is(ErrNotification));
  EXPECT_EQ(*store().EnqueueJobs(Bg(), {first}), 0);
}

TEST_F(Jobs, ReadsOfOneJob) {
  std::string id = Enqueue("noop");
  auto slim = *store().Job(Bg(), id);
  ASSERT_TRUE(slim);
  EXPECT_EQ(slim->State, "queued");
  EXPECT_EQ(slim->Origin, "{}");
  EXPECT_FALSE(slim->Cancelled);
  EXPECT_FALSE(*store().Job(Bg(), *newUUID()));
  EXPECT_FALSE(*store().DurableJob(Bg(), *newUUID()));
  // A stored row that does not validate fails every reader of it.
  Exec("UPDATE jobs SET origin_json='[]' WHERE id=?", {id});
  EXPECT_TRUE(store().DurableJob(Bg(), id).Is(ErrData));
  EXPECT_TRUE(store().LeaseDueJob(Bg(), Now(), std::nullopt, "lane", 60).Is(ErrData));
  EXPECT_EQ(JobState(id), "queued");
}

}  // namespace
}  // namespace quorvel::corestore
