// Helpers shared by this package's tests.
#pragma once

#include <cstdint>
#include <ostream>
#include <string_view>
#include <vector>

#include "hotwordregex/internal/char_set.h"

namespace quorvel::hotwordregex {

// Readable failure output for range sets.
inline void PrintTo(const charRange& r, std::ostream* os) {
  *os << std::hex << "[" << r.first << "-" << r.last << "]" << std::dec;
}

// The code points of valid UTF-8 text.
inline std::vector<int32_t> CodePoints(std::string_view text) {
  std::vector<int32_t> out;
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  for (size_t i = 0; i < text.size();) {
    unsigned char b = s[i];
    int n = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    int32_t c = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
    for (int k = 1; k < n; ++k) c = (c << 6) | (s[i + static_cast<size_t>(k)] & 0x3F);
    out.push_back(c);
    i += static_cast<size_t>(n);
  }
  return out;
}

}  // namespace quorvel::hotwordregex
