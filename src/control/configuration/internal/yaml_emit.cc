#include "control/configuration/internal/yaml_emit.h"

#include <algorithm>
#include <cstdio>

#include "base/json_reader.h"
#include "control/configuration/errors.h"
#include "storage/corestore/stored_json.h"

namespace quorvel::configuration::internal {

namespace {

std::vector<char32_t> Runes(std::string_view s) {
  std::vector<char32_t> out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    int len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : 4;
    char32_t r = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
    for (int k = 1; k < len && i + k < s.size(); ++k) {
      r = (r << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    }
    out.push_back(r);
    i += static_cast<size_t>(len);
  }
  return out;
}

bool Control(char32_t r) { return r <= 0x1F || (r >= 0x7F && r <= 0x9F); }

bool SpaceByte(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// X(?:_?X)* from `i`; the end, or npos.
template <typename P>
size_t Run(std::string_view s, size_t i, P is_digit) {
  if (i >= s.size() || !is_digit(s[i])) return std::string_view::npos;
  ++i;
  while (i < s.size()) {
    if (is_digit(s[i])) {
      ++i;
    } else if (s[i] == '_' && i + 1 < s.size() && is_digit(s[i + 1])) {
      i += 2;
    } else {
      break;
    }
  }
  return i;
}

bool Dec(char c) { return c >= '0' && c <= '9'; }

// [eE][+-]?DEC-run, optional: returns the end, or npos when an exponent starts but fails.
size_t Exponent(std::string_view s, size_t i) {
  if (i >= s.size() || (s[i] != 'e' && s[i] != 'E')) return i;
  size_t j = i + 1;
  if (j < s.size() && (s[j] == '+' || s[j] == '-')) ++j;
  return Run(s, j, Dec);
}

std::string_view TrimUnicode(std::string_view s) {
  // ASCII white space and the Unicode spaces at both ends.
  auto runes = Runes(s);
  size_t a = 0, b = runes.size();
  auto space = [](char32_t r) {
    return r == ' ' || (r >= '\t' && r <= '\r') || r == 0x85 || r == 0xA0 || r == 0x1680 ||
           (r >= 0x2000 && r <= 0x200A) || r == 0x2028 || r == 0x2029 || r == 0x202F ||
           r == 0x205F || r == 0x3000;
  };
  while (a < b && space(runes[a])) ++a;
  while (b > a && space(runes[b - 1])) --b;
  size_t start = 0, end = 0, pos = 0;
  for (size_t i = 0; i < runes.size(); ++i) {
    std::string tmp;
    base::json::AppendUTF8(&tmp, runes[i]);
    if (i == a) start = pos;
    pos += tmp.size();
    if (i + 1 == b) end = pos;
  }
  if (a >= b) return {};
  return s.substr(start, end - start);
}

}  // namespace

bool extensionNumericToken(std::string_view s) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  std::string_view u = s.substr(i);
  auto full = [&](size_t end) { return end == u.size(); };
  if (u.size() >= 2 && u[0] == '0') {
    char p = u[1];
    if (p == 'b' || p == 'B') {
      if (full(Run(u, 2, [](char c) { return c == '0' || c == '1'; }))) return true;
    }
    if (p == 'o' || p == 'O') {
      if (full(Run(u, 2, [](char c) { return c >= '0' && c <= '7'; }))) return true;
    }
    if (p == 'x' || p == 'X') {
      if (full(Run(u, 2, [](char c) {
            return Dec(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
          }))) {
        return true;
      }
    }
  }
  if (!u.empty() && u[0] == '.') {
    size_t e = Run(u, 1, Dec);
    if (e != std::string_view::npos && full(Exponent(u, e))) return true;
  }
  size_t e = Run(u, 0, Dec);
  if (e == std::string_view::npos) return false;
  if (e < u.size() && u[e] == '.') {
    size_t f = Run(u, e + 1, Dec);
    e = f == std::string_view::npos ? e + 1 : f;
  }
  return full(Exponent(u, e));
}

bool extensionPlain(std::string_view text, bool key) {
  if (text.empty() || SpaceByte(text.front()) || SpaceByte(text.back()) || text == "~") {
    return false;
  }
  if (key && text == "<<") return false;
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (const char* word : {"null", "true", "false", "yes", "no", "on", "off", "y", "n", "nan",
                           "inf", "+inf", "-inf", ".inf", "+.inf", "-.inf", ".nan", "+.nan",
                           "-.nan"}) {
    if (lower == word) return false;
  }
  if ((text.substr(0, 3) == "---" || text.substr(0, 3) == "...") &&
      (text.size() == 3 || SpaceByte(text[3]))) {
    return false;
  }
  if (extensionNumericToken(text)) return false;
  if (std::string_view(",:[]{}#&*!|>'\"%@`").find(text[0]) != std::string_view::npos) {
    return false;
  }
  if ((text[0] == '-' || text[0] == '?') && (text.size() == 1 || SpaceByte(text[1]))) {
    return false;
  }
  for (char32_t r : Runes(text)) {
    if (Control(r) || r == 0xFEFF || r == 0x2028 || r == 0x2029 || r == '#') return false;
    if (key && (r == ':' || r == ',' || r == '[' || r == ']' || r == '{' || r == '}')) {
      return false;
    }
  }
  if (text.find(": ") != std::string_view::npos) return false;
  std::string_view trimmed = TrimUnicode(text);
  if (!trimmed.empty() && trimmed.back() == ':') return false;
  return true;
}

std::string extensionScalar(std::string_view text, bool key) {
  if (!key && (text == "." || text == "#" || text == "-")) return "'" + std::string(text) + "'";
  if (extensionPlain(text, key)) return std::string(text);
  std::string out = "\"";
  for (char32_t r : Runes(text)) {
    switch (r) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case 0x00: out += "\\0"; break;
      case 0x07: out += "\\a"; break;
      case 0x08: out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case 0x0B: out += "\\v"; break;
      case 0x0C: out += "\\f"; break;
      case '\r': out += "\\r"; break;
      case 0x1B: out += "\\e"; break;
      case 0x85: out += "\\N"; break;
      case 0x2028: out += "\\L"; break;
      case 0x2029: out += "\\P"; break;
      case 0xFEFF: out += "\\uFEFF"; break;
      default:
        if (Control(r)) {
          char buf[8];
          std::snprintf(buf, sizeof(buf), "\\x%02X", static_cast<unsigned char>(r));  // r <= 0x9F
          out += buf;
        } else {
          base::json::AppendUTF8(&out, r);
        }
    }
  }
  out += "\"";
  return out;
}

std::vector<std::string> extensionFold(std::string_view text) {
  if (!text.empty() && text[0] == ' ') return {std::string(text)};
  std::vector<char32_t> runes = Runes(text);
  std::vector<std::string> lines;
  auto piece = [&](size_t from, size_t to) {
    std::string s;
    for (size_t k = from; k < to; ++k) base::json::AppendUTF8(&s, runes[k]);
    return s;
  };
  size_t line_start = 0;
  size_t column = 0;
  bool run_open = false;
  size_t run_start = 0, run_len = 0;
  bool have_break = false;
  size_t brk_start = 0, brk_end = 0, brk_len = 0;
  for (size_t i = 0; i < runes.size(); ++i) {
    char32_t r = runes[i];
    if (run_open && r != ' ') {
      if (r != '\t') {
        have_break = true;
        brk_start = run_start;
        brk_end = i;
        brk_len = run_len;
      }
      run_open = false;
    }
    if (r == ' ') {
      if (run_open) {
        ++run_len;
      } else {
        run_open = true;
        run_start = i;
        run_len = 1;
      }
    }
    ++column;
    if (column > 80) {
      if (!have_break) break;
      lines.push_back(piece(line_start, brk_start) + std::string(brk_len - 1, ' '));
      line_start = brk_end;
      column = 0;
      have_break = false;
    }
  }
  lines.push_back(piece(line_start, runes.size()));
  return lines;
}

namespace {

const TypeNode& EmptyNode() {
  static const TypeNode* node = [] {
    auto* n = new TypeNode();
    n->finished = true;
    return n;
  }();
  return *node;
}

const TypeNode& NullNode() {
  static const TypeNode* node = [] {
    auto* n = new TypeNode();
    n->has_type = true;
    n->types = {"null"};
    n->finished = true;
    return n;
  }();
  return *node;
}

}  // namespace

std::pair<const TypeNode*, std::string> extensionResolve(const TypeNode* node,
                                                         const TypeContract& contract,
                                                         std::string_view name,
                                                         const Value& value) {
  if (node == nullptr) return {&EmptyNode(), ""};
  if (node->has_ref) {
    const TypeNode* def = contract.InputDef(node->ref_name);
    if (def == nullptr) return {&EmptyNode(), ""};
    return extensionResolve(def, contract, node->ref_name, value);
  }
  if (!node->any_of.empty()) {
    if (value.is_null()) return {&NullNode(), std::string(name)};
    return extensionResolve(node->any_of[0].get(), contract, name, value);
  }
  if (!node->one_of.empty()) {
    for (const TypeNodePtr& branch : node->one_of) {
      for (const TypeProperty& p : branch->properties) {
        if (!p.node->const_value) continue;
        const Value* member = value.is_map() ? value.Find(p.name) : nullptr;
        Value actual = member != nullptr ? *member : Value::Null();
        if (marshalConfigurationValue(actual) == marshalConfigurationValue(*p.node->const_value)) {
          std::string resolved(name);
          if (name == "CommandProfile") {
            resolved += ":";
            resolved += actual.is_string() ? actual.text() : marshalConfigurationValue(actual);
          }
          return {branch.get(), resolved};
        }
      }
    }
  }
  return {node, std::string(name)};
}

namespace {

bool BlockSafe(std::string_view text) {
  for (char32_t r : Runes(text)) {
    if (r == '\n' || r == '\t') continue;
    if (Control(r) || r == 0x85 || r == 0x2028 || r == 0x2029 || r == 0xFEFF) return false;
  }
  return true;
}

void EmitText(std::string_view text, int indent, const EmitOptions& options,
              std::vector<std::string>* lines) {
  const std::string pad(static_cast<size_t>(indent), ' ');
  if (text.find('\n') != std::string_view::npos && BlockSafe(text)) {
    size_t end = text.size();
    while (end > 0 && text[end - 1] == '\n') --end;
    std::string_view content = text.substr(0, end);
    size_t trail = text.size() - end;
    std::vector<std::string_view> parts;
    size_t start = 0;
    for (;;) {
      size_t nl = content.find('\n', start);
      parts.push_back(content.substr(start, nl == std::string_view::npos ? nl : nl - start));
      if (nl == std::string_view::npos) break;
      start = nl + 1;
    }
    std::string header = "|";
    for (std::string_view p : parts) {
      if (p.empty()) continue;
      if (p[0] == ' ') header += "2";
      break;
    }
    if (trail == 0) header += "-";
    if (trail >= 2) header += "+";
    lines->push_back(pad + header);
    const std::string prefix = indent == 0 && options.indent_root_literal ? "  " : pad;
    if (!content.empty()) {
      for (std::string_view p : parts) lines->push_back(prefix + std::string(p));
      for (size_t k = 1; k < trail; ++k) lines->push_back(prefix);
    }
    return;
  }
  std::string_view stripped = text;
  while (!stripped.empty() && stripped.back() == ' ') stripped.remove_suffix(1);
  if (Runes(text).size() > 80 && extensionPlain(stripped, false)) {
    lines->push_back(pad + ">-");
    for (const std::string& l : extensionFold(text)) lines->push_back(pad + l);
    return;
  }
  lines->push_back(pad + extensionScalar(text, false));
}

bool EmittedEmpty(const std::vector<std::string>& lines) {
  if (lines.size() != 1) return false;
  std::string_view l = lines[0];
  while (!l.empty() && l.front() == ' ') l.remove_prefix(1);
  while (!l.empty() && l.back() == ' ') l.remove_suffix(1);
  return l == "{}" || l == "[]";
}

}  // namespace

base::Status Emit(const Value& value, const TypeNode* node, const TypeContract& contract,
                  std::string_view name, int indent, const EmitOptions& options,
                  std::vector<std::string>* lines) {
  auto [resolved, resolved_name] = extensionResolve(node, contract, name, value);
  const std::string pad(static_cast<size_t>(indent), ' ');
  switch (value.kind()) {
    case Value::Kind::kMap: {
      if (value.map().empty()) {
        lines->push_back(pad + "{}");
        return base::Status();
      }
      std::vector<std::string> keys;
      const std::vector<std::string>* order = contract.Order(resolved_name);
      if (order != nullptr) {
        for (const std::string& k : *order) {
          if (value.Has(k)) keys.push_back(k);
        }
        if (options.flattened_keys && contract.Flattened(resolved_name)) {
          for (const Member& m : value.map()) {
            if (std::find(order->begin(), order->end(), m.key) == order->end()) {
              keys.push_back(m.key);
            }
          }
        }
      }
      if (order == nullptr || (options.flattened_keys && order->empty())) {
        for (const Member& m : value.map()) keys.push_back(m.key);
      }
      bool wrote = false;
      for (const std::string& key : keys) {
        const Value& member = *value.Find(key);
        if (options.omit && options.omit(resolved_name, key, member)) continue;
        const TypeNode* child = nullptr;
        if (const TypeProperty* p = resolved->Property(key)) {
          child = p->node.get();
        } else if (resolved->additional_kind == TypeNode::Additional::kSchema) {
          child = resolved->additional_node.get();
        }
        const int child_indent =
            member.is_list() && !member.list().empty() ? indent : indent + 2;
        std::vector<std::string> child_lines;
        QUORVEL_RETURN_IF_ERROR(
            Emit(member, child, contract, "", child_indent, options, &child_lines));
        const std::string key_text = extensionScalar(key, true);
        const bool nested = (member.is_map() && !member.map().empty()) ||
                            (member.is_list() && !member.list().empty());
        if (nested && !EmittedEmpty(child_lines)) {
          lines->push_back(pad + key_text + ":");
          for (std::string& l : child_lines) lines->push_back(std::move(l));
        } else {
          std::string first = child_lines.empty() ? std::string() : child_lines[0];
          const std::string child_pad(static_cast<size_t>(child_indent), ' ');
          if (first.compare(0, child_pad.size(), child_pad) == 0) first.erase(0, child_pad.size());
          lines->push_back(pad + key_text + ": " + first);
          for (size_t k = 1; k < child_lines.size(); ++k) lines->push_back(std::move(child_lines[k]));
        }
        wrote = true;
      }
      if (!wrote) lines->push_back(pad + "{}");
      return base::Status();
    }
    case Value::Kind::kList: {
      if (value.list().empty()) {
        lines->push_back(pad + "[]");
        return base::Status();
      }
      const std::string item_pad = pad + "  ";
      for (const Value& item : value.list()) {
        std::vector<std::string> item_lines;
        QUORVEL_RETURN_IF_ERROR(Emit(item, resolved->items.get(), contract, "", indent + 2,
                                     options, &item_lines));
        std::string first = item_lines.empty() ? std::string() : item_lines[0];
        if (first.compare(0, item_pad.size(), item_pad) == 0) first.erase(0, item_pad.size());
        lines->push_back(pad + "- " + first);
        for (size_t k = 1; k < item_lines.size(); ++k) lines->push_back(std::move(item_lines[k]));
      }
      return base::Status();
    }
    case Value::Kind::kString:
      EmitText(value.text(), indent, options, lines);
      return base::Status();
    case Value::Kind::kNull:
      lines->push_back(pad + "null");
      return base::Status();
    case Value::Kind::kBool:
      lines->push_back(pad + (value.boolean() ? "true" : "false"));
      return base::Status();
    case Value::Kind::kNumber: {
      std::optional<std::string> canonical = corestore::CanonicalStoredJSON(value.text());
      if (!canonical) return ErrExtensionManifest;
      std::string n = std::move(*canonical);
      size_t e = n.find_first_of("eE");
      if (e != std::string::npos && n.find('.') == std::string::npos) n.insert(e, ".0");
      lines->push_back(pad + n);
      return base::Status();
    }
  }
  return ErrExtensionManifest;
}

std::string JoinLines(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& l : lines) {
    out += l;
    out += '\n';
  }
  return out;
}

}  // namespace quorvel::configuration::internal
