// The extension skill manifest schema and its strict typed decoding.
#include "control/configuration/extension_skills.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "base/sha256.h"
#include "control/configuration/errors.h"
#include "control/configuration/internal/embedded.h"
#include "control/configuration/internal/yaml_scalar.h"
#include "control/configuration/yaml.h"

namespace quorvel::configuration {

Value extensionSchemaValue(const TypeNode& n) {
  Value v = Value::NewMap();
  if (n.has_ref) v.Set("$ref", Value::String(n.ref));
  if (n.has_type) {
    if (n.type_is_list) {
      Value list = Value::NewList();
      for (const std::string& t : n.types) list.list().push_back(Value::String(t));
      v.Set("type", std::move(list));
    } else {
      v.Set("type", Value::String(n.types[0]));
    }
  }
  if (n.has_properties) {
    Value props = Value::NewMap();
    for (const TypeProperty& p : n.properties) props.Set(p.name, extensionSchemaValue(*p.node));
    v.Set("properties", std::move(props));
  }
  if (!n.required.empty()) {
    Value req = Value::NewList();
    for (const std::string& r : n.required) req.list().push_back(Value::String(r));
    v.Set("required", std::move(req));
  }
  if (!n.additional.empty()) {
    auto raw = configurationRaw(n.additional);
    if (raw.ok()) v.Set("additionalProperties", *raw);
  }
  if (n.items) v.Set("items", extensionSchemaValue(*n.items));
  if (n.unique) v.Set("uniqueItems", Value::Bool(true));
  if (!n.one_of.empty()) {
    Value list = Value::NewList();
    for (const TypeNodePtr& b : n.one_of) list.list().push_back(extensionSchemaValue(*b));
    v.Set("oneOf", std::move(list));
  }
  if (!n.any_of.empty()) {
    Value list = Value::NewList();
    for (const TypeNodePtr& b : n.any_of) list.list().push_back(extensionSchemaValue(*b));
    v.Set("anyOf", std::move(list));
  }
  if (n.has_enum) v.Set("enum", Value::NewList(n.enum_values));
  if (n.const_value) v.Set("const", *n.const_value);
  if (n.default_value) v.Set("default", *n.default_value);
  if (n.minimum) v.Set("minimum", Value::Number(*n.minimum));
  if (n.maximum) v.Set("maximum", Value::Number(*n.maximum));
  return v;
}

namespace {

// ---- node builders ----

TypeNodePtr Node() { return std::make_shared<TypeNode>(); }

TypeNodePtr Kind(std::string kind) {
  auto n = Node();
  n->has_type = true;
  n->types = {std::move(kind)};
  return n;
}

TypeNodePtr WithDefault(TypeNodePtr n, std::string_view json) {
  n->default_value = *configurationRaw(json);
  return n;
}

TypeNodePtr Text() { return Kind("string"); }
TypeNodePtr Null() { return Kind("null"); }
TypeNodePtr Any() { return Node(); }

TypeNodePtr AnyOf(std::vector<TypeNodePtr> branches) {
  auto n = Node();
  n->any_of = std::move(branches);
  return n;
}

TypeNodePtr OrNull(TypeNodePtr n) { return WithDefault(AnyOf({std::move(n), Null()}), "null"); }
TypeNodePtr TextOrNull() { return OrNull(Text()); }

TypeNodePtr UInt(std::string_view max) {
  auto n = Kind("integer");
  n->maximum = std::string(max);
  return n;
}
constexpr std::string_view kU16 = "65535";
constexpr std::string_view kU32 = "4294967295";
constexpr std::string_view kU64 = "18446744073709551615";

TypeNodePtr OneOfTexts(std::vector<std::string> values) {
  auto n = Kind("string");
  n->has_enum = true;
  for (std::string& v : values) n->enum_values.push_back(Value::String(std::move(v)));
  return n;
}

TypeNodePtr ListOf(TypeNodePtr items) {
  auto n = Kind("array");
  n->items = std::move(items);
  return WithDefault(n, "[]");
}

TypeNodePtr SetOfTexts() {
  auto n = ListOf(Text());
  n->unique = true;
  return n;
}

TypeNodePtr Ref(std::string_view name) {
  auto n = Node();
  n->has_ref = true;
  n->ref = "#/$defs/" + std::string(name);
  return n;
}

TypeNodePtr Const(std::string_view text) {
  auto n = Kind("string");
  n->const_value = Value::String(std::string(text));
  return n;
}

struct Field {
  std::string name;
  TypeNodePtr node;
  bool required = false;
};

Field R(std::string name, TypeNodePtr node) { return Field{std::move(name), std::move(node), true}; }
Field F(std::string name, TypeNodePtr node) { return Field{std::move(name), std::move(node), false}; }

TypeNodePtr Object(const std::vector<Field>& fields, bool open = false) {
  auto n = Kind("object");
  n->has_properties = true;
  for (const Field& f : fields) {
    n->properties.push_back(TypeProperty{f.name, f.node});
    if (f.required) n->required.push_back(f.name);
  }
  std::sort(n->properties.begin(), n->properties.end(),
            [](const TypeProperty& a, const TypeProperty& b) { return a.name < b.name; });
  n->additional = open ? "true" : "false";
  return n;
}

std::vector<std::string> Names(const std::vector<Field>& fields) {
  std::vector<std::string> out;
  for (const Field& f : fields) out.push_back(f.name);
  return out;
}

}  // namespace

TypeNodePtr ExtensionTextNode() { return Text(); }

TypeNodePtr ExtensionMapNode(const TypeNode& value) {
  auto n = Kind("object");
  n->additional = marshalConfigurationValue(extensionSchemaValue(value));
  return WithDefault(n, "{}");
}

TypeNodePtr ExtensionTextMapNode() { return ExtensionMapNode(*ExtensionTextNode()); }

namespace {

TypeNodePtr MapOf(const TypeNodePtr& value) { return ExtensionMapNode(*value); }
TypeNodePtr Texts() { return ListOf(Text()); }
TypeNodePtr Approval() {
  return WithDefault(OneOfTexts({"never", "risk_based", "always"}), R"("risk_based")");
}
TypeNodePtr Audience() {
  return WithDefault(OneOfTexts({"owner_only", "agent_callers"}), R"("owner_only")");
}
TypeNodePtr Format() { return WithDefault(OneOfTexts({"text", "json"}), R"("json")"); }
TypeNodePtr Flag() { return WithDefault(Kind("boolean"), "false"); }

// Files definitions, and the field orders of object definitions, into one contract.
class Definitions {
 public:
  explicit Definitions(TypeContract* c) : c_(c) {}
  void Def(const std::string& name, TypeNodePtr node) { c_->input_defs[name] = std::move(node); }
  void Add(const std::string& name, const std::vector<Field>& fields, bool open = false) {
    Def(name, Object(fields, open));
    c_->orders[name] = Names(fields);
  }
  void Order(const std::string& name, std::vector<std::string> order) {
    c_->orders[name] = std::move(order);
  }

 private:
  TypeContract* c_;
};

// The full package manifest, its provenance, add-ons and skills.
void FullFormTypes(Definitions& d) {
  d.Add("PackageManifest",
        {R("id", Text()), R("version", Text()), R("namespace", Text()),
         R("kelm_api_version", UInt(kU16)), R("digest", Text()),
         F("provenance", WithDefault(Ref("PackageProvenance"), "{}")),
         F("addons", MapOf(Ref("AddonManifest"))),
         F("reference_corpora", MapOf(Ref("ReferenceCorpusManifest"))),
         F("skills", MapOf(Ref("SkillManifest"))), F("required_secrets", SetOfTexts())});
  d.Add("PackageProvenance",
        {F("source", TextOrNull()), F("license", TextOrNull()), F("authors", Texts()),
         F("private", Flag()), F("repository_url", TextOrNull()),
         F("repository_commit", TextOrNull()), F("repository_subdir", TextOrNull()),
         F("repository_tree_digest", TextOrNull())});
  d.Add("AddonManifest",
        {R("title", Text()), R("description", Text()), F("intent_examples", Texts()),
         F("search_aliases", Texts()), F("default_audience", Audience()),
         F("tools", MapOf(Ref("CommandProfile"))), F("profiles", MapOf(Ref("CommandProfile"))),
         F("workflows", MapOf(Ref("DurableWorkflowManifest"))), F("corpora", SetOfTexts()),
         F("required_secrets", SetOfTexts())});
  d.Add("SkillManifest", {R("title", Text()), R("description", Text()), R("file", Text()),
                          F("required_addons", SetOfTexts()), F("trigger_conditions", Texts()),
                          F("non_trigger_conditions", Texts())});
}

// One branch of the command profile: the fields every executor has, then its own, filed
// with the branch's order.
TypeNodePtr ProfileBranch(Definitions& d, const std::string& executor, std::vector<Field> extra,
                          std::vector<std::string> order) {
  std::vector<Field> fields = {
      R("executor", Const(executor)),
      F("environment", MapOf(Text())),
      F("secret_environment", MapOf(Text())),
      R("input_schema", Any()),
      R("output_schema", Any()),
      F("timeout_seconds", WithDefault(UInt(kU64), "30")),
      F("max_stdout_bytes", WithDefault(UInt(kU64), "1048576")),
      F("max_stderr_bytes", WithDefault(UInt(kU64), "1048576")),
      F("approval", Approval()),
  };
  for (Field& f : extra) fields.push_back(std::move(f));
  d.Order("CommandProfile:" + executor, std::move(order));
  return Object(fields);
}

// The command profile, one branch per executor, and the parts its branches use.
void CommandProfileTypes(Definitions& d) {
  auto profile = Node();
  profile->one_of = {
      ProfileBranch(
          d, "host_binary",
          {R("path", Text()), F("argv_prefix", Texts()),
           F("arguments", ListOf(Ref("CommandArgument"))), F("stdin", OrNull(Ref("CommandStdin"))),
           F("output", WithDefault(Ref("CommandOutput"), "{}"))},
          {"executor", "path", "argv_prefix", "arguments", "stdin", "output", "environment",
           "secret_environment", "input_schema", "output_schema", "timeout_seconds",
           "max_stdout_bytes", "max_stderr_bytes", "approval"}),
      ProfileBranch(
          d, "managed_script",
          {R("runtime", OneOfTexts({"python", "node"})), R("entrypoint", Text()),
           F("fixed_arguments", Texts()), F("network_destinations", SetOfTexts()),
           F("artifact_inputs", MapOf(Ref("ManagedArtifactInput"))),
           F("artifact_outputs", MapOf(Ref("ManagedArtifactOutput"))),
           F("memory_bytes", WithDefault(UInt(kU64), "536870912")),
           F("process_count", WithDefault(UInt(kU32), "32")),
           F("max_output_bytes", WithDefault(UInt(kU64), "67108864"))},
          {"executor", "runtime", "entrypoint", "fixed_arguments", "environment",
           "secret_environment", "network_destinations", "input_schema", "output_schema",
           "artifact_inputs", "artifact_outputs", "timeout_seconds", "max_stdout_bytes",
           "max_stderr_bytes", "memory_bytes", "process_count", "max_output_bytes", "approval"}),
      ProfileBranch(
          d, "oci_image",
          {R("runtime", OneOfTexts({"auto", "docker", "podman"})), R("image", Text()),
           F("entrypoint", Texts()), F("mounts", ListOf(Ref("CommandMount"))),
           F("network", WithDefault(OneOfTexts({"none"}), R"("none")")),
           F("memory_bytes", WithDefault(UInt(kU64), "536870912")),
           F("cpus", WithDefault(Kind("number"), "1.0"))},
          {"executor", "runtime", "image", "entrypoint", "mounts", "environment",
           "secret_environment", "network", "input_schema", "output_schema", "timeout_seconds",
           "max_stdout_bytes", "max_stderr_bytes", "memory_bytes", "cpus", "approval"}),
  };
  d.Def("CommandProfile", profile);
  d.Add("CommandArgument", {R("field", Text()), R("mapping", Ref("CommandArgumentMapping"))});
  auto mapping = Node();
  mapping->one_of = {Object({R("kind", Const("positional"))}),
                     Object({R("kind", Const("flag")), R("flag", Text())}),
                     Object({R("kind", Const("boolean_flag")), R("flag", Text())})};
  d.Def("CommandArgumentMapping", mapping);
  d.Order("CommandArgumentMapping", {"kind", "flag"});
  d.Add("CommandStdin", {F("field", TextOrNull()), F("format", Format())});
  d.Add("CommandOutput", {F("format", Format())});
  d.Add("ManagedArtifactInput",
        {R("pointer", Text()), F("media_types", SetOfTexts()), R("max_bytes", UInt(kU64))});
  d.Add("ManagedArtifactOutput",
        {R("path", Text()), R("pointer", Text()), R("media_type", Text()), R("file_name", Text()),
         R("max_bytes", UInt(kU64)), F("required", WithDefault(Kind("boolean"), "true"))});
  d.Add("CommandMount", {R("source", Text()), R("target", Text()),
                         F("read_only", WithDefault(Kind("boolean"), "true"))});
}

// The durable workflow and its step bindings.
void WorkflowTypes(Definitions& d) {
  auto states = [](std::string_view json) { return WithDefault(SetOfTexts(), json); };
  d.Add("DurableWorkflowManifest",
        {R("title", Text()), R("description", Text()), R("input_schema", Any()),
         R("output_schema", Any()), R("start", Ref("WorkflowStepBinding")),
         R("poll", Ref("WorkflowStepBinding")), F("finalize", OrNull(Ref("WorkflowStepBinding"))),
         F("provider_task_id_pointer", WithDefault(Text(), R"("/provider_task_id")")),
         F("state_pointer", WithDefault(Text(), R"("/state")")),
         F("retry_after_pointer", WithDefault(Text(), R"("/retry_after_seconds")")),
         F("result_pointer", WithDefault(Text(), R"("/result")")),
         F("receipt_pointer", WithDefault(Text(), R"("/receipt")")),
         F("success_states", states(R"(["succeeded"])")),
         F("failure_states", states(R"(["failed"])")),
         F("cancelled_states", states(R"(["canceled","cancelled"])")),
         F("initial_poll_seconds", WithDefault(UInt(kU64), "5")),
         F("max_poll_seconds", WithDefault(UInt(kU64), "30")),
         F("deadline_seconds", WithDefault(UInt(kU64), "1800")), F("approval", Approval())});
  d.Add("WorkflowStepBinding",
        {R("profile", Text()), F("mappings", ListOf(Ref("JsonPointerMapping")))});
  d.Add("JsonPointerMapping",
        {R("source", OneOfTexts({"input", "start_output", "poll_output", "provider_task_id"})),
         F("from", WithDefault(Text(), R"("")")), F("to", WithDefault(Text(), R"("")"))});
}

// The reference corpus, its source, licence and retrieval settings.
void ReferenceCorpusTypes(Definitions& d) {
  d.Add("ReferenceCorpusManifest",
        {R("title", Text()), R("path", Text()), R("format", Text()), R("ruleset", Text()),
         F("language", WithDefault(Text(), R"("en")")),
         F("classification", WithDefault(Text(), R"("public")")),
         R("source", Ref("ReferenceSourceManifest")), R("license", Ref("ReferenceLicenseManifest")),
         F("retrieval", WithDefault(Ref("ReferenceRetrievalManifest"), "{}"))});
  d.Add("ReferenceSourceManifest",
        {R("title", Text()), R("version", Text()), R("url", Text()), R("digest", Text())});
  d.Add("ReferenceLicenseManifest", {R("id", Text()), R("url", Text()), R("attribution", Text())});
  d.Add("ReferenceRetrievalManifest",
        {F("semantic_fields", WithDefault(ListOf(Text()), R"(["name","aliases","body"])")),
         F("chunk_words", WithDefault(UInt(kU64), "192")),
         F("overlap_words", WithDefault(UInt(kU64), "32"))});
}

// The fields of the compact tool defaults, which every compact tool has too (fresh nodes on
// each call).
std::vector<Field> ToolDefaultFields() {
  return {
      F("runtime", OrNull(OneOfTexts({"python", "node"}))),
      F("run", OrNull(ListOf(Text()))),
      F("environment", MapOf(Text())),
      F("secret_environment", MapOf(Text())),
      F("network_destinations", SetOfTexts()),
      F("output", OrNull(OneOfTexts({"text", "json"}))),
      F("timeout_seconds", OrNull(UInt(kU64))),
      F("max_stdout_bytes", OrNull(UInt(kU64))),
      F("max_stderr_bytes", OrNull(UInt(kU64))),
      F("memory_bytes", OrNull(UInt(kU64))),
      F("process_count", OrNull(UInt(kU32))),
      F("max_output_bytes", OrNull(UInt(kU64))),
      F("approval", OrNull(OneOfTexts({"never", "risk_based", "always"}))),
  };
}

// The compact manifest, its add-ons, skills, tools and their defaults and inputs.
void CompactFormTypes(Definitions& d) {
  d.Add("CompactPackageManifest",
        {R("id", Text()), R("version", Text()), F("kelm_api_version", WithDefault(UInt(kU16), "1")),
         F("source", TextOrNull()), F("license", TextOrNull()), F("authors", Texts()),
         F("private", Flag()), F("defaults", WithDefault(Ref("CompactToolDefaults"), "{}")),
         F("addons", MapOf(Ref("CompactAddonManifest"))),
         F("reference_corpora", MapOf(Ref("ReferenceCorpusManifest"))),
         F("skills", MapOf(Ref("CompactSkillManifest")))});
  d.Add("CompactAddonManifest",
        {R("title", Text()), R("description", Text()), F("intent_examples", Texts()),
         F("search_aliases", Texts()), F("audience", Audience()),
         F("defaults", WithDefault(Ref("CompactToolDefaults"), "{}")),
         F("tools", MapOf(Ref("CompactToolManifest"))),
         F("profiles", MapOf(Ref("CompactToolManifest"))),
         F("workflows", MapOf(Ref("DurableWorkflowManifest"))), F("corpora", SetOfTexts())});
  d.Add("CompactSkillManifest", {R("title", Text()), R("description", Text()), R("file", Text()),
                                 F("addons", SetOfTexts())});
  d.Add("CompactToolDefaults", ToolDefaultFields());
  std::vector<Field> tool = ToolDefaultFields();
  for (Field f : {F("args", Texts()), F("input", MapOf(Ref("CompactInputField"))),
                  F("stdin", OrNull(Ref("CommandStdin"))), F("output_schema", OrNull(Any())),
                  F("artifact_inputs", MapOf(Ref("ManagedArtifactInput"))),
                  F("artifact_outputs", MapOf(Ref("ManagedArtifactOutput")))}) {
    tool.push_back(std::move(f));
  }
  d.Add("CompactToolManifest", tool);
  auto bound = [] {
    auto n = Node();
    n->has_type = true;
    n->type_is_list = true;
    n->types = {"string", "number"};
    return OrNull(n);
  };
  d.Add("CompactInputField",
        {F("type",
           WithDefault(OneOfTexts({"string", "boolean", "integer", "number"}), R"("string")")),
         F("required", WithDefault(Kind("boolean"), "true")), F("position", OrNull(UInt(kU16))),
         F("flag", TextOrNull()), F("description", TextOrNull()),
         F("min_length", OrNull(UInt(kU64))), F("max_length", OrNull(UInt(kU64))),
         F("minimum", bound()), F("maximum", bound()), F("enum", ListOf(Any()))});
}

// The lock metadata: open objects, so a full manifest reads as a lock too.
void LockTypes(Definitions& d) {
  d.Add("CompactPackageLockMetadata",
        {R("id", Text()), R("version", Text()), R("digest", Text()),
         F("provenance", WithDefault(Ref("CompactPackageLockProvenance"), "{}"))},
        true);
  d.Add("CompactPackageLockProvenance",
        {F("repository_url", TextOrNull()), F("repository_commit", TextOrNull()),
         F("repository_subdir", TextOrNull()), F("repository_tree_digest", TextOrNull())},
        true);
}

}  // namespace

std::shared_ptr<const TypeContract> extensionSkillTypes() {
  auto c = std::make_shared<TypeContract>();
  c->root_name.clear();
  Definitions d(c.get());
  FullFormTypes(d);
  CommandProfileTypes(d);
  WorkflowTypes(d);
  ReferenceCorpusTypes(d);
  CompactFormTypes(d);
  LockTypes(d);
  c->flattened = {"CompactToolManifest"};
  c->Finish();
  return c;
}

namespace {

const TypeNode* Deref(const TypeContract& c, const TypeNode* n, std::string* name) {
  for (int i = 0; n != nullptr && n->has_ref && i < 64; ++i) {
    if (name != nullptr) *name = n->ref_name;
    n = c.InputDef(n->ref_name);
  }
  return n;
}

const TypeNode* Child(const TypeNode* n, std::string_view key) {
  if (const TypeProperty* p = n->Property(key)) return p->node.get();
  if (n->additional_kind == TypeNode::Additional::kSchema) return n->additional_node.get();
  return nullptr;
}

// `extensionNullMaps`: a null at an object position reads as the empty object.
void NullMaps(const TypeContract& c, const TypeNode* n, Value* v, int depth) {
  if (n == nullptr || depth > 200) return;
  n = Deref(c, n, nullptr);
  if (n == nullptr) return;
  if (v->is_null() && n->Is("object")) *v = Value::NewMap();
  if (v->is_map()) {
    for (Member& m : v->map()) NullMaps(c, Child(n, m.key), &m.value, depth + 1);
  } else if (v->is_list()) {
    for (Value& item : v->list()) NullMaps(c, n->items.get(), &item, depth + 1);
  }
}

std::string TextForm(const Value& v) { return v.text(); }

// The shortest text of a 32-bit float in the reader's float form.
std::string Float32Text(float f) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof(buf), f, std::chars_format::scientific);
  std::string sci(buf, r.ptr);
  bool negative = !sci.empty() && sci[0] == '-';
  if (negative) sci.erase(0, 1);
  size_t e = sci.find('e');
  std::string digits = sci.substr(0, e);
  digits.erase(std::remove(digits.begin(), digits.end(), '.'), digits.end());
  int exp = std::atoi(sci.c_str() + e + 1);
  std::string out = negative ? "-" : "";
  if (exp < -4 || exp >= 6) {
    out += digits[0];
    if (digits.size() > 1) out += "." + digits.substr(1);
    out += exp < 0 ? "e-" : "e+";
    int a = exp < 0 ? -exp : exp;
    if (a < 10) out += '0';
    out += std::to_string(a);
  } else if (exp < 0) {
    out += "0." + std::string(static_cast<size_t>(-exp - 1), '0') + digits;
  } else {
    size_t point = static_cast<size_t>(exp) + 1;
    if (digits.size() <= point) {
      out += digits + std::string(point - digits.size(), '0');
    } else {
      out += digits.substr(0, point) + "." + digits.substr(point);
    }
  }
  if (out.find_first_of(".eE") == std::string::npos) out += ".0";
  return out;
}

bool SignedBound(Value* v) {
  if (!v->is_string() && !v->is_number()) return false;
  std::string_view t = internal::TrimSpace(v->text());
  std::optional<std::string> n = yamlInteger(t);
  if (!n) return false;
  if ((*n)[0] != '-') {
    std::optional<uint64_t> u = ParseUint64(*n);
    if (!u || *u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return false;
  }
  *v = Value::Number(std::move(*n));
  return true;
}

// `extensionSignedBounds`: the conversions the generic normalisation lacks.
bool SignedBounds(const TypeContract& c, const TypeNode* n, Value* v, int depth) {
  if (n == nullptr || depth > 200) return true;
  if (n->has_ref) {
    const std::string& name = n->ref_name;
    if (name == "CommandProfile" && v->is_map()) {
      const Value* executor = v->Find("executor");
      Value* cpus = v->Find("cpus");
      if (executor != nullptr && executor->is_string() && executor->text() == "oci_image" &&
          cpus != nullptr) {
        if (!cpus->is_string() && !cpus->is_number()) return false;
        std::string text = TextForm(*cpus);
        std::string_view s = text;
        if (!s.empty() && s[0] == '+') s.remove_prefix(1);
        float f = 0;
        auto r = std::from_chars(s.data(), s.data() + s.size(), f);
        if (s.empty() || r.ec != std::errc() || r.ptr != s.data() + s.size() || !std::isfinite(f)) {
          return false;
        }
        *cpus = Value::Number(Float32Text(f));
      }
    }
    if (name == "CompactInputField" && v->is_map()) {
      for (const char* key : {"minimum", "maximum"}) {
        Value* b = v->Find(key);
        if (b != nullptr && !b->is_null() && !SignedBound(b)) return false;
      }
    }
    return SignedBounds(c, c.InputDef(name), v, depth + 1);
  }
  if (v->is_map()) {
    for (Member& m : v->map()) {
      if (!SignedBounds(c, Child(n, m.key), &m.value, depth + 1)) return false;
    }
  } else if (v->is_list()) {
    for (Value& item : v->list()) {
      if (!SignedBounds(c, n->items.get(), &item, depth + 1)) return false;
    }
  }
  return true;
}

base::Result<Value> DecodeDocument(const base::Context& ctx, std::string_view text,
                                   std::string_view definition) {
  auto contract = extensionSkillTypes();
  TypeNode expected;
  expected.has_ref = true;
  expected.ref = "#/$defs/" + std::string(definition);
  expected.ref_name = std::string(definition);
  expected.finished = true;
  auto refuse = [&]() -> base::Result<Value> {
    QUORVEL_RETURN_IF_ERROR(ctx.Err());
    return ErrExtensionManifest;
  };
  auto raw = parseSourceYAMLAs(ctx, text, "extension manifest", contract.get(), &expected);
  if (!raw.ok()) return refuse();
  Value v = std::move(raw).value();
  NullMaps(*contract, &expected, &v, 0);
  if (!SignedBounds(*contract, &expected, &v, 0)) return refuse();
  TypeVisit visit(ctx, *contract, false);
  auto normalized = visit.Normalize(&expected, v, "", 0);
  if (!normalized.ok() || !normalized->is_map()) return refuse();
  return std::move(normalized).value();
}

}  // namespace

base::Result<Value> DecodeExtensionSkillManifest(const base::Context& ctx, std::string_view text,
                                                 bool compact) {
  return DecodeDocument(ctx, text, compact ? "CompactPackageManifest" : "PackageManifest");
}

base::Result<Value> DecodeExtensionSkillLock(const base::Context& ctx, std::string_view text) {
  return DecodeDocument(ctx, text, "CompactPackageLockMetadata");
}

std::string ExtensionSkillManifestImplementationDigest() {
  return base::Sha256Hex(internal::ExtensionSkillsImplementation());
}

}  // namespace quorvel::configuration
