#include "control/policy/core_execution_store.h"

#include "storage/corestore/errors.h"

namespace quorvel::policy {

base::Result<std::optional<ExecutionSnapshot>> CoreExecutionStore::ReadExecutionSnapshot(
    const base::Context& ctx, std::string_view job_id) {
  base::Result<ExecutionSnapshot> snapshot = store_->ReadExecutionSnapshot(ctx, job_id);
  if (snapshot.ok()) return std::optional<ExecutionSnapshot>(std::move(snapshot).value());
  // The store refuses an unknown job as a data fault; to the authorities a job that is gone
  // is simply no snapshot. Any other fault stays a fault.
  if (snapshot.error().Is(corestore::ErrData)) {
    QUORVEL_ASSIGN_OR_RETURN(std::optional<DurableJob> job, store_->DurableJob(ctx, job_id));
    if (!job) return std::optional<ExecutionSnapshot>();
  }
  return std::move(snapshot).error();
}

base::Result<ContinuationExecutionMaterial> CoreExecutionStore::ContinuationExecution(
    const base::Context&, const DurableJob&, int64_t, base::Time) {
  return corestore::ErrPendingControl;
}

base::Result<SentinelParticipationMaterial> CoreExecutionStore::SentinelParticipationExecution(
    const base::Context&, const DurableJob&, int64_t, base::Time) {
  return corestore::ErrPendingControl;
}

base::Result<TaskExecutionSnapshot> CoreExecutionStore::ReadTaskExecutionSnapshot(
    const base::Context&, std::string_view) {
  return corestore::ErrPendingControl;
}

base::Result<std::optional<TaskEvent>> CoreExecutionStore::LatestTaskEvent(const base::Context&,
                                                                           std::string_view,
                                                                           std::string_view) {
  return corestore::ErrPendingControl;
}

base::Result<std::vector<RuntimeEvent>> CoreExecutionStore::RuntimeEventsAfter(
    const base::Context& ctx, int64_t sequence, int limit) {
  if (sequence < 0) return corestore::ErrData;
  QUORVEL_ASSIGN_OR_RETURN(std::vector<corestore::RuntimeEvent> stored,
                           store_->RuntimeEventsAfter(ctx, static_cast<uint64_t>(sequence), limit));
  std::vector<RuntimeEvent> events;
  events.reserve(stored.size());
  for (corestore::RuntimeEvent& event : stored) events.push_back(RuntimeEvent{std::move(event.ID)});
  return events;
}

}  // namespace quorvel::policy
