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

}  // namespace internal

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
  const base::Status refuse = ErrConfigurationPolicy;
  if (Num(c, "schema_version") != limit("schema_version") || !Get(c, "schema_version") ||
      !Get(c, "schema_version")->is_number()) {
    return refuse;
  }
  const Value& sup = Obj(c, "supervision");
  if (!Between(sup, "reasoning_workers", 1, limit("reasoning_workers")) ||
      !Between(sup, "concurrent_turns_per_worker", 1, limit("concurrent_turns_per_worker")) ||
      !Between(sup, "concurrent_image_generations", 1, limit("concurrent_image_generations"))) {
    return refuse;
  }
  uint64_t dedicated = 0;
  for (const Member& a : Obj(c, "agents").map()) {
    QUORVEL_RETURN_IF_ERROR(ctx.Err());
    if (Bool(Obj(a.value, "runtime"), "dedicated_reasoning_worker")) ++dedicated;
  }
  const uint64_t workers = Num(sup, "reasoning_workers");
  const uint64_t turns = Num(sup, "concurrent_turns_per_worker");
  if ((workers + dedicated) * turns > limit("total_reasoning_turns")) return refuse;
  if (const Value* p = Get(Obj(c, "sentinel"), "profile")) {
    if (!p->is_string() || !ProfileText(p->text())) return refuse;
  }
  if (!ListenAddress(Text(c, "listen"))) return refuse;
  const Value& idx = Obj(c, "semantic_index");
  if (Num(idx, "dimensions") != 768 || Text(idx, "model") != contract->embedding_model ||
      Num(idx, "chunk_words") < 1 || Num(idx, "overlap_words") >= Num(idx, "chunk_words")) {
    return refuse;
  }
  const Value& control = Obj(c, "control");
  if (!Between(control, "proposal_ttl", 30, 3600) ||
      !Between(control, "log_retention", 86400, 315360000) ||
      !Between(control, "log_segment_size", 1048576, 1073741824) ||
      !Between(control, "log_segments_per_role", 1, 100)) {
    return refuse;
  }
  const Value& ret = Obj(c, "retention");
  for (const char* k : {"social_originals", "social_transcript_artifacts", "effect_payloads"}) {
    if (!Between(ret, k, 86400, 315360000)) return refuse;
  }
  if (Num(ret, "effect_tombstones") < Num(ret, "effect_payloads") ||
      Num(ret, "effect_tombstones") > 315360000 ||
      !Between(ret, "terminal_jobs_per_agent", 100, 1000000)) {
    return refuse;
  }
  if (!Between(Obj(c, "stickers"), "candidate_ttl", 3600, 604800)) return refuse;
  if (!Between(idx, "retired_retention", 3600, 31536000) ||
      !Between(idx, "failed_retention", 3600, 31536000) ||
      Num(idx, "max_retired_generations") > 8 ||
      !Between(idx, "max_size_per_agent", 268435456, 68719476736ULL) ||
      Num(idx, "max_total_size") < Num(idx, "max_size_per_agent") ||
      Num(idx, "minimum_free_space") < 536870912 ||
      !Between(idx, "maximum_wal_size", 16777216, 4294967296ULL) ||
      !Between(idx, "maximum_pending_items", 100, 1000000) ||
      !Between(idx, "maximum_pending_age", 60, 86400)) {
    return refuse;
  }
  const Value* tz = Get(Obj(c, "scheduler"), "default_timezone");
  if (tz == nullptr || !tz->is_string() || contract->zones.count(tz->text()) == 0) return refuse;
  return ctx.Err();
}

// ---- identity rules ----

base::Status validateConfigurationIdentityValue(const base::Context& ctx, const Value& c) {
  const base::Status refuse = ErrConfigurationPolicy;
  const Value& owners = Obj(c, "owners");
  const Value* primary = Get(c, "primary_owner_id");
  if (owners.map().empty() || primary == nullptr || !primary->is_string() ||
      Get(owners, primary->text()) == nullptr) {
    return refuse;
  }
  const Value* primary_agent = Get(c, "primary_agent_id");
  if (primary_agent == nullptr || !primary_agent->is_string() ||
      Get(Obj(c, "agents"), primary_agent->text()) == nullptr) {
    return refuse;
  }
  const Value& accounts = Obj(c, "accounts");
  std::set<std::string> bound;
  std::set<std::pair<std::string, std::string>> seen;
  for (const Member& o : owners.map()) {
    QUORVEL_RETURN_IF_ERROR(ctx.Err());
    if (!sourceIdentifier(o.key) || TrimUnicode(Text(o.value, "display_name")).empty() ||
        !(Get(o.value, "display_name") && Get(o.value, "display_name")->is_string())) {
      return refuse;
    }
    for (const Member& id : Obj(o.value, "identities").map()) {
      if (Get(accounts, id.key) == nullptr) return refuse;
      const Value* list = id.value.is_list() ? &id.value : nullptr;
      if (list == nullptr || list->list().empty()) return refuse;
      for (const Value& s : list->list()) {
        if (!s.is_string() || TrimUnicode(s.text()).empty()) return refuse;
        if (!seen.insert({id.key, s.text()}).second) return refuse;
      }
      bound.insert(id.key);
    }
  }
  std::set<std::string> lowered;
  for (const Member& a : Obj(c, "agents").map()) {
    if (!lowered.insert(Lower(a.key)).second) return refuse;
  }
  for (const Member& a : accounts.map()) {
    QUORVEL_RETURN_IF_ERROR(ctx.Err());
    if (a.key == "local" || !sourceIdentifier(a.key)) return refuse;
    if (Bool(a.value, "enabled") && bound.count(a.key) == 0) return refuse;
    if (Text(a.value, "channel") == "telegram" &&
        !policyEnvironment(Text(a.value, "telegram_token_env"))) {
      return refuse;
    }
  }
  for (const Member& r : Obj(Obj(c, "routing"), "sender_roles").map()) {
    const Value* account = Get(accounts, r.key);
    if (account == nullptr) return refuse;
    const bool whatsapp = Text(*account, "channel") == "whatsapp";
    if (!r.value.is_map()) continue;
    for (const Member& s : r.value.map()) {
      if (s.value.is_string() && s.value.text() == "owner") return refuse;
      if (whatsapp && !policyWhatsApp(s.key)) return refuse;
    }
  }
  return ctx.Err();
}

// ---- capability rules ----

base::Status validateConfigurationCapabilityValue(const base::Context& ctx, const Value& c) {
  const base::Status refuse = ErrConfigurationPolicy;
  const Value& ws = Obj(c, "workspace");
  const bool files = Bool(ws, "filesystem_enabled");
  const bool downloads = Bool(ws, "downloads_enabled");
  const bool execution = Bool(ws, "execution_enabled");
  const bool net_exec = Bool(ws, "network_execution_enabled");
  const Value& net = Obj(ws, "network");
  const Value& quotas = Obj(ws, "quotas");
  const Value& exec = Obj(ws, "execution");
  if ((downloads && !files) || (execution && !files)) return refuse;
  if (net_exec && (!execution || List(net, "allowed_domains").list().empty() ||
                   List(net, "allowed_ports").list().empty())) {
    return refuse;
  }
  if (files && (!Between(quotas, "workspace_size", 1, 1099511627776ULL) ||
                !Between(quotas, "entries", 1, 1000000) ||
                !Between(quotas, "single_file_size", 1, 10737418240ULL) ||
                Num(quotas, "single_file_size") > Num(quotas, "workspace_size"))) {
    return refuse;
  }
  if (downloads && (Num(quotas, "download_size") < 1 ||
                    Num(quotas, "download_size") > Num(quotas, "workspace_size") ||
                    Num(quotas, "download_size") > Num(quotas, "single_file_size"))) {
    return refuse;
  }
  if (execution &&
      (!Between(exec, "global_concurrency", 1, 64) || Num(exec, "per_agent_concurrency") != 1 ||
       !Between(exec, "timeout", 1, 3600) || !Between(exec, "memory", 1, 68719476736ULL) ||
       !Between(exec, "cpu_time", 1, 3600) || !Between(exec, "processes", 1, 1024) ||
       !Between(exec, "stdout", 1, 67108864) || !Between(exec, "stderr", 1, 67108864) ||
       Num(quotas, "cache_size") < 1)) {
    return refuse;
  }
  for (const Value& p : List(net, "allowed_ports").list()) {
    uint64_t n = policyNumber(p);
    if (n != 80 && n != 443) return refuse;
  }
  for (const Value& d : List(net, "allowed_domains").list()) {
    if (!d.is_string() || !policyDomain(d.text())) return refuse;
  }
  if ((downloads || net_exec) &&
      (!Between(net, "max_redirects", 1, 10) || !Between(net, "timeout", 1, 300))) {
    return refuse;
  }
  if (net_exec && (!Between(net, "connection_count", 1, 64) ||
                   !Between(net, "request_size", 1, 1073741824) ||
                   !Between(net, "response_size", 1, 1073741824) ||
                   Num(net, "bandwidth_per_second") < 1)) {
    return refuse;
  }
  const Value& addons = Obj(c, "addons");
  const std::string primary = Text(c, "primary_agent_id");
  for (const Member& a : Obj(c, "agents").map()) {
    QUORVEL_RETURN_IF_ERROR(ctx.Err());
    const Value& aws = Obj(a.value, "workspace");
    const Value& caps = List(aws, "capabilities");
    if ((Has(caps, "downloads") || Has(caps, "execution")) && !Has(caps, "files")) return refuse;
    const Value& domains = List(aws, "allowed_network_domains");
    if (!domains.list().empty() && !Has(caps, "execution")) return refuse;
    for (const Value& d : domains.list()) {
      if (!policyDomain(d.is_string() ? d.text() : "")) return refuse;
    }
    const Value& codex = Obj(Obj(a.value, "runtime"), "codex");
    const Value& search = List(codex, "web_search_allowed_domains");
    for (const Value& d : search.list()) {
      if (!policyDomain(d.is_string() ? d.text() : "")) return refuse;
    }
    if (Text(codex, "web_search") == "disabled" && !search.list().empty()) return refuse;
    if (a.key == "image-worker") return refuse;
    for (const Value& ref : List(a.value, "addons").list()) {
      if (!ref.is_string() || Get(addons, ref.text()) == nullptr) return refuse;
    }
    const Value& features = Obj(a.value, "features");
    if (Get(features, "administration") != nullptr && a.key != primary) return refuse;
    if (const Value* b = Get(features, "browser"); b != nullptr && b->is_map()) {
      const Value* iso = Get(*b, "isolation");
      const Value* prof = Get(*b, "profile");
      if ((iso == nullptr) != (prof == nullptr)) return refuse;
      if (iso != nullptr && (Text(*b, "isolation") != "quorvel_managed_profile" ||
                             !sourceIdentifier(Text(*b, "profile")))) {
        return refuse;
      }
    }
    if (const Value* g = Get(features, "google_calendar"); g != nullptr && g->is_map()) {
      const bool rw = Text(*g, "access") == "read_write";
      const Value& personal = List(*g, "personal_calendar_ids");
      const Value& calendars = List(*g, "calendar_ids");
      if (!personal.list().empty() && !rw) return refuse;
      if (!sourceIdentifier(Text(*g, "connection_id"))) return refuse;
      if (calendars.list().empty() || calendars.list().size() > 32) return refuse;
      if (rw && !Bool(*g, "writes_require_approval")) return refuse;
      for (const Value& p : personal.list()) {
        if (std::find(calendars.list().begin(), calendars.list().end(), p) ==
            calendars.list().end()) {
          return refuse;
        }
      }
      for (const Value& id : calendars.list()) {
        if (!id.is_string() || TrimUnicode(id.text()).empty() || id.text().size() > 256 ||
            PolicyControl(id.text())) {
          return refuse;
        }
      }
    }
    if (const Value* s = Get(features, "social_media"); s != nullptr && s->is_map()) {
      const Value* yt = Get(*s, "youtube_browser_profile");
      if (!Bool(*s, "anonymous_public_media_acknowledged")) return refuse;
      if (Bool(*s, "authenticated_youtube_acknowledged") != (yt != nullptr)) return refuse;
      if (yt != nullptr && !sourceIdentifier(yt->is_string() ? yt->text() : "")) return refuse;
    }
  }
  return ctx.Err();
}

namespace internal {

bool PolicyControlText(std::string_view s) { return PolicyControl(s); }
std::string_view PolicyTrim(std::string_view s) { return TrimUnicode(s); }

}  // namespace internal

}  // namespace quorvel::configuration
