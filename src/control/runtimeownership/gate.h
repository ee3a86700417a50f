// The home's ownership gate and its writer leases.
//
// Every process that writes in a home opens the home's `Gate` and holds a `Lease` from it.
// The gate anchors the home and its `.runtime-ownership` directory by open descriptors and
// remembers their identities; a lease is one admitted writer holding `writers.lock`
// shared (ordinary writers, which coexist) or exclusively (the one bootstrap writer that
// creates a missing core database). Locks are tried once and never waited on. The core
// database, the secrets captures and the pinned start-up objects are bound to a lease,
// and closing the lease closes them in a fixed order before the lock goes.
//
// Thread-safety: one mutex per gate serialises every operation of the gate, of all its
// leases and of every object pinned under them. It is never held while waiting for
// another process.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/fs.h"
#include "base/time.h"
#include "control/configuration/startup_secrets.h"
#include "control/runtimeownership/configuration_view.h"
#include "control/runtimeownership/core_store_engine.h"
#include "control/runtimeownership/errors.h"
#include "control/runtimeownership/records.h"

namespace quorvel::runtimeownership {

class Lease;
class CapturedSecrets;
class InspectedReleaseGeneration;
class PreparedProcessGeneration;
class GenerationWatch;
class PreparedNativeAssets;
class InspectedInstalledWorkspace;
class InspectedWorkspacePackage;
class PreparedWorkspaceStartup;
class PreparedAssetStartup;
class ManagedRuntime;
class updateGuard;
struct updateTransition;
struct ReleaseInspectionOptions;

// The control registration bound to a lease (the supervised child process code supplies
// it): revalidated first by every lease-wide check and closed with the lease.
class ControlRegistrationStage {
 public:
  virtual ~ControlRegistrationStage() = default;
  virtual base::Status revalidateLocked(const base::Context& ctx) = 0;
  virtual base::Status closeLocked() = 0;
};

// The environment of a process as name -> value.
using Environment = configuration::SecretEnvironment;

// What a start keeps of its environment for choosing its process generation: only whether
// the container marker ("QUORVEL_CONTAINER=", any value) was present.
struct CapturedProcessGenerationEnvironment {
  bool container = false;
};
CapturedProcessGenerationEnvironment CaptureProcessGenerationEnvironment(
    const std::vector<std::string>& environment);

class Gate : public std::enable_shared_from_this<Gate> {
 public:
  Gate(const Gate&) = delete;
  Gate& operator=(const Gate&) = delete;
  ~Gate();

  // An ordinary (shared) admission. ErrBusy while another process holds either lock file
  // exclusively; ErrFenced while an update fences the home; ErrRecovery when an anchored
  // object changed; the context's error when it has ended.
  base::Result<std::unique_ptr<Lease>> Admit(const base::Context& ctx);
  // The exclusive admission that may create a missing core database; ErrBusy while any
  // other writer holds the home.
  base::Result<std::unique_ptr<Lease>> AdmitBootstrap(const base::Context& ctx);
  // Closes the anchors once no lease is open (ErrBusy otherwise). Idempotent.
  base::Status Close();

  // Whether the core database `state/quorvel.db` is missing (side files alone do not
  // count as a database).
  base::Result<bool> CanonicalStoreMissing();

  std::string HomeID() const { return home_id_; }
  std::string Lineage() const { return lineage_; }

  // Internal: the object check with the mutex held.
  base::Status checkObjects();
  base::Result<std::unique_ptr<Lease>> admitWriterLocked(const base::Context& ctx, bool bootstrap);
  std::mutex& mu() { return mu_; }
  int homeFd() const { return home_.get(); }
  int directoryFd() const { return directory_.get(); }
  const objectID& homeObject() const { return objects_[0]; }
  const objectID& writersObject() const { return objects_[3]; }

 private:
  friend base::Result<std::shared_ptr<Gate>> OpenExisting(std::string_view home);
  friend class Lease;
  friend class updateGuard;
  friend base::Result<std::unique_ptr<updateGuard>> openTrialGuard(
      const std::string& home, const updateTransition& transition, const std::string& retained);
  Gate() = default;
  void closeAnchors();
  base::Status plainCheckObjects();

  std::mutex mu_;
  Fd parent_, home_, directory_, control_, writers_;
  std::string name_;
  std::string home_id_, lineage_;
  objectID objects_[4];  // home, ownership directory, control lock, writers lock
  bool closed_ = false;
  int leases_ = 0;
  updateGuard* trial_binding_ = nullptr;
};

// Opens an existing, initialised home; never creates anything.
base::Result<std::shared_ptr<Gate>> OpenExisting(std::string_view home);
// Opens a home that may not carry the runtime's coordination files yet, creating exactly
// the ownership directory, its two lock files and `runtime.json`.
base::Result<std::shared_ptr<Gate>> OpenRuntime(std::string_view home);

// The digest that ties a control service process to its compiled configuration.
base::Result<std::string> ControlStartupDigest(const RuntimeDerivation* derivation);

class Lease {
 public:
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  // Releases everything still bound, then the lock; errors are ignored.
  ~Lease();

  // Turns a bootstrap lease into an ordinary one once the core database exists.
  base::Status FinishBootstrap(const base::Context& ctx);
  std::string HomeID() const;
  std::string Lineage() const;
  uint64_t Epoch() const;
  // The lease still holds the home: ErrRecovery when closed or when an anchored object
  // changed.
  base::Status Check();
  // Releases everything bound to the lease, then the lock. Idempotent; ErrBusy while a
  // preparation runs under the lease.
  base::Status Close();

  // ---- core database under the lease ----
  base::Result<std::shared_ptr<PreparedCoreStore>> PrepareCanonicalStore(const base::Context& ctx,
                                                                         std::string_view key);
  base::Result<std::shared_ptr<CoreStore>> ActivateCanonicalStore(
      const base::Context& ctx, const std::shared_ptr<PreparedCoreStore>& prepared);
  base::Status DiscardPrepared(const std::shared_ptr<PreparedCoreStore>& prepared);
  base::Status CheckStore(const base::Context& ctx, const std::shared_ptr<CoreStore>& store);
  base::Result<std::shared_ptr<CoreStore>> OpenCanonicalStore(const base::Context& ctx,
                                                              std::string_view key);
  base::Result<std::optional<ConfigurationRevision>> ReadActiveConfigurationRevision(
      const base::Context& ctx, std::string_view key);
  base::Result<std::optional<ConfigurationRevision>> ReadActiveConfiguration(
      const base::Context& ctx, std::string_view key);
  // Creates the missing core database on a bootstrap lease. `created` is true once the
  // database has its canonical name, even when a later step failed.
  struct Creation {
    bool created = false;
    base::Status status;
  };
  using SourceCheck = std::function<base::Status(const base::Context&)>;
  Creation InitializeCanonicalStore(const base::Context& ctx, std::string_view key,
                                    std::string_view configuration, base::Time now,
                                    const SourceCheck& source_current);

  // ---- captured secrets ----
  base::Result<std::shared_ptr<CapturedSecrets>> CaptureRuntimeSecrets(
      const base::Context& ctx, const Environment& environment);
  base::Result<std::shared_ptr<CapturedSecrets>> CaptureSourceBootstrapSecrets(
      const base::Context& ctx, const Environment& environment);

  // ---- private state files ----
  base::Result<std::optional<std::string>> ConsolePreferences(const base::Context& ctx);
  base::Status SaveConsolePreferences(const base::Context& ctx, std::string_view bytes);
  base::Result<std::string> EnsureCodexAuthenticationHome(const base::Context& ctx);

  // ---- release generations and pinned assets ----
  base::Result<std::shared_ptr<InspectedReleaseGeneration>> InspectReleaseGeneration(
      const base::Context& ctx, const std::string& root, const ReleaseInspectionOptions& options);
  base::Result<std::shared_ptr<PreparedProcessGeneration>> PrepareProcessGeneration(
      const base::Context& ctx, const CapturedProcessGenerationEnvironment& environment);
  base::Result<std::shared_ptr<PreparedProcessGeneration>> PrepareControlProcessGeneration(
      const base::Context& ctx, const CapturedProcessGenerationEnvironment& environment);
  base::Status CheckProcessGeneration(const base::Context& ctx);
  struct GenerationHealth {
    std::string generation_id;
    std::string manifest_digest;
  };
  // The pinned generation's identity once the lease and the selection still hold, the held
  // descriptors still carry the status that was verified and the last full verification
  // succeeded; its error otherwise. Reads nothing of the generation's contents: the full
  // verification runs at start-up, at the lease's lifecycle checks and through
  // `VerifyProcessGeneration`, never here. Empty texts without a pinned generation.
  base::Result<GenerationHealth> ProcessGenerationHealth(const base::Context& ctx);
  // Re-reads and re-hashes the whole pinned generation without holding the gate's mutex
  // while it reads, and records the outcome as the verdict `ProcessGenerationHealth`
  // reports. Succeeds with nothing to do without a pinned generation. A verification cut
  // short by `ctx` records nothing and returns the context's error.
  base::Status VerifyProcessGeneration(const base::Context& ctx);
  base::Result<std::shared_ptr<PreparedNativeAssets>> PrepareNativeAssets(
      const base::Context& ctx, const RuntimeDerivation* derivation,
      const std::vector<std::string>& environment);
  base::Status CheckNativeConfiguration(const base::Context& ctx, const Running* running);
  base::Result<std::shared_ptr<InspectedInstalledWorkspace>> InspectInstalledWorkspace(
      const base::Context& ctx, const std::string& root);
  base::Result<std::shared_ptr<InspectedWorkspacePackage>> InspectWorkspacePackage(
      const base::Context& ctx, const std::string& root,
      const std::optional<std::string>& descriptor, bool sealed);
  base::Result<std::shared_ptr<InspectedWorkspacePackage>> InspectWorkspaceComponent(
      const base::Context& ctx, std::string_view descriptor);
  base::Result<std::shared_ptr<InspectedWorkspacePackage>> InspectGenerationWorkspace(
      const base::Context& ctx, const std::string& generation_root);
  base::Result<std::shared_ptr<PreparedWorkspaceStartup>> PrepareWorkspaceStartup(
      const base::Context& ctx, const RuntimeDerivation* derivation);
  base::Result<std::shared_ptr<PreparedAssetStartup>> PrepareAssetStartup(
      const base::Context& ctx, const RuntimeDerivation* derivation,
      const std::vector<std::string>& environment);
  base::Result<std::shared_ptr<PreparedAssetStartup>> PrepareControlAssetStartup(
      const base::Context& ctx, const RuntimeDerivation* derivation,
      const std::vector<std::string>& environment);
  base::Status CheckAssetStartup(const base::Context& ctx, const Running* running);

  // ---- internal, gate mutex held ----
  base::Status checkSecretLeaseLocked(const base::Context& ctx);
  base::Status revalidateAssetStagesLocked(const base::Context& ctx);
  base::Result<std::shared_ptr<InspectedReleaseGeneration>> inspectReleaseGenerationLocked(
      const base::Context& ctx, const std::string& root, const ReleaseInspectionOptions& options);
  base::Result<std::shared_ptr<PreparedProcessGeneration>> prepareMemberProcessGenerationLocked(
      const base::Context& ctx, const CapturedProcessGenerationEnvironment& environment,
      const std::string& member);
  base::Result<std::shared_ptr<InspectedInstalledWorkspace>> inspectInstalledWorkspaceForUseLocked(
      const base::Context& ctx, const std::string& root, bool executing);
  base::Result<std::shared_ptr<InspectedWorkspacePackage>> inspectWorkspacePackageForUseLocked(
      const base::Context& ctx, const std::string& root,
      const std::optional<std::string>& descriptor, bool sealed, bool executing);
  base::Result<std::shared_ptr<InspectedWorkspacePackage>> inspectWorkspaceComponentForUseLocked(
      const base::Context& ctx, std::string_view descriptor, bool executing);
  base::Result<std::shared_ptr<InspectedWorkspacePackage>> inspectGenerationWorkspaceForUseLocked(
      const base::Context& ctx, const std::string& generation_root, bool executing);
  base::Status checkStorageObjects(const base::Context& ctx);
  base::Status checkStore(const base::Context& ctx, const std::shared_ptr<CoreStore>& store);
  base::Status discardPrepared(const std::shared_ptr<PreparedCoreStore>& prepared);

  Gate* gate() const { return gate_.get(); }
  bool storeBound() const { return bound_store_ != nullptr || bound_prepared_ != nullptr; }

  // For the trial code: a lease made for a read-only trial preparation never activates a
  // store.
  void MarkReadOnlyTrial() { read_only_trial_ = true; }

 private:
  friend class Gate;
  friend class CapturedSecrets;
  friend class InspectedReleaseGeneration;
  friend class PreparedProcessGeneration;
  friend class PreparedNativeAssets;
  friend class InspectedInstalledWorkspace;
  friend class InspectedWorkspacePackage;
  friend class PreparedWorkspaceStartup;
  friend class PreparedAssetStartup;
  friend class ManagedRuntime;
  friend class GenerationWatch;
  friend class updateGuard;
  friend class LeaseTestPeer;
  friend class ControlRegistrationPeer;

  Lease(std::shared_ptr<Gate> gate, Fd writer, bool bootstrap, uint64_t epoch)
      : gate_(std::move(gate)), writer_(std::move(writer)), bootstrap_(bootstrap), epoch_(epoch) {}
  base::Status closeLocked(bool force);
  base::Result<std::shared_ptr<CapturedSecrets>> captureSecrets(const base::Context& ctx,
                                                                const Environment& environment,
                                                                bool bootstrap);
  base::Result<std::shared_ptr<PreparedAssetStartup>> prepareAssetStartup(
      const base::Context& ctx, const RuntimeDerivation* derivation,
      const std::vector<std::string>& environment, bool control);
  base::Result<std::shared_ptr<PreparedProcessGeneration>> prepareMemberProcessGeneration(
      const base::Context& ctx, const CapturedProcessGenerationEnvironment& environment,
      const std::string& member);
  base::Result<bool> initializeLocked(const base::Context& ctx, std::string_view key,
                                      std::string_view configuration, base::Time now,
                                      const SourceCheck& source_current, std::string* stage);
  template <typename T>
  static void Detach(T* stage) {
    stage->closed_ = true;
    stage->lease_ = nullptr;
  }
  template <typename T>
  static void Unregister(std::vector<std::shared_ptr<T>>* set, const T* object) {
    for (auto it = set->begin(); it != set->end(); ++it) {
      if (it->get() == object) {
        set->erase(it);
        return;
      }
    }
  }

  std::shared_ptr<Gate> gate_;
  Fd writer_;
  bool closed_ = false;
  bool bootstrap_ = false;
  bool read_only_trial_ = false;
  bool inherited_trial_ = false;
  uint64_t epoch_ = 1;
  // The core store binding.
  Fd state_;
  objectID state_id_;
  objectID database_id_;
  std::shared_ptr<CoreStore> bound_store_;
  std::shared_ptr<PreparedCoreStore> bound_prepared_;
  // Secrets and start-up stages.
  std::vector<std::shared_ptr<CapturedSecrets>> secret_captures_;
  std::shared_ptr<PreparedNativeAssets> native_assets_;
  bool preparing_native_ = false;
  std::vector<std::shared_ptr<InspectedWorkspacePackage>> workspace_packages_;
  std::vector<std::shared_ptr<InspectedReleaseGeneration>> release_generations_;
  std::vector<std::shared_ptr<InspectedInstalledWorkspace>> installed_workspaces_;
  std::shared_ptr<PreparedProcessGeneration> process_generation_;
  GenerationWatch* generation_watch_ = nullptr;  // woken when a health check sees a change
  std::shared_ptr<PreparedWorkspaceStartup> workspace_startup_;
  std::shared_ptr<PreparedAssetStartup> asset_startup_;
  std::shared_ptr<ControlRegistrationStage> control_registration_;
  bool preparing_control_ = false;
  std::vector<Fd> rejected_control_channels_;
};

// The public close of a handle held under a lease: a no-op once closed, refused without a
// lease, and refused while a store is bound to the lease (the store may still use what the
// handle holds). `close_locked` runs with the gate's mutex held.
base::Status closeLeaseHandle(Gate* gate, const bool& closed, Lease* const& lease,
                              const std::function<base::Status()>& close_locked);

}  // namespace quorvel::runtimeownership
