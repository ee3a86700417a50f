#include "control/policy/principal.h"

#include "control/policy/configuration.h"
#include "control/policy/errors.h"
#include "control/policy/identity.h"
#include "control/policy/internal/members.h"
#include "control/policy/internal/snapshot.h"
#include "control/policy/schedule.h"
#include "storage/corestore/errors.h"
#include "storage/corestore/identifiers.h"
#include "storage/corestore/stored_json.h"

namespace quorvel::policy {

using internal::member;
using internal::Members;

bool validOrigin(std::string_view origin) {
  for (std::string_view o :
       {kOriginInteractive, kOriginLocalInteractive, kOriginBackground, kOriginSchedule,
        kOriginSentinel, kOriginAutomation, kOriginDelegation, kOriginSystem, kOriginUnknown}) {
    if (origin == o) return true;
  }
  return false;
}

bool Principal::InteractiveOrigin() const {
  return Origin == kOriginInteractive || Origin == kOriginLocalInteractive;
}

bool Principal::OwnerDirectOrLocal() const {
  return LocalSession || (Role == kRoleOwner && ChatKind == "direct");
}

base::Result<Principal> DecodePrincipal(std::string_view json) {
  QUORVEL_ASSIGN_OR_RETURN(Members m, internal::fields(json,
                                                       {{"account_id", true},
                                                        {"channel", true},
                                                        {"chat_id", true},
                                                        {"chat_kind", true},
                                                        {"sender_id", true},
                                                        {"role", true},
                                                        {"local_session", true},
                                                        {"transport_id", false},
                                                        {"owner_id", false},
                                                        {"origin", false},
                                                        {"delegation_chain", false},
                                                        {"operation_id", false}},
                                                       false));
  Principal p;
  QUORVEL_ASSIGN_OR_RETURN(p.AccountID, internal::text(member(m, "account_id")));
  QUORVEL_ASSIGN_OR_RETURN(p.Channel, internal::text(member(m, "channel")));
  QUORVEL_ASSIGN_OR_RETURN(p.ChatID, internal::text(member(m, "chat_id")));
  QUORVEL_ASSIGN_OR_RETURN(p.ChatKind, internal::text(member(m, "chat_kind")));
  QUORVEL_ASSIGN_OR_RETURN(p.SenderID, internal::text(member(m, "sender_id")));
  QUORVEL_ASSIGN_OR_RETURN(p.Role, internal::text(member(m, "role")));
  QUORVEL_ASSIGN_OR_RETURN(p.TransportID, internal::optional(member(m, "transport_id")));
  QUORVEL_ASSIGN_OR_RETURN(p.OwnerID, internal::optional(member(m, "owner_id")));
  QUORVEL_ASSIGN_OR_RETURN(p.OperationID, internal::optional(member(m, "operation_id")));
  QUORVEL_ASSIGN_OR_RETURN(p.LocalSession, internal::boolean(member(m, "local_session")));
  p.Origin = std::string(kOriginUnknown);
  if (const std::string* origin = member(m, "origin")) {
    QUORVEL_ASSIGN_OR_RETURN(p.Origin, internal::text(origin));
    if (!validOrigin(p.Origin)) return ErrSnapshot;
  }
  if (const std::string* chain = member(m, "delegation_chain")) {
    QUORVEL_ASSIGN_OR_RETURN(p.DelegationChain, internal::textList(chain));
  }
  if (p.OperationID) {
    auto normalized = corestore::normalizedUUID(*p.OperationID);
    if (!normalized) return ErrSnapshot;
    p.OperationID = std::move(*normalized);
  }
  return p;
}

base::Result<Principal> DecodeOperationPrincipal(std::string_view account, std::string_view json) {
  if (!internal::admitted(json)) return ErrSnapshot;
  std::string raw(json);
  QUORVEL_ASSIGN_OR_RETURN(Members m, internal::object(&raw));
  if (account == kLocalAccount) {
    auto channel = m.find("channel");
    if (channel == m.end() || channel->second == "null") m.insert_or_assign("channel", "\"local\"");
  }
  return DecodePrincipal(internal::encodeMembers(m));
}

bool Configuration::currentRoutedPrincipal(std::string_view account, std::string_view chat,
                                           std::string_view agent, const Principal& p,
                                           bool background) const {
  if (!AgentConfigured(agent) || !p.DelegationChain.empty() || p.AccountID != account) {
    return false;
  }
  if (p.ChatID != chat) return false;
  if (account == kLocalAccount) {
    if (!p.LocalSession) return false;
    bool origin_ok =
        p.Origin == kOriginLocalInteractive || (background && p.Origin == kOriginBackground &&
                                                p.Channel == "local" && p.Role == kRoleOwner);
    if (!origin_ok) return false;
    if (!p.OwnerID || *p.OwnerID != p.SenderID) return false;
    return OwnerConfigured(p.SenderID);
  }
  const Data::Account* configured = data_->FindAccount(account);
  if (configured == nullptr || !configured->enabled || p.Channel != configured->channel) {
    return false;
  }
  std::string role = SenderRole(account, p.SenderID);
  if (role == kRoleBlocked || role != p.Role) return false;
  auto owner = OwnerForMessage(account, p.SenderID, role);
  if (owner.has_value() != p.OwnerID.has_value()) return false;
  if (owner && *owner != *p.OwnerID) return false;
  const Route* route = nullptr;
  for (const Route& r : data_->routes) {
    if (r.account == account && BindingChatMatches(r.chat, chat)) {
      route = &r;
      break;
    }
  }
  if (route == nullptr || route->agent != agent) return false;
  if (route->senders.count(p.SenderID) > 0) return true;
  if (configured->channel == "whatsapp") {
    if (auto normalized = NormalizeWhatsAppCaller(p.SenderID)) {
      if (route->senders.count(*normalized) > 0) return true;
    }
  }
  return route->roles.count(role) > 0;
}

bool Configuration::CurrentInteractivePrincipal(std::string_view account, std::string_view chat,
                                                std::string_view agent,
                                                const Principal& principal) const {
  if (!principal.InteractiveOrigin()) return false;
  return currentRoutedPrincipal(account, chat, agent, principal, false);
}

bool Configuration::CurrentBackgroundPrincipal(std::string_view account, std::string_view chat,
                                               std::string_view agent,
                                               const Principal& principal) const {
  if (!principal.automationID.empty()) {
    return currentAutomationPrincipal(account, chat, agent, principal);
  }
  if (principal.Origin != kOriginBackground) return false;
  return currentRoutedPrincipal(account, chat, agent, principal, true);
}

bool Configuration::currentAutomationPrincipal(std::string_view account, std::string_view chat,
                                               std::string_view agent, const Principal& p) const {
  const std::string& id = p.automationID;
  if (id.empty() || !AgentConfigured(agent)) return false;
  if (p.Origin != kOriginBackground || p.Role != kRoleMember || p.OwnerID || p.LocalSession ||
      !p.DelegationChain.empty() || p.TransportID || p.SenderID != "automation:" + id ||
      p.AccountID != account) {
    return false;
  }
  if (p.ChatID != chat) return false;
  auto automation = data_->automations.find(id);
  if (automation == data_->automations.end() || !automation->second.Enabled ||
      automation->second.RunAgent != agent) {
    return false;
  }
  const auto& delivery = automation->second.DeliveryRoute;
  if (!delivery) {
    return !p.automationRoute && account == kLocalAccount && chat == "automation:" + id &&
           p.Channel == "local";
  }
  if (!p.automationRoute || *p.automationRoute != *delivery) return false;
  auto route = data_->namedRoutes.find(*delivery);
  if (route == data_->namedRoutes.end()) return false;
  const Data::Account* configured = data_->FindAccount(account);
  if (configured == nullptr || !configured->enabled || configured->channel != p.Channel) {
    return false;
  }
  return route->second.account == account && route->second.chat == chat;
}

std::optional<std::string> Configuration::CustodianOwner(std::string_view agent,
                                                         const Principal& p) const {
  if (agent != data_->primaryAgent) return std::nullopt;
  if (!p.OwnerDirectOrLocal() || !p.InteractiveOrigin() || !p.DelegationChain.empty() ||
      !p.OwnerID || !OwnerConfigured(*p.OwnerID)) {
    return std::nullopt;
  }
  const std::string& owner = *p.OwnerID;
  if (p.LocalSession) {
    if (p.Origin == kOriginLocalInteractive && p.AccountID == kLocalAccount &&
        p.SenderID == owner) {
      return owner;
    }
    return std::nullopt;
  }
  if (p.Origin != kOriginInteractive) return std::nullopt;
  auto found = OwnerForIdentity(p.AccountID, p.SenderID);
  if (found && *found == owner) return owner;
  return std::nullopt;
}

bool Configuration::CurrentScheduleCreator(const ScheduleGrant& grant) const {
  if (grant.SchemaVersion != 1 || !grant.CreatorID || !grant.CreatorAccountID) return false;
  const std::string& id = *grant.CreatorID;
  const std::string& account = *grant.CreatorAccountID;
  if (grant.ActorRole == kRoleOwner && !grant.CreatorLocalSession) {
    if (!accountEnabled(account)) return false;
    auto owner = OwnerForIdentity(account, id);
    return owner && grant.CreatorOwnerID && *grant.CreatorOwnerID == *owner;
  }
  if (grant.ActorRole == kRoleOwner) {
    return account == kLocalAccount && grant.CreatorOwnerID && *grant.CreatorOwnerID == id &&
           OwnerConfigured(id);
  }
  if (grant.ActorRole == kRoleTrusted) {
    return accountEnabled(account) && !grant.CreatorLocalSession && !grant.CreatorOwnerID &&
           SenderRole(account, id) == kRoleTrusted;
  }
  return false;
}

bool Configuration::ScheduleRecipientAllowed(const Principal& p, std::string_view account,
                                             std::string_view chat) const {
  if (!accountEnabled(account)) return false;
  if (p.Role == kRoleOwner) return true;
  if (p.AccountID == account && p.ChatID == chat) return true;
  for (const Route& r : data_->routes) {
    if (r.account == account && r.chat == chat &&
        (r.roles.count(p.Role) > 0 || r.senders.count(p.SenderID) > 0)) {
      return true;
    }
  }
  return false;
}

bool Configuration::CurrentSchedule(const Schedule& schedule) const {
  const ScheduleGrant& grant = schedule.Grant;
  const ScheduleAction& action = schedule.Action;
  if (!CurrentScheduleCreator(grant)) return false;
  if (!grant.DestinationAccountID || !grant.DestinationChatID ||
      *grant.DestinationAccountID != action.AccountID ||
      *grant.DestinationChatID != action.ChatID) {
    return false;
  }
  if (!accountEnabled(action.AccountID)) return false;
  Principal creator;
  creator.AccountID = *grant.CreatorAccountID;
  creator.ChatID = grant.CreatorChatID.value_or("");
  creator.SenderID = *grant.CreatorID;
  creator.Role = grant.ActorRole;
  if (!ScheduleRecipientAllowed(creator, action.AccountID, action.ChatID)) return false;
  if (!grant.AuthorityFingerprint) return false;
  auto fingerprint = ScheduleAuthorityFingerprint(schedule.AgentID, grant, action);
  return fingerprint.ok() && *fingerprint == *grant.AuthorityFingerprint;
}

base::Result<std::string> ScheduleAuthorityFingerprint(std::string_view agent,
                                                       const ScheduleGrant& grant,
                                                       const ScheduleAction& action) {
  if (!grant.CreatorID) return corestore::ErrData;
  using V = corestore::OwnedValue;
  auto optional = [](const std::optional<std::string>& s) { return s ? V(*s) : V(); };
  V creator(V::Map{{"account_id", optional(grant.CreatorAccountID)},
                   {"chat_id", optional(grant.CreatorChatID)},
                   {"local_session", V(grant.CreatorLocalSession)},
                   {"owner_id", optional(grant.CreatorOwnerID)},
                   {"role", V(grant.ActorRole)},
                   {"sender_id", V(*grant.CreatorID)}});
  V destination(V::Map{{"account_id", V(action.AccountID)}, {"chat_id", V(action.ChatID)}});
  V object(V::Map{{"agent_id", V(std::string(agent))},
                  {"config_revision", grant.ConfigRevision ? V(*grant.ConfigRevision) : V()},
                  {"creator", std::move(creator)},
                  {"destination", std::move(destination)},
                  {"schema_version", V(1)}});
  auto text = corestore::encodeOwnedValue(object);
  if (!text) return corestore::ErrData;
  return corestore::textSHA(*text);
}

}  // namespace quorvel::policy
