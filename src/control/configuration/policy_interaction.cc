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

namespace {

using internal::PolicyRefusal;

// The key path `at` with `more` appended.
std::vector<std::string> At(std::vector<std::string> at, std::initializer_list<std::string> more) {
  at.insert(at.end(), more.begin(), more.end());
  return at;
}

std::string Index(size_t i) { return "[" + std::to_string(i) + "]"; }

base::Status TurnRuleLimits(const std::vector<std::string>& at, const Value& rules,
                            const internal::PolicyContract& contract) {
  const uint64_t max_rules = contract.turn_limits[0];
  const uint64_t max_rule = contract.turn_limits[1];
  const uint64_t max_total = contract.turn_limits[2];
  if (rules.list().size() > max_rules) {
    return PolicyRefusal(At(at, {"turn_rules"}), "are more than " + std::to_string(max_rules));
  }
  uint64_t total = 0;
  for (size_t i = 0; i < rules.list().size(); ++i) {
    const Value& r = rules.list()[i];
    if (!r.is_string() || internal::PolicyTrim(r.text()).empty() || r.text().size() > max_rule) {
      return PolicyRefusal(At(at, {"turn_rules", Index(i)}),
                           "is blank or longer than " + std::to_string(max_rule) + " bytes");
    }
    total += r.text().size();
    if (total > max_total) {
      return PolicyRefusal(At(at, {"turn_rules"}),
                           "are longer than " + std::to_string(max_total) + " bytes together");
    }
  }
  return base::Status();
}

base::Status CustomRoles(const std::vector<std::string>& at, const Value& custom,
                         const Value& accounts) {
  if (custom.map().size() > 32) return PolicyRefusal(at, "are more than 32");
  for (const Member& role : custom.map()) {
    if (!RoleName(role.key) || Builtin(role.key)) {
      return PolicyRefusal(At(at, {role.key}), "is not a valid custom role name");
    }
    if (!role.value.is_map()) continue;
    for (const Member& m : role.value.map()) {
      const std::vector<std::string> here = At(at, {role.key, m.key});
      const Value* account = Get(accounts, m.key);
      if (account == nullptr || !account->is_map()) {
        return PolicyRefusal(here, "names no channel account");
      }
      if (!m.value.is_list() || m.value.list().empty() || m.value.list().size() > 256) {
        return PolicyRefusal(here, "does not list 1 to 256 senders");
      }
      const bool whatsapp = Text(*account, "channel") == "whatsapp";
      for (size_t i = 0; i < m.value.list().size(); ++i) {
        const Value& s = m.value.list()[i];
        if (!s.is_string() || s.text().empty() || s.text().size() > 128 ||
            internal::PolicyControlText(s.text()) || (whatsapp && !policyWhatsApp(s.text()))) {
          return PolicyRefusal(At(here, {Index(i)}), "is not a valid sender of the account");
        }
      }
    }
  }
  return base::Status();
}

base::Status RolePrompts(const std::vector<std::string>& at, const Value& prompts,
                         const Value& custom) {
  uint64_t size = 2;
  for (size_t i = 0; i < prompts.list().size(); ++i) {
    const Value& p = prompts.list()[i];
    std::string role = Text(p, "role");
    const Value* prompt = Get(p, "prompt");
    if (!Builtin(role) && Get(custom, role) == nullptr) {
      return PolicyRefusal(At(at, {Index(i), "role"}), "names no role");
    }
    if (prompt == nullptr || !prompt->is_string() || internal::PolicyTrim(prompt->text()).empty() ||
        prompt->text().size() > 4096) {
      return PolicyRefusal(At(at, {Index(i), "prompt"}), "is blank or longer than 4096 bytes");
    }
    size +=
        19 + policyJSONStringBytes(role) + policyJSONStringBytes(prompt->text()) + (i > 0 ? 1 : 0);
    if (size > 16384) return PolicyRefusal(at, "are longer than 16384 bytes together");
  }
  return base::Status();
}

base::Status QuietHours(const std::vector<std::string>& at, const Value& q, const Value& custom,
                        const internal::PolicyContract& contract) {
  const Value* tz = Get(q, "timezone");
  if (tz == nullptr || !tz->is_string() || contract.zones.count(tz->text()) == 0) {
    return PolicyRefusal(At(at, {"timezone"}), "is not a known time zone");
  }
  const Value& windows = List(q, "windows");
  if (windows.list().empty() || windows.list().size() > 32) {
    return PolicyRefusal(At(at, {"windows"}), "are not 1 to 32 windows");
  }
  for (size_t i = 0; i < windows.list().size(); ++i) {
    const Value& w = windows.list()[i];
    int start = 0, end = 0;
    if (!policyMinute(Text(w, "start"), &start) || !policyMinute(Text(w, "end"), &end) ||
        start == end || List(w, "days").list().empty()) {
      return PolicyRefusal(At(at, {"windows", Index(i)}),
                           "needs days and distinct HH:MM start and end times");
    }
    for (const Value& r : List(w, "allowed_roles").list()) {
      std::string role = r.is_string() ? r.text() : "";
      bool ok = role == "owner" || role == "trusted" || role == "member" ||
                (Get(custom, role) != nullptr && !Builtin(role));
      if (!ok) {
        return PolicyRefusal(At(at, {"windows", Index(i), "allowed_roles"}),
                             "names a role that cannot be allowed");
      }
    }
  }
  return base::Status();
}

}  // namespace

base::Status validateConfigurationInteractionValue(const base::Context& ctx, const Value& c) {
  base::Status load;
  const internal::PolicyContract* contract = internal::PolicyRegistry(&load);
  QUORVEL_RETURN_IF_ERROR(load);
  const Value& accounts = Obj(c, "accounts");
  for (const Member& a : Obj(c, "agents").map()) {
    QUORVEL_RETURN_IF_ERROR(ctx.Err());
    const std::vector<std::string> at = {"agents", a.key};
    QUORVEL_RETURN_IF_ERROR(TurnRuleLimits(at, List(a.value, "turn_rules"), *contract));
    const Value& interaction = Obj(a.value, "interaction");
    const Value& custom = Obj(interaction, "custom_roles");
    QUORVEL_RETURN_IF_ERROR(CustomRoles(At(at, {"interaction", "custom_roles"}), custom, accounts));
    QUORVEL_RETURN_IF_ERROR(RolePrompts(At(at, {"interaction", "role_prompts"}),
                                        List(interaction, "role_prompts"), custom));
    if (const Value* q = Get(interaction, "quiet_hours"); q != nullptr && q->is_map()) {
      QUORVEL_RETURN_IF_ERROR(
          QuietHours(At(at, {"interaction", "quiet_hours"}), *q, custom, *contract));
    }
  }
  return ctx.Err();
}

base::Status validateConfigurationRouteGraphValue(const base::Context& ctx, const Value& c) {
  const Value& accounts = Obj(c, "accounts");
  const Value& agents = Obj(c, "agents");
  std::set<std::string> lowered;
  std::set<std::pair<std::string, std::string>> pairs;
  std::set<std::string> routed;
  for (const Member& r : Obj(Obj(c, "routing"), "routes").map()) {
    QUORVEL_RETURN_IF_ERROR(ctx.Err());
    const std::vector<std::string> at = {"routing", "routes", r.key};
    if (!sourceIdentifier(r.key) || !lowered.insert(Lower(r.key)).second) {
      return PolicyRefusal(at,
                           "is not a valid identifier, or differs from another route only "
                           "in letter case");
    }
    const std::string account_id = Text(r.value, "account");
    const std::string agent_id = Text(r.value, "agent");
    const Value* account = Get(accounts, account_id);
    if (account == nullptr) return PolicyRefusal(At(at, {"account"}), "names no channel account");
    if (Get(agents, agent_id) == nullptr) return PolicyRefusal(At(at, {"agent"}), "names no agent");
    const Value& activation = Obj(r.value, "activation");
    if (!List(activation, "hotwords").list().empty() && Text(activation, "mode") != "addressed") {
      return PolicyRefusal(At(at, {"activation", "hotwords"}),
                           "are given while the mode is not addressed");
    }
    const Value& access = Obj(r.value, "access");
    const Value& roles = List(access, "roles");
    const Value& senders = List(access, "senders");
    if ((roles.list().empty() && senders.list().empty()) || Has(roles, "blocked")) {
      return PolicyRefusal(At(at, {"access"}),
                           "admits no role or sender, or admits the blocked role");
    }
    if (Text(*account, "channel") == "whatsapp") {
      for (size_t i = 0; i < senders.list().size(); ++i) {
        const Value& s = senders.list()[i];
        std::string t = s.is_string() ? s.text() : "";
        if (!policyWhatsApp(t) && !EndsWith(t, "@g.us")) {
          return PolicyRefusal(At(at, {"access", "senders", Index(i)}),
                               "is not a WhatsApp number, LID or group");
        }
      }
    }
    if (!pairs.insert({account_id, Text(r.value, "conversation")}).second) {
      return PolicyRefusal(At(at, {"conversation"}),
                           "is the same chat of the same account as another route's");
    }
    routed.insert(agent_id);
  }
  const std::string primary = Text(c, "primary_agent_id");
  const Value& links = List(c, "agent_links");
  for (size_t i = 0; i < links.list().size(); ++i) {
    QUORVEL_RETURN_IF_ERROR(ctx.Err());
    const Value& link = links.list()[i];
    const std::vector<std::string> at = {"agent_links", Index(i)};
    std::string from = Text(link, "from"), to = Text(link, "to");
    if (Get(agents, from) == nullptr) return PolicyRefusal(At(at, {"from"}), "names no agent");
    if (Get(agents, to) == nullptr || from == to) {
      return PolicyRefusal(At(at, {"to"}), "names no other agent");
    }
    const Value& caps = List(link, "capabilities");
    if (caps.list().empty()) return PolicyRefusal(At(at, {"capabilities"}), "are empty");
    if (Has(caps, "investigate") && from != primary) {
      return PolicyRefusal(At(at, {"capabilities"}),
                           "hold investigate on a link that is not from the primary agent");
    }
    if (Has(caps, "relay") && routed.count(to) == 0) {
      return PolicyRefusal(At(at, {"capabilities"}), "hold relay to an agent without a route");
    }
  }
  return ctx.Err();
}

}  // namespace quorvel::configuration
