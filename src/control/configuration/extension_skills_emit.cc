// Rendering of decoded extension manifests: one canonical YAML text per value.
#include <set>

#include "control/configuration/errors.h"
#include "control/configuration/extension_skills.h"
#include "control/configuration/internal/yaml_emit.h"

namespace quorvel::configuration {

namespace {

bool EmptyLike(const Value& v) {
  return v.is_null() || (v.is_bool() && !v.boolean()) || (v.is_list() && v.list().empty()) ||
         (v.is_map() && v.map().empty());
}

// `extensionOmitCompact`: whether compact mode leaves the member out.
bool extensionOmitCompact(std::string_view name, std::string_view key, const Value& v) {
  if (name == "CommandStdin" || name.substr(0, 7) != "Compact") return false;
  static const std::set<std::string_view> kNullOnly = {
      "runtime", "run", "output", "timeout_seconds", "max_stdout_bytes", "max_stderr_bytes",
      "memory_bytes", "process_count", "max_output_bytes", "approval", "source", "license",
      "stdin", "output_schema", "position", "flag", "description", "min_length", "max_length",
      "minimum", "maximum"};
  const bool described = key == "description" &&
                         (name == "CompactAddonManifest" || name == "CompactSkillManifest");
  if (kNullOnly.count(key) != 0 && !described) return v.is_null();
  if (name == "CompactInputField") {
    if (key == "required") return v.is_bool() && v.boolean();
    if (key == "type") return v.is_string() && v.text() == "string";
  }
  if (key == "kelm_api_version") return (v.is_number() || v.is_string()) && v.text() == "1";
  if (key == "audience") return v.is_string() && v.text() == "owner_only";
  if (EmptyLike(v)) return true;
  if (key == "defaults" && v.is_map()) {
    for (const Member& m : v.map()) {
      if (!extensionOmitCompact("CompactToolDefaults", m.key, m.value)) return false;
    }
    return true;
  }
  return false;
}

}  // namespace

base::Result<std::string> RenderExtensionSkillManifest(const Value& manifest, bool compact) {
  auto contract = extensionSkillTypes();
  TypeNode root;
  root.has_ref = true;
  root.ref_name = compact ? "CompactPackageManifest" : "PackageManifest";
  root.ref = "#/$defs/" + root.ref_name;
  root.finished = true;
  internal::EmitOptions options;
  if (compact) options.omit = extensionOmitCompact;
  std::vector<std::string> lines;
  QUORVEL_RETURN_IF_ERROR(internal::Emit(manifest, &root, *contract, "", 0, options, &lines));
  return internal::JoinLines(lines);
}

}  // namespace quorvel::configuration
