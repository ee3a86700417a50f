// The decoded tables of an authority snapshot, shared by the policy's own .cc files.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "control/policy/configuration.h"

namespace quorvel::policy {

struct Configuration::Route {
  std::string name;
  std::string account;
  std::string chat;  // the configured "conversation"
  std::string agent;
  std::set<std::string> roles;
  std::set<std::string> senders;
};

struct Configuration::Data {
  struct Account {
    std::string channel = "whatsapp";
    bool enabled = true;
  };
  struct Automation {
    bool Enabled = false;
    std::string RunAgent;
    std::optional<std::string> DeliveryRoute;
  };
  using Less = std::less<>;

  std::map<std::string, Automation, Less> automations;
  std::map<std::string, Route, Less> namedRoutes;
  int64_t revision = 0;
  std::string digest;
  std::string primaryOwner;
  std::string primaryAgent;
  std::map<std::string, Account, Less> accounts;
  // owner -> account -> identities
  std::map<std::string, std::map<std::string, std::set<std::string>, Less>, Less> owners;
  std::vector<std::string> ownerOrder;
  std::set<std::string, Less> agents;
  // account -> sender -> role
  std::map<std::string, std::map<std::string, std::string, Less>, Less> roles;
  std::vector<Route> routes;  // ascending bytewise by name

  const Account* FindAccount(std::string_view id) const {
    auto it = accounts.find(id);
    return it == accounts.end() ? nullptr : &it->second;
  }
};

}  // namespace quorvel::policy
