#include "control/configuration/composition_types.h"

#include "control/configuration/errors.h"
#include "control/configuration/internal/embedded.h"
#include "control/configuration/yaml.h"

namespace quorvel::configuration {

namespace {

bool TextList(const Value& v, std::vector<std::string>* out) {
  if (!v.is_list()) return false;
  for (const Value& item : v.list()) {
    if (!item.is_string()) return false;
    out->push_back(item.text());
  }
  return true;
}

// A node that only refers to the definition `name`.
TypeNode RefNode(std::string_view name) {
  TypeNode n;
  n.has_ref = true;
  n.ref = "#/$defs/" + std::string(name);
  n.ref_name = std::string(name);
  n.finished = true;
  return n;
}

}  // namespace

base::Result<std::shared_ptr<const CompositionTypes>> DecodeCompositionRegistry(
    const TypeContract& base, std::string_view json) {
  auto doc = configurationRaw(json);
  if (!doc.ok() || !doc->is_map()) return ErrSourceComposition;
  auto out = std::make_shared<CompositionTypes>();
  CompositionContract& c = out->contract;
  auto merged = std::make_shared<TypeContract>(base);
  bool have_limits = false;
  bool have_harness = false;
  std::vector<std::pair<std::string, std::pair<TypeNodePtr, TypeNodePtr>>> authoring;
  for (const Member& m : doc->map()) {
    const Value& x = m.value;
    if (m.key == "source_inputs") {
      if (!x.is_map()) return ErrSourceComposition;
      for (const Member& s : x.map()) {
        if (!s.value.is_string()) return ErrSourceComposition;
        c.inputs[s.key] = s.value.text();
      }
    } else if (m.key == "types") {
      if (!x.is_map()) return ErrSourceComposition;
      for (const Member& t : x.map()) {
        if (!t.value.is_map()) return ErrSourceComposition;
        TypeNodePtr in, out_node;
        for (const Member& side : t.value.map()) {
          auto node = TypeNodeFromValue(side.value);
          if (!node.ok()) return ErrSourceComposition;
          if (side.key == "input") {
            in = *node;
          } else if (side.key == "output") {
            out_node = *node;
          } else {
            return ErrSourceComposition;
          }
        }
        if (!in || !out_node) return ErrSourceComposition;
        authoring.push_back({t.key, {in, out_node}});
      }
    } else if (m.key == "harness") {
      if (!x.is_map()) return ErrSourceComposition;
      c.harness = x;
      have_harness = true;
    } else if (m.key == "field_order") {
      if (!x.is_map()) return ErrSourceComposition;
      for (const Member& o : x.map()) {
        std::vector<std::string> names;
        if (!TextList(o.value, &names)) return ErrSourceComposition;
        c.orders[o.key] = std::move(names);
      }
    } else if (m.key == "flattened_types") {
      if (!TextList(x, &c.flattened)) return ErrSourceComposition;
    } else if (m.key == "turn_rule_limits") {
      if (!x.is_list() || x.list().size() != 3) return ErrSourceComposition;
      uint64_t limits[3];
      for (size_t i = 0; i < 3; ++i) {
        const Value& l = x.list()[i];
        std::optional<uint64_t> n = l.is_number() ? ParseUint64(l.text()) : std::nullopt;
        if (!n) return ErrSourceComposition;
        limits[i] = *n;
      }
      c.max_turn_rules = limits[0];
      c.max_turn_rule_bytes = limits[1];
      c.max_turn_rules_bytes = limits[2];
      have_limits = true;
    } else {
      return ErrSourceComposition;
    }
  }
  if (!have_limits || !have_harness) return ErrSourceComposition;
  for (auto& [name, sides] : authoring) {
    auto& [in, out_node] = sides;
    for (const TypeProperty& d : in->defs) merged->input_defs[d.name] = d.node;
    for (const TypeProperty& d : out_node->defs) merged->output_defs[d.name] = d.node;
    auto in_copy = std::make_shared<TypeNode>(*in);
    in_copy->defs.clear();
    auto out_copy = std::make_shared<TypeNode>(*out_node);
    out_copy->defs.clear();
    merged->input_defs[name] = in_copy;
    merged->output_defs[name] = out_copy;
  }
  for (const auto& [name, order] : c.orders) merged->orders[name] = order;
  for (const std::string& f : c.flattened) merged->flattened.push_back(f);
  merged->Finish();
  out->types = std::move(merged);
  return std::shared_ptr<const CompositionTypes>(std::move(out));
}

base::Result<std::shared_ptr<const CompositionTypes>> loadCompositionTypes() {
  static const auto* loaded = new base::Result<std::shared_ptr<const CompositionTypes>>(
      []() -> base::Result<std::shared_ptr<const CompositionTypes>> {
        QUORVEL_ASSIGN_OR_RETURN(auto base, loadConfigurationTypes());
        return DecodeCompositionRegistry(*base, internal::CompositionRegistry());
      }());
  return *loaded;
}

base::Result<Value> CompositionTypes::typed(const base::Context& ctx, std::string_view name,
                                            const Value& value) const {
  TypeNode ref = RefNode(name);
  TypeVisit visit(ctx, *types, false);
  return visit.Normalize(&ref, value, "", 0);
}

base::Result<Value> CompositionTypes::parse(const base::Context& ctx, std::string_view name,
                                            std::string_view text, std::string_view label,
                                            bool with_type) const {
  TypeNode ref = RefNode(name);
  base::Result<Value> raw = with_type ? parseSourceYAMLAs(ctx, text, label, types.get(), &ref)
                                      : parseSourceYAML(ctx, text, label);
  if (!raw.ok()) return raw;
  TypeVisit visit(ctx, *types, false);
  base::Result<Value> v = visit.Normalize(&ref, *raw, "", 0);
  if (!v.ok()) return InSourceFile(v.error(), label);
  return v;
}

base::Result<Value> CompositionTypes::mapping(const base::Context& ctx, std::string_view name,
                                              std::string_view text,
                                              std::string_view label) const {
  TypeNode node;
  node.has_type = true;
  node.types = {"object"};
  node.additional = R"({"$ref":"#/$defs/)" + std::string(name) + R"("})";
  node.additional_kind = TypeNode::Additional::kSchema;
  node.additional_node = std::make_shared<TypeNode>(RefNode(name));
  node.finished = true;
  QUORVEL_ASSIGN_OR_RETURN(Value raw, parseSourceYAMLAs(ctx, text, label, types.get(), &node));
  TypeVisit visit(ctx, *types, false);
  base::Result<Value> v = visit.Normalize(&node, raw, "", 0);
  if (!v.ok()) return InSourceFile(v.error(), label);
  if (!v->is_map())
    return InSourceFile(KeyRefusal(ErrSourceComposition, {}, "is not a mapping"), label);
  return v;
}

base::Result<std::shared_ptr<const MigrationContract>> DecodeMigrationContract(
    std::string_view json) {
  auto doc = configurationRaw(json);
  if (!doc.ok() || !doc->is_map()) return ErrConfigurationMigration;
  auto c = std::make_shared<MigrationContract>();
  const Value* current = doc->Find("current");
  std::optional<uint64_t> n =
      current != nullptr && current->is_number() ? ParseUint64(current->text()) : std::nullopt;
  if (!n || *n != 20) return ErrConfigurationMigration;
  c->Current = *n;
  auto section = [&](std::string_view key, std::string_view required, Value* out) {
    const Value* v = doc->Find(key);
    if (v == nullptr || !v->is_map()) return false;
    const Value* r = v->Find(required);
    if (r == nullptr || r->is_null()) return false;
    *out = *v;
    return true;
  };
  if (!section("v10", "agent_search", &c->V10) ||
      !section("supervision", "reasoning_workers", &c->Supervision) ||
      !section("control", "proposal_ttl", &c->Control) ||
      !section("reasoning", "model_chain", &c->Reasoning)) {
    return ErrConfigurationMigration;
  }
  return std::shared_ptr<const MigrationContract>(std::move(c));
}

base::Result<std::shared_ptr<const MigrationContract>> migrationContractOnce() {
  static const auto* loaded = new base::Result<std::shared_ptr<const MigrationContract>>(
      DecodeMigrationContract(internal::MigrationContractDocument()));
  return *loaded;
}

}  // namespace quorvel::configuration
