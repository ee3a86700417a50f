// The dispatch of a tool effect under the turn's leased job, on the real encrypted store.
#include <gtest/gtest.h>

#include "storage/corestore/errors.h"
#include "storage/corestore/testdata/run_fixture.h"
#include "storage/corestore/tool_effects.h"

namespace quorvel::corestore {
namespace {

namespace v1 = experiment::runner::v1;
using testutil::At;
using testutil::Bg;
using testutil::Now;

class ToolEffectDispatch : public testutil::RunJournalTest {};

TEST_F(ToolEffectDispatch, OnlyUnderTheCurrentLeaseOfTheRequest) {
  testutil::Turn turn = AcceptTurn({testutil::Entry(v1::REASONING_PROVIDER_CODEX, "m1")});
  auto start = store().ConversationToolEffect(Bg(), turn.operation, "mail.send", R"({"to":"bob"})");
  ASSERT_TRUE(start.ok()) << start.status().message();
  ASSERT_FALSE(*store().BeginToolEffect(Bg(), *start, At(1)));

  // The conversation moved on to a new generation: the lease no longer dispatches.
  Exec("UPDATE conversation_lanes SET generation=1");
  EXPECT_TRUE(store()
                  .DispatchToolEffect(Bg(), start->Key, turn.lease, turn.revision, At(2))
                  .Is(ErrRunJournal));
  EXPECT_EQ(TextCell("SELECT state FROM tool_effects WHERE effect_key=?", {start->Key}),
            "prepared");
  Exec("UPDATE conversation_lanes SET generation=0");

  // An effect recorded for another conversation is not this lease's.
  ToolEffectStart foreign = *start;
  foreign.ChatID = "other";
  foreign.Key =
      *toolEffectHash("acct", "other", start->SourceTransportID, "mail.send", start->ArgumentsJSON);
  ASSERT_FALSE(*store().BeginToolEffect(Bg(), foreign, At(1)));
  EXPECT_TRUE(store()
                  .DispatchToolEffect(Bg(), foreign.Key, turn.lease, turn.revision, At(2))
                  .Is(ErrToolEffect));

  ASSERT_TRUE(store().DispatchToolEffect(Bg(), start->Key, turn.lease, turn.revision, At(2)).ok());
  EXPECT_EQ(TextCell("SELECT state||'|'||dispatch_operation_id FROM tool_effects WHERE "
                     "effect_key=?",
                     {start->Key}),
            "dispatched|" + turn.operation);
  // At most once per attempt.
  EXPECT_TRUE(store()
                  .DispatchToolEffect(Bg(), start->Key, turn.lease, turn.revision, At(3))
                  .Is(ErrToolEffect));
}

}  // namespace
}  // namespace quorvel::corestore
