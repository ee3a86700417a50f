#include "control/operator/internal/request_body.h"

#include <climits>
#include <cstring>

#include "base/json_reader.h"

namespace quorvel::operator_ {

namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string_view TrimASCII(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool TokenChar(char c) {
  return c != '\0' && ( (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::strchr("!#$%&'*+-.^_`|~", c) != nullptr);
}

bool Token(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!TokenChar(c)) return false;
  }
  return true;
}

}  // namespace

// The lower-cased "type/subtype" of a Content-Type value whose parameters parse; nullopt
// otherwise.
std::optional<std::string> MediaType(std::string_view value) {
  size_t semi = value.find(';');
  std::string_view essence = TrimASCII(value.substr(0, semi));
  size_t slash = essence.find('/');
  if (slash == std::string_view::npos || !Token(essence.substr(0, slash)) ||
      !Token(essence.substr(slash + 1))) {
    return std::nullopt;
  }
  while (semi != std::string_view::npos) {
    std::string_view rest = value.substr(semi + 1);
    // A quoted value may hold ";" itself.
    size_t eq = rest.find('=');
    if (eq == std::string_view::npos || !Token(TrimASCII(rest.substr(0, eq)))) return std::nullopt;
    std::string_view v = rest.substr(eq + 1);
    size_t lead = v.find_first_not_of(" \t");
    if (lead == std::string_view::npos) return std::nullopt;
    v.remove_prefix(lead);
    size_t used = 0;
    if (v.front() == '"') {
      size_t i = 1;
      for (; i < v.size() && v[i] != '"'; ++i) {
        if (v[i] == '\\') ++i;
      }
      if (i >= v.size()) return std::nullopt;
      used = i + 1;
    } else {
      while (used < v.size() && TokenChar(v[used])) ++used;
      if (used == 0) return std::nullopt;
    }
    std::string_view after = v.substr(used);
    size_t next = after.find_first_not_of(" \t");
    if (next != std::string_view::npos && after[next] != ';') return std::nullopt;
    semi = next == std::string_view::npos
               ? std::string_view::npos
               : static_cast<size_t>(after.data() + next - value.data());
  }
  return Lower(essence);
}

bool JSONMediaType(const std::string& type) {
  constexpr std::string_view kApplication = "application/";
  constexpr std::string_view kSuffix = "+json";
  if (type == "application/json") return true;
  return type.size() > kApplication.size() + kSuffix.size() - 1 &&
         type.compare(0, kApplication.size(), kApplication) == 0 &&
         type.compare(type.size() - kSuffix.size(), kSuffix.size(), kSuffix) == 0;
}

// Plain JSON syntax: one value, nothing after it. Deeper nesting than the store admits is
// still syntax; `decodeLocalChat` refuses it.
bool SyntacticJSON(std::string_view body) {
  base::json::Reader reader(body, INT_MAX);
  for (;;) {
    base::json::Token t = reader.Next();
    if (t == base::json::Token::kEnd) return true;
    if (t == base::json::Token::kError) return false;
  }
}


bool JSONContentType(const httpserver::Request& request) {
  const std::string* header = request.Header("Content-Type");
  if (header == nullptr) return false;
  std::optional<std::string> type = MediaType(*header);
  return type && JSONMediaType(*type);
}

}  // namespace quorvel::operator_
