// The strict configuration YAML reader.
//
// Turns one YAML text into a plain value tree under a strict policy: one document, at most
// 8 MiB, 250,000 nodes and 64 nested collections; no anchors, aliases, tags or merge keys;
// no duplicate or null keys; YAML 1.2 line breaks and scalar resolution (no yes/no
// booleans, octal, timestamps or sexagesimal numbers). Every refusal wraps
// `ErrSourceYAML`; its message is the sentinel's text, ": ", the label, then
// ":line:column" (1-based, columns in code points) where the refused node, or the place
// where the text stopped being YAML, is known, then
// ": " and the reason. A cancelled context gives the context's own error.
//
// The reader neither reads files nor expands anything: it is given a text and a label.
// All functions are pure and may run on any number of threads at once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "control/configuration/types.h"
#include "control/configuration/value.h"

namespace quorvel::configuration {

// The detail of a refusal, read with `As<YAMLRefusal>()`. `line` and `column` are 0 when
// the refusal names no node.
struct YAMLRefusal {
  std::string label;
  int line = 0;
  int column = 0;
  std::string reason;
};

inline constexpr size_t kMaxYAMLBytes = 8 * 1024 * 1024;
inline constexpr int kMaxYAMLNodes = 250000;
inline constexpr int kMaxYAMLDepth = 64;

// `ParseSourceYAML`: the untyped parse as canonical stored JSON; "null" for an empty
// document. `ErrSourceYAML`, the context's error, or `ErrSourceBundle` when the value
// cannot be written as canonical stored JSON.
base::Result<std::string> ParseSourceYAML(const base::Context& ctx, std::string_view text,
                                          std::string_view label);
// `parseSourceYAMLAs`: the value tree, typed when both `types` and `expected` are given.
base::Result<Value> parseSourceYAMLAs(const base::Context& ctx, std::string_view text,
                                      std::string_view label, const TypeContract* types,
                                      const TypeNode* expected);
inline base::Result<Value> parseSourceYAML(const base::Context& ctx, std::string_view text,
                                           std::string_view label) {
  return parseSourceYAMLAs(ctx, text, label, nullptr, nullptr);
}

// `SourceSchemaText`: the "schema_version" of a main configuration file, 0 to 65535.
// Anything but a plain integer number gives `ErrSourceBundle`; parse refusals and context
// errors are returned as they are.
base::Result<uint16_t> SourceSchemaText(const base::Context& ctx, std::string_view text);

// `yamlInteger`: the plain decimal text of a YAML integer (optional sign; decimal, or
// "0x", "0o", "0b" digits; single underscores between digits; no leading zero in a
// decimal of more than one digit; within the 64-bit ranges), or nullopt.
std::optional<std::string> yamlInteger(std::string_view text);

// The type look-ups of the typed path.
bool yamlTypeKind(const TypeContract* contract, const TypeNode* node, std::string_view kind);
const TypeNode* yamlTypeChild(const TypeContract* contract, const TypeNode* node,
                              std::string_view key, bool element);

}  // namespace quorvel::configuration
