// An agent's reasoning plan: the ordered model chain of one to five entries and, when the
// chain uses OpenRouter, the OpenRouter policy that binds it, resolved from the running
// configuration every time it is needed, with a conversation's model selection applied on
// top. The same resolution validates a whole configuration.
//
// `ReasoningPlan` is an immutable value; every function here is pure and thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "control/configuration/value.h"

namespace quorvel::experiment::runner::v1 {
class ReasoningChainPlan;
}

namespace quorvel::configuration {

class ReasoningPlan {
 public:
  ReasoningPlan() = default;
  // The plan value as canonical stored JSON.
  const std::string& JSON() const { return encoded_; }
  // Whether the turn needs the model-chain path (false only for a single Codex entry
  // with an effort and no OpenRouter policy).
  bool UsesChainExecutor() const { return uses_executor_; }
  // Applies a conversation's model selection ("model" for Codex, or "provider/model").
  // `ErrReasoningPolicy` for a selection the chain does not allow.
  base::Result<ReasoningPlan> WithConversationOverride(
      const base::Context& ctx, const std::optional<std::string>& selection) const;
  // Fills `out` with the runner protocol form and verifies it with the runner contract
  // (its `ErrInvalid` when the message fails the check); `ErrReasoningPolicy` for a
  // missing plan. Defined in control/configuration/runnerwire (link
  // quorvel_control_configuration_runnerwire), which carries the runner contract rules.
  base::Status Wire(experiment::runner::v1::ReasoningChainPlan* out) const;

 private:
  friend base::Result<ReasoningPlan> newReasoningPlan(const Value& plan);
  std::string encoded_;
  bool uses_executor_ = false;
};

// `ResolveReasoningPlan`: the plan of one agent of the configuration `raw_json`, with
// `selection` applied. `ErrReasoningPolicy` for any refusal; decoder and context errors
// pass through.
base::Result<ReasoningPlan> ResolveReasoningPlan(const base::Context& ctx,
                                                 std::string_view raw_json,
                                                 std::string_view agent,
                                                 const std::optional<std::string>& selection);

// ---- within the configuration subsystem ----

// `reasoningConfiguration`: the configuration normalised by the type registry and read
// back generically; a top-level value that is not an object gives an empty object.
base::Result<Value> reasoningConfiguration(const base::Context& ctx, std::string_view raw_json);
// `reasoningMoney`: a money value as micro-dollars; `ErrReasoningPolicy` for a value that is
// not a money text.
base::Result<uint64_t> reasoningMoney(const Value& value);
base::Result<Value> resolveReasoningValue(const Value& defaults, const Value& agent_chain,
                                          const Value* agent_override);
base::Status validateReasoningPlanValue(const Value& plan);
base::Status validateReasoningDefaults(const Value& defaults);
base::Status validateReasoningConfigurationValue(const base::Context& ctx, const Value& config);
// `validateReasoningDefaults` of the home's "reasoning" section and `resolveReasoningValue`
// of agent `agent`'s runtime, a refusal placed at the key it concerns (`KeyRefusal`).
base::Status validateHomeReasoning(const Value& defaults);
base::Result<Value> resolveAgentReasoning(const Value& defaults, const std::string& agent,
                                          const Value& agent_chain, const Value* agent_override);
base::Result<ReasoningPlan> newReasoningPlan(const Value& plan);

}  // namespace quorvel::configuration
