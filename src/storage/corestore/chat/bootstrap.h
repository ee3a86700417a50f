// The chat bootstrap and the one verifier of a stored conversation event.
//
// `canonicalTranscriptVersionOn` rebuilds one content version of a stored conversation
// event from its rows (event row, content parts, relation, derivatives), proves that every
// stored digest and every copy of the event's identity agree, and returns the version as a
// transcript line with its plain text. Every conversation store that turns a stored event
// into context, input or history goes through it. A refusal names the stage that failed
// ("canonical transcript <stage>: ...") and is `ErrConversationEvent`, whatever the
// underlying refusal (a malformed document also stays `ErrChatSession`, an oversized row the
// session's `ErrLimit`); the one exception is a malformed invalidation time of a
// derivative, which is the time reader's `ErrNotification`.
//
// `ChatSessionBootstrap` of `Store` (store.h) is what a chat client loads first: the session,
// the verified transcript of the latest 1,000 events of its conversation and the cursor of
// its surface event log, all from one read transaction.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "storage/corestore/chat/sessions.h"
#include "storage/sqlcipher/db.h"

namespace quorvel::corestore {

// One verified event version as a transcript line.
struct ChatTranscriptItem {
  std::string EventID;    // canonical UUID
  uint64_t Revision = 0;  // the content version verified
  std::string Role;       // "assistant" when the sender is an agent, else "user"
  std::string Text;       // `contentText` of the version's parts
  std::string State = "final";
  bool operator==(const ChatTranscriptItem&) const = default;
};

struct ChatBootstrap {
  ChatSession Session;
  std::vector<ChatTranscriptItem> Transcript;  // oldest first
  uint64_t DurableEventCursor = 0;             // the session's last surface event sequence
  bool operator==(const ChatBootstrap&) const = default;
};

// The facts of a verified version that context snapshots record.
struct contextEventFacts {
  std::string Lifecycle;
  std::string ContentDigest;
  std::string EventDigest;
  int64_t Parts = 0;
  bool operator==(const contextEventFacts&) const = default;
};

// Verifies content version `requested` (none: the current one) of the event `id` (any form
// `normalizedUUID` accepts), which must belong to `account` and `chat`, and fills `facts`
// when given. Reads only; runs inside the caller's transaction.
base::Result<ChatTranscriptItem> canonicalTranscriptVersionOn(
    sqlcipher::Session& session, std::string_view id, std::string_view account,
    std::string_view chat, std::optional<uint64_t> requested, contextEventFacts* facts);
// Checks every derivative row of event `id` (canonical) at `version`: texts and sizes, the
// payload digest, the state, rising source ordinals, a canonical payload of at most 64 KiB
// and stored times. `ErrConversationEvent`; `ErrNotification` for a malformed invalidation
// time; the query's error.
base::Status validateTranscriptDerivativesOn(sqlcipher::Session& session, std::string_view id,
                                             int64_t version);

}  // namespace quorvel::corestore
