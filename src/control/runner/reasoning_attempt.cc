// Direct attempts of a reasoning chain (journalled around the provider call), their tool
// calls, the attempt's plan authority, the finishing of a settled chain and the cancellation
// of a reasoning turn.
#include <google/protobuf/util/message_differencer.h>
#include <unistd.h>

#include <chrono>
#include <utility>

#include "base/log.h"
#include "control/provider/failure.h"
#include "control/registration/identity.h"
#include "control/runner/conversation_runtime.h"
#include "control/runner/errors.h"
#include "control/runner/http_provider.h"
#include "control/runner/internal/local_plan.h"
#include "runner/domain/canonical.h"
#include "runner/domain/failure.h"
#include "runner/domain/provider_json.h"
#include "storage/corestore/errors.h"

namespace quorvel::runner {

using base::Error;
using base::Result;
using base::Status;

namespace {

// The plan authority of one chain attempt: its own request is the only one it vouches for,
// against the turn's typed plan and the composed request's frozen prompt.
class reasoningAttemptAuthority final : public ConversationPlanAuthority {
 public:
  reasoningAttemptAuthority(TypedConversationPlan parent, v1::LegacyRunRequest legacy,
                            v1::LegacyRunRequest request, ConversationPlanAuthority* base,
                            TypedConversationPlanAuthority* typed)
      : parent_(std::move(parent)),
        legacy_(std::move(legacy)),
        request_(std::move(request)),
        base_(base),
        typed_(typed) {}

  Status ValidateConversationPlan(const base::Context& ctx, const v1::LegacyRunRequest& request,
                                  std::string_view epoch,
                                  const corestore::AcceptedOperation& operation) override {
    if (!same(request)) return Error(ErrBinding);
    return typed_->ValidateTypedConversationPlan(ctx, parent_.Request, epoch, "dispatch",
                                                 operation);
  }
  Status ValidateConversationPrompt(const base::Context& ctx, const v1::LegacyRunRequest& request,
                                    const std::optional<std::string>& frozen,
                                    const corestore::AcceptedOperation& operation) override {
    if (!same(request) || base_ == nullptr) return Error(ErrBinding);
    return base_->ValidateConversationPrompt(ctx, legacy_, frozen, operation);
  }
  Status ValidateToolOutcome(const base::Context&, const v1::LegacyExecutionIdentity&,
                             const v1::LegacyExecutionToolCall&,
                             const v1::LegacyExecutionSubmitToolResultRequest&) override {
    return Error(ErrBinding);
  }

 private:
  bool same(const v1::LegacyRunRequest& request) const {
    return google::protobuf::util::MessageDifferencer::Equals(request, request_);
  }

  TypedConversationPlan parent_;
  v1::LegacyRunRequest legacy_;
  v1::LegacyRunRequest request_;
  ConversationPlanAuthority* base_;
  TypedConversationPlanAuthority* typed_;
};

// The run failure of a provider that cannot run in this build.
v1::FullRunFailure runtimeUnavailable(base::Time now) {
  v1::FullRunFailure failure;
  failure.set_schema_version(1);
  failure.set_code(v1::FAILURE_CODE_RUNTIME_UNAVAILABLE);
  failure.set_phase(v1::FAILURE_PHASE_REASONING);
  failure.set_safe_reason(std::string(domain::FailureSafeReason(v1::FAILURE_CODE_RUNTIME_UNAVAILABLE)));
  failure.set_retry_disposition(v1::RUN_RETRY_DISPOSITION_RECONCILE_FIRST);
  failure.set_effect_status(v1::RUN_EFFECT_STATUS_UNKNOWN);
  failure.set_recorded_at(domain::FormatTimestamp(now));
  return failure;
}

}  // namespace

std::shared_ptr<ConversationPlanAuthority> newReasoningAttemptAuthority(
    TypedConversationPlan parent, v1::LegacyRunRequest legacy, v1::LegacyRunRequest request,
    ConversationPlanAuthority* base, TypedConversationPlanAuthority* typed) {
  return std::make_shared<reasoningAttemptAuthority>(std::move(parent), std::move(legacy),
                                                     std::move(request), base, typed);
}

Result<DirectAttemptOutcome> ConversationRuntime::executeDirectReasoningAttempt(
    const base::Context& ctx, const corestore::DurableJob& lease,
    const ConversationExecutionInput& input, const TypedConversationPlan& parent,
    const v1::LegacyRunRequest& request, const corestore::ReasoningAttempt& reserved,
    const conversationOwner& owner, const std::shared_ptr<conversationAttempt>& run,
    std::shared_ptr<ConversationPlanAuthority> authority, const DirectExecute& execute) {
  corestore::Store& store = *config_.Store;
  QUORVEL_ASSIGN_OR_RETURN(const std::string epoch, ownerEpoch(owner));
  const std::string worker = ownerWorker(owner);
  // 1-3: the attempt's journal, bound to this process as the attempt's owner.
  QUORVEL_ASSIGN_OR_RETURN(registration::Identity self,
                           registration::CaptureIdentity(getpid(), epoch));
  QUORVEL_ASSIGN_OR_RETURN(
      std::shared_ptr<Journal> journal,
      Journal::NewConversation(ctx, config_.Store, lease, config_.ConfigurationRevision, worker,
                               epoch, reserved.ID, request, authority,
                               [this] { return now(); }));
  QUORVEL_ASSIGN_OR_RETURN(
      journal->binding,
      corestore::newReasoningControlBinding(
          journal->binding, parent.Request, reserved.Ordinal, request.timeout_ms(),
          parent.SnapshotJSON, parent.SessionRevision, parent.Bindings,
          corestore::DirectReasoningOwner{self.PID, self.UID, self.Start}));
  // 4-5: the journal format of the provider, then the binding.
  const std::string& provider = reserved.Entry.Provider;
  if (provider == "local_openai") {
    QUORVEL_RETURN_IF_ERROR(store.PrepareHTTPReasoningControlRunJournal(ctx));
  } else if (provider == "openrouter") {
    QUORVEL_RETURN_IF_ERROR(store.PrepareRouterReasoningControlRunJournal(ctx));
  } else {
    QUORVEL_RETURN_IF_ERROR(store.PrepareDirectReasoningControlRunJournal(ctx));
  }
  QUORVEL_RETURN_IF_ERROR(journal->RecordBinding(ctx, journal->identity(), request));
  DirectAttemptOutcome out;
  out.Journal = journal;
  // 6-7: the turn's attempt now runs this journal, and stands in the active set.
  {
    std::lock_guard<std::mutex> lock(run->contextGate);
    run->journal = journal;
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = active_.find(parent.ExecutionID);
    if (it == active_.end() && active_.size() >= kMaxDirect) {
      return Error(ErrConversationRecovery);
    }
    active_[parent.ExecutionID] = run;
  }
  // 8-10: the parent's start played, the owner and the plan checked again.
  QUORVEL_RETURN_IF_ERROR(journal->PrepareReasoningContext(ctx).status());
  QUORVEL_RETURN_IF_ERROR(owner.Check(ctx));
  QUORVEL_RETURN_IF_ERROR(config_.TypedPlan->ValidateTypedConversationPlan(
      ctx, parent.Request, epoch, "dispatch", input.Operation));
  // 11: sentinel participation turns are not admitted in this build.
  if (lease.Kind == "participation_turn") return Error(ErrBinding);
  // 12: the intent, before the provider is called.
  {
    std::lock_guard<std::mutex> lock(journal->mu);
    if (!journal->current) return Error(ErrBinding);
    QUORVEL_ASSIGN_OR_RETURN(corestore::ControlRunSnapshot started,
                             store.StartDirectReasoningAttempt(ctx, *journal->current, now()));
    journal->current = std::move(started);
  }
  // 13-14: the provider, and what it returned kept in memory until it is recorded.
  Result<DirectExecution> executed = execute(ctx);
  directReasoningObservation observation;
  observation.invocation = reserved.ID;
  if (executed.ok()) {
    observation.result = executed->Result;
    observation.failure = executed->Failure;
    observation.retryAfter = executed->RetryAfter;
  } else {
    observation.failure = httpProviderRunFailure(
        provider::FailureError(provider::kKindUnknown, provider::kScopeUnknown), now());
  }
  {
    std::lock_guard<std::mutex> lock(run->contextGate);
    run->reasoning->direct = observation;
  }
  if (!executed.ok()) return executed.error();
  // 16-19: recorded and retired under their own limit, whatever became of the turn.
  base::CancelScope bounded =
      base::WithTimeout(base::WithoutCancel(ctx), std::chrono::seconds(8));
  const base::Context& record = bounded.context();
  std::lock_guard<std::mutex> lock(journal->mu);
  QUORVEL_ASSIGN_OR_RETURN(
      corestore::ControlRunSnapshot terminal,
      store.RecordDirectReasoningOutcomeWithRetryAfter(
          record, *journal->current, observation.result ? &*observation.result : nullptr,
          observation.failure ? &*observation.failure : nullptr, observation.retryAfter, now()));
  journal->current = std::move(terminal);
  out.Result = observation.result;
  out.Failure = observation.failure;
  QUORVEL_ASSIGN_OR_RETURN(corestore::ControlRunSnapshot retired,
                           store.RetireDirectReasoningOutcome(record, *journal->current, now()));
  journal->current = std::move(retired);
  return out;
}

Result<DirectAttemptOutcome> ConversationRuntime::executeDirectProviderAttempt(
    const base::Context& ctx, const corestore::DurableJob& lease,
    const ConversationExecutionInput& input, const TypedConversationPlan& parent,
    const v1::LegacyRunRequest& request, const corestore::ReasoningAttempt& reserved,
    const conversationOwner& owner, const std::shared_ptr<conversationAttempt>& run,
    std::shared_ptr<ConversationPlanAuthority> authority) {
  const std::string& provider = reserved.Entry.Provider;
  auto clock = [this] { return now(); };
  if (provider == "grok") {
    // The Grok process owner is not built yet: its turn answers "runtime_unavailable".
    DirectExecute grok = [clock](const base::Context&) -> Result<DirectExecution> {
      DirectExecution out;
      out.Failure = runtimeUnavailable(clock());
      return out;
    };
    return executeDirectReasoningAttempt(ctx, lease, input, parent, request, reserved, owner,
                                         run, std::move(authority), grok);
  }
  if (provider == "openrouter") {
    DirectExecute router = [clock](const base::Context&) -> Result<DirectExecution> {
      DirectExecution out;
      out.Failure = httpProviderRunFailure(
          provider::FailureError(provider::kKindUnavailable, provider::kScopeAdapter), clock());
      return out;
    };
    return executeDirectReasoningAttempt(ctx, lease, input, parent, request, reserved, owner,
                                         run, std::move(authority), router);
  }
  // The local endpoint. Media never reaches a chain in this build, so no image is read.
  QUORVEL_ASSIGN_OR_RETURN(
      std::vector<std::string> messages,
      localOpenAIRequest(request, [](const auto&) -> Result<std::vector<directVisualImage>> {
        return Error(ErrBinding);
      }));
  QUORVEL_ASSIGN_OR_RETURN(std::vector<directToolDescriptor> tools,
                           directToolDescriptors(&request));
  QUORVEL_ASSIGN_OR_RETURN(const std::string epoch, ownerEpoch(owner));
  DirectGate gate = [this, &ctx, &lease, &request, &input, epoch, authority]() -> Status {
    QUORVEL_RETURN_IF_ERROR(ValidateLease(ctx, lease));
    return authority->ValidateConversationPlan(ctx, request, epoch, input.Operation);
  };
  LocalOpenAIExecution local;
  local.Client = config_.LocalOpenAI;
  local.Request = request;
  local.EntryModel = reserved.Entry.Model;
  local.Messages = std::move(messages);
  local.Wire = directWireTools(tools);
  local.Gate = gate;
  local.Invoke = [this, &lease, &input, &request, attempt = reserved.ID, tools, gate](
                     const base::Context& call, std::string_view name,
                     std::string_view arguments) {
    return directToolInvoke(call, lease, input, request, attempt, tools, gate, name, arguments);
  };
  local.Now = clock;
  return executeDirectReasoningAttempt(ctx, lease, input, parent, request, reserved, owner, run,
                                       std::move(authority), localOpenAIExecution(std::move(local)));
}

Result<DirectToolAnswer> ConversationRuntime::directToolInvoke(
    const base::Context& ctx, const corestore::DurableJob& lease,
    const ConversationExecutionInput& input, const v1::LegacyRunRequest& request,
    std::string_view attempt, const std::vector<directToolDescriptor>& tools,
    const DirectGate& gate, std::string_view name, std::string_view arguments) {
  bool known = false;
  for (const directToolDescriptor& tool : tools) known = known || tool.Name == name;
  if (!known || config_.ToolInvoker == nullptr) return Error(ErrBinding);
  QUORVEL_RETURN_IF_ERROR(domain::ParseNativeProviderJSON(arguments).status());
  QUORVEL_RETURN_IF_ERROR(ctx.Err());
  QUORVEL_RETURN_IF_ERROR(ValidateLease(ctx, lease));
  QUORVEL_RETURN_IF_ERROR(gate());
  QUORVEL_RETURN_IF_ERROR(config_.Store->MarkReasoningToolDispatch(ctx, attempt, now()));
  feedbackProgress(ctx, "Executing tool " + std::string(name));
  QUORVEL_ASSIGN_OR_RETURN(
      DirectToolAnswer answer,
      config_.ToolInvoker->InvokeConversationTool(ctx, input, request.run_id(), name, arguments));
  QUORVEL_RETURN_IF_ERROR(gate());
  QUORVEL_RETURN_IF_ERROR(domain::ParseNativeProviderJSON(answer.Output).status());
  return answer;
}

Status ConversationRuntime::publishDirectReasoningResult(const base::Context& ctx,
                                                         const TypedConversationPlan&,
                                                         const DirectAttemptOutcome& outcome) {
  if (!outcome.Journal || !outcome.Result) return Error(ErrBinding);
  QUORVEL_RETURN_IF_ERROR(
      outcome.Journal->CheckpointDirectReasoningText(ctx, *outcome.Result).status());
  return outcome.Journal->PublishLocalReply(ctx).status();
}

// ---- finishing and cancellation ----

Status ConversationRuntime::finishReasoning(const base::Context& ctx, std::string_view id,
                                            const std::shared_ptr<conversationAttempt>& run) {
  if (!run->reasoning || !run->reasoning->committed) return Error(ErrConversationRecovery);
  std::shared_ptr<Journal> journal;
  {
    std::lock_guard<std::mutex> lock(run->contextGate);
    journal = run->journal;
  }
  if (!journal) return Error(ErrConversationRecovery);
  std::optional<corestore::ControlRunSnapshot> current;
  {
    std::lock_guard<std::mutex> lock(journal->mu);
    current = journal->current;
  }
  if (!current || (current->Record.Phase != "consumed" && current->Record.Phase != "abandoned")) {
    return Error(ErrConversationRecovery);
  }
  QUORVEL_RETURN_IF_ERROR(config_.Store->ValidateReasoningConversationSettled(ctx, *current));
  if (config_.AfterConversationConsumed) {
    QUORVEL_RETURN_IF_ERROR(
        config_.AfterConversationConsumed(ctx, current->Record.Binding.InvocationID));
  }
  std::lock_guard<std::mutex> lock(mu_);
  auto it = active_.find(id);
  if (it != active_.end() && it->second == run) active_.erase(it);
  return Status();
}

Status ConversationRuntime::recoverReasoningParentFailure(
    const base::Context& ctx, const corestore::ControlRunSnapshot& snapshot) {
  corestore::Store& store = *config_.Store;
  auto decoded = snapshot.OriginalRecord();
  if (!decoded.ok() || !decoded->Binding.Reasoning || !decoded->Binding.Reasoning->Parent ||
      decoded->Phase != "consumed") {
    return Error(ErrBinding);
  }
  const corestore::ControlRunRecord& record = *decoded;
  QUORVEL_ASSIGN_OR_RETURN(std::optional<corestore::AgentRun> parentRun,
                           store.AgentRun(ctx, record.Binding.RunID));
  if (!parentRun) return Error(ErrConversationRecovery);
  if (parentRun->State != "running") return Status();
  const base::Time at = now();
  QUORVEL_RETURN_IF_ERROR(store.InspectReasoningFailure(ctx, record.Binding.RunID, at).status());
  QUORVEL_ASSIGN_OR_RETURN(std::shared_ptr<const v1::StartRequest> parent,
                           snapshot.ReasoningParentRequest());
  auto held = [&](const std::optional<corestore::DurableJob>& job) {
    return job && job->State == "running" && job->LeaseOwner == record.LeaseOwner &&
           job->LeaseToken == record.LeaseToken;
  };
  QUORVEL_ASSIGN_OR_RETURN(std::optional<corestore::DurableJob> job,
                           store.DurableJob(ctx, record.JobID));
  if (!held(job)) return Error(ErrConversationRecovery);
  QUORVEL_ASSIGN_OR_RETURN(bool renewed, store.Heartbeat(ctx, record.JobID, record.LeaseOwner,
                                                         record.LeaseToken, 120, std::nullopt,
                                                         at));
  if (!renewed) return Error(ErrConversationRecovery);
  QUORVEL_ASSIGN_OR_RETURN(job, store.DurableJob(ctx, record.JobID));
  if (!held(job)) return Error(ErrConversationRecovery);
  corestore::ReasoningConversationParent material;
  material.Request = parent.get();
  material.Material = *record.Binding.Reasoning->Parent;
  material.WorkerID = record.Binding.WorkerID;
  return store.DisposeReasoningConversationFailure(ctx, *job, record.ConfigurationRevision, now(),
                                                   material);
}

Result<bool> ConversationRuntime::requestReasoningCancellation(
    const base::Context& ctx, const std::shared_ptr<conversationAttempt>& run,
    std::string_view public_id) {
  std::lock_guard<std::mutex> gate(run->contextGate);
  if (!run->journal) return false;
  std::lock_guard<std::mutex> lock(run->journal->mu);
  if (!run->journal->current) return false;
  return config_.Store->RequestConversationCancellation(ctx, *run->journal->current, public_id,
                                                        now());
}

Status ConversationRuntime::cancelFinishedReasoning(const base::Context& ctx, std::string_view id,
                                                    const std::shared_ptr<conversationAttempt>& run) {
  if (!run->reasoning || !run->reasoning->closed()) return Status();
  std::lock_guard<std::mutex> lock(run->finish);
  auto requested = finishRequestedReasoningCancellation(ctx, run);
  Status result = requested.status();
  if (requested.ok() && *requested) result = finishReasoning(ctx, id, run);
  if (!result.ok()) {
    base::Logger().Warn("requested chain cancellation retains reconciliation",
                        {{"error", result.message()}});
  }
  return result;
}

Result<bool> ConversationRuntime::finishRequestedReasoningCancellation(
    const base::Context& ctx, const std::shared_ptr<conversationAttempt>& run) {
  if (!run || !run->reasoning) return false;
  base::CancelScope bounded = base::WithTimeout(base::WithoutCancel(ctx), std::chrono::seconds(15));
  QUORVEL_ASSIGN_OR_RETURN(std::optional<corestore::DurableJob> job,
                           config_.Store->DurableJob(bounded.context(), run->jobID));
  if (!job || !job->CancellationRequested) return false;
  QUORVEL_RETURN_IF_ERROR(cancelReasoning(bounded.context(), run));
  return true;
}

Status ConversationRuntime::cancelReasoning(const base::Context& ctx,
                                            const std::shared_ptr<conversationAttempt>& run) {
  std::shared_ptr<Journal> journal;
  {
    std::lock_guard<std::mutex> lock(run->contextGate);
    journal = run->journal;
  }
  if (!journal) return Status(Error(ErrConversationRecovery)).Wrap("cancel reasoning load");
  bool direct = false;
  {
    std::lock_guard<std::mutex> lock(journal->mu);
    direct = journal->binding.Reasoning && journal->binding.Reasoning->Direct.has_value();
  }
  // A registered runner attempt is never bound in this build.
  if (!direct) return Status(Error(ErrConversationRecovery)).Wrap("cancel reasoning load");
  return cancelDirectReasoning(ctx, run, *journal).Wrap("cancel reasoning load");
}

Status ConversationRuntime::cancelDirectReasoning(const base::Context& ctx,
                                                  const std::shared_ptr<conversationAttempt>& run,
                                                  Journal& journal) {
  corestore::Store& store = *config_.Store;
  std::lock_guard<std::mutex> lock(journal.mu);
  if (!journal.current) return Error(ErrConversationRecovery);
  if (journal.current->Record.Phase == "bound" && journal.current->Record.Revision == 0) {
    QUORVEL_RETURN_IF_ERROR(store.SealReasoningCancellation(ctx, *journal.current, now()));
    QUORVEL_ASSIGN_OR_RETURN(corestore::ControlRunSnapshot abandoned,
                             store.AbandonDirectReasoningAttempt(ctx, *journal.current, now()));
    journal.current = std::move(abandoned);
  }
  if (journal.current->Record.Phase == "terminal") {
    QUORVEL_ASSIGN_OR_RETURN(corestore::ControlRunSnapshot retired,
                             store.RetireDirectReasoningOutcome(ctx, *journal.current, now()));
    journal.current = std::move(retired);
  }
  const std::string& phase = journal.current->Record.Phase;
  if (phase != "consumed" && phase != "abandoned") return Error(ErrConversationRecovery);
  QUORVEL_RETURN_IF_ERROR(store.SealReasoningCancellation(ctx, *journal.current, now()));
  QUORVEL_RETURN_IF_ERROR(store.AcknowledgeCancelledControlRun(ctx, *journal.current, now()));
  run->reasoning->committed = true;
  return Status();
}

}  // namespace quorvel::runner
