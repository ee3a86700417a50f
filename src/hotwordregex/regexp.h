// The hotword pattern engine: regular-expression hotwords compiled under fixed resource
// bounds into an instruction program that answers, in one pass without backtracking,
// whether a text contains a match anywhere.
//
// Patterns are at most 256 code points of a fixed syntax (classes with set operations,
// Unicode 16.0.0 property classes and simple case folding, the flags i, m, s, R, U, u and x,
// word-boundary assertions, counted repetition). Matching a text costs at most its length
// times the program size, and its working memory is bounded by the program size.
#pragma once

#include <memory>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace quorvel::hotwordregex {

// Every refused pattern or text: "hotword regex does not satisfy source syntax or resource
// bounds". It carries no position or reason.
extern const base::Sentinel ErrPattern;

// A compiled regular-expression hotword. Implementations are immutable and may be matched
// by any number of threads at once.
class HotwordRegex {
 public:
  virtual ~HotwordRegex() = default;
  // Whether `text` contains a match. Errors: the context's error, or ErrPattern (for
  // example for a text that is not valid UTF-8).
  virtual base::Result<bool> MatchString(const base::Context& ctx, std::string_view text) const = 0;
};

struct Program;
struct sourceTables;

// A compiled pattern. Immutable after Compile; thread-safe.
class Regexp final : public HotwordRegex {
 public:
  ~Regexp() override;

  // Whether `text` contains a match anywhere (the search is not anchored). Runs the program
  // over the text once, keeping per-instruction working state that the call owns. Checks
  // the context on entry, every 1,024 instructions and when the text is exhausted without a
  // match; a match found first wins over a cancellation not yet seen. Errors: ErrPattern for
  // a text that is not valid UTF-8; the context's error.
  base::Result<bool> MatchString(const base::Context& ctx, std::string_view text) const override;

  // Whether the assertion of `kind` holds at byte `position` of a text of `length` bytes
  // between the code points `prev` and `next` (-1 for none).
  bool assertion(int kind, size_t position, size_t length, int32_t prev, int32_t next) const;

  // The number of instructions of the program (for tests and bounds).
  size_t InstructionCount() const;

  // Like MatchString, and adds the number of instructions it visited to `*steps` (which
  // stays within (text length + 1) times the instruction count).
  base::Result<bool> MatchCounting(const base::Context& ctx, std::string_view text,
                                   uint64_t* steps) const;

 private:
  friend base::Result<std::shared_ptr<const Regexp>> Compile(const base::Context& ctx,
                                                             std::string_view pattern);
  Regexp(std::unique_ptr<const Program> prog, std::shared_ptr<const sourceTables> t);

  std::unique_ptr<const Program> prog;
  std::shared_ptr<const sourceTables> t;
};

// Compiles a pattern of at most 256 code points of valid UTF-8. Refuses, with ErrPattern,
// any syntax error and any pattern whose program would exceed 1 MiB of storage or whose
// matcher state would exceed 1 MiB (at most 43,690 instructions). Other errors: the
// context's error (checked on entry, before each parsed item and before returning) and a
// failed load of the Unicode tables. A failed Compile leaves nothing behind.
base::Result<std::shared_ptr<const Regexp>> Compile(const base::Context& ctx,
                                                    std::string_view pattern);

}  // namespace quorvel::hotwordregex
