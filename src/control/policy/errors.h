// The authority policy's two error values. Callers test them by identity; wrapping keeps
// them. Many other packages return `ErrAuthority` for their own authority refusals.
#pragma once

#include "base/error.h"

namespace quorvel::policy {

// Every fault of decoding an authority snapshot or a stored principal.
extern const base::Sentinel ErrSnapshot;  // "invalid stored authority snapshot"
// Every refusal of authority: a principal, lease, grant or configuration that no longer holds.
extern const base::Sentinel ErrAuthority;  // "current interactive execution authority refused"

}  // namespace quorvel::policy
