// The result checkpoint of a conversation run: the run's result stored on the turn's
// operation, with the conversation's context epoch committed to the result's thread, in one
// write transaction, once; with a completed terminal, the terminal committed in the same
// transaction.
#include "quorvel/experiment/runner/v1/runner.pb.h"
#include "storage/corestore/context/epochs.h"
#include "storage/corestore/conversation/terminal.h"
#include "storage/corestore/conversation/reads.h"
#include "storage/corestore/conversation/run_subject.h"
#include "storage/corestore/errors.h"
#include "storage/corestore/internal/statements.h"
#include "storage/corestore/journal/agent_runs.h"
#include "storage/corestore/journal/journal.h"
#include "storage/corestore/operations.h"
#include "storage/corestore/reasoning/reasoning.h"
#include "storage/corestore/store.h"
#include "storage/corestore/stored_json.h"

namespace quorvel::corestore {

namespace {

namespace v1 = experiment::runner::v1;

constexpr size_t kResultMax = 16777216;

// Token telemetry of a Codex thread is kept by the conversation controls, which this build
// does not have yet; only registered runners report a thread.
base::Status recordThreadTelemetryOn(Session&, const committedConversationText&) {
  return ErrPendingControl;
}

}  // namespace

base::Result<std::string> Store::CheckpointConversationRunResult(const base::Context& ctx,
                                                                 const ControlRunSnapshot& expected,
                                                                 std::string_view result,
                                                                 base::Time now) {
  return checkpointConversationRunResult(ctx, expected, result, nullptr, now);
}

base::Result<std::string> Store::CheckpointTypedConversationResult(
    const base::Context& ctx, const ControlRunSnapshot& expected, std::string_view result,
    const v1::Completed* terminal, base::Time now) {
  if (terminal == nullptr) return ErrRunJournal;
  return checkpointConversationRunResult(ctx, expected, result, terminal, now);
}

base::Result<std::string> Store::CheckpointReasoningConversationResult(
    const base::Context& ctx, const ControlRunSnapshot& expected, std::string_view result,
    const v1::Completed* terminal, base::Time now) {
  if (terminal == nullptr || !expected.Record.Binding.Reasoning) return ErrRunJournal;
  return checkpointConversationRunResult(ctx, expected, result, terminal, now);
}

base::Result<std::string> Store::checkpointConversationRunResult(
    const base::Context& ctx, const ControlRunSnapshot& expected, std::string_view result,
    const v1::Completed* terminal, base::Time now) {
  if (result.empty() || result.size() > kResultMax || !sourceJSONValid(result)) {
    return ErrRunJournal;
  }
  std::string stored;
  QUORVEL_RETURN_IF_ERROR(update(ctx, [&](Session& s) -> base::Status {
    QUORVEL_ASSIGN_OR_RETURN(ControlRunSnapshot current, controlRunCurrentOn(s, expected));
    const ControlRunRecord& record = current.Record;
    if (record.Version != 2 && record.Version != 3) return ErrRunJournal;
    const bool reasoning = record.Binding.Reasoning.has_value();
    const bool late = record.Phase == "settled" || record.Phase == "consumed";
    if (record.Phase != "terminal" &&
        !(late && terminal != nullptr && (record.Version == 3 || reasoning))) {
      return ErrRunJournal;
    }
    QUORVEL_RETURN_IF_ERROR(conversationRunOwnerOn(s, false, now, record));
    if (terminal != nullptr) {
      std::shared_ptr<const v1::StartRequest> start;
      if (record.Version == 3 && !reasoning) {
        QUORVEL_ASSIGN_OR_RETURN(start, current.TypedStartRequest());
      } else {
        if (!reasoning) return ErrRunJournal;
        QUORVEL_RETURN_IF_ERROR(validateReasoningDispositionOn(s, record));
        QUORVEL_ASSIGN_OR_RETURN(start, current.ReasoningParentRequest());
        QUORVEL_RETURN_IF_ERROR(reasoningCompletedMatchesOn(s, record, terminal));
      }
      QUORVEL_RETURN_IF_ERROR(commitConversationTerminalOn(s, *start, terminal, now));
    }
    base::Result<std::optional<corestore::AcceptedOperation>> read =
        operationOn(s, record.OperationID);
    if (!read.ok() || !*read) return ErrRunJournal;
    const corestore::AcceptedOperation& op = **read;
    if (op.ResultJSON) {
      if (!sourceValuesEqual(*op.ResultJSON, result)) return ErrRunJournal;
      stored = *op.ResultJSON;
      return base::Status();
    }
    if (late && !reasoning) return ErrRunJournal;
    QUORVEL_RETURN_IF_ERROR(conversationRunOwnerOn(s, true, now, record));
    QUORVEL_ASSIGN_OR_RETURN(committedConversationText text,
                             decodeCommittedConversationText(result));
    // The local chat shows replies only; it has no reactions yet.
    if (op.AccountID == "local" && text.Control != "null" &&
        text.Control != R"({"kind":"no_reply"})") {
      return ErrPendingControl;
    }
    QUORVEL_ASSIGN_OR_RETURN(uint64_t epoch, conversationRunContextOn(s, record));
    if (!op.AgentID) return ErrRunJournal;
    QUORVEL_ASSIGN_OR_RETURN(std::optional<ContextEpoch> live,
                             currentContextOn(s, {op.AccountID, op.ChatID, *op.AgentID, ""}));
    if (!live || live->Epoch != epoch) return ErrRunJournal;
    std::optional<std::string> thread;
    if (!text.Thread.empty()) thread = text.Thread;
    QUORVEL_ASSIGN_OR_RETURN(bool committed,
                             commitContextEpochOn(s, thread, op.SourceTransportID, now, *live));
    if (!committed) return ErrRunJournal;
    if (terminal != nullptr && terminal->has_result() && thread) {
      QUORVEL_RETURN_IF_ERROR(recordThreadTelemetryOn(s, text));
    }
    QUORVEL_ASSIGN_OR_RETURN(stored, checkpointOperationResultOn(s, op.ID, result, now));
    return base::Status();
  }));
  return stored;
}

}  // namespace quorvel::corestore
