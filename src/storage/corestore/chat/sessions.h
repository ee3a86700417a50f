// Chat session records: one conversation (an account and a conversation identifier) with one
// agent as a chat client sees it, a local chat (account "local") or a messaging-channel chat.
// Its row in `chat_sessions` carries identity, title and state ("active" or "archived"), a
// revision and four generations that clients change by compare-and-set, the event sequences
// of its surface log, and three stored sub-documents: the queue, the partial reply texts of
// running runs and the attachment leases.
//
// Every load builds a new `ChatSession` value; nothing is cached. A stored row or
// sub-document that breaks a rule is `ErrChatSession`; nothing is repaired. Rows of the
// earlier state "legacy_unresolved" (without agent) are refused like any malformed row.
// The loaders run inside a transaction their caller holds; thread-safe as the store is.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "storage/sqlcipher/db.h"

namespace quorvel::corestore {

// One queued input: stored {"item_id","state","payload"}; never "leased".
struct ChatQueueItem {
  std::string ID;
  std::string State;
  std::string PayloadJSON;  // a JSON object, as stored
  bool operator==(const ChatQueueItem&) const = default;
};

struct ChatTextDelta {
  uint64_t Ordinal = 0;
  std::string Text;
  bool operator==(const ChatTextDelta&) const = default;
};

// The partial reply text of one running run.
struct ChatPartialDescriptor {
  std::string RunID;
  std::string StreamEpoch;
  std::string AccumulatedText;
  uint64_t ThroughOrdinal = 0;
  std::vector<ChatTextDelta> Replay;
  base::Time UpdatedAt;
  bool operator==(const ChatPartialDescriptor&) const = default;
};

// One staged attachment: "staged", "consumed", "expired" or "released".
struct ChatAttachmentLease {
  std::string UploadID;
  std::string ArtifactDigest;
  std::string MIMEType;
  std::string State;
  uint64_t ByteSize = 0;
  std::optional<std::string> DisplayName;
  std::optional<std::string> ConsumedByRunID;
  base::Time StagedAt;
  base::Time ExpiresAt;
  bool operator==(const ChatAttachmentLease&) const = default;
};

struct ChatSession {
  std::string ID;  // canonical UUID
  std::string AccountID;
  std::string ConversationID;
  std::string State;  // "active" or "archived"
  std::string SnapshotJSON;
  std::optional<std::string> AgentID;
  std::optional<std::string> Title;
  std::optional<std::string> ParentSessionID;  // canonical UUID
  uint64_t Revision = 0;
  uint64_t SessionGeneration = 0;
  uint64_t QueueGeneration = 0;
  uint64_t PartialGeneration = 0;
  uint64_t AttachmentGeneration = 0;
  std::vector<ChatQueueItem> Queue;
  std::vector<ChatPartialDescriptor> Partials;
  std::vector<ChatAttachmentLease> Attachments;
  uint64_t FirstEventSequence = 0;  // 0 until the session has a surface event
  uint64_t LastEventSequence = 0;
  base::Time CreatedAt;
  base::Time UpdatedAt;
  std::optional<base::Time> ArchivedAt;
  bool operator==(const ChatSession&) const = default;
};

// The 22 columns of `chat_sessions` in the order every session read selects them.
base::Result<ChatSession> parseChatSessionRow(const sqlcipher::Row& row);

// The session with `id` (compared byte for byte, not normalised), or none.
base::Result<std::optional<ChatSession>> chatSessionOn(sqlcipher::Session& session,
                                                       std::string_view id);
// `chatSessionOn`, with an absent row refused as `ErrChatSession`.
base::Result<ChatSession> requiredChatSessionOn(sqlcipher::Session& session, std::string_view id);

// The active session of `account`, `conversation` and `agent`: the latest `updated_at`,
// ties by the lower identifier; none when there is none.
base::Result<std::optional<ChatSession>> activeChatSessionOn(sqlcipher::Session& session,
                                                             std::string_view account,
                                                             std::string_view conversation,
                                                             std::string_view agent);

// ---- the sub-document readers; every refusal is `ErrChatSession` ----

// At most 1,024 items with distinct, non-nil identifiers and a state other than "leased".
base::Result<std::vector<ChatQueueItem>> decodeChatQueue(std::string_view text);
base::Result<std::vector<ChatPartialDescriptor>> decodeChatPartials(std::string_view text);
base::Result<std::vector<ChatAttachmentLease>> decodeChatAttachments(std::string_view text);
// The elements of a JSON array of at most `maximum` bytes, each as its raw JSON text.
base::Result<std::vector<std::string>> chatArray(std::string_view text, size_t maximum);
// A JSON string holding a UUID in any form `normalizedUUID` admits; its canonical form.
base::Result<std::string> chatID(std::string_view raw);
// Absent or null: none; otherwise a JSON string.
base::Result<std::optional<std::string>> chatOptionalText(std::optional<std::string_view> raw);
// Absent or null: none; otherwise as `chatID`.
base::Result<std::optional<std::string>> chatOptionalID(std::optional<std::string_view> raw);
// A JSON string of an RFC 3339 time in the years 0 to 9999, in UTC; null refused.
base::Result<base::Time> chatDate(std::string_view raw);

}  // namespace quorvel::corestore
