// The hotword pattern parser: a pattern of code points into a pattern tree. Every class is
// resolved while parsing into a normalized range list with case folding and negation
// applied, so the tree carries no mode flags.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "hotwordregex/internal/char_set.h"
#include "hotwordregex/internal/unicode_tables.h"

namespace quorvel::hotwordregex {

enum class nodeKind : uint8_t {
  kNoMatch,      // a class whose final set is empty
  kEmpty,        // the inside of every assertion
  kClass,        // set
  kAssertion,    // assertion, one empty child
  kGroup,        // one child
  kStar,         // one child
  kPlus,         // one child
  kOptional,     // one child
  kCounted,      // one child, min, max (-1 when unbounded)
  kConcat,       // children in pattern order, possibly none
  kAlternation,  // one or more branches in pattern order
};

// The kinds of assertion, by their fixed numbers. Kinds 7 to 12 plus 32 are the same
// word-boundary checks with the ASCII word definition (written while `u` is off).
enum assertionKind : int {
  kBeginText = 1,
  kEndText = 2,
  kBeginLine = 3,
  kEndLine = 4,
  kBeginLineCRLF = 5,
  kEndLineCRLF = 6,
  kWordBoundary = 7,
  kNotWordBoundary = 8,
  kWordStart = 9,
  kWordEnd = 10,
  kWordStartHalf = 11,
  kWordEndHalf = 12,
  kAsciiWordOffset = 32,
};

struct patternNode {
  nodeKind kind = nodeKind::kEmpty;
  int assertion = 0;
  int64_t min = 0;
  int64_t max = -1;
  // Shared so that copies made by expanding a repetition share one range list.
  std::shared_ptr<const charSet> set;
  std::vector<patternNode> children;
};

// A compact text form of a tree, for tests: "alt(cat(class[97-97]),cat())".
std::string DescribeTree(const patternNode& node);

// One per compilation; not thread-safe.
class parser {
 public:
  // `t` must outlive the parser.
  parser(const base::Context& ctx, std::vector<int32_t> pattern, const sourceTables& t);

  // Parses an expression from the current position to the end of the pattern or to an
  // unconsumed ')'. Returns the alternation of its branches, or ErrPattern, or the
  // context's error (checked before each item).
  base::Result<patternNode> expression();

  // After `expression`: skips what `x` mode ignores and answers whether the whole pattern
  // has been consumed.
  bool Finished();

 private:
  struct Flags {
    bool i = false, m = false, s = false, R = false, U = false, u = true, x = false;
  };
  struct ClassItem {
    charSet set;
    bool single = false;
    int32_t cp = 0;
  };

  bool AtEnd() const { return pos_ >= pattern_.size(); }
  int32_t Peek() const { return pattern_[pos_]; }
  void skip();
  bool eat(int32_t c);
  base::Result<int32_t> next();

  base::Result<patternNode> repeat(patternNode child);
  base::Result<uint32_t> count();
  base::Result<std::optional<patternNode>> atom();
  base::Result<std::optional<patternNode>> group();
  base::Result<patternNode> escape();
  base::Result<ClassItem> classEscape();
  base::Result<propertyClass> namedClass(int32_t letter);
  base::Result<std::pair<int32_t, bool>> hexEscape(int32_t letter);
  base::Result<charSet> bracket();
  base::Result<charSet> classUnion(bool first);
  base::Result<ClassItem> classAtom();
  bool OperatorAt(size_t pos) const;
  base::Result<charSet> foldAndCheck(const charSet& set, bool negated) const;
  base::Result<patternNode> ClassNode(const charSet& set, bool negated) const;
  bool ValidGroupName(const std::vector<int32_t>& name) const;

  const base::Context& ctx_;
  std::vector<int32_t> pattern_;
  size_t pos_ = 0;
  int depth_ = 0;
  Flags flags_;
  const sourceTables& t_;
  std::set<std::vector<int32_t>> names_;
};

}  // namespace quorvel::hotwordregex
