#include "channel/telegram/native.h"

#include <charconv>
#include <limits>

#include "base/json_reader.h"
#include "channel/telegram/internal/native_shapes.h"

namespace quorvel::telegram {

const base::Sentinel ErrNativeMessage("invalid Telegram native message");
const base::Sentinel ErrTopicNoChat("Telegram topic destination has no chat id");
const base::Sentinel ErrTopicID("Telegram topic id must be an integer");

namespace json = base::json;

std::optional<uint64_t> parseUnsigned(std::string_view text) {
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

std::optional<int64_t> parseSigned(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  auto magnitude = parseUnsigned(text);
  if (!magnitude) return std::nullopt;
  constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  if (negative) {
    if (*magnitude > kMax + 1) return std::nullopt;
    return *magnitude == kMax + 1 ? std::numeric_limits<int64_t>::min()
                                  : -static_cast<int64_t>(*magnitude);
  }
  if (*magnitude > kMax) return std::nullopt;
  return static_cast<int64_t>(*magnitude);
}

namespace {

// Kinds of raw member values. Each returns false when the value is of another kind; the raw
// text is already known to be one well-formed JSON value.
bool As(std::string_view raw, int64_t* out) {
  // A number token without fraction or exponent is exactly an optional "-" and digits.
  if (raw.empty() || raw[0] == '+' || raw[0] == '"') return false;
  auto v = parseSigned(raw);
  if (!v) return false;
  *out = *v;
  return true;
}

bool As(std::string_view raw, std::string* out) {
  if (raw.size() < 2 || raw.front() != '"') return false;
  *out = json::Unescape(raw.substr(1, raw.size() - 2));
  return true;
}

bool As(std::string_view raw, bool* out) {
  if (raw != "true" && raw != "false") return false;
  *out = raw == "true";
  return true;
}

bool As(std::string_view raw, std::vector<uint32_t>* out) {
  json::Reader r(raw, kMaxJSONDepth);
  if (r.Next() != json::Token::kBeginArray) return false;
  out->clear();
  for (json::Token t = r.Next(); t != json::Token::kEndArray; t = r.Next()) {
    if (t != json::Token::kNumber) return false;
    auto v = parseUnsigned(r.text());
    if (!v || *v > std::numeric_limits<uint32_t>::max()) return false;
    out->push_back(static_cast<uint32_t>(*v));
  }
  return r.Next() == json::Token::kEnd;
}

// The raw value of `key` when it is there and not null.
const std::string* Present(const NativeMembers& members, std::string_view key) {
  auto it = members.find(key);
  if (it == members.end() || it->second == "null") return nullptr;
  return &it->second;
}

// The value of `key` when present; absent or null gives nullopt; another kind refuses.
template <typename T>
base::Result<std::optional<T>> optionalNative(const NativeMembers& members,
                                              std::string_view key) {
  const std::string* raw = Present(members, key);
  if (raw == nullptr) return std::optional<T>();
  T value{};
  if (!As(*raw, &value)) return ErrNativeMessage;
  return std::optional<T>(std::move(value));
}

// The elements of a JSON array in valid UTF-8, as raw texts.
base::Result<std::vector<std::string_view>> nativeArray(std::string_view raw) {
  if (!json::ValidUTF8(raw)) return ErrNativeMessage;
  json::Reader r(raw, kMaxJSONDepth);
  if (r.Next() != json::Token::kBeginArray) return ErrNativeMessage;
  std::vector<std::string_view> items;
  for (json::Token t = r.Next(); t != json::Token::kEndArray; t = r.Next()) {
    std::string_view item;
    if (!r.SkipValue(t, &item)) return ErrNativeMessage;
    items.push_back(item);
  }
  if (r.Next() != json::Token::kEnd) return ErrNativeMessage;
  return items;
}

// Checks `key` with `check` when present.
base::Status OptionalShape(const NativeMembers& members, std::string_view key,
                           base::Status (*check)(std::string_view)) {
  const std::string* raw = Present(members, key);
  return raw == nullptr ? base::Status() : check(*raw);
}

base::Status MediaObject(std::string_view raw) {
  QUORVEL_ASSIGN_OR_RETURN(NativeMembers m, nativeObject(raw));
  return requiredNative<std::string>(m, "file_id").status();
}

base::Status TopMessage(std::string_view raw) { return nativeMessage(raw, 0); }

base::Status CallbackQuery(std::string_view raw) {
  QUORVEL_ASSIGN_OR_RETURN(NativeMembers m, nativeObject(raw));
  QUORVEL_RETURN_IF_ERROR(requiredNative<std::string>(m, "id").status());
  const std::string* from = Present(m, "from");
  if (from == nullptr) return ErrNativeMessage;
  QUORVEL_RETURN_IF_ERROR(nativeUser(*from));
  return OptionalShape(m, "message", TopMessage);
}

base::Status PollAnswer(std::string_view raw) {
  QUORVEL_ASSIGN_OR_RETURN(NativeMembers m, nativeObject(raw));
  QUORVEL_RETURN_IF_ERROR(requiredNative<std::string>(m, "poll_id").status());
  const std::string* user = Present(m, "user");
  if (user == nullptr) return ErrNativeMessage;
  QUORVEL_RETURN_IF_ERROR(nativeUser(*user));
  return optionalNative<std::vector<uint32_t>>(m, "option_ids").status();
}

base::Status MessageReaction(std::string_view raw) {
  QUORVEL_ASSIGN_OR_RETURN(NativeMembers m, nativeObject(raw));
  const std::string* chat = Present(m, "chat");
  if (chat == nullptr) return ErrNativeMessage;
  QUORVEL_RETURN_IF_ERROR(nativeChat(*chat));
  QUORVEL_RETURN_IF_ERROR(requiredNative<int64_t>(m, "message_id").status());
  QUORVEL_RETURN_IF_ERROR(requiredNative<int64_t>(m, "date").status());
  QUORVEL_RETURN_IF_ERROR(OptionalShape(m, "user", nativeUser));
  return OptionalShape(m, "actor_chat", nativeChat);
}

base::Status UpdateShape(const NativeMembers& m) {
  QUORVEL_RETURN_IF_ERROR(requiredNative<int64_t>(m, "update_id").status());
  QUORVEL_RETURN_IF_ERROR(OptionalShape(m, "message", TopMessage));
  QUORVEL_RETURN_IF_ERROR(OptionalShape(m, "edited_message", TopMessage));
  QUORVEL_RETURN_IF_ERROR(OptionalShape(m, "callback_query", CallbackQuery));
  QUORVEL_RETURN_IF_ERROR(OptionalShape(m, "poll_answer", PollAnswer));
  return OptionalShape(m, "message_reaction", MessageReaction);
}

std::string Member(const NativeMembers& m, std::string_view key) {
  auto it = m.find(key);
  return it == m.end() ? std::string() : it->second;
}

}  // namespace

base::Result<NativeMembers> nativeObject(std::string_view raw) {
  if (!json::ValidUTF8(raw)) return ErrNativeMessage;
  json::Reader r(raw, kMaxJSONDepth);
  if (r.Next() != json::Token::kBeginObject) return ErrNativeMessage;
  NativeMembers members;
  for (json::Token t = r.Next(); t != json::Token::kEndObject; t = r.Next()) {
    if (t != json::Token::kKey) return ErrNativeMessage;
    std::string key = r.escaped() ? json::Unescape(r.text()) : std::string(r.text());
    std::string_view value;
    if (!r.SkipValue(r.Next(), &value)) return ErrNativeMessage;
    members[std::move(key)] = std::string(value);
  }
  if (r.Next() != json::Token::kEnd) return ErrNativeMessage;
  return members;
}

template <typename T>
base::Result<T> requiredNative(const NativeMembers& members, std::string_view key) {
  QUORVEL_ASSIGN_OR_RETURN(std::optional<T> value, optionalNative<T>(members, key));
  if (!value) return ErrNativeMessage;
  return std::move(*value);
}
template base::Result<int64_t> requiredNative(const NativeMembers&, std::string_view);
template base::Result<std::string> requiredNative(const NativeMembers&, std::string_view);
template base::Result<std::vector<uint32_t>> requiredNative(const NativeMembers&,
                                                            std::string_view);

base::Result<std::string> memberText(const NativeMembers& members, std::string_view key) {
  QUORVEL_ASSIGN_OR_RETURN(std::optional<std::string> v, optionalNative<std::string>(members, key));
  return v ? std::move(*v) : std::string();
}

base::Result<uint64_t> memberUnsigned(const NativeMembers& members, std::string_view key) {
  const std::string* raw = Present(members, key);
  if (raw == nullptr) return uint64_t{0};
  auto v = parseUnsigned(*raw);
  if (!v) return ErrNativeMessage;
  return *v;
}

base::Result<NativeMembers> memberObject(const NativeMembers& members, std::string_view key) {
  const std::string* raw = Present(members, key);
  if (raw == nullptr) return NativeMembers();
  return nativeObject(*raw);
}

base::Status nativeUser(std::string_view raw) {
  QUORVEL_ASSIGN_OR_RETURN(NativeMembers m, nativeObject(raw));
  QUORVEL_RETURN_IF_ERROR(requiredNative<int64_t>(m, "id").status());
  return requiredNative<std::string>(m, "first_name").status();
}

base::Status nativeChat(std::string_view raw) {
  QUORVEL_ASSIGN_OR_RETURN(NativeMembers m, nativeObject(raw));
  QUORVEL_RETURN_IF_ERROR(requiredNative<int64_t>(m, "id").status());
  return requiredNative<std::string>(m, "type").status();
}

base::Status nativeMessage(std::string_view raw, int level) {
  if (level > kMaxMessageLevel) return ErrNativeMessage;
  QUORVEL_ASSIGN_OR_RETURN(NativeMembers m, nativeObject(raw));
  QUORVEL_RETURN_IF_ERROR(requiredNative<int64_t>(m, "message_id").status());
  QUORVEL_RETURN_IF_ERROR(requiredNative<int64_t>(m, "date").status());
  const std::string* chat = Present(m, "chat");
  if (chat == nullptr) return ErrNativeMessage;
  QUORVEL_RETURN_IF_ERROR(nativeChat(*chat));
  QUORVEL_RETURN_IF_ERROR(OptionalShape(m, "from", nativeUser));
  if (const std::string* reply = Present(m, "reply_to_message")) {
    QUORVEL_RETURN_IF_ERROR(nativeMessage(*reply, level + 1));
  }
  for (const char* key : {"text", "caption", "media_group_id"}) {
    QUORVEL_RETURN_IF_ERROR(optionalNative<std::string>(m, key).status());
  }
  for (const char* key : {"voice", "audio", "animation", "video", "video_note", "document",
                          "sticker"}) {
    QUORVEL_RETURN_IF_ERROR(OptionalShape(m, key, MediaObject));
  }
  if (const std::string* photo = Present(m, "photo")) {
    QUORVEL_ASSIGN_OR_RETURN(std::vector<std::string_view> sizes, nativeArray(*photo));
    for (std::string_view size : sizes) QUORVEL_RETURN_IF_ERROR(MediaObject(size));
  }
  return base::Status();
}

base::Status CheckMessage(std::string_view raw) { return nativeMessage(raw, 0); }

base::Status nativeUpdate(std::string_view raw) {
  QUORVEL_ASSIGN_OR_RETURN(NativeMembers m, nativeObject(raw));
  return UpdateShape(m);
}

base::Result<std::vector<Update>> decodeUpdateBatch(std::string_view raw) {
  QUORVEL_ASSIGN_OR_RETURN(std::vector<std::string_view> items, nativeArray(raw));
  std::vector<NativeMembers> admitted;
  admitted.reserve(items.size());
  for (std::string_view item : items) {
    QUORVEL_ASSIGN_OR_RETURN(NativeMembers m, nativeObject(item));
    QUORVEL_RETURN_IF_ERROR(UpdateShape(m));
    admitted.push_back(std::move(m));
  }
  std::vector<Update> updates;
  updates.reserve(admitted.size());
  for (const NativeMembers& m : admitted) {
    Update u;
    u.UpdateID = *requiredNative<int64_t>(m, "update_id");
    u.Message = Member(m, "message");
    u.EditedMessage = Member(m, "edited_message");
    u.Reaction = Member(m, "message_reaction");
    u.Callback = Member(m, "callback_query");
    u.PollAnswer = Member(m, "poll_answer");
    updates.push_back(std::move(u));
  }
  return updates;
}

namespace {

// Sets `*out` from member `key` when present.
template <typename T>
base::Status Read(const NativeMembers& m, std::string_view key, T* out) {
  QUORVEL_ASSIGN_OR_RETURN(std::optional<T> v, optionalNative<T>(m, key));
  if (v) *out = std::move(*v);
  return base::Status();
}
template <typename T>
base::Status Read(const NativeMembers& m, std::string_view key, std::optional<T>* out) {
  QUORVEL_ASSIGN_OR_RETURN(*out, optionalNative<T>(m, key));
  return base::Status();
}

// Decodes member `key` with `decode` when present.
template <typename T, typename Decode>
base::Status ReadObject(const NativeMembers& m, std::string_view key, Decode decode,
                        std::optional<T>* out) {
  const std::string* raw = Present(m, key);
  if (raw == nullptr) return base::Status();
  QUORVEL_ASSIGN_OR_RETURN(*out, decode(*raw));
  return base::Status();
}

}  // namespace

base::Result<User> DecodeUser(std::string_view raw) {
  QUORVEL_ASSIGN_OR_RETURN(NativeMembers m, nativeObject(raw));
  User u;
  QUORVEL_RETURN_IF_ERROR(Read(m, "id", &u.ID));
  QUORVEL_RETURN_IF_ERROR(Read(m, "is_bot", &u.IsBot));
  QUORVEL_RETURN_IF_ERROR(Read(m, "first_name", &u.FirstName));
  QUORVEL_RETURN_IF_ERROR(Read(m, "username", &u.Username));
  return u;
}

base::Result<Chat> DecodeChat(std::string_view raw) {
  QUORVEL_ASSIGN_OR_RETURN(NativeMembers m, nativeObject(raw));
  Chat c;
  QUORVEL_RETURN_IF_ERROR(Read(m, "id", &c.ID));
  QUORVEL_RETURN_IF_ERROR(Read(m, "type", &c.Kind));
  QUORVEL_RETURN_IF_ERROR(Read(m, "title", &c.Title));
  QUORVEL_RETURN_IF_ERROR(Read(m, "username", &c.Username));
  return c;
}

namespace {

// The members a reply and a message share.
base::Status ReadReplyPart(const NativeMembers& m, int64_t* id, int64_t* date, Chat* chat,
                           std::optional<User>* from) {
  QUORVEL_RETURN_IF_ERROR(Read(m, "message_id", id));
  QUORVEL_RETURN_IF_ERROR(Read(m, "date", date));
  std::optional<Chat> c;
  QUORVEL_RETURN_IF_ERROR(ReadObject(m, "chat", DecodeChat, &c));
  if (c) *chat = std::move(*c);
  return ReadObject(m, "from", DecodeUser, from);
}

}  // namespace

base::Result<Reply> DecodeReply(std::string_view raw) {
  QUORVEL_ASSIGN_OR_RETURN(NativeMembers m, nativeObject(raw));
  Reply r;
  QUORVEL_RETURN_IF_ERROR(ReadReplyPart(m, &r.MessageID, &r.Date, &r.Chat, &r.From));
  return r;
}

base::Result<TextMessage> DecodeTextMessage(std::string_view raw) {
  QUORVEL_ASSIGN_OR_RETURN(NativeMembers m, nativeObject(raw));
  TextMessage t;
  QUORVEL_RETURN_IF_ERROR(ReadReplyPart(m, &t.MessageID, &t.Date, &t.Chat, &t.From));
  QUORVEL_RETURN_IF_ERROR(Read(m, "message_thread_id", &t.MessageThreadID));
  QUORVEL_RETURN_IF_ERROR(Read(m, "text", &t.Text));
  QUORVEL_RETURN_IF_ERROR(Read(m, "caption", &t.Caption));
  QUORVEL_RETURN_IF_ERROR(ReadObject(m, "reply_to_message", DecodeReply, &t.ReplyToMessage));
  return t;
}

base::Result<ChatTarget> Destination(std::string_view address) {
  static constexpr std::string_view kTopic = ":topic:";
  size_t at = address.rfind(kTopic);
  if (at == std::string_view::npos) return ChatTarget{std::string(address), std::nullopt};
  if (at == 0) return ErrTopicNoChat;
  auto thread = parseSigned(address.substr(at + kTopic.size()));
  if (!thread) return ErrTopicID;
  return ChatTarget{std::string(address.substr(0, at)), *thread};
}

}  // namespace quorvel::telegram
