#include "control/conversation/projection.h"

#include <map>

#include "base/json_reader.h"
#include "base/json_value.h"
#include "control/configuration/errors.h"
#include "control/configuration/types.h"
#include "control/conversation/errors.h"
#include "control/conversation/internal/values.h"
#include "control/policy/configuration.h"
#include "control/policy/identity.h"

namespace quorvel::conversation {
namespace {

using base::json::Value;

// The parts of the configuration a projection reads. The configuration is read leniently:
// member names match without regard to ASCII case, unknown members are ignored, a null
// member reads as absent, and a repeated member keeps its last value; a member of the wrong
// JSON type refuses the whole read.
struct AgentConfig {
  std::string DisplayName;
  std::string Instructions;
  NativeCapabilities Codex;
  // role name -> account -> senders
  std::map<std::string, std::map<std::string, std::vector<std::string>>> CustomRoles;
  struct RolePrompt {
    std::string Role;
    std::string Prompt;
  };
  std::vector<RolePrompt> RolePrompts;
};

struct LinkConfig {
  std::string From;
  std::string To;
  std::vector<std::string> Capabilities;
};

struct ProjectionConfig {
  std::map<std::string, std::string> AccountChannels;
  std::map<std::string, AgentConfig> Agents;
  std::vector<LinkConfig> Links;
};

// The field `name` (lower case) of an object; null when absent or null.
const Value* Field(const Value& object, std::string_view name) {
  const Value* found = nullptr;
  for (const auto& [key, value] : object.members) {
    if (policy::asciiLower(key) == name) found = &value;
  }
  return found != nullptr && found->is_null() ? nullptr : found;
}

// The members of a map, by exact key; a repeated key keeps its last value.
bool Entries(const Value* v, std::map<std::string, const Value*>* out) {
  if (v == nullptr) return true;
  if (!v->is_object()) return false;
  for (const auto& [key, value] : v->members) (*out)[key] = &value;
  return true;
}

bool Text(const Value* v, std::string* out) {
  if (v == nullptr) return true;
  if (!v->is_string()) return false;
  *out = v->text;
  return true;
}

bool Texts(const Value* v, std::vector<std::string>* out) {
  if (v == nullptr) return true;
  if (!v->is_array()) return false;
  out->clear();
  for (const auto& item : v->items) {
    std::string text;
    if (item.is_null()) {
      out->push_back("");
      continue;
    }
    if (!Text(&item, &text)) return false;
    out->push_back(std::move(text));
  }
  return true;
}

bool DecodeAgent(const Value& v, AgentConfig* agent) {
  if (!v.is_object()) return v.is_null();
  if (!Text(Field(v, "display_name"), &agent->DisplayName) ||
      !Text(Field(v, "instructions"), &agent->Instructions)) {
    return false;
  }
  if (const Value* runtime = Field(v, "runtime")) {
    if (!runtime->is_object()) return false;
    if (const Value* codex = Field(*runtime, "codex")) {
      if (!codex->is_object() || !Text(Field(*codex, "web_search"), &agent->Codex.WebSearch) ||
          !Texts(Field(*codex, "web_search_allowed_domains"), &agent->Codex.AllowedDomains)) {
        return false;
      }
    }
  }
  const Value* interaction = Field(v, "interaction");
  if (interaction == nullptr) return true;
  if (!interaction->is_object()) return false;
  std::map<std::string, const Value*> roles;
  if (!Entries(Field(*interaction, "custom_roles"), &roles)) return false;
  for (const auto& [role, by_account] : roles) {
    std::map<std::string, const Value*> accounts;
    if (!Entries(by_account->is_null() ? nullptr : by_account, &accounts)) return false;
    auto& held = agent->CustomRoles[role];
    for (const auto& [account, senders] : accounts) {
      if (!Texts(senders->is_null() ? nullptr : senders, &held[account])) return false;
    }
  }
  if (const Value* prompts = Field(*interaction, "role_prompts")) {
    if (!prompts->is_array()) return false;
    for (const auto& item : prompts->items) {
      AgentConfig::RolePrompt prompt;
      if (!item.is_null() && (!item.is_object() || !Text(Field(item, "role"), &prompt.Role) ||
                              !Text(Field(item, "prompt"), &prompt.Prompt))) {
        return false;
      }
      agent->RolePrompts.push_back(std::move(prompt));
    }
  }
  return true;
}

base::Result<ProjectionConfig> DecodeProjectionConfig(std::string_view typed_json) {
  auto doc = base::json::Parse(typed_json);
  if (!doc.ok() || !doc->is_object()) return ErrPrompt;
  ProjectionConfig config;
  std::map<std::string, const Value*> entries;
  if (!Entries(Field(*doc, "accounts"), &entries)) return ErrPrompt;
  for (const auto& [id, account] : entries) {
    std::string channel;
    if (!account->is_null() &&
        (!account->is_object() || !Text(Field(*account, "channel"), &channel))) {
      return ErrPrompt;
    }
    config.AccountChannels[id] = std::move(channel);
  }
  entries.clear();
  if (!Entries(Field(*doc, "agents"), &entries)) return ErrPrompt;
  for (const auto& [id, agent] : entries) {
    AgentConfig decoded;
    if (!DecodeAgent(*agent, &decoded)) return ErrPrompt;
    config.Agents[id] = std::move(decoded);
  }
  if (const Value* links = Field(*doc, "agent_links")) {
    if (!links->is_array()) return ErrPrompt;
    for (const auto& item : links->items) {
      LinkConfig link;
      if (!item.is_null() && (!item.is_object() || !Text(Field(item, "from"), &link.From) ||
                              !Text(Field(item, "to"), &link.To) ||
                              !Texts(Field(item, "capabilities"), &link.Capabilities))) {
        return ErrPrompt;
      }
      config.Links.push_back(std::move(link));
    }
  }
  return config;
}

// The custom roles of `agent` that the principal's sender holds on its account, sorted.
std::vector<std::string> HeldCustomRoles(const AgentConfig& agent, const ProjectionConfig& config,
                                         const policy::Principal& principal) {
  std::optional<std::string> number;
  auto channel = config.AccountChannels.find(principal.AccountID);
  if (channel != config.AccountChannels.end() && channel->second == "whatsapp") {
    number = policy::NormalizeWhatsAppCaller(principal.SenderID);
  }
  std::vector<std::string> held;
  for (const auto& [role, by_account] : agent.CustomRoles) {
    auto senders = by_account.find(principal.AccountID);
    if (senders == by_account.end()) continue;
    for (const auto& sender : senders->second) {
      if (sender == principal.SenderID || (number && sender == *number)) {
        held.push_back(role);
        break;
      }
    }
  }
  return internal::sortedUnique(held);
}

std::vector<LinkedAgent> LinkedAgents(const ProjectionConfig& config, std::string_view agent) {
  std::map<std::string, LinkedAgent> by_target;
  for (const auto& link : config.Links) {
    if (link.From != agent) continue;
    auto [it, created] = by_target.try_emplace(link.To);
    if (created) {
      auto target = config.Agents.find(link.To);
      it->second.AgentID = link.To;
      it->second.DisplayName = target != config.Agents.end() ? target->second.DisplayName : link.To;
    }
    auto& caps = it->second.Capabilities;
    caps.insert(caps.end(), link.Capabilities.begin(), link.Capabilities.end());
    caps = internal::sortedUnique(caps);
  }
  std::vector<LinkedAgent> out;
  for (auto& [target, linked] : by_target) out.push_back(std::move(linked));
  return out;
}

// The resolution shared by both kinds of turn.
base::Result<std::unique_ptr<Projection>> Resolve(const base::Context& ctx,
                                                  const configuration::Running& running,
                                                  std::string_view agent,
                                                  const policy::Principal& principal,
                                                  const std::optional<std::string>& selection,
                                                  bool participation) {
  QUORVEL_ASSIGN_OR_RETURN(auto snapshot,
                           policy::DecodeEffectiveConfiguration(running.JSON(), running.Digest()));
  QUORVEL_ASSIGN_OR_RETURN(std::string typed,
                           configuration::DecodeConfigurationType(ctx, running.JSON()));
  QUORVEL_ASSIGN_OR_RETURN(ProjectionConfig config, DecodeProjectionConfig(typed));
  auto found = config.Agents.find(std::string(agent));
  if (found == config.Agents.end()) return ErrPrompt;
  const AgentConfig& agent_config = found->second;

  CallerContext caller;
  caller.Role = participation ? std::string(policy::kRoleMember)
                              : snapshot.SenderRole(principal.AccountID, principal.SenderID);
  if (caller.Role == policy::kRoleBlocked) return ErrPrompt;
  if (!participation) caller.CustomRoles = HeldCustomRoles(agent_config, config, principal);
  for (const auto& prompt : agent_config.RolePrompts) {
    bool applies = prompt.Role == caller.Role;
    for (const auto& role : caller.CustomRoles) applies = applies || prompt.Role == role;
    if (applies) caller.Prompts.push_back(prompt.Prompt);
  }
  caller.Identity = internal::stringArray(
      {std::string(agent), principal.AccountID, principal.ChatID, principal.SenderID});

  PromptInput input;
  input.Base = agent_config.Instructions;
  input.Conversation = true;
  if (!participation) input.Codex = agent_config.Codex;
  if (principal.AccountID == policy::kLocalAccount) {
    input.Destination = "tui";
  } else if (auto channel = config.AccountChannels.find(principal.AccountID);
             channel != config.AccountChannels.end()) {
    input.Destination = channel->second;
  }
  if (input.Destination.empty()) input.Destination = "web";
  input.Documents.OnboardingAllowed =
      caller.Role == policy::kRoleOwner &&
      (principal.AccountID == policy::kLocalAccount || principal.ChatKind == "direct");
  input.Documents.Caller = std::move(caller);
  if (!participation) input.Linked = LinkedAgents(config, agent);

  QUORVEL_ASSIGN_OR_RETURN(configuration::ReasoningPlan plan,
                           configuration::ResolveReasoningPlan(ctx, typed, agent, selection));
  auto projection = std::make_unique<Projection>(
      std::move(input), std::make_shared<const configuration::ReasoningPlan>(std::move(plan)),
      std::string(agent));
  QUORVEL_RETURN_IF_ERROR(ctx.Err());
  return projection;
}

}  // namespace

base::Result<std::unique_ptr<Projection>> ResolveProjection(
    const base::Context& ctx, const configuration::Running* running, std::string_view agent,
    const policy::Principal& principal, const std::optional<std::string>& selected_model) {
  QUORVEL_RETURN_IF_ERROR(ctx.Err());
  if (running == nullptr || !running->available()) return configuration::ErrRecoveryRequired;
  auto snapshot = policy::DecodeEffectiveConfiguration(running->JSON(), running->Digest());
  if (!snapshot.ok() || principal.SenderID.empty() || principal.ChatID.empty()) return ErrPrompt;
  if (!snapshot->CurrentInteractivePrincipal(principal.AccountID, principal.ChatID, agent,
                                             principal)) {
    return ErrPrompt;
  }
  return Resolve(ctx, *running, agent, principal, selected_model, false);
}

base::Result<std::unique_ptr<Projection>> ResolveParticipationProjection(
    const base::Context& ctx, const configuration::Running* running, std::string_view agent,
    const policy::ParticipationGrant* grant, const std::optional<std::string>& selected_model) {
  QUORVEL_RETURN_IF_ERROR(ctx.Err());
  if (grant == nullptr || running == nullptr || !running->available() || !running->Revision()) {
    return ErrPrompt;
  }
  std::optional<policy::Configuration> snapshot = grant->Configuration();
  if (!snapshot || snapshot->Revision() != *running->Revision()) return ErrPrompt;
  policy::Principal principal = grant->Principal();
  if (principal.Origin != policy::kOriginSentinel || principal.Role != policy::kRoleMember ||
      principal.OwnerID || principal.LocalSession) {
    return ErrPrompt;
  }
  return Resolve(ctx, *running, agent, principal, selected_model, true);
}

base::Status Projection::ApplyRegistry(const base::Context& ctx, const toolregistry::View* view,
                                       const std::vector<std::string>& skills) {
  if (view == nullptr || view->absent()) return ErrPrompt;
  bool linked_history = false;
  for (const auto& linked : Input.Linked) {
    for (const auto& capability : linked.Capabilities) {
      linked_history = linked_history || capability == "history";
    }
  }
  QUORVEL_ASSIGN_OR_RETURN(std::string tools, view->PromptToolsJSON(ctx, linked_history));
  for (const auto& skill : skills) {
    if (!base::json::ValidUTF8(skill)) return ErrPrompt;
  }
  Input.Tools = std::move(tools);
  Input.Families = view->Families();
  Input.Skills = skills;
  return base::Status::Ok();
}

}  // namespace quorvel::conversation
