// The loaded configuration policy contract, shared by the rule sets.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "control/configuration/value.h"

namespace quorvel::configuration::internal {

struct PolicyEvent {
  std::string name;
  uint16_t version = 0;
  bool eligible = false;
  std::map<std::string, std::string> fields;  // field -> kind
};

struct PolicyContract {
  std::map<std::string, uint64_t> limits;
  std::string embedding_model;
  std::set<std::string> zones;
  std::vector<uint64_t> turn_limits;
  std::map<std::string, PolicyEvent> events;  // "name@version"
};

// The contract, decoded once per process; `*error` receives the load error (then the
// contract must not be used).
const PolicyContract* PolicyRegistry(base::Status* error);

// A policy refusal at the key `path` of the configuration (`KeyRefusal` of
// `ErrConfigurationPolicy`); `problem` says what is wrong there, never with the value.
base::Error PolicyRefusal(std::vector<std::string> path, std::string problem);

// Helpers the rule sets share.
bool PolicyControlText(std::string_view s);
std::string_view PolicyTrim(std::string_view s);

}  // namespace quorvel::configuration::internal
