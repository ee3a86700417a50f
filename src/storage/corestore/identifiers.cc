#include "storage/corestore/identifiers.h"

#include "base/random.h"

namespace quorvel::corestore {
namespace {

bool IsHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The 32 digits of an accepted form, or nullopt.
std::optional<std::string> Digits(std::string_view text) {
  if (text.size() == 38) {
    if (text.front() != '{' || text.back() != '}') return std::nullopt;
    text = text.substr(1, 36);
  } else if (text.size() == 45) {
    if (text.substr(0, 9) != "urn:uuid:") return std::nullopt;
    text = text.substr(9);
  }
  std::string digits;
  if (text.size() == 36) {
    if (text[8] != '-' || text[13] != '-' || text[18] != '-' || text[23] != '-') {
      return std::nullopt;
    }
    for (char c : text) {
      if (c != '-') digits.push_back(c);
    }
  } else if (text.size() == 32) {
    digits = std::string(text);
  } else {
    return std::nullopt;
  }
  if (digits.size() != 32) return std::nullopt;
  for (char c : digits) {
    if (!IsHex(c)) return std::nullopt;
  }
  return digits;
}

std::string Format(const uint8_t* b) {
  std::string hex = base::HexLower(b, 16);
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
         hex.substr(16, 4) + "-" + hex.substr(20, 12);
}

}  // namespace

base::Result<std::string> newUUID() {
  uint8_t b[16];
  QUORVEL_RETURN_IF_ERROR(base::RandomBytes(b, sizeof b));
  b[6] = (b[6] & 0x0F) | 0x40;
  b[8] = (b[8] & 0x3F) | 0x80;
  return Format(b);
}

bool parseSourceUUID(std::string_view text) { return Digits(text).has_value(); }

std::optional<std::string> normalizedUUID(std::string_view text) {
  auto digits = Digits(text);
  if (!digits) return std::nullopt;
  for (char& c : *digits) {
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
  }
  const std::string& d = *digits;
  return d.substr(0, 8) + "-" + d.substr(8, 4) + "-" + d.substr(12, 4) + "-" + d.substr(16, 4) +
         "-" + d.substr(20, 12);
}

bool nonNilSurfaceID(std::string_view text) {
  if (text.size() != 36) return false;
  for (size_t i = 0; i < 36; ++i) {
    char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return text != "00000000-0000-0000-0000-000000000000";
}

std::string nameUUID(const base::Digest256& digest) {
  uint8_t b[16];
  for (int i = 0; i < 16; ++i) b[i] = digest[i];
  b[6] = (b[6] & 0x0F) | 0x80;
  b[8] = (b[8] & 0x3F) | 0x80;
  return Format(b);
}

base::Digest256 taggedFieldsDigest(std::string_view tag,
                                   const std::vector<std::string_view>& fields) {
  base::Sha256Hasher h;
  h.Update(tag);
  h.Update("\0", 1);
  for (std::string_view f : fields) {
    h.UpdateBigEndian64(f.size());
    h.Update(f);
  }
  return h.Finish();
}

}  // namespace quorvel::corestore
