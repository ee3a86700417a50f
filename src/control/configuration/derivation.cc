#include "control/configuration/derivation.h"

#include <sys/stat.h>

#include <algorithm>
#include <mutex>

#include "control/configuration/compose.h"
#include "control/configuration/errors.h"
#include "control/configuration/internal/embedded.h"
#include "control/configuration/internal/value_access.h"
#include "control/configuration/migrate.h"
#include "control/configuration/reasoning.h"
#include "control/configuration/source_bundle.h"
#include "control/configuration/types.h"

namespace quorvel::configuration {

namespace {

struct HydrationContract {
  Value models;
  uint64_t max_dedicated = 0;
};

// `loadRuntimeHydration`: decoded strictly once per process.
base::Result<std::shared_ptr<const HydrationContract>> loadRuntimeHydration() {
  static const auto* loaded = new base::Result<std::shared_ptr<const HydrationContract>>(
      []() -> base::Result<std::shared_ptr<const HydrationContract>> {
        auto doc = configurationRaw(internal::RuntimeHydrationRegistry());
        if (!doc.ok() || !doc->is_map()) return ErrRuntimeDerivation;
        auto c = std::make_shared<HydrationContract>();
        for (const Member& m : doc->map()) {
          if (m.key == "source_inputs") {
            if (!m.value.is_map()) return ErrRuntimeDerivation;
          } else if (m.key == "models") {
            c->models = m.value;
          } else if (m.key == "max_dedicated_reasoning_workers") {
            auto n = migrationUint(m.value);
            if (!n) return ErrRuntimeDerivation;
            c->max_dedicated = *n;
          } else {
            return ErrRuntimeDerivation;
          }
        }
        if (!c->models.is_map() || c->max_dedicated == 0) return ErrRuntimeDerivation;
        return std::shared_ptr<const HydrationContract>(std::move(c));
      }());
  return *loaded;
}

using internal::Get;

bool IsText(const Value* v, std::string_view t) {
  return v != nullptr && v->is_string() && v->text() == t;
}

bool IsTrue(const Value* v) { return v != nullptr && v->is_bool() && v->boolean(); }

bool UsableFile(std::string_view candidate, std::string_view cwd) {
  std::string path = candidate.empty() || candidate[0] != '/'
                         ? runtimePathJoin(cwd, candidate)
                         : std::string(candidate);
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string Slug(std::string_view id) {
  std::string out;
  for (char c : id) {
    if (c >= 'a' && c <= 'z') {
      out.push_back(static_cast<char>(c - 'a' + 'A'));
    } else if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
      out.push_back(c);
    } else {
      out.push_back('_');
    }
  }
  return out;
}

}  // namespace

std::string runtimePathJoin(std::string_view base, std::string_view relative) {
  if (base.empty() || (!relative.empty() && relative[0] == '/')) return std::string(relative);
  if (base.back() == '/') return std::string(base) + std::string(relative);
  return std::string(base) + "/" + std::string(relative);
}

std::string runtimePathDisplay(std::string_view s) {
  std::string out;
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    }
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    size_t k = 1;
    while (k < len && i + k < s.size()) {
      unsigned char ck = static_cast<unsigned char>(s[i + k]);
      unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
      if (ck < l || ck > h) break;
      ++k;
    }
    if (k == len) {
      out.append(s.substr(i, len));
    } else {
      out += "\xEF\xBF\xBD";
    }
    i += k;
  }
  return out;
}

base::Result<std::string> ResolveCodexTool(const base::Context& ctx, std::string_view home,
                                           const CapturedHydrationEnvironment& env) {
  QUORVEL_RETURN_IF_ERROR(ctx.Err());
  const std::string& cwd = env.WorkingDirectory;
  if (cwd.empty() || cwd[0] != '/') return ErrRuntimeDerivation;
  if (env.CodexBinary) return *env.CodexBinary;
  std::string managed = runtimePathJoin(home, "tools/codex/current/codex");
  if (UsableFile(managed, cwd)) return managed;
  if (env.Path) {
    std::string_view rest = *env.Path;
    for (;;) {
      QUORVEL_RETURN_IF_ERROR(ctx.Err());
      size_t colon = rest.find(':');
      std::string_view entry = rest.substr(0, colon);
      std::string candidate = runtimePathJoin(entry, "codex");
      if (UsableFile(candidate, cwd)) return candidate;
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  QUORVEL_RETURN_IF_ERROR(ctx.Err());
  return std::string("codex");
}

base::Result<RuntimeDerivation> DeriveConfigurationRuntime(
    const base::Context& ctx, std::string_view configuration_json, std::string_view home,
    const CapturedHydrationEnvironment& env) {
  QUORVEL_ASSIGN_OR_RETURN(Value cfg, decodeConfigurationData(ctx, configuration_json, true));
  QUORVEL_ASSIGN_OR_RETURN(auto contract, loadRuntimeHydration());
  static const Value kEmpty = Value::NewMap();
  const Value* reasoning = Get(cfg, "reasoning");
  const Value& defaults = reasoning != nullptr ? *reasoning : kEmpty;
  QUORVEL_RETURN_IF_ERROR(validateHomeReasoning(defaults));

  Value runtime_agents = Value::NewMap();
  uint64_t dedicated = 0;
  if (Value* agents = cfg.Find("agents"); agents != nullptr && agents->is_map()) {
    for (const Member& a : agents->map()) {
      QUORVEL_RETURN_IF_ERROR(ctx.Err());
      const Value* rt = Get(a.value, "runtime");
      Value chain = Value::NewList();
      const Value* override_value = nullptr;
      if (rt != nullptr) {
        if (const Value* c = Get(*rt, "model_chain"); c != nullptr) chain = *c;
        override_value = Get(*rt, "openrouter");
        if (IsTrue(Get(*rt, "dedicated_reasoning_worker"))) ++dedicated;
      }
      QUORVEL_ASSIGN_OR_RETURN(Value plan,
                               resolveAgentReasoning(defaults, a.key, chain, override_value));
      const Value& first = plan.Find("entries")->list().front();
      Value model = Value::String("codex_default");
      const Value* m = Get(first, "model");
      if (IsText(Get(first, "provider"), "codex") && m != nullptr && m->is_string() &&
          m->text() != "default") {
        Value pinned = Value::NewMap();
        pinned.Set("model", *m);
        model = Value::NewMap();
        model.Set("pinned", std::move(pinned));
      }
      const Value* effort = Get(first, "reasoning_effort");
      Value entry = Value::NewMap();
      entry.Set("resolved_reasoning", std::move(plan));
      entry.Set("model", std::move(model));
      entry.Set("reasoning_effort", effort != nullptr ? *effort : Value::String("medium"));
      runtime_agents.Set(a.key, std::move(entry));
    }
  }
  if (const Value* accounts = Get(cfg, "accounts"); accounts != nullptr && accounts->is_map()) {
    for (const Member& a : accounts->map()) {
      if (!sourceIdentifier(a.key)) return ErrRuntimeDerivation;
    }
  }
  if (const Value* agents = Get(cfg, "agents"); agents != nullptr && agents->is_map()) {
    for (const Member& a : agents->map()) {
      if (!sourceIdentifier(a.key)) return ErrRuntimeDerivation;
    }
  }
  if (dedicated > contract->max_dedicated) return ErrRuntimeDerivation;
  QUORVEL_ASSIGN_OR_RETURN(std::string codex, ResolveCodexTool(ctx, home, env));

  Value* supervision = migrationObject(&cfg, "supervision");
  if (supervision == nullptr) return ErrRuntimeDerivation;
  supervision->Set("runner_socket_dir",
                   Value::String(runtimePathDisplay(runtimePathJoin(home, "run/runners"))));
  supervision->Set("worker_socket",
                   Value::String(runtimePathDisplay(runtimePathJoin(home, "run/worker.sock"))));
  supervision->Set("codex_binary", Value::String(runtimePathDisplay(codex)));
  Value runtime_supervision = Value::NewMap();
  for (const char* k : {"runner_socket_dir", "worker_socket", "codex_binary"}) {
    runtime_supervision.Set(k, *supervision->Find(k));
  }

  Value models = contract->models;
  models.Set("directory",
             Value::String(runtimePathDisplay(runtimePathJoin(home, "assets/models"))));
  cfg.Set("models", models);

  Value runtime_accounts = Value::NewMap();
  if (Value* accounts = cfg.Find("accounts"); accounts != nullptr && accounts->is_map()) {
    for (Member& a : accounts->map()) {
      if (!a.value.is_map()) continue;
      if (IsText(a.value.Find("channel"), "telegram")) {
        a.value.Set("telegram_state_dir",
                    Value::String(runtimePathDisplay(
                        runtimePathJoin(home, "state/channels/telegram/" + a.key))));
        if (Get(a.value, "telegram_token_env") == nullptr) {
          a.value.Set("telegram_token_env",
                      Value::String("QUORVEL_TELEGRAM_" + Slug(a.key) + "_TOKEN"));
        }
      }
      const Value* dir = Get(a.value, "telegram_state_dir");
      runtime_accounts.Set(a.key, dir != nullptr ? *dir : Value::Null());
    }
  }

  Value runtime_routes = Value::NewMap();
  const Value* agents_view = Get(cfg, "agents");
  const Value* accounts_view = Get(cfg, "accounts");
  std::vector<std::pair<std::string, std::string>> rewrites;  // route -> conversation
  if (const Value* routing = Get(cfg, "routing"); routing != nullptr) {
    if (const Value* routes = Get(*routing, "routes"); routes != nullptr && routes->is_map()) {
      for (const Member& r : routes->map()) {
        std::string label;
        const Value* agent_id = Get(r.value, "agent");
        if (agent_id != nullptr && agent_id->is_string() && agents_view != nullptr) {
          const Value* agent = Get(*agents_view, agent_id->text());
          const Value* name = agent != nullptr ? Get(*agent, "display_name") : nullptr;
          if (name != nullptr && name->is_string()) label = name->text();
        }
        runtime_routes.Set(r.key, Value::String(label));
        const Value* account_id = Get(r.value, "account");
        const Value* account = account_id != nullptr && account_id->is_string() &&
                                       accounts_view != nullptr
                                   ? Get(*accounts_view, account_id->text())
                                   : nullptr;
        const Value* conversation = Get(r.value, "conversation");
        if (account != nullptr && IsText(Get(*account, "channel"), "whatsapp") &&
            conversation != nullptr && conversation->is_string()) {
          if (auto phone = migrationWhatsApp(conversation->text())) {
            rewrites.emplace_back(r.key, phone->substr(1) + "@s.whatsapp.net");
          }
        }
      }
    }
  }
  if (!rewrites.empty()) {
    Value* routes = cfg.Find("routing")->Find("routes");
    for (auto& [route, conversation] : rewrites) {
      routes->Find(route)->Set("conversation", Value::String(std::move(conversation)));
    }
  }

  std::map<std::string, std::vector<std::string>> members;
  if (const Value* addons = Get(cfg, "addons"); addons != nullptr && addons->is_map()) {
    for (const Member& a : addons->map()) members[a.key];
  }
  if (agents_view != nullptr && agents_view->is_map()) {
    for (const Member& a : agents_view->map()) {
      const Value* list = Get(a.value, "addons");
      if (list == nullptr || !list->is_list()) continue;
      for (const Value& item : list->list()) {
        if (!item.is_string()) continue;
        auto it = members.find(item.text());
        if (it == members.end()) return ErrRuntimeDerivation;
        it->second.push_back(a.key);
      }
    }
  }
  Value runtime_addons = Value::NewMap();
  for (const auto& [id, list] : members) {
    Value l = Value::NewList();
    for (const std::string& agent : list) l.list().push_back(Value::String(agent));
    runtime_addons.Set(id, std::move(l));
  }

  Value runtime_form = Value::NewMap();
  runtime_form.Set("supervision", std::move(runtime_supervision));
  runtime_form.Set("models", std::move(models));
  runtime_form.Set("agents", std::move(runtime_agents));
  runtime_form.Set("accounts", std::move(runtime_accounts));
  runtime_form.Set("routes", std::move(runtime_routes));
  runtime_form.Set("addons", runtime_addons);

  RuntimeDerivation out;
  QUORVEL_ASSIGN_OR_RETURN(out.producer_,
                           DecodeConfigurationType(ctx, marshalConfigurationValue(cfg)));
  QUORVEL_ASSIGN_OR_RETURN(out.runtime_, sourceValue(runtime_form));
  QUORVEL_RETURN_IF_ERROR(ctx.Err());
  if (Value* addons = cfg.Find("addons"); addons != nullptr && addons->is_map()) {
    for (Member& a : addons->map()) {
      if (a.value.is_map()) a.value.Set("agents", *runtime_addons.Find(a.key));
    }
  }
  QUORVEL_ASSIGN_OR_RETURN(out.hydrated_, sourceValue(cfg));
  return out;
}

base::Result<bool> RuntimeDerivation::NativeReadinessRequired() const {
  auto runtime = configurationRaw(runtime_);
  if (runtime_.empty() || !runtime.ok()) return ErrRuntimeDerivation;
  const Value* agents = Get(*runtime, "agents");
  if (agents == nullptr || !agents->is_map()) return true;
  for (const Member& a : agents->map()) {
    const Value* plan = Get(a.value, "resolved_reasoning");
    if (plan == nullptr || !plan->is_map() || !validateReasoningPlanValue(*plan).ok()) {
      return ErrRuntimeDerivation;
    }
    for (const Value& e : plan->Find("entries")->list()) {
      if (!IsText(e.Find("provider"), "codex")) return false;
    }
  }
  return true;
}

}  // namespace quorvel::configuration
