// Binding a turn's run on the real encrypted store: a reasoning attempt bound with its agent
// run, the replay of the same bind, and the binds that must be refused and leave nothing.
#include <gtest/gtest.h>

#include "storage/corestore/errors.h"
#include "storage/corestore/testdata/run_fixture.h"

namespace quorvel::corestore {
namespace {

namespace v1 = experiment::runner::v1;
using testutil::Bg;
using testutil::Now;

class ConversationBinding : public testutil::RunJournalTest {
 protected:
  int64_t Count(const std::string& table) { return IntCell("SELECT COUNT(*) FROM " + table); }

  // The binding of the turn's next reserved attempt.
  ControlRunBinding NextAttempt(const testutil::Turn& turn) {
    auto chain = store().ReasoningChain(Bg(), turn.run);
    EXPECT_TRUE(chain.ok() && *chain);
    auto attempt = store().ReserveReasoningAttempt(Bg(), turn.run, (*chain)->Revision, Now());
    EXPECT_TRUE(attempt.ok() && *attempt) << attempt.status().message();
    return AttemptRecord(turn, (*attempt)->ID, (*attempt)->Ordinal).Binding;
  }
};

TEST_F(ConversationBinding, ReasoningAttemptBoundOnceAndReplayed) {
  testutil::Turn turn =
      AcceptTurn({testutil::Entry(v1::REASONING_PROVIDER_LOCAL_OPENAI, "llama3")});
  const ControlRunBinding binding = NextAttempt(turn);

  // The entry points refuse a binding of another kind before any transaction.
  EXPECT_TRUE(
      store().BindConversationRun(Bg(), turn.lease, turn.revision, Now(), binding).status().Is(
          ErrRunJournal));
  EXPECT_TRUE(store()
                  .BindTypedConversationRun(Bg(), turn.lease, turn.revision, Now(), binding)
                  .status()
                  .Is(ErrRunJournal));
  EXPECT_EQ(Count("agent_runs"), 0);

  auto bound =
      store().BindReasoningConversationAttempt(Bg(), turn.lease, turn.revision, Now(), binding);
  ASSERT_TRUE(bound.ok()) << bound.status().message();
  EXPECT_EQ(bound->Record.Phase, "bound");
  EXPECT_EQ(bound->Record.Revision, 0u);
  EXPECT_EQ(bound->Record.Version, 2u);
  EXPECT_EQ(bound->Record.OperationID, turn.operation);
  EXPECT_EQ(bound->Record.ConfigurationRevision, turn.revision);
  EXPECT_EQ(TextCell("SELECT state FROM agent_runs WHERE id=?", {turn.run}), "running");

  auto replay =
      store().BindReasoningConversationAttempt(Bg(), turn.lease, turn.revision, Now(), binding);
  ASSERT_TRUE(replay.ok()) << replay.status().message();
  EXPECT_EQ(replay->Record, bound->Record);
  EXPECT_EQ(Count("control_run_invocations"), 1);

  // Under another configuration revision the same bind is stale, wrapped with its stage.
  auto stale = store().BindReasoningConversationAttempt(Bg(), turn.lease, turn.revision + 1,
                                                        Now(), binding);
  EXPECT_TRUE(stale.status().Is(ErrRunJournal));
  EXPECT_EQ(stale.status().message().rfind("conversation bind lease: ", 0), 0u)
      << stale.status().message();
}

TEST_F(ConversationBinding, SecondLiveInvocationOfAJobIsRefused) {
  testutil::Turn turn =
      AcceptTurn({testutil::Entry(v1::REASONING_PROVIDER_LOCAL_OPENAI, "llama3")});
  const ControlRunSnapshot first = BindAttempt(turn);
  // The job already has a live invocation under another identifier.
  Exec("UPDATE control_run_invocations SET invocation_id=?", {*newUUID()});
  const int64_t events = Count("runtime_events");
  for (const char* phase : {"bound", "terminal", "interrupted"}) {
    SCOPED_TRACE(phase);
    Exec("UPDATE control_run_invocations SET phase=?", {std::string(phase)});
    auto second = store().BindReasoningConversationAttempt(Bg(), turn.lease, turn.revision, Now(),
                                                           first.Record.Binding);
    EXPECT_TRUE(second.status().Is(ErrRunJournal)) << second.status().message();
  }
  EXPECT_EQ(Count("control_run_invocations"), 1);
  EXPECT_EQ(Count("runtime_events"), events);
}

// A local-chat turn's run, bound and before its checkpoint, takes a cancellation request for
// its own transport identifier only; a turn of another account never does.
TEST_F(ConversationBinding, CancellationRequestOfABoundLocalTurn) {
  const std::string public_id = *newUUID();
  testutil::Turn turn = AcceptTurn({testutil::Entry(v1::REASONING_PROVIDER_LOCAL_OPENAI, "a")},
                                   "local", "tui:s1", public_id);
  auto bound = store().BindReasoningConversationAttempt(Bg(), turn.lease, turn.revision, Now(),
                                                        NextAttempt(turn));
  ASSERT_TRUE(bound.ok()) << bound.status().message();
  auto other = store().RequestConversationCancellation(Bg(), *bound, *newUUID(), Now());
  ASSERT_TRUE(other.ok()) << other.status().message();
  EXPECT_FALSE(*other);
  EXPECT_EQ(IntCell("SELECT cancellation_requested FROM jobs WHERE id=?", {turn.lease.ID}), 0);
  auto own = store().RequestConversationCancellation(Bg(), *bound, public_id, Now());
  ASSERT_TRUE(own.ok()) << own.status().message();
  EXPECT_TRUE(*own);
  EXPECT_EQ(IntCell("SELECT cancellation_requested FROM jobs WHERE id=?", {turn.lease.ID}), 1);
}

TEST_F(ConversationBinding, CancellationRequestIgnoresOtherAccounts) {
  const std::string public_id = *newUUID();
  testutil::Turn turn = AcceptTurn({testutil::Entry(v1::REASONING_PROVIDER_LOCAL_OPENAI, "a")},
                                   "acct", "chat", public_id);
  auto bound = store().BindReasoningConversationAttempt(Bg(), turn.lease, turn.revision, Now(),
                                                        NextAttempt(turn));
  ASSERT_TRUE(bound.ok()) << bound.status().message();
  auto requested = store().RequestConversationCancellation(Bg(), *bound, public_id, Now());
  ASSERT_TRUE(requested.ok()) << requested.status().message();
  EXPECT_FALSE(*requested);
  EXPECT_EQ(IntCell("SELECT cancellation_requested FROM jobs WHERE id=?", {turn.lease.ID}), 0);
}

}  // namespace
}  // namespace quorvel::corestore
