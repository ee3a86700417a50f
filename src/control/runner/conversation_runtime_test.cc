// The chain coordinator on the real encrypted store: a turn with a sealed control-chain start
// and its leased job, run by a runtime whose turns are owned by this process.
#include "control/runner/conversation_runtime.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "control/registration/identity.h"
#include "control/runner/errors.h"
#include "control/runner/testdata/local_home.h"
#include "storage/corestore/testdata/run_fixture.h"

namespace quorvel::runner {
namespace {

using corestore::testutil::Bg;
using corestore::testutil::Entry;
using corestore::testutil::Now;

constexpr char kEpoch[] = "00112233445566778899aabbccddeeff";
constexpr char kWorker[] = "reasoning-1";

// A planner that composes the turn's run and vouches for its typed start.
class FakePlanner final : public ConversationComposer, public TypedConversationPlanAuthority {
 public:
  std::string run;
  base::Status verdict;
  std::vector<std::string> actions;

  base::Result<std::pair<std::string, v1::LegacyRunRequest>> ComposeConversation(
      const base::Context&, const ConversationExecutionInput&) override {
    v1::LegacyRunRequest request;
    request.set_run_id(run);
    return std::make_pair(std::string("execution-1"), request);
  }
  base::Status ValidateTypedConversationPlan(const base::Context&, const v1::StartRequest&,
                                             std::string_view epoch, std::string_view action,
                                             const corestore::AcceptedOperation&) override {
    EXPECT_EQ(epoch, kEpoch);
    actions.emplace_back(action);
    return verdict;
  }
};

class ChainCoordinator : public corestore::testutil::RunJournalTest {
 protected:
  std::unique_ptr<ConversationRuntime> Runtime(bool hook = true) {
    auto identity = registration::CaptureIdentity(getpid(), kEpoch);
    EXPECT_TRUE(identity.ok());
    auto owner = NewDirectConversationOwner(kWorker, *identity,
                                            [](const base::Context&) { return base::Status(); });
    EXPECT_TRUE(owner.ok()) << owner.status().message();
    ConversationRuntimeConfig config;
    config.Store = &store();
    config.Composer = &planner_;
    config.TypedPlan = &planner_;
    if (hook) {
      config.AfterReasoningConversationFailed = [this](const base::Context&,
                                                       const v1::StartRequest& parent) {
        failed_.push_back(parent.authority().run_id());
        return base::Status();
      };
    }
    config.DirectOwners["main"] = *owner;
    config.ConfigurationRevision = revision_;
    config.Clock = [] { return corestore::testutil::At(10); };
    config.LeaseCheck = [](const base::Context&, const corestore::DurableJob&) {
      return base::Status();
    };
    auto runtime = ConversationRuntime::New(testutil::LocalTextJobs(std::chrono::seconds(5)),
                                            std::move(config));
    EXPECT_TRUE(runtime.ok()) << runtime.status().message();
    return std::move(*runtime);
  }

  // A turn of `entries` as the planner would seal it for the owner's worker; the chain is
  // begun by the coordinator.
  corestore::testutil::Turn Accept(const std::vector<v1::ModelChainEntry>& entries,
                                   const std::string& chat = "chat") {
    corestore::testutil::Turn turn = AcceptTurn(entries, "acct", chat, "", 1);
    turn.run = *corestore::newUUID();
    turn.start = corestore::testutil::ChainStart(turn.run, turn.operation, entries, "acct", chat);
    corestore::testutil::SealStart(turn.start, kWorker);
    Exec("UPDATE codex_context_epochs SET worker_id=?", {std::string(kWorker)});
    return turn;
  }

  jobloop::Outcome Run(ConversationRuntime& runtime, const corestore::testutil::Turn& turn) {
    planner_.run = turn.run;
    TypedConversationPlan plan;
    plan.ExecutionID = "execution-1";
    plan.Request = turn.start;
    plan.SnapshotJSON = turn.snapshot;
    plan.SessionRevision = "revision-1";
    ConversationExecutionInput input;
    input.Operation.ID = turn.operation;
    return runtime.executeReasoning(Bg(), turn.lease, input, plan, [] {});
  }

  std::vector<std::string> AttemptStates(const std::string& run) {
    auto records = store().ReasoningAttemptRecords(Bg(), run);
    EXPECT_TRUE(records.ok()) << records.status().message();
    std::vector<std::string> out;
    if (records.ok()) {
      for (const auto& r : *records) out.push_back(r.State);
    }
    return out;
  }

  FakePlanner planner_;
  std::vector<std::string> failed_;
};

TEST_F(ChainCoordinator, ACodexEntryOfADirectOwnerFailsAndTheTurnIsDisposedOf) {
  // The second entry is skipped: its provider failed with scope "adapter".
  corestore::testutil::Turn turn = Accept(
      {Entry(v1::REASONING_PROVIDER_CODEX, "gpt-5"), Entry(v1::REASONING_PROVIDER_CODEX, "gpt-5-mini")});
  auto runtime = Runtime();
  jobloop::Outcome outcome = Run(*runtime, turn);
  EXPECT_FALSE(outcome.ReconciliationRequired);
  EXPECT_EQ(JobState(turn.lease.ID), "failed");
  EXPECT_EQ(AttemptStates(turn.run), std::vector<std::string>{"failed"});
  EXPECT_EQ(failed_, std::vector<std::string>{turn.run});
  EXPECT_EQ(planner_.actions, (std::vector<std::string>{"dispatch", "dispatch", "dispatch",
                                                        "finalize"}));
  EXPECT_TRUE(runtime->Pending().empty());
}

TEST_F(ChainCoordinator, ACoolingProviderIsNotCalled) {
  corestore::ReasoningEntry local{"local_openai", "llama3", std::nullopt};
  ASSERT_TRUE(store()
                  .SettleReasoningProvider(Bg(), local, *corestore::newUUID(),
                                           corestore::ReasoningFailure{"unavailable", "adapter"},
                                           std::nullopt, corestore::testutil::At(5))
                  .ok());
  corestore::testutil::Turn turn = Accept({Entry(v1::REASONING_PROVIDER_LOCAL_OPENAI, "llama3")});
  auto runtime = Runtime();
  // Reaching the provider would leave the turn for reconciliation; the gate settles the
  // attempt with the stored failure instead and the turn is disposed of.
  EXPECT_FALSE(Run(*runtime, turn).ReconciliationRequired);
  EXPECT_EQ(JobState(turn.lease.ID), "failed");
  EXPECT_EQ(AttemptStates(turn.run), std::vector<std::string>{"failed"});
}

TEST_F(ChainCoordinator, WhatCannotBeProvedStaysLeased) {
  struct Case {
    const char* name;
    bool hook;
    base::Status verdict;
  } cases[] = {
      {"plan refused", true, base::Status(ErrLocalPlan)},
      {"no failure hook", false, base::Status()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    corestore::testutil::Turn turn =
        Accept({Entry(v1::REASONING_PROVIDER_CODEX, "gpt-5")}, *corestore::newUUID());
    planner_.verdict = c.verdict;
    failed_.clear();
    auto runtime = Runtime(c.hook);
    EXPECT_TRUE(Run(*runtime, turn).ReconciliationRequired);
    EXPECT_TRUE(failed_.empty());
  }
}

}  // namespace
}  // namespace quorvel::runner
