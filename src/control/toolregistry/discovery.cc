// How a view is presented to models: dynamic tool specifications, the progressive list
// with the meta tools, families, search and description.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>

#include "base/json_reader.h"
#include "base/json_writer.h"
#include "control/toolregistry/errors.h"
#include "control/toolregistry/internal/registry_data.h"
#include "control/toolregistry/internal/text.h"
#include "control/toolregistry/registry.h"
#include "storage/corestore/stored_json.h"

namespace quorvel::toolregistry {
namespace {

// The discovery document built into the program: the four meta tools in their order.
constexpr std::string_view kDiscoveryDocument = R"json({
  "source_inputs": {},
  "tools": [
    {"type": "function", "name": "tool__search",
     "description": "Search only the Quorvel tools and capability families already granted to this agent",
     "inputSchema": {"type": "object", "additionalProperties": false, "required": ["query"],
       "properties": {"query": {"type": "string", "minLength": 1, "maxLength": 256},
                      "limit": {"type": "integer", "minimum": 1, "maximum": 20}}},
     "deferLoading": false},
    {"type": "function", "name": "tool__describe",
     "description": "Describe one already-granted Quorvel tool and its schemas",
     "inputSchema": {"type": "object", "additionalProperties": false, "required": ["name"],
       "properties": {"name": {"type": "string"}}},
     "deferLoading": false},
    {"type": "function", "name": "tool__call",
     "description": "Invoke one already-granted Quorvel tool by canonical name",
     "inputSchema": {"type": "object", "additionalProperties": false,
       "required": ["name", "arguments"],
       "properties": {"name": {"type": "string"}, "arguments": {"type": "object"}}},
     "deferLoading": false},
    {"type": "function", "name": "tool__batch_call",
     "description": "Preflight and invoke multiple distinct approval-required Quorvel tools under one exact human approval",
     "inputSchema": {"type": "object", "additionalProperties": false, "required": ["calls"],
       "properties": {
         "calls": {"type": "array", "minItems": 1, "maxItems": 20,
           "items": {"type": "object", "additionalProperties": false,
             "required": ["name", "arguments"],
             "properties": {"name": {"type": "string"}, "arguments": {"type": "object"}}}},
         "reason": {"type": "string", "maxLength": 300}}},
     "deferLoading": false}
  ]
})json";

[[noreturn]] void InvalidDiscovery() {
  std::fputs("invalid source discovery descriptors\n", stderr);
  std::abort();
}

// The four meta tool specifications as canonical JSON, decoded once.
const std::vector<std::string>& MetaTools() {
  static const std::vector<std::string>* tools = [] {
    auto members = corestore::sourceFields(kDiscoveryDocument, {{"tools", true}});
    if (!members.ok()) InvalidDiscovery();
    const std::string& raw = members->find("tools")->second;
    auto* out = new std::vector<std::string>();
    base::json::Reader r(raw);
    if (r.Next() != base::json::Token::kBeginArray) InvalidDiscovery();
    for (;;) {
      base::json::Token t = r.Next();
      if (t == base::json::Token::kEndArray) break;
      std::string_view item;
      if (!r.SkipValue(t, &item)) InvalidDiscovery();
      auto canonical = corestore::CanonicalStoredJSON(item);
      if (!canonical) InvalidDiscovery();
      out->push_back(std::move(*canonical));
    }
    if (out->size() != 4) InvalidDiscovery();
    return out;
  }();
  return *tools;
}

bool StartsWith(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && s.substr(0, prefix.size()) == prefix;
}

bool alwaysLoad(std::string_view path, bool linked_history) {
  static const std::string_view kPrefixes[] = {
      "Quorvel.self.",       "Sentinel.operator.", "Quorvel.agent.",    "Quorvel.route.",
      "Quorvel.automation.", "Quorvel.event.",     "Quorvel.config.",   "Quorvel.operations.",
      "Quorvel.addon.",      "Social.transcript.", "agent.escalation.", "agent.relay.",
      "channel.send_"};
  static const std::string_view kPaths[] = {"Sentinel.mode.set",
                                            "Sentinel.status",
                                            "Workspace.context.resolve",
                                            "Workspace.work.list",
                                            "Workspace.media.inspect",
                                            "Skill.search",
                                            "Skill.read",
                                            "Quorvel.group.mute",
                                            "Quorvel.group.unmute",
                                            "Quorvel.group.list_mutes",
                                            "Quorvel.activity.report",
                                            "Social.acquire",
                                            "Social.download",
                                            "Social.transcribe",
                                            "Social.inspect",
                                            "Web.image.search",
                                            "Browser.session.create",
                                            "Browser.navigate",
                                            "Browser.dom_snapshot",
                                            "Browser.click",
                                            "Browser.fill",
                                            "Browser.session.close",
                                            "Media.image.generate",
                                            "Media.sticker.generate",
                                            "agent.ask",
                                            "agent.list",
                                            "agent.investigate",
                                            "channel.chat.inspect",
                                            "channel.history.list",
                                            "channel.history.count",
                                            "channel.history.search",
                                            "channel.history.read"};
  for (std::string_view p : kPrefixes) {
    if (StartsWith(path, p)) return true;
  }
  if (linked_history && StartsWith(path, "agent.history.")) return true;
  for (std::string_view p : kPaths) {
    if (path == p) return true;
  }
  return false;
}

int TierRank(std::string_view tier) {
  if (tier == "everyday") return 0;
  if (tier == "specialized") return 1;
  return 2;
}

bool Contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

std::string Joined(const std::vector<std::string>& list) {
  std::string out;
  for (const std::string& s : list) {
    if (!out.empty()) out += ' ';
    out += s;
  }
  return out;
}

const std::string_view kEditWords[] = {"edit",  "editing", "modify", "update", "ערוך",
                                       "עריכה", "עדכן",    "לערוך",  "לעדכן"};
const std::string_view kRecordWords[] = {"record", "records", "workspace", "entity",
                                         "draft",  "רשומה",   "רשומות"};
const std::string_view kRecordEditingTools[] = {
    "Workspace.entity.search", "Workspace.entity.list", "Workspace.draft.begin_edit",
    "Workspace.draft.patch",   "Workspace.draft.diff",  "Workspace.draft.commit"};

template <size_t N>
bool In(std::string_view word, const std::string_view (&words)[N]) {
  return std::find(std::begin(words), std::end(words), word) != std::end(words);
}

void WriteMatch(base::json::Writer& w, const SearchMatch& m) {
  w.BeginObject();
  w.Key("name").String(m.Name);
  w.Key("description").String(m.Description);
  w.Key("family_id");
  if (m.FamilyID) {
    w.String(*m.FamilyID);
  } else {
    w.Null();
  }
  w.Key("risk").String(m.Risk);
  w.Key("hil").String(m.HIL);
  w.Key("hil_required").Bool(m.HILRequired);
  w.Key("approval_audience").String(m.ApprovalAudience);
  w.EndObject();
}

}  // namespace

base::Result<std::string> SearchResult::JSON() const {
  base::json::Writer w;
  w.BeginObject().Key("families").BeginArray();
  for (const Family& f : Families) {
    QUORVEL_ASSIGN_OR_RETURN(std::string json, FamilyJSON(f));
    w.Raw(json);
  }
  w.EndArray().Key("results").BeginArray();
  for (const SearchMatch& m : Results) WriteMatch(w, m);
  w.EndArray().EndObject();
  auto canonical = corestore::CanonicalStoredJSON(w.str());
  if (!canonical) return ErrRegistry;
  return std::move(*canonical);
}

std::vector<Family> View::Families() const {
  std::vector<Family> out;
  for (const std::string& path : paths_) {
    auto family = FamilyFor(path);
    if (!family.ok() || !family->has_value()) continue;
    const Family& f = **family;
    bool seen = std::any_of(out.begin(), out.end(), [&](const Family& o) { return o.ID == f.ID; });
    if (!seen) out.push_back(f);
  }
  std::sort(out.begin(), out.end(), [](const Family& a, const Family& b) {
    int ra = TierRank(a.Tier), rb = TierRank(b.Tier);
    if (ra != rb) return ra < rb;
    if (a.DisplayName != b.DisplayName) return a.DisplayName < b.DisplayName;
    return a.ID < b.ID;
  });
  return out;
}

base::Result<std::vector<std::string>> View::CodexTools(const base::Context& ctx) const {
  QUORVEL_RETURN_IF_ERROR(ctx.Err());
  if (absent()) return ErrRegistry;
  std::vector<std::string> out;
  for (const std::string& path : paths_) {
    QUORVEL_RETURN_IF_ERROR(ctx.Err());
    QUORVEL_ASSIGN_OR_RETURN(toolregistry::Descriptor d, Descriptor(path));
    QUORVEL_ASSIGN_OR_RETURN(std::string wire, WireName(path));
    base::json::Writer w;
    w.BeginObject()
        .Key("type")
        .String("function")
        .Key("name")
        .String(wire)
        .Key("description")
        .String(d.Spec.Description)
        .Key("inputSchema")
        .Raw(d.Input)
        .Key("deferLoading")
        .Bool(false)
        .EndObject();
    auto canonical = corestore::CanonicalStoredJSON(w.str());
    if (!canonical) return ErrRegistry;
    out.push_back(std::move(*canonical));
  }
  return out;
}

namespace {

base::Result<std::string> JSONArray(const std::vector<std::string>& items) {
  base::json::Writer w;
  w.BeginArray();
  for (const std::string& item : items) w.Raw(item);
  w.EndArray();
  auto canonical = corestore::CanonicalStoredJSON(w.str());
  if (!canonical) return ErrRegistry;
  return std::move(*canonical);
}

}  // namespace

base::Result<std::vector<std::string>> View::ProgressiveTools(const base::Context& ctx,
                                                              bool linked_history) const {
  QUORVEL_ASSIGN_OR_RETURN(std::vector<std::string> all, CodexTools(ctx));
  QUORVEL_ASSIGN_OR_RETURN(std::string json, JSONArray(all));
  const bool addon_administration =
      std::any_of(paths_.begin(), paths_.end(),
                  [](const std::string& p) { return StartsWith(p, "Quorvel.addon."); });
  const std::vector<std::string>& meta = MetaTools();
  if (!addon_administration && paths_.size() <= 32 && json.size() <= 50'000) {
    all.push_back(meta[3]);  // tool__batch_call
    return all;
  }
  std::vector<std::string> out;
  for (size_t i = 0; i < paths_.size(); ++i) {
    if (alwaysLoad(paths_[i], linked_history)) out.push_back(std::move(all[i]));
  }
  out.insert(out.end(), meta.begin(), meta.end());
  return out;
}

base::Result<std::string> View::PromptToolsJSON(const base::Context& ctx,
                                                bool linked_history) const {
  QUORVEL_ASSIGN_OR_RETURN(std::vector<std::string> tools, ProgressiveTools(ctx, linked_history));
  return JSONArray(tools);
}

SearchResult View::Search(std::string_view query, int64_t limit, bool prefer_requester) const {
  SearchResult result;
  const std::string normalized = internal::normalizeSearch(internal::FirstChars(query, 256));
  const std::vector<std::string> terms = internal::Words(normalized);
  if (terms.empty()) return result;

  const std::vector<Family> families = Families();
  std::map<std::string, int64_t> family_score;
  for (const Family& f : families) {
    const std::string name = internal::normalizeSearch(f.DisplayName);
    const std::string summary = internal::normalizeSearch(f.Summary);
    const std::string examples = internal::normalizeSearch(Joined(f.IntentExamples));
    std::vector<std::string> aliases;
    for (const std::string& a : f.SearchAliases) aliases.push_back(internal::normalizeSearch(a));
    auto any_alias = [&](auto pred) { return std::any_of(aliases.begin(), aliases.end(), pred); };
    int64_t score = 0;
    for (const std::string& term : terms) {
      if (any_alias([&](const std::string& a) { return a == term; })) {
        score += 12;
      } else if (any_alias([&](const std::string& a) { return Contains(a, term); })) {
        score += 8;
      } else if (Contains(name, term)) {
        score += 5;
      } else if (Contains(examples, term)) {
        score += 4;
      } else if (Contains(summary, term)) {
        score += 3;
      }
    }
    if (any_alias([&](const std::string& a) { return a == normalized; }) || normalized == name) {
      score += 80;
    }
    family_score[f.ID] = score;
  }

  const bool edit = std::any_of(terms.begin(), terms.end(),
                                [](const std::string& t) { return In(t, kEditWords); });
  const bool record = std::any_of(terms.begin(), terms.end(),
                                  [](const std::string& t) { return In(t, kRecordWords); });
  struct Ranked {
    SearchMatch match;
    int tier;
    int64_t total;
    bool marked;
  };
  std::vector<Ranked> ranked;
  for (const std::string& path : paths_) {
    auto d = Descriptor(path);
    if (!d.ok()) continue;
    const std::string canonical = internal::normalizeSearch(path);
    const std::string description = internal::normalizeSearch(d->Spec.Description);
    const std::string capabilities = internal::normalizeSearch(Joined(d->Spec.Capabilities));
    int64_t direct = 0;
    for (const std::string& term : terms) {
      if (Contains(canonical, term)) {
        direct += 12;
      } else if (Contains(description, term)) {
        direct += 5;
      } else if (Contains(capabilities, term)) {
        direct += 4;
      }
    }
    auto family = FamilyFor(path);
    std::optional<Family> f = family.ok() ? *family : std::nullopt;
    const int64_t total = direct + (f ? family_score[f->ID] : 0);
    const bool edit_match = edit && record && In(path, kRecordEditingTools);
    const int tier = normalized == canonical ? 4 : edit_match ? 3 : direct > 0 ? 2 : 1;
    if (total <= 0 && !edit_match) continue;
    SearchMatch m;
    m.Name = path;
    m.Description = d->Spec.Description;
    if (f) m.FamilyID = f->ID;
    m.Risk = d->Spec.Risk;
    m.HIL = d->Spec.HIL;
    m.HILRequired = requiresApproval(d->Spec);
    m.ApprovalAudience = d->Spec.ApprovalAudience;
    const bool marked = prefer_requester && m.ApprovalAudience == "requester";
    ranked.push_back(Ranked{std::move(m), tier, total, marked});
  }
  std::sort(ranked.begin(), ranked.end(), [](const Ranked& a, const Ranked& b) {
    if (a.tier != b.tier) return a.tier > b.tier;
    if (a.total != b.total) return a.total > b.total;
    if (a.marked != b.marked) return a.marked;
    return a.match.Name < b.match.Name;
  });
  const size_t keep = static_cast<size_t>(std::clamp<int64_t>(limit, 1, 20));
  if (ranked.size() > keep) ranked.resize(keep);
  for (Ranked& r : ranked) result.Results.push_back(std::move(r.match));

  std::vector<Family> relevant;
  for (const Family& f : families) {
    bool named = std::any_of(result.Results.begin(), result.Results.end(),
                             [&](const SearchMatch& m) { return m.FamilyID == f.ID; });
    if (family_score[f.ID] > 0 || named) relevant.push_back(f);
  }
  std::stable_sort(relevant.begin(), relevant.end(), [&](const Family& a, const Family& b) {
    int64_t sa = family_score[a.ID], sb = family_score[b.ID];
    if (sa != sb) return sa > sb;
    return a.ID < b.ID;
  });
  if (relevant.size() > 10) relevant.resize(10);
  result.Families = std::move(relevant);
  return result;
}

base::Result<std::string> View::Describe(std::string_view name) const {
  auto path = Resolve(name, "");
  base::json::Writer w;
  if (!path.ok()) {
    w.BeginObject()
        .Key("status")
        .String("name_not_found")
        .Key("message")
        .String(
            "No matching name in the granted catalog. This is a lookup result, not an "
            "invocation denial. Use tool.search and an exact returned canonical name.")
        .Key("suggestions")
        .BeginArray();
    for (const SearchMatch& m : Search(name, 5, false).Results) WriteMatch(w, m);
    w.EndArray().EndObject();
  } else {
    QUORVEL_ASSIGN_OR_RETURN(toolregistry::Descriptor d, Descriptor(*path));
    QUORVEL_ASSIGN_OR_RETURN(std::optional<Family> family, FamilyFor(*path));
    QUORVEL_ASSIGN_OR_RETURN(std::string spec, SpecJSON(d.Spec));
    w.BeginObject().Key("name").String(*path).Key("family");
    if (family) {
      QUORVEL_ASSIGN_OR_RETURN(std::string f, FamilyJSON(*family));
      w.Raw(f);
    } else {
      w.Null();
    }
    w.Key("spec").Raw(spec).Key("input_schema").Raw(d.Input).Key("output_schema").Raw(d.Output);
    w.EndObject();
  }
  auto canonical = corestore::CanonicalStoredJSON(w.str());
  if (!canonical) return ErrRegistry;
  return std::move(*canonical);
}

}  // namespace quorvel::toolregistry
