// The proof that a process runs the very member file of one verified release generation.
//
// At start-up the process decides its mode from where its own running image lies, never
// from `releases/current`: "native" (a member of a generation directory directly under the
// home's `releases`; the generation is inspected, pinned and the image matched by device
// and inode), "compatibility" (outside `releases`, or no `releases`; nothing pinned) or
// "container" (the container marker; no image examined). Every later stage re-proves the
// same choice against the same objects. The proof grants no authority by itself.
//
// All operations run under the gate mutex, except the hashing of a `GenerationWatch`'s
// re-verification.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "control/runtimeownership/gate.h"
#include "control/runtimeownership/release_generation.h"

namespace quorvel::runtimeownership {

inline constexpr char kProductMember[] = "bin/quorvel";
inline constexpr char kControlMember[] = "assets/control-v1/control";

struct processGenerationChoice {
  std::string mode;  // "native", "compatibility", "container"
  std::string executable;
  std::string root;
  std::string id;
  bool operator==(const processGenerationChoice&) const = default;
};

// Chooses the mode from the home path and the running image's path.
base::Result<processGenerationChoice> chooseMemberProcessGeneration(
    const base::Context& ctx, const std::string& home, const std::string& image,
    const CapturedProcessGenerationEnvironment& environment, const std::string& member);

struct pinnedProcessGeneration {
  std::string id;
  std::string root;
  std::string digest;
  std::string executable;
  std::vector<std::string> assets;
  // ErrProcessGeneration unless the pin is well formed.
  base::Status validate() const;
  // The one serialised form of a pin.
  std::string json() const;
};
base::Result<pinnedProcessGeneration> pinProcessGeneration(
    const InspectedReleaseGeneration& inspected);

class PreparedProcessGeneration {
 public:
  PreparedProcessGeneration(const PreparedProcessGeneration&) = delete;
  PreparedProcessGeneration& operator=(const PreparedProcessGeneration&) = delete;

  std::string Mode() const { return choice_.mode; }
  base::Status Revalidate(const base::Context& ctx);
  // Re-checks, then the pin's JSON or "null".
  base::Result<std::string> PinnedJSON(const base::Context& ctx);
  // Re-checks, then a new descriptor of the generation's WhatsApp transport image.
  base::Result<Fd> OpenWhatsAppAccount(const base::Context& ctx);
  // ErrBusy while a core store is prepared or bound on the lease.
  base::Status Close();

  const std::optional<pinnedProcessGeneration>& pinned() const { return pinned_; }
  InspectedReleaseGeneration* inspected() const { return inspected_.get(); }
  const std::string& member() const { return member_; }

  // The full re-check: the selection, then the whole generation re-read and re-hashed.
  // Records its outcome as the verdict.
  base::Status revalidateLocked(const base::Context& ctx);
  // The health check of a pinned generation: the held descriptors by status, then the verdict
  // of the last full verification; work independent of the generation's size. A change it
  // sees wakes the lease's watch. Without a pin, the selection.
  base::Status healthLocked(const base::Context& ctx);
  base::Status closeHandlesLocked();
  base::Status closeLocked();

 private:
  friend class Lease;
  friend class GenerationWatch;
  PreparedProcessGeneration() = default;
  // The lease, the home, the running image and the choice are still the ones prepared.
  base::Status checkSelectionLocked(const base::Context& ctx);
  // Native: the held descriptors still carry the verified status.
  base::Status checkHeldLocked();
  // Keeps `outcome` as the verdict unless it only says that `ctx` ended.
  void recordVerdictLocked(const base::Context& ctx, const base::Status& outcome);

  std::shared_ptr<Gate> gate_;
  Lease* lease_ = nullptr;
  CapturedProcessGenerationEnvironment environment_;
  processGenerationChoice choice_;
  std::string member_;
  std::shared_ptr<InspectedReleaseGeneration> inspected_;
  std::optional<pinnedProcessGeneration> pinned_;
  Fd kernel_;
  Fd releases_;
  bool closed_ = false;
  // The outcome of the last full verification of the generation (at preparation, at a
  // lifecycle re-check, or by `Lease::VerifyProcessGeneration`).
  base::Status verdict_;
};

// Keeps the verdict that `Lease::ProcessGenerationHealth` reports current without putting the
// verification on the request path: a thread that re-verifies the lease's pinned process
// generation (`Lease::VerifyProcessGeneration`) every `period`, and at once when a health
// check saw a held file change, and logs one JSON line ("release_generation.health") each
// time the verdict changes. Without a pinned generation there is nothing to watch and no
// thread runs.
//
// Its starter owns it and stops it before the lease closes: `Stop` (also run by the
// destructor) ends the thread promptly, cancelling a verification in progress, and joins
// it. Thread-safe.
class GenerationWatch {
 public:
  struct Options {
    base::Duration period = std::chrono::seconds(60);
    base::Clock* clock = nullptr;  // the real clock when null
    base::Logger logger;
  };
  static std::unique_ptr<GenerationWatch> Start(Lease& lease, Options options);
  ~GenerationWatch();
  GenerationWatch(const GenerationWatch&) = delete;
  GenerationWatch& operator=(const GenerationWatch&) = delete;
  void Stop();

 private:
  friend class PreparedProcessGeneration;
  GenerationWatch(Lease& lease, Options options);
  // Asks for a verification now. Called with the gate's mutex held.
  void Wake();
  void Run(std::string generation, bool healthy);

  Lease* lease_;
  Options options_;
  base::CancelScope scope_;  // the thread's context; cancelled by `Stop`
  std::mutex mu_;
  std::condition_variable cv_;
  bool wake_ = false;      // guarded by mu_
  bool stopping_ = false;  // guarded by mu_
  std::mutex stop_mu_;     // one `Stop` at a time
  std::thread thread_;
};

}  // namespace quorvel::runtimeownership
