#include <gtest/gtest.h>

#include "control/configuration/errors.h"
#include "control/configuration/reasoning.h"
#include "quorvel/experiment/runner/v1/runner.pb.h"
#include "runner/domain/canonical.h"

namespace quorvel::configuration {
namespace {

namespace v1 = experiment::runner::v1;

TEST(ReasoningPlanWire, FillsTheRunnerChainMessage) {
  Value plan = *configurationRaw(
      R"({"entries":[{"provider":"openrouter","model":"v/m","reasoning_effort":"high"},{"provider":"codex","model":"default"}],)"
      R"("installation_daily_limit_usd":"10.000000",)"
      R"("openrouter":{"allowed_providers":["a","b"],"data_collection":"deny","zero_data_retention":true,"max_run_cost_usd":"1.000000","max_daily_cost_usd":"2.000000"}})");
  auto p = newReasoningPlan(plan);
  ASSERT_TRUE(p.ok());
  v1::ReasoningChainPlan wire;
  ASSERT_TRUE(p->Wire(&wire).ok());
  ASSERT_EQ(wire.entries_size(), 2);
  EXPECT_EQ(wire.entries(0).provider(), v1::REASONING_PROVIDER_OPENROUTER);
  EXPECT_EQ(wire.entries(0).reasoning_effort(), v1::REASONING_EFFORT_HIGH);
  EXPECT_FALSE(wire.entries(1).has_reasoning_effort());
  EXPECT_EQ(wire.installation_daily_limit_usd(), "10.000000");
  EXPECT_EQ(wire.openrouter().data_collection(), v1::PROVIDER_DATA_COLLECTION_DENY);
  // Providers out of byte order pass the plan rules but not the runner contract.
  Value unsorted = plan;
  unsorted.Find("openrouter")->Set("allowed_providers",
                                   *configurationRaw(R"(["b","a"])"));
  auto q = newReasoningPlan(unsorted);
  ASSERT_TRUE(q.ok());
  EXPECT_TRUE(q->Wire(&wire).Is(domain::ErrInvalid));
  EXPECT_TRUE(ReasoningPlan().Wire(&wire).Is(ErrReasoningPolicy));
}

}  // namespace
}  // namespace quorvel::configuration
