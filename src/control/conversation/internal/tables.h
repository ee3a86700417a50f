// The package's two start-up tables: the prompt literal table, from which the composer and
// the capability navigator take every fixed text, and the code points the debug string
// renderer escapes. Both are decoded once from documents embedded at build time and only
// read afterwards, by any number of threads. A damaged document stops the process: it is
// part of the build, not input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::conversation::internal {

// Writes `message` and a line break to standard error and aborts: for the package's
// embedded tables and validated texts, whose failure is a programming error.
[[noreturn]] void Stop(std::string_view message);

enum class Group { kComposeInner, kMuteGuidance, kFamilyLine, kNavigator };

// Consecutive entries of one group that form one text, joined by single spaces.
struct Piece {
  Group group;
  size_t first;
  size_t count = 1;
};

// One entry; a missing group or position stops the process (a programming error).
const std::string& Literal(Group group, size_t index);
// The entries of `piece` joined by " ".
std::string Text(Piece piece);

struct CodePointRange {
  uint32_t first;
  uint32_t last;  // inclusive
};
// Ascending, disjoint, non-empty.
const std::vector<CodePointRange>& DebugRanges();
// Whether `cp` lies in one of the ranges: a binary search for the first range whose upper
// bound is not below `cp`.
bool InDebugRanges(uint32_t cp);

}  // namespace quorvel::conversation::internal
