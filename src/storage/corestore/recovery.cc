// Restart recovery: after the control service stopped with work in flight, running jobs,
// their attempts and operations, agent runs, turn activities and live runner contexts are
// brought to a resting state. Nothing is repeated automatically: an interrupted job is due
// again only while it has attempts left, and the failure document of an interrupted run
// tells the conversation runtime whether its turn may be retried.
#include "storage/corestore/catalogs.h"
#include "storage/corestore/errors.h"
#include "storage/corestore/internal/statements.h"
#include "storage/corestore/store.h"
#include "storage/corestore/stored_json.h"
#include "storage/corestore/timestamps.h"

namespace quorvel::corestore {

namespace {

// The failure document of a run cut short by a restart, members in declared order.
std::string InterruptedRunFailure(std::string_view disposition, std::string_view effect_status,
                                  base::Time now) {
  return taskObject({{"schema_version", "1"},
                     {"code", "\"runtime_unavailable\""},
                     {"phase", "\"reasoning\""},
                     {"safe_reason", "\"The reasoning runtime is unavailable.\""},
                     {"retry_disposition", "\"" + std::string(disposition) + "\""},
                     {"effect_status", "\"" + std::string(effect_status) + "\""},
                     {"recorded_at", "\"" + conversationTime(now) + "\""}});
}

}  // namespace

base::Status recordInterruptedRunFailuresOn(Session& session, base::Time now) {
  static const std::vector<std::string> kSQL =
      jobStatements("record_interrupted_run_failures_on", 2);
  QUORVEL_ASSIGN_OR_RETURN(std::vector<Row> runs,
                           session.Query(kSQL[0], {}, Limits{100000, 3, 16777216}));
  for (const Row& run : runs) {
    const std::string* run_id = std::get_if<std::string>(&run[0]);
    const std::string* operation_id = std::get_if<std::string>(&run[1]);
    const int64_t* eligible = std::get_if<int64_t>(&run[2]);
    if (run_id == nullptr || operation_id == nullptr || eligible == nullptr) return ErrData;
    QUORVEL_ASSIGN_OR_RETURN(std::string effects, operationEffectStatusOn(session, *operation_id));
    std::string disposition;
    if (effects != "none") {
      // An effect of the request may have happened: reconcile it before any retry.
      disposition = "reconcile_first";
    } else if (*eligible == 0) {
      disposition = "none";
    } else {
      QUORVEL_ASSIGN_OR_RETURN(bool background, backgroundOwnedOn(session, *operation_id));
      disposition = background ? "none" : "automatic";
    }
    QUORVEL_RETURN_IF_ERROR(
        session.Exec(kSQL[1], {InterruptedRunFailure(disposition, effects, now), *run_id})
            .status());
  }
  return base::Status();
}

base::Result<int64_t> Store::MarkRunningJobsInterrupted(const base::Context& ctx, base::Time now) {
  if (!validStoreTime(now)) return ErrData;
  static const std::vector<std::string> kSQL = jobStatements("mark_running_jobs_interrupted", 5);
  const std::string now_text = stamp(now);
  int64_t interrupted = 0;
  QUORVEL_RETURN_IF_ERROR(update(ctx, [&](Session& s) -> base::Status {
    // First, while the jobs still hold their lease tokens: which runs belonged to the lease
    // that the restart cut short.
    QUORVEL_RETURN_IF_ERROR(recordInterruptedRunFailuresOn(s, now));
    QUORVEL_ASSIGN_OR_RETURN(interrupted, s.Exec(kSQL[0], {now_text}));
    for (size_t i = 1; i < 4; ++i) QUORVEL_RETURN_IF_ERROR(s.Exec(kSQL[i], {now_text}).status());
    for (const char* table : {"semantic_scope_work", "semantic_source_work"}) {
      std::string sql = kSQL[4];
      sql.replace(sql.find("{table}"), 7, table);
      QUORVEL_RETURN_IF_ERROR(s.Exec(sql, {now_text}).status());
    }
    return base::Status();
  }));
  if (interrupted > 0) notifyJobs();
  return interrupted;
}

base::Status Store::RecoverAfterRestart(const base::Context& ctx, base::Time now) {
  // The failure documents of interrupted runs need the running jobs and their lease tokens,
  // so the jobs come first and the runs after them.
  QUORVEL_RETURN_IF_ERROR(MarkRunningJobsInterrupted(ctx, now).status());
  QUORVEL_RETURN_IF_ERROR(MarkRunningAgentRunsInterrupted(ctx, now).status());
  QUORVEL_RETURN_IF_ERROR(MarkRunningAgentActivitiesInterrupted(ctx, now).status());
  QUORVEL_RETURN_IF_ERROR(RotateLiveContextEpochsAfterRestart(ctx, now).status());
  QUORVEL_RETURN_IF_ERROR(MarkInflightAmbiguous(ctx, now).status());
  // A provider cooldown "until reset" (a refused credential, an exhausted OpenRouter quota)
  // would otherwise close that provider for good, even after the owner fixed the cause; it
  // lasts until the control service starts again.
  return ResetReasoningProviderCooldowns(ctx);
}

base::Result<int64_t> Store::recoveryUpdate(const base::Context& ctx, std::string_view fn,
                                            std::string_view prefix,
                                            const std::vector<Value>& args) {
  const std::string sql = jobSQL(fn, prefix);
  int64_t changed = 0;
  QUORVEL_RETURN_IF_ERROR(update(ctx, [&](Session& s) -> base::Status {
    QUORVEL_ASSIGN_OR_RETURN(changed, s.Exec(sql, args));
    return base::Status();
  }));
  return changed;
}

base::Result<int64_t> Store::MarkRunningAgentRunsInterrupted(const base::Context& ctx,
                                                             base::Time now) {
  if (!validStoreTime(now)) return ErrData;
  return recoveryUpdate(ctx, "mark_running_agent_runs_interrupted", "UPDATE agent_runs",
                        {stamp(now)});
}

base::Result<int64_t> Store::MarkRunningAgentActivitiesInterrupted(const base::Context& ctx,
                                                                   base::Time now) {
  if (!validStoreTime(now)) return ErrData;
  return recoveryUpdate(ctx, "mark_running_agent_activities_interrupted", "UPDATE activities",
                        {stamp(now), stamp(now)});
}

base::Result<int64_t> Store::RotateLiveContextEpochsAfterRestart(const base::Context& ctx,
                                                                 base::Time now) {
  if (!validStoreTime(now)) return ErrData;
  return recoveryUpdate(ctx, "rotate_live_context_epochs_after_restart",
                        "UPDATE codex_context_epochs", {stamp(now)});
}

base::Result<int64_t> Store::RotateAgentContextEpochs(const base::Context& ctx,
                                                      std::string_view agent,
                                                      std::string_view reason, base::Time now) {
  if (!validStoreTime(now)) return ErrData;
  return recoveryUpdate(ctx, "rotate_agent_context_epochs", "UPDATE codex_context_epochs",
                        {std::string(reason), stamp(now), std::string(agent)});
}

base::Result<ExecutionSnapshot> Store::ReadExecutionSnapshot(const base::Context& ctx,
                                                             std::string_view id) {
  static const std::string kFrozen = jobSQL("freeze_operation_context", "SELECT");
  static const std::string kGeneration = jobSQL("conversation_generation", "SELECT");
  ExecutionSnapshot snapshot;
  QUORVEL_RETURN_IF_ERROR(view(ctx, [&](Session& s) -> base::Status {
    snapshot = ExecutionSnapshot();
    QUORVEL_ASSIGN_OR_RETURN(snapshot.Configuration, configurationOn(s));
    QUORVEL_ASSIGN_OR_RETURN(std::optional<corestore::DurableJob> job, durableOn(s, id));
    if (!job) return ErrData;
    snapshot.Job = std::move(*job);
    QUORVEL_ASSIGN_OR_RETURN(JobOrigin origin, decodeJobOrigin(snapshot.Job.OriginJSON));
    if (!origin.OperationID) return base::Status();
    QUORVEL_ASSIGN_OR_RETURN(snapshot.Operation, operationOn(s, *origin.OperationID));
    if (!snapshot.Operation) return ErrData;
    const corestore::AcceptedOperation& op = *snapshot.Operation;
    QUORVEL_ASSIGN_OR_RETURN(std::vector<Row> frozen, scalarRows(s, kFrozen, {op.ID}));
    if (frozen.size() != 1) return ErrData;
    if (!sqlcipher::IsNull(frozen[0][0])) {
      const std::string* text = std::get_if<std::string>(&frozen[0][0]);
      if (text == nullptr || !storedDocument(*text)) return ErrData;
      snapshot.FrozenContextJSON = *text;
    }
    if (op.Kind == "agent_turn") {
      QUORVEL_ASSIGN_OR_RETURN(corestore::AcceptedOperation root, continuationRootOn(s, op.ID));
      snapshot.Root = std::move(root);
    }
    QUORVEL_ASSIGN_OR_RETURN(std::vector<Row> lane,
                             scalarRows(s, kGeneration, {op.AccountID, op.ChatID}));
    if (lane.empty()) return base::Status();
    const int64_t* generation = std::get_if<int64_t>(&lane[0][0]);
    if (generation == nullptr || *generation < 0) return ErrData;
    snapshot.Generation = static_cast<uint64_t>(*generation);
    return base::Status();
  }));
  return snapshot;
}

}  // namespace quorvel::corestore
