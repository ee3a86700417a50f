#include "supervisor/errors.h"

namespace quorvel::supervisor {

const base::Sentinel ErrInstance("Supervisor instance ownership refused");
const base::Sentinel ErrNotRunning("no Supervisor is running", ErrInstance);
const base::Sentinel ErrProtocol("Supervisor request refused");
const base::Sentinel ErrService("managed service request refused");

}  // namespace quorvel::supervisor
