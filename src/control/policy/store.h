// The stored records the policy reads (the core store's own) and the store services it calls,
// declared as narrowly as the lease authorities need them. The core store implements
// `ExecutionStore` (execution_store.h); tests use doubles that behave as the store does.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "storage/corestore/execution_snapshot.h"
#include "storage/corestore/jobs.h"
#include "storage/corestore/operations.h"
#include "storage/corestore/store_records.h"

namespace quorvel::policy {

// The store's records, one definition each: the active saved configuration (`ID`, `JSON`,
// `SHA256`), the durable job, its origin and the accepted operation.
using StoredConfiguration = corestore::Configuration;
using DurableJob = corestore::DurableJob;
using JobOrigin = corestore::JobOrigin;
using AcceptedOperation = corestore::AcceptedOperation;
// A job's execution snapshot, read in one read transaction.
using ExecutionSnapshot = corestore::ExecutionSnapshot;
// "invalid job origin".
using corestore::decodeJobOrigin;
using corestore::ErrJobOrigin;

// `sameInteractiveOperationBinding`: equal in every field but the state, the update time,
// the result, the error and the cancellation flag.
bool sameInteractiveOperationBinding(const AcceptedOperation& left, const AcceptedOperation& right);

// The message an operation began with, as far as the tool runtime reads it.
struct MessageEnvelope {
  std::string AccountID;
  std::string ChatID;
  std::string SenderID;
  std::string ChatKind;
};

// A background task as stored.
struct TaskRecord {
  std::string ID;
  std::optional<std::string> OperationID;
  std::string OriginAccountID;
  std::string OriginChatID;
  std::string AgentID;
  std::string RequesterID;
  std::string PrincipalJSON;
  std::string State;
  base::Time CreatedAt;
};

// A task's execution snapshot, read in one read transaction.
struct TaskExecutionSnapshot {
  std::optional<TaskRecord> Task;
  std::optional<AcceptedOperation> Operation;
  std::optional<DurableJob> Job;
  std::optional<StoredConfiguration> Configuration;
  uint64_t Generation = 0;  // of the task's origin conversation
};

struct TaskEvent {
  std::string PayloadJSON;  // canonical stored JSON
};

struct RuntimeEvent {
  std::string ID;
};

// The operation and root a continuation retains.
struct ContinuationExecutionMaterial {
  AcceptedOperation Operation;
  AcceptedOperation Root;
};

// What the store's participation check yields.
struct SentinelParticipationMaterial {
  AcceptedOperation Operation;
};

// The store services the lease authorities call. Each reads (or, for the participation
// check, writes) in one transaction of its own. Implementations are thread-safe.
class ExecutionStore {
 public:
  virtual ~ExecutionStore() = default;
  // `ReadExecutionSnapshot`; none when the job does not exist.
  virtual base::Result<std::optional<ExecutionSnapshot>> ReadExecutionSnapshot(
      const base::Context& ctx, std::string_view job_id) = 0;
  // `ContinuationExecution` of a leased continuation at a revision and time.
  virtual base::Result<ContinuationExecutionMaterial> ContinuationExecution(
      const base::Context& ctx, const DurableJob& lease, int64_t revision, base::Time now) = 0;
  // `SentinelParticipationExecution`: ok when the leased participation turn may run now.
  virtual base::Result<SentinelParticipationMaterial> SentinelParticipationExecution(
      const base::Context& ctx, const DurableJob& lease, int64_t revision, base::Time now) = 0;
  // `ReadTaskExecutionSnapshot`; a task that does not exist gives a snapshot without task.
  virtual base::Result<TaskExecutionSnapshot> ReadTaskExecutionSnapshot(
      const base::Context& ctx, std::string_view task_id) = 0;
  // `LatestTaskEvent`: nullopt when the task has no event of that kind.
  virtual base::Result<std::optional<TaskEvent>> LatestTaskEvent(const base::Context& ctx,
                                                                 std::string_view task_id,
                                                                 std::string_view kind) = 0;
  // `RuntimeEventsAfter`: events with a greater sequence, ascending, at most `limit`.
  virtual base::Result<std::vector<RuntimeEvent>> RuntimeEventsAfter(const base::Context& ctx,
                                                                     int64_t sequence,
                                                                     int limit) = 0;
};

}  // namespace quorvel::policy
