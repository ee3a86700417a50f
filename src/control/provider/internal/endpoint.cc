#include "control/provider/internal/endpoint.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdint>

namespace quorvel::provider::internal {

namespace {

bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

int HexValue(char c) {
  if (IsDigit(c)) return c - '0';
  c = Lower(c);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The path percent-encode set of the standard.
bool InPathSet(unsigned char c) {
  return c < 0x20 || c > 0x7e || c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' ||
         c == '?' || c == '`' || c == '{' || c == '}';
}

// The userinfo percent-encode set: the path set and / : ; = @ [ \ ] ^ |.
bool InUserinfoSet(unsigned char c) {
  return InPathSet(c) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' ||
         c == '[' || c == '\\' || c == ']' || c == '^' || c == '|';
}

std::string Encode(std::string_view s, bool (*in_set)(unsigned char)) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (in_set(c)) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
    } else {
      out += ch;
    }
  }
  return out;
}

std::string PercentDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      int hi = HexValue(s[i + 1]);
      int lo = HexValue(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

// The forbidden domain code points of the standard (ASCII only; other bytes are refused
// before this is asked).
bool ForbiddenInDomain(unsigned char c) {
  if (c <= 0x20 || c == 0x7f) return true;
  switch (c) {
    case '#': case '%': case '/': case ':': case '<': case '>': case '?': case '@':
    case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

std::vector<std::string_view> SplitDots(std::string_view s) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t dot = s.find('.', start);
    parts.push_back(s.substr(start, dot == std::string_view::npos ? s.npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts;
}

// One IPv4 number part: "0x"/"0X" hexadecimal, a leading "0" octal, else decimal. None for
// an empty part, a stray character or a value beyond 2^32.
std::optional<uint64_t> IPv4Number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  int radix = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    part.remove_prefix(2);
    radix = 16;
  } else if (part.size() >= 2 && part[0] == '0') {
    part.remove_prefix(1);
    radix = 8;
  }
  if (part.empty()) return 0;
  uint64_t v = 0;
  for (char c : part) {
    int d = HexValue(c);
    if (d < 0 || d >= radix) return std::nullopt;
    v = v * radix + d;
    if (v > (1ULL << 32)) v = (1ULL << 32) + 1;  // stays "too large" without overflowing
  }
  return v;
}

// Whether the host's last dot-separated part (an empty last part is ignored) is a number,
// in which case the host must be an IPv4 address.
bool EndsInNumber(std::string_view host) {
  std::vector<std::string_view> parts = SplitDots(host);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  if (!last.empty()) {
    bool digits = true;
    for (char c : last) digits = digits && IsDigit(c);
    if (digits) return true;
  }
  return IPv4Number(last).has_value();
}

std::optional<uint32_t> ParseIPv4(std::string_view host) {
  std::vector<std::string_view> parts = SplitDots(host);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<uint64_t> numbers;
  for (std::string_view p : parts) {
    auto n = IPv4Number(p);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  uint64_t limit = 1ULL << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return std::nullopt;
  uint64_t v = numbers.back();
  for (size_t i = 0; i + 1 < numbers.size(); ++i) v += numbers[i] << (8 * (3 - i));
  return static_cast<uint32_t>(v);
}

bool ParseHost(std::string_view input, EndpointURL* url) {
  if (input.empty()) return false;
  if (input.front() == '[') {
    if (input.size() < 2 || input.back() != ']') return false;
    std::string inner(input.substr(1, input.size() - 2));
    in6_addr v6{};
    if (inet_pton(AF_INET6, inner.c_str(), &v6) != 1) return false;
    char text[INET6_ADDRSTRLEN] = {};
    if (inet_ntop(AF_INET6, &v6, text, sizeof(text)) == nullptr) return false;
    url->host = "[" + std::string(text) + "]";
    // The IPv4-mapped form (::ffff:127.0.0.1) is not a loopback address here.
    url->loopback = IN6_IS_ADDR_LOOPBACK(&v6);
    return true;
  }
  std::string domain = PercentDecode(input);
  for (char& c : domain) {
    auto u = static_cast<unsigned char>(c);
    if (u >= 0x80 || ForbiddenInDomain(u)) return false;
    c = Lower(c);
  }
  if (domain.empty()) return false;
  if (EndsInNumber(domain)) {
    auto v4 = ParseIPv4(domain);
    if (!v4) return false;
    url->host = std::to_string(*v4 >> 24) + "." + std::to_string((*v4 >> 16) & 0xff) + "." +
                std::to_string((*v4 >> 8) & 0xff) + "." + std::to_string(*v4 & 0xff);
    url->loopback = (*v4 >> 24) == 127;
    return true;
  }
  url->host = domain;
  url->loopback = domain == "localhost";
  return true;
}

bool SingleDot(std::string_view s) { return s == "." || s == "%2e" || s == "%2E"; }

bool DoubleDot(std::string_view s) {
  if (s.size() == 2) return s == "..";
  std::string lower;
  for (char c : s) lower += Lower(c);
  return lower == ".%2e" || lower == "%2e." || lower == "%2e%2e";
}

}  // namespace

std::optional<EndpointURL> ParseEndpointURL(std::string_view raw) {
  // Leading and trailing C0 controls and spaces go; tabs and line breaks anywhere go.
  while (!raw.empty() && static_cast<unsigned char>(raw.front()) <= 0x20) raw.remove_prefix(1);
  while (!raw.empty() && static_cast<unsigned char>(raw.back()) <= 0x20) raw.remove_suffix(1);
  std::string input;
  for (char c : raw) {
    if (c != '\t' && c != '\n' && c != '\r') input += c;
  }
  EndpointURL url;
  size_t i = 0;
  if (input.empty() || !IsAlpha(input[0])) return std::nullopt;
  while (i < input.size() && (IsAlpha(input[i]) || IsDigit(input[i]) || input[i] == '+' ||
                              input[i] == '-' || input[i] == '.')) {
    url.scheme += Lower(input[i]);
    ++i;
  }
  if (i >= input.size() || input[i] != ':') return std::nullopt;
  if (url.scheme != "http" && url.scheme != "https") return std::nullopt;
  ++i;
  while (i < input.size() && (input[i] == '/' || input[i] == '\\')) ++i;
  size_t end = input.find_first_of("/\\?#", i);
  if (end == std::string::npos) end = input.size();
  std::string_view authority = std::string_view(input).substr(i, end - i);
  size_t at = authority.rfind('@');
  if (at != std::string_view::npos) {
    std::string_view userinfo = authority.substr(0, at);
    authority.remove_prefix(at + 1);
    size_t colon = userinfo.find(':');
    std::string user(userinfo.substr(0, colon));
    std::string pass(colon == std::string_view::npos ? std::string_view()
                                                     : userinfo.substr(colon + 1));
    if (!user.empty() || !pass.empty()) {
      url.credentials = Encode(user, InUserinfoSet);
      if (!pass.empty()) url.credentials += ":" + Encode(pass, InUserinfoSet);
      url.credentials += "@";
    }
  }
  // The port follows the last ":" outside brackets.
  size_t colon = std::string_view::npos;
  bool in_brackets = false;
  for (size_t k = 0; k < authority.size(); ++k) {
    if (authority[k] == '[') in_brackets = true;
    if (authority[k] == ']') in_brackets = false;
    if (authority[k] == ':' && !in_brackets) {
      colon = k;
      break;
    }
  }
  std::string_view host = authority.substr(0, colon);
  if (!ParseHost(host, &url)) return std::nullopt;
  if (colon != std::string_view::npos) {
    std::string_view port = authority.substr(colon + 1);
    uint64_t value = 0;
    for (char c : port) {
      if (!IsDigit(c)) return std::nullopt;
      value = value * 10 + static_cast<uint64_t>(c - '0');
      if (value > 65535) return std::nullopt;
    }
    bool is_default = (url.scheme == "http" && value == 80) ||
                      (url.scheme == "https" && value == 443);
    if (!port.empty() && !is_default) url.port = std::to_string(value);
  }
  size_t path_end = input.find_first_of("?#", end);
  if (path_end == std::string::npos) path_end = input.size();
  std::string_view path = std::string_view(input).substr(end, path_end - end);
  if (path.empty()) {
    url.path.push_back("");
    return url;
  }
  path.remove_prefix(1);  // the "/" or "\" that ended the authority
  for (;;) {
    size_t slash = path.find_first_of("/\\");
    bool last = slash == std::string_view::npos;
    std::string_view segment = path.substr(0, slash);
    if (DoubleDot(segment)) {
      if (!url.path.empty()) url.path.pop_back();
      if (last) url.path.push_back("");
    } else if (SingleDot(segment)) {
      if (last) url.path.push_back("");
    } else {
      url.path.push_back(Encode(segment, InPathSet));
    }
    if (last) break;
    path.remove_prefix(slash + 1);
  }
  return url;
}

std::string ResolveReference(const EndpointURL& url, std::string_view reference) {
  std::vector<std::string> path = url.path;
  if (!path.empty()) path.pop_back();
  std::string out = url.scheme + "://" + url.credentials + url.host;
  if (!url.port.empty()) out += ":" + url.port;
  for (const std::string& segment : path) out += "/" + segment;
  out += "/";
  out += reference;
  return out;
}

}  // namespace quorvel::provider::internal
