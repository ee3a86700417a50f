// The runner protocol form of a reasoning plan. It lives in its own library so that the
// configuration package itself does not depend on the runner contract rules.
#include <cctype>

#include "control/configuration/errors.h"
#include "control/configuration/reasoning.h"
#include "quorvel/experiment/runner/v1/runner.pb.h"
#include "runner/domain/start.h"

namespace quorvel::configuration {

namespace {

namespace v1 = experiment::runner::v1;

v1::ReasoningProvider ProviderOf(std::string_view t) {
  if (t == "codex") return v1::REASONING_PROVIDER_CODEX;
  if (t == "openrouter") return v1::REASONING_PROVIDER_OPENROUTER;
  if (t == "local_openai") return v1::REASONING_PROVIDER_LOCAL_OPENAI;
  if (t == "grok") return v1::REASONING_PROVIDER_GROK;
  return v1::REASONING_PROVIDER_UNSPECIFIED;
}

v1::ReasoningEffort EffortOf(std::string_view t) {
  static const char* kNames[] = {"minimal", "low", "medium", "high", "xhigh", "max", "ultra"};
  for (int i = 0; i < 7; ++i) {
    if (t == kNames[i]) return static_cast<v1::ReasoningEffort>(i + 1);
  }
  return v1::REASONING_EFFORT_UNSPECIFIED;
}

// Member look-up without regard to case, as the fixed record reads it.
const Value* Member_(const Value& obj, std::string_view name) {
  if (!obj.is_map()) return nullptr;
  for (const Member& m : obj.map()) {
    if (m.key.size() != name.size()) continue;
    bool eq = true;
    for (size_t i = 0; i < name.size() && eq; ++i) {
      eq = std::tolower(static_cast<unsigned char>(m.key[i])) ==
           std::tolower(static_cast<unsigned char>(name[i]));
    }
    if (eq) return &m.value;
  }
  return nullptr;
}

}  // namespace

base::Status ReasoningPlan::Wire(v1::ReasoningChainPlan* out) const {
  if (encoded_.empty() || out == nullptr) return ErrReasoningPolicy;
  auto plan = configurationRaw(encoded_);
  if (!plan.ok()) return ErrReasoningPolicy;
  out->Clear();
  if (const Value* d = Member_(*plan, "installation_daily_limit_usd"); d && d->is_string()) {
    out->set_installation_daily_limit_usd(d->text());
  }
  const Value* entries = Member_(*plan, "entries");
  if (entries == nullptr || !entries->is_list()) return ErrReasoningPolicy;
  for (const Value& e : entries->list()) {
    const Value* p = Member_(e, "provider");
    const Value* m = Member_(e, "model");
    if (p == nullptr || !p->is_string() || m == nullptr || !m->is_string()) {
      return ErrReasoningPolicy;
    }
    v1::ModelChainEntry* entry = out->add_entries();
    entry->set_provider(ProviderOf(p->text()));
    entry->set_model(m->text());
    if (const Value* eff = Member_(e, "reasoning_effort"); eff && eff->is_string()) {
      entry->set_reasoning_effort(EffortOf(eff->text()));
    }
  }
  if (const Value* pol = Member_(*plan, "openrouter"); pol && pol->is_map()) {
    v1::OpenRouterPolicy* p = out->mutable_openrouter();
    if (const Value* a = Member_(*pol, "allowed_providers"); a && a->is_list()) {
      for (const Value& x : a->list()) {
        if (!x.is_string()) return ErrReasoningPolicy;
        p->add_allowed_providers(x.text());
      }
    }
    const Value* dc = Member_(*pol, "data_collection");
    std::string dct = dc && dc->is_string() ? dc->text() : "";
    p->set_data_collection(dct == "deny"    ? v1::PROVIDER_DATA_COLLECTION_DENY
                           : dct == "allow" ? v1::PROVIDER_DATA_COLLECTION_ALLOW
                                            : v1::PROVIDER_DATA_COLLECTION_UNSPECIFIED);
    const Value* z = Member_(*pol, "zero_data_retention");
    p->set_zero_data_retention(z && z->is_bool() && z->boolean());
    const Value* r = Member_(*pol, "max_run_cost_usd");
    const Value* d = Member_(*pol, "max_daily_cost_usd");
    p->set_max_run_cost_usd(r && r->is_string() ? r->text() : "");
    p->set_max_daily_cost_usd(d && d->is_string() ? d->text() : "");
  }
  QUORVEL_ASSIGN_OR_RETURN(std::string verified, domain::ReasoningChainJSON(out));
  (void)verified;
  return base::Status();
}

}  // namespace quorvel::configuration
