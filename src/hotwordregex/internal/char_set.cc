#include "hotwordregex/internal/char_set.h"

#include <algorithm>

namespace quorvel::hotwordregex {

const charSet& scalarSet() {
  static const charSet kSet = {{0, 0xD7FF}, {0xE000, 0x10FFFF}};
  return kSet;
}

const charSet& byteSet() {
  static const charSet kSet = {{0, 0xFF}};
  return kSet;
}

charSet normalizeSet(const charSet& ranges) {
  charSet sorted = ranges;
  std::sort(sorted.begin(), sorted.end(), [](const charRange& x, const charRange& y) {
    return x.first != y.first ? x.first < y.first : x.last < y.last;
  });
  charSet out;
  out.reserve(sorted.size());
  for (const charRange& r : sorted) {
    if (r.last < r.first) continue;
    // Compared in 64 bits so that a range ending at INT32_MAX cannot overflow.
    if (!out.empty() &&
        static_cast<int64_t>(r.first) <= static_cast<int64_t>(out.back().last) + 1) {
      out.back().last = std::max(out.back().last, r.last);
    } else {
      out.push_back(r);
    }
  }
  return out;
}

charSet intersect(const charSet& a, const charSet& b) {
  charSet out;
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    int32_t lo = std::max(a[i].first, b[j].first);
    int32_t hi = std::min(a[i].last, b[j].last);
    if (lo <= hi) out.push_back({lo, hi});
    if (a[i].last < b[j].last) {
      ++i;
    } else {
      ++j;
    }
  }
  return out;
}

charSet difference(const charSet& a, const charSet& b) {
  charSet out;
  size_t j = 0;
  for (const charRange& r : a) {
    while (j < b.size() && b[j].last < r.first) ++j;
    int64_t lo = r.first;
    size_t k = j;
    while (k < b.size() && b[k].first <= r.last) {
      if (b[k].first > lo) out.push_back({static_cast<int32_t>(lo), b[k].first - 1});
      lo = static_cast<int64_t>(b[k].last) + 1;
      if (lo > r.last) break;
      ++k;
    }
    if (lo <= r.last) out.push_back({static_cast<int32_t>(lo), r.last});
  }
  return out;
}

charSet SymmetricDifference(const charSet& a, const charSet& b) {
  charSet both = difference(a, b);
  charSet other = difference(b, a);
  both.insert(both.end(), other.begin(), other.end());
  return normalizeSet(both);
}

bool contains(const charSet& set, int32_t c) {
  auto it = std::lower_bound(set.begin(), set.end(), c,
                             [](const charRange& r, int32_t v) { return r.last < v; });
  return it != set.end() && it->first <= c;
}

}  // namespace quorvel::hotwordregex
