#include "control/toolregistry/grants.h"

#include <algorithm>
#include <initializer_list>

#include "control/configuration/value.h"
#include "control/toolregistry/descriptor.h"
#include "control/toolregistry/errors.h"

namespace quorvel::toolregistry {

using configuration::Value;

namespace {

bool StartsWith(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && s.substr(0, prefix.size()) == prefix;
}

bool StartsWithAny(std::string_view s, std::initializer_list<std::string_view> prefixes) {
  for (std::string_view p : prefixes) {
    if (StartsWith(s, p)) return true;
  }
  return false;
}

bool OneOf(std::string_view s, std::initializer_list<std::string_view> choices) {
  return std::find(choices.begin(), choices.end(), s) != choices.end();
}

bool Contains(const std::vector<std::string>& list, std::string_view v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// The member of a record matching `name`: exactly, else without regard to letter case.
// Null reads as absent.
const Value* Field(const Value& record, std::string_view name) {
  const Value* found = record.Find(name);
  if (found == nullptr) {
    for (const auto& m : record.map()) {
      if (EqualFold(m.key, name)) {
        found = &m.value;
        break;
      }
    }
  }
  return found == nullptr || found->is_null() ? nullptr : found;
}

// Lenient record decoding: each reader answers false for a value of the wrong JSON type.
bool Record(const Value* v) { return v == nullptr || v->is_map(); }

bool Text(const Value* v, std::string* out) {
  if (v == nullptr) return true;
  if (!v->is_string()) return false;
  *out = v->text();
  return true;
}

bool Bool(const Value* v, bool* out) {
  if (v == nullptr) return true;
  if (!v->is_bool()) return false;
  *out = v->boolean();
  return true;
}

bool Texts(const Value* v, std::vector<std::string>* out) {
  if (v == nullptr) return true;
  if (!v->is_list()) return false;
  for (const Value& item : v->list()) {
    if (item.is_null()) {
      out->emplace_back();
      continue;
    }
    if (!item.is_string()) return false;
    out->push_back(item.text());
  }
  return true;
}

bool DecodeAgent(const Value& v, grantConfiguration::Agent* agent) {
  if (!v.is_map()) return false;
  const Value* workspace = Field(v, "workspace");
  if (!Record(workspace)) return false;
  if (workspace != nullptr &&
      !Texts(Field(*workspace, "capabilities"), &agent->WorkspaceCapabilities)) {
    return false;
  }
  const Value* runtime = Field(v, "runtime");
  if (!Record(runtime)) return false;
  if (runtime != nullptr) {
    const Value* codex = Field(*runtime, "codex");
    if (!Record(codex)) return false;
    if (codex != nullptr && !Text(Field(*codex, "web_search"), &agent->WebSearch)) return false;
  }
  const Value* features = Field(v, "features");
  if (!Record(features)) return false;
  if (features != nullptr) {
    for (const auto& m : features->map()) {
      agent->Features.insert_or_assign(m.key, configuration::marshalConfigurationValue(m.value));
    }
  }
  return Texts(Field(v, "addons"), &agent->Addons);
}

bool DecodeGrants(const Value& root, grantConfiguration* g) {
  if (!root.is_map()) return false;
  if (!Text(Field(root, "primary_agent_id"), &g->Primary)) return false;
  if (const Value* agents = Field(root, "agents")) {
    if (!agents->is_map()) return false;
    for (const auto& m : agents->map()) {
      grantConfiguration::Agent agent;
      if (!m.value.is_null() && !DecodeAgent(m.value, &agent)) return false;
      g->Agents.insert_or_assign(m.key, std::move(agent));
    }
  }
  if (const Value* accounts = Field(root, "accounts")) {
    if (!accounts->is_map()) return false;
    for (const auto& m : accounts->map()) {
      bool enabled = false;
      if (!Record(&m.value) && !m.value.is_null()) return false;
      if (m.value.is_map() && !Bool(Field(m.value, "enabled"), &enabled)) return false;
      g->AccountsEnabled.insert_or_assign(m.key, enabled);
    }
  }
  if (const Value* links = Field(root, "agent_links")) {
    if (!links->is_list()) return false;
    for (const Value& item : links->list()) {
      grantConfiguration::Link link;
      if (!Record(&item) && !item.is_null()) return false;
      if (item.is_map() && (!Text(Field(item, "from"), &link.From) ||
                            !Texts(Field(item, "capabilities"), &link.Capabilities))) {
        return false;
      }
      g->Links.push_back(std::move(link));
    }
  }
  if (const Value* addons = Field(root, "addons")) {
    if (!addons->is_map()) return false;
    for (const auto& m : addons->map()) {
      grantConfiguration::Addon addon;
      if (!Record(&m.value) && !m.value.is_null()) return false;
      if (m.value.is_map() && (!Text(Field(m.value, "package"), &addon.Package) ||
                               !Text(Field(m.value, "addon"), &addon.Addon) ||
                               !Text(Field(m.value, "audience"), &addon.Audience))) {
        return false;
      }
      g->Addons.insert_or_assign(m.key, std::move(addon));
    }
  }
  if (const Value* stickers = Field(root, "stickers")) {
    if (!stickers->is_map() || !Bool(Field(*stickers, "enabled"), &g->StickersEnabled)) {
      return false;
    }
  }
  if (const Value* owners = Field(root, "owners")) {
    if (!owners->is_map()) return false;
    for (const auto& m : owners->map()) {
      if (!m.value.is_null() && !m.value.is_map()) return false;
    }
    g->Owners = owners->map().size();
  }
  return true;
}

bool GroupTool(std::string_view path) {
  return OneOf(path, {"Quorvel.group.mute", "Quorvel.group.unmute", "Quorvel.group.list_mutes",
                      "Quorvel.group.containment"});
}

bool InvestigationTool(std::string_view path) {
  return OneOf(path, {"agent.investigate", "agent.escalation.list", "agent.escalation.inspect",
                      "agent.escalation.acknowledge", "agent.escalation.resolve"});
}

bool RelayTool(std::string_view path) {
  return OneOf(path, {"agent.relay.routes", "agent.relay.send"});
}

// A feature's value is off when absent, empty or null.
const std::string* FeatureValue(const grantConfiguration::Agent& agent, std::string_view name) {
  auto it = agent.Features.find(name);
  if (it == agent.Features.end() || it->second.empty() || it->second == "null") return nullptr;
  return &it->second;
}

// The "audience" of a feature value decoded as {"audience": text}; false when it does not
// decode.
bool FeatureAudience(const std::string& raw, std::string* audience) {
  auto v = configuration::configurationRaw(raw);
  if (!v.ok() || !v->is_map()) return false;
  return Text(Field(*v, "audience"), audience);
}

bool InAddonNamespace(const grantConfiguration::Addon& addon, std::string_view path) {
  if (addon.Package == "kelm" || addon.Package == "quorvel") return false;
  return StartsWith(path, "Ext." + addon.Package + "." + addon.Addon + ".");
}

}  // namespace

base::Result<grantConfiguration> decodeGrantConfiguration(std::string_view typed_json) {
  auto root = configuration::configurationRaw(typed_json);
  if (!root.ok()) return ErrRegistry;
  grantConfiguration g;
  if (!DecodeGrants(*root, &g)) return ErrRegistry;
  return g;
}

bool administration(std::string_view path) {
  if (GroupTool(path)) return false;
  return StartsWithAny(path, {"Quorvel.agent.", "Quorvel.route.", "Quorvel.group.",
                              "Quorvel.addon.", "Quorvel.feature.", "Quorvel.automation.",
                              "Quorvel.event.", "Quorvel.config.", "Quorvel.settings.",
                              "Quorvel.operations.", "Quorvel.schedule.", "Sentinel.operator."});
}

bool corePath(std::string_view path) {
  if (GroupTool(path)) return true;
  if (StartsWith(path, "channel.") && !StartsWith(path, "channel.media.")) return true;
  if (OneOf(path, {"channel.media.list", "channel.media.inspect", "Media.image.generate",
                   "Media.image.inspect", "Media.image.annotate", "Media.sticker.generate",
                   "Quorvel.interaction.ask", "Quorvel.interaction.answer",
                   "Quorvel.interaction.approval_probe"})) {
    return true;
  }
  return StartsWithAny(
      path, {"Web.", "Models.", "Skill.", "Media.grok.", "Media.local.", "Media.sticker.", "agent.",
             "Artifact.", "Document.", "Workspace.", "Quorvel.update.", "Quorvel.self.",
             "Quorvel.voice.", "Quorvel.activity."});
}

std::string feature(std::string_view path) {
  if (administration(path)) return "administration";
  static const std::pair<std::string_view, std::string_view> kByPrefix[] = {
      {"Browser.", "browser"}, {"Quorvel.forge.", "forge"}, {"Calendar.", "google_calendar"},
      {"Host.", "host"},       {"Quorvel.house.", "house"}, {"Quorvel.learn.", "house"},
      {"Mcp.", "mcp"},
  };
  for (const auto& [prefix, name] : kByPrefix) {
    if (StartsWith(path, prefix)) return std::string(name);
  }
  if (StartsWith(path, "channel.media.") && path != "channel.media.list" &&
      path != "channel.media.inspect") {
    return "media_recovery";
  }
  if (StartsWith(path, "schedule.")) return "schedules";
  if (StartsWith(path, "Sentinel.")) return "sentinel";
  if (StartsWith(path, "Social.")) return "social_media";
  return std::string();
}

bool pathAllowed(const grantConfiguration& grants, std::string_view agent_id, std::string_view role,
                 std::string_view path, const std::vector<std::string>& run_addons) {
  auto found = grants.Agents.find(agent_id);
  if (role == policy::kRoleBlocked || found == grants.Agents.end()) return false;
  const grantConfiguration::Agent& agent = found->second;
  const bool primary = agent_id == grants.Primary;
  const bool owner = role == policy::kRoleOwner;
  const auto& capabilities = agent.WorkspaceCapabilities;
  if (StartsWith(path, "Workspace.fs.")) {
    if (!Contains(capabilities, "files")) return false;
    if (path == "Workspace.fs.download" && !Contains(capabilities, "downloads")) return false;
  }
  if (StartsWith(path, "Workspace.exec.") && !Contains(capabilities, "execution")) return false;
  if (StartsWithAny(path, {"Web.", "Models."}) && agent.WebSearch == "disabled") return false;
  if (StartsWith(path, "agent.media.") && !grants.StickersEnabled) return false;
  if (InvestigationTool(path) || StartsWith(path, "Quorvel.update.")) {
    return primary && owner;
  }
  if (RelayTool(path)) {
    return std::any_of(grants.Links.begin(), grants.Links.end(), [&](const auto& link) {
      return link.From == agent_id && Contains(link.Capabilities, "relay");
    });
  }
  if (StartsWith(path, "Reference.")) return true;
  const std::string gate = feature(path);
  if (gate.empty()) {
    if (corePath(path)) return true;
    for (const auto& [id, addon] : grants.Addons) {
      bool reachable = Contains(agent.Addons, id) || Contains(run_addons, id);
      bool audience = addon.Audience == "agent_callers" || owner;
      if (reachable && audience && InAddonNamespace(addon, path)) return true;
    }
    for (const std::string& id : run_addons) {
      auto addon = grants.Addons.find(id);
      if (addon != grants.Addons.end() && InAddonNamespace(addon->second, path)) return true;
    }
    return false;
  }
  const std::string* value = FeatureValue(agent, gate);
  if (StartsWith(path, "Sentinel.operator.")) return primary && owner && value != nullptr;
  if (value == nullptr) return false;
  if (gate == "administration") return owner;
  std::string audience;
  if (!FeatureAudience(*value, &audience)) return false;
  if (audience == "agent_callers") return true;
  return owner;
}

bool groupOwner(const policy::Configuration& authority, const policy::Principal& p) {
  if (!p.InteractiveOrigin() || !p.DelegationChain.empty() || p.Role != policy::kRoleOwner ||
      !p.OwnerID || !authority.OwnerConfigured(*p.OwnerID)) {
    return false;
  }
  if (p.LocalSession) {
    return p.Origin == policy::kOriginLocalInteractive && p.AccountID == policy::kLocalAccount &&
           p.SenderID == *p.OwnerID;
  }
  if (p.Origin != policy::kOriginInteractive) return false;
  auto owner = authority.OwnerForIdentity(p.AccountID, p.SenderID);
  return owner && *owner == *p.OwnerID;
}

bool custodialSurface(std::string_view path) {
  if (StartsWith(path, "Workspace.agent_group.")) return true;
  if (StartsWith(path, "Workspace.skill.") &&
      !OneOf(path,
             {"Workspace.skill.create", "Workspace.skill.submit", "Workspace.skill.inspect"})) {
    return true;
  }
  return StartsWith(path, "Quorvel.update.") || administration(path) || InvestigationTool(path);
}

bool surfaceAllowed(const grantConfiguration&, const policy::Configuration& authority,
                    std::string_view agent, std::string_view path, const policy::Principal& p) {
  if (path == "Sentinel.mode.set") {
    if (p.LocalSession || (p.ChatKind != "direct" && p.ChatKind != "group")) return false;
    auto channel = authority.AccountChannel(p.AccountID);
    if (!channel) return false;  // not configured or not enabled
    return groupOwner(authority, p);
  }
  if (path == "Quorvel.group.list_mutes") {
    if (groupOwner(authority, p)) return true;
    return (p.Role == policy::kRoleMember || p.Role == policy::kRoleTrusted) &&
           p.InteractiveOrigin() && p.DelegationChain.empty() && p.ChatKind == "group" &&
           authority.AccountConfigured(p.AccountID);
  }
  if (GroupTool(path)) return groupOwner(authority, p);
  if (custodialSurface(path)) return authority.CustodianOwner(agent, p).has_value();
  return true;
}

}  // namespace quorvel::toolregistry
