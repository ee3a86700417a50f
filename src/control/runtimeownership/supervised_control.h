// The control service as the Supervisor's child: started from the pinned control asset with
// descriptor 3, registered through the owner and control_ready packets, then told that it
// runs without runner workers, watched and stopped.
//
// A `SupervisedControl` holds the control service's authority channel: it prints only as a
// redaction marker and is never logged. Thread-safe.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/fs.h"
#include "control/registration/identity.h"
#include "control/runtimeownership/asset_startup.h"
#include "control/runtimeownership/control_parent.h"
#include "control/runtimeownership/registration_packets.h"
#include "control/runtimeownership/supervised_command.h"

namespace quorvel::runtimeownership {

// What one start of the control service needs; the caller keeps `control_fd` open.
struct ControlLaunch {
  int control_fd = -1;            // the pinned descriptor of "assets/control-v1/control"
  base::fs::FileID control_file;  // its device and inode
  std::string home;               // the home as the Supervisor's home descriptor names it
  std::string startup_digest;     // the start-up configuration digest
  bool trial = false;
  ControlSelection selection;
  std::string artifact_sha256;  // of the generation's "bin/quorvel", this program
  ControlExpectations expectations;
  bool native = false;  // start runner workers
  std::vector<std::string> environment;
  int stdout_fd = 1;
  int stderr_fd = 2;
};

class SupervisedControl : public SupervisedChild {
 public:
  ~SupervisedControl() override;
  pid_t pid() const { return process_->pid(); }
  // True once the child was reaped.
  bool Done() const { return process_->Done(); }
  // `ErrBusy` while the child runs; then its exit result.
  base::Status Exit() const { return process_->Exit(); }
  // The child's identity; its epoch is the server epoch of control_ready once registered.
  registration::Identity Identity() const;
  // SIGTERM to the group, SIGKILL after 5 s, then the channel closed; a second Stop does
  // nothing. The context's error leaves it not stopped.
  base::Status Stop(const base::Context& ctx);
  static constexpr const char* kRedacted = "[redacted Supervisor-owned Control]";
  std::string String() const { return kRedacted; }

 private:
  friend std::pair<std::shared_ptr<SupervisedControl>, base::Status> StartControl(
      const base::Context& ctx, const ControlLaunch& launch);
  SupervisedControl() = default;

  std::shared_ptr<SupervisedProcess> process_;
  mutable std::mutex mu_;
  base::fs::Fd channel_;             // GUARDED_BY(mu_)
  registration::Identity identity_;  // GUARDED_BY(mu_)
  bool stopped_ = false;             // GUARDED_BY(mu_)
};

// The control child's command line: the pinned asset run through "/proc/<pid>/fd/<n>" with
// "--home", the home, "internal", "control", "--startup-config-digest", the digest, and
// "--update-trial" in a trial.
std::vector<std::string> ControlArguments(const ControlLaunch& launch);

// Starts the control service and completes its registration. Once the child exists it is
// returned, also together with a failure, and the caller must `Stop` it. Failures:
// "startup assets are incomplete or changed" (runner workers asked for, or required by the
// configuration while none start), the registration refusal for a child whose executable is
// not the pinned asset or whose control_ready does not match, the start error of the process,
// the context's error.
std::pair<std::shared_ptr<SupervisedControl>, base::Status> StartControl(
    const base::Context& ctx, const ControlLaunch& launch);

// `StartSupervisorControl` of the pinned start-up assets: the launch of the control service
// from the assets' generation (its pinned control asset, the selection both processes agree
// on, the start-up configuration digest and the worker expectations of `derived`), then
// `StartControl`. "startup assets are incomplete or changed" for closed assets, assets
// prepared for another configuration, a program outside a generation with a control asset,
// or a control asset that is no longer the pinned file.
std::pair<std::shared_ptr<SupervisedControl>, base::Status> StartSupervisorControl(
    const base::Context& ctx, PreparedAssetStartup* assets, const RuntimeDerivation* derived,
    const std::string& home, const std::vector<std::string>& environment, int stdout_fd,
    int stderr_fd, bool native);

}  // namespace quorvel::runtimeownership
