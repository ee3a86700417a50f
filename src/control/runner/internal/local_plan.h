// The planner's cached plan and the result of its authority check, shared by the planner's
// source files.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "control/configuration/running.h"
#include "control/conversation/turn_context.h"
#include "control/policy/lease.h"
#include "control/runner/local_planner.h"
#include "storage/corestore/execution_snapshot.h"

namespace quorvel::runner {

// One cached plan. Only `typed` changes after the plan is cached, once, under the planner's
// mutex.
struct LocalTextPlanner::localTextPlan {
  std::string execution;  // the execution ID, also the invocation ID of the run
  std::string key;        // job ID ":" lease token
  corestore::AcceptedOperation operation;
  v1::LegacyRunRequest request;  // its run ID keys the cache
  corestore::DurableJob lease;   // the job as the execution snapshot read it at build time
  std::string registry;          // digest of the registry behind the tool view
  std::string fingerprint;       // prompt fingerprint of the instructions
  conversation::Prompts frozen;  // the retained prompts
  // The sealed typed start with the start material it was prepared from; none until the
  // first successful typed composition.
  std::optional<TypedConversationPlan> typed;
  std::optional<v1::ReasoningChainPlan> chain;
  std::optional<policy::ContinuationExecutionMaterial> continuation;
  std::optional<PreparedConversationVisual> visual;
};

// What the current-authority check proved.
struct LocalTextPlanner::currentAuthority {
  configuration::Running running;
  corestore::ExecutionSnapshot snapshot;
  std::shared_ptr<const policy::ConversationGrant> grant;
  conversationOwner owner;
  MessageEnvelope message;  // the execution message rebuilt from the store
  std::optional<policy::ContinuationExecutionMaterial> continuation;
};

// The owner's worker name and worker epoch. A registered client's server identity is not
// known to this build: `ErrBinding`.
std::string ownerWorker(const conversationOwner& owner);
base::Result<std::string> ownerEpoch(const conversationOwner& owner);

// The prompts of a frozen context text (other keys ignored): schema version 1 or 2 and both
// prompts present and not null. `ErrLocalPlan` otherwise.
base::Result<conversation::Prompts> decodeFrozenPrompts(std::string_view frozen);

}  // namespace quorvel::runner
