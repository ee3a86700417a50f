#include "control/configuration/compose.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <set>

#include "control/configuration/errors.h"
#include "control/configuration/internal/migration_steps.h"
#include "control/configuration/internal/yaml_scalar.h"
#include "control/configuration/yaml.h"

namespace quorvel::configuration {

namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

const Value* Get(const Value& v, std::string_view key) {
  return v.is_map() ? v.Find(key) : nullptr;
}

Value GetOrNull(const Value& v, std::string_view key) {
  const Value* x = Get(v, key);
  return x != nullptr ? *x : Value::Null();
}

// The map under `key`, made when absent (the harness always holds its sections).
Value& Section(Value& doc, std::string_view key) {
  Value* v = doc.Find(key);
  if (v == nullptr || !v->is_map()) return doc.Set(std::string(key), Value::NewMap());
  return *v;
}

bool IsTrue(const Value* v) { return v != nullptr && v->is_bool() && v->boolean(); }

// A composition refusal that is not about one key; `what` says what is wrong.
base::Error Refused(std::string what) { return base::Error(ErrSourceComposition).Wrap(what); }

// A composition refusal at `key` of the source file `file`; `problem` says what is wrong.
base::Error RefusedAt(std::string_view file, std::vector<std::string> key, std::string problem) {
  return InSourceFile(KeyRefusal(ErrSourceComposition, std::move(key), std::move(problem)), file);
}

// The source file of agent `id`.
std::string AgentFile(std::string_view id) { return "agents.d/" + std::string(id) + ".yaml"; }

// A day count: digits then "d", 1 to 3650 days.
bool DayCount(const Value* v, uint64_t* days) {
  if (v == nullptr || !v->is_string()) return false;
  std::string_view t = v->text();
  if (t.size() < 2 || t.back() != 'd') return false;
  t.remove_suffix(1);
  uint64_t n = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + static_cast<uint64_t>(c - '0');
    if (n > 3650) return false;
  }
  if (n < 1) return false;
  *days = n;
  return true;
}

}  // namespace

bool sourceIdentifier(std::string_view text) {
  if (text.empty() || text.size() > 64) return false;
  auto alnum = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  };
  if (!alnum(text[0])) return false;
  return std::all_of(text.begin(), text.end(),
                     [&](char c) { return alnum(c) || c == '-' || c == '_'; });
}

base::Result<std::string> sourceID(std::string_view path, std::string_view prefix) {
  constexpr std::string_view kSuffix = ".yaml";
  if (path.substr(0, prefix.size()) != prefix || path.size() < prefix.size() + kSuffix.size() ||
      path.substr(path.size() - kSuffix.size()) != kSuffix) {
    return Refused(std::string(path) + " is not a .yaml file of " + std::string(prefix));
  }
  std::string id(path.substr(prefix.size(), path.size() - prefix.size() - kSuffix.size()));
  if (!sourceIdentifier(id)) {
    return Refused(std::string(path) + ": the file name is not a valid identifier");
  }
  return id;
}

std::vector<std::string> composePaths(const SourceFiles& files, std::string_view prefix) {
  std::vector<std::string> out;
  for (auto it = files.lower_bound(std::string(prefix)); it != files.end(); ++it) {
    if (it->first.compare(0, prefix.size(), prefix) != 0) break;
    out.push_back(it->first);
  }
  return out;
}

base::Result<std::string> primarySourceID(const Value& entries) {
  if (!entries.is_map() || entries.map().empty()) return Refused("no entries");
  if (entries.map().size() == 1) return entries.map()[0].key;
  std::string found;
  for (const Member& m : entries.map()) {
    if (!IsTrue(Get(m.value, "primary"))) continue;
    if (!found.empty()) {
      return KeyRefusal(ErrSourceComposition, {m.key, "primary"}, "is true for a second entry");
    }
    found = m.key;
  }
  if (found.empty()) return Refused("no entry is marked primary");
  return found;
}

void mergeSourceOverlay(Value* target, const Value& overlay) {
  for (const Member& m : overlay.map()) {
    Value* existing = target->Find(m.key);
    if (existing != nullptr && existing->is_map() && m.value.is_map()) {
      mergeSourceOverlay(existing, m.value);
    } else {
      target->Set(m.key, m.value);
    }
  }
}

base::Status migrateSourceAgent(Value* agent, uint16_t schema) {
  if (schema < 15 && agent->is_map()) {
    if (Value* routes = agent->Find("routes"); routes != nullptr && routes->is_map()) {
      for (Member& r : routes->map()) {
        if (r.value.is_map()) internal::MigrateRouteActivation(&r.value);
      }
    }
  }
  if (schema < 18) {
    if (!agent->is_map()) return KeyRefusal(ErrSourceComposition, {}, "is not a mapping");
    for (const char* key : {"model_chain", "openrouter"}) {
      if (agent->Has(key)) {
        return KeyRefusal(ErrSourceComposition, {key}, "is not read before schema 18");
      }
    }
    std::optional<std::string> model = internal::LegacyModelName(agent->Find("model"));
    if (!model) {
      return KeyRefusal(ErrSourceComposition, {"model"}, "has a form schema 17 does not read");
    }
    // The effort is taken as written; the agent's type checks it afterwards.
    const Value* e = agent->Find("reasoning_effort");
    internal::SetLegacyModelChain(agent, *model, e != nullptr ? *e : Value::String("medium"));
  }
  if (schema <= 18 && agent->is_map() && !internal::migrationTargets(agent)) {
    return KeyRefusal(ErrSourceComposition, {"model_chain"},
                      "has an entry that is not one \"provider/model\" target");
  }
  return base::Status();
}

namespace {

// Reads every agent file in path order: each identifier is checked (refusing one that
// differs from an earlier one only in letter case) and the text read untyped before
// `take` gets it.
base::Status ReadAgentFiles(
    const base::Context& ctx, const SourceFiles& files,
    const std::function<base::Status(std::string id, const std::string& path, Value raw)>& take) {
  std::set<std::string> lowered;
  for (const std::string& path : composePaths(files, "agents.d/")) {
    QUORVEL_ASSIGN_OR_RETURN(std::string id, sourceID(path, "agents.d/"));
    if (!lowered.insert(Lower(id)).second) {
      return Refused(path + ": the name differs from another agent file only in letter case");
    }
    QUORVEL_ASSIGN_OR_RETURN(Value raw, parseSourceYAML(ctx, files.at(path), path));
    QUORVEL_RETURN_IF_ERROR(take(std::move(id), path, std::move(raw)));
  }
  return base::Status();
}

// The main file as its type reads it; older schemas read it untyped first and drop
// "skill_evolution". A result that is not a mapping reads as empty.
base::Result<Value> ReadMainIntent(const base::Context& ctx, const CompositionTypes& types,
                                   const SourceFiles& files, uint16_t schema) {
  Value intent;
  const std::string& text = files.at("quorvel.yaml");
  if (schema == 20) {
    QUORVEL_ASSIGN_OR_RETURN(intent, types.parse(ctx, "KelmIntentV12", text, "quorvel.yaml", true));
  } else {
    QUORVEL_ASSIGN_OR_RETURN(Value raw, parseSourceYAML(ctx, text, "quorvel.yaml"));
    if (raw.is_map()) raw.Erase("skill_evolution");
    base::Result<Value> typed = types.typed(ctx, "KelmIntentV12", raw);
    if (!typed.ok()) return InSourceFile(typed.error(), "quorvel.yaml");
    intent = std::move(typed).value();
  }
  if (!intent.is_map()) intent = Value::NewMap();
  return intent;
}

struct Owners {
  Value owners;  // by identifier, without "primary"
  std::string primary;
};

base::Result<Owners> ReadOwners(const base::Context& ctx, const CompositionTypes& types,
                                const SourceFiles& files) {
  Owners out;
  QUORVEL_ASSIGN_OR_RETURN(
      out.owners, types.mapping(ctx, "OwnerIntentV12", files.at("owners.yaml"), "owners.yaml"));
  base::Result<std::string> primary = primarySourceID(out.owners);
  if (!primary.ok()) return InSourceFile(primary.error(), "owners.yaml");
  out.primary = std::move(primary).value();
  for (Member& o : out.owners.map()) {
    if (!sourceIdentifier(o.key)) {
      return RefusedAt("owners.yaml", {o.key}, "is not a valid identifier");
    }
    if (o.value.is_map()) o.value.Erase("primary");
  }
  return out;
}

struct Channels {
  Value accounts = Value::NewMap();      // channel, enabled and token variable by account
  Value sender_roles = Value::NewMap();  // only the accounts that have sender roles
};

// The Telegram token variable of an account: QUORVEL_TELEGRAM_<ID>_TOKEN, "-" as "_".
std::string TelegramTokenEnv(std::string_view account) {
  std::string name = "QUORVEL_TELEGRAM_";
  for (char ch : account) {
    name.push_back(ch == '-' ? '_' : (ch >= 'a' && ch <= 'z') ? static_cast<char>(ch - 32) : ch);
  }
  return name + "_TOKEN";
}

base::Result<Channels> ReadChannels(const base::Context& ctx, const CompositionTypes& types,
                                    const SourceFiles& files) {
  QUORVEL_ASSIGN_OR_RETURN(
      Value channels,
      types.mapping(ctx, "ChannelIntentV12", files.at("channels.yaml"), "channels.yaml"));
  Channels out;
  for (const Member& c : channels.map()) {
    if (!sourceIdentifier(c.key)) {
      return RefusedAt("channels.yaml", {c.key}, "is not a valid identifier");
    }
    Value account = Value::NewMap();
    Value channel = GetOrNull(c.value, "channel");
    Value token = Value::Null();
    if (channel.is_string() && channel.text() == "telegram") {
      token = Value::String(TelegramTokenEnv(c.key));
    }
    account.Set("channel", std::move(channel));
    account.Set("enabled", GetOrNull(c.value, "enabled"));
    account.Set("telegram_token_env", std::move(token));
    out.accounts.Set(c.key, std::move(account));
    const Value* roles = Get(c.value, "sender_roles");
    if (roles != nullptr && roles->is_map() && !roles->map().empty()) {
      out.sender_roles.Set(c.key, *roles);
    }
  }
  return out;
}

// Every agent file, migrated from its schema and typed, by identifier.
base::Result<Value> ReadAgents(const base::Context& ctx, const CompositionTypes& types,
                               const SourceFiles& files, uint16_t schema) {
  Value agents = Value::NewMap();
  QUORVEL_RETURN_IF_ERROR(ReadAgentFiles(
      ctx, files, [&](std::string id, const std::string& path, Value raw) -> base::Status {
        if (base::Status migrated = migrateSourceAgent(&raw, schema); !migrated.ok()) {
          return InSourceFile(migrated.error(), path);
        }
        base::Result<Value> agent = types.typed(ctx, "AgentIntentV12", raw);
        if (!agent.ok()) return InSourceFile(agent.error(), path);
        agents.Set(std::move(id), std::move(agent).value());
        return base::Status();
      }));
  return agents;
}

// What the agents add to the document besides themselves.
struct AgentParts {
  std::map<std::string, Value> agents;  // composed, by identifier
  std::map<std::string, Value> routes;  // by route identifier
  Value links = Value::NewList();
};

// Checks an agent's workspace capabilities and widens the document's workspace switches
// and network domains by them.
base::Status WidenWorkspace(const std::string& file, const Value& agent, Value& workspace) {
  const Value* ws = Get(agent, "workspace");
  std::set<std::string> caps;
  if (const Value* c = ws != nullptr ? Get(*ws, "capabilities") : nullptr; c && c->is_list()) {
    for (const Value& x : c->list()) {
      if (x.is_string()) caps.insert(x.text());
    }
  }
  Value domains = Value::NewList();
  if (const Value* d = ws != nullptr ? Get(*ws, "allowed_network_domains") : nullptr;
      d && d->is_list()) {
    domains = *d;
  }
  const bool files_cap = caps.count("files") != 0;
  if ((caps.count("downloads") != 0 && !files_cap) ||
      (caps.count("execution") != 0 && !files_cap)) {
    return RefusedAt(file, {"workspace", "capabilities"},
                     "needs files when it has downloads or execution");
  }
  if (!domains.list().empty() && caps.count("execution") == 0) {
    return RefusedAt(file, {"workspace", "allowed_network_domains"},
                     "needs the execution capability");
  }
  auto widen = [&](std::string_view key, bool on) {
    bool was = IsTrue(workspace.Find(key));
    workspace.Set(std::string(key), Value::Bool(was || on));
  };
  widen("filesystem_enabled", files_cap);
  widen("downloads_enabled", caps.count("downloads") != 0);
  widen("execution_enabled", caps.count("execution") != 0);
  widen("network_execution_enabled", !domains.list().empty());
  Value& network = Section(workspace, "network");
  Value* allowed = network.Find("allowed_domains");
  if (allowed == nullptr || !allowed->is_list()) {
    allowed = &network.Set("allowed_domains", Value::NewList());
  }
  for (const Value& d : domains.list()) allowed->list().push_back(d);
  return base::Status();
}

// The agent's runtime: web search from its web access, and its model chain and OpenRouter
// policy, normalised.
base::Result<Value> AgentRuntime(const base::Context& ctx, const CompositionTypes& types,
                                 const std::string& file, const Value& agent) {
  const Value* web = Get(agent, "web");
  const Value* access_v = web != nullptr ? Get(*web, "access") : nullptr;
  std::string access = access_v != nullptr && access_v->is_string() ? access_v->text() : "";
  Value web_domains = Value::NewList();
  if (const Value* d = web != nullptr ? Get(*web, "domains") : nullptr; d && d->is_list()) {
    web_domains = *d;
  }
  if ((access == "restricted") != !web_domains.list().empty()) {
    return RefusedAt(file, {"web", "domains"}, "must be given exactly when access is restricted");
  }
  std::string mode = access == "disabled" ? "disabled" : "live";

  Value runtime = Value::NewMap();
  runtime.Set("model_chain", Value::NewList());
  runtime.Set("dedicated_reasoning_worker", Value::Bool(false));
  Value codex = Value::NewMap();
  codex.Set("web_search", Value::String(mode));
  codex.Set("web_search_allowed_domains", web_domains);
  runtime.Set("codex", std::move(codex));
  Value search = Value::NewMap();
  search.Set("allowed_domains", web_domains);
  runtime.Set("search", std::move(search));
  if (const Value* mc = Get(agent, "model_chain")) runtime.Set("model_chain", *mc);
  if (const Value* orp = Get(agent, "openrouter")) runtime.Set("openrouter", *orp);
  base::Result<Value> normalized = types.typed(ctx, "AgentRuntimeConfig", runtime);
  if (!normalized.ok()) return InSourceFile(normalized.error(), file);
  if (!normalized->is_map()) return RefusedAt(file, {}, "makes a runtime that is not a mapping");
  return normalized;
}

// The agent's routes (identifiers unique across all agents) and links.
base::Status CollectRoutesAndLinks(const std::string& id, const std::string& file,
                                   const Value& agent, AgentParts* parts) {
  if (const Value* rs = Get(agent, "routes"); rs != nullptr && rs->is_map()) {
    for (const Member& r : rs->map()) {
      if (!sourceIdentifier(r.key)) {
        return RefusedAt(file, {"routes", r.key}, "is not a valid identifier");
      }
      if (parts->routes.count(r.key) != 0) {
        return RefusedAt(file, {"routes", r.key}, "is a route identifier another agent uses");
      }
      Value route = Value::NewMap();
      route.Set("account", GetOrNull(r.value, "account"));
      route.Set("conversation", GetOrNull(r.value, "conversation"));
      route.Set("agent", Value::String(id));
      route.Set("activation", GetOrNull(r.value, "activation"));
      route.Set("access", GetOrNull(r.value, "access"));
      parts->routes.emplace(r.key, std::move(route));
    }
  }
  if (const Value* ls = Get(agent, "links"); ls != nullptr && ls->is_map()) {
    for (const Member& l : ls->map()) {
      if (!sourceIdentifier(l.key)) {
        return RefusedAt(file, {"links", l.key}, "is not a valid identifier");
      }
      Value link = Value::NewMap();
      link.Set("from", Value::String(id));
      link.Set("to", Value::String(l.key));
      link.Set("capabilities", GetOrNull(l.value, "capabilities"));
      link.Set("timeout_seconds", Value::Number("90"));
      parts->links.list().push_back(std::move(link));
    }
  }
  return base::Status();
}

// The agent's non-blank turn rules, trimmed, within the registry's limits.
base::Result<Value> TurnRules(const std::string& file, const Value& agent,
                              const CompositionContract& contract) {
  Value rules = Value::NewList();
  uint64_t total = 0;
  if (const Value* tr = Get(agent, "turn_rules"); tr != nullptr && tr->is_list()) {
    for (size_t i = 0; i < tr->list().size(); ++i) {
      const Value& item = tr->list()[i];
      std::string_view rule = item.is_string() ? internal::TrimSpace(item.text()) : "";
      if (rule.empty()) continue;
      total += rule.size();
      if (rule.size() > contract.max_turn_rule_bytes) {
        return RefusedAt(
            file, {"turn_rules", "[" + std::to_string(i) + "]"},
            "is longer than " + std::to_string(contract.max_turn_rule_bytes) + " bytes");
      }
      if (total > contract.max_turn_rules_bytes) {
        return RefusedAt(
            file, {"turn_rules"},
            "are longer than " + std::to_string(contract.max_turn_rules_bytes) + " bytes together");
      }
      rules.list().push_back(Value::String(std::string(rule)));
    }
  }
  if (rules.list().size() > contract.max_turn_rules) {
    return RefusedAt(file, {"turn_rules"},
                     "are more than " + std::to_string(contract.max_turn_rules) + " rules");
  }
  return rules;
}

// Composes every agent in identifier order, widening the document's workspace.
base::Result<AgentParts> ComposeAgents(const base::Context& ctx, const CompositionTypes& types,
                                       const Value& agents, Value& workspace) {
  AgentParts parts;
  for (const Member& a : agents.map()) {
    const Value& agent = a.value;
    const std::string file = AgentFile(a.key);
    QUORVEL_RETURN_IF_ERROR(WidenWorkspace(file, agent, workspace));
    QUORVEL_ASSIGN_OR_RETURN(Value runtime, AgentRuntime(ctx, types, file, agent));
    QUORVEL_RETURN_IF_ERROR(CollectRoutesAndLinks(a.key, file, agent, &parts));
    QUORVEL_ASSIGN_OR_RETURN(Value rules, TurnRules(file, agent, types.contract));
    Value composed = Value::NewMap();
    composed.Set("display_name", GetOrNull(agent, "display_name"));
    composed.Set("instructions", GetOrNull(agent, "instructions"));
    composed.Set("runtime", std::move(runtime));
    composed.Set("features", GetOrNull(agent, "features"));
    composed.Set("workspace", GetOrNull(agent, "workspace"));
    composed.Set("interaction", GetOrNull(agent, "interaction"));
    composed.Set("addons", GetOrNull(agent, "addons"));
    if (!rules.list().empty()) composed.Set("turn_rules", std::move(rules));
    parts.agents.emplace(a.key, std::move(composed));
  }
  return parts;
}

struct Entries {
  Value addons = Value::NewMap();
  Value automations = Value::NewMap();
  Value servers = Value::NewMap();
  Value hooks = Value::NewMap();
};

// The add-ons, automations, MCP servers and hooks, each file read with its type; servers
// get their fixed timeout and hooks their fuel.
base::Result<Entries> ReadEntries(const base::Context& ctx, const CompositionTypes& types,
                                  const SourceFiles& files) {
  Entries out;
  const struct {
    const char* dir;
    const char* type;
    Value* into;
  } kDirs[] = {{"addons.d/", "AddonInstanceConfig", &out.addons},
               {"automations.d/", "AutomationConfig", &out.automations},
               {"mcp.d/", "McpServerIntentV12", &out.servers},
               {"hooks.d/", "HookIntentV12", &out.hooks}};
  for (const auto& d : kDirs) {
    for (const std::string& path : composePaths(files, d.dir)) {
      QUORVEL_ASSIGN_OR_RETURN(std::string id, sourceID(path, d.dir));
      QUORVEL_ASSIGN_OR_RETURN(Value v, types.parse(ctx, d.type, files.at(path), path, true));
      if (d.into == &out.servers && v.is_map()) v.Set("timeout", Value::String("1m"));
      if (d.into == &out.hooks && v.is_map()) v.Set("fuel", Value::Number("10000000"));
      d.into->Set(std::move(id), std::move(v));
    }
  }
  return out;
}

// The document's ten retention values from the five day counts of the retention file.
base::Result<Value> ComposeRetention(const base::Context& ctx, const CompositionTypes& types,
                                     const SourceFiles& files) {
  QUORVEL_ASSIGN_OR_RETURN(
      Value kept,
      types.parse(ctx, "RetentionIntentV12", files.at("retention.yaml"), "retention.yaml", true));
  uint64_t operational = 0, audit = 0, payloads = 0, sources = 0, derived = 0;
  const Value* social = Get(kept, "social_media");
  const struct {
    const Value* holder;
    const char* section;
    const char* key;
    uint64_t* days;
  } kCounts[] = {{&kept, nullptr, "operational_history", &operational},
                 {&kept, nullptr, "audit", &audit},
                 {&kept, nullptr, "effect_payloads", &payloads},
                 {social, "social_media", "sources", &sources},
                 {social, "social_media", "derived", &derived}};
  for (const auto& c : kCounts) {
    if (c.holder == nullptr || !DayCount(Get(*c.holder, c.key), c.days)) {
      std::vector<std::string> key;
      if (c.section != nullptr) key.push_back(c.section);
      key.push_back(c.key);
      return RefusedAt("retention.yaml", std::move(key), "is not a day count from 1d to 3650d");
    }
  }
  auto days = [](uint64_t n) { return Value::String(std::to_string(n) + "d"); };
  Value retention = Value::NewMap();
  for (const char* k : {"runtime_events", "terminal_jobs", "operations", "provider_updates"}) {
    retention.Set(k, days(operational));
  }
  retention.Set("audit", days(audit));
  retention.Set("effect_payloads", days(payloads));
  retention.Set("effect_tombstones", days(std::max<uint64_t>(payloads, 90)));
  retention.Set("terminal_jobs_per_agent", Value::Number("10000"));
  retention.Set("social_originals", days(sources));
  retention.Set("social_transcript_artifacts", days(derived));
  return retention;
}

// The stickers add-on instance becomes the document's stickers switch: it leaves the
// add-ons and every agent's add-on list. Returns whether it was found.
bool TakeStickers(Value& addons, Value& composed_agents) {
  bool stickers = false;
  if (const Value* s = addons.Find("kelm_stickers"); s != nullptr && s->is_map()) {
    const Value* package = s->Find("package");
    const Value* addon = s->Find("addon");
    stickers = package != nullptr && package->is_string() && package->text() == "kelm" &&
               addon != nullptr && addon->is_string() && addon->text() == "stickers";
  }
  if (!stickers) return false;
  addons.Erase("kelm_stickers");
  for (Member& a : composed_agents.map()) {
    Value* list = a.value.Find("addons");
    if (list == nullptr || !list->is_list()) continue;
    auto& items = list->list();
    items.erase(
        std::remove_if(items.begin(), items.end(),
                       [](const Value& x) { return x.is_string() && x.text() == "kelm_stickers"; }),
        items.end());
  }
  return true;
}

// The primary agent's interaction sets the home's conversation defaults.
void ApplyInteractionDefaults(const Value& primary_agent, Value& doc) {
  const Value* interaction = Get(primary_agent, "interaction");
  if (interaction == nullptr) return;
  Value& conversation = Section(doc, "conversation");
  if (const Value* b = Get(*interaction, "busy_input")) {
    Section(conversation, "busy_input").Set("default_disposition", *b);
  }
  if (const Value* r = Get(*interaction, "acknowledgement_reaction")) {
    Section(conversation, "feedback").Set("group_acknowledgement_reaction", *r);
  }
  if (const Value* bg = Get(*interaction, "background_result")) {
    Section(Section(doc, "notifications"), "background").Set("success_mode", *bg);
  }
}

}  // namespace

base::Result<Value> composeCanonicalSource(const base::Context& ctx, const SourceFiles& files,
                                           uint16_t schema, std::string_view listen) {
  if (schema < 12 || schema > 20) {
    return RefusedAt("quorvel.yaml", {"schema_version"}, "is not a schema from 12 to 20");
  }
  if (!composePaths(files, "config.d/").empty()) {
    return Refused("config.d files are not read in this layout");
  }
  for (const char* root : {"quorvel.yaml", "owners.yaml", "channels.yaml", "retention.yaml"}) {
    if (files.count(root) == 0) return Refused(std::string(root) + " is missing");
  }
  QUORVEL_ASSIGN_OR_RETURN(auto types, loadCompositionTypes());
  QUORVEL_ASSIGN_OR_RETURN(Value intent, ReadMainIntent(ctx, *types, files, schema));
  QUORVEL_ASSIGN_OR_RETURN(Owners owners, ReadOwners(ctx, *types, files));
  QUORVEL_ASSIGN_OR_RETURN(Channels channels, ReadChannels(ctx, *types, files));
  QUORVEL_ASSIGN_OR_RETURN(Value agents, ReadAgents(ctx, *types, files, schema));
  base::Result<std::string> primary_agent = primarySourceID(agents);
  if (!primary_agent.ok()) {
    const ConfigurationKey* second = primary_agent.error().As<ConfigurationKey>();
    if (second == nullptr) return primary_agent.error().Wrap("agents.d");
    const std::vector<std::string> key = {"primary"};
    return InSourceFile(primary_agent.error(), AgentFile(second->path[0]), &key);
  }

  Value doc = types->contract.harness;
  QUORVEL_ASSIGN_OR_RETURN(AgentParts parts,
                           ComposeAgents(ctx, *types, agents, Section(doc, "workspace")));
  // std::map orders keys bytewise, so the members append in canonical order.
  Value composed_agents = Value::NewMap();
  for (auto& [id, agent] : parts.agents) composed_agents.Set(id, std::move(agent));
  Value routes = Value::NewMap();
  for (auto& [id, route] : parts.routes) routes.Set(id, std::move(route));
  QUORVEL_ASSIGN_OR_RETURN(Entries entries, ReadEntries(ctx, *types, files));
  QUORVEL_ASSIGN_OR_RETURN(Value retention, ComposeRetention(ctx, *types, files));
  const bool stickers = TakeStickers(entries.addons, composed_agents);
  Section(doc, "stickers").Set("enabled", Value::Bool(stickers));

  // The main file's sections, then what the other files make.
  Value& supervision = Section(doc, "supervision");
  if (const Value* s = Get(intent, "supervision"); s != nullptr && s->is_map()) {
    for (const Member& m : s->map()) supervision.Set(m.key, m.value);
  }
  doc.Set("schema_version", Value::Number(std::to_string(schema)));
  doc.Set("reasoning", GetOrNull(intent, "reasoning"));
  doc.Set("primary_owner_id", Value::String(owners.primary));
  doc.Set("owners", std::move(owners.owners));
  doc.Set("primary_agent_id", Value::String(*primary_agent));
  const Value* own_listen = Get(intent, "listen");
  doc.Set("listen", own_listen != nullptr ? *own_listen : Value::String(std::string(listen)));
  doc.Set("accounts", std::move(channels.accounts));
  doc.Set("agents", std::move(composed_agents));
  Value routing = Value::NewMap();
  routing.Set("routes", std::move(routes));
  routing.Set("sender_roles", std::move(channels.sender_roles));
  doc.Set("routing", std::move(routing));
  doc.Set("addons", std::move(entries.addons));
  doc.Set("sentinel", GetOrNull(intent, "sentinel"));
  doc.Set("agent_links", std::move(parts.links));
  doc.Set("containers", GetOrNull(intent, "containers"));
  doc.Set("speech", GetOrNull(intent, "speech"));
  Value mcp = Value::NewMap();
  mcp.Set("servers", std::move(entries.servers));
  doc.Set("mcp", std::move(mcp));
  Value extensions = Value::NewMap();
  extensions.Set("hooks", std::move(entries.hooks));
  doc.Set("extensions", std::move(extensions));
  doc.Set("automations", std::move(entries.automations));
  doc.Set("retention", std::move(retention));
  ApplyInteractionDefaults(*agents.Find(*primary_agent), doc);
  return doc;
}

base::Result<Value> composeLegacySource(const base::Context& ctx, const SourceFiles& files) {
  for (const auto& [path, text] : files) {
    if (path != "quorvel.yaml" && path.rfind("config.d/", 0) != 0 &&
        path.rfind("agents.d/", 0) != 0) {
      return Refused(path + " is not read in this layout");
    }
  }
  QUORVEL_ASSIGN_OR_RETURN(Value doc, parseSourceYAML(ctx, files.at("quorvel.yaml"), "quorvel.yaml"));
  if (!doc.is_map()) return RefusedAt("quorvel.yaml", {}, "is not a mapping");
  if (doc.Has("agents")) return RefusedAt("quorvel.yaml", {"agents"}, "belongs in agents.d files");
  for (const std::string& path : composePaths(files, "config.d/")) {
    QUORVEL_ASSIGN_OR_RETURN(Value overlay, parseSourceYAML(ctx, files.at(path), path));
    if (!overlay.is_map()) return RefusedAt(path, {}, "is not a mapping");
    for (const char* key : {"agents", "schema_version"}) {
      if (overlay.Has(key)) return RefusedAt(path, {key}, "cannot be set by an overlay");
    }
    mergeSourceOverlay(&doc, overlay);
  }
  Value agents = Value::NewMap();
  QUORVEL_RETURN_IF_ERROR(ReadAgentFiles(
      ctx, files, [&](std::string id, const std::string& path, Value agent) -> base::Status {
        if (!agent.is_map()) return RefusedAt(path, {}, "is not a mapping");
        agents.Set(std::move(id), std::move(agent));
        return base::Status();
      }));
  if (agents.map().empty()) return Refused("agents.d has no agent files");
  doc.Set("agents", std::move(agents));
  return doc;
}

namespace {

// The source file and key of the document key `path`, or nullopt when no one file holds it.
std::optional<std::pair<std::string, std::vector<std::string>>> SourceKey(
    const std::vector<std::string>& path, const Value& doc) {
  using Key = std::vector<std::string>;
  if (path.empty()) return std::nullopt;
  const std::string& top = path[0];
  auto rest = [&](size_t from) {
    return Key(path.begin() + std::min(from, path.size()), path.end());
  };
  auto text = [](const Value* v) { return v != nullptr && v->is_string() ? v->text() : ""; };
  if (top == "owners" && path.size() > 1) return std::make_pair("owners.yaml", rest(1));
  if (top == "accounts" && path.size() > 1) return std::make_pair("channels.yaml", rest(1));
  for (const char* key :
       {"listen", "reasoning", "sentinel", "speech", "containers", "schema_version"}) {
    if (top == key) return std::make_pair("quorvel.yaml", path);
  }
  if (top == "supervision" && path.size() > 1 &&
      (path[1] == "reasoning_workers" || path[1] == "concurrent_turns_per_worker" ||
       path[1] == "concurrent_image_generations")) {
    return std::make_pair("quorvel.yaml", path);
  }
  const struct {
    const char* section;
    const char* dir;
    size_t depth;  // keys before the identifier
  } kEntries[] = {{"agents", "agents.d/", 1},
                  {"addons", "addons.d/", 1},
                  {"automations", "automations.d/", 1},
                  {"mcp", "mcp.d/", 2},
                  {"extensions", "hooks.d/", 2}};
  for (const auto& e : kEntries) {
    if (top != e.section || path.size() <= e.depth) continue;
    if (e.depth == 2 && path[1] != (top == "mcp" ? "servers" : "hooks")) return std::nullopt;
    Key key = rest(e.depth + 1);
    if (top == "agents" && !key.empty() && key[0] == "runtime") {
      // The runtime is composed from the agent's model chain, OpenRouter policy and web
      // access.
      if (key.size() > 1 && (key[1] == "model_chain" || key[1] == "openrouter")) {
        key.erase(key.begin());
      } else if (key.size() > 2 && key[1] == "codex" && key[2] == "web_search_allowed_domains") {
        key = {"web", "domains"};
      }
    }
    return std::make_pair(std::string(e.dir) + path[e.depth] + ".yaml", key);
  }
  const Value* routing = Get(doc, "routing");
  if (top == "routing" && path.size() > 2 && path[1] == "sender_roles") {
    Key key = {path[2], "sender_roles"};
    key.insert(key.end(), path.begin() + 3, path.end());
    return std::make_pair("channels.yaml", key);
  }
  if (top == "routing" && path.size() > 2 && path[1] == "routes" && routing != nullptr) {
    const Value* routes = Get(*routing, "routes");
    const Value* route = routes != nullptr ? Get(*routes, path[2]) : nullptr;
    std::string agent = route != nullptr ? text(Get(*route, "agent")) : "";
    if (agent.empty()) return std::nullopt;
    Key key = {"routes"};
    key.insert(key.end(), path.begin() + 2, path.end());
    return std::make_pair(AgentFile(agent), key);
  }
  if (top == "agent_links" && path.size() > 1) {
    const Value* links = Get(doc, "agent_links");
    const std::string& index = path[1];
    size_t i = index.size() > 2 ? std::strtoul(index.c_str() + 1, nullptr, 10) : SIZE_MAX;
    if (links == nullptr || !links->is_list() || i >= links->list().size()) return std::nullopt;
    const Value& link = links->list()[i];
    std::string from = text(Get(link, "from"));
    std::string to = text(Get(link, "to"));
    if (from.empty() || to.empty()) return std::nullopt;
    Key key = {"links", to};
    if (path.size() > 2 && path[2] == "capabilities") key.push_back("capabilities");
    return std::make_pair(AgentFile(from), key);
  }
  if (top == "retention" && path.size() == 2) {
    static const std::map<std::string, Key> kAuthored = {
        {"runtime_events", {"operational_history"}},
        {"terminal_jobs", {"operational_history"}},
        {"operations", {"operational_history"}},
        {"provider_updates", {"operational_history"}},
        {"audit", {"audit"}},
        {"effect_payloads", {"effect_payloads"}},
        {"effect_tombstones", {"effect_payloads"}},
        {"social_originals", {"social_media", "sources"}},
        {"social_transcript_artifacts", {"social_media", "derived"}}};
    auto it = kAuthored.find(path[1]);
    if (it == kAuthored.end()) return std::nullopt;
    return std::make_pair("retention.yaml", it->second);
  }
  return std::nullopt;
}

}  // namespace

base::Error LocateComposedKey(const base::Error& err, const Value& doc) {
  const ConfigurationKey* key = err.As<ConfigurationKey>();
  if (key == nullptr || !key->file.empty()) return err;
  auto source = SourceKey(key->path, doc);
  if (!source) return err;
  return InSourceFile(err, source->first, &source->second);
}

base::Result<std::string> ComposeSourceFiles(const base::Context& ctx, const SourceBundle& bundle,
                                             std::string_view listen) {
  QUORVEL_RETURN_IF_ERROR(ctx.Err());
  const SourceFiles files = bundle.Files;
  auto digest = sourceDigest(files);
  if (!digest.ok() || *digest != bundle.SHA256) {
    return Refused("the source files do not match their digest");
  }
  if (bundle.SchemaVersion != 1 && bundle.SchemaVersion != 2) {
    return Refused("the source layout version is neither 1 nor 2");
  }
  auto main = files.find("quorvel.yaml");
  if (main == files.end()) return Refused("quorvel.yaml is missing");
  QUORVEL_ASSIGN_OR_RETURN(uint16_t schema, SourceSchemaText(ctx, main->second));
  const bool canonical = CanonicalLayout(schema, files);
  if (canonical != (bundle.SchemaVersion == 2)) {
    return Refused("the source files do not have the layout their version names");
  }
  base::Result<Value> doc = canonical ? composeCanonicalSource(ctx, files, schema, listen)
                                      : composeLegacySource(ctx, files);
  if (!doc.ok()) return std::move(doc).error();
  QUORVEL_RETURN_IF_ERROR(ctx.Err());
  return sourceValue(*doc);
}

}  // namespace quorvel::configuration
