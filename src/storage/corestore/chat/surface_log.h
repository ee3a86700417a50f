// The chat surface event log: every chat session's surface events (chat/surface_events.h),
// stored as rows of the runtime event log with the source "kelm.surface.v1", and the pages a
// chat client reads to catch up after the snapshot it loaded.
//
// `appendSurfaceOn` is the one writer of a session's surface events. It runs inside the
// caller's write transaction, so an event commits or rolls back with the change it reports,
// and it is idempotent by event identifier: a step that may run twice derives its identifier
// with `surfaceID` and finds its first event the second time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "storage/corestore/chat/sessions.h"
#include "storage/corestore/stored_json.h"
#include "storage/sqlcipher/db.h"

namespace quorvel::corestore {

// The source of surface events in the runtime event log.
inline constexpr std::string_view kSurfaceSource = "kelm.surface.v1";

// A page of a session's surface events.
struct ChatEventPage {
  std::string SessionID;            // as requested, not normalised
  uint64_t After = 0;               // the requested cursor
  uint64_t Next = 0;                // the sequence of the last event of `Events`, else `After`
  std::vector<std::string> Events;  // normal texts, in sequence order
  bool HasMore = false;             // more events follow `Next`
  // Set when the client cannot catch up from the log and must load a new snapshot;
  // `Events` is then empty.
  std::optional<std::string> SyncRequired;
  bool operator==(const ChatEventPage&) const = default;
};

// A name-based event identifier for a step that may be repeated: the first 16 bytes of
// SHA-256 over "quorvel-control-surface-v1", NUL, `scope`, NUL, `kind`, as a version-8 UUID.
std::string surfaceID(std::string_view scope, std::string_view kind);

// Appends the surface event `id` (a lower-case UUID) of `kind` for `session` with `payload`
// (the family object, "family" included) at `at`, and moves the session's first and last
// event sequences. A repeat of `id` with the same content (a "run" or "session" payload may
// carry a newer revision) writes nothing; with other content it is `ErrChatSession`, as are
// a null session, a time outside the years 0 to 9999 and an identifier not in lower-case
// form. The event's own refusals and the statements' errors come back unchanged; any error
// fails the caller's whole transaction.
base::Status appendSurfaceOn(sqlcipher::Session& handle, const ChatSession* session,
                             std::string_view id, std::string_view kind,
                             const std::optional<std::string>& run, const OwnedValue::Map& payload,
                             base::Time at);
// True when both are absent, or both present and equal.
bool sameText(const std::optional<std::string>& a, const std::optional<std::string>& b);

}  // namespace quorvel::corestore
