// Conversation generations, which fence stale work of a chat, and the cancellation request of
// one running local-chat turn.
#include "storage/corestore/catalogs.h"
#include "storage/corestore/conversation/run_subject.h"
#include "storage/corestore/errors.h"
#include "storage/corestore/internal/statements.h"
#include "storage/corestore/journal/journal.h"
#include "storage/corestore/reasoning/reasoning.h"
#include "storage/corestore/store.h"
#include "storage/corestore/timestamps.h"

namespace quorvel::corestore {
namespace {

// Whether a run may still be stopped: a live phase, or for a run bound to a direct reasoning
// attempt also the phases in which its attempt has ended but its turn has not.
bool ActiveRun(const ControlRunRecord& r) {
  if (oneOf(r.Phase, {"bound", "reserving", "reserved", "preparing", "prepared", "dispatching",
                      "running", "cancelling"})) {
    return true;
  }
  return r.Binding.Reasoning.has_value() &&
         oneOf(r.Phase, {"terminal", "predispatch_cancelled", "settled", "consumed"});
}

}  // namespace

base::Result<uint64_t> Store::ConversationGeneration(const base::Context& ctx,
                                                     std::string_view account,
                                                     std::string_view chat) {
  static const std::string kSQL = jobSQL("conversation_generation", "SELECT");
  uint64_t generation = 0;
  QUORVEL_RETURN_IF_ERROR(view(ctx, [&](Session& s) -> base::Status {
    QUORVEL_ASSIGN_OR_RETURN(std::vector<Row> rows,
                             scalarRows(s, kSQL, {std::string(account), std::string(chat)}));
    generation = 0;
    if (rows.empty()) return base::Status();
    const int64_t* stored = std::get_if<int64_t>(&rows[0][0]);
    if (stored == nullptr || *stored < 0) return ErrData;
    generation = static_cast<uint64_t>(*stored);
    return base::Status();
  }));
  return generation;
}

base::Result<uint64_t> Store::AdvanceConversationGeneration(
    const base::Context& ctx, std::string_view account, std::string_view chat,
    std::string_view reason, const std::optional<std::string>& preserve, base::Time now) {
  if (!validStoreTime(now)) return ErrData;
  const std::string now_text = stamp(now);
  uint64_t generation = 0;
  QUORVEL_RETURN_IF_ERROR(update(ctx, [&](Session& s) -> base::Status {
    QUORVEL_ASSIGN_OR_RETURN(
        generation, advanceConversationGenerationOn(s, account, chat, reason, preserve, now_text));
    return base::Status();
  }));
  notifyJobs();
  return generation;
}

base::Result<bool> Store::RequestConversationCancellation(const base::Context& ctx,
                                                          const ControlRunSnapshot& expected,
                                                          std::string_view public_id,
                                                          base::Time now) {
  bool changed = false;
  QUORVEL_RETURN_IF_ERROR(update(ctx, [&](Session& s) -> base::Status {
    changed = false;
    QUORVEL_ASSIGN_OR_RETURN(ControlRunSnapshot current, controlRunCurrentOn(s, expected));
    const ControlRunRecord& r = current.Record;
    if ((r.Version != 2 && r.Version != 3) || !ActiveRun(r)) return base::Status();
    QUORVEL_ASSIGN_OR_RETURN(conversationRunSubject subject,
                             decodeConversationSubject(r.ConversationSnapshotJSON));
    if (subject.Operation.AccountID != "local" ||
        subject.Operation.SourceTransportID != std::optional<std::string>(public_id)) {
      return base::Status();
    }
    QUORVEL_RETURN_IF_ERROR(conversationRunOwnerOn(s, false, now, r));
    QUORVEL_ASSIGN_OR_RETURN(std::optional<corestore::AcceptedOperation> op,
                             operationOn(s, r.OperationID));
    QUORVEL_ASSIGN_OR_RETURN(std::optional<corestore::DurableJob> job, durableOn(s, r.JobID));
    if (!op || op->ResultJSON || !job || job->State != "running" ||
        job->LeaseOwner != std::optional<std::string>(r.LeaseOwner) ||
        job->LeaseToken != std::optional<std::string>(r.LeaseToken)) {
      return base::Status();
    }
    QUORVEL_ASSIGN_OR_RETURN(int64_t requested, cancelJobOn(s, r.JobID, now));
    changed = requested == 1;
    if (changed && r.Binding.Reasoning) {
      QUORVEL_RETURN_IF_ERROR(prepareReasoningCancellationOn(s));
    }
    return base::Status();
  }));
  if (changed) notifyJobs();
  return changed;
}

}  // namespace quorvel::corestore
