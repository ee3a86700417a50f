// The execution snapshot: one consistent read of a leased job with its accepted operation,
// the active configuration, the continuation root, the frozen context and the conversation
// lane's generation. Lease authorities compare it with the lease they hold before and during
// execution.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "storage/corestore/jobs.h"
#include "storage/corestore/operations.h"
#include "storage/corestore/store_records.h"

namespace quorvel::corestore {

struct ExecutionSnapshot {
  std::optional<corestore::Configuration> Configuration;  // none without an active revision
  DurableJob Job;
  std::optional<AcceptedOperation> Operation;  // the origin's "operation_id"
  std::optional<AcceptedOperation> Root;       // for an "agent_turn" operation
  std::optional<std::string> FrozenContextJSON;
  uint64_t Generation = 0;  // of the operation's conversation lane; 0 without one
};

// What a job inspection shows: the job, its place while it waits, and its operation with
// that operation's effect intents (one JSON object each, in slot order).
struct JobInspection {
  DurableJob Job;
  std::optional<int64_t> QueuePosition;
  std::optional<AcceptedOperation> Operation;
  std::vector<std::string> Effects;
};

}  // namespace quorvel::corestore
