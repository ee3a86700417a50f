// The disposal of a conversation turn whose model chain ended without an answer, on the
// real encrypted store: the turn is queued again for an automatic retry on its first
// attempt and failed on a later one, its agent run, chat surface and context epoch are
// closed, and the disposal proves itself afterwards.
#include <gtest/gtest.h>

#include "storage/corestore/errors.h"
#include "storage/corestore/testdata/run_fixture.h"

namespace quorvel::corestore {
namespace {

namespace v1 = experiment::runner::v1;
using testutil::At;
using testutil::Bg;
using testutil::Now;

class Disposal : public testutil::RunJournalTest {
 protected:
  ReasoningConversationParent Parent(const testutil::Turn& turn) {
    ReasoningConversationParent p;
    p.Request = &turn.start;
    p.Material = TypedControlBinding{"", turn.snapshot, "revision-1", {}};
    p.WorkerID = testutil::kWorker;
    return p;
  }

  int64_t SurfaceEvents(const std::string& kind) {
    return IntCell("SELECT count(*) FROM runtime_events WHERE kind=?", {kind});
  }
};

TEST_F(Disposal, FirstAttemptIsQueuedForARetry) {
  const std::string chat = LocalChat();
  testutil::Turn turn =
      AcceptTurn({testutil::Entry(v1::REASONING_PROVIDER_LOCAL_OPENAI, "llama3")}, "local", chat);
  // The only attempt ran inside the service and failed {"rate_limited","model"}.
  ControlRunSnapshot bound = BindAttempt(turn);
  auto running = store().StartDirectReasoningAttempt(Bg(), bound, At(1));
  ASSERT_TRUE(running.ok()) << running.status().message();
  v1::FullRunFailure failure = testutil::RateLimitedFailure();
  auto terminal = store().RecordDirectReasoningOutcome(Bg(), *running, nullptr, &failure, At(2));
  ASSERT_TRUE(terminal.ok()) << terminal.status().message();
  auto consumed = store().RetireDirectReasoningOutcome(Bg(), *terminal, At(3));
  ASSERT_TRUE(consumed.ok()) << consumed.status().message();
  // The chain may still go on in principle (a model failure rules nothing out), but has no
  // entry left: reading its failure refuses the idle chain, the disposal closes it.
  EXPECT_TRUE(store().InspectReasoningFailure(Bg(), turn.run, At(4)).Is(ErrReasoningChain));

  base::Status disposed = store().DisposeReasoningConversationFailure(
      Bg(), turn.lease, turn.revision, At(4), Parent(turn));
  ASSERT_TRUE(disposed.ok()) << disposed.message();
  EXPECT_EQ(JobState(turn.lease.ID), "queued");
  EXPECT_EQ(TextCell("SELECT available_at FROM jobs WHERE id=?", {turn.lease.ID}), stamp(At(34)));
  EXPECT_EQ(TextCell("SELECT state FROM accepted_operations WHERE id=?", {turn.operation}),
            "queued");
  auto agent_run = store().AgentRun(Bg(), turn.run);
  ASSERT_TRUE(agent_run.ok() && *agent_run);
  EXPECT_EQ((*agent_run)->State, "interrupted");
  EXPECT_EQ((*agent_run)->Error,
            std::optional<std::string>("The reasoning provider is temporarily unavailable."));
  ASSERT_TRUE((*agent_run)->FailureJSON);
  EXPECT_NE((*agent_run)->FailureJSON->find(R"("retry_disposition":"automatic")"),
            std::string::npos);
  EXPECT_EQ(SurfaceEvents("run.failed"), 1);
  EXPECT_EQ(
      TextCell("SELECT state FROM codex_context_epochs WHERE account_id='local' AND chat_id=?",
               {chat}),
      "rotated");
  EXPECT_TRUE(store().ValidateReasoningParentFailure(Bg(), turn.run).ok());
  // A second disposal of the same turn finds its lease gone and writes nothing.
  EXPECT_TRUE(
      store()
          .DisposeReasoningConversationFailure(Bg(), turn.lease, turn.revision, At(5), Parent(turn))
          .Is(ErrRunJournal));
}

TEST_F(Disposal, LaterAttemptFailsTheJob) {
  testutil::Turn turn =
      AcceptTurn({testutil::Entry(v1::REASONING_PROVIDER_GROK, "grok-4")}, "acct", "chat", "", 1);
  ASSERT_EQ(turn.lease.Attempts, 2);
  // The attempt never reached a journal: its stored fact is the failure.
  auto attempt = store().ReserveReasoningAttempt(Bg(), turn.run, 0, At(1));
  ASSERT_TRUE(attempt.ok() && *attempt);
  ASSERT_TRUE(store()
                  .SettleReasoningAttempt(Bg(), (*attempt)->ID,
                                          ReasoningFailure{"rate_limited", "model"},
                                          kNoToolsDispatched, At(2))
                  .ok());
  ASSERT_TRUE(store().ReserveReasoningAttempt(Bg(), turn.run, 2, At(3)).ok());  // the chain ends
  auto inspected = store().InspectReasoningFailure(Bg(), turn.run, At(4));
  ASSERT_TRUE(inspected.ok()) << inspected.status().message();
  EXPECT_EQ((*inspected)->code(), v1::FAILURE_CODE_PROVIDER_UNAVAILABLE);

  base::Status disposed = store().DisposeReasoningConversationFailure(
      Bg(), turn.lease, turn.revision, At(4), Parent(turn));
  ASSERT_TRUE(disposed.ok()) << disposed.message();
  EXPECT_EQ(JobState(turn.lease.ID), "failed");
  EXPECT_EQ(TextCell("SELECT state FROM accepted_operations WHERE id=?", {turn.operation}),
            "failed");
  auto agent_run = store().AgentRun(Bg(), turn.run);
  ASSERT_TRUE(agent_run.ok() && *agent_run);
  EXPECT_NE((*agent_run)->FailureJSON->find(R"("retry_disposition":"none")"), std::string::npos);
  EXPECT_TRUE(store().ValidateReasoningParentFailure(Bg(), turn.run).ok());
  // A stored failure changed afterwards no longer proves the disposal.
  Exec(
      R"(UPDATE agent_runs SET failure_json=replace(failure_json,'"none"','"automatic"') WHERE id=?)",
      {turn.run});
  EXPECT_TRUE(store().ValidateReasoningParentFailure(Bg(), turn.run).Is(ErrRunJournal));
}

TEST_F(Disposal, RefusesWhatItCannotProve) {
  testutil::Turn turn = AcceptTurn({testutil::Entry(v1::REASONING_PROVIDER_GROK, "grok-4")});
  // No attempt yet: the chain has no failure to dispose of.
  base::Status early = store().DisposeReasoningConversationFailure(Bg(), turn.lease, turn.revision,
                                                                   At(1), Parent(turn));
  EXPECT_TRUE(early.Is(ErrReasoningChain)) << early.message();
  EXPECT_EQ(early.message().rfind("reasoning parent failure: ", 0), 0u);
  EXPECT_TRUE(store().ValidateReasoningParentFailure(Bg(), turn.run).Is(ErrPendingControl));
  // Another worker than the one the request was made for.
  ReasoningConversationParent other = Parent(turn);
  other.WorkerID = "someone-else";
  EXPECT_TRUE(
      store()
          .DisposeReasoningConversationFailure(Bg(), turn.lease, turn.revision, At(1), other)
          .Is(ErrRunJournal));
  EXPECT_EQ(JobState(turn.lease.ID), "running");
}

}  // namespace
}  // namespace quorvel::corestore
