// The registry of every tool an agent can call, and the views that one caller may use.
//
// A `Registry` is built once by `New` and never changes; copies share its tables. A `View`
// is the subset of registered tools one caller may use: everything that invokes, describes
// or lists a tool asks a view, so a tool outside it is invisible and refused. Views are cut
// per request, per origin, from the running configuration (no grant is stored). Both are
// immutable and may be read by any number of threads; every read returns a fresh copy.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "control/configuration/running.h"
#include "control/policy/principal.h"
#include "control/policy/schedule.h"
#include "control/toolregistry/descriptor.h"

namespace quorvel::toolregistry {

class View;

class Registry {
 public:
  // An absent registry: no paths, empty digest; views and lookups refuse with `ErrRegistry`.
  Registry();

  // `New`: checks and normalises every descriptor and binding; `ErrRegistry` for any fault
  // (no partial registry).
  static base::Result<Registry> New(std::vector<Descriptor> descriptors,
                                    std::vector<FamilyBinding> families);

  bool absent() const { return data_ == nullptr; }
  // 64 lower-case hexadecimal digits over every normalised descriptor, family and binding.
  std::string Digest() const;
  // All paths, sorted bytewise.
  std::vector<std::string> Paths() const;
  // A view granting exactly `paths` (duplicates dropped, sorted); `ErrUnknown` for a path
  // that is not registered.
  base::Result<toolregistry::View> View(const std::vector<std::string>& paths) const;

  // ---- views by origin (views.cc) ----

  // The tools of a conversation turn for `agent`, with the run's leased add-on instances.
  // `ErrRegistry` (absent registry, unavailable configuration, undecodable grants),
  // `ErrNotGranted` (the principal is not routed here now), or the configuration type
  // decoder's error.
  base::Result<toolregistry::View> ConversationView(const base::Context& ctx,
                                                    const configuration::Running* running,
                                                    std::string_view agent,
                                                    const std::vector<std::string>& run_addons,
                                                    const policy::Principal& principal) const;
  // Read-only tools plus the send tool for a background task; refused without the send tool.
  base::Result<toolregistry::View> BackgroundView(const base::Context& ctx,
                                                  const configuration::Running* running,
                                                  std::string_view agent,
                                                  const policy::Principal& principal) const;
  // Read-only tools without channels or delegation for a linked agent answering one hop.
  base::Result<toolregistry::View> DelegationView(const base::Context& ctx,
                                                  const configuration::Running* running,
                                                  std::string_view target_agent,
                                                  const policy::Principal& principal) const;
  // Read-only tools, plus the send tool when the schedule delivers, for a scheduled run.
  base::Result<toolregistry::View> ScheduledView(const base::Context& ctx,
                                                 const configuration::Running* running,
                                                 const policy::Schedule& schedule) const;
  // The tools skills assigned to `agent` may target: (member paths, owner paths).
  base::Result<std::pair<std::vector<std::string>, std::vector<std::string>>> SkillTargetPaths(
      const base::Context& ctx, const configuration::Running* running,
      std::string_view agent) const;
  // The number of tools `agent` would be granted for role "owner" or "member".
  base::Result<size_t> AgentToolCount(const base::Context& ctx,
                                      const configuration::Running* running, std::string_view agent,
                                      std::string_view role) const;

  struct Data;

 private:
  friend class View;
  explicit Registry(std::shared_ptr<const Data> data) : data_(std::move(data)) {}
  std::shared_ptr<const Data> data_;
};

// One search match.
struct SearchMatch {
  std::string Name;  // the path
  std::string Description;
  std::optional<std::string> FamilyID;
  std::string Risk;
  std::string HIL;
  bool HILRequired = false;
  std::string ApprovalAudience;
};

struct SearchResult {
  std::vector<Family> Families;  // at most 10
  std::vector<SearchMatch> Results;
  // {"families": [...], "results": [...]}, canonical.
  base::Result<std::string> JSON() const;
};

class View {
 public:
  // An absent view.
  View() = default;

  bool absent() const { return registry_.absent(); }
  // The digest of the registry the view was cut from; empty for an absent view.
  std::string Digest() const { return registry_.Digest(); }
  // The granted paths, sorted.
  const std::vector<std::string>& Paths() const { return paths_; }
  bool Granted(std::string_view path) const;
  const toolregistry::Registry& registry() const { return registry_; }

  // The granted tool's descriptor; `ErrNotGranted` for an absent view or a path it does not
  // grant.
  base::Result<toolregistry::Descriptor> Descriptor(std::string_view path) const;
  // Name resolution: an exact path, the scope joined to the query, or the one registered
  // path (granted or not) that ends in "." and the query. `ErrRegistry`, `ErrUnknown`,
  // `ErrAmbiguous` or `ErrNotGranted`.
  base::Result<std::string> Resolve(std::string_view query, std::string_view scope) const;
  // The path of a wire name: `ErrRegistry`, `ErrUnknown` or `ErrNotGranted`.
  base::Result<std::string> ResolveWire(std::string_view wire) const;
  // The family of the longest bound prefix covering a granted path, or nullopt.
  base::Result<std::optional<Family>> FamilyFor(std::string_view path) const;

  // ---- discovery (discovery.cc) ----

  // The distinct families of the granted paths by tier, display name and id.
  std::vector<Family> Families() const;
  // One dynamic tool specification per granted path, in path order.
  base::Result<std::vector<std::string>> CodexTools(const base::Context& ctx) const;
  // The tools a prompt offers: all of them with "tool__batch_call", or, for a large
  // catalogue, the always-loaded ones with the four meta tools.
  base::Result<std::vector<std::string>> ProgressiveTools(const base::Context& ctx,
                                                          bool linked_history) const;
  // The canonical JSON array of `ProgressiveTools`.
  base::Result<std::string> PromptToolsJSON(const base::Context& ctx, bool linked_history) const;
  // Ranked search over the granted tools and their families; never fails.
  SearchResult Search(std::string_view query, int64_t limit, bool prefer_requester) const;
  // A description of one granted tool as a canonical JSON object, or the "name_not_found"
  // answer; fails only when a granted descriptor cannot be read or encoded.
  base::Result<std::string> Describe(std::string_view name) const;

 private:
  friend class Registry;
  toolregistry::Registry registry_;
  std::set<std::string, std::less<>> allowed_;
  std::vector<std::string> paths_;
};

// The wire names of the four meta tools; they are never registry entries.
inline constexpr std::string_view kMetaSearch = "tool__search";
inline constexpr std::string_view kMetaDescribe = "tool__describe";
inline constexpr std::string_view kMetaCall = "tool__call";
inline constexpr std::string_view kMetaBatchCall = "tool__batch_call";

}  // namespace quorvel::toolregistry
