#include "telegramaccount/control.h"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <limits>

#include "base/json_reader.h"
#include "base/sha256.h"
#include "channel/presentation/presentation.h"
#include "httpclient/client.h"

namespace quorvel::telegramaccount {

namespace json = base::json;
using json::Value;

namespace {

constexpr size_t kMaxAnswerBytes = 2 * 1024 * 1024;
constexpr base::Duration kExchangeTimeout = std::chrono::seconds(10);
constexpr char kNotAccepted[] = "Telegram update was not accepted by Control";
constexpr char kUnsupported[] = "Unsupported approval callback.";
constexpr char kRefusedDecision[] = "The approval decision was not accepted.";
constexpr size_t kMaxReadyGroups = 100;

Value Str(std::string s) { return Value::String(std::move(s)); }
Value Int(int64_t v) { return Value::Number(std::to_string(v)); }
Value Uint(uint64_t v) { return Value::Number(std::to_string(v)); }
Value OptStr(const std::optional<std::string>& s) { return s ? Value::String(*s) : Value(); }

std::string Time3339(base::Time t) { return base::FormatRFC3339(t); }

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

// A record member matched as a record decoder does: an exact key, else one that differs in
// ASCII letter case only.
const Value* Field(const Value& object, std::string_view key) {
  const Value* exact = nullptr;
  const Value* folded = nullptr;
  for (const auto& [k, v] : object.members) {
    if (k == key) exact = &v;
    if (FoldEqual(k, key)) folded = &v;
  }
  return exact != nullptr ? exact : folded;
}

bool Absent(std::string_view raw) { return raw.empty() || raw == "null"; }

std::optional<int64_t> Signed(const Value* v) {
  if (v == nullptr || v->kind != Value::Kind::kNumber) return std::nullopt;
  int64_t out = 0;
  const char* end = v->text.data() + v->text.size();
  auto [p, ec] = std::from_chars(v->text.data(), end, out);
  if (ec != std::errc() || p != end) return std::nullopt;
  return out;
}

std::optional<uint64_t> Unsigned(const Value* v) {
  if (v == nullptr || v->kind != Value::Kind::kNumber || v->text.empty() || v->text[0] == '-') {
    return std::nullopt;
  }
  uint64_t out = 0;
  const char* end = v->text.data() + v->text.size();
  auto [p, ec] = std::from_chars(v->text.data(), end, out);
  if (ec != std::errc() || p != end) return std::nullopt;
  return out;
}

// A text member: absent or null is empty; another kind refuses.
base::Result<std::string> Text(const Value& object, std::string_view key) {
  const Value* v = Field(object, key);
  if (v == nullptr || v->is_null()) return std::string();
  if (!v->is_string()) return ErrState;
  return v->text;
}

base::Result<Value> Object(std::string_view raw) {
  auto v = json::Parse(raw, 1024);
  if (!v.ok() || !v->is_object()) return ErrState;
  return std::move(*v);
}

// A nested object decoded by a telegram decoder; absent or null gives nullopt.
template <typename T, typename Decode>
base::Result<std::optional<T>> Nested(const Value& object, std::string_view key, Decode decode) {
  const Value* v = Field(object, key);
  if (v == nullptr || v->is_null()) return std::optional<T>();
  auto decoded = decode(json::Encode(*v));
  if (!decoded.ok()) return ErrState;
  return std::optional<T>(std::move(*decoded));
}

// The base URL rule: "http://" + loopback IP literal + ":" + port, nothing more.
bool LoopbackBase(std::string_view base) {
  constexpr std::string_view kScheme = "http://";
  if (base.substr(0, kScheme.size()) != kScheme) return false;
  std::string_view hostport = base.substr(kScheme.size());
  if (hostport.find_first_of("/?#@") != std::string_view::npos) return false;
  std::string host;
  std::string_view port;
  if (!hostport.empty() && hostport[0] == '[') {
    size_t close = hostport.find(']');
    if (close == std::string_view::npos || close + 1 >= hostport.size() ||
        hostport[close + 1] != ':') {
      return false;
    }
    host = std::string(hostport.substr(1, close - 1));
    port = hostport.substr(close + 2);
    in6_addr a6{};
    if (::inet_pton(AF_INET6, host.c_str(), &a6) != 1) return false;
    if (!IN6_IS_ADDR_LOOPBACK(&a6)) return false;
  } else {
    size_t colon = hostport.rfind(':');
    if (colon == std::string_view::npos) return false;
    host = std::string(hostport.substr(0, colon));
    port = hostport.substr(colon + 1);
    in_addr a4{};
    if (::inet_pton(AF_INET, host.c_str(), &a4) != 1) return false;
    if ((ntohl(a4.s_addr) >> 24) != 127) return false;
  }
  if (port.empty() || port.size() > 5) return false;
  uint32_t p = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
  return ec == std::errc() && end == port.data() + port.size() && p <= 65535;
}

// Reads an RFC 3339 time ("YYYY-MM-DDTHH:MM:SS[.frac](Z|+hh:mm|-hh:mm)").
std::optional<base::Time> ParseTime(std::string_view s) {
  auto num = [&](size_t at, size_t n, int* out) {
    if (at + n > s.size()) return false;
    int v = 0;
    for (size_t i = at; i < at + n; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      v = v * 10 + (s[i] - '0');
    }
    *out = v;
    return true;
  };
  int y, mo, d, h, mi, se;
  if (!num(0, 4, &y) || s.size() < 20 || s[4] != '-' || !num(5, 2, &mo) || s[7] != '-' ||
      !num(8, 2, &d) || (s[10] != 'T' && s[10] != 't') || !num(11, 2, &h) || s[13] != ':' ||
      !num(14, 2, &mi) || s[16] != ':' || !num(17, 2, &se)) {
    return std::nullopt;
  }
  if (mo < 1 || mo > 12 || d < 1 || d > base::DaysInMonth(y, mo) || h > 23 || mi > 59 ||
      se > 60) {
    return std::nullopt;
  }
  size_t i = 19;
  int32_t nanos = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    size_t start = i;
    int32_t scale = 100000000;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      nanos += (s[i] - '0') * scale;
      scale /= 10;
      ++i;
    }
    if (i == start || i - start > 9) return std::nullopt;
  }
  int64_t offset = 0;
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
    ++i;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    int oh, om;
    if (!num(i + 1, 2, &oh) || i + 3 >= s.size() || s[i + 3] != ':' || !num(i + 4, 2, &om)) {
      return std::nullopt;
    }
    offset = (oh * 3600 + om * 60) * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  return base::Time::FromUnix(base::SecondsFromCivil(y, mo, d, h, mi, se) - offset, nanos);
}

base::Error Refused(int status) {
  return base::Error::WithDetail(ErrState, controlFailure{status}, kNotAccepted);
}

}  // namespace

base::Result<Control> NewControl(std::string account, std::string base, std::string token,
                                 std::function<base::Status(const base::Context&)> check,
                                 CallbackAnswer answer) {
  if (!LoopbackBase(base) || token.empty() || account.empty() || !check) return ErrState;
  Control c;
  c.account_ = std::move(account);
  c.base_ = std::move(base);
  c.token_ = base::Secret(std::move(token), "[redacted transport token]");
  c.check_ = std::move(check);
  c.answer_ = std::move(answer);
  return c;
}

base::Time Control::now() const {
  return clock ? clock() : base::Time::FromWall(std::chrono::system_clock::now());
}

base::Result<std::string> Control::post(const base::Context& ctx, std::string_view path,
                                        const Value& value) const {
  QUORVEL_RETURN_IF_ERROR(check_(ctx));
  httpclient::Request req;
  req.method = "POST";
  req.url = base_ + std::string(path);
  req.headers = {{"Authorization", "Bearer " + std::string(token_.Reveal())},
                 {"Content-Type", "application/json"}};
  req.body = json::Encode(value);
  req.has_body = true;
  req.timeout = kExchangeTimeout;
  req.body_limit = kMaxAnswerBytes;
  auto res = httpclient::Do(ctx, req);
  base::SecureZero(req.headers[0].second.data(), req.headers[0].second.size());
  if (!res.ok()) {
    int status = httpclient::StateOf(res.error()).status;
    if (status != 0) return Refused(status);
    return ErrState;
  }
  if (res->status < 200 || res->status > 299) return Refused(res->status);
  QUORVEL_RETURN_IF_ERROR(check_(ctx));
  return std::move(res->body);
}

Value IngestRequest(const Normalized& n) {
  auto event = json::Parse(n.Event, 1024);
  return Value::Object({{"schema_version", Value::Number("1")},
                        {"event", event.ok() ? std::move(*event) : Value()},
                        {"message", EnvelopeJSON(n.Envelope)}});
}

Value HealthReport(std::string_view account, const telegramaccount::Health& h) {
  std::string connection =
      h.Event == "stopped" ? "stopped" : (h.Connected ? "connected" : "reconnecting");
  std::string at = Time3339(h.At);
  return Value::Object({{"account_id", Str(std::string(account))},
                        {"connection", Str(connection)},
                        {"history", Str("idle")},
                        {"imported_messages", Value::Number("0")},
                        {"reconnect_count", Uint(h.Reconnects)},
                        {"connected_since", h.Since ? Str(Time3339(*h.Since)) : Value()},
                        {"last_event", Str(h.Event)},
                        {"last_error", OptStr(h.Error)},
                        {"catchup_recovered_messages", Value::Number("0")},
                        {"heartbeat_at", Str(at)},
                        {"updated_at", Str(at)},
                        {"database_bytes", Value()},
                        {"catchup_poll_millis", Value()},
                        {"catchup_cursor_at", Value()},
                        {"catchup_last_scan_at", Value()},
                        {"catchup_last_scan_millis", Value()},
                        {"catchup_last_error", Value()}});
}

base::Status Control::Health(const base::Context& ctx, const telegramaccount::Health& h) const {
  return post(ctx, "/api/v1/transport/state", HealthReport(account_, h)).status();
}

base::Result<bool> Control::ingest(const base::Context& ctx, const Normalized& n) const {
  QUORVEL_RETURN_IF_ERROR(post(ctx, "/api/v1/transport/ingest", IngestRequest(n)).status());
  return true;
}

base::Result<bool> Control::Accept(const base::Context& ctx, const telegram::Update& update,
                                   const telegram::User& bot) const {
  if (!Absent(update.EditedMessage) || !Absent(update.Reaction)) {
    QUORVEL_ASSIGN_OR_RETURN(LifecycleRequest request, lifecycle(bot, update));
    QUORVEL_RETURN_IF_ERROR(post(ctx, "/api/v1/transport/lifecycle", request.JSON()).status());
    return true;
  }
  if (!Absent(update.PollAnswer)) {
    QUORVEL_ASSIGN_OR_RETURN(Value answer, Object(update.PollAnswer));
    QUORVEL_ASSIGN_OR_RETURN(std::string poll, Text(answer, "poll_id"));
    QUORVEL_ASSIGN_OR_RETURN(std::optional<telegram::User> user,
                             Nested<telegram::User>(answer, "user", telegram::DecodeUser));
    Value options = Value::Array();
    if (const Value* ids = Field(answer, "option_ids"); ids && !ids->is_null()) {
      if (!ids->is_array()) return ErrState;
      for (const Value& id : ids->items) {
        std::optional<uint64_t> v = Unsigned(&id);
        if (!v || *v > std::numeric_limits<uint32_t>::max()) return ErrState;
        options.items.push_back(Uint(*v));
      }
    }
    Value body = Value::Object({{"account_id", Str(account_)},
                                {"update_id", Str(std::to_string(update.UpdateID))},
                                {"poll_id", Str(std::move(poll))},
                                {"responder_id", Str(user ? std::to_string(user->ID) : "0")},
                                {"option_ids", std::move(options)},
                                {"responded_at", Str(Time3339(now()))}});
    QUORVEL_RETURN_IF_ERROR(post(ctx, "/api/v1/transport/poll-answers", body).status());
    return true;
  }
  if (!Absent(update.Callback)) return callback(ctx, update);
  if (!Absent(update.Message)) {
    QUORVEL_ASSIGN_OR_RETURN(Value message, Object(update.Message));
    const Value* group = Field(message, "media_group_id");
    if (group != nullptr && !group->is_null() && !group->is_string()) return ErrState;
    if (group != nullptr && group->is_string()) {
      return admitGroup(ctx, update, bot, group->text);
    }
    QUORVEL_ASSIGN_OR_RETURN(Normalized n,
                             NormalizeMessage(account_, update.Message, bot, now(), "visible"));
    return ingest(ctx, n);
  }
  return true;
}

// ---- approval callbacks and lifecycle events ----

void Control::answerCallback(const base::Context& ctx, std::string_view id, std::string_view text,
                             bool alert) const {
  if (!answer_) return;
  auto rendered = presentation::UnicodeIsolates(text);
  if (!rendered.ok()) return;
  answer_(ctx, id, rendered->Text, alert).IgnoreError();
}

base::Result<bool> Control::callback(const base::Context& ctx,
                                     const telegram::Update& update) const {
  QUORVEL_ASSIGN_OR_RETURN(Value query, Object(update.Callback));
  QUORVEL_ASSIGN_OR_RETURN(std::string id, Text(query, "id"));
  QUORVEL_ASSIGN_OR_RETURN(std::optional<telegram::User> from,
                           Nested<telegram::User>(query, "from", telegram::DecodeUser));
  QUORVEL_ASSIGN_OR_RETURN(
      std::optional<telegram::TextMessage> message,
      Nested<telegram::TextMessage>(query, "message", telegram::DecodeTextMessage));
  const Value* data_value = Field(query, "data");
  if (data_value != nullptr && !data_value->is_null() && !data_value->is_string()) {
    return ErrState;
  }
  if (data_value == nullptr || data_value->is_null() || !message) {
    answerCallback(ctx, id, kUnsupported, true);
    return true;
  }
  std::vector<std::string_view> fields;
  std::string_view data = data_value->text;
  for (size_t start = 0;;) {
    size_t colon = data.find(':', start);
    fields.push_back(data.substr(start, colon == std::string_view::npos ? colon : colon - start));
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  if (fields.size() != 4 || fields[0] != "kelm" || fields[1] != "approval" || fields[2].empty() ||
      (fields[3] != "approve" && fields[3] != "deny")) {
    answerCallback(ctx, id, kUnsupported, true);
    return true;
  }
  bool approve = fields[3] == "approve";
  Value decision =
      Value::Object({{"account_id", Str(account_)},
                     {"approval_id", Str(std::string(fields[2]))},
                     {"sender_id", Str(std::to_string(from ? from->ID : 0))},
                     {"chat_id", Str(ChatKey(message->Chat.ID, message->MessageThreadID))},
                     {"transport_message_id", Str(std::to_string(message->MessageID))},
                     {"approve", Value::Bool(approve)}});
  auto answer = post(ctx, "/api/v1/transport/approval-decisions", decision);
  if (!answer.ok()) {
    answerCallback(ctx, id, kRefusedDecision, true);
    const controlFailure* failure = answer.error().As<controlFailure>();
    if (failure != nullptr && failure->status >= 400 && failure->status <= 499) return true;
    return std::move(answer).error();
  }
  auto reply = json::Parse(*answer, 1024);
  if (!reply.ok() || !reply->is_object()) return ErrState;
  QUORVEL_ASSIGN_OR_RETURN(std::string text, Text(*reply, "message"));
  if (text.empty()) text = approve ? "Approved." : "Denied.";
  answerCallback(ctx, id, text, false);
  return true;
}

Value LifecycleRequest::JSON() const {
  auto event = json::Parse(Event, 1024);
  return Value::Object(
      {{"schema_version", Value::Number("1")},
       {"lifecycle", Lifecycle},
       {"normalized", Value::Object({{"schema_version", Value::Number("1")},
                                     {"event", event.ok() ? std::move(*event) : Value()},
                                     {"message", EnvelopeJSON(Envelope)}})}});
}

base::Result<LifecycleRequest> Control::lifecycle(const telegram::User& bot,
                                                  const telegram::Update& update) const {
  base::Time observed = now();
  std::string event_id = "telegram:update:" + std::to_string(update.UpdateID);
  if (!Absent(update.EditedMessage)) {
    auto message = telegram::DecodeTextMessage(update.EditedMessage);
    if (!message.ok()) return ErrState;
    QUORVEL_ASSIGN_OR_RETURN(
        Normalized n, NormalizeMessage(account_, update.EditedMessage, bot, observed, "edited"));
    LifecycleRequest r;
    r.Lifecycle = Value::Object(
        {{"event_id", Str(event_id)},
         {"account_id", Str(account_)},
         {"chat_id", Str(n.Envelope.ChatID)},
         {"target_transport_id", Str(n.Envelope.TransportID)},
         {"kind", Str("edited")},
         {"actor_id", message->From ? Str(std::to_string(message->From->ID)) : Value()},
         {"timestamp", Str(n.Envelope.Timestamp)},
         {"details", Value::Object({{"text", OptStr(n.Envelope.Text)}})}});
    r.Event = std::move(n.Event);
    r.Envelope = std::move(n.Envelope);
    return r;
  }

  QUORVEL_ASSIGN_OR_RETURN(Value reaction, Object(update.Reaction));
  QUORVEL_ASSIGN_OR_RETURN(std::optional<telegram::Chat> chat,
                           Nested<telegram::Chat>(reaction, "chat", telegram::DecodeChat));
  QUORVEL_ASSIGN_OR_RETURN(std::optional<telegram::User> user,
                           Nested<telegram::User>(reaction, "user", telegram::DecodeUser));
  QUORVEL_ASSIGN_OR_RETURN(std::optional<telegram::Chat> actor,
                           Nested<telegram::Chat>(reaction, "actor_chat", telegram::DecodeChat));
  auto number = [&](std::string_view key) -> base::Result<int64_t> {
    const Value* v = Field(reaction, key);
    if (v == nullptr || v->is_null()) return int64_t{0};
    std::optional<int64_t> n = Signed(v);
    if (!n) return ErrState;
    return *n;
  };
  QUORVEL_ASSIGN_OR_RETURN(int64_t message_id, number("message_id"));
  QUORVEL_ASSIGN_OR_RETURN(int64_t date, number("date"));
  auto list = [&](std::string_view key) -> base::Result<Value> {
    const Value* v = Field(reaction, key);
    if (v == nullptr || v->is_null()) return Value();
    if (!v->is_array()) return ErrState;
    return *v;
  };
  QUORVEL_ASSIGN_OR_RETURN(Value old_list, list("old_reaction"));
  QUORVEL_ASSIGN_OR_RETURN(Value new_list, list("new_reaction"));
  telegram::Chat reacted = chat.value_or(telegram::Chat{});
  std::string party = user    ? std::to_string(user->ID)
                      : actor ? std::to_string(actor->ID)
                              : std::to_string(reacted.ID);
  std::string target = std::to_string(reacted.ID) + ":" + std::to_string(message_id);
  std::string provider_id = "update:" + std::to_string(update.UpdateID);

  telegram::TextMessage only;
  only.Chat = reacted;
  only.From = user;
  MessageEnvelope envelope;
  envelope.TextRouting::operator=(NormalizeTextRouting(account_, only, bot));
  envelope.SenderID = party;
  envelope.TransportID = provider_id;
  envelope.ReplyToTransportID = target;
  envelope.Timestamp = chronoTimestamp(base::Time::FromUnix(date));

  QUORVEL_ASSIGN_OR_RETURN(std::string id, StableEventID(account_, envelope.ChatID, provider_id));
  QUORVEL_ASSIGN_OR_RETURN(std::string target_id,
                           StableEventID(account_, envelope.ChatID, target));
  Value sender = Value::Object({{"sender_id", Str(party)}});
  if (envelope.SenderDisplay) sender.members.emplace_back("display_name", Str(*envelope.SenderDisplay));
  sender.members.emplace_back("is_owner", Value::Bool(false));
  sender.members.emplace_back("is_agent", Value::Bool(envelope.FromMe));
  std::string description =
      "Telegram reaction update retained for ambient context: " +
      CutCodePoints(json::Encode(new_list, {.escape_html = true}), 256);
  Value event = Value::Object(
      {{"schema_version", Value::Number("1")},
       {"event_id", Str(id)},
       {"account_id", Str(account_)},
       {"chat_id", Str(envelope.ChatID)},
       {"transport_id", Str("telegram")},
       {"provider_message_id", Str(provider_id)},
       {"sender", std::move(sender)},
       {"observed_at", Str(chronoTimestamp(observed))},
       {"provider_timestamp", Str(envelope.Timestamp)},
       {"lifecycle", Str("visible")},
       {"relation",
        Value::Object({{"kind", Str("quote")},
                       {"target_event_id", Str(target_id)},
                       {"provider_target",
                        Value::Object({{"account_id", Str(account_)},
                                       {"chat_id", Str(envelope.ChatID)},
                                       {"provider_message_id", Str(target)}})}})},
       {"mentions", Value::Array()},
       {"activation", Value::Object({{"direct_message", Value::Bool(envelope.ChatKind == "direct")},
                                     {"mentioned_agent", Value::Bool(false)},
                                     {"command_only", Value::Bool(false)},
                                     {"activated", Value::Bool(false)}})},
       {"content_parts", Value::Array({Value::Object({{"kind", Str("unknown_native")},
                                                      {"provider_type", Str("reaction")},
                                                      {"description", Str(description)}})})},
       {"provider_extensions",
        Value::Object({{"telegram_sender_is_bot", Value::Bool(user && user->IsBot)},
                       {"update_id", Int(update.UpdateID)}})}});
  LifecycleRequest r;
  r.Lifecycle = Value::Object(
      {{"event_id", Str(event_id)},
       {"account_id", Str(account_)},
       {"chat_id", Str(envelope.ChatID)},
       {"target_transport_id", Str(target)},
       {"kind", Str("reaction")},
       {"actor_id", Str(party)},
       {"timestamp", Str(envelope.Timestamp)},
       {"details", Value::Object({{"old_reaction", std::move(old_list)},
                                  {"new_reaction", std::move(new_list)}})}});
  r.Event = json::Encode(event);
  r.Envelope = std::move(envelope);
  return r;
}

// ---- media groups ----

base::Result<bool> Control::admitGroup(const base::Context& ctx, const telegram::Update& update,
                                       const telegram::User& bot, const std::string& group) const {
  auto message = telegram::DecodeTextMessage(update.Message);
  if (!message.ok()) return ErrState;
  auto payload = json::Parse(update.Message, 1024);
  if (!payload.ok()) return ErrState;
  Value request = Value::Object(
      {{"provider", Str("telegram")},
       {"account_id", Str(account_)},
       {"chat_id", Str(ChatKey(message->Chat.ID, message->MessageThreadID))},
       {"provider_group_id", Str(group)},
       {"provider_member_id", Str(std::to_string(message->MessageID))},
       {"provider_member_index", Value()},
       {"expected_member_count", Value()},
       {"wait_for_expected_member_count", Value::Bool(false)},
       {"provider_cursor", Int(update.UpdateID)},
       {"observed_at", Str(Time3339(base::Time::FromUnix(message->Date)))},
       {"payload", std::move(*payload)}});
  QUORVEL_ASSIGN_OR_RETURN(std::string answer,
                           post(ctx, "/api/v1/transport/groups/members", request));
  auto reply = json::Parse(answer, 1024);
  if (!reply.ok() || !reply->is_object()) return ErrState;
  const Value* late = Field(*reply, "late_after_delivery");
  const Value* buffer = Field(*reply, "buffer");
  if (late != nullptr && !late->is_null() && late->kind != Value::Kind::kBool) return ErrState;
  if (late == nullptr || !late->boolean) return true;
  if (buffer == nullptr || !buffer->is_object()) return ErrState;
  QUORVEL_ASSIGN_OR_RETURN(Normalized n, groupIngress(*buffer, bot, true));
  return ingest(ctx, n);
}

base::Result<std::optional<base::Time>> Control::BeforePoll(const base::Context& ctx,
                                                            const telegram::User& bot) const {
  std::optional<base::Time> retry = now().Add(std::chrono::seconds(1));
  auto answer = post(ctx, "/api/v1/transport/groups/ready",
                     Value::Object({{"provider", Str("telegram")},
                                    {"account_id", Str(account_)},
                                    {"limit", Uint(kMaxReadyGroups)}}));
  if (!answer.ok()) return retry;
  auto reply = json::Parse(*answer, 1024);
  if (!reply.ok() || !reply->is_object()) return retry;
  const Value* groups = Field(*reply, "groups");
  if (groups != nullptr && !groups->is_null() && !groups->is_array()) return retry;
  std::optional<base::Time> next;
  const Value* deadline = Field(*reply, "next_deadline_at");
  if (deadline != nullptr && !deadline->is_null()) {
    if (!deadline->is_string()) return retry;
    next = ParseTime(deadline->text);
    if (!next) return retry;
  }
  size_t count = groups == nullptr || groups->is_null() ? 0 : groups->items.size();
  if (count > kMaxReadyGroups) return retry;
  bool failed = false;
  for (size_t i = 0; i < count; ++i) {
    const Value& group = groups->items[i];
    auto album = group.is_object() ? groupIngress(group, bot, false)
                                   : base::Result<Normalized>(ErrState);
    if (!album.ok() || !ingest(ctx, *album).ok()) {
      failed = true;
      continue;
    }
    auto id = Text(group, "buffer_id");
    std::optional<uint64_t> revision = Unsigned(Field(group, "state_revision"));
    if (!id.ok() || !revision) {
      failed = true;
      continue;
    }
    std::string path = "/api/v1/transport/groups/";
    httpclient::AppendPathEscaped(&path, *id);
    path += "/delivered";
    if (!post(ctx, path, Value::Object({{"expected_state_revision", Uint(*revision)}})).ok()) {
      failed = true;
    }
  }
  if (failed || count == kMaxReadyGroups) return retry;
  return next;
}

base::Result<Normalized> Control::groupIngress(const Value& buffer, const telegram::User& bot,
                                               bool late) const {
  auto text = [&](std::string_view key) { return Text(buffer, key); };
  QUORVEL_ASSIGN_OR_RETURN(std::string id, text("buffer_id"));
  QUORVEL_ASSIGN_OR_RETURN(std::string provider, text("provider"));
  QUORVEL_ASSIGN_OR_RETURN(std::string account, text("account_id"));
  QUORVEL_ASSIGN_OR_RETURN(std::string chat, text("chat_id"));
  QUORVEL_ASSIGN_OR_RETURN(std::string group, text("provider_group_id"));
  QUORVEL_ASSIGN_OR_RETURN(std::string state, text("state"));
  const Value* reason_value = Field(buffer, "seal_reason");
  if (reason_value != nullptr && !reason_value->is_null() && !reason_value->is_string()) {
    return ErrState;
  }
  QUORVEL_ASSIGN_OR_RETURN(std::string degradation, text("degradation_reason"));
  const Value* members = Field(buffer, "members");
  if (provider != "telegram" || account != account_ || id.empty() || group.empty() ||
      members == nullptr || !members->is_array() || members->items.empty() ||
      members->items.size() > 10) {
    return ErrState;
  }
  struct Member {
    std::string payload;
    telegram::TextMessage message;
  };
  std::vector<Member> list;
  for (const Value& m : members->items) {
    if (!m.is_object()) return ErrState;
    QUORVEL_ASSIGN_OR_RETURN(std::string member_id, Text(m, "provider_member_id"));
    const Value* payload = Field(m, "payload");
    if (payload == nullptr || !payload->is_object()) return ErrState;
    std::string raw = json::Encode(*payload);
    auto message = telegram::DecodeTextMessage(raw);
    if (!message.ok()) return ErrState;
    QUORVEL_ASSIGN_OR_RETURN(std::string member_group, Text(*payload, "media_group_id"));
    if (member_group != group || member_id != std::to_string(message->MessageID) ||
        ChatKey(message->Chat.ID, message->MessageThreadID) != chat) {
      return ErrState;
    }
    list.push_back({std::move(raw), std::move(*message)});
  }
  if (late) {
    list.erase(list.begin(), list.end() - 1);
  } else {
    std::stable_sort(list.begin(), list.end(), [](const Member& a, const Member& b) {
      return a.message.MessageID < b.message.MessageID;
    });
  }

  base::Time observed = now();
  Value album;
  MessageEnvelope envelope;
  Value parts = Value::Array();
  Value mentions = Value::Array();
  Value ids = Value::Array();
  std::vector<MediaAttachment> media;
  Value first_extensions;
  for (size_t i = 0; i < list.size(); ++i) {
    QUORVEL_ASSIGN_OR_RETURN(Normalized n,
                             NormalizeMessage(account_, list[i].payload, bot, observed, "visible"));
    auto event = json::Parse(n.Event, 1024);
    if (!event.ok() || !event->is_object()) return ErrState;
    if (i == 0) {
      album = *event;
      envelope = n.Envelope;
      if (const Value* ext = event->Find("provider_extensions")) first_extensions = *ext;
    }
    if (const Value* p = event->Find("content_parts"); p && p->is_array()) {
      for (const Value& part : p->items) parts.items.push_back(part);
    }
    if (n.Envelope.Media) media.push_back(*n.Envelope.Media);
    if (const Value* m = event->Find("mentions"); m && m->is_array()) {
      for (const Value& who : m->items) {
        bool seen = std::any_of(mentions.items.begin(), mentions.items.end(),
                                [&](const Value& v) { return v.text == who.text; });
        if (!seen) mentions.items.push_back(who);
      }
    }
    ids.items.push_back(Int(list[i].message.MessageID));
    envelope.MentionedKelm = envelope.MentionedKelm || n.Envelope.MentionedKelm;
    envelope.ReplyToKelm = envelope.ReplyToKelm || n.Envelope.ReplyToKelm;
    if (n.Envelope.Timestamp < envelope.Timestamp) envelope.Timestamp = n.Envelope.Timestamp;
  }
  if (!late && media.empty()) return ErrState;

  Value extensions;
  if (late) {
    extensions = first_extensions.is_object() ? first_extensions : Value::Object();
    extensions.members.emplace_back(
        "late_media_group_member",
        Value::Object({{"buffer_id", Str(id)}, {"provider_group_id", Str(group)}}));
    parts.items.push_back(Value::Object(
        {{"kind", Str("unknown_native")},
         {"provider_type", Str("telegram_media_group_late_member")},
         {"description", Str("This provider member arrived after its media group was delivered "
                             "and is shown separately.")}}));
  } else {
    extensions = Value::Object({{"media_group_member_ids", std::move(ids)}});
    std::string chat_id = std::to_string(list[0].message.Chat.ID);
    envelope.TransportID = chat_id + ":album:" + base::Sha256Hex(group).substr(0, 20);
    MediaAttachment first = media[0];
    first.Related.assign(media.begin() + 1, media.end());
    envelope.Media = std::move(first);
    if (state == "expired") {
      parts.items.push_back(Value::Object(
          {{"kind", Str("unknown_native")},
           {"provider_type", Str("telegram_media_group_degraded")},
           {"description",
            Str(!degradation.empty()
                    ? degradation
                    : "Media group reached its hard deadline; provider members may be missing.")}}));
      extensions.members.emplace_back(
          "media_group_degraded",
          Value::Object({{"buffer_id", Str(id)},
                         {"seal_reason", reason_value && reason_value->is_string()
                                             ? Str(reason_value->text)
                                             : Value()}}));
    }
  }
  QUORVEL_ASSIGN_OR_RETURN(std::string event_id,
                           StableEventID(account_, envelope.ChatID, envelope.TransportID));
  bool command_only = false;
  if (const Value* activation = album.Find("activation")) {
    if (const Value* c = activation->Find("command_only")) command_only = c->boolean;
  }
  for (auto& [key, value] : album.members) {
    if (key == "event_id") value = Str(event_id);
    if (key == "provider_message_id") value = Str(envelope.TransportID);
    if (key == "provider_timestamp") value = Str(envelope.Timestamp);
    if (key == "content_parts") value = parts;
    if (key == "mentions") value = mentions;
    if (key == "provider_extensions") value = extensions;
    if (key == "activation") {
      for (auto& [k, v] : value.members) {
        if (k == "mentioned_agent") v = Value::Bool(envelope.MentionedKelm);
        if (k == "activated") {
          v = Value::Bool(envelope.MentionedKelm || envelope.ReplyToKelm || command_only);
        }
      }
    }
  }
  return Normalized{json::Encode(album), std::move(envelope)};
}

}  // namespace quorvel::telegramaccount
