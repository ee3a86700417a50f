// Telegram messages as the control service takes them: the routing of a message (who sent
// it where, and whether it addresses the bot), the canonical conversation event with its
// content parts, and the message envelope, together with the identity functions every
// transport request uses (the stable event identifier, the chat key and the timestamp form).
//
// The transport only reports facts here; whether a message becomes a turn is the control
// service's decision. Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json_value.h"
#include "base/time.h"
#include "channel/telegram/native.h"

namespace quorvel::telegramaccount {

extern const base::Sentinel ErrTextInput;       // "text feasibility input must be valid UTF-8"
extern const base::Sentinel ErrTimestampRange;  // "unsupported timestamp range in text feasibility slice"
extern const base::Sentinel ErrEventIdentity;   // "missing or invalid stable event identity"

// The largest encoded size of one text content part.
inline constexpr size_t kMaxTextPartBytes = 1048576;

// The identity and addressing half of a message envelope.
struct TextRouting {
  std::string AccountID;                          // "account_id"
  std::string TransportID;                        // "transport_id": chat id ":" message id
  std::string ChatID;                             // "chat_id": `ChatKey`
  std::string ChatKind;                           // "chat_kind": "direct" or "group"
  std::optional<std::string> ChatTitle;           // "chat_title"
  std::string SenderID;                           // "sender_id"
  std::optional<std::string> SenderDisplay;       // "sender_display"
  std::optional<std::string> Text;                // "text": the routed text
  bool ReplyToKelm = false;                       // "reply_to_kelm"
  std::optional<std::string> ReplyToTransportID;  // "reply_to_transport_id"
  bool MentionedKelm = false;                     // "mentioned_kelm"
  bool FromMe = false;                            // "from_me"
};

// The media attachment of an envelope.
struct MediaAttachment {
  std::string Kind;                      // "kind"
  std::optional<std::string> MimeType;   // "mime_type"
  std::string Locator;                   // "locator": the file_id
  std::optional<std::string> FileName;   // "file_name"
  std::optional<uint64_t> ByteLen;       // "byte_len"
  std::vector<MediaAttachment> Related;  // "related"
};

// The inbound message envelope: the routing fields inline, then the timestamp and media.
struct MessageEnvelope : TextRouting {
  std::string Timestamp;                 // "timestamp": `chronoTimestamp` of the date
  std::optional<MediaAttachment> Media;  // "media"
};

struct SenderIdentityV1 {
  std::string SenderID;                    // "sender_id"
  std::optional<std::string> DisplayName;  // "display_name", left out when absent
  bool IsOwner = false;                    // "is_owner"
  bool IsAgent = false;                    // "is_agent"
};

struct ProviderMessageRefV1 {
  std::string AccountID;          // "account_id"
  std::string ChatID;             // "chat_id"
  std::string ProviderMessageID;  // "provider_message_id"
};

struct MessageRelationV1 {
  std::string Kind;                    // "kind"
  std::string TargetEventID;           // "target_event_id"
  ProviderMessageRefV1 ProviderTarget;  // "provider_target"
};

struct ActivationFactsV1 {
  bool DirectMessage = false;   // "direct_message"
  bool MentionedAgent = false;  // "mentioned_agent"
  bool CommandOnly = false;     // "command_only"
  bool Activated = false;       // "activated"
};

// The base conversation event of a message; `NormalizeMessage` completes it.
struct ConversationEventV1 {
  uint16_t SchemaVersion = 1;                      // "schema_version"
  std::string EventID;                             // "event_id"
  std::string AccountID;                           // "account_id"
  std::string ChatID;                              // "chat_id"
  std::string TransportID = "telegram";            // "transport_id"
  std::string ProviderMessageID;                   // "provider_message_id"
  SenderIdentityV1 Sender;                         // "sender"
  std::string ObservedAt;                          // "observed_at"
  std::string ProviderTimestamp;                   // "provider_timestamp"
  std::string Lifecycle = "visible";               // "lifecycle"
  std::optional<MessageRelationV1> Relation;       // "relation", left out when absent
  std::vector<std::string> Mentions;               // "mentions"
  ActivationFactsV1 Activation;                    // "activation"
  std::vector<base::json::Value> ContentParts;     // "content_parts"
  std::map<std::string, bool> ProviderExtensions;  // "provider_extensions"
};

// The JSON forms of the records, keys in field order.
base::json::Value RoutingJSON(const TextRouting& routing);
base::json::Value MediaJSON(const MediaAttachment& media);
base::json::Value EnvelopeJSON(const MessageEnvelope& envelope);
base::json::Value EventJSON(const ConversationEventV1& event);

// A normalised message: the canonical event's JSON text and its envelope.
struct Normalized {
  std::string Event;
  MessageEnvelope Envelope;
};

// The event and envelope of the raw Telegram message `raw` (an update's "message" or
// "edited_message", or a stored media-group member), observed at `observed`, with
// `lifecycle` ("visible" or "edited") copied into the event. Errors: telegram's
// ErrNativeMessage for a message of the wrong shape, ErrTextInput, ErrTimestampRange,
// ErrEventIdentity.
base::Result<Normalized> NormalizeMessage(std::string_view account, std::string_view raw,
                                          const telegram::User& bot, base::Time observed,
                                          std::string_view lifecycle);

// The base event and envelope of a decoded message (no media, base content parts).
// ErrTextInput, ErrTimestampRange, ErrEventIdentity.
struct TextEvent {
  ConversationEventV1 Event;
  MessageEnvelope Envelope;
};
base::Result<TextEvent> NormalizeTextEvent(std::string_view account,
                                           const telegram::TextMessage& message,
                                           const telegram::User& bot, base::Time observed);

// The routing of a message; cannot fail.
TextRouting NormalizeTextRouting(std::string_view account, const telegram::TextMessage& message,
                                 const telegram::User& bot);

// The 36-character version-8 identifier of one conversation event of a Telegram account.
// ErrEventIdentity when any input is blank or not UTF-8.
base::Result<std::string> StableEventID(std::string_view account, std::string_view chat,
                                        std::string_view provider_message);

// The chat key: "<chat>" or "<chat>:topic:<thread>".
std::string ChatKey(int64_t chat, std::optional<int64_t> thread);

// The UTC timestamp form with 0, 3, 6 or 9 fraction digits.
std::string chronoTimestamp(base::Time t);

// Internals of the addressing rules, exposed for tests.
base::Status validateTextInput(std::string_view account, const telegram::TextMessage& message,
                               const telegram::User& bot);
bool commandSyntax(std::string_view text);
base::json::Value normalizedTextPart(std::string_view text);
bool hasOtherMention(std::string_view text, const std::optional<std::string>& bot_username);
bool commandTargetsBot(std::string_view text, const std::optional<std::string>& bot_username);

// `text` cut to its first `limit` code points followed by "…" when it is longer.
std::string CutCodePoints(std::string_view text, size_t limit);

}  // namespace quorvel::telegramaccount
