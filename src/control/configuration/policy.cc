// The built-in policy contract, the functions every rule set shares, and the resource,
// identity and capability rule sets.
#include "control/configuration/internal/value_access.h"
#include "control/configuration/policy.h"

#include <arpa/inet.h>

#include <algorithm>
#include <limits>
#include <map>
#include <set>

#include "control/configuration/compose.h"
#include "control/configuration/errors.h"
#include "control/configuration/internal/embedded.h"
#include "control/configuration/internal/policy_contract.h"
#include "control/configuration/types.h"

namespace quorvel::configuration {

namespace internal {

const PolicyContract* PolicyRegistry(base::Status* error) {
  struct Loaded {
    PolicyContract contract;
    base::Status error;
  };
  static const Loaded* loaded = [] {
    auto* l = new Loaded;
    auto doc = configurationRaw(PolicyContractDocument());
    bool ok = doc.ok() && doc->is_map();
    if (ok) {
      for (const Member& m : doc->map()) {
        const Value& v = m.value;
        if (m.key == "embedding_model" && v.is_string()) {
          l->contract.embedding_model = v.text();
        } else if (m.key == "limits" && v.is_map()) {
          for (const Member& x : v.map()) {
            auto n = ParseUint64(x.value.text());
            if (!x.value.is_number() || !n) ok = false;
            l->contract.limits[x.key] = n.value_or(0);
          }
        } else if (m.key == "timezones" && v.is_list()) {
          for (const Value& z : v.list()) {
            if (!z.is_string()) ok = false;
            l->contract.zones.insert(z.text());
          }
        } else if (m.key == "turn_rule_limits" && v.is_list()) {
          for (const Value& n : v.list()) {
            auto u = ParseUint64(n.text());
            if (!n.is_number() || !u) ok = false;
            l->contract.turn_limits.push_back(u.value_or(0));
          }
        } else if (m.key == "events" && v.is_list()) {
          for (const Value& e : v.list()) {
            PolicyEvent ev;
            const Value* name = e.is_map() ? e.Find("name") : nullptr;
            const Value* version = e.is_map() ? e.Find("version") : nullptr;
            const Value* eligible = e.is_map() ? e.Find("automation_eligible") : nullptr;
            const Value* fields = e.is_map() ? e.Find("filterable_fields") : nullptr;
            if (name == nullptr || !name->is_string() || version == nullptr ||
                !version->is_number() || eligible == nullptr || !eligible->is_bool() ||
                fields == nullptr || !fields->is_map()) {
              ok = false;
              continue;
            }
            ev.name = name->text();
            auto ver = ParseUint64(version->text());
            if (!ver || *ver > 65535) ok = false;
            ev.version = static_cast<uint16_t>(ver.value_or(0));
            ev.eligible = eligible->boolean();
            for (const Member& f : fields->map()) ev.fields[f.key] = f.value.text();
            l->contract.events[ev.name + "@" + std::to_string(ev.version)] = std::move(ev);
          }
        }
      }
    }
    const PolicyContract& c = l->contract;
    if (!ok || c.zones.size() < 500 || c.limits.size() != 5 || c.turn_limits.size() != 3 ||
        c.events.empty() || c.embedding_model.empty()) {
      l->error = ErrConfigurationPolicy;
    }
    return l;
  }();
  *error = loaded->error;
  return &loaded->contract;
}

base::Error PolicyRefusal(std::vector<std::string> path, std::string problem) {
  return KeyRefusal(ErrConfigurationPolicy, std::move(path), std::move(problem));
}

}  // namespace internal

using internal::PolicyRefusal;
using internal::PolicyRegistry;

base::Status loadConfigurationPolicyContract() {
  base::Status error;
  PolicyRegistry(&error);
  return error;
}

// ---- shared functions ----

uint64_t policyNumber(const Value& v) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  if (v.is_number()) {
    const std::string& t = v.text();
    if (t.empty() || t.find_first_not_of("0123456789") != std::string::npos) return 0;
    if (auto n = ParseUint64(t)) return *n;
    return kMax;
  }
  if (!v.is_string()) return 0;
  std::string_view t = v.text();
  static const std::pair<const char*, uint64_t> kSuffixes[] = {
      {"GiB", 1073741824}, {"MiB", 1048576}, {"KiB", 1024}, {"B", 1},
      {"d", 86400},        {"h", 3600},      {"m", 60},     {"s", 1}};
  for (auto [suffix, mult] : kSuffixes) {
    std::string_view s(suffix);
    if (t.size() <= s.size() || t.substr(t.size() - s.size()) != s) continue;
    auto n = ParseUint64(t.substr(0, t.size() - s.size()));
    if (!n || *n > kMax / mult) continue;
    return *n * mult;
  }
  return 0;
}

bool policyDomain(std::string_view d) {
  if (d.size() >= 2 && d.substr(0, 2) == "*.") d.remove_prefix(2);
  if (d.empty() || d.front() == '.' || d.back() == '.' || d.find('.') == std::string_view::npos) {
    return false;
  }
  return std::all_of(d.begin(), d.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '-' || c == '.';
  });
}

bool policyEnvironment(std::string_view t) {
  if (t.empty()) return false;
  for (size_t i = 0; i < t.size(); ++i) {
    char c = t[i];
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    if (!letter && (i == 0 || c < '0' || c > '9')) return false;
  }
  return true;
}

bool policyWhatsApp(std::string_view t) {
  if (t.size() >= 4 && t.substr(t.size() - 4) == "@lid") return true;
  if (t.size() < 8 || t.size() > 16 || t[0] != '+') return false;
  return t.substr(1).find_first_not_of("0123456789") == std::string_view::npos;
}

namespace {

using internal::Bool;
using internal::Get;
using internal::List;
using internal::Obj;
using internal::Text;

uint64_t Num(const Value& obj, std::string_view key) {
  const Value* v = Get(obj, key);
  return v != nullptr ? policyNumber(*v) : 0;
}

bool Between(const Value& obj, std::string_view key, uint64_t lo, uint64_t hi) {
  uint64_t n = Num(obj, key);
  return lo <= n && n <= hi;
}

constexpr const char* kRange = "is outside its allowed range";

// `key` of the section at `at` within lo..hi, else a refusal naming it.
base::Status InRange(const Value& section, std::vector<std::string> at, const char* key,
                     uint64_t lo, uint64_t hi) {
  if (Between(section, key, lo, hi)) return base::Status();
  at.push_back(key);
  return PolicyRefusal(std::move(at), kRange);
}

bool Has(const Value& list, std::string_view t) {
  if (!list.is_list()) return false;
  return std::any_of(list.list().begin(), list.list().end(),
                     [&](const Value& v) { return v.is_string() && v.text() == t; });
}

// Trims Unicode white space at both ends (ASCII, NEL, NBSP and the general spaces).
std::string_view TrimUnicode(std::string_view s) {
  auto space_at_front = [](std::string_view x) -> size_t {
    if (x.empty()) return 0;
    unsigned char c = static_cast<unsigned char>(x[0]);
    if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
    if (x.size() >= 2 && c == 0xC2 && (static_cast<unsigned char>(x[1]) == 0x85 ||
                                      static_cast<unsigned char>(x[1]) == 0xA0)) {
      return 2;
    }
    if (x.size() >= 3) {
      unsigned char d = static_cast<unsigned char>(x[1]), e = static_cast<unsigned char>(x[2]);
      if ((c == 0xE1 && d == 0x9A && e == 0x80) || (c == 0xE3 && d == 0x80 && e == 0x80) ||
          (c == 0xE2 && d == 0x80 && (e <= 0x8A || e == 0xA8 || e == 0xA9 || e == 0xAF)) ||
          (c == 0xE2 && d == 0x81 && e == 0x9F)) {
        return 3;
      }
    }
    return 0;
  };
  while (size_t n = space_at_front(s)) s.remove_prefix(n);
  for (;;) {
    bool trimmed = false;
    for (size_t n : {1, 2, 3}) {
      if (s.size() >= n && space_at_front(s.substr(s.size() - n)) == n) {
        s.remove_suffix(n);
        trimmed = true;
        break;
      }
    }
    if (!trimmed) break;
  }
  return s;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// R7: an IP address literal with a port; not port 0, no zone, not multicast.
bool ListenAddress(std::string_view t) {
  std::string_view host, port;
  if (!t.empty() && t[0] == '[') {
    size_t close = t.find(']');
    if (close == std::string_view::npos || close + 1 >= t.size() || t[close + 1] != ':') {
      return false;
    }
    host = t.substr(1, close - 1);
    port = t.substr(close + 2);
    if (host.find('%') != std::string_view::npos) return false;
    unsigned char addr[16];
    if (::inet_pton(AF_INET6, std::string(host).c_str(), addr) != 1) return false;
    if (addr[0] == 0xFF) return false;
  } else {
    size_t colon = t.rfind(':');
    if (colon == std::string_view::npos) return false;
    host = t.substr(0, colon);
    port = t.substr(colon + 1);
    unsigned char addr[4];
    if (::inet_pton(AF_INET, std::string(host).c_str(), addr) != 1) return false;
    if ((addr[0] & 0xF0) == 0xE0) return false;
  }
  if (port.empty() || port.size() > 5 ||
      port.find_first_not_of("0123456789") != std::string_view::npos) {
    return false;
  }
  uint64_t p = *ParseUint64(port);
  return p != 0 && p <= 65535;
}

bool ProfileText(std::string_view t) {
  if (t.empty() || t.size() > 128) return false;
  return std::all_of(t.begin(), t.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '-' || c == '_' || c == '.' || c == '@';
  });
}

bool PolicyControl(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7F) return true;
    if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) <= 0x9F) {
      return true;
    }
  }
  return false;
}

}  // namespace

// ---- resource rules ----

base::Status validateConfigurationResourceValue(const base::Context& ctx, const Value& c) {
  base::Status load;
  const internal::PolicyContract* contract = PolicyRegistry(&load);
  QUORVEL_RETURN_IF_ERROR(load);
  auto limit = [&](const char* k) { return contract->limits.at(k); };
  if (Num(c, "schema_version") != limit("schema_version") || !Get(c, "schema_version") ||
      !Get(c, "schema_version")->is_number()) {
    return PolicyRefusal({"schema_version"}, "is not the current schema");
  }
  const Value& sup = Obj(c, "supervision");
  for (const char* k :
       {"reasoning_workers", "concurrent_turns_per_worker", "concurrent_image_generations"}) {
    QUORVEL_RETURN_IF_ERROR(InRange(sup, {"supervision"}, k, 1, limit(k)));
  }
  uint64_t dedicated = 0;
  for (const Member& a : Obj(c, "agents").map()) {
    QUORVEL_RETURN_IF_ERROR(ctx.Err());
    if (Bool(Obj(a.value, "runtime"), "dedicated_reasoning_worker")) ++dedicated;
  }
  const uint64_t workers = Num(sup, "reasoning_workers");
  const uint64_t turns = Num(sup, "concurrent_turns_per_worker");
  if ((workers + dedicated) * turns > limit("total_reasoning_turns")) {
    return PolicyRefusal({"supervision"}, "allows more concurrent reasoning turns than " +
                                              std::to_string(limit("total_reasoning_turns")));
  }
  if (const Value* p = Get(Obj(c, "sentinel"), "profile")) {
    if (!p->is_string() || !ProfileText(p->text())) {
      return PolicyRefusal({"sentinel", "profile"}, "is not a valid profile name");
    }
  }
  if (!ListenAddress(Text(c, "listen"))) {
    return PolicyRefusal({"listen"}, "is not an IP address with a port");
  }
  const Value& idx = Obj(c, "semantic_index");
  if (Num(idx, "dimensions") != 768) return PolicyRefusal({"semantic_index", "dimensions"}, kRange);
  if (Text(idx, "model") != contract->embedding_model) {
    return PolicyRefusal({"semantic_index", "model"}, "is not the product's embedding model");
  }
  if (Num(idx, "chunk_words") < 1) return PolicyRefusal({"semantic_index", "chunk_words"}, kRange);
  if (Num(idx, "overlap_words") >= Num(idx, "chunk_words")) {
    return PolicyRefusal({"semantic_index", "overlap_words"}, "is not below chunk_words");
  }
  const Value& control = Obj(c, "control");
  QUORVEL_RETURN_IF_ERROR(InRange(control, {"control"}, "proposal_ttl", 30, 3600));
  QUORVEL_RETURN_IF_ERROR(InRange(control, {"control"}, "log_retention", 86400, 315360000));
  QUORVEL_RETURN_IF_ERROR(InRange(control, {"control"}, "log_segment_size", 1048576, 1073741824));
  QUORVEL_RETURN_IF_ERROR(InRange(control, {"control"}, "log_segments_per_role", 1, 100));
  const Value& ret = Obj(c, "retention");
  for (const char* k : {"social_originals", "social_transcript_artifacts", "effect_payloads"}) {
    QUORVEL_RETURN_IF_ERROR(InRange(ret, {"retention"}, k, 86400, 315360000));
  }
  if (Num(ret, "effect_tombstones") < Num(ret, "effect_payloads")) {
    return PolicyRefusal({"retention", "effect_tombstones"}, "is shorter than effect_payloads");
  }
  if (Num(ret, "effect_tombstones") > 315360000) {
    return PolicyRefusal({"retention", "effect_tombstones"}, kRange);
  }
  QUORVEL_RETURN_IF_ERROR(InRange(ret, {"retention"}, "terminal_jobs_per_agent", 100, 1000000));
  QUORVEL_RETURN_IF_ERROR(InRange(Obj(c, "stickers"), {"stickers"}, "candidate_ttl", 3600, 604800));
  const std::vector<std::string> at = {"semantic_index"};
  QUORVEL_RETURN_IF_ERROR(InRange(idx, at, "retired_retention", 3600, 31536000));
  QUORVEL_RETURN_IF_ERROR(InRange(idx, at, "failed_retention", 3600, 31536000));
  QUORVEL_RETURN_IF_ERROR(InRange(idx, at, "max_retired_generations", 0, 8));
  QUORVEL_RETURN_IF_ERROR(InRange(idx, at, "max_size_per_agent", 268435456, 68719476736ULL));
  if (Num(idx, "max_total_size") < Num(idx, "max_size_per_agent")) {
    return PolicyRefusal({"semantic_index", "max_total_size"}, "is below max_size_per_agent");
  }
  if (Num(idx, "minimum_free_space") < 536870912) {
    return PolicyRefusal({"semantic_index", "minimum_free_space"}, kRange);
  }
  QUORVEL_RETURN_IF_ERROR(InRange(idx, at, "maximum_wal_size", 16777216, 4294967296ULL));
  QUORVEL_RETURN_IF_ERROR(InRange(idx, at, "maximum_pending_items", 100, 1000000));
  QUORVEL_RETURN_IF_ERROR(InRange(idx, at, "maximum_pending_age", 60, 86400));
  const Value* tz = Get(Obj(c, "scheduler"), "default_timezone");
  if (tz == nullptr || !tz->is_string() || contract->zones.count(tz->text()) == 0) {
    return PolicyRefusal({"scheduler", "default_timezone"}, "is not a known time zone");
  }
  return ctx.Err();
}

// ---- identity rules ----

namespace {

// The owners: valid identifiers and names, each identity on a known account and held by
// one owner only. Adds every account an owner has an identity on to `bound`.
base::Status OwnerIdentities(const base::Context& ctx, const Value& owners, const Value& accounts,
                             std::set<std::string>* bound) {
  std::set<std::pair<std::string, std::string>> seen;
  for (const Member& o : owners.map()) {
    QUORVEL_RETURN_IF_ERROR(ctx.Err());
    if (!sourceIdentifier(o.key)) {
      return PolicyRefusal({"owners", o.key}, "is not a valid identifier");
    }
    if (TrimUnicode(Text(o.value, "display_name")).empty() ||
        !(Get(o.value, "display_name") && Get(o.value, "display_name")->is_string())) {
      return PolicyRefusal({"owners", o.key, "display_name"}, "is blank");
    }
    for (const Member& id : Obj(o.value, "identities").map()) {
      std::vector<std::string> at = {"owners", o.key, "identities", id.key};
      if (Get(accounts, id.key) == nullptr) return PolicyRefusal(at, "names no channel account");
      const Value* list = id.value.is_list() ? &id.value : nullptr;
      if (list == nullptr || list->list().empty()) return PolicyRefusal(at, "lists no identity");
      for (size_t i = 0; i < list->list().size(); ++i) {
        const Value& s = list->list()[i];
        at.push_back("[" + std::to_string(i) + "]");
        if (!s.is_string() || TrimUnicode(s.text()).empty()) return PolicyRefusal(at, "is blank");
        if (!seen.insert({id.key, s.text()}).second) {
          return PolicyRefusal(at, "is an identity another entry already holds");
        }
        at.pop_back();
      }
      bound->insert(id.key);
    }
  }
  return base::Status();
}

}  // namespace

base::Status validateConfigurationIdentityValue(const base::Context& ctx, const Value& c) {
  const Value& owners = Obj(c, "owners");
  const Value* primary = Get(c, "primary_owner_id");
  if (owners.map().empty()) return PolicyRefusal({"owners"}, "has no owner");
  if (primary == nullptr || !primary->is_string() || Get(owners, primary->text()) == nullptr) {
    return PolicyRefusal({"primary_owner_id"}, "names no owner");
  }
  const Value* primary_agent = Get(c, "primary_agent_id");
  if (primary_agent == nullptr || !primary_agent->is_string() ||
      Get(Obj(c, "agents"), primary_agent->text()) == nullptr) {
    return PolicyRefusal({"primary_agent_id"}, "names no agent");
  }
  const Value& accounts = Obj(c, "accounts");
  std::set<std::string> bound;
  QUORVEL_RETURN_IF_ERROR(OwnerIdentities(ctx, owners, accounts, &bound));
  std::set<std::string> lowered;
  for (const Member& a : Obj(c, "agents").map()) {
    if (!lowered.insert(Lower(a.key)).second) {
      return PolicyRefusal({"agents", a.key}, "differs from another agent only in letter case");
    }
  }
  for (const Member& a : accounts.map()) {
    QUORVEL_RETURN_IF_ERROR(ctx.Err());
    if (a.key == "local" || !sourceIdentifier(a.key)) {
      return PolicyRefusal({"accounts", a.key}, "is not a valid account identifier");
    }
    if (Bool(a.value, "enabled") && bound.count(a.key) == 0) {
      return PolicyRefusal({"accounts", a.key}, "is enabled but no owner has an identity on it");
    }
    if (Text(a.value, "channel") == "telegram" &&
        !policyEnvironment(Text(a.value, "telegram_token_env"))) {
      return PolicyRefusal({"accounts", a.key, "telegram_token_env"},
                           "is not a valid environment variable name");
    }
  }
  for (const Member& r : Obj(Obj(c, "routing"), "sender_roles").map()) {
    const Value* account = Get(accounts, r.key);
    if (account == nullptr) {
      return PolicyRefusal({"routing", "sender_roles", r.key}, "names no channel account");
    }
    const bool whatsapp = Text(*account, "channel") == "whatsapp";
    if (!r.value.is_map()) continue;
    for (const Member& s : r.value.map()) {
      if (s.value.is_string() && s.value.text() == "owner") {
        return PolicyRefusal({"routing", "sender_roles", r.key, s.key},
                             "gives the owner role, which only owners hold");
      }
      if (whatsapp && !policyWhatsApp(s.key)) {
        return PolicyRefusal({"routing", "sender_roles", r.key, s.key},
                             "is not a WhatsApp number or LID");
      }
    }
  }
  return ctx.Err();
}

// ---- capability rules ----

namespace {

// The home's workspace switches, quotas, execution limits and network settings.
base::Status WorkspaceRules(const Value& ws) {
  const bool files = Bool(ws, "filesystem_enabled");
  const bool downloads = Bool(ws, "downloads_enabled");
  const bool execution = Bool(ws, "execution_enabled");
  const bool net_exec = Bool(ws, "network_execution_enabled");
  const Value& net = Obj(ws, "network");
  const Value& quotas = Obj(ws, "quotas");
  const Value& exec = Obj(ws, "execution");
  if ((downloads && !files) || (execution && !files)) {
    return PolicyRefusal({"workspace", "filesystem_enabled"},
                         "is off while downloads or execution is on");
  }
  if (net_exec && (!execution || List(net, "allowed_domains").list().empty() ||
                   List(net, "allowed_ports").list().empty())) {
    return PolicyRefusal({"workspace", "network_execution_enabled"},
                         "is on without execution, allowed domains or allowed ports");
  }
  const std::vector<std::string> q = {"workspace", "quotas"};
  if (files) {
    QUORVEL_RETURN_IF_ERROR(InRange(quotas, q, "workspace_size", 1, 1099511627776ULL));
    QUORVEL_RETURN_IF_ERROR(InRange(quotas, q, "entries", 1, 1000000));
    QUORVEL_RETURN_IF_ERROR(InRange(quotas, q, "single_file_size", 1, 10737418240ULL));
    if (Num(quotas, "single_file_size") > Num(quotas, "workspace_size")) {
      return PolicyRefusal({"workspace", "quotas", "single_file_size"}, "is above workspace_size");
    }
  }
  if (downloads && (Num(quotas, "download_size") < 1 ||
                    Num(quotas, "download_size") > Num(quotas, "workspace_size") ||
                    Num(quotas, "download_size") > Num(quotas, "single_file_size"))) {
    return PolicyRefusal({"workspace", "quotas", "download_size"},
                         "is zero or above workspace_size or single_file_size");
  }
  if (execution) {
    const std::vector<std::string> e = {"workspace", "execution"};
    QUORVEL_RETURN_IF_ERROR(InRange(exec, e, "global_concurrency", 1, 64));
    QUORVEL_RETURN_IF_ERROR(InRange(exec, e, "per_agent_concurrency", 1, 1));
    QUORVEL_RETURN_IF_ERROR(InRange(exec, e, "timeout", 1, 3600));
    QUORVEL_RETURN_IF_ERROR(InRange(exec, e, "memory", 1, 68719476736ULL));
    QUORVEL_RETURN_IF_ERROR(InRange(exec, e, "cpu_time", 1, 3600));
    QUORVEL_RETURN_IF_ERROR(InRange(exec, e, "processes", 1, 1024));
    QUORVEL_RETURN_IF_ERROR(InRange(exec, e, "stdout", 1, 67108864));
    QUORVEL_RETURN_IF_ERROR(InRange(exec, e, "stderr", 1, 67108864));
    if (Num(quotas, "cache_size") < 1) {
      return PolicyRefusal({"workspace", "quotas", "cache_size"}, kRange);
    }
  }
  const std::vector<std::string> n = {"workspace", "network"};
  for (const Value& p : List(net, "allowed_ports").list()) {
    uint64_t port = policyNumber(p);
    if (port != 80 && port != 443) {
      return PolicyRefusal({"workspace", "network", "allowed_ports"},
                           "holds a port other than 80 or 443");
    }
  }
  for (const Value& d : List(net, "allowed_domains").list()) {
    if (!d.is_string() || !policyDomain(d.text())) {
      return PolicyRefusal({"workspace", "network", "allowed_domains"}, "holds an invalid domain");
    }
  }
  if (downloads || net_exec) {
    QUORVEL_RETURN_IF_ERROR(InRange(net, n, "max_redirects", 1, 10));
    QUORVEL_RETURN_IF_ERROR(InRange(net, n, "timeout", 1, 300));
  }
  if (net_exec) {
    QUORVEL_RETURN_IF_ERROR(InRange(net, n, "connection_count", 1, 64));
    QUORVEL_RETURN_IF_ERROR(InRange(net, n, "request_size", 1, 1073741824));
    QUORVEL_RETURN_IF_ERROR(InRange(net, n, "response_size", 1, 1073741824));
    if (Num(net, "bandwidth_per_second") < 1) {
      return PolicyRefusal({"workspace", "network", "bandwidth_per_second"}, kRange);
    }
  }
  return base::Status();
}

// An agent's Google Calendar feature.
base::Status CalendarRules(const std::vector<std::string>& at, const Value& g) {
  auto refuse = [&](const char* key, const char* problem) {
    std::vector<std::string> path = at;
    path.push_back(key);
    return PolicyRefusal(std::move(path), problem);
  };
  const bool rw = Text(g, "access") == "read_write";
  const Value& personal = List(g, "personal_calendar_ids");
  const Value& calendars = List(g, "calendar_ids");
  if (!personal.list().empty() && !rw) {
    return refuse("personal_calendar_ids", "are given while access is read_only");
  }
  if (!sourceIdentifier(Text(g, "connection_id"))) {
    return refuse("connection_id", "is not a valid identifier");
  }
  if (calendars.list().empty() || calendars.list().size() > 32) {
    return refuse("calendar_ids", "are not 1 to 32 calendars");
  }
  if (rw && !Bool(g, "writes_require_approval")) {
    return refuse("writes_require_approval", "is off while access is read_write");
  }
  for (const Value& p : personal.list()) {
    if (std::find(calendars.list().begin(), calendars.list().end(), p) == calendars.list().end()) {
      return refuse("personal_calendar_ids", "names a calendar missing from calendar_ids");
    }
  }
  for (const Value& id : calendars.list()) {
    if (!id.is_string() || TrimUnicode(id.text()).empty() || id.text().size() > 256 ||
        PolicyControl(id.text())) {
      return refuse("calendar_ids", "holds a blank, overlong or control-character identifier");
    }
  }
  return base::Status();
}

// One agent's capabilities, search domains, add-ons and features.
base::Status AgentCapabilityRules(const Member& a, const Value& addons,
                                  const std::string& primary) {
  const std::vector<std::string> at = {"agents", a.key};
  auto refuse = [&](std::initializer_list<const char*> key, const char* problem) {
    std::vector<std::string> path = at;
    path.insert(path.end(), key.begin(), key.end());
    return PolicyRefusal(std::move(path), problem);
  };
  const Value& aws = Obj(a.value, "workspace");
  const Value& caps = List(aws, "capabilities");
  if ((Has(caps, "downloads") || Has(caps, "execution")) && !Has(caps, "files")) {
    return refuse({"workspace", "capabilities"}, "needs files when it has downloads or execution");
  }
  const Value& domains = List(aws, "allowed_network_domains");
  if (!domains.list().empty() && !Has(caps, "execution")) {
    return refuse({"workspace", "allowed_network_domains"}, "needs the execution capability");
  }
  for (const Value& d : domains.list()) {
    if (!policyDomain(d.is_string() ? d.text() : "")) {
      return refuse({"workspace", "allowed_network_domains"}, "holds an invalid domain");
    }
  }
  const Value& codex = Obj(Obj(a.value, "runtime"), "codex");
  const Value& search = List(codex, "web_search_allowed_domains");
  for (const Value& d : search.list()) {
    if (!policyDomain(d.is_string() ? d.text() : "")) {
      return refuse({"runtime", "codex", "web_search_allowed_domains"}, "holds an invalid domain");
    }
  }
  if (Text(codex, "web_search") == "disabled" && !search.list().empty()) {
    return refuse({"runtime", "codex", "web_search_allowed_domains"},
                  "are given while web search is disabled");
  }
  if (a.key == "image-worker") return refuse({}, "is a name the product reserves");
  for (const Value& ref : List(a.value, "addons").list()) {
    if (!ref.is_string() || Get(addons, ref.text()) == nullptr) {
      return refuse({"addons"}, "names an add-on instance that does not exist");
    }
  }
  const Value& features = Obj(a.value, "features");
  if (Get(features, "administration") != nullptr && a.key != primary) {
    return refuse({"features", "administration"}, "is only for the primary agent");
  }
  if (const Value* b = Get(features, "browser"); b != nullptr && b->is_map()) {
    const Value* iso = Get(*b, "isolation");
    const Value* prof = Get(*b, "profile");
    if ((iso == nullptr) != (prof == nullptr)) {
      return refuse({"features", "browser"}, "has only one of isolation and profile");
    }
    if (iso != nullptr && (Text(*b, "isolation") != "quorvel_managed_profile" ||
                           !sourceIdentifier(Text(*b, "profile")))) {
      return refuse({"features", "browser", "profile"}, "is not a managed profile identifier");
    }
  }
  if (const Value* g = Get(features, "google_calendar"); g != nullptr && g->is_map()) {
    QUORVEL_RETURN_IF_ERROR(CalendarRules({"agents", a.key, "features", "google_calendar"}, *g));
  }
  if (const Value* s = Get(features, "social_media"); s != nullptr && s->is_map()) {
    const Value* yt = Get(*s, "youtube_browser_profile");
    if (!Bool(*s, "anonymous_public_media_acknowledged")) {
      return refuse({"features", "social_media", "anonymous_public_media_acknowledged"},
                    "is not acknowledged");
    }
    if (Bool(*s, "authenticated_youtube_acknowledged") != (yt != nullptr)) {
      return refuse({"features", "social_media", "authenticated_youtube_acknowledged"},
                    "does not match whether youtube_browser_profile is given");
    }
    if (yt != nullptr && !sourceIdentifier(yt->is_string() ? yt->text() : "")) {
      return refuse({"features", "social_media", "youtube_browser_profile"},
                    "is not a valid identifier");
    }
  }
  return base::Status();
}

}  // namespace

base::Status validateConfigurationCapabilityValue(const base::Context& ctx, const Value& c) {
  QUORVEL_RETURN_IF_ERROR(WorkspaceRules(Obj(c, "workspace")));
  const Value& addons = Obj(c, "addons");
  const std::string primary = Text(c, "primary_agent_id");
  for (const Member& a : Obj(c, "agents").map()) {
    QUORVEL_RETURN_IF_ERROR(ctx.Err());
    QUORVEL_RETURN_IF_ERROR(AgentCapabilityRules(a, addons, primary));
  }
  return ctx.Err();
}

namespace internal {

bool PolicyControlText(std::string_view s) { return PolicyControl(s); }
std::string_view PolicyTrim(std::string_view s) { return TrimUnicode(s); }

}  // namespace internal

}  // namespace quorvel::configuration
