#include "base/text.h"

namespace quorvel::base {

uint32_t NextCodePoint(std::string_view text, size_t* pos) {
  auto b = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  const size_t i = *pos;
  const unsigned char c = b(i);
  size_t length = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
  if (length == 0 || i + length > text.size()) {
    *pos = i + 1;
    return length == 1 ? c : 0xFFFD;
  }
  for (size_t k = 1; k < length; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) {
      *pos = i + 1;
      return 0xFFFD;
    }
  }
  *pos = i + length;
  switch (length) {
    case 1:
      return c;
    case 2:
      return (uint32_t{c} & 0x1F) << 6 | (b(i + 1) & 0x3F);
    case 3:
      return (uint32_t{c} & 0x0F) << 12 | (uint32_t{b(i + 1)} & 0x3F) << 6 | (b(i + 2) & 0x3F);
    default:
      return (uint32_t{c} & 0x07) << 18 | (uint32_t{b(i + 1)} & 0x3F) << 12 |
             (uint32_t{b(i + 2)} & 0x3F) << 6 | (b(i + 3) & 0x3F);
  }
}

size_t CodePoints(std::string_view text) {
  size_t n = 0;
  for (char c : text) {
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  }
  return n;
}

bool IsUnicodeSpace(uint32_t c) {
  switch (c) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string_view TrimSpace(std::string_view text) {
  size_t start = 0;
  while (start < text.size()) {
    size_t next = start;
    if (!IsUnicodeSpace(NextCodePoint(text, &next))) break;
    start = next;
  }
  size_t end = text.size();
  while (end > start) {
    size_t begin = end - 1;
    while (begin > start && end - begin < 4 &&
           (static_cast<unsigned char>(text[begin]) & 0xC0) == 0x80) {
      --begin;
    }
    size_t probe = begin;
    if (!IsUnicodeSpace(NextCodePoint(text, &probe)) || probe != end) break;
    end = begin;
  }
  return text.substr(start, end - start);
}

}  // namespace quorvel::base
