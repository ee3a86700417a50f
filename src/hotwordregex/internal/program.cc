#include "hotwordregex/internal/program.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace quorvel::hotwordregex {
namespace {

constexpr int64_t kSaturated = kMaxProgramBytes + 1;

int64_t Sat(int64_t v) { return v > kMaxProgramBytes ? kSaturated : v; }

patternNode Leaf(nodeKind kind) {
  patternNode n;
  n.kind = kind;
  return n;
}

bool IsRepeat(nodeKind k) {
  return k == nodeKind::kStar || k == nodeKind::kPlus || k == nodeKind::kOptional ||
         k == nodeKind::kCounted;
}

void CollectLists(const patternNode& n, std::unordered_set<const charSet*>* seen, int64_t* bytes) {
  if (n.kind == nodeKind::kClass && n.set && !n.set->empty() && seen->insert(n.set.get()).second) {
    *bytes = Sat(*bytes + kRangeBoundBytes * 2 * static_cast<int64_t>(n.set->size()));
  }
  for (const patternNode& c : n.children) CollectLists(c, seen, bytes);
}

// A star, plus or optional of `child`, collapsed when the child is empty or already the
// same repetition.
patternNode Repeat(nodeKind kind, patternNode child) {
  if (child.kind == nodeKind::kEmpty || child.kind == kind) return child;
  patternNode n = Leaf(kind);
  n.children.push_back(std::move(child));
  return n;
}

// A list of unpatched successor fields, linked through the fields themselves: entry
// (index << 1 | 0) is insts[index].out, (index << 1 | 1) insts[index].arg. Instruction 0 is
// the fail instruction and never has a hole, so 0 ends the list.
struct patchList {
  uint32_t head = 0;
  uint32_t tail = 0;
};

struct frag {
  uint32_t i = 0;  // 0: the fragment never matches
  patchList out;
};

class Compiler {
 public:
  Compiler() {
    prog_ = std::make_unique<Program>();
    Emit(instOp::kFail);
  }

  std::unique_ptr<Program> Finish(const patternNode& root) {
    frag f = Compile(root);
    uint32_t match = Emit(instOp::kMatch);
    Patch(f.out, match);
    prog_->start = f.i;
    prog_->insts.shrink_to_fit();
    for (rangeList& l : prog_->lists) l.ranges.shrink_to_fit();
    return std::move(prog_);
  }

 private:
  uint32_t Emit(instOp op) {
    prog_->insts.push_back(inst{op, 0, 0, 0});
    return static_cast<uint32_t>(prog_->insts.size() - 1);
  }
  static patchList Hole(uint32_t i, bool arg) {
    uint32_t n = i << 1 | (arg ? 1 : 0);
    return {n, n};
  }
  uint32_t& Field(uint32_t n) {
    inst& x = prog_->insts[n >> 1];
    return (n & 1) ? x.arg : x.out;
  }
  void Patch(patchList l, uint32_t target) {
    for (uint32_t n = l.head; n != 0;) {
      uint32_t& field = Field(n);
      uint32_t next = field;
      field = target;
      n = next;
    }
  }
  patchList Append(patchList a, patchList b) {
    if (a.head == 0) return b;
    if (b.head == 0) return a;
    Field(a.tail) = b.head;
    return {a.head, b.tail};
  }

  frag Nop() {
    uint32_t i = Emit(instOp::kNop);
    return {i, Hole(i, false)};
  }
  frag Cat(frag a, frag b) {
    if (a.i == 0 || b.i == 0) return {};
    Patch(a.out, b.i);
    return {a.i, b.out};
  }
  frag Alt(frag a, frag b) {
    if (a.i == 0) return b;
    if (b.i == 0) return a;
    uint32_t i = Emit(instOp::kAlt);
    prog_->insts[i].out = a.i;
    prog_->insts[i].arg = b.i;
    return {i, Append(a.out, b.out)};
  }
  frag Quest(frag a) {
    uint32_t i = Emit(instOp::kAlt);
    prog_->insts[i].out = a.i;
    return {i, Append(Hole(i, true), a.out)};
  }
  // An alternative that loops back into `a`; the fragment leaves through its second field.
  frag Loop(frag a) {
    uint32_t i = Emit(instOp::kAlt);
    prog_->insts[i].out = a.i;
    Patch(a.out, i);
    return {i, Hole(i, true)};
  }
  frag Star(frag a) {
    if (a.i == 0) return Nop();
    return Loop(a);
  }
  frag Plus(frag a) {
    if (a.i == 0) return {};
    return {a.i, Loop(a).out};
  }

  frag Test(const std::shared_ptr<const charSet>& set) {
    const charSet& s = *set;
    if (s.size() == 1 && s[0].first == s[0].last) {
      uint32_t i = Emit(instOp::kRune1);
      prog_->insts[i].arg = static_cast<uint32_t>(s[0].first);
      return {i, Hole(i, false)};
    }
    if (s == scalarSet()) {
      uint32_t i = Emit(instOp::kAny);
      return {i, Hole(i, false)};
    }
    static const charSet kNotNL = difference(scalarSet(), {{'\n', '\n'}});
    if (s == kNotNL) {
      uint32_t i = Emit(instOp::kAnyNotNL);
      return {i, Hole(i, false)};
    }
    auto [it, fresh] = list_index_.try_emplace(set.get(), 0);
    if (fresh) {
      rangeList l;
      l.ranges = s;
      for (const charRange& r : s) {
        for (int32_t c = r.first; c <= r.last && c < 128; ++c) {
          l.ascii[static_cast<size_t>(c) >> 6] |= uint64_t{1} << (c & 63);
        }
      }
      it->second = static_cast<uint32_t>(prog_->lists.size());
      prog_->lists.push_back(std::move(l));
    }
    uint32_t i = Emit(instOp::kRange);
    prog_->insts[i].arg = it->second;
    return {i, Hole(i, false)};
  }

  // x{min,max}: min copies, then max - min nested optional copies (x{2,5} is
  // x x (x (x (x)?)?)?), built iteratively so that large counts need no deep recursion.
  frag Counted(const patternNode& n) {
    const patternNode& x = n.children[0];
    const int64_t min = n.min, max = n.max;
    if (min == 0 && max == 0) return Nop();
    if (max == -1) {
      if (min == 0) return x.kind == nodeKind::kStar ? Compile(x) : Star(Compile(x));
      frag prefix;
      bool have_prefix = false;
      for (int64_t k = 1; k < min; ++k) {
        prefix = have_prefix ? Cat(prefix, Compile(x)) : Compile(x);
        have_prefix = true;
      }
      frag last = x.kind == nodeKind::kPlus ? Compile(x) : Plus(Compile(x));
      return have_prefix ? Cat(prefix, last) : last;
    }
    if (min == 1 && max == 1) return Compile(x);
    frag prefix;
    bool have_prefix = false;
    for (int64_t k = 0; k < min; ++k) {
      prefix = have_prefix ? Cat(prefix, Compile(x)) : Compile(x);
      have_prefix = true;
    }
    if (max > min) {
      // The innermost optional first; each further copy wraps it: (x suffix)?
      frag suffix = x.kind == nodeKind::kOptional ? Compile(x) : Quest(Compile(x));
      for (int64_t k = min + 1; k < max; ++k) suffix = Quest(Cat(Compile(x), suffix));
      return have_prefix ? Cat(prefix, suffix) : suffix;
    }
    return prefix;
  }

  frag Compile(const patternNode& n) {
    switch (n.kind) {
      case nodeKind::kNoMatch:
        return {};
      case nodeKind::kEmpty:
        return Nop();
      case nodeKind::kClass:
        return Test(n.set);
      case nodeKind::kAssertion: {
        uint32_t a = Emit(instOp::kAssert);
        prog_->insts[a].kind = static_cast<uint8_t>(n.assertion);
        frag body = n.children.empty() ? Nop() : Compile(n.children[0]);
        if (body.i == 0) return {};
        prog_->insts[a].out = body.i;
        uint32_t e = Emit(instOp::kAssertEnd);
        Patch(body.out, e);
        return {a, Hole(e, false)};
      }
      case nodeKind::kGroup:
        return Compile(n.children[0]);
      case nodeKind::kStar:
        return Star(Compile(n.children[0]));
      case nodeKind::kPlus:
        return Plus(Compile(n.children[0]));
      case nodeKind::kOptional:
        return Quest(Compile(n.children[0]));
      case nodeKind::kCounted:
        return Counted(n);
      case nodeKind::kConcat: {
        if (n.children.empty()) return Nop();
        frag f = Compile(n.children[0]);
        for (size_t k = 1; k < n.children.size(); ++k) f = Cat(f, Compile(n.children[k]));
        return f;
      }
      case nodeKind::kAlternation: {
        frag f = Compile(n.children[0]);
        for (size_t k = 1; k < n.children.size(); ++k) f = Alt(f, Compile(n.children[k]));
        return f;
      }
    }
    return {};
  }

  std::unique_ptr<Program> prog_;
  std::unordered_map<const charSet*, uint32_t> list_index_;
};

bool Epsilon(instOp op) { return op == instOp::kNop || op == instOp::kAssertEnd; }

// Successors that point at a no-op go straight to where the no-op leads; the no-ops stay
// allocated (and counted) but are no longer visited.
void ShortCircuit(Program* p) {
  const size_t n = p->insts.size();
  auto resolve = [&](uint32_t target) {
    for (size_t hops = 0; hops < n && Epsilon(p->insts[target].op); ++hops) {
      target = p->insts[target].out;
    }
    return target;
  };
  for (inst& x : p->insts) {
    if (x.op != instOp::kFail && x.op != instOp::kMatch) x.out = resolve(x.out);
    if (x.op == instOp::kAlt) x.arg = resolve(x.arg);
  }
  p->start = resolve(p->start);
}

void AddLeadBytes(const charSet& set, std::array<bool, 256>* bytes) {
  for (const charRange& r : set) {
    auto span = [&](int32_t lo, int32_t hi, int shift, int prefix) {
      lo = std::max(lo, r.first);
      hi = std::min(hi, r.last);
      if (lo > hi) return;
      for (int32_t b = lo >> shift; b <= hi >> shift; ++b)
        (*bytes)[static_cast<size_t>(prefix | b)] = true;
    };
    span(0, 0x7F, 0, 0);
    span(0x80, 0x7FF, 6, 0xC0);
    span(0x800, 0xFFFF, 12, 0xE0);
    span(0x10000, 0x10FFFF, 18, 0xF0);
  }
}

// Walks the instructions reachable from the start without consuming input. With
// `through_begin_text` false, \A stops the walk.
template <typename Fn>
void EpsilonWalk(const Program& p, bool through_begin_text, Fn&& visit) {
  std::vector<bool> seen(p.insts.size());
  std::vector<uint32_t> stack{p.start};
  seen[p.start] = true;
  while (!stack.empty()) {
    uint32_t pc = stack.back();
    stack.pop_back();
    const inst& x = p.insts[pc];
    auto push = [&](uint32_t t) {
      if (!seen[t]) {
        seen[t] = true;
        stack.push_back(t);
      }
    };
    switch (x.op) {
      case instOp::kNop:
      case instOp::kAssertEnd:
        push(x.out);
        break;
      case instOp::kAlt:
        push(x.out);
        push(x.arg);
        break;
      case instOp::kAssert:
        if (through_begin_text || x.kind != kBeginText) push(x.out);
        break;
      default:
        visit(x);
        break;
    }
  }
}

void Analyse(Program* p) {
  bool can_match_empty = false;
  std::array<bool, 256> bytes{};
  EpsilonWalk(*p, true, [&](const inst& x) {
    switch (x.op) {
      case instOp::kMatch:
        can_match_empty = true;
        break;
      case instOp::kRune1:
        AddLeadBytes({{static_cast<int32_t>(x.arg), static_cast<int32_t>(x.arg)}}, &bytes);
        break;
      case instOp::kAny:
        AddLeadBytes(scalarSet(), &bytes);
        break;
      case instOp::kAnyNotNL:
        AddLeadBytes(scalarSet(), &bytes);
        break;
      case instOp::kRange:
        AddLeadBytes(p->lists[x.arg].ranges, &bytes);
        break;
      default:
        break;
    }
  });
  if (!can_match_empty) {
    int count = 0;
    for (bool b : bytes) count += b ? 1 : 0;
    // A filter that lets most bytes through only costs time.
    if (count <= 64) {
      p->prefilter = true;
      p->first_byte = bytes;
      if (count <= 2) {
        for (int b = 0; b < 256; ++b) {
          if (!bytes[static_cast<size_t>(b)]) continue;
          (p->first_byte_a < 0 ? p->first_byte_a : p->first_byte_b) = b;
        }
      }
    }
  }
  bool reaches = false;
  EpsilonWalk(*p, false, [&](const inst& x) {
    if (x.op != instOp::kFail) reaches = true;
  });
  p->anchored_start = !reaches;
}

}  // namespace

int64_t Program::StorageBytes() const {
  int64_t bytes = kInstructionBytes * static_cast<int64_t>(insts.capacity()) + kProgramBytes;
  for (const rangeList& l : lists) {
    bytes += kRangeBoundBytes * 2 * static_cast<int64_t>(l.ranges.capacity());
  }
  return bytes;
}

patternNode booleanTree(patternNode node) {
  if (node.kind == nodeKind::kGroup) return booleanTree(std::move(node.children[0]));
  for (patternNode& c : node.children) c = booleanTree(std::move(c));
  if (node.kind == nodeKind::kCounted && node.max == 0) return Leaf(nodeKind::kEmpty);
  if (IsRepeat(node.kind)) {
    const nodeKind child = node.children[0].kind;
    if (child == nodeKind::kEmpty) return Leaf(nodeKind::kEmpty);
    if (child == nodeKind::kNoMatch) {
      if (node.kind == nodeKind::kStar || node.kind == nodeKind::kOptional ||
          (node.kind == nodeKind::kCounted && node.min == 0)) {
        return Leaf(nodeKind::kEmpty);
      }
      return Leaf(nodeKind::kNoMatch);
    }
    return node;
  }
  if (node.kind == nodeKind::kConcat) {
    std::vector<patternNode> kept;
    for (patternNode& c : node.children) {
      if (c.kind == nodeKind::kNoMatch) return Leaf(nodeKind::kNoMatch);
      if (c.kind != nodeKind::kEmpty) kept.push_back(std::move(c));
    }
    node.children = std::move(kept);
    return node;
  }
  if (node.kind == nodeKind::kAlternation) {
    std::vector<patternNode> kept;
    for (patternNode& c : node.children) {
      if (c.kind != nodeKind::kNoMatch) kept.push_back(std::move(c));
    }
    if (kept.empty()) return Leaf(nodeKind::kNoMatch);
    node.children = std::move(kept);
    return node;
  }
  return node;
}

int64_t programSizeUpper(const patternNode& n) {
  switch (n.kind) {
    case nodeKind::kNoMatch:
    case nodeKind::kEmpty:
    case nodeKind::kClass:
      return kInstructionBytes;
    case nodeKind::kAssertion:
    case nodeKind::kStar:
    case nodeKind::kPlus:
    case nodeKind::kOptional:
      return Sat(programSizeUpper(n.children[0]) + 2 * kInstructionBytes);
    case nodeKind::kCounted: {
      const int64_t times = n.max >= 0 ? n.max : n.min + 1;
      const int64_t child = programSizeUpper(n.children[0]);
      // Both factors are at most 2^32, so the product cannot overflow before saturating.
      const int64_t body = (child == 0 || times == 0) ? 0 : Sat(child * times);
      return Sat(body + 2 * kInstructionBytes);
    }
    case nodeKind::kConcat:
    case nodeKind::kAlternation: {
      int64_t total = kInstructionBytes;
      for (const patternNode& c : n.children) total = Sat(total + programSizeUpper(c));
      return total;
    }
    case nodeKind::kGroup:
      return kSaturated;
  }
  return kSaturated;
}

int64_t programRuneBytes(const patternNode& node) {
  std::unordered_set<const charSet*> seen;
  int64_t bytes = 0;
  CollectLists(node, &seen, &bytes);
  return bytes;
}

patternNode Simplify(const patternNode& node) {
  patternNode out;
  out.kind = node.kind;
  out.assertion = node.assertion;
  out.min = node.min;
  out.max = node.max;
  out.set = node.set;
  for (const patternNode& c : node.children) out.children.push_back(Simplify(c));
  if (node.kind == nodeKind::kStar || node.kind == nodeKind::kPlus ||
      node.kind == nodeKind::kOptional) {
    return Repeat(node.kind, std::move(out.children[0]));
  }
  if (node.kind == nodeKind::kCounted && out.children[0].kind == nodeKind::kEmpty) {
    return Leaf(nodeKind::kEmpty);
  }
  return out;
}

std::unique_ptr<Program> CompileProgram(const patternNode& node) {
  Compiler c;
  std::unique_ptr<Program> p = c.Finish(node);
  ShortCircuit(p.get());
  Analyse(p.get());
  return p;
}

}  // namespace quorvel::hotwordregex
