// The schema steps that the migration chain hands whole sections to. Each returns true
// when it migrated its part; false makes the chain give up (no error, nothing changed as
// far as callers are concerned), so a configuration that cannot be migrated is refused by
// every caller instead of being half converted.
#pragma once

#include <optional>
#include <string>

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
// The model that a legacy "model" member names: "default" when it is absent, the text
// "codex_default" or the mapping {codex_default: null}; M for {pinned: {model: M}};
// nullopt for any other form.
std::optional<std::string> LegacyModelName(const Value* model);
// Replaces "model" and "reasoning_effort" of `holder` with a "model_chain" of one entry:
// target "codex/<model>" with `effort`.
void SetLegacyModelChain(Value* holder, const std::string& model, Value effort);

// Schema 14 and older: the route's "activation" text and "hotwords" list become one
// "activation" map of "mode" (the text, "commands" when absent, "hotword" read as
// "addressed") and "hotwords" (a literal matcher for each text item). `route` is a map.
void MigrateRouteActivation(Value* route);
// Schema 18 and older: each entry of the "model_chain" list of `runtime` has its "target"
// ("provider/model") split into "provider" and "model". False when an entry is not a map,
// already names a provider or model, or has no "/" in its target.
bool migrationTargets(Value* runtime);
// Schema 18 and older, on a copy of the root: model chain targets and the reasoning
// defaults.
bool migrationReasoningDefaults(const base::Context& ctx, Value* root,
                                const MigrationContract& contract);

}  // namespace quorvel::configuration::internal
