#include "testing/fake_bot_api.h"

#include <algorithm>
#include <charconv>

#include "base/json_reader.h"
#include "base/json_value.h"
#include "base/json_writer.h"

namespace quorvel::testing {

namespace {

namespace json = base::json;

const char kUnauthorized[] = R"({"ok":false,"error_code":401,"description":"Unauthorized"})";
const char kNotFound[] = R"({"ok":false,"error_code":404,"description":"Not Found"})";
const char kBadRequest[] = R"({"ok":false,"error_code":400,"description":"Bad Request"})";

bool AnswersMessage(const std::string& method) {
  static const char* const kMethods[] = {
      "sendMessage", "sendPoll",  "editMessageText", "sendPhoto",     "sendAudio",
      "sendDocument", "sendVoice", "sendVideo",       "sendAnimation", "sendSticker"};
  return std::find(std::begin(kMethods), std::end(kMethods), method) != std::end(kMethods);
}

bool AnswersTrue(const std::string& method) {
  static const char* const kMethods[] = {"deleteMessage", "setMessageReaction", "setMyCommands",
                                         "deleteWebhook", "sendChatAction",
                                         "answerCallbackQuery"};
  return std::find(std::begin(kMethods), std::end(kMethods), method) != std::end(kMethods);
}

// The members of a JSON object body, in order, with their raw values.
std::vector<BotAPIField> JSONFields(std::string_view body) {
  std::vector<BotAPIField> out;
  json::Reader r(body);
  if (r.Next() != json::Token::kBeginObject) return out;
  for (json::Token t = r.Next(); t == json::Token::kKey; t = r.Next()) {
    std::string name = json::Unescape(r.text());
    std::string_view raw;
    if (!r.SkipValue(r.Next(), &raw)) return out;
    out.push_back(BotAPIField{name, std::string(raw), std::nullopt, std::nullopt});
  }
  return out;
}

std::optional<std::string> Param(std::string_view header, std::string_view name) {
  std::string key = "; " + std::string(name) + "=\"";
  size_t at = header.find(key);
  if (at == std::string_view::npos) return std::nullopt;
  size_t start = at + key.size();
  size_t end = header.find('"', start);
  if (end == std::string_view::npos) return std::nullopt;
  return std::string(header.substr(start, end - start));
}

// The parts of a multipart form, in order.
std::vector<BotAPIField> FormFields(std::string_view content_type, std::string_view body) {
  std::vector<BotAPIField> out;
  size_t b = content_type.find("boundary=");
  if (b == std::string_view::npos) return out;
  std::string boundary = "--" + std::string(content_type.substr(b + 9));
  size_t pos = body.find(boundary);
  while (pos != std::string_view::npos) {
    pos += boundary.size();
    if (body.substr(pos, 2) == "--") break;  // the closing boundary
    pos += 2;                                // CRLF after the boundary
    size_t head_end = body.find("\r\n\r\n", pos);
    if (head_end == std::string_view::npos) break;
    std::string_view head = body.substr(pos, head_end - pos);
    size_t next = body.find("\r\n" + boundary, head_end + 4);
    if (next == std::string_view::npos) break;
    BotAPIField field;
    field.value = std::string(body.substr(head_end + 4, next - head_end - 4));
    size_t line = 0;
    while (line <= head.size()) {
      size_t end = head.find("\r\n", line);
      if (end == std::string_view::npos) end = head.size();
      std::string_view h = head.substr(line, end - line);
      if (h.rfind("Content-Disposition: ", 0) == 0) {
        field.name = Param(h, "name").value_or("");
        field.filename = Param(h, "filename");
      } else if (h.rfind("Content-Type: ", 0) == 0) {
        field.content_type = std::string(h.substr(14));
      }
      line = end + 2;
    }
    out.push_back(std::move(field));
    pos = next + 2;
  }
  return out;
}

const BotAPIField* FindField(const BotAPICall& call, std::string_view name) {
  for (const auto& f : call.fields) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

std::optional<int64_t> Integer(std::string_view text) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

// Undoes the %XX escapes of a URL path.
std::string PercentDecoded(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    int hi, lo;
    auto hex = [](char c) {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    if (s[i] == '%' && i + 2 < s.size() && (hi = hex(s[i + 1])) >= 0 &&
        (lo = hex(s[i + 2])) >= 0) {
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

HTTPReply OK(std::string_view result) {
  return HTTPReply{200, R"({"ok":true,"result":)" + std::string(result) + "}"};
}

}  // namespace

FakeBotAPI::FakeBotAPI() {
  server_ = std::make_unique<HTTPServer>([this](const HTTPRequest& r) { return Handle(r); },
                                         HTTPServerOptions{});
}

FakeBotAPI::~FakeBotAPI() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  server_.reset();
}

void FakeBotAPI::AddBot(const std::string& token, std::string user) {
  std::lock_guard<std::mutex> lock(mu_);
  bots_[token] = std::move(user);
}

void FakeBotAPI::EnqueueUpdate(std::string raw, std::optional<int64_t> id) {
  Update u;
  auto v = json::Parse(raw);
  if (v.ok() && v->is_object()) {
    for (const auto& [k, member] : v->members) {
      if (k == "update_id") {
        if (!id && member.kind == json::Value::Kind::kNumber) id = Integer(member.text);
      } else {
        u.kinds.push_back(k);
      }
    }
  }
  u.id = id;
  u.raw = std::move(raw);
  {
    std::lock_guard<std::mutex> lock(mu_);
    updates_.push_back(std::move(u));
  }
  cv_.notify_all();
}

void FakeBotAPI::SetPollCap(std::chrono::milliseconds cap) {
  std::lock_guard<std::mutex> lock(mu_);
  poll_cap_ = cap;
}

void FakeBotAPI::SetResult(const std::string& method, std::string raw_result) {
  std::lock_guard<std::mutex> lock(mu_);
  results_[method] = std::move(raw_result);
}

void FakeBotAPI::AddFile(const std::string& path, std::string bytes) {
  std::lock_guard<std::mutex> lock(mu_);
  files_[path] = std::move(bytes);
}

void FakeBotAPI::InjectFault(const std::string& method, int count, BotAPIFault fault) {
  std::lock_guard<std::mutex> lock(mu_);
  faults_[method].emplace_back(count, std::move(fault));
}

void FakeBotAPI::ReleaseHeld() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    ++released_;
  }
  cv_.notify_all();
}

void FakeBotAPI::SetRecorder(std::function<void(const BotAPICall&)> recorder) {
  std::lock_guard<std::mutex> lock(mu_);
  recorder_ = std::move(recorder);
}

std::vector<BotAPICall> FakeBotAPI::Calls() const {
  std::lock_guard<std::mutex> lock(mu_);
  return calls_;
}

base::Result<std::vector<BotAPICall>> FakeBotAPI::WaitCalls(const base::Context& ctx,
                                                            size_t n) const {
  std::unique_lock<std::mutex> lock(mu_);
  QUORVEL_RETURN_IF_ERROR(base::WaitUntil(ctx, lock, cv_, [&] { return calls_.size() >= n; }));
  return calls_;
}

void FakeBotAPI::MarkAnswered(uint64_t arrival) {
  std::lock_guard<std::mutex> lock(mu_);
  calls_[arrival - 1].answered = true;
}

HTTPReply FakeBotAPI::Handle(const HTTPRequest& request) {
  BotAPICall call;
  call.connection = request.connection;
  call.sequence = request.sequence;
  call.content_type = request.Header("Content-Type").value_or("");
  call.body = request.body;
  std::string_view target = request.target;
  bool download = request.method == "GET" && target.rfind("/file/bot", 0) == 0;
  std::string_view rest = target.substr(download ? 9 : 4);
  size_t slash = rest.find('/');
  if ((!download && (request.method != "POST" || target.rfind("/bot", 0) != 0)) ||
      slash == std::string_view::npos) {
    return HTTPReply{404, kNotFound};
  }
  call.token = PercentDecoded(rest.substr(0, slash));
  if (download) {
    call.method = kBotAPIDownload;
    call.path = PercentDecoded(rest.substr(slash + 1));
  } else {
    call.method = PercentDecoded(rest.substr(slash + 1));
    call.fields = call.content_type.rfind("multipart/form-data", 0) == 0
                      ? FormFields(call.content_type, request.body)
                      : JSONFields(request.body);
  }

  std::unique_lock<std::mutex> lock(mu_);
  call.arrival = calls_.size() + 1;
  call.at = std::chrono::system_clock::now();
  calls_.push_back(call);
  if (recorder_) recorder_(call);
  cv_.notify_all();
  std::optional<BotAPIFault> fault;
  if (auto it = faults_.find(call.method); it != faults_.end() && !it->second.empty()) {
    auto& [left, f] = it->second.front();
    fault = f;
    if (--left <= 0) it->second.pop_front();
  }
  HTTPReply reply;
  if (fault && fault->kind == BotAPIFault::Kind::kReadAndClose) {
    reply.drop = true;
  } else if (fault && fault->kind == BotAPIFault::Kind::kDropSecond && call.sequence > 1) {
    reply.drop = true;
  } else if (fault && fault->kind == BotAPIFault::Kind::kReply) {
    reply = HTTPReply{fault->status, fault->body};
    reply.headers = fault->headers;
  } else {
    if (fault && fault->kind == BotAPIFault::Kind::kHold) {
      uint64_t seen = released_;
      cv_.wait(lock, [&] { return stopping_ || released_ != seen; });
      if (stopping_) reply.drop = true;
    }
    if (!reply.drop) reply = Answer(lock, call);
  }
  lock.unlock();
  if (!reply.drop) MarkAnswered(call.arrival);
  return reply;
}

HTTPReply FakeBotAPI::Answer(std::unique_lock<std::mutex>& lock, const BotAPICall& call) {
  auto bot = bots_.find(call.token);
  if (bot == bots_.end()) return HTTPReply{401, kUnauthorized};
  if (call.method == kBotAPIDownload) {
    auto f = files_.find(call.path);
    if (f == files_.end()) return HTTPReply{404, kNotFound};
    return HTTPReply{200, f->second, "application/octet-stream"};
  }
  if (auto r = results_.find(call.method); r != results_.end()) return OK(r->second);
  if (call.method == "getMe") return OK(bot->second);
  if (call.method == "getUpdates") return Updates(lock, call);
  if (AnswersTrue(call.method)) return OK("true");
  if (!AnswersMessage(call.method)) {
    return call.method == "getChatMember" || call.method == "getFile"
               ? HTTPReply{400, kBadRequest}
               : HTTPReply{404, kNotFound};
  }
  int64_t chat = 0;
  if (const auto* f = FindField(call, "chat_id")) {
    auto v = json::Parse(f->value);
    chat = Integer(v.ok() && v->is_string() ? v->text : f->value).value_or(0);
  }
  json::Writer w;
  w.BeginObject().Key("message_id").Int(++next_message_);
  w.Key("from").Raw(bot->second);
  w.Key("chat").BeginObject().Key("id").Int(chat).Key("type");
  w.String(chat < 0 ? "supergroup" : "private").EndObject();
  w.Key("date").Int(1700000000 + static_cast<int64_t>(call.arrival));
  if (const auto* text = FindField(call, "text")) w.Key("text").Raw(text->value);
  w.EndObject();
  return OK(w.str());
}

HTTPReply FakeBotAPI::Updates(std::unique_lock<std::mutex>& lock, const BotAPICall& call) {
  std::optional<int64_t> offset;
  size_t limit = 100;
  int64_t timeout = 0;
  std::vector<std::string> allowed;
  for (const auto& f : call.fields) {
    auto v = json::Parse(f.value);
    if (!v.ok()) continue;
    if (f.name == "offset" && v->kind == json::Value::Kind::kNumber) offset = Integer(v->text);
    if (f.name == "limit" && v->kind == json::Value::Kind::kNumber) {
      limit = static_cast<size_t>(std::clamp<int64_t>(Integer(v->text).value_or(100), 1, 100));
    }
    if (f.name == "timeout" && v->kind == json::Value::Kind::kNumber) {
      timeout = Integer(v->text).value_or(0);
    }
    if (f.name == "allowed_updates" && v->is_array()) {
      for (const auto& item : v->items) allowed.push_back(item.text);
    }
  }
  if (offset) {
    std::erase_if(updates_, [&](const Update& u) { return u.id && *u.id < *offset; });
  }
  auto wanted = [&](const Update& u) {
    if (allowed.empty() || u.kinds.empty()) return true;
    for (const auto& k : u.kinds) {
      if (std::find(allowed.begin(), allowed.end(), k) != allowed.end()) return true;
    }
    return false;
  };
  auto until = std::chrono::steady_clock::now() +
               std::min<std::chrono::milliseconds>(std::chrono::seconds(std::max<int64_t>(timeout, 0)),
                                                   poll_cap_);
  const uint64_t seen = released_;
  cv_.wait_until(lock, until, [&] {
    return stopping_ || released_ != seen ||
           std::any_of(updates_.begin(), updates_.end(), wanted);
  });
  std::string result = "[";
  size_t n = 0;
  for (const auto& u : updates_) {
    if (n == limit) break;
    if (!wanted(u)) continue;
    if (n++ > 0) result += ",";
    result += u.raw;
  }
  result += "]";
  return OK(result);
}

}  // namespace quorvel::testing
