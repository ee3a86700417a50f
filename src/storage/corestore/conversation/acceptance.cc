#include "storage/corestore/catalogs.h"
#include "storage/corestore/chat/run_surface.h"
#include "storage/corestore/configuration_revisions.h"
#include "storage/corestore/controls/continuation_guards.h"
#include "storage/corestore/conversation/lineage.h"
#include "storage/corestore/conversation/turns.h"
#include "storage/corestore/errors.h"
#include "storage/corestore/identifiers.h"
#include "storage/corestore/internal/statements.h"
#include "storage/corestore/store.h"
#include "storage/corestore/timestamps.h"

namespace quorvel::corestore {
namespace {

constexpr std::string_view kAcceptFn = "accept_conversation_event_operation_with_context_inner";
constexpr uint64_t kMaxSourceRevision = 9223372036854775807ULL;

const std::string* Text(const Value& v) { return std::get_if<std::string>(&v); }

// The event, its stored forms and its message row as computed before a transaction.
struct PreparedEvent {
  conversationEventForms forms;
  MessageEnvelope projection;
  encodedMessage encoded;
};

base::Result<PreparedEvent> Prepare(const ConversationTextEvent& event) {
  PreparedEvent p;
  QUORVEL_ASSIGN_OR_RETURN(p.forms, conversationEventFormsOf(event));
  p.projection = event.projection();
  QUORVEL_ASSIGN_OR_RETURN(p.encoded, encodeMessage(p.projection));
  return p;
}

// The stored event of the same identity, refused when its digest differs; empty when the
// event is new.
base::Result<std::string> StoredIdentityOn(Session& session, const ConversationTextEvent& event,
                                           const PreparedEvent& p) {
  QUORVEL_ASSIGN_OR_RETURN(auto stored, textEventIdentityOn(session, event));
  if (!stored.first.empty() && stored.second != p.forms.digest) return ErrConversationEvent;
  return std::move(stored.first);
}

base::Result<bool> MessageRowOn(Session& session, const PreparedEvent& p, std::string_view source,
                                bool eligible) {
  QUORVEL_ASSIGN_OR_RETURN(bool inserted, insertMessageOn(session, "ingest_message_on",
                                                          p.projection, source, eligible,
                                                          p.encoded));
  if (!inserted) QUORVEL_RETURN_IF_ERROR(enrichMessageOn(session, p.projection, p.encoded));
  return inserted;
}

base::Result<ConversationEventWrite> IngestPreparedOn(Session& session,
                                                      const ConversationTextEvent& event,
                                                      const PreparedEvent& p,
                                                      std::string_view source, bool eligible,
                                                      base::Time now) {
  ConversationEventWrite write;
  QUORVEL_ASSIGN_OR_RETURN(std::string stored, StoredIdentityOn(session, event, p));
  QUORVEL_ASSIGN_OR_RETURN(write.MessageProjectionInserted,
                           MessageRowOn(session, p, source, eligible));
  if (stored.empty()) {
    QUORVEL_RETURN_IF_ERROR(insertTextEventOn(session, event, p.forms, now));
    write.EventInserted = true;
    write.EventID = event.id;
  } else {
    write.EventID = std::move(stored);
  }
  return write;
}

bool ValidPrincipal(const OperationAcceptance& a) {
  return lowerUUID(a.ID) && a.SourceRevision <= kMaxSourceRevision &&
         storedDocument(a.PrincipalJSON);
}

// The refusals before the transaction; every one is `ErrData`.
base::Status CheckRequest(const conversationTurnRequest& r) {
  if (r.batches.size() > 1) return ErrData;
  if (r.event == nullptr || !r.event->prepared || r.acceptance == nullptr ||
      r.expected == nullptr) {
    return ErrData;
  }
  const OperationAcceptance& a = *r.acceptance;
  const std::string& kind = a.Kind;
  if (kind != "agent_turn" && kind != "agent_steer" && kind != "transcription") return ErrData;
  if (r.liveTarget.has_value() != (kind == "agent_steer")) return ErrData;
  if (r.target && r.liveTarget) return ErrData;
  const bool batch = !r.batches.empty();
  if (!a.AgentID || (!a.ConfigRevision && !batch) ||
      (a.ConfigRevision && *a.ConfigRevision != r.expected->ID) || !ValidPrincipal(a)) {
    return ErrData;
  }
  if (r.job == nullptr) return ErrData;
  const std::string& job_kind = r.job->Kind;
  if (!batch && job_kind != kind && !(kind == "transcription" && job_kind == "transcribe")) {
    return ErrData;
  }
  if (batch && (job_kind != "conversation_continuation" || kind != "agent_turn" || r.target ||
                r.liveTarget || r.source != "conversation_continuation" || r.eligible)) {
    return ErrData;
  }
  if (kind == "transcription" && (r.source != "live" || r.target || r.liveTarget || batch)) {
    return ErrData;
  }
  QUORVEL_RETURN_IF_ERROR(r.job->validate());
  if (!(batch && r.frozenContext.empty())) {
    QUORVEL_RETURN_IF_ERROR(validateFrozenContext(r.frozenContext));
  }
  if (!validStoreTime(r.now)) return ErrData;
  return base::Status();
}

// The running agent run a steering message targets, and its running operation.
base::Status CheckLiveTargetOn(Session& session, const conversationTurnRequest& r) {
  static const std::string kRun = jobSQL(kAcceptFn, "SELECT state,account_id");
  QUORVEL_ASSIGN_OR_RETURN(std::vector<Row> rows,
                           session.Query(kRun, {*r.liveTarget}, Limits{1, 5, 4096}));
  const MessageEnvelope& m = r.event->message;
  if (rows.size() != 1) return ErrLiveInput;
  const Row& run = rows[0];
  const std::string* state = Text(run[0]);
  const std::string* account = Text(run[1]);
  const std::string* chat = Text(run[2]);
  const std::string* agent = Text(run[3]);
  const std::string* operation_id = Text(run[4]);
  if (state == nullptr || *state != "running" || account == nullptr || *account != m.AccountID ||
      chat == nullptr || *chat != m.ChatID || agent == nullptr ||
      *agent != r.acceptance->AgentID || operation_id == nullptr) {
    return ErrLiveInput;
  }
  base::Result<std::optional<AcceptedOperation>> op = operationOn(session, *operation_id);
  if (!op.ok() || !*op || (*op)->State != "running" || (*op)->CancellationRequested ||
      (*op)->ResultJSON || (*op)->ConfigRevision != r.expected->ID) {
    return ErrLiveInput;
  }
  return base::Status();
}

base::Result<bool> OperationExistsOn(Session& session, const conversationTurnRequest& r) {
  static const std::string kExists = jobSQL(kAcceptFn, "SELECT EXISTS");
  const MessageEnvelope& m = r.event->message;
  QUORVEL_ASSIGN_OR_RETURN(
      std::vector<Row> rows,
      scalarRows(session, kExists, {m.AccountID, m.ChatID, m.TransportID, r.acceptance->Kind}));
  if (rows.size() != 1 || std::get_if<int64_t>(&rows[0][0]) == nullptr) return ErrData;
  return *std::get_if<int64_t>(&rows[0][0]) != 0;
}

}  // namespace

base::Result<ConversationEventWrite> ingestConversationTextOn(Session& session,
                                                              const ConversationTextEvent& event,
                                                              std::string_view source,
                                                              bool eligible, base::Time now) {
  if (!event.prepared) return ErrConversationEvent;
  // Sentinel admission is not available in this build; a message meant for it is refused
  // rather than stored without it.
  if (event.sentinel) return ErrPendingControl;
  QUORVEL_ASSIGN_OR_RETURN(PreparedEvent p, Prepare(event));
  return IngestPreparedOn(session, event, p, source, eligible, now);
}

base::Status insertAcceptedOperationOn(Session& session, std::string_view fn,
                                       const OperationAcceptance& a, const MessageEnvelope& m,
                                       laneSlot lane, std::string_view job_id,
                                       const std::optional<std::string>& frozen, base::Time now) {
  const std::string sql = jobSQL(fn, "INSERT INTO accepted_operations");
  const std::string at = stamp(now);
  return session
      .Exec(sql, {a.ID, a.Kind, m.AccountID, m.ChatID, nullable(a.AgentID), m.TransportID,
                  static_cast<int64_t>(a.SourceRevision), static_cast<int64_t>(lane.Sequence),
                  static_cast<int64_t>(lane.Generation), a.PrincipalJSON, a.AuthorityFingerprint,
                  a.ConfigRevision ? Value(*a.ConfigRevision) : Value(), std::string(job_id), at,
                  at, nullable(frozen)})
      .status();
}

// ---- Store operations ----

base::Result<ConversationEventWrite> Store::IngestConversationText(
    const base::Context& ctx, const ConversationTextEvent& event, std::string_view source,
    bool eligible, base::Time now) {
  if (!event.prepared || !validStoreTime(now)) return ErrConversationEvent;
  if (event.sentinel) return ErrPendingControl;
  QUORVEL_ASSIGN_OR_RETURN(PreparedEvent p, Prepare(event));
  ConversationEventWrite write;
  QUORVEL_RETURN_IF_ERROR(update(ctx, [&](Session& s) -> base::Status {
    QUORVEL_ASSIGN_OR_RETURN(write, IngestPreparedOn(s, event, p, source, eligible, now));
    return base::Status();
  }));
  return write;
}

base::Result<ConversationTurnAcceptance> Store::AcceptConversationTextTurn(
    const base::Context& ctx, const ConversationTextEvent& event, std::string_view source,
    bool eligible, const OperationAcceptance& acceptance, const corestore::DurableJob& job,
    std::string_view frozen_context, const Configuration& expected, base::Time now) {
  return acceptConversationTextTurn(ctx, event, source, eligible, acceptance, job, frozen_context,
                                    expected, std::nullopt, std::nullopt, now, {});
}

base::Result<ConversationTurnAcceptance> Store::AcceptConversationTextCorrection(
    const base::Context& ctx, const ConversationTextEvent& event, std::string_view source,
    bool eligible, const OperationAcceptance& acceptance, const corestore::DurableJob& job,
    std::string_view frozen_context, const Configuration& expected, std::string_view target,
    base::Time now) {
  if (!nonNilSurfaceID(target)) return ErrPausedRunChanged;
  return acceptConversationTextTurn(ctx, event, source, eligible, acceptance, job, frozen_context,
                                    expected, std::string(target), std::nullopt, now, {});
}

base::Result<ConversationTurnAcceptance> Store::AcceptConversationTextImplicitCorrection(
    const base::Context& ctx, const ConversationTextEvent& event, std::string_view source,
    bool eligible, const OperationAcceptance& acceptance, const corestore::DurableJob& job,
    std::string_view frozen_context, const Configuration& expected, base::Time now) {
  return acceptConversationTextTurn(ctx, event, source, eligible, acceptance, job, frozen_context,
                                    expected, std::string(), std::nullopt, now, {});
}

base::Result<ConversationTurnAcceptance> Store::AcceptConversationTextSteer(
    const base::Context& ctx, const ConversationTextEvent& event, std::string_view source,
    bool eligible, const OperationAcceptance& acceptance, const corestore::DurableJob& job,
    std::string_view frozen_context, const Configuration& expected, std::string_view target_run,
    base::Time now) {
  if (!nonNilSurfaceID(target_run)) return ErrLiveInput;
  return acceptConversationTextTurn(ctx, event, source, eligible, acceptance, job, frozen_context,
                                    expected, std::nullopt, std::string(target_run), now, {});
}

base::Result<ConversationTurnAcceptance> Store::acceptConversationTextTurn(
    const base::Context& ctx, const ConversationTextEvent& event, std::string_view source,
    bool eligible, const OperationAcceptance& acceptance, const corestore::DurableJob& job,
    std::string_view frozen_context, const Configuration& expected,
    const std::optional<std::string>& target, const std::optional<std::string>& live_target,
    base::Time now, const std::vector<ContinuationBatch>& batches) {
  conversationTurnRequest r;
  r.event = &event;
  r.source = std::string(source);
  r.eligible = eligible;
  r.acceptance = &acceptance;
  r.job = &job;
  r.frozenContext = std::string(frozen_context);
  r.expected = &expected;
  r.target = target;
  r.liveTarget = live_target;
  r.now = now;
  r.batches = batches;
  return acceptConversationTextTurnGuarded(ctx, r);
}

base::Result<ConversationTurnAcceptance> Store::acceptConversationTextTurnGuarded(
    const base::Context& ctx, const conversationTurnRequest& r) {
  QUORVEL_RETURN_IF_ERROR(CheckRequest(r));
  // Continuation admission and sentinel admission are not available in this build; both are
  // refused before anything is written.
  if (!r.batches.empty() || r.event->sentinel) return ErrPendingControl;
  const ConversationTextEvent& event = *r.event;
  QUORVEL_ASSIGN_OR_RETURN(PreparedEvent p, Prepare(event));
  const MessageEnvelope& m = p.projection;

  ConversationTurnAcceptance result;
  QUORVEL_RETURN_IF_ERROR(update(ctx, [&](Session& s) -> base::Status {
    result = ConversationTurnAcceptance();
    // The transaction works on copies: a correction rewrites the principal and the job's
    // availability.
    OperationAcceptance acceptance = *r.acceptance;
    corestore::DurableJob job = *r.job;

    QUORVEL_ASSIGN_OR_RETURN(std::optional<Configuration> active, configurationOn(s));
    if (!active || *active != *r.expected) return ErrConfigurationConflict;
    if (r.guard) QUORVEL_RETURN_IF_ERROR(r.guard(s));
    if (r.liveTarget) QUORVEL_RETURN_IF_ERROR(CheckLiveTargetOn(s, r));
    QUORVEL_RETURN_IF_ERROR(ensureContinuationActiveOn(s, m.AccountID, m.ChatID,
                                                       acceptance.AgentID,
                                                       acceptance.PrincipalJSON));

    QUORVEL_ASSIGN_OR_RETURN(std::string stored, StoredIdentityOn(s, event, p));
    if (stored.empty()) {
      QUORVEL_RETURN_IF_ERROR(insertTextEventOn(s, event, p.forms, r.now));
      result.Write.EventInserted = true;
      result.Write.EventID = event.id;
    } else {
      result.Write.EventID = std::move(stored);
    }
    QUORVEL_ASSIGN_OR_RETURN(result.Write.MessageProjectionInserted,
                             MessageRowOn(s, p, r.source, r.eligible));

    // One operation of a kind per message: a re-delivery ends here.
    QUORVEL_ASSIGN_OR_RETURN(bool exists, OperationExistsOn(s, r));
    if (exists) return base::Status();

    QUORVEL_ASSIGN_OR_RETURN(laneSlot lane,
                             allocateLaneOn(s, kAcceptFn, m.AccountID, m.ChatID, r.now));
    if (r.target) {
      base::Status replaced =
          replacePausedOn(s, m, &acceptance, &job, lane.Generation, *r.target, r.now);
      // An implicit correction with nothing to correct is an ordinary turn.
      if (!replaced.ok() && !(r.target->empty() && replaced.Is(errPausedIneligible))) {
        return replaced;
      }
    }
    base::Result<JobOrigin> own = decodeJobOrigin(job.OriginJSON);
    if (!own.ok()) return std::move(own).error();
    JobOrigin origin;
    origin.AgentID = acceptance.AgentID;
    origin.RunID = own->RunID;
    origin.AccountID = m.AccountID;
    origin.ChatID = m.ChatID;
    origin.OperationID = acceptance.ID;
    origin.OwnsOperation = true;
    origin.LaneSequence = lane.Sequence;
    origin.Generation = lane.Generation;
    std::optional<std::string> origin_json = origin.SourceJSON();
    if (!origin_json) return ErrData;
    static const std::string kJob = jobSQL(kAcceptFn, "INSERT INTO jobs");
    QUORVEL_RETURN_IF_ERROR(insertDurableOn(s, kJob, job, *origin_json).status());
    QUORVEL_RETURN_IF_ERROR(insertAcceptedOperationOn(s, kAcceptFn, acceptance, m, lane, job.ID,
                                                      r.frozenContext, r.now));
    QUORVEL_ASSIGN_OR_RETURN(result.Operation, operationOn(s, acceptance.ID));
    if (!result.Operation) return ErrData;
    // A local chat shows the new turn as submitted and queued.
    if (acceptance.Kind == "agent_turn" && r.source != "conversation_continuation") {
      QUORVEL_RETURN_IF_ERROR(submittedSurfaceOn(s, &*result.Operation, r.now));
    }
    return base::Status();
  }));
  if (result.Operation) notifyJobs();
  return result;
}

}  // namespace quorvel::corestore
