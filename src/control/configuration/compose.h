// Composition of a home's configuration source files into one configuration document.
//
// Composition is a pure function of the bundle, the built-in registries and the listen
// address of the calling process: it reads no files, keeps no state and never repairs a
// source; whatever does not fit is refused. Safe on any number of threads.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "control/configuration/composition_types.h"
#include "control/configuration/source_bundle.h"
#include "control/configuration/value.h"

namespace quorvel::configuration {

// `ComposeSourceFiles`: the canonical JSON of the document composed from `bundle`. Structural
// refusals give `ErrSourceComposition`; YAML, type and schema errors of the sources pass
// through (`ErrSourceYAML`, `ErrConfigurationType`, `ErrSourceBundle`); a cancelled context
// gives its error.
base::Result<std::string> ComposeSourceFiles(const base::Context& ctx, const SourceBundle& bundle,
                                             std::string_view listen);

// `sourceIdentifier`: 1 to 64 bytes of ASCII letters, digits, "-" and "_", beginning with a
// letter or digit.
bool sourceIdentifier(std::string_view text);
// `sourceID`: the identifier of a directory entry ("agents.d/home.yaml" -> "home");
// `ErrSourceComposition` when it is not a valid identifier.
base::Result<std::string> sourceID(std::string_view path, std::string_view prefix);
// `composePaths`: the paths beginning with `prefix`, in ascending byte order.
std::vector<std::string> composePaths(const SourceFiles& files, std::string_view prefix);
// `primarySourceID`: the only entry, or the one entry whose "primary" is true.
base::Result<std::string> primarySourceID(const Value& entries);
// `mergeSourceOverlay`: deep-merges `overlay` into `target` (mappings merge, everything else
// replaces).
void mergeSourceOverlay(Value* target, const Value& overlay);
// `migrateSourceAgent`: rewrites an agent file of an older schema in place into the current
// authoring shape; `ErrSourceComposition` when it cannot.
base::Status migrateSourceAgent(Value* agent, uint16_t schema);

// A refusal at a key of `doc`, a document composed from canonical sources, placed in the
// source file that holds that key: "owners.home.identities.x" is key "home.identities.x" of
// "owners.yaml", "routing.routes.r.access" is key "routes.r.access" of the file of the
// route's agent. A refusal at a key that no one file holds (a harness section, a value
// composition derives), and any other error, comes back unchanged.
base::Error LocateComposedKey(const base::Error& err, const Value& doc);

base::Result<Value> composeCanonicalSource(const base::Context& ctx, const SourceFiles& files,
                                           uint16_t schema, std::string_view listen);
base::Result<Value> composeLegacySource(const base::Context& ctx, const SourceFiles& files);

}  // namespace quorvel::configuration
