#include "control/configuration/managed_tool_manifest.h"

#include "base/context.h"
#include "control/configuration/internal/embedded.h"
#include "control/configuration/policy.h"
#include "control/configuration/types.h"
#include "control/configuration/yaml.h"

namespace quorvel::configuration {

using base::Error;
using base::Result;

const base::Sentinel ErrManagedToolManifest("managed-tool manifest decoding refused");

namespace {

base::Result<std::shared_ptr<const TypeContract>> managedToolRegistry() {
  static const auto* loaded = new base::Result<std::shared_ptr<const TypeContract>>(
      []() -> base::Result<std::shared_ptr<const TypeContract>> {
        auto c = DecodeTypeRegistry(internal::ManagedToolContract());
        if (!c.ok() || (*c)->InputDef("ManagedToolManifest") == nullptr ||
            (*c)->Order("ManagedToolManifest") == nullptr ||
            (*c)->Order("ManagedToolManifest")->size() != 8) {
          return ErrManagedToolManifest;
        }
        return c;
      }());
  return *loaded;
}

}  // namespace

Result<ManagedToolManifest> DecodeManagedToolManifest(const base::Context& ctx,
                                                      std::string_view text) {
  QUORVEL_ASSIGN_OR_RETURN(auto contract, managedToolRegistry());
  TypeNode ref;
  ref.has_ref = true;
  ref.ref = "#/$defs/ManagedToolManifest";
  ref.ref_name = "ManagedToolManifest";
  ref.finished = true;
  auto refuse = [&]() -> Error {
    if (base::Status s = ctx.Err(); !s.ok()) return s.error();
    return ErrManagedToolManifest;
  };
  auto raw = parseSourceYAMLAs(ctx, text, "managed tool manifest", contract.get(), &ref);
  if (!raw.ok()) return refuse();
  Value v = std::move(raw).value();
  if (v.is_null()) v = Value::NewMap();
  if (v.is_map()) {
    if (Value* f = v.Find("files"); f != nullptr && f->is_null()) *f = Value::NewMap();
  }
  TypeVisit visit(ctx, *contract, false);
  auto normalized = visit.Normalize(&ref, v, "", 0);
  if (!normalized.ok() || !normalized->is_map()) return refuse();
  ManagedToolManifest m;
  const Value& n = *normalized;
  auto text_of = [&](const char* k) {
    const Value* x = n.Find(k);
    return x != nullptr && x->is_string() ? x->text() : std::string();
  };
  const Value* schema = n.Find("schema_version");
  m.schema_version = schema != nullptr ? policyNumber(*schema) : 0;
  m.version = text_of("version");
  m.platform = text_of("platform");
  m.source = text_of("source");
  m.sha256 = text_of("sha256");
  m.license = text_of("license");
  m.health = text_of("health");
  if (const Value* files = n.Find("files"); files != nullptr && files->is_map()) {
    for (const Member& f : files->map()) m.files[f.key] = f.value.is_string() ? f.value.text() : "";
  }
  return m;
}

Result<ManagedToolManifest> DecodeManagedToolManifest(std::string_view yaml) {
  return DecodeManagedToolManifest(base::Context::Background(), yaml);
}

}  // namespace quorvel::configuration
