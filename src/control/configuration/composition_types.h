// The built-in composition registry (the authoring types of the source files and the
// harness defaults of composition) and the migration contract, each decoded strictly once
// per process. The loaded contracts are immutable and shared by all threads.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "control/configuration/types.h"
#include "control/configuration/value.h"

namespace quorvel::configuration {

// `compositionContract`: the decoded composition registry.
struct CompositionContract {
  std::map<std::string, std::string> inputs;
  Value harness;  // the base document of canonical composition
  std::map<std::string, std::vector<std::string>> orders;
  std::vector<std::string> flattened;
  uint64_t max_turn_rules = 0;       // rules an agent may keep
  uint64_t max_turn_rule_bytes = 0;  // bytes of one rule after trimming
  uint64_t max_turn_rules_bytes = 0; // bytes of all rules of one agent
};

// `compositionTypes`: the merged type contract (the type registry plus every authoring type
// and its nested definitions) with the composition registry.
class CompositionTypes {
 public:
  std::shared_ptr<const TypeContract> types;
  CompositionContract contract;

  // `typed`: `value` normalised against the input definition `name`.
  base::Result<Value> typed(const base::Context& ctx, std::string_view name,
                            const Value& value) const;
  // `parse`: a source text read (with the type when `with_type`) and normalised as `name`;
  // a value that does not fit names `label` as its file (`InSourceFile`).
  base::Result<Value> parse(const base::Context& ctx, std::string_view name,
                            std::string_view text, std::string_view label,
                            bool with_type) const;
  // `mapping`: a source text read as a mapping of identifier to `name`, normalised; a
  // result that is not a mapping gives `ErrSourceComposition`. Refusals name `label` as their
  // file.
  base::Result<Value> mapping(const base::Context& ctx, std::string_view name,
                              std::string_view text, std::string_view label) const;
};

// `loadCompositionTypes`: once per process. The type registry's error unchanged, or
// `ErrSourceComposition` when the composition registry does not decode strictly.
base::Result<std::shared_ptr<const CompositionTypes>> loadCompositionTypes();
// Builds the composition types from `base` and a registry document; for the loader and
// for tests of damaged documents.
base::Result<std::shared_ptr<const CompositionTypes>> DecodeCompositionRegistry(
    const TypeContract& base, std::string_view json);

// `migrationContract`: the defaults that schema migrations fill in.
struct MigrationContract {
  uint64_t Current = 0;
  Value V10;
  Value Supervision;
  Value Control;
  Value Reasoning;
};

// `migrationContractOnce`: once per process; `ErrConfigurationMigration` when the document
// does not decode or lacks what the migrations read.
base::Result<std::shared_ptr<const MigrationContract>> migrationContractOnce();
base::Result<std::shared_ptr<const MigrationContract>> DecodeMigrationContract(
    std::string_view json);

}  // namespace quorvel::configuration
