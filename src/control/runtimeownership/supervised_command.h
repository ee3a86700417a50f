// The one way a Supervisor child is started and reaped. The child runs in a process group of
// its own with SIGTERM as its parent-death signal; one starter thread creates it and stays
// until the child is reaped (the parent-death signal follows the thread that created the
// child). That thread waits for the exit without reaping, kills the child's whole group (the
// unreaped leader keeps the group id from being reused) and only then reaps it, so no
// descendant outlives the child and no signal reaches a reused group.
//
// Thread-safe.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "control/runtimeownership/asset_startup.h"

namespace quorvel::runtimeownership {

struct SupervisedCommand {
  std::string path;               // the program, run without a path lookup
  std::vector<std::string> argv;  // argv[0] included
  std::vector<std::string> env;   // exactly the child's environment
  std::string directory;          // the child's working directory; empty: the parent's
  int stdin_fd = -1;              // -1: /dev/null
  int stdout_fd = 1;
  int stderr_fd = 2;
  std::vector<int> extra_fds;  // become descriptors 3, 4, ... in the child
};

class SupervisedProcess : public SupervisedChild {
 public:
  // Starts the command; the start error (the child could not be created or could not run
  // the program) when it fails, with nothing left running.
  static base::Result<std::shared_ptr<SupervisedProcess>> Start(const SupervisedCommand& command);
  // Kills the group when the child still runs, and joins the starter thread.
  ~SupervisedProcess() override;
  SupervisedProcess(const SupervisedProcess&) = delete;
  SupervisedProcess& operator=(const SupervisedProcess&) = delete;

  pid_t pid() const { return pid_; }
  // True once the child was reaped.
  bool Done() const;
  // Waits until the child was reaped or `ctx` ended (its error).
  base::Status Wait(const base::Context& ctx) const;
  // `ErrBusy` while the child runs; then its exit: ok for status 0, else an error naming the
  // status or signal.
  base::Status Exit() const;
  // Sends `signal` to the child's process group unless it was reaped; a group already gone
  // counts as success.
  base::Status SignalGroup(int signal);
  // SIGTERM to the group, up to 5 s for the exit, then SIGKILL and a wait for the exit or the
  // end of `ctx` (its error; a later Stop continues). A stopped child is stopped again at
  // once.
  base::Status Stop(const base::Context& ctx);

 private:
  SupervisedProcess() = default;

  pid_t pid_ = 0;
  std::thread starter_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool done_ = false;     // GUARDED_BY(mu_)
  base::Status exit_;     // GUARDED_BY(mu_)
  std::mutex signal_mu_;  // orders signals against the reaping
  std::mutex stop_mu_;    // one Stop at a time
  bool stopped_ = false;  // GUARDED_BY(stop_mu_)
};

}  // namespace quorvel::runtimeownership
