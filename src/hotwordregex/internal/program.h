// The instruction program of a compiled hotword pattern, and the steps of compilation
// after parsing: pruning for a yes/no answer, the size estimates that bound the program
// before it is built, and the Thompson construction.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "base/error.h"
#include "hotwordregex/internal/char_set.h"
#include "hotwordregex/internal/parser.h"

namespace quorvel::hotwordregex {

// The accounting units of the bounds.
inline constexpr int64_t kInstructionBytes = 40;
inline constexpr int64_t kRangeBoundBytes = 4;
inline constexpr int64_t kProgramBytes = 56;
inline constexpr int64_t kStateBytesPerInstruction = 24;
inline constexpr int64_t kMaxProgramBytes = 1 << 20;

enum class instOp : uint8_t {
  kFail,
  kMatch,
  kNop,        // out
  kAlt,        // out and arg
  kAssert,     // kind, out
  kAssertEnd,  // out
  kRange,      // list arg, out
  kRune1,      // code point arg, out
  kAny,        // out
  kAnyNotNL,   // out
};

struct inst {
  instOp op = instOp::kFail;
  uint8_t kind = 0;  // assertion kind
  uint32_t out = 0;  // successor
  uint32_t arg = 0;  // second successor, range list index or code point
};

// A range list of a code-point test, with a bitmap of its ASCII members so that the
// common case takes no search.
struct rangeList {
  charSet ranges;
  std::array<uint64_t, 2> ascii{};
  bool Contains(int32_t c) const {
    if (c < 128) return (ascii[static_cast<size_t>(c) >> 6] >> (c & 63)) & 1;
    if (ranges.size() <= 4) {
      for (const charRange& r : ranges) {
        if (c < r.first) return false;
        if (c <= r.last) return true;
      }
      return false;
    }
    return contains(ranges, c);
  }
};

struct Program {
  std::vector<inst> insts;
  uint32_t start = 0;
  std::vector<rangeList> lists;

  // Derived for matching; none changes what matches.
  // Lead bytes with which a match can begin when no earlier position left work behind;
  // meaningful only when `prefilter` is set (no match of the empty text is possible at a
  // position from the start instruction alone).
  std::array<bool, 256> first_byte{};
  bool prefilter = false;
  // When the filter lets exactly one or two byte values through: those values (else -1),
  // so the scan can use memchr or a two-byte loop.
  int first_byte_a = -1;
  int first_byte_b = -1;
  // Every path from the start instruction passes \A (or ^ outside multi-line mode) before
  // consuming or matching, so nothing can begin after position 0.
  bool anchored_start = false;

  // 40 bytes per allocated instruction slot, 56 for the program and 4 per allocated
  // code-point slot of every distinct range list an instruction refers to.
  int64_t StorageBytes() const;
};

// Prunes a tree for a yes/no answer, bottom-up: groups removed, repetitions of empty or
// no-match children resolved, no-match concatenations collapsed, no-match branches dropped.
patternNode booleanTree(patternNode node);

// An upper estimate of the program's instruction bytes, saturating at 1,048,577.
int64_t programSizeUpper(const patternNode& node);

// 4 bytes for each code-point slot of every distinct non-empty range list in the tree.
int64_t programRuneBytes(const patternNode& node);

// Expands counted repetitions into copies (sharing their range lists) and collapses
// redundant repetitions.
patternNode Simplify(const patternNode& node);

// Builds the instruction program of a simplified tree by Thompson construction.
std::unique_ptr<Program> CompileProgram(const patternNode& node);

}  // namespace quorvel::hotwordregex
