// An attempt run on a runner worker, on the real encrypted store: its terminal receipt
// settles the attempt and the journal, and a worker that came back under a new epoch
// retires the settled terminal. The disposition is accepted only in its exact stored form.
#include <gtest/gtest.h>

#include "runner/domain/legacy.h"
#include "runner/domain/lifetime.h"
#include "runner/wire/codec.h"
#include "storage/corestore/errors.h"
#include "storage/corestore/testdata/run_fixture.h"

namespace quorvel::corestore {
namespace {

namespace v1 = experiment::runner::v1;
using testutil::At;
using testutil::Bg;
using testutil::Now;

class RunnerAttempt : public testutil::RunJournalTest {
 protected:
  // The runner's terminal event of the record's attempt: completed, or failed without a
  // provider failure.
  v1::LegacyExecutionEvent Terminal(const ControlRunSnapshot& s, bool completed) {
    v1::LegacyExecutionPrepareRequest prepare;
    prepare.set_worker_id(testutil::kWorker);
    prepare.set_execution_id(s.Record.Binding.InvocationID);
    *prepare.mutable_request() = *domain::ControlChainAttempt(&turn_.start, 0, 30000);
    prepare.set_request_digest(s.Record.Binding.RequestDigest);
    v1::LegacyExecutionEvent event;
    *event.mutable_prepared()->mutable_identity() = *domain::LegacyExecutionIdentityFor(&prepare);
    event.mutable_prepared()->set_preparation_token(std::string(32, 't'));
    event.mutable_prepared()->set_thread_id("thread-1");
    if (completed) {
      v1::TextResult* r = event.mutable_completed();
      r->set_run_id(turn_.run);
      r->set_codex_thread_id("thread-1");
      r->set_answer("done");
      r->mutable_telemetry();
    } else {
      event.mutable_failed()->set_run_id(turn_.run);
      event.mutable_failed()->set_error("the worker stopped");
    }
    return event;
  }

  // A runner attempt walked to "terminal" by the runner's event.
  ControlRunSnapshot Terminated(bool completed) {
    turn_ = AcceptTurn({testutil::Entry(v1::REASONING_PROVIDER_CODEX, "m1"),
                        testutil::Entry(v1::REASONING_PROVIDER_CODEX, "m2")});
    ControlRunSnapshot s = BindAttempt(turn_, std::nullopt);
    int t = 1;
    for (const char* kind : {"reserve_intent", "reserve_receipt", "prepare_intent",
                             "prepare_receipt", "dispatch_intent", "dispatch_receipt"}) {
      s = *store().AppendControlRun(Bg(), s, {kind, 0, "x", "", At(t++)});
    }
    v1::LegacyExecutionEvent event = Terminal(s, completed);
    const std::string digest = *domain::LegacyTerminalConsumptionDigest(&event);
    auto terminal =
        store().AppendControlRun(Bg(), s,
                                 {completed ? "provider.completed" : "provider.failed", 1,
                                  *wire::ManagedLegacyCodec().Marshal(event), digest, At(t)});
    EXPECT_TRUE(terminal.ok()) << terminal.status().message();
    return terminal.ok() ? *terminal : s;
  }

  testutil::Turn turn_;
};

TEST_F(RunnerAttempt, SettledFromItsTerminalAndRetiredDetached) {
  ControlRunSnapshot terminal = Terminated(true);
  ASSERT_EQ(terminal.Record.Phase, "terminal");
  // The attempt is still open: the journal cannot be settled yet.
  EXPECT_TRUE(store().SettleReasoningControlRun(Bg(), terminal, At(8)).Is(ErrReasoningChain));
  ASSERT_TRUE(store().SettleRecordedReasoningAttempt(Bg(), terminal, At(8)).ok());
  EXPECT_EQ(TextCell("SELECT state FROM reasoning_attempts WHERE attempt_id=?",
                     {terminal.Record.Binding.InvocationID}),
            "completed");
  // Settling the attempt again only checks it.
  ASSERT_TRUE(store().SettleRecordedReasoningAttempt(Bg(), terminal, At(8)).ok());

  auto settled = store().SettleReasoningControlRun(Bg(), terminal, At(9));
  ASSERT_TRUE(settled.ok()) << settled.status().message();
  EXPECT_EQ(settled->Record.Phase, "settled");
  auto again = store().SettleReasoningControlRun(Bg(), *settled, At(10));
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->storedJSON(), settled->storedJSON());
  EXPECT_TRUE(store().ValidateReasoningControlDisposition(Bg(), *settled).ok());
  // The disposition's frame reads back only in its exact stored form.
  auto frame = store().ControlRunFrame(Bg(), settled->Record.Binding.InvocationID, 8);
  ASSERT_TRUE(frame.ok() && *frame);
  const std::string& payload = (*frame)->Step.Payload;
  EXPECT_TRUE(DecodeReasoningControlDisposition(payload, settled->Record).ok());
  for (const std::string& changed :
       {std::string(payload).insert(1, " "),
        std::string(payload).replace(payload.find(R"(,"FailureJSON":null)"), 19, ""),
        std::string(payload).insert(payload.size() - 1, R"(,"Extra":1)")}) {
    EXPECT_TRUE(DecodeReasoningControlDisposition(changed, settled->Record).Is(ErrRunJournal));
  }

  // The worker came back under a new epoch: the settled terminal is retired.
  const std::string epoch = "fedcba9876543210fedcba9876543210";
  EXPECT_TRUE(store()
                  .RetireDetachedReasoningTerminal(Bg(), *settled, testutil::kWorker,
                                                   testutil::kWorkerEpoch, At(11))
                  .Is(ErrRunJournal));
  EXPECT_TRUE(store()
                  .RetireDetachedReasoningTerminal(Bg(), *settled, "another-worker", epoch, At(11))
                  .Is(ErrRunJournal));
  auto consumed =
      store().RetireDetachedReasoningTerminal(Bg(), *settled, testutil::kWorker, epoch, At(11));
  ASSERT_TRUE(consumed.ok()) << consumed.status().message();
  EXPECT_EQ(consumed->Record.Phase, "consumed");
  EXPECT_TRUE(
      store()
          .RetireDetachedReasoningTerminal(Bg(), *consumed, testutil::kWorker, epoch, At(12))
          .Is(ErrRunJournal));
  auto attempts = store().ReasoningAttemptRecords(Bg(), turn_.run);
  ASSERT_TRUE(attempts.ok());
  ASSERT_EQ(attempts->size(), 1u);
  EXPECT_EQ((*attempts)[0].State, "completed");
}

TEST_F(RunnerAttempt, FailureWithoutProviderFailureIsUnknown) {
  ControlRunSnapshot terminal = Terminated(false);
  ASSERT_TRUE(store().SettleRecordedReasoningAttempt(Bg(), terminal, At(8)).ok());
  EXPECT_EQ(TextCell("SELECT state||'|'||failure_json FROM reasoning_attempts WHERE attempt_id=?",
                     {terminal.Record.Binding.InvocationID}),
            R"(failed|{"kind":"unknown","scope":"unknown"})");
  // A failure of kind "unknown" ends the chain; the next entry is never tried.
  EXPECT_TRUE((*store().ReasoningChain(Bg(), turn_.run))->Cursor.Terminal());
  auto settled = store().SettleReasoningControlRun(Bg(), terminal, At(9));
  ASSERT_TRUE(settled.ok()) << settled.status().message();
  EXPECT_TRUE(store().ValidateReasoningControlDisposition(Bg(), *settled).ok());
}

TEST_F(RunnerAttempt, InterruptionEndsTheChainAmbiguous) {
  turn_ = AcceptTurn({testutil::Entry(v1::REASONING_PROVIDER_CODEX, "m1"),
                      testutil::Entry(v1::REASONING_PROVIDER_CODEX, "m2")});
  ControlRunSnapshot s = BindAttempt(turn_, std::nullopt);
  auto interrupt = [&] {
    return store().update(Bg(), [&](sqlcipher::Session& session) {
      return interruptReasoningAttemptsOn(session, Bg(), s.Record, At(1));
    });
  };
  ASSERT_TRUE(interrupt().ok());
  EXPECT_EQ(TextCell("SELECT state||'|'||failure_json FROM reasoning_attempts"),
            R"(ambiguous|{"kind":"unknown","scope":"unknown"})");
  auto chain = store().ReasoningChain(Bg(), turn_.run);
  EXPECT_TRUE((*chain)->Cursor.Terminal());
  const int64_t revision = (*chain)->Revision;
  ASSERT_TRUE(interrupt().ok());  // nothing left to interrupt: nothing written
  EXPECT_EQ((*store().ReasoningChain(Bg(), turn_.run))->Revision, revision);
  base::Status verdict;
  auto found = store().ReasoningParentInterrupted(Bg(), turn_.run, &verdict);
  ASSERT_TRUE(found.ok());
  EXPECT_FALSE(*found);
  // A chain whose attempt completed is settled, not interrupted.
  Exec("UPDATE reasoning_attempts SET state='completed'");
  EXPECT_TRUE(interrupt().Is(ErrPendingControl));
}

}  // namespace
}  // namespace quorvel::corestore
