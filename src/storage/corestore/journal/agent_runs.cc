#include "storage/corestore/journal/agent_runs.h"

#include "base/json_reader.h"
#include "base/text.h"
#include "quorvel/experiment/runner/v1/runner.pb.h"
#include "storage/corestore/catalogs.h"
#include "storage/corestore/chat/catalog.h"
#include "storage/corestore/chat/run_surface.h"
#include "storage/corestore/context/epochs.h"
#include "storage/corestore/conversation/run_subject.h"
#include "storage/corestore/conversation/turn_outcomes.h"
#include "storage/corestore/errors.h"
#include "storage/corestore/identifiers.h"
#include "storage/corestore/internal/statements.h"
#include "storage/corestore/journal/journal.h"
#include "storage/corestore/store.h"
#include "storage/corestore/stored_json.h"
#include "storage/corestore/timestamps.h"

namespace quorvel::corestore {
namespace {

constexpr uint64_t kMaxSigned = 9223372036854775807ULL;

// Absent or the text of an optional cell; false for another type.
bool OptionalText(const Value& cell, std::optional<std::string>* out) {
  if (sqlcipher::IsNull(cell)) return true;
  const std::string* text = std::get_if<std::string>(&cell);
  if (text == nullptr) return false;
  *out = *text;
  return true;
}

}  // namespace

base::Result<std::optional<corestore::AgentRun>> agentRunOn(Session& session, std::string_view id) {
  QUORVEL_ASSIGN_OR_RETURN(
      std::vector<Row> rows,
      session.Query("SELECT id,account_id,chat_id,agent_id,state,codex_thread_id,worker_id,"
                    "context_epoch,capability_hash,operation_id,job_lease_token,"
                    "cancellation_requested,started_at,completed_at,error,failure_json FROM "
                    "agent_runs WHERE id=?",
                    {std::string(id)}, Limits{1, 16, 2097152}));
  if (rows.empty()) return std::optional<corestore::AgentRun>();
  const Row& r = rows.front();
  AgentRun run;
  const std::string* text_id = std::get_if<std::string>(&r[0]);
  const std::string* agent = std::get_if<std::string>(&r[3]);
  const std::string* state = std::get_if<std::string>(&r[4]);
  if (text_id == nullptr || agent == nullptr || state == nullptr ||
      !OptionalText(r[1], &run.AccountID) || !OptionalText(r[2], &run.ChatID) ||
      !OptionalText(r[5], &run.CodexThreadID) || !OptionalText(r[6], &run.WorkerID) ||
      !OptionalText(r[8], &run.CapabilityHash) || !OptionalText(r[9], &run.OperationID) ||
      !OptionalText(r[10], &run.JobLeaseToken) || !OptionalText(r[14], &run.Error) ||
      !OptionalText(r[15], &run.FailureJSON)) {
    return ErrData;
  }
  run.ID = *text_id;
  run.AgentID = *agent;
  run.State = *state;
  if (!sqlcipher::IsNull(r[7])) {
    const int64_t* epoch = std::get_if<int64_t>(&r[7]);
    if (epoch == nullptr || *epoch < 1) return ErrData;
    run.ContextEpoch = static_cast<uint64_t>(*epoch);
  }
  const int64_t* cancelled = std::get_if<int64_t>(&r[11]);
  if (cancelled == nullptr || (*cancelled != 0 && *cancelled != 1)) return ErrData;
  run.CancellationRequested = *cancelled == 1;
  const std::string* started = std::get_if<std::string>(&r[12]);
  std::optional<base::Time> started_at = started ? parseStoredTime(*started) : std::nullopt;
  if (!started_at) return ErrData;
  run.StartedAt = *started_at;
  QUORVEL_ASSIGN_OR_RETURN(run.CompletedAt, notificationStoredTime(r[13]));
  if (!lowerUUID(run.ID) || !oneOf(run.State, {"running", "completed", "failed", "interrupted"}) ||
      (run.CapabilityHash && !journalHex(*run.CapabilityHash, 32)) ||
      (run.OperationID && !lowerUUID(*run.OperationID))) {
    return ErrData;
  }
  return std::optional<corestore::AgentRun>(std::move(run));
}

base::Result<std::optional<corestore::AgentRun>> Store::AgentRun(const base::Context& ctx,
                                                                 std::string_view id) {
  if (!lowerUUID(id)) return ErrData;
  std::optional<corestore::AgentRun> run;
  QUORVEL_RETURN_IF_ERROR(view(ctx, [&](Session& s) -> base::Status {
    QUORVEL_ASSIGN_OR_RETURN(run, agentRunOn(s, id));
    return base::Status();
  }));
  return run;
}

base::Result<uint64_t> conversationRunContextOn(Session& session, const ControlRunRecord& record) {
  QUORVEL_ASSIGN_OR_RETURN(conversationRunSubject subject,
                           decodeConversationSubject(record.ConversationSnapshotJSON));
  const AcceptedOperation& op = subject.Operation;
  QUORVEL_ASSIGN_OR_RETURN(std::optional<ContextEpoch> epoch,
                           currentContextOn(session, ThreadContext{op.AccountID, op.ChatID,
                                                                   op.AgentID.value_or(""), ""}));
  if (!epoch || epoch->Epoch != record.Binding.ContextEpoch ||
      epoch->WorkerID != record.Binding.WorkerID) {
    return ErrRunJournal;
  }
  return epoch->Epoch;
}

base::Result<AgentRun> matchConversationAgentRun(Session& session, bool business,
                                                 const ControlRunRecord& record) {
  QUORVEL_ASSIGN_OR_RETURN(conversationRunSubject subject,
                           decodeConversationSubject(record.ConversationSnapshotJSON));
  QUORVEL_ASSIGN_OR_RETURN(std::optional<corestore::AgentRun> run,
                           agentRunOn(session, record.Binding.RunID));
  const AcceptedOperation& op = subject.Operation;
  const ControlRunBinding& b = record.Binding;
  if (!run || run->AccountID != op.AccountID || run->ChatID != op.ChatID || !op.AgentID ||
      run->AgentID != *op.AgentID || run->WorkerID != b.WorkerID ||
      run->ContextEpoch != b.ContextEpoch || run->CapabilityHash != b.CapabilitySHA256 ||
      run->OperationID != op.ID || run->JobLeaseToken != record.LeaseToken) {
    return ErrRunJournal;
  }
  if (!business) return std::move(*run);
  if (run->State != "running" || run->CancellationRequested) return ErrRunJournal;
  QUORVEL_RETURN_IF_ERROR(conversationRunContextOn(session, record).status());
  return std::move(*run);
}

base::Status startConversationAgentRunOn(Session& session, base::Time now,
                                         const ControlRunRecord& record) {
  QUORVEL_ASSIGN_OR_RETURN(conversationRunSubject subject,
                           decodeConversationSubject(record.ConversationSnapshotJSON));
  const AcceptedOperation& op = subject.Operation;
  if (op.AccountID != "local") {
    QUORVEL_RETURN_IF_ERROR(
        ensureChannelSessionOn(session, op.AccountID, op.ChatID, op.AgentID.value_or(""), now));
  }
  const ControlRunBinding& b = record.Binding;
  if (b.ContextEpoch < 1 || b.ContextEpoch > kMaxSigned) return ErrRunJournal;
  base::Status context = conversationRunContextOn(session, record).status();
  if (!context.ok()) return context.Wrap("canonical run context");
  QUORVEL_ASSIGN_OR_RETURN(std::optional<corestore::AgentRun> existing,
                           agentRunOn(session, b.RunID));
  if (existing) return matchConversationAgentRun(session, true, record).status();
  std::optional<std::string> thread;
  if (record.Version == 3) {
    QUORVEL_ASSIGN_OR_RETURN(auto start, typedControlRequest(b));
    if (start->execution().has_codex_thread_id()) thread = start->execution().codex_thread_id();
  } else {
    base::Result<MemberMap> request = sourceFields(b.RequestJSON, {{"codex_thread_id", false}});
    if (!request.ok()) return ErrRunJournal;
    auto it = request->find("codex_thread_id");
    if (it != request->end() && it->second != "null") {
      base::Result<std::string> text = decodeText(it->second);
      if (!text.ok()) return ErrRunJournal;
      thread = *text;
    }
  }
  static const std::string kInsert = conversationSQL("start_agent_run", "INSERT INTO agent_runs");
  QUORVEL_ASSIGN_OR_RETURN(
      int64_t inserted,
      session.Exec(kInsert, {b.RunID, op.AccountID, op.ChatID, op.AgentID.value_or(""),
                             nullable(thread), b.WorkerID, static_cast<int64_t>(b.ContextEpoch),
                             b.CapabilitySHA256, op.ID, stamp(now)}));
  if (inserted != 1) return ErrRunJournal;
  base::Status identity = matchConversationAgentRun(session, true, record).status();
  if (!identity.ok()) return identity.Wrap("canonical run identity");
  return base::Status();
}

base::Status finishConversationAgentRunOn(Session& session, std::string_view state,
                                          const std::optional<std::string>& thread,
                                          const std::optional<std::string>& diagnostic,
                                          base::Time now, const ControlRunRecord& record) {
  if (!oneOf(state, {"completed", "failed", "interrupted"}) || !validStoreTime(now)) {
    return ErrRunJournal;
  }
  QUORVEL_ASSIGN_OR_RETURN(AgentRun old, matchConversationAgentRun(session, false, record));
  const std::optional<std::string> wanted = thread ? thread : old.CodexThreadID;
  auto ended_as_wanted = [&](const AgentRun& run) {
    return run.State == state && run.CompletedAt.has_value() && run.CodexThreadID == wanted &&
           run.Error == diagnostic;
  };
  if (old.State == "running") {
    static const std::string kFinish = conversationSQL("finish_agent_run", "UPDATE agent_runs");
    QUORVEL_ASSIGN_OR_RETURN(
        int64_t changed, session.Exec(kFinish, {std::string(state), nullable(thread), stamp(now),
                                                nullable(diagnostic), record.Binding.RunID}));
    if (changed != 1) return ErrRunJournal;
    QUORVEL_ASSIGN_OR_RETURN(AgentRun saved, matchConversationAgentRun(session, false, record));
    if (!ended_as_wanted(saved)) return ErrRunJournal;
  } else if (!ended_as_wanted(old)) {
    return ErrRunJournal;
  }
  return finishTerminalSurfaceOn(session, state, now, record);
}

base::Status finishConversationOutputOn(Session& session, base::Time now,
                                        const ControlRunRecord& record) {
  base::Result<std::optional<corestore::AcceptedOperation>> op =
      operationOn(session, record.OperationID);
  if (!op.ok() || !*op || !(*op)->ResultJSON) return ErrRunJournal;
  QUORVEL_ASSIGN_OR_RETURN(committedConversationText output,
                           decodeCommittedConversationText(*(*op)->ResultJSON));
  std::string state = "completed";
  std::optional<std::string> diagnostic;
  if (base::TrimSpace(output.Answer).empty() && output.Control == "null") {
    state = "interrupted";
    diagnostic = "model returned no answer, artifact, or tool call";
  }
  if (state == "completed") {
    QUORVEL_RETURN_IF_ERROR(recordConversationBranchOn(session, record, output, now));
  }
  const std::optional<std::string> thread =
      output.Thread.empty() ? std::nullopt : std::optional<std::string>(output.Thread);
  return finishConversationAgentRunOn(session, state, thread, diagnostic, now, record);
}

base::Status Store::GrantAddonForRun(const base::Context& ctx, std::string_view agent,
                                     std::string_view addon, std::string_view run,
                                     base::Time expires, base::Time now) {
  std::optional<std::string> id = normalizedUUID(run);
  if (!id || !base::json::ValidUTF8(agent) || !base::json::ValidUTF8(addon) ||
      !validStoreTime(expires) || !validStoreTime(now)) {
    return ErrData;
  }
  return update(ctx, [&](Session& s) {
    return s
        .Exec(
            "INSERT INTO addon_run_leases(agent_id,addon_id,run_id,expires_at,created_at) "
            "VALUES(?,?,?,?,?) ON CONFLICT(agent_id,addon_id,run_id) DO UPDATE SET "
            "expires_at=excluded.expires_at",
            {std::string(agent), std::string(addon), *id, stamp(expires), stamp(now)})
        .status();
  });
}

}  // namespace quorvel::corestore
