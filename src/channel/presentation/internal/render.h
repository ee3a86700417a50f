// The text presentation's machinery, shared by the public functions and their tests: the
// Unicode 17.0 class tables, a decoded text with the class facts of each code point, the
// Markdown code parts and the renderer over a range of a decoded text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "channel/presentation/presentation.h"

namespace quorvel::presentation::internal {

struct CodePointRange {
  char32_t first;
  char32_t last;  // inclusive
};

// The six class tables: sorted, non-overlapping, inclusive ranges.
struct ClassTables {
  std::span<const CodePointRange> rtl_strong;   // Bidi_Class R or AL
  std::span<const CodePointRange> ltr_strong;   // Bidi_Class L (assigned, no surrogates)
  std::span<const CodePointRange> letters;      // General_Category L
  std::span<const CodePointRange> numbers;      // General_Category N
  std::span<const CodePointRange> numeric;      // Bidi_Class EN or AN
  std::span<const CodePointRange> punctuation;  // General_Category P
};
const ClassTables& Tables();

// Bisection: the first range whose upper bound is at least `c`, then its lower bound.
bool inRanges(std::span<const CodePointRange> ranges, char32_t c);

enum class Dir : uint8_t { kNone = 0, kLTR = 1, kRTL = 2 };
// The strong direction of a code point: R or AL; else L or any letter; else none.
Dir strong(char32_t c);

// Class facts of one code point.
enum Fact : uint8_t {
  kStrongMask = 0x03,  // a `Dir`
  kPunctuation = 0x04,
  kNumber = 0x08,  // numeric (EN, AN) or a number (N)
  kSpace = 0x10,   // White_Space
  kIsolateMark = 0x20,  // LRI, RLI, FSI or PDI
};

// A text as code points with their facts. Bytes that are not UTF-8 read as U+FFFD.
struct Decoded {
  // `text` must outlive the decoded form.
  explicit Decoded(std::string_view text);
  std::string_view text;
  std::u32string cps;
  std::vector<uint8_t> facts;
  std::vector<size_t> offsets;  // byte offset of each code point, then the text's size
};

Dir baseOf(const Analysis& analysis);

// One piece of a text: code points [begin, end).
struct Piece {
  size_t begin;
  size_t end;
  bool guarded;  // Markdown code: never changed, never split
};
// The fenced-code parts of [begin, end): fences and fenced bodies are guarded; an empty
// range gives one empty unguarded piece.
std::vector<Piece> protectedParts(const Decoded& d, size_t begin, size_t end);
// `protectedParts` of the whole text with inline code spans of unguarded parts guarded too.
std::vector<Piece> terminalParts(const Decoded& d);
// Whether the code points [i, i + 3) lie before `end` and are a fence "```".
bool isFence(const Decoded& d, size_t i, size_t end);
// The first fence at or after `from` that ends by `end`; `end` when there is none.
size_t nextFence(const Decoded& d, size_t from, size_t end);

// Receives the rendering of a range.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void Put(char32_t c) = 0;
  // The decoded code points [begin, end), unchanged.
  virtual void Copy(size_t begin, size_t end) = 0;
};

// Renders the code points [begin, end) of `d` as a text of their own for `base` (the text
// itself without a base direction).
void renderRange(const Decoded& d, size_t begin, size_t end, Dir base, Sink& sink);
// `renderRange` as UTF-8 text.
std::string renderWithAnalysis(const Decoded& d, size_t begin, size_t end, Dir base);
// The number of code points `renderRange` writes.
size_t renderedLength(const Decoded& d, size_t begin, size_t end, Dir base);

}  // namespace quorvel::presentation::internal
