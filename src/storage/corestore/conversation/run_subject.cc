#include "storage/corestore/conversation/run_subject.h"

#include "storage/corestore/catalogs.h"
#include "storage/corestore/conversation/lineage.h"
#include "storage/corestore/errors.h"
#include "storage/corestore/internal/journal_json.h"
#include "storage/corestore/internal/journal_records.h"
#include "storage/corestore/internal/statements.h"
#include "storage/corestore/journal/agent_runs.h"
#include "storage/corestore/store.h"
#include "storage/corestore/timestamps.h"

namespace quorvel::corestore {

void writeAcceptedOperation(JournalWriter& w, const AcceptedOperation& op) {
  w.Begin()
      .Key("ID")
      .Text(op.ID)
      .Key("Kind")
      .Text(op.Kind)
      .Key("State")
      .Text(op.State)
      .Key("AccountID")
      .Text(op.AccountID)
      .Key("ChatID")
      .Text(op.ChatID)
      .Key("AgentID")
      .OptionalText(op.AgentID)
      .Key("SourceTransportID")
      .OptionalText(op.SourceTransportID)
      .Key("SourceRevision")
      .U64(op.SourceRevision)
      .Key("LaneSequence")
      .U64(op.LaneSequence)
      .Key("Generation")
      .U64(op.Generation)
      .Key("PrincipalJSON")
      .Text(op.PrincipalJSON)
      .Key("AuthorityFingerprint")
      .Text(op.AuthorityFingerprint)
      .Key("ConfigRevision");
  if (op.ConfigRevision) {
    w.I64(*op.ConfigRevision);
  } else {
    w.Null();
  }
  w.Key("JobID")
      .OptionalText(op.JobID)
      .Key("CancellationRequested")
      .Bool(op.CancellationRequested)
      .Key("CreatedAt")
      .Text(op.CreatedAt)
      .Key("UpdatedAt")
      .Text(op.UpdatedAt)
      .Key("ResultJSON")
      .OptionalText(op.ResultJSON)
      .Key("Error")
      .OptionalText(op.Error)
      .End();
}

base::Result<AcceptedOperation> readAcceptedOperation(const base::json::Value* v) {
  JournalFields f(v);
  AcceptedOperation op;
  op.ID = f.Text("ID");
  op.Kind = f.Text("Kind");
  op.State = f.Text("State");
  op.AccountID = f.Text("AccountID");
  op.ChatID = f.Text("ChatID");
  op.AgentID = f.OptionalText("AgentID");
  op.SourceTransportID = f.OptionalText("SourceTransportID");
  op.SourceRevision = f.U64("SourceRevision");
  op.LaneSequence = f.U64("LaneSequence");
  op.Generation = f.U64("Generation");
  op.PrincipalJSON = f.Text("PrincipalJSON");
  op.AuthorityFingerprint = f.Text("AuthorityFingerprint");
  op.ConfigRevision = f.OptionalI64("ConfigRevision");
  op.JobID = f.OptionalText("JobID");
  op.CancellationRequested = f.Bool("CancellationRequested");
  op.CreatedAt = f.Text("CreatedAt");
  op.UpdatedAt = f.Text("UpdatedAt");
  op.ResultJSON = f.OptionalText("ResultJSON");
  op.Error = f.OptionalText("Error");
  QUORVEL_RETURN_IF_ERROR(f.Finish());
  return op;
}

namespace {

bool Equal(const std::optional<std::string>& a, const std::optional<std::string>& b) {
  return a == b;
}

}  // namespace

base::Result<std::string> conversationSubjectJSON(const conversationRunSubject& subject) {
  JournalWriter w;
  w.Begin().Key("Operation");
  writeAcceptedOperation(w, subject.Operation);
  w.Key("ConfigurationSHA256").Text(subject.ConfigurationSHA256).End();
  return w.Finish();
}

base::Result<conversationRunSubject> decodeConversationSubject(std::string_view text) {
  QUORVEL_ASSIGN_OR_RETURN(base::json::Value value, journalValue(text));
  JournalFields f(&value);
  conversationRunSubject subject;
  const base::json::Value* op = f.Object("Operation");
  if (op == nullptr) return ErrRunJournal;
  QUORVEL_ASSIGN_OR_RETURN(subject.Operation, readAcceptedOperation(op));
  subject.ConfigurationSHA256 = f.Text("ConfigurationSHA256");
  // A sentinel participation message belongs to participation turns, which this build does
  // not run: such a subject is refused as unknown.
  QUORVEL_RETURN_IF_ERROR(f.Finish());
  QUORVEL_ASSIGN_OR_RETURN(std::string again, conversationSubjectJSON(subject));
  const AcceptedOperation& o = subject.Operation;
  if (again != text || o.Kind != "agent_turn" || !lowerUUID(o.ID) || !o.JobID || !o.AgentID ||
      o.State != "running" || o.CancellationRequested || o.ResultJSON ||
      !journalHex(subject.ConfigurationSHA256, 32)) {
    return ErrRunJournal;
  }
  return subject;
}

base::Result<std::string> journalSubject(const ControlRunRecord& record) {
  if (record.Version != 2 && record.Version != 3) return ErrRunJournal;
  if (!record.ScheduleSnapshotJSON.empty() || !record.TaskSnapshotJSON.empty()) {
    return ErrRunJournal;
  }
  QUORVEL_ASSIGN_OR_RETURN(conversationRunSubject subject,
                           decodeConversationSubject(record.ConversationSnapshotJSON));
  const AcceptedOperation& op = subject.Operation;
  if (op.ID != record.OperationID || op.JobID != record.JobID ||
      op.Generation != record.Generation) {
    return ErrRunJournal;
  }
  return op.ID;
}

base::Result<AcceptedOperation> ControlRunSnapshot::ConversationOperation() const {
  QUORVEL_ASSIGN_OR_RETURN(ControlRunRecord record, OriginalRecord());
  if (record.Version != 2 && record.Version != 3) return ErrRunJournal;
  QUORVEL_ASSIGN_OR_RETURN(conversationRunSubject subject,
                           decodeConversationSubject(record.ConversationSnapshotJSON));
  return subject.Operation;
}

base::Result<std::pair<AcceptedOperation, Configuration>> validateInteractiveLeaseOn(
    Session& session, const DurableJob& lease, int64_t revision, base::Time now, bool allow_result,
    std::string_view kind) {
  const bool kind_fits =
      lease.Kind == kind || (kind == "agent_turn" && (lease.Kind == "conversation_continuation" ||
                                                      lease.Kind == "participation_turn"));
  if (!kind_fits || lease.State != "running" || !lease.LeaseOwner || !lease.LeaseToken ||
      !validStoreTime(now)) {
    return ErrRunJournal;
  }
  QUORVEL_ASSIGN_OR_RETURN(std::optional<corestore::DurableJob> job, durableOn(session, lease.ID));
  if (!job || job->State != "running" || job->Kind != lease.Kind || job->Queue != lease.Queue ||
      job->CancellationRequested || job->PayloadJSON != lease.PayloadJSON ||
      job->OriginJSON != lease.OriginJSON || !Equal(job->LeaseOwner, lease.LeaseOwner) ||
      !Equal(job->LeaseToken, lease.LeaseToken) || !job->LeaseExpiresAt) {
    return ErrRunJournal;
  }
  std::optional<base::Time> expiry = parseStoredTime(*job->LeaseExpiresAt);
  if (!expiry || !(now < *expiry)) return ErrRunJournal;
  base::Result<JobOrigin> origin = decodeJobOrigin(job->OriginJSON);
  if (!origin.ok() || !origin->OperationID || !origin->OwnsOperation) return ErrRunJournal;
  QUORVEL_ASSIGN_OR_RETURN(std::optional<corestore::AcceptedOperation> op,
                           operationOn(session, *origin->OperationID));
  // A participation turn needs the sentinel participation identity, which no operation has
  // in this build.
  if (job->Kind == "participation_turn") return ErrRunJournal;
  if (!op || op->Kind != kind || op->State != "running" || op->CancellationRequested ||
      (op->ResultJSON && !allow_result) || op->JobID != job->ID || !op->AgentID) {
    return ErrRunJournal;
  }
  if (!origin->AccountID || *origin->AccountID != op->AccountID || !origin->ChatID ||
      *origin->ChatID != op->ChatID || origin->AgentID != op->AgentID || !origin->Generation ||
      *origin->Generation != op->Generation || !origin->LaneSequence ||
      *origin->LaneSequence != op->LaneSequence) {
    return ErrRunJournal;
  }
  std::optional<base::Time> op_created = parseStoredTime(op->CreatedAt);
  std::optional<base::Time> job_created = parseStoredTime(job->CreatedAt);
  if (!op_created || !job_created || now < *op_created || now < *job_created) {
    return ErrRunJournal;
  }
  // The turn's retry and correction lineage must be sound; whatever breaks it refuses the
  // lease.
  if (kind == "agent_turn" && !conversationTurnLineageOn(session, op->ID).ok()) {
    return ErrRunJournal;
  }
  static const std::string kGeneration = jobSQL("conversation_generation", "SELECT");
  QUORVEL_ASSIGN_OR_RETURN(std::vector<Row> lanes,
                           scalarRows(session, kGeneration, {op->AccountID, op->ChatID}));
  int64_t generation = 0;
  if (!lanes.empty()) {
    const int64_t* stored = std::get_if<int64_t>(&lanes[0][0]);
    if (stored == nullptr || *stored < 0) return ErrRunJournal;
    generation = *stored;
  }
  if (static_cast<uint64_t>(generation) != op->Generation) return ErrRunJournal;
  QUORVEL_ASSIGN_OR_RETURN(std::optional<Configuration> config, configurationOn(session));
  if (!config || revision <= 0 || revision != config->ID) return ErrRunJournal;
  return std::make_pair(std::move(*op), std::move(*config));
}

base::Result<AcceptedOperation> validateConversationLeaseOn(Session& session,
                                                            const DurableJob& lease,
                                                            int64_t revision, base::Time now,
                                                            bool allow_result) {
  QUORVEL_ASSIGN_OR_RETURN(auto current, validateInteractiveLeaseOn(session, lease, revision, now,
                                                                    allow_result, "agent_turn"));
  return std::move(current.first);
}

base::Status conversationRunOwnerOn(Session& session, bool business, base::Time now,
                                    const ControlRunRecord& record) {
  QUORVEL_ASSIGN_OR_RETURN(conversationRunSubject subject,
                           decodeConversationSubject(record.ConversationSnapshotJSON));
  QUORVEL_ASSIGN_OR_RETURN(std::optional<corestore::AcceptedOperation> current,
                           operationOn(session, subject.Operation.ID));
  if (!current) return ErrRunJournal;
  // The operation may have moved on in its state, its result and its cancellation, but not
  // in what it is.
  AcceptedOperation comparable = *current;
  comparable.State = subject.Operation.State;
  comparable.CancellationRequested = subject.Operation.CancellationRequested;
  comparable.UpdatedAt = subject.Operation.UpdatedAt;
  comparable.ResultJSON = subject.Operation.ResultJSON;
  comparable.Error = subject.Operation.Error;
  if (comparable != subject.Operation) return ErrRunJournal;
  QUORVEL_ASSIGN_OR_RETURN(std::optional<corestore::DurableJob> job,
                           durableOn(session, record.JobID));
  if (!job || job->PayloadJSON != record.JobPayloadJSON ||
      job->OriginJSON != record.JobOriginJSON) {
    return ErrRunJournal;
  }
  QUORVEL_RETURN_IF_ERROR(matchConversationAgentRun(session, business, record).status());
  if (business) {
    DurableJob held = *job;
    held.LeaseOwner = record.LeaseOwner;
    held.LeaseToken = record.LeaseToken;
    QUORVEL_ASSIGN_OR_RETURN(
        auto live, validateInteractiveLeaseOn(session, held, record.ConfigurationRevision, now,
                                              false, "agent_turn"));
    return live.second.SHA256 == subject.ConfigurationSHA256 ? base::Status()
                                                             : base::Status(ErrRunJournal);
  }
  if (job->LeaseOwner && *job->LeaseOwner == record.LeaseOwner && job->LeaseToken &&
      *job->LeaseToken == record.LeaseToken) {
    return base::Status();
  }
  QUORVEL_ASSIGN_OR_RETURN(
      std::vector<Row> attempts,
      session.Query("SELECT state FROM operation_attempts WHERE operation_id=? AND lease_owner=? "
                    "AND lease_token=? LIMIT 2",
                    {record.OperationID, record.LeaseOwner, record.LeaseToken},
                    Limits{2, 1, 4096}));
  if (attempts.size() != 1) return ErrRunJournal;
  const std::string* state = std::get_if<std::string>(&attempts[0][0]);
  if (state == nullptr || !oneOf(*state, {"succeeded", "failed", "cancelled", "interrupted"})) {
    return ErrRunJournal;
  }
  return base::Status();
}

}  // namespace quorvel::corestore
