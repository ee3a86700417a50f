// The agent-workspace runtime as a package: its component descriptor and manifest, the
// pinned inspection of a package tree, the home's component cache, and the workspace
// profile of a release generation.
//
// An inspected package is a read-only, pinned inventory of one runtime tree: exactly the
// manifest's files and links, owned by the service user and not writable by others, its
// root held open. Nothing here creates, repairs or removes anything. All operations run
// under the gate mutex of the owning lease.
#pragma once

#include <sys/stat.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "control/runtimeownership/gate.h"
#include "control/runtimeownership/release_generation.h"

namespace quorvel::runtimeownership {

inline constexpr size_t workspaceEntries = 32768;
inline constexpr uint64_t workspaceBytes = 17179869184ULL;
inline constexpr size_t workspaceManifestBytes = 16777216;
inline constexpr size_t kWorkspaceDescriptorBytes = 16384;
inline constexpr char workspaceRuntimePath[] = "assets/agent-workspace-v1";
inline constexpr char kWorkspaceStubVersion[] = "external-component-v1";
// The release component server that publishes agent-workspace archives.
inline constexpr char kComponentOrigin[] = "https://releases.quorvel.dev";

struct workspaceDescriptor {
  uint64_t Schema = 0;
  std::string Component;
  std::string Version;
  std::string URL;
  uint64_t Bytes = 0;
  std::string Archive;
  std::string Manifest;
  bool operator==(const workspaceDescriptor&) const = default;
};

base::Result<workspaceDescriptor> decodeWorkspaceDescriptor(std::string_view bytes);
base::Result<workspaceManifest> decodeWorkspaceManifest(std::string_view bytes);
base::Status validateWorkspaceManifest(const workspaceManifest& manifest);
base::Result<std::string> workspaceString(std::string_view raw);
base::Result<std::map<std::string, std::string>> workspaceMap(std::string_view raw);
base::Result<std::string> workspaceLink(const std::string& link, const std::string& target);
// The non-empty segments of `path` other than ".".
std::vector<std::string> pathSegments(std::string_view path);
// `target` read from the directory whose segments are `base` (ignored for an absolute
// target): "." and empty segments dropped, ".." steps up; null when it climbs above the top.
std::optional<std::string> joinLinkTarget(std::vector<std::string> base, std::string_view target);
bool workspaceOwned(const struct stat& st, bool sealed);
base::Result<Fd> workspaceOpenRoot(const std::string& path);
bool validWorkspaceCacheName(std::string_view name);

struct workspaceCacheBinding {
  std::string relative;
  std::vector<struct stat> anchors;
  workspaceEntry receipt;
};

struct workspaceGenerationBinding {
  Fd root;
  std::string path;
  std::vector<struct stat> anchors;
  workspaceEntry manifest;
  std::optional<workspaceEntry> descriptor;
  std::optional<workspaceEntry> generation;
};

class InspectedWorkspacePackage {
 public:
  InspectedWorkspacePackage(const InspectedWorkspacePackage&) = delete;
  InspectedWorkspacePackage& operator=(const InspectedWorkspacePackage&) = delete;

  base::Status Revalidate(const base::Context& ctx);
  base::Status Close();

  const std::string& path() const { return path_; }
  const workspaceManifest& manifest() const { return manifest_; }
  bool hasCache() const { return cache_.has_value(); }
  bool hasGeneration() const { return generation_ != nullptr; }

  base::Status revalidateLocked(const base::Context& ctx);
  base::Status closeLocked();
  base::Status revalidateCacheLocked(const base::Context& ctx);
  base::Status revalidateGenerationLocked(const base::Context& ctx);

  // The pinned member read: a regular file with one link, owned, not writable by others
  // (nor at all when sealed), at most `limit` bytes, never a live database file.
  struct MemberRead {
    std::string bytes;
    workspaceEntry entry;
  };
  base::Result<MemberRead> read(const base::Context& ctx, int parent, const std::string& name,
                                uint64_t limit, bool want_bytes);

 private:
  friend class Lease;
  InspectedWorkspacePackage() = default;
  struct WalkState;
  base::Status walkDirectory(const base::Context& ctx, int dir, const std::string& prefix,
                             const struct stat& opened, WalkState* state);
  base::Result<std::map<std::string, workspaceEntry>> walk(const base::Context& ctx);
  base::Status checkRoot();

  std::shared_ptr<Gate> gate_;
  Lease* lease_ = nullptr;
  Fd root_;
  std::string path_;
  bool sealed_ = false;
  bool closed_ = false;
  workspaceManifest manifest_;
  std::map<std::string, workspaceEntry> entries_;
  std::optional<workspaceCacheBinding> cache_;
  std::unique_ptr<workspaceGenerationBinding> generation_;
};

}  // namespace quorvel::runtimeownership
