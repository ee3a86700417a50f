// The store's shared error values. Callers test them by identity; wrapping keeps them.
#pragma once

#include "base/error.h"

namespace quorvel::corestore {

extern const base::Sentinel ErrData;               // "invalid Core stored value"
extern const base::Sentinel errApprovalEncoding;   // "invalid approval encoding"
extern const base::Sentinel ErrConversationEvent;  // "invalid or conflicting canonical conversation event"
extern const base::Sentinel ErrNotification;       // "invalid notification state or revision"
extern const base::Sentinel ErrTaskResult;         // "invalid task terminal commit or projection"

}  // namespace quorvel::corestore
