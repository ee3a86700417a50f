#include "control/configuration/managed_tool_manifest.h"

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "control/configuration/yaml.h"

namespace quorvel::configuration {

using base::Error;
using base::Result;

const base::Sentinel ErrManagedToolManifest("managed-tool manifest decoding refused");

namespace {

// Scalar text of a member: strings as they are, numbers and flags as their YAML text.
bool Text(const nlohmann::json& v, std::string* out) {
  if (v.is_string()) {
    *out = v.get<std::string>();
    return true;
  }
  if (v.is_number_integer() || v.is_boolean()) {
    *out = v.dump();
    return true;
  }
  return false;
}

}  // namespace

Result<ManagedToolManifest> DecodeManagedToolManifest(std::string_view yaml) {
  if (yaml.size() > kManagedToolManifestLimit) return Error(ErrManagedToolManifest);
  auto parsed = ParseSourceYAML(base::Context::Background(), yaml, "manifest.yaml");
  if (!parsed.ok()) return Error(ErrManagedToolManifest);
  nlohmann::json doc = nlohmann::json::parse(*parsed, nullptr, false);
  if (doc.is_discarded() || !doc.is_object() || doc.size() != 8) {
    return Error(ErrManagedToolManifest);
  }
  ManagedToolManifest m;
  for (const char* key : {"schema_version", "version", "platform", "source", "sha256", "files",
                          "license", "health"}) {
    if (!doc.contains(key)) return Error(ErrManagedToolManifest);
  }
  const nlohmann::json& schema = doc["schema_version"];
  if (!schema.is_number_unsigned()) return Error(ErrManagedToolManifest);
  m.schema_version = schema.get<uint64_t>();
  if (!Text(doc["version"], &m.version) || !Text(doc["platform"], &m.platform) ||
      !Text(doc["sha256"], &m.sha256)) {
    return Error(ErrManagedToolManifest);
  }
  // "source", "license" and "health" are required; their scalar text is kept.
  Text(doc["source"], &m.source);
  Text(doc["license"], &m.license);
  Text(doc["health"], &m.health);
  const nlohmann::json& files = doc["files"];
  if (!files.is_object()) return Error(ErrManagedToolManifest);
  for (auto it = files.begin(); it != files.end(); ++it) {
    std::string digest;
    if (!Text(it.value(), &digest)) return Error(ErrManagedToolManifest);
    m.files[it.key()] = digest;
  }
  return m;
}

}  // namespace quorvel::configuration
