#include "base/uuid.h"

#include "base/random.h"
#include "base/sha256.h"

namespace quorvel::base {
namespace {

constexpr char kDigits[] = "0123456789abcdef";

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// 32 lower-case digits as the hyphenated form.
std::string Hyphenate(std::string_view d) {
  std::string out;
  out.reserve(36);
  out.append(d.substr(0, 8)).append("-").append(d.substr(8, 4)).append("-");
  out.append(d.substr(12, 4)).append("-").append(d.substr(16, 4)).append("-");
  out.append(d.substr(20, 12));
  return out;
}

}  // namespace

std::string UUIDText(const uint8_t* bytes) { return Hyphenate(HexLower(bytes, 16)); }

Result<std::string> RandomUUID() {
  uint8_t b[16];
  QUORVEL_RETURN_IF_ERROR(RandomBytes(b, sizeof b));
  b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);
  return UUIDText(b);
}

bool IsCanonicalUUID(std::string_view text) {
  if (text.size() != 36) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

std::optional<std::string> CanonicalUUID(std::string_view text) {
  if (text.size() == 38) {
    if (text.front() != '{' || text.back() != '}') return std::nullopt;
    text = text.substr(1, 36);
  } else if (text.size() == 45) {
    if (text.substr(0, 9) != "urn:uuid:") return std::nullopt;
    text = text.substr(9);
  } else if (text.size() != 36 && text.size() != 32) {
    return std::nullopt;
  }
  const bool hyphenated = text.size() == 36;
  std::string digits;
  digits.reserve(32);
  for (size_t i = 0; i < text.size(); ++i) {
    if (hyphenated && (i == 8 || i == 13 || i == 18 || i == 23)) {
      if (text[i] != '-') return std::nullopt;
      continue;
    }
    int v = HexValue(text[i]);
    if (v < 0) return std::nullopt;
    digits.push_back(kDigits[v]);
  }
  return Hyphenate(digits);
}

}  // namespace quorvel::base
