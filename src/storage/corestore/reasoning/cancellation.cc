// Cancellation of a reasoning turn: the chain is sealed so that no later entry is tried,
// the recorded attempt is settled from its journal, and a cancelled or abandoned run is
// proved closed.
#include <google/protobuf/util/message_differencer.h>

#include "runner/domain/legacy.h"
#include "runner/domain/lifetime.h"
#include "runner/domain/start.h"
#include "runner/wire/codec.h"
#include "storage/corestore/catalogs.h"
#include "storage/corestore/conversation/run_subject.h"
#include "storage/corestore/errors.h"
#include "storage/corestore/internal/reasoning_identity.h"
#include "storage/corestore/internal/statements.h"
#include "storage/corestore/journal/journal.h"
#include "storage/corestore/reasoning/millis.h"
#include "storage/corestore/reasoning/reasoning.h"
#include "storage/corestore/run_journal_schema.h"
#include "storage/corestore/store.h"
#include "storage/corestore/stored_json.h"
#include "storage/corestore/timestamps.h"

namespace quorvel::corestore {
namespace {

namespace v1 = experiment::runner::v1;
using google::protobuf::util::MessageDifferencer;

const ReasoningFailure kCancelled{"cancelled", "unknown"};
constexpr std::string_view kCancelledJSON = R"({"kind":"cancelled","scope":"unknown"})";

const std::string* Text(const Value& v) { return std::get_if<std::string>(&v); }

// The bytes of lower-case hexadecimal text; none for anything else.
std::optional<std::string> HexBytes(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  std::string out;
  for (size_t i = 0; i < text.size(); i += 2) {
    int hi = digit(text[i]);
    int lo = digit(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
  }
  return out;
}

base::Status AtLeast(Session& s, int64_t version) {
  base::Result<int64_t> read = controlJournalVersionOn(s);
  if (!read.ok() || *read < version) return ErrRunJournalSchema;
  return base::Status();
}

}  // namespace

base::Result<v1::LegacyExecutionIdentity> reasoningAttemptIdentity(const ControlRunRecord& r) {
  QUORVEL_ASSIGN_OR_RETURN(std::shared_ptr<const v1::StartRequest> parent,
                           reasoningControlParent(r.Binding));
  QUORVEL_ASSIGN_OR_RETURN(v1::LegacyRunRequest attempt,
                           domain::ControlChainAttempt(parent.get(), r.Binding.Reasoning->Index,
                                                       r.Binding.Reasoning->TimeoutMS));
  v1::LegacyExecutionPrepareRequest prepare;
  prepare.set_worker_id(r.Binding.WorkerID);
  prepare.set_execution_id(r.Binding.InvocationID);
  *prepare.mutable_request() = std::move(attempt);
  prepare.set_request_digest(r.Binding.RequestDigest);
  return domain::LegacyExecutionIdentityFor(&prepare);
}

base::Status prepareReasoningCancellationOn(Session& session) {
  QUORVEL_ASSIGN_OR_RETURN(int64_t version, controlJournalVersionOn(session));
  if (version >= 9 && version <= 24) return base::Status();
  if (version != 8) return ErrRunJournalSchema;
  return raiseControlJournalOn(session, 8, 9);
}

base::Status requestedReasoningCancellationOn(Session& session, const ControlRunRecord& r) {
  if (!r.Binding.Reasoning) return ErrRunJournal;
  QUORVEL_RETURN_IF_ERROR(conversationRunOwnerOn(session, false, base::Time{}, r));
  QUORVEL_ASSIGN_OR_RETURN(std::optional<corestore::DurableJob> job, durableOn(session, r.JobID));
  QUORVEL_ASSIGN_OR_RETURN(std::optional<corestore::AcceptedOperation> op,
                           operationOn(session, r.OperationID));
  if (!job || !op || !job->CancellationRequested || !op->CancellationRequested || op->ResultJSON) {
    return ErrRunJournal;
  }
  if (job->State == "running" &&
      (job->LeaseOwner != r.LeaseOwner || job->LeaseToken != r.LeaseToken)) {
    return ErrRunJournal;
  }
  if (job->State != "running" && job->State != "cancelled") return ErrRunJournal;
  return base::Status();
}

base::Status Store::SealReasoningCancellation(const base::Context& ctx,
                                              const ControlRunSnapshot& expected, base::Time now) {
  return update(ctx, [&](Session& s) -> base::Status {
    QUORVEL_ASSIGN_OR_RETURN(ControlRunSnapshot current, controlRunCurrentOn(s, expected));
    const ControlRunRecord& r = current.Record;
    if (!notificationTime(now) || now < r.UpdatedAt) return ErrRunJournal;
    QUORVEL_RETURN_IF_ERROR(requestedReasoningCancellationOn(s, r));
    QUORVEL_RETURN_IF_ERROR(prepareReasoningCancellationOn(s));
    QUORVEL_ASSIGN_OR_RETURN(std::optional<ReasoningChainState> chain,
                             reasoningChainOn(s, r.Binding.RunID));
    if (!chain) return ErrReasoningChain;
    ReasoningCursor& cursor = chain->Cursor;
    const std::string before = cursor.JSON();
    QUORVEL_ASSIGN_OR_RETURN(
        std::vector<Row> attempts,
        s.Query("SELECT attempt_id,ordinal,state,tools_dispatched FROM reasoning_attempts WHERE "
                "run_id=? ORDER BY ordinal",
                {r.Binding.RunID}, Limits{6, 4, 8192}));
    static const std::string kSettle =
        jobSQL("settle_reasoning_attempt", "UPDATE reasoning_attempts");
    for (const Row& a : attempts) {
      const std::string* id = Text(a[0]);
      const int64_t* ordinal = std::get_if<int64_t>(&a[1]);
      const std::string* state = Text(a[2]);
      const int64_t* tools = std::get_if<int64_t>(&a[3]);
      if (id == nullptr || ordinal == nullptr || state == nullptr || tools == nullptr) {
        return ErrReasoningChain;
      }
      if (*tools != 0) return ErrReasoningChain;
      if (*state != "reserved") {
        if (*state == "completed" || *state == "failed") continue;
        return ErrPendingControl;
      }
      QUORVEL_ASSIGN_OR_RETURN(std::optional<ControlRunSnapshot> own, controlRunOn(s, *id));
      if (own && (own->Record.Binding.InvocationID != r.Binding.InvocationID ||
                  own->Record.Phase != "bound" || own->Record.Revision != 0)) {
        return ErrPendingControl;
      }
      std::optional<std::pair<uint64_t, std::string>> active = cursor.Active();
      if (!active || active->first != static_cast<uint64_t>(*ordinal)) return ErrReasoningChain;
      QUORVEL_RETURN_IF_ERROR(cursor.Finish(ctx, kCancelled, kNoToolsDispatched));
      QUORVEL_ASSIGN_OR_RETURN(std::string fact, kCancelled.JSON());
      QUORVEL_ASSIGN_OR_RETURN(
          int64_t changed, s.Exec(kSettle, {std::string("failed"), fact, reasoningMS(now), *id}));
      if (changed != 1) return ErrReasoningChain;
    }
    if (cursor.Active()) return ErrPendingControl;
    QUORVEL_RETURN_IF_ERROR(cursor.Cancel(ctx));
    if (cursor.JSON() == before) return base::Status();
    return writeReasoningCursorOn(s, r.Binding.RunID, cursor);
  });
}

base::Status Store::SettleRecordedReasoningAttempt(const base::Context& ctx,
                                                   const ControlRunSnapshot& expected,
                                                   base::Time now) {
  return update(ctx, [&](Session& s) -> base::Status {
    QUORVEL_ASSIGN_OR_RETURN(ControlRunSnapshot current, controlRunCurrentOn(s, expected));
    const ControlRunRecord& r = current.Record;
    if (!r.Binding.Reasoning || !notificationTime(now) || now < r.UpdatedAt ||
        !oneOf(r.Phase, {"terminal", "predispatch_cancelled", "settled", "consumed"})) {
      return ErrRunJournal;
    }
    QUORVEL_RETURN_IF_ERROR(controlOwnerOn(s, r, false, now));
    QUORVEL_ASSIGN_OR_RETURN(
        std::vector<Row> state,
        scalarRows(s, "SELECT state FROM reasoning_attempts WHERE attempt_id=?",
                   {r.Binding.InvocationID}));
    if (state.size() != 1 || Text(state[0][0]) == nullptr) return ErrReasoningChain;
    if (oneOf(*Text(state[0][0]), {"reserved", "running"})) {
      QUORVEL_ASSIGN_OR_RETURN(
          std::vector<Row> frames,
          s.Query("SELECT ordinal,kind FROM control_run_frames WHERE invocation_id=? AND kind IN "
                  "('provider.completed','provider.failed','predispatch_cancel_receipt') AND "
                  "source_digest=?",
                  {r.Binding.InvocationID, r.TerminalDigest}, Limits{1, 2, 4096}));
      if (frames.size() != 1 || Text(frames[0][1]) == nullptr) return ErrRunJournal;
      const int64_t* ordinal = std::get_if<int64_t>(&frames[0][0]);
      if (ordinal == nullptr || *ordinal < 1) return ErrRunJournal;
      std::optional<ReasoningFailure> failure;
      std::optional<base::Time> observed;
      if (*Text(frames[0][1]) == "predispatch_cancel_receipt") {
        failure = kCancelled;
        QUORVEL_ASSIGN_OR_RETURN(std::string fact, kCancelled.JSON());
        QUORVEL_RETURN_IF_ERROR(
            reasoningPredispatchDispositionOn(
                s, r, ReasoningControlDisposition{"", "", "", "failed", "", fact})
                .status());
      } else {
        QUORVEL_ASSIGN_OR_RETURN(
            std::optional<corestore::ControlRunFrame> frame,
            controlFrameOn(s, r.Binding.InvocationID, static_cast<uint64_t>(*ordinal)));
        if (!frame) return ErrRunJournal;
        observed = frame->Step.At;
        v1::LegacyExecutionEvent event;
        if (!wire::ManagedLegacyCodec().Unmarshal(frame->Step.Payload, &event).ok()) {
          return ErrRunJournal;
        }
        if (event.has_failed()) {
          const v1::ProviderFailure* provider =
              event.failed().has_failure() && event.failed().failure().has_provider_failure()
                  ? &event.failed().failure().provider_failure()
                  : nullptr;
          auto [kind, scope] = ReasoningProviderFailure(provider);
          failure = ReasoningFailure{kind, scope};
        } else if (!event.has_completed()) {
          return ErrRunJournal;
        }
      }
      QUORVEL_ASSIGN_OR_RETURN(std::optional<corestore::DurableJob> job, durableOn(s, r.JobID));
      if (observed && job && !job->CancellationRequested) {
        base::Result<std::optional<ReasoningChainState>> chain =
            reasoningChainOn(s, r.Binding.RunID);
        if (!chain.ok() || !*chain || r.Binding.Reasoning->Index >= (*chain)->Entries.size()) {
          return ErrReasoningChain;
        }
        QUORVEL_RETURN_IF_ERROR(settleRecordedReasoningProviderOn(
            s, (*chain)->Entries[r.Binding.Reasoning->Index], r.Binding.RunID, failure, *observed));
      }
      QUORVEL_RETURN_IF_ERROR(settleReasoningAttemptOn(s, ctx, r.Binding.InvocationID, failure,
                                                       kNoToolsDispatched, now));
    }
    return reasoningDispositionOn(s, r).status();
  });
}

base::Result<ReasoningControlDisposition> reasoningPredispatchDispositionOn(
    Session& session, const ControlRunRecord& r, const ReasoningControlDisposition& out) {
  QUORVEL_RETURN_IF_ERROR(AtLeast(session, 9));
  if (out.State != "failed" || out.FailureJSON != std::string(kCancelledJSON)) {
    return ErrRunJournal;
  }
  QUORVEL_ASSIGN_OR_RETURN(v1::LegacyExecutionIdentity identity, reasoningAttemptIdentity(r));
  base::Result<std::vector<Row>> rows = session.Query(
      "SELECT ordinal,kind FROM control_run_frames WHERE invocation_id=? AND kind IN "
      "('reserve_receipt','cancel_intent','predispatch_cancel_receipt') ORDER BY ordinal",
      {r.Binding.InvocationID}, Limits{3, 2, 4096});
  if (!rows.ok() || rows->size() != 3) return ErrRunJournal;
  std::optional<v1::AdmissionTicket> ticket;
  std::optional<v1::LegacyExecutionCancelRequest> request;
  std::optional<v1::LegacyExecutionCancelReceipt> receipt;
  for (const Row& row : *rows) {
    const int64_t* ordinal = std::get_if<int64_t>(&row[0]);
    const std::string* kind = Text(row[1]);
    if (ordinal == nullptr || *ordinal < 1 || kind == nullptr) return ErrRunJournal;
    QUORVEL_ASSIGN_OR_RETURN(
        std::optional<corestore::ControlRunFrame> frame,
        controlFrameOn(session, r.Binding.InvocationID, static_cast<uint64_t>(*ordinal)));
    if (!frame) return ErrRunJournal;
    const std::string& payload = frame->Step.Payload;
    wire::ManagedLegacyCodec codec;
    if (*kind == "reserve_receipt") {
      ticket.emplace();
      if (!codec.Unmarshal(payload, &*ticket).ok()) return ErrRunJournal;
    } else if (*kind == "cancel_intent") {
      request.emplace();
      if (!codec.Unmarshal(payload, &*request).ok()) return ErrRunJournal;
    } else {
      receipt.emplace();
      if (!codec.Unmarshal(payload, &*receipt).ok()) return ErrRunJournal;
    }
  }
  if (!ticket || !request || !receipt || receipt->has_prepared() || !receipt->accepted() ||
      !receipt->confirmed() || !MessageDifferencer::Equals(receipt->identity(), identity) ||
      !MessageDifferencer::Equals(receipt->admission_ticket(), *ticket)) {
    return ErrRunJournal;
  }
  QUORVEL_ASSIGN_OR_RETURN(std::string binding, domain::LegacyAdmissionBinding(&identity));
  std::optional<std::string> raw = HexBytes(binding);
  if (!raw || *raw != ticket->binding_digest() || request->has_operation() ||
      !request->has_invocation() ||
      !MessageDifferencer::Equals(request->invocation().identity(), identity)) {
    return ErrRunJournal;
  }
  std::optional<std::string_view> reason;
  if (request->has_reason()) reason = request->reason();
  base::Result<std::string> digest =
      domain::PredispatchDispositionDigest(&*ticket, &identity, reason);
  if (!digest.ok() || !receipt->has_predispatch_disposition_digest() ||
      receipt->predispatch_disposition_digest() != *digest || r.TerminalDigest != *digest) {
    return ErrRunJournal;
  }
  return out;
}

base::Status validateReasoningAbandonedOn(Session& session, const ControlRunRecord& r) {
  if (!r.Binding.Reasoning || r.Phase != "abandoned" || r.Revision != 1) return ErrRunJournal;
  QUORVEL_RETURN_IF_ERROR(reasoningControlBindingOn(session, r.Binding, false, base::Time{}));
  QUORVEL_ASSIGN_OR_RETURN(
      std::vector<Row> rows,
      scalarRows(session, "SELECT state,failure_json FROM reasoning_attempts WHERE attempt_id=?",
                 {r.Binding.InvocationID}));
  if (rows.size() != 1 || Text(rows[0][0]) == nullptr || *Text(rows[0][0]) != "failed" ||
      Text(rows[0][1]) == nullptr || *Text(rows[0][1]) != kCancelledJSON) {
    return ErrRunJournal;
  }
  const bool direct = r.Binding.Reasoning->Direct.has_value();
  base::Result<std::optional<corestore::ControlRunFrame>> frame =
      controlFrameOn(session, r.Binding.InvocationID, 1);
  if (!frame.ok() || !*frame ||
      (*frame)->Step.Kind != (direct ? "reasoning.direct_abandoned" : "abandon_unreserved")) {
    return ErrRunJournal;
  }
  if (direct) {
    base::Result<std::string> binding = journalJSON(r.Binding);
    if (!binding.ok() || *binding != (*frame)->Step.Payload ||
        (*frame)->Step.SourceDigest != r.Binding.RequestDigest) {
      return ErrRunJournal;
    }
  }
  return requestedReasoningCancellationOn(session, r);
}

base::Status validateReasoningCancellationOn(Session& session, const ControlRunRecord& r) {
  QUORVEL_RETURN_IF_ERROR(AtLeast(session, 9));
  QUORVEL_RETURN_IF_ERROR(requestedReasoningCancellationOn(session, r));
  QUORVEL_ASSIGN_OR_RETURN(std::optional<ReasoningChainState> chain,
                           reasoningChainOn(session, r.Binding.RunID));
  if (!chain || !chain->Cursor.Terminal() || chain->Cursor.Active()) return ErrPendingControl;
  QUORVEL_ASSIGN_OR_RETURN(
      std::vector<Row> attempts,
      session.Query(
          "SELECT attempt_id,state,tools_dispatched FROM reasoning_attempts WHERE run_id=?",
          {r.Binding.RunID}, Limits{6, 3, 8192}));
  for (const Row& a : attempts) {
    const std::string* id = Text(a[0]);
    const std::string* state = Text(a[1]);
    const int64_t* tools = std::get_if<int64_t>(&a[2]);
    if (id == nullptr || state == nullptr || tools == nullptr ||
        !oneOf(*state, {"completed", "failed"}) || *tools != 0) {
      return ErrPendingControl;
    }
    QUORVEL_ASSIGN_OR_RETURN(std::optional<ControlRunSnapshot> own, controlRunOn(session, *id));
    if (!own) continue;
    if (own->Record.Phase == "abandoned") {
      QUORVEL_RETURN_IF_ERROR(validateReasoningAbandonedOn(session, own->Record));
    } else if (own->Record.Phase == "consumed") {
      QUORVEL_RETURN_IF_ERROR(validateReasoningDispositionOn(session, own->Record));
    } else {
      return ErrPendingControl;
    }
  }
  return base::Status();
}

}  // namespace quorvel::corestore
