// The client side of the Supervisor socket, as the command line and the control service use
// it: finding the running Supervisor through its instance lock, one request and its reply,
// and the `service status`, `service stop` and `service retry-role` commands.
//
// Each call uses its own descriptors; nothing is shared or cached. Thread-safe.
#pragma once

#include <functional>
#include <memory>
#include <ostream>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/fs.h"
#include "supervisor/process_identity.h"

namespace quorvel::supervisor {

struct localClient {
  base::fs::Fd lock;  // "run/supervisor.lock", kept open while the handle lives
  ProcessIdentity identity;
  std::string socket;

  // Sends {"method": method} (with "params" {"role": role} for "restart_role") and returns
  // the raw JSON of the reply's "data" when "status" is "ok" (or "reconciled" for
  // "restart_role"). `ErrInstance` when the Supervisor or the peer changed, `ErrProtocol`
  // for any other answer.
  base::Result<std::string> request(const base::Context& ctx, const std::string& method,
                                    const std::string& role) const;
};

// The running Supervisor of `home`; `ErrNotRunning` (which is also `ErrInstance`) when
// none runs, `ErrInstance` when anything on the way (home, run directory, lock file,
// socket) is not as the Supervisor leaves it; an ended context gives its own error.
base::Result<localClient> openLocalClient(const base::Context& ctx, const std::string& home);

// Any "request" of a single frame over the socket at `path`, returning the raw reply body
// (used by the client above and by tests). The peer's process id must be `pid` when given.
base::Result<std::string> Exchange(const base::Context& ctx, const std::string& path,
                                   const std::string& body, pid_t pid, uid_t uid);

// Carries `service status`, `stop` or `retry-role` to the running Supervisor and writes the
// result in the "human" or "json" form. `ErrProtocol` for another command or form.
// Writer admission for "stop" and "retry-role" is taken by `admit`, which returns a
// release function or a failure.
using Admission = std::function<base::Result<std::function<void()>>(const base::Context&)>;
base::Status ServiceRequest(const base::Context& ctx, const std::string& home,
                            const std::string& command, const std::string& role,
                            const std::string& output, std::ostream& out,
                            const Admission& admit = nullptr);

}  // namespace quorvel::supervisor
