// Migration of configuration documents of older schemas to the current schema 20, in
// memory, by one ordered chain of version steps. Works on a tree built for the call; safe
// on any number of threads.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "control/configuration/composition_types.h"
#include "control/configuration/value.h"

namespace quorvel::configuration {

struct ConfigurationMigration {
  std::string JSON;      // canonical stored JSON of the migrated document
  bool Changed = false;  // false also when the chain gave up; callers then refuse
};

// `MigrateConfigurationValue`: `ErrConfigurationMigration` when the text or the result is
// not canonical stored JSON; `ErrConfigurationType` when the text is not one JSON value;
// the contract's error; the context's error when it ends.
base::Result<ConfigurationMigration> MigrateConfigurationValue(const base::Context& ctx,
                                                               std::string_view json);
// `migrateConfigurationValue`: runs the chain on `doc` in place; the changed flag, false
// when the chain gave up or `doc` is not an object.
base::Result<bool> migrateConfigurationValue(const base::Context& ctx, Value* doc,
                                             const MigrationContract& contract);

// ---- helpers shared with the schema steps and the compiler ----

// `migrationUint`: a number whose text is a plain unsigned decimal that fits 64 bits.
std::optional<uint64_t> migrationUint(const Value& v);
// `migrationObject`: the object under `key`, made when absent; null when `key` holds
// something else (or `object` is not an object).
Value* migrationObject(Value* object, std::string_view key);
// `migrationDuration`: 7200 -> "2h", 90 -> "90s", 0 -> "0s".
std::string migrationDuration(uint64_t seconds);
// `migrationBytes`: 20971520 -> "20MiB", 1536 -> "1536B".
std::string migrationBytes(uint64_t bytes);
// `migrationUnits`: renames `old_key` to `new_key`, converting a plain count by `kind`
// ('h', 'm', 's', 'B' or 'd').
void migrationUnits(Value* object, std::string_view old_key, std::string_view new_key,
                    char kind);
// `migrationWhatsApp`: a legacy WhatsApp sender as "+" and 7 to 15 digits.
std::optional<std::string> migrationWhatsApp(std::string_view sender);
// `migrationStrings`: the texts in ascending byte order as a list value.
Value migrationStrings(const std::set<std::string>& texts);
// `composeKeysMap`: the texts in ascending byte order.
std::vector<std::string> composeKeysMap(const std::set<std::string>& texts);

}  // namespace quorvel::configuration
