#include "control/policy/internal/members.h"

#include "base/json_reader.h"
#include "base/json_writer.h"
#include "control/policy/errors.h"
#include "storage/corestore/stored_json.h"

namespace quorvel::policy::internal {

using base::json::Reader;
using base::json::Token;

bool admitted(std::string_view text) {
  return !text.empty() && text.size() <= kMaxStoredText && corestore::sourceJSONValid(text);
}

bool ForEachMember(std::string_view raw,
                   const std::function<bool(const std::string& name, std::string_view value)>& fn) {
  Reader r(raw);
  if (r.Next() != Token::kBeginObject) return false;
  for (;;) {
    Token t = r.Next();
    if (t == Token::kEndObject) break;
    if (t != Token::kKey) return false;
    std::string name = r.escaped() ? base::json::Unescape(r.text()) : std::string(r.text());
    Token first = r.Next();
    std::string_view value;
    if (!r.SkipValue(first, &value)) return false;
    if (!fn(std::move(name), value)) return false;
  }
  return r.Next() == Token::kEnd;
}

namespace {

// The first character after white space.
char FirstSignificant(std::string_view text) {
  for (char c : text) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return c;
  }
  return 0;
}

}  // namespace

base::Result<Members> fields(std::string_view raw, std::initializer_list<Known> known,
                             bool deny_unknown) {
  if (!admitted(raw) || FirstSignificant(raw) != '{') return ErrSnapshot;
  Members out;
  bool ok = ForEachMember(raw, [&](const std::string& name, std::string_view value) {
    for (const Known& k : known) {
      if (k.name == name) return out.emplace(name, std::string(value)).second;
    }
    return !deny_unknown;
  });
  if (!ok) return ErrSnapshot;
  for (const Known& k : known) {
    if (k.required && out.find(k.name) == out.end()) return ErrSnapshot;
  }
  return out;
}

const std::string* member(const Members& members, std::string_view name) {
  auto it = members.find(name);
  return it == members.end() ? nullptr : &it->second;
}

base::Result<std::string> text(const std::string* raw) {
  if (raw == nullptr) return ErrSnapshot;
  Reader r(*raw);
  if (r.Next() != Token::kString) return ErrSnapshot;
  std::string_view content = r.text();
  bool escaped = r.escaped();
  if (r.Next() != Token::kEnd) return ErrSnapshot;
  return escaped ? base::json::Unescape(content) : std::string(content);
}

base::Result<std::optional<std::string>> optional(const std::string* raw) {
  if (raw == nullptr || *raw == "null") return std::optional<std::string>();
  QUORVEL_ASSIGN_OR_RETURN(std::string v, text(raw));
  return std::optional<std::string>(std::move(v));
}

base::Result<Members> object(const std::string* raw) {
  if (raw == nullptr) return ErrSnapshot;
  Members out;
  bool ok = ForEachMember(*raw, [&](const std::string& name, std::string_view value) {
    out.insert_or_assign(name, std::string(value));
    return true;
  });
  if (!ok) return ErrSnapshot;
  return out;
}

base::Result<std::vector<std::string>> textList(const std::string* raw) {
  if (raw == nullptr) return ErrSnapshot;
  Reader r(*raw);
  if (r.Next() != Token::kBeginArray) return ErrSnapshot;
  std::vector<std::string> out;
  for (;;) {
    Token t = r.Next();
    if (t == Token::kEndArray) break;
    if (t != Token::kString) return ErrSnapshot;
    out.push_back(r.escaped() ? base::json::Unescape(r.text()) : std::string(r.text()));
  }
  if (r.Next() != Token::kEnd) return ErrSnapshot;
  return out;
}

base::Result<std::set<std::string>> textSet(const std::string* raw, bool default_empty) {
  if (raw == nullptr) {
    if (default_empty) return std::set<std::string>();
    return ErrSnapshot;
  }
  QUORVEL_ASSIGN_OR_RETURN(std::vector<std::string> list, textList(raw));
  return std::set<std::string>(std::make_move_iterator(list.begin()),
                               std::make_move_iterator(list.end()));
}

base::Result<bool> boolean(const std::string* raw) {
  if (raw != nullptr && *raw == "true") return true;
  if (raw != nullptr && *raw == "false") return false;
  return ErrSnapshot;
}

std::string encodeMembers(const Members& members) {
  std::string out = "{";
  bool first = true;
  for (const auto& [name, raw] : members) {
    if (!first) out += ',';
    first = false;
    base::json::AppendQuoted(&out, name);
    out += ':';
    out += raw;
  }
  out += '}';
  return out;
}

}  // namespace quorvel::policy::internal
