// The write side of interrupted conversation runs: a run whose owner now lives under another
// worker epoch ends "interrupted" in one transaction, with its job, the steering jobs aimed at
// it, its agent run and its context epoch, and a receipt that proves all of it later.
#include "base/sha256.h"
#include "runner/domain/canonical.h"
#include "storage/corestore/catalogs.h"
#include "storage/corestore/context/epochs.h"
#include "storage/corestore/conversation/claims.h"
#include "storage/corestore/conversation/run_subject.h"
#include "storage/corestore/conversation/turn_outcomes.h"
#include "storage/corestore/errors.h"
#include "storage/corestore/internal/statements.h"
#include "storage/corestore/jobs.h"
#include "storage/corestore/journal/agent_runs.h"
#include "storage/corestore/journal/journal.h"
#include "storage/corestore/operations.h"
#include "storage/corestore/reasoning/reasoning.h"
#include "storage/corestore/run_journal_schema.h"
#include "storage/corestore/store.h"
#include "storage/corestore/stored_json.h"
#include "storage/corestore/timestamps.h"

namespace quorvel::corestore {

namespace {

constexpr char kUnavailable[] = "The reasoning runtime is unavailable.";
constexpr int64_t kSteeringPass = 128;

// The failure every interrupted run carries, recorded at `now`.
base::Result<std::string> InterruptionFailure(base::Time now) {
  return sourceStructJSON(taskObject({{"schema_version", "1"},
                                      {"code", "\"runtime_unavailable\""},
                                      {"phase", "\"reasoning\""},
                                      {"safe_reason", std::string("\"") + kUnavailable + "\""},
                                      {"retry_disposition", "\"reconcile_first\""},
                                      {"effect_status", "\"unknown\""},
                                      {"recorded_at", "\"" + domain::FormatTimestamp(now) + "\""}}));
}

// The next steering jobs aimed at run `run` of the conversation of `op`, ascending by id.
base::Result<std::vector<std::string>> SteeringPassOn(Session& session,
                                                      const AcceptedOperation& op,
                                                      const std::string& run) {
  QUORVEL_ASSIGN_OR_RETURN(
      std::vector<Row> rows,
      session.Query(
          "SELECT j.id FROM jobs AS j JOIN accepted_operations AS o ON o.job_id=j.id WHERE "
          "j.kind='agent_steer' AND j.state IN ('running','queued','interrupted') AND "
          "o.kind='agent_steer' AND o.account_id=? AND o.chat_id=? AND o.agent_id=? AND "
          "json_valid(j.payload_json) AND json_extract(j.payload_json,'$.target_run_id')=? "
          "ORDER BY j.id LIMIT ?",
          {op.AccountID, op.ChatID, op.AgentID.value_or(""), run, kSteeringPass},
          Limits{kSteeringPass, 1, 65536}));
  std::vector<std::string> ids;
  for (const Row& row : rows) {
    const std::string* id = std::get_if<std::string>(&row[0]);
    if (id == nullptr) return ErrRunJournal;
    ids.push_back(*id);
  }
  return ids;
}

// The steering job `id` aimed at `run` of the conversation of `op`, with its own operation.
base::Result<std::pair<DurableJob, std::string>> SteeringJobOn(Session& session,
                                                                const std::string& id,
                                                                const AcceptedOperation& op,
                                                                const std::string& run) {
  QUORVEL_ASSIGN_OR_RETURN(std::optional<DurableJob> job, durableOn(session, id));
  if (!job) return ErrRunJournal;
  base::Result<JobOrigin> origin = job->Origin();
  if (!origin.ok() || !origin->OperationID || !origin->OwnsOperation) return ErrRunJournal;
  QUORVEL_ASSIGN_OR_RETURN(std::optional<AcceptedOperation> steer,
                           operationOn(session, *origin->OperationID));
  base::Result<AgentSteerPayload> payload = decodeAgentSteerPayload(job->PayloadJSON);
  if (!steer || steer->JobID != job->ID || steer->Kind != "agent_steer" ||
      steer->AgentID != op.AgentID || steer->AccountID != op.AccountID ||
      steer->ChatID != op.ChatID || !payload.ok() || payload->TargetRunID != run ||
      !steer->SourceTransportID || *steer->SourceTransportID != payload->Message.TransportID) {
    return ErrRunJournal;
  }
  return std::make_pair(std::move(*job), steer->ID);
}

}  // namespace

base::Result<InterruptedJobDisposition> retireUnconfirmedJobOn(Session& session,
                                                               const DurableJob& job,
                                                               std::string_view operation,
                                                               base::Time now) {
  const std::string now_text = stamp(now);
  if (job.State == "running" && job.LeaseOwner && job.LeaseToken) {
    static const std::vector<std::string> kFail = jobStatements("fail_job_with_followup", 4);
    QUORVEL_ASSIGN_OR_RETURN(
        int64_t failed, session.Exec(kFail[0], {Value(), now_text, now_text,
                                                std::string(kUnavailable), job.ID,
                                                *job.LeaseOwner, *job.LeaseToken}));
    if (failed != 1) return ErrRunJournal;
    QUORVEL_RETURN_IF_ERROR(
        session.Exec(kFail[1], {now_text, std::string(kUnavailable), job.ID}).status());
    QUORVEL_RETURN_IF_ERROR(
        session.Exec(kFail[2], {Value(), now_text, std::string(kUnavailable), job.ID}).status());
    QUORVEL_RETURN_IF_ERROR(
        session.Exec(kFail[3], {now_text, std::string(kUnavailable), job.ID}).status());
  } else if (job.State == "queued" || job.State == "interrupted") {
    QUORVEL_RETURN_IF_ERROR(cancelJobOn(session, job.ID, now).status());
  } else {
    return ErrRunJournal;
  }
  QUORVEL_ASSIGN_OR_RETURN(std::optional<DurableJob> after, durableOn(session, job.ID));
  QUORVEL_ASSIGN_OR_RETURN(std::optional<AcceptedOperation> op, operationOn(session, operation));
  if (!after || !op || op->JobID != job.ID || !oneOf(after->State, {"failed", "cancelled"}) ||
      op->State != after->State || after->ResultJSON || op->ResultJSON || after->LeaseOwner ||
      after->LeaseToken) {
    return ErrRunJournal;
  }
  return InterruptedJobDisposition{after->ID,
                                   std::string(operation),
                                   after->State,
                                   base::Sha256Hex(after->PayloadJSON),
                                   base::Sha256Hex(after->OriginJSON),
                                   after->Attempts};
}

base::Result<ControlRunSnapshot> interruptDetachedConversationOn(
    Session& session, const base::Context& ctx, const ControlRunSnapshot& expected,
    std::string_view worker, std::string_view epoch, base::Time now, bool reasoning) {
  QUORVEL_ASSIGN_OR_RETURN(int64_t format, controlJournalVersionOn(session));
  if (format < 6 || format > 24) return ErrRunJournalSchema;
  QUORVEL_ASSIGN_OR_RETURN(ControlRunSnapshot current, controlRunCurrentOn(session, expected));
  const ControlRunRecord& r = current.Record;
  if (reasoning) {
    if (r.Version != 2 || !r.Binding.Reasoning || oneOf(r.Phase, {"abandoned", "interrupted"})) {
      return ErrRunJournal;
    }
  } else if (r.Version != 3 || !r.TerminalDigest.empty() ||
             oneOf(r.Phase,
                   {"bound", "terminal", "settled", "consumed", "abandoned", "interrupted"})) {
    return ErrRunJournal;
  }
  if (worker != r.Binding.WorkerID || epoch == r.Binding.WorkerEpoch || !journalHex(epoch, 16) ||
      !validStoreTime(now)) {
    return ErrRunJournal;
  }
  QUORVEL_RETURN_IF_ERROR(conversationRunOwnerOn(session, false, now, r));
  if (reasoning) {
    if (format < 8) return ErrRunJournalSchema;
    QUORVEL_RETURN_IF_ERROR(prepareReasoningRecoveryOn(session));
    QUORVEL_RETURN_IF_ERROR(interruptReasoningAttemptsOn(session, ctx, r, now));
  }
  QUORVEL_ASSIGN_OR_RETURN(std::optional<AcceptedOperation> op, operationOn(session, r.OperationID));
  QUORVEL_ASSIGN_OR_RETURN(std::optional<DurableJob> job, durableOn(session, r.JobID));
  if (!op || op->ResultJSON || !job || job->State != "running" ||
      job->LeaseOwner != r.LeaseOwner || job->LeaseToken != r.LeaseToken) {
    return ErrRunJournal;
  }
  QUORVEL_ASSIGN_OR_RETURN(AgentRun agent_run, matchConversationAgentRun(session, false, r));
  if (agent_run.State != "running" || agent_run.FailureJSON) return ErrRunJournal;

  InterruptedConversationReceipt receipt;
  QUORVEL_ASSIGN_OR_RETURN(receipt.FailureJSON, InterruptionFailure(now));
  receipt.Worker = std::string(worker);
  receipt.PreviousEpoch = r.Binding.WorkerEpoch;
  receipt.ReplacementEpoch = std::string(epoch);
  receipt.PreviousHead = r.HeadSHA256;
  QUORVEL_ASSIGN_OR_RETURN(InterruptedJobDisposition own,
                           retireUnconfirmedJobOn(session, *job, r.OperationID, now));
  receipt.Jobs.push_back(std::move(own));
  // Retired steering jobs no longer match, so each pass finds only the ones still waiting.
  for (;;) {
    QUORVEL_ASSIGN_OR_RETURN(std::vector<std::string> pass,
                             SteeringPassOn(session, *op, r.Binding.RunID));
    if (pass.empty()) break;
    for (const std::string& id : pass) {
      QUORVEL_ASSIGN_OR_RETURN(auto steering, SteeringJobOn(session, id, *op, r.Binding.RunID));
      QUORVEL_ASSIGN_OR_RETURN(
          InterruptedJobDisposition retired,
          retireUnconfirmedJobOn(session, steering.first, steering.second, now));
      receipt.Jobs.push_back(std::move(retired));
    }
  }
  static const std::string kFailure =
      jobStatements("record_interrupted_run_failures_on", 2).at(1);
  QUORVEL_ASSIGN_OR_RETURN(int64_t marked,
                           session.Exec(kFailure, {receipt.FailureJSON, agent_run.ID}));
  if (marked != 1) return ErrRunJournal;
  QUORVEL_RETURN_IF_ERROR(finishConversationAgentRunOn(session, "interrupted", std::nullopt,
                                                       std::string(kUnavailable), now, r));
  QUORVEL_RETURN_IF_ERROR(rotateBoundContextEpochOn(
      session, {op->AccountID, op->ChatID, op->AgentID.value_or(""), ""}, r.Binding.ContextEpoch,
      "unconfirmed worker outcome", now, ErrRunJournal));
  QUORVEL_ASSIGN_OR_RETURN(std::string payload, interruptedReceiptJSON(receipt));
  const char* kind = reasoning ? "reasoning.interrupted" : "typed.interrupted";
  QUORVEL_ASSIGN_OR_RETURN(
      ControlRunSnapshot next,
      appendControlStepOn(session, current, {kind, 0, payload, base::Sha256Hex(payload), now},
                          reasoning));
  QUORVEL_RETURN_IF_ERROR(validateInterruptedConversationOn(session, next));
  return next;
}

base::Result<ControlRunSnapshot> Store::InterruptDetachedReasoningConversation(
    const base::Context& ctx, const ControlRunSnapshot& expected, std::string_view worker,
    std::string_view epoch, base::Time now) {
  std::optional<ControlRunSnapshot> out;
  QUORVEL_RETURN_IF_ERROR(update(ctx, [&](Session& s) -> base::Status {
    QUORVEL_ASSIGN_OR_RETURN(
        out, interruptDetachedConversationOn(s, ctx, expected, worker, epoch, now, true));
    return base::Status();
  }));
  notifyJobs();
  return std::move(*out);
}

base::Status Store::ValidateInterruptedConversation(const base::Context& ctx,
                                                    const ControlRunSnapshot& expected) {
  return view(ctx, [&](Session& s) { return validateInterruptedConversationOn(s, expected); });
}

}  // namespace quorvel::corestore
