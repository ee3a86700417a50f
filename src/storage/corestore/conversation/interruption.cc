// The read side of interrupted and failed conversation runs: the interruption receipt's
// decoder, the proof that an interrupted run ended as its receipt says, and the reader of a
// typed run's failure disposition.
#include <set>

#include "base/json_value.h"
#include "base/sha256.h"
#include "storage/corestore/chat/surface_contract.h"
#include "storage/corestore/conversation/run_subject.h"
#include "storage/corestore/conversation/turn_outcomes.h"
#include "storage/corestore/errors.h"
#include "storage/corestore/identifiers.h"
#include "storage/corestore/internal/journal_json.h"
#include "storage/corestore/internal/statements.h"
#include "storage/corestore/jobs.h"
#include "storage/corestore/journal/agent_runs.h"
#include "storage/corestore/journal/journal.h"
#include "storage/corestore/operations.h"
#include "storage/corestore/reasoning/reasoning.h"
#include "storage/corestore/timestamps.h"

namespace quorvel::corestore {

namespace {

bool LowerUUID(std::string_view text) {
  std::optional<std::string> id = normalizedUUID(text);
  return id && *id == text;
}

bool FailureValid(std::string_view failure) {
  auto m = dtoMap(failure);
  return m["schema_version"] == "1" && dtoText(m["code"]) == "runtime_unavailable" &&
         dtoText(m["phase"]) == "reasoning" &&
         dtoText(m["safe_reason"]) == "The reasoning runtime is unavailable." &&
         dtoText(m["retry_disposition"]) == "reconcile_first" &&
         dtoText(m["effect_status"]) == "unknown" &&
         parseStoredTime(dtoText(m["recorded_at"])).has_value();
}

}  // namespace

base::Result<std::string> interruptedReceiptJSON(const InterruptedConversationReceipt& r) {
  JournalWriter w;
  w.Begin()
      .Key("Worker")
      .Text(r.Worker)
      .Key("PreviousEpoch")
      .Text(r.PreviousEpoch)
      .Key("ReplacementEpoch")
      .Text(r.ReplacementEpoch)
      .Key("PreviousHead")
      .Text(r.PreviousHead)
      .Key("FailureJSON")
      .Text(r.FailureJSON)
      .Key("Jobs")
      .BeginArray();
  for (const InterruptedJobDisposition& j : r.Jobs) {
    w.Begin()
        .Key("ID")
        .Text(j.ID)
        .Key("OperationID")
        .Text(j.OperationID)
        .Key("State")
        .Text(j.State)
        .Key("PayloadSHA256")
        .Text(j.PayloadSHA256)
        .Key("OriginSHA256")
        .Text(j.OriginSHA256)
        .Key("Attempts")
        .I64(j.Attempts)
        .End();
  }
  w.EndArray().End();
  return w.Finish();
}

base::Result<InterruptedConversationReceipt> DecodeInterruptedConversation(
    std::string_view payload, const ControlRunRecord& record) {
  QUORVEL_ASSIGN_OR_RETURN(base::json::Value value, journalValue(payload));
  InterruptedConversationReceipt r;
  JournalFields f(&value);
  r.Worker = f.Text("Worker");
  r.PreviousEpoch = f.Text("PreviousEpoch");
  r.ReplacementEpoch = f.Text("ReplacementEpoch");
  r.PreviousHead = f.Text("PreviousHead");
  r.FailureJSON = f.Text("FailureJSON");
  const base::json::Value* jobs = f.Array("Jobs");
  QUORVEL_RETURN_IF_ERROR(f.Finish());
  if (jobs == nullptr) return ErrRunJournal;
  for (const base::json::Value& item : jobs->items) {
    JournalFields j(&item);
    InterruptedJobDisposition d;
    d.ID = j.Text("ID");
    d.OperationID = j.Text("OperationID");
    d.State = j.Text("State");
    d.PayloadSHA256 = j.Text("PayloadSHA256");
    d.OriginSHA256 = j.Text("OriginSHA256");
    d.Attempts = j.I64("Attempts");
    QUORVEL_RETURN_IF_ERROR(j.Finish());
    r.Jobs.push_back(std::move(d));
  }
  const bool typed = record.Version == 3 && record.TerminalDigest.empty();
  const bool reasoning = record.Version == 2 && record.Binding.Reasoning.has_value();
  if ((!typed && !reasoning) || r.Worker != record.Binding.WorkerID ||
      r.PreviousEpoch != record.Binding.WorkerEpoch || !journalHex(r.ReplacementEpoch, 16) ||
      r.ReplacementEpoch == r.PreviousEpoch || !journalHex(r.PreviousHead, 32) ||
      r.Jobs.empty()) {
    return ErrRunJournal;
  }
  QUORVEL_ASSIGN_OR_RETURN(std::string again, interruptedReceiptJSON(r));
  if (again != payload || !FailureValid(r.FailureJSON)) return ErrRunJournal;
  std::set<std::string> seen;
  for (const InterruptedJobDisposition& d : r.Jobs) {
    if (!LowerUUID(d.ID) || !LowerUUID(d.OperationID) ||
        (d.State != "failed" && d.State != "cancelled") || !journalHex(d.PayloadSHA256, 32) ||
        !journalHex(d.OriginSHA256, 32) || d.Attempts < 0 || !seen.insert(d.ID).second) {
      return ErrRunJournal;
    }
  }
  if (r.Jobs.front().ID != record.JobID || r.Jobs.front().OperationID != record.OperationID) {
    return ErrRunJournal;
  }
  return r;
}

base::Status validateInterruptedConversationOn(Session& session,
                                               const ControlRunSnapshot& snapshot) {
  QUORVEL_ASSIGN_OR_RETURN(ControlRunSnapshot current, controlRunCurrentOn(session, snapshot));
  const ControlRunRecord& record = current.Record;
  if (record.Phase != "interrupted" || record.Revision == 0) return ErrRunJournal;
  QUORVEL_ASSIGN_OR_RETURN(std::optional<ControlRunFrame> frame,
                           controlFrameOn(session, record.Binding.InvocationID, record.Revision));
  const bool reasoning = record.Binding.Reasoning.has_value();
  if (!frame ||
      frame->Step.Kind != (reasoning ? "reasoning.interrupted" : "typed.interrupted")) {
    return ErrRunJournal;
  }
  QUORVEL_ASSIGN_OR_RETURN(InterruptedConversationReceipt receipt,
                           DecodeInterruptedConversation(frame->Step.Payload, record));
  if (receipt.PreviousHead != frame->PreviousSHA256 ||
      frame->Step.SourceDigest != base::Sha256Hex(frame->Step.Payload)) {
    return ErrRunJournal;
  }
  QUORVEL_RETURN_IF_ERROR(conversationRunOwnerOn(session, false, base::Time(), record));
  if (reasoning) {
    base::Result<std::optional<ReasoningChainState>> chain =
        reasoningChainOn(session, record.Binding.RunID);
    if (!chain.ok() || !*chain || (*chain)->Cursor.Active() || !(*chain)->Cursor.Terminal()) {
      return ErrReasoningChain;
    }
    base::Result<std::vector<Row>> open = session.Query(
        "SELECT COUNT(*) FROM reasoning_attempts WHERE run_id=? AND state IN "
        "('reserved','running')",
        {record.Binding.RunID}, Limits{1, 1, 64});
    const int64_t* count =
        open.ok() && open->size() == 1 ? std::get_if<int64_t>(&(*open)[0][0]) : nullptr;
    if (count == nullptr || *count != 0) return ErrReasoningChain;
  }
  QUORVEL_ASSIGN_OR_RETURN(AgentRun run, matchConversationAgentRun(session, false, record));
  if (run.State != "interrupted" || !run.CompletedAt || run.FailureJSON != receipt.FailureJSON) {
    return ErrRunJournal;
  }
  for (const InterruptedJobDisposition& d : receipt.Jobs) {
    QUORVEL_ASSIGN_OR_RETURN(std::optional<DurableJob> job, durableOn(session, d.ID));
    QUORVEL_ASSIGN_OR_RETURN(std::optional<AcceptedOperation> op,
                             operationOn(session, d.OperationID));
    if (!job || !op || op->JobID != d.ID || job->State != d.State || op->State != d.State ||
        op->ResultJSON || job->LeaseOwner || job->LeaseToken || job->Attempts != d.Attempts ||
        base::Sha256Hex(job->PayloadJSON) != d.PayloadSHA256 ||
        base::Sha256Hex(job->OriginJSON) != d.OriginSHA256) {
      return ErrRunJournal;
    }
  }
  return base::Status();
}

base::Result<std::string> failureDispositionJSON(const ConversationFailureDisposition& d) {
  JournalWriter w;
  w.Begin()
      .Key("PreviousHead")
      .Text(d.PreviousHead)
      .Key("FailureJSON")
      .Text(d.FailureJSON)
      .Key("JobState")
      .Text(d.JobState)
      .Key("Attempt")
      .I64(d.Attempt)
      .End();
  return w.Finish();
}

base::Result<ConversationFailureDisposition> DecodeConversationFailureDisposition(
    std::string_view payload, const ControlRunRecord& record) {
  QUORVEL_ASSIGN_OR_RETURN(base::json::Value value, journalValue(payload));
  ConversationFailureDisposition d;
  JournalFields f(&value);
  d.PreviousHead = f.Text("PreviousHead");
  d.FailureJSON = f.Text("FailureJSON");
  d.JobState = f.Text("JobState");
  d.Attempt = f.I64("Attempt");
  QUORVEL_RETURN_IF_ERROR(f.Finish());
  if (record.Version != 3 || !journalHex(record.TerminalDigest, 32) ||
      !journalHex(d.PreviousHead, 32) || (d.JobState != "failed" && d.JobState != "queued") ||
      d.Attempt <= 0) {
    return ErrRunJournal;
  }
  QUORVEL_ASSIGN_OR_RETURN(std::string again, failureDispositionJSON(d));
  base::Result<std::string> failure = dtoNormalize(d.FailureJSON, "run_failure");
  if (again != payload || !failure.ok() || failure->empty()) return ErrRunJournal;
  return d;
}

}  // namespace quorvel::corestore
