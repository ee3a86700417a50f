#include "control/toolregistry/registry.h"

#include <algorithm>

#include "base/json_reader.h"
#include "base/json_writer.h"
#include "base/sha256.h"
#include "control/toolregistry/errors.h"
#include "control/toolregistry/internal/registry_data.h"
#include "storage/corestore/stored_json.h"

namespace quorvel::toolregistry {
namespace {

bool OneOf(std::string_view v, std::initializer_list<std::string_view> choices) {
  return std::find(choices.begin(), choices.end(), v) != choices.end();
}

// Sorted bytewise without repeats; false when an entry is not valid UTF-8.
bool SetForm(std::vector<std::string>* list) {
  for (const std::string& s : *list) {
    if (!base::json::ValidUTF8(s)) return false;
  }
  std::sort(list->begin(), list->end());
  list->erase(std::unique(list->begin(), list->end()), list->end());
  return true;
}

base::Status normalizeDescriptor(Descriptor* d) {
  Spec& s = d->Spec;
  if (!ValidPath(d->Path, false) || !base::json::ValidUTF8(s.Description)) return ErrRegistry;
  if (s.ImplementationDigest.empty() || !base::json::ValidUTF8(s.ImplementationDigest)) {
    return ErrRegistry;
  }
  if (s.HIL.empty()) s.HIL = "risk_based";
  if (s.ApprovalAudience.empty()) s.ApprovalAudience = "owner";
  if (s.Executor.empty()) s.Executor = "control_plane";
  if (!OneOf(s.Risk, {"read_only", "proposal", "conversation_interaction", "reversible_write",
                      "external_write", "destructive"}) ||
      !OneOf(s.HIL, {"risk_based", "required", "not_required", "scoped"}) ||
      !OneOf(s.ApprovalAudience, {"owner", "requester"}) ||
      !OneOf(s.Executor, {"control_plane", "runner", "worker", "transport", "host_bridge"})) {
    return ErrRegistry;
  }
  for (auto* list : {&s.Capabilities, &s.Resources, &s.Roots, &s.Egress, &s.Secrets}) {
    if (!SetForm(list)) return ErrRegistry;
  }
  for (std::string* schema : {&d->Input, &d->Output}) {
    auto canonical = corestore::CanonicalStoredJSON(*schema);
    if (!canonical) return ErrRegistry;
    *schema = std::move(*canonical);
  }
  if (!s.Idempotent && !s.Effect) return ErrRegistry;
  if (s.Effect) {
    const Effect& e = *s.Effect;
    for (const std::string* t :
         {&e.DispatchBoundary, &e.IdempotencyBehavior, &e.ReconciliationStrategy, &e.RetryBehavior,
          &e.PayloadRedactionPolicy, &e.RetentionClass}) {
      if (!base::json::ValidUTF8(*t)) return ErrRegistry;
    }
  }
  return base::Status();
}

}  // namespace

Registry::Registry() = default;

base::Result<Registry> Registry::New(std::vector<Descriptor> descriptors,
                                     std::vector<FamilyBinding> families) {
  auto data = std::make_shared<Data>();
  for (Descriptor& d : descriptors) {
    QUORVEL_RETURN_IF_ERROR(normalizeDescriptor(&d));
    QUORVEL_ASSIGN_OR_RETURN(std::string wire, WireName(d.Path));
    if (data->tools.count(d.Path) > 0 || data->wire.count(wire) > 0) return ErrRegistry;
    QUORVEL_ASSIGN_OR_RETURN(std::string canonical, DescriptorJSON(d));
    data->wire.emplace(std::move(wire), d.Path);
    data->paths.push_back(d.Path);
    std::string path = d.Path;
    data->tools.emplace(std::move(path), Data::Tool{std::move(d), std::move(canonical)});
  }
  std::sort(data->paths.begin(), data->paths.end());

  std::map<std::string, std::string, std::less<>> family_json_by_id;
  std::map<std::string, std::string, std::less<>> family_json_by_prefix;
  for (const FamilyBinding& binding : families) {
    Family family = binding.Family;  // a copy, lists included
    if (!ValidPath(binding.Prefix, false)) return ErrRegistry;
    QUORVEL_RETURN_IF_ERROR(family.Validate());
    QUORVEL_ASSIGN_OR_RETURN(std::string json, FamilyJSON(family));
    auto bound = family_json_by_prefix.find(binding.Prefix);
    if (bound != family_json_by_prefix.end() && bound->second != json) return ErrRegistry;
    auto same_id = family_json_by_id.find(family.ID);
    if (same_id != family_json_by_id.end() && same_id->second != json) return ErrRegistry;
    bool covers = std::any_of(data->paths.begin(), data->paths.end(),
                              [&](const std::string& p) { return Prefix(p, binding.Prefix); });
    if (!covers) return ErrRegistry;
    family_json_by_prefix.insert_or_assign(binding.Prefix, json);
    family_json_by_id.insert_or_assign(family.ID, json);
    data->families.insert_or_assign(binding.Prefix, std::move(family));
  }

  base::json::Writer w;
  w.BeginObject().Key("families").BeginArray();
  for (const auto& [prefix, json] : family_json_by_prefix) {
    w.BeginObject().Key("prefix").String(prefix).Key("family").Raw(json).EndObject();
  }
  w.EndArray().Key("tools").BeginArray();
  for (const std::string& path : data->paths) w.Raw(data->tools.find(path)->second.canonical);
  w.EndArray().EndObject();
  auto canonical = corestore::CanonicalStoredJSON(w.str());
  if (!canonical) return ErrRegistry;
  data->digest = base::Sha256Hex(*canonical);
  return Registry(std::move(data));
}

std::string Registry::Digest() const { return data_ ? data_->digest : std::string(); }

std::vector<std::string> Registry::Paths() const {
  return data_ ? data_->paths : std::vector<std::string>();
}

base::Result<View> Registry::View(const std::vector<std::string>& paths) const {
  if (!data_) return ErrRegistry;
  toolregistry::View view;
  view.registry_ = *this;
  for (const std::string& p : paths) {
    if (data_->tools.count(p) == 0) return ErrUnknown;
    view.allowed_.insert(p);
  }
  view.paths_.assign(view.allowed_.begin(), view.allowed_.end());
  return view;
}

bool View::Granted(std::string_view path) const {
  return !absent() && allowed_.find(path) != allowed_.end();
}

base::Result<Descriptor> View::Descriptor(std::string_view path) const {
  if (!Granted(path)) return ErrNotGranted;
  return registry_.data_->tools.find(path)->second.descriptor;
}

base::Result<std::string> View::Resolve(std::string_view query, std::string_view scope) const {
  if (absent() || !ValidPath(scope, true)) return ErrRegistry;
  const Registry::Data& data = *registry_.data_;
  std::optional<std::string> candidate;
  if (ValidPath(query, true)) {
    if (data.tools.count(query) > 0) {
      candidate = std::string(query);
    } else if (!scope.empty()) {
      std::string joined(scope);
      if (!query.empty()) joined += "." + std::string(query);
      if (data.tools.count(joined) > 0) candidate = std::move(joined);
    }
  }
  if (!candidate) {
    const std::string suffix = "." + std::string(query);
    for (const std::string& p : data.paths) {
      bool match = p == query || (p.size() > suffix.size() &&
                                  p.compare(p.size() - suffix.size(), suffix.size(), suffix) == 0);
      if (!match) continue;
      if (candidate) return ErrAmbiguous;
      candidate = p;
    }
  }
  if (!candidate) return ErrUnknown;
  if (!Granted(*candidate)) return ErrNotGranted;
  return std::move(*candidate);
}

base::Result<std::string> View::ResolveWire(std::string_view wire) const {
  if (absent()) return ErrRegistry;
  const auto& names = registry_.data_->wire;
  auto it = names.find(wire);
  if (it == names.end()) return ErrUnknown;
  if (!Granted(it->second)) return ErrNotGranted;
  return it->second;
}

base::Result<std::optional<Family>> View::FamilyFor(std::string_view path) const {
  if (!Granted(path)) return ErrNotGranted;
  const Family* best = nullptr;
  size_t best_length = 0;
  for (const auto& [prefix, family] : registry_.data_->families) {
    if (Prefix(path, prefix) && (best == nullptr || prefix.size() > best_length)) {
      best = &family;
      best_length = prefix.size();
    }
  }
  if (best == nullptr) return std::optional<Family>();
  return std::optional<Family>(*best);
}

}  // namespace quorvel::toolregistry
