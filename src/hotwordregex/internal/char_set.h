// Code-point sets as sorted range lists: the algebra that every class of a hotword pattern
// is resolved with while parsing.
//
// A set is normalized when its ranges are sorted ascending, each has first <= last, and no
// two overlap or touch. Every operation here takes and returns normalized sets unless it
// says otherwise; none keeps state, so all are safe to call from any thread.
#pragma once

#include <cstdint>
#include <vector>

namespace quorvel::hotwordregex {

// One inclusive range of code points.
struct charRange {
  int32_t first;
  int32_t last;
  bool operator==(const charRange&) const = default;
};

using charSet = std::vector<charRange>;

// The Unicode scalar values: U+0000-U+D7FF and U+E000-U+10FFFF.
const charSet& scalarSet();
// U+0000-U+00FF, the universe of negation when Unicode mode is off.
const charSet& byteSet();

// A new normalized set from any list of ranges: sorted by first and then last, reversed
// ranges dropped, overlapping or touching ranges merged. The input is left unchanged.
charSet normalizeSet(const charSet& ranges);
// a AND b.
charSet intersect(const charSet& a, const charSet& b);
// a minus b.
charSet difference(const charSet& a, const charSet& b);
// (a - b) together with (b - a).
charSet SymmetricDifference(const charSet& a, const charSet& b);
// Whether c lies in the set (binary search).
bool contains(const charSet& set, int32_t c);

}  // namespace quorvel::hotwordregex
