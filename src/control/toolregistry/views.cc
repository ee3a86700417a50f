// Views by origin: each is cut again from the running configuration on every call.
#include <algorithm>

#include "control/configuration/types.h"
#include "control/policy/configuration.h"
#include "control/toolregistry/errors.h"
#include "control/toolregistry/grants.h"
#include "control/toolregistry/internal/registry_data.h"
#include "control/toolregistry/registry.h"

namespace quorvel::toolregistry {
namespace {

constexpr std::string_view kSendTool = "channel.send_text";

bool NeverUnattended(std::string_view path) {
  return path == "Quorvel.activity.report" || path == "Social.acquire" ||
         path == "Social.download" || path == "Social.transcribe" || path == "Social.inspect";
}

bool Available(const Registry& registry, const configuration::Running* running) {
  return !registry.absent() && running != nullptr && running->RequireAvailable().ok();
}

base::Result<policy::Configuration> Authority(const configuration::Running& running) {
  return policy::DecodeEffectiveConfiguration(running.JSON(), running.Digest());
}

// The grant configuration of the running configuration: the type decoder's error unchanged,
// `ErrRegistry` when the grants do not decode.
base::Result<grantConfiguration> Grants(const base::Context& ctx,
                                        const configuration::Running& running) {
  QUORVEL_ASSIGN_OR_RETURN(std::string typed,
                           configuration::DecodeConfigurationType(ctx, running.JSON()));
  return decodeGrantConfiguration(typed);
}

bool CapabilityLeavesTheAnswer(const std::vector<std::string>& capabilities) {
  return std::any_of(capabilities.begin(), capabilities.end(), [](const std::string& c) {
    return c == "agent.ask" || c == "agent.ask_many" || c.rfind("channel.", 0) == 0;
  });
}

}  // namespace

base::Result<View> Registry::ConversationView(const base::Context& ctx,
                                              const configuration::Running* running,
                                              std::string_view agent,
                                              const std::vector<std::string>& run_addons,
                                              const policy::Principal& principal) const {
  if (!Available(*this, running)) return ErrRegistry;
  auto authority = Authority(*running);
  if (!authority.ok() || !authority->CurrentInteractivePrincipal(
                             principal.AccountID, principal.ChatID, agent, principal)) {
    return ErrNotGranted;
  }
  QUORVEL_ASSIGN_OR_RETURN(grantConfiguration grants, Grants(ctx, *running));
  // The role is what the configuration says today, not what was stored at admission.
  policy::Principal current = principal;
  current.Role = authority->SenderRole(principal.AccountID, principal.SenderID);
  std::vector<std::string> granted;
  for (const std::string& path : data_->paths) {
    QUORVEL_RETURN_IF_ERROR(ctx.Err());
    if (pathAllowed(grants, agent, current.Role, path, run_addons) &&
        surfaceAllowed(grants, *authority, agent, path, current)) {
      granted.push_back(path);
    }
  }
  return View(granted);
}

base::Result<View> Registry::BackgroundView(const base::Context& ctx,
                                            const configuration::Running* running,
                                            std::string_view agent,
                                            const policy::Principal& principal) const {
  if (!Available(*this, running)) return ErrRegistry;
  auto authority = Authority(*running);
  if (!authority.ok() || !authority->CurrentBackgroundPrincipal(
                             principal.AccountID, principal.ChatID, agent, principal)) {
    return ErrNotGranted;
  }
  QUORVEL_ASSIGN_OR_RETURN(grantConfiguration grants, Grants(ctx, *running));
  QUORVEL_ASSIGN_OR_RETURN(toolregistry::View all, View(data_->paths));
  std::vector<std::string> granted;
  bool send = false;
  for (const std::string& path : data_->paths) {
    QUORVEL_RETURN_IF_ERROR(ctx.Err());
    if (!pathAllowed(grants, agent, principal.Role, path, {}) || NeverUnattended(path)) continue;
    QUORVEL_ASSIGN_OR_RETURN(toolregistry::Descriptor d, all.Descriptor(path));
    if (path == kSendTool && d.Spec.Risk == "external_write") {
      send = true;
      granted.push_back(path);
    } else if (d.Spec.Risk == "read_only") {
      granted.push_back(path);
    }
  }
  if (!send) return ErrNotGranted;
  return View(granted);
}

base::Result<View> Registry::DelegationView(const base::Context& ctx,
                                            const configuration::Running* running,
                                            std::string_view target_agent,
                                            const policy::Principal& principal) const {
  if (!Available(*this, running) || principal.DelegationChain.size() != 1) return ErrNotGranted;
  QUORVEL_ASSIGN_OR_RETURN(grantConfiguration grants, Grants(ctx, *running));
  QUORVEL_ASSIGN_OR_RETURN(policy::Configuration authority, Authority(*running));
  std::vector<std::string> granted;
  for (const std::string& path : data_->paths) {
    QUORVEL_RETURN_IF_ERROR(ctx.Err());
    const toolregistry::Descriptor& d = data_->tools.find(path)->second.descriptor;
    if (d.Spec.Risk == "read_only" &&
        pathAllowed(grants, target_agent, policy::kRoleMember, path, {}) &&
        surfaceAllowed(grants, authority, target_agent, path, principal) &&
        !CapabilityLeavesTheAnswer(d.Spec.Capabilities)) {
      granted.push_back(path);
    }
  }
  return View(granted);
}

base::Result<View> Registry::ScheduledView(const base::Context& ctx,
                                           const configuration::Running* running,
                                           const policy::Schedule& schedule) const {
  if (!Available(*this, running)) return ErrRegistry;
  auto authority = Authority(*running);
  if (!authority.ok() || !authority->CurrentSchedule(schedule)) return ErrNotGranted;
  QUORVEL_ASSIGN_OR_RETURN(grantConfiguration grants, Grants(ctx, *running));
  QUORVEL_ASSIGN_OR_RETURN(toolregistry::View all, View(data_->paths));
  const bool deliver = schedule.Action.Deliver;
  std::vector<std::string> granted;
  bool send = false;
  for (const std::string& path : data_->paths) {
    QUORVEL_RETURN_IF_ERROR(ctx.Err());
    if (!pathAllowed(grants, schedule.AgentID, schedule.Grant.ActorRole, path, {}) ||
        NeverUnattended(path)) {
      continue;
    }
    QUORVEL_ASSIGN_OR_RETURN(toolregistry::Descriptor d, all.Descriptor(path));
    if (path == kSendTool) {
      if (deliver && d.Spec.Risk == "external_write") {
        send = true;
        granted.push_back(path);
      }
    } else if (d.Spec.Risk == "read_only") {
      granted.push_back(path);
    }
  }
  if (deliver && !send) return ErrNotGranted;
  return View(granted);
}

base::Result<std::pair<std::vector<std::string>, std::vector<std::string>>>
Registry::SkillTargetPaths(const base::Context& ctx, const configuration::Running* running,
                           std::string_view agent) const {
  if (!Available(*this, running)) return ErrRegistry;
  QUORVEL_ASSIGN_OR_RETURN(policy::Configuration authority, Authority(*running));
  (void)authority;  // decoded so that an invalid authority snapshot refuses the inspection
  QUORVEL_ASSIGN_OR_RETURN(grantConfiguration grants, Grants(ctx, *running));
  if (grants.Agents.find(agent) == grants.Agents.end()) return ErrNotGranted;
  const bool primary = agent == grants.Primary;
  std::vector<std::string> member_paths;
  std::vector<std::string> owner_paths;
  for (const std::string& path : data_->paths) {
    QUORVEL_RETURN_IF_ERROR(ctx.Err());
    const bool group_owner = path == "Sentinel.mode.set" || path == "Quorvel.group.mute" ||
                             path == "Quorvel.group.unmute" || path == "Quorvel.group.containment";
    const bool custodian = !group_owner && custodialSurface(path);
    const bool none = !group_owner && !custodian;
    if (none && pathAllowed(grants, agent, policy::kRoleMember, path, {})) {
      member_paths.push_back(path);
    }
    if (pathAllowed(grants, agent, policy::kRoleOwner, path, {}) &&
        (none || (grants.Owners > 0 && (group_owner || primary)))) {
      owner_paths.push_back(path);
    }
  }
  return std::make_pair(std::move(member_paths), std::move(owner_paths));
}

base::Result<size_t> Registry::AgentToolCount(const base::Context& ctx,
                                              const configuration::Running* running,
                                              std::string_view agent, std::string_view role) const {
  if (!Available(*this, running) || (role != policy::kRoleOwner && role != policy::kRoleMember)) {
    return ErrRegistry;
  }
  QUORVEL_ASSIGN_OR_RETURN(grantConfiguration grants, Grants(ctx, *running));
  if (grants.Agents.find(agent) == grants.Agents.end()) return ErrNotGranted;
  size_t count = 0;
  for (const std::string& path : data_->paths) {
    QUORVEL_RETURN_IF_ERROR(ctx.Err());
    if (pathAllowed(grants, agent, role, path, {})) ++count;
  }
  return count;
}

}  // namespace quorvel::toolregistry
