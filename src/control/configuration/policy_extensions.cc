// Public events, the extension and MCP rule sets, and the duration and size readers.
#include <arpa/inet.h>

#include <algorithm>
#include <cctype>

#include "base/uuid.h"
#include "control/configuration/compose.h"
#include "control/configuration/errors.h"
#include "control/configuration/internal/policy_contract.h"
#include "control/configuration/internal/value_access.h"
#include "control/configuration/policy.h"
#include "control/configuration/reasoning.h"
#include "control/configuration/types.h"

namespace quorvel::configuration {

namespace {

using internal::Get;
using internal::List;
using internal::Obj;
using internal::Text;

uint64_t Num(const Value& obj, std::string_view key) {
  const Value* v = Get(obj, key);
  return v != nullptr ? policyNumber(*v) : 0;
}

bool ExtensionID(std::string_view t) {
  return !t.empty() && std::all_of(t.begin(), t.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '_';
  });
}

bool Digest(std::string_view t) {
  return t.size() == 64 && std::all_of(t.begin(), t.end(), [](char c) {
           return std::isxdigit(static_cast<unsigned char>(c)) != 0;
         });
}

bool Integer(std::string_view t) {
  std::string_view digits = t;
  if (!digits.empty() && digits[0] == '-') {
    digits.remove_prefix(1);
    if (digits.empty() || digits.size() > 19) return false;
    if (digits.find_first_not_of("0123456789") != std::string_view::npos) return false;
    if (digits.size() == 19 && digits > std::string_view("9223372036854775808")) return false;
    return true;
  }
  return ParseUint64(digits).has_value();
}

const internal::PolicyEvent* FindEvent(const internal::PolicyContract& c, std::string_view name,
                                       uint64_t version) {
  auto it = c.events.find(std::string(name) + "@" + std::to_string(version));
  return it == c.events.end() ? nullptr : &it->second;
}

}  // namespace

bool policyUUID(std::string_view t) { return base::CanonicalUUID(t).has_value(); }

bool policyRelativePath(std::string_view p) {
  if (!p.empty() && p[0] == '/') return false;
  size_t start = 0;
  for (;;) {
    size_t slash = p.find('/', start);
    if (p.substr(start, slash == std::string_view::npos ? std::string_view::npos
                                                         : slash - start) == "..") {
      return false;
    }
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

bool policyEventField(std::string_view kind, const Value& v) {
  if (kind == "string") return v.is_string();
  if (kind == "uuid") return v.is_string() && policyUUID(v.text());
  if (kind == "boolean") return v.is_bool();
  if (kind == "number") return v.is_number();
  if (kind == "integer") return v.is_number() && Integer(v.text());
  return false;
}

base::Status ValidatePublicEvent(std::string_view name, uint16_t version,
                                 std::string_view payload) {
  base::Status load;
  const internal::PolicyContract* c = internal::PolicyRegistry(&load);
  QUORVEL_RETURN_IF_ERROR(load);
  const internal::PolicyEvent* ev = FindEvent(*c, name, version);
  if (ev == nullptr) return ErrConfigurationPolicy;
  auto doc = DecodeFirstJSONValue(payload);
  if (!doc.ok() || !doc->is_map()) return ErrConfigurationPolicy;
  for (const auto& [field, kind] : ev->fields) {
    const Value* cur = &*doc;
    bool absent = false;
    size_t start = 0;
    for (;;) {
      size_t dot = field.find('.', start);
      std::string step = field.substr(start, dot == std::string::npos ? std::string::npos
                                                                       : dot - start);
      if (!cur->is_map() || cur->Find(step) == nullptr) {
        absent = true;
        break;
      }
      cur = cur->Find(step);
      if (dot == std::string::npos) break;
      start = dot + 1;
    }
    if (!absent && !policyEventField(kind, *cur)) return ErrConfigurationPolicy;
  }
  return base::Status();
}

base::Status validateConfigurationExtensionValue(const base::Context& ctx, const Value& c) {
  base::Status load;
  const internal::PolicyContract* contract = internal::PolicyRegistry(&load);
  QUORVEL_RETURN_IF_ERROR(load);
  using internal::PolicyRefusal;
  for (const Member& h : Obj(Obj(c, "extensions"), "hooks").map()) {
    QUORVEL_RETURN_IF_ERROR(ctx.Err());
    const std::vector<std::string> at = {"extensions", "hooks", h.key};
    auto refuse = [&](const char* key, const char* problem) {
      std::vector<std::string> path = at;
      if (key != nullptr) path.push_back(key);
      return PolicyRefusal(std::move(path), problem);
    };
    if (!ExtensionID(h.key)) return refuse(nullptr, "is not a valid hook identifier");
    std::string module = Text(h.value, "module");
    if (!policyRelativePath(module) || module.size() < 5 ||
        module.substr(module.size() - 5) != ".wasm" || !Get(h.value, "module") ||
        !Get(h.value, "module")->is_string()) {
      return refuse("module", "is not a relative path to a .wasm file");
    }
    if (!Digest(Text(h.value, "sha256"))) return refuse("sha256", "is not a SHA-256 digest");
    uint64_t fuel = Num(h.value, "fuel");
    if (fuel < 10000 || fuel > 1000000000) return refuse("fuel", "is outside its allowed range");
    for (const Value& e : List(h.value, "events").list()) {
      if (!e.is_string() || FindEvent(*contract, e.text(), 1) == nullptr) {
        return refuse("events", "names an event that does not exist");
      }
    }
  }
  const Value& agents = Obj(c, "agents");
  const Value& routes = Obj(Obj(c, "routing"), "routes");
  for (const Member& a : Obj(c, "automations").map()) {
    QUORVEL_RETURN_IF_ERROR(ctx.Err());
    const std::vector<std::string> at = {"automations", a.key};
    auto refuse = [&](std::initializer_list<const char*> key, const char* problem) {
      std::vector<std::string> path = at;
      path.insert(path.end(), key.begin(), key.end());
      return PolicyRefusal(std::move(path), problem);
    };
    if (!sourceIdentifier(a.key)) return refuse({}, "is not a valid identifier");
    const Value& when = Obj(a.value, "when");
    const internal::PolicyEvent* ev =
        FindEvent(*contract, Text(when, "event"), Num(when, "version"));
    if (ev == nullptr || !ev->eligible) {
      return refuse({"when", "event"}, "is not an event automations can follow");
    }
    for (const Member& f : Obj(when, "filters").map()) {
      auto kind = ev->fields.find(f.key);
      if (kind == ev->fields.end() || !policyEventField(kind->second, f.value)) {
        std::vector<std::string> path = at;
        path.insert(path.end(), {"when", "filters", f.key});
        return PolicyRefusal(std::move(path),
                             "is not a filterable field of the event or has the wrong kind");
      }
    }
    const Value& run = Obj(a.value, "run");
    const Value* prompt = Get(run, "prompt");
    if (prompt == nullptr || !prompt->is_string() ||
        internal::PolicyTrim(prompt->text()).empty() || prompt->text().size() > 65536) {
      return refuse({"run", "prompt"}, "is blank or longer than 65536 bytes");
    }
    if (Get(agents, Text(run, "agent")) == nullptr) {
      return refuse({"run", "agent"}, "names no agent");
    }
    if (const Value* d = Get(a.value, "delivery"); d != nullptr && d->is_map()) {
      if (Get(routes, Text(*d, "route")) == nullptr) {
        return refuse({"delivery", "route"}, "names no route");
      }
    }
    const Value& limits = Obj(a.value, "limits");
    uint64_t per_hour = Num(limits, "max_runs_per_hour");
    if (Num(limits, "cooldown") < 1) return refuse({"limits", "cooldown"}, "is zero");
    if (per_hour < 1 || per_hour > 1000) {
      return refuse({"limits", "max_runs_per_hour"}, "is outside its allowed range");
    }
  }
  for (const Member& a : Obj(c, "addons").map()) {
    QUORVEL_RETURN_IF_ERROR(ctx.Err());
    std::string package = Text(a.value, "package");
    if (!sourceIdentifier(a.key)) {
      return PolicyRefusal({"addons", a.key}, "is not a valid identifier");
    }
    if (!sourceIdentifier(package) || package == "kelm" || package == "quorvel") {
      return PolicyRefusal({"addons", a.key, "package"},
                           "is not a valid identifier of a package that can be installed");
    }
    if (!sourceIdentifier(Text(a.value, "addon"))) {
      return PolicyRefusal({"addons", a.key, "addon"}, "is not a valid identifier");
    }
    for (const Value& ag : List(a.value, "agents").list()) {
      if (!ag.is_string() || Get(agents, ag.text()) == nullptr) {
        return PolicyRefusal({"addons", a.key, "agents"}, "names an agent that does not exist");
      }
    }
  }
  return ctx.Err();
}

// ---- MCP ----

namespace {

// The host of a URL as the URL Standard's host parser gives it for a special scheme:
// percent-decoded, lower-cased, IPv4 numbers in their dotted form, IPv6 in brackets and
// compressed. Empty for a host that does not parse.
std::string ParseHost(std::string_view raw) {
  if (raw.empty()) return "";
  if (raw.front() == '[') {
    if (raw.back() != ']') return "";
    unsigned char addr[16];
    if (::inet_pton(AF_INET6, std::string(raw.substr(1, raw.size() - 2)).c_str(), addr) != 1) {
      return "";
    }
    char text[INET6_ADDRSTRLEN];
    ::inet_ntop(AF_INET6, addr, text, sizeof text);
    return "[" + std::string(text) + "]";
  }
  std::string host;
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '%' && i + 2 < raw.size() && std::isxdigit(static_cast<unsigned char>(raw[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(raw[i + 2]))) {
      host.push_back(static_cast<char>(std::stoi(std::string(raw.substr(i + 1, 2)), nullptr, 16)));
      i += 2;
    } else {
      host.push_back(raw[i]);
    }
  }
  for (char& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  static const std::string kForbidden = std::string("\0\t\n\r #/:<>?@[\\]^|%", 19);
  if (host.empty() || host.find_first_of(kForbidden) != std::string::npos) return "";
  // An IPv4 address in any of the Standard's number forms.
  std::string_view h = host;
  if (!h.empty() && h.back() == '.') h.remove_suffix(1);
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t dot = h.find('.', start);
    parts.push_back(h.substr(start, dot == std::string_view::npos ? std::string_view::npos
                                                                   : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  auto number = [](std::string_view p, uint64_t* out) {
    int base = 10;
    if (p.size() >= 2 && p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
      base = 16;
      p.remove_prefix(2);
    } else if (p.size() >= 2 && p[0] == '0') {
      base = 8;
      p.remove_prefix(1);
    }
    if (p.empty()) {
      *out = 0;
      return true;
    }
    uint64_t v = 0;
    for (char c : p) {
      int d = std::isdigit(static_cast<unsigned char>(c)) ? c - '0'
              : std::isxdigit(static_cast<unsigned char>(c))
                  ? std::tolower(static_cast<unsigned char>(c)) - 'a' + 10
                  : 99;
      if (d >= base) return false;
      v = v * base + static_cast<uint64_t>(d);
      if (v > 0xFFFFFFFFULL * 256) return false;
    }
    *out = v;
    return true;
  };
  const std::string_view last = parts.back();
  bool last_numeric = !last.empty() && (std::isdigit(static_cast<unsigned char>(last[0])) != 0);
  if (!last_numeric || parts.size() > 4) return host;
  std::vector<uint64_t> nums;
  for (std::string_view p : parts) {
    uint64_t v;
    if (p.empty() || !number(p, &v)) return "";
    nums.push_back(v);
  }
  uint64_t ip = nums.back();
  if (ip >= (1ULL << (8 * (5 - nums.size())))) return "";
  for (size_t i = 0; i + 1 < nums.size(); ++i) {
    if (nums[i] > 255) return "";
    ip += nums[i] << (8 * (3 - i));
  }
  return std::to_string(ip >> 24) + "." + std::to_string((ip >> 16) & 255) + "." +
         std::to_string((ip >> 8) & 255) + "." + std::to_string(ip & 255);
}

}  // namespace

bool policyMCPURL(std::string_view url) {
  // Leading and trailing C0 controls and spaces are stripped; tabs and newlines removed.
  while (!url.empty() && static_cast<unsigned char>(url.front()) <= 0x20) url.remove_prefix(1);
  while (!url.empty() && static_cast<unsigned char>(url.back()) <= 0x20) url.remove_suffix(1);
  std::string u;
  for (char c : url) {
    if (c != '\t' && c != '\n' && c != '\r') u.push_back(c);
  }
  size_t colon = u.find(':');
  if (colon == std::string::npos || colon == 0 || !std::isalpha(static_cast<unsigned char>(u[0]))) {
    return false;
  }
  std::string scheme = u.substr(0, colon);
  for (char& c : scheme) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') {
      return false;
    }
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  if (scheme != "http" && scheme != "https") return false;
  std::string_view rest = std::string_view(u).substr(colon + 1);
  while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
  size_t end = rest.find_first_of("/\\?#");
  std::string_view authority = rest.substr(0, end);
  size_t at = authority.rfind('@');
  if (at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host = authority;
  std::string_view port;
  if (!authority.empty() && authority.front() == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return false;
    host = authority.substr(0, close + 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return false;
      port = after.substr(1);
    }
  } else if (size_t pc = authority.rfind(':'); pc != std::string_view::npos) {
    host = authority.substr(0, pc);
    port = authority.substr(pc + 1);
  }
  if (port.find_first_not_of("0123456789") != std::string_view::npos ||
      (!port.empty() && (port.size() > 5 || *ParseUint64(port) > 65535))) {
    return false;
  }
  std::string parsed = ParseHost(host);
  if (parsed.empty()) return false;
  if (scheme == "https") return true;
  return parsed == "127.0.0.1" || parsed == "localhost" || parsed == "[::1]";
}

base::Status validateConfigurationMCPValue(const base::Context& ctx, const Value& c) {
  for (const Member& s : Obj(Obj(c, "mcp"), "servers").map()) {
    QUORVEL_RETURN_IF_ERROR(ctx.Err());
    auto refuse = [&](const char* key, const char* problem) {
      std::vector<std::string> path = {"mcp", "servers", s.key};
      if (key != nullptr) path.push_back(key);
      return internal::PolicyRefusal(std::move(path), problem);
    };
    if (!ExtensionID(s.key)) return refuse(nullptr, "is not a valid server identifier");
    uint64_t timeout = Num(s.value, "timeout");
    if (timeout < 1 || timeout > 600) return refuse("timeout", "is outside its allowed range");
    if (Text(s.value, "transport") == "http") {
      if (!policyMCPURL(Text(s.value, "url"))) {
        return refuse("url", "is not an https URL or a loopback http URL");
      }
      if (const Value* b = Get(s.value, "bearer_token_env")) {
        if (!policyEnvironment(b->is_string() ? b->text() : "")) {
          return refuse("bearer_token_env", "is not a valid environment variable name");
        }
      }
      continue;
    }
    std::string command = Text(s.value, "command");
    if (command.empty() || command[0] != '/') return refuse("command", "is not an absolute path");
    if (!Digest(Text(s.value, "sha256"))) return refuse("sha256", "is not a SHA-256 digest");
    if (const Value* cwd = Get(s.value, "cwd")) {
      if (!cwd->is_string() || cwd->text().empty() || cwd->text()[0] != '/') {
        return refuse("cwd", "is not an absolute path");
      }
    }
    for (const Member& e : Obj(s.value, "env_from").map()) {
      if (!policyEnvironment(e.key) || !e.value.is_string() || !policyEnvironment(e.value.text())) {
        return refuse("env_from", "holds a name that is not a valid environment variable name");
      }
    }
  }
  return ctx.Err();
}

base::Status ValidateConfigurationMCPPolicy(const base::Context& ctx, std::string_view json) {
  QUORVEL_ASSIGN_OR_RETURN(Value config, reasoningConfiguration(ctx, json));
  return validateConfigurationMCPValue(ctx, config);
}

base::Result<uint64_t> DurationSeconds(std::string_view text) {
  QUORVEL_ASSIGN_OR_RETURN(Value v,
                           normalizeConfigurationCodec("human_duration", Value::String(std::string(text))));
  if (!v.is_string()) return ErrConfigurationType;
  return policyNumber(v);
}

base::Result<uint64_t> SizeBytes(std::string_view text) {
  QUORVEL_ASSIGN_OR_RETURN(Value v,
                           normalizeConfigurationCodec("human_bytes", Value::String(std::string(text))));
  if (!v.is_string()) return ErrConfigurationType;
  return policyNumber(v);
}

}  // namespace quorvel::configuration
