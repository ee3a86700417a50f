// The stored records the policy reads and the store services it calls, declared as narrowly
// as the lease authorities need them. The core store implements `ExecutionStore`; tests use
// doubles that behave as the store does.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "control/configuration/running.h"

namespace quorvel::policy {

// The active saved configuration of the store (`ID`, `JSON`, `SHA256`).
using StoredConfiguration = configuration::SavedConfiguration;

// A durable job as claimed or stored.
struct DurableJob {
  std::string ID;
  std::string Queue;
  std::string Kind;
  std::string OriginJSON;
  std::string State;
  std::string PayloadJSON;
  bool CancellationRequested = false;
  std::optional<std::string> LeaseOwner;
  std::optional<std::string> LeaseToken;
  std::optional<std::string> LeaseExpiresAt;  // RFC 3339
};

// The origin of a durable job.
struct JobOrigin {
  std::optional<std::string> AgentID;
  std::optional<std::string> RunID;
  std::optional<std::string> AccountID;
  std::optional<std::string> ChatID;
  std::optional<std::string> OperationID;
  bool OwnsOperation = false;
  std::optional<uint64_t> LaneSequence;
  std::optional<uint64_t> Generation;
  friend bool operator==(const JobOrigin&, const JobOrigin&) = default;
};

// "invalid job origin".
extern const base::Sentinel ErrJobOrigin;
// `decodeJobOrigin`: an admitted object whose "run_id" and "operation_id" are UUIDs (returned
// in normalised form), "owns_operation" a boolean, "lane_sequence" and "generation" unsigned
// integers or null, the texts strings or null; a member given twice is refused and others
// are skipped. `ErrJobOrigin` otherwise.
base::Result<JobOrigin> decodeJobOrigin(std::string_view origin_json);

// An accepted operation as stored.
struct AcceptedOperation {
  std::string ID;
  std::string Kind;
  std::string State;
  std::string AccountID;
  std::string ChatID;
  std::optional<std::string> AgentID;
  std::optional<std::string> SourceTransportID;
  std::optional<int64_t> SourceRevision;
  uint64_t LaneSequence = 0;
  uint64_t Generation = 0;
  std::string PrincipalJSON;
  std::string AuthorityFingerprint;
  std::optional<int64_t> ConfigRevision;
  std::optional<std::string> JobID;
  bool CancellationRequested = false;
  base::Time CreatedAt;
  base::Time UpdatedAt;
  std::optional<std::string> ResultJSON;
  std::optional<std::string> Error;
  friend bool operator==(const AcceptedOperation&, const AcceptedOperation&) = default;
};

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

// A job's execution snapshot, read in one read transaction.
struct ExecutionSnapshot {
  std::optional<StoredConfiguration> Configuration;
  std::optional<DurableJob> Job;
  std::optional<AcceptedOperation> Operation;
  std::optional<AcceptedOperation> Root;
  uint64_t Generation = 0;  // the conversation's current generation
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
  // `ReadExecutionSnapshot`; a job that does not exist gives a snapshot without job.
  virtual base::Result<ExecutionSnapshot> ReadExecutionSnapshot(const base::Context& ctx,
                                                                std::string_view job_id) = 0;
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
