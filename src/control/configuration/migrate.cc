#include "control/configuration/migrate.h"

#include <algorithm>
#include <limits>
#include <map>

#include "control/configuration/errors.h"
#include "control/configuration/internal/migration_steps.h"
#include "control/configuration/internal/yaml_scalar.h"
#include "storage/corestore/stored_json.h"

namespace quorvel::configuration {

std::optional<uint64_t> migrationUint(const Value& v) {
  if (!v.is_number()) return std::nullopt;
  return ParseUint64(v.text());
}

Value* migrationObject(Value* object, std::string_view key) {
  if (object == nullptr || !object->is_map()) return nullptr;
  Value* v = object->Find(key);
  if (v == nullptr) return &object->Set(std::string(key), Value::NewMap());
  return v->is_map() ? v : nullptr;
}

std::string migrationDuration(uint64_t seconds) {
  if (seconds != 0) {
    for (auto [unit, letter] : {std::pair<uint64_t, char>{86400, 'd'}, {3600, 'h'}, {60, 'm'}}) {
      if (seconds % unit == 0) return std::to_string(seconds / unit) + letter;
    }
  }
  return std::to_string(seconds) + "s";
}

std::string migrationBytes(uint64_t bytes) {
  if (bytes != 0) {
    for (auto [unit, name] : {std::pair<uint64_t, const char*>{1073741824, "GiB"},
                              {1048576, "MiB"},
                              {1024, "KiB"}}) {
      if (bytes % unit == 0) return std::to_string(bytes / unit) + name;
    }
  }
  return std::to_string(bytes) + "B";
}

void migrationUnits(Value* object, std::string_view old_key, std::string_view new_key,
                    char kind) {
  if (object == nullptr || !object->is_map()) return;
  Value* old = object->Find(old_key);
  if (old == nullptr) return;
  Value v = std::move(*old);
  object->Erase(old_key);
  if (std::optional<uint64_t> n = migrationUint(v)) {
    switch (kind) {
      case 'h':
        v = Value::String(*n != 0 && *n % 24 == 0 ? std::to_string(*n / 24) + "d"
                                                 : std::to_string(*n) + "h");
        break;
      case 'm': {
        uint64_t s = *n > std::numeric_limits<uint64_t>::max() / 60
                         ? std::numeric_limits<uint64_t>::max()
                         : *n * 60;
        v = Value::String(migrationDuration(s));
        break;
      }
      case 's':
        v = Value::String(migrationDuration(*n));
        break;
      case 'B':
        v = Value::String(migrationBytes(*n));
        break;
      case 'd':
        v = Value::String(std::to_string(*n) + "d");
        break;
      default:
        break;
    }
  }
  object->Set(std::string(new_key), std::move(v));
}

std::optional<std::string> migrationWhatsApp(std::string_view sender) {
  std::string_view s = internal::TrimSpace(sender);
  auto ends = [&](std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
  };
  if (ends("@lid")) return std::nullopt;
  if (ends("@s.whatsapp.net")) {
    s.remove_suffix(15);
  } else if (ends("@c.us")) {
    s.remove_suffix(5);
  }
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.size() < 7 || s.size() > 15) return std::nullopt;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  return "+" + std::string(s);
}

Value migrationStrings(const std::set<std::string>& texts) {
  Value out = Value::NewList();
  for (const std::string& t : texts) out.list().push_back(Value::String(t));
  return out;
}

std::vector<std::string> composeKeysMap(const std::set<std::string>& texts) {
  return std::vector<std::string>(texts.begin(), texts.end());
}

namespace {

bool IsText(const Value* v, std::string_view t) {
  return v != nullptr && v->is_string() && v->text() == t;
}

bool ListHasText(const Value& list, std::string_view t) {
  return std::any_of(list.list().begin(), list.list().end(),
                     [&](const Value& x) { return IsText(&x, t); });
}

// The always-applied cleanup; true when it removed something.
bool Cleanup(Value& root) {
  bool changed = false;
  if (Value* accounts = root.Find("accounts"); accounts != nullptr && accounts->is_map()) {
    for (Member& a : accounts->map()) {
      if (a.value.is_map() && a.value.Erase("mention_ids")) changed = true;
    }
  }
  std::set<std::string> image_agents;
  if (Value* agents = root.Find("agents"); agents != nullptr && agents->is_map()) {
    for (Member& a : agents->map()) {
      if (!a.value.is_map()) continue;
      Value* codex = a.value.Find("codex");
      if (codex == nullptr || !codex->is_map()) continue;
      Value* image = codex->Find("image_generation");
      if (image == nullptr) continue;
      bool enabled = image->is_bool() && image->boolean();
      codex->Erase("image_generation");
      changed = true;
      if (!enabled) continue;
      image_agents.insert(a.key);
      Value* tools = a.value.Find("tools");
      if (tools == nullptr) tools = &a.value.Set("tools", Value::NewList());
      if (tools->is_list() && !ListHasText(*tools, "Media.image.generate")) {
        tools->list().push_back(Value::String("Media.image.generate"));
      }
    }
  }
  if (Value* bindings = root.Find("bindings"); bindings != nullptr && bindings->is_list()) {
    for (Value& b : bindings->list()) {
      if (!b.is_map()) continue;
      const Value* agent = b.Find("agent_id");
      if (agent == nullptr || !agent->is_string() || image_agents.count(agent->text()) == 0) {
        continue;
      }
      Value* allow = b.Find("tool_allow");
      if (allow != nullptr && allow->is_list() && !allow->list().empty() &&
          !ListHasText(*allow, "Media.image.generate")) {
        allow->list().push_back(Value::String("Media.image.generate"));
      }
    }
  }
  return changed;
}

void Step2(Value& root) {
  Value profiles = Value::NewMap();
  if (Value* agents = root.Find("agents"); agents != nullptr && agents->is_map()) {
    for (Member& a : agents->map()) {
      if (!a.value.is_map()) continue;
      Value profile = Value::NewMap();
      for (const char* k : {"model", "reasoning_effort", "tools", "skills", "search", "codex",
                            "vaults", "roots"}) {
        if (Value* v = a.value.Find(k)) {
          profile.Set(k, std::move(*v));
          a.value.Erase(k);
        }
      }
      a.value.Set("profile", Value::String(a.key));
      profiles.Set(a.key, std::move(profile));
    }
  }
  root.Set("profiles", std::move(profiles));
}

void Step3(Value& root) {
  if (!root.Has("primary_agent_id")) {
    std::string primary = "main";
    const Value* agents = root.Find("agents");
    if (agents != nullptr && agents->is_map() && !agents->map().empty() && !agents->Has("main")) {
      primary = agents->map()[0].key;
    }
    root.Set("primary_agent_id", Value::String(primary));
  }
  root.Erase("routing");
  if (Value* m = root.Find("management"); m != nullptr && m->is_map()) m->Erase("delegable_tools");
  if (Value* links = root.Find("agent_links"); links != nullptr && links->is_list()) {
    for (Value& l : links->list()) {
      if (l.is_map()) l.Erase("vaults");
    }
  }
  if (Value* profiles = root.Find("profiles"); profiles != nullptr && profiles->is_map()) {
    for (Member& p : profiles->map()) {
      if (!p.value.is_map()) continue;
      for (const char* k : {"tools", "skills", "search", "vaults", "roots"}) p.value.Erase(k);
    }
  }
  if (Value* bindings = root.Find("bindings"); bindings != nullptr && bindings->is_list()) {
    for (Value& b : bindings->list()) {
      if (!b.is_map()) continue;
      for (const char* k : {"sender_deny", "tool_allow", "tool_deny"}) b.Erase(k);
      const Value* a = b.Find("activation");
      std::string mode = "commands";
      if (a != nullptr && a->is_string()) {
        const std::string& t = a->text();
        if (t == "wake" || t == "reply" || t == "mention" || t == "addressed") mode = "addressed";
        if (t == "always") mode = "always";
      }
      b.Set("activation", Value::String(mode));
    }
  }
  if (!root.Has("addons")) root.Set("addons", Value::NewMap());
}

void Step4(Value& root) {
  if (Value* links = root.Find("agent_links"); links != nullptr && links->is_list()) {
    for (Value& l : links->list()) {
      if (l.is_map() && !l.Has("capabilities")) {
        l.Set("capabilities", Value::NewList({Value::String("ask")}));
      }
    }
  }
}

bool Plausible(const std::string& channel, std::string_view name) {
  if (channel == "telegram") {
    return std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; });
  }
  return name.find('@') != std::string_view::npos || (!name.empty() && name[0] == '+');
}

void Step5(Value& root) {
  std::string default_owner = "owner";
  if (const Value* o = root.Find("owner_id"); o != nullptr && o->is_string()) {
    default_owner = o->text();
  }
  root.Erase("owner_id");
  std::map<std::string, std::string> channels;
  std::map<std::string, std::set<std::string>> identities;
  if (Value* accounts = root.Find("accounts"); accounts != nullptr && accounts->is_map()) {
    for (Member& a : accounts->map()) {
      std::string channel = "whatsapp";
      std::string owner = default_owner;
      if (a.value.is_map()) {
        if (const Value* c = a.value.Find("channel"); c != nullptr && c->is_string()) {
          channel = c->text();
        }
        if (const Value* o = a.value.Find("owner_id"); o != nullptr && o->is_string()) {
          owner = o->text();
        }
        a.value.Erase("owner_id");
      }
      channels[a.key] = channel;
      auto& set = identities[a.key];
      if (!internal::TrimSpace(owner).empty()) set.insert(owner);
    }
  }
  if (Value* roles = root.Find("sender_roles"); roles != nullptr && roles->is_map()) {
    std::vector<std::string> owners;
    for (const Member& m : roles->map()) {
      if (IsText(&m.value, "owner")) owners.push_back(m.key);
    }
    for (const std::string& name : owners) {
      roles->Erase(name);
      size_t colon = name.find(':');
      if (colon != std::string::npos) {
        auto it = identities.find(name.substr(0, colon));
        if (it != identities.end()) it->second.insert(name.substr(colon + 1));
        continue;
      }
      for (auto& [account, set] : identities) {
        if (Plausible(channels[account], name)) set.insert(name);
      }
    }
  }
  Value ids = Value::NewMap();
  for (const auto& [account, set] : identities) {
    if (!set.empty()) ids.Set(account, migrationStrings(set));
  }
  Value owner = Value::NewMap();
  owner.Set("display_name", Value::String("Owner"));
  owner.Set("identities", std::move(ids));
  Value owners = Value::NewMap();
  owners.Set("owner", std::move(owner));
  root.Set("primary_owner_id", Value::String("owner"));
  root.Set("owners", std::move(owners));
}

void Step6(Value& root) {
  root.Erase("wacli");
  if (Value* accounts = root.Find("accounts"); accounts != nullptr && accounts->is_map()) {
    for (Member& a : accounts->map()) {
      if (!a.value.is_map()) continue;
      a.value.Erase("wacli_store");
      a.value.Erase("wacli_binary");
    }
  }
}

void Step7(Value& root) {
  const Value* t = root.Find("transcription");
  bool disabled = false;
  if (t != nullptr && t->is_map()) {
    const Value* e = t->Find("enabled");
    disabled = e != nullptr && e->is_bool() && !e->boolean();
  }
  root.Set("transcription", Value::String(disabled ? "disabled" : "whisper"));
}

void Step10(Value& root, const MigrationContract& contract) {
  for (const Member& m : contract.V10.map()) {
    if (m.key != "agent_search" && !root.Has(m.key)) root.Set(m.key, m.value);
  }
  const Value* search = contract.V10.Find("agent_search");
  if (Value* agents = root.Find("agents"); agents != nullptr && agents->is_map()) {
    for (Member& a : agents->map()) {
      if (!a.value.is_map()) continue;
      Value* runtime = migrationObject(&a.value, "runtime");
      if (runtime != nullptr && !runtime->Has("search") && search != nullptr) {
        runtime->Set("search", *search);
      }
    }
  }
}

void Step15(Value& root) {
  Value* routing = root.Find("routing");
  Value* routes = routing != nullptr && routing->is_map() ? routing->Find("routes") : nullptr;
  if (routes == nullptr || !routes->is_map()) return;
  for (Member& r : routes->map()) {
    if (!r.value.is_map()) continue;
    const Value* a = r.value.Find("activation");
    if (a != nullptr && a->is_map()) continue;
    internal::MigrateRouteActivation(&r.value);
  }
}

void Step16(Value& root) {
  Value* index = root.Find("semantic_index");
  if (index == nullptr || !index->is_map()) return;
  for (auto [from, to] : {std::pair<const char*, const char*>{"maximum_lag_changes",
                                                               "maximum_pending_items"},
                          {"maximum_lag", "maximum_pending_age"}}) {
    Value* old = index->Find(from);
    if (old == nullptr) continue;
    Value v = std::move(*old);
    index->Erase(from);
    if (!index->Has(to)) index->Set(to, std::move(v));
  }
}

void Step17(Value& root, const MigrationContract& contract) {
  Value* supervision = migrationObject(&root, "supervision");
  if (supervision == nullptr) return;
  for (const char* k :
       {"reasoning_workers", "concurrent_turns_per_worker", "concurrent_image_generations"}) {
    const Value* d = contract.Supervision.Find(k);
    if (!supervision->Has(k) && d != nullptr) supervision->Set(k, *d);
  }
}

// Returns false when the chain gives up.
bool Step18(Value& root) {
  Value* agents = root.Find("agents");
  if (agents == nullptr || !agents->is_map()) return true;
  for (Member& a : agents->map()) {
    if (!a.value.is_map()) continue;
    Value* runtime = a.value.Find("runtime");
    if (runtime == nullptr) continue;
    if (runtime->is_map() && runtime->Has("model_chain")) {
      if (runtime->Has("model") || runtime->Has("reasoning_effort")) return false;
      continue;
    }
    if (!runtime->is_map() || !internal::migrationLegacyModel(runtime)) return false;
  }
  return true;
}

}  // namespace

base::Result<bool> migrateConfigurationValue(const base::Context& ctx, Value* doc,
                                             const MigrationContract& contract) {
  if (doc == nullptr || !doc->is_map()) return false;
  Value& root = *doc;
  bool cleaned = Cleanup(root);
  const Value* sv = root.Find("schema_version");
  const uint64_t v = sv != nullptr ? migrationUint(*sv).value_or(1) : 1;
  auto stamp = [&](int schema) { root.Set("schema_version", Value::Number(std::to_string(schema))); };
  if (v < 2) Step2(root), stamp(2);
  if (v < 3) Step3(root), stamp(3);
  if (v < 4) Step4(root), stamp(4);
  if (v < 5) Step5(root), stamp(5);
  if (v < 6) Step6(root), stamp(6);
  if (v < 7) Step7(root), stamp(7);
  if (v < 8) stamp(8);
  QUORVEL_RETURN_IF_ERROR(ctx.Err());
  if (v <= 8) {
    if (!internal::migrateConfigurationV9(&root, contract)) return false;
    stamp(9);
  }
  if (v < 10) Step10(root, contract), stamp(10);
  if (v < 11) {
    if (!internal::migrateConfigurationSentinel(&root)) return false;
    stamp(11);
  }
  if (v <= 11) {
    if (!internal::migrateConfigurationFeatures(&root, v == 11 || root.Has("sentinel"))) {
      return false;
    }
    stamp(12);
  }
  if (v < 13) stamp(13);
  if (v < 14) stamp(14);
  if (v <= 14) Step15(root), stamp(15);
  if (v < 16) Step16(root), stamp(16);
  if (v < 17) Step17(root, contract), stamp(17);
  if (v < 18) {
    if (!Step18(root)) return false;
    stamp(18);
  }
  if (v < 19) {
    Value copy = root;
    if (!internal::migrationReasoningDefaults(ctx, &copy, contract)) {
      QUORVEL_RETURN_IF_ERROR(ctx.Err());
      return false;
    }
    root = std::move(copy);
    stamp(19);
  }
  if (v < 20) {
    root.Erase("skill_evolution");
    root.Set("schema_version", Value::Number(std::to_string(contract.Current)));
  }
  QUORVEL_RETURN_IF_ERROR(ctx.Err());
  return v < 20 || cleaned;
}

base::Result<ConfigurationMigration> MigrateConfigurationValue(const base::Context& ctx,
                                                               std::string_view json) {
  QUORVEL_RETURN_IF_ERROR(ctx.Err());
  std::optional<std::string> canonical = corestore::CanonicalStoredJSON(json);
  if (!canonical) return ErrConfigurationMigration;
  QUORVEL_ASSIGN_OR_RETURN(Value doc, configurationRaw(*canonical));
  QUORVEL_ASSIGN_OR_RETURN(auto contract, migrationContractOnce());
  QUORVEL_ASSIGN_OR_RETURN(bool changed, migrateConfigurationValue(ctx, &doc, *contract));
  QUORVEL_RETURN_IF_ERROR(ctx.Err());
  std::optional<std::string> out = CanonicalValueJSON(doc);
  if (!out) return ErrConfigurationMigration;
  return ConfigurationMigration{std::move(*out), changed};
}

}  // namespace quorvel::configuration
