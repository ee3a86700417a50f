#include "control/toolregistry/errors.h"

namespace quorvel::toolregistry {

const base::Sentinel ErrRegistry("invalid mounted tool registry");
const base::Sentinel ErrUnknown("unknown tool");
const base::Sentinel ErrNotGranted("tool not granted");
const base::Sentinel ErrAmbiguous("ambiguous tool name");

}  // namespace quorvel::toolregistry
