// Working-signal reactions: one reaction at a time per chat, and when the clean-up of a
// working reaction is due, ready or no longer wanted.
#include <gtest/gtest.h>

#include "control/delivery/testdata/lane_fixture.h"

namespace quorvel::delivery {
namespace {

using testutil::Bg;

class Reactions : public testutil::LaneTest {
 public:
  // A working reaction on the operation's own message, with its clean-up after `delay`.
  std::pair<std::string, std::string> Working(const std::string& op, int delay = 5) {
    corestore::DeliveryRequest r;
    r.AccountID = "tg1";
    r.ChatID = "100";
    r.SourceTransportID = "100:7";
    r.OperationID = op;
    r.ActionJSON = R"({"kind":"react","message_id":"msg-)" + op + R"(","reaction":"\uD83D\uDC40"})";
    r.DeliveryClass = "status";
    auto parent = store_->EnqueueWorkingDelivery(Bg(), std::chrono::seconds(delay), Now(), r);
    EXPECT_TRUE(parent.ok()) << parent.error().message();
    auto cleanup = store_->JobByIdempotencyKey(Bg(), "reaction-cleanup:" + parent->ID);
    EXPECT_TRUE(cleanup.ok() && cleanup->has_value());
    return {parent->ID, (*cleanup)->ID};
  }
  void Item(const std::string& job, const std::string& state, base::Time at) {
    Exec("INSERT INTO job_delivery_items(job_id,ordinal,digest,state,updated_at) "
         "VALUES(?,0,'d',?,?)",
         {job, state, corestore::stamp(at)});
  }
  base::Result<CleanupState> StateOf(const std::string& id) {
    auto job = store_->DurableJob(Bg(), id);
    EXPECT_TRUE(job.ok() && job->has_value());
    auto parsed = parsePayload(&**job);
    EXPECT_TRUE(parsed.ok());
    return Lane(*lane_).cleanupState(Bg(), **job, parsed->payload, parsed->action);
  }
};

TEST_F(Reactions, OneReactionAtATimePerChat) {
  MakeLane();
  Lane lane(*lane_);
  Payload chat;
  chat.AccountID = "tg1";
  chat.ChatID = "100";
  Payload other = chat;
  other.ChatID = "-500";
  auto first = lane.lockReaction(Bg(), chat);
  ASSERT_TRUE(first.has_value());
  EXPECT_FALSE(lane.lockReaction(Bg(), chat).has_value());  // gives up after 100 ms
  auto elsewhere = lane.lockReaction(Bg(), other);
  ASSERT_TRUE(elsewhere.has_value());

  // A reaction job of the busy chat is put back for a second.
  const std::string op = AddOperation(testutil::OwnerPrincipal());
  corestore::DeliveryRequest r = TextRequest("x", op);
  r.ActionJSON = R"({"kind":"react","message_id":"100:7","reaction":"\uD83D\uDC4D"})";
  Enqueue(r);
  auto leased = store_->LeaseDueJob(Bg(), Now(), std::string("delivery"), "control-delivery", 120);
  ASSERT_TRUE(leased.ok() && leased->has_value());
  jobloop::Outcome deferred = lane.execute(Bg(), **leased);
  ASSERT_TRUE(deferred.DeferUntil.has_value());
  EXPECT_EQ(*deferred.DeferUntil, Now().Add(std::chrono::seconds(1)));
  EXPECT_TRUE(deferred.Failure.empty());

  (*first)();
  auto again = lane.lockReaction(Bg(), chat);
  ASSERT_TRUE(again.has_value());
  (*again)();
  (*elsewhere)();
}

TEST_F(Reactions, CleanUpFollowsTheParentReaction) {
  MakeLane();
  const struct {
    const char* name;
    std::function<void(Reactions&, const std::string& parent, const std::string& op)> arrange;
    std::optional<base::Duration> due_in;  // from now
    bool ready, obsolete;
  } kCases[] = {
      {"the parent still queued", nullptr, std::chrono::seconds(10), false, false},
      {"the parent being sent",
       [](Reactions& t, const std::string& p, const std::string&) { t.Item(p, "sending", t.Now()); },
       std::chrono::seconds(30), false, false},
      {"the parent's outcome unknown",
       [](Reactions& t, const std::string& p, const std::string&) { t.Item(p, "ambiguous", t.Now()); },
       std::chrono::seconds(30), false, false},
      {"delivered 2 s ago with a 5 s delay",
       [](Reactions& t, const std::string& p, const std::string&) {
         t.Item(p, "delivered", t.Now().Add(-std::chrono::seconds(2)));
       },
       std::chrono::seconds(3), false, false},
      {"delivered 10 s ago",
       [](Reactions& t, const std::string& p, const std::string&) {
         t.Item(p, "delivered", t.Now().Add(-std::chrono::seconds(10)));
       },
       std::nullopt, true, false},
      {"the parent failed",
       [](Reactions& t, const std::string& p, const std::string&) {
         t.Exec("UPDATE jobs SET state='failed' WHERE id=?", {p});
         t.Item(p, "failed", t.Now());
       },
       std::nullopt, false, true},
      {"a newer reaction went out",
       [](Reactions& t, const std::string&, const std::string& op) {
         corestore::DeliveryRequest r = t.TextRequest("x", op);
         r.ActionJSON = R"({"kind":"react","message_id":"msg-)" + op + R"(","reaction":"\u2705"})";
         r.DeliveryClass = "status";
         t.Item(t.Enqueue(r), "delivered", t.Now());
       },
       std::nullopt, false, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string op = AddOperation(testutil::OwnerPrincipal());
    auto [parent, cleanup] = Working(op);
    if (c.arrange) c.arrange(*this, parent, op);
    auto state = StateOf(cleanup);
    ASSERT_TRUE(state.ok()) << state.error().message();
    EXPECT_EQ(state->ready, c.ready);
    EXPECT_EQ(state->obsolete, c.obsolete);
    if (c.due_in) {
      ASSERT_TRUE(state->due.has_value());
      EXPECT_EQ(*state->due, Now().Add(*c.due_in));
    } else {
      EXPECT_FALSE(state->due.has_value());
    }
  }
  // A clean-up whose parent is gone is no longer wanted; one that is not the job its parent
  // implies is refused.
  const std::string op = AddOperation(testutil::OwnerPrincipal());
  auto [unused, cleanup] = Working(op);
  Exec("UPDATE jobs SET payload_json=json_set(payload_json,'$.chat_id','200') WHERE id=?", {cleanup});
  EXPECT_TRUE(StateOf(cleanup).Is(ErrAuthority));
  Exec("UPDATE jobs SET payload_json=json_set(payload_json,'$.cleanup_of',?) WHERE id=?",
       {*corestore::newUUID(), cleanup});
  auto orphan = StateOf(cleanup);
  ASSERT_TRUE(orphan.ok());
  EXPECT_TRUE(orphan->obsolete);
}

}  // namespace
}  // namespace quorvel::delivery
