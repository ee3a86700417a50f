// The managed tool manifest ("manifest.yaml" of a managed Codex package under the home's
// "tools/codex/current/"), decoded strictly. The native asset checks judge its values.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace quorvel::configuration {

extern const base::Sentinel ErrManagedToolManifest;  // "managed-tool manifest decoding refused"

inline constexpr size_t kManagedToolManifestLimit = 8388608;

struct ManagedToolManifest {
  uint64_t schema_version = 0;
  std::string version;
  std::string platform;
  std::string source;
  std::string sha256;
  std::map<std::string, std::string> files;  // companion name -> SHA-256
  std::string license;
  std::string health;
};

// `DecodeManagedToolManifest`: one strict YAML document (at most 8 MiB) read on the typed
// path: the seven required members ("schema_version" 0 to 65535, quoted or not, and the
// texts "version", "platform", "source", "sha256", "license", "health", kept as written)
// and the optional "files" mapping of names to texts (absent or null: empty). Members
// outside the eight are dropped. ErrManagedToolManifest for every refusal; the context's
// error when it has ended.
base::Result<ManagedToolManifest> DecodeManagedToolManifest(const base::Context& ctx,
                                                            std::string_view yaml);
base::Result<ManagedToolManifest> DecodeManagedToolManifest(std::string_view yaml);

}  // namespace quorvel::configuration
