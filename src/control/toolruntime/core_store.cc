#include "control/toolruntime/core_store.h"

#include "control/toolruntime/errors.h"

namespace quorvel::toolruntime {

base::Result<std::optional<policy::ExecutionSnapshot>> CoreToolStore::ReadExecutionSnapshot(
    const base::Context& ctx, std::string_view job_id) {
  return execution_.ReadExecutionSnapshot(ctx, job_id);
}

base::Result<policy::ContinuationExecutionMaterial> CoreToolStore::ContinuationExecution(
    const base::Context& ctx, const policy::DurableJob& lease, int64_t revision, base::Time now) {
  return execution_.ContinuationExecution(ctx, lease, revision, now);
}

base::Result<policy::SentinelParticipationMaterial> CoreToolStore::SentinelParticipationExecution(
    const base::Context& ctx, const policy::DurableJob& lease, int64_t revision, base::Time now) {
  return execution_.SentinelParticipationExecution(ctx, lease, revision, now);
}

base::Result<policy::TaskExecutionSnapshot> CoreToolStore::ReadTaskExecutionSnapshot(
    const base::Context& ctx, std::string_view task_id) {
  return execution_.ReadTaskExecutionSnapshot(ctx, task_id);
}

base::Result<std::optional<policy::TaskEvent>> CoreToolStore::LatestTaskEvent(
    const base::Context& ctx, std::string_view task_id, std::string_view kind) {
  return execution_.LatestTaskEvent(ctx, task_id, kind);
}

base::Result<std::vector<policy::RuntimeEvent>> CoreToolStore::RuntimeEventsAfter(
    const base::Context& ctx, int64_t sequence, int limit) {
  return execution_.RuntimeEventsAfter(ctx, sequence, limit);
}

base::Result<std::vector<std::string>> CoreToolStore::AddonsForRun(const base::Context& ctx,
                                                                   std::string_view agent,
                                                                   std::string_view run_id,
                                                                   base::Time now) {
  return store_->AddonsForRun(ctx, agent, run_id, now);
}

base::Result<ToolEffectStart> CoreToolStore::ConversationToolEffect(const base::Context& ctx,
                                                                    std::string_view operation_id,
                                                                    std::string_view tool_path,
                                                                    std::string_view arguments) {
  return store_->ConversationToolEffect(ctx, operation_id, tool_path, arguments);
}

base::Result<std::optional<std::string>> CoreToolStore::CompletedToolEffect(
    const base::Context& ctx, std::string_view key) {
  return store_->CompletedToolEffect(ctx, key);
}

base::Result<std::optional<std::string>> CoreToolStore::BeginToolEffect(
    const base::Context& ctx, base::Time now, const ToolEffectStart& start) {
  return store_->BeginToolEffect(ctx, start, now);
}

base::Status CoreToolStore::DispatchToolEffect(const base::Context& ctx, std::string_view key,
                                               const policy::DurableJob& lease, int64_t revision,
                                               base::Time now) {
  return store_->DispatchToolEffect(ctx, key, lease, revision, now);
}

base::Status CoreToolStore::CompleteToolEffect(const base::Context& ctx, std::string_view key,
                                               std::string_view output, base::Time now) {
  return store_->CompleteToolEffect(ctx, key, output, now);
}

base::Status CoreToolStore::MarkToolEffectAmbiguous(const base::Context& ctx, std::string_view key,
                                                    std::string_view reason, base::Time now) {
  return store_->MarkToolEffectAmbiguous(ctx, key, reason, now);
}

base::Status CoreToolStore::FailDispatchedToolEffect(const base::Context& ctx, std::string_view key,
                                                     std::string_view reason, base::Time now) {
  return store_->FailDispatchedToolEffect(ctx, key, reason, now);
}

}  // namespace quorvel::toolruntime
