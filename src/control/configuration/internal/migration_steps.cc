// The whole-section steps of the migration chain: the schema 9 rearrangement of the flat
// layout, the built-in add-ons that became the Sentinel section and per-agent features, the
// legacy model fields that became a model chain, and the reasoning defaults.
#include "control/configuration/internal/migration_steps.h"

#include <algorithm>
#include <map>
#include <set>

#include "base/sha256.h"
#include "control/configuration/internal/yaml_scalar.h"
#include "control/configuration/migrate.h"
#include "control/configuration/reasoning.h"
#include "control/configuration/types.h"

namespace quorvel::configuration::internal {

namespace {

const Value* Str(const Value* v) { return v != nullptr && v->is_string() ? v : nullptr; }

bool IsText(const Value* v, std::string_view t) {
  return v != nullptr && v->is_string() && v->text() == t;
}

// Removes `key` and returns its value (null when absent); `present` tells which.
Value Take(Value* object, std::string_view key, bool* present = nullptr) {
  Value* v = object->Find(key);
  if (present != nullptr) *present = v != nullptr;
  if (v == nullptr) return Value::Null();
  Value out = std::move(*v);
  object->Erase(key);
  return out;
}

// `migrationConverted`: the count under `key` of `block` converted by `kind`, else a copy
// of the fallback.
Value migrationConverted(const Value& block, std::string_view key, char kind,
                         const Value* fallback) {
  if (block.is_map()) {
    if (const Value* v = block.Find(key)) {
      if (std::optional<uint64_t> n = migrationUint(*v)) {
        switch (kind) {
          case 's':
            return Value::String(migrationDuration(*n));
          case 'd':
            return Value::String(std::to_string(*n) + "d");
          case 'B':
            return Value::String(migrationBytes(*n));
          default:
            return *v;
        }
      }
    }
  }
  return fallback != nullptr ? *fallback : Value::Null();
}

void migrationFields(Value* object, char kind,
                     std::initializer_list<std::pair<const char*, const char*>> names) {
  for (auto [from, to] : names) migrationUnits(object, from, to, kind);
}

// Moves `from` to `to` unconverted, only when present.
void Moved(Value* object, std::string_view from, std::string_view to) {
  if (object == nullptr || !object->is_map()) return;
  bool present = false;
  Value v = Take(object, from, &present);
  if (present) object->Set(std::string(to), std::move(v));
}

// A route id stem: every byte outside [A-Za-z0-9_-] becomes "_", a multi-byte character
// (or each byte of invalid UTF-8) one "_".
std::string RouteStem(std::string_view text) {
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
        c == '_' || c == '-') {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    size_t len = 1;
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
    }
    bool valid = len > 1 && i + len <= text.size();
    for (size_t k = 1; valid && k < len; ++k) {
      unsigned char ck = static_cast<unsigned char>(text[i + k]);
      if (ck < 0x80 || ck > 0xBF) valid = false;
    }
    out.push_back('_');
    i += valid ? len : 1;
  }
  if (out.size() > 56) out.resize(56);
  return out;
}

std::string TextOr(const Value* v, std::string_view fallback) {
  return v != nullptr && v->is_string() ? v->text() : std::string(fallback);
}

const std::map<std::string, std::string>& StandingOrderEvents() {
  static const auto* kTable = new std::map<std::string, std::string>{
      {"message_received", "message.received"},
      {"agent_turn_completed", "agent.turn.completed"},
      {"agent_turn_handed_off", "agent.turn.handed_off"},
      {"task_completed", "task.completed"},
      {"task_failed", "task.failed"},
      {"proposal.review_requested", "management.proposal.review_requested"},
  };
  return *kTable;
}

bool migrationOptionalEqual(const Value* a, std::string_view key, const Value* b,
                            std::string_view other) {
  const Value* x = a != nullptr && a->is_map() ? a->Find(key) : nullptr;
  const Value* y = b != nullptr && b->is_map() ? b->Find(other) : nullptr;
  if (x == nullptr && y == nullptr) return true;
  if (x == nullptr || y == nullptr) return false;
  return *x == *y;
}

std::string ReplaceAll(std::string s, std::string_view what) {
  size_t pos;
  while ((pos = s.find(what)) != std::string::npos) s.erase(pos, what.size());
  return s;
}

}  // namespace

namespace {

// Add-on membership moves from the add-ons to the agents, and each agent gets the runtime
// of its old profile (or the default runtime).
void V9AgentRuntimes(Value* root) {
  Value old_profiles = Take(root, "profiles");
  std::map<std::string, std::set<std::string>> agent_addons;
  if (Value* addons = root->Find("addons"); addons != nullptr && addons->is_map()) {
    for (Member& a : addons->map()) {
      if (!a.value.is_map()) continue;
      Value members = Take(&a.value, "agents");
      if (!members.is_list()) continue;
      for (const Value& m : members.list()) {
        if (m.is_string()) agent_addons[m.text()].insert(a.key);
      }
    }
  }
  if (Value* agents = root->Find("agents"); agents != nullptr && agents->is_map()) {
    for (Member& a : agents->map()) {
      if (!a.value.is_map()) continue;
      Value profile = Take(&a.value, "profile");
      const Value* named = nullptr;
      if (profile.is_string() && old_profiles.is_map()) named = old_profiles.Find(profile.text());
      if (named != nullptr) {
        a.value.Set("runtime", *named);
      } else {
        Value codex = Value::NewMap();
        codex.Set("web_search", Value::String("disabled"));
        codex.Set("web_search_allowed_domains", Value::NewList());
        Value runtime = Value::NewMap();
        runtime.Set("model", Value::String("codex_default"));
        runtime.Set("reasoning_effort", Value::String("medium"));
        runtime.Set("codex", std::move(codex));
        a.value.Set("runtime", std::move(runtime));
      }
      a.value.Set("addons", migrationStrings(agent_addons[a.key]));
    }
  }
}

// A route for each binding, under an identifier made from its agent and account.
Value V9Routes(Value* root) {
  Value bindings = Take(root, "bindings");
  Value routes = Value::NewMap();
  std::map<std::string, int> stems;
  if (bindings.is_list()) {
    for (const Value& b : bindings.list()) {
      if (!b.is_map()) continue;
      std::string stem = RouteStem(TextOr(b.Find("agent_id"), "agent") + "_" +
                                   TextOr(b.Find("account_id"), "account"));
      int n = ++stems[stem];
      std::string id = n == 1 ? stem : stem + "_" + std::to_string(n);
      std::string mode = "commands";
      if (IsText(b.Find("activation"), "always")) mode = "all_messages";
      if (IsText(b.Find("activation"), "addressed")) mode = "addressed";
      Value access = Value::NewMap();
      const Value* allow = b.Find("allow_from");
      if (allow != nullptr && allow->is_list() && !allow->list().empty()) {
        access.Set("roles", Value::NewList());
        access.Set("senders", *allow);
      } else {
        access.Set("roles", Value::NewList({Value::String("owner"), Value::String("trusted"),
                                            Value::String("member")}));
        access.Set("senders", Value::NewList());
      }
      auto or_null = [&](const char* k) {
        const Value* v = b.Find(k);
        return v != nullptr ? *v : Value::Null();
      };
      Value route = Value::NewMap();
      route.Set("account", or_null("account_id"));
      route.Set("conversation", or_null("chat_id"));
      route.Set("agent", or_null("agent_id"));
      route.Set("activation", Value::String(mode));
      route.Set("access", std::move(access));
      routes.Set(id, std::move(route));
    }
  }
  return routes;
}

// Sender roles by account; a role named without an account applies to every account.
Value V9SenderRoles(Value* root) {
  Value old_roles = Take(root, "sender_roles");
  Value roles = Value::NewMap();
  const Value* accounts = root->Find("accounts");
  if (old_roles.is_map()) {
    for (const Member& m : old_roles.map()) {
      size_t colon = m.key.find(':');
      if (colon != std::string::npos) {
        std::string account = m.key.substr(0, colon);
        std::string sender = m.key.substr(colon + 1);
        if (accounts != nullptr && accounts->is_map()) {
          const Value* acc = accounts->Find(account);
          if (acc != nullptr && acc->is_map() && IsText(acc->Find("channel"), "whatsapp")) {
            if (auto n = migrationWhatsApp(sender)) sender = *n;
          }
        }
        Value* per = roles.Find(account);
        if (per == nullptr) per = &roles.Set(account, Value::NewMap());
        per->Set(sender, m.value);
        continue;
      }
      if (accounts == nullptr || !accounts->is_map()) continue;
      for (const Member& acc : accounts->map()) {
        Value* per = roles.Find(acc.key);
        if (per == nullptr) per = &roles.Set(acc.key, Value::NewMap());
        per->Set(m.key, m.value);
      }
    }
  }
  return roles;
}

// The runner and worker timeouts become the supervision section.
void V9Supervision(Value* root, const MigrationContract& contract) {
  Value runner = Take(root, "runner");
  Value worker = Take(root, "worker");
  Value supervision = Value::NewMap();
  supervision.Set("agent_turn_timeout",
                  migrationConverted(runner, "timeout_seconds", 's',
                                     contract.Supervision.Find("agent_turn_timeout")));
  supervision.Set("background_job_timeout",
                  migrationConverted(worker, "timeout_seconds", 's',
                                     contract.Supervision.Find("background_job_timeout")));
  root->Set("supervision", std::move(supervision));
}

// The embeddings section becomes the semantic index, its counts written with units.
void V9SemanticIndex(Value* root) {
  bool had_embeddings = false;
  Value embeddings = Take(root, "embeddings", &had_embeddings);
  if (had_embeddings) {
    if (!embeddings.is_map()) embeddings = Value::NewMap();
    migrationUnits(&embeddings, "retired_retention_hours", "retired_retention", 'h');
    migrationUnits(&embeddings, "failed_retention_hours", "failed_retention", 'h');
    migrationUnits(&embeddings, "max_bytes_per_agent", "max_size_per_agent", 'B');
    migrationUnits(&embeddings, "max_total_bytes", "max_total_size", 'B');
    migrationUnits(&embeddings, "minimum_free_bytes", "minimum_free_space", 'B');
    migrationUnits(&embeddings, "maximum_wal_bytes", "maximum_wal_size", 'B');
    migrationUnits(&embeddings, "maximum_lag_minutes", "maximum_lag", 'm');
    root->Set("semantic_index", std::move(embeddings));
  }
}

// Transcription, text to speech and the Soniox region become the speech section.
void V9Speech(Value* root) {
  bool has_t = false, has_tts = false, has_region = false;
  Value transcription = Take(root, "transcription", &has_t);
  Value tts = Take(root, "tts", &has_tts);
  Value region = Take(root, "soniox_region", &has_region);
  Value soniox = Value::NewMap();
  soniox.Set("region", has_region ? std::move(region) : Value::String("us"));
  Value speech = Value::NewMap();
  speech.Set("transcription", has_t ? std::move(transcription) : Value::String("disabled"));
  speech.Set("text_to_speech", has_tts ? std::move(tts) : Value::String("local"));
  speech.Set("soniox", std::move(soniox));
  root->Set("speech", std::move(speech));
}

// The admin and management sections become the control section.
void V9Control(Value* root, const MigrationContract& contract) {
  Value admin = Take(root, "admin");
  Value management = Take(root, "management");
  if (!admin.is_map()) admin = Value::NewMap();
  if (!management.is_map()) management = Value::NewMap();
  const Value& cc = contract.Control;
  auto fallback = [&](const char* k) { return cc.is_map() ? cc.Find(k) : nullptr; };
  Value control = Value::NewMap();
  control.Set("session_ttl",
              migrationConverted(admin, "session_ttl_seconds", 's', fallback("session_ttl")));
  control.Set("approval_ttl",
              migrationConverted(admin, "approval_ttl_seconds", 's', fallback("approval_ttl")));
  control.Set("proposal_ttl", migrationConverted(management, "proposal_ttl_seconds", 's',
                                                 fallback("proposal_ttl")));
  control.Set("log_retention", migrationConverted(management, "log_retention_days", 'd',
                                                  fallback("log_retention")));
  control.Set("log_segment_size", migrationConverted(management, "log_segment_bytes", 'B',
                                                     fallback("log_segment_size")));
  if (const Value* v = management.Find("log_segments_per_role")) {
    control.Set("log_segments_per_role", *v);
  } else if (const Value* d = fallback("log_segments_per_role")) {
    control.Set("log_segments_per_role", *d);
  } else {
    control.Set("log_segments_per_role", Value::Null());
  }
  root->Set("control", std::move(control));
}

// Retention, stickers and scheduler keep their place; their counts are written with units.
void V9UnitSections(Value* root) {
  // Retention.
  Value retention = Take(root, "retention");
  if (retention.is_map()) {
    migrationFields(&retention, 'd',
                    {{"runtime_event_days", "runtime_events"},
                     {"terminal_job_days", "terminal_jobs"},
                     {"operation_days", "operations"},
                     {"provider_update_days", "provider_updates"},
                     {"audit_days", "audit"},
                     {"effect_payload_days", "effect_payloads"},
                     {"effect_tombstone_days", "effect_tombstones"},
                     {"social_original_days", "social_originals"},
                     {"social_transcript_artifact_days", "social_transcript_artifacts"}});
    root->Set("retention", std::move(retention));
  }
  // Stickers.
  Value stickers = Take(root, "sticker_library");
  if (stickers.is_map()) {
    migrationUnits(&stickers, "candidate_ttl_hours", "candidate_ttl", 'h');
    root->Set("stickers", std::move(stickers));
  }
  // Scheduler.
  Value scheduler = Take(root, "scheduler");
  if (scheduler.is_map()) {
    migrationUnits(&scheduler, "missed_grace_seconds", "missed_grace", 's');
    migrationUnits(&scheduler, "tick_seconds", "tick", 's');
    root->Set("scheduler", std::move(scheduler));
  }
}

// The agent workspace becomes the workspace section, its counts written with units.
void V9Workspace(Value* root) {
  Value workspace = Take(root, "agent_workspace");
  if (workspace.is_map()) {
    if (Value* q = workspace.Find("quotas"); q != nullptr && q->is_map()) {
      migrationFields(q, 'B',
                      {{"workspace_bytes", "workspace_size"},
                       {"single_file_bytes", "single_file_size"},
                       {"download_bytes", "download_size"},
                       {"cache_bytes", "cache_size"}});
      Moved(q, "entry_count", "entries");
    }
    if (Value* e = workspace.Find("execution"); e != nullptr && e->is_map()) {
      migrationUnits(e, "timeout_seconds", "timeout", 's');
      migrationUnits(e, "cpu_seconds", "cpu_time", 's');
      migrationFields(e, 'B',
                      {{"memory_bytes", "memory"}, {"stdout_bytes", "stdout"},
                       {"stderr_bytes", "stderr"}});
      Moved(e, "process_count", "processes");
    }
    if (Value* n = workspace.Find("network"); n != nullptr && n->is_map()) {
      migrationUnits(n, "timeout_seconds", "timeout", 's');
      migrationFields(n, 'B',
                      {{"request_bytes", "request_size"},
                       {"response_bytes", "response_size"},
                       {"bandwidth_bytes_per_second", "bandwidth_per_second"}});
    }
    root->Set("workspace", std::move(workspace));
  }
}

// MCP server timeouts are written with units.
void V9McpServers(Value* root) {
  if (Value* mcp = root->Find("mcp"); mcp != nullptr && mcp->is_map()) {
    if (Value* servers = mcp->Find("servers"); servers != nullptr && servers->is_map()) {
      for (Member& s : servers->map()) {
        if (s.value.is_map()) migrationUnits(&s.value, "timeout_seconds", "timeout", 's');
      }
    }
  }
}

// Standing orders become automations, delivered to the route of their chat.
void V9Automations(Value* root, const Value& routes) {
  Value orders = Value::Null();
  if (Value* ext = root->Find("extensions"); ext != nullptr && ext->is_map()) {
    orders = Take(ext, "standing_orders");
  }
  Value automations = Value::NewMap();
  if (orders.is_list()) {
    for (const Value& o : orders.list()) {
      if (!o.is_map() || Str(o.Find("id")) == nullptr) continue;
      Value a = Value::NewMap();
      const Value* enabled = o.Find("enabled");
      a.Set("enabled", enabled != nullptr ? *enabled : Value::Bool(true));
      std::string event = TextOr(o.Find("event"), "");
      if (auto it = StandingOrderEvents().find(event); it != StandingOrderEvents().end()) {
        event = it->second;
      }
      Value when = Value::NewMap();
      when.Set("event", Value::String(event));
      when.Set("version", Value::Number("1"));
      when.Set("filters", Value::NewMap());
      a.Set("when", std::move(when));
      Value run = Value::NewMap();
      const Value* agent = o.Find("agent_id");
      run.Set("agent", agent != nullptr ? *agent : Value::Null());
      std::string prompt = ReplaceAll(TextOr(o.Find("prompt"), ""), "{{event}}");
      run.Set("prompt", Value::String(std::string(TrimSpace(prompt))));
      a.Set("run", std::move(run));
      Value delivery = Value::Null();
      for (const Member& r : routes.map()) {
        if (migrationOptionalEqual(&r.value, "account", &o, "account_id") &&
            migrationOptionalEqual(&r.value, "conversation", &o, "chat_id")) {
          delivery = Value::NewMap();
          delivery.Set("route", Value::String(r.key));
          break;
        }
      }
      a.Set("delivery", std::move(delivery));
      Value limits = Value::NewMap();
      limits.Set("cooldown", Value::String("10m"));
      limits.Set("max_runs_per_hour", Value::Number("3"));
      a.Set("limits", std::move(limits));
      automations.Set(o.Find("id")->text(), std::move(a));
    }
  }
  root->Set("automations", std::move(automations));
}

}  // namespace

bool migrateConfigurationV9(Value* root, const MigrationContract& contract) {
  V9AgentRuntimes(root);
  Value routes = V9Routes(root);
  Value roles = V9SenderRoles(root);
  Value routing = Value::NewMap();
  routing.Set("sender_roles", std::move(roles));
  routing.Set("routes", routes);
  root->Set("routing", std::move(routing));
  V9Supervision(root, contract);
  V9SemanticIndex(root);
  V9Speech(root);
  V9Control(root, contract);
  V9UnitSections(root);
  V9Workspace(root);
  V9McpServers(root);
  V9Automations(root, routes);
  return true;
}

bool migrateConfigurationSentinel(Value* root) {
  if (root->Has("sentinel")) return true;
  Value* addons = root->Find("addons");
  if (addons == nullptr || !addons->is_map()) return true;
  std::set<std::string> marked;
  const Value* settings = nullptr;
  bool found = false;
  for (const Member& a : addons->map()) {
    if (!a.value.is_map() || !IsText(a.value.Find("package"), "kelm") ||
        !IsText(a.value.Find("addon"), "sentinel")) {
      continue;
    }
    if (!found) {
      found = true;
      const Value* s = a.value.Find("settings");
      settings = s != nullptr && s->is_map() ? s : nullptr;
    }
    marked.insert(a.key);
  }
  if (!found) return true;
  Value empty = Value::NewMap();
  const Value& s = settings != nullptr ? *settings : empty;
  std::string model = TextOr(s.Find("model"), "gpt-5.6-luna");
  std::string effort = TextOr(s.Find("reasoning_effort"), "medium");
  std::string budget = "standard";
  if (const Value* b = s.Find("budgets"); b != nullptr && b->is_map()) {
    auto inst = b->Find("installation_microunits_per_day");
    auto ctx = b->Find("context_microunits_per_day");
    uint64_t i = 0, c = 0;
    bool counts = inst != nullptr && ctx != nullptr;
    if (counts) {
      auto iv = migrationUint(*inst);
      auto cv = migrationUint(*ctx);
      counts = iv.has_value() && cv.has_value();
      i = iv.value_or(0);
      c = cv.value_or(0);
    }
    if (counts) {
      if (i == 25000000 && c == 250000) budget = "low";
      if (i == 400000000 && c == 4000000) budget = "high";
    }
  }
  std::string retention = "standard";
  if (const Value* r = s.Find("retention"); r != nullptr && r->is_map()) {
    if (const Value* o = r->Find("open_evidence_seconds")) {
      if (auto n = migrationUint(*o)) {
        retention = *n <= 2592000 ? "short" : *n < 31536000 ? "standard" : "extended";
      }
    }
  }
  Value sentinel = Value::NewMap();
  sentinel.Set("enabled", Value::Bool(IsText(s.Find("state"), "enabled")));
  sentinel.Set("mode", Value::String("summoned"));
  sentinel.Set("budget", Value::String(budget));
  sentinel.Set("retention", Value::String(retention));
  if (model != "gpt-5.6-luna" || effort != "medium") {
    std::string canonical = CanonicalValueJSON(s).value_or(marshalConfigurationValue(s));
    sentinel.Set("profile",
                 Value::String("legacy-custom-" + base::Sha256Hex(canonical).substr(0, 16)));
  }
  root->Set("sentinel", std::move(sentinel));
  // Setting a root key may move the other root members; look the add-ons up again.
  addons = root->Find("addons");
  for (const std::string& id : marked) addons->Erase(id);
  if (Value* agents = root->Find("agents"); agents != nullptr && agents->is_map()) {
    for (Member& a : agents->map()) {
      if (!a.value.is_map()) continue;
      Value* list = a.value.Find("addons");
      if (list == nullptr || !list->is_list()) continue;
      auto& items = list->list();
      items.erase(std::remove_if(items.begin(), items.end(),
                                 [&](const Value& v) {
                                   return v.is_string() && marked.count(v.text()) != 0;
                                 }),
                  items.end());
    }
  }
  return true;
}

namespace {

Value migrationAudience(const Value& addon) {
  Value out = Value::NewMap();
  const Value* a = addon.Find("audience");
  out.Set("audience", a != nullptr ? *a : Value::String("owner_only"));
  return out;
}

std::optional<Value> migrationFeature(const std::string& id, const Value& addon,
                                      const std::string& agent) {
  if (id == "administration") return Value::NewMap();
  static const std::set<std::string> kAudienceOnly = {"mcp",      "host",      "forge",
                                                      "house",    "sentinel",  "schedules",
                                                      "media_recovery"};
  if (kAudienceOnly.count(id) != 0) return migrationAudience(addon);
  if (id == "browser" || id == "google_calendar" || id == "social_media") {
    const Value* settings = addon.Find("settings");
    Value out = settings != nullptr && settings->is_map() ? *settings : Value::NewMap();
    out.Set("audience", *migrationAudience(addon).Find("audience"));
    if (id == "social_media") {
      Value profiles = Take(&out, "youtube_browser_profiles");
      const Value* mine = profiles.is_map() ? profiles.Find(agent) : nullptr;
      if (mine != nullptr) {
        out.Set("youtube_browser_profile", *mine);
      } else {
        out.Set("authenticated_youtube_acknowledged", Value::Bool(false));
      }
    }
    return out;
  }
  return std::nullopt;
}

}  // namespace

bool migrateConfigurationFeatures(Value* root, bool sentinel) {
  std::map<std::string, const Value*> builtins;
  Value* addons = root->Find("addons");
  if (addons != nullptr && addons->is_map()) {
    for (const Member& a : addons->map()) {
      if (a.value.is_map() && IsText(a.value.Find("package"), "kelm")) builtins[a.key] = &a.value;
    }
  }
  if (Value* agents = root->Find("agents"); agents != nullptr && agents->is_map()) {
    for (Member& a : agents->map()) {
      if (!a.value.is_map()) continue;
      Value* features = migrationObject(&a.value, "features");
      if (features == nullptr) continue;
      if (sentinel && !features->Has("sentinel")) {
        Value f = Value::NewMap();
        f.Set("audience", Value::String("owner_only"));
        features->Set("sentinel", std::move(f));
      }
      Value* list = a.value.Find("addons");
      if (list == nullptr || !list->is_list()) continue;
      for (const Value& item : list->list()) {
        if (!item.is_string()) continue;
        auto it = builtins.find(item.text());
        if (it == builtins.end()) continue;
        const Value* feature_id = Str(it->second->Find("addon"));
        if (feature_id == nullptr) continue;
        if (auto f = migrationFeature(feature_id->text(), *it->second, a.key)) {
          features->Insert(feature_id->text(), std::move(*f));
        }
      }
      auto& items = list->list();
      items.erase(std::remove_if(items.begin(), items.end(),
                                 [&](const Value& v) {
                                   return v.is_string() && builtins.count(v.text()) != 0;
                                 }),
                  items.end());
    }
  }
  if (addons != nullptr && addons->is_map()) {
    std::vector<std::string> ids;
    for (const auto& [id, v] : builtins) ids.push_back(id);
    for (const std::string& id : ids) addons->Erase(id);
  }
  return true;
}

std::optional<std::string> LegacyModelName(const Value* m) {
  if (m == nullptr || IsText(m, "codex_default")) return "default";
  if (!m->is_map() || m->map().size() != 1) return std::nullopt;
  const Member& only = m->map()[0];
  if (only.key == "codex_default" && only.value.is_null()) return "default";
  if (only.key == "pinned" && only.value.is_map() && only.value.map().size() == 1 &&
      only.value.map()[0].key == "model" && only.value.map()[0].value.is_string()) {
    return only.value.map()[0].value.text();
  }
  return std::nullopt;
}

void SetLegacyModelChain(Value* holder, const std::string& model, Value effort) {
  holder->Erase("model");
  holder->Erase("reasoning_effort");
  Value entry = Value::NewMap();
  entry.Set("target", Value::String("codex/" + model));
  entry.Set("reasoning_effort", std::move(effort));
  holder->Set("model_chain", Value::NewList({std::move(entry)}));
}

bool migrationLegacyModel(Value* runtime) {
  if (runtime == nullptr || !runtime->is_map() || runtime->Has("model_chain") ||
      runtime->Has("openrouter")) {
    return false;
  }
  std::optional<std::string> model = LegacyModelName(runtime->Find("model"));
  if (!model) return false;
  std::string effort = "medium";
  if (const Value* e = runtime->Find("reasoning_effort")) {
    if (e->is_map()) {
      if (e->map().size() != 1 || !e->map()[0].value.is_null()) return false;
      effort = e->map()[0].key;
    } else if (e->is_string()) {
      effort = e->text();
    } else {
      return false;
    }
  }
  static const std::set<std::string> kEfforts = {"minimal", "low",  "medium", "high",
                                                 "xhigh",   "max",  "ultra"};
  if (kEfforts.count(effort) == 0) return false;
  SetLegacyModelChain(runtime, *model, Value::String(effort));
  return true;
}

void MigrateRouteActivation(Value* route) {
  const Value* a = route->Find("activation");
  std::string mode = a != nullptr && a->is_string() ? a->text() : "commands";
  if (mode == "hotword") mode = "addressed";
  Value hotwords = Value::NewList();
  if (const Value* h = route->Find("hotwords"); h != nullptr && h->is_list()) {
    for (const Value& item : h->list()) {
      if (!item.is_string()) continue;
      Value literal = Value::NewMap();
      literal.Set("literal", item);
      hotwords.list().push_back(std::move(literal));
    }
  }
  route->Erase("hotwords");
  Value activation = Value::NewMap();
  activation.Set("mode", Value::String(mode));
  activation.Set("hotwords", std::move(hotwords));
  route->Set("activation", std::move(activation));
}

bool migrationTargets(Value* runtime) {
  Value* chain = runtime->Find("model_chain");
  if (chain == nullptr || !chain->is_list()) return true;
  for (Value& e : chain->list()) {
    if (!e.is_map() || e.Has("provider") || e.Has("model")) return false;
    const Value* t = e.Find("target");
    if (t == nullptr || !t->is_string()) return false;
    size_t slash = t->text().find('/');
    if (slash == std::string::npos) return false;
    std::string provider = t->text().substr(0, slash);
    std::string model = t->text().substr(slash + 1);
    e.Erase("target");
    e.Set("provider", Value::String(provider));
    e.Set("model", Value::String(model));
  }
  return true;
}

namespace {

std::string leftMigrationMicros(uint64_t n) {
  std::string s = std::to_string(n);
  return std::string(s.size() < 6 ? 6 - s.size() : 0, '0') + s;
}

}  // namespace

bool migrationReasoningDefaults(const base::Context& ctx, Value* root,
                                const MigrationContract& contract) {
  std::optional<Value> merged;
  Value* agents = root->Find("agents");
  if (agents != nullptr && agents->is_map()) {
    for (Member& a : agents->map()) {
      if (ctx.Done()) return false;
      if (!a.value.is_map()) continue;
      Value* runtime = a.value.Find("runtime");
      if (runtime == nullptr || !runtime->is_map()) continue;
      if (const Value* chain = runtime->Find("model_chain"); chain != nullptr && chain->is_list()) {
        bool has_target = std::any_of(chain->list().begin(), chain->list().end(),
                                      [](const Value& e) { return e.is_map() && e.Has("target"); });
        if (has_target && !migrationTargets(runtime)) return false;
      }
      const Value* policy = runtime->Find("openrouter");
      if (policy == nullptr || policy->is_null()) continue;
      auto types = loadConfigurationTypes();
      if (!types.ok()) return false;
      const TypeNode* type = (*types)->InputDef("OpenRouterPolicy");
      if (type == nullptr) return false;
      TypeVisit visit(ctx, **types, false);
      auto normalized = visit.Normalize(type, *policy, "OpenRouterPolicy");
      if (!normalized.ok()) return false;
      if (!merged) {
        merged = std::move(*normalized);
        continue;
      }
      Value& m = *merged;
      const Value& p = *normalized;
      std::set<std::string> providers;
      for (const Value* list : {static_cast<const Value*>(m.Find("allowed_providers")),
                                p.Find("allowed_providers")}) {
        if (list == nullptr || !list->is_list()) continue;
        for (const Value& v : list->list()) {
          if (v.is_string()) providers.insert(v.text());
        }
      }
      m.Set("allowed_providers", migrationStrings(providers));
      const Value* mz = m.Find("zero_data_retention");
      const Value* pz = p.Find("zero_data_retention");
      bool both = mz != nullptr && mz->is_bool() && mz->boolean() && pz != nullptr &&
                  pz->is_bool() && pz->boolean();
      m.Set("zero_data_retention", Value::Bool(both));
      if (IsText(p.Find("data_collection"), "allow")) {
        m.Set("data_collection", Value::String("allow"));
      }
      const Value null = Value::Null();
      auto money = [&](const Value& obj, const char* k) {
        const Value* v = obj.Find(k);
        return reasoningMoney(v != nullptr ? *v : null);
      };
      auto mr = money(m, "max_run_cost_usd");
      auto pr = money(p, "max_run_cost_usd");
      if (!mr.ok() || !pr.ok()) return false;
      if (*pr > *mr) m.Set("max_run_cost_usd", *p.Find("max_run_cost_usd"));
      auto md = money(m, "max_daily_cost_usd");
      auto pd = money(p, "max_daily_cost_usd");
      if (!md.ok() || !pd.ok()) return false;
      uint64_t sum = *md + *pd;
      if (sum < *md || sum > 9223372036854775807ULL) return false;
      m.Set("max_daily_cost_usd", Value::String(std::to_string(sum / 1000000) + "." +
                                                leftMigrationMicros(sum % 1000000)));
    }
  }
  Value reasoning = contract.Reasoning;
  if (merged) {
    if (!reasoning.is_map()) reasoning = Value::NewMap();
    reasoning.Set("openrouter", std::move(*merged));
  }
  root->Set("reasoning", std::move(reasoning));
  return true;
}

}  // namespace quorvel::configuration::internal
