// Readiness and liveness notifications to the user's service manager, sent as single
// datagrams to the socket named by NOTIFY_SOCKET. Without that variable (the Supervisor run
// in the foreground) nothing is sent. Stateless and thread-safe.
#pragma once

#include <string_view>

#include "base/error.h"

namespace quorvel::supervisor {

inline constexpr std::string_view kReadyMessage = "READY=1\nSTATUS=Quorvel supervisor is ready";
inline constexpr std::string_view kWatchdogMessage = "WATCHDOG=1";
inline constexpr std::string_view kStoppingMessage = "STOPPING=1";

// Sends `message` to the socket named by the process's NOTIFY_SOCKET; ok without sending
// when the variable is unset or empty. `ErrInstance` for a value holding a NUL byte or a
// socket that cannot be reached; a write that does not finish within 1 s fails with the
// write's own error.
base::Status NotifyServiceManager(std::string_view message);

// As above with the socket named by `socket` ("@name" names the abstract namespace).
base::Status NotifySocket(std::string_view socket, std::string_view message);

}  // namespace quorvel::supervisor
