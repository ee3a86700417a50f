// The home's one Supervisor: whoever holds the exclusive, non-waiting flock on
// "run/supervisor.lock" (which records its process id) and listens on "run/supervisor.sock".
// Every file check goes through directory descriptors without following links.
//
// An `instance` is owned by the Supervisor's run; `Close` runs once all handlers finished,
// while `CloseListener` may be called from another thread to end a blocked accept.
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/fs.h"

namespace quorvel::supervisor {

class instance {
 public:
  ~instance();
  instance(const instance&) = delete;
  instance& operator=(const instance&) = delete;

  // Takes the home's instance: the home must be an absolute clean path other than "/", a
  // directory of ours with mode 0700; creates "run" (0700) and "run/supervisor.lock" (0600)
  // when missing, locks it without waiting, removes a stale socket, records our process id
  // and listens on "run/supervisor.sock" (0600). Every refusal is `ErrInstance`; an ended
  // context, and failures of the lock file's write, of listening and of the socket's mode
  // come unchanged. On failure nothing is left open.
  static base::Result<std::unique_ptr<instance>> acquireInstance(const base::Context& ctx,
                                                                 const std::string& home);

  // The listening socket (open until `close`; accepts fail once `CloseListener` ran).
  int listener() const { return listener_.load(); }
  const std::string& path() const { return path_; }
  // Ends the listening socket's accepts, a blocked one included. Safe from any thread, more
  // than once.
  void CloseListener();
  // Releases the listener, the socket file (only the one created here), the lock and the
  // run directory; every failure joined. A socket that another file replaced is kept and
  // reported as `ErrInstance` "replaced socket retained". Safe to call more than once.
  base::Status close();

 private:
  instance() = default;
  base::Status removeStale(const base::Context& ctx);

  base::fs::Fd run_;
  base::fs::Fd lock_;
  std::atomic<int> listener_{-1};
  std::string path_;
  bool have_socket_ = false;
  base::fs::FileID socket_{};
};

// The process id recorded in a Supervisor lock file's content (at most 64 bytes, trimmed,
// a decimal greater than 1); `ErrInstance` otherwise.
base::Result<pid_t> ParseLockPid(std::string_view content);
// True when `home` is an absolute, clean path other than "/".
bool CleanAbsoluteHome(const std::string& home);

}  // namespace quorvel::supervisor
