// Runs that outlived the epoch they were bound to, and runs whose cancellation was requested
// after they stopped.
#include <google/protobuf/util/message_differencer.h>

#include "quorvel/experiment/runner/v1/runner.pb.h"
#include "runner/domain/lifetime.h"
#include "runner/wire/codec.h"
#include "storage/corestore/catalogs.h"
#include "storage/corestore/conversation/turn_outcomes.h"
#include "storage/corestore/errors.h"
#include "storage/corestore/internal/journal_json.h"
#include "storage/corestore/internal/statements.h"
#include "storage/corestore/journal/agent_runs.h"
#include "storage/corestore/journal/journal.h"
#include "storage/corestore/reasoning/reasoning.h"
#include "storage/corestore/run_journal_schema.h"
#include "storage/corestore/store.h"
#include "storage/corestore/stored_json.h"
#include "storage/corestore/timestamps.h"

namespace quorvel::corestore {
namespace {

namespace v1 = experiment::runner::v1;

base::Status FormatBetween(Session& s, int64_t low, int64_t high) {
  QUORVEL_ASSIGN_OR_RETURN(int64_t version, controlJournalVersionOn(s));
  if (version < low || version > high) return ErrRunJournalSchema;
  return base::Status();
}

base::Result<std::string> OutcomeJSON(const DetachedOutcomeTerminal& t) {
  JournalWriter w;
  w.Begin()
      .Key("Worker")
      .Text(t.Worker)
      .Key("PreviousEpoch")
      .Text(t.PreviousEpoch)
      .Key("ReplacementEpoch")
      .Text(t.ReplacementEpoch)
      .Key("ReceiptWire")
      .Bytes(t.ReceiptWire)
      .End();
  return w.Finish();
}

}  // namespace

bool DetachedTerminalReceipt::ValidFor(const ControlRunRecord& record) const {
  return (record.Version == 3 || (record.Version == 2 && record.Binding.Reasoning)) &&
         Worker == record.Binding.WorkerID && PreviousEpoch == record.Binding.WorkerEpoch &&
         journalHex(ReplacementEpoch, 16) && ReplacementEpoch != PreviousEpoch &&
         TerminalDigest == record.TerminalDigest && journalHex(TerminalDigest, 32);
}

base::Result<std::string> DetachedTerminalReceipt::JSON() const {
  JournalWriter w;
  w.Begin()
      .Key("Worker")
      .Text(Worker)
      .Key("PreviousEpoch")
      .Text(PreviousEpoch)
      .Key("ReplacementEpoch")
      .Text(ReplacementEpoch)
      .Key("TerminalDigest")
      .Text(TerminalDigest)
      .End();
  return w.Finish();
}

base::Result<DetachedTerminalReceipt> DecodeDetachedTerminalReceipt(
    std::string_view payload, const ControlRunRecord& record) {
  QUORVEL_ASSIGN_OR_RETURN(base::json::Value value, journalValue(payload));
  JournalFields f(&value);
  DetachedTerminalReceipt receipt;
  receipt.Worker = f.Text("Worker");
  receipt.PreviousEpoch = f.Text("PreviousEpoch");
  receipt.ReplacementEpoch = f.Text("ReplacementEpoch");
  receipt.TerminalDigest = f.Text("TerminalDigest");
  QUORVEL_RETURN_IF_ERROR(f.Finish());
  base::Result<std::string> again = receipt.JSON();
  if (!receipt.ValidFor(record) || !again.ok() || *again != payload) return ErrRunJournal;
  return receipt;
}

base::Result<DetachedOutcomeTerminal> DecodeDetachedOutcomeTerminal(
    std::string_view payload, const ControlRunRecord& record) {
  QUORVEL_ASSIGN_OR_RETURN(base::json::Value value, journalValue(payload));
  JournalFields f(&value);
  DetachedOutcomeTerminal t;
  t.Worker = f.Text("Worker");
  t.PreviousEpoch = f.Text("PreviousEpoch");
  t.ReplacementEpoch = f.Text("ReplacementEpoch");
  t.ReceiptWire = f.Bytes("ReceiptWire");
  QUORVEL_RETURN_IF_ERROR(f.Finish());
  if (record.Version != 3 || t.Worker != record.Binding.WorkerID ||
      t.PreviousEpoch != record.Binding.WorkerEpoch || !journalHex(t.ReplacementEpoch, 16) ||
      t.ReplacementEpoch == t.PreviousEpoch) {
    return ErrRunJournal;
  }
  base::Result<std::string> again = OutcomeJSON(t);
  if (!again.ok() || *again != payload) return ErrRunJournal;
  auto receipt = std::make_shared<v1::FinalizeRunReceipt>();
  QUORVEL_RETURN_IF_ERROR(wire::FullCodec().Unmarshal(t.ReceiptWire, receipt.get()));
  v1::RunEvent event;
  const v1::Authority* authority = nullptr;
  if (receipt->has_completed()) {
    if (!receipt->completed().has_result() || receipt->completed().result().artifacts_size() != 0) {
      return ErrRunJournal;
    }
    *event.mutable_completed() = receipt->completed();
    if (receipt->completed().has_authority()) authority = &receipt->completed().authority();
  } else if (receipt->has_failed()) {
    t.Failed = true;
    *event.mutable_failed() = receipt->failed();
    if (receipt->failed().has_authority()) authority = &receipt->failed().authority();
  } else {
    return ErrRunJournal;
  }
  if (authority == nullptr || authority->run_id() != record.Binding.RunID ||
      !journalHex(receipt->outcome_digest(), 32)) {
    return ErrRunJournal;
  }
  base::Result<std::shared_ptr<const v1::StartRequest>> start = typedControlRequest(record.Binding);
  if (!start.ok() ||
      !google::protobuf::util::MessageDifferencer::Equals((*start)->authority(), *authority)) {
    return ErrRunJournal;
  }
  base::Result<std::string> digest = domain::FullTerminalConsumptionDigest(&event);
  if (!digest.ok()) return ErrRunJournal;
  if (!record.TerminalDigest.empty() && record.TerminalDigest != *digest) return ErrRunJournal;
  t.Digest = *digest;
  t.Receipt = std::move(receipt);
  return t;
}

base::Result<ControlRunSnapshot> Store::RetireDetachedTerminal(const base::Context& ctx,
                                                               const ControlRunSnapshot& expected,
                                                               std::string_view worker,
                                                               std::string_view epoch,
                                                               base::Time now) {
  std::optional<ControlRunSnapshot> out;
  QUORVEL_RETURN_IF_ERROR(update(ctx, [&](Session& s) -> base::Status {
    QUORVEL_RETURN_IF_ERROR(FormatBetween(s, 4, 24));
    QUORVEL_ASSIGN_OR_RETURN(ControlRunSnapshot current, controlRunCurrentOn(s, expected));
    const ControlRunRecord& r = current.Record;
    DetachedTerminalReceipt receipt{std::string(worker), r.Binding.WorkerEpoch, std::string(epoch),
                                    r.TerminalDigest};
    if (!receipt.ValidFor(r) || r.Phase != "settled") return ErrRunJournal;
    QUORVEL_RETURN_IF_ERROR(conversationReplySettledOn(s, r));
    QUORVEL_ASSIGN_OR_RETURN(std::string payload, receipt.JSON());
    QUORVEL_ASSIGN_OR_RETURN(
        out, appendControlStepOn(
                 s, current, {"typed.detached_terminal", 0, payload, r.TerminalDigest, now}, true));
    return base::Status();
  }));
  return std::move(*out);
}

base::Result<ControlRunSnapshot> Store::RecordDetachedOutcomeTerminal(
    const base::Context& ctx, const ControlRunSnapshot& expected, std::string_view worker,
    std::string_view epoch, const v1::FinalizeRunReceipt& receipt, base::Time now) {
  QUORVEL_ASSIGN_OR_RETURN(std::string wire, wire::FullCodec().Marshal(receipt));
  const bool failed = receipt.has_failed();
  std::optional<ControlRunSnapshot> out;
  QUORVEL_RETURN_IF_ERROR(update(ctx, [&](Session& s) -> base::Status {
    QUORVEL_RETURN_IF_ERROR(FormatBetween(s, failed ? 7 : 5, 24));
    QUORVEL_ASSIGN_OR_RETURN(ControlRunSnapshot current, controlRunCurrentOn(s, expected));
    DetachedOutcomeTerminal terminal;
    terminal.Worker = std::string(worker);
    terminal.PreviousEpoch = current.Record.Binding.WorkerEpoch;
    terminal.ReplacementEpoch = std::string(epoch);
    terminal.ReceiptWire = wire;
    QUORVEL_ASSIGN_OR_RETURN(std::string payload, OutcomeJSON(terminal));
    QUORVEL_ASSIGN_OR_RETURN(DetachedOutcomeTerminal decoded,
                             DecodeDetachedOutcomeTerminal(payload, current.Record));
    const char* kind = failed ? "typed.failed_outcome_terminal" : "typed.outcome_terminal";
    QUORVEL_ASSIGN_OR_RETURN(
        out, appendControlStepOn(s, current, {kind, 0, payload, decoded.Digest, now}, false));
    return base::Status();
  }));
  return std::move(*out);
}

base::Status acknowledgeCancelledControlRunOn(Session& session, const ControlRunSnapshot& expected,
                                              base::Time now) {
  QUORVEL_ASSIGN_OR_RETURN(ControlRunSnapshot current, controlRunCurrentOn(session, expected));
  const ControlRunRecord& r = current.Record;
  if (!validStoreTime(now) || now < r.UpdatedAt) return ErrRunJournal;
  const bool stopped =
      oneOf(r.Phase, {"terminal", "predispatch_cancelled", "settled", "consumed"}) ||
      ((r.Version == 2 || r.Version == 3) && r.Phase == "abandoned" && r.Revision == 1);
  if (!stopped) return ErrRunJournal;
  QUORVEL_RETURN_IF_ERROR(controlOwnerOn(session, r, false, now));
  // Background task runs need the task store; only conversation runs can be bound here.
  if (r.Version != 2 && r.Version != 3) return ErrRunJournal;
  QUORVEL_ASSIGN_OR_RETURN(std::optional<corestore::DurableJob> job, durableOn(session, r.JobID));
  QUORVEL_ASSIGN_OR_RETURN(std::optional<corestore::AcceptedOperation> op,
                           operationOn(session, r.OperationID));
  if (!job || !job->CancellationRequested || !op || !op->CancellationRequested ||
      op->JobID != job->ID) {
    return ErrRunJournal;
  }
  QUORVEL_ASSIGN_OR_RETURN(std::optional<OperationAttempt> attempt,
                           latestOperationAttemptOn(session, r.OperationID));
  if (!attempt || attempt->LeaseOwner != r.LeaseOwner || attempt->LeaseToken != r.LeaseToken) {
    return ErrRunJournal;
  }
  const std::string attempt_state = attempt->State;
  if (r.Binding.Reasoning) QUORVEL_RETURN_IF_ERROR(validateReasoningCancellationOn(session, r));
  if (job->State != "cancelled") {
    if (job->State != "running" || job->LeaseOwner != r.LeaseOwner ||
        job->LeaseToken != r.LeaseToken || attempt_state != "running" ||
        !oneOf(op->State, {"running", "cancelling"}) ||
        (r.Phase == "consumed" && !r.Binding.Reasoning)) {
      return ErrRunJournal;
    }
    static const std::string kJob =
        jobSQL("complete_job_with_result", "UPDATE jobs SET state='cancelled'");
    static const std::string kJobAttempt =
        jobSQL("complete_job_with_result", "UPDATE job_attempts SET state='cancelled'");
    static const std::string kOperation =
        jobSQL("complete_job_with_result", "UPDATE accepted_operations SET state='cancelled'");
    static const std::string kOperationAttempt =
        jobSQL("complete_job_with_result", "UPDATE operation_attempts SET state='cancelled'");
    const std::string at = stamp(now);
    for (const auto& [sql, args] : std::vector<std::pair<const std::string*, std::vector<Value>>>{
             {&kJob, {at, r.JobID, r.LeaseOwner, r.LeaseToken}},
             {&kJobAttempt, {at, r.JobID}},
             {&kOperation, {at, r.JobID}},
             {&kOperationAttempt, {at, r.JobID}}}) {
      QUORVEL_ASSIGN_OR_RETURN(int64_t changed, session.Exec(*sql, args));
      if (changed != 1) return ErrRunJournal;
    }
  } else if (op->State != "cancelled" || attempt_state != "cancelled") {
    return ErrRunJournal;
  }
  return finishConversationAgentRunOn(session, "interrupted", std::nullopt, std::nullopt, now, r);
}

base::Status Store::AcknowledgeCancelledControlRun(const base::Context& ctx,
                                                   const ControlRunSnapshot& expected,
                                                   base::Time now) {
  return update(ctx,
                [&](Session& s) { return acknowledgeCancelledControlRunOn(s, expected, now); });
}

}  // namespace quorvel::corestore
