#include "storage/corestore/conversation/claims.h"

#include <limits>

#include "base/json_value.h"
#include "quorvel/experiment/runner/v1/runner.pb.h"
#include "runner/domain/capability_token.h"
#include "runner/domain/start.h"
#include "runner/wire/codec.h"
#include "storage/corestore/conversation/run_subject.h"
#include "storage/corestore/conversation_claim_schema.h"
#include "storage/corestore/errors.h"
#include "storage/corestore/identifiers.h"
#include "storage/corestore/internal/journal_json.h"
#include "storage/corestore/internal/journal_records.h"
#include "storage/corestore/internal/statements.h"
#include "storage/corestore/journal/journal.h"
#include "storage/corestore/run_journal_schema.h"
#include "storage/corestore/store.h"
#include "storage/corestore/timestamps.h"

namespace quorvel::corestore {

namespace v1 = experiment::runner::v1;

namespace {

constexpr uint64_t kMaxSigned = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
constexpr int64_t kClaimRowMax = 64 * 1024 * 1024;
constexpr int64_t kPendingMax = 128;

const std::vector<std::string_view> kClaimStates = {"claimed", "deferred", "cancelled",
                                                    "reasoning_failed", "steering_failed"};

void WriteJob(JournalWriter& w, const DurableJob& job) {
  w.Begin()
      .Key("ID")
      .Text(job.ID)
      .Key("Queue")
      .Text(job.Queue)
      .Key("Kind")
      .Text(job.Kind)
      .Key("Priority")
      .I64(job.Priority)
      .Key("OriginJSON")
      .Text(job.OriginJSON)
      .Key("State")
      .Text(job.State)
      .Key("PayloadJSON")
      .Text(job.PayloadJSON)
      .Key("IdempotencyKey")
      .OptionalText(job.IdempotencyKey)
      .Key("Attempts")
      .I64(job.Attempts)
      .Key("MaxAttempts")
      .I64(job.MaxAttempts)
      .Key("ProgressJSON")
      .OptionalText(job.ProgressJSON)
      .Key("ResultJSON")
      .OptionalText(job.ResultJSON)
      .Key("CancellationRequested")
      .Bool(job.CancellationRequested)
      .Key("LeaseOwner")
      .OptionalText(job.LeaseOwner)
      .Key("LeaseToken")
      .OptionalText(job.LeaseToken)
      .Key("LeaseExpiresAt")
      .OptionalText(job.LeaseExpiresAt)
      .Key("AvailableAt")
      .Text(job.AvailableAt)
      .Key("CreatedAt")
      .Text(job.CreatedAt)
      .Key("UpdatedAt")
      .Text(job.UpdatedAt)
      .Key("LastError")
      .OptionalText(job.LastError)
      .End();
}

base::Result<DurableJob> ReadJob(const base::json::Value* v) {
  JournalFields f(v);
  DurableJob job;
  job.ID = f.Text("ID");
  job.Queue = f.Text("Queue");
  job.Kind = f.Text("Kind");
  job.Priority = f.I64("Priority");
  job.OriginJSON = f.Text("OriginJSON");
  job.State = f.Text("State");
  job.PayloadJSON = f.Text("PayloadJSON");
  job.IdempotencyKey = f.OptionalText("IdempotencyKey");
  job.Attempts = f.I64("Attempts");
  job.MaxAttempts = f.I64("MaxAttempts");
  job.ProgressJSON = f.OptionalText("ProgressJSON");
  job.ResultJSON = f.OptionalText("ResultJSON");
  job.CancellationRequested = f.Bool("CancellationRequested");
  job.LeaseOwner = f.OptionalText("LeaseOwner");
  job.LeaseToken = f.OptionalText("LeaseToken");
  job.LeaseExpiresAt = f.OptionalText("LeaseExpiresAt");
  job.AvailableAt = f.Text("AvailableAt");
  job.CreatedAt = f.Text("CreatedAt");
  job.UpdatedAt = f.Text("UpdatedAt");
  job.LastError = f.OptionalText("LastError");
  QUORVEL_RETURN_IF_ERROR(f.Finish());
  return job;
}

bool LowerHex64(std::string_view text) { return journalHex(text, 32); }

// The claim rules that need no plan or payload decoding, in the order the verified read
// applies them.
bool ClaimRowValid(const ConversationClaimRecord& r, std::string_view job_id,
                   std::string_view token, std::string_view state, int64_t revision) {
  if (r.Version != 1 || !claimOwnerValid(r.Owner)) return false;
  if (r.Job.ID != job_id || !r.Job.LeaseToken || *r.Job.LeaseToken != token || !r.Job.LeaseOwner) {
    return false;
  }
  if (!conversationClaimKinds(r)) return false;
  if (r.Job.State != "running" || r.Job.Attempts <= 0 || !r.Operation.JobID ||
      *r.Operation.JobID != r.Job.ID) {
    return false;
  }
  if (r.Operation.AccountID.empty() || r.ConfigurationRevision <= 0 ||
      !LowerHex64(r.ConfigurationSHA256)) {
    return false;
  }
  if (r.PayloadSHA256 != textSHA(r.Job.PayloadJSON) ||
      r.OriginSHA256 != textSHA(r.Job.OriginJSON)) {
    return false;
  }
  if (!oneOf(r.State, kClaimStates) || r.State != state) return false;
  if (r.Revision > kMaxSigned || static_cast<int64_t>(r.Revision) != revision) return false;
  if (!validStoreTime(r.CreatedAt) || r.UpdatedAt < r.CreatedAt) return false;
  return true;
}

// The answer of a one-row "SELECT EXISTS(...)": true unless it is exactly 0.
bool AnyRow(const std::vector<Row>& rows) {
  if (rows.size() != 1) return true;
  const int64_t* answer = std::get_if<int64_t>(&rows[0][0]);
  return answer == nullptr || *answer != 0;
}

std::string_view ClaimOperationKind(std::string_view job_kind) {
  return job_kind == "agent_steer" ? "agent_steer" : "agent_turn";
}

// Equal apart from the fields a heartbeat, a progress report or a cancellation request
// changes.
bool SameLeasedJob(DurableJob current, const DurableJob& recorded) {
  current.State = recorded.State;
  current.ProgressJSON = recorded.ProgressJSON;
  current.ResultJSON = recorded.ResultJSON;
  current.CancellationRequested = recorded.CancellationRequested;
  current.LeaseExpiresAt = recorded.LeaseExpiresAt;
  current.UpdatedAt = recorded.UpdatedAt;
  current.LastError = recorded.LastError;
  return current == recorded;
}

bool SameLeasedOperation(AcceptedOperation current, const AcceptedOperation& recorded) {
  current.State = recorded.State;
  current.CancellationRequested = recorded.CancellationRequested;
  current.UpdatedAt = recorded.UpdatedAt;
  current.ResultJSON = recorded.ResultJSON;
  current.Error = recorded.Error;
  return current == recorded;
}

}  // namespace

// ---- records ----

base::Result<std::string> conversationClaimJSON(const ConversationClaimRecord& r) {
  JournalWriter w;
  w.Begin()
      .Key("Version")
      .I64(r.Version)
      .Key("Owner")
      .Begin()
      .Key("PID")
      .U64(r.Owner.PID)
      .Key("UID")
      .U64(r.Owner.UID)
      .Key("Start")
      .U64(r.Owner.Start)
      .Key("Instance")
      .Text(r.Owner.Instance)
      .End()
      .Key("Job");
  WriteJob(w, r.Job);
  w.Key("Operation");
  writeAcceptedOperation(w, r.Operation);
  w.Key("ConfigurationRevision")
      .I64(r.ConfigurationRevision)
      .Key("ConfigurationSHA256")
      .Text(r.ConfigurationSHA256)
      .Key("PayloadSHA256")
      .Text(r.PayloadSHA256)
      .Key("OriginSHA256")
      .Text(r.OriginSHA256);
  if (r.Plan) {
    w.Key("Plan")
        .Begin()
        .Key("ExecutionID")
        .Text(r.Plan->ExecutionID)
        .Key("WorkerID")
        .Text(r.Plan->WorkerID)
        .Key("Binding");
    writeTypedControlBinding(w, r.Plan->Binding);
    w.End();
  }
  w.Key("State")
      .Text(r.State)
      .Key("Revision")
      .U64(r.Revision)
      .Key("CreatedAt")
      .Time(r.CreatedAt)
      .Key("UpdatedAt")
      .Time(r.UpdatedAt)
      .End();
  base::Result<std::string> json = w.Finish();
  if (!json.ok()) return ErrConversationClaim;
  return json;
}

base::Result<ConversationClaimRecord> decodeConversationClaimRecord(std::string_view text) {
  base::Result<base::json::Value> value = journalValue(text);
  if (!value.ok()) return ErrConversationClaim;
  JournalFields f(&*value);
  ConversationClaimRecord r;
  r.Version = f.I64("Version");
  const base::json::Value* owner = f.Object("Owner");
  const base::json::Value* job = f.Object("Job");
  const base::json::Value* operation = f.Object("Operation");
  r.ConfigurationRevision = f.I64("ConfigurationRevision");
  r.ConfigurationSHA256 = f.Text("ConfigurationSHA256");
  r.PayloadSHA256 = f.Text("PayloadSHA256");
  r.OriginSHA256 = f.Text("OriginSHA256");
  const base::json::Value* plan = f.Object("Plan");
  r.State = f.Text("State");
  r.Revision = f.U64("Revision");
  r.CreatedAt = f.Time("CreatedAt");
  r.UpdatedAt = f.Time("UpdatedAt");
  if (!f.Finish().ok() || owner == nullptr || job == nullptr || operation == nullptr) {
    return ErrConversationClaim;
  }
  JournalFields o(owner);
  r.Owner.PID = o.U32("PID");
  r.Owner.UID = o.U32("UID");
  r.Owner.Start = o.U64("Start");
  r.Owner.Instance = o.Text("Instance");
  if (!o.Finish().ok()) return ErrConversationClaim;
  base::Result<DurableJob> leased = ReadJob(job);
  base::Result<AcceptedOperation> op = readAcceptedOperation(operation);
  if (!leased.ok() || !op.ok()) return ErrConversationClaim;
  r.Job = std::move(*leased);
  r.Operation = std::move(*op);
  if (plan != nullptr) {
    JournalFields p(plan);
    ConversationClaimPlan out;
    out.ExecutionID = p.Text("ExecutionID");
    out.WorkerID = p.Text("WorkerID");
    const base::json::Value* binding = p.Object("Binding");
    if (!p.Finish().ok() || binding == nullptr) return ErrConversationClaim;
    base::Result<TypedControlBinding> typed = readTypedControlBinding(binding);
    if (!typed.ok()) return ErrConversationClaim;
    out.Binding = std::move(*typed);
    r.Plan = std::move(out);
  }
  base::Result<std::string> again = conversationClaimJSON(r);
  if (!again.ok() || *again != text) return ErrConversationClaim;
  return r;
}

base::Result<ConversationClaimRecord> ConversationClaimSnapshot::OriginalRecord() const {
  if (encoded_.empty() || textSHA(encoded_) != digest_) return ErrConversationClaim;
  return decodeConversationClaimRecord(encoded_);
}

bool claimOwnerValid(const ConversationClaimOwner& owner) {
  return owner.PID != 0 && owner.Start != 0 && lowerUUID(owner.Instance);
}

bool conversationClaimKinds(const ConversationClaimRecord& r) {
  if (r.Job.Kind == "agent_steer") {
    return r.Operation.Kind == "agent_steer" && !r.Plan &&
           oneOf(r.State, {"claimed", "cancelled", "steering_failed"});
  }
  if (r.Job.Kind == "agent_turn" || r.Job.Kind == "conversation_continuation") {
    return r.Operation.Kind == "agent_turn" && r.State != "steering_failed";
  }
  return false;
}

base::Result<AgentSteerPayload> decodeAgentSteerPayload(std::string_view text) {
  std::optional<std::vector<std::pair<std::string, std::string_view>>> members =
      rawObjectMembers(text);
  if (!members || members->size() != 3) return ErrData;
  std::optional<std::string_view> message, disposition, target;
  for (const auto& [name, raw] : *members) {
    std::optional<std::string_view>* slot = name == "message"         ? &message
                                            : name == "disposition"   ? &disposition
                                            : name == "target_run_id" ? &target
                                                                      : nullptr;
    if (slot == nullptr || slot->has_value()) return ErrData;
    *slot = raw;
  }
  AgentSteerPayload payload;
  base::Result<std::string> d = decodeText(*disposition);
  base::Result<std::string> t = decodeText(*target);
  base::Result<MessageEnvelope> m = DecodeMessageEnvelope(*message);
  if (!d.ok() || !t.ok() || !m.ok()) return ErrData;
  payload.Message = std::move(*m);
  payload.Disposition = std::move(*d);
  payload.TargetRunID = std::move(*t);
  return payload;
}

base::Result<AgentSteerPayload> steeringClaimPayload(const ConversationClaimRecord& r) {
  const AcceptedOperation& op = r.Operation;
  if (r.Job.Kind != "agent_steer" || op.Kind != "agent_steer" || !op.SourceTransportID ||
      !op.AgentID) {
    return ErrConversationClaim;
  }
  base::Result<AgentSteerPayload> payload = decodeAgentSteerPayload(r.Job.PayloadJSON);
  if (!payload.ok() || !nonNilSurfaceID(payload->TargetRunID) ||
      !oneOf(payload->Disposition, {"append", "correct"})) {
    return ErrConversationClaim;
  }
  const MessageEnvelope& m = payload->Message;
  auto principal = principalObject(op);
  const StoredValue* sender = nullptr;
  if (principal) {
    auto it = principal->find("sender_id");
    if (it != principal->end() && it->second.kind == StoredValue::Kind::kString) {
      sender = &it->second;
    }
  }
  if (m.AccountID != op.AccountID || m.ChatID != op.ChatID ||
      m.TransportID != *op.SourceTransportID || !m.Text || m.Text->empty() || m.Media ||
      m.ReplyToTransportID || sender == nullptr || sender->text != m.SenderID) {
    return ErrConversationClaim;
  }
  return payload;
}

base::Status steeringClaimNoProjectionOn(Session&, const ConversationClaimRecord& record) {
  QUORVEL_RETURN_IF_ERROR(steeringClaimPayload(record).status());
  // A steering message is projected only into a running typed run, and typed runs are not
  // started in this build: whether one took the message cannot be proven, so nothing is
  // returned or retired on its account.
  return ErrPendingControl;
}

// ---- reads and writes ----

base::Result<std::optional<ConversationClaimSnapshot>> conversationClaimOn(
    Session& session, std::string_view job_id, std::string_view token) {
  QUORVEL_ASSIGN_OR_RETURN(int64_t version, conversationClaimSchemaOn(session, false));
  if (version == 0) return std::optional<ConversationClaimSnapshot>();
  QUORVEL_ASSIGN_OR_RETURN(
      std::vector<Row> rows,
      session.Query("SELECT state,revision,record_json,record_sha256 FROM go_conversation_claims "
                    "WHERE job_id=? AND lease_token=?",
                    {std::string(job_id), std::string(token)}, Limits{1, 4, kClaimRowMax}));
  if (rows.empty()) return std::optional<ConversationClaimSnapshot>();
  const Row& row = rows.front();
  const std::string* state = std::get_if<std::string>(&row[0]);
  const int64_t* revision = std::get_if<int64_t>(&row[1]);
  const std::string* json = std::get_if<std::string>(&row[2]);
  const std::string* digest = std::get_if<std::string>(&row[3]);
  if (state == nullptr || revision == nullptr || json == nullptr || digest == nullptr ||
      textSHA(*json) != *digest) {
    return ErrConversationClaim;
  }
  QUORVEL_ASSIGN_OR_RETURN(ConversationClaimRecord record, decodeConversationClaimRecord(*json));
  if (!ClaimRowValid(record, job_id, token, *state, *revision)) return ErrConversationClaim;
  if (record.Plan) {
    QUORVEL_RETURN_IF_ERROR(validateConversationClaimPlan(record, *record.Plan).status());
  }
  if (record.Job.Kind == "agent_steer") {
    QUORVEL_RETURN_IF_ERROR(steeringClaimPayload(record).status());
  }
  ConversationClaimSnapshot snapshot;
  snapshot.Record = std::move(record);
  snapshot.encoded_ = *json;
  snapshot.digest_ = *digest;
  return std::optional<ConversationClaimSnapshot>(std::move(snapshot));
}

base::Result<ConversationClaimSnapshot> conversationClaimCurrentOn(
    Session& session, const ConversationClaimSnapshot& expected) {
  QUORVEL_ASSIGN_OR_RETURN(ConversationClaimRecord record, expected.OriginalRecord());
  QUORVEL_ASSIGN_OR_RETURN(
      std::optional<ConversationClaimSnapshot> current,
      conversationClaimOn(session, record.Job.ID, record.Job.LeaseToken.value_or("")));
  if (!current || current->storedSHA256() != expected.storedSHA256() ||
      current->storedJSON() != expected.storedJSON()) {
    return ErrConversationClaim;
  }
  return std::move(*current);
}

base::Result<ConversationClaimSnapshot> saveConversationClaimOn(
    Session& session, const ConversationClaimSnapshot& current,
    const ConversationClaimRecord& next) {
  const ConversationClaimRecord& was = current.Record;
  if (was.Revision >= kMaxSigned || next.Revision != was.Revision + 1) return ErrConversationClaim;
  QUORVEL_ASSIGN_OR_RETURN(std::string json, conversationClaimJSON(next));
  base::Result<std::pair<std::string, std::vector<std::string>>> split = journalRecordSQL(json);
  if (!split.ok()) return ErrConversationClaim;
  std::vector<Value> args{next.State, static_cast<int64_t>(next.Revision)};
  for (std::string& part : split->second) args.emplace_back(std::move(part));
  const std::string token = was.Job.LeaseToken.value_or("");
  args.insert(args.end(), {textSHA(json), was.Job.ID, token, static_cast<int64_t>(was.Revision),
                           current.storedSHA256()});
  QUORVEL_ASSIGN_OR_RETURN(
      int64_t updated,
      session.Exec("UPDATE go_conversation_claims SET state=?,revision=?,record_json=" +
                       split->first +
                       ",record_sha256=? WHERE job_id=? AND lease_token=? AND revision=? AND "
                       "record_sha256=?",
                       args));
  if (updated != 1) return ErrConversationClaim;
  QUORVEL_ASSIGN_OR_RETURN(std::optional<ConversationClaimSnapshot> stored,
                           conversationClaimOn(session, was.Job.ID, token));
  if (!stored || stored->storedJSON() != json) return ErrConversationClaim;
  return std::move(*stored);
}

base::Result<std::shared_ptr<const v1::StartRequest>> validateConversationClaimPlan(
    const ConversationClaimRecord& record, const ConversationClaimPlan& plan) {
  const AcceptedOperation& op = record.Operation;
  if (op.Kind != "agent_turn" || !lowerUUID(plan.ExecutionID) || plan.WorkerID.empty()) {
    return ErrConversationClaim;
  }
  auto start = std::make_shared<v1::StartRequest>();
  if (!wire::FullCodec().Unmarshal(plan.Binding.StartWire, start.get()).ok() ||
      start->has_call() || start->has_admission()) {
    return ErrConversationClaim;
  }
  const bool chain = start->execution().has_reasoning_chain();
  if (!(chain ? domain::ValidateControlChainStart(start.get())
              : domain::ValidateFullCodexStart(start.get()))
           .ok() ||
      !domain::ValidateCapability(start.get(), plan.WorkerID).ok()) {
    return ErrConversationClaim;
  }
  const auto& key = start->thread_key();
  if (start->candidate().admission_id() != op.ID || key.account_id() != op.AccountID ||
      key.chat_id() != op.ChatID || !op.AgentID || *op.AgentID != key.agent_id()) {
    return ErrConversationClaim;
  }
  QUORVEL_RETURN_IF_ERROR(validateTypedControlSnapshot(*start, plan.Binding));
  return std::shared_ptr<const v1::StartRequest>(std::move(start));
}

base::Result<std::pair<DurableJob, AcceptedOperation>> conversationClaimLeaseOn(
    Session& session, const ConversationClaimRecord& record) {
  QUORVEL_ASSIGN_OR_RETURN(std::optional<DurableJob> job, durableOn(session, record.Job.ID));
  QUORVEL_ASSIGN_OR_RETURN(std::optional<AcceptedOperation> op,
                           operationOn(session, record.Operation.ID));
  if (!job || !op || job->State != "running" ||
      !oneOf(op->State, {"running", "cancelling"}) || !SameLeasedJob(*job, record.Job) ||
      !SameLeasedOperation(*op, record.Operation) || job->ResultJSON || op->ResultJSON) {
    return ErrConversationClaim;
  }
  return std::make_pair(std::move(*job), std::move(*op));
}

base::Status conversationClaimNoExecutionOn(Session& session,
                                            const ConversationClaimRecord& record) {
  if (record.Job.Kind == "agent_steer") {
    QUORVEL_RETURN_IF_ERROR(steeringClaimNoProjectionOn(session, record));
  }
  const std::string token = record.Job.LeaseToken.value_or("");
  QUORVEL_ASSIGN_OR_RETURN(int64_t journal, controlJournalVersionOn(session));
  if (journal > 0) {
    QUORVEL_ASSIGN_OR_RETURN(
        std::vector<Row> bound,
        scalarRows(session,
                   "SELECT EXISTS(SELECT 1 FROM control_run_invocations WHERE job_id=? AND "
                   "lease_token=?)",
                   {record.Job.ID, token}));
    if (AnyRow(bound)) return ErrPendingControl;
  }
  QUORVEL_ASSIGN_OR_RETURN(
      std::vector<Row> runs,
      scalarRows(session,
                 "SELECT EXISTS(SELECT 1 FROM agent_runs WHERE operation_id=? AND "
                 "job_lease_token=?)",
                 {record.Operation.ID, token}));
  if (AnyRow(runs)) return ErrPendingControl;
  QUORVEL_ASSIGN_OR_RETURN(std::string effects,
                           operationEffectStatusOn(session, record.Operation.ID));
  if (effects != "none") return ErrPendingControl;
  QUORVEL_ASSIGN_OR_RETURN(bool owned, backgroundOwnedOn(session, record.Operation.ID));
  if (owned) return ErrPendingControl;
  return base::Status();
}

// ---- Store operations ----

base::Status Store::PrepareConversationClaims(const base::Context& ctx) {
  return update(ctx, [](Session& s) -> base::Status {
    QUORVEL_ASSIGN_OR_RETURN(int64_t version, conversationClaimSchemaOn(s, false));
    if (version == 1) return base::Status();
    const std::vector<std::string>& ddl = conversationClaimDDL();
    for (const std::string& statement : ddl) {
      QUORVEL_RETURN_IF_ERROR(s.Exec(statement, {}).status());
    }
    QUORVEL_ASSIGN_OR_RETURN(
        int64_t inserted,
        s.Exec("INSERT INTO go_conversation_claim_format(singleton,version,ddl_sha256) "
               "VALUES(1,1,?)",
               {textSHA(ddl[0] + "\n" + ddl[1])}));
    if (inserted != 1) return ErrConversationClaimSchema;
    return conversationClaimSchemaOn(s, true).status();
  });
}

base::Result<std::optional<corestore::DurableJob>> Store::LeaseDueConversationClaim(
    const base::Context& ctx, base::Time now, const std::optional<std::string>& kind,
    std::string_view owner, int64_t lease_seconds, const ConversationClaimOwner& process,
    int64_t revision) {
  if (!claimOwnerValid(process) || revision <= 0 || !kind ||
      !oneOf(*kind, {"agent_turn", "conversation_continuation", "agent_steer",
                     "participation_turn"})) {
    return ErrConversationClaim;
  }
  QUORVEL_RETURN_IF_ERROR(
      view(ctx, [](Session& s) { return conversationClaimSchemaOn(s, true).status(); }));
  const base::Time leased_at = now;
  return leaseDueJob(
      ctx, now, kind, owner, lease_seconds,
      [&](Session& s, const corestore::DurableJob& job) -> base::Status {
        QUORVEL_RETURN_IF_ERROR(conversationClaimSchemaOn(s, true).status());
        QUORVEL_ASSIGN_OR_RETURN(auto current,
                                 validateInteractiveLeaseOn(s, job, revision, leased_at, false,
                                                            ClaimOperationKind(job.Kind)));
        if (current.first.AccountID.empty()) return ErrConversationClaim;
        ConversationClaimRecord record;
        record.Owner = process;
        record.Job = job;
        record.Operation = std::move(current.first);
        record.ConfigurationRevision = revision;
        record.ConfigurationSHA256 = current.second.SHA256;
        record.PayloadSHA256 = textSHA(job.PayloadJSON);
        record.OriginSHA256 = textSHA(job.OriginJSON);
        record.State = "claimed";
        record.CreatedAt = leased_at;
        record.UpdatedAt = leased_at;
        if (job.Kind == "agent_steer") {
          QUORVEL_RETURN_IF_ERROR(steeringClaimPayload(record).status());
        }
        QUORVEL_ASSIGN_OR_RETURN(std::string json, conversationClaimJSON(record));
        const std::string token = job.LeaseToken.value_or("");
        QUORVEL_ASSIGN_OR_RETURN(
            int64_t inserted,
            s.Exec("INSERT INTO go_conversation_claims(job_id,lease_token,state,revision,"
                   "record_json,record_sha256) VALUES(?,?,'claimed',0,?,?)",
                   {job.ID, token, json, textSHA(json)}));
        if (inserted != 1) return ErrConversationClaim;
        base::Result<std::optional<ConversationClaimSnapshot>> stored =
            conversationClaimOn(s, job.ID, token);
        if (!stored.ok() || !*stored || (*stored)->storedJSON() != json) {
          return ErrConversationClaim;
        }
        return base::Status();
      });
}

base::Result<std::optional<ConversationClaimSnapshot>> Store::ConversationClaim(
    const base::Context& ctx, std::string_view job_id, std::string_view token) {
  std::optional<ConversationClaimSnapshot> out;
  QUORVEL_RETURN_IF_ERROR(view(ctx, [&](Session& s) -> base::Status {
    QUORVEL_ASSIGN_OR_RETURN(out, conversationClaimOn(s, job_id, token));
    return base::Status();
  }));
  return out;
}

base::Result<std::vector<ConversationClaimSnapshot>> Store::PendingConversationClaims(
    const base::Context& ctx, std::string_view after_job, std::string_view after_token,
    int64_t limit) {
  if (limit < 1 || limit > kPendingMax) return ErrConversationClaim;
  std::vector<ConversationClaimSnapshot> out;
  QUORVEL_RETURN_IF_ERROR(view(ctx, [&](Session& s) -> base::Status {
    out.clear();
    QUORVEL_ASSIGN_OR_RETURN(int64_t version, conversationClaimSchemaOn(s, false));
    if (version == 0) return base::Status();
    // Open claims: those whose job still runs under their lease, and steering claims whose
    // job a restart marked interrupted before it reached a new lease.
    QUORVEL_ASSIGN_OR_RETURN(
        std::vector<Row> pairs,
        s.Query("SELECT c.job_id,c.lease_token FROM go_conversation_claims AS c JOIN jobs AS j "
                "ON j.id=c.job_id WHERE c.state='claimed' AND ((j.state='running' AND "
                "j.lease_token=c.lease_token) OR (j.kind='agent_steer' AND "
                "j.state='interrupted' AND j.lease_owner IS NULL AND j.lease_token IS NULL AND "
                "j.lease_expires_at IS NULL AND json_valid(c.record_json) AND "
                "json_extract(c.record_json,'$.Job.Kind')='agent_steer' AND "
                "json_extract(c.record_json,'$.Job.Attempts')=j.attempts)) AND (c.job_id>?1 OR "
                "(c.job_id=?1 AND c.lease_token>?2)) ORDER BY c.job_id,c.lease_token LIMIT ?3",
                {std::string(after_job), std::string(after_token), limit},
                Limits{kPendingMax, 2, 1048576}));
    for (const Row& pair : pairs) {
      const std::string* job = std::get_if<std::string>(&pair[0]);
      const std::string* token = std::get_if<std::string>(&pair[1]);
      if (job == nullptr || token == nullptr) return ErrConversationClaim;
      QUORVEL_ASSIGN_OR_RETURN(std::optional<ConversationClaimSnapshot> claim,
                               conversationClaimOn(s, *job, *token));
      if (!claim) return ErrConversationClaim;
      out.push_back(std::move(*claim));
    }
    return base::Status();
  }));
  return out;
}

base::Result<ConversationClaimSnapshot> Store::RecordConversationClaimPlan(
    const base::Context& ctx, const ConversationClaimSnapshot& expected, base::Time now,
    const ConversationClaimPlan& plan) {
  const ConversationClaimPlan copy = plan;  // the caller may reuse its buffers
  std::optional<ConversationClaimSnapshot> out;
  QUORVEL_RETURN_IF_ERROR(update(ctx, [&](Session& s) -> base::Status {
    QUORVEL_ASSIGN_OR_RETURN(ConversationClaimSnapshot current,
                             conversationClaimCurrentOn(s, expected));
    const ConversationClaimRecord& record = current.Record;
    if (record.State != "claimed" || !validStoreTime(now) || now < record.UpdatedAt) {
      return ErrConversationClaim;
    }
    QUORVEL_RETURN_IF_ERROR(validateConversationClaimPlan(record, copy).status());
    if (record.Plan) {
      if (*record.Plan != copy) return ErrConversationClaim;
      out = std::move(current);
      return base::Status();
    }
    QUORVEL_RETURN_IF_ERROR(conversationClaimLeaseOn(s, record).status());
    QUORVEL_RETURN_IF_ERROR(conversationClaimNoExecutionOn(s, record));
    ConversationClaimRecord next = record;
    next.Plan = copy;
    next.Revision = record.Revision + 1;
    next.UpdatedAt = now;
    QUORVEL_ASSIGN_OR_RETURN(out, saveConversationClaimOn(s, current, next));
    return base::Status();
  }));
  return std::move(*out);
}

}  // namespace quorvel::corestore
