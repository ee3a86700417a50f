// The lease authorities' store services over the encrypted Core store. The execution
// snapshot and the runtime event log are the Core store's own reads; the continuation,
// participation and task reads belong to stores not built yet and answer
// `corestore::ErrPendingControl`, so that every step depending on them is refused rather than
// granted. Thread-safe as the Core store is.
#pragma once

#include "control/policy/store.h"
#include "storage/corestore/store.h"

namespace quorvel::policy {

class CoreExecutionStore : public ExecutionStore {
 public:
  // `store` is not owned and must outlive this adapter.
  explicit CoreExecutionStore(corestore::Store* store) : store_(store) {}

  // The Core store's snapshot; none when the job does not exist.
  base::Result<std::optional<ExecutionSnapshot>> ReadExecutionSnapshot(
      const base::Context& ctx, std::string_view job_id) override;
  // Pending: the conversation continuation store.
  base::Result<ContinuationExecutionMaterial> ContinuationExecution(const base::Context& ctx,
                                                                    const DurableJob& lease,
                                                                    int64_t revision,
                                                                    base::Time now) override;
  // Pending: the Sentinel participation store.
  base::Result<SentinelParticipationMaterial> SentinelParticipationExecution(
      const base::Context& ctx, const DurableJob& lease, int64_t revision, base::Time now) override;
  // Pending: the task store.
  base::Result<TaskExecutionSnapshot> ReadTaskExecutionSnapshot(const base::Context& ctx,
                                                                std::string_view task_id) override;
  base::Result<std::optional<TaskEvent>> LatestTaskEvent(const base::Context& ctx,
                                                         std::string_view task_id,
                                                         std::string_view kind) override;
  // The Core store's runtime event log; `corestore::ErrData` for a negative sequence.
  base::Result<std::vector<RuntimeEvent>> RuntimeEventsAfter(const base::Context& ctx,
                                                             int64_t sequence, int limit) override;

 protected:
  corestore::Store* core() const { return store_; }

 private:
  corestore::Store* store_;
};

}  // namespace quorvel::policy
