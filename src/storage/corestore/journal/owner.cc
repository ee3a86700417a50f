// Ownership of a run: who may still append to it, who may start new work on it, and the
// settlement of a finished run.
#include "storage/corestore/conversation/run_subject.h"
#include "storage/corestore/conversation/turn_outcomes.h"
#include "storage/corestore/errors.h"
#include "storage/corestore/internal/journal_json.h"
#include "storage/corestore/internal/statements.h"
#include "storage/corestore/journal/journal.h"
#include "storage/corestore/reasoning/reasoning.h"
#include "storage/corestore/store.h"
#include "storage/corestore/stored_json.h"

namespace quorvel::corestore {

base::Status controlOwnerOn(Session& session, const ControlRunRecord& record, bool business,
                            base::Time now) {
  if (record.Binding.Reasoning) {
    if (record.Version != 2) return ErrRunJournal;
    QUORVEL_RETURN_IF_ERROR(reasoningControlBindingOn(session, record.Binding, business, now));
  }
  if (record.Version == 2 || record.Version == 3) {
    return conversationRunOwnerOn(session, business, now, record);
  }
  // Task, scheduled, sentinel and delegation runs are owned through stores this build does
  // not have; none of their runs can be current.
  return ErrRunJournal;
}

base::Status Store::ControlRunBusinessCurrent(const base::Context& ctx,
                                              const ControlRunSnapshot& expected, base::Time now) {
  return view(ctx, [&](Session& s) -> base::Status {
    QUORVEL_ASSIGN_OR_RETURN(ControlRunSnapshot current, controlRunCurrentOn(s, expected));
    return controlOwnerOn(s, current.Record, true, now);
  });
}

base::Result<ControlRunSnapshot> Store::SettleControlRun(const base::Context& ctx,
                                                         const ControlRunSnapshot& expected,
                                                         base::Time now) {
  std::optional<ControlRunSnapshot> out;
  QUORVEL_RETURN_IF_ERROR(update(ctx, [&](Session& s) -> base::Status {
    QUORVEL_ASSIGN_OR_RETURN(ControlRunSnapshot current, controlRunCurrentOn(s, expected));
    const ControlRunRecord& r = current.Record;
    if (r.Binding.Reasoning) return ErrRunJournal;  // settled by the reasoning control
    QUORVEL_ASSIGN_OR_RETURN(std::optional<corestore::DurableJob> job, durableOn(s, r.JobID));
    if (!job || !oneOf(job->State, {"succeeded", "failed", "cancelled"})) return ErrRunJournal;
    QUORVEL_ASSIGN_OR_RETURN(std::optional<OperationAttempt> attempt,
                             latestOperationAttemptOn(s, r.OperationID));
    if (!attempt || attempt->LeaseOwner != r.LeaseOwner || attempt->LeaseToken != r.LeaseToken ||
        attempt->State != job->State) {
      return ErrRunJournal;
    }
    QUORVEL_ASSIGN_OR_RETURN(std::optional<corestore::AcceptedOperation> op,
                             operationOn(s, r.OperationID));
    if (!op || op->JobID != r.JobID || !oneOf(op->State, {"succeeded", "failed", "cancelled"})) {
      return ErrRunJournal;
    }
    // Only conversation runs can be bound in this build; the task, scheduled, sentinel and
    // delegation stores settle their own.
    if (r.Version != 2 && r.Version != 3) return ErrRunJournal;
    QUORVEL_RETURN_IF_ERROR(conversationReplySettledOn(s, r));
    JournalWriter w;
    w.Begin()
        .Key("JobID")
        .Text(r.JobID)
        .Key("LeaseOwner")
        .Text(r.LeaseOwner)
        .Key("LeaseToken")
        .Text(r.LeaseToken)
        .Key("JobState")
        .Text(job->State)
        .Key("OperationState")
        .Text(op->State)
        .Key("TaskState")
        .Text("")
        .Key("TerminalDigest")
        .Text(r.TerminalDigest)
        .End();
    QUORVEL_ASSIGN_OR_RETURN(std::string payload, w.Finish());
    QUORVEL_ASSIGN_OR_RETURN(
        out, appendControlStepOn(s, current, {"settled", 0, payload, r.TerminalDigest, now}, true));
    return base::Status();
  }));
  return std::move(*out);
}

}  // namespace quorvel::corestore
