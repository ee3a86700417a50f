// The result checkpoint of a conversation run: the run's result stored on the turn's
// operation, with the conversation's context epoch committed to the result's thread, in one
// write transaction, once.
#include "storage/corestore/context/epochs.h"
#include "storage/corestore/conversation/reads.h"
#include "storage/corestore/conversation/run_subject.h"
#include "storage/corestore/errors.h"
#include "storage/corestore/internal/statements.h"
#include "storage/corestore/journal/agent_runs.h"
#include "storage/corestore/journal/journal.h"
#include "storage/corestore/operations.h"
#include "storage/corestore/store.h"
#include "storage/corestore/stored_json.h"

namespace quorvel::corestore {

namespace {

constexpr size_t kResultMax = 16777216;

}  // namespace

base::Result<std::string> Store::CheckpointConversationRunResult(const base::Context& ctx,
                                                                 const ControlRunSnapshot& expected,
                                                                 std::string_view result,
                                                                 base::Time now) {
  if (result.empty() || result.size() > kResultMax || !sourceJSONValid(result)) {
    return ErrRunJournal;
  }
  std::string stored;
  QUORVEL_RETURN_IF_ERROR(update(ctx, [&](Session& s) -> base::Status {
    QUORVEL_ASSIGN_OR_RETURN(ControlRunSnapshot current, controlRunCurrentOn(s, expected));
    const ControlRunRecord& record = current.Record;
    if ((record.Version != 2 && record.Version != 3) || record.Phase != "terminal") {
      return ErrRunJournal;
    }
    QUORVEL_RETURN_IF_ERROR(conversationRunOwnerOn(s, false, now, record));
    base::Result<std::optional<corestore::AcceptedOperation>> read =
        operationOn(s, record.OperationID);
    if (!read.ok() || !*read) return ErrRunJournal;
    const corestore::AcceptedOperation& op = **read;
    if (op.ResultJSON) {
      if (!sourceValuesEqual(*op.ResultJSON, result)) return ErrRunJournal;
      stored = *op.ResultJSON;
      return base::Status();
    }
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
    QUORVEL_ASSIGN_OR_RETURN(stored, checkpointOperationResultOn(s, op.ID, result, now));
    return base::Status();
  }));
  return stored;
}

}  // namespace quorvel::corestore
