// The rows of the conversation turn store: the `messages` row of a message envelope (its flat,
// queryable projection with media forms and a content hash), the rows of a canonical
// conversation event (`conversation_events`, one `conversation_event_content_parts` row per
// part of each content version and at most one `conversation_event_relations` row per
// version), and the shared writer of a durable job row with a given origin.
//
// The writers run inside a write transaction the caller opened and never open one; the
// store runs one transaction at a time. Statement errors come back unchanged (among them the
// participant-mute aborts "message permanently excluded by participant mute" and "event
// permanently excluded by participant mute" and the uniqueness failures of plain inserts),
// and the caller's transaction then rolls back as a whole. Thread-safe as the store is.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time.h"
#include "storage/corestore/conversation/envelope.h"
#include "storage/corestore/conversation/text_event.h"
#include "storage/corestore/jobs.h"
#include "storage/sqlcipher/db.h"

namespace quorvel::corestore {

// `error`, when it is the trigger abort of a participant mute, as `muted` (the engine's error
// stays attached); otherwise `error` unchanged.
base::Error muteAbort(base::Error error, const base::Sentinel& muted);

// The stored forms of a message, computed before a transaction opens.
struct encodedMessage {
  std::optional<std::string> mediaJSON;  // the attachment's ordered form
  std::optional<std::string> mediaKind;
  std::optional<std::string> mediaMIME;
  std::string contentHash;  // SHA-256 over the canonical {media, sender, text, timestamp}
  bool operator==(const encodedMessage&) const = default;
};

// `ErrData` for an envelope that is not valid, media beyond its limits, or forms that are
// not stored JSON of 1 byte to 16 MiB.
base::Result<encodedMessage> encodeMessage(const MessageEnvelope& message);

// The integer form of a boolean in statements.
inline int64_t flag(bool b) { return b ? 1 : 0; }

// Inserts the message row through the message statement of the job catalog's function `fn`
// ("ingest_message_on", "ingest_message_with_job" or
// "accept_message_operation_with_context_inner"); false when a row of the same account and
// transport identifier exists (it is left as it is).
base::Result<bool> insertMessageOn(sqlcipher::Session& session, std::string_view fn,
                                   const MessageEnvelope& message, std::string_view source,
                                   bool eligible, const encodedMessage& encoded);
// When the message has media: fills the stored row's media kind, MIME type and JSON where
// they are still missing; media already stored is never replaced.
base::Status enrichMessageOn(sqlcipher::Session& session, const MessageEnvelope& message,
                             const encodedMessage& encoded);
// Writes `job` through `statement` (a plain insert or an insert-or-ignore into `jobs` of the
// twenty job columns) with `origin` in place of its own origin; the rows inserted. The job
// is not validated here.
base::Result<int64_t> insertDurableOn(sqlcipher::Session& session, std::string_view statement,
                                      const DurableJob& job, std::string_view origin);

// The chat's next lane position: creates the lane row when missing (next sequence 1,
// generation 0), reads the next sequence and the generation (`ErrData` unless both are
// integers of at least 0) and raises the next sequence by one. The statements are those of
// the job catalog's function `fn`.
struct laneSlot {
  uint64_t Sequence = 0;
  uint64_t Generation = 0;
};
base::Result<laneSlot> allocateLaneOn(sqlcipher::Session& session, std::string_view fn,
                                      std::string_view account, std::string_view chat,
                                      base::Time now);

// The stored identity of `event`: the event identifier and digest of the row found by the
// event's identifier or by its provider identity (the latter preferred); both empty when
// neither finds a row. `ErrConversationEvent` when the two lookups find different events or
// the found row is malformed.
base::Result<std::pair<std::string, std::string>> textEventIdentityOn(
    sqlcipher::Session& session, const ConversationTextEvent& event);
// Inserts a new event with content version 1.
base::Status insertTextEventOn(sqlcipher::Session& session, const ConversationTextEvent& event,
                               const conversationEventForms& forms, base::Time now);
// Inserts content version `version` of the event: one row per part, the version columns on
// ordinal 0, and the relation row when there is a relation.
base::Status insertTextEventVersionOn(sqlcipher::Session& session,
                                      const ConversationTextEvent& event, int64_t version,
                                      const conversationEventForms& forms, base::Time now);

}  // namespace quorvel::corestore
