// Turn acceptance: the one place where an inbound chat message becomes durable conversation
// material and, when it asks an agent for something, an accepted turn. In one write
// transaction the message row, its canonical conversation event and, for a turn, the chat's
// lane position, the durable job and the accepted operation are written, so either all of
// them exist or none does. A re-delivery of the same message (same event identifier and
// digest) writes nothing new and, once the message has its operation of a kind, accepts
// nothing again; the same identity with another digest is refused.
//
// The public entry points are methods of `Store` (store.h); the functions here run inside a
// transaction the caller opened. Records are plain values; everything is thread-safe as the
// store is.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "storage/corestore/conversation/rows.h"
#include "storage/corestore/conversation/text_event.h"
#include "storage/corestore/jobs.h"
#include "storage/corestore/operations.h"
#include "storage/corestore/store_records.h"
#include "storage/sqlcipher/db.h"

namespace quorvel::corestore {

// A caller's request to accept an operation for a message.
struct OperationAcceptance {
  std::string ID;    // the new operation's identifier, a lower-case UUID
  std::string Kind;  // the operation kind
  std::optional<std::string> AgentID;
  // The canonical JSON of the principal the operation acts for; it may name the roots of its
  // request ("request_root_operation_id", "task_root_operation_id", "hil_root_operation_id").
  std::string PrincipalJSON;
  std::string AuthorityFingerprint;
  std::optional<int64_t> ConfigRevision;  // the configuration revision of the admission
  uint64_t SourceRevision = 0;            // below 2^63
  bool operator==(const OperationAcceptance&) const = default;
};

// The result of storing a conversation event.
struct ConversationEventWrite {
  std::string EventID;  // the stored event's identifier, or the new event's
  bool EventInserted = false;
  bool MessageProjectionInserted = false;
  bool sentinelQueued = false;  // a sentinel job was enqueued; decides the wake-up
  bool operator==(const ConversationEventWrite&) const = default;
};

// What an acceptance returns: the event write, and the operation when this call created it.
struct ConversationTurnAcceptance {
  ConversationEventWrite Write;
  std::optional<AcceptedOperation> Operation;
  bool operator==(const ConversationTurnAcceptance&) const = default;
};

// The ready batch of inputs that a continuation turn consumes. Continuation admission is
// not available in this build, so an acceptance that carries a batch is refused with
// `ErrPendingControl` before anything is written.
struct ContinuationBatch {
  std::string RootOperationID;
  bool operator==(const ContinuationBatch&) const = default;
};

// Runs first inside the acceptance's transaction; its error refuses the acceptance.
using AcceptanceGuard = std::function<base::Status(sqlcipher::Session&)>;

// Every input of one acceptance.
struct conversationTurnRequest {
  const ConversationTextEvent* event = nullptr;
  std::string source;  // the `messages.source` label ("live", "transcript", ...)
  bool eligible = false;
  const OperationAcceptance* acceptance = nullptr;
  const DurableJob* job = nullptr;
  std::string frozenContext;
  const Configuration* expected = nullptr;  // the configuration the caller admitted under
  std::optional<std::string> target;        // correction: "" for an implicit one
  std::optional<std::string> liveTarget;    // steering: the running agent run
  base::Time now;
  AcceptanceGuard guard;
  std::vector<ContinuationBatch> batches;
};

// Stores `event` (its event rows and its message row, media completed when the row existed)
// inside the caller's write transaction. `ErrConversationEvent` for an unprepared event or
// a stored event of the same identity with another digest; `ErrPendingControl` for an event
// that carries a sentinel request; statement errors unchanged.
base::Result<ConversationEventWrite> ingestConversationTextOn(sqlcipher::Session& session,
                                                              const ConversationTextEvent& event,
                                                              std::string_view source,
                                                              bool eligible, base::Time now);

// Inserts the "queued" accepted operation of `acceptance` for message `message` at `lane`,
// run by job `job_id`, through the job catalog's function `fn`.
base::Status insertAcceptedOperationOn(sqlcipher::Session& session, std::string_view fn,
                                       const OperationAcceptance& acceptance,
                                       const MessageEnvelope& message, laneSlot lane,
                                       std::string_view job_id,
                                       const std::optional<std::string>& frozen, base::Time now);

}  // namespace quorvel::corestore
