#include "hotwordregex/regexp.h"

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include "base/json_reader.h"
#include "hotwordregex/internal/parser.h"
#include "hotwordregex/internal/program.h"
#include "hotwordregex/internal/unicode_tables.h"

namespace quorvel::hotwordregex {

const base::Sentinel ErrPattern("hotword regex does not satisfy source syntax or resource bounds");

namespace {

using base::Result;

constexpr size_t kMaxPatternCodePoints = 256;
// Programs up to this many instructions keep their working state on the stack.
constexpr size_t kLocalInstructions = 128;
constexpr uint64_t kContextCheckMask = 1024 - 1;

// Decodes the code point at s[i] of text already known to be valid UTF-8.
inline int32_t DecodeAt(const unsigned char* s, size_t i, int* width) {
  const unsigned char b = s[i];
  if (b < 0x80) {
    *width = 1;
    return b;
  }
  if (b < 0xE0) {
    *width = 2;
    return (static_cast<int32_t>(b & 0x1F) << 6) | (s[i + 1] & 0x3F);
  }
  if (b < 0xF0) {
    *width = 3;
    return (static_cast<int32_t>(b & 0x0F) << 12) | (static_cast<int32_t>(s[i + 1] & 0x3F) << 6) |
           (s[i + 2] & 0x3F);
  }
  *width = 4;
  return (static_cast<int32_t>(b & 0x07) << 18) | (static_cast<int32_t>(s[i + 1] & 0x3F) << 12) |
         (static_cast<int32_t>(s[i + 2] & 0x3F) << 6) | (s[i + 3] & 0x3F);
}

// The code point that ends at byte `pos` (> 0) of valid UTF-8.
inline int32_t DecodeBefore(const unsigned char* s, size_t pos) {
  size_t i = pos - 1;
  while (i > 0 && (s[i] & 0xC0) == 0x80) --i;
  int width = 0;
  return DecodeAt(s, i, &width);
}

// The first byte at or after `pos` with which a match can begin, or `len`.
inline size_t NextCandidate(const Program& p, const unsigned char* s, size_t pos, size_t len) {
  if (pos >= len) return len;  // an empty text may have no buffer at all
  if (p.first_byte_b < 0 && p.first_byte_a >= 0) {
    const void* hit = std::memchr(s + pos, p.first_byte_a, len - pos);
    return hit == nullptr ? len : static_cast<size_t>(static_cast<const unsigned char*>(hit) - s);
  }
  if (p.first_byte_b >= 0) {
    const auto a = static_cast<unsigned char>(p.first_byte_a);
    const auto b = static_cast<unsigned char>(p.first_byte_b);
    while (pos < len && s[pos] != a && s[pos] != b) ++pos;
    return pos;
  }
  while (pos < len && !p.first_byte[s[pos]]) ++pos;
  return pos;
}

inline bool AsciiWord(int32_t c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
}

inline bool Passes(const Program& p, const inst& x, int32_t c) {
  switch (x.op) {
    case instOp::kRune1:
      return c == static_cast<int32_t>(x.arg);
    case instOp::kAny:
      return true;
    case instOp::kAnyNotNL:
      return c != '\n';
    default:
      return p.lists[x.arg].Contains(c);
  }
}

}  // namespace

Regexp::Regexp(std::unique_ptr<const Program> prog_in, std::shared_ptr<const sourceTables> t_in)
    : prog(std::move(prog_in)), t(std::move(t_in)) {}

Regexp::~Regexp() = default;

size_t Regexp::InstructionCount() const { return prog ? prog->insts.size() : 0; }

bool Regexp::assertion(int kind, size_t position, size_t length, int32_t prev, int32_t next) const {
  auto word = [&](int32_t c) {
    if (c < 0) return false;
    return kind > kAsciiWordOffset ? AsciiWord(c) : t->IsWord(c);
  };
  switch (kind) {
    case kBeginText:
      return position == 0;
    case kEndText:
      return position == length;
    case kBeginLine:
      return position == 0 || prev == '\n';
    case kEndLine:
      return position == length || next == '\n';
    case kBeginLineCRLF:
      return position == 0 || prev == '\n' || (prev == '\r' && next != '\n');
    case kEndLineCRLF:
      return position == length || next == '\r' || (next == '\n' && prev != '\r');
    case kWordBoundary:
    case kWordBoundary + kAsciiWordOffset:
      return word(prev) != word(next);
    case kNotWordBoundary:
    case kNotWordBoundary + kAsciiWordOffset:
      return word(prev) == word(next);
    case kWordStart:
    case kWordStart + kAsciiWordOffset:
      return !word(prev) && word(next);
    case kWordEnd:
    case kWordEnd + kAsciiWordOffset:
      return word(prev) && !word(next);
    case kWordStartHalf:
    case kWordStartHalf + kAsciiWordOffset:
      return !word(prev);
    case kWordEndHalf:
    case kWordEndHalf + kAsciiWordOffset:
      return !word(next);
    default:
      return false;
  }
}

Result<bool> Regexp::MatchString(const base::Context& ctx, std::string_view text) const {
  return MatchCounting(ctx, text, nullptr);
}

Result<bool> Regexp::MatchCounting(const base::Context& ctx, std::string_view text,
                                   uint64_t* steps) const {
  if (!prog || !base::json::ValidUTF8(text)) return ErrPattern;
  QUORVEL_RETURN_IF_ERROR(ctx.Err());
  const Program& p = *prog;
  const inst* insts = p.insts.data();
  const size_t n = p.insts.size();

  // Four arrays of one entry per instruction: visit marks, the exploration stack, the
  // code-point tests reached at this position, and the successors carried to the next.
  uint32_t local[4 * kLocalInstructions];
  std::unique_ptr<uint32_t[]> heap;
  uint32_t* mem = local;
  if (n > kLocalInstructions) {
    heap = std::make_unique<uint32_t[]>(4 * n);
    mem = heap.get();
  }
  uint32_t* const marks = mem;
  uint32_t* const stack = mem + n;
  uint32_t* const tests = mem + 2 * n;
  uint32_t* const carry = mem + 3 * n;
  std::fill(marks, marks + n, 0u);

  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const size_t len = text.size();
  uint64_t popped = 0;
  auto done = [&](bool matched) -> Result<bool> {
    if (steps != nullptr) *steps += popped;
    if (matched) return true;
    QUORVEL_RETURN_IF_ERROR(ctx.Err());
    return false;
  };

  uint32_t gen = 0;
  size_t ncarry = 0;
  int32_t prev = -1;
  size_t pos = 0;
  for (;;) {
    if (ncarry == 0) {
      // No work is pending from earlier positions.
      if (pos > 0 && p.anchored_start) return done(false);
      if (p.prefilter) {
        // Skip to the next byte that can begin a match.
        const size_t q = NextCandidate(p, s, pos, len);
        if (q == len) return done(false);
        if (q != pos) {
          pos = q;
          prev = DecodeBefore(s, pos);
        }
      }
    }
    int width = 0;
    const int32_t next = pos < len ? DecodeAt(s, pos, &width) : -1;
    if (++gen == 0) {
      std::fill(marks, marks + n, 0u);
      gen = 1;
    }
    size_t sp = 0;
    auto push = [&](uint32_t pc) {
      if (marks[pc] != gen) {
        marks[pc] = gen;
        stack[sp++] = pc;
      }
    };
    for (size_t k = 0; k < ncarry; ++k) push(carry[k]);
    push(p.start);
    size_t ntests = 0;
    while (sp > 0) {
      const uint32_t pc = stack[--sp];
      if ((++popped & kContextCheckMask) == 0) {
        if (base::Status st = ctx.Err(); !st.ok()) {
          if (steps != nullptr) *steps += popped;
          return std::move(st).error();
        }
      }
      const inst& x = insts[pc];
      switch (x.op) {
        case instOp::kMatch:
          return done(true);
        case instOp::kFail:
          break;
        case instOp::kNop:
        case instOp::kAssertEnd:
          push(x.out);
          break;
        case instOp::kAlt:
          push(x.out);
          push(x.arg);
          break;
        case instOp::kAssert:
          if (assertion(x.kind, pos, len, prev, next)) push(x.out);
          break;
        case instOp::kRange:
        case instOp::kRune1:
        case instOp::kAny:
        case instOp::kAnyNotNL:
          tests[ntests++] = pc;
          break;
        default:
          if (steps != nullptr) *steps += popped;
          return ErrPattern;
      }
    }
    if (pos >= len) return done(false);
    ncarry = 0;
    for (size_t k = 0; k < ntests; ++k) {
      const inst& x = insts[tests[k]];
      if (Passes(p, x, next)) carry[ncarry++] = x.out;
    }
    prev = next;
    pos += static_cast<size_t>(width);
  }
}

Result<std::shared_ptr<const Regexp>> Compile(const base::Context& ctx, std::string_view pattern) {
  QUORVEL_RETURN_IF_ERROR(ctx.Err());
  if (!base::json::ValidUTF8(pattern)) return ErrPattern;
  std::vector<int32_t> code_points;
  const auto* s = reinterpret_cast<const unsigned char*>(pattern.data());
  for (size_t i = 0; i < pattern.size();) {
    if (code_points.size() == kMaxPatternCodePoints) return ErrPattern;
    int width = 0;
    code_points.push_back(DecodeAt(s, i, &width));
    i += static_cast<size_t>(width);
  }

  const auto& tables = tablesOnce();
  if (!tables.ok()) return tables.error();

  parser ps(ctx, std::move(code_points), **tables);
  QUORVEL_ASSIGN_OR_RETURN(patternNode tree, ps.expression());
  if (!ps.Finished()) return ErrPattern;

  tree = booleanTree(std::move(tree));
  if (programSizeUpper(tree) + programRuneBytes(tree) > kMaxProgramBytes) return ErrPattern;
  std::unique_ptr<Program> prog = CompileProgram(Simplify(tree));
  if (prog->StorageBytes() > kMaxProgramBytes) return ErrPattern;
  if (kStateBytesPerInstruction * static_cast<int64_t>(prog->insts.size()) > kMaxProgramBytes) {
    return ErrPattern;
  }
  QUORVEL_RETURN_IF_ERROR(ctx.Err());
  return std::shared_ptr<const Regexp>(new Regexp(std::move(prog), *tables));
}

}  // namespace quorvel::hotwordregex
