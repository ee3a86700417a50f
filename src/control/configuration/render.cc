#include "control/configuration/render.h"

#include <set>

#include "control/configuration/errors.h"
#include "control/configuration/internal/embedded.h"
#include "control/configuration/internal/yaml_emit.h"
#include "control/configuration/yaml.h"
#include "storage/corestore/stored_json.h"

namespace quorvel::configuration {

namespace {

const Value* Get(const Value& v, std::string_view key) {
  return v.is_map() ? v.Find(key) : nullptr;
}

Value GetOrNull(const Value& v, std::string_view key) {
  const Value* x = Get(v, key);
  return x != nullptr ? *x : Value::Null();
}

// A mapping of the named keys of `from`, a missing key as null.
Value Project(const Value& from, std::initializer_list<const char*> keys) {
  Value out = Value::NewMap();
  for (const char* k : keys) out.Set(k, GetOrNull(from, k));
  return out;
}

TypeNode RefTo(std::string_view name) {
  TypeNode n;
  n.has_ref = true;
  n.ref = "#/$defs/" + std::string(name);
  n.ref_name = std::string(name);
  n.finished = true;
  return n;
}

internal::EmitOptions SourceOptions() {
  internal::EmitOptions o;
  o.flattened_keys = true;
  o.indent_root_literal = true;
  return o;
}

constexpr const char* kGuide = "../docs/PROVIDERS.md";

}  // namespace

base::Result<std::string> renderSourceType(const base::Context& ctx,
                                           const CompositionTypes& types,
                                           std::string_view type_name, const Value& value) {
  QUORVEL_ASSIGN_OR_RETURN(Value normalized, types.typed(ctx, type_name, value));
  TypeNode ref = RefTo(type_name);
  std::vector<std::string> lines;
  QUORVEL_RETURN_IF_ERROR(
      internal::Emit(normalized, &ref, *types.types, "", 0, SourceOptions(), &lines));
  return internal::JoinLines(lines);
}

base::Result<std::string> renderSourceValue(const CompositionTypes& types, const Value& value) {
  std::vector<std::string> lines;
  QUORVEL_RETURN_IF_ERROR(
      internal::Emit(value, nullptr, *types.types, "", 0, SourceOptions(), &lines));
  return internal::JoinLines(lines);
}

base::Result<std::string> sourceMapType(const base::Context& ctx, const CompositionTypes& types,
                                        std::string_view type_name, const Value& entries) {
  Value normalized = Value::NewMap();
  if (entries.is_map()) {
    for (const Member& m : entries.map()) {
      QUORVEL_ASSIGN_OR_RETURN(Value v, types.typed(ctx, type_name, m.value));
      normalized.Set(m.key, std::move(v));
    }
  }
  TypeNode node;
  node.has_type = true;
  node.types = {"object"};
  node.additional = R"({"$ref":"#/$defs/)" + std::string(type_name) + R"("})";
  node.additional_kind = TypeNode::Additional::kSchema;
  node.additional_node = std::make_shared<TypeNode>(RefTo(type_name));
  node.finished = true;
  std::vector<std::string> lines;
  QUORVEL_RETURN_IF_ERROR(
      internal::Emit(normalized, &node, *types.types, "", 0, SourceOptions(), &lines));
  return internal::JoinLines(lines);
}

std::string annotateKelmSource(std::string_view text) {
  static const std::vector<std::pair<std::string_view, std::vector<std::string_view>>> kNotes = {
      {"listen",
       {"# Restart required. 127.0.0.1 is local-only; 0.0.0.0 exposes IPv4 interfaces.",
        "# Include the port. For IPv6 use '[::1]:8790' or '[::]:8790'."}},
      {"reasoning",
       {"# Default attempt order. Agents inherit only when their own model_chain is "
        "empty/omitted.",
        "# OpenRouter setup: ../docs/OPENROUTER.md (installed guide); keep paid budgets "
        "explicit."}},
      {"containers", {"# OCI engine: auto, docker, or podman. Restart after changes."}},
      {"supervision", {"# Shared worker/concurrency limits. Restart after changes."}},
      {"speech", {"# Speech providers and their options. Provider keys stay in ../secrets.env."}},
      {"sentinel", {"# Proactive observation remains governed by this explicit posture."}},
  };
  static const char* const kExample[] = {
      "# Optional OpenRouter example: merge under reasoning above; do not create a second "
      "reasoning key.",
      "#   model_chain:",
      "#     - provider: codex",
      "#       model: default",
      "#       reasoning_effort: medium",
      "#     - provider: openrouter",
      "#       model: openrouter/free",
      "#   openrouter:",
      "#     allowed_providers: [REPLACE_WITH_SERVING_PROVIDER_SLUG]",
      "#     data_collection: deny",
      "#     zero_data_retention: true",
      "#     max_run_cost_usd: '0'",
      "#     max_daily_cost_usd: '0'",
      "# Add QUORVEL_OPENROUTER_API_KEY to ../secrets.env, then restart Quorvel.",
      "# In Settings > Agents use main defaults, or add the router to an agent's explicit "
      "chain.",
      "# Test in chat: /model openrouter openrouter/free ; restore order: /model auto",
  };
  std::string out = std::string("# Quorvel main configuration. Guide: ") + kGuide + "\n";
  out += "# Secrets belong in ../secrets.env. Agent overrides live in agents.d/*.yaml.\n";
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  size_t start = 0;
  while (start <= text.size()) {
    size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? nl : nl - start);
    std::string_view head = line.substr(0, line.find(':'));
    for (const auto& [key, notes] : kNotes) {
      if (head == key) {
        out += "\n";
        for (std::string_view n : notes) {
          out += n;
          out += "\n";
        }
      }
    }
    out += line;
    out += "\n";
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  out += "\n";
  for (const char* l : kExample) {
    out += l;
    out += "\n";
  }
  return out;
}

namespace {

// The main file: its sections normalised, OpenRouter policy put back as it stands, and the
// operator's comments added.
base::Result<std::string> RenderMainFile(const base::Context& ctx, const CompositionTypes& types,
                                         const Value& cfg) {
  Value main = Value::NewMap();
  main.Set("listen", GetOrNull(cfg, "listen"));
  main.Set("reasoning", GetOrNull(cfg, "reasoning"));
  main.Set("schema_version", Value::Number("20"));
  main.Set("supervision",
           Project(GetOrNull(cfg, "supervision"), {"reasoning_workers",
                                                   "concurrent_turns_per_worker",
                                                   "concurrent_image_generations"}));
  main.Set("containers", GetOrNull(cfg, "containers"));
  main.Set("speech", GetOrNull(cfg, "speech"));
  main.Set("sentinel", GetOrNull(cfg, "sentinel"));
  QUORVEL_ASSIGN_OR_RETURN(Value main_typed, types.typed(ctx, "KelmIntentV12", main));
  if (Value* reasoning = main_typed.is_map() ? main_typed.Find("reasoning") : nullptr;
      reasoning != nullptr && reasoning->is_map()) {
    const Value* cfg_reasoning = Get(cfg, "reasoning");
    reasoning->Set("openrouter",
                   cfg_reasoning != nullptr ? GetOrNull(*cfg_reasoning, "openrouter") : Value());
  }
  QUORVEL_ASSIGN_OR_RETURN(std::string main_text, renderSourceValue(types, main_typed));
  return annotateKelmSource(main_text);
}

// The owners file and the channels file (accounts with their sender roles).
base::Status RenderOwnersAndChannels(const base::Context& ctx, const CompositionTypes& types,
                                     const Value& cfg, SourceFiles& files) {
  const Value owners = GetOrNull(cfg, "owners");
  const Value primary_owner = GetOrNull(cfg, "primary_owner_id");
  Value owner_entries = Value::NewMap();
  if (owners.is_map()) {
    for (const Member& o : owners.map()) {
      Value entry = Project(o.value, {"display_name", "identities"});
      entry.Set("primary", Value::Bool(owners.map().size() > 1 && primary_owner.is_string() &&
                                       primary_owner.text() == o.key));
      owner_entries.Set(o.key, std::move(entry));
    }
  }
  QUORVEL_ASSIGN_OR_RETURN(files["owners.yaml"],
                           sourceMapType(ctx, types, "OwnerIntentV12", owner_entries));
  const Value accounts = GetOrNull(cfg, "accounts");
  const Value routing = GetOrNull(cfg, "routing");
  const Value* sender_roles = Get(routing, "sender_roles");
  Value channel_entries = Value::NewMap();
  if (accounts.is_map()) {
    for (const Member& a : accounts.map()) {
      Value entry = Project(a.value, {"channel", "enabled"});
      const Value* roles = sender_roles != nullptr ? Get(*sender_roles, a.key) : nullptr;
      entry.Set("sender_roles", roles != nullptr ? *roles : Value::NewMap());
      channel_entries.Set(a.key, std::move(entry));
    }
  }
  QUORVEL_ASSIGN_OR_RETURN(files["channels.yaml"],
                           sourceMapType(ctx, types, "ChannelIntentV12", channel_entries));
  return base::Status();
}

// The retention intent: each of the five values as a day count text.
Value RetentionIntent(const Value& cfg) {
  const Value retention = GetOrNull(cfg, "retention");
  auto days = [&](std::string_view key) {
    const Value v = GetOrNull(retention, key);
    std::string t = v.is_string() || v.is_number() ? v.text() : marshalConfigurationValue(v);
    if (t.empty() || t.back() != 'd') t += "d";
    return Value::String(t);
  };
  Value intent = Value::NewMap();
  intent.Set("operational_history", days("runtime_events"));
  intent.Set("audit", days("audit"));
  intent.Set("effect_payloads", days("effect_payloads"));
  Value social = Value::NewMap();
  social.Set("sources", days("social_originals"));
  social.Set("derived", days("social_transcript_artifacts"));
  intent.Set("social_media", std::move(social));
  return intent;
}

// An agent's web access from its runtime's search settings.
Value AgentWeb(const Value& runtime) {
  const Value codex = GetOrNull(runtime, "codex");
  const Value search = GetOrNull(runtime, "search");
  const Value* codex_domains = Get(codex, "web_search_allowed_domains");
  const Value* search_domains = Get(search, "allowed_domains");
  Value domains = Value::NewList();
  if (codex_domains != nullptr && codex_domains->is_list() && !codex_domains->list().empty()) {
    domains = *codex_domains;
  } else if (search_domains != nullptr && search_domains->is_list()) {
    domains = *search_domains;
  }
  const Value* web_search = Get(codex, "web_search");
  std::string access =
      web_search != nullptr && web_search->is_string() && web_search->text() == "disabled"
          ? "disabled"
      : !domains.list().empty() ? "restricted"
                                : "public";
  Value web = Value::NewMap();
  web.Set("access", Value::String(access));
  web.Set("domains", std::move(domains));
  return web;
}

// The intent of agent `id`: its own keys, model chain and web access from its runtime, and
// those of the document's routes and links that belong to it.
Value AgentIntent(const std::string& id, const Value& agent, bool primary, const Value* routes,
                  const Value& links) {
  const Value runtime = GetOrNull(agent, "runtime");
  Value intent = Project(
      agent, {"display_name", "instructions", "features", "workspace", "interaction", "addons"});
  intent.Set("model_chain", GetOrNull(runtime, "model_chain"));
  intent.Set("openrouter", GetOrNull(runtime, "openrouter"));
  const Value* rules = Get(agent, "turn_rules");
  intent.Set("turn_rules", rules != nullptr ? *rules : Value::NewList());
  intent.Set("primary", Value::Bool(primary));
  intent.Set("web", AgentWeb(runtime));
  Value agent_routes = Value::NewMap();
  if (routes != nullptr && routes->is_map()) {
    for (const Member& r : routes->map()) {
      const Value* owner = Get(r.value, "agent");
      if (owner == nullptr || !owner->is_string() || owner->text() != id) continue;
      Value route = Project(r.value, {"account", "conversation", "access"});
      const Value* activation = Get(r.value, "activation");
      if (activation != nullptr && !activation->is_null()) route.Set("activation", *activation);
      agent_routes.Set(r.key, std::move(route));
    }
  }
  intent.Set("routes", std::move(agent_routes));
  Value agent_links = Value::NewMap();
  if (links.is_list()) {
    for (const Value& l : links.list()) {
      const Value* from = Get(l, "from");
      const Value* to = Get(l, "to");
      if (from == nullptr || !from->is_string() || from->text() != id || to == nullptr ||
          !to->is_string()) {
        continue;
      }
      agent_links.Set(to->text(), Project(l, {"capabilities"}));
    }
  }
  intent.Set("links", std::move(agent_links));
  return intent;
}

// Renders one file of a type; a failure names the file and keeps its cause.
class FileRenderer {
 public:
  FileRenderer(const base::Context& ctx, const CompositionTypes& types, SourceFiles& files)
      : ctx_(ctx), types_(types), files_(files) {}
  base::Status operator()(const std::string& path, std::string_view type, const Value& value) {
    auto text = renderSourceType(ctx_, types_, type, value);
    if (!text.ok()) return std::move(text).error().Wrap("render configuration source " + path);
    files_[path] = std::move(text).value();
    return base::Status();
  }

 private:
  const base::Context& ctx_;
  const CompositionTypes& types_;
  SourceFiles& files_;
};

// The stickers switch as its add-on file, then one file per add-on, automation, MCP server
// (without its fixed timeout) and hook (without its fuel).
base::Status RenderEntries(const Value& cfg, FileRenderer& render_file) {
  const Value addons = GetOrNull(cfg, "addons");
  const Value stickers = GetOrNull(cfg, "stickers");
  const Value* stickers_enabled = Get(stickers, "enabled");
  if (stickers_enabled != nullptr && stickers_enabled->is_bool() && stickers_enabled->boolean()) {
    if (addons.is_map() && addons.Has("kelm_stickers")) return ErrSourceComposition;
    Value sticker = Value::NewMap();
    sticker.Set("package", Value::String("kelm"));
    sticker.Set("addon", Value::String("stickers"));
    sticker.Set("audience", Value::String("agent_callers"));
    sticker.Set("settings", Value::NewMap());
    QUORVEL_RETURN_IF_ERROR(
        render_file("addons.d/kelm_stickers.yaml", "AddonInstanceConfig", sticker));
  }
  if (addons.is_map()) {
    for (const Member& m : addons.map()) {
      QUORVEL_RETURN_IF_ERROR(render_file("addons.d/" + m.key + ".yaml", "AddonInstanceConfig", m.value));
    }
  }
  const Value automations = GetOrNull(cfg, "automations");
  if (automations.is_map()) {
    for (const Member& m : automations.map()) {
      QUORVEL_RETURN_IF_ERROR(
          render_file("automations.d/" + m.key + ".yaml", "AutomationConfig", m.value));
    }
  }
  const Value mcp = GetOrNull(cfg, "mcp");
  if (const Value* servers = Get(mcp, "servers"); servers && servers->is_map()) {
    for (const Member& m : servers->map()) {
      Value server = m.value;
      if (server.is_map()) server.Erase("timeout");
      QUORVEL_RETURN_IF_ERROR(render_file("mcp.d/" + m.key + ".yaml", "McpServerIntentV12", server));
    }
  }
  const Value extensions = GetOrNull(cfg, "extensions");
  if (const Value* hooks = Get(extensions, "hooks"); hooks && hooks->is_map()) {
    for (const Member& m : hooks->map()) {
      Value hook = m.value;
      if (hook.is_map()) hook.Erase("fuel");
      QUORVEL_RETURN_IF_ERROR(render_file("hooks.d/" + m.key + ".yaml", "HookIntentV12", hook));
    }
  }
  return base::Status();
}

}  // namespace

base::Result<SourceBundle> NormalizedSourceBundle(const base::Context& ctx,
                                                  std::string_view configuration_json) {
  QUORVEL_ASSIGN_OR_RETURN(auto types, loadCompositionTypes());
  QUORVEL_ASSIGN_OR_RETURN(std::string normalized,
                           DecodeConfigurationType(ctx, configuration_json));
  QUORVEL_ASSIGN_OR_RETURN(Value cfg, configurationRaw(normalized));
  SourceFiles files;
  QUORVEL_ASSIGN_OR_RETURN(files["quorvel.yaml"], RenderMainFile(ctx, *types, cfg));
  QUORVEL_RETURN_IF_ERROR(RenderOwnersAndChannels(ctx, *types, cfg, files));
  FileRenderer render_file(ctx, *types, files);
  QUORVEL_RETURN_IF_ERROR(
      render_file("retention.yaml", "RetentionIntentV12", RetentionIntent(cfg)));
  const Value agents = GetOrNull(cfg, "agents");
  const Value primary_agent = GetOrNull(cfg, "primary_agent_id");
  const Value routing = GetOrNull(cfg, "routing");
  const Value links = GetOrNull(cfg, "agent_links");
  if (agents.is_map()) {
    for (const Member& a : agents.map()) {
      const bool primary =
          agents.map().size() > 1 && primary_agent.is_string() && primary_agent.text() == a.key;
      QUORVEL_RETURN_IF_ERROR(
          render_file("agents.d/" + a.key + ".yaml", "AgentIntentV12",
                      AgentIntent(a.key, a.value, primary, Get(routing, "routes"), links)));
    }
  }
  QUORVEL_RETURN_IF_ERROR(RenderEntries(cfg, render_file));
  return NewSourceBundle(2, files);
}

base::Result<std::string> ConfigurationComponentInputSchema(std::string_view type_name) {
  auto doc = configurationRaw(internal::ConfigurationTypeRegistry());
  const Value* input = doc.ok() ? Get(*doc, "input") : nullptr;
  const Value* defs = input != nullptr ? Get(*input, "$defs") : nullptr;
  if (defs == nullptr || !defs->is_map() || !defs->Has(type_name)) return ErrConfigurationType;
  std::set<std::string> selected;
  bool ok = true;
  std::function<void(const Value&)> walk = [&](const Value& v) {
    if (!ok) return;
    if (v.is_map()) {
      const Value* ref = v.Find("$ref");
      if (ref != nullptr && ref->is_string()) {
        const std::string& r = ref->text();
        if (r.rfind("#/$defs/", 0) != 0 || !defs->Has(r.substr(8))) {
          ok = false;
          return;
        }
        std::string name = r.substr(8);
        if (selected.insert(name).second) walk(*defs->Find(name));
      }
      for (const Member& m : v.map()) {
        if (m.key != "$ref") walk(m.value);
      }
    } else if (v.is_list()) {
      for (const Value& item : v.list()) walk(item);
    }
  };
  Value root = Value::NewMap();
  root.Set("$ref", Value::String("#/$defs/" + std::string(type_name)));
  walk(root);
  if (!ok) return ErrConfigurationType;
  Value out_defs = Value::NewMap();
  for (const std::string& name : selected) out_defs.Set(name, *defs->Find(name));
  root.Set("$defs", std::move(out_defs));
  return marshalConfigurationValue(root);
}

base::Result<std::string> NormalizeConfigurationComponent(const base::Context& ctx,
                                                          std::string_view type_name,
                                                          std::string_view raw_json) {
  QUORVEL_ASSIGN_OR_RETURN(auto types, loadCompositionTypes());
  if (types->types->InputDef(type_name) == nullptr || raw_json.empty() ||
      raw_json.size() > kMaxBundleJSONBytes || !corestore::sourceJSONValid(raw_json)) {
    return ErrConfigurationType;
  }
  QUORVEL_ASSIGN_OR_RETURN(Value raw, configurationRaw(raw_json));
  QUORVEL_ASSIGN_OR_RETURN(Value v, types->typed(ctx, type_name, raw));
  return marshalConfigurationValue(v);
}

}  // namespace quorvel::configuration
