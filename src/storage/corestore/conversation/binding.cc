// Binding a conversation turn's run to a run journal invocation: the lease checked, the
// turn's identity fixed as the invocation's subject, the agent run and the chat run surface
// started and the invocation inserted "bound", all in one write transaction.
#include "quorvel/experiment/runner/v1/runner.pb.h"
#include "storage/corestore/chat/run_surface.h"
#include "storage/corestore/conversation/run_subject.h"
#include "storage/corestore/errors.h"
#include "storage/corestore/internal/statements.h"
#include "storage/corestore/journal/agent_runs.h"
#include "storage/corestore/journal/journal.h"
#include "storage/corestore/reasoning/reasoning.h"
#include "storage/corestore/run_journal_schema.h"
#include "storage/corestore/store.h"

namespace quorvel::corestore {

namespace {

// The run journal's tables are a side schema, so these statements stay beside their reader.
constexpr char kLiveSibling[] =
    "SELECT EXISTS(SELECT 1 FROM control_run_invocations WHERE job_id=? AND phase NOT IN "
    "('consumed','abandoned'))";
constexpr char kJoinedAttempts[] =
    "SELECT COUNT(*) FROM reasoning_attempts AS a JOIN control_run_invocations AS i ON "
    "i.invocation_id=a.attempt_id WHERE a.run_id=?";

base::Result<int64_t> Scalar(Session& s, const char* sql, const std::string& arg) {
  QUORVEL_ASSIGN_OR_RETURN(std::vector<Row> rows, s.Query(sql, {arg}, Limits{1, 1, 64}));
  const int64_t* n = rows.size() == 1 ? std::get_if<int64_t>(&rows[0][0]) : nullptr;
  if (n == nullptr) return ErrRunJournal;
  return *n;
}

}  // namespace

base::Result<ControlRunSnapshot> Store::bindConversationRun(
    const base::Context& ctx, const corestore::DurableJob& lease, int64_t revision, base::Time now,
    const ControlRunBinding& binding, uint32_t version) {
  QUORVEL_RETURN_IF_ERROR(validateControlBinding(binding));
  if ((version == 3) != binding.Typed.has_value()) return ErrRunJournal;
  std::optional<ControlRunSnapshot> out;
  std::string stage = "lease";
  base::Status status = update(ctx, [&](Session& s) -> base::Status {
    QUORVEL_ASSIGN_OR_RETURN(int64_t format, controlJournalVersionOn(s));
    if (format < 2 || (binding.Typed && format < 3)) return ErrRunJournalSchema;
    QUORVEL_ASSIGN_OR_RETURN(auto leased,
                             validateInteractiveLeaseOn(s, lease, revision, now, false,
                                                        "agent_turn"));
    const corestore::AcceptedOperation& op = leased.first;
    if (binding.Reasoning) {
      if (format < 8 || (binding.Reasoning->Direct && format < directReasoningVersion(binding))) {
        return ErrRunJournalSchema;
      }
      QUORVEL_RETURN_IF_ERROR(reasoningControlBindingOn(s, binding, true, now));
      QUORVEL_ASSIGN_OR_RETURN(auto parent, reasoningControlParent(binding));
      if (parent->candidate().admission_id() != op.ID) return ErrRunJournal;
    }
    if (binding.Typed) {
      QUORVEL_ASSIGN_OR_RETURN(auto start, typedControlRequest(binding));
      if (!op.AgentID || start->candidate().admission_id() != op.ID ||
          start->thread_key().account_id() != op.AccountID ||
          start->thread_key().chat_id() != op.ChatID ||
          start->thread_key().agent_id() != *op.AgentID) {
        return ErrRunJournal;
      }
    }
    QUORVEL_ASSIGN_OR_RETURN(std::string subject,
                             conversationSubjectJSON({op, leased.second.SHA256}));
    QUORVEL_ASSIGN_OR_RETURN(std::optional<ControlRunSnapshot> stored,
                             controlRunOn(s, binding.InvocationID));
    if (stored) {
      const ControlRunRecord& r = stored->Record;
      if (r.Version != version || !(r.Binding == binding) ||
          r.ConversationSnapshotJSON != subject || r.JobID != lease.ID ||
          r.LeaseOwner != lease.LeaseOwner.value_or("") ||
          r.LeaseToken != lease.LeaseToken.value_or("") || r.ConfigurationRevision != revision) {
        return ErrRunJournal;
      }
      out = std::move(stored);
      return base::Status();
    }
    QUORVEL_ASSIGN_OR_RETURN(int64_t live, Scalar(s, kLiveSibling, lease.ID));
    if (live != 0) return ErrRunJournal;

    ControlRunRecord record;
    record.Version = version;
    record.Binding = binding;
    record.ConversationSnapshotJSON = subject;
    record.JobID = lease.ID;
    record.LeaseOwner = lease.LeaseOwner.value_or("");
    record.LeaseToken = lease.LeaseToken.value_or("");
    record.OperationID = op.ID;
    record.JobPayloadJSON = lease.PayloadJSON;
    record.JobOriginJSON = lease.OriginJSON;
    record.ConfigurationRevision = revision;
    record.Generation = op.Generation;
    record.Phase = "bound";
    record.CreatedAt = now;
    record.UpdatedAt = now;
    stage = "canonical run";
    QUORVEL_RETURN_IF_ERROR(startConversationAgentRunOn(s, now, record));
    stage = "surface";
    bool first = true;
    if (binding.Reasoning) {
      QUORVEL_ASSIGN_OR_RETURN(int64_t joined, Scalar(s, kJoinedAttempts, binding.RunID));
      first = joined == 0;
    }
    if (first) QUORVEL_RETURN_IF_ERROR(startSurfaceRunOn(s, now, record));
    stage = "journal read";
    QUORVEL_ASSIGN_OR_RETURN(record.HeadSHA256, journalBindingSHA(record));
    QUORVEL_ASSIGN_OR_RETURN(ControlRunSnapshot inserted, insertControlRunOn(s, record));
    QUORVEL_ASSIGN_OR_RETURN(out, controlRunOn(s, binding.InvocationID));
    if (!out || !(out->Record == inserted.Record)) return ErrRunJournal;
    return base::Status();
  });
  if (!status.ok()) return status.Wrap("conversation bind " + stage);
  return *out;
}

base::Result<ControlRunSnapshot> Store::BindConversationRun(const base::Context& ctx,
                                                            const corestore::DurableJob& lease,
                                                            int64_t revision, base::Time now,
                                                            const ControlRunBinding& binding) {
  if (binding.Reasoning) return ErrRunJournal;
  return bindConversationRun(ctx, lease, revision, now, binding, 2);
}

base::Result<ControlRunSnapshot> Store::BindReasoningConversationAttempt(
    const base::Context& ctx, const corestore::DurableJob& lease, int64_t revision,
    base::Time now, const ControlRunBinding& binding) {
  if (!binding.Reasoning) return ErrRunJournal;
  return bindConversationRun(ctx, lease, revision, now, binding, 2);
}

base::Result<ControlRunSnapshot> Store::BindTypedConversationRun(
    const base::Context& ctx, const corestore::DurableJob& lease, int64_t revision,
    base::Time now, const ControlRunBinding& binding) {
  if (!binding.Typed) return ErrRunJournal;
  return bindConversationRun(ctx, lease, revision, now, binding, 3);
}

}  // namespace quorvel::corestore
