// Role names, the health URL and the probe of the control service.
#include <cctype>
#include <charconv>

#include "base/json_value.h"
#include "httpclient/client.h"
#include "supervisor/errors.h"
#include "supervisor/run.h"

namespace quorvel::supervisor {

namespace {

constexpr std::string_view kReasoningRole = "reasoning-worker:";
constexpr std::string_view kAgentRole = "reasoning-worker:agent:";

bool ValidWorkerName(std::string_view name) {
  if (name.empty() || name.size() > 256) return false;
  for (char c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') return false;
  }
  return true;
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// A member looked up as a lenient decoder does: an exact name first, else any name equal
// without regard to case.
const base::json::Value* FindFold(const base::json::Value& obj, std::string_view key) {
  if (const auto* v = obj.Find(key)) return v;
  for (const auto& [k, v] : obj.members) {
    if (EqualFold(k, key)) return &v;
  }
  return nullptr;
}

}  // namespace

base::Result<std::string> workerForRole(const std::string& role) {
  if (role == "image-worker") return role;
  if (role.starts_with(kAgentRole)) {
    std::string agent = role.substr(kAgentRole.size());
    std::string worker = "reasoning-agent-" + agent;
    if (agent.empty() || !ValidWorkerName(worker)) return ErrProtocol;
    return worker;
  }
  if (role.starts_with(kReasoningRole)) {
    std::string_view n = std::string_view(role).substr(kReasoningRole.size());
    uint8_t v = 0;
    auto [end, ec] = std::from_chars(n.data(), n.data() + n.size(), v);
    if (n.empty() || ec != std::errc() || end != n.data() + n.size() || std::to_string(v) != n ||
        v > 15) {
      return ErrProtocol;
    }
    return "reasoning-" + std::string(n);
  }
  return ErrProtocol;
}

std::string roleForWorker(const std::string& worker) {
  if (worker.starts_with("reasoning-agent-")) {
    return std::string(kAgentRole) + worker.substr(std::string_view("reasoning-agent-").size());
  }
  if (worker.starts_with("reasoning-")) {
    return std::string(kReasoningRole) + worker.substr(std::string_view("reasoning-").size());
  }
  return worker;
}

base::Result<std::string> HealthURL(std::string_view producer_json) {
  auto doc = base::json::Parse(producer_json);
  if (!doc.ok() || !doc->is_object()) return ErrInstance;
  const base::json::Value* listen = FindFold(*doc, "listen");
  if (listen == nullptr || !listen->is_string()) return ErrInstance;
  const std::string& l = listen->text;
  for (char c : l) {
    if (c == '/' || c == '?' || c == '#' || c == '@' || c == '\\' ||
        static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) {
      return ErrInstance;
    }
  }
  std::string host;
  std::string_view port;
  if (!l.empty() && l.front() == '[') {
    size_t close = l.find(']');
    if (close == std::string::npos) return ErrInstance;
    host = l.substr(1, close - 1);
    std::string_view rest = std::string_view(l).substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return ErrInstance;
      port = rest.substr(1);
    }
  } else {
    size_t colon = l.rfind(':');
    host = l.substr(0, colon);
    if (colon != std::string::npos) port = std::string_view(l).substr(colon + 1);
    if (host.find(':') != std::string::npos) return ErrInstance;
  }
  for (char c : port) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return ErrInstance;
  }
  if (host.empty()) return ErrInstance;
  return "http://" + l + "/healthz";
}

base::Status runtime::probe(const base::Context& ctx) {
  httpclient::Request req;
  req.url = healthURL;
  req.timeout = std::chrono::seconds(2);
  req.body_limit = 1 << 20;
  auto resp = httpclient::Do(ctx, req);
  if (!resp.ok()) {
    if (resp.Is(httpclient::ErrBodyLimit)) return ErrInstance;
    return resp.status();
  }
  if (resp->status < 200 || resp->status > 299) return ErrInstance;
  auto body = base::json::Parse(resp->body);
  if (!body.ok() || !body->is_object()) return ErrInstance;
  const base::json::Value* ok = FindFold(*body, "ok");
  if (ok == nullptr || ok->kind != base::json::Value::Kind::kBool || !ok->boolean) {
    return ErrInstance;
  }
  return base::Status();
}

}  // namespace quorvel::supervisor
