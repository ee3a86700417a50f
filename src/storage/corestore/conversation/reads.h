// Read views of a conversation: the committed model result of a turn, stored chat messages as
// envelopes, the views prompt planning, chat commands and the operator read while they work
// (settings, recent context, display history, voice profile, branches, recent images,
// owner-private runs), the delivery and approval context of a turn, and retained message
// text in bounded pages.
//
// Every query is bounded by rows, columns and bytes; the Store methods (store.h) each run in
// one read transaction and write nothing; the functions ending in `On` run in the caller's
// transaction. Records are plain values; everything is thread-safe as the store is.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "storage/corestore/artifacts/artifacts.h"
#include "storage/corestore/conversation/envelope.h"
#include "storage/sqlcipher/db.h"

namespace quorvel::corestore {

// ---- committed model results ----

// The result a conversation turn stores on its operation ("kelm.agent_turn.model_result.v1").
struct committedConversationText {
  std::optional<std::string> WatchAssessment;  // "watch_assessment", carried as raw JSON
  std::string RecordType;                      // "record_type"
  std::string Answer;                          // "answer"
  std::vector<std::string> Artifacts;          // "artifacts": present and empty
  std::string Thread;                          // "codex_thread_id"
  std::string Turn;                            // "codex_turn_id"
  std::string Control = "null";                // "terminal_control", canonical JSON
  bool Reply = true;                           // "reply_to_trigger"
  bool operator==(const committedConversationText&) const = default;
};

// Admits exactly three outcomes: a reply (no control, an answer that is not blank), no reply
// (no control and a blank answer, or the control {"kind":"no_reply"}) and a reaction (the
// control {"kind":"react","reaction":R} with one reaction grapheme R). A control needs an
// empty answer and "reply_to_trigger": false. Everything else is `ErrPendingControl`.
base::Result<committedConversationText> decodeCommittedConversationText(std::string_view text);

// ---- stored messages ----

// The envelope of a stored message row of seven cells (transport_id, sender_id,
// sender_display, timestamp, text, reply_to_transport_id, from_me) in `account` and `chat`.
// `ErrConversationEvent` for a cell of the wrong type, a time that does not read or a
// from-me flag other than 0 or 1.
base::Result<MessageEnvelope> storedContextMessage(std::string_view account, std::string_view chat,
                                                   const sqlcipher::Row& row);
// The stored message of `account` and `chat` with transport identifier `transport_id` (a
// provider identifier is first translated through its alias), eligible for context or not;
// none when there is none.
base::Result<std::optional<MessageEnvelope>> sourceDurableMessageOn(sqlcipher::Session& session,
                                                                    std::string_view account,
                                                                    std::string_view chat,
                                                                    std::string_view transport_id);

// ---- prompt context ----

struct ConversationSettings {
  std::optional<std::string> Model;  // as stored
  // "minimal", "low", "medium", "high", "xhigh", "max" or "ultra".
  std::optional<std::string> Think;
  bool operator==(const ConversationSettings&) const = default;
};

struct ConversationVoiceProfile {
  std::optional<std::string> Language;
  std::optional<std::string> VoiceID;
  std::string Mode = "off";  // "off", "incoming" or "always"
  bool operator==(const ConversationVoiceProfile&) const = default;
};

struct ConversationBranchSummary {
  std::string ID;
  std::optional<std::string> Title;
  bool Current = false;
  bool Archived = false;
  base::Time UpdatedAt;
  bool operator==(const ConversationBranchSummary&) const = default;
};

struct ConversationMediaReference {
  corestore::ActiveImageMedia Image;
  std::string SenderID;
  base::Time Timestamp;
  bool operator==(const ConversationMediaReference&) const = default;
};

// The voice profile of `agent` in (`account`, `chat`); mode "off" when none is stored.
// `ErrData` for a stored profile that does not decode; a query error is returned with it.
base::Result<ConversationVoiceProfile> voiceProfileOn(sqlcipher::Session& session,
                                                      std::string_view account,
                                                      std::string_view chat,
                                                      std::string_view agent);
// Whether run `run` (a lower-case UUID, else `ErrData`) wrote an audit entry classified
// "owner_custodial_private".
base::Result<bool> conversationOwnerPrivateOn(sqlcipher::Session& session, std::string_view run);

// ---- retained message text ----

inline constexpr uint64_t kMinMessageTextPageBytes = 4;
inline constexpr uint64_t MaxMessageTextPageBytes = 16384;

// One page of a retained message's text; every page describes the whole text's revision,
// length and completeness.
struct MessageTextPage {
  std::string MessageID;
  std::optional<std::string> ReplySourceMessageID;
  std::string Revision;  // an opaque token, compared byte for byte
  std::string Text;
  uint64_t Offset = 0;
  uint64_t TotalBytes = 0;
  std::optional<uint64_t> NextOffset;  // absent on the last page
  bool RetainedComplete = false;
  std::vector<std::string> Limitations;

  // The page cut to at most `max_bytes` from `offset`, ending on a character boundary.
  // `ErrMessageTextInput` with its detail for a bad request, a revision other than this
  // page's, or an offset beyond the text or inside a character.
  base::Result<MessageTextPage> bounded(const std::optional<std::string>& revision,
                                        uint64_t offset, uint64_t max_bytes) const;
  // The JSON object with the keys "message_id", "reply_source_message_id" (left out when
  // absent), "revision", "text", "offset", "total_bytes", "next_offset" (null when absent),
  // "retained_complete" and "limitations".
  std::string JSON() const;
  bool operator==(const MessageTextPage&) const = default;
};

// `ErrMessageTextInput` for a page outside 4 to 16,384 bytes or an offset above 0 without a
// revision.
base::Status validateMessageTextPage(const std::optional<std::string>& revision, uint64_t offset,
                                     uint64_t max_bytes);
// A page holding the whole `text`.
MessageTextPage textPage(std::string id, std::string revision, std::string text,
                         std::vector<std::string> limitations);

// The retained text of the canonical event of a message.
struct retainedHistoryEvent {
  std::string Text;                      // texts and captions joined by line feeds
  std::string Revision;                  // event id ":" content version ":" event digest
  std::vector<std::string> Limitations;  // what is known to be missing
  bool Found = false;                    // a canonical event exists
  bool Terminal = false;                 // revoked, deleted or expired: no text
};
// The retained text of the canonical event of message `transport_id` in (`account`,
// `chat`). `ErrMessageTextInput` for an ambiguous source; the verifier's errors; `ErrData`
// for stored values of the wrong type.
base::Result<retainedHistoryEvent> retainedHistoryEventOn(sqlcipher::Session& session,
                                                          std::string_view account,
                                                          std::string_view chat,
                                                          std::string_view transport_id);

}  // namespace quorvel::corestore
