// Configuration export (exact or sanitised) and explanation of configuration values by JSON
// pointer. Both only read what they are given; stateless and thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "control/configuration/source_bundle.h"
#include "control/configuration/value.h"

namespace quorvel::configuration {

// `ExportYAML`: the configuration rendered as its canonical source files in one text, each
// under a "# ===== <path> =====" header; sanitised, with the review notice and every
// identifying value replaced by a "<redacted-...>" placeholder (the listen address
// included).
base::Result<std::string> ExportYAML(const base::Context& ctx, std::string_view json,
                                     bool sanitise);
// `SanitizedConfiguration`: a copy of `configuration` with the identifying values
// replaced. `ErrSourceComposition` when it is not a mapping.
base::Result<Value> SanitizedConfiguration(const Value& configuration, bool replace_listen);
// `RenderExportBundle`: the export text of a rendered bundle.
std::string RenderExportBundle(const SourceBundle& bundle, bool sanitised);
// `exportDecode`: the first JSON value of `json`, numbers exact.
base::Result<Value> exportDecode(std::string_view json);
// SHA-256 of the export's implementation text.
std::string ExportImplementationDigest();

// `ExplainSourceBundle`: the value at `pointer` in the configuration composed from
// `bundle` (or, for "/harness..." pointers, in the harness projection of `effective`) with
// the authored values of the source files that state it:
// {"pointer", "effective", "sources": [{"file", "value"}]}.
base::Result<Value> ExplainSourceBundle(const base::Context& ctx, const SourceBundle& bundle,
                                        const Value& effective, std::string_view pointer,
                                        std::string_view listen);
// `ConfigurationJSONPointer`: the value at an RFC 6901 pointer, or null when it does not
// exist.
const Value* ConfigurationJSONPointer(const Value& value, std::string_view pointer);
// `HarnessProjection`: the runtime sections that no source file states one by one.
Value HarnessProjection(const Value& configuration);
// SHA-256 of the explanation's implementation text.
std::string ExplanationImplementationDigest();

}  // namespace quorvel::configuration
