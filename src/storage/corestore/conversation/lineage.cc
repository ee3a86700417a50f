#include "storage/corestore/conversation/lineage.h"

#include <algorithm>
#include <map>
#include <set>

#include "base/text.h"
#include "storage/corestore/catalogs.h"
#include "storage/corestore/chat/surface_contract.h"
#include "storage/corestore/errors.h"
#include "storage/corestore/internal/statements.h"
#include "storage/corestore/store.h"
#include "storage/corestore/timestamps.h"

namespace quorvel::corestore {
namespace {

constexpr size_t kMaxLineage = 64;

using Principal = std::map<std::string, StoredValue, std::less<>>;

// The one safe reason each failure code carries.
const std::map<std::string, std::string, std::less<>>& SafeReasons() {
  static const auto* kReasons = new std::map<std::string, std::string, std::less<>>{
      {"event_stream_lost", "The reasoning connection lost progress events."},
      {"provider_unavailable", "The reasoning provider is temporarily unavailable."},
      {"provider_rejected", "The reasoning provider rejected this request."},
      {"provider_response_invalid", "The reasoning provider returned an invalid response format."},
      {"authentication_required", "The reasoning provider requires authentication."},
      {"input_invalid", "The request could not be prepared from its inputs."},
      {"store_unavailable", "The request state could not be saved."},
      {"run_state_conflict", "The request no longer owns the current execution state."},
      {"runtime_unavailable", "The reasoning runtime is unavailable."},
      {"deadline_exceeded", "The reasoning time limit was reached."},
      {"cancelled", "The request was cancelled."},
      {"unknown", "The request stopped without a confirmed cause."},
  };
  return *kReasons;
}

const std::string* Text(const Value& v) { return std::get_if<std::string>(&v); }
const int64_t* Integer(const Value& v) { return std::get_if<int64_t>(&v); }

const StoredValue* Member(const Principal& p, std::string_view key) {
  auto it = p.find(key);
  return it == p.end() ? nullptr : &it->second;
}

bool Finished(const AcceptedOperation& op) {
  return op.CancellationRequested || op.State == "cancelled" || op.State == "cancelling" ||
         op.State == "superseded";
}

bool HasPredecessor(const AcceptedOperation& op) {
  std::optional<Principal> p = principalObject(op);
  return p && Member(*p, "retry_predecessor_operation_id") != nullptr;
}

// The new message may correct a paused turn at all.
bool Qualifies(const MessageEnvelope& message, const OperationAcceptance& acceptance,
               const DurableJob& job, const std::optional<Principal>& principal) {
  if (!principal || acceptance.Kind != "agent_turn" || job.Kind != "agent_turn") return false;
  if (message.FromMe || message.Media || !message.Text ||
      base::TrimSpace(*message.Text).empty()) {
    return false;
  }
  const StoredValue* origin = Member(*principal, "origin");
  if (origin == nullptr || origin->kind != StoredValue::Kind::kString ||
      (origin->text != "interactive" && origin->text != "local_interactive")) {
    return false;
  }
  const StoredValue* chain = Member(*principal, "delegation_chain");
  return chain != nullptr && chain->kind == StoredValue::Kind::kArray && chain->items.empty();
}

// The candidate's own attempts show that it paused for an automatic retry.
base::Result<bool> PausedForRetry(Session& session, const AcceptedOperation& candidate,
                                  int64_t attempts) {
  if (HasPredecessor(candidate) && attempts == 0) return true;
  if (attempts < 1) return false;
  static const std::string kRun = jobStatements("replace_paused_on", 5)[2];
  QUORVEL_ASSIGN_OR_RETURN(std::vector<Row> runs,
                           session.Query(kRun, {candidate.ID}, Limits{1, 2, 1048576}));
  if (runs.empty()) return false;
  const std::string* state = Text(runs[0][0]);
  const std::string* failure = Text(runs[0][1]);
  if (state == nullptr || (*state != "failed" && *state != "interrupted")) return false;
  return failure != nullptr && automaticFailure(*failure);
}

// `principal` with "request_root_operation_id" and "retry_predecessor_operation_id" set, as
// canonical stored JSON.
base::Result<std::string> WithLineage(std::string_view principal, const std::string& root,
                                      const std::string& predecessor) {
  auto members = rawObjectMembers(principal);
  if (!members) return ErrData;
  std::map<std::string, std::string> merged;
  for (const auto& [name, raw] : *members) merged[name] = std::string(raw);
  for (auto [name, id] : {std::pair<const char*, const std::string*>{"request_root_operation_id",
                                                                     &root},
                          {"retry_predecessor_operation_id", &predecessor}}) {
    std::string quoted;
    if (!sourceString(*id, &quoted)) return ErrData;
    merged[name] = std::move(quoted);
  }
  std::string out = "{";
  for (const auto& [name, raw] : merged) {
    if (out.size() > 1) out.push_back(',');
    if (!sourceString(name, &out)) return ErrData;
    out.push_back(':');
    out.append(raw);
  }
  out.push_back('}');
  std::optional<std::string> canonical = CanonicalStoredJSON(out);
  if (!canonical) return ErrData;
  return std::move(*canonical);
}

}  // namespace

bool automaticFailure(std::string_view failure_json) {
  base::Result<std::string> normal = dtoNormalize(failure_json, "run_failure");
  if (!normal.ok()) return false;
  const auto record = dtoMap(*normal);
  auto member = [&](std::string_view name) -> std::string {
    auto it = record.find(name);
    return it == record.end() ? std::string() : it->second;
  };
  auto reason = SafeReasons().find(dtoText(member("code")));
  return member("schema_version") == "1" && reason != SafeReasons().end() &&
         dtoText(member("safe_reason")) == reason->second &&
         dtoText(member("retry_disposition")) == "automatic" &&
         dtoText(member("effect_status")) == "none";
}

base::Status replacePausedOn(Session& session, const MessageEnvelope& message,
                             OperationAcceptance* acceptance, DurableJob* job,
                             uint64_t generation, std::string_view target, base::Time now) {
  static const std::vector<std::string> kSQL = jobStatements("replace_paused_on", 5);
  std::optional<Principal> principal;
  if (auto decoded = decodeApprovalObject(acceptance->PrincipalJSON); decoded.ok()) {
    principal = std::move(decoded).value();
  }
  if (!Qualifies(message, *acceptance, *job, principal)) return errPausedIneligible;

  QUORVEL_ASSIGN_OR_RETURN(
      std::vector<Row> rows,
      session.Query(kSQL[0],
                    {message.AccountID, message.ChatID, nullable(acceptance->AgentID),
                     static_cast<int64_t>(generation)},
                    Limits{1, 4, 8192}));
  if (rows.empty()) return errPausedIneligible;
  const Row& row = rows[0];
  const std::string* job_state = Text(row[1]);
  if (job_state == nullptr || *job_state != "queued") return errPausedIneligible;
  const std::string* candidate_id = Text(row[0]);
  if (candidate_id == nullptr) return ErrData;
  if (!target.empty() && *candidate_id != target) return errPausedIneligible;

  QUORVEL_ASSIGN_OR_RETURN(std::optional<AcceptedOperation> candidate,
                           operationOn(session, *candidate_id));
  if (!candidate || candidate->State != "queued" || candidate->CancellationRequested ||
      candidate->ResultJSON) {
    return errPausedIneligible;
  }
  // The new turn acts for the same person under the same authority as the paused one.
  AcceptedOperation incoming = *candidate;
  incoming.PrincipalJSON = acceptance->PrincipalJSON;
  if (!sameOperationAuthority(incoming, *candidate)) return errPausedIneligible;

  QUORVEL_ASSIGN_OR_RETURN(std::vector<Row> jobs,
                           scalarRows(session, kSQL[1], {candidate->JobID.value_or("")}));
  if (jobs.size() != 1 || Integer(jobs[0][0]) == nullptr || *Integer(jobs[0][0]) != 1) {
    return errPausedIneligible;
  }
  QUORVEL_ASSIGN_OR_RETURN(AcceptedOperation root, continuationRootOn(session, candidate->ID));
  QUORVEL_ASSIGN_OR_RETURN(std::vector<AcceptedOperation> turns,
                           requestTurnsOn(session, candidate->ID));
  if (Finished(root)) return errPausedIneligible;
  if (turns.size() >= kMaxLineage) return ErrData;

  const int64_t* attempts = Integer(row[2]);
  if (attempts == nullptr) return ErrData;
  QUORVEL_ASSIGN_OR_RETURN(bool paused, PausedForRetry(session, *candidate, *attempts));
  if (!paused) return errPausedIneligible;
  const std::string* available_text = Text(row[3]);
  std::optional<base::Time> paused_at =
      available_text != nullptr ? parseStoredTime(*available_text) : std::nullopt;
  if (!paused_at) return ErrData;

  const std::string at = stamp(now);
  QUORVEL_ASSIGN_OR_RETURN(int64_t closed_job, session.Exec(kSQL[3], {at, *candidate->JobID}));
  if (closed_job != 1) return ErrPausedRunChanged;
  QUORVEL_ASSIGN_OR_RETURN(int64_t closed_op, session.Exec(kSQL[4], {at, candidate->ID}));
  if (closed_op != 1) return ErrPausedRunChanged;

  QUORVEL_ASSIGN_OR_RETURN(acceptance->PrincipalJSON,
                           WithLineage(acceptance->PrincipalJSON, root.ID, candidate->ID));
  std::optional<base::Time> available = parseStoredTime(job->AvailableAt);
  if (!available) return ErrData;
  if (*paused_at > *available) job->AvailableAt = stamp(*paused_at);
  return base::Status();
}

base::Result<std::vector<AcceptedOperation>> retryCorrectionSourcesOn(Session& session,
                                                                      std::string_view id) {
  base::Result<std::optional<AcceptedOperation>> read = operationOn(session, id);
  if (!read.ok() || !*read) return ErrData;
  const AcceptedOperation x = std::move(**read);
  if (!HasPredecessor(x)) return std::vector<AcceptedOperation>();
  QUORVEL_ASSIGN_OR_RETURN(AcceptedOperation root, continuationRootOn(session, x.ID));
  QUORVEL_ASSIGN_OR_RETURN(std::vector<AcceptedOperation> turns, requestTurnsOn(session, x.ID));
  std::set<std::string> request;
  for (const AcceptedOperation& turn : turns) request.insert(turn.ID);

  static const std::string kGeneration = jobSQL("conversation_generation", "SELECT");
  QUORVEL_ASSIGN_OR_RETURN(std::vector<Row> lane,
                           scalarRows(session, kGeneration, {x.AccountID, x.ChatID}));
  if (Finished(root) || Finished(x) || lane.size() != 1 || Integer(lane[0][0]) == nullptr ||
      *Integer(lane[0][0]) != static_cast<int64_t>(x.Generation)) {
    return ErrPausedRunChanged;
  }

  std::vector<AcceptedOperation> lineage;
  AcceptedOperation current = x;
  for (;;) {
    std::optional<Principal> principal = principalObject(current);
    const StoredValue* link =
        principal ? Member(*principal, "retry_predecessor_operation_id") : nullptr;
    if (link == nullptr) break;
    if (link->kind != StoredValue::Kind::kString || !lowerUUID(link->text)) return ErrData;
    QUORVEL_ASSIGN_OR_RETURN(std::optional<AcceptedOperation> p, operationOn(session, link->text));
    if (!p || lineage.size() >= kMaxLineage || p->LaneSequence >= current.LaneSequence ||
        p->CancellationRequested || p->State != "failed" || !sameOperationAuthority(x, *p) ||
        request.count(p->ID) == 0) {
      return ErrData;
    }
    lineage.push_back(*p);
    current = std::move(*p);
  }
  std::reverse(lineage.begin(), lineage.end());
  return lineage;
}

base::Result<retryCorrectionEvent> retryCorrectionEventOn(Session& session,
                                                          const AcceptedOperation& p) {
  if (!p.SourceTransportID) return ErrData;
  std::string transport = "local_tui";
  if (p.AccountID != "local") {
    std::optional<Principal> principal = principalObject(p);
    const StoredValue* channel = principal ? Member(*principal, "channel") : nullptr;
    if (channel == nullptr || channel->kind != StoredValue::Kind::kString ||
        (channel->text != "whatsapp" && channel->text != "telegram")) {
      return ErrData;
    }
    transport = channel->text;
  }
  static const std::string kByProvider = conversationSQL(
      "conversation_event_identity_on",
      "SELECT event_id,event_digest FROM conversation_events WHERE account_id");
  QUORVEL_ASSIGN_OR_RETURN(
      std::vector<Row> rows,
      session.Query(kByProvider, {p.AccountID, p.ChatID, transport, *p.SourceTransportID},
                    Limits{1, 2, 4096}));
  if (rows.empty()) return ErrConversationEvent;
  const std::string* event_id = Text(rows[0][0]);
  if (event_id == nullptr) return ErrConversationEvent;
  contextEventFacts facts;
  QUORVEL_ASSIGN_OR_RETURN(
      ChatTranscriptItem item,
      canonicalTranscriptVersionOn(session, *event_id, p.AccountID, p.ChatID, std::nullopt,
                                   &facts));
  // An edited message is still the person's request, in its edited form; a revoked, deleted
  // or expired one is not.
  if (facts.Lifecycle != "visible" && facts.Lifecycle != "edited") return ErrConversationEvent;
  return retryCorrectionEvent{item.EventID, facts.ContentDigest, std::move(item)};
}

base::Result<RetryCorrectionSource> retryCorrectionSourceOn(Session& session,
                                                            const AcceptedOperation& p) {
  if (!p.SourceTransportID || !p.JobID) return ErrData;
  QUORVEL_ASSIGN_OR_RETURN(retryCorrectionEvent event, retryCorrectionEventOn(session, p));
  QUORVEL_ASSIGN_OR_RETURN(std::optional<DurableJob> job, durableOn(session, *p.JobID));
  if (!job) return ErrData;
  // The material of a continuation turn is rebuilt by continuation execution, which this
  // build does not have.
  if (job->Kind == "conversation_continuation") return ErrPendingControl;
  if (job->Kind != "agent_turn") return ErrData;
  base::Result<MessageEnvelope> message = DecodeMessageEnvelope(job->PayloadJSON);
  if (!message.ok() || message->AccountID != p.AccountID || message->ChatID != p.ChatID ||
      message->TransportID != *p.SourceTransportID ||
      (message->Media && (!message->Media->Locator || !message->Media->MIMEType))) {
    return ErrData;
  }
  message->Text = event.Item.Text;
  RetryCorrectionSource source;
  source.Input = RetryCorrectionInput{p.ID,          *p.JobID,        *p.SourceTransportID,
                                      event.EventID, event.ContentDigest, event.Item.Text,
                                      false};
  source.Operation = p;
  source.Message = std::move(message).value();
  return source;
}

base::Status conversationTurnLineageOn(Session& session, std::string_view id) {
  base::Result<std::optional<AcceptedOperation>> read = operationOn(session, id);
  if (!read.ok() || !*read) return ErrRunJournal;
  const AcceptedOperation x = std::move(**read);
  if (x.JobID) {
    QUORVEL_ASSIGN_OR_RETURN(std::optional<DurableJob> job, durableOn(session, *x.JobID));
    // A continuation turn is sound when its execution material still builds, which
    // continuation execution decides; this build does not have it.
    if (job && job->Kind == "conversation_continuation") return ErrPendingControl;
  }
  QUORVEL_ASSIGN_OR_RETURN(AcceptedOperation root, continuationRootOn(session, x.ID));
  if (root.ID == x.ID) return base::Status();
  QUORVEL_ASSIGN_OR_RETURN(std::vector<AcceptedOperation> lineage,
                           retryCorrectionSourcesOn(session, x.ID));
  if (lineage.empty()) return ErrRunJournal;
  const AcceptedOperation& oldest = lineage.front();
  if (oldest.ID == root.ID) return base::Status();
  if (!oldest.JobID) return ErrRunJournal;
  QUORVEL_RETURN_IF_ERROR(durableOn(session, *oldest.JobID).status());
  // The chain begins at a continuation turn, sound only while its execution material still
  // builds.
  return ErrPendingControl;
}

// ---- Store operations ----

base::Result<std::vector<RetryCorrectionSource>> Store::RetryCorrectionInputs(
    const base::Context& ctx, std::string_view id) {
  std::vector<RetryCorrectionSource> sources;
  QUORVEL_RETURN_IF_ERROR(view(ctx, [&](Session& s) -> base::Status {
    sources.clear();
    QUORVEL_ASSIGN_OR_RETURN(std::vector<corestore::AcceptedOperation> lineage,
                             retryCorrectionSourcesOn(s, id));
    if (lineage.empty()) return base::Status();
    // The request's own first message must still be there to be corrected.
    QUORVEL_ASSIGN_OR_RETURN(corestore::AcceptedOperation root, continuationRootOn(s, id));
    QUORVEL_RETURN_IF_ERROR(retryCorrectionEventOn(s, root).status());
    for (const corestore::AcceptedOperation& p : lineage) {
      QUORVEL_ASSIGN_OR_RETURN(RetryCorrectionSource source, retryCorrectionSourceOn(s, p));
      sources.push_back(std::move(source));
    }
    return base::Status();
  }));
  return sources;
}

base::Status Store::ConversationTurnLineage(const base::Context& ctx, std::string_view id) {
  return view(ctx, [&](Session& s) { return conversationTurnLineageOn(s, id); });
}

base::Status Store::ValidateRetryCorrectionPredecessor(const base::Context& ctx,
                                                       std::string_view id) {
  return view(ctx, [&](Session& s) -> base::Status {
    QUORVEL_ASSIGN_OR_RETURN(std::optional<corestore::AcceptedOperation> op, operationOn(s, id));
    if (!op) return ErrData;
    return retryCorrectionSourceOn(s, *op).status();
  });
}

}  // namespace quorvel::corestore
