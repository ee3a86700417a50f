// Decoders of what a messaging transport posts to the control service: the transport
// message (a chat message as the transport saw it), the transport's own rendering of the
// canonical conversation event of that message, the media it carries, and lifecycle reports
// (edits, deletions, reactions) with the event of the message as it now stands.
//
// The control service never takes a transport's event as given: the decoders recompute the
// canonical event from the message and the event's admission facts and accept the posted
// event only when its canonical JSON is byte-identical to the recomputed one.
//
// Two errors are kept apart, because the ingest endpoint answers them differently:
//   `ErrConversationEvent`  the input is malformed or contradicts itself;
//   `ErrPendingControl`     the input is well-formed but asks for something this build does
//                           not handle (an unknown content-part kind or provider extension
//                           key, another transport, a lifecycle other than visible on the
//                           text path, media already stored as a blob).
// Pure functions on their arguments; any thread may call them.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time.h"
#include "storage/corestore/conversation/envelope.h"
#include "storage/corestore/conversation/text_event.h"
#include "storage/corestore/stored_json.h"

namespace quorvel::corestore {

// Reads the members named in `fields` (name -> required) of the JSON object `raw` (1 byte to
// 16 MiB of valid stored JSON): each raw member value, by name. A member named twice, a
// missing required member, a member that is null without being named in `nullable` (names
// separated by spaces), and, when `strict`, any member not named in `fields` are refused.
// Every refusal is `ErrConversationEvent`.
base::Result<MemberMap> transportFields(std::string_view raw,
                                        const std::map<std::string, bool, std::less<>>& fields,
                                        std::string_view nullable, bool strict);

// The transport message (the ingest body's "message" member) as an envelope. Unknown members
// are ignored; a repeated member, a null where none is allowed, a value of the wrong type, a
// chat kind other than "direct" or "group" and a timestamp outside the years 0 to 9999 are
// refused, and so is a media object `decodeTransportMedia` refuses. `ErrConversationEvent`.
base::Result<MessageEnvelope> DecodeTransportMessage(std::string_view raw);

// One media attachment object at nesting depth `depth` (0 for the message's own media), with
// at most 16 related attachments per level and at most 17 levels. `ErrConversationEvent`.
base::Result<MediaAttachment> decodeTransportMedia(std::string_view raw, int depth);

// The strict shape of a transport event object, without comparing any value with a
// message: every level strict, every rich content part through the content-part normaliser.
// `ErrPendingControl` for a content part of an unknown kind; `ErrConversationEvent` for
// everything else.
base::Status transportTextFields(std::string_view raw);

// Whether the event `raw` needs the rich path: its content parts are not exactly one text
// part without entities and language. False when the parts do not read.
bool transportNeedsParts(std::string_view raw);

// Whether the message's media is the quoted message's, delivered inline by the transport:
// the media's locator is the reply target (and not the message itself) and it has no
// related media.
bool HasInlineQuotedMedia(const MessageEnvelope& message);

// An event as the transport posted it, checked, with the message to store with it.
struct TransportText {
  ConversationTextEvent Event;
  MessageEnvelope Message;
};

// The canonical event of the transport event `raw` for `message` (from
// `DecodeTransportMessage`). Inline quoted media is set aside while decoding and put back on
// both results; messages with media or rich parts go through `DecodeTransportImage`.
// Refused unless the event names the message (account, chat, provider message identifier,
// sender, instant of the provider timestamp), its provider extensions pass their rules, and
// its canonical JSON equals that of the event recomputed from the message and the event's
// admission facts byte for byte. The returned message carries the part's text.
base::Result<TransportText> DecodeTransportText(std::string_view raw, MessageEnvelope message);

// The rich path: every part checked and normalised, the media attachments derived from the
// media parts compared with the ones the message reports (kind, locator, MIME type, size,
// position), the event's metadata checked through the text path with a placeholder part.
// At most 128 parts and 16 attachments. The event carries every part and the message its
// parts' text and media.
base::Result<TransportText> DecodeTransportImage(std::string_view raw, MessageEnvelope message);

// Checks one album fact ("media_album", "media_album_degraded" or "late_media_album_member")
// of an event's provider extensions and returns it as posted. `ErrConversationEvent`.
base::Result<std::string> transportAlbumFact(std::string_view key, std::string_view raw);

// What a transport reports about a message after it was posted.
struct TransportLifecycle {
  std::string EventID;  // the report's own identifier
  std::string AccountID;
  std::string ChatID;
  std::string TargetTransportID;  // the provider identifier of the affected message
  std::string Kind;               // "edited", "revoked", "deleted", "expired", "reaction", ...
  std::optional<std::string> ActorID;
  base::Time Timestamp;
  std::string Details;  // the raw JSON value as posted ("null" when null)
  bool operator==(const TransportLifecycle&) const = default;
};

// The lifecycle record (the lifecycle body's "lifecycle" member). Unknown members are
// ignored; blank identifiers or kind, a missing or null required member and a timestamp
// outside the years 0 to 9999 are refused. `ErrConversationEvent`.
base::Result<TransportLifecycle> DecodeTransportLifecycle(std::string_view raw);

// The normalized event of a lifecycle post: the edited message itself (state "edited",
// under kind "edited"), or a visible event pointing at the affected message through a
// "reply" or "quote" relation (a reaction). The event carries its real state and relation
// kind and, for a reaction, the fact "reaction_removed". `ErrConversationEvent` for anything
// that does not match `lifecycle` and `message`; the text decoder's errors.
base::Result<TransportText> DecodeLifecycleEvent(std::string_view raw,
                                                 const MessageEnvelope& message,
                                                 const TransportLifecycle& lifecycle);

// One imported history event, which may already be edited, revoked, deleted or expired.
base::Result<TransportText> DecodeHistoryEvent(std::string_view raw,
                                               const MessageEnvelope& message);

}  // namespace quorvel::corestore
