// Admission of transactions on the single connection of a database: service classes, the
// request a caller attaches to its context, and the executor's health snapshot.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "latencymetrics/histogram.h"

namespace quorvel::sqlcipher {

// The service class of a write. Writes are picked by a fixed weighted schedule of the four
// classes; reads form one queue of their own.
enum class ServiceClass : uint8_t {
  kInteractiveAdmission = 0,  // "interactive_admission"
  kTerminalCommit = 1,        // "terminal_commit"
  kDelivery = 2,              // "delivery"
  kMaintenance = 3,           // "maintenance"
};
inline constexpr int kServiceClasses = 4;

// "interactive_admission", "terminal_commit", "delivery", "maintenance"; "" for others.
const char* ServiceClassName(ServiceClass service);

// What a transaction asks of the executor; travels attached to the caller's context.
struct ExecutorRequest {
  std::string Class;  // label: 1 to 128 of a-z 0-9 . _ -
  ServiceClass Service = ServiceClass::kInteractiveAdmission;
  std::string Key;  // at most 512 bytes, no surrounding white space; empty: no key
};

// A context that carries a request with `service` and the label `label`, keeping the key of
// a request already attached to `ctx`. Nothing is validated here: an invalid request is
// refused with `ErrInput` when its transaction asks for admission.
base::Context WithExecutorClass(const base::Context& ctx, ServiceClass service, std::string label);
// A context that carries `request` as it is (for callers that attach a key).
base::Context WithExecutorRequest(const base::Context& ctx, ExecutorRequest request);
// The request attached to `ctx`, or null.
const ExecutorRequest* ExecutorRequestOf(const base::Context& ctx);

struct ServiceClassMetrics {
  std::string ServiceClass;  // "service_class"
  int64_t QueueCapacity = 0;
  uint64_t Admitted = 0;
  uint64_t Started = 0;
  uint64_t Completed = 0;
  uint64_t Failed = 0;
  uint64_t Cancelled = 0;
  uint64_t DeadlineExpired = 0;
  uint64_t Overloaded = 0;
  uint64_t DuplicateInFlight = 0;
  int64_t QueueDepth = 0;
  int64_t QueueHighWatermark = 0;
  latencymetrics::Snapshot QueueWait;
  latencymetrics::Snapshot Execution;
};

struct ActiveWrite {
  std::string RequestClass;
  std::string ServiceClass;
  uint64_t ElapsedMicros = 0;
};

// The executor's health snapshot. `JSON()` writes it with the keys documented beside each
// field's name in snake case ("state", "writer_queue_capacity", ...).
struct ExecutorMetrics {
  std::string State = "closed";  // "running", "draining" or "closed"
  int64_t WriterQueueCapacity = 0;
  int64_t ReadAdmissionCapacity = 0;
  int64_t ReadQueueCapacity = 0;
  uint64_t WriterAdmitted = 0;
  uint64_t WriterStarted = 0;
  uint64_t WriterCompleted = 0;
  uint64_t WriterFailed = 0;
  uint64_t WriterCancelled = 0;
  uint64_t WriterDeadlineExpired = 0;
  uint64_t WriterOverloaded = 0;
  uint64_t WriterDuplicateInFlight = 0;
  int64_t WriterQueueDepth = 0;
  int64_t WriterQueueHighWatermark = 0;
  int64_t WriterActive = 0;
  std::optional<sqlcipher::ActiveWrite> ActiveWrite;
  uint64_t WriterQueueWaitMicros = 0;
  uint64_t WriterExecutionMicros = 0;
  latencymetrics::Snapshot WriterQueueWait;
  latencymetrics::Snapshot WriterExecution;
  std::vector<ServiceClassMetrics> WriterClasses;
  int64_t ReadQueueDepth = 0;
  int64_t ReadQueueHighWatermark = 0;
  uint64_t ReadStarted = 0;
  uint64_t ReadCompleted = 0;
  uint64_t ReadFailed = 0;
  uint64_t ReadOverloaded = 0;
  uint64_t ReadCancelled = 0;
  uint64_t ReadDeadlineExpired = 0;
  int64_t ReadActive = 0;
  uint64_t ReadQueueWaitMicros = 0;
  uint64_t ReadExecutionMicros = 0;
  latencymetrics::Snapshot ReadQueueWait;
  latencymetrics::Snapshot ReadExecution;

  std::string JSON() const;
};

}  // namespace quorvel::sqlcipher
