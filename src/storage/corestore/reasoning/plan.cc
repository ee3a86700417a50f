// Plan entries, failure facts and the chain cursor: pure values with no database access.
#include <array>
#include <charconv>

#include "base/json_value.h"
#include "base/json_writer.h"
#include "base/sha256.h"
#include "runner/domain/provider_json.h"
#include "runner/domain/start.h"
#include "storage/corestore/errors.h"
#include "storage/corestore/reasoning/reasoning.h"
#include "storage/corestore/reasoning/texts.h"
#include "storage/corestore/stored_json.h"

namespace quorvel::corestore {
namespace {

namespace v1 = experiment::runner::v1;

// The provider of a cursor value: a string, or an object with exactly one member whose
// value is null (its name is the provider); one of the four providers.
std::optional<std::string> CursorProvider(const domain::ProviderValue& v) {
  std::string name;
  if (const auto* text = std::get_if<std::string>(&v.variant())) {
    name = *text;
  } else if (const auto* map = std::get_if<domain::ProviderMap>(&v.variant())) {
    if (map->size() != 1 ||
        !std::holds_alternative<std::monostate>(map->begin()->second.variant())) {
      return std::nullopt;
    }
    name = map->begin()->first;
  } else {
    return std::nullopt;
  }
  if (reasoningProviderValue(name) == 0) return std::nullopt;
  return name;
}

std::optional<uint64_t> CursorIndex(const domain::ProviderValue& v) {
  const auto* number = std::get_if<domain::ProviderValue::NumberText>(&v.variant());
  if (number == nullptr || number->text.empty()) return std::nullopt;
  for (char c : number->text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  uint64_t n = 0;
  auto [end, ec] =
      std::from_chars(number->text.data(), number->text.data() + number->text.size(), n);
  if (ec != std::errc() || end != number->text.data() + number->text.size()) return std::nullopt;
  return n;
}

void WriteEntries(base::json::Writer& w, const std::vector<ReasoningEntry>& entries) {
  w.BeginArray();
  for (const ReasoningEntry& e : entries) {
    w.BeginObject().Key("provider").String(e.Provider).Key("model").String(e.Model);
    if (e.Effort) w.Key("reasoning_effort").String(*e.Effort);
    w.EndObject();
  }
  w.EndArray();
}

// A provider or effort text given as a string or as an object naming it with a null value.
std::optional<std::string> EnumMember(const base::json::Value& v) {
  if (v.is_string()) return v.text;
  if (v.is_object() && v.members.size() == 1 && v.members[0].second.is_null()) {
    return v.members[0].first;
  }
  return std::nullopt;
}

}  // namespace

base::Result<std::string> ReasoningFailure::JSON() const {
  base::json::Writer w;
  w.BeginObject().Key("kind").String(Kind).Key("scope").String(Scope).EndObject();
  return sourceStructJSON(w.str());
}

std::string reasoningEntriesJSON(const std::vector<ReasoningEntry>& entries) {
  base::json::Writer w;
  WriteEntries(w, entries);
  return w.Take();
}

base::Result<reasoningPlan> reasoningPlanFromWire(const v1::ReasoningChainPlan& wire) {
  QUORVEL_ASSIGN_OR_RETURN(std::string canonical, domain::ReasoningChainJSON(&wire));
  base::Result<base::json::Value> value = base::json::Parse(canonical);
  if (!value.ok() || !value->is_object()) return ErrReasoningChain;
  reasoningPlan plan;
  if (const base::json::Value* limit = value->Find("installation_daily_limit_usd")) {
    if (!limit->is_string()) return ErrReasoningChain;
    plan.GlobalLimit = limit->text;
  }
  const base::json::Value* entries = value->Find("entries");
  if (entries == nullptr || !entries->is_array()) return ErrReasoningChain;
  for (const base::json::Value& item : entries->items) {
    const base::json::Value* provider = item.Find("provider");
    const base::json::Value* model = item.Find("model");
    const base::json::Value* effort = item.Find("reasoning_effort");
    if (provider == nullptr || !provider->is_string() || model == nullptr || !model->is_string() ||
        (effort != nullptr && !effort->is_string())) {
      return ErrReasoningChain;
    }
    plan.Entries.push_back(ReasoningEntry{
        provider->text, model->text,
        effort != nullptr ? std::optional<std::string>(effort->text) : std::nullopt});
  }
  if (const base::json::Value* policy = value->Find("openrouter")) {
    reasoningPolicy p;
    const base::json::Value* allowed = policy->Find("allowed_providers");
    const base::json::Value* collection = policy->Find("data_collection");
    const base::json::Value* retention = policy->Find("zero_data_retention");
    const base::json::Value* run = policy->Find("max_run_cost_usd");
    const base::json::Value* daily = policy->Find("max_daily_cost_usd");
    if (allowed == nullptr || !allowed->is_array() || collection == nullptr ||
        !collection->is_string() || retention == nullptr ||
        retention->kind != base::json::Value::Kind::kBool || run == nullptr || !run->is_string() ||
        daily == nullptr || !daily->is_string()) {
      return ErrReasoningChain;
    }
    for (const base::json::Value& name : allowed->items) {
      if (!name.is_string()) return ErrReasoningChain;
      p.AllowedProviders.push_back(name.text);
    }
    p.DataCollection = collection->text;
    p.ZeroDataRetention = retention->boolean;
    p.RunCost = run->text;
    p.DailyCost = daily->text;
    plan.Policy = std::move(p);
  }
  return plan;
}

base::Status reasoningEntryWire(const ReasoningEntry& entry, v1::ModelChainEntry* out) {
  v1::ReasoningChainPlan plan;
  v1::ModelChainEntry* e = plan.add_entries();
  e->set_provider(static_cast<v1::ReasoningProvider>(reasoningProviderValue(entry.Provider)));
  e->set_model(entry.Model);
  if (entry.Effort) {
    int effort = reasoningEffortValue(*entry.Effort);
    if (effort == 0) return ErrReasoningChain;
    e->set_reasoning_effort(static_cast<v1::ReasoningEffort>(effort));
  }
  if (entry.Provider == "openrouter") {
    v1::OpenRouterPolicy* policy = plan.mutable_openrouter();
    policy->add_allowed_providers()->assign(1, '*');
    policy->set_data_collection(v1::PROVIDER_DATA_COLLECTION_DENY);
    policy->set_max_run_cost_usd("0.000000");
    policy->set_max_daily_cost_usd("0.000000");
  }
  if (out != nullptr) *out = *e;
  return domain::ReasoningChainJSON(&plan).status();
}

base::Result<std::vector<ReasoningEntry>> decodeReasoningEntries(std::string_view raw) {
  if (raw.empty() || raw.size() > 131072 || !sourceJSONValid(raw)) {
    return ErrReasoningChain;
  }
  base::Result<base::json::Value> value = base::json::Parse(raw);
  if (!value.ok() || !value->is_array()) return ErrReasoningChain;
  // Each element as its members; the array form is provider, model and effort.
  std::vector<std::vector<std::pair<std::string, base::json::Value>>> elements;
  for (const base::json::Value& item : value->items) {
    if (item.is_object()) {
      elements.push_back(item.members);
    } else if (item.is_array() && (item.items.size() == 2 || item.items.size() == 3)) {
      std::vector<std::pair<std::string, base::json::Value>> members{{"provider", item.items[0]},
                                                                     {"model", item.items[1]}};
      if (item.items.size() == 3) members.emplace_back("reasoning_effort", item.items[2]);
      elements.push_back(std::move(members));
    } else {
      return ErrReasoningChain;
    }
  }
  auto find = [](const std::vector<std::pair<std::string, base::json::Value>>& members,
                 std::string_view name) -> const base::json::Value* {
    const base::json::Value* found = nullptr;
    for (const auto& [key, v] : members) {
      if (key == name) found = &v;
    }
    return found;
  };
  // The older target form: every element names "provider/model" as its target.
  bool targets = !elements.empty();
  for (const auto& members : elements) targets = targets && find(members, "target") != nullptr;
  if (targets) {
    for (auto& members : elements) {
      const base::json::Value* target = find(members, "target");
      if (find(members, "provider") != nullptr || find(members, "model") != nullptr ||
          !target->is_string() || target->text.find('/') == std::string::npos) {
        return ErrReasoningChain;
      }
      const std::string text = target->text;
      const size_t slash = text.find('/');
      std::vector<std::pair<std::string, base::json::Value>> converted;
      for (auto& [key, v] : members) {
        if (key != "target") converted.emplace_back(key, v);
      }
      converted.emplace_back("provider", base::json::Value::String(text.substr(0, slash)));
      converted.emplace_back("model", base::json::Value::String(text.substr(slash + 1)));
      members = std::move(converted);
    }
  }
  std::vector<ReasoningEntry> entries;
  for (const auto& members : elements) {
    for (const auto& [key, v] : members) {
      if (key != "provider" && key != "model" && key != "reasoning_effort")
        return ErrReasoningChain;
    }
    const base::json::Value* provider = find(members, "provider");
    // The provider value goes through the contract's reader, whose refusal (a missing
    // provider among them) is returned as it is.
    QUORVEL_ASSIGN_OR_RETURN(
        domain::ProviderValue parsed,
        domain::ParseNativeProviderJSON(provider != nullptr ? base::json::Encode(*provider) : ""));
    std::optional<std::string> provider_name = CursorProvider(parsed);
    const base::json::Value* model = find(members, "model");
    if (!provider_name || model == nullptr || !model->is_string()) return ErrReasoningChain;
    ReasoningEntry entry{*provider_name, model->text, std::nullopt};
    const base::json::Value* effort = find(members, "reasoning_effort");
    if (effort != nullptr && !effort->is_null()) {
      std::optional<std::string> text = EnumMember(*effort);
      if (!text || reasoningEffortValue(*text) == 0) return ErrReasoningChain;
      entry.Effort = *text;
    }
    QUORVEL_RETURN_IF_ERROR(reasoningEntryWire(entry, nullptr));
    entries.push_back(std::move(entry));
  }
  return entries;
}

int64_t reasoningMicros(std::string_view value) {
  const size_t point = value.find('.');
  std::string_view whole = value.substr(0, point);
  std::string_view fraction = point == std::string_view::npos ? "" : value.substr(point + 1);
  auto parse = [](std::string_view text) {
    int64_t n = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    return ec == std::errc() && end == text.data() + text.size() ? n : 0;
  };
  return parse(whole) * 1000000 + parse(fraction);
}

std::pair<std::string, std::string> ReasoningProviderFailure(const v1::ProviderFailure* failure) {
  if (failure == nullptr) return {"unknown", "unknown"};
  return {std::string(reasoningFailureKindText(failure->kind())),
          std::string(reasoningFailureScopeText(failure->scope()))};
}

base::Result<std::string> reasoningPolicyDigest(std::string_view agent, const reasoningPlan& plan) {
  base::json::Writer w;
  w.BeginArray().String(agent);
  WriteEntries(w, plan.Entries);
  if (plan.Policy) {
    const reasoningPolicy& p = *plan.Policy;
    w.BeginObject().Key("allowed_providers").BeginArray();
    for (const std::string& name : p.AllowedProviders) w.String(name);
    w.EndArray()
        .Key("data_collection")
        .String(p.DataCollection)
        .Key("zero_data_retention")
        .Bool(p.ZeroDataRetention)
        .Key("max_run_cost_usd")
        .String(p.RunCost)
        .Key("max_daily_cost_usd")
        .String(p.DailyCost)
        .EndObject();
  } else {
    w.Null();
  }
  if (plan.GlobalLimit) {
    w.String(*plan.GlobalLimit);
  } else {
    w.Null();
  }
  w.EndArray();
  QUORVEL_ASSIGN_OR_RETURN(std::string json, sourceStructJSON(w.str()));
  return base::Sha256Hex(json);
}

// ---- the cursor ----

ReasoningCursor::ReasoningCursor(const ReasoningCursor& other) {
  std::lock_guard<std::mutex> lock(other.mu_);
  next_ = other.next_;
  active_ = other.active_;
  unavailable_ = other.unavailable_;
  terminal_ = other.terminal_;
}

ReasoningCursor& ReasoningCursor::operator=(const ReasoningCursor& other) {
  if (this == &other) return *this;
  ReasoningCursor copy(other);
  std::lock_guard<std::mutex> lock(mu_);
  next_ = copy.next_;
  active_ = std::move(copy.active_);
  unavailable_ = std::move(copy.unavailable_);
  terminal_ = copy.terminal_;
  return *this;
}

std::string ReasoningCursor::JSON() const {
  std::lock_guard<std::mutex> lock(mu_);
  base::json::Writer w;
  w.BeginObject().Key("next").Uint(next_).Key("active");
  if (active_) {
    w.BeginArray().Uint(active_->first).String(active_->second).EndArray();
  } else {
    w.Null();
  }
  w.Key("unavailable").BeginArray();
  for (std::string_view provider : kReasoningProviders) {
    if (unavailable_.count(std::string(provider)) != 0) w.String(provider);
  }
  w.EndArray().Key("terminal").Bool(terminal_).EndObject();
  return w.Take();
}

bool ReasoningCursor::Terminal() const {
  std::lock_guard<std::mutex> lock(mu_);
  return terminal_;
}

std::optional<std::pair<uint64_t, std::string>> ReasoningCursor::Active() const {
  std::lock_guard<std::mutex> lock(mu_);
  return active_;
}

base::Result<ReasoningCursor> DecodeReasoningCursor(std::string_view raw) {
  if (raw.empty() || raw.size() > 65536 || !sourceJSONValid(raw)) return ErrReasoningCursor;
  const size_t first = raw.find_first_not_of(" \t\r\n");
  const size_t last = raw.find_last_not_of(" \t\r\n");
  std::string_view text = raw.substr(first, last - first + 1);
  std::string next, active = "null", unavailable, terminal;
  if (text.front() == '[') {
    base::Result<base::json::Value> value = base::json::Parse(text);
    if (!value.ok() || !value->is_array() || value->items.size() != 4) return ErrReasoningCursor;
    next = base::json::Encode(value->items[0]);
    active = base::json::Encode(value->items[1]);
    unavailable = base::json::Encode(value->items[2]);
    terminal = base::json::Encode(value->items[3]);
  } else {
    base::Result<MemberMap> members = strictNotificationFields(
        text, {{"next", true}, {"active", false}, {"unavailable", true}, {"terminal", true}});
    if (!members.ok()) return ErrReasoningCursor;
    next = (*members)["next"];
    if (members->count("active") != 0) active = (*members)["active"];
    unavailable = (*members)["unavailable"];
    terminal = (*members)["terminal"];
  }
  auto parse = [](const std::string& member) { return domain::ParseNativeProviderJSON(member); };
  base::Result<domain::ProviderValue> n = parse(next);
  base::Result<domain::ProviderValue> a = parse(active);
  base::Result<domain::ProviderValue> u = parse(unavailable);
  base::Result<domain::ProviderValue> t = parse(terminal);
  if (!n.ok() || !a.ok() || !u.ok() || !t.ok()) return ErrReasoningCursor;
  ReasoningCursor cursor;
  std::optional<uint64_t> index = CursorIndex(*n);
  const bool* done = std::get_if<bool>(&t->variant());
  if (!index || done == nullptr) return ErrReasoningCursor;
  cursor.next_ = *index;
  cursor.terminal_ = *done;
  if (!std::holds_alternative<std::monostate>(a->variant())) {
    const auto* pair = std::get_if<domain::ProviderList>(&a->variant());
    if (pair == nullptr || pair->size() != 2) return ErrReasoningCursor;
    std::optional<uint64_t> open = CursorIndex((*pair)[0]);
    std::optional<std::string> provider = CursorProvider((*pair)[1]);
    if (!open || !provider) return ErrReasoningCursor;
    cursor.active_ = std::make_pair(*open, *provider);
  }
  const auto* ruled_out = std::get_if<domain::ProviderList>(&u->variant());
  if (ruled_out == nullptr) return ErrReasoningCursor;
  for (const domain::ProviderValue& item : *ruled_out) {
    std::optional<std::string> provider = CursorProvider(item);
    if (!provider) return ErrReasoningCursor;
    cursor.unavailable_.insert(*provider);
  }
  return cursor;
}

base::Result<std::optional<uint64_t>> ReasoningCursor::SelectProviders(
    const base::Context& ctx, const std::vector<std::string>& providers) {
  QUORVEL_RETURN_IF_ERROR(ctx.Err());
  std::lock_guard<std::mutex> lock(mu_);
  if (active_) return ErrReasoningCursor;
  if (terminal_) return std::optional<uint64_t>();
  if (providers.empty() || providers.size() > 5) return ErrReasoningCursor;
  while (next_ < providers.size()) {
    const uint64_t i = next_;
    const std::string& provider = providers[i];
    if (reasoningProviderValue(provider) == 0) return ErrReasoningCursor;
    next_ = i + 1;
    if (unavailable_.count(provider) != 0) continue;
    active_ = std::make_pair(i, provider);
    return std::optional<uint64_t>(i);
  }
  terminal_ = true;
  return std::optional<uint64_t>();
}

base::Status ReasoningCursor::Finish(const base::Context& ctx,
                                     const std::optional<ReasoningFailure>& failure,
                                     std::string_view safety) {
  QUORVEL_RETURN_IF_ERROR(ctx.Err());
  if (safety != kNoToolsDispatched && safety != kSettledCheckpoint && safety != kUnsettled) {
    return ErrReasoningCursor;
  }
  if (failure && (reasoningFailureKindValue(failure->Kind) == 0 ||
                  reasoningFailureScopeValue(failure->Scope) == 0)) {
    return ErrReasoningCursor;
  }
  std::lock_guard<std::mutex> lock(mu_);
  if (!active_) return ErrReasoningCursor;
  const std::string provider = active_->second;
  active_.reset();
  if (!failure || safety == kUnsettled || !retryableReasoningFailure(failure->Kind)) {
    terminal_ = true;
    return base::Status();
  }
  if (failure->Scope == "account" || failure->Scope == "adapter") unavailable_.insert(provider);
  return base::Status();
}

base::Status ReasoningCursor::Cancel(const base::Context& ctx) {
  QUORVEL_RETURN_IF_ERROR(ctx.Err());
  std::lock_guard<std::mutex> lock(mu_);
  terminal_ = true;
  return base::Status();
}

}  // namespace quorvel::corestore
