// Conversation claims on the real encrypted store: the claim written with its lease, the
// refusals that leave the job due, a stored record changed by one byte, the plan recorded
// once, and the proof that execution never began.
#include <gtest/gtest.h>

#include "runner/wire/codec.h"
#include "storage/corestore/errors.h"
#include "storage/corestore/testdata/run_fixture.h"
#include "storage/corestore/testdata/turn_fixture.h"

namespace quorvel::corestore {
namespace {

namespace v1 = experiment::runner::v1;
using testutil::At;
using testutil::Bg;
using testutil::Now;

const ConversationClaimOwner kProcess{4242, 0, 987654, "0f0e0d0c-0b0a-4908-8706-050403020100"};

class ConversationClaims : public testutil::TurnStoreTest {
 protected:
  // Accepts a Telegram turn in `chat` and returns its job id.
  std::string AcceptIn(const std::string& chat) {
    MessageEnvelope m = TelegramMessage(*newUUID(), "What is on today?", chat);
    auto accepted = AcceptTurn(m);
    EXPECT_TRUE(accepted.ok() && accepted->Operation) << accepted.status().message();
    return accepted.ok() && accepted->Operation ? accepted->Operation->JobID.value_or("") : "";
  }

  base::Result<std::optional<DurableJob>> LeaseClaim(std::optional<int64_t> revision = {},
                                                     base::Time now = Now()) {
    return store().LeaseDueConversationClaim(Bg(), now, std::string("agent_turn"),
                                             "control-local-text", 60, kProcess,
                                             revision.value_or(config().ID));
  }

  ConversationClaimSnapshot Claim(const DurableJob& job) {
    auto claim = store().ConversationClaim(Bg(), job.ID, job.LeaseToken.value_or(""));
    EXPECT_TRUE(claim.ok() && *claim) << claim.status().message();
    return claim.ok() && *claim ? **claim : ConversationClaimSnapshot();
  }

  // A plan for the claimed turn: a sealed one-entry control-chain start of its operation.
  ConversationClaimPlan Plan(const ConversationClaimSnapshot& claim,
                             const std::string& execution = "5e1ec7ed-0000-4000-8000-000000000001") {
    const AcceptedOperation& op = claim.Record.Operation;
    v1::StartRequest start = testutil::ChainStart(
        *newUUID(), op.ID, {testutil::Entry(v1::REASONING_PROVIDER_LOCAL_OPENAI, "llama3")},
        op.AccountID, op.ChatID);
    ConversationClaimPlan plan;
    plan.ExecutionID = execution;
    plan.WorkerID = testutil::kWorker;
    plan.Binding.StartWire = *wire::FullCodec().Marshal(start);
    plan.Binding.SnapshotJSON = testutil::ContextSnapshot(op.AccountID, op.ChatID);
    plan.Binding.SessionRevision = "context_epoch_7";
    return plan;
  }

  // Replaces the stored text of the claim of `job` by `edit` of it, with the digest of the
  // new text when `fix_digest`.
  void Tamper(const DurableJob& job, const std::function<void(std::string&)>& edit,
              bool fix_digest) {
    std::string json = TextCell("SELECT record_json FROM go_conversation_claims WHERE job_id=?",
                                {job.ID});
    const std::string digest = base::Sha256Hex(json);
    edit(json);
    Exec("UPDATE go_conversation_claims SET record_json=?,record_sha256=? WHERE job_id=?",
         {json, fix_digest ? base::Sha256Hex(json) : digest, job.ID});
  }
};

TEST_F(ConversationClaims, LeaseWritesOneVerifiedClaim) {
  const std::string job_id = AcceptIn("42");
  ASSERT_TRUE(store().PrepareConversationClaims(Bg()).ok());
  ASSERT_TRUE(store().PrepareConversationClaims(Bg()).ok());
  EXPECT_EQ(Count("sqlite_schema WHERE name GLOB 'go_conversation_claim*'"), 2);

  auto leased = LeaseClaim();
  ASSERT_TRUE(leased.ok() && *leased) << leased.status().message();
  EXPECT_EQ((*leased)->ID, job_id);
  EXPECT_EQ(JobState(job_id), "running");
  EXPECT_EQ(Count("go_conversation_claims"), 1);
  EXPECT_EQ(TextCell("SELECT state FROM go_conversation_claims"), "claimed");
  EXPECT_EQ(IntCell("SELECT revision FROM go_conversation_claims"), 0);
  EXPECT_EQ(TextCell("SELECT record_sha256 FROM go_conversation_claims"),
            base::Sha256Hex(TextCell("SELECT record_json FROM go_conversation_claims")));

  ConversationClaimSnapshot claim = Claim(**leased);
  const ConversationClaimRecord& r = claim.Record;
  EXPECT_EQ(r.Job, **leased);
  EXPECT_EQ(r.Owner, kProcess);
  EXPECT_EQ(r.Operation.JobID, job_id);
  EXPECT_EQ(r.Operation.State, "running");
  EXPECT_EQ(r.ConfigurationRevision, config().ID);
  EXPECT_EQ(r.ConfigurationSHA256, config().SHA256);
  EXPECT_EQ(r.PayloadSHA256, base::Sha256Hex(r.Job.PayloadJSON));
  EXPECT_EQ(r.CreatedAt, Now());
  EXPECT_FALSE(r.Plan);
  auto original = claim.OriginalRecord();
  ASSERT_TRUE(original.ok());
  EXPECT_EQ(*original, r);
  // Nothing else is due.
  auto none = LeaseClaim();
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(*none);
}

TEST_F(ConversationClaims, RefusedLeaseLeavesTheJobDue) {
  const std::string job_id = AcceptIn("42");
  // Before the side schema exists nothing is leased.
  EXPECT_TRUE(LeaseClaim().Is(ErrConversationClaimSchema));
  EXPECT_EQ(JobState(job_id), "queued");
  ASSERT_TRUE(store().PrepareConversationClaims(Bg()).ok());
  // Under a revision that is not the active one the whole lease is undone.
  EXPECT_TRUE(LeaseClaim(config().ID + 1).Is(ErrRunJournal));
  EXPECT_EQ(JobState(job_id), "queued");
  EXPECT_EQ(IntCell("SELECT attempts FROM jobs WHERE id=?", {job_id}), 0);
  EXPECT_EQ(Count("go_conversation_claims"), 0);
  EXPECT_EQ(Count("job_attempts"), 0);
  auto leased = LeaseClaim();
  ASSERT_TRUE(leased.ok() && *leased) << leased.status().message();
}

TEST_F(ConversationClaims, BadOwnersAreRefusedBeforeTheDatabase) {
  AcceptIn("42");
  ASSERT_TRUE(store().PrepareConversationClaims(Bg()).ok());
  ASSERT_TRUE(store().Checkpoint(Bg()).ok());
  const std::string before = testutil::Fingerprint(path());
  auto owner = [](auto edit) {
    ConversationClaimOwner o = kProcess;
    edit(o);
    return o;
  };
  const struct {
    const char* name;
    ConversationClaimOwner owner;
    std::optional<std::string> kind;
    int64_t revision;
  } kCases[] = {
      {"process 0", owner([](auto& o) { o.PID = 0; }), "agent_turn", 1},
      {"start ticks 0", owner([](auto& o) { o.Start = 0; }), "agent_turn", 1},
      {"upper-case instance", owner([](auto& o) { o.Instance[0] = 'F'; }), "agent_turn", 1},
      {"instance without hyphens",
       owner([](auto& o) { o.Instance = "0f0e0d0c0b0a49088706050403020100"; }), "agent_turn", 1},
      {"revision 0", kProcess, "agent_turn", 0},
      {"no kind", kProcess, std::nullopt, 1},
      {"another kind", kProcess, "platform_command", 1},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto refused = store().LeaseDueConversationClaim(Bg(), Now(), c.kind, "control-local-text",
                                                     60, c.owner, c.revision);
    EXPECT_TRUE(refused.Is(ErrConversationClaim)) << refused.status().message();
  }
  EXPECT_EQ(testutil::Fingerprint(path()), before);
}

TEST_F(ConversationClaims, ChangedStoredRecordFailsEveryRead) {
  ASSERT_TRUE(store().PrepareConversationClaims(Bg()).ok());
  AcceptIn("42");
  AcceptIn("43");
  auto first = LeaseClaim();
  auto second = LeaseClaim();
  ASSERT_TRUE(first.ok() && *first && second.ok() && *second);
  // The claim that sorts first by job is the one changed, so that a page can be read past it.
  const DurableJob& low = (*first)->ID < (*second)->ID ? **first : **second;
  const DurableJob& high = (*first)->ID < (*second)->ID ? **second : **first;
  const struct {
    const char* name;
    std::function<void(std::string&)> edit;
    bool fix_digest;
  } kCases[] = {
      {"white space, digest of the new text", [](std::string& j) { j.insert(1, " "); }, true},
      {"another key order, digest of the new text",
       [](std::string& j) {
         // {"Version":1,"Owner":{...},...} -> {"Owner":{...},"Version":1,...}
         const std::string version = "\"Version\":1,";
         j.erase(1, version.size());
         const size_t owner_end = j.find('}') + 1;
         j.insert(owner_end, ",\"Version\":1");
       },
       true},
      {"one byte, stale digest", [](std::string& j) { j[j.find("claimed")] = 'C'; }, false},
  };
  const std::string stored =
      TextCell("SELECT record_json FROM go_conversation_claims WHERE job_id=?", {low.ID});
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Tamper(low, c.edit, c.fix_digest);
    EXPECT_TRUE(store().ConversationClaim(Bg(), low.ID, *low.LeaseToken).Is(ErrConversationClaim));
    EXPECT_TRUE(store().PendingConversationClaims(Bg(), "", "", 128).Is(ErrConversationClaim));
    auto other = store().ConversationClaim(Bg(), high.ID, *high.LeaseToken);
    EXPECT_TRUE(other.ok() && *other);
    auto after = store().PendingConversationClaims(Bg(), low.ID, *low.LeaseToken, 128);
    ASSERT_TRUE(after.ok()) << after.status().message();
    ASSERT_EQ(after->size(), 1u);
    EXPECT_EQ(after->front().Record.Job.ID, high.ID);
    Exec("UPDATE go_conversation_claims SET record_json=?,record_sha256=? WHERE job_id=?",
         {stored, base::Sha256Hex(stored), low.ID});
  }
  auto all = store().PendingConversationClaims(Bg(), "", "", 128);
  ASSERT_TRUE(all.ok()) << all.status().message();
  EXPECT_EQ(all->size(), 2u);
}

TEST_F(ConversationClaims, PendingPagesOpenClaimsOnly) {
  EXPECT_TRUE(store().PendingConversationClaims(Bg(), "", "", 0).Is(ErrConversationClaim));
  EXPECT_TRUE(store().PendingConversationClaims(Bg(), "", "", 129).Is(ErrConversationClaim));
  auto absent = store().PendingConversationClaims(Bg(), "", "", 1);
  ASSERT_TRUE(absent.ok());
  EXPECT_TRUE(absent->empty());

  ASSERT_TRUE(store().PrepareConversationClaims(Bg()).ok());
  AcceptIn("42");
  AcceptIn("43");
  auto first = LeaseClaim();
  auto second = LeaseClaim();
  ASSERT_TRUE(first.ok() && *first && second.ok() && *second);
  std::vector<std::string> paged;
  std::string job, token;
  for (;;) {
    auto page = store().PendingConversationClaims(Bg(), job, token, 1);
    ASSERT_TRUE(page.ok()) << page.status().message();
    if (page->empty()) break;
    job = page->back().Record.Job.ID;
    token = *page->back().Record.Job.LeaseToken;
    paged.push_back(job);
  }
  ASSERT_EQ(paged.size(), 2u);
  EXPECT_LT(paged[0], paged[1]);
  // A finished job's claim stays claimed but is no longer open.
  ASSERT_TRUE(*store().CompleteJob(Bg(), (*first)->ID, *(*first)->LeaseOwner,
                                   *(*first)->LeaseToken, std::nullopt, At(1)));
  auto open = store().PendingConversationClaims(Bg(), "", "", 128);
  ASSERT_TRUE(open.ok());
  ASSERT_EQ(open->size(), 1u);
  EXPECT_EQ(open->front().Record.Job.ID, (*second)->ID);
  EXPECT_EQ(Claim(**first).Record.State, "claimed");
}

TEST_F(ConversationClaims, PlanIsRecordedOnce) {
  ASSERT_TRUE(store().PrepareConversationClaims(Bg()).ok());
  AcceptIn("42");
  auto leased = LeaseClaim();
  ASSERT_TRUE(leased.ok() && *leased);
  const ConversationClaimSnapshot claim = Claim(**leased);
  const ConversationClaimPlan plan = Plan(claim);
  // A heartbeat moves the lease's expiry, which the claim does not hold against the plan.
  ASSERT_TRUE(*store().Heartbeat(Bg(), (*leased)->ID, *(*leased)->LeaseOwner,
                                 *(*leased)->LeaseToken, 120, std::nullopt, At(1)));
  EXPECT_TRUE(store().RecordConversationClaimPlan(Bg(), claim, At(-1), plan)
                  .Is(ErrConversationClaim));

  auto planned = store().RecordConversationClaimPlan(Bg(), claim, At(2), plan);
  ASSERT_TRUE(planned.ok()) << planned.status().message();
  EXPECT_EQ(planned->Record.Revision, 1u);
  EXPECT_EQ(planned->Record.State, "claimed");
  EXPECT_EQ(planned->Record.UpdatedAt, At(2));
  EXPECT_EQ(planned->Record.Plan, plan);
  auto again = store().RecordConversationClaimPlan(Bg(), *planned, At(3), plan);
  ASSERT_TRUE(again.ok()) << again.status().message();
  EXPECT_EQ(again->storedJSON(), planned->storedJSON());
  EXPECT_EQ(IntCell("SELECT revision FROM go_conversation_claims"), 1);

  EXPECT_TRUE(store()
                  .RecordConversationClaimPlan(Bg(), *planned, At(3),
                                               Plan(claim, "5e1ec7ed-0000-4000-8000-000000000002"))
                  .Is(ErrConversationClaim));
  // The snapshot read before the plan is stale.
  EXPECT_TRUE(store().RecordConversationClaimPlan(Bg(), claim, At(3), plan).Is(ErrConversationClaim));
  // A plan that names another operation is refused.
  ConversationClaimPlan foreign = plan;
  foreign.Binding.StartWire = *wire::FullCodec().Marshal(testutil::ChainStart(
      *newUUID(), *newUUID(), {testutil::Entry(v1::REASONING_PROVIDER_LOCAL_OPENAI, "llama3")},
      "tg", "42"));
  EXPECT_TRUE(
      store().RecordConversationClaimPlan(Bg(), *planned, At(3), foreign).Is(ErrConversationClaim));
}

TEST_F(ConversationClaims, PlanRefusedOnceExecutionMayHaveBegun) {
  ASSERT_TRUE(store().PrepareConversationClaims(Bg()).ok());
  AcceptIn("42");
  auto leased = LeaseClaim();
  ASSERT_TRUE(leased.ok() && *leased);
  const ConversationClaimSnapshot claim = Claim(**leased);
  Exec(
      "INSERT INTO agent_runs(id,account_id,chat_id,agent_id,state,operation_id,started_at,"
      "job_lease_token) VALUES(?,'tg','42','main','running',?,?,?)",
      {*newUUID(), claim.Record.Operation.ID, stamp(Now()), *(*leased)->LeaseToken});
  EXPECT_TRUE(store().RecordConversationClaimPlan(Bg(), claim, At(1), Plan(claim))
                  .Is(ErrPendingControl));
  EXPECT_EQ(IntCell("SELECT revision FROM go_conversation_claims"), 0);

  // A job leased again under a new token no longer holds the claim's lease.
  Exec("DELETE FROM agent_runs");
  Exec("UPDATE jobs SET lease_token=? WHERE id=?", {*newUUID(), (*leased)->ID});
  EXPECT_TRUE(store().RecordConversationClaimPlan(Bg(), claim, At(1), Plan(claim))
                  .Is(ErrConversationClaim));
}

}  // namespace
}  // namespace quorvel::corestore
