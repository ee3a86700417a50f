// What the system reads from Telegram: the admitted update of a getUpdates batch, the typed
// forms of users, chats and messages, and the chat address form the whole system uses for
// Telegram chats (a chat identifier, optionally followed by ":topic:" and a forum thread).
//
// An update is admitted only when every part the system relies on has its expected shape
// (integers are whole JSON numbers, texts are strings, media carry a file identifier, nested
// users, chats and messages are well formed); each kind of update is then kept as its raw
// JSON for the transport to decode further with the decoders below. Every refusal here is
// `ErrNativeMessage`, so the order of the checks cannot be told from outside.
//
// Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace quorvel::telegram {

extern const base::Sentinel ErrNativeMessage;  // "invalid Telegram native message"
extern const base::Sentinel ErrTopicNoChat;    // "Telegram topic destination has no chat id"
extern const base::Sentinel ErrTopicID;        // "Telegram topic id must be an integer"

// One admitted update. Each raw member is the member's value text exactly as Telegram sent it
// (the literal null when sent as null), empty when the member was absent. Other members of
// the update are not kept.
struct Update {
  int64_t UpdateID = 0;
  std::string Message;        // "message"
  std::string EditedMessage;  // "edited_message"
  std::string Reaction;       // "message_reaction"
  std::string Callback;       // "callback_query"
  std::string PollAnswer;     // "poll_answer"
};

// Typed forms, decoded with members not listed ignored; an optional member that is absent or
// null stays absent, a required one absent or null keeps its zero value.
struct User {
  int64_t ID = 0;                       // "id"
  bool IsBot = false;                   // "is_bot"
  std::string FirstName;                // "first_name"
  std::optional<std::string> Username;  // "username"
};

struct Chat {
  int64_t ID = 0;                       // "id"
  std::string Kind;                     // "type"
  std::optional<std::string> Title;     // "title"
  std::optional<std::string> Username;  // "username"
};

// The message a message answers.
struct Reply {
  int64_t MessageID = 0;      // "message_id"
  int64_t Date = 0;           // "date", Unix seconds
  telegram::Chat Chat;        // "chat"
  std::optional<User> From;   // "from"
};

// A message as the transport reads it.
struct TextMessage {
  int64_t MessageID = 0;                     // "message_id"
  int64_t Date = 0;                          // "date", Unix seconds
  telegram::Chat Chat;                       // "chat"
  std::optional<int64_t> MessageThreadID;    // "message_thread_id"
  std::optional<User> From;                  // "from"
  std::optional<std::string> Text;           // "text"
  std::optional<std::string> Caption;        // "caption"
  std::optional<Reply> ReplyToMessage;       // "reply_to_message"
};

// Decoders of the typed forms. ErrNativeMessage when `raw` is not a JSON object in valid
// UTF-8 or a listed member is of another kind.
base::Result<User> DecodeUser(std::string_view raw);
base::Result<Chat> DecodeChat(std::string_view raw);
base::Result<Reply> DecodeReply(std::string_view raw);
base::Result<TextMessage> DecodeTextMessage(std::string_view raw);

// The strict shape check of a top-level message, the one update admission applies (required
// "message_id", "date" and "chat"; typed optional members; nested replies; every media object
// and photo size with a string "file_id"). ErrNativeMessage.
base::Status CheckMessage(std::string_view raw);

// A parsed chat address.
struct ChatTarget {
  std::string ChatID;             // the text before the last ":topic:", or the whole address
  std::optional<int64_t> Thread;  // the forum thread after it
};

// Splits a chat address at its last ":topic:". Without one, the whole text is the chat
// identifier (nothing else is required of it, not even that it is non-empty). With one at
// the very start: ErrTopicNoChat; with a thread that is not a signed 64-bit decimal (an
// optional sign, then digits): ErrTopicID.
base::Result<ChatTarget> Destination(std::string_view address);

}  // namespace quorvel::telegram
