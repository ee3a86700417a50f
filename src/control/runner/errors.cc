#include "control/runner/errors.h"

namespace quorvel::runner {

const base::Sentinel ErrBinding(
    "runner journal lacks exact application authority or committed material");
const base::Sentinel ErrConversationRecovery(
    "conversation runtime requires durable reconciliation");
const base::Sentinel ErrLocalPlan("current local conversation plan unavailable");

}  // namespace quorvel::runner
