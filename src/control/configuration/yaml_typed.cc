// Scalar resolution of the strict YAML reader: YAML 1.2 core values on the plain path, and
// the type-guided reading of scalars when a type contract says what a position expects.
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "control/configuration/internal/yaml_scalar.h"
#include "control/configuration/yaml.h"

namespace quorvel::configuration {

namespace {

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (x != b[i]) return false;
  }
  return true;
}

}  // namespace

namespace internal {

std::string_view TrimSpace(std::string_view s) {
  auto space_at_front = [](std::string_view t, size_t* width) {
    unsigned char c = static_cast<unsigned char>(t[0]);
    if (c == ' ' || (c >= '\t' && c <= '\r')) return *width = 1, true;
    if (t.size() >= 2 && c == 0xC2 && (static_cast<unsigned char>(t[1]) == 0x85 ||
                                       static_cast<unsigned char>(t[1]) == 0xA0)) {
      return *width = 2, true;
    }
    if (t.size() >= 3 && c == 0xE3 && static_cast<unsigned char>(t[1]) == 0x80 &&
        static_cast<unsigned char>(t[2]) == 0x80) {
      return *width = 3, true;
    }
    if (t.size() >= 3 && c == 0xE2 && static_cast<unsigned char>(t[1]) == 0x80) {
      unsigned char d = static_cast<unsigned char>(t[2]);
      if (d <= 0x8A || d == 0xA8 || d == 0xA9 || d == 0xAF) return *width = 3, true;
    }
    if (t.size() >= 3 && c == 0xE2 && static_cast<unsigned char>(t[1]) == 0x81 &&
        static_cast<unsigned char>(t[2]) == 0x9F) {
      return *width = 3, true;
    }
    if (t.size() >= 3 && c == 0xE1 && static_cast<unsigned char>(t[1]) == 0x9A &&
        static_cast<unsigned char>(t[2]) == 0x80) {
      return *width = 3, true;
    }
    return false;
  };
  size_t w = 0;
  while (!s.empty() && space_at_front(s, &w)) s.remove_prefix(w);
  // Trailing: step back over one code point at a time.
  while (!s.empty()) {
    size_t start = s.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    std::string_view last = s.substr(start);
    if (!space_at_front(last, &w) || w != last.size()) break;
    s.remove_suffix(last.size());
  }
  return s;
}

}  // namespace internal

namespace {

using internal::TrimSpace;

bool IsNullText(std::string_view t) { return t.empty() || t == "~" || EqualFold(t, "null"); }

}  // namespace

std::optional<std::string> yamlInteger(std::string_view text) {
  if (text.empty()) return std::nullopt;
  bool negative = false;
  std::string_view u = text;
  if (u[0] == '+' || u[0] == '-') {
    negative = u[0] == '-';
    u.remove_prefix(1);
  }
  int base = 10;
  if (u.size() > 2 && u[0] == '0') {
    char p = u[1];
    if (p == 'x' || p == 'X') base = 16;
    if (p == 'o' || p == 'O') base = 8;
    if (p == 'b' || p == 'B') base = 2;
    if (base != 10) u.remove_prefix(2);
  }
  if (u.empty() || u.front() == '_' || u.back() == '_') return std::nullopt;
  if (base == 10 && u.size() > 1 && u[0] == '0') return std::nullopt;
  uint64_t v = 0;
  bool last_underscore = false;
  for (char c : u) {
    if (c == '_') {
      if (last_underscore) return std::nullopt;
      last_underscore = true;
      continue;
    }
    last_underscore = false;
    int d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      d = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      d = c - 'A' + 10;
    } else {
      return std::nullopt;
    }
    if (d >= base) return std::nullopt;
    if (v > (std::numeric_limits<uint64_t>::max() - static_cast<uint64_t>(d)) /
                static_cast<uint64_t>(base)) {
      return std::nullopt;
    }
    v = v * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
  }
  if (negative) {
    if (v > 9223372036854775808ULL) return std::nullopt;
    if (v == 0) return std::string("0");
    return "-" + std::to_string(v);
  }
  return std::to_string(v);
}

namespace internal {

std::string YAMLFloatText(double d) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof(buf), d, std::chars_format::scientific);
  std::string sci(buf, r.ptr);
  // sci is "[-]d[.ddd]e[+-]xx".
  bool negative = !sci.empty() && sci[0] == '-';
  if (negative) sci.erase(0, 1);
  size_t e = sci.find('e');
  std::string digits = sci.substr(0, e);
  digits.erase(std::remove(digits.begin(), digits.end(), '.'), digits.end());
  int exp = std::atoi(sci.c_str() + e + 1);
  std::string out = negative ? "-" : "";
  if (exp < -4 || exp >= 6) {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += 'e';
    out += exp < 0 ? '-' : '+';
    int a = exp < 0 ? -exp : exp;
    if (a < 10) out += '0';
    out += std::to_string(a);
  } else if (exp < 0) {
    out += "0.";
    out += std::string(static_cast<size_t>(-exp - 1), '0');
    out += digits;
  } else {
    size_t point = static_cast<size_t>(exp) + 1;
    if (digits.size() <= point) {
      out += digits + std::string(point - digits.size(), '0');
    } else {
      out += digits.substr(0, point) + "." + digits.substr(point);
    }
  }
  if (out.find_first_of(".eE") == std::string::npos) out += ".0";
  return out;
}

namespace {

bool Untyped(const YAMLScalar& s, Value* out, std::string* reason) {
  if (!s.plain) {
    *out = Value::String(std::string(s.text));
    return true;
  }
  std::string_view t = TrimSpace(s.text);
  if (IsNullText(t)) {
    *out = Value::Null();
    return true;
  }
  if (EqualFold(t, "true") || EqualFold(t, "false")) {
    *out = Value::Bool(t.size() == 4);
    return true;
  }
  if (std::optional<std::string> n = yamlInteger(t)) {
    *out = Value::Number(std::move(*n));
    return true;
  }
  for (std::string_view inf : {".inf", "+.inf", "-.inf", ".nan", "+.nan", "-.nan"}) {
    if (EqualFold(t, inf)) {
      *reason = "non-finite number";
      return false;
    }
  }
  if (t.find_first_of("_xXoObBpP") == std::string_view::npos) {
    std::string_view body = t;
    if (!body.empty() && body[0] == '+') body.remove_prefix(1);
    std::string_view probe = body;
    if (!probe.empty() && probe[0] == '-') probe.remove_prefix(1);
    if (!probe.empty() && ((probe[0] >= '0' && probe[0] <= '9') || probe[0] == '.') &&
        !(t[0] == '+' && !body.empty() && body[0] == '-')) {
      double d = 0;
      auto r = std::from_chars(body.data(), body.data() + body.size(), d,
                               std::chars_format::general);
      if (r.ptr == body.data() + body.size()) {
        if (r.ec == std::errc::result_out_of_range) {
          std::string copy(body);
          d = std::strtod(copy.c_str(), nullptr);
        }
        if (r.ec == std::errc() || r.ec == std::errc::result_out_of_range) {
          if (std::isinf(d) || std::isnan(d)) {
            *reason = "non-finite number";
            return false;
          }
          *out = Value::Number(YAMLFloatText(d));
          return true;
        }
      }
    }
  }
  *out = Value::String(std::string(t));
  return true;
}

}  // namespace

bool ResolveScalar(const YAMLScalar& s, const TypeContract* types, const TypeNode* expected,
                   Value* out, std::string* reason) {
  if (types == nullptr || expected == nullptr) return Untyped(s, out, reason);
  if (s.plain && IsNullText(s.text)) {
    *out = Value::Null();
    return true;
  }
  if (yamlTypeKind(types, expected, "string")) {
    *out = Value::String(std::string(s.text));
    return true;
  }
  if (yamlTypeKind(types, expected, "boolean")) {
    std::string_view t = TrimSpace(s.text);
    if (EqualFold(t, "true") || EqualFold(t, "false")) {
      *out = Value::Bool(t.size() == 4);
      return true;
    }
    *reason = "invalid typed boolean";
    return false;
  }
  if (yamlTypeKind(types, expected, "integer")) {
    std::string_view t = TrimSpace(s.text);
    if (!t.empty() && t[0] == '-') {
      *reason = "invalid unsigned integer";
      return false;
    }
    std::optional<std::string> n = yamlInteger(t);
    if (!n) {
      *reason = "invalid typed integer";
      return false;
    }
    *out = Value::Number(std::move(*n));
    return true;
  }
  return Untyped(s, out, reason);
}

}  // namespace internal

namespace {

const TypeNode* Follow(const TypeContract* contract, const TypeNode* node) {
  for (int i = 0; node != nullptr && node->has_ref && i < 64; ++i) {
    node = contract->InputDef(node->ref_name);
  }
  return node != nullptr && node->has_ref ? nullptr : node;
}

bool KindAt(const TypeContract* contract, const TypeNode* node, std::string_view kind,
            int depth) {
  if (contract == nullptr || depth > 64) return false;
  node = Follow(contract, node);
  if (node == nullptr) return false;
  for (const std::string& k : node->types) {
    if (k == kind) return true;
  }
  for (const TypeNodePtr& b : node->one_of) {
    if (KindAt(contract, b.get(), kind, depth + 1)) return true;
  }
  for (const TypeNodePtr& b : node->any_of) {
    if (KindAt(contract, b.get(), kind, depth + 1)) return true;
  }
  return false;
}

const TypeNode* ChildAt(const TypeContract* contract, const TypeNode* node, std::string_view key,
                        bool element, int depth) {
  if (contract == nullptr || depth > 64) return nullptr;
  node = Follow(contract, node);
  if (node == nullptr) return nullptr;
  if (element) return node->items.get();
  if (const TypeProperty* p = node->Property(key)) return p->node.get();
  for (const TypeNodePtr& b : node->one_of) {
    if (const TypeNode* c = ChildAt(contract, b.get(), key, false, depth + 1)) return c;
  }
  for (const TypeNodePtr& b : node->any_of) {
    if (const TypeNode* c = ChildAt(contract, b.get(), key, false, depth + 1)) return c;
  }
  if (node->additional_kind == TypeNode::Additional::kSchema) return node->additional_node.get();
  return nullptr;
}

}  // namespace

bool yamlTypeKind(const TypeContract* contract, const TypeNode* node, std::string_view kind) {
  return KindAt(contract, node, kind, 0);
}

const TypeNode* yamlTypeChild(const TypeContract* contract, const TypeNode* node,
                              std::string_view key, bool element) {
  return ChildAt(contract, node, key, element, 0);
}

}  // namespace quorvel::configuration
