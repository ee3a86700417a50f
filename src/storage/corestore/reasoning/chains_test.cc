// Reasoning chains, attempts and provider cooldowns on the real encrypted store.
#include <gtest/gtest.h>

#include "storage/corestore/errors.h"
#include "storage/corestore/reasoning/millis.h"
#include "storage/corestore/testdata/run_fixture.h"

namespace quorvel::corestore {
namespace {

namespace v1 = experiment::runner::v1;
using testutil::At;
using testutil::Bg;
using testutil::Now;

v1::ReasoningChainPlan Plan(const std::vector<v1::ModelChainEntry>& entries) {
  v1::ReasoningChainPlan plan;
  for (const auto& e : entries) *plan.add_entries() = e;
  return plan;
}

class ReasoningChains : public testutil::JobStoreTest {
 protected:
  int64_t Revision(const std::string& run) {
    return (*store().ReasoningChain(Bg(), run))->Revision;
  }
  std::string AttemptState(const std::string& attempt) {
    return TextCell("SELECT state FROM reasoning_attempts WHERE attempt_id=?", {attempt});
  }
};

TEST_F(ReasoningChains, BeginBindReserveSettle) {
  const std::string run = *newUUID();
  const auto plan = Plan({testutil::Entry(v1::REASONING_PROVIDER_GROK, "grok-4"),
                          testutil::Entry(v1::REASONING_PROVIDER_LOCAL_OPENAI, "llama3")});
  ASSERT_TRUE(store().BeginReasoningChain(Bg(), run, "main", plan, At(600), Now()).ok());
  ASSERT_TRUE(store().BeginReasoningChain(Bg(), run, "main", plan, At(600), Now()).ok());
  EXPECT_EQ(Revision(run), 0);
  base::Time later = At(600);
  later.nanos += 1000000;
  const std::string upper = [&] {
    std::string u = *newUUID();
    for (char& c : u) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return u;
  }();
  const struct {
    const char* name;
    std::string run;
    std::string agent;
    v1::ReasoningChainPlan plan;
    base::Time deadline;
  } kRefused[] = {
      {"a deadline one millisecond later", run, "main", plan, later},
      {"another agent", run, "other", plan, At(600)},
      {"another plan", run, "main", Plan({testutil::Entry(v1::REASONING_PROVIDER_GROK, "grok-4")}),
       At(600)},
      {"a deadline equal to now", *newUUID(), "main", plan, Now()},
      {"an upper-case run", upper, "main", plan, At(600)},
  };
  for (const auto& c : kRefused) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(store()
                    .BeginReasoningChain(Bg(), c.run, c.agent, c.plan, c.deadline, Now())
                    .Is(ErrReasoningChain));
  }

  const std::string digest(64, 'a');
  ASSERT_TRUE(store().BindReasoningRequest(Bg(), run, digest).ok());
  ASSERT_TRUE(store().BindReasoningRequest(Bg(), run, digest).ok());
  for (const std::string& other :
       {std::string(64, 'b'), std::string(64, 'A'), std::string(63, 'a'), std::string(64, 'g')}) {
    EXPECT_TRUE(store().BindReasoningRequest(Bg(), run, other).Is(ErrReasoningChain));
  }
  EXPECT_TRUE(store().BindReasoningRequest(Bg(), *newUUID(), digest).Is(ErrReasoningChain));

  // Reserve (revision 1), settle a retryable failure of scope "model" (2), reserve the second
  // entry (3), settle it with a success (4); a further reservation finds the chain over.
  auto first = store().ReserveReasoningAttempt(Bg(), run, 0, At(1));
  ASSERT_TRUE(first.ok() && *first);
  EXPECT_EQ((*first)->Ordinal, 0u);
  EXPECT_EQ(Revision(run), 1);
  EXPECT_TRUE(store().ReserveReasoningAttempt(Bg(), run, 0, At(1)).Is(ErrReasoningChain));
  EXPECT_TRUE(store().ReserveReasoningAttempt(Bg(), run, 1, At(1)).Is(ErrReasoningCursor));
  ASSERT_TRUE(store()
                  .SettleReasoningAttempt(Bg(), (*first)->ID,
                                          ReasoningFailure{"unavailable", "model"},
                                          kNoToolsDispatched, At(2))
                  .ok());
  EXPECT_EQ(Revision(run), 2);
  EXPECT_TRUE(
      store()
          .SettleReasoningAttempt(Bg(), (*first)->ID, std::nullopt, kNoToolsDispatched, At(2))
          .Is(ErrReasoningChain));
  auto second = store().ReserveReasoningAttempt(Bg(), run, 2, At(3));
  ASSERT_TRUE(second.ok() && *second);
  EXPECT_EQ((*second)->Ordinal, 1u);
  EXPECT_EQ((*second)->Entry.Target(), "local_openai/llama3");
  EXPECT_EQ(Revision(run), 3);
  ASSERT_TRUE(
      store()
          .SettleReasoningAttempt(Bg(), (*second)->ID, std::nullopt, kNoToolsDispatched, At(4))
          .ok());
  EXPECT_EQ(Revision(run), 4);
  auto none = store().ReserveReasoningAttempt(Bg(), run, 4, At(5));
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(*none);
  EXPECT_EQ(Revision(run), 4);
  EXPECT_EQ(AttemptState((*first)->ID), "failed");
  EXPECT_EQ(AttemptState((*second)->ID), "completed");
  EXPECT_FALSE(*store().ReasoningAttemptCurrent(Bg(), *newUUID(), Now()));
  EXPECT_TRUE(store().ReserveReasoningAttempt(Bg(), run, 4, At(600)).Is(ErrReasoningChain));
}

TEST_F(ReasoningChains, ToolDispatchMakesAFailureAmbiguous) {
  const std::string run = *newUUID();
  ASSERT_TRUE(
      store()
          .BeginReasoningChain(Bg(), run, "main",
                               Plan({testutil::Entry(v1::REASONING_PROVIDER_GROK, "grok-4"),
                                     testutil::Entry(v1::REASONING_PROVIDER_GROK, "grok-3")}),
                               At(600), Now())
          .ok());
  auto attempt = store().ReserveReasoningAttempt(Bg(), run, 0, At(1));
  ASSERT_TRUE(attempt.ok() && *attempt);
  EXPECT_TRUE(*store().ReasoningAttemptCurrent(Bg(), (*attempt)->ID, At(1)));
  EXPECT_FALSE(*store().ReasoningAttemptCurrent(Bg(), (*attempt)->ID, At(600)));
  EXPECT_TRUE(
      store().MarkReasoningToolDispatch(Bg(), (*attempt)->ID, At(600)).Is(ErrReasoningChain));
  ASSERT_TRUE(store().MarkReasoningToolDispatch(Bg(), (*attempt)->ID, At(2)).ok());
  ASSERT_TRUE(store().MarkReasoningToolDispatch(Bg(), (*attempt)->ID, At(2)).ok());
  // A retryable failure after a dispatched tool ends the chain "ambiguous".
  ASSERT_TRUE(store()
                  .SettleReasoningAttempt(Bg(), (*attempt)->ID,
                                          ReasoningFailure{"unavailable", "model"},
                                          kNoToolsDispatched, At(3))
                  .ok());
  EXPECT_EQ(AttemptState((*attempt)->ID), "ambiguous");
  EXPECT_TRUE((*store().ReasoningChain(Bg(), run))->Cursor.Terminal());
  EXPECT_TRUE(store().MarkReasoningToolDispatch(Bg(), (*attempt)->ID, At(4)).Is(ErrReasoningChain));
}

class ProviderCooldowns : public ReasoningChains {
 protected:
  const ReasoningEntry kGrok{"grok", "grok-4", std::nullopt};
  std::string Chain(int deadline) {
    std::string run = *newUUID();
    EXPECT_TRUE(
        store()
            .BeginReasoningChain(Bg(), run, "main",
                                 Plan({testutil::Entry(v1::REASONING_PROVIDER_GROK, "grok-4")}),
                                 At(deadline), Now())
            .ok());
    return run;
  }
  int64_t Cooldown(const std::string& column, const std::string& key) {
    return IntCell("SELECT " + column + " FROM reasoning_cooldowns WHERE scope_key=?", {key});
  }
};

TEST_F(ProviderCooldowns, BackOffProbeAndReset) {
  const std::string account = R"(account:"grok")";
  const std::string a = Chain(3600);
  const std::string b = Chain(3600);
  const ReasoningFailure limited{"rate_limited", "account"};
  ASSERT_TRUE(store().SettleReasoningProvider(Bg(), kGrok, a, limited, std::nullopt, At(0)).ok());
  ASSERT_TRUE(store().SettleReasoningProvider(Bg(), kGrok, b, limited, std::nullopt, At(1)).ok());
  EXPECT_EQ(Cooldown("failure_count", account), 2);
  EXPECT_EQ(Cooldown("until_ms", account), reasoningMS(At(121)));
  // Cooling down: every run is refused with the stored failure.
  auto blocked = store().ReasoningProviderGate(Bg(), kGrok, a, At(120));
  ASSERT_TRUE(blocked.ok() && *blocked);
  EXPECT_EQ(**blocked, limited);
  // After it ends, A passes and holds the probe until its chain's deadline; B waits.
  auto probe = store().ReasoningProviderGate(Bg(), kGrok, a, At(121));
  ASSERT_TRUE(probe.ok());
  EXPECT_FALSE(*probe);
  EXPECT_EQ(Cooldown("probe_until_ms", account), reasoningMS(At(3600)));
  EXPECT_EQ(**store().ReasoningProviderGate(Bg(), kGrok, b, At(200)), limited);
  EXPECT_FALSE(*store().ReasoningProviderGate(Bg(), kGrok, a, At(200)));
  // B's success deletes nothing it does not hold; A's success opens the account.
  ASSERT_TRUE(
      store().SettleReasoningProvider(Bg(), kGrok, b, std::nullopt, std::nullopt, At(201)).ok());
  EXPECT_EQ(Cooldown("failure_count", account), 2);
  ASSERT_TRUE(
      store().SettleReasoningProvider(Bg(), kGrok, a, std::nullopt, std::nullopt, At(202)).ok());
  EXPECT_EQ(IntCell("SELECT count(*) FROM reasoning_cooldowns"), 0);
  // A run without a chain holds the probe for one minute.
  ASSERT_TRUE(store().SettleReasoningProvider(Bg(), kGrok, a, limited, std::nullopt, At(300)).ok());
  const std::string lone = *newUUID();
  EXPECT_FALSE(*store().ReasoningProviderGate(Bg(), kGrok, lone, At(360)));
  EXPECT_EQ(Cooldown("probe_until_ms", account), reasoningMS(At(420)));

  const struct {
    const char* name;
    ReasoningEntry entry;
    ReasoningFailure failure;
    const char* key;  // nullptr: nothing written
    bool permanent;
  } kKinds[] = {
      {"authentication of a model", kGrok, {"authentication", "model"}, "model:grok/grok-4", true},
      {"authentication of an adapter",
       kGrok,
       {"authentication", "adapter"},
       R"(account:"grok")",
       true},
      {"quota on OpenRouter",
       {"openrouter", "v/m", std::nullopt},
       {"quota_exhausted", "account"},
       R"(account:"openrouter")",
       true},
      {"quota on Grok", kGrok, {"quota_exhausted", "model"}, "model:grok/grok-4", false},
      {"refused", kGrok, {"refused", "model"}, nullptr, false},
  };
  for (const auto& c : kKinds) {
    SCOPED_TRACE(c.name);
    Exec("DELETE FROM reasoning_cooldowns");
    ASSERT_TRUE(
        store().SettleReasoningProvider(Bg(), c.entry, a, c.failure, std::nullopt, At(500)).ok());
    if (c.key == nullptr) {
      EXPECT_EQ(IntCell("SELECT count(*) FROM reasoning_cooldowns"), 0);
      continue;
    }
    EXPECT_EQ(Cooldown("until_ms", c.key) == INT64_MAX, c.permanent);
  }
  // A permanent cooldown lasts until the control service starts again.
  ASSERT_TRUE(store().RecoverAfterRestart(Bg(), At(600)).ok());
  EXPECT_EQ(IntCell("SELECT count(*) FROM reasoning_cooldowns"), 0);
}

}  // namespace
}  // namespace quorvel::corestore
