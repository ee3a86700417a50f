#include "channel/telegram/client.h"

#include <algorithm>
#include <ostream>

#include "base/json_reader.h"
#include "base/secret.h"
#include "base/text.h"
#include "channel/telegram/internal/native_shapes.h"
#include "channel/telegram/internal/origin_rule.h"
#include "channel/telegram/internal/request.h"
#include "channel/telegram/origin.h"

namespace quorvel::telegram {

const base::Sentinel ErrCredential("invalid Telegram credential");
const base::Sentinel ErrOrigin("invalid Telegram API origin");
const base::Sentinel ErrSerialization("Telegram credentials cannot be serialized");
const base::Sentinel ErrMethod("unsupported Telegram method");
const base::Sentinel ErrEncoding("Telegram request body cannot be encoded");
const base::Sentinel ErrOtherChat("Telegram message belongs to another chat");
const base::Sentinel ErrReplyIdentity("invalid Telegram reply identity");
const base::Sentinel ErrMessageIdentity("invalid Telegram message identity");
const base::Sentinel ErrNumber("invalid decimal number");
const base::Sentinel ErrMemberResponse("invalid Telegram member response");
const base::Sentinel ErrFile("invalid or oversized Telegram file");
const base::Sentinel ErrDownload("invalid or oversized Telegram download");

namespace json = base::json;
using json::Value;

namespace {

constexpr base::Duration kExchangeLimit = std::chrono::seconds(45);
constexpr size_t kCallbackTextLimit = 200;

base::Status CheckToken(std::string_view token) {
  if (base::TrimSpace(token).empty() ||
      token.find_first_of(std::string_view("/\\?#\r\n\0", 7)) != std::string_view::npos) {
    return ErrCredential;
  }
  return base::Status();
}

bool Supported(std::string_view method) {
  static constexpr std::string_view kMethods[] = {
      "getMe",          "getUpdates",    "getFile",         "sendMessage",
      "sendPoll",       "sendChatAction", "editMessageText", "deleteMessage",
      "setMessageReaction", "getChatMember", "setMyCommands", "deleteWebhook",
      "answerCallbackQuery"};
  return std::find(std::begin(kMethods), std::end(kMethods), method) != std::end(kMethods);
}

using httpclient::AppendPathEscaped;

// Replaces text that is not UTF-8 (strings and keys) with its code points, U+FFFD for the
// bytes that start no character.
void MakeUTF8(std::string* text) {
  if (json::ValidUTF8(*text)) return;
  std::string out;
  for (size_t pos = 0; pos < text->size();) {
    json::AppendUTF8(&out, base::NextCodePoint(*text, &pos));
  }
  *text = std::move(out);
}

void MakeUTF8(Value* v) {
  if (v->kind == Value::Kind::kString) MakeUTF8(&v->text);
  for (auto& item : v->items) MakeUTF8(&item);
  for (auto& [key, member] : v->members) {
    MakeUTF8(&key);
    MakeUTF8(&member);
  }
}

// The object's JSON text, keys sorted; ErrEncoding when it is not an object or a number
// literal in it is not JSON.
base::Result<std::string> EncodeBody(Value body) {
  if (!body.is_object()) return ErrEncoding;
  MakeUTF8(&body);
  std::string text = json::Encode(body, {.sort_keys = true});
  json::Reader r(text, kMaxJSONDepth);
  for (json::Token t = r.Next(); t != json::Token::kEnd; t = r.Next()) {
    if (t == json::Token::kError) return ErrEncoding;
  }
  return text;
}

// "ok" and "result" of an answer envelope, raw; false when it is not one JSON object.
bool Envelope(std::string_view body, std::string_view* ok, std::string_view* result) {
  json::Reader r(body, kMaxJSONDepth);
  if (r.Next() != json::Token::kBeginObject) return false;
  for (json::Token t = r.Next(); t != json::Token::kEndObject; t = r.Next()) {
    if (t != json::Token::kKey) return false;
    std::string key = r.escaped() ? json::Unescape(r.text()) : std::string(r.text());
    std::string_view value;
    if (!r.SkipValue(r.Next(), &value)) return false;
    if (key == "ok") *ok = value;
    if (key == "result") *result = value;
  }
  return r.Next() == json::Token::kEnd;
}

void Wipe(std::string* bytes) {
  base::SecureZero(bytes->data(), bytes->size());
  bytes->clear();
}

Value Text(std::string_view s) { return Value::String(std::string(s)); }
Value Int(int64_t n) { return Value::Number(std::to_string(n)); }

void Set(Value* object, std::string key, Value v) {
  object->members.emplace_back(std::move(key), std::move(v));
}

base::Status destinationBody(std::string_view chat_address, Value* body, bool with_thread) {
  QUORVEL_ASSIGN_OR_RETURN(ChatTarget target, Destination(chat_address));
  Set(body, "chat_id", Value::String(std::move(target.ChatID)));
  if (with_thread && target.Thread) Set(body, "message_thread_id", Int(*target.Thread));
  return base::Status();
}

base::Result<int64_t> messageNumber(std::string_view chat_address, std::string_view message) {
  QUORVEL_ASSIGN_OR_RETURN(ChatTarget target, Destination(chat_address));
  size_t colon = message.find(':');
  if (colon != std::string_view::npos) {
    if (message.substr(0, colon) != target.ChatID) return ErrOtherChat;
    message.remove_prefix(colon + 1);
  }
  auto n = parseSigned(message);
  if (!n) return ErrNumber;
  return *n;
}

// The first `limit` code points of `text`, as UTF-8.
std::string FirstCodePoints(std::string_view text, size_t limit) {
  std::string out;
  size_t pos = 0;
  for (size_t n = 0; n < limit && pos < text.size(); ++n) {
    json::AppendUTF8(&out, base::NextCodePoint(text, &pos));
  }
  return out;
}

}  // namespace

bool OriginAllowed(std::string_view origin) {
  if (origin == kBotAPIOrigin) return true;
  constexpr std::string_view kLocal = "http://127.0.0.1:";
  if (origin.substr(0, kLocal.size()) != kLocal) return false;
  std::string_view port = origin.substr(kLocal.size());
  if (port.empty() || port.size() > 5 || port[0] == '0') return false;
  auto n = parseUnsigned(port);
  return n && *n <= 65535;
}

base::Error RequestFailure(std::string cls, bool dispatched, int status) {
  std::string message = "Telegram request failed: " + cls;
  return base::Error::Typed(Failure{dispatched, status, std::move(cls)}, std::move(message));
}

base::Result<Client> NewClientWithHTTP(std::string_view token, std::string_view origin,
                                       HTTPExchange transport) {
  QUORVEL_RETURN_IF_ERROR(CheckToken(token));
  if (!OriginAllowed(origin)) return ErrOrigin;
  if (!transport) transport = httpclient::Do;
  return Client(base::Secret(std::string(token), "[redacted Telegram client]"),
                std::string(origin), std::move(transport));
}

base::Result<Client> NewClient(std::string_view token) {
  auto origin = APIOrigin();
  if (!origin.ok()) {
    QUORVEL_RETURN_IF_ERROR(CheckToken(token));
    return origin.error();
  }
  return NewClientWithHTTP(token, *origin, nullptr);
}

std::ostream& operator<<(std::ostream& os, const Client& client) {
  return os << client.String();
}

std::string Client::URL(std::string_view prefix, std::string_view rest) const {
  std::string url = base_;
  url += prefix;
  AppendPathEscaped(&url, token_.Reveal(), false);
  url += '/';
  AppendPathEscaped(&url, rest, true);
  return url;
}

base::Result<std::string> Client::invoke(const base::Context& ctx, std::string_view method,
                                         Body body) const {
  if (!http_) return RequestFailure("unavailable", false, 0);
  if (Check) QUORVEL_RETURN_IF_ERROR(Check(ctx));
  httpclient::Request req;
  req.method = "POST";
  req.url = URL("/bot", method);
  req.headers = {{"Content-Type", std::move(body.content_type)}};
  req.body = std::move(body.bytes);
  req.has_body = true;
  req.body_source = std::move(body.stream);
  req.timeout = kExchangeLimit;
  req.body_limit = kMaxAnswerBytes;
  auto resp = http_(ctx, req);
  base::SecureZero(req.url.data(), req.url.size());  // it holds the token
  if (!resp.ok()) {
    httpclient::ExchangeState state = httpclient::StateOf(resp.error());
    const char* cls = resp.Is(httpclient::ErrBodyLimit) ? "response" : "transport";
    return RequestFailure(cls, state.dispatched, state.status);
  }
  const int status = resp->status;
  const bool dispatched = resp->dispatched;
  if (!json::ValidUTF8(resp->body)) return RequestFailure("response", dispatched, status);
  std::string_view ok, result;
  if (!Envelope(resp->body, &ok, &result) || ok != "true" || result.empty() ||
      result == "null" || status < 200 || status > 299) {
    return RequestFailure("provider", dispatched, status);
  }
  if (Check && !Check(ctx).ok()) return RequestFailure("ownership", dispatched, 0);
  return std::string(result);
}

base::Result<std::string> Client::Call(const base::Context& ctx, std::string_view method,
                                       const Value& body) const {
  if (!Supported(method)) return ErrMethod;
  QUORVEL_ASSIGN_OR_RETURN(std::string text, EncodeBody(body));
  return invoke(ctx, method, Body{std::move(text), nullptr, "application/json"});
}

base::Result<std::string> Client::chat(const base::Context& ctx, std::string_view method,
                                       std::string_view chat_address, Value body,
                                       bool with_thread) const {
  QUORVEL_RETURN_IF_ERROR(destinationBody(chat_address, &body, with_thread));
  return Call(ctx, method, body);
}

base::Result<User> Client::GetMe(const base::Context& ctx) const {
  QUORVEL_ASSIGN_OR_RETURN(std::string raw, Call(ctx, "getMe", Value::Object()));
  QUORVEL_RETURN_IF_ERROR(nativeUser(raw));
  return DecodeUser(raw);
}

base::Status Client::DeleteWebhook(const base::Context& ctx) const {
  return Call(ctx, "deleteWebhook", Value::Object({{"drop_pending_updates", Value::Bool(false)}}))
      .status();
}

base::Result<std::vector<Update>> Client::GetUpdates(const base::Context& ctx,
                                                     std::optional<int64_t> offset,
                                                     std::chrono::seconds timeout) const {
  Value allowed = Value::Array();
  for (const char* kind :
       {"message", "edited_message", "message_reaction", "callback_query", "poll_answer"}) {
    allowed.items.push_back(Value::String(kind));
  }
  Value body = Value::Object({
      {"offset", offset ? Int(*offset) : Value::Null()},
      {"limit", Int(100)},
      {"timeout", Value::Number(std::to_string(std::max<int64_t>(timeout.count(), 0)))},
      {"allowed_updates", std::move(allowed)},
  });
  QUORVEL_ASSIGN_OR_RETURN(std::string raw, Call(ctx, "getUpdates", body));
  return decodeUpdateBatch(raw);
}

base::Status Client::SetCommands(
    const base::Context& ctx,
    const std::vector<std::map<std::string, std::string>>& commands) const {
  Value list = Value::Array();
  for (const auto& entry : commands) {
    Value item = Value::Object();
    for (const auto& [k, v] : entry) Set(&item, k, Value::String(v));
    list.items.push_back(std::move(item));
  }
  return Call(ctx, "setMyCommands", Value::Object({{"commands", std::move(list)}})).status();
}

base::Result<std::string> Client::SendReply(const base::Context& ctx, std::string_view chat_address,
                                            std::string_view text,
                                            std::optional<std::string_view> reply_to) const {
  Value body = Value::Object({{"text", Text(text)}});
  if (reply_to) {
    size_t colon = reply_to->rfind(':');
    auto n = parseSigned(colon == std::string_view::npos ? *reply_to : reply_to->substr(colon + 1));
    if (!n) return ErrReplyIdentity;
    Set(&body, "reply_parameters", Value::Object({{"message_id", Int(*n)}}));
  }
  return chat(ctx, "sendMessage", chat_address, std::move(body), true);
}

base::Result<std::string> Client::SendApproval(const base::Context& ctx,
                                               std::string_view chat_address, std::string_view text,
                                               std::string_view approve_label,
                                               std::string_view deny_label,
                                               std::string_view approval_id) const {
  const std::string data = "kelm:approval:" + std::string(approval_id);
  auto button = [](std::string_view label, std::string callback) {
    return Value::Object({{"text", Text(label)}, {"callback_data", Value::String(callback)}});
  };
  Value row = Value::Array({button(approve_label, data + ":approve"), button(deny_label, data + ":deny")});
  Value markup = Value::Object({{"inline_keyboard", Value::Array({std::move(row)})}});
  Value body = Value::Object({{"text", Text(text)}, {"reply_markup", std::move(markup)}});
  return chat(ctx, "sendMessage", chat_address, std::move(body), true);
}

base::Result<std::string> Client::EditText(const base::Context& ctx, std::string_view chat_address,
                                           std::string_view message, std::string_view text,
                                           bool close_approval) const {
  auto n = parseSigned(message);
  if (!n) return ErrMessageIdentity;
  Value body = Value::Object({{"message_id", Int(*n)}, {"text", Text(text)}});
  if (close_approval) {
    Set(&body, "reply_markup", Value::Object({{"inline_keyboard", Value::Array()}}));
  }
  return chat(ctx, "editMessageText", chat_address, std::move(body), false);
}

base::Result<std::string> Client::DeleteMessage(const base::Context& ctx,
                                                std::string_view chat_address,
                                                std::string_view message) const {
  auto n = parseSigned(message);
  if (!n) return ErrNumber;
  QUORVEL_ASSIGN_OR_RETURN(
      std::string raw,
      chat(ctx, "deleteMessage", chat_address, Value::Object({{"message_id", Int(*n)}}), false));
  if (raw != "true") return RequestFailure("unconfirmed_deletion", true, 0);
  return raw;
}

base::Result<std::string> Client::React(const base::Context& ctx, std::string_view chat_address,
                                        std::string_view message, std::string_view emoji) const {
  QUORVEL_ASSIGN_OR_RETURN(int64_t n, messageNumber(chat_address, message));
  Value reaction = Value::Array();
  if (!emoji.empty()) {
    reaction.items.push_back(
        Value::Object({{"type", Value::String("emoji")}, {"emoji", Text(emoji)}}));
  }
  Value body = Value::Object({{"message_id", Int(n)}, {"reaction", std::move(reaction)}});
  return chat(ctx, "setMessageReaction", chat_address, std::move(body), false);
}

base::Status Client::SetTyping(const base::Context& ctx, std::string_view chat_address,
                               bool active) const {
  if (!active) return base::Status();
  return chat(ctx, "sendChatAction", chat_address,
              Value::Object({{"action", Value::String("typing")}}), true)
      .status();
}

base::Result<std::string> Client::CreatePoll(const base::Context& ctx, std::string_view chat_address,
                                             std::string_view question, uint8_t selectable,
                                             const std::vector<std::string>& options) const {
  Value list = Value::Array();
  for (const auto& option : options) list.items.push_back(Value::Object({{"text", Text(option)}}));
  Value body = Value::Object({{"question", Text(question)},
                              {"options", std::move(list)},
                              {"allows_multiple_answers", Value::Bool(selectable > 1)}});
  return chat(ctx, "sendPoll", chat_address, std::move(body), true);
}

base::Result<bool> Client::IsGroupAdmin(const base::Context& ctx, std::string_view chat_address,
                                        std::string_view sender) const {
  auto id = parseUnsigned(sender);
  if (!id) return ErrNumber;
  QUORVEL_ASSIGN_OR_RETURN(
      std::string raw, chat(ctx, "getChatMember", chat_address,
                            Value::Object({{"user_id", Value::Number(std::to_string(*id))}}),
                            false));
  auto member = nativeObject(raw);
  if (!member.ok()) return ErrMemberResponse;
  auto status = memberText(*member, "status");
  auto user = memberObject(*member, "user");
  if (!status.ok() || !user.ok()) return ErrMemberResponse;
  auto user_id = memberUnsigned(*user, "id");
  if (!user_id.ok()) return ErrMemberResponse;
  // An answer that names no user vouches for nobody, not even for a sender "0".
  auto named = user->find("id");
  if (named == user->end() || named->second == "null") return false;
  return *user_id == *id && (*status == "creator" || *status == "administrator");
}

base::Status Client::AnswerCallback(const base::Context& ctx, std::string_view callback_id,
                                    std::string_view text, bool alert) const {
  Value body = Value::Object({{"callback_query_id", Text(callback_id)},
                              {"text", Value::String(FirstCodePoints(text, kCallbackTextLimit))},
                              {"show_alert", Value::Bool(alert)}});
  return Call(ctx, "answerCallbackQuery", body).status();
}

base::Result<std::string> Client::DownloadFile(const base::Context& ctx,
                                               std::string_view file_id) const {
  QUORVEL_ASSIGN_OR_RETURN(std::string raw,
                           Call(ctx, "getFile", Value::Object({{"file_id", Text(file_id)}})));
  auto file = nativeObject(raw);
  if (!file.ok()) return ErrFile;
  auto path = memberText(*file, "file_path");
  auto size = memberUnsigned(*file, "file_size");
  if (!path.ok() || !size.ok() || path->empty() || *size > kMaxAnswerBytes) return ErrFile;
  if (Check) QUORVEL_RETURN_IF_ERROR(Check(ctx));
  httpclient::Request req;
  req.url = URL("/file/bot", *path);
  req.timeout = kExchangeLimit;
  req.body_limit = kMaxAnswerBytes;
  auto resp = http_(ctx, req);
  base::SecureZero(req.url.data(), req.url.size());
  if (!resp.ok()) {
    if (resp.Is(httpclient::ErrBodyLimit)) return ErrDownload;
    return RequestFailure("download", false, 0);
  }
  std::string bytes = std::move(resp->body);
  if (resp->status < 200 || resp->status > 299) {
    Wipe(&bytes);
    return ErrDownload;
  }
  base::Status after = ctx.Err();
  if (after.ok() && Check) after = Check(ctx);
  if (!after.ok()) {
    Wipe(&bytes);
    return after.error();
  }
  return bytes;
}

}  // namespace quorvel::telegram
