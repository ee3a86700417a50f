#include "control/configuration/core_store_adapter.h"

#include "control/configuration/errors.h"
#include "storage/corestore/configuration_revisions.h"

namespace quorvel::configuration {
namespace {

ConfigurationRevision Revision(const corestore::ConfigurationRevision& r) {
  return ConfigurationRevision{r.ID, r.JSON, r.SHA256, r.SourceJSON, r.Active};
}

}  // namespace

base::Result<std::optional<SavedConfiguration>> CoreConfigurationStore::ActiveConfiguration(
    const base::Context& ctx) {
  return store_->ActiveConfiguration(ctx);
}

base::Result<std::optional<ConfigurationRevision>> CoreConfigurationStore::GetConfigurationRevision(
    const base::Context& ctx, int64_t id) {
  QUORVEL_ASSIGN_OR_RETURN(std::optional<corestore::ConfigurationRevision> revision,
                           store_->ConfigurationRevision(ctx, id));
  if (!revision) return std::optional<ConfigurationRevision>();
  return std::optional<ConfigurationRevision>(Revision(*revision));
}

base::Result<FencedActivation> CoreConfigurationStore::ActivateConfigurationFenced(
    const base::Context& ctx, int64_t id, std::optional<int64_t> expected,
    std::string_view running_before_json, base::Time now) {
  base::Result<corestore::FencedActivation> activated =
      store_->ActivateConfigurationFenced(ctx, id, expected, running_before_json, now);
  if (!activated.ok()) {
    if (activated.error().Is(corestore::ErrConfigurationConflict)) {
      return base::Error::Opaque("active configuration changed before commit",
                                 {ErrConfigurationConflict, activated.error()});
    }
    return std::move(activated).error();
  }
  FencedActivation out;
  out.Revision = Revision(activated->Revision);
  out.RotatedContexts = std::move(activated->RotatedContexts);
  return out;
}

}  // namespace quorvel::configuration
