#include "control/runner/conversation_runtime.h"

#include <chrono>
#include <utility>

#include "base/log.h"
#include "control/policy/core_execution_store.h"
#include "control/runner/errors.h"
#include "control/runner/internal/local_plan.h"
#include "runner/domain/start.h"
#include "storage/corestore/errors.h"

namespace quorvel::runner {

using base::Error;
using base::Result;
using base::Status;

namespace {

// The wire names of the chain's providers.
std::string providerName(v1::ReasoningProvider provider) {
  switch (provider) {
    case v1::REASONING_PROVIDER_CODEX:
      return "codex";
    case v1::REASONING_PROVIDER_OPENROUTER:
      return "openrouter";
    case v1::REASONING_PROVIDER_LOCAL_OPENAI:
      return "local_openai";
    case v1::REASONING_PROVIDER_GROK:
      return "grok";
    default:
      return "";
  }
}

const base::Sentinel ErrProviderNotConnected(
    "provider not connected to the Control chain coordinator");

int64_t unixMillis(base::Time t) {
  return t.seconds * 1000 + t.nanos / 1000000;
}

}  // namespace

void reasoningExecution::close() {
  std::lock_guard<std::mutex> lock(mu_);
  done_ = true;
}

bool reasoningExecution::closed() const {
  std::lock_guard<std::mutex> lock(mu_);
  return done_;
}

base::Time ConversationRuntime::now() const {
  return config_.Clock ? config_.Clock() : base::Time::FromWall(std::chrono::system_clock::now());
}

std::vector<std::string> ConversationRuntime::Pending() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<std::string> out;
  for (const auto& [id, run] : active_) out.push_back(id);
  return out;
}

Status ConversationRuntime::ValidateLease(const base::Context& ctx,
                                          const corestore::DurableJob& lease) {
  if (config_.LeaseCheck) return config_.LeaseCheck(ctx, lease);
  QUORVEL_ASSIGN_OR_RETURN(conversationOwner owner, leaseOwner(config_.Client, owners_, &lease));
  if (Status checked = owner.Check(ctx); !checked.ok()) {
    deferUnplannedRegistrationClaim(ctx, lease);
    return checked;
  }
  policy::CoreExecutionStore execution(config_.Store);
  QUORVEL_ASSIGN_OR_RETURN(
      policy::ConversationLeaseAuthority authority,
      policy::NewConversationLeaseAuthority(&execution, [this] { return now(); }));
  QUORVEL_ASSIGN_OR_RETURN(std::unique_ptr<policy::ConversationGrant> grant,
                           authority.Grant(ctx, &lease));
  if (lease.Kind != "agent_turn" && lease.Kind != "conversation_continuation" &&
      lease.Kind != "participation_turn") {
    return Error(ErrBinding);
  }
  std::optional<policy::Configuration> granted = grant->Configuration();
  if (!granted || granted->Revision() != config_.ConfigurationRevision) return Error(ErrBinding);
  return config_.Store->ConversationTurnLineage(ctx, grant->OperationID());
}

void ConversationRuntime::deferUnplannedRegistrationClaim(const base::Context& ctx,
                                                          const corestore::DurableJob& lease) {
  if (!lease.LeaseToken || lease.LeaseToken->empty() || lease.Kind == "agent_steer") return;
  auto claim = config_.Store->ConversationClaim(ctx, lease.ID, *lease.LeaseToken);
  if (!claim.ok() || !*claim) return;
  const corestore::ConversationClaimSnapshot& snapshot = **claim;
  if (!(snapshot.Record.Owner == claimOwner_) || snapshot.Record.Plan) return;
  // A refusal leaves the claim for the restart walk; nothing here may hide the check's error.
  (void)config_.Store->DeferUnplannedConversationClaim(ctx, snapshot, now());
}

Result<std::function<void()>> ConversationRuntime::PauseClaims(const base::Context& ctx) {
  QUORVEL_ASSIGN_OR_RETURN(std::function<void()> resumeMain, engine_->PauseClaims(ctx));
  if (!steering_) return resumeMain;
  auto steered = steering_->PauseClaims(ctx);
  if (!steered.ok()) {
    resumeMain();
    return steered.status();
  }
  std::function<void()> resumeSteering = std::move(*steered);
  return std::function<void()>([resumeMain, resumeSteering] {
    resumeSteering();
    resumeMain();
  });
}

jobloop::Outcome ConversationRuntime::executeReasoning(const base::Context& ctx,
                                                       const corestore::DurableJob& lease,
                                                       const ConversationExecutionInput& input,
                                                       const TypedConversationPlan& parent,
                                                       std::function<void()> cancel) {
  jobloop::Outcome outcome;
  outcome.ReconciliationRequired = true;
  const v1::StartRequest& start = parent.Request;
  const std::string& runID = start.authority().run_id();
  corestore::Store& store = *config_.Store;

  std::string stage = "plan";
  auto run = std::make_shared<conversationAttempt>();
  run->jobID = lease.ID;
  run->leaseOwner = lease.LeaseOwner.value_or("");
  run->leaseToken = lease.LeaseToken.value_or("");
  run->cancel = std::move(cancel);
  run->reasoning = std::make_shared<reasoningExecution>();
  run->reasoning->parentRunID = runID;

  // Runs every step of the chain; its error, with `stage`, is what the exit step reports.
  auto body = [&]() -> Status {
    QUORVEL_RETURN_IF_ERROR(domain::ValidateControlChainStart(&start));
    QUORVEL_ASSIGN_OR_RETURN(auto composed, config_.Composer->ComposeConversation(ctx, input));
    if (composed.second.run_id() != runID) return Error(ErrBinding);
    const v1::LegacyRunRequest legacy = composed.second;
    QUORVEL_ASSIGN_OR_RETURN(conversationOwner owner,
                             leaseOwner(config_.Client, owners_, &lease));
    QUORVEL_ASSIGN_OR_RETURN(const std::string epoch, ownerEpoch(owner));
    QUORVEL_RETURN_IF_ERROR(config_.TypedPlan->ValidateTypedConversationPlan(
        ctx, start, epoch, "dispatch", input.Operation));
    const v1::ReasoningChainPlan& chain = start.execution().reasoning_chain();
    for (const v1::ModelChainEntry& entry : chain.entries()) {
      if (providerName(entry.provider()).empty()) return Error(ErrProviderNotConnected);
    }

    stage = "journal preparation";
    QUORVEL_RETURN_IF_ERROR(store.PrepareReasoningControlRunJournal(ctx));
    base::Time started = now();
    base::Time deadline = started.Add(std::chrono::milliseconds(start.execution().timeout_ms()));
    QUORVEL_ASSIGN_OR_RETURN(std::optional<corestore::ReasoningChainState> stored,
                             store.ReasoningChain(ctx, runID));
    if (stored) {
      deadline = base::Time::FromUnix(stored->DeadlineMS / 1000,
                                      static_cast<int32_t>(stored->DeadlineMS % 1000) * 1000000);
    }
    QUORVEL_RETURN_IF_ERROR(
        store.BeginReasoningChain(ctx, runID, start.thread_key().agent_id(), chain, deadline, started));
    QUORVEL_RETURN_IF_ERROR(store.BindReasoningRequest(ctx, runID, start.request_digest()));
    // The chain's deadline is wall-clock; the context measures the time left from now.
    base::CancelScope bounded = base::WithTimeout(
        ctx, std::chrono::milliseconds(std::max<int64_t>(0, unixMillis(deadline) - unixMillis(now()))));
    const base::Context& chainCtx = bounded.context();

    for (;;) {
      stage = "attempt reservation";
      QUORVEL_RETURN_IF_ERROR(ValidateLease(chainCtx, lease));
      QUORVEL_RETURN_IF_ERROR(config_.TypedPlan->ValidateTypedConversationPlan(
          chainCtx, start, epoch, "dispatch", input.Operation));
      base::Time at = now();
      const int64_t remaining = unixMillis(deadline) - unixMillis(at);
      if (remaining < 1) return Error(base::ErrDeadlineExceeded);
      QUORVEL_ASSIGN_OR_RETURN(std::optional<corestore::ReasoningChainState> state,
                               store.ReasoningChain(chainCtx, runID));
      if (!state) return Error(ErrBinding);
      QUORVEL_ASSIGN_OR_RETURN(std::optional<corestore::ReasoningAttempt> reserved,
                               store.ReserveReasoningAttempt(chainCtx, runID, state->Revision, at));
      if (!reserved) break;

      QUORVEL_ASSIGN_OR_RETURN(std::optional<corestore::ReasoningFailure> closed,
                               store.ReasoningProviderGate(chainCtx, reserved->Entry, runID, at));
      if (closed) {
        QUORVEL_RETURN_IF_ERROR(store.SettleReasoningAttempt(
            chainCtx, reserved->ID, closed, corestore::kNoToolsDispatched, now()));
        continue;
      }
      const uint64_t limit = std::min<uint64_t>(start.execution().timeout_ms(),
                                                static_cast<uint64_t>(remaining));
      QUORVEL_ASSIGN_OR_RETURN(v1::LegacyRunRequest request,
                               domain::ControlChainAttempt(&start, reserved->Ordinal, limit));
      const std::string& provider = reserved->Entry.Provider;
      if (provider != "grok" && provider != "local_openai" && provider != "openrouter") {
        // "codex" runs only on a registered runner, which no direct owner has.
        QUORVEL_RETURN_IF_ERROR(store.SettleReasoningAttempt(
            chainCtx, reserved->ID, corestore::ReasoningFailure{"unavailable", "adapter"},
            corestore::kNoToolsDispatched, now()));
        continue;
      }

      stage = "direct provider execution";
      auto authority = newReasoningAttemptAuthority(parent, legacy, request, config_.Plan,
                                                    config_.TypedPlan);
      QUORVEL_ASSIGN_OR_RETURN(DirectAttemptOutcome attempt,
                               executeDirectProviderAttempt(chainCtx, lease, input, parent,
                                                            request, *reserved, owner, run,
                                                            std::move(authority)));
      if (!attempt.Result) continue;

      stage = "direct provider publication";
      QUORVEL_RETURN_IF_ERROR(config_.TypedPlan->ValidateTypedConversationPlan(
          chainCtx, start, epoch, "finalize", input.Operation));
      QUORVEL_RETURN_IF_ERROR(publishDirectReasoningResult(chainCtx, parent, attempt));
      run->reasoning->committed = true;
      outcome = jobloop::Outcome{};
      return Status();
    }

    stage = "parent failure disposition";
    QUORVEL_RETURN_IF_ERROR(config_.TypedPlan->ValidateTypedConversationPlan(
        chainCtx, start, epoch, "finalize", input.Operation));
    corestore::ReasoningConversationParent material;
    material.Request = &start;
    material.Material =
        corestore::TypedControlBinding{"", parent.SnapshotJSON, parent.SessionRevision,
                                       parent.Bindings};
    material.WorkerID = ownerWorker(owner);
    QUORVEL_RETURN_IF_ERROR(store.DisposeReasoningConversationFailure(
        chainCtx, lease, config_.ConfigurationRevision, now(), material));
    if (!config_.AfterReasoningConversationFailed) return Error(ErrConversationRecovery);
    {
      base::CancelScope hook =
          base::WithTimeout(base::WithoutCancel(ctx), std::chrono::seconds(5));
      QUORVEL_RETURN_IF_ERROR(config_.AfterReasoningConversationFailed(hook.context(), start));
    }
    {
      std::lock_guard<std::mutex> lock(mu_);
      auto it = active_.find(parent.ExecutionID);
      if (it != active_.end() && it->second == run) active_.erase(it);
    }
    outcome = jobloop::Outcome{};
    return Status();
  };

  Status failed;
  try {
    failed = body();
  } catch (const std::exception&) {
    failed = Error(ErrConversationRecovery);
  }
  if (outcome.ReconciliationRequired) {
    // A cancellation requested meanwhile is committed here, after the attempt stopped.
    auto requested = finishRequestedReasoningCancellation(ctx, run);
    if (requested.ok() && *requested) {
      outcome = jobloop::Outcome{};
    } else {
      if (!requested.ok()) {
        stage = "requested cancellation";
        failed = requested.status();
      }
      base::Logger().Warn("reasoning conversation requires reconciliation",
                          {{"stage", stage}, {"error", failed.ok() ? "" : failed.message()}});
    }
  }
  run->reasoning->close();
  return outcome;
}

}  // namespace quorvel::runner
