// The result checkpoint of a conversation run on the real encrypted store: a run walked to
// its terminal stores its result once with the epoch committed, repeats of the same value,
// and the results and states that must store nothing.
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

std::string Result(const std::string& members) {
  return R"({"record_type":"kelm.agent_turn.model_result.v1","artifacts":[],)"
         R"("codex_thread_id":"thread-1","codex_turn_id":"u")" +
         (members.empty() ? std::string() : "," + members) + "}";
}

class ResultCheckpoint : public testutil::RunJournalTest {
 protected:
  // An attempt on a runner worker walked to "terminal" by its completed event.
  ControlRunSnapshot Terminated(const std::string& account = "acct",
                                const std::string& chat = "chat") {
    turn_ = AcceptTurn({testutil::Entry(v1::REASONING_PROVIDER_CODEX, "m1")}, account, chat);
    // The turn's inbound message, which the epoch records as projected through.
    Exec("INSERT INTO messages(account_id,transport_id,chat_id,chat_kind,sender_id,timestamp,"
         "reply_to_kelm,mentioned_kelm,from_me) SELECT account_id,source_transport_id,chat_id,"
         "'direct','dana',?,0,0,0 FROM accepted_operations WHERE id=?",
         {stamp(Now()), turn_.operation});
    ControlRunSnapshot s = BindAttempt(turn_, std::nullopt);
    int t = 1;
    for (const char* kind : {"reserve_intent", "reserve_receipt", "prepare_intent",
                             "prepare_receipt", "dispatch_intent", "dispatch_receipt"}) {
      s = *store().AppendControlRun(Bg(), s, {kind, 0, "x", "", At(t++)});
    }
    v1::LegacyExecutionPrepareRequest prepare;
    prepare.set_worker_id(testutil::kWorker);
    prepare.set_execution_id(s.Record.Binding.InvocationID);
    *prepare.mutable_request() = *domain::ControlChainAttempt(&turn_.start, 0, 30000);
    prepare.set_request_digest(s.Record.Binding.RequestDigest);
    v1::LegacyExecutionEvent event;
    *event.mutable_prepared()->mutable_identity() = *domain::LegacyExecutionIdentityFor(&prepare);
    event.mutable_prepared()->set_preparation_token(std::string(32, 't'));
    event.mutable_prepared()->set_thread_id("thread-1");
    v1::TextResult* r = event.mutable_completed();
    r->set_run_id(turn_.run);
    r->set_codex_thread_id("thread-1");
    r->set_answer("done");
    r->mutable_telemetry();
    auto terminal = store().AppendControlRun(
        Bg(), s,
        {"provider.completed", 1, *wire::ManagedLegacyCodec().Marshal(event),
         *domain::LegacyTerminalConsumptionDigest(&event), At(t)});
    EXPECT_TRUE(terminal.ok()) << terminal.status().message();
    return terminal.ok() ? *terminal : s;
  }

  std::optional<std::string> StoredResult() {
    auto op = store().AcceptedOperation(Bg(), turn_.operation);
    EXPECT_TRUE(op.ok() && *op);
    return op.ok() && *op ? (*op)->ResultJSON : std::nullopt;
  }

  testutil::Turn turn_;
};

TEST_F(ResultCheckpoint, StoredOnceWithTheEpochCommitted) {
  const ControlRunSnapshot terminal = Terminated();
  ASSERT_EQ(terminal.Record.Phase, "terminal");
  const std::string result = Result(R"("answer":"Done.")");
  auto stored = store().CheckpointConversationRunResult(Bg(), terminal, result, Now());
  ASSERT_TRUE(stored.ok()) << stored.status().message();
  EXPECT_EQ(StoredResult(), *stored);
  EXPECT_EQ(TextCell("SELECT codex_thread_id FROM codex_context_epochs WHERE state='active'"),
            "thread-1");
  EXPECT_EQ(TextCell("SELECT projected_through_transport_id FROM codex_context_epochs"),
            TextCell("SELECT source_transport_id FROM accepted_operations WHERE id=?",
                     {turn_.operation}));

  // The same value written in another key order returns the first stored text.
  const std::string reordered =
      R"({"answer":"Done.","artifacts":[],"codex_thread_id":"thread-1","codex_turn_id":"u",)"
      R"("record_type":"kelm.agent_turn.model_result.v1"})";
  auto again = store().CheckpointConversationRunResult(Bg(), terminal, reordered, Now());
  ASSERT_TRUE(again.ok()) << again.status().message();
  EXPECT_EQ(*again, *stored);
  EXPECT_TRUE(store()
                  .CheckpointConversationRunResult(Bg(), terminal, Result(R"("answer":"Other.")"),
                                                   Now())
                  .status()
                  .Is(ErrRunJournal));
}

TEST_F(ResultCheckpoint, RefusalsStoreNothing) {
  const ControlRunSnapshot terminal = Terminated();
  struct Case {
    const char* name;
    std::string result;
  };
  const std::vector<Case> cases = {
      {"empty", ""},
      {"not JSON", "{"},
      {"above 16 MiB", std::string(16777217, ' ')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(store()
                    .CheckpointConversationRunResult(Bg(), terminal, c.result, Now())
                    .status()
                    .Is(ErrRunJournal));
  }
  // The conversation's epoch was rotated since the run was bound.
  Exec("UPDATE codex_context_epochs SET state='rotated',rotation_reason='test'");
  EXPECT_TRUE(store()
                  .CheckpointConversationRunResult(Bg(), terminal, Result(R"("answer":"Done.")"),
                                                   Now())
                  .status()
                  .Is(ErrRunJournal));
  EXPECT_EQ(StoredResult(), std::nullopt);
}

}  // namespace
}  // namespace quorvel::corestore
