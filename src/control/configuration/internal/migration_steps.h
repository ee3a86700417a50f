// The schema steps that the migration chain hands whole sections to. Each returns true
// when it migrated its part; false makes the chain give up (no error, nothing changed as
// far as callers are concerned), so a configuration that cannot be migrated is refused by
// every caller instead of being half converted.
#pragma once

#include "base/context.h"
#include "control/configuration/composition_types.h"
#include "control/configuration/value.h"

namespace quorvel::configuration::internal {

// Schema 8 and older to the schema-9 layout.
bool migrateConfigurationV9(Value* root, const MigrationContract& contract);
// Schema 10 and older: the legacy sentinel add-on becomes the "sentinel" section.
bool migrateConfigurationSentinel(Value* root);
// Schema 11 and older: built-in add-ons become per-agent features.
bool migrateConfigurationFeatures(Value* root, bool sentinel);
// Schema 17 and older: an agent runtime's "model" and "reasoning_effort" become a one-entry
// "model_chain".
bool migrationLegacyModel(Value* runtime);
// Schema 18 and older, on a copy of the root: model chain targets and the reasoning
// defaults.
bool migrationReasoningDefaults(const base::Context& ctx, Value* root,
                                const MigrationContract& contract);

}  // namespace quorvel::configuration::internal
