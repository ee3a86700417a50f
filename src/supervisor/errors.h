// The Supervisor's failure values, shared by its server, its clients and the command line;
// callers compare by identity.
#pragma once

#include "base/error.h"

namespace quorvel::supervisor {

// Every refusal of instance ownership, configuration or readiness of the Supervisor.
extern const base::Sentinel ErrInstance;  // "Supervisor instance ownership refused"
// No Supervisor holds the home (no lock file, or nobody holds its lock); also `ErrInstance`.
extern const base::Sentinel ErrNotRunning;  // "no Supervisor is running"
// Every refusal of a frame, an object, a peer or a requester on the Supervisor socket.
extern const base::Sentinel ErrProtocol;  // "Supervisor request refused"
// Every refusal of the user service manager.
extern const base::Sentinel ErrService;  // "managed service request refused"

}  // namespace quorvel::supervisor
