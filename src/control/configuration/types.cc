// The configuration type registry and the normaliser that every configuration value passes.
#include "control/configuration/types.h"

#include <algorithm>
#include <limits>
#include <mutex>

#include "control/configuration/errors.h"
#include "control/configuration/internal/embedded.h"
#include "storage/corestore/stored_json.h"

namespace quorvel::configuration {

namespace {

constexpr uint64_t kMaxSteps = 250000;
constexpr int kMaxDepth = 128;
constexpr size_t kMaxConfigurationBytes = 8 * 1024 * 1024;
constexpr std::string_view kDefsPrefix = "#/$defs/";

// ---- strict decoding of type nodes ----

bool TextList(const Value& v, std::vector<std::string>* out) {
  if (!v.is_list()) return false;
  for (const Value& item : v.list()) {
    if (!item.is_string()) return false;
    out->push_back(item.text());
  }
  return true;
}

bool DecodeNode(const Value& v, TypeNode* n, int depth);

bool DecodeChild(const Value& v, TypeNodePtr* out, int depth) {
  auto child = std::make_shared<TypeNode>();
  if (!DecodeNode(v, child.get(), depth + 1)) return false;
  *out = std::move(child);
  return true;
}

bool DecodeNamed(const Value& v, std::vector<TypeProperty>* out, int depth) {
  if (!v.is_map()) return false;
  for (const Member& m : v.map()) {
    TypeNodePtr child;
    if (!DecodeChild(m.value, &child, depth)) return false;
    out->push_back(TypeProperty{m.key, std::move(child)});
  }
  return true;
}

bool DecodeBranches(const Value& v, std::vector<TypeNodePtr>* out, int depth) {
  if (!v.is_list()) return false;
  for (const Value& item : v.list()) {
    TypeNodePtr child;
    if (!DecodeChild(item, &child, depth)) return false;
    out->push_back(std::move(child));
  }
  return true;
}

bool DecodeNode(const Value& v, TypeNode* n, int depth) {
  if (depth > 256 || !v.is_map()) return false;
  for (const Member& m : v.map()) {
    const std::string& k = m.key;
    const Value& x = m.value;
    if (k == "$defs") {
      if (!DecodeNamed(x, &n->defs, depth)) return false;
    } else if (k == "$ref") {
      if (!x.is_string()) return false;
      n->has_ref = true;
      n->ref = x.text();
    } else if (k == "type") {
      n->has_type = true;
      if (x.is_string()) {
        n->types.push_back(x.text());
      } else {
        n->type_is_list = true;
        if (!TextList(x, &n->types)) return false;
      }
    } else if (k == "properties") {
      if (x.is_null()) continue;
      n->has_properties = true;
      if (!DecodeNamed(x, &n->properties, depth)) return false;
    } else if (k == "required") {
      if (x.is_null()) continue;
      if (!TextList(x, &n->required)) return false;
    } else if (k == "additionalProperties") {
      n->additional = marshalConfigurationValue(x);
    } else if (k == "items") {
      if (x.is_null()) continue;
      if (!DecodeChild(x, &n->items, depth)) return false;
    } else if (k == "uniqueItems") {
      if (!x.is_bool()) return false;
      n->unique = x.boolean();
    } else if (k == "oneOf") {
      if (x.is_null()) continue;
      if (!DecodeBranches(x, &n->one_of, depth)) return false;
    } else if (k == "anyOf") {
      if (x.is_null()) continue;
      if (!DecodeBranches(x, &n->any_of, depth)) return false;
    } else if (k == "enum") {
      if (x.is_null()) continue;
      if (!x.is_list()) return false;
      n->has_enum = true;
      n->enum_values = x.list();
    } else if (k == "const") {
      n->const_value = x;
    } else if (k == "default") {
      n->default_value = x;
    } else if (k == "minimum" || k == "maximum") {
      if (x.is_null()) continue;
      if (!x.is_number()) return false;
      (k == "minimum" ? n->minimum : n->maximum) = x.text();
    } else if (k == "format") {
      if (!x.is_string()) return false;
      n->format = x.text();
    } else {
      return false;
    }
  }
  std::sort(n->properties.begin(), n->properties.end(),
            [](const TypeProperty& a, const TypeProperty& b) { return a.name < b.name; });
  return true;
}

// ---- finishing: derived members ----

TypeNodePtr Merge(const TypeNode& n, const TypeNodePtr& branch) {
  // `mergeTypeBranches`: the branch with the node's properties added (the branch's own
  // winning), the node's required names first, and the node's additional properties where
  // the branch has none.
  auto merged = std::make_shared<TypeNode>(*branch);
  merged->finished = false;
  merged->merged_one_of.clear();
  merged->merged_any_of.clear();
  for (const TypeProperty& p : n.properties) {
    if (merged->Property(p.name) == nullptr) {
      merged->properties.push_back(p);
    }
  }
  if (n.has_properties) merged->has_properties = true;
  std::sort(merged->properties.begin(), merged->properties.end(),
            [](const TypeProperty& a, const TypeProperty& b) { return a.name < b.name; });
  std::vector<std::string> required = n.required;
  required.insert(required.end(), branch->required.begin(), branch->required.end());
  merged->required = std::move(required);
  if (merged->additional.empty()) merged->additional = n.additional;
  return merged;
}

void EnumOrder(const TypeContract& c, const TypeNode* n, std::vector<std::string>* out,
               int depth) {
  if (n == nullptr || depth > 64) return;
  if (n->has_ref) {
    EnumOrder(c, c.InputDef(n->ref_name), out, depth + 1);
    return;
  }
  for (const Value& e : n->enum_values) {
    if (e.is_string()) out->push_back(e.text());
  }
  if (n->const_value && n->const_value->is_string()) out->push_back(n->const_value->text());
  for (const TypeNodePtr& b : n->one_of) EnumOrder(c, b.get(), out, depth + 1);
}

void FinishNode(const TypeContract& c, TypeNode* n);

void FinishAll(const TypeContract& c, std::vector<TypeNodePtr>& nodes) {
  for (TypeNodePtr& p : nodes) FinishNode(c, p.get());
}

void FinishNode(const TypeContract& c, TypeNode* n) {
  if (n->finished) return;
  n->finished = true;
  if (n->has_ref && n->ref.size() > kDefsPrefix.size() &&
      std::string_view(n->ref).substr(0, kDefsPrefix.size()) == kDefsPrefix) {
    n->ref_name = n->ref.substr(kDefsPrefix.size());
  }
  for (TypeProperty& p : n->defs) FinishNode(c, p.node.get());
  for (TypeProperty& p : n->properties) FinishNode(c, p.node.get());
  if (n->items) FinishNode(c, n->items.get());
  FinishAll(c, n->one_of);
  FinishAll(c, n->any_of);
  n->required_set = std::unordered_set<std::string>(n->required.begin(), n->required.end());
  if (n->additional.empty()) {
    n->additional_kind = TypeNode::Additional::kAbsent;
  } else if (n->additional == "true") {
    n->additional_kind = TypeNode::Additional::kTrue;
  } else if (n->additional == "false") {
    n->additional_kind = TypeNode::Additional::kFalse;
  } else {
    auto node = decodeConfigTypeNode(n->additional);
    if (node.ok()) {
      n->additional_kind = TypeNode::Additional::kSchema;
      n->additional_node = std::move(node).value();
      FinishNode(c, n->additional_node.get());
    } else {
      n->additional_kind = TypeNode::Additional::kInvalid;
    }
  }
  for (const TypeNodePtr& b : n->one_of) {
    n->merged_one_of.push_back(Merge(*n, b));
    FinishNode(c, n->merged_one_of.back().get());
  }
  for (const TypeNodePtr& b : n->any_of) {
    n->merged_any_of.push_back(Merge(*n, b));
    FinishNode(c, n->merged_any_of.back().get());
  }
  auto string_enum = [](const TypeNode& x) {
    return x.Is("string") && (x.has_enum || x.const_value.has_value());
  };
  if (string_enum(*n)) {
    n->unit_enum = true;
  } else if (!n->one_of.empty()) {
    n->unit_enum = std::all_of(n->one_of.begin(), n->one_of.end(),
                               [&](const TypeNodePtr& b) { return string_enum(*b); });
  }
  if (n->unique && n->items) {
    std::vector<std::string> order;
    EnumOrder(c, n->items.get(), &order, 0);
    for (size_t i = 0; i < order.size(); ++i) n->item_ranks.emplace(order[i], i);
  }
}

void CollectFields(const TypeNode* n, OutputFields* out, int depth) {
  if (n == nullptr || depth > 64) return;
  for (const TypeProperty& p : n->properties) out->serialised.insert(p.name);
  for (const std::string& r : n->required) out->required.insert(r);
  for (const TypeNodePtr& b : n->one_of) CollectFields(b.get(), out, depth + 1);
}

}  // namespace

const TypeProperty* TypeNode::Property(std::string_view name) const {
  auto it = std::lower_bound(properties.begin(), properties.end(), name,
                             [](const TypeProperty& p, std::string_view k) { return p.name < k; });
  if (it == properties.end() || it->name != name) return nullptr;
  return &*it;
}

const TypeNode* TypeContract::InputDef(std::string_view name) const {
  auto it = input_defs.find(name);
  return it == input_defs.end() ? nullptr : it->second.get();
}

const OutputFields* TypeContract::Output(std::string_view name) const {
  auto it = output_fields.find(name);
  return it == output_fields.end() ? nullptr : &it->second;
}

const std::vector<std::string>* TypeContract::Order(std::string_view name) const {
  auto it = orders.find(name);
  return it == orders.end() ? nullptr : &it->second;
}

bool TypeContract::Flattened(std::string_view name) const {
  return std::find(flattened.begin(), flattened.end(), name) != flattened.end();
}

void TypeContract::Finish() {
  if (input) FinishNode(*this, input.get());
  if (output) FinishNode(*this, output.get());
  for (auto& [name, node] : input_defs) FinishNode(*this, node.get());
  for (auto& [name, node] : output_defs) FinishNode(*this, node.get());
  output_fields.clear();
  for (auto& [name, node] : output_defs) {
    OutputFields f;
    CollectFields(node.get(), &f, 0);
    output_fields.emplace(name, std::move(f));
  }
  if (output && !root_name.empty()) {
    OutputFields f;
    CollectFields(output.get(), &f, 0);
    output_fields[root_name] = std::move(f);
  }
  codecs_by_type.clear();
  for (auto& [key, codec] : codecs) {
    size_t dot = key.find('.');
    if (dot == std::string::npos) continue;
    codecs_by_type[key.substr(0, dot)][key.substr(dot + 1)] = codec;
  }
}

base::Result<TypeNodePtr> TypeNodeFromValue(const Value& v) {
  auto node = std::make_shared<TypeNode>();
  if (!DecodeNode(v, node.get(), 0)) return ErrConfigurationType;
  return node;
}

base::Result<TypeNodePtr> decodeConfigTypeNode(std::string_view json) {
  auto v = configurationRaw(json);
  if (!v.ok()) return ErrConfigurationType;
  return TypeNodeFromValue(*v);
}

base::Result<std::shared_ptr<const TypeContract>> DecodeTypeRegistry(std::string_view json) {
  auto doc = configurationRaw(json);
  if (!doc.ok() || !doc->is_map()) return ErrConfigurationType;
  auto c = std::make_shared<TypeContract>();
  bool have_input = false;
  bool have_output = false;
  for (const Member& m : doc->map()) {
    const Value& x = m.value;
    if (m.key == "source_inputs") {
      if (!x.is_map()) return ErrConfigurationType;
      for (const Member& s : x.map()) {
        if (!s.value.is_string()) return ErrConfigurationType;
        c->inputs[s.key] = s.value.text();
      }
    } else if (m.key == "input" || m.key == "output") {
      auto node = TypeNodeFromValue(x);
      if (!node.ok()) return ErrConfigurationType;
      (m.key == "input" ? c->input : c->output) = *node;
      (m.key == "input" ? have_input : have_output) = !x.is_null();
    } else if (m.key == "codecs") {
      if (!x.is_map()) return ErrConfigurationType;
      for (const Member& s : x.map()) {
        if (!s.value.is_string()) return ErrConfigurationType;
        c->codecs[s.key] = s.value.text();
      }
    } else if (m.key == "omitted_enum_defaults") {
      if (!x.is_map()) return ErrConfigurationType;
      for (const Member& s : x.map()) c->omitted[s.key] = s.value;
    } else if (m.key == "field_order") {
      if (!x.is_map()) return ErrConfigurationType;
      for (const Member& s : x.map()) {
        std::vector<std::string> names;
        if (!TextList(s.value, &names)) return ErrConfigurationType;
        c->orders[s.key] = std::move(names);
      }
    } else if (m.key == "flattened_types") {
      if (!TextList(x, &c->flattened)) return ErrConfigurationType;
    } else {
      return ErrConfigurationType;
    }
  }
  if (!have_input || !have_output || c->input->defs.empty()) return ErrConfigurationType;
  for (const TypeProperty& d : c->input->defs) c->input_defs[d.name] = d.node;
  for (const TypeProperty& d : c->output->defs) c->output_defs[d.name] = d.node;
  c->Finish();
  return std::shared_ptr<const TypeContract>(std::move(c));
}

base::Result<std::shared_ptr<const TypeContract>> loadConfigurationTypes() {
  static const auto* loaded = new base::Result<std::shared_ptr<const TypeContract>>(
      DecodeTypeRegistry(internal::ConfigurationTypeRegistry()));
  return *loaded;
}

std::optional<uint64_t> ParseUint64(std::string_view text) {
  if (text.empty() || text.size() > 20) return std::nullopt;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t d = static_cast<uint64_t>(c - '0');
    if (v > (std::numeric_limits<uint64_t>::max() - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// ---- the visit ----

bool TypeVisit::Canceled() {
  if (ctx_error_) return true;
  base::Status s = ctx_.Err();
  if (s.ok()) return false;
  ctx_error_ = s.error();
  return true;
}

namespace {

bool MatchesKind(const Value& v, std::string_view kind) {
  switch (v.kind()) {
    case Value::Kind::kNull:
      return kind == "null";
    case Value::Kind::kBool:
      return kind == "boolean";
    case Value::Kind::kString:
      return kind == "string";
    case Value::Kind::kNumber:
      return kind == "integer" || kind == "number";
    case Value::Kind::kList:
      return kind == "array";
    case Value::Kind::kMap:
      return kind == "object";
  }
  return false;
}

}  // namespace

base::Result<Value> TypeVisit::Normalize(const TypeNode* node, const Value& value,
                                         std::string_view type_name, int depth) {
  path_.clear();
  mismatch_ = Mismatch{};
  Value out;
  switch (Visit(node, value, type_name, depth, &out)) {
    case Outcome::kOk:
      return out;
    case Outcome::kCanceled:
      return *ctx_error_;
    case Outcome::kMismatch:
      break;
  }
  if (Canceled()) return *ctx_error_;
  // What each kind of mismatch says of its key, in the order of `Problem`.
  static constexpr const char* kProblems[] = {
      "has a value of the wrong type or outside its allowed values", "is missing",
      "is not a known key here", "fits none of its allowed forms",
      "fits more than one of its allowed forms"};
  const char* problem = kProblems[static_cast<size_t>(mismatch_.problem)];
  return KeyRefusal(ErrConfigurationType, std::move(mismatch_.path), problem);
}

TypeVisit::Outcome TypeVisit::Refuse(Problem problem, std::string_view key) {
  mismatch_.path.clear();
  for (const Step& s : path_) {
    mismatch_.path.push_back(s.is_index ? "[" + std::to_string(s.index) + "]"
                                        : std::string(s.key));
  }
  if (!key.empty()) mismatch_.path.emplace_back(key);
  mismatch_.problem = problem;
  return Outcome::kMismatch;
}

TypeVisit::Outcome TypeVisit::Visit(const TypeNode* n, const Value& v, std::string_view name,
                                    int depth, Value* out) {
  if (++steps_ > kMaxSteps || depth > kMaxDepth || n == nullptr) return Refuse(Problem::kValue);
  if (Canceled()) return Outcome::kCanceled;
  if (n->has_ref) {
    if (n->ref_name.empty()) return Refuse(Problem::kValue);
    return Visit(contract_.InputDef(n->ref_name), v, n->ref_name, depth + 1, out);
  }
  const Value* val = &v;
  Value unit;
  if (!name.empty() && n->unit_enum && v.is_map() && v.map().size() == 1 &&
      v.map()[0].value.is_null()) {
    unit = Value::String(v.map()[0].key);
    val = &unit;
  }
  if (!n->one_of.empty() || !n->any_of.empty()) return Branches(n, *val, name, depth, out);
  if (n->const_value && !(*val == *n->const_value)) return Refuse(Problem::kValue);
  if (n->has_enum && std::find(n->enum_values.begin(), n->enum_values.end(), *val) ==
                         n->enum_values.end()) {
    return Refuse(Problem::kValue);
  }
  Value listed;
  if (n->Is("object") && val->is_list()) {
    const std::vector<std::string>* order = contract_.Order(name);
    if (order == nullptr || contract_.Flattened(name) || val->list().size() > order->size()) {
      return Refuse(Problem::kValue);
    }
    listed = Value::NewMap();
    for (size_t i = 0; i < val->list().size(); ++i) {
      listed.Set((*order)[i], val->list()[i]);
    }
    val = &listed;
  }
  if (!n->has_type) {
    *out = *val;
    return Outcome::kOk;
  }
  std::string_view kind;
  for (const std::string& k : n->types) {
    if (MatchesKind(*val, k)) {
      kind = k;
      break;
    }
  }
  if (kind.empty()) return Refuse(Problem::kValue);
  if (kind == "integer") {
    const std::string& t = val->text();
    if (t.find_first_of(".eE") != std::string::npos) return Refuse(Problem::kValue);
    std::optional<uint64_t> x = ParseUint64(t);
    if (!x) return Refuse(Problem::kValue);
    if (n->minimum) {
      std::optional<uint64_t> lo = ParseUint64(*n->minimum);
      if (!lo || *x < *lo) return Refuse(Problem::kValue);
    }
    if (n->maximum) {
      std::optional<uint64_t> hi = ParseUint64(*n->maximum);
      if (!hi || *x > *hi) return Refuse(Problem::kValue);
    }
    *out = *val;
    return Outcome::kOk;
  }
  if (kind == "array") return Array(n, *val, depth, out);
  if (kind == "object") return Object(n, *val, name, depth, out);
  if (kind == "string" && name == "UsdMicros") {
    auto usd = normalizeConfigurationUSD(val->text());
    if (!usd.ok()) return Refuse(Problem::kValue);
    *out = Value::String(std::move(usd).value());
    return Outcome::kOk;
  }
  *out = *val;
  return Outcome::kOk;
}

TypeVisit::Outcome TypeVisit::Branches(const TypeNode* n, const Value& v, std::string_view name,
                                       int depth, Value* out) {
  const bool one = !n->one_of.empty();
  const auto& branches = one ? n->merged_one_of : n->merged_any_of;
  // When no branch fits, the mismatch inside the one branch of the value's own shape (a
  // mapping for a map, a list for a list) says more than the branches as a whole.
  auto same_shape = [&](const TypeNode* b) {
    for (int i = 0; b != nullptr && b->has_ref && i < kMaxDepth; ++i) {
      b = contract_.InputDef(b->ref_name);
    }
    return b != nullptr && ((v.is_map() && b->Is("object")) || (v.is_list() && b->Is("array")));
  };
  int matches = 0;
  int shaped = 0;
  Mismatch inside;
  for (const TypeNodePtr& b : branches) {
    Value r;
    Outcome o = Visit(b.get(), v, name, depth + 1, &r);
    if (o == Outcome::kCanceled) return o;
    if (o == Outcome::kOk) {
      ++matches;
      *out = std::move(r);
    } else if (same_shape(b.get())) {
      ++shaped;
      inside = mismatch_;
    }
  }
  if (one ? matches == 1 : matches >= 1) return Outcome::kOk;
  if (matches > 1) return Refuse(Problem::kManyForms);
  if (shaped == 1) {
    mismatch_ = std::move(inside);
    return Outcome::kMismatch;
  }
  return Refuse(Problem::kNoForm);
}

TypeVisit::Outcome TypeVisit::Array(const TypeNode* n, const Value& v, int depth, Value* out) {
  Value result = Value::NewList();
  result.list().reserve(v.list().size());
  for (size_t i = 0; i < v.list().size(); ++i) {
    Value r;
    path_.push_back(Step{{}, i, true});
    Outcome o = Visit(n->items.get(), v.list()[i], "", depth + 1, &r);
    path_.pop_back();
    if (o != Outcome::kOk) return o;
    if (n->unique && std::find(result.list().begin(), result.list().end(), r) !=
                         result.list().end()) {
      continue;
    }
    result.list().push_back(std::move(r));
  }
  if (n->unique) {
    static const std::string kEmpty;
    auto text = [](const Value& x) -> const std::string& {
      return x.is_string() ? x.text() : kEmpty;
    };
    if (!n->item_ranks.empty()) {
      auto rank = [&](const Value& x) -> size_t {
        auto it = n->item_ranks.find(text(x));
        return it == n->item_ranks.end() ? 0 : it->second;
      };
      std::stable_sort(result.list().begin(), result.list().end(),
                       [&](const Value& a, const Value& b) { return rank(a) < rank(b); });
    } else {
      std::stable_sort(result.list().begin(), result.list().end(),
                       [&](const Value& a, const Value& b) { return text(a) < text(b); });
    }
  }
  *out = std::move(result);
  return Outcome::kOk;
}

bool TypeVisit::Omitted(const TypeNode* f, const Value& v) const {
  if (v.is_null()) return true;
  if (f->Is("boolean")) return v.is_bool() && !v.boolean();
  if (f->Is("array")) return v.is_list() && v.list().empty();
  if (f->Is("object")) return v.is_map() && v.map().empty();
  if (f->has_ref) {
    auto it = contract_.omitted.find(f->ref_name);
    return it != contract_.omitted.end() && it->second == v;
  }
  return false;
}

TypeVisit::Outcome TypeVisit::Object(const TypeNode* n, const Value& v, std::string_view name,
                                     int depth, Value* out) {
  if (!n->has_properties && n->additional_kind == TypeNode::Additional::kAbsent) {
    *out = v;
    return Outcome::kOk;
  }
  const OutputFields* output = name.empty() ? nullptr : contract_.Output(name);
  const NameMap<std::string>* codecs = nullptr;
  if (!name.empty()) {
    auto it = contract_.codecs_by_type.find(name);
    if (it != contract_.codecs_by_type.end()) codecs = &it->second;
  }
  Value result = Value::NewMap();
  result.map().reserve(n->properties.size());
  for (const TypeProperty& p : n->properties) {
    const Value* member = v.Find(p.name);
    if (member == nullptr) {
      if (p.node->default_value) {
        member = &*p.node->default_value;
      } else if (n->required_set.count(p.name) != 0) {
        return Refuse(Problem::kMissing, p.name);
      } else {
        continue;
      }
    }
    Value coded;
    if (codecs != nullptr) {
      auto it = codecs->find(p.name);
      if (it != codecs->end()) {
        auto c = normalizeConfigurationCodec(it->second, *member);
        if (!c.ok()) return Refuse(Problem::kValue, p.name);
        coded = std::move(c).value();
        member = &coded;
      }
    }
    Value r;
    path_.push_back(Step{p.name});
    Outcome o = Visit(p.node.get(), *member, "", depth + 1, &r);
    path_.pop_back();
    if (o != Outcome::kOk) return o;
    if (output != nullptr) {
      if (output->serialised.count(p.name) == 0) {
        if (!retain_private_) continue;
      } else if (output->required.count(p.name) == 0 && Omitted(p.node.get(), r)) {
        continue;
      }
    }
    result.map().push_back(Member{p.name, std::move(r)});
  }
  for (const Member& m : v.map()) {
    if (n->Property(m.key) != nullptr) continue;
    if (n->additional_kind == TypeNode::Additional::kFalse || name == "McpServerConfig" ||
        name == "McpServerIntentV12") {
      return Refuse(Problem::kUndeclared, m.key);
    }
    if (n->additional_kind == TypeNode::Additional::kTrue && n->properties.empty()) {
      result.Set(m.key, m.value);
    } else if (n->additional_kind == TypeNode::Additional::kSchema) {
      Value r;
      path_.push_back(Step{m.key});
      Outcome o = Visit(n->additional_node.get(), m.value, "", depth + 1, &r);
      path_.pop_back();
      if (o != Outcome::kOk) return o;
      result.Set(m.key, std::move(r));
    } else if (n->additional_kind == TypeNode::Additional::kInvalid) {
      return Refuse(Problem::kUndeclared, m.key);
    }
  }
  if (name == "ModelChainEntryWire" && !validConfigurationModel(result)) {
    return Refuse(Problem::kValue, "model");
  }
  *out = std::move(result);
  return Outcome::kOk;
}

// ---- the entry points ----

base::Result<Value> decodeConfigurationData(const base::Context& ctx, std::string_view json,
                                            bool retain_private) {
  QUORVEL_RETURN_IF_ERROR(ctx.Err());
  if (json.empty() || json.size() > kMaxConfigurationBytes ||
      !corestore::sourceJSONValid(json)) {
    return ErrConfigurationType;
  }
  QUORVEL_ASSIGN_OR_RETURN(auto contract, loadConfigurationTypes());
  QUORVEL_ASSIGN_OR_RETURN(Value raw, configurationRaw(json));
  TypeVisit visit(ctx, *contract, retain_private);
  return visit.Normalize(contract->input.get(), raw, contract->root_name);
}

base::Result<std::string> DecodeConfigurationType(const base::Context& ctx,
                                                  std::string_view json) {
  QUORVEL_ASSIGN_OR_RETURN(Value v, decodeConfigurationData(ctx, json, false));
  std::optional<std::string> canonical = CanonicalValueJSON(v);
  if (!canonical) return ErrConfigurationType;
  return std::move(*canonical);
}

// ---- codecs, money and models ----

namespace {

struct Unit {
  std::string_view suffix;
  uint64_t multiplier;
};

const std::vector<Unit>* UnitTable(std::string_view codec) {
  static const std::vector<Unit> kBytes = {
      {"GiB", 1073741824}, {"MiB", 1048576}, {"KiB", 1024}, {"B", 1}};
  static const std::vector<Unit> kDuration = {{"d", 86400}, {"h", 3600}, {"m", 60}, {"s", 1}};
  static const std::vector<Unit> kHours = {{"d", 24}, {"h", 1}};
  static const std::vector<Unit> kMinutes = {{"d", 1440}, {"h", 60}, {"m", 1}};
  static const std::vector<Unit> kDays = {{"d", 1}};
  if (codec == "human_bytes") return &kBytes;
  if (codec == "human_duration") return &kDuration;
  if (codec == "human_hours") return &kHours;
  if (codec == "human_minutes") return &kMinutes;
  if (codec == "human_days") return &kDays;
  return nullptr;
}

}  // namespace

base::Result<Value> normalizeConfigurationCodec(std::string_view codec, const Value& value) {
  if (codec == "named_routes") {
    if (!value.is_map()) return ErrConfigurationType;
    std::unordered_set<std::string> seen;
    for (const Member& m : value.map()) {
      if (m.key.empty()) return ErrConfigurationType;
      std::string lower = m.key;
      for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      }
      if (!seen.insert(std::move(lower)).second) return ErrConfigurationType;
    }
    return value;
  }
  const std::vector<Unit>* units = UnitTable(codec);
  if (units == nullptr || !value.is_string()) return ErrConfigurationType;
  std::string_view text = value.text();
  for (const Unit& u : *units) {
    if (text.size() <= u.suffix.size() || text.substr(text.size() - u.suffix.size()) != u.suffix) {
      continue;
    }
    std::optional<uint64_t> n = ParseUint64(text.substr(0, text.size() - u.suffix.size()));
    if (!n || (u.multiplier > 1 && *n > std::numeric_limits<uint64_t>::max() / u.multiplier)) {
      return ErrConfigurationType;
    }
    uint64_t amount = *n * u.multiplier;
    const Unit* best = &units->back();
    if (amount != 0) {
      for (const Unit& w : *units) {
        if (amount % w.multiplier == 0) {
          best = &w;
          break;
        }
      }
    }
    return Value::String(std::to_string(amount / best->multiplier) + std::string(best->suffix));
  }
  return ErrConfigurationType;
}

base::Result<std::string> normalizeConfigurationUSD(std::string_view text) {
  size_t dot = text.find('.');
  std::string_view whole = text.substr(0, dot);
  std::string_view fraction;
  if (dot != std::string_view::npos) {
    fraction = text.substr(dot + 1);
    if (fraction.empty() || fraction.size() > 6) return ErrConfigurationType;
    if (fraction.find_first_not_of("0123456789") != std::string_view::npos) {
      return ErrConfigurationType;
    }
  }
  std::optional<uint64_t> w = ParseUint64(whole);
  if (!w || *w > 9223372036854ULL) return ErrConfigurationType;
  std::string padded(fraction);
  padded.resize(6, '0');
  uint64_t micros = *w * 1000000ULL + *ParseUint64(padded);
  if (micros > 9223372036854775807ULL) return ErrConfigurationType;
  return std::to_string(*w) + "." + padded;
}

namespace {

// Decodes one UTF-8 code point at `i`; an invalid byte counts as U+FFFD of width one.
char32_t NextRune(std::string_view s, size_t* i) {
  unsigned char c = static_cast<unsigned char>(s[*i]);
  int len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
  if (len == 0 || *i + len > s.size()) {
    ++*i;
    return 0xFFFD;
  }
  char32_t r = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
  for (int k = 1; k < len; ++k) r = (r << 6) | (static_cast<unsigned char>(s[*i + k]) & 0x3F);
  *i += len;
  return r;
}

bool UnicodeSpace(char32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ': case 0x85: case 0xA0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

}  // namespace

bool validConfigurationModel(const Value& entry) {
  if (!entry.is_map()) return false;
  auto text = [&](std::string_view key) -> std::string {
    const Value* v = entry.Find(key);
    return v != nullptr && v->is_string() ? v->text() : std::string();
  };
  const std::string provider = text("provider");
  const std::string model = text("model");
  const std::string key = provider + "/" + model;
  if (key.size() > 256) return false;
  for (size_t i = 0; i < key.size();) {
    char32_t r = NextRune(key, &i);
    if (r < 0x20 || (r >= 0x7F && r <= 0x9F) || UnicodeSpace(r)) return false;
  }
  if (model.empty() || model.find('*') != std::string::npos || model.front() == '/' ||
      model.back() == '/') {
    return false;
  }
  if (provider == "codex") return model.find('/') == std::string::npos;
  if (provider == "grok") {
    return std::all_of(model.begin(), model.end(), [](char c) {
      return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
             c == '-' || c == '_' || c == '.';
    });
  }
  if (provider == "local_openai") {
    if (model.front() == ':' || model.back() == ':') return false;
    return std::all_of(model.begin(), model.end(), [](char c) { return c >= '!' && c <= '~'; });
  }
  if (provider == "openrouter") {
    size_t slash = model.find('/');
    if (slash == std::string::npos || slash == 0 || slash + 1 == model.size()) return false;
    if (model.substr(0, slash) == "openrouter") return model == "openrouter/free";
    return true;
  }
  return false;
}

}  // namespace quorvel::configuration
