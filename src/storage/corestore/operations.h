// Accepted operations: the durable record that the control service admitted one unit of work
// for one conversation, under whose principal and authority, in which place of the
// conversation's lane and executed by which durable job. Admission paths insert the row;
// this file reads and validates it, relates operations to each other (equal authority, the
// continuation root, the turns of one request), answers whether the request may already
// have acted outside (the effect status), and fixes the frozen context and result.
//
// The functions ending in `On` run inside the caller's open transaction; the rest are pure.
// Everything here is thread-safe.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "storage/corestore/stored_json.h"
#include "storage/sqlcipher/db.h"

namespace quorvel::corestore {

// One row of `accepted_operations` (19 columns; `frozen_context_json` is read apart).
struct AcceptedOperation {
  std::string ID;
  std::string Kind;   // "agent_turn", "agent_steer", "command", "delivery", "schedule",
                      // "automation", "transcription", "background_task",
                      // "image_generation", "interaction_response"
  std::string State;  // "queued", "running", "waiting", "cancelling", and the final
                      // "succeeded", "failed", "cancelled", "superseded"
  std::string AccountID;
  std::string ChatID;
  std::optional<std::string> AgentID;
  std::optional<std::string> SourceTransportID;
  uint64_t SourceRevision = 0;
  uint64_t LaneSequence = 0;
  uint64_t Generation = 0;
  std::string PrincipalJSON;
  std::string AuthorityFingerprint;
  std::optional<int64_t> ConfigRevision;
  std::optional<std::string> JobID;
  bool CancellationRequested = false;
  std::string CreatedAt;  // stored timestamps
  std::string UpdatedAt;
  std::optional<std::string> ResultJSON;
  std::optional<std::string> Error;
  bool operator==(const AcceptedOperation&) const = default;
};

// The 19 cells of one row as a validated operation; `ErrData` otherwise.
base::Result<AcceptedOperation> parseOperationRow(const sqlcipher::Row& row);
// The principal document as an object with numbers held as their exact text; none when
// `PrincipalJSON` does not decode to an object.
std::optional<std::map<std::string, StoredValue, std::less<>>> principalObject(
    const AcceptedOperation& operation);
// Same account, chat, agent and generation, and deeply equal principal values under
// "sender_id", "owner_id", "role", "origin" and "delegation_chain" (absent equals null).
bool sameOperationAuthority(const AcceptedOperation& a, const AcceptedOperation& b);

// The operation with `id`, or none (limits 1 row, 19 columns, 40 MiB).
base::Result<std::optional<AcceptedOperation>> operationOn(sqlcipher::Session& session,
                                                           std::string_view id);
// The root agent turn of the operation's continuation chain (itself when it links to
// nothing). `ErrData` for a missing operation or parent, a cycle, more than 64 operations,
// another authority, no or several roots, or a root that is not an agent turn with an agent.
base::Result<AcceptedOperation> continuationRootOn(sqlcipher::Session& session,
                                                   std::string_view id);
// Every agent turn of the operation's request, the root first, at most 64 (the operation
// alone when it is no agent turn). `ErrData` for more, or a turn of another root.
base::Result<std::vector<AcceptedOperation>> requestTurnsOn(sqlcipher::Session& session,
                                                            std::string_view id);
// "unknown" when any turn of the request may have acted outside without a stored outcome,
// else "confirmed" when this operation's own effect is confirmed, else "none".
base::Result<std::string> operationEffectStatusOn(sqlcipher::Session& session, std::string_view id);
// Whether the operation's runs own accepted background media or social work.
base::Result<bool> backgroundOwnedOn(sqlcipher::Session& session, std::string_view id);
// Stores the first result of a running operation without a cancellation request and
// reconciles an earlier failure notice of its request; a repeated equal result returns the
// first writer's text. `ErrData` otherwise.
base::Result<std::string> checkpointOperationResultOn(sqlcipher::Session& session,
                                                      std::string_view id, std::string_view result,
                                                      base::Time now);

// `ErrData` unless the text is admitted JSON of at most 16 MiB whose own part (without the
// quoted message's text) is at most 256 KiB and whose quoted message text is at most 1 MiB.
base::Status validateFrozenContext(std::string_view text);
// The stored object with the incoming members it lacks added (members are never replaced;
// "quoted_text_retention" is dropped once a quoted message is stored), written with
// members in byte order. The stored text unchanged when either side is not an object.
base::Result<std::string> mergeFrozenContext(std::string_view stored, std::string_view incoming);
// True when both texts decode to equal values, numbers compared by class and value
// (1 and 1.0 differ, 1.0 and 1e0 do not).
bool sourceValuesEqual(std::string_view a, std::string_view b);

}  // namespace quorvel::corestore
