// Extension package manifests: the type table of the full form ("package.yaml"), the
// compact form ("addon.yaml") and the lock, strict typed decoding of a manifest text into
// one canonical value, and rendering a decoded value back to its canonical YAML text (the
// digest serialisation of a package). Every call builds its own contract; pure and
// thread-safe.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "control/configuration/types.h"
#include "control/configuration/value.h"

namespace quorvel::configuration {

// `DecodeExtensionSkillManifest`: the manifest as a complete canonical object (every field
// present, sets deduplicated and sorted, integers in plain decimal). `ErrExtensionManifest`
// for any refusal, or the context's error.
base::Result<Value> DecodeExtensionSkillManifest(const base::Context& ctx, std::string_view text,
                                                 bool compact);
// `DecodeExtensionSkillLock`: "package.yaml" read as the lock beside an "addon.yaml".
base::Result<Value> DecodeExtensionSkillLock(const base::Context& ctx, std::string_view text);
// `RenderExtensionSkillManifest`: the canonical YAML text of a decoded manifest; in compact
// mode members equal to their defaults are left out. `ErrExtensionManifest` for a value
// that cannot be written.
base::Result<std::string> RenderExtensionSkillManifest(const Value& manifest, bool compact);
// SHA-256 of the decoder, emitter, type contract, YAML reader and typed scalar texts.
std::string ExtensionSkillManifestImplementationDigest();

// `extensionSkillTypes`: the type table, built afresh.
std::shared_ptr<const TypeContract> extensionSkillTypes();
// `extensionSchemaValue`: a type node written back as a JSON Schema object.
Value extensionSchemaValue(const TypeNode& node);

// The node builders of the extension skill schema: a text node, the map node of a value
// node, and the map of texts.
TypeNodePtr ExtensionTextNode();
TypeNodePtr ExtensionMapNode(const TypeNode& value);
TypeNodePtr ExtensionTextMapNode();

}  // namespace quorvel::configuration
