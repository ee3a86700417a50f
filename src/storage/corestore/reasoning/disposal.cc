// Disposal of a conversation turn whose model chain ended without an answer: the failure it
// ended with is rebuilt from its attempts and their journals, reconciled with the turn's
// effects and recorded on its agent run; the job is failed (or queued again) with its
// operation, the run's chat surface closed and the conversation's context epoch rotated.
// The same check that ends the disposal later proves it to every reader.
#include "quorvel/experiment/runner/v1/runner.pb.h"
#include "runner/domain/canonical.h"
#include "runner/domain/capability_token.h"
#include "runner/domain/failure.h"
#include "runner/domain/start.h"
#include "runner/wire/codec.h"
#include "storage/corestore/catalogs.h"
#include "storage/corestore/chat/run_surface.h"
#include "storage/corestore/chat/surface_contract.h"
#include "storage/corestore/context/epochs.h"
#include "storage/corestore/conversation/run_subject.h"
#include "storage/corestore/conversation/turn_outcomes.h"
#include "storage/corestore/errors.h"
#include "storage/corestore/internal/statements.h"
#include "storage/corestore/journal/agent_runs.h"
#include "storage/corestore/journal/journal.h"
#include "storage/corestore/reasoning/reasoning.h"
#include "storage/corestore/reasoning/texts.h"
#include "storage/corestore/store.h"
#include "storage/corestore/stored_json.h"
#include "storage/corestore/timestamps.h"

namespace quorvel::corestore {
namespace {

namespace v1 = experiment::runner::v1;
using FailurePtr = std::shared_ptr<const v1::FullRunFailure>;

const std::string* Text(const Value& v) { return std::get_if<std::string>(&v); }

// The parent turn's run as a record that is never stored, so that the agent run, chat
// surface and owner checks of a conversation run apply to it.
base::Result<ControlRunRecord> ParentViewOn(Session& session, const DurableJob& lease,
                                            int64_t revision, const ReasoningConversationParent& p,
                                            base::Time now) {
  if (!lease.LeaseOwner || !lease.LeaseToken || !notificationTime(now) || p.Request == nullptr) {
    return ErrRunJournal;
  }
  const v1::StartRequest& request = *p.Request;
  if (!domain::ValidateControlChainStart(&request).ok() ||
      !domain::ValidateCapability(&request, p.WorkerID).ok()) {
    return ErrRunJournal;
  }
  QUORVEL_RETURN_IF_ERROR(validateTypedControlSnapshot(request, p.Material));
  QUORVEL_ASSIGN_OR_RETURN(
      auto current, validateInteractiveLeaseOn(session, lease, revision, now, false, "agent_turn"));
  const AcceptedOperation& op = current.first;
  const v1::ThreadKey& key = request.thread_key();
  if (!op.AgentID || op.ID != request.candidate().admission_id() ||
      op.AccountID != key.account_id() || op.ChatID != key.chat_id() ||
      *op.AgentID != key.agent_id()) {
    return ErrRunJournal;
  }
  QUORVEL_ASSIGN_OR_RETURN(reasoningPlan plan,
                           reasoningPlanFromWire(request.execution().reasoning_chain()));
  QUORVEL_ASSIGN_OR_RETURN(std::string policy, reasoningPolicyDigest(key.agent_id(), plan));
  base::Result<std::vector<Row>> chain =
      session.Query("SELECT request_digest,policy_digest FROM reasoning_chains WHERE run_id=?",
                    {request.authority().run_id()}, Limits{1, 4, 1048576});
  if (!chain.ok() || chain->size() != 1 || Text((*chain)[0][0]) == nullptr ||
      *Text((*chain)[0][0]) != request.request_digest() || Text((*chain)[0][1]) == nullptr ||
      *Text((*chain)[0][1]) != policy) {
    return ErrReasoningChain;
  }
  ControlRunRecord view;
  view.Version = 2;
  view.Binding.RunID = request.authority().run_id();
  view.Binding.WorkerID = p.WorkerID;
  view.Binding.ContextEpoch = request.execution().context_epoch();
  view.Binding.RequestJSON = R"({"codex_thread_id":null})";
  view.Binding.CapabilitySHA256 = journalSHA(request.authority().capability());
  view.Binding.Reasoning = ReasoningControlBinding();
  QUORVEL_ASSIGN_OR_RETURN(view.ConversationSnapshotJSON,
                           conversationSubjectJSON({op, current.second.SHA256}));
  view.OperationID = op.ID;
  view.JobID = lease.ID;
  view.LeaseOwner = *lease.LeaseOwner;
  view.LeaseToken = *lease.LeaseToken;
  view.JobPayloadJSON = lease.PayloadJSON;
  view.JobOriginJSON = lease.OriginJSON;
  view.ConfigurationRevision = revision;
  view.Generation = op.Generation;
  view.CreatedAt = now;
  view.UpdatedAt = now;
  return view;
}

base::Status ParentFailureFactsOn(Session& session, const std::optional<corestore::AgentRun>& run) {
  if (!run || !run->OperationID || !run->JobLeaseToken || run->State != "interrupted" ||
      !run->CompletedAt || !run->FailureJSON) {
    return ErrPendingControl;
  }
  base::Result<std::vector<Row>> attempts = session.Query(
      "SELECT attempt,state FROM operation_attempts WHERE operation_id=? AND "
      "lease_token=?",
      {*run->OperationID, *run->JobLeaseToken}, Limits{1, 2, 4096});
  if (!attempts.ok() || attempts->size() != 1 || Text((*attempts)[0][1]) == nullptr ||
      *Text((*attempts)[0][1]) != "failed") {
    return ErrRunJournal;
  }
  const int64_t* attempt = std::get_if<int64_t>(&(*attempts)[0][0]);
  if (attempt == nullptr) return ErrRunJournal;
  QUORVEL_ASSIGN_OR_RETURN(FailurePtr failure,
                           reasoningParentFailureOn(session, run->ID, *run->CompletedAt, false));
  auto stored = dtoMap(*run->FailureJSON);
  const std::string effects = dtoText(stored["effect_status"]);
  QUORVEL_ASSIGN_OR_RETURN(bool unsettled, reasoningFailureHasUnsettledToolsOn(session, run->ID));
  if (unsettled && effects != "unknown") return ErrRunJournal;
  QUORVEL_ASSIGN_OR_RETURN(FailurePtr reconciled,
                           reconciledConversationFailure(*failure, effects, *attempt));
  base::Result<std::string> json = domain::FullRunFailureJSON(reconciled.get());
  if (!json.ok() || *json != *run->FailureJSON) return ErrRunJournal;
  return base::Status();
}

}  // namespace

base::Result<FailurePtr> localReasoningFailure(const ReasoningFailure& fact, base::Time at) {
  struct Reason {
    std::initializer_list<std::string_view> kinds;
    v1::FailureCode code;
    const char* text;
  };
  static const Reason kReasons[] = {
      {{"unavailable", "rate_limited"},
       v1::FAILURE_CODE_PROVIDER_UNAVAILABLE,
       "The reasoning provider is temporarily unavailable."},
      {{"incompatible", "refused", "quota_exhausted", "budget_exhausted"},
       v1::FAILURE_CODE_PROVIDER_REJECTED,
       "The reasoning provider rejected this request."},
      {{"authentication"},
       v1::FAILURE_CODE_AUTHENTICATION_REQUIRED,
       "The reasoning provider requires authentication."},
      {{"invalid_request"},
       v1::FAILURE_CODE_INPUT_INVALID,
       "The request could not be prepared from its inputs."},
      {{"cancelled"}, v1::FAILURE_CODE_CANCELLED, "The request was cancelled."},
      {{"unknown"}, v1::FAILURE_CODE_UNKNOWN, "The request stopped without a confirmed cause."},
  };
  auto failure = std::make_shared<v1::FullRunFailure>();
  failure->set_schema_version(1);
  failure->set_phase(v1::FAILURE_PHASE_REASONING);
  failure->set_retry_disposition(v1::RUN_RETRY_DISPOSITION_RECONCILE_FIRST);
  failure->set_effect_status(v1::RUN_EFFECT_STATUS_UNKNOWN);
  failure->set_recorded_at(domain::FormatTimestamp(at));
  failure->mutable_provider_failure()->set_kind(
      static_cast<v1::ProviderFailureKind>(reasoningFailureKindValue(fact.Kind)));
  failure->mutable_provider_failure()->set_scope(
      static_cast<v1::ProviderFailureScope>(reasoningFailureScopeValue(fact.Scope)));
  for (const Reason& reason : kReasons) {
    for (std::string_view kind : reason.kinds) {
      if (kind != fact.Kind) continue;
      failure->set_code(reason.code);
      failure->set_safe_reason(reason.text);
    }
  }
  QUORVEL_RETURN_IF_ERROR(domain::FullRunFailureJSON(failure.get()).status());
  return FailurePtr(std::move(failure));
}

base::Result<bool> reasoningFailureHasUnsettledToolsOn(Session& session, std::string_view run) {
  QUORVEL_ASSIGN_OR_RETURN(
      std::vector<Row> rows,
      scalarRows(session,
                 "SELECT EXISTS(SELECT 1 FROM reasoning_attempts WHERE run_id=? AND "
                 "state='ambiguous' AND tools_dispatched=1)",
                 {std::string(run)}));
  const int64_t* exists = rows.size() == 1 ? std::get_if<int64_t>(&rows[0][0]) : nullptr;
  return exists != nullptr && *exists == 1;
}

base::Result<FailurePtr> reasoningParentFailureOn(Session& session, std::string_view run,
                                                  base::Time at, bool close_idle) {
  QUORVEL_ASSIGN_OR_RETURN(std::optional<ReasoningChainState> chain,
                           reasoningChainOn(session, run));
  if (!chain || chain->Cursor.Active() || (!chain->Cursor.Terminal() && !close_idle)) {
    return ErrReasoningChain;
  }
  const bool terminal = chain->Cursor.Terminal();
  QUORVEL_ASSIGN_OR_RETURN(
      std::vector<Row> rows,
      session.Query("SELECT attempt_id,ordinal,target,state,failure_json,tools_dispatched FROM "
                    "reasoning_attempts WHERE run_id=? ORDER BY ordinal",
                    {std::string(run)}, Limits{6, 6, 131072}));
  if (rows.empty() || rows.size() > chain->Entries.size()) return ErrReasoningChain;
  FailurePtr last;
  for (size_t i = 0; i < rows.size(); ++i) {
    const Row& row = rows[i];
    const std::string* id = Text(row[0]);
    const int64_t* ordinal = std::get_if<int64_t>(&row[1]);
    const std::string* target = Text(row[2]);
    const std::string* state = Text(row[3]);
    const std::string* fact_json = Text(row[4]);
    const int64_t* tools = std::get_if<int64_t>(&row[5]);
    if (id == nullptr || state == nullptr || tools == nullptr) return ErrReasoningChain;
    const bool ambiguous_end =
        *state == "ambiguous" && *tools == 1 && i + 1 == rows.size() && terminal;
    if (ordinal == nullptr || *ordinal < 0 ||
        static_cast<size_t>(*ordinal) >= chain->Entries.size() || target == nullptr ||
        *target != chain->Entries[static_cast<size_t>(*ordinal)].Target() ||
        !((*state == "failed" && *tools == 0) || ambiguous_end) || fact_json == nullptr) {
      return ErrReasoningChain;
    }
    base::Result<std::string> normal = dtoNormalize(*fact_json, "provider_failure");
    if (!normal.ok()) return ErrReasoningChain;
    auto members = dtoMap(*normal);
    QUORVEL_ASSIGN_OR_RETURN(
        last, localReasoningFailure({dtoText(members["kind"]), dtoText(members["scope"])}, at));
    QUORVEL_ASSIGN_OR_RETURN(std::optional<ControlRunSnapshot> journal, controlRunOn(session, *id));
    if (!journal) {
      if (ambiguous_end) return ErrPendingControl;
      continue;
    }
    QUORVEL_RETURN_IF_ERROR(replayControlRunOn(session, *journal));
    const ControlRunRecord& r = journal->Record;
    if (r.Phase != "consumed" || r.Binding.RunID != run || !r.Binding.Reasoning ||
        !validateReasoningDispositionOn(session, r).ok()) {
      return ErrRunJournal;
    }
    if (r.Binding.Reasoning->Direct) {
      base::Result<DirectOutcome> outcome = directReasoningOutcomeOn(session, r);
      if (!outcome.ok() || !outcome->Failure) return ErrRunJournal;
      last = outcome->Failure;
      continue;
    }
    QUORVEL_ASSIGN_OR_RETURN(
        std::optional<corestore::ControlRunFrame> frame,
        controlFrameWhereOn(session, r.Binding.InvocationID,
                            "kind='provider.failed' AND source_digest=?", {r.TerminalDigest}));
    if (!frame) continue;
    v1::LegacyExecutionEvent event;
    if (!frame || !wire::ManagedLegacyCodec().Unmarshal(frame->Step.Payload, &event).ok() ||
        !event.has_failed() || !event.failed().has_failure() ||
        !domain::FullRunFailureJSON(&event.failed().failure()).ok()) {
      return ErrRunJournal;
    }
    last = std::make_shared<v1::FullRunFailure>(event.failed().failure());
  }
  return last;
}

base::Status validateReasoningParentFailureOn(Session& session, const ControlRunRecord& record) {
  QUORVEL_ASSIGN_OR_RETURN(AgentRun run, matchConversationAgentRun(session, false, record));
  QUORVEL_RETURN_IF_ERROR(conversationRunOwnerOn(session, false, base::Time{}, record));
  return ParentFailureFactsOn(session, run);
}

base::Status disposeReasoningConversationFailureOn(Session& session, const base::Context& ctx,
                                                   const DurableJob& lease, int64_t revision,
                                                   const ReasoningConversationParent& p,
                                                   base::Time now) {
  QUORVEL_ASSIGN_OR_RETURN(ControlRunRecord view, ParentViewOn(session, lease, revision, p, now));
  const std::string& run = view.Binding.RunID;
  QUORVEL_ASSIGN_OR_RETURN(FailurePtr failure, reasoningParentFailureOn(session, run, now, true));
  QUORVEL_ASSIGN_OR_RETURN(std::optional<ReasoningChainState> chain,
                           reasoningChainOn(session, run));
  if (!chain) return ErrReasoningChain;
  if (!chain->Cursor.Terminal()) {
    QUORVEL_RETURN_IF_ERROR(chain->Cursor.Cancel(ctx));
    QUORVEL_RETURN_IF_ERROR(writeReasoningCursorOn(session, run, chain->Cursor));
  }
  // A turn that started background media or social work is left to that work's
  // continuation.
  QUORVEL_ASSIGN_OR_RETURN(bool background, backgroundOwnedOn(session, view.OperationID));
  if (background) return ErrPendingControl;
  QUORVEL_ASSIGN_OR_RETURN(std::optional<corestore::AgentRun> agent_run, agentRunOn(session, run));
  if (agent_run) {
    QUORVEL_RETURN_IF_ERROR(matchConversationAgentRun(session, true, view).status());
  } else {
    QUORVEL_RETURN_IF_ERROR(startConversationAgentRunOn(session, now, view));
    QUORVEL_RETURN_IF_ERROR(startSurfaceRunOn(session, now, view));
  }
  QUORVEL_ASSIGN_OR_RETURN(std::optional<corestore::DurableJob> job,
                           durableOn(session, view.JobID));
  if (!job) return ErrRunJournal;
  QUORVEL_ASSIGN_OR_RETURN(std::string effects, operationEffectStatusOn(session, view.OperationID));
  QUORVEL_ASSIGN_OR_RETURN(bool unsettled, reasoningFailureHasUnsettledToolsOn(session, run));
  QUORVEL_ASSIGN_OR_RETURN(
      FailurePtr reconciled,
      reconciledConversationFailure(*failure, unsettled ? "unknown" : effects, job->Attempts));
  QUORVEL_ASSIGN_OR_RETURN(std::string failure_json, domain::FullRunFailureJSON(reconciled.get()));
  const std::string now_text = stamp(now);
  static const std::string kCommit = jobSQL("commit_agent_run_failure", "UPDATE agent_runs SET");
  QUORVEL_ASSIGN_OR_RETURN(
      int64_t committed, session.Exec(kCommit, {std::string("interrupted"), now_text, failure_json,
                                                reconciled->safe_reason(), run}));
  if (committed != 1) return ErrRunJournal;
  const bool retry = reconciled->retry_disposition() == v1::RUN_RETRY_DISPOSITION_AUTOMATIC &&
                     job->Attempts < job->MaxAttempts;
  const base::Time available = retry ? now.Add(std::chrono::seconds(30)) : now;
  QUORVEL_RETURN_IF_ERROR(
      failConversationJobOn(session, view, retry, available, now, reconciled->safe_reason()));
  QUORVEL_RETURN_IF_ERROR(finishTerminalSurfaceOn(session, "interrupted", now, view));
  if (reconciled->code() != v1::FAILURE_CODE_AUTHENTICATION_REQUIRED) {
    const v1::ThreadKey& key = p.Request->thread_key();
    QUORVEL_RETURN_IF_ERROR(rotateBoundContextEpochOn(
        session, {key.account_id(), key.chat_id(), key.agent_id(), ""},
        view.Binding.ContextEpoch, "runner or provider state became ambiguous", now,
        ErrRunJournal));
  }
  return validateReasoningParentFailureOn(session, view);
}

base::Status Store::DisposeReasoningConversationFailure(const base::Context& ctx,
                                                        const corestore::DurableJob& lease,
                                                        int64_t revision, base::Time now,
                                                        const ReasoningConversationParent& p) {
  base::Status s = update(ctx, [&](Session& session) {
    return disposeReasoningConversationFailureOn(session, ctx, lease, revision, p, now);
  });
  if (!s.ok()) return s.Wrap("reasoning parent failure");
  notifyJobs();
  return base::Status();
}

base::Result<FailurePtr> Store::InspectReasoningFailure(const base::Context& ctx,
                                                        std::string_view run, base::Time at) {
  FailurePtr failure;
  QUORVEL_RETURN_IF_ERROR(view(ctx, [&](Session& s) -> base::Status {
    QUORVEL_ASSIGN_OR_RETURN(failure, reasoningParentFailureOn(s, run, at, false));
    return base::Status();
  }));
  return failure;
}

base::Status Store::ValidateReasoningParentFailure(const base::Context& ctx, std::string_view run) {
  return view(ctx, [&](Session& s) -> base::Status {
    QUORVEL_ASSIGN_OR_RETURN(std::optional<corestore::AgentRun> agent_run, agentRunOn(s, run));
    return ParentFailureFactsOn(s, agent_run);
  });
}

}  // namespace quorvel::corestore
