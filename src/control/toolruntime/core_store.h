// The tool runtime's store services over the encrypted Core store: the execution snapshot,
// the add-on run leases and the tool effect ledger (its dispatch under the turn's
// interactive lease included) are the Core store's own operations. The continuation,
// participation, task and runtime event reads need stores not built yet: those answer
// `ErrPendingControl`.
// Thread-safe as the Core store is.
#pragma once

#include "control/policy/core_execution_store.h"
#include "control/toolruntime/store.h"
#include "storage/corestore/store.h"

namespace quorvel::toolruntime {

class CoreToolStore final : public Store {
 public:
  // `store` is not owned and must outlive this adapter.
  explicit CoreToolStore(corestore::Store* store) : store_(store), execution_(store) {}

  base::Result<std::optional<policy::ExecutionSnapshot>> ReadExecutionSnapshot(
      const base::Context& ctx, std::string_view job_id) override;
  base::Result<policy::ContinuationExecutionMaterial> ContinuationExecution(
      const base::Context& ctx, const policy::DurableJob& lease, int64_t revision,
      base::Time now) override;
  base::Result<policy::SentinelParticipationMaterial> SentinelParticipationExecution(
      const base::Context& ctx, const policy::DurableJob& lease, int64_t revision,
      base::Time now) override;
  base::Result<policy::TaskExecutionSnapshot> ReadTaskExecutionSnapshot(
      const base::Context& ctx, std::string_view task_id) override;
  base::Result<std::optional<policy::TaskEvent>> LatestTaskEvent(const base::Context& ctx,
                                                                 std::string_view task_id,
                                                                 std::string_view kind) override;
  base::Result<std::vector<policy::RuntimeEvent>> RuntimeEventsAfter(const base::Context& ctx,
                                                                     int64_t sequence,
                                                                     int limit) override;

  base::Result<std::vector<std::string>> AddonsForRun(const base::Context& ctx,
                                                      std::string_view agent,
                                                      std::string_view run_id,
                                                      base::Time now) override;
  base::Result<ToolEffectStart> ConversationToolEffect(const base::Context& ctx,
                                                       std::string_view operation_id,
                                                       std::string_view tool_path,
                                                       std::string_view arguments) override;
  base::Result<std::optional<std::string>> CompletedToolEffect(const base::Context& ctx,
                                                               std::string_view key) override;
  base::Result<std::optional<std::string>> BeginToolEffect(const base::Context& ctx, base::Time now,
                                                           const ToolEffectStart& start) override;
  base::Status DispatchToolEffect(const base::Context& ctx, std::string_view key,
                                  const policy::DurableJob& lease, int64_t revision,
                                  base::Time now) override;
  base::Status CompleteToolEffect(const base::Context& ctx, std::string_view key,
                                  std::string_view output, base::Time now) override;
  base::Status MarkToolEffectAmbiguous(const base::Context& ctx, std::string_view key,
                                       std::string_view reason, base::Time now) override;
  base::Status FailDispatchedToolEffect(const base::Context& ctx, std::string_view key,
                                        std::string_view reason, base::Time now) override;

 private:
  corestore::Store* store_;
  policy::CoreExecutionStore execution_;
};

}  // namespace quorvel::toolruntime
