// The configuration files store's view of the encrypted Core store: `ConfigurationStore` over
// `corestore::Store`, one Core transaction per call. The store's "active configuration
// changed before commit" becomes this package's `ErrConfigurationConflict` (it still matches
// the store's error too); every other store error passes through unchanged. Thread-safe as
// the Core store is.
#pragma once

#include "control/configuration/core_store.h"
#include "storage/corestore/store.h"

namespace quorvel::configuration {

class CoreConfigurationStore final : public ConfigurationStore {
 public:
  // `store` is not owned and must outlive this adapter.
  explicit CoreConfigurationStore(corestore::Store* store) : store_(store) {}

  base::Result<std::optional<SavedConfiguration>> ActiveConfiguration(
      const base::Context& ctx) override;
  base::Result<std::optional<ConfigurationRevision>> GetConfigurationRevision(
      const base::Context& ctx, int64_t id) override;
  base::Result<FencedActivation> ActivateConfigurationFenced(const base::Context& ctx, int64_t id,
                                                             std::optional<int64_t> expected,
                                                             std::string_view running_before_json,
                                                             base::Time now) override;

 private:
  corestore::Store* store_;
};

}  // namespace quorvel::configuration
