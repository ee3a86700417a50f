// The managed tool manifest ("manifest.yaml" of a managed Codex package under the home's
// "tools/codex/current/"), decoded strictly. The native asset checks judge its values.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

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

// One strict YAML document (at most 8 MiB) of one mapping with exactly the keys
// "schema_version", "version", "platform", "source", "sha256", "files", "license" and
// "health"; "files" maps names to texts. ErrManagedToolManifest otherwise.
base::Result<ManagedToolManifest> DecodeManagedToolManifest(std::string_view yaml);

}  // namespace quorvel::configuration
