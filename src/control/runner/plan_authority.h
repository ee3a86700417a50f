// The plan authority of a conversation run: the planner that issued a run's request vouches
// for it, and for each tool outcome, before the legacy journal lets a runner step go on.
// Each method answers ok when the request (or tool outcome) is exactly the one the authority
// issued for this run, and an error otherwise; the journal hands it private copies and
// returns its error unchanged. Implementations are thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "quorvel/experiment/runner/v1/runner.pb.h"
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

}  // namespace quorvel::runner
