// The plan authority of a conversation run: the planner that issued a run's request vouches
// for it, and for each tool outcome, before the legacy journal lets a runner step go on.
// Each method answers ok when the request (or tool outcome) is exactly the one the authority
// issued for this run, and an error otherwise; the journal hands it private copies and
// returns its error unchanged. Implementations are thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "quorvel/experiment/runner/v1/runner.pb.h"
#include "storage/corestore/context/snapshot.h"
#include "storage/corestore/operations.h"

namespace quorvel::runner {

namespace v1 = experiment::runner::v1;

class ConversationPlanAuthority {
 public:
  virtual ~ConversationPlanAuthority() = default;
  virtual base::Status ValidateConversationPlan(const base::Context& ctx,
                                                const v1::LegacyRunRequest& request,
                                                std::string_view worker_epoch,
                                                const corestore::AcceptedOperation& operation) = 0;
  virtual base::Status ValidateConversationPrompt(
      const base::Context& ctx, const v1::LegacyRunRequest& request,
      const std::optional<std::string>& frozen_context_json,
      const corestore::AcceptedOperation& operation) = 0;
  virtual base::Status ValidateToolOutcome(
      const base::Context& ctx, const v1::LegacyExecutionIdentity& identity,
      const v1::LegacyExecutionToolCall& call,
      const v1::LegacyExecutionSubmitToolResultRequest& result) = 0;
};

// The sealed typed start of a conversation run, as the planner issues it: the run's execution
// identifier, the start request, the context snapshot and session revision it was prepared
// from, and the one event binding of the turn's input.
struct TypedConversationPlan {
  std::string ExecutionID;
  v1::StartRequest Request;
  std::string SnapshotJSON;
  std::string SessionRevision;
  std::vector<corestore::ContextEventBinding> Bindings;
};

// Vouches for a typed start request issued for a run, before the runtime dispatches or
// finalises it. `action` is "dispatch" or "finalize".
class TypedConversationPlanAuthority {
 public:
  virtual ~TypedConversationPlanAuthority() = default;
  virtual base::Status ValidateTypedConversationPlan(
      const base::Context& ctx, const v1::StartRequest& request, std::string_view worker_epoch,
      std::string_view action, const corestore::AcceptedOperation& operation) = 0;
};

}  // namespace quorvel::runner
