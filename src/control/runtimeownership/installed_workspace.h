// An installed agent-workspace runtime tree, verified against the manifest at its top and
// pinned: its root directory held open and a snapshot of every directory, file and link,
// so that any later change is found by walking the tree again. A start-up fact and a
// verification handle; it grants no execution right.
//
// All operations run under the gate mutex of the owning lease.
#pragma once

#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "control/runtimeownership/gate.h"
#include "control/runtimeownership/release_generation.h"

namespace quorvel::runtimeownership {

class InspectedInstalledWorkspace {
 public:
  InspectedInstalledWorkspace(const InspectedInstalledWorkspace&) = delete;
  InspectedInstalledWorkspace& operator=(const InspectedInstalledWorkspace&) = delete;

  base::Status Revalidate(const base::Context& ctx);
  // ErrBusy while a core store is prepared or bound on the lease.
  base::Status Close();

  const std::string& path() const { return path_; }
  int rootFd() const { return root_.get(); }
  const releaseSnapshot& snapshot() const { return snapshot_; }

  base::Status revalidateLocked(const base::Context& ctx);
  base::Status closeLocked();

 private:
  friend class Lease;
  InspectedInstalledWorkspace() = default;
  struct Walk {
    releaseSnapshot snapshot;
    workspaceEntry header;
  };
  base::Result<Walk> inspect(const base::Context& ctx);
  base::Status checkRoot();

  std::shared_ptr<Gate> gate_;
  Lease* lease_ = nullptr;
  Fd root_;
  std::string path_;
  std::string named_path_;
  workspaceEntry header_;
  releaseSnapshot snapshot_;
  bool closed_ = false;
};

// The manifest of an installed runtime: "version", "files" and optional "links".
base::Result<workspaceManifest> installedManifest(std::string_view bytes);
// Valid UTF-8, not empty, no control character.
bool installedLogicalName(std::string_view name);

}  // namespace quorvel::runtimeownership
