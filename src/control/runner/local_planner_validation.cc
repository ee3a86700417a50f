// The proof that a cached plan is still the exact plan of a current, leased job, and the two
// hooks through which a plan leaves the cache once its run is over.
#include <google/protobuf/util/message_differencer.h>

#include "control/runner/errors.h"
#include "control/runner/internal/local_plan.h"
#include "control/runner/local_planner.h"
#include "runner/domain/start.h"
#include "storage/corestore/journal/records.h"

namespace quorvel::runner {

namespace {

bool protoEqual(const google::protobuf::Message& a, const google::protobuf::Message& b) {
  return google::protobuf::util::MessageDifferencer::Equals(a, b);
}

}  // namespace

base::Status LocalTextPlanner::ValidateConversationPlan(
    const base::Context& ctx, const v1::LegacyRunRequest& request, std::string_view worker_epoch,
    const corestore::AcceptedOperation& operation) {
  if (!operation.AgentID) return ErrLocalPlan;
  const std::string& agent = *operation.AgentID;
  base::Result<conversationOwner> found = owner(agent);
  if (!found.ok()) return ErrLocalPlan;
  base::Result<std::string> epoch = ownerEpoch(*found);
  if (!epoch.ok() || *epoch != worker_epoch) return ErrLocalPlan;

  std::shared_ptr<localTextPlan> plan;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto cached = plans_.find(request.run_id());
    if (cached == plans_.end()) return ErrLocalPlan;
    plan = cached->second;
  }
  // A cached plan's request and operation never change, so they are compared unlocked.
  if (!protoEqual(plan->request, request) || !samePlanOperation(plan->operation, operation) ||
      registry_.Digest() != plan->registry) {
    return ErrLocalPlan;
  }
  if (plan->visual) QUORVEL_RETURN_IF_ERROR(plan->visual->Revalidate(ctx));

  std::optional<configuration::Running> running = config_.Runtime->Snapshot();
  if (!running || !running->Revision()) return ErrLocalPlan;
  auto message = conversationExecutionMessage(ctx, &execution_, &plan->lease,
                                              *running->Revision(), now());
  if (!message.ok()) return std::move(message).error();
  QUORVEL_ASSIGN_OR_RETURN(
      currentAuthority authority,
      current(ctx, ConversationExecutionInput{operation, message->first, *running->Revision()}));
  const corestore::DurableJob& job = authority.snapshot.Job;
  if (!job.LeaseOwner || !job.LeaseToken || job.LeaseOwner != plan->lease.LeaseOwner ||
      job.LeaseToken != plan->lease.LeaseToken) {
    return ErrLocalPlan;
  }
  QUORVEL_ASSIGN_OR_RETURN(std::vector<std::string> addons,
                           config_.Store->AddonsForRun(ctx, agent, request.run_id(), now()));
  const bool participation =
      dynamic_cast<const policy::ParticipationGrant*>(authority.grant.get()) != nullptr;
  base::Result<toolregistry::View> view =
      participation ? registry_.View({})
                    : registry_.ConversationView(ctx, &authority.running, agent, addons,
                                                 authority.grant->Principal());
  if (!view.ok() || view->absent() || view->Digest() != plan->registry) return ErrLocalPlan;
  QUORVEL_RETURN_IF_ERROR(
      ValidateConversationPrompt(ctx, request, authority.snapshot.FrozenContextJSON, operation));
  QUORVEL_ASSIGN_OR_RETURN(
      std::optional<corestore::ContextEpoch> current_epoch,
      config_.Store->CurrentContextEpoch(
          ctx, corestore::ThreadContext{operation.AccountID, operation.ChatID, agent, ""}));
  if (!current_epoch || current_epoch->Epoch != request.context_epoch() ||
      current_epoch->WorkerID != ownerWorker(authority.owner) ||
      current_epoch->PromptFingerprint != plan->fingerprint) {
    return ErrLocalPlan;
  }
  return base::Status();
}

base::Status LocalTextPlanner::ValidateConversationPrompt(
    const base::Context& ctx, const v1::LegacyRunRequest& request,
    const std::optional<std::string>& frozen_context_json,
    const corestore::AcceptedOperation& operation) {
  QUORVEL_RETURN_IF_ERROR(ctx.Err());
  if (!frozen_context_json) return ErrLocalPlan;
  std::shared_ptr<localTextPlan> plan;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto cached = plans_.find(request.run_id());
    if (cached == plans_.end()) return ErrLocalPlan;
    plan = cached->second;
  }
  if (!samePlanOperation(plan->operation, operation) || !protoEqual(plan->request, request)) {
    return ErrLocalPlan;
  }
  base::Result<conversation::Prompts> frozen = decodeFrozenPrompts(*frozen_context_json);
  if (!frozen.ok() || frozen->SchemaVersion != plan->frozen.SchemaVersion ||
      frozen->Full != plan->frozen.Full || frozen->Resumed != plan->frozen.Resumed ||
      frozen->SourceTransportID != plan->frozen.SourceTransportID) {
    return ErrLocalPlan;
  }
  return base::Status();
}

base::Status LocalTextPlanner::ValidateToolOutcome(const base::Context&,
                                                   const v1::LegacyExecutionIdentity&,
                                                   const v1::LegacyExecutionToolCall&,
                                                   const v1::LegacyExecutionSubmitToolResultRequest&) {
  return ErrBinding;
}

base::Status LocalTextPlanner::ValidateTypedConversationPlan(
    const base::Context& ctx, const v1::StartRequest& request, std::string_view worker_epoch,
    std::string_view, const corestore::AcceptedOperation& operation) {
  if (!request.has_authority()) return ErrLocalPlan;
  v1::LegacyRunRequest legacy;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto cached = plans_.find(request.authority().run_id());
    if (cached == plans_.end() || !cached->second->typed ||
        !protoEqual(cached->second->typed->Request, request)) {
      return ErrLocalPlan;
    }
    legacy = cached->second->request;
  }
  return ValidateConversationPlan(ctx, legacy, worker_epoch, operation);
}

base::Status LocalTextPlanner::AfterConversationConsumed(const base::Context& ctx,
                                                         std::string_view execution) {
  QUORVEL_ASSIGN_OR_RETURN(std::optional<corestore::ControlRunSnapshot> run,
                           config_.Store->ControlRun(ctx, execution));
  if (!run) return ErrLocalPlan;
  base::Result<corestore::ControlRunRecord> record = run->OriginalRecord();
  if (!record.ok()) return ErrLocalPlan;
  if (record->Phase != "consumed" && record->Phase != "abandoned" &&
      record->Phase != "interrupted") {
    return ErrLocalPlan;
  }
  const bool reasoning = record->Binding.Reasoning.has_value();
  if (reasoning) {
    base::Result<corestore::ExecutionSnapshot> snapshot =
        config_.Store->ReadExecutionSnapshot(ctx, record->JobID);
    if (!snapshot.ok()) return ErrLocalPlan;
    if (snapshot->Job.State == "running") return base::Status();
    QUORVEL_RETURN_IF_ERROR(config_.Store->ValidateReasoningConversationSettled(ctx, *run));
  }
  std::lock_guard<std::mutex> lock(mu_);
  auto cached = plans_.find(record->Binding.RunID);
  if (cached == plans_.end()) return base::Status();
  std::shared_ptr<localTextPlan> plan = cached->second;
  if (!reasoning) {
    if (plan->execution != execution) return ErrLocalPlan;
  } else {
    auto parent = run->ReasoningParentRequest();
    if (!parent.ok() || *parent == nullptr || !plan->typed ||
        !protoEqual(**parent, plan->typed->Request)) {
      return ErrLocalPlan;
    }
  }
  dropLocked(plan);
  return base::Status();
}

base::Status LocalTextPlanner::AfterReasoningConversationFailed(const base::Context& ctx,
                                                                const v1::StartRequest& parent) {
  if (!domain::ValidateControlChainStart(&parent).ok()) return ErrLocalPlan;
  const std::string& run = parent.authority().run_id();
  QUORVEL_RETURN_IF_ERROR(config_.Store->ValidateReasoningParentFailure(ctx, run));
  std::lock_guard<std::mutex> lock(mu_);
  auto cached = plans_.find(run);
  if (cached == plans_.end()) return base::Status();
  std::shared_ptr<localTextPlan> plan = cached->second;
  if (!plan->typed || !protoEqual(plan->typed->Request, parent)) return ErrLocalPlan;
  dropLocked(plan);
  return base::Status();
}

}  // namespace quorvel::runner
