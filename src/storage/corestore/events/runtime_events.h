// The runtime event log: the append-only, totally ordered record of what happened in the
// running system (job activities, workflow progress, task results, chat surface changes).
// The database numbers every event as it is stored; readers follow the log by asking for the
// events after the last sequence they have seen. Sequences rise strictly in commit order and
// are never reused, but need not be contiguous.
//
// Beside `AppendRuntimeEvent` (a method of `Store`, declared in store.h), other topic stores
// insert rows into `runtime_events` directly inside their own write transactions. Every
// write goes through `Store::update`, whose dispatch hook (events/dispatch.h) therefore sees
// each new event whoever wrote it.
//
// The functions here are pure or run inside a transaction the caller holds; thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "storage/sqlcipher/db.h"

namespace quorvel::corestore {

// The refusal of an `AppendRuntimeEvent` whose timestamp is not an RFC 3339 date and time
// (optional fraction, "Z" or a numeric offset, years 0 to 9999).
extern const base::Sentinel errEventTimestamp;

// One event of the log.
struct RuntimeEvent {
  uint64_t Sequence = 0;  // assigned by the database; 0 in an event not yet stored
  std::string ID;         // lower-case 8-4-4-4-12 UUID
  uint16_t SchemaVersion = 0;
  std::string Kind;       // dotted kind, "extension.workflow.queued"
  std::string Timestamp;  // RFC 3339; read back in UTC ending "Z"
  std::string Source;     // the writing component, "control", "scheduler", ...
  std::optional<std::string> AccountID;
  std::optional<std::string> ChatID;
  std::optional<std::string> AgentID;
  std::string Payload;  // the kind-specific body: any JSON value, 1 byte to 16 MiB
  bool operator==(const RuntimeEvent&) const = default;
};

// Largest page `RuntimeEventsAfter` returns; larger limits are cut to it.
inline constexpr int64_t kRuntimeEventPageMax = 10000;

// The event's JSON form: the members "sequence", "id", "schema_version", "kind",
// "timestamp", "source", "account_id", "chat_id", "agent_id" (absent ones null) and
// "payload" (embedded as its value) in this order, without white space and without HTML
// escaping. `ErrConversationEvent` when a text is not UTF-8 or the payload is not valid
// stored JSON of at most 16 MiB.
base::Result<std::string> runtimeEventJSON(const RuntimeEvent& event);

// The events with a sequence above `after`, ascending, at most `limit` (the read allows
// `limit` rows and 64 MiB; 0 or more than 100,000 is the session's `ErrInput`, a page over
// 64 MiB its `ErrLimit`). One stored row that does not decode fails the whole page with
// `ErrData`; identifiers come back normalised and times in UTC ending "Z".
base::Result<std::vector<RuntimeEvent>> runtimeEventsAfterOn(sqlcipher::Session& session,
                                                             uint64_t after, int64_t limit);
// The greatest sequence of the log, 0 when it is empty; `ErrData` for a malformed answer.
base::Result<uint64_t> eventSequenceOn(sqlcipher::Session& session);

}  // namespace quorvel::corestore
