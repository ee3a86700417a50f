// A release generation held open, verified and pinned.
//
// An `InspectedReleaseGeneration` holds a generation directory below the home's `releases`
// as a descriptor, has proved that the tree is exactly what its manifest declares (every
// file a declared member with its size, SHA-256 and permission bits, every link one the
// workspace runtime declares, nothing else), keeps the member executables open as
// read-only descriptors, and can re-prove all of it later. It proves read-only file system
// consistency only: no publisher trust, no selection, no authority.
//
// Every operation runs under the gate mutex of the lease it belongs to (the `...Locked`
// ones expect it held). Source-only records, without a lease, are used by one thread.
#pragma once

#include <sys/stat.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/sha256.h"
#include "control/runtimeownership/gate.h"
#include "control/runtimeownership/generation_manifest.h"

namespace quorvel::runtimeownership {

struct ReleaseInspectionOptions {
  std::optional<std::string> ExpectedGenerationID;
  std::optional<std::string> ExpectedManifestDigest;
  bool Sealed = false;
};

// One pinned member of a verified tree: its full status (taken without following a
// link), a link's target text, and a regular file's SHA-256.
struct workspaceEntry {
  struct stat metadata {};
  std::string target;
  base::Digest256 digest{};
};

// The verified inventory of a tree, by relative path ("" is the root directory).
struct releaseSnapshot {
  std::map<std::string, workspaceEntry> files;
  std::map<std::string, struct stat> directories;
  std::map<std::string, workspaceEntry> links;
};
bool sameReleaseSnapshot(const releaseSnapshot& earlier, const releaseSnapshot& now);

// A runtime tree's manifest as decoded.
struct workspaceManifest {
  std::string version;
  std::map<std::string, std::string> files;
  std::map<std::string, std::string> links;
};

struct releaseRuntimeContract {
  workspaceManifest manifest;
  std::map<std::string, std::string> allowed;
  workspaceEntry record;
};

struct releaseRunnerManifest {
  std::string descriptor;
  std::string digest;
  uint64_t size = 0;
};
using releaseControlManifest = releaseRunnerManifest;
struct releaseWhatsAppManifest {
  std::string digest;
  uint64_t size = 0;
};
struct releaseModelWorkerManifest {
  std::string digest;
  uint64_t size = 0;
  std::string whisper;
};

// The seven members kept open when present.
inline constexpr const char* kPinnedMembers[] = {
    "bin/quorvel",
    "assets/codex-runner-v1/runner",
    "assets/control-v1/control",
    "assets/whatsapp-transport-v1/transport",
    "assets/model-worker-v1/worker",
    "assets/wasi-runtime-v1/wasmtime",
    "assets/workspace-relay-v1/relay",
};

class InspectedReleaseGeneration {
 public:
  InspectedReleaseGeneration(const InspectedReleaseGeneration&) = delete;
  InspectedReleaseGeneration& operator=(const InspectedReleaseGeneration&) = delete;

  // A record without a lease for the update and installation code: `root` is the opened
  // generation directory, `alias_home` (may be -1) a home whose database files reads refuse.
  static std::unique_ptr<InspectedReleaseGeneration> SourceOnly(Fd root, std::string path,
                                                                std::string named_path,
                                                                int alias_home, bool sealed);

  base::Status Revalidate(const base::Context& ctx);
  // Proves that this process runs the generation's `bin/quorvel`.
  base::Status CheckExecutingImage(const base::Context& ctx);
  // ErrBusy while a core store is prepared or bound on the lease.
  base::Status Close();

  const std::string& path() const { return path_; }
  const generationManifest& manifest() const { return manifest_; }
  const std::string& manifestDigest() const { return manifest_digest_; }
  const std::string& verificationDigest() const { return verification_digest_; }
  bool sealed() const { return sealed_; }
  bool closed() const { return closed_; }
  const releaseSnapshot& snapshot() const { return snapshot_; }
  const std::optional<releaseRunnerManifest>& runner() const { return runner_; }
  const std::optional<releaseControlManifest>& control() const { return control_; }
  const std::optional<releaseWhatsAppManifest>& whatsapp() const { return whatsapp_; }
  const std::optional<releaseModelWorkerManifest>& modelWorker() const { return model_worker_; }
  // The pinned descriptor of a member, or -1.
  int executable(const std::string& relative) const;

  // ---- steps (mutex held, or the owning thread of a source-only record) ----
  struct Verified {
    releaseSnapshot snapshot;
    std::optional<releaseRunnerManifest> runner;
    std::optional<releaseControlManifest> control;
  };
  base::Result<Verified> verify(const base::Context& ctx, bool pin);
  base::Status checkRoot();
  base::Status revalidateLocked(const base::Context& ctx);
  base::Status checkMemberImageLocked(const base::Context& ctx, const std::string& member);
  // The executing-image half of `checkMemberImageLocked`: "/proc/self/exe" is the inode the
  // snapshot records for `member`. ErrRecovery otherwise.
  base::Status checkImageLocked(const std::string& member) const;
  // What can be re-checked without reading the tree: the root and every pinned descriptor
  // still carry the status that was verified (a write, a rename over a file or a move of the
  // root changes it). A few `fstat` calls, whatever the generation's size. ErrRecovery
  // otherwise.
  base::Status checkHeldLocked();

  // A record of its own that re-verifies this generation without the gate's mutex: a
  // source-only copy with duplicates of the root and home descriptors and of the verified
  // inventory, whose `revalidateLocked` re-reads and re-hashes the whole tree. The copy is
  // made with the mutex held and used by one thread without it. ErrRecovery for a closed
  // record, the system's error when a descriptor cannot be duplicated.
  struct Detached {
    Fd home;
    std::unique_ptr<InspectedReleaseGeneration> record;
  };
  base::Result<Detached> detachLocked() const;
  base::Status checkExecutingImageLocked(const base::Context& ctx);
  base::Status closeHandles();

  struct Read {
    std::string bytes;
    workspaceEntry entry;
  };
  // Reads one file through the held root: `whole` returns the bytes (at most `limit`),
  // otherwise only the streamed digest; `pin` keeps the read descriptor open.
  base::Result<Read> readRelative(const base::Context& ctx, const std::string& relative,
                                  uint64_t limit, bool whole, bool pin);
  base::Result<releaseRuntimeContract> runtimeContract(const base::Context& ctx);
  base::Result<releaseSnapshot> inventory(const base::Context& ctx,
                                          const std::map<std::string, generationMember>& expected,
                                          const std::map<std::string, std::string>& allowed,
                                          bool pin);
  base::Status checkRuntime(const workspaceManifest& manifest, const releaseSnapshot& snapshot);

  // Component inspections; `nullopt` for an absent component.
  base::Result<std::optional<releaseRunnerManifest>> inspectRunner(const base::Context& ctx,
                                                                   const releaseSnapshot& s);
  base::Result<std::optional<releaseControlManifest>> inspectControl(const base::Context& ctx,
                                                                     const releaseSnapshot& s);
  base::Result<std::optional<releaseWhatsAppManifest>> inspectWhatsApp(const base::Context& ctx,
                                                                       const releaseSnapshot& s);
  base::Result<std::optional<releaseModelWorkerManifest>> inspectModelWorker(
      const base::Context& ctx, const releaseSnapshot& s);
  base::Status inspectWASI(const base::Context& ctx, const releaseSnapshot& s);
  base::Status inspectWorkspaceRelay(const base::Context& ctx, const releaseSnapshot& s);

  // For source-only users: the verified inventory to re-validate against.
  void SetVerified(releaseSnapshot snapshot) { snapshot_ = std::move(snapshot); }
  // For source-only users: the manifest read and decoded by the caller.
  void SetManifest(generationManifest manifest, workspaceEntry entry, std::string digest) {
    manifest_ = std::move(manifest);
    manifest_entry_ = entry;
    manifest_digest_ = std::move(digest);
  }

 private:
  friend class Lease;
  friend class PreparedProcessGeneration;
  friend class InspectedInstalledWorkspace;
  InspectedReleaseGeneration() = default;
  int homeForReads() const;
  void abandonLocked();

  std::shared_ptr<Gate> gate_;
  Lease* lease_ = nullptr;
  Fd root_;
  std::string path_;
  std::string named_path_;
  bool sealed_ = false;
  bool closed_ = false;
  bool source_only_ = false;
  int alias_home_ = -1;
  generationManifest manifest_;
  workspaceEntry manifest_entry_;
  releaseSnapshot snapshot_;
  std::optional<releaseRunnerManifest> runner_;
  std::optional<releaseControlManifest> control_;
  std::optional<releaseWhatsAppManifest> whatsapp_;
  std::optional<releaseModelWorkerManifest> model_worker_;
  std::map<std::string, Fd> executables_;
  std::string manifest_digest_;
  std::string verification_digest_;
};

// File-level helpers of a release tree.
bool releaseNormalPath(std::string_view text);
base::Result<Fd> releaseOpenRoot(const std::string& path);
base::Result<Fd> releaseDirectoryAt(int root, const std::string& relative);
base::Result<std::string> releaseLinkTarget(const std::string& link, const std::string& target);
void releaseQuote(std::string* out, std::string_view text);
std::string releaseVerificationDigest(const std::string& generation_id,
                                      const std::string& manifest_digest,
                                      const releaseSnapshot& snapshot, bool sealed);
// Checks `os`/`arch`/target triple and the "release" build profile.
bool releasePlatform(const generationManifest& manifest);

// SHA-256 of an open file from offset 0 to its end in 1 MiB positional reads; the context's
// error between reads; ErrUnavailable for a read fault.
base::Result<base::Digest256> hashNativeFile(const base::Context& ctx, int fd);

// The WASI engine pins built into the program.
struct wasiTargetPin {
  std::string url;
  std::string sha256;
  uint64_t byte_size = 0;
  std::string engine_sha256;
  uint64_t engine_byte_size = 0;
};
struct wasiPinSet {
  std::string version;
  std::string license_sha256;
  std::map<std::string, wasiTargetPin> targets;
};
base::Result<wasiPinSet> wasiPins();
struct wasiManifestCheck {
  wasiTargetPin pin;
  std::string license_sha256;
};
base::Result<wasiManifestCheck> decodeWASIManifest(const base::Context& ctx, std::string_view bytes,
                                                   const std::string& target);

}  // namespace quorvel::runtimeownership
