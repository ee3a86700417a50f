// The start-up receipt of one process, its workspace decision and the handles it gives out.
//
// `PreparedAssetStartup` binds the three asset stages of a start (the pinned process
// generation, the native assets decision, the workspace decision) to one compiled
// configuration and one writer lease. Every later step asks the receipt whether all three
// are still exactly what was checked, and the lease-wide walk re-proves everything the
// lease retains. Children and tools are started only from the pinned descriptors it hands
// out. It records facts; it grants no authority.
//
// One mutex (the gate's) guards everything here.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "control/runtimeownership/gate.h"
#include "control/runtimeownership/installed_workspace.h"
#include "control/runtimeownership/native_assets.h"
#include "control/runtimeownership/process_generation.h"
#include "control/runtimeownership/workspace_package.h"

namespace quorvel::runtimeownership {

// Reads the configuration's `workspace.execution_enabled` switch (absent or null: false).
base::Result<bool> workspaceExecutionEnabled(const RuntimeDerivation* derivation);

class PreparedWorkspaceStartup {
 public:
  PreparedWorkspaceStartup(const PreparedWorkspaceStartup&) = delete;
  PreparedWorkspaceStartup& operator=(const PreparedWorkspaceStartup&) = delete;

  bool WorkspaceAvailable() const { return available_; }
  const std::string& RuntimePath() const { return path_; }
  bool Enabled() const { return enabled_; }
  base::Status Revalidate(const base::Context& ctx);
  base::Status Close();

  const std::string& producer() const { return producer_; }
  PreparedProcessGeneration* process() const { return process_.get(); }
  bool closed() const { return closed_; }
  base::Status revalidateLocked(const base::Context& ctx);
  base::Status closeHandlesLocked();
  base::Status closeLocked();

 private:
  friend class Lease;
  friend class PreparedAssetStartup;
  friend class ManagedRuntime;
  PreparedWorkspaceStartup() = default;
  base::Status prepareDecisionLocked(const base::Context& ctx, const std::string& home,
                                     const std::string& generation_root);

  std::shared_ptr<Gate> gate_;
  Lease* lease_ = nullptr;
  std::shared_ptr<PreparedProcessGeneration> process_;
  std::string producer_;
  std::string path_;
  bool enabled_ = false;
  bool available_ = false;
  bool closed_ = false;
  std::shared_ptr<InspectedWorkspacePackage> resolved_;
  std::shared_ptr<InspectedInstalledWorkspace> installed_;
};

// A supervised child attached to a receipt (the supervised child process code supplies
// it); while any is attached the receipt cannot close.
class SupervisedChild {
 public:
  virtual ~SupervisedChild() = default;
};

class ManagedRuntime;
class SupervisedTransport;

class PreparedAssetStartup {
 public:
  PreparedAssetStartup(const PreparedAssetStartup&) = delete;
  PreparedAssetStartup& operator=(const PreparedAssetStartup&) = delete;

  base::Status Revalidate(const base::Context& ctx);
  bool WorkspaceAvailable() const;
  std::string WorkspaceRuntimePath() const;
  bool NativeAssetsValid() const;
  base::Status Close();

  // Fresh close-on-exec descriptors of pinned member executables.
  base::Result<Fd> OpenSegmentationWorker(const base::Context& ctx);
  base::Result<Fd> OpenWASIEngine(const base::Context& ctx);
  base::Result<Fd> OpenWorkspaceRelay(const base::Context& ctx);
  // Proves that the running program is the generation's own `bin/quorvel` and that the
  // home's `bin/quorvel` links to it.
  base::Status RequireServiceInstall(const base::Context& ctx, bool allow_dirty);
  base::Result<std::unique_ptr<ManagedRuntime>> OpenManagedRuntime(const base::Context& ctx);

  const std::string& producer() const { return producer_; }
  const std::string& runtimeConfiguration() const { return runtime_configuration_; }
  PreparedProcessGeneration* process() const { return process_.get(); }
  bool closed() const { return closed_; }
  base::Status checkBindingLocked();
  base::Status revalidateLocked(const base::Context& ctx);
  base::Status closeLocked();
  const std::shared_ptr<Gate>& gate() const { return gate_; }
  // The lease the receipt is bound to; null once closed. Read with the gate's mutex held.
  Lease* lease() const { return lease_; }

  // Children started from this receipt; the transports by account id.
  std::map<std::string, std::shared_ptr<SupervisedTransport>> transports;
  std::shared_ptr<SupervisedChild> modelWorker;
  std::shared_ptr<SupervisedChild> transcriptionWorker;

 private:
  friend class Lease;
  friend class ManagedRuntime;
  PreparedAssetStartup() = default;
  base::Result<Fd> openMember(const base::Context& ctx, const std::string& member);

  std::shared_ptr<Gate> gate_;
  Lease* lease_ = nullptr;
  std::shared_ptr<PreparedProcessGeneration> process_;
  std::shared_ptr<PreparedNativeAssets> native_;
  std::shared_ptr<PreparedWorkspaceStartup> workspace_;
  std::string producer_;
  std::string runtime_configuration_;
  bool closed_ = false;
};

// A per-run, read-only verification handle on the agent-workspace runtime chosen at
// start-up; the managed script executor mounts its root read-only into a run's sandbox.
class ManagedRuntime {
 public:
  ManagedRuntime(const ManagedRuntime&) = delete;
  ManagedRuntime& operator=(const ManagedRuntime&) = delete;
  ~ManagedRuntime();

  base::Status Check(const base::Context& ctx);
  // A new descriptor of the runtime's root for a read-only mount; the caller closes it.
  base::Result<Fd> Root(const base::Context& ctx);
  base::Status Close();

  base::Status checkLocked(const base::Context& ctx);
  base::Status closeLocked();

 private:
  friend class PreparedAssetStartup;
  ManagedRuntime() = default;

  std::shared_ptr<Gate> gate_;
  PreparedAssetStartup* assets_ = nullptr;
  std::shared_ptr<PreparedAssetStartup> assets_hold_;
  std::shared_ptr<InspectedWorkspacePackage> profile_;
  std::shared_ptr<InspectedInstalledWorkspace> installed_;
  Fd root_;
  bool closed_ = false;
};

}  // namespace quorvel::runtimeownership
