// Which registered tools an agent may use, by fixed rules over the tool's path: the grants
// of the configuration (`pathAllowed`) and the surface of the current conversation
// (`surfaceAllowed`). Pure functions of their inputs; thread-safe.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "control/policy/configuration.h"
#include "control/policy/principal.h"

namespace quorvel::toolregistry {

// The part of the typed configuration the rules read.
struct grantConfiguration {
  struct Agent {
    std::vector<std::string> WorkspaceCapabilities;            // "workspace"/"capabilities"
    std::string WebSearch;                                     // "runtime"/"codex"/"web_search"
    std::map<std::string, std::string, std::less<>> Features;  // name -> raw JSON value
    std::vector<std::string> Addons;                           // attached instance ids
  };
  struct Link {
    std::string From;
    std::vector<std::string> Capabilities;
  };
  struct Addon {
    std::string Package;
    std::string Addon;
    std::string Audience;
  };
  std::string Primary;                                       // "primary_agent_id"
  std::map<std::string, Agent, std::less<>> Agents;          // "agents"
  std::map<std::string, bool, std::less<>> AccountsEnabled;  // "accounts"/*/"enabled"
  std::vector<Link> Links;                                   // "agent_links"
  std::map<std::string, Addon, std::less<>> Addons;          // "addons"
  bool StickersEnabled = false;                              // "stickers"/"enabled"
  size_t Owners = 0;                                         // number of "owners"
};

// Decodes the typed configuration text leniently (member names matched without regard to
// ASCII letter case, unknown members ignored, null as the zero value). A member of the wrong
// JSON type fails (the caller refuses with `ErrRegistry`).
base::Result<grantConfiguration> decodeGrantConfiguration(std::string_view typed_json);

// `feature`: the feature that gates a path, or empty.
std::string feature(std::string_view path);
// `corePath`: usable without any feature.
bool corePath(std::string_view path);
// Administrative paths (not the group tools).
bool administration(std::string_view path);

// `pathAllowed`: the configuration's grants for `agent` acting for `role`, with the add-on
// instances leased to the current run.
bool pathAllowed(const grantConfiguration& grants, std::string_view agent, std::string_view role,
                 std::string_view path, const std::vector<std::string>& run_addons);
// `groupOwner`: the principal is the interactive owner of its chat today.
bool groupOwner(const policy::Configuration& authority, const policy::Principal& principal);
// `surfaceAllowed`: the principal may use `path` on its conversation's surface.
bool surfaceAllowed(const grantConfiguration& grants, const policy::Configuration& authority,
                    std::string_view agent, std::string_view path,
                    const policy::Principal& principal);
// The custodial surfaces: granted only to the custodian owner of the agent.
bool custodialSurface(std::string_view path);

}  // namespace quorvel::toolregistry
