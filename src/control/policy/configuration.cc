#include "control/policy/configuration.h"

#include <algorithm>

#include "base/sha256.h"
#include "control/policy/errors.h"
#include "control/policy/identity.h"
#include "control/policy/internal/members.h"
#include "control/policy/internal/snapshot.h"

namespace quorvel::policy {

using internal::member;
using internal::Members;

bool validRole(std::string_view role) {
  return role == kRoleOwner || role == kRoleTrusted || role == kRoleMember || role == kRoleBlocked;
}

namespace {

const std::shared_ptr<const Configuration::Data>& EmptyData() {
  static const auto* empty =
      new std::shared_ptr<const Configuration::Data>(std::make_shared<Configuration::Data>());
  return *empty;
}

// Reads one automation leniently: members not named are ignored, null leaves a field at
// its zero value, and a named member of another JSON type refuses the snapshot.
base::Status DecodeAutomation(std::string_view raw, Configuration::Data::Automation* out) {
  if (raw == "null") return base::Status();
  bool ok = internal::ForEachMember(raw, [&](const std::string& name, std::string_view value) {
    if (name == "enabled") {
      if (value == "true" || value == "false") {
        out->Enabled = value == "true";
        return true;
      }
      return value == "null";
    }
    if (name == "run") {
      if (value == "null") return true;
      return internal::ForEachMember(value, [&](const std::string& n, std::string_view v) {
        if (n != "agent" || v == "null") return true;
        std::string s(v);
        auto agent = internal::text(&s);
        if (!agent.ok()) return false;
        out->RunAgent = std::move(*agent);
        return true;
      });
    }
    if (name == "delivery") {
      if (value == "null") {
        out->DeliveryRoute.reset();
        return true;
      }
      std::string route;
      bool inner = internal::ForEachMember(value, [&](const std::string& n, std::string_view v) {
        if (n != "route" || v == "null") return true;
        std::string s(v);
        auto r = internal::text(&s);
        if (!r.ok()) return false;
        route = std::move(*r);
        return true;
      });
      if (!inner) return false;
      out->DeliveryRoute = std::move(route);
      return true;
    }
    return true;
  });
  return ok ? base::Status() : base::Status(ErrSnapshot);
}

base::Status DecodeAutomations(std::string_view json, Configuration::Data* data) {
  std::string_view automations;
  bool ok = internal::ForEachMember(json, [&](const std::string& name, std::string_view value) {
    if (name == "automations") automations = value;
    return true;
  });
  if (!ok) return ErrSnapshot;
  if (automations.empty() || automations == "null") return base::Status();
  base::Status status;
  ok = internal::ForEachMember(automations, [&](const std::string& id, std::string_view value) {
    Configuration::Data::Automation a;
    status = DecodeAutomation(value, &a);
    if (!status.ok()) return false;
    data->automations.insert_or_assign(id, std::move(a));
    return true;
  });
  if (!ok) return ErrSnapshot;
  return base::Status();
}

}  // namespace

Configuration::Configuration() : data_(EmptyData()) {}

base::Result<Configuration> DecodeConfiguration(int64_t revision, std::string_view json,
                                                std::string_view digest) {
  if (revision <= 0) return ErrSnapshot;
  return decodeConfiguration(revision, json, digest);
}

base::Result<Configuration> DecodeEffectiveConfiguration(std::string_view json,
                                                         std::string_view digest) {
  return decodeConfiguration(0, json, digest);
}

base::Result<Configuration> decodeConfiguration(int64_t revision, std::string_view json,
                                                std::string_view digest) {
  if (revision < 0) return ErrSnapshot;
  if (digest != base::Sha256Hex(json)) return ErrSnapshot;
  auto data = std::make_shared<Configuration::Data>();
  data->revision = revision;
  data->digest = std::string(digest);

  QUORVEL_ASSIGN_OR_RETURN(Members top, internal::fields(json,
                                                         {{"primary_owner_id", true},
                                                          {"primary_agent_id", true},
                                                          {"accounts", true},
                                                          {"owners", true},
                                                          {"agents", true},
                                                          {"routing", true},
                                                          {"automations", false}},
                                                         false));
  QUORVEL_RETURN_IF_ERROR(DecodeAutomations(json, data.get()));
  QUORVEL_ASSIGN_OR_RETURN(data->primaryOwner, internal::text(member(top, "primary_owner_id")));
  QUORVEL_ASSIGN_OR_RETURN(data->primaryAgent, internal::text(member(top, "primary_agent_id")));

  QUORVEL_ASSIGN_OR_RETURN(Members accounts, internal::object(member(top, "accounts")));
  for (const auto& [id, raw] : accounts) {
    QUORVEL_ASSIGN_OR_RETURN(Members fields, internal::fields(raw,
                                                              {{"channel", false},
                                                               {"enabled", false},
                                                               {"telegram_token_env", false},
                                                               {"telegram_state_dir", false}},
                                                              true));
    Configuration::Data::Account account;
    if (const std::string* channel = member(fields, "channel")) {
      QUORVEL_ASSIGN_OR_RETURN(account.channel, internal::text(channel));
      if (account.channel != "whatsapp" && account.channel != "telegram") return ErrSnapshot;
    }
    if (const std::string* enabled = member(fields, "enabled")) {
      QUORVEL_ASSIGN_OR_RETURN(account.enabled, internal::boolean(enabled));
    }
    data->accounts.emplace(id, std::move(account));
  }

  QUORVEL_ASSIGN_OR_RETURN(Members owners, internal::object(member(top, "owners")));
  for (const auto& [id, raw] : owners) {
    QUORVEL_ASSIGN_OR_RETURN(
        Members fields,
        internal::fields(raw, {{"display_name", true}, {"identities", false}}, true));
    QUORVEL_RETURN_IF_ERROR(internal::text(member(fields, "display_name")).status());
    auto& identities = data->owners[id];
    if (const std::string* raw_identities = member(fields, "identities")) {
      QUORVEL_ASSIGN_OR_RETURN(Members by_account, internal::object(raw_identities));
      for (const auto& [account, list] : by_account) {
        QUORVEL_ASSIGN_OR_RETURN(auto set, internal::textSet(&list, false));
        identities.emplace(account, std::move(set));
      }
    }
    data->ownerOrder.push_back(id);  // the members map is already in bytewise order
  }

  QUORVEL_ASSIGN_OR_RETURN(Members agents, internal::object(member(top, "agents")));
  for (const auto& [id, raw] : agents) {
    QUORVEL_RETURN_IF_ERROR(internal::object(&raw).status());
    data->agents.insert(id);
  }

  QUORVEL_ASSIGN_OR_RETURN(Members routing,
                           internal::fields(*member(top, "routing"),
                                            {{"sender_roles", false}, {"routes", false}}, true));
  if (const std::string* sender_roles = member(routing, "sender_roles")) {
    QUORVEL_ASSIGN_OR_RETURN(Members by_account, internal::object(sender_roles));
    for (const auto& [account, raw] : by_account) {
      QUORVEL_ASSIGN_OR_RETURN(Members senders, internal::object(&raw));
      auto& roles = data->roles[account];
      for (const auto& [sender, raw_role] : senders) {
        QUORVEL_ASSIGN_OR_RETURN(std::string role, internal::text(&raw_role));
        if (!validRole(role)) return ErrSnapshot;
        roles.emplace(sender, std::move(role));
      }
    }
  }
  if (const std::string* raw_routes = member(routing, "routes")) {
    QUORVEL_ASSIGN_OR_RETURN(Members routes, internal::object(raw_routes));
    std::set<std::string> folded;
    for (const auto& [name, raw] : routes) {
      if (!folded.insert(asciiLower(name)).second) return ErrSnapshot;
    }
    for (const auto& [name, raw] : routes) {
      QUORVEL_ASSIGN_OR_RETURN(Members fields, internal::fields(raw,
                                                                {{"account", true},
                                                                 {"conversation", true},
                                                                 {"agent", true},
                                                                 {"activation", false},
                                                                 {"access", true}},
                                                                true));
      Configuration::Route route;
      route.name = name;
      QUORVEL_ASSIGN_OR_RETURN(route.account, internal::text(member(fields, "account")));
      QUORVEL_ASSIGN_OR_RETURN(route.chat, internal::text(member(fields, "conversation")));
      QUORVEL_ASSIGN_OR_RETURN(route.agent, internal::text(member(fields, "agent")));
      QUORVEL_ASSIGN_OR_RETURN(Members access,
                               internal::fields(*member(fields, "access"),
                                                {{"roles", false}, {"senders", false}}, true));
      QUORVEL_ASSIGN_OR_RETURN(route.roles, internal::textSet(member(access, "roles"), true));
      for (const std::string& role : route.roles) {
        if (!validRole(role)) return ErrSnapshot;
      }
      QUORVEL_ASSIGN_OR_RETURN(route.senders, internal::textSet(member(access, "senders"), true));
      data->routes.push_back(route);
      data->namedRoutes.emplace(name, std::move(route));
    }
  }
  Configuration out;
  out.data_ = std::move(data);
  return out;
}

int64_t Configuration::Revision() const { return data_->revision; }
const std::string& Configuration::Digest() const { return data_->digest; }
const std::string& Configuration::PrimaryOwnerID() const { return data_->primaryOwner; }
const std::string& Configuration::PrimaryAgentID() const { return data_->primaryAgent; }

bool Configuration::OwnerConfigured(std::string_view owner) const {
  return data_->owners.find(owner) != data_->owners.end();
}

bool Configuration::AccountConfigured(std::string_view account) const {
  return data_->FindAccount(account) != nullptr;
}

bool Configuration::AgentConfigured(std::string_view agent) const {
  return data_->agents.find(agent) != data_->agents.end();
}

std::optional<std::string> Configuration::OwnerForIdentity(std::string_view account,
                                                           std::string_view sender) const {
  for (const std::string& owner : data_->ownerOrder) {
    const auto& identities = data_->owners.find(owner)->second;
    auto it = identities.find(account);
    if (it != identities.end() && it->second.count(std::string(sender)) > 0) return owner;
  }
  return std::nullopt;
}

std::vector<std::string> Configuration::OwnerIdentities(std::string_view account) const {
  std::set<std::string> all;
  for (const auto& [owner, identities] : data_->owners) {
    auto it = identities.find(account);
    if (it != identities.end()) all.insert(it->second.begin(), it->second.end());
  }
  return std::vector<std::string>(all.begin(), all.end());
}

std::optional<Configuration::OwnerIdentity> Configuration::ApprovalOwner(
    std::string_view account) const {
  auto smallest = [&](const std::string& owner) -> std::optional<std::string> {
    auto o = data_->owners.find(owner);
    if (o == data_->owners.end()) return std::nullopt;
    auto it = o->second.find(account);
    if (it == o->second.end() || it->second.empty()) return std::nullopt;
    return *it->second.begin();
  };
  if (auto identity = smallest(data_->primaryOwner)) {
    return OwnerIdentity{data_->primaryOwner, *identity};
  }
  for (const std::string& owner : data_->ownerOrder) {
    if (auto identity = smallest(owner)) return OwnerIdentity{owner, *identity};
  }
  return std::nullopt;
}

std::string Configuration::SenderRole(std::string_view account, std::string_view sender) const {
  if (account == kLocalAccount && sender == data_->primaryOwner) return std::string(kRoleOwner);
  if (OwnerForIdentity(account, sender)) return std::string(kRoleOwner);
  auto roles = data_->roles.find(account);
  if (roles != data_->roles.end()) {
    auto it = roles->second.find(sender);
    if (it != roles->second.end()) return it->second;
  }
  const Data::Account* configured = data_->FindAccount(account);
  if (configured != nullptr && configured->channel == "whatsapp" && roles != data_->roles.end()) {
    if (auto normalized = NormalizeWhatsAppCaller(sender)) {
      auto it = roles->second.find(*normalized);
      if (it != roles->second.end()) return it->second;
    }
  }
  return std::string(kRoleMember);
}

std::optional<std::string> Configuration::OwnerForMessage(std::string_view account,
                                                          std::string_view sender,
                                                          std::string_view role) const {
  if (account == kLocalAccount && role == kRoleOwner) {
    if (OwnerConfigured(sender)) return std::string(sender);
    return std::nullopt;
  }
  return OwnerForIdentity(account, sender);
}

bool Configuration::sameAccountVoter(std::string_view account, std::string_view expected,
                                     std::string_view responder) const {
  const Data::Account* configured = data_->FindAccount(account);
  if (configured != nullptr && configured->channel == "whatsapp") {
    return SameWhatsAppIdentity(expected, responder);
  }
  return expected == responder;
}

std::optional<std::string> Configuration::PollDecisionActor(std::string_view account,
                                                            std::string_view chat,
                                                            std::string_view responder,
                                                            std::string_view authority_json) const {
  if (!internal::admitted(authority_json)) return std::nullopt;
  std::string raw(authority_json);
  auto record = internal::object(&raw);
  if (!record.ok()) return std::nullopt;
  auto audience = internal::text(member(*record, "approval_audience"));
  if (audience.ok() && *audience == "requester") {
    auto sender = internal::text(member(*record, "sender_id"));
    auto account_id = internal::text(member(*record, "account_id"));
    auto chat_id = internal::text(member(*record, "chat_id"));
    if (!sender.ok() || !account_id.ok() || !chat_id.ok()) return std::nullopt;
    if (*account_id != account || *chat_id != chat) return std::nullopt;
    if (!sameAccountVoter(account, *sender, responder)) return std::nullopt;
    if (auto owner = internal::text(member(*record, "owner_id")); owner.ok()) return *owner;
    return std::string(responder);
  }
  for (const std::string& owner : data_->ownerOrder) {
    const auto& identities = data_->owners.find(owner)->second;
    auto it = identities.find(account);
    if (it == identities.end()) continue;
    for (const std::string& identity : it->second) {
      if (sameAccountVoter(account, identity, responder)) return owner;
    }
  }
  return std::nullopt;
}

std::optional<std::string> Configuration::AccountChannel(std::string_view account) const {
  const Data::Account* configured = data_->FindAccount(account);
  if (configured == nullptr || !configured->enabled) return std::nullopt;
  if (configured->channel != "whatsapp" && configured->channel != "telegram") return std::nullopt;
  return configured->channel;
}

bool Configuration::WhatsAppAccountEnabled(std::string_view account) const {
  auto channel = AccountChannel(account);
  return channel && *channel == "whatsapp";
}

bool Configuration::TransportAccountEnabled(std::string_view account,
                                            std::string_view channel) const {
  auto configured = AccountChannel(account);
  return configured && *configured == channel;
}

bool Configuration::accountEnabled(std::string_view account) const {
  const Data::Account* configured = data_->FindAccount(account);
  return configured != nullptr && configured->enabled;
}

}  // namespace quorvel::policy
