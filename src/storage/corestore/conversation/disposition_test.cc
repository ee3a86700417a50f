// Disposal of a typed conversation run that ended with a runner failure, on the real
// encrypted store: the retry decision, the rows it ends, the epoch it rotates, the settled
// invocation it proves again, and the disposals refused without any change.
#include <gtest/gtest.h>

#include "runner/domain/lifetime.h"
#include "runner/wire/codec.h"
#include "storage/corestore/errors.h"
#include "storage/corestore/testdata/run_fixture.h"

namespace quorvel::corestore {
namespace {

namespace v1 = experiment::runner::v1;
using testutil::Bg;
using testutil::Now;

class TypedFailureDisposal : public testutil::RunJournalTest {
 protected:
  // A typed run of `turn` (run `run`, a fresh one when empty) bound, prepared and ended by a
  // "provider.failed" frame carrying `failure`.
  ControlRunSnapshot FailedTypedRun(const testutil::Turn& turn, const v1::FullRunFailure& failure,
                                    std::string run = "") {
    if (run.empty()) run = *newUUID();
    v1::StartRequest start = testutil::ChainStart(
        run, turn.operation, {testutil::Entry(v1::REASONING_PROVIDER_LOCAL_OPENAI, "a")},
        turn.start.thread_key().account_id(), turn.start.thread_key().chat_id());
    start.mutable_execution()->clear_reasoning_chain();
    testutil::SealStart(start);
    auto binding = NewTypedControlBinding(*newUUID(), testutil::kWorker, testutil::kWorkerEpoch,
                                          start, turn.snapshot, "revision-1", {});
    EXPECT_TRUE(binding.ok()) << binding.status().message();
    auto bound = store().BindTypedConversationRun(Bg(), turn.lease, turn.revision, Now(), *binding);
    EXPECT_TRUE(bound.ok()) << bound.status().message();
    ControlRunSnapshot at = *bound;
    for (const char* kind : {"typed.start_intent", "typed.start_receipt", "typed.prepare_intent",
                             "typed.prepare_receipt"}) {
      auto next = store().AppendControlRun(Bg(), at, {kind, 0, "{}", "", Now()});
      EXPECT_TRUE(next.ok()) << kind << ": " << next.status().message();
      if (next.ok()) at = *next;
    }
    v1::RunEvent event;
    event.set_event_sequence(1);
    auto* failed = event.mutable_failed();
    failed->set_schema_version(1);
    *failed->mutable_authority() = start.authority();
    failed->set_error(error_);
    *failed->mutable_full_failure() = failure;
    auto payload = wire::FullCodec().Marshal(event);
    auto digest = domain::FullTerminalConsumptionDigest(&event);
    EXPECT_TRUE(payload.ok() && digest.ok());
    auto terminal = store().AppendControlRun(Bg(), at, {"provider.failed", 1, *payload, *digest,
                                                        Now()});
    EXPECT_TRUE(terminal.ok()) << terminal.status().message();
    EXPECT_EQ(terminal->Record.Phase, "terminal");
    return *terminal;
  }

  static v1::FullRunFailure AuthenticationFailure() {
    v1::FullRunFailure f = testutil::RateLimitedFailure();
    f.set_code(v1::FAILURE_CODE_AUTHENTICATION_REQUIRED);
    f.set_safe_reason("The reasoning provider requires authentication.");
    f.mutable_provider_failure()->set_kind(v1::PROVIDER_FAILURE_KIND_AUTHENTICATION);
    return f;
  }

  std::string Epoch(const std::string& chat = "chat") {
    return TextCell("SELECT state FROM codex_context_epochs WHERE account_id='acct' AND chat_id=?",
                    {chat});
  }
  std::string Fingerprint() {
    return TextCell(
        "SELECT (SELECT group_concat(state||coalesce(available_at,'')||coalesce(lease_token,''))"
        " FROM jobs)||(SELECT group_concat(state) FROM accepted_operations)||"
        "(SELECT group_concat(state) FROM agent_runs)||(SELECT group_concat(phase||revision) "
        "FROM control_run_invocations)||(SELECT group_concat(state) FROM codex_context_epochs)");
  }

  std::string error_ = "provider said no";
};

TEST_F(TypedFailureDisposal, ProviderUnavailableOnFirstAttemptIsQueuedWithTheEpochRotated) {
  testutil::Turn turn = AcceptTurn({testutil::Entry(v1::REASONING_PROVIDER_LOCAL_OPENAI, "a")});
  const ControlRunSnapshot terminal = FailedTypedRun(turn, testutil::RateLimitedFailure());
  auto settled = store().DisposeTypedConversationFailure(Bg(), terminal, Now());
  ASSERT_TRUE(settled.ok()) << settled.status().message();
  EXPECT_EQ(settled->Record.Phase, "settled");
  EXPECT_EQ(TextCell("SELECT state FROM jobs WHERE id=?", {turn.lease.ID}), "queued");
  EXPECT_EQ(TextCell("SELECT available_at FROM jobs WHERE id=?", {turn.lease.ID}),
            stamp(Now().Add(std::chrono::seconds(30))));
  EXPECT_EQ(IntCell("SELECT lease_token IS NULL FROM jobs WHERE id=?", {turn.lease.ID}), 1);
  EXPECT_EQ(TextCell("SELECT state FROM accepted_operations WHERE id=?", {turn.operation}),
            "queued");
  EXPECT_EQ(TextCell("SELECT state FROM job_attempts WHERE job_id=?", {turn.lease.ID}), "failed");
  EXPECT_EQ(TextCell("SELECT state FROM operation_attempts WHERE operation_id=?", {turn.operation}),
            "failed");
  EXPECT_EQ(TextCell("SELECT state FROM agent_runs WHERE id=?", {terminal.Record.Binding.RunID}),
            "interrupted");
  EXPECT_EQ(TextCell("SELECT error FROM agent_runs WHERE id=?", {terminal.Record.Binding.RunID}),
            error_);
  EXPECT_EQ(TextCell("SELECT json_extract(failure_json,'$.retry_disposition') FROM agent_runs "
                     "WHERE id=?",
                     {terminal.Record.Binding.RunID}),
            "automatic");
  EXPECT_EQ(Epoch(), "rotated");
  EXPECT_EQ(TextCell("SELECT rotation_reason FROM codex_context_epochs"),
            "runner or provider state became ambiguous");
  EXPECT_TRUE(store().ValidateConversationFailureDisposition(Bg(), *settled).ok());

  // Not repeated: the settled run is refused at the ownership stage, changing nothing.
  const std::string before = Fingerprint();
  auto again = store().DisposeTypedConversationFailure(Bg(), *settled, Now());
  EXPECT_TRUE(again.status().Is(ErrRunJournal));
  EXPECT_EQ(again.status().message().rfind("conversation failure ownership: ", 0), 0u)
      << again.status().message();
  EXPECT_EQ(Fingerprint(), before);

  // One byte changed in the agent run's failure breaks the proof.
  Exec("UPDATE agent_runs SET failure_json=replace(failure_json,'automatic','none')");
  EXPECT_TRUE(store().ValidateConversationFailureDisposition(Bg(), *settled).Is(ErrRunJournal));
}

TEST_F(TypedFailureDisposal, FailedOutcomesKeepOrRotateTheEpochAsTheCodeSays) {
  struct Case {
    const char* name;
    v1::FullRunFailure failure;
    int64_t spent;
    const char* epoch;
    const char* retry;
  };
  const Case kCases[] = {
      {"authentication required", AuthenticationFailure(), 0, "active", "operator_action"},
      {"provider unavailable on attempt 2", testutil::RateLimitedFailure(), 1, "rotated", "none"},
  };
  int n = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string chat = "chat-" + std::to_string(n++);
    testutil::Turn turn = AcceptTurn({testutil::Entry(v1::REASONING_PROVIDER_LOCAL_OPENAI, "a")},
                                     "acct", chat, "", c.spent);
    const ControlRunSnapshot terminal = FailedTypedRun(turn, c.failure);
    auto settled = store().DisposeTypedConversationFailure(Bg(), terminal, Now());
    ASSERT_TRUE(settled.ok()) << settled.status().message();
    EXPECT_EQ(TextCell("SELECT state FROM jobs WHERE id=?", {turn.lease.ID}), "failed");
    EXPECT_EQ(TextCell("SELECT state FROM accepted_operations WHERE id=?", {turn.operation}),
              "failed");
    EXPECT_EQ(TextCell("SELECT json_extract(failure_json,'$.retry_disposition') FROM agent_runs "
                       "WHERE id=?",
                       {terminal.Record.Binding.RunID}),
              c.retry);
    EXPECT_EQ(Epoch(chat), c.epoch);
    EXPECT_TRUE(store().ValidateConversationFailureDisposition(Bg(), *settled).ok());
  }
}

TEST_F(TypedFailureDisposal, RefusalsChangeNothing) {
  // A run with a reasoning chain is not disposed here.
  testutil::Turn chained = AcceptTurn({testutil::Entry(v1::REASONING_PROVIDER_LOCAL_OPENAI, "a")});
  const ControlRunSnapshot with_chain =
      FailedTypedRun(chained, testutil::RateLimitedFailure(), chained.run);
  std::string before = Fingerprint();
  auto refused = store().DisposeTypedConversationFailure(Bg(), with_chain, Now());
  EXPECT_TRUE(refused.status().Is(ErrPendingControl)) << refused.status().message();
  EXPECT_EQ(refused.status().message().rfind("conversation failure source domain: ", 0), 0u);
  EXPECT_EQ(Fingerprint(), before);

  // A lease that expires exactly now.
  testutil::Turn turn =
      AcceptTurn({testutil::Entry(v1::REASONING_PROVIDER_LOCAL_OPENAI, "a")}, "acct", "other");
  const ControlRunSnapshot terminal = FailedTypedRun(turn, testutil::RateLimitedFailure());
  auto expiry = parseStoredTime(*turn.lease.LeaseExpiresAt);
  ASSERT_TRUE(expiry.has_value());
  before = Fingerprint();
  auto expired = store().DisposeTypedConversationFailure(Bg(), terminal, *expiry);
  EXPECT_TRUE(expired.status().Is(ErrRunJournal)) << expired.status().message();
  EXPECT_EQ(expired.status().message().rfind("conversation failure terminal proof: ", 0), 0u)
      << expired.status().message();
  EXPECT_EQ(Fingerprint(), before);
  // A run still before its terminal is not disposed, nor proved.
  EXPECT_TRUE(store().ValidateConversationFailureDisposition(Bg(), terminal).Is(ErrRunJournal));
}

}  // namespace
}  // namespace quorvel::corestore
