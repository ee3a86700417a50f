#include "control/configuration/internal/value_access.h"
#include "control/configuration/reasoning.h"

#include <algorithm>
#include <set>

#include "control/configuration/errors.h"
#include "control/configuration/source_bundle.h"
#include "control/configuration/types.h"

namespace quorvel::configuration {

namespace {

using internal::Get;

bool IsText(const Value* v, std::string_view t) {
  return v != nullptr && v->is_string() && v->text() == t;
}

bool Uses(const Value& chain, std::string_view provider) {
  if (!chain.is_list()) return false;
  return std::any_of(chain.list().begin(), chain.list().end(), [&](const Value& e) {
    return e.is_map() && IsText(e.Find("provider"), provider);
  });
}

bool AdmitsAny(const Value& policy) {
  const Value* list = Get(policy, "allowed_providers");
  return list != nullptr && list->is_list() && list->list().size() == 1 &&
         IsText(&list->list()[0], "*");
}

std::string EntryKey(const Value& e) {
  const Value* p = e.Find("provider");
  const Value* m = e.Find("model");
  return (p != nullptr && p->is_string() ? p->text() : "") + "/" +
         (m != nullptr && m->is_string() ? m->text() : "");
}

// Decodes one UTF-8 code point at `i`; -1 for an invalid sequence.
int32_t NextCodePoint(std::string_view s, size_t* i) {
  unsigned char c = static_cast<unsigned char>(s[*i]);
  int len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
  if (*i + len > s.size()) {
    ++*i;
    return -1;
  }
  int32_t cp = len == 1 ? c : len == 2 ? c & 0x1F : len == 3 ? c & 0x0F : c & 0x07;
  for (int k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[*i + k]) & 0x3F);
  *i += len;
  return cp;
}

bool WhiteSpace(int32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

bool Control(int32_t c) { return (c >= 0 && c <= 0x1F) || (c >= 0x7F && c <= 0x9F); }

}  // namespace

base::Result<Value> reasoningConfiguration(const base::Context& ctx, std::string_view raw_json) {
  QUORVEL_ASSIGN_OR_RETURN(std::string normalized, DecodeConfigurationType(ctx, raw_json));
  QUORVEL_ASSIGN_OR_RETURN(Value v, configurationRaw(normalized));
  if (!v.is_map()) return Value::NewMap();
  return v;
}

base::Result<uint64_t> reasoningMoney(const Value& value) {
  if (!value.is_string()) return ErrReasoningPolicy;
  auto normalized = normalizeConfigurationUSD(value.text());
  if (!normalized.ok()) return ErrReasoningPolicy;
  const std::string& t = *normalized;
  size_t dot = t.find('.');
  if (dot == std::string::npos) return ErrReasoningPolicy;
  auto whole = ParseUint64(t.substr(0, dot));
  auto frac = ParseUint64(t.substr(dot + 1));
  if (!whole || !frac || *whole > (UINT64_MAX - *frac) / 1000000) return ErrReasoningPolicy;
  return *whole * 1000000 + *frac;
}

base::Status validateReasoningPlanValue(const Value& plan) {
  const Value* entries = Get(plan, "entries");
  if (entries == nullptr || !entries->is_list() || entries->list().empty() ||
      entries->list().size() > 5) {
    return ErrReasoningPolicy;
  }
  const Value* policy = Get(plan, "openrouter");
  if (Uses(*entries, "openrouter") != (policy != nullptr && policy->is_map())) {
    return ErrReasoningPolicy;
  }
  std::set<std::string> keys;
  for (const Value& e : entries->list()) {
    if (!e.is_map() || !validConfigurationModel(e) || !keys.insert(EntryKey(e)).second) {
      return ErrReasoningPolicy;
    }
  }
  if (policy == nullptr) return base::Status();
  const Value* providers = Get(*policy, "allowed_providers");
  if (providers == nullptr || !providers->is_list() || providers->list().empty() ||
      providers->list().size() > 16) {
    return ErrReasoningPolicy;
  }
  for (const Value& p : providers->list()) {
    if (!p.is_string() || p.text().empty() || p.text().size() > 128) return ErrReasoningPolicy;
    if (p.text() == "*" && providers->list().size() != 1) return ErrReasoningPolicy;
    for (size_t i = 0; i < p.text().size();) {
      int32_t c = NextCodePoint(p.text(), &i);
      if (c < 0 || WhiteSpace(c) || Control(c)) return ErrReasoningPolicy;
    }
  }
  const Value null = Value::Null();
  auto run = reasoningMoney(Get(*policy, "max_run_cost_usd") ? *Get(*policy, "max_run_cost_usd")
                                                             : null);
  auto daily = reasoningMoney(
      Get(*policy, "max_daily_cost_usd") ? *Get(*policy, "max_daily_cost_usd") : null);
  if (!run.ok() || !daily.ok() || *daily < *run) return ErrReasoningPolicy;
  return base::Status();
}

base::Result<Value> resolveReasoningValue(const Value& defaults, const Value& agent_chain,
                                          const Value* agent_override) {
  Value chain = agent_chain.is_list() && !agent_chain.list().empty() ? agent_chain
                : Get(defaults, "model_chain") && Get(defaults, "model_chain")->is_list()
                    ? *Get(defaults, "model_chain")
                    : Value::NewList();
  const bool has_override = agent_override != nullptr && !agent_override->is_null();
  const bool openrouter = Uses(chain, "openrouter");
  if (has_override && !openrouter) return ErrReasoningPolicy;
  Value plan = Value::NewMap();
  plan.Set("entries", chain);
  const Value* inst = Get(defaults, "openrouter");
  if (inst != nullptr && !inst->is_map()) inst = nullptr;
  if (inst != nullptr) {
    const Value* d = inst->Find("max_daily_cost_usd");
    plan.Set("installation_daily_limit_usd", d != nullptr ? *d : Value::Null());
  }
  if (openrouter) {
    if (inst == nullptr) return ErrReasoningPolicy;
    const Value& eff = has_override ? *agent_override : *inst;
    if (!eff.is_map()) return ErrReasoningPolicy;
    if (!AdmitsAny(*inst)) {
      const Value* allowed = Get(*inst, "allowed_providers");
      const Value* wanted = Get(eff, "allowed_providers");
      if (wanted != nullptr && wanted->is_list()) {
        for (const Value& w : wanted->list()) {
          bool found = allowed != nullptr && allowed->is_list() &&
                       std::find(allowed->list().begin(), allowed->list().end(), w) !=
                           allowed->list().end();
          if (!found) return ErrReasoningPolicy;
        }
      }
    }
    const Value* iz = Get(*inst, "zero_data_retention");
    const Value* ez = Get(eff, "zero_data_retention");
    if (iz != nullptr && iz->is_bool() && iz->boolean() &&
        !(ez != nullptr && ez->is_bool() && ez->boolean())) {
      return ErrReasoningPolicy;
    }
    if (IsText(Get(*inst, "data_collection"), "deny") &&
        !IsText(Get(eff, "data_collection"), "deny")) {
      return ErrReasoningPolicy;
    }
    const Value null = Value::Null();
    for (const char* k : {"max_run_cost_usd", "max_daily_cost_usd"}) {
      auto i = reasoningMoney(Get(*inst, k) ? *Get(*inst, k) : null);
      auto e = reasoningMoney(Get(eff, k) ? *Get(eff, k) : null);
      if (!i.ok() || !e.ok() || *e > *i) return ErrReasoningPolicy;
    }
    plan.Set("openrouter", eff);
  }
  QUORVEL_RETURN_IF_ERROR(validateReasoningPlanValue(plan));
  return plan;
}

base::Status validateReasoningDefaults(const Value& defaults) {
  QUORVEL_ASSIGN_OR_RETURN(Value resolved,
                           resolveReasoningValue(defaults, Value::NewList(), nullptr));
  (void)resolved;
  const Value* inst = Get(defaults, "openrouter");
  if (inst != nullptr && inst->is_map()) {
    Value entry = Value::NewMap();
    entry.Set("provider", Value::String("openrouter"));
    entry.Set("model", Value::String("openrouter/free"));
    Value plan = Value::NewMap();
    plan.Set("entries", Value::NewList({entry}));
    plan.Set("openrouter", *inst);
    QUORVEL_RETURN_IF_ERROR(validateReasoningPlanValue(plan));
  }
  return base::Status();
}

namespace {

base::Status ResolveAgent(const Value& defaults, const std::string& id, const Value& agent,
                          Value* out) {
  const Value* runtime = Get(agent, "runtime");
  Value chain = Value::NewList();
  const Value* override_value = nullptr;
  if (runtime != nullptr && runtime->is_map()) {
    if (const Value* c = Get(*runtime, "model_chain"); c != nullptr && c->is_list()) chain = *c;
    override_value = Get(*runtime, "openrouter");
  }
  QUORVEL_ASSIGN_OR_RETURN(Value plan, resolveAgentReasoning(defaults, id, chain, override_value));
  if (out != nullptr) *out = std::move(plan);
  return base::Status();
}

const Value& Defaults(const Value& config) {
  static const Value kEmpty = Value::NewMap();
  const Value* d = Get(config, "reasoning");
  return d != nullptr ? *d : kEmpty;
}

}  // namespace

base::Status validateHomeReasoning(const Value& defaults) {
  base::Status s = validateReasoningDefaults(defaults);
  if (s.ok()) return s;
  return KeyRefusal(s.error(), {"reasoning"}, "is not a reasoning policy the product accepts");
}

base::Result<Value> resolveAgentReasoning(const Value& defaults, const std::string& agent,
                                          const Value& agent_chain, const Value* agent_override) {
  base::Result<Value> plan = resolveReasoningValue(defaults, agent_chain, agent_override);
  if (plan.ok()) return plan;
  return KeyRefusal(plan.error(), {"agents", agent, "runtime", "model_chain"},
                    "does not fit the reasoning policy of the home");
}

base::Status validateReasoningConfigurationValue(const base::Context& ctx, const Value& config) {
  const Value& defaults = Defaults(config);
  QUORVEL_RETURN_IF_ERROR(validateHomeReasoning(defaults));
  const Value* agents = Get(config, "agents");
  if (agents == nullptr || !agents->is_map()) return base::Status();
  for (const Member& a : agents->map()) {
    QUORVEL_RETURN_IF_ERROR(ctx.Err());
    QUORVEL_RETURN_IF_ERROR(ResolveAgent(defaults, a.key, a.value, nullptr));
  }
  return base::Status();
}

base::Result<ReasoningPlan> newReasoningPlan(const Value& plan) {
  QUORVEL_RETURN_IF_ERROR(validateReasoningPlanValue(plan));
  QUORVEL_ASSIGN_OR_RETURN(std::string encoded, sourceValue(plan));
  const Value& entries = *plan.Find("entries");
  bool single_native = entries.list().size() == 1 &&
                       IsText(entries.list()[0].Find("provider"), "codex") &&
                       Get(entries.list()[0], "reasoning_effort") != nullptr &&
                       Get(plan, "openrouter") == nullptr;
  ReasoningPlan p;
  p.encoded_ = std::move(encoded);
  p.uses_executor_ = !single_native;
  return p;
}

base::Result<ReasoningPlan> ResolveReasoningPlan(const base::Context& ctx,
                                                 std::string_view raw_json,
                                                 std::string_view agent,
                                                 const std::optional<std::string>& selection) {
  QUORVEL_ASSIGN_OR_RETURN(Value config, reasoningConfiguration(ctx, raw_json));
  QUORVEL_RETURN_IF_ERROR(validateReasoningConfigurationValue(ctx, config));
  const Value* agents = Get(config, "agents");
  const Value* a = agents != nullptr ? Get(*agents, agent) : nullptr;
  if (a == nullptr) return ErrReasoningPolicy;
  Value plan;
  QUORVEL_RETURN_IF_ERROR(ResolveAgent(Defaults(config), std::string(agent), *a, &plan));
  QUORVEL_ASSIGN_OR_RETURN(ReasoningPlan p, newReasoningPlan(plan));
  return p.WithConversationOverride(ctx, selection);
}

base::Result<ReasoningPlan> ReasoningPlan::WithConversationOverride(
    const base::Context& ctx, const std::optional<std::string>& selection) const {
  QUORVEL_RETURN_IF_ERROR(ctx.Err());
  if (encoded_.empty()) return ErrReasoningPolicy;
  if (!selection) return *this;
  QUORVEL_ASSIGN_OR_RETURN(Value plan, configurationRaw(encoded_));
  std::string target = selection->find('/') == std::string::npos ? "codex/" + *selection
                                                                   : *selection;
  size_t slash = target.find('/');
  std::string provider = target.substr(0, slash);
  std::string model = target.substr(slash + 1);
  const Value::List& chain = plan.Find("entries")->list();
  const Value* selected = nullptr;
  for (const Value& e : chain) {
    if (EntryKey(e) == target) {
      selected = &e;
      break;
    }
  }
  Value entry;
  if (selected != nullptr) {
    entry = *selected;
  } else {
    if (provider == "openrouter" || provider == "local_openai") return ErrReasoningPolicy;
    entry = Value::NewMap();
    entry.Set("provider", Value::String(provider));
    entry.Set("model", Value::String(model));
    if (!chain.empty() && chain[0].is_map()) {
      if (const Value* eff = chain[0].Find("reasoning_effort")) entry.Set("reasoning_effort", *eff);
    }
  }
  Value next = Value::NewList({entry});
  for (size_t i = 1; i < chain.size(); ++i) {
    if (EntryKey(chain[i]) != target) next.list().push_back(chain[i]);
  }
  if (!Uses(next, "openrouter")) plan.Erase("openrouter");
  plan.Set("entries", std::move(next));
  return newReasoningPlan(plan);
}

}  // namespace quorvel::configuration
