// The system's only caller of the Telegram Bot API, for one bot account.
//
// Every method call is one POST to "<origin>/bot<token>/<method>"; a file download is one GET
// of "<origin>/file/bot<token>/<path>". Each exchange is limited to 45 s from connecting to
// the last byte of the answer, follows no redirect and reads at most 20 MiB of answer. The
// client returns the raw "result" of the answer and interprets only what it must: the bot's
// identity, the update batch, the group membership, the file description and the deletion
// confirmation.
//
// Every failure of an exchange is a `Failure` that says whether the request may have reached
// Telegram (`Dispatched`); callers retry only what was not dispatched. Telegram's own error
// fields, the retry delay of a rate limit included, are not read: the client never waits and
// never retries. Errors that are not a `Failure` arise before anything is sent (addresses,
// identities, an unsupported method, the ownership check's own error) or after a read-only
// exchange (a refused update batch, member answer, file or download).
//
// The bot token never leaves the client: it appears only in request paths, never in an
// error text, a printed client or JSON.
//
// Thread-safety: after its creator has set `Check`, a client holds no mutable state and any
// number of threads may call it at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json_value.h"
#include "base/secret.h"
#include "channel/telegram/native.h"
#include "httpclient/client.h"

namespace quorvel::telegram {

extern const base::Sentinel ErrCredential;      // "invalid Telegram credential"
extern const base::Sentinel ErrOrigin;          // "invalid Telegram API origin"
extern const base::Sentinel ErrSerialization;   // "Telegram credentials cannot be serialized"
extern const base::Sentinel ErrMethod;          // "unsupported Telegram method"
extern const base::Sentinel ErrEncoding;        // "Telegram request body cannot be encoded"
extern const base::Sentinel ErrOtherChat;       // "Telegram message belongs to another chat"
extern const base::Sentinel ErrReplyIdentity;   // "invalid Telegram reply identity"
extern const base::Sentinel ErrMessageIdentity; // "invalid Telegram message identity"
extern const base::Sentinel ErrNumber;          // "invalid decimal number"
extern const base::Sentinel ErrMemberResponse;  // "invalid Telegram member response"
extern const base::Sentinel ErrFile;            // "invalid or oversized Telegram file"
extern const base::Sentinel ErrDownload;        // "invalid or oversized Telegram download"

// The published origin of the Telegram Bot API.
inline constexpr char kBotAPIOrigin[] = "https://api.telegram.org";
// The longest answer of a method call and the largest file downloaded (20 MiB).
inline constexpr size_t kMaxAnswerBytes = 20 * 1024 * 1024;

// The detail of a failed exchange (read with `As<Failure>()`); its message is
// "Telegram request failed: " followed by the class, never the transport's own error.
struct Failure {
  // True when the request head had been written: Telegram may have acted on it.
  bool Dispatched = false;
  // The HTTP status of the answer when one arrived, else 0.
  int Status = 0;
  // "unavailable" (no HTTP transport, or the request cannot be built), "transport" (the
  // exchange failed: connection, TLS, time limit, ended context, a failing upload body),
  // "response" (the answer is over 20 MiB or not UTF-8), "provider" (not a JSON envelope,
  // "ok" not true, "result" missing or null, or a status outside 200-299), "ownership" (the
  // check failed after a good answer), "unconfirmed_deletion", "open upload" (the file to
  // upload cannot be opened), "download" (the file's GET failed).
  std::string Class;
};

// The HTTP seam: performs one exchange as `httpclient::Do` does.
using HTTPExchange = std::function<base::Result<httpclient::Response>(
    const base::Context&, const httpclient::Request&)>;

// The flags of `SendFile`.
struct UploadFlags {
  bool voice = false;     // send an Ogg/Opus file as a voice message
  bool document = false;  // send as a document whatever the file's kind
  bool sticker = false;   // send as a sticker (wins over `document`)
};

class Client;

// A client for `token` and the process's Bot API origin (`APIOrigin`). As
// `NewClientWithHTTP`.
base::Result<Client> NewClient(std::string_view token);

// A client for `token` at `origin` over `transport` (`httpclient::Do` when empty). The token
// is tested first: ErrCredential when it is blank after trimming white space or holds a
// slash, backslash, "?", "#", CR, LF or NUL; it is kept unchanged otherwise. Then
// ErrOrigin unless `origin` is byte for byte `kBotAPIOrigin` or "http://127.0.0.1:" and a
// port from 1 to 65535 (no user information, no path, not even "/", no query, no fragment).
base::Result<Client> NewClientWithHTTP(std::string_view token, std::string_view origin,
                                       HTTPExchange transport = nullptr);

class Client {
 public:
  Client(Client&&) noexcept = default;
  Client& operator=(Client&&) noexcept = default;

  // The control-ownership check, called before each exchange (its error is returned as it
  // is and nothing is sent) and again before a good answer is handed back (an "ownership"
  // failure then withholds it). Set once by the creator before the first call.
  std::function<base::Status(const base::Context&)> Check;

  // "[redacted Telegram client]", whatever is asked.
  std::string String() const { return "[redacted Telegram client]"; }
  // Always ErrSerialization.
  base::Result<std::string> MarshalJSON() const { return ErrSerialization; }

  // Calls one of the thirteen JSON methods (getMe, getUpdates, getFile, sendMessage,
  // sendPoll, sendChatAction, editMessageText, deleteMessage, setMessageReaction,
  // getChatMember, setMyCommands, deleteWebhook, answerCallbackQuery) with `body`, which
  // must be a JSON object (text that is not UTF-8 is sent with U+FFFD in its place), and
  // returns the raw "result". ErrMethod for any other method and ErrEncoding for a body that
  // is not an object, both before anything is sent; otherwise as described above.
  base::Result<std::string> Call(const base::Context& ctx, std::string_view method,
                                 const base::json::Value& body) const;

  // The bot's identity; ErrNativeMessage when it is not a well-formed user.
  base::Result<User> GetMe(const base::Context& ctx) const;
  base::Status DeleteWebhook(const base::Context& ctx) const;
  // Up to 100 updates after `offset` (none: from the oldest kept), waiting up to `timeout`
  // (whole seconds) for one, in the order Telegram sent them. ErrNativeMessage when the
  // result is not an array or any element is malformed: then no update is returned.
  base::Result<std::vector<Update>> GetUpdates(const base::Context& ctx,
                                               std::optional<int64_t> offset,
                                               std::chrono::seconds timeout) const;
  // Publishes the bot's command list, each entry a map of text to text.
  base::Status SetCommands(const base::Context& ctx,
                           const std::vector<std::map<std::string, std::string>>& commands) const;

  // The operations on a chat address (a chat identifier, or one with ":topic:" and a forum
  // thread; `Destination`'s errors come back before anything is sent). Those that post into
  // a chat carry the thread of a topic address; edits, deletions, reactions and member
  // questions name the chat alone.

  // Sends `text`, replying to `reply_to` when given: the text after its last colon (all of
  // it without one) must be a signed decimal message number, else ErrReplyIdentity.
  base::Result<std::string> SendReply(const base::Context& ctx, std::string_view chat,
                                      std::string_view text,
                                      std::optional<std::string_view> reply_to) const;
  // Sends `text` with one row of two buttons, approve first, whose callback data are
  // "kelm:approval:<approval_id>:approve" and "kelm:approval:<approval_id>:deny".
  base::Result<std::string> SendApproval(const base::Context& ctx, std::string_view chat,
                                         std::string_view text, std::string_view approve_label,
                                         std::string_view deny_label,
                                         std::string_view approval_id) const;
  // Replaces a message's text; `close_approval` also removes its buttons. `message` must be
  // a signed decimal, else ErrMessageIdentity.
  base::Result<std::string> EditText(const base::Context& ctx, std::string_view chat,
                                     std::string_view message, std::string_view text,
                                     bool close_approval) const;
  // Deletes a message (`message` a signed decimal, else ErrNumber). A result other than
  // exactly true is an "unconfirmed_deletion" failure, dispatched.
  base::Result<std::string> DeleteMessage(const base::Context& ctx, std::string_view chat,
                                          std::string_view message) const;
  // Sets the bot's reaction (`emoji` empty: clears it). `message` is a message number or
  // "<chat id>:<number>" of the same chat (ErrOtherChat for another; ErrNumber for a bad
  // number).
  base::Result<std::string> React(const base::Context& ctx, std::string_view chat,
                                  std::string_view message, std::string_view emoji) const;
  // Shows the typing signal; with `active` false nothing is sent.
  base::Status SetTyping(const base::Context& ctx, std::string_view chat, bool active) const;
  // Sends a poll; more than one answer may be chosen exactly when `selectable` > 1.
  base::Result<std::string> CreatePoll(const base::Context& ctx, std::string_view chat,
                                       std::string_view question, uint8_t selectable,
                                       const std::vector<std::string>& options) const;
  // Whether `sender` (an unsigned decimal user id, else ErrNumber) is the chat's creator or
  // an administrator. ErrMemberResponse when the answer does not decode.
  base::Result<bool> IsGroupAdmin(const base::Context& ctx, std::string_view chat,
                                  std::string_view sender) const;
  // Answers a button press with the first 200 code points of `text` (bytes that are not
  // UTF-8 count as, and are sent as, U+FFFD).
  base::Status AnswerCallback(const base::Context& ctx, std::string_view callback_id,
                              std::string_view text, bool alert) const;

  // Uploads the file at `path` as a multipart form streamed from the file, with the method
  // its name and MIME type suggest (or as `flags` say). The chat address is read while the
  // body is sent, so a malformed one fails as a dispatched "transport" failure. "open
  // upload" when the file cannot be opened; "unavailable" when no random boundary can be
  // made or the MIME type holds a control character.
  base::Result<std::string> SendFile(const base::Context& ctx, std::string_view chat,
                                     const std::string& path,
                                     std::optional<std::string_view> mime_type,
                                     std::optional<std::string_view> caption,
                                     UploadFlags flags) const;
  // The bytes of the file `file_id`: getFile (its failures pass on), then one GET. ErrFile
  // when getFile gives no path or declares more than 20 MiB (before the GET); a "download"
  // failure when the GET fails; ErrDownload for a status outside 200-299 or more than
  // 20 MiB; the context's or the check's error when they fail after the read. Bytes read
  // and then refused are overwritten with zeros.
  base::Result<std::string> DownloadFile(const base::Context& ctx,
                                         std::string_view file_id) const;

 private:
  friend base::Result<Client> NewClientWithHTTP(std::string_view token, std::string_view origin,
                                                HTTPExchange transport);
  struct Body {
    std::string bytes;
    httpclient::BodySource stream;  // used instead of `bytes` when set
    std::string content_type;
  };
  Client(base::Secret token, std::string origin, HTTPExchange http)
      : token_(std::move(token)), base_(std::move(origin)), http_(std::move(http)) {}

  // One POST exchange of `method` with `body`.
  base::Result<std::string> invoke(const base::Context& ctx, std::string_view method,
                                   Body body) const;
  // `Call` with the chat fields of `chat_address` added to `body` (`destinationBody`).
  base::Result<std::string> chat(const base::Context& ctx, std::string_view method,
                                 std::string_view chat_address, base::json::Value body,
                                 bool with_thread) const;
  // "<origin>/<prefix><token>/<rest>", each part escaped for a URL path.
  std::string URL(std::string_view prefix, std::string_view rest) const;

  base::Secret token_;
  std::string base_;
  HTTPExchange http_;
};

std::ostream& operator<<(std::ostream& os, const Client& client);

}  // namespace quorvel::telegram
