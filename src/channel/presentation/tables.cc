// The Unicode 17.0 class tables, generated at build time from the pinned character data.
#include <algorithm>

#include "channel/presentation/internal/render.h"

namespace quorvel::presentation::internal {

namespace {
#include "channel/presentation/bidi_tables.inc"
}  // namespace

const ClassTables& Tables() {
  static const ClassTables tables{kRTLStrongRanges, kLTRStrongRanges, kLetterRanges,
                                  kNumberRanges,    kNumericRanges,   kPunctuationRanges};
  return tables;
}

bool inRanges(std::span<const CodePointRange> ranges, char32_t c) {
  auto it = std::lower_bound(ranges.begin(), ranges.end(), c,
                             [](const CodePointRange& r, char32_t v) { return r.last < v; });
  return it != ranges.end() && it->first <= c;
}

Dir strong(char32_t c) {
  const ClassTables& t = Tables();
  if (inRanges(t.rtl_strong, c)) return Dir::kRTL;
  if (inRanges(t.ltr_strong, c) || inRanges(t.letters, c)) return Dir::kLTR;
  return Dir::kNone;
}

}  // namespace quorvel::presentation::internal
