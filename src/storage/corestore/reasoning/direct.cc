// Attempts run inside the control service: the intent before the provider call, the
// provider's answer or failure, the retirement that settles the attempt and the provider's
// health, and the abandonment of an attempt that never started.
#include <google/protobuf/util/message_differencer.h>

#include "runner/domain/failure.h"
#include "runner/domain/outcome.h"
#include "runner/domain/start.h"
#include "runner/domain/tools.h"
#include "runner/wire/codec.h"
#include "storage/corestore/chat/surface_contract.h"
#include "storage/corestore/errors.h"
#include "storage/corestore/internal/journal_json.h"
#include "storage/corestore/internal/statements.h"
#include "storage/corestore/journal/journal.h"
#include "storage/corestore/reasoning/reasoning.h"
#include "storage/corestore/reasoning/texts.h"
#include "storage/corestore/run_journal_schema.h"
#include "storage/corestore/store.h"

namespace quorvel::corestore {
namespace {

namespace v1 = experiment::runner::v1;

bool Direct(const ControlRunRecord& r) {
  return r.Binding.Reasoning && r.Binding.Reasoning->Direct;
}

base::Result<std::string> TerminalJSON(std::string_view result, std::string_view failure,
                                       std::optional<uint64_t> retry_after) {
  JournalWriter w;
  w.Begin().Key("ResultWire").Bytes(result).Key("FailureWire").Bytes(failure);
  if (retry_after) w.Key("RetryAfterSeconds").U64(*retry_after);
  w.End();
  return w.Finish();
}

// The provider session of a result against the plan entry it was asked of.
bool SessionFits(const v1::ProviderSession& s, const v1::ModelChainEntry& entry) {
  switch (entry.provider()) {
    case v1::REASONING_PROVIDER_GROK:
      return s.requested_target() == "grok/" + entry.model() && s.has_served_model() &&
             s.served_model() == entry.model() && s.has_served_provider() &&
             s.served_provider() == "grok" && s.has_session_id() && !s.session_id().empty() &&
             s.session_id().size() <= 256 && !s.has_turn_id();
    case v1::REASONING_PROVIDER_LOCAL_OPENAI:
      return s.requested_target() == "local_openai/" + entry.model() && !s.has_served_provider() &&
             !s.has_session_id();
    case v1::REASONING_PROVIDER_OPENROUTER:
      return s.requested_target() == "openrouter/" + entry.model() && !s.has_session_id();
    default:
      return false;
  }
}

// The record's one "reasoning.direct_result" frame.
base::Result<corestore::ControlRunFrame> ResultFrame(Session& s, const ControlRunRecord& r) {
  QUORVEL_ASSIGN_OR_RETURN(
      std::optional<corestore::ControlRunFrame> frame,
      controlFrameWhereOn(s, r.Binding.InvocationID, "kind='reasoning.direct_result'", {}));
  if (!frame) return ErrRunJournal;
  return std::move(*frame);
}

}  // namespace

int64_t directReasoningVersion(const ControlRunBinding& binding) {
  if (!binding.Reasoning || !binding.Reasoning->Direct) return 11;
  base::Result<std::shared_ptr<const v1::StartRequest>> parent = reasoningControlParent(binding);
  if (!parent.ok()) return 11;
  switch ((*parent)
              ->execution()
              .reasoning_chain()
              .entries(static_cast<int>(binding.Reasoning->Index))
              .provider()) {
    case v1::REASONING_PROVIDER_LOCAL_OPENAI:
      return 12;
    case v1::REASONING_PROVIDER_OPENROUTER:
      return 13;
    default:
      return 11;
  }
}

ReasoningFailure ReasoningFailureFromRun(const v1::FullRunFailure* failure) {
  if (failure == nullptr) return {"unknown", "unknown"};
  if (failure->has_provider_failure()) {
    auto [kind, scope] = ReasoningProviderFailure(&failure->provider_failure());
    return {kind, scope};
  }
  switch (failure->code()) {
    case v1::FAILURE_CODE_PROVIDER_REJECTED:
      return {"refused", "unknown"};
    case v1::FAILURE_CODE_AUTHENTICATION_REQUIRED:
      return {"authentication", "account"};
    case v1::FAILURE_CODE_INPUT_INVALID:
      return {"invalid_request", "unknown"};
    case v1::FAILURE_CODE_RUNTIME_UNAVAILABLE:
      return {"unavailable", "adapter"};
    case v1::FAILURE_CODE_DEADLINE_EXCEEDED:
      return {"budget_exhausted", "unknown"};
    case v1::FAILURE_CODE_CANCELLED:
      return {"cancelled", "unknown"};
    default:
      return {"unknown", "unknown"};
  }
}

base::Result<DirectTerminal> decodeDirectReasoningTerminal(std::string_view payload,
                                                           const ControlRunRecord& r) {
  if (r.Version != 2 || !Direct(r)) return ErrRunJournal;
  QUORVEL_ASSIGN_OR_RETURN(base::json::Value value, journalValue(payload));
  JournalFields f(&value);
  const std::string result_wire = f.Bytes("ResultWire");
  const std::string failure_wire = f.Bytes("FailureWire");
  std::optional<uint64_t> retry_after;
  if (f.Present("RetryAfterSeconds")) retry_after = f.U64("RetryAfterSeconds");
  QUORVEL_RETURN_IF_ERROR(f.Finish());
  base::Result<std::string> again = TerminalJSON(result_wire, failure_wire, retry_after);
  if (!again.ok() || *again != payload || result_wire.empty() == failure_wire.empty()) {
    return ErrRunJournal;
  }
  if (retry_after && (failure_wire.empty() || directReasoningVersion(r.Binding) != 13)) {
    return ErrRunJournal;
  }
  DirectTerminal terminal;
  terminal.RetryAfterSeconds = retry_after;
  if (!failure_wire.empty()) {
    auto failure = std::make_shared<v1::FullRunFailure>();
    if (!wire::FullCodec().Unmarshal(failure_wire, failure.get()).ok()) return ErrRunJournal;
    QUORVEL_ASSIGN_OR_RETURN(std::string json, domain::FullRunFailureJSON(failure.get()));
    terminal.Digest = journalSHA(json);
    terminal.Outcome.Failure = std::move(failure);
    return terminal;
  }
  auto result = std::make_shared<v1::TextResult>();
  if (!wire::FullCodec().Unmarshal(result_wire, result.get()).ok()) return ErrRunJournal;
  QUORVEL_ASSIGN_OR_RETURN(std::shared_ptr<const v1::StartRequest> parent,
                           reasoningControlParent(r.Binding));
  const v1::ModelChainEntry& entry =
      parent->execution().reasoning_chain().entries(static_cast<int>(r.Binding.Reasoning->Index));
  if (result->run_id() != r.Binding.RunID || !result->codex_thread_id().empty() ||
      !result->codex_turn_id().empty() || result->artifacts_size() != 0 ||
      result->native_tool_failures_size() != 0 || !result->has_provider_session() ||
      result->provider_session().provider() != entry.provider()) {
    return ErrRunJournal;
  }
  std::vector<std::string> names;
  for (const v1::StructuredValue& tool : parent->execution().dynamic_tools()) {
    QUORVEL_ASSIGN_OR_RETURN(std::string json, domain::FullCodexStructuredJSON(&tool));
    auto members = dtoMap(json);
    auto name = members.find("name");
    if (name == members.end() || dtoText(name->second).empty()) return ErrRunJournal;
    names.push_back(dtoText(name->second));
  }
  for (const std::string& used : result->tools_used()) {
    if (std::find(names.begin(), names.end(), used) == names.end()) return ErrRunJournal;
  }
  if (!SessionFits(result->provider_session(), entry)) return ErrRunJournal;
  QUORVEL_ASSIGN_OR_RETURN(terminal.Digest, domain::FullCodexResultDigest(result.get()));
  terminal.Outcome.Result = std::move(result);
  return terminal;
}

base::Result<DirectOutcome> directReasoningOutcomeOn(Session& session, const ControlRunRecord& r) {
  QUORVEL_ASSIGN_OR_RETURN(corestore::ControlRunFrame frame, ResultFrame(session, r));
  base::Result<DirectTerminal> terminal = decodeDirectReasoningTerminal(frame.Step.Payload, r);
  if (!terminal.ok() || terminal->Digest != r.TerminalDigest ||
      terminal->Digest != frame.Step.SourceDigest) {
    return ErrRunJournal;
  }
  return terminal->Outcome;
}

base::Result<ReasoningControlDisposition> directReasoningDispositionOn(
    Session& session, const ControlRunRecord& r, const ReasoningControlDisposition& candidate) {
  QUORVEL_ASSIGN_OR_RETURN(DirectOutcome outcome, directReasoningOutcomeOn(session, r));
  if (outcome.Result) {
    if (candidate.State != "completed" || candidate.FailureJSON) return ErrRunJournal;
    return candidate;
  }
  base::Result<std::vector<Row>> rows =
      session.Query("SELECT tools_dispatched FROM reasoning_attempts WHERE attempt_id=?",
                    {r.Binding.InvocationID}, Limits{1, 4, 1048576});
  if (!rows.ok() || rows->size() != 1) return ErrRunJournal;
  const int64_t* tools = std::get_if<int64_t>(&(*rows)[0][0]);
  const std::string state = tools != nullptr && *tools == 1 ? "ambiguous" : "failed";
  base::Result<std::string> fact = ReasoningFailureFromRun(outcome.Failure.get()).JSON();
  if (candidate.State != state || !candidate.FailureJSON || !fact.ok() ||
      *fact != *candidate.FailureJSON) {
    return ErrRunJournal;
  }
  return candidate;
}

base::Status directReasoningStepOn(Session& session, const ControlRunRecord& r,
                                   const ControlRunStep& step, bool settlement) {
  base::Result<int64_t> version = controlJournalVersionOn(session);
  if (!version.ok() || *version < directReasoningVersion(r.Binding) || !Direct(r) || !settlement) {
    return ErrRunJournalSchema;
  }
  if (step.Kind == "reasoning.direct_intent" || step.Kind == "reasoning.direct_abandoned") {
    if (step.Kind == "reasoning.direct_abandoned" && *version < 14) return ErrRunJournalSchema;
    base::Result<std::string> binding = journalJSON(r.Binding);
    if (!binding.ok() || *binding != step.Payload || step.SourceDigest != r.Binding.RequestDigest) {
      return ErrRunJournal;
    }
    if (step.Kind == "reasoning.direct_abandoned")
      return requestedReasoningCancellationOn(session, r);
    return base::Status();
  }
  if (step.Kind == "reasoning.direct_result") {
    base::Result<DirectTerminal> terminal = decodeDirectReasoningTerminal(step.Payload, r);
    return terminal.ok() && terminal->Digest == step.SourceDigest ? base::Status()
                                                                  : base::Status(ErrRunJournal);
  }
  if (step.Kind == "reasoning.direct_retired") {
    QUORVEL_ASSIGN_OR_RETURN(ReasoningControlDisposition expected,
                             reasoningDispositionOn(session, r));
    base::Result<ReasoningControlDisposition> decoded =
        DecodeReasoningControlDisposition(step.Payload, r);
    if (!decoded.ok() || *decoded != expected || step.SourceDigest != r.TerminalDigest) {
      return ErrRunJournal;
    }
    return base::Status();
  }
  return ErrRunJournal;
}

base::Status directReasoningCompletedMatchesOn(Session& session, const v1::Completed* terminal,
                                               const ControlRunRecord& r) {
  QUORVEL_ASSIGN_OR_RETURN(DirectOutcome outcome, directReasoningOutcomeOn(session, r));
  if (!outcome.Result || terminal == nullptr ||
      !google::protobuf::util::MessageDifferencer::Equals(*outcome.Result, terminal->result())) {
    return ErrRunJournal;
  }
  return base::Status();
}

base::Result<ControlRunSnapshot> Store::StartDirectReasoningAttempt(
    const base::Context& ctx, const ControlRunSnapshot& expected, base::Time now) {
  std::optional<ControlRunSnapshot> out;
  QUORVEL_RETURN_IF_ERROR(update(ctx, [&](Session& s) -> base::Status {
    QUORVEL_ASSIGN_OR_RETURN(ControlRunSnapshot current, controlRunCurrentOn(s, expected));
    const ControlRunRecord& r = current.Record;
    if (!Direct(r)) return ErrRunJournal;
    QUORVEL_ASSIGN_OR_RETURN(std::string binding, journalJSON(r.Binding));
    QUORVEL_ASSIGN_OR_RETURN(
        out, appendControlStepOn(
                 s, current, {"reasoning.direct_intent", 0, binding, r.Binding.RequestDigest, now},
                 true));
    return base::Status();
  }));
  return std::move(*out);
}

base::Result<ControlRunSnapshot> Store::RecordDirectReasoningOutcome(
    const base::Context& ctx, const ControlRunSnapshot& expected, const v1::TextResult* result,
    const v1::FullRunFailure* failure, base::Time now) {
  return RecordDirectReasoningOutcomeWithRetryAfter(ctx, expected, result, failure, std::nullopt,
                                                    now);
}

base::Result<ControlRunSnapshot> Store::RecordDirectReasoningOutcomeWithRetryAfter(
    const base::Context& ctx, const ControlRunSnapshot& expected, const v1::TextResult* result,
    const v1::FullRunFailure* failure, std::optional<uint64_t> retry_after, base::Time now) {
  std::string result_wire, failure_wire;
  if (result != nullptr) {
    QUORVEL_ASSIGN_OR_RETURN(result_wire, wire::FullCodec().Marshal(*result));
  }
  if (failure != nullptr) {
    QUORVEL_ASSIGN_OR_RETURN(failure_wire, wire::FullCodec().Marshal(*failure));
  }
  QUORVEL_ASSIGN_OR_RETURN(std::string payload,
                           TerminalJSON(result_wire, failure_wire, retry_after));
  std::optional<ControlRunSnapshot> out;
  QUORVEL_RETURN_IF_ERROR(update(ctx, [&](Session& s) -> base::Status {
    QUORVEL_ASSIGN_OR_RETURN(ControlRunSnapshot current, controlRunCurrentOn(s, expected));
    QUORVEL_ASSIGN_OR_RETURN(DirectTerminal terminal,
                             decodeDirectReasoningTerminal(payload, current.Record));
    QUORVEL_ASSIGN_OR_RETURN(
        out, appendControlStepOn(
                 s, current, {"reasoning.direct_result", 0, payload, terminal.Digest, now}, true));
    return base::Status();
  }));
  return std::move(*out);
}

base::Result<ControlRunSnapshot> Store::RetireDirectReasoningOutcome(
    const base::Context& ctx, const ControlRunSnapshot& expected, base::Time now) {
  std::optional<ControlRunSnapshot> out;
  QUORVEL_RETURN_IF_ERROR(update(ctx, [&](Session& s) -> base::Status {
    QUORVEL_ASSIGN_OR_RETURN(ControlRunSnapshot current, controlRunCurrentOn(s, expected));
    const ControlRunRecord& r = current.Record;
    if (r.Phase != "terminal") return ErrRunJournal;
    QUORVEL_ASSIGN_OR_RETURN(DirectOutcome outcome, directReasoningOutcomeOn(s, r));
    std::optional<ReasoningFailure> fact;
    if (outcome.Failure) fact = ReasoningFailureFromRun(outcome.Failure.get());
    QUORVEL_ASSIGN_OR_RETURN(std::shared_ptr<const v1::StartRequest> parent,
                             reasoningControlParent(r.Binding));
    QUORVEL_ASSIGN_OR_RETURN(reasoningPlan plan,
                             reasoningPlanFromWire(parent->execution().reasoning_chain()));
    QUORVEL_ASSIGN_OR_RETURN(corestore::ControlRunFrame frame, ResultFrame(s, r));
    base::Result<DirectTerminal> terminal = decodeDirectReasoningTerminal(frame.Step.Payload, r);
    if (!terminal.ok()) return ErrRunJournal;
    base::Result<std::optional<corestore::DurableJob>> job = durableOn(s, r.JobID);
    if (!job.ok() || !*job) return ErrRunJournal;
    if (!(*job)->CancellationRequested) {
      QUORVEL_RETURN_IF_ERROR(settleRecordedReasoningProviderWithRetryAfterOn(
          s, plan.Entries.at(r.Binding.Reasoning->Index), r.Binding.RunID, fact,
          terminal->RetryAfterSeconds, frame.Step.At));
    }
    QUORVEL_RETURN_IF_ERROR(
        settleReasoningAttemptOn(s, ctx, r.Binding.InvocationID, fact, kNoToolsDispatched, now));
    QUORVEL_ASSIGN_OR_RETURN(ReasoningControlDisposition d, reasoningDispositionOn(s, r));
    QUORVEL_ASSIGN_OR_RETURN(std::string payload, d.JSON());
    QUORVEL_ASSIGN_OR_RETURN(
        out,
        appendControlStepOn(s, current,
                            {"reasoning.direct_retired", 0, payload, r.TerminalDigest, now}, true));
    return base::Status();
  }));
  return std::move(*out);
}

base::Result<ControlRunSnapshot> Store::AbandonDirectReasoningAttempt(
    const base::Context& ctx, const ControlRunSnapshot& expected, base::Time now) {
  std::optional<ControlRunSnapshot> out;
  QUORVEL_RETURN_IF_ERROR(update(ctx, [&](Session& s) -> base::Status {
    QUORVEL_ASSIGN_OR_RETURN(ControlRunSnapshot current, controlRunCurrentOn(s, expected));
    const ControlRunRecord& r = current.Record;
    if (!Direct(r) || r.Phase != "bound" || r.Revision != 0) return ErrRunJournal;
    base::Result<int64_t> version = controlJournalVersionOn(s);
    if (!version.ok() || *version < directReasoningVersion(r.Binding) || *version > 24) {
      return ErrRunJournalSchema;
    }
    if (*version < 14) QUORVEL_RETURN_IF_ERROR(raiseControlJournalOn(s, *version, 14));
    QUORVEL_ASSIGN_OR_RETURN(std::string binding, journalJSON(r.Binding));
    QUORVEL_ASSIGN_OR_RETURN(
        ControlRunSnapshot abandoned,
        appendControlStepOn(
            s, current, {"reasoning.direct_abandoned", 0, binding, r.Binding.RequestDigest, now},
            true));
    QUORVEL_RETURN_IF_ERROR(validateReasoningAbandonedOn(s, abandoned.Record));
    out = std::move(abandoned);
    return base::Status();
  }));
  return std::move(*out);
}

base::Result<DirectOutcome> Store::DirectReasoningOutcome(const base::Context& ctx,
                                                          const ControlRunSnapshot& expected) {
  DirectOutcome outcome;
  QUORVEL_RETURN_IF_ERROR(view(ctx, [&](Session& s) -> base::Status {
    QUORVEL_ASSIGN_OR_RETURN(ControlRunSnapshot current, controlRunCurrentOn(s, expected));
    QUORVEL_RETURN_IF_ERROR(replayControlRunOn(s, current));
    QUORVEL_ASSIGN_OR_RETURN(outcome, directReasoningOutcomeOn(s, current.Record));
    return base::Status();
  }));
  return outcome;
}

}  // namespace quorvel::corestore
