// The interaction and route-graph rule sets.
#include <algorithm>
#include <set>

#include "control/configuration/compose.h"
#include "control/configuration/errors.h"
#include "control/configuration/internal/policy_contract.h"
#include "control/configuration/internal/value_access.h"
#include "control/configuration/policy.h"

namespace quorvel::configuration {

namespace {

using internal::Get;
using internal::List;
using internal::Obj;
using internal::Text;

bool Has(const Value& list, std::string_view t) {
  return std::any_of(list.list().begin(), list.list().end(),
                     [&](const Value& v) { return v.is_string() && v.text() == t; });
}

bool Builtin(std::string_view r) {
  return r == "owner" || r == "trusted" || r == "member" || r == "blocked";
}

bool RoleName(std::string_view r) {
  return !r.empty() && r.size() <= 64 && std::all_of(r.begin(), r.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '-' || c == '_';
  });
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

uint64_t policyJSONStringBytes(std::string_view text) {
  uint64_t n = 2;
  for (unsigned char c : text) {
    if (c == '\b' || c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == '"' || c == '\\') {
      n += 2;
    } else if (c < 0x20) {
      n += 6;
    } else {
      n += 1;
    }
  }
  return n;
}

bool policyMinute(std::string_view t, int* minute) {
  *minute = 0;
  if (t.size() != 5 || t[2] != ':') return false;
  for (int i : {0, 1, 3, 4}) {
    if (t[i] < '0' || t[i] > '9') return false;
  }
  int h = (t[0] - '0') * 10 + (t[1] - '0');
  int m = (t[3] - '0') * 10 + (t[4] - '0');
  if (h >= 24 || m >= 60) return false;
  *minute = h * 60 + m;
  return true;
}

base::Status validateConfigurationInteractionValue(const base::Context& ctx, const Value& c) {
  base::Status load;
  const internal::PolicyContract* contract = internal::PolicyRegistry(&load);
  QUORVEL_RETURN_IF_ERROR(load);
  const base::Status refuse = ErrConfigurationPolicy;
  const uint64_t max_rules = contract->turn_limits[0];
  const uint64_t max_rule = contract->turn_limits[1];
  const uint64_t max_total = contract->turn_limits[2];
  const Value& accounts = Obj(c, "accounts");
  for (const Member& a : Obj(c, "agents").map()) {
    QUORVEL_RETURN_IF_ERROR(ctx.Err());
    const Value& rules = List(a.value, "turn_rules");
    if (rules.list().size() > max_rules) return refuse;
    uint64_t total = 0;
    for (const Value& r : rules.list()) {
      if (!r.is_string() || internal::PolicyTrim(r.text()).empty() || r.text().size() > max_rule) {
        return refuse;
      }
      total += r.text().size();
      if (total > max_total) return refuse;
    }
    const Value& interaction = Obj(a.value, "interaction");
    const Value& custom = Obj(interaction, "custom_roles");
    if (custom.map().size() > 32) return refuse;
    for (const Member& role : custom.map()) {
      if (!RoleName(role.key) || Builtin(role.key)) return refuse;
      if (!role.value.is_map()) continue;
      for (const Member& m : role.value.map()) {
        const Value* account = Get(accounts, m.key);
        if (account == nullptr || !account->is_map()) return refuse;
        if (!m.value.is_list() || m.value.list().empty() || m.value.list().size() > 256) {
          return refuse;
        }
        const bool whatsapp = Text(*account, "channel") == "whatsapp";
        for (const Value& s : m.value.list()) {
          if (!s.is_string() || s.text().empty() || s.text().size() > 128 ||
              internal::PolicyControlText(s.text()) ||
              (whatsapp && !policyWhatsApp(s.text()))) {
            return refuse;
          }
        }
      }
    }
    uint64_t size = 2;
    const Value& prompts = List(interaction, "role_prompts");
    for (size_t i = 0; i < prompts.list().size(); ++i) {
      const Value& p = prompts.list()[i];
      std::string role = Text(p, "role");
      const Value* prompt = Get(p, "prompt");
      if (!Builtin(role) && Get(custom, role) == nullptr) return refuse;
      if (prompt == nullptr || !prompt->is_string() ||
          internal::PolicyTrim(prompt->text()).empty() || prompt->text().size() > 4096) {
        return refuse;
      }
      size += 19 + policyJSONStringBytes(role) + policyJSONStringBytes(prompt->text()) +
              (i > 0 ? 1 : 0);
      if (size > 16384) return refuse;
    }
    if (const Value* q = Get(interaction, "quiet_hours"); q != nullptr && q->is_map()) {
      const Value* tz = Get(*q, "timezone");
      if (tz == nullptr || !tz->is_string() || contract->zones.count(tz->text()) == 0) {
        return refuse;
      }
      const Value& windows = List(*q, "windows");
      if (windows.list().empty() || windows.list().size() > 32) return refuse;
      for (const Value& w : windows.list()) {
        int start = 0, end = 0;
        if (!policyMinute(Text(w, "start"), &start) || !policyMinute(Text(w, "end"), &end) ||
            start == end || List(w, "days").list().empty()) {
          return refuse;
        }
        for (const Value& r : List(w, "allowed_roles").list()) {
          std::string role = r.is_string() ? r.text() : "";
          bool ok = role == "owner" || role == "trusted" || role == "member" ||
                    (Get(custom, role) != nullptr && !Builtin(role));
          if (!ok) return refuse;
        }
      }
    }
  }
  return ctx.Err();
}

base::Status validateConfigurationRouteGraphValue(const base::Context& ctx, const Value& c) {
  const base::Status refuse = ErrConfigurationPolicy;
  const Value& accounts = Obj(c, "accounts");
  const Value& agents = Obj(c, "agents");
  std::set<std::string> lowered;
  std::set<std::pair<std::string, std::string>> pairs;
  std::set<std::string> routed;
  for (const Member& r : Obj(Obj(c, "routing"), "routes").map()) {
    QUORVEL_RETURN_IF_ERROR(ctx.Err());
    if (!sourceIdentifier(r.key) || !lowered.insert(Lower(r.key)).second) return refuse;
    const std::string account_id = Text(r.value, "account");
    const std::string agent_id = Text(r.value, "agent");
    const Value* account = Get(accounts, account_id);
    if (account == nullptr || Get(agents, agent_id) == nullptr) return refuse;
    const Value& activation = Obj(r.value, "activation");
    if (!List(activation, "hotwords").list().empty() && Text(activation, "mode") != "addressed") {
      return refuse;
    }
    const Value& access = Obj(r.value, "access");
    const Value& roles = List(access, "roles");
    const Value& senders = List(access, "senders");
    if ((roles.list().empty() && senders.list().empty()) || Has(roles, "blocked")) return refuse;
    if (Text(*account, "channel") == "whatsapp") {
      for (const Value& s : senders.list()) {
        std::string t = s.is_string() ? s.text() : "";
        if (!policyWhatsApp(t) && !EndsWith(t, "@g.us")) return refuse;
      }
    }
    if (!pairs.insert({account_id, Text(r.value, "conversation")}).second) return refuse;
    routed.insert(agent_id);
  }
  const std::string primary = Text(c, "primary_agent_id");
  for (const Value& link : List(c, "agent_links").list()) {
    QUORVEL_RETURN_IF_ERROR(ctx.Err());
    std::string from = Text(link, "from"), to = Text(link, "to");
    if (Get(agents, from) == nullptr || Get(agents, to) == nullptr || from == to) return refuse;
    const Value& caps = List(link, "capabilities");
    if (caps.list().empty()) return refuse;
    if (Has(caps, "investigate") && from != primary) return refuse;
    if (Has(caps, "relay") && routed.count(to) == 0) return refuse;
  }
  return ctx.Err();
}

}  // namespace quorvel::configuration
