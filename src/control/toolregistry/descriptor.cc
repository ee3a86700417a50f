#include "control/toolregistry/descriptor.h"

#include <set>

#include "base/json_reader.h"
#include "base/json_writer.h"
#include "control/toolregistry/errors.h"
#include "control/toolregistry/internal/text.h"
#include "storage/corestore/stored_json.h"

namespace quorvel::toolregistry {
namespace {

bool WordChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

bool ValidFamilyID(std::string_view id) {
  if (id.empty() || id.size() > 160) return false;
  auto alnum = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  };
  if (!alnum(id[0])) return false;
  for (char c : id.substr(1)) {
    if (!alnum(c) && c != '-' && c != '.' && c != '_') return false;
  }
  return true;
}

bool ValidList(const std::vector<std::string>& list, size_t max_entries, size_t max_chars) {
  if (list.size() > max_entries) return false;
  std::set<std::string> folded;
  for (const std::string& entry : list) {
    if (!internal::ValidFamilyText(entry, max_chars)) return false;
    if (!folded.insert(internal::RootLower(entry)).second) return false;
  }
  return true;
}

void Strings(base::json::Writer& w, const std::vector<std::string>& list) {
  w.BeginArray();
  for (const std::string& s : list) w.String(s);
  w.EndArray();
}

bool AllUTF8(const std::vector<std::string>& list) {
  for (const std::string& s : list) {
    if (!base::json::ValidUTF8(s)) return false;
  }
  return true;
}

void WriteSpec(base::json::Writer& w, const Spec& s) {
  w.BeginObject();
  w.Key("description").String(s.Description);
  w.Key("risk").String(s.Risk);
  w.Key("hil").String(s.HIL);
  w.Key("approval_audience").String(s.ApprovalAudience);
  w.Key("capabilities");
  Strings(w, s.Capabilities);
  w.Key("timeout_ms").Uint(s.TimeoutMS);
  w.Key("resources");
  Strings(w, s.Resources);
  w.Key("roots");
  Strings(w, s.Roots);
  w.Key("egress");
  Strings(w, s.Egress);
  w.Key("secrets");
  Strings(w, s.Secrets);
  w.Key("idempotent").Bool(s.Idempotent);
  w.Key("executor").String(s.Executor);
  w.Key("implementation_digest").String(s.ImplementationDigest);
  w.Key("effect");
  if (!s.Effect) {
    w.Null();
  } else {
    const Effect& e = *s.Effect;
    w.BeginObject()
        .Key("dispatch_boundary")
        .String(e.DispatchBoundary)
        .Key("idempotency_behavior")
        .String(e.IdempotencyBehavior)
        .Key("reconciliation_strategy")
        .String(e.ReconciliationStrategy)
        .Key("retry_behavior")
        .String(e.RetryBehavior)
        .Key("payload_redaction_policy")
        .String(e.PayloadRedactionPolicy)
        .Key("retention_class")
        .String(e.RetentionClass)
        .EndObject();
  }
  w.EndObject();
}

base::Result<std::string> Canonical(const std::string& written) {
  auto text = corestore::CanonicalStoredJSON(written);
  if (!text) return ErrRegistry;
  return std::move(*text);
}

}  // namespace

bool ValidPath(std::string_view path, bool root) {
  if (path.empty()) return root;
  size_t start = 0;
  for (;;) {
    size_t dot = path.find('.', start);
    std::string_view segment =
        path.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (segment.empty() || segment.find("__") != std::string_view::npos) return false;
    for (char c : segment) {
      if (!WordChar(c)) return false;
    }
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

base::Result<std::string> WireName(std::string_view path) {
  if (!ValidPath(path, false)) return ErrRegistry;
  std::string out;
  for (char c : path) {
    if (c == '.') {
      out += "__";
    } else {
      out += c;
    }
  }
  return out;
}

bool Prefix(std::string_view path, std::string_view prefix) {
  if (prefix.empty()) return true;
  if (path.size() < prefix.size() || path.substr(0, prefix.size()) != prefix) return false;
  return path.size() == prefix.size() || path[prefix.size()] == '.';
}

bool requiresApproval(const Spec& spec) {
  if (spec.HIL == "required" || spec.HIL == "scoped") return true;
  if (spec.HIL == "not_required") return false;
  return spec.Risk != "read_only" && spec.Risk != "proposal" &&
         spec.Risk != "conversation_interaction";
}

base::Status Family::Validate() const {
  if (!ValidFamilyID(ID)) return ErrRegistry;
  if (!internal::ValidFamilyText(DisplayName, 64)) return ErrRegistry;
  if (!internal::ValidFamilyText(Summary, 240)) return ErrRegistry;
  if (Tier != "everyday" && Tier != "administrative" && Tier != "specialized") {
    return ErrRegistry;
  }
  if (!ValidList(IntentExamples, 6, 120) || !ValidList(SearchAliases, 12, 64)) {
    return ErrRegistry;
  }
  return base::Status();
}

base::Result<std::string> SpecJSON(const Spec& spec) {
  base::json::Writer w;
  WriteSpec(w, spec);
  return Canonical(w.str());
}

base::Result<std::string> DescriptorJSON(const Descriptor& d) {
  if (!base::json::ValidUTF8(d.Path) || !AllUTF8(d.Spec.Capabilities)) return ErrRegistry;
  // Each schema must be exactly one JSON value, so that it cannot add members around it.
  for (const std::string* schema : {&d.Input, &d.Output}) {
    if (!schema->empty() && !corestore::sourceJSONValid(*schema)) return ErrRegistry;
  }
  base::json::Writer w;
  w.BeginObject();
  w.Key("path").String(d.Path);
  w.Key("spec");
  WriteSpec(w, d.Spec);
  w.Key("input").Raw(d.Input.empty() ? std::string_view("null") : std::string_view(d.Input));
  w.Key("output").Raw(d.Output.empty() ? std::string_view("null") : std::string_view(d.Output));
  w.EndObject();
  return Canonical(w.str());
}

base::Result<std::string> FamilyJSON(const Family& f) {
  base::json::Writer w;
  w.BeginObject();
  w.Key("id").String(f.ID);
  w.Key("display_name").String(f.DisplayName);
  w.Key("summary").String(f.Summary);
  w.Key("tier").String(f.Tier);
  w.Key("intent_examples");
  Strings(w, f.IntentExamples);
  w.Key("search_aliases");
  Strings(w, f.SearchAliases);
  w.EndObject();
  return Canonical(w.str());
}

}  // namespace quorvel::toolregistry
