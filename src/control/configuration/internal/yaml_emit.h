// The YAML writer shared by the configuration source renderer and the extension manifest
// renderer: typed emission of a value tree in a fixed layout, and the scalar helpers that
// decide plain, quoted, literal and folded forms. Pure functions; thread-safe.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "control/configuration/types.h"
#include "control/configuration/value.h"

namespace quorvel::configuration::internal {

// `extensionResolve`: the effective node and type name for `value` at `node`.
std::pair<const TypeNode*, std::string> extensionResolve(const TypeNode* node,
                                                         const TypeContract& contract,
                                                         std::string_view name,
                                                         const Value& value);
// `extensionPlain`: whether `text` may stand as a plain scalar (as a key when `key`).
bool extensionPlain(std::string_view text, bool key);
// `extensionScalar`: `text` as written: plain, single-quoted or double-quoted.
std::string extensionScalar(std::string_view text, bool key);
// `extensionFold`: the lines of `text` as a folded block (column limit 80).
std::vector<std::string> extensionFold(std::string_view text);
// Whether `text` matches the YAML numeric token pattern.
bool extensionNumericToken(std::string_view text);

struct EmitOptions {
  // The configuration renderer's key order: for a flattened type, the field order followed
  // by the value's other keys in byte order.
  bool flattened_keys = false;
  // Literal block lines of a value at indentation 0 are indented by two spaces.
  bool indent_root_literal = false;
  // Compact omission of the extension manifest renderer: (type name, key, value) -> omit.
  std::function<bool(std::string_view, std::string_view, const Value&)> omit;
};

// `sourceEmit` / `extensionEmit`: the lines of `value`, each already indented by `indent`
// spaces. `ErrExtensionManifest` for a value that cannot be written.
base::Status Emit(const Value& value, const TypeNode* node, const TypeContract& contract,
                  std::string_view name, int indent, const EmitOptions& options,
                  std::vector<std::string>* lines);

// Lines joined with line feeds, plus a final line feed.
std::string JoinLines(const std::vector<std::string>& lines);

}  // namespace quorvel::configuration::internal
