// The tool registry's error values, compared by identity.
#pragma once

#include "base/error.h"

namespace quorvel::toolregistry {

// An invalid descriptor, family or binding; an absent registry or view; an unavailable
// configuration; an unusable stored record.
extern const base::Sentinel ErrRegistry;  // "invalid mounted tool registry"
// The name designates no registered tool.
extern const base::Sentinel ErrUnknown;  // "unknown tool"
// The tool exists but is not in the view (or the principal may not have a view here).
extern const base::Sentinel ErrNotGranted;  // "tool not granted"
// A short name matches more than one registered path.
extern const base::Sentinel ErrAmbiguous;  // "ambiguous tool name"

}  // namespace quorvel::toolregistry
