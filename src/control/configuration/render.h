// Rendering a canonical configuration back into the canonical source layout that operators
// edit, and the comment-preserving re-render that patches only the changed top-level
// sections into the operator's own files. Pure functions over their inputs and the built-in
// registries; thread-safe.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "control/configuration/composition_types.h"
#include "control/configuration/source_bundle.h"
#include "control/configuration/value.h"

namespace quorvel::configuration {

// `NormalizedSourceBundle`: the version-2 source bundle of a canonical configuration. A
// file that cannot be rendered fails with "render configuration source <path>: <cause>"
// (the cause kept inside the error); a sticker add-on that collides with an operator add-on
// named "kelm_stickers" gives `ErrSourceComposition`.
base::Result<SourceBundle> NormalizedSourceBundle(const base::Context& ctx,
                                                  std::string_view configuration_json);

// `renderSourceType`: `value` normalised as `type_name` and written in its field order.
base::Result<std::string> renderSourceType(const base::Context& ctx,
                                           const CompositionTypes& types,
                                           std::string_view type_name, const Value& value);
// `renderSourceValue`: an already normalised value, every mapping in byte order of its keys.
base::Result<std::string> renderSourceValue(const CompositionTypes& types, const Value& value);
// `sourceMapType`: a mapping of identifier to `type_name` values.
base::Result<std::string> sourceMapType(const base::Context& ctx, const CompositionTypes& types,
                                        std::string_view type_name, const Value& entries);
// `annotateKelmSource`: the rendered main file with its comments.
std::string annotateKelmSource(std::string_view text);

// `ConfigurationComponentInputSchema`: the input JSON Schema of one core registry type with
// every definition it reaches. `ErrConfigurationType` for an unknown type.
base::Result<std::string> ConfigurationComponentInputSchema(std::string_view type_name);
// `NormalizeConfigurationComponent`: one component value normalised as `type_name` (a core
// or authoring type). `ErrConfigurationType` for an unknown type or unacceptable JSON.
base::Result<std::string> NormalizeConfigurationComponent(const base::Context& ctx,
                                                          std::string_view type_name,
                                                          std::string_view raw_json);

// A top-level replacement: a new value, or nullopt for removal.
using SourceReplacements = std::map<std::string, std::optional<Value>>;

// `NormalizedSourceBundlePreserving`: the candidate configuration rendered into the
// operator's `base` files, rewriting only the top-level sections that differ between the
// renderings of `current` and `candidate`. `ErrSourceBundle` for a base that is not a
// consistent version-2 bundle.
base::Result<SourceBundle> NormalizedSourceBundlePreserving(const base::Context& ctx,
                                                            const SourceBundle& base,
                                                            std::string_view current_json,
                                                            std::string_view candidate_json);
// `patchSourceTopLevel`: `source` with the named top-level sections replaced, inserted or
// removed, comments and layout elsewhere untouched. The result must still parse.
base::Result<std::string> patchSourceTopLevel(const base::Context& ctx, std::string_view source,
                                              const SourceReplacements& replacements,
                                              std::string_view label);
// `sourceFooterStart`: where the run of blank and column-0 comment lines before `end`
// begins, never below `floor`.
size_t sourceFooterStart(std::string_view source, size_t floor, size_t end);

}  // namespace quorvel::configuration
