// The tool effect ledger and add-on run leases on the real encrypted database.
#include "storage/corestore/tool_effects.h"

#include <gtest/gtest.h>

#include "base/sha256.h"
#include "storage/corestore/testdata/job_fixture.h"

namespace quorvel::corestore {
namespace {

using testutil::At;
using testutil::Bg;
using testutil::Now;

TEST(ToolEffectHash, HashesTheStructForm) {
  EXPECT_EQ(
      *toolEffectHash("a", "c", "s", "p", "{}"),
      base::Sha256Hex(
          R"({"account_id":"a","arguments":{},"chat_id":"c","source_transport_id":"s","tool_path":"p"})"));
  EXPECT_NE(*toolEffectHash("a", "c", "s", "p", R"({"x":1})"),
            *toolEffectHash("a", "c", "s", "p", "{}"));
}

class ToolEffects : public testutil::JobStoreTest {
 protected:
  ToolEffectStart Start(const std::string& args = R"({"to":"bob"})") {
    ToolEffectStart s;
    s.AccountID = "acct";
    s.ChatID = "chat";
    s.SourceTransportID = "msg-1";
    s.ToolPath = "mail.send";
    s.ArgumentsJSON = args;
    s.Key = *toolEffectHash(s.AccountID, s.ChatID, s.SourceTransportID, s.ToolPath, args);
    return s;
  }
  void Dispatch(const std::string& key) {
    Exec("UPDATE tool_effects SET state='dispatched' WHERE effect_key=? AND state='prepared'",
         {key});
  }
  std::string State(const std::string& key) {
    return TextCell("SELECT state FROM tool_effects WHERE effect_key=?", {key});
  }
};

TEST_F(ToolEffects, ACompletedCallIsReplayedNeverRepeated) {
  ToolEffectStart start = Start();
  EXPECT_FALSE(*store().CompletedToolEffect(Bg(), start.Key));
  EXPECT_FALSE(*store().BeginToolEffect(Bg(), start, Now()));                  // go ahead
  EXPECT_TRUE(store().BeginToolEffect(Bg(), start, Now()).Is(ErrToolEffect));  // in flight
  Dispatch(start.Key);
  const std::string output =
      R"({"deep":{"x":1},"id":"m-7","note":null,"status":"sent","transport_id":"t-1"})";
  ASSERT_TRUE(store().CompleteToolEffect(Bg(), start.Key, output, At(1)).ok());
  EXPECT_EQ(TextCell("SELECT safe_result_json||'|'||provider_reference FROM tool_effects"),
            R"({"id":"m-7","status":"sent","transport_id":"t-1"}|t-1)");
  EXPECT_EQ(*store().CompletedToolEffect(Bg(), start.Key), output);
  EXPECT_EQ(*store().BeginToolEffect(Bg(), start, At(2)), output);
  EXPECT_TRUE(store().CompleteToolEffect(Bg(), start.Key, output, At(3)).Is(ErrToolEffect));
  EXPECT_TRUE(store().CompleteToolEffect(Bg(), start.Key, R"({ "a":1})", At(3)).Is(ErrToolEffect));
}

TEST_F(ToolEffects, FailedCallsAreTriedAgainAmbiguousOnesNever) {
  ToolEffectStart start = Start();
  ASSERT_FALSE(*store().BeginToolEffect(Bg(), start, Now()));
  EXPECT_TRUE(store().FailDispatchedToolEffect(Bg(), start.Key, "x", Now()).Is(ErrToolEffect));
  Dispatch(start.Key);
  ASSERT_TRUE(store().FailDispatchedToolEffect(Bg(), start.Key, "refused", Now()).ok());
  EXPECT_FALSE(*store().BeginToolEffect(Bg(), start, At(1)));  // a new attempt
  EXPECT_EQ(IntCell("SELECT attempt FROM tool_effects"), 2);
  EXPECT_EQ(TextCell("SELECT last_error FROM tool_effects"), "<null>");
  // Marking changes only a dispatched effect, and is no error otherwise.
  ASSERT_TRUE(store().MarkToolEffectAmbiguous(Bg(), start.Key, "timeout", At(2)).ok());
  EXPECT_EQ(State(start.Key), "prepared");
  Dispatch(start.Key);
  ASSERT_TRUE(store().MarkToolEffectAmbiguous(Bg(), start.Key, "timeout", At(2)).ok());
  EXPECT_EQ(State(start.Key), "ambiguous");
  EXPECT_TRUE(store().BeginToolEffect(Bg(), start, At(3)).Is(ErrToolEffect));
  EXPECT_FALSE(*store().CompletedToolEffect(Bg(), start.Key));
}

TEST_F(ToolEffects, BeginRefusesAnotherIdentityUnderTheKey) {
  ToolEffectStart start = Start();
  ASSERT_FALSE(*store().BeginToolEffect(Bg(), start, Now()));
  const struct {
    const char* name;
    std::function<void(ToolEffectStart&)> edit;
  } kCases[] = {
      {"another chat", [](auto& s) { s.ChatID = "other"; }},
      {"another tool", [](auto& s) { s.ToolPath = "mail.delete"; }},
      {"other arguments", [](auto& s) { s.ArgumentsJSON = R"({"to":"eve"})"; }},
      {"arguments not canonical", [](auto& s) { s.ArgumentsJSON = R"({ "to":"bob"})"; }},
      {"no key", [](auto& s) { s.Key.clear(); }},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ToolEffectStart s = start;
    c.edit(s);
    EXPECT_TRUE(store().BeginToolEffect(Bg(), s, Now()).Is(ErrToolEffect));
  }
}

TEST_F(ToolEffects, AContinuationFindsTheEffectOfItsRequest) {
  const std::string root = AddOperation("agent_turn", "running", 1, std::nullopt,
                                        R"({"sender_id":"dana","transport_id":"tx-1"})");
  auto first = store().ConversationToolEffect(Bg(), root, "mail.send", "{}");
  ASSERT_TRUE(first.ok()) << first.status().message();
  EXPECT_EQ(first->SourceTransportID, "tx-1");
  EXPECT_EQ(first->Key, *toolEffectHash("acct", "chat", "tx-1", "mail.send", "{}"));
  ASSERT_FALSE(*store().BeginToolEffect(Bg(), *first, Now()));

  const std::string next =
      AddOperation("agent_turn", "queued", 2, std::nullopt,
                   R"({"sender_id":"dana","request_root_operation_id":")" + root + "\"}");
  auto again = store().ConversationToolEffect(Bg(), next, "mail.send", "{}");
  ASSERT_TRUE(again.ok()) << again.status().message();
  EXPECT_EQ(again->Key, first->Key);
  EXPECT_EQ(again->SourceTransportID, "msg-" + root);  // the root's source message
  EXPECT_TRUE(store().ConversationToolEffect(Bg(), next, "mail.send", R"({ })").Is(ErrToolEffect));
  EXPECT_TRUE(
      store().ConversationToolEffect(Bg(), *newUUID(), "mail.send", "{}").Is(ErrToolEffect));
}

TEST_F(ToolEffects, AddonRunLeases) {
  const std::string run = *newUUID();
  for (const auto& [addon, expires] :
       {std::pair<const char*, int64_t>{"web", 10}, {"calendar", 20}, {"old", 0}}) {
    Exec(
        "INSERT INTO addon_run_leases(agent_id,addon_id,run_id,expires_at,created_at) "
        "VALUES('main',?,?,?,?)",
        {std::string(addon), run, stamp(At(expires)), stamp(Now())});
  }
  EXPECT_EQ(*store().AddonsForRun(Bg(), "main", run, Now()),
            (std::vector<std::string>{"calendar", "web"}));
  EXPECT_EQ(IntCell("SELECT count(*) FROM addon_run_leases"), 2);
  EXPECT_EQ(*store().AddonsForRun(Bg(), "main", run, At(10)), std::vector<std::string>{"calendar"});
  EXPECT_TRUE(store().AddonsForRun(Bg(), "main", "RUN", Now()).Is(ErrData));
}

}  // namespace
}  // namespace quorvel::corestore
