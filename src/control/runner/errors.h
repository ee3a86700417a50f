// The refusals shared by the runner journals, the conversation runtime and the local
// planner. Callers test them by identity; wrapping keeps them.
#pragma once

#include "base/error.h"

namespace quorvel::runner {

// The one refusal of every journal, scope, recovery and runtime check.
extern const base::Sentinel
    ErrBinding;  // "runner journal lacks exact application authority or committed material"
// A conversation that only durable reconciliation can settle.
extern const base::Sentinel
    ErrConversationRecovery;  // "conversation runtime requires durable reconciliation"
// The planner holds no current plan for the run.
extern const base::Sentinel ErrLocalPlan;  // "current local conversation plan unavailable"

}  // namespace quorvel::runner
