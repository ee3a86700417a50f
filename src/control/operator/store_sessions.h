// The operator's session reader over the core store's admin sessions.
#pragma once

#include <memory>

#include "control/operator/auth.h"
#include "storage/corestore/store.h"

namespace quorvel::operator_ {

// Looks sessions up in `store` by token digest. The store must outlive the reader.
// Thread-safe as the store is.
std::shared_ptr<SessionReader> StoreSessions(std::shared_ptr<corestore::Store> store);

}  // namespace quorvel::operator_
