// Attempts run inside the control service, on the real encrypted store: the four steps of
// a direct attempt, the outcome read back after a full replay, and the refusals of a
// retry-after where none is allowed and of a tampered result frame.
#include <gtest/gtest.h>

#include "runner/domain/outcome.h"
#include "runner/wire/codec.h"
#include "storage/corestore/errors.h"
#include "storage/corestore/testdata/run_fixture.h"

namespace quorvel::corestore {
namespace {

namespace v1 = experiment::runner::v1;
using testutil::At;
using testutil::Bg;
using testutil::Now;

class DirectReasoning : public testutil::RunJournalTest {
 protected:
  v1::TextResult Answer(const testutil::Turn& turn, const std::string& model) {
    v1::TextResult r;
    r.set_run_id(turn.run);
    r.set_answer("Hello back");
    r.mutable_telemetry();
    r.mutable_provider_session()->set_provider(v1::REASONING_PROVIDER_LOCAL_OPENAI);
    r.mutable_provider_session()->set_requested_target("local_openai/" + model);
    return r;
  }
};

TEST_F(DirectReasoning, AttemptRunsBoundRunningTerminalConsumed) {
  testutil::Turn turn =
      AcceptTurn({testutil::Entry(v1::REASONING_PROVIDER_LOCAL_OPENAI, "llama3")});
  ControlRunSnapshot bound = BindAttempt(turn);
  ASSERT_EQ(bound.Record.Phase, "bound");
  const std::string attempt = bound.Record.Binding.InvocationID;

  auto running = store().StartDirectReasoningAttempt(Bg(), bound, At(1));
  ASSERT_TRUE(running.ok()) << running.status().message();
  EXPECT_EQ(running->Record.Phase, "running");
  // The outcome is not there before its step.
  EXPECT_TRUE(store().DirectReasoningOutcome(Bg(), *running).Is(ErrRunJournal));

  v1::TextResult answer = Answer(turn, "llama3");
  auto terminal = store().RecordDirectReasoningOutcomeWithRetryAfter(Bg(), *running, &answer,
                                                                     nullptr, std::nullopt, At(2));
  ASSERT_TRUE(terminal.ok()) << terminal.status().message();
  EXPECT_EQ(terminal->Record.Phase, "terminal");
  EXPECT_EQ(terminal->Record.TerminalDigest, *domain::FullCodexResultDigest(&answer));

  auto outcome = store().DirectReasoningOutcome(Bg(), *terminal);
  ASSERT_TRUE(outcome.ok()) << outcome.status().message();
  ASSERT_NE(outcome->Result, nullptr);
  EXPECT_EQ(outcome->Result->SerializeAsString(), answer.SerializeAsString());
  EXPECT_EQ(outcome->Failure, nullptr);

  auto consumed = store().RetireDirectReasoningOutcome(Bg(), *terminal, At(3));
  ASSERT_TRUE(consumed.ok()) << consumed.status().message();
  EXPECT_EQ(consumed->Record.Phase, "consumed");
  EXPECT_EQ(consumed->Record.Revision, 3u);
  EXPECT_EQ(TextCell("SELECT state FROM reasoning_attempts WHERE attempt_id=?", {attempt}),
            "completed");
  // The chain is over after a success, and the journal still proves itself.
  auto chain = store().ReasoningChain(Bg(), turn.run);
  EXPECT_TRUE((*chain)->Cursor.Terminal());
  EXPECT_TRUE(store().ValidateReasoningControlDisposition(Bg(), *consumed).ok());
  EXPECT_TRUE(store().DirectReasoningOutcome(Bg(), *consumed).ok());
  // A step from a snapshot read before the retirement is stale.
  EXPECT_TRUE(store().RetireDirectReasoningOutcome(Bg(), *terminal, At(4)).Is(ErrRunJournal));
}

TEST_F(DirectReasoning, RefusesWhatTheProviderCannotHaveSaid) {
  testutil::Turn turn =
      AcceptTurn({testutil::Entry(v1::REASONING_PROVIDER_LOCAL_OPENAI, "llama3")});
  ControlRunSnapshot bound = BindAttempt(turn);
  auto running = store().StartDirectReasoningAttempt(Bg(), bound, At(1));
  ASSERT_TRUE(running.ok()) << running.status().message();
  v1::TextResult answer = Answer(turn, "llama3");
  v1::TextResult other_model = Answer(turn, "mistral");
  v1::FullRunFailure failure = testutil::RateLimitedFailure();
  const struct {
    const char* name;
    const v1::TextResult* result;
    const v1::FullRunFailure* failure;
    std::optional<uint64_t> retry_after;
  } kCases[] = {
      {"a retry-after on a local failure", nullptr, &failure, 30},
      {"a retry-after on a result", &answer, nullptr, 30},
      {"both result and failure", &answer, &failure, std::nullopt},
      {"neither", nullptr, nullptr, std::nullopt},
      {"another model than the plan's", &other_model, nullptr, std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto refused = store().RecordDirectReasoningOutcomeWithRetryAfter(
        Bg(), *running, c.result, c.failure, c.retry_after, At(2));
    EXPECT_TRUE(refused.Is(ErrRunJournal)) << refused.status().message();
  }
  // Nothing was written: the same snapshot still records the failure.
  auto terminal = store().RecordDirectReasoningOutcome(Bg(), *running, nullptr, &failure, At(2));
  ASSERT_TRUE(terminal.ok()) << terminal.status().message();

  // A result frame changed in the database no longer proves the outcome.
  Exec(
      "UPDATE control_run_frame_chunks SET payload=CAST(replace(CAST(payload AS TEXT),'Failure',"
      "'failure') AS BLOB) WHERE invocation_id=? AND ordinal=2",
      {terminal->Record.Binding.InvocationID});
  EXPECT_TRUE(store().DirectReasoningOutcome(Bg(), *terminal).Is(ErrRunJournal));
  EXPECT_TRUE(store().RetireDirectReasoningOutcome(Bg(), *terminal, At(3)).Is(ErrRunJournal));
}

TEST_F(DirectReasoning, CancelledBeforeItStarted) {
  testutil::Turn turn =
      AcceptTurn({testutil::Entry(v1::REASONING_PROVIDER_LOCAL_OPENAI, "llama3")});
  ControlRunSnapshot bound = BindAttempt(turn);
  ASSERT_EQ(FormatVersion(), 13);
  // Without a requested cancellation the abandonment is refused, its raise of the format
  // version rolled back with it.
  EXPECT_TRUE(store().AbandonDirectReasoningAttempt(Bg(), bound, At(1)).Is(ErrRunJournal));
  EXPECT_EQ(FormatVersion(), 13);
  EXPECT_TRUE(store().SealReasoningCancellation(Bg(), bound, At(1)).Is(ErrRunJournal));

  ASSERT_TRUE(*store().CancelJob(Bg(), turn.lease.ID, At(1)));
  ASSERT_TRUE(store().SealReasoningCancellation(Bg(), bound, At(1)).ok());
  const std::string attempt = bound.Record.Binding.InvocationID;
  EXPECT_EQ(TextCell("SELECT failure_json FROM reasoning_attempts WHERE attempt_id=?", {attempt}),
            R"({"kind":"cancelled","scope":"unknown"})");
  const int64_t sealed =
      IntCell("SELECT revision FROM reasoning_chains WHERE run_id=?", {turn.run});
  ASSERT_TRUE(store().SealReasoningCancellation(Bg(), bound, At(1)).ok());
  EXPECT_EQ(IntCell("SELECT revision FROM reasoning_chains WHERE run_id=?", {turn.run}), sealed);

  auto abandoned = store().AbandonDirectReasoningAttempt(Bg(), bound, At(2));
  ASSERT_TRUE(abandoned.ok()) << abandoned.status().message();
  EXPECT_EQ(abandoned->Record.Phase, "abandoned");
  EXPECT_EQ(FormatVersion(), 14);
  // Not settled while the job still runs and its operation is cancelling.
  EXPECT_TRUE(store().ValidateReasoningConversationSettled(Bg(), *abandoned).Is(ErrRunJournal));

  ASSERT_TRUE(store().AcknowledgeCancelledControlRun(Bg(), *abandoned, At(3)).ok());
  EXPECT_EQ(JobState(turn.lease.ID), "cancelled");
  EXPECT_EQ(TextCell("SELECT state FROM accepted_operations WHERE id=?", {turn.operation}),
            "cancelled");
  EXPECT_EQ((*store().AgentRun(Bg(), turn.run))->State, "interrupted");
  base::Status settled = store().ValidateReasoningConversationSettled(Bg(), *abandoned);
  EXPECT_TRUE(settled.ok()) << settled.message();
  // A repeated acknowledgement changes nothing and succeeds.
  ASSERT_TRUE(store().AcknowledgeCancelledControlRun(Bg(), *abandoned, At(4)).ok());
}

TEST_F(DirectReasoning, FormatTooOldForTheProvider) {
  testutil::Turn turn =
      AcceptTurn({testutil::Entry(v1::REASONING_PROVIDER_LOCAL_OPENAI, "llama3")});
  ControlRunSnapshot bound = BindAttempt(turn);
  // A local endpoint's record needs format 12: at 11 it no longer reads.
  Exec("UPDATE control_run_journal_format SET version=11");
  EXPECT_TRUE(store().ControlRun(Bg(), bound.Record.Binding.InvocationID).Is(ErrRunJournalSchema));
  EXPECT_TRUE(store().StartDirectReasoningAttempt(Bg(), bound, At(1)).Is(ErrRunJournalSchema));
}

}  // namespace
}  // namespace quorvel::corestore
