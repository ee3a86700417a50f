// Agent runs and add-on run leases on the real encrypted store: the stored row's rules, the
// finish of a conversation run's agent run and its repeats, and add-on leases that end at
// their expiry.
#include "storage/corestore/journal/agent_runs.h"

#include <gtest/gtest.h>

#include "storage/corestore/errors.h"
#include "storage/corestore/testdata/run_fixture.h"

namespace quorvel::corestore {
namespace {

namespace v1 = experiment::runner::v1;
using testutil::At;
using testutil::Bg;
using testutil::Now;

class AgentRuns : public testutil::RunJournalTest {
 protected:
  base::Status Finish(std::string_view state, const std::optional<std::string>& thread,
                      const std::optional<std::string>& diagnostic, const ControlRunRecord& r) {
    return store().update(Bg(), [&](sqlcipher::Session& s) {
      return finishConversationAgentRunOn(s, state, thread, diagnostic, At(5), r);
    });
  }
};

TEST_F(AgentRuns, StoredRowRules) {
  testutil::Turn turn = AcceptTurn({testutil::Entry(v1::REASONING_PROVIDER_CODEX, "m1")});
  BindAttempt(turn, std::nullopt);
  ASSERT_TRUE(store().AgentRun(Bg(), turn.run)->has_value());
  std::string upper = turn.run;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const struct {
    const char* name;
    std::string change;
    std::string undo;
    std::string id;
  } kCases[] = {
      {"context epoch 0", "UPDATE agent_runs SET context_epoch=0",
       "UPDATE agent_runs SET context_epoch=7", turn.run},
      {"cancellation flag 2", "UPDATE agent_runs SET cancellation_requested=2",
       "UPDATE agent_runs SET cancellation_requested=0", turn.run},
      {"upper-case capability hash", "UPDATE agent_runs SET capability_hash=upper(capability_hash)",
       "UPDATE agent_runs SET capability_hash=lower(capability_hash)", turn.run},
      {"unknown state", "UPDATE agent_runs SET state='paused'",
       "UPDATE agent_runs SET state='running'", turn.run},
      {"upper-case identifier", "UPDATE agent_runs SET id=upper(id)",
       "UPDATE agent_runs SET id=lower(id)", upper},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Exec(c.change);
    EXPECT_TRUE(
        store()
            .view(Bg(),
                  [&](sqlcipher::Session& session) { return agentRunOn(session, c.id).status(); })
            .Is(ErrData));
    Exec(c.undo);
    ASSERT_TRUE(store().AgentRun(Bg(), turn.run)->has_value());
  }
  EXPECT_TRUE(store().AgentRun(Bg(), "{" + turn.run + "}").Is(ErrData));
  EXPECT_TRUE(store().AgentRun(Bg(), upper).Is(ErrData));
}

TEST_F(AgentRuns, FinishAndItsRepeats) {
  testutil::Turn turn = AcceptTurn({testutil::Entry(v1::REASONING_PROVIDER_CODEX, "m1")});
  ControlRunSnapshot s = BindAttempt(turn, std::nullopt);
  EXPECT_TRUE(Finish("paused", std::nullopt, std::nullopt, s.Record).Is(ErrRunJournal));
  ASSERT_TRUE(Finish("completed", std::string("thread-1"), std::nullopt, s.Record).ok());
  // The same end again is accepted; another diagnostic or state is not. Without a thread
  // the recorded one is kept.
  EXPECT_TRUE(Finish("completed", std::nullopt, std::nullopt, s.Record).ok());
  EXPECT_TRUE(Finish("completed", std::nullopt, std::string("late"), s.Record).Is(ErrRunJournal));
  EXPECT_TRUE(Finish("failed", std::nullopt, std::nullopt, s.Record).Is(ErrRunJournal));
  auto run = store().AgentRun(Bg(), turn.run);
  ASSERT_TRUE(run.ok() && *run);
  EXPECT_EQ((*run)->State, "completed");
  EXPECT_EQ((*run)->CodexThreadID, std::optional<std::string>("thread-1"));
  // An ended agent run no longer carries business steps of its run.
  EXPECT_TRUE(store().ControlRunBusinessCurrent(Bg(), s, At(6)).Is(ErrRunJournal));
}

TEST_F(AgentRuns, AddonLeasesEndAtTheirExpiry) {
  const std::string run = *newUUID();
  const std::string other_run = *newUUID();
  ASSERT_TRUE(store().GrantAddonForRun(Bg(), "main", "calendar", run, At(60), Now()).ok());
  ASSERT_TRUE(store().GrantAddonForRun(Bg(), "main", "mail", run, At(600), Now()).ok());
  ASSERT_TRUE(store().GrantAddonForRun(Bg(), "other", "mail", other_run, At(60), Now()).ok());
  // A repeated grant moves only the expiry, even to an earlier one.
  ASSERT_TRUE(store().GrantAddonForRun(Bg(), "main", "mail", run, At(30), At(10)).ok());
  EXPECT_EQ(
      TextCell("SELECT created_at||'|'||expires_at FROM addon_run_leases WHERE addon_id='mail' "
               "AND agent_id='main'"),
      stamp(Now()) + "|" + stamp(At(30)));
  EXPECT_EQ(*store().AddonsForRun(Bg(), "main", run, At(29)),
            (std::vector<std::string>{"calendar", "mail"}));
  EXPECT_EQ(*store().AddonsForRun(Bg(), "main", run, At(30)), std::vector<std::string>{"calendar"});
  // Listing removes expired leases of every agent and run.
  EXPECT_TRUE(store().AddonsForRun(Bg(), "main", run, At(60))->empty());
  EXPECT_EQ(IntCell("SELECT count(*) FROM addon_run_leases"), 0);
  EXPECT_TRUE(store().GrantAddonForRun(Bg(), "main", "x", "not-a-run", At(60), Now()).Is(ErrData));
  EXPECT_TRUE(store().GrantAddonForRun(Bg(), "main", "\xFF", run, At(60), Now()).Is(ErrData));
}

TEST_F(AgentRuns, StartChecksTheRunsContext) {
  testutil::Turn turn = AcceptTurn({testutil::Entry(v1::REASONING_PROVIDER_CODEX, "m1")});
  auto attempt = store().ReserveReasoningAttempt(Bg(), turn.run, 0, At(1));
  ASSERT_TRUE(attempt.ok() && *attempt);
  const ControlRunRecord record = AttemptRecord(turn, (*attempt)->ID, 0, std::nullopt);
  auto start = [&] {
    return store().update(
        Bg(), [&](sqlcipher::Session& s) { return startConversationAgentRunOn(s, At(2), record); });
  };
  // The conversation moved on to another epoch: the start is refused, wrapped.
  Exec("UPDATE codex_context_epochs SET epoch=8");
  base::Status moved = start();
  EXPECT_TRUE(moved.Is(ErrRunJournal));
  EXPECT_EQ(moved.message(), "canonical run context: invalid or stale Ro Zidivez run journal");
  Exec("UPDATE codex_context_epochs SET epoch=7");
  ASSERT_TRUE(start().ok());
  ASSERT_TRUE(start().ok());  // a repeat finds the running agent run
  EXPECT_EQ(IntCell("SELECT count(*) FROM agent_runs"), 1);
}

}  // namespace
}  // namespace quorvel::corestore
