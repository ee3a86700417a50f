// Configuration source bundles: the YAML source files of a home keyed by relative path,
// with their layout version and one SHA-256 digest over all of them. Bundles are values,
// created once and copied on every hand-out of their files, so no holder can change
// another's files. All functions are free of shared state and thread-safe.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "control/configuration/running.h"
#include "control/configuration/value.h"

namespace quorvel::configuration {

using SourceFiles = std::map<std::string, std::string>;  // path -> text, bytewise order

inline constexpr size_t kMaxSourceFileBytes = 8 * 1024 * 1024;
inline constexpr size_t kMaxBundleJSONBytes = 16 * 1024 * 1024;

struct SourceBundle {
  uint16_t SchemaVersion = 0;  // 1 legacy layout, 2 canonical layout
  SourceFiles Files;
  std::string SHA256;  // `sourceDigest` of Files
};

// The sources found on disk (built by the configuration files store).
struct SourceSnapshot {
  SourceBundle bundle;
  SourceBundle Bundle() const { return bundle; }
};

// Compiles sources; implemented by the configuration compiler.
class SourceCompiler {
 public:
  virtual ~SourceCompiler() = default;
  virtual base::Result<std::string> CompileSource(const base::Context& ctx,
                                                  const SourceBundle& bundle) = 0;
  virtual base::Status InspectSource(const base::Context& ctx, const SourceBundle& bundle) = 0;
  virtual base::Result<uint16_t> SourceSchema(const base::Context& ctx,
                                              std::string_view main_text) = 0;
};

// A bundle together with the effective configuration it compiles to.
struct PreparedSource {
  SourceBundle bundle;
  std::optional<Running> effective;  // without a revision
  bool canonical = false;

  SourceBundle Bundle() const { return bundle; }
  // The canonical JSON of the effective configuration; empty when there is none.
  std::string EffectiveJSON() const { return effective ? effective->JSON() : std::string(); }
  // The bundle's JSON form; `ErrSourceBundle` without a valid effective snapshot.
  base::Result<std::string> BundleJSON() const;
};

// `validSourcePath`: a canonical root, or "<managed dir>/<name>.yaml" with a name that does
// not begin with ".".
bool validSourcePath(std::string_view path);
// `sourceDigest`: lower-case hexadecimal SHA-256 of the canonical JSON of path -> text.
// `ErrSourceBundle` for an invalid path, invalid UTF-8 or a file over 8 MiB.
base::Result<std::string> sourceDigest(const SourceFiles& files);
// `sourceValue`: the value as canonical stored JSON; `ErrSourceBundle` on any failure.
base::Result<std::string> sourceValue(const Value& v);

// `NewSourceBundle`: copies the files, requires version 1 or 2 and computes the digest.
base::Result<SourceBundle> NewSourceBundle(uint16_t version, const SourceFiles& files);
// `DecodeSourceBundle`: decodes and verifies the JSON form; every fault is
// `ErrSourceBundle`.
base::Result<SourceBundle> DecodeSourceBundle(std::string_view json);
// The JSON form {"files":..., "schema_version":..., "sha256":...}.
base::Result<std::string> EncodeSourceBundle(const SourceBundle& bundle);

// Whether a bundle of main-file schema `schema` is in the canonical layout: schema 20, or
// 12 to 19 with "owners.yaml", "channels.yaml" and "retention.yaml" all present.
bool CanonicalLayout(uint16_t schema, const SourceFiles& files);

// `PrepareSource`: checks the bundle's digest and layout and compiles it. Compiler and
// context errors are returned unchanged; structural faults give `ErrSourceBundle`.
base::Result<PreparedSource> PrepareSource(const base::Context& ctx, SourceCompiler* compiler,
                                           const SourceBundle& bundle);

// `sourceSnapshot`: the text of "active.json": canonical JSON indented by two spaces a
// level, with a final line feed. `ErrPreparedConfiguration` when it is not a JSON object.
base::Result<std::string> sourceSnapshot(std::string_view configuration_json);

}  // namespace quorvel::configuration
