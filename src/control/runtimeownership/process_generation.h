// The proof that a process runs the very member file of one verified release generation.
//
// At start-up the process decides its mode from where its own running image lies, never
// from `releases/current`: "native" (a member of a generation directory directly under the
// home's `releases`; the generation is inspected, pinned and the image matched by device
// and inode), "compatibility" (outside `releases`, or no `releases`; nothing pinned) or
// "container" (the container marker; no image examined). Every later stage re-proves the
// same choice against the same objects. The proof grants no authority by itself.
//
// All operations run under the gate mutex.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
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

  base::Status revalidateLocked(const base::Context& ctx);
  base::Status closeHandlesLocked();
  base::Status closeLocked();

 private:
  friend class Lease;
  PreparedProcessGeneration() = default;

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
};

}  // namespace quorvel::runtimeownership
