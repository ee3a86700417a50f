#include "telegramaccount/normalize.h"

#include <algorithm>
#include <charconv>
#include <limits>

#include "base/json_reader.h"
#include "base/sha256.h"
#include "base/text.h"

namespace quorvel::telegramaccount {

const base::Sentinel ErrTextInput("text feasibility input must be valid UTF-8");
const base::Sentinel ErrTimestampRange("unsupported timestamp range in text feasibility slice");
const base::Sentinel ErrEventIdentity("missing or invalid stable event identity");

namespace json = base::json;
using json::Value;
using telegram::ErrNativeMessage;

namespace {

Value Str(std::string s) { return Value::String(std::move(s)); }
Value OptStr(const std::optional<std::string>& s) { return s ? Value::String(*s) : Value(); }
Value Uint(uint64_t v) { return Value::Number(std::to_string(v)); }

bool Blank(std::string_view s) { return base::TrimSpace(s).empty(); }

// The known top-level keys of a message; every other key is unmodeled.
constexpr std::string_view kKnownKeys[] = {
    "message_id", "date",      "chat",          "message_thread_id", "media_group_id",
    "from",       "text",      "caption",       "reply_to_message",  "voice",
    "audio",      "animation", "video",         "video_note",        "document",
    "sticker",    "photo",     "poll",          "location",          "venue",
    "contact",    "web_app_data", "link_preview_options"};

struct MediaKind {
  std::string_view key;
  std::string_view attachment;
  std::string_view part;
  std::string_view default_mime;
};
constexpr MediaKind kMediaKinds[] = {
    {"voice", "voice", "audio", "audio/ogg"},
    {"audio", "audio", "audio", "audio/mpeg"},
    {"animation", "gif", "video", "video/mp4"},
    {"video", "video", "video", "video/mp4"},
    {"video_note", "video", "video", "video/mp4"},
    {"document", "document", "file", "application/octet-stream"},
    {"sticker", "sticker", "sticker", "image/webp"},
};
constexpr MediaKind kPhoto = {"photo", "image", "image", "image/jpeg"};

// The last member `key` of an object (a repeated key: the last one counts, as in a map).
const Value* Exact(const Value& object, std::string_view key) {
  const Value* found = nullptr;
  for (const auto& [k, v] : object.members) {
    if (k == key) found = &v;
  }
  return found;
}

bool FoldEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// A record member: an exact key first, else one that differs only in ASCII letter case.
const Value* Field(const Value& object, std::string_view key) {
  if (const Value* v = Exact(object, key)) return v;
  const Value* found = nullptr;
  for (const auto& [k, v] : object.members) {
    if (FoldEqual(k, key)) found = &v;
  }
  return found;
}

// Present and not the literal null.
const Value* Present(const Value& object, std::string_view key) {
  const Value* v = Exact(object, key);
  return v == nullptr || v->is_null() ? nullptr : v;
}

std::optional<uint64_t> AsUnsigned(const Value* v) {
  if (v == nullptr || v->kind != Value::Kind::kNumber || v->text.empty()) return std::nullopt;
  uint64_t out = 0;
  const char* end = v->text.data() + v->text.size();
  auto [p, ec] = std::from_chars(v->text.data(), end, out);
  if (ec != std::errc() || p != end || v->text[0] == '-') return std::nullopt;
  return out;
}

std::optional<int64_t> AsSigned(const Value* v) {
  if (v == nullptr || v->kind != Value::Kind::kNumber || v->text.empty()) return std::nullopt;
  int64_t out = 0;
  const char* end = v->text.data() + v->text.size();
  auto [p, ec] = std::from_chars(v->text.data(), end, out);
  if (ec != std::errc() || p != end) return std::nullopt;
  return out;
}

std::optional<std::string> AsString(const Value* v) {
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->text;
}

// A record's text member: absent or null is empty; another kind fails the decoding.
base::Result<std::string> RecordText(const Value& object, std::string_view key) {
  const Value* v = Field(object, key);
  if (v == nullptr || v->is_null()) return std::string();
  if (!v->is_string()) return ErrNativeMessage;
  return v->text;
}

Value UnknownPart(std::string_view type, std::string description) {
  return Value::Object({{"kind", Str("unknown_native")},
                        {"provider_type", Str(std::string(type))},
                        {"description", Str(std::move(description))}});
}

constexpr char kEmptyEvent[] = "telegram delivered a message with no model-visible content";
constexpr char kVideoNotice[] =
    "Telegram video retained with metadata; keyframes and transcript are unavailable until "
    "bounded media preparation completes";

// Splits off the first field separated by Unicode white space; empty when none.
std::string_view FirstField(std::string_view text) {
  size_t pos = 0, start = std::string_view::npos;
  while (pos < text.size()) {
    size_t at = pos;
    uint32_t c = base::NextCodePoint(text, &pos);
    bool space = base::IsUnicodeSpace(c);
    if (start == std::string_view::npos) {
      if (!space) start = at;
    } else if (space) {
      return text.substr(start, at - start);
    }
  }
  return start == std::string_view::npos ? std::string_view() : text.substr(start);
}

std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool NameByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Seconds of 0000-01-01T00:00:00Z and of 10000-01-01T00:00:00Z.
const int64_t kFirstSecond = base::SecondsFromCivil(0, 1, 1, 0, 0, 0);
const int64_t kEndSecond = base::SecondsFromCivil(10000, 1, 1, 0, 0, 0);

bool InRange(int64_t seconds) { return seconds >= kFirstSecond && seconds < kEndSecond; }

std::string Pad(int64_t v, int width) {
  std::string s = std::to_string(v);
  if (static_cast<int>(s.size()) < width) s.insert(0, width - s.size(), '0');
  return s;
}

}  // namespace

std::string CutCodePoints(std::string_view text, size_t limit) {
  size_t pos = 0, count = 0;
  while (pos < text.size()) {
    if (count == limit) return std::string(text.substr(0, pos)) + "\u2026";
    base::NextCodePoint(text, &pos);
    ++count;
  }
  return std::string(text);
}

std::string ChatKey(int64_t chat, std::optional<int64_t> thread) {
  std::string key = std::to_string(chat);
  if (thread) key += ":topic:" + std::to_string(*thread);
  return key;
}

std::string chronoTimestamp(base::Time t) {
  base::CivilTime c = base::ToCivil(t);
  std::string out = Pad(c.year, 4) + "-" + Pad(c.month, 2) + "-" + Pad(c.day, 2) + "T" +
                    Pad(c.hour, 2) + ":" + Pad(c.minute, 2) + ":" + Pad(c.second, 2);
  if (c.nanos != 0) {
    if (c.nanos % 1000000 == 0) {
      out += "." + Pad(c.nanos / 1000000, 3);
    } else if (c.nanos % 1000 == 0) {
      out += "." + Pad(c.nanos / 1000, 6);
    } else {
      out += "." + Pad(c.nanos, 9);
    }
  }
  return out + "Z";
}

base::Result<std::string> StableEventID(std::string_view account, std::string_view chat,
                                        std::string_view provider_message) {
  for (std::string_view part : {account, chat, provider_message}) {
    if (!json::ValidUTF8(part) || Blank(part)) return ErrEventIdentity;
  }
  base::Sha256Hasher h;
  for (std::string_view part : {std::string_view("kelm.conversation-event.v1"),
                                std::string_view("telegram"), account, chat, provider_message}) {
    h.UpdateBigEndian64(part.size());
    h.Update(part);
  }
  base::Digest256 d = h.Finish();
  d[6] = static_cast<uint8_t>((d[6] & 0x0F) | 0x80);
  d[8] = static_cast<uint8_t>((d[8] & 0x3F) | 0x80);
  std::string hex = base::HexLower(d.data(), 16);
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
         hex.substr(16, 4) + "-" + hex.substr(20, 12);
}

bool commandSyntax(std::string_view text) {
  std::string_view field = FirstField(base::TrimSpace(text));
  if (field.size() < 2 || field[0] != '/') return false;
  std::string_view rest = field.substr(1);
  size_t at = rest.find('@');
  if (at == std::string_view::npos) return true;
  if (at == 0) return false;
  std::string_view name = rest.substr(at + 1);
  if (name.empty()) return false;
  return std::all_of(name.begin(), name.end(), NameByte);
}

bool hasOtherMention(std::string_view text, const std::optional<std::string>& bot_username) {
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '@') continue;
    if (i > 0) {
      char b = text[i - 1];
      if (NameByte(b) || b == '.' || b == '-') continue;
    }
    size_t end = i + 1;
    while (end < text.size() && NameByte(text[end])) ++end;
    std::string_view name = text.substr(i + 1, end - i - 1);
    if (name.empty()) continue;
    if (!bot_username || !FoldEqual(name, *bot_username)) return true;
  }
  return false;
}

bool commandTargetsBot(std::string_view text, const std::optional<std::string>& bot_username) {
  std::string_view token = FirstField(text);
  if (token.empty() || token[0] != '/') return true;
  size_t at = token.find('@');
  if (at == std::string_view::npos) return true;
  if (!bot_username) return false;
  return FoldEqual(token.substr(at + 1), *bot_username);
}

Value normalizedTextPart(std::string_view text) {
  size_t size = 39 + text.size();
  for (unsigned char c : text) {
    if (c == '\b' || c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == '"' || c == '\\') {
      size += 1;
    } else if (c < 0x20) {
      size += 5;
    }
  }
  if (size <= kMaxTextPartBytes) {
    return Value::Object(
        {{"kind", Str("text")}, {"text", Str(std::string(text))}, {"entities", Value::Array()}});
  }
  return UnknownPart("oversized_text",
                     "telegram text content encoded to " + std::to_string(size) +
                         " bytes, exceeding the 1048576-byte per-part limit; provider event "
                         "identity was retained and the oversized payload was compacted");
}

base::Status validateTextInput(std::string_view account, const telegram::TextMessage& message,
                               const telegram::User& bot) {
  std::vector<std::string_view> texts = {account, message.Chat.Kind, bot.FirstName};
  auto add = [&texts](const std::optional<std::string>& s) {
    if (s) texts.push_back(*s);
  };
  add(message.Chat.Title);
  add(message.Chat.Username);
  add(bot.Username);
  add(message.Text);
  add(message.Caption);
  if (message.From) {
    texts.push_back(message.From->FirstName);
    add(message.From->Username);
  }
  if (const auto& reply = message.ReplyToMessage) {
    texts.push_back(reply->Chat.Kind);
    add(reply->Chat.Title);
    add(reply->Chat.Username);
    if (reply->From) {
      texts.push_back(reply->From->FirstName);
      add(reply->From->Username);
    }
  }
  for (std::string_view t : texts) {
    if (!json::ValidUTF8(t)) return ErrTextInput;
  }
  return base::Status();
}

TextRouting NormalizeTextRouting(std::string_view account, const telegram::TextMessage& message,
                                 const telegram::User& bot) {
  TextRouting r;
  r.AccountID = std::string(account);
  r.TransportID = std::to_string(message.Chat.ID) + ":" + std::to_string(message.MessageID);
  r.ChatID = ChatKey(message.Chat.ID, message.MessageThreadID);
  r.ChatKind = message.Chat.Kind == "private" ? "direct" : "group";
  if (message.Chat.Title) {
    r.ChatTitle = message.Chat.Title;
  } else if (message.Chat.Username) {
    r.ChatTitle = "@" + *message.Chat.Username;
  }
  r.SenderID = std::to_string(message.Chat.ID);
  if (message.From) {
    r.SenderID = std::to_string(message.From->ID);
    r.SenderDisplay = message.From->FirstName;
    if (message.From->Username) {
      *r.SenderDisplay += " (@" + *message.From->Username + ")";
    }
    r.FromMe = message.From->ID == bot.ID;
  }
  std::optional<std::string> source = message.Text ? message.Text : message.Caption;
  if (source && bot.Username) {
    r.MentionedKelm = AsciiLower(*source).find("@" + AsciiLower(*bot.Username)) !=
                      std::string::npos;
  }
  if (const auto& reply = message.ReplyToMessage) {
    r.ReplyToTransportID =
        std::to_string(message.Chat.ID) + ":" + std::to_string(reply->MessageID);
    r.ReplyToKelm = reply->From && reply->From->ID == bot.ID &&
                    (!source || !hasOtherMention(*source, bot.Username) || r.MentionedKelm);
  }
  if (source && commandTargetsBot(*source, bot.Username)) r.Text = source;
  return r;
}

base::Result<TextEvent> NormalizeTextEvent(std::string_view account,
                                           const telegram::TextMessage& message,
                                           const telegram::User& bot, base::Time observed) {
  if (!validateTextInput(account, message, bot).ok()) return ErrTextInput;
  if (!InRange(message.Date) || !InRange(observed.seconds)) return ErrTimestampRange;
  TextRouting routing = NormalizeTextRouting(account, message, bot);
  QUORVEL_ASSIGN_OR_RETURN(std::string event_id,
                           StableEventID(account, routing.ChatID, routing.TransportID));
  TextEvent out;
  out.Envelope.TextRouting::operator=(routing);
  out.Envelope.Timestamp = chronoTimestamp(base::Time::FromUnix(message.Date));
  ConversationEventV1& e = out.Event;
  e.EventID = std::move(event_id);
  e.AccountID = std::string(account);
  e.ChatID = routing.ChatID;
  e.ProviderMessageID = routing.TransportID;
  e.Sender.SenderID = routing.SenderID;
  if (routing.SenderDisplay && !Blank(*routing.SenderDisplay)) {
    e.Sender.DisplayName = routing.SenderDisplay;
  }
  e.Sender.IsAgent = routing.FromMe;
  e.ObservedAt = chronoTimestamp(observed);
  e.ProviderTimestamp = out.Envelope.Timestamp;
  if (routing.MentionedKelm) e.Mentions.push_back(std::to_string(bot.ID));
  e.Activation.DirectMessage = routing.ChatKind == "direct";
  e.Activation.MentionedAgent = routing.MentionedKelm;
  e.Activation.CommandOnly = routing.Text && commandSyntax(*routing.Text);
  e.Activation.Activated =
      routing.MentionedKelm || routing.ReplyToKelm || e.Activation.CommandOnly;
  if (routing.ReplyToTransportID) {
    QUORVEL_ASSIGN_OR_RETURN(std::string target, StableEventID(account, routing.ChatID,
                                                               *routing.ReplyToTransportID));
    e.Relation = MessageRelationV1{
        "reply", std::move(target),
        ProviderMessageRefV1{std::string(account), routing.ChatID, *routing.ReplyToTransportID}};
  }
  bool routed = routing.Text && !Blank(*routing.Text);
  if (routed && message.Text) e.ContentParts.push_back(normalizedTextPart(*routing.Text));
  if (routed && message.Caption) e.ContentParts.push_back(normalizedTextPart(*routing.Text));
  if (e.ContentParts.empty()) {
    e.ContentParts.push_back(UnknownPart("empty_provider_event", kEmptyEvent));
  }
  e.ProviderExtensions["telegram_sender_is_bot"] = message.From && message.From->IsBot;
  return out;
}

Value RoutingJSON(const TextRouting& r) {
  return Value::Object({{"account_id", Str(r.AccountID)},
                        {"transport_id", Str(r.TransportID)},
                        {"chat_id", Str(r.ChatID)},
                        {"chat_kind", Str(r.ChatKind)},
                        {"chat_title", OptStr(r.ChatTitle)},
                        {"sender_id", Str(r.SenderID)},
                        {"sender_display", OptStr(r.SenderDisplay)},
                        {"text", OptStr(r.Text)},
                        {"reply_to_kelm", Value::Bool(r.ReplyToKelm)},
                        {"reply_to_transport_id", OptStr(r.ReplyToTransportID)},
                        {"mentioned_kelm", Value::Bool(r.MentionedKelm)},
                        {"from_me", Value::Bool(r.FromMe)}});
}

Value MediaJSON(const MediaAttachment& m) {
  Value related = Value::Array();
  for (const auto& r : m.Related) related.items.push_back(MediaJSON(r));
  return Value::Object({{"kind", Str(m.Kind)},
                        {"mime_type", OptStr(m.MimeType)},
                        {"locator", Str(m.Locator)},
                        {"file_name", OptStr(m.FileName)},
                        {"byte_len", m.ByteLen ? Uint(*m.ByteLen) : Value()},
                        {"related", std::move(related)}});
}

Value EnvelopeJSON(const MessageEnvelope& envelope) {
  Value v = RoutingJSON(envelope);
  v.members.emplace_back("timestamp", Str(envelope.Timestamp));
  v.members.emplace_back("media", envelope.Media ? MediaJSON(*envelope.Media) : Value());
  return v;
}

Value EventJSON(const ConversationEventV1& e) {
  Value sender = Value::Object({{"sender_id", Str(e.Sender.SenderID)}});
  if (e.Sender.DisplayName) sender.members.emplace_back("display_name", Str(*e.Sender.DisplayName));
  sender.members.emplace_back("is_owner", Value::Bool(e.Sender.IsOwner));
  sender.members.emplace_back("is_agent", Value::Bool(e.Sender.IsAgent));
  Value v = Value::Object({{"schema_version", Uint(e.SchemaVersion)},
                           {"event_id", Str(e.EventID)},
                           {"account_id", Str(e.AccountID)},
                           {"chat_id", Str(e.ChatID)},
                           {"transport_id", Str(e.TransportID)},
                           {"provider_message_id", Str(e.ProviderMessageID)},
                           {"sender", std::move(sender)},
                           {"observed_at", Str(e.ObservedAt)},
                           {"provider_timestamp", Str(e.ProviderTimestamp)},
                           {"lifecycle", Str(e.Lifecycle)}});
  if (e.Relation) {
    const auto& r = *e.Relation;
    v.members.emplace_back(
        "relation",
        Value::Object({{"kind", Str(r.Kind)},
                       {"target_event_id", Str(r.TargetEventID)},
                       {"provider_target",
                        Value::Object({{"account_id", Str(r.ProviderTarget.AccountID)},
                                       {"chat_id", Str(r.ProviderTarget.ChatID)},
                                       {"provider_message_id",
                                        Str(r.ProviderTarget.ProviderMessageID)}})}}));
  }
  Value mentions = Value::Array();
  for (const auto& m : e.Mentions) mentions.items.push_back(Str(m));
  v.members.emplace_back("mentions", std::move(mentions));
  v.members.emplace_back(
      "activation", Value::Object({{"direct_message", Value::Bool(e.Activation.DirectMessage)},
                                   {"mentioned_agent", Value::Bool(e.Activation.MentionedAgent)},
                                   {"command_only", Value::Bool(e.Activation.CommandOnly)},
                                   {"activated", Value::Bool(e.Activation.Activated)}}));
  v.members.emplace_back("content_parts", Value::Array(e.ContentParts));
  Value ext = Value::Object();
  for (const auto& [k, b] : e.ProviderExtensions) ext.members.emplace_back(k, Value::Bool(b));
  v.members.emplace_back("provider_extensions", std::move(ext));
  return v;
}

namespace {

// The media content part and the envelope attachment of a message, if it has media.
struct Media {
  MediaAttachment attachment;
  Value part;
  bool video = false;
};

base::Result<std::optional<Media>> ReadMedia(const Value& fields) {
  const MediaKind* kind = nullptr;
  const Value* object = nullptr;
  for (const MediaKind& k : kMediaKinds) {
    if (const Value* v = Present(fields, k.key)) {
      kind = &k;
      object = v;
      break;
    }
  }
  if (kind == nullptr) {
    if (const Value* photo = Present(fields, "photo")) {
      if (!photo->is_array()) return ErrNativeMessage;
      if (photo->items.empty()) return std::optional<Media>();
      kind = &kPhoto;
      object = &photo->items.back();
    }
  }
  if (kind == nullptr) return std::optional<Media>();
  if (!object->is_object()) return ErrNativeMessage;
  std::optional<std::string> file_id = AsString(Exact(*object, "file_id"));
  if (!file_id || Blank(*file_id)) return ErrNativeMessage;
  std::string mime = AsString(Exact(*object, "mime_type")).value_or("");
  if (kind->attachment == "image") {
    mime = "image/jpeg";
  } else if (kind->attachment == "sticker") {
    const Value* is_video = Exact(*object, "is_video");
    const Value* is_animated = Exact(*object, "is_animated");
    if (is_video && is_video->kind == Value::Kind::kBool && is_video->boolean) {
      mime = "video/webm";
    } else if (is_animated && is_animated->kind == Value::Kind::kBool && is_animated->boolean) {
      mime = "application/x-tgsticker";
    } else if (mime.empty()) {
      mime = "image/webp";
    }
  }
  Media m;
  m.attachment.Kind = std::string(kind->attachment);
  if (!mime.empty()) m.attachment.MimeType = mime;
  m.attachment.Locator = *file_id;
  m.attachment.FileName = AsString(Exact(*object, "file_name"));
  std::optional<uint64_t> size = AsUnsigned(Exact(*object, "file_size"));
  m.attachment.ByteLen = size;
  if (mime.empty()) mime = std::string(kind->default_mime);
  Value source = Value::Object({{"provider_media_id", Str(*file_id)},
                                {"mime_type", Str(mime)},
                                {"byte_size", size ? Uint(*size) : Value()}});
  auto u32 = [&](std::string_view key) {
    std::optional<uint64_t> v = AsUnsigned(Exact(*object, key));
    return v && *v <= std::numeric_limits<uint32_t>::max() ? Uint(*v) : Value();
  };
  Value duration;
  if (std::optional<uint64_t> d = AsUnsigned(Exact(*object, "duration"));
      d && *d <= std::numeric_limits<uint64_t>::max() / 1000) {
    duration = Uint(*d * 1000);
  }
  std::string_view part = kind->part;
  if (part == "video") {
    m.part = Value::Object({{"kind", Str("video")},
                            {"source", std::move(source)},
                            {"duration_ms", std::move(duration)},
                            {"width", u32("width")},
                            {"height", u32("height")},
                            {"keyframe_blob_digests", Value::Array()}});
    m.video = true;
  } else if (part == "audio") {
    bool voice = kind->attachment == "voice";
    m.part = Value::Object({{"kind", Str("audio")},
                            {"source", std::move(source)},
                            {"duration_ms", std::move(duration)},
                            {"voice_message", Value::Bool(voice)},
                            {"push_to_talk", Value::Bool(voice)}});
  } else if (part == "image") {
    m.part = Value::Object({{"kind", Str("image")},
                            {"source", std::move(source)},
                            {"width", u32("width")},
                            {"height", u32("height")}});
  } else if (part == "sticker") {
    size_t slash = mime.find('/');
    m.part = Value::Object({{"kind", Str("sticker")},
                            {"source", std::move(source)},
                            {"format", Str(slash == std::string::npos ? mime
                                                                      : mime.substr(slash + 1))}});
  } else {
    std::optional<std::string> name = m.attachment.FileName;
    m.part = Value::Object({{"kind", Str("file")},
                            {"source", std::move(source)},
                            {"name", Str(name && !Blank(*name) ? *name : "attachment")}});
  }
  return std::optional<Media>(std::move(m));
}

base::Result<Value> PollPart(const Value& poll) {
  if (!poll.is_object()) return ErrNativeMessage;
  QUORVEL_ASSIGN_OR_RETURN(std::string id, RecordText(poll, "id"));
  QUORVEL_ASSIGN_OR_RETURN(std::string question, RecordText(poll, "question"));
  Value options = Value::Array();
  if (const Value* list = Field(poll, "options"); list && !list->is_null()) {
    if (!list->is_array()) return ErrNativeMessage;
    for (size_t i = 0; i < list->items.size(); ++i) {
      const Value& option = list->items[i];
      std::string label;
      if (!option.is_null()) {
        if (!option.is_object()) return ErrNativeMessage;
        QUORVEL_ASSIGN_OR_RETURN(label, RecordText(option, "text"));
      }
      options.items.push_back(Value::Object({{"option_id", Str(id + ":" + std::to_string(i))},
                                             {"label", Str(std::move(label))},
                                             {"selected", Value::Bool(false)}}));
    }
  }
  return Value::Object({{"kind", Str("poll")},
                        {"poll_id", Str(id)},
                        {"question", Str(std::move(question))},
                        {"options", std::move(options)},
                        {"state", Str("open")}});
}

// The members of a location object: latitude, longitude, live.
base::Status LocationMembers(const Value* location, Value* part) {
  Value latitude, longitude;
  bool live = false;
  if (location != nullptr && !location->is_null()) {
    if (!location->is_object()) return ErrNativeMessage;
    if (const Value* v = Exact(*location, "latitude")) latitude = *v;
    if (const Value* v = Exact(*location, "longitude")) longitude = *v;
    live = Present(*location, "live_period") != nullptr;
  }
  part->members.emplace_back("latitude", std::move(latitude));
  part->members.emplace_back("longitude", std::move(longitude));
  part->members.emplace_back("live", Value::Bool(live));
  return base::Status();
}

base::Result<std::optional<Value>> LocationPart(const Value& fields) {
  if (const Value* venue = Present(fields, "venue")) {
    if (!venue->is_object()) return ErrNativeMessage;
    QUORVEL_ASSIGN_OR_RETURN(std::string title, RecordText(*venue, "title"));
    QUORVEL_ASSIGN_OR_RETURN(std::string address, RecordText(*venue, "address"));
    Value part = Value::Object({{"kind", Str("location")}});
    QUORVEL_RETURN_IF_ERROR(LocationMembers(Field(*venue, "location"), &part));
    part.members.emplace_back("label", Str(std::move(title)));
    part.members.emplace_back("address", Str(std::move(address)));
    return std::optional<Value>(std::move(part));
  }
  if (const Value* location = Present(fields, "location")) {
    if (!location->is_object()) return ErrNativeMessage;
    Value part = Value::Object({{"kind", Str("location")}});
    QUORVEL_RETURN_IF_ERROR(LocationMembers(location, &part));
    return std::optional<Value>(std::move(part));
  }
  return std::optional<Value>();
}

Value ContactPart(const Value& contact) {
  std::string phone = AsString(Exact(contact, "phone_number")).value_or("");
  std::string display = AsString(Exact(contact, "first_name")).value_or("");
  if (Present(contact, "last_name")) {
    display += " " + AsString(Exact(contact, "last_name")).value_or("");
  }
  std::optional<int64_t> user = AsSigned(Exact(contact, "user_id"));
  return Value::Object({{"kind", Str("contact")},
                        {"contact_id", user ? Str(std::to_string(*user)) : Value()},
                        {"display_name", Str(std::move(display))},
                        {"phones", Value::Array({Str(std::move(phone))})},
                        {"emails", Value::Array()}});
}

base::Result<Value> InteractionPart(const Value& data, int64_t message_id) {
  if (!data.is_object()) return ErrNativeMessage;
  QUORVEL_ASSIGN_OR_RETURN(std::string text, RecordText(data, "data"));
  QUORVEL_ASSIGN_OR_RETURN(std::string button, RecordText(data, "button_text"));
  return Value::Object(
      {{"kind", Str("interaction")},
       {"interaction_id", Str("telegram:" + std::to_string(message_id) + ":web_app")},
       {"interaction_type", Str("web_app_data")},
       {"summary", Str(CutCodePoints(base::TrimSpace(button), 256))},
       {"selected_values", Value::Array({Str(CutCodePoints(base::TrimSpace(text), 256))})}});
}

base::Result<std::optional<Value>> LinkPreviewPart(const Value& options) {
  if (!options.is_object()) return ErrNativeMessage;
  const Value* url = Field(options, "url");
  const Value* disabled = Field(options, "is_disabled");
  if (url && !url->is_null() && !url->is_string()) return ErrNativeMessage;
  if (disabled && !disabled->is_null() && disabled->kind != Value::Kind::kBool) {
    return ErrNativeMessage;
  }
  bool off = disabled && disabled->kind == Value::Kind::kBool && disabled->boolean;
  if (off || url == nullptr || !url->is_string() || Blank(url->text)) {
    return std::optional<Value>();
  }
  return std::optional<Value>(Value::Object({{"kind", Str("link_preview")}, {"url", *url}}));
}

std::string JoinNames(const std::vector<std::string>& names, size_t limit) {
  std::string out;
  for (size_t i = 0; i < names.size() && i < limit; ++i) {
    if (i > 0) out += ", ";
    out += names[i];
  }
  return out;
}

}  // namespace

base::Result<Normalized> NormalizeMessage(std::string_view account, std::string_view raw,
                                          const telegram::User& bot, base::Time observed,
                                          std::string_view lifecycle) {
  QUORVEL_RETURN_IF_ERROR(telegram::CheckMessage(raw));
  QUORVEL_ASSIGN_OR_RETURN(telegram::TextMessage message, telegram::DecodeTextMessage(raw));
  auto parsed = json::Parse(raw, 1024);
  if (!parsed.ok() || !parsed->is_object()) return ErrNativeMessage;
  const Value& fields = *parsed;
  QUORVEL_ASSIGN_OR_RETURN(TextEvent base, NormalizeTextEvent(account, message, bot, observed));
  MessageEnvelope& envelope = base.Envelope;

  std::vector<Value> parts;
  bool routed = envelope.Text && !Blank(*envelope.Text);
  if (message.Text && routed) parts.push_back(normalizedTextPart(*envelope.Text));
  QUORVEL_ASSIGN_OR_RETURN(std::optional<Media> media, ReadMedia(fields));
  if (media) {
    envelope.Media = media->attachment;
    parts.push_back(std::move(media->part));
    if (media->video) parts.push_back(UnknownPart("video_preparation", kVideoNotice));
  }
  if (message.Caption && routed) parts.push_back(normalizedTextPart(*envelope.Text));
  if (const Value* poll = Present(fields, "poll")) {
    QUORVEL_ASSIGN_OR_RETURN(Value part, PollPart(*poll));
    parts.push_back(std::move(part));
  }
  QUORVEL_ASSIGN_OR_RETURN(std::optional<Value> location, LocationPart(fields));
  if (location) parts.push_back(std::move(*location));
  if (const Value* contact = Present(fields, "contact")) {
    if (!contact->is_object()) return ErrNativeMessage;
    parts.push_back(ContactPart(*contact));
  }
  if (const Value* data = Present(fields, "web_app_data")) {
    QUORVEL_ASSIGN_OR_RETURN(Value part, InteractionPart(*data, message.MessageID));
    parts.push_back(std::move(part));
  }
  if (const Value* options = Present(fields, "link_preview_options")) {
    QUORVEL_ASSIGN_OR_RETURN(std::optional<Value> part, LinkPreviewPart(*options));
    if (part) parts.push_back(std::move(*part));
  }

  std::vector<std::string> unmodeled;
  for (const auto& [key, value] : fields.members) {
    if (std::find(std::begin(kKnownKeys), std::end(kKnownKeys), key) != std::end(kKnownKeys)) {
      continue;
    }
    if (std::find(unmodeled.begin(), unmodeled.end(), key) == unmodeled.end()) {
      unmodeled.push_back(key);
    }
  }
  std::sort(unmodeled.begin(), unmodeled.end());
  if (parts.empty()) {
    parts.push_back(unmodeled.empty()
                        ? UnknownPart("empty_provider_event", kEmptyEvent)
                        : UnknownPart("telegram_native_message",
                                      "Telegram message retained with unmodeled field(s): " +
                                          JoinNames(unmodeled, 8)));
  }

  base.Event.ContentParts = std::move(parts);
  base.Event.Lifecycle = std::string(lifecycle);
  Value event = EventJSON(base.Event);
  if (!unmodeled.empty()) {
    Value names = Value::Array();
    for (size_t i = 0; i < unmodeled.size() && i < 32; ++i) names.items.push_back(Str(unmodeled[i]));
    for (auto& [key, value] : event.members) {
      if (key == "provider_extensions") value.members.emplace_back("unmodeled_field_names", names);
    }
  }
  return Normalized{json::Encode(event), std::move(envelope)};
}

}  // namespace quorvel::telegramaccount
