// The native assets decision: is the managed Codex package under "tools/codex/current/"
// complete, unchanged and runnable? When its executable exists, every file of the package
// is pinned (descriptor, identity, SHA-256), the package manifest is verified and the
// executable is run once with "--version"; when it does not, the decision is valid with
// nothing pinned. The decision is bound to the configuration it was made for. A start-up
// fact only: it authorises nothing.
//
// All operations run under the gate mutex except the verification itself, which runs with
// the mutex released while the lease is marked as preparing native assets.
#pragma once

#include <sys/stat.h>

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/sha256.h"
#include "control/configuration/managed_tool_manifest.h"
#include "control/runtimeownership/gate.h"

namespace quorvel::runtimeownership {

inline constexpr size_t kManagedManifestLimit = configuration::kManagedToolManifestLimit;
using configuration::DecodeManagedToolManifest;
using configuration::ErrManagedToolManifest;
using configuration::ManagedToolManifest;

class PreparedNativeAssets {
 public:
  PreparedNativeAssets(const PreparedNativeAssets&) = delete;
  PreparedNativeAssets& operator=(const PreparedNativeAssets&) = delete;

  base::Status Revalidate(const base::Context& ctx);
  base::Status Close();
  bool NativeAssetsValid() const { return valid_; }
  bool ManagedToolPresent() const { return present_; }
  bool HealthProbeAttempted() const { return probe_; }
  base::Status Failure() const { return failure_; }
  const std::string& producer() const { return producer_; }

  base::Status revalidateLocked(const base::Context& ctx);
  base::Status closeLocked();

 private:
  friend class Lease;
  friend class PreparedAssetStartup;
  PreparedNativeAssets() = default;
  struct nativeAssetFile {
    std::string relative;
    Fd file;
    struct stat metadata {};
    base::Digest256 digest{};
    bool leafSymlink = false;
  };
  base::Result<nativeAssetFile*> captureFile(const base::Context& ctx, const std::string& relative,
                                             bool leaf_symlink);
  base::Status checkFile(const base::Context& ctx, const nativeAssetFile& file);
  base::Status verify(const base::Context& ctx, const std::vector<std::string>& environment);
  void closeFiles();

  std::shared_ptr<Gate> gate_;
  Lease* lease_ = nullptr;
  int home_ = -1;
  std::string producer_;
  std::vector<nativeAssetFile> files_;
  bool valid_ = false;
  bool present_ = false;
  bool probe_ = false;
  bool closed_ = false;
  base::Status failure_;
};

// True for a companion name that is not absolute, not "." or "./...", with no ".." segment.
bool managedRelativePath(std::string_view name);
// Runs `executable --version` with exactly `environment`, in its own process group, killed
// with its group after 30 seconds or when the context ends.
base::Status nativeHealthProbe(const base::Context& ctx, const std::string& executable,
                               const std::vector<std::string>& environment);

}  // namespace quorvel::runtimeownership
