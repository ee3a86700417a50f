// Test support: the core store's two-step opening over the real encrypted engine, small
// enough for the lease tests (one configuration table). The store layer's own
// implementation replaces it when wired into the programs.
#pragma once

#include <memory>

#include "control/runtimeownership/core_store_engine.h"

namespace quorvel::runtimeownership::testing {

std::shared_ptr<CoreStoreEngine> NewSqlcipherTestEngine();

// Makes an encrypted database at `path` (mode 0600) holding `configuration` as its active
// revision; for fixtures that need an existing database.
base::Status CreateTestDatabase(const std::string& path, std::string_view key,
                                std::string_view configuration);

}  // namespace quorvel::runtimeownership::testing
