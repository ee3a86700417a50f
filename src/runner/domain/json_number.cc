#include <locale.h>
#include <stdlib.h>

#include <charconv>
#include <cmath>

#include "runner/domain/internal/json.h"

namespace quorvel::domain::internal {
namespace {

// True when `s` is one JSON number (RFC 8259 grammar).
bool NumberGrammar(std::string_view s) {
  size_t i = 0, n = s.size();
  if (i < n && s[i] == '-') ++i;
  if (i >= n) return false;
  if (s[i] == '0') {
    ++i;
  } else if (s[i] >= '1' && s[i] <= '9') {
    while (i < n && s[i] >= '0' && s[i] <= '9') ++i;
  } else {
    return false;
  }
  if (i < n && s[i] == '.') {
    size_t d = ++i;
    while (i < n && s[i] >= '0' && s[i] <= '9') ++i;
    if (i == d) return false;
  }
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
    size_t d = i;
    while (i < n && s[i] >= '0' && s[i] <= '9') ++i;
    if (i == d) return false;
  }
  return i == n;
}

locale_t CLocale() {
  static const locale_t c = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return c;
}

}  // namespace

base::Result<Number> ReadNumber(std::string_view literal) {
  if (!NumberGrammar(literal)) return ErrInvalid;
  bool integral = literal.find_first_of(".eE") == std::string_view::npos && literal != "-0";
  if (integral) {
    const char* end = literal.data() + literal.size();
    if (literal.front() == '-') {
      int64_t v;
      auto r = std::from_chars(literal.data(), end, v);
      if (r.ec == std::errc() && r.ptr == end) return Number(v);
    } else {
      uint64_t v;
      auto r = std::from_chars(literal.data(), end, v);
      if (r.ec == std::errc() && r.ptr == end) return Number(v);
    }
  }
  // The nearest double; an underflow gives zero or a subnormal, an overflow is refused.
  std::string copy(literal);
  double d = strtod_l(copy.c_str(), nullptr, CLocale());
  if (!std::isfinite(d)) return ErrInvalid;
  return Number(d);
}

std::string NumberText(const Number& n) {
  std::string out;
  switch (n.index()) {
    case 0:
      out = std::to_string(std::get<int64_t>(n));
      break;
    case 1:
      out = std::to_string(std::get<uint64_t>(n));
      break;
    default:
      appendFiniteFloat(&out, std::get<double>(n)).IgnoreError();
  }
  return out;
}

}  // namespace quorvel::domain::internal
