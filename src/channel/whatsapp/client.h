// The only client of the native WhatsApp transport's socket protocol.
//
// A WhatsApp account is served by an outside program that keeps the account linked and
// listens on a Unix stream socket in the account's state directory. Each request is one
// connection: the client connects, writes one canonical JSON request line, shuts down its
// writing side, reads one JSON reply line {"ok", "value", "error"} and closes.
//
// Every failure of an exchange is a `Failure` that says whether the request may already
// have reached the transport (`Dispatched`): false for everything decided before the first
// byte of the request was written (ownership, a bad request, an unreachable transport, a
// wrong peer), true from then on (write, shut-down and read errors, an oversized or
// undecodable reply, a reply with "ok" false). Callers resend only what was not dispatched.
// The few plain errors (not a `Failure`) come from operations that send nothing yet or only
// read: identity checks, answer decoding, media handoff checks, a context's own error.
//
// A `Client` is a plain value holding no state between calls; any number of calls may run
// at once, each on its own connection.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "storage/corestore/stored_json.h"

namespace quorvel::whatsapp {

// The detail of a failed exchange, read with `As<Failure>()`. The error's message is the
// underlying error's message, and the underlying error's sentinels and details still match.
struct Failure {
  bool Dispatched = false;  // the client had begun to write the request
};
// `err` as a failure record.
base::Error NewFailure(bool dispatched, base::Error err);

inline constexpr size_t kMaxRequestBytes = 1048576;        // the canonical request
inline constexpr size_t kMaxReplyBytes = 1048576;          // a reply with its line feed
inline constexpr size_t kMaxMessageReplyBytes = 1310720;   // the reply of read_message
inline constexpr size_t kMaxMediaBytes = 104857600;        // a media handoff file
inline constexpr size_t kMaxMediaLocatorBytes = 1024;

// The request records; an absent optional text is written as null.
struct SendTextRequest {
  std::string ChatID;                        // "chat_id"
  std::string Text;                          // "text"
  std::optional<std::string> ReplyTo;        // "reply_to"
  std::optional<std::string> ReplyToSender;  // "reply_to_sender"
  std::vector<std::string> Mentions;         // "mentions", [] when none
};
struct SendFileRequest {
  std::string ChatID;                       // "chat_id"
  std::string Path;                         // "path"
  std::optional<std::string> MIMEType;      // "mime_type"
  std::optional<std::string> Caption;       // "caption"
  bool Voice = false;                       // "voice"
  std::optional<uint32_t> DurationSeconds;  // "duration_seconds", left out when absent
  bool Sticker = false;                     // "sticker"
  bool Document = false;                    // "document"
};
struct CreatePollRequest {
  std::string ChatID;                // "chat_id"
  std::string Question;              // "question"
  std::vector<std::string> Options;  // "options", [] when none
  uint8_t Selectable = 0;            // "selectable"
};
struct EditTextRequest {
  std::string ChatID;     // "chat_id"
  std::string MessageID;  // "message_id"
  std::string Text;       // "text"
};
struct RevokeRequest {
  std::string ChatID;     // "chat_id"
  std::string MessageID;  // "message_id"
};
struct ReactRequest {
  std::string ChatID;                 // "chat_id"
  std::string MessageID;              // "message_id"
  std::string Reaction;               // "reaction"; empty removes the reaction
  std::optional<std::string> Sender;  // "sender"
};
struct VotePollRequest {
  std::string ChatID;                               // "chat_id"
  std::string PollID;                               // "poll_id"
  std::optional<std::vector<std::string>> Options;  // "options", null when not supplied
};
struct ReadPollRequest {
  std::string ChatID;  // "chat_id"
  std::string PollID;  // "poll_id"
};
struct SendStickerPackRequest {
  std::string ChatID;                             // "chat_id"
  std::string PackID;                             // "pack_id"
  std::string Name;                               // "name"
  std::optional<std::string> Description;         // "description"
  std::optional<std::vector<std::string>> Paths;  // "paths", null when not supplied
};
struct InspectChatRequest {
  std::string ChatID;             // "chat_id"
  bool IncludePictures = false;   // "include_pictures"
  uint64_t ParticipantLimit = 0;  // "participant_limit"
};

// One request as it goes on the wire: its "kind" and its other members.
struct Request {
  std::string Kind;
  corestore::OwnedValue::Map Members;
};

class Client {
 public:
  // The transport's socket: <home>/state/channels/whatsapp/<account>/transport.sock.
  std::string Socket;
  // When set, the connection's peer process must have exactly this identifier.
  std::optional<uint32_t> ExpectedPID;
  // Required: fails once this process no longer holds current ownership of the home.
  std::function<base::Status(const base::Context&)> CheckControl;

  // The send operations answer the transport's value as canonical JSON ("null" without
  // one). `SendText` refuses text, chat, mentions and reply fields that are not UTF-8 with
  // a not-dispatched failure "WhatsApp request contains invalid UTF-8"; `React` refuses
  // chat, message and reaction with "invalid WhatsApp reaction" and the sender with
  // "invalid WhatsApp reaction sender".
  base::Result<std::string> SendText(const base::Context& ctx, const SendTextRequest& r) const;
  base::Result<std::string> SendFile(const base::Context& ctx, const SendFileRequest& r) const;
  base::Result<std::string> CreatePoll(const base::Context& ctx,
                                       const CreatePollRequest& r) const;
  // Bounded by 180 s.
  base::Result<std::string> SendStickerPack(const base::Context& ctx,
                                            const SendStickerPackRequest& r) const;
  base::Result<std::string> EditText(const base::Context& ctx, const EditTextRequest& r) const;
  base::Result<std::string> Revoke(const base::Context& ctx, const RevokeRequest& r) const;
  base::Result<std::string> React(const base::Context& ctx, const ReactRequest& r) const;
  base::Result<std::string> VotePoll(const base::Context& ctx, const VotePollRequest& r) const;
  base::Result<std::string> ReadPoll(const base::Context& ctx, const ReadPollRequest& r) const;
  base::Result<std::string> InspectChat(const base::Context& ctx,
                                        const InspectChatRequest& r) const;
  // The typing signal of a chat; a chat that is not UTF-8 is a not-dispatched failure
  // "WhatsApp typing chat is invalid UTF-8".
  base::Status SetTyping(const base::Context& ctx, std::string_view chat, bool active) const;
  // Whether `sender` administers the group `chat`, within 2 s. Plain errors: "invalid
  // WhatsApp group administrator identity" (not UTF-8, nothing sent) and "invalid WhatsApp
  // group administrator response" (a value that is not an object). A missing or non-boolean
  // "is_admin" counts as false.
  base::Result<bool> IsGroupAdmin(const base::Context& ctx, std::string_view chat,
                                  std::string_view sender) const;
  // One stored message, within 1.5 s, with a reply of up to 1.25 MiB. Plain error "invalid
  // WhatsApp quote identity" for identities that are not UTF-8.
  base::Result<std::string> ReadMessage(const base::Context& ctx, std::string_view chat,
                                        std::string_view message) const;
  // The bytes of an inbound media file that the transport hands over as a path inside
  // `home`. The locator (trimmed; the transport message id when absent or blank) must be 1
  // to 1,024 bytes of UTF-8, `home` absolute and `chat` non-empty UTF-8, else "invalid
  // scoped WhatsApp media identity". Four attempts, 250 ms, 750 ms and 2.25 s apart; the
  // fourth failure is returned as it is. The handoff must resolve inside `home` ("native
  // WhatsApp media escaped Quorvel home") to a regular file of at most 100 MiB ("native
  // WhatsApp media handoff is not a bounded regular file"). Bytes refused after reading are
  // overwritten with zeros. The file stays the transport's.
  base::Result<std::string> DownloadMedia(const base::Context& ctx, std::string_view home,
                                          std::string_view chat, std::string_view message,
                                          std::optional<std::string_view> locator) const;
  base::Result<std::string> HistoryAnchor(const base::Context& ctx, std::string_view chat) const;
  base::Result<std::string> BackfillHistory(const base::Context& ctx, std::string_view chat,
                                            uint32_t count) const;
  base::Result<std::string> Doctor(const base::Context& ctx) const;

  // One exchange with the default limits (reply 1 MiB, 90 s).
  base::Result<std::string> call(const base::Context& ctx, const Request& request) const;
  // One exchange with explicit limits.
  base::Result<std::string> callLimitTimeout(const base::Context& ctx, const Request& request,
                                             size_t reply_limit, base::Duration timeout) const;
};

}  // namespace quorvel::whatsapp
