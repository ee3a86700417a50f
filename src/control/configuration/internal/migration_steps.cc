// The whole-section schema steps are not part of this package yet: until they are, the
// chain gives up wherever one of them is needed, so documents of those schemas are refused
// by every caller rather than migrated partly.
#include "control/configuration/internal/migration_steps.h"

namespace quorvel::configuration::internal {

bool migrateConfigurationV9(Value*, const MigrationContract&) { return false; }
bool migrateConfigurationSentinel(Value*) { return false; }
bool migrateConfigurationFeatures(Value*, bool) { return false; }
bool migrationLegacyModel(Value*) { return false; }
bool migrationReasoningDefaults(const base::Context&, Value*, const MigrationContract&) {
  return false;
}

}  // namespace quorvel::configuration::internal
