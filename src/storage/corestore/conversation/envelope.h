// The message envelope: the one in-memory form of a chat message after a transport normalised
// it (who sent what, in which chat of which account, when, with which text or media, and how
// the message relates to the agent), and the media attachment it may carry. Its fields are
// observations of the transport; none of them grants authority.
//
// An envelope has two JSON forms: the typed form (the fourteen keys in field order, written
// by the struct writer) and the value form (the typed form in canonical stored JSON, keys
// sorted), in which durable jobs and continuation material carry a message. An attachment
// has its ordered form (stored as a message's media JSON) and a generic value (what enters a
// message's content hash). An attachment tree is limited to nesting depths below 128 and to
// 100,000 attachments, counted while it is written.
//
// Plain values; every function is pure and thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "storage/corestore/stored_json.h"

namespace quorvel::corestore {

inline constexpr int kMediaDepthLimit = 128;       // depths 0 to 127
inline constexpr size_t kMediaNodeLimit = 100000;  // attachments in one tree

struct MediaAttachment {
  std::string Kind;  // as the transport names it ("image", "voice", "ptt", ...)
  std::optional<std::string> MIMEType;
  std::optional<std::string> Locator;  // a retained-media reference or a provider file id
  std::optional<std::string> FileName;
  std::optional<uint64_t> ByteLen;
  std::vector<MediaAttachment> Related;  // frames or parts of an album, nested

  // The ordered form {"kind","mime_type","locator","file_name","byte_len","related"};
  // nullopt for a tree beyond the limits or a text that is not UTF-8.
  std::optional<std::string> SourceJSON() const;
  bool operator==(const MediaAttachment&) const = default;
};

// The generic value of an attachment (absent: the null value) for the content hash; nullopt
// under the same conditions as `SourceJSON`.
std::optional<OwnedValue> sourceValue(const MediaAttachment* attachment);

struct MessageEnvelope {
  std::string AccountID;
  std::string TransportID;  // the provider message identifier
  std::string ChatID;
  std::string ChatKind;  // "direct" or "group"
  std::optional<std::string> ChatTitle;
  std::string SenderID;
  std::optional<std::string> SenderDisplay;
  base::Time Timestamp;  // the transport's time, nanosecond precision
  std::optional<std::string> Text;
  std::optional<MediaAttachment> Media;
  bool ReplyToKelm = false;  // replies to a message of the agent
  std::optional<std::string> ReplyToTransportID;
  bool MentionedKelm = false;
  bool FromMe = false;  // sent by the account itself

  // The chat kind is exactly "direct" or "group", the timestamp's UTC year lies in 0 to
  // 9999, and every text (empty ones included) is valid UTF-8. The media is not inspected.
  bool valid() const;
  // The typed form. `ErrData` when the envelope is not `valid` or its media does not encode;
  // the struct writer's `ErrConversationEvent` for a document it refuses.
  base::Result<std::string> SourceTypedJSON() const;
  // The typed form in canonical stored JSON. The errors of `SourceTypedJSON`, or `ErrData`.
  base::Result<std::string> SourceValueJSON() const;
  bool operator==(const MessageEnvelope&) const = default;
};

// Reads an envelope from either JSON form: an object whose known keys carry texts, booleans,
// an RFC 3339 "timestamp" and a "media" object whose "related" lists further attachments;
// unknown keys are ignored, and a missing key or a null leaves its field empty. `ErrData` for
// anything else, a media tree beyond the limits included.
base::Result<MessageEnvelope> DecodeMessageEnvelope(std::string_view json);

}  // namespace quorvel::corestore
