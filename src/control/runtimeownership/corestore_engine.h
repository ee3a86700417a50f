// The core store's opening and creation for writer leases, on the encrypted core store
// itself. The programs register it once at start (`SetCoreStoreEngine(NewCorestoreEngine())`).
#pragma once

#include <memory>

#include "control/runtimeownership/core_store_engine.h"
#include "storage/corestore/store.h"

namespace quorvel::runtimeownership {

std::shared_ptr<CoreStoreEngine> NewCorestoreEngine();

// The activated store behind a `CoreStore` made by this engine, or null for any other
// `CoreStore`. The control service runs all its work on it while the lease binding lasts.
corestore::Store* CorestoreOf(CoreStore* store);

}  // namespace quorvel::runtimeownership
