// Resolving the browser profile of a conversation: the owner's default profile for the main
// agent, otherwise a persistent isolated profile per template, agent and principal.
#include <sys/stat.h>

#include <cerrno>

#include "base/fs.h"
#include "base/sha256.h"
#include "control/configuration/browser_profiles.h"

namespace quorvel::configuration {

base::Result<ResolvedBrowserProfile> ResolveBrowserProfile(const base::Context& ctx,
                                                           std::string_view home,
                                                           std::string_view requested,
                                                           std::string_view agent,
                                                           std::string_view principal,
                                                           std::string_view role) {
  std::string template_root;
  QUORVEL_ASSIGN_OR_RETURN(BrowserProfile tmpl,
                           LoadBrowserProfile(ctx, home, requested, &template_root));
  if (agent.empty() || principal.empty()) {
    return base::Error::Message("browser conversation principal unavailable");
  }
  const bool listed =
      std::find(tmpl.Agents.begin(), tmpl.Agents.end(), agent) != tmpl.Agents.end();
  if (requested == "default" && agent == "main" && role == "owner" && listed) {
    return ResolvedBrowserProfile{std::string(requested), template_root, tmpl};
  }
  base::Sha256Hasher h;
  h.Update("kelm-browser-profile-v1");
  h.Update(std::string_view("\0", 1));
  h.Update(requested);
  h.Update(std::string_view("\0", 1));
  h.Update(agent);
  h.Update(std::string_view("\0", 1));
  h.Update(principal);
  const std::string name = "isolated-" + base::HexLower(h.Finish()).substr(0, 24);
  const std::string root =
      base::fs::JoinPath(base::fs::JoinPath(home, "browser/profiles"), name);
  if (::mkdir(root.c_str(), 0700) == 0) {
    BrowserProfile own = tmpl;
    own.Agents = {std::string(agent)};
    QUORVEL_RETURN_IF_ERROR(WriteBrowserProfile(ctx, home, name, own));
  } else if (errno != EEXIST) {
    return base::fs::SystemError("mkdir " + root, errno);
  }
  std::string loaded_root;
  QUORVEL_ASSIGN_OR_RETURN(BrowserProfile isolated,
                           LoadBrowserProfile(ctx, home, name, &loaded_root));
  if (isolated.Agents != std::vector<std::string>{std::string(agent)}) {
    return base::Error::Message("isolated browser profile agent binding drifted");
  }
  return ResolvedBrowserProfile{name, loaded_root, isolated};
}

}  // namespace quorvel::configuration
