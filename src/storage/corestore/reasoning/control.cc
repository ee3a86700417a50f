// The journal side of a reasoning attempt: its binding checked against the parent turn,
// the chain and the attempt row, and the disposition its settlement records.
#include <google/protobuf/util/message_differencer.h>

#include "runner/domain/capability_token.h"
#include "runner/domain/legacy.h"
#include "runner/domain/lifetime.h"
#include "runner/domain/start.h"
#include "runner/wire/codec.h"
#include "storage/corestore/chat/surface_contract.h"
#include "storage/corestore/conversation/turn_outcomes.h"
#include "storage/corestore/errors.h"
#include "storage/corestore/internal/journal_json.h"
#include "storage/corestore/internal/reasoning_identity.h"
#include "storage/corestore/internal/statements.h"
#include "storage/corestore/journal/journal.h"
#include "storage/corestore/reasoning/millis.h"
#include "storage/corestore/reasoning/reasoning.h"
#include "storage/corestore/reasoning/texts.h"
#include "storage/corestore/run_journal_schema.h"
#include "storage/corestore/store.h"
#include "storage/corestore/stored_json.h"

namespace quorvel::corestore {
namespace {

namespace v1 = experiment::runner::v1;
using google::protobuf::util::MessageDifferencer;

const std::string* Text(const Value& v) { return std::get_if<std::string>(&v); }

}  // namespace

base::Result<std::string> ReasoningControlDisposition::JSON() const {
  JournalWriter w;
  w.Begin()
      .Key("AttemptID")
      .Text(AttemptID)
      .Key("RunID")
      .Text(RunID)
      .Key("RequestDigest")
      .Text(RequestDigest)
      .Key("State")
      .Text(State)
      .Key("TerminalDigest")
      .Text(TerminalDigest)
      .Key("FailureJSON")
      .OptionalText(FailureJSON)
      .End();
  return w.Finish();
}

base::Result<std::shared_ptr<const v1::StartRequest>> reasoningControlParent(
    const ControlRunBinding& binding) {
  if (binding.Typed || !binding.Reasoning || !binding.Reasoning->Parent) return ErrRunJournal;
  const ReasoningControlBinding& r = *binding.Reasoning;
  auto parent = std::make_shared<v1::StartRequest>();
  if (!wire::FullCodec().Unmarshal(r.Parent->StartWire, parent.get()).ok() || parent->has_call() ||
      parent->has_admission() || !domain::ValidateControlChainStart(parent.get()).ok() ||
      !domain::ValidateCapability(parent.get(), binding.WorkerID).ok()) {
    return ErrRunJournal;
  }
  // The start was validated just above; the attempt's JSON is written once and its digest
  // taken from those bytes.
  QUORVEL_ASSIGN_OR_RETURN(
      domain::ControlChainAttemptWithJSON rebuilt,
      domain::ControlChainAttemptOfValidStart(parent.get(), r.Index, r.TimeoutMS));
  const v1::LegacyRunRequest& attempt = rebuilt.request;
  const int provider =
      parent->execution().reasoning_chain().entries(static_cast<int>(r.Index)).provider();
  if (r.Direct ? (provider < 2 || provider > 4 || r.Direct->PID == 0 || r.Direct->Start == 0)
               : provider != 1) {
    return ErrRunJournal;
  }
  if (rebuilt.json != binding.RequestJSON || attempt.run_id() != binding.RunID ||
      attempt.context_epoch() != binding.ContextEpoch ||
      journalSHA(attempt.capability()) != binding.CapabilitySHA256 ||
      domain::LegacyRunRequestDigestOfJSON(rebuilt.json) != binding.RequestDigest) {
    return ErrRunJournal;
  }
  QUORVEL_RETURN_IF_ERROR(validateTypedControlSnapshot(*parent, r.Parent));
  return std::shared_ptr<const v1::StartRequest>(std::move(parent));
}

base::Result<ControlRunBinding> newReasoningControlBinding(
    const ControlRunBinding& child, const v1::StartRequest& parent, uint64_t index,
    uint64_t timeout_ms, std::string_view snapshot, std::string_view session_revision,
    const std::vector<ContextEventBinding>& events,
    const std::optional<DirectReasoningOwner>& owner) {
  if (child.Typed || child.Reasoning) return ErrRunJournal;
  QUORVEL_ASSIGN_OR_RETURN(std::string start_wire, wire::FullCodec().Marshal(parent));
  ControlRunBinding binding = child;
  binding.Reasoning =
      ReasoningControlBinding{TypedControlBinding{std::move(start_wire), std::string(snapshot),
                                                  std::string(session_revision), events},
                              index, timeout_ms, owner};
  QUORVEL_RETURN_IF_ERROR(reasoningControlParent(binding).status());
  return binding;
}

base::Result<std::shared_ptr<const v1::StartRequest>> ControlRunSnapshot::ReasoningParentRequest()
    const {
  QUORVEL_ASSIGN_OR_RETURN(ControlRunRecord record, OriginalRecord());
  if (record.Version != 2) return ErrRunJournal;
  return reasoningControlParent(record.Binding);
}

base::Status reasoningControlBindingOn(Session& session, const ControlRunBinding& binding,
                                       bool business, base::Time now) {
  QUORVEL_ASSIGN_OR_RETURN(std::shared_ptr<const v1::StartRequest> parent,
                           reasoningControlParent(binding));
  base::Result<std::vector<Row>> rows = session.Query(
      "SELECT a.run_id,a.ordinal,a.target,a.state,c.agent_id,c.request_digest,c.deadline_ms,"
      "c.policy_digest FROM reasoning_attempts a JOIN reasoning_chains c ON c.run_id=a.run_id "
      "WHERE a.attempt_id=?",
      {binding.InvocationID}, Limits{1, 8, 8192});
  if (!rows.ok() || rows->size() != 1) return ErrReasoningChain;
  const Row& row = rows->front();
  base::Result<reasoningPlan> plan = reasoningPlanFromWire(parent->execution().reasoning_chain());
  const uint64_t index = binding.Reasoning->Index;
  if (!plan.ok() || index >= plan->Entries.size()) return ErrReasoningChain;
  const std::string& agent = parent->thread_key().agent_id();
  base::Result<std::string> policy = reasoningPolicyDigest(agent, *plan);
  const int64_t* ordinal = std::get_if<int64_t>(&row[1]);
  const int64_t* deadline = std::get_if<int64_t>(&row[6]);
  if (Text(row[0]) == nullptr || *Text(row[0]) != binding.RunID || ordinal == nullptr ||
      *ordinal < 0 || static_cast<uint64_t>(*ordinal) != index || Text(row[2]) == nullptr ||
      *Text(row[2]) != plan->Entries[index].Target() || Text(row[4]) == nullptr ||
      *Text(row[4]) != agent || Text(row[5]) == nullptr ||
      *Text(row[5]) != parent->request_digest() || !policy.ok() || Text(row[7]) == nullptr ||
      *Text(row[7]) != *policy || deadline == nullptr || Text(row[3]) == nullptr) {
    return ErrReasoningChain;
  }
  base::Result<std::optional<ReasoningChainState>> chain = reasoningChainOn(session, binding.RunID);
  if (!chain.ok() || !*chain || (*chain)->Entries != plan->Entries) return ErrReasoningChain;
  if (!business) return base::Status();
  if (!oneOf(*Text(row[3]), {"reserved", "running"}) || reasoningMS(now) >= *deadline) {
    return ErrReasoningChain;
  }
  return base::Status();
}

base::Status Store::ValidateReasoningControlBusiness(const base::Context& ctx,
                                                     const ControlRunBinding& binding,
                                                     base::Time now) {
  return view(ctx, [&](Session& s) -> base::Status {
    base::Result<int64_t> version = controlJournalVersionOn(s);
    if (!version.ok() || *version < 8) return ErrRunJournalSchema;
    return reasoningControlBindingOn(s, binding, true, now);
  });
}

base::Result<ReasoningControlDisposition> DecodeReasoningControlDisposition(
    std::string_view raw, const ControlRunRecord& record) {
  base::Result<std::shared_ptr<const v1::StartRequest>> parent =
      reasoningControlParent(record.Binding);
  if (!parent.ok() || record.Version != 2) return ErrRunJournal;
  QUORVEL_ASSIGN_OR_RETURN(base::json::Value value, journalValue(raw));
  JournalFields f(&value);
  ReasoningControlDisposition d;
  d.AttemptID = f.Text("AttemptID");
  d.RunID = f.Text("RunID");
  d.RequestDigest = f.Text("RequestDigest");
  d.State = f.Text("State");
  d.TerminalDigest = f.Text("TerminalDigest");
  d.FailureJSON = f.OptionalText("FailureJSON");
  QUORVEL_RETURN_IF_ERROR(f.Finish());
  base::Result<std::string> again = d.JSON();
  if (d.AttemptID != record.Binding.InvocationID || d.RunID != record.Binding.RunID ||
      d.RequestDigest != (*parent)->request_digest() || d.TerminalDigest != record.TerminalDigest ||
      !oneOf(d.State, {"completed", "failed", "ambiguous", "cancelled"}) || !again.ok() ||
      *again != raw) {
    return ErrRunJournal;
  }
  if (d.FailureJSON)
    QUORVEL_RETURN_IF_ERROR(dtoNormalize(*d.FailureJSON, "provider_failure").status());
  return d;
}

base::Result<ReasoningControlDisposition> reasoningDispositionOn(Session& session,
                                                                 const ControlRunRecord& record) {
  const ControlRunBinding& b = record.Binding;
  QUORVEL_RETURN_IF_ERROR(reasoningControlBindingOn(session, b, false, base::Time{}));
  base::Result<std::vector<Row>> rows =
      session.Query("SELECT state,failure_json FROM reasoning_attempts WHERE attempt_id=?",
                    {b.InvocationID}, Limits{1, 2, 8192});
  if (!rows.ok() || rows->size() != 1 || Text((*rows)[0][0]) == nullptr ||
      !oneOf(*Text((*rows)[0][0]), {"completed", "failed", "ambiguous", "cancelled"})) {
    return ErrReasoningChain;
  }
  QUORVEL_ASSIGN_OR_RETURN(std::shared_ptr<const v1::StartRequest> parent,
                           reasoningControlParent(b));
  ReasoningControlDisposition d{b.InvocationID,           b.RunID,
                                parent->request_digest(), *Text((*rows)[0][0]),
                                record.TerminalDigest,    std::nullopt};
  if (const std::string* failure = Text((*rows)[0][1])) d.FailureJSON = *failure;
  if (b.Reasoning->Direct) return directReasoningDispositionOn(session, record, d);
  QUORVEL_ASSIGN_OR_RETURN(
      std::optional<corestore::ControlRunFrame> frame,
      controlFrameWhereOn(session, b.InvocationID,
                          "kind IN ('provider.completed','provider.failed') AND source_digest=?",
                          {record.TerminalDigest}));
  if (!frame) return reasoningPredispatchDispositionOn(session, record, d);
  v1::LegacyExecutionEvent event;
  if (!wire::ManagedLegacyCodec().Unmarshal(frame->Step.Payload, &event).ok() ||
      !event.has_prepared() || !event.prepared().has_identity()) {
    return ErrRunJournal;
  }
  // A failure to derive the identity counts as a mismatch, except the attempt's own.
  QUORVEL_RETURN_IF_ERROR(
      domain::ControlChainAttempt(parent.get(), b.Reasoning->Index, b.Reasoning->TimeoutMS)
          .status());
  base::Result<v1::LegacyExecutionIdentity> identity = reasoningAttemptIdentity(record);
  if (!identity.ok() || !MessageDifferencer::Equals(*identity, event.prepared().identity())) {
    return ErrRunJournal;
  }
  base::Result<std::string> consumed = domain::LegacyTerminalConsumptionDigest(&event);
  if (!consumed.ok() || *consumed != record.TerminalDigest) return ErrRunJournal;
  if (event.has_completed()) {
    if (d.State != "completed" || d.FailureJSON) return ErrRunJournal;
    return d;
  }
  if (event.has_failed()) {
    const v1::ProviderFailure* provider =
        event.failed().has_failure() && event.failed().failure().has_provider_failure()
            ? &event.failed().failure().provider_failure()
            : nullptr;
    auto [kind, scope] = ReasoningProviderFailure(provider);
    base::Result<std::string> fact = ReasoningFailure{kind, scope}.JSON();
    if (d.State == "completed" || !d.FailureJSON || !fact.ok() || *fact != *d.FailureJSON) {
      return ErrRunJournal;
    }
    return d;
  }
  return ErrRunJournal;
}

base::Status validateReasoningDispositionOn(Session& session, const ControlRunRecord& record) {
  QUORVEL_ASSIGN_OR_RETURN(ReasoningControlDisposition expected,
                           reasoningDispositionOn(session, record));
  const bool direct = record.Binding.Reasoning && record.Binding.Reasoning->Direct;
  QUORVEL_ASSIGN_OR_RETURN(std::optional<corestore::ControlRunFrame> frame,
                           controlFrameWhereOn(session, record.Binding.InvocationID, "kind=?",
                                               {std::string(direct ? "reasoning.direct_retired"
                                                                   : "reasoning.settled")}));
  if (!frame) return ErrRunJournal;
  base::Result<ReasoningControlDisposition> recorded =
      DecodeReasoningControlDisposition(frame->Step.Payload, record);
  if (!recorded.ok() || *recorded != expected) return ErrRunJournal;
  return base::Status();
}

base::Status reasoningCompletedMatchesOn(Session& session, const ControlRunRecord& record,
                                         const v1::Completed* terminal) {
  if (record.Binding.Reasoning && record.Binding.Reasoning->Direct) {
    return directReasoningCompletedMatchesOn(session, terminal, record);
  }
  base::Result<ReasoningControlDisposition> d = reasoningDispositionOn(session, record);
  if (!d.ok() || d->State != "completed" || terminal == nullptr) return ErrRunJournal;
  QUORVEL_ASSIGN_OR_RETURN(std::optional<corestore::ControlRunFrame> frame,
                           controlFrameWhereOn(session, record.Binding.InvocationID,
                                               "kind='provider.completed' AND source_digest=?",
                                               {record.TerminalDigest}));
  v1::LegacyExecutionEvent event;
  if (!frame || !wire::ManagedLegacyCodec().Unmarshal(frame->Step.Payload, &event).ok() ||
      !event.has_completed() ||
      !MessageDifferencer::Equals(event.completed(), terminal->result())) {
    return ErrRunJournal;
  }
  return base::Status();
}

base::Status Store::ValidateReasoningControlDisposition(const base::Context& ctx,
                                                        const ControlRunSnapshot& expected) {
  return view(ctx, [&](Session& s) -> base::Status {
    QUORVEL_ASSIGN_OR_RETURN(ControlRunSnapshot current, controlRunCurrentOn(s, expected));
    return validateReasoningDispositionOn(s, current.Record);
  });
}

base::Status Store::ValidateReasoningConversationSettled(const base::Context& ctx,
                                                         const ControlRunSnapshot& expected) {
  return view(ctx, [&](Session& s) -> base::Status {
    QUORVEL_ASSIGN_OR_RETURN(ControlRunSnapshot current, controlRunCurrentOn(s, expected));
    const ControlRunRecord& r = current.Record;
    if (!r.Binding.Reasoning) return ErrRunJournal;
    if (r.Phase == "interrupted") return validateInterruptedConversationOn(s, current);
    if (r.Phase == "abandoned") {
      QUORVEL_RETURN_IF_ERROR(validateReasoningAbandonedOn(s, r));
    } else {
      QUORVEL_RETURN_IF_ERROR(validateReasoningDispositionOn(s, r));
    }
    return conversationReplySettledOn(s, r);
  });
}

base::Result<ControlRunSnapshot> Store::SettleReasoningControlRun(
    const base::Context& ctx, const ControlRunSnapshot& expected, base::Time now) {
  std::optional<ControlRunSnapshot> out;
  QUORVEL_RETURN_IF_ERROR(update(ctx, [&](Session& s) -> base::Status {
    QUORVEL_ASSIGN_OR_RETURN(ControlRunSnapshot current, controlRunCurrentOn(s, expected));
    const ControlRunRecord& r = current.Record;
    if (!r.Binding.Reasoning || r.Version != 2) return ErrRunJournal;
    if (r.Phase == "settled" || r.Phase == "consumed") {
      QUORVEL_RETURN_IF_ERROR(validateReasoningDispositionOn(s, r));
      out = std::move(current);
      return base::Status();
    }
    if (r.Phase != "terminal" && r.Phase != "predispatch_cancelled") return ErrRunJournal;
    QUORVEL_ASSIGN_OR_RETURN(ReasoningControlDisposition d, reasoningDispositionOn(s, r));
    QUORVEL_ASSIGN_OR_RETURN(std::string payload, d.JSON());
    QUORVEL_ASSIGN_OR_RETURN(
        out, appendControlStepOn(s, current,
                                 {"reasoning.settled", 0, payload, r.TerminalDigest, now}, true));
    return base::Status();
  }));
  return std::move(*out);
}

}  // namespace quorvel::corestore
