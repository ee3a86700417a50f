// Reasoning runs that outlived their process or worker: the detached terminal of a settled
// runner attempt, and the interruption of a chain's open attempts.
#include "storage/corestore/conversation/turn_outcomes.h"
#include "storage/corestore/errors.h"
#include "storage/corestore/internal/statements.h"
#include "storage/corestore/journal/journal.h"
#include "storage/corestore/reasoning/reasoning.h"
#include "storage/corestore/run_journal_schema.h"
#include "storage/corestore/store.h"

namespace quorvel::corestore {
namespace {

const std::string* Text(const Value& v) { return std::get_if<std::string>(&v); }

}  // namespace

base::Status prepareReasoningRecoveryOn(Session& session) {
  QUORVEL_ASSIGN_OR_RETURN(int64_t version, controlJournalVersionOn(session));
  if (version >= 10 && version <= 24) return base::Status();
  if (version != 8 && version != 9) return ErrRunJournalSchema;
  return raiseControlJournalOn(session, version, 10);
}

base::Result<ControlRunSnapshot> Store::RetireDetachedReasoningTerminal(
    const base::Context& ctx, const ControlRunSnapshot& expected, std::string_view worker,
    std::string_view epoch, base::Time now) {
  std::optional<ControlRunSnapshot> out;
  QUORVEL_RETURN_IF_ERROR(update(ctx, [&](Session& s) -> base::Status {
    QUORVEL_ASSIGN_OR_RETURN(ControlRunSnapshot current, controlRunCurrentOn(s, expected));
    const ControlRunRecord& r = current.Record;
    DetachedTerminalReceipt receipt{std::string(worker), r.Binding.WorkerEpoch, std::string(epoch),
                                    r.TerminalDigest};
    if (r.Version != 2 || !r.Binding.Reasoning || r.Phase != "settled" || !receipt.ValidFor(r)) {
      return ErrRunJournal;
    }
    QUORVEL_RETURN_IF_ERROR(controlOwnerOn(s, r, false, now));
    QUORVEL_RETURN_IF_ERROR(validateReasoningDispositionOn(s, r));
    QUORVEL_RETURN_IF_ERROR(prepareReasoningRecoveryOn(s));
    QUORVEL_ASSIGN_OR_RETURN(std::string payload, receipt.JSON());
    QUORVEL_ASSIGN_OR_RETURN(
        out,
        appendControlStepOn(
            s, current, {"reasoning.detached_terminal", 0, payload, r.TerminalDigest, now}, true));
    return base::Status();
  }));
  return std::move(*out);
}

base::Result<std::vector<ReasoningAttemptRecord>> Store::ReasoningAttemptRecords(
    const base::Context& ctx, std::string_view run) {
  std::vector<ReasoningAttemptRecord> records;
  QUORVEL_RETURN_IF_ERROR(view(ctx, [&](Session& s) -> base::Status {
    records.clear();
    QUORVEL_ASSIGN_OR_RETURN(
        std::vector<Row> rows,
        s.Query("SELECT attempt_id,ordinal,state FROM reasoning_attempts WHERE run_id=? ORDER BY "
                "ordinal",
                {std::string(run)}, Limits{6, 3, 8192}));
    if (rows.size() == 6) return ErrReasoningChain;
    for (const Row& row : rows) {
      const int64_t* ordinal = std::get_if<int64_t>(&row[1]);
      if (Text(row[0]) == nullptr || ordinal == nullptr || *ordinal < 0 ||
          Text(row[2]) == nullptr) {
        return ErrReasoningChain;
      }
      records.push_back({*Text(row[0]), static_cast<uint64_t>(*ordinal), *Text(row[2])});
    }
    return base::Status();
  }));
  return records;
}

base::Status interruptReasoningAttemptsOn(Session& session, const base::Context& ctx,
                                          const ControlRunRecord& record, base::Time now) {
  const std::string& run = record.Binding.RunID;
  QUORVEL_ASSIGN_OR_RETURN(
      std::vector<Row> attempts,
      session.Query(
          "SELECT attempt_id,state FROM reasoning_attempts WHERE run_id=? ORDER BY ordinal", {run},
          Limits{6, 2, 8192}));
  for (const Row& a : attempts) {
    const std::string* id = Text(a[0]);
    const std::string* state = Text(a[1]);
    if (id == nullptr || state == nullptr) return ErrReasoningChain;
    QUORVEL_ASSIGN_OR_RETURN(std::optional<ControlRunSnapshot> own, controlRunOn(session, *id));
    if (own && *id != record.Binding.InvocationID && own->Record.Phase != "consumed" &&
        own->Record.Phase != "abandoned") {
      return ErrPendingControl;
    }
    if (*state == "completed") return ErrPendingControl;
    if (*state == "reserved" || *state == "running") {
      QUORVEL_RETURN_IF_ERROR(settleReasoningAttemptOn(
          session, ctx, *id, ReasoningFailure{"unknown", "unknown"}, kUnsettled, now));
    }
  }
  base::Result<std::optional<ReasoningChainState>> chain = reasoningChainOn(session, run);
  if (!chain.ok() || !*chain || (*chain)->Cursor.Active()) return ErrReasoningChain;
  ReasoningCursor& cursor = (*chain)->Cursor;
  const std::string before = cursor.JSON();
  QUORVEL_RETURN_IF_ERROR(cursor.Cancel(ctx));
  if (cursor.JSON() == before) return base::Status();
  return writeReasoningCursorOn(session, run, cursor);
}

base::Result<bool> reasoningParentInterruptedOn(Session& session, std::string_view run,
                                                base::Status* verdict) {
  QUORVEL_ASSIGN_OR_RETURN(
      std::vector<Row> rows,
      session.Query(
          "SELECT f.invocation_id FROM control_run_frames f JOIN reasoning_attempts a ON "
          "a.attempt_id=f.invocation_id WHERE a.run_id=? AND f.kind='reasoning.interrupted'",
          {std::string(run)}, Limits{1, 1, 4096}));
  if (rows.empty()) return false;
  const std::string* id = Text(rows[0][0]);
  if (id == nullptr) return ErrRunJournal;
  QUORVEL_ASSIGN_OR_RETURN(std::optional<ControlRunSnapshot> record, controlRunOn(session, *id));
  if (!record) return ErrRunJournal;
  *verdict = validateInterruptedConversationOn(session, *record);
  return true;
}

base::Result<bool> Store::ReasoningParentInterrupted(const base::Context& ctx, std::string_view run,
                                                     base::Status* verdict) {
  bool found = false;
  QUORVEL_RETURN_IF_ERROR(view(ctx, [&](Session& s) -> base::Status {
    QUORVEL_ASSIGN_OR_RETURN(found, reasoningParentInterruptedOn(s, run, verdict));
    return base::Status();
  }));
  return found;
}

}  // namespace quorvel::corestore
