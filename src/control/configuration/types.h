// The configuration type registry and typed normalisation.
//
// A type contract is a subset of JSON Schema carried as data: named definitions, each a
// type node, plus the output form of every record (which fields are written and which may
// be left out), the codecs of unit texts, the field orders and the record types without a
// list form. Normalising a value against a contract fills defaults at every level, writes
// durations and sizes in canonical units, money in six decimals, deduplicates and sorts
// sets, drops private fields and leaves out omittable ones, and refuses everything else.
//
// `DecodeConfigurationType` is the one entry through which every consumer reads a
// configuration JSON. Contracts are immutable once built and may be shared by any number
// of threads; each normalisation has its own visit.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "control/configuration/value.h"

namespace quorvel::configuration {

struct TypeNode;
using TypeNodePtr = std::shared_ptr<TypeNode>;

struct TypeProperty {
  std::string name;
  TypeNodePtr node;
};

// One type node (`configTypeNode`). The members mirror the JSON Schema members of the same
// name; the derived members are filled once when the node's contract is finished.
struct TypeNode {
  std::vector<TypeProperty> defs;  // "$defs", roots only
  bool has_ref = false;
  std::string ref;  // "$ref" as written
  std::vector<std::string> types;  // "type": one kind or a list of kinds
  bool type_is_list = false;
  bool has_type = false;
  bool has_properties = false;
  std::vector<TypeProperty> properties;  // sorted by name
  std::vector<std::string> required;
  std::string additional;  // raw JSON of "additionalProperties"; empty when absent
  TypeNodePtr items;
  bool unique = false;
  std::vector<TypeNodePtr> one_of;
  std::vector<TypeNodePtr> any_of;
  bool has_enum = false;
  std::vector<Value> enum_values;
  std::optional<Value> const_value;
  std::optional<Value> default_value;
  std::optional<std::string> minimum;
  std::optional<std::string> maximum;
  std::string format;

  // ---- derived ----
  enum class Additional : uint8_t { kAbsent, kTrue, kFalse, kSchema, kInvalid };
  bool finished = false;
  std::string ref_name;  // the definition name, empty unless the reference is well formed
  Additional additional_kind = Additional::kAbsent;
  TypeNodePtr additional_node;  // for kSchema
  std::vector<TypeNodePtr> merged_one_of;  // each branch merged with this node
  std::vector<TypeNodePtr> merged_any_of;
  std::unordered_set<std::string> required_set;
  bool unit_enum = false;  // `configUnitEnum`
  // For a set: the rank of each text of the item type's enumeration order.
  std::unordered_map<std::string, size_t> item_ranks;

  const TypeProperty* Property(std::string_view name) const;
  bool Is(std::string_view kind) const { return has_type && !type_is_list && types[0] == kind; }
};

struct StringHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
template <typename T>
using NameMap = std::unordered_map<std::string, T, StringHash, std::equal_to<>>;

// The fields an output definition writes and those it always writes (`outputTypeFields`).
struct OutputFields {
  std::unordered_set<std::string> serialised;
  std::unordered_set<std::string> required;
};

// A type contract (`configurationTypeContract`).
struct TypeContract {
  std::map<std::string, std::string> inputs;  // provenance; no behaviour reads it
  TypeNodePtr input;                          // the input root
  TypeNodePtr output;                         // the output root
  NameMap<TypeNodePtr> input_defs;
  NameMap<TypeNodePtr> output_defs;
  NameMap<std::string> codecs;  // "Type.field" -> codec name
  NameMap<Value> omitted;       // enumeration type -> value left out of the output
  NameMap<std::vector<std::string>> orders;
  std::vector<std::string> flattened;
  std::string root_name = "KelmConfig";  // the name under which the roots are normalised

  // ---- derived (`Finish`) ----
  NameMap<OutputFields> output_fields;
  NameMap<NameMap<std::string>> codecs_by_type;

  const TypeNode* InputDef(std::string_view name) const;
  const OutputFields* Output(std::string_view name) const;
  const std::vector<std::string>* Order(std::string_view name) const;
  bool Flattened(std::string_view name) const;
  // Fills the derived members of the contract and of every node it reaches. Must run once
  // after the contract is built and before it is shared.
  void Finish();
};

// Decodes one JSON type node strictly (`decodeConfigTypeNode`): unknown members refused,
// numbers exact. Failure gives `ErrConfigurationType`. The node is not finished.
base::Result<TypeNodePtr> decodeConfigTypeNode(std::string_view json);
base::Result<TypeNodePtr> TypeNodeFromValue(const Value& v);

// `loadConfigurationTypes`: the built-in registry, decoded once per process. Every call
// gives the same contract or the same `ErrConfigurationType`.
base::Result<std::shared_ptr<const TypeContract>> loadConfigurationTypes();

// Decodes a registry document of the type registry's shape into a finished contract.
// Exposed so tests can feed damaged documents; `ErrConfigurationType` on any fault.
base::Result<std::shared_ptr<const TypeContract>> DecodeTypeRegistry(std::string_view json);

// One normalisation (`configurationTypeVisit`): at most 250,000 steps and depth 128.
class TypeVisit {
 public:
  TypeVisit(const base::Context& ctx, const TypeContract& contract, bool retain_private)
      : ctx_(ctx), contract_(contract), retain_private_(retain_private) {}
  // `normalize`: `value` against `node` under `type_name`. `ErrConfigurationType` for any
  // mismatch, carrying the `ConfigurationKey` of the key (from the root of `value`) where
  // it was found; the context's error when it ends.
  base::Result<Value> Normalize(const TypeNode* node, const Value& value,
                                std::string_view type_name, int depth = 0);

 private:
  enum class Outcome : uint8_t { kOk, kMismatch, kCanceled };
  // Kept in step with the texts `Normalize` gives each.
  enum class Problem : uint8_t { kValue, kMissing, kUndeclared, kNoForm, kManyForms };
  // One step of the key path: a map key, or a list position.
  struct Step {
    std::string_view key;
    size_t index = 0;
    bool is_index = false;
  };
  // Where the last mismatch arose, its key path written out (the keys of a value the visit
  // builds for itself do not outlive it).
  struct Mismatch {
    std::vector<std::string> path;
    Problem problem = Problem::kValue;
  };
  Outcome Visit(const TypeNode* n, const Value& v, std::string_view name, int depth, Value* out);
  Outcome Branches(const TypeNode* n, const Value& v, std::string_view name, int depth, Value* out);
  Outcome Object(const TypeNode* n, const Value& v, std::string_view name, int depth,
                 Value* out);
  Outcome Array(const TypeNode* n, const Value& v, int depth, Value* out);
  bool Omitted(const TypeNode* field, const Value& v) const;
  bool Canceled();
  Outcome Refuse(Problem problem, std::string_view key = {});

  base::Context ctx_;
  const TypeContract& contract_;
  bool retain_private_;
  uint64_t steps_ = 0;
  std::optional<base::Error> ctx_error_;
  std::vector<Step> path_;
  Mismatch mismatch_;
};

// `DecodeConfigurationType`: the configuration JSON normalised against the root type and
// written as canonical stored JSON. `ErrConfigurationType` for everything but the
// context's own error. Normalising a result again gives the same text.
base::Result<std::string> DecodeConfigurationType(const base::Context& ctx,
                                                  std::string_view json);
// `decodeConfigurationData`: as above without encoding; with `retain_private` the private
// fields stay (the detached internal view of the compiler).
base::Result<Value> decodeConfigurationData(const base::Context& ctx, std::string_view json,
                                            bool retain_private);

// `normalizeConfigurationCodec`: canonicalises `value` by the codec `codec`
// ("human_bytes", "human_duration", "human_hours", "human_minutes", "human_days",
// "named_routes"). `ErrConfigurationType` when it does not fit.
base::Result<Value> normalizeConfigurationCodec(std::string_view codec, const Value& value);
// `normalizeConfigurationUSD`: a money text in six decimals ("5" -> "5.000000").
base::Result<std::string> normalizeConfigurationUSD(std::string_view text);
// `validConfigurationModel`: whether a model chain entry map names a valid model.
bool validConfigurationModel(const Value& entry);

// True when `text` is a plain unsigned decimal integer that fits 64 bits.
std::optional<uint64_t> ParseUint64(std::string_view text);

}  // namespace quorvel::configuration
