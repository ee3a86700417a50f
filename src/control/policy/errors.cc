#include "control/policy/errors.h"

namespace quorvel::policy {

const base::Sentinel ErrSnapshot("invalid stored authority snapshot");
const base::Sentinel ErrAuthority("current interactive execution authority refused");

}  // namespace quorvel::policy
