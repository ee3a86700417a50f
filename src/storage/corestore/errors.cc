#include "storage/corestore/errors.h"

namespace quorvel::corestore {

const base::Sentinel ErrData("invalid Core stored value");
const base::Sentinel errApprovalEncoding("invalid approval encoding");
const base::Sentinel ErrConversationEvent("invalid or conflicting canonical conversation event");
const base::Sentinel ErrNotification("invalid notification state or revision");
const base::Sentinel ErrTaskResult("invalid task terminal commit or projection");

}  // namespace quorvel::corestore
