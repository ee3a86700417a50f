#include "storage/corestore/chat/surface_contract.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <set>

#include "base/json_reader.h"
#include "base/json_writer.h"
#include "base/text.h"
#include "storage/corestore/chat/contract_tables.h"
#include "storage/corestore/chat/sessions.h"
#include "storage/corestore/chat/surface_events.h"
#include "storage/corestore/errors.h"
#include "storage/corestore/identifiers.h"
#include "storage/corestore/stored_json.h"
#include "storage/corestore/timestamps.h"

namespace quorvel::corestore {

using base::json::Reader;
using base::json::Token;

namespace {

// A field of a compiled specification.
struct Field {
  std::string name;
  std::string kind;   // without its presence prefix
  char presence = 0;  // 0 (required unless it has a default), '?' or '~'
  bool has_fallback = false;
  std::string fallback;
};

struct Spec {
  std::vector<Field> fields;
  bool ignore_unknown = false;
};

struct Variant {
  std::string tag;
  std::map<std::string, Spec, std::less<>> variants;
};

struct Tables {
  std::map<std::string, Spec, std::less<>> objects;
  std::map<std::string, Variant, std::less<>> variants;
  std::map<std::string, std::vector<std::string>, std::less<>> enumerations;
};

std::vector<std::string> Words(std::string_view text) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    size_t start = i;
    while (i < text.size() && !std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    if (i > start) out.emplace_back(text.substr(start, i - start));
  }
  return out;
}

std::string_view StripPresence(std::string_view kind) {
  while (!kind.empty() && (kind.front() == '?' || kind.front() == '~')) kind.remove_prefix(1);
  return kind;
}

Spec Compile(std::string_view specification, bool ignore_unknown) {
  Spec spec;
  spec.ignore_unknown = ignore_unknown;
  for (dtoField& f : dtoFields(specification)) {
    Field field;
    field.name = std::move(f.name);
    field.presence = !f.kind.empty() && (f.kind[0] == '?' || f.kind[0] == '~') ? f.kind[0] : 0;
    field.kind = std::string(StripPresence(f.kind));
    field.has_fallback = !f.fallback.empty();
    field.fallback = std::move(f.fallback);
    spec.fields.push_back(std::move(field));
  }
  return spec;
}

const Tables& ContractTables() {
  static const Tables* tables = [] {
    auto* t = new Tables;
    for (const auto& [name, fields] : chatcontract::kObjectKinds) {
      t->objects.emplace(std::string(name), Compile(fields, name == "metadata"));
    }
    for (const auto& [name, words] : chatcontract::kEnumerations) {
      t->enumerations.emplace(std::string(name), Words(words));
    }
    auto add_variant = [&](std::string_view kind, std::string_view tag, std::string_view variant,
                           std::string_view fields) {
      Variant& v = t->variants[std::string(kind)];
      v.tag = std::string(tag);
      // The tag leads the variant's own fields.
      std::string spec = std::string(tag) + ":s " + std::string(fields);
      v.variants.emplace(std::string(variant), Compile(spec, false));
    };
    for (const chatcontract::VariantRow& row : chatcontract::kVariants) {
      add_variant(row.kind, row.tag, row.variant, row.fields);
    }
    for (const chatcontract::SurfaceFamily& family : chatcontract::kFamilies) {
      add_variant("event_payload", "family", family.family, family.fields);
    }
    return t;
  }();
  return *tables;
}

std::string_view TrimJSONSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n";
  size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kSpace) - b + 1);
}

std::string Quoted(std::string_view text) { return base::json::Quote(text); }

// Decimal digits only, within `max`.
base::Result<std::string> Unsigned(std::string_view raw, uint64_t max) {
  if (raw.empty() || raw.find_first_not_of("0123456789") != std::string_view::npos) {
    return ErrChatSession;
  }
  uint64_t v = 0;
  auto r = std::from_chars(raw.data(), raw.data() + raw.size(), v);
  if (r.ec != std::errc() || r.ptr != raw.data() + raw.size() || v > max) return ErrChatSession;
  return std::to_string(v);
}

base::Result<std::string> Signed(std::string_view raw) {
  if (raw == "-0") return ErrChatSession;
  std::string_view digits = raw.starts_with('-') ? raw.substr(1) : raw;
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) {
    return ErrChatSession;
  }
  int64_t v = 0;
  auto r = std::from_chars(raw.data(), raw.data() + raw.size(), v);
  if (r.ec != std::errc() || r.ptr != raw.data() + raw.size()) return ErrChatSession;
  return std::to_string(v);
}

base::Result<std::string> Float(std::string_view raw) {
  Reader r(raw);
  if (r.Next() != Token::kNumber || r.Next() != Token::kEnd) return ErrChatSession;
  double d = 0;
  auto parsed = std::from_chars(raw.data(), raw.data() + raw.size(), d);
  if (parsed.ec != std::errc() || parsed.ptr != raw.data() + raw.size() || !std::isfinite(d)) {
    return ErrChatSession;
  }
  std::optional<std::string> text = sourceFloat(d);
  if (!text) return ErrChatSession;
  return std::move(*text);
}

base::Result<std::string> Text(std::string_view raw) {
  base::Result<std::string> text = decodeText(raw);
  if (!text.ok()) return ErrChatSession;
  return Quoted(*text);
}

base::Result<std::string> Enumeration(std::string_view raw, const std::vector<std::string>& words) {
  base::Result<std::string> text = decodeText(raw);
  if (!text.ok()) return ErrChatSession;
  for (const std::string& word : words) {
    if (*text == word) return Quoted(word);
  }
  return ErrChatSession;
}

base::Result<std::string> Scalar(std::string_view raw, std::string_view kind) {
  if (kind == "s") return Text(raw);
  if (kind == "id") {
    QUORVEL_ASSIGN_OR_RETURN(std::string id, chatID(raw));
    return Quoted(id);
  }
  if (kind == "time") {
    base::Result<std::optional<base::Time>> t = notificationOptionalTime(raw);
    if (!t.ok() || !t->has_value()) return ErrChatSession;
    return Quoted(notificationDate(**t));
  }
  if (kind == "u16") return Unsigned(raw, std::numeric_limits<uint16_t>::max());
  if (kind == "u32") return Unsigned(raw, std::numeric_limits<uint32_t>::max());
  if (kind == "u64") return Unsigned(raw, std::numeric_limits<uint64_t>::max());
  if (kind == "i64") return Signed(raw);
  if (kind == "f64") return Float(raw);
  if (kind == "b") {
    if (raw == "true" || raw == "false") return std::string(raw);
    return ErrChatSession;
  }
  if (kind == "value") return approvalValueDocument(raw, kStoredJSONMax);
  return ErrChatSession;
}

base::Result<std::string> NormalizeObject(std::string_view raw, const Spec& spec) {
  raw = TrimJSONSpace(raw);
  if (!raw.starts_with('{')) return ErrChatSession;
  std::vector<std::string_view> values(spec.fields.size());
  std::vector<bool> seen(spec.fields.size(), false);
  Reader r(raw);
  if (r.Next() != Token::kBeginObject) return ErrChatSession;
  std::string name;
  for (;;) {
    Token t = r.Next();
    if (t == Token::kEndObject) break;
    if (t != Token::kKey) return ErrChatSession;
    name = r.escaped() ? base::json::Unescape(r.text()) : std::string(r.text());
    std::string_view value;
    if (!r.SkipValue(r.Next(), &value)) return ErrChatSession;
    size_t index = 0;
    while (index < spec.fields.size() && spec.fields[index].name != name) ++index;
    if (index == spec.fields.size()) {
      if (spec.ignore_unknown) continue;
      return ErrChatSession;
    }
    if (seen[index]) return ErrChatSession;
    seen[index] = true;
    values[index] = value;
  }
  if (r.Next() != Token::kEnd) return ErrChatSession;

  std::string out = "{";
  bool first = true;
  auto write = [&](const Field& field, std::string_view normal) {
    if (!first) out.push_back(',');
    first = false;
    base::json::AppendQuoted(&out, field.name);
    out.push_back(':');
    out.append(normal);
  };
  for (size_t i = 0; i < spec.fields.size(); ++i) {
    const Field& field = spec.fields[i];
    std::string_view value = values[i];
    if (!seen[i]) {
      if (field.presence == '~') {
        write(field, "null");
        continue;
      }
      if (field.presence == '?') continue;
      if (!field.has_fallback) return ErrChatSession;
      value = field.fallback;
    } else if (field.presence != 0 && value == "null") {
      if (field.presence == '~') write(field, "null");
      continue;
    }
    QUORVEL_ASSIGN_OR_RETURN(std::string normal, dtoNormalize(value, field.kind));
    write(field, normal);
  }
  out.push_back('}');
  return out;
}

base::Result<std::string> NormalizeList(std::string_view raw, std::string_view item_kind) {
  if (!raw.starts_with('[')) return ErrChatSession;
  Reader r(raw);
  if (r.Next() != Token::kBeginArray) return ErrChatSession;
  std::string out = "[";
  for (;;) {
    Token t = r.Next();
    if (t == Token::kEndArray) break;
    std::string_view item;
    if (!r.SkipValue(t, &item)) return ErrChatSession;
    QUORVEL_ASSIGN_OR_RETURN(std::string normal, dtoNormalize(item, item_kind));
    if (out.size() > 1) out.push_back(',');
    out.append(normal);
  }
  if (r.Next() != Token::kEnd) return ErrChatSession;
  out.push_back(']');
  return out;
}

base::Result<std::string> NormalizeContextParts(std::string_view raw) {
  if (!raw.starts_with('{')) return ErrChatSession;
  std::map<std::string, std::string> parts;  // canonical identifier -> normal list
  Reader r(raw);
  if (r.Next() != Token::kBeginObject) return ErrChatSession;
  for (;;) {
    Token t = r.Next();
    if (t == Token::kEndObject) break;
    if (t != Token::kKey) return ErrChatSession;
    std::string name = r.escaped() ? base::json::Unescape(r.text()) : std::string(r.text());
    std::string_view value;
    if (!r.SkipValue(r.Next(), &value)) return ErrChatSession;
    std::optional<std::string> id = normalizedUUID(name);
    if (!id) return ErrChatSession;
    QUORVEL_ASSIGN_OR_RETURN(std::string list, dtoNormalize(value, "[u32]"));
    parts.insert_or_assign(std::move(*id), std::move(list));
  }
  if (r.Next() != Token::kEnd) return ErrChatSession;
  std::string out = "{";
  for (const auto& [id, list] : parts) {
    if (out.size() > 1) out.push_back(',');
    out.append(Quoted(id));
    out.push_back(':');
    out.append(list);
  }
  out.push_back('}');
  return out;
}

base::Result<std::string> NormalizeVariant(std::string_view raw, const Variant& variant) {
  std::map<std::string, std::string, std::less<>> members = dtoMap(raw);
  if (members.empty()) return ErrChatSession;
  auto tag = members.find(variant.tag);
  if (tag == members.end()) return ErrChatSession;
  base::Result<std::string> name = decodeText(tag->second);
  if (!name.ok()) return ErrChatSession;
  auto spec = variant.variants.find(*name);
  if (spec == variant.variants.end()) return ErrChatSession;
  return NormalizeObject(raw, spec->second);
}

}  // namespace

std::vector<dtoField> dtoFields(std::string_view specification) {
  std::vector<dtoField> fields;
  for (const std::string& entry : Words(specification)) {
    dtoField field;
    size_t colon = entry.find(':');
    field.name = entry.substr(0, colon);
    field.kind = colon == std::string::npos ? std::string() : entry.substr(colon + 1);
    if (size_t eq = field.kind.find('='); eq != std::string::npos) {
      field.fallback = field.kind.substr(eq + 1);
      field.kind.resize(eq);
    }
    fields.push_back(std::move(field));
  }
  return fields;
}

base::Result<std::string> dtoObject(std::string_view raw, std::string_view specification,
                                    bool ignore_unknown) {
  return NormalizeObject(raw, Compile(specification, ignore_unknown));
}

base::Result<std::string> dtoNormalize(std::string_view raw, std::string_view kind) {
  raw = TrimJSONSpace(raw);
  if (kind == "context_parts") return NormalizeContextParts(raw);
  if (kind == "event_kind") {
    base::Result<std::string> text = decodeText(raw);
    if (!text.ok() || surfaceKindFamily(*text).empty()) return ErrChatSession;
    return Quoted(*text);
  }
  if (kind.starts_with('[')) {
    if (!kind.ends_with(']')) return ErrChatSession;
    return NormalizeList(raw, kind.substr(1, kind.size() - 2));
  }
  const Tables& tables = ContractTables();
  if (auto object = tables.objects.find(kind); object != tables.objects.end()) {
    return NormalizeObject(raw, object->second);
  }
  if (auto variant = tables.variants.find(kind); variant != tables.variants.end()) {
    return NormalizeVariant(raw, variant->second);
  }
  if (auto words = tables.enumerations.find(kind); words != tables.enumerations.end()) {
    return Enumeration(raw, words->second);
  }
  return Scalar(raw, kind);
}

base::Result<std::string> DecodeChatSurfaceSnapshot(std::string_view raw) {
  // The canonical writer folds repeated members (the later one wins) and changes nothing
  // the normaliser would keep: it only re-sorts members and rewrites texts and numbers in
  // forms that normalise the same.
  std::optional<std::string> folded = CanonicalJSONDocument(raw, kDocumentMaxLimit);
  if (!folded) return ErrChatSession;
  return dtoNormalize(*folded, "bootstrap");
}

base::Status ValidateChatSurfaceSnapshot(std::string_view raw) {
  QUORVEL_ASSIGN_OR_RETURN(std::string normal, DecodeChatSurfaceSnapshot(raw));
  auto snapshot = dtoMap(normal);
  auto surface = dtoMap(snapshot["surface"]);
  auto draft = dtoMap(snapshot["draft"]);
  auto agent = dtoMap(snapshot["agent"]);
  if (snapshot["schema_version"] != "1" || surface["schema_version"] != "1") return ErrChatSession;
  if (base::TrimSpace(dtoText(surface["agent_id"])).empty()) return ErrChatSession;
  if (draft["session_id"] != surface["session_id"] || draft["agent_id"] != surface["agent_id"] ||
      agent["agent_id"] != surface["agent_id"]) {
    return ErrChatSession;
  }
  if (surface["queue_generation"] == "0" && !dtoItems(snapshot["queue"]).empty()) {
    return ErrChatSession;
  }
  const std::pair<const char*, const char*> kKeys[] = {{"transcript", "event_id"},
                                                       {"approvals", "interaction_id"},
                                                       {"clarifications", "interaction_id"},
                                                       {"tasks", "task_id"},
                                                       {"tools", "call_id"},
                                                       {"queue", "item_id"},
                                                       {"partials", "run_id"},
                                                       {"settings", "key"}};
  for (const auto& [list, key] : kKeys) {
    if (!dtoUnique(dtoItems(snapshot[list]), key)) return ErrChatSession;
  }
  for (const std::string& setting : dtoItems(snapshot["settings"])) {
    if (base::TrimSpace(dtoText(dtoMap(setting)["key"])).empty()) return ErrChatSession;
  }
  const std::vector<std::string> inputs = dtoItems(surface["inputs"]);
  if (!dtoUnique(inputs, "input_id")) return ErrChatSession;
  for (const std::string& input : inputs) {
    auto members = dtoMap(input);
    const std::string status = dtoText(members["status"]);
    const bool separated = status == "separated_turn" || status == "separated_task";
    if (separated != (members.count("created_resource_id") == 1)) return ErrChatSession;
  }
  return base::Status();
}

std::map<std::string, std::string, std::less<>> dtoMap(std::string_view text) {
  std::map<std::string, std::string, std::less<>> members;
  Reader r(text);
  if (r.Next() != Token::kBeginObject) return {};
  for (;;) {
    Token t = r.Next();
    if (t == Token::kEndObject) break;
    if (t != Token::kKey) return {};
    std::string name = r.escaped() ? base::json::Unescape(r.text()) : std::string(r.text());
    std::string_view value;
    if (!r.SkipValue(r.Next(), &value)) return {};
    members.insert_or_assign(std::move(name), std::string(value));
  }
  if (r.Next() != Token::kEnd) return {};
  return members;
}

std::string dtoText(std::string_view raw) {
  base::Result<std::string> text = decodeText(TrimJSONSpace(raw));
  return text.ok() ? std::move(text).value() : std::string();
}

std::vector<std::string> dtoItems(std::string_view raw) {
  std::vector<std::string> items;
  Reader r(raw);
  if (r.Next() != Token::kBeginArray) return {};
  for (;;) {
    Token t = r.Next();
    if (t == Token::kEndArray) break;
    std::string_view item;
    if (!r.SkipValue(t, &item)) return {};
    items.emplace_back(item);
  }
  if (r.Next() != Token::kEnd) return {};
  return items;
}

bool dtoUnique(const std::vector<std::string>& items, std::string_view name) {
  std::set<std::string> seen;
  for (const std::string& item : items) {
    auto members = dtoMap(item);
    auto it = members.find(name);
    if (!seen.insert(it == members.end() ? std::string() : dtoText(it->second)).second) {
      return false;
    }
  }
  return true;
}

}  // namespace quorvel::corestore
