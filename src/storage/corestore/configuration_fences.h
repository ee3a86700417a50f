// The fences of a configuration: what activating it compares with the running configuration
// (the agent each conversation is routed to, each agent's add-ons and outgoing agent links).
// Core database creation admits its first configuration through the same decoder. All
// functions are pure and thread-safe.
#pragma once

#include <compare>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "storage/corestore/stored_json.h"

namespace quorvel::corestore {

struct conversationBinding {
  std::string account;
  std::string chat;
  auto operator<=>(const conversationBinding&) const = default;
};

struct configurationLink {
  std::string to;
  std::string capabilities;  // distinct names in ascending byte order joined with ","
  uint64_t timeout = 90;     // seconds
  auto operator<=>(const configurationLink&) const = default;
};

struct configurationFences {
  std::map<conversationBinding, std::string> bindings;       // -> agent
  std::map<std::string, std::vector<std::string>> addons;    // agent -> sorted add-ons
  std::map<std::string, std::set<configurationLink>> links;  // source agent -> links
};

// Decodes the fences of a configuration's canonical JSON. The text must be canonical stored
// JSON of `schema_version` exactly 20 with the members `routing` (routes by name; names equal
// in ASCII lower case refused), `agents` (objects with an optional `addons` list) and
// `agent_links` (an array of {from, to, capabilities?, timeout_seconds?}). A route or link
// entry that is not an object carrying its required members once each gives
// `errApprovalEncoding`; every other fault `errConfigurationEncoding`.
base::Result<configurationFences> decodeConfigurationFences(std::string_view canonical);

// The members of a raw JSON object by name (raw member values); `errConfigurationEncoding`
// when the value is absent or not an object.
base::Result<MemberMap> configurationObject(std::optional<std::string_view> raw);

// The distinct strings of a raw JSON array of strings in ascending byte order, or `fallback`
// when the value is absent; `errConfigurationEncoding` for anything else (null included).
base::Result<std::vector<std::string>> configurationSet(std::optional<std::string_view> raw,
                                                        const std::vector<std::string>& fallback);

}  // namespace quorvel::corestore
