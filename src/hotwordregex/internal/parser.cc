#include "hotwordregex/internal/parser.h"

#include <array>
#include <string_view>
#include <utility>

#include "hotwordregex/regexp.h"

namespace quorvel::hotwordregex {
namespace {

using base::Result;

// The whole pattern is depth 1; deeper nesting is refused long before the stack is at risk.
constexpr int kMaxDepth = 250;

bool AsciiLetterOrDigit(int32_t c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

int HexDigit(int32_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

const charSet* AsciiClass(std::u32string_view name) {
  static const std::pair<std::u32string_view, charSet> kClasses[] = {
      {U"alnum", {{'0', '9'}, {'A', 'Z'}, {'a', 'z'}}},
      {U"alpha", {{'A', 'Z'}, {'a', 'z'}}},
      {U"ascii", {{0, 0x7F}}},
      {U"blank", {{'\t', '\t'}, {' ', ' '}}},
      {U"cntrl", {{0, 0x1F}, {0x7F, 0x7F}}},
      {U"digit", {{'0', '9'}}},
      {U"graph", {{0x21, 0x7E}}},
      {U"lower", {{'a', 'z'}}},
      {U"print", {{0x20, 0x7E}}},
      {U"punct", {{0x21, 0x2F}, {0x3A, 0x40}, {0x5B, 0x60}, {0x7B, 0x7E}}},
      {U"space", {{'\t', '\r'}, {' ', ' '}}},
      {U"upper", {{'A', 'Z'}}},
      {U"word", {{'0', '9'}, {'A', 'Z'}, {'_', '_'}, {'a', 'z'}}},
      {U"xdigit", {{'0', '9'}, {'A', 'F'}, {'a', 'f'}}},
  };
  for (const auto& [n, set] : kClasses) {
    if (n == name) return &set;
  }
  return nullptr;
}

patternNode Leaf(nodeKind kind) {
  patternNode n;
  n.kind = kind;
  return n;
}

patternNode Wrap(nodeKind kind, patternNode child) {
  patternNode n = Leaf(kind);
  n.children.push_back(std::move(child));
  return n;
}

patternNode Assertion(int kind) {
  patternNode n = Wrap(nodeKind::kAssertion, Leaf(nodeKind::kEmpty));
  n.assertion = kind;
  return n;
}

void Describe(const patternNode& n, std::string* out) {
  auto children = [&](const char* name) {
    out->append(name);
    out->push_back('(');
    for (size_t i = 0; i < n.children.size(); ++i) {
      if (i > 0) out->push_back(',');
      Describe(n.children[i], out);
    }
    out->push_back(')');
  };
  switch (n.kind) {
    case nodeKind::kNoMatch:
      out->append("nomatch");
      return;
    case nodeKind::kEmpty:
      out->append("empty");
      return;
    case nodeKind::kClass:
      out->append("class[");
      for (size_t i = 0; i < n.set->size(); ++i) {
        if (i > 0) out->push_back(' ');
        out->append(std::to_string((*n.set)[i].first));
        out->push_back('-');
        out->append(std::to_string((*n.set)[i].last));
      }
      out->push_back(']');
      return;
    case nodeKind::kAssertion:
      out->append("assert" + std::to_string(n.assertion));
      children("");
      return;
    case nodeKind::kGroup:
      return children("group");
    case nodeKind::kStar:
      return children("star");
    case nodeKind::kPlus:
      return children("plus");
    case nodeKind::kOptional:
      return children("opt");
    case nodeKind::kCounted:
      out->append("count" + std::to_string(n.min) + "," + std::to_string(n.max));
      return children("");
    case nodeKind::kConcat:
      return children("cat");
    case nodeKind::kAlternation:
      return children("alt");
  }
}

}  // namespace

std::string DescribeTree(const patternNode& node) {
  std::string out;
  Describe(node, &out);
  return out;
}

parser::parser(const base::Context& ctx, std::vector<int32_t> pattern, const sourceTables& t)
    : ctx_(ctx), pattern_(std::move(pattern)), t_(t) {}

void parser::skip() {
  if (!flags_.x) return;
  while (!AtEnd()) {
    int32_t c = Peek();
    if (c == '#') {
      while (!AtEnd() && Peek() != '\n') ++pos_;
    } else if (contains(*t_.white_space, c)) {
      ++pos_;
    } else {
      return;
    }
  }
}

bool parser::eat(int32_t c) {
  skip();
  if (!AtEnd() && Peek() == c) {
    ++pos_;
    return true;
  }
  return false;
}

Result<int32_t> parser::next() {
  skip();
  if (AtEnd()) return ErrPattern;
  return pattern_[pos_++];
}

bool parser::Finished() {
  skip();
  return AtEnd();
}

Result<patternNode> parser::expression() {
  if (++depth_ > kMaxDepth) {
    --depth_;
    return ErrPattern;
  }
  struct Restore {
    int& depth;
    ~Restore() { --depth; }
  } restore{depth_};

  patternNode alternation = Leaf(nodeKind::kAlternation);
  patternNode branch = Leaf(nodeKind::kConcat);
  for (;;) {
    QUORVEL_RETURN_IF_ERROR(ctx_.Err());
    skip();
    if (AtEnd() || Peek() == ')') break;
    int32_t c = Peek();
    if (c == '|') {
      ++pos_;
      alternation.children.push_back(std::move(branch));
      branch = Leaf(nodeKind::kConcat);
      continue;
    }
    if (c == '*' || c == '+' || c == '?' || c == '{') {
      if (branch.children.empty()) return ErrPattern;
      QUORVEL_ASSIGN_OR_RETURN(patternNode repeated, repeat(std::move(branch.children.back())));
      branch.children.back() = std::move(repeated);
      continue;
    }
    QUORVEL_ASSIGN_OR_RETURN(std::optional<patternNode> item, atom());
    if (item) branch.children.push_back(std::move(*item));
  }
  alternation.children.push_back(std::move(branch));
  return alternation;
}

Result<patternNode> parser::repeat(patternNode child) {
  QUORVEL_ASSIGN_OR_RETURN(int32_t op, next());
  patternNode out;
  switch (op) {
    case '*':
      out = Wrap(nodeKind::kStar, std::move(child));
      break;
    case '+':
      out = Wrap(nodeKind::kPlus, std::move(child));
      break;
    case '?':
      out = Wrap(nodeKind::kOptional, std::move(child));
      break;
    default: {  // '{'
      QUORVEL_ASSIGN_OR_RETURN(uint32_t min, count());
      int64_t max = min;
      if (eat(',')) {
        if (eat('}')) {
          max = -1;
        } else {
          QUORVEL_ASSIGN_OR_RETURN(uint32_t m, count());
          max = m;
          if (!eat('}')) return ErrPattern;
        }
      } else if (!eat('}')) {
        return ErrPattern;
      }
      if (max != -1 && max < min) return ErrPattern;
      out = Wrap(nodeKind::kCounted, std::move(child));
      out.min = min;
      out.max = max;
      break;
    }
  }
  eat('?');  // the lazy form answers the same yes/no question
  return out;
}

Result<uint32_t> parser::count() {
  uint64_t value = 0;
  bool any = false;
  for (;;) {
    skip();
    if (AtEnd() || Peek() < '0' || Peek() > '9') break;
    value = value * 10 + static_cast<uint64_t>(Peek() - '0');
    if (value > 0xFFFFFFFFull) return ErrPattern;
    ++pos_;
    any = true;
  }
  if (!any) return ErrPattern;
  return static_cast<uint32_t>(value);
}

Result<charSet> parser::foldAndCheck(const charSet& set, bool negated) const {
  charSet s = normalizeSet(set);
  if (flags_.i) s = foldSet(t_, s, flags_.u);
  if (negated) s = difference(flags_.u ? scalarSet() : byteSet(), s);
  if (!flags_.u && !s.empty() && s.back().last > 0x7F) return ErrPattern;
  return s;
}

Result<patternNode> parser::ClassNode(const charSet& set, bool negated) const {
  QUORVEL_ASSIGN_OR_RETURN(charSet s, foldAndCheck(set, negated));
  if (s.empty()) return Leaf(nodeKind::kNoMatch);
  patternNode n = Leaf(nodeKind::kClass);
  n.set = std::make_shared<const charSet>(std::move(s));
  return n;
}

Result<std::optional<patternNode>> parser::atom() {
  QUORVEL_ASSIGN_OR_RETURN(int32_t c, next());
  switch (c) {
    case '(':
      return group();
    case '^':
      return std::optional<patternNode>(
          Assertion(!flags_.m ? kBeginText : (flags_.R ? kBeginLineCRLF : kBeginLine)));
    case '$':
      return std::optional<patternNode>(
          Assertion(!flags_.m ? kEndText : (flags_.R ? kEndLineCRLF : kEndLine)));
    case '.': {
      if (!flags_.u) return ErrPattern;
      charSet set = scalarSet();
      if (!flags_.s) {
        set =
            difference(set, flags_.R ? charSet{{'\n', '\n'}, {'\r', '\r'}} : charSet{{'\n', '\n'}});
      }
      patternNode n = Leaf(nodeKind::kClass);
      n.set = std::make_shared<const charSet>(std::move(set));
      return std::optional<patternNode>(std::move(n));
    }
    case '[': {
      QUORVEL_ASSIGN_OR_RETURN(charSet set, bracket());
      if (set.empty()) return std::optional<patternNode>(Leaf(nodeKind::kNoMatch));
      patternNode n = Leaf(nodeKind::kClass);
      n.set = std::make_shared<const charSet>(std::move(set));
      return std::optional<patternNode>(std::move(n));
    }
    case '\\': {
      QUORVEL_ASSIGN_OR_RETURN(patternNode n, escape());
      return std::optional<patternNode>(std::move(n));
    }
    case ')':
    case '*':
    case '+':
    case '?':
    case '{':
      return ErrPattern;
    default:
      break;
  }
  if (flags_.u || c <= 0x7F) {
    QUORVEL_ASSIGN_OR_RETURN(patternNode n, ClassNode({{c, c}}, false));
    return std::optional<patternNode>(std::move(n));
  }
  // Without Unicode mode a code point above U+007F stands for itself, unfolded.
  patternNode n = Leaf(nodeKind::kClass);
  n.set = std::make_shared<const charSet>(charSet{{c, c}});
  return std::optional<patternNode>(std::move(n));
}

bool parser::ValidGroupName(const std::vector<int32_t>& name) const {
  if (name.empty()) return false;
  for (size_t k = 0; k < name.size(); ++k) {
    int32_t c = name[k];
    if (c == '_' || contains(*t_.letter, c)) continue;
    if (k > 0 && (c == '.' || c == '[' || c == ']' || contains(*t_.number, c))) continue;
    return false;
  }
  return true;
}

Result<std::optional<patternNode>> parser::group() {
  const Flags saved = flags_;
  bool capturing = true;
  if (eat('?')) {
    QUORVEL_ASSIGN_OR_RETURN(int32_t c, next());
    if (c == ':') {
      capturing = false;
    } else if (c == '<' || c == 'P') {
      if (c == 'P') {
        QUORVEL_ASSIGN_OR_RETURN(int32_t lt, next());
        if (lt != '<') return ErrPattern;
      }
      std::vector<int32_t> name;
      while (!AtEnd() && Peek() != '>') name.push_back(pattern_[pos_++]);
      if (AtEnd()) return ErrPattern;
      ++pos_;  // '>'
      if (!ValidGroupName(name) || !names_.insert(name).second) return ErrPattern;
    } else {
      --pos_;  // the first flag letter
      bool off = false, any = false, last_dash = false;
      std::string seen;
      int32_t end = 0;
      for (;;) {
        QUORVEL_ASSIGN_OR_RETURN(int32_t f, next());
        if (f == ')' || f == ':') {
          end = f;
          break;
        }
        if (f == '-') {
          if (off) return ErrPattern;
          off = true;
          last_dash = true;
          continue;
        }
        bool* flag = nullptr;
        switch (f) {
          case 'i':
            flag = &flags_.i;
            break;
          case 'm':
            flag = &flags_.m;
            break;
          case 's':
            flag = &flags_.s;
            break;
          case 'R':
            flag = &flags_.R;
            break;
          case 'U':
            flag = &flags_.U;
            break;
          case 'u':
            flag = &flags_.u;
            break;
          case 'x':
            flag = &flags_.x;
            break;
          default:
            return ErrPattern;
        }
        if (seen.find(static_cast<char>(f)) != std::string::npos) return ErrPattern;
        seen.push_back(static_cast<char>(f));
        *flag = !off;
        any = true;
        last_dash = false;
      }
      if (!any || last_dash) return ErrPattern;
      // "(?flags)" holds to the end of the enclosing group and yields no item.
      if (end == ')') return std::optional<patternNode>();
      capturing = false;
    }
  }
  QUORVEL_ASSIGN_OR_RETURN(patternNode body, expression());
  if (AtEnd() || Peek() != ')') return ErrPattern;
  ++pos_;
  flags_ = saved;
  if (capturing) return std::optional<patternNode>(Wrap(nodeKind::kGroup, std::move(body)));
  return std::optional<patternNode>(std::move(body));
}

Result<propertyClass> parser::namedClass(int32_t letter) {
  switch (letter) {
    case 'd':
    case 'D':
      return propertyClass{flags_.u ? *t_.decimal : charSet{{'0', '9'}}, letter == 'D'};
    case 's':
    case 'S':
      return propertyClass{flags_.u ? *t_.white_space : charSet{{'\t', '\r'}, {' ', ' '}},
                           letter == 'S'};
    case 'w':
    case 'W':
      return propertyClass{
          flags_.u ? *t_.word : charSet{{'0', '9'}, {'A', 'Z'}, {'_', '_'}, {'a', 'z'}},
          letter == 'W'};
    default:
      break;
  }
  // \p and \P.
  if (!flags_.u) return ErrPattern;
  std::u32string query;
  if (!AtEnd() && Peek() == '{') {
    size_t close = pos_ + 1;
    while (close < pattern_.size() && pattern_[close] != '}') ++close;
    if (close >= pattern_.size()) return ErrPattern;
    query.assign(pattern_.begin() + static_cast<long>(pos_) + 1,
                 pattern_.begin() + static_cast<long>(close));
    pos_ = close + 1;
  } else {
    if (AtEnd()) return ErrPattern;
    query.push_back(static_cast<char32_t>(pattern_[pos_++]));
  }
  // Code points above U+007F never take part in a property name, so they are dropped here
  // as the name normalization would.
  std::string text;
  for (char32_t c : query) {
    if (c <= 0x7F) text.push_back(static_cast<char>(c));
  }
  QUORVEL_ASSIGN_OR_RETURN(propertyClass pc, t_.property(text));
  pc.negated = pc.negated != (letter == 'P');
  return pc;
}

Result<std::pair<int32_t, bool>> parser::hexEscape(int32_t letter) {
  std::vector<int32_t> digits;
  bool brace = false;
  if (eat('{')) {
    brace = true;
    for (;;) {
      QUORVEL_ASSIGN_OR_RETURN(int32_t c, next());
      if (c == '}') break;
      digits.push_back(c);
    }
  } else {
    int n = letter == 'x' ? 2 : letter == 'u' ? 4 : 8;
    for (int k = 0; k < n; ++k) {
      QUORVEL_ASSIGN_OR_RETURN(int32_t c, next());
      digits.push_back(c);
    }
  }
  if (digits.empty()) return ErrPattern;
  int64_t value = 0;
  for (int32_t c : digits) {
    int d = HexDigit(c);
    if (d < 0) return ErrPattern;
    value = value * 16 + d;
    if (value > 0x10FFFF) return ErrPattern;
  }
  if (value >= 0xD800 && value <= 0xDFFF) return ErrPattern;
  return std::pair<int32_t, bool>(static_cast<int32_t>(value), brace);
}

namespace {

int32_t ControlEscape(int32_t c) {
  switch (c) {
    case 'a':
      return 0x07;
    case 'f':
      return 0x0C;
    case 'n':
      return 0x0A;
    case 'r':
      return 0x0D;
    case 't':
      return 0x09;
    case 'v':
      return 0x0B;
    default:
      return -1;
  }
}

}  // namespace

Result<patternNode> parser::escape() {
  if (AtEnd()) return ErrPattern;
  const int32_t c = pattern_[pos_++];  // as written
  const int ascii_word = flags_.u ? 0 : kAsciiWordOffset;
  switch (c) {
    case 'd':
    case 'D':
    case 's':
    case 'S':
    case 'w':
    case 'W':
    case 'p':
    case 'P': {
      QUORVEL_ASSIGN_OR_RETURN(propertyClass pc, namedClass(c));
      return ClassNode(pc.set, pc.negated);
    }
    case 'x':
    case 'u':
    case 'U': {
      QUORVEL_ASSIGN_OR_RETURN(auto hex, hexEscape(c));
      auto [cp, brace] = hex;
      if (!flags_.u && cp > 0x7F) {
        if (c == 'x' && !brace) return ErrPattern;
        patternNode n = Leaf(nodeKind::kClass);
        n.set = std::make_shared<const charSet>(charSet{{cp, cp}});
        return n;
      }
      return ClassNode({{cp, cp}}, false);
    }
    case 'A':
      return Assertion(kBeginText);
    case 'z':
      return Assertion(kEndText);
    case 'b': {
      skip();
      static const std::pair<std::u32string_view, int> kWords[] = {
          {U"{start}", kWordStart},
          {U"{end}", kWordEnd},
          {U"{start-half}", kWordStartHalf},
          {U"{end-half}", kWordEndHalf},
      };
      for (const auto& [word, kind] : kWords) {
        if (pattern_.size() - pos_ < word.size()) continue;
        bool same = true;
        for (size_t k = 0; k < word.size() && same; ++k) {
          same = pattern_[pos_ + k] == static_cast<int32_t>(word[k]);
        }
        if (same) {
          pos_ += word.size();
          return Assertion(kind + ascii_word);
        }
      }
      return Assertion(kWordBoundary + ascii_word);
    }
    case 'B':
      return Assertion(kNotWordBoundary + ascii_word);
    case '<':
      return Assertion(kWordStart + ascii_word);
    case '>':
      return Assertion(kWordEnd + ascii_word);
    default:
      break;
  }
  if (int32_t ctl = ControlEscape(c); ctl >= 0) return ClassNode({{ctl, ctl}}, false);
  if (c > 0x7F || AsciiLetterOrDigit(c)) return ErrPattern;
  return ClassNode({{c, c}}, false);
}

Result<parser::ClassItem> parser::classEscape() {
  if (AtEnd()) return ErrPattern;
  const int32_t c = pattern_[pos_++];
  switch (c) {
    case 'd':
    case 'D':
    case 's':
    case 'S':
    case 'w':
    case 'W':
    case 'p':
    case 'P': {
      QUORVEL_ASSIGN_OR_RETURN(propertyClass pc, namedClass(c));
      QUORVEL_ASSIGN_OR_RETURN(charSet set, foldAndCheck(pc.set, pc.negated));
      return ClassItem{std::move(set), false, 0};
    }
    case 'x':
    case 'u':
    case 'U': {
      QUORVEL_ASSIGN_OR_RETURN(auto hex, hexEscape(c));
      int32_t cp = hex.first;
      if (!flags_.u && cp > 0x7F) return ErrPattern;
      return ClassItem{{{cp, cp}}, true, cp};
    }
    default:
      break;
  }
  if (int32_t ctl = ControlEscape(c); ctl >= 0) return ClassItem{{{ctl, ctl}}, true, ctl};
  // Assertions (\b, \B, \A, \z, \<, \>) have no meaning inside a class.
  if (c > 0x7F || AsciiLetterOrDigit(c) || c == '<' || c == '>') return ErrPattern;
  return ClassItem{{{c, c}}, true, c};
}

bool parser::OperatorAt(size_t pos) const {
  if (pos + 1 >= pattern_.size()) return false;
  int32_t a = pattern_[pos], b = pattern_[pos + 1];
  return a == b && (a == '&' || a == '-' || a == '~');
}

Result<charSet> parser::bracket() {
  const bool negated = eat('^');
  QUORVEL_ASSIGN_OR_RETURN(charSet acc, classUnion(true));
  for (;;) {
    skip();
    if (AtEnd()) return ErrPattern;
    if (Peek() == ']') {
      ++pos_;
      break;
    }
    if (!OperatorAt(pos_)) return ErrPattern;
    const int32_t op = Peek();
    pos_ += 2;
    QUORVEL_ASSIGN_OR_RETURN(charSet rhs, classUnion(false));
    if (flags_.i) {
      acc = foldSet(t_, acc, flags_.u);
      rhs = foldSet(t_, rhs, flags_.u);
    }
    if (op == '&') {
      acc = intersect(acc, rhs);
    } else if (op == '-') {
      acc = difference(acc, rhs);
    } else {
      acc = SymmetricDifference(acc, rhs);
    }
  }
  return foldAndCheck(acc, negated);
}

Result<charSet> parser::classUnion(bool first) {
  charSet acc;
  bool any = false;
  for (;;) {
    skip();
    if (AtEnd()) return ErrPattern;
    const bool literal_bracket = first && !any && Peek() == ']';
    if (!literal_bracket && (Peek() == ']' || OperatorAt(pos_))) break;
    QUORVEL_ASSIGN_OR_RETURN(ClassItem item, classAtom());
    any = true;
    if (item.single) {
      skip();
      // "a-z" is a range unless the '-' starts the "--" operator or ends the class.
      if (!AtEnd() && Peek() == '-' && !(pos_ + 1 < pattern_.size() && pattern_[pos_ + 1] == '-')) {
        const size_t dash = pos_;
        ++pos_;
        skip();
        if (!AtEnd() && Peek() == ']') {
          pos_ = dash;  // a literal '-', read as the next item
        } else {
          QUORVEL_ASSIGN_OR_RETURN(ClassItem last, classAtom());
          if (!last.single || last.cp < item.cp) return ErrPattern;
          item.set = {{item.cp, last.cp}};
        }
      }
    }
    acc.insert(acc.end(), item.set.begin(), item.set.end());
  }
  return normalizeSet(acc);
}

Result<parser::ClassItem> parser::classAtom() {
  QUORVEL_ASSIGN_OR_RETURN(int32_t c, next());
  if (c == '[') {
    if (eat(':')) {
      const size_t colon = pos_ - 1;
      bool negated = false;
      if (!AtEnd() && Peek() == '^') {
        negated = true;
        ++pos_;
      }
      std::u32string name;
      while (!AtEnd() && Peek() != ':' && Peek() != ']' && name.size() < 8) {
        name.push_back(static_cast<char32_t>(pattern_[pos_++]));
      }
      const charSet* ascii = AsciiClass(name);
      if (ascii != nullptr && pos_ + 1 < pattern_.size() && pattern_[pos_] == ':' &&
          pattern_[pos_ + 1] == ']') {
        pos_ += 2;
        QUORVEL_ASSIGN_OR_RETURN(charSet set, foldAndCheck(*ascii, negated));
        return ClassItem{std::move(set), false, 0};
      }
      pos_ = colon;  // not an ASCII class: a nested class whose text begins at the ':'
    }
    QUORVEL_ASSIGN_OR_RETURN(charSet set, bracket());
    return ClassItem{std::move(set), false, 0};
  }
  if (c == '\\') return classEscape();
  if (flags_.u || c <= 0x7F) return ClassItem{{{c, c}}, true, c};
  return ErrPattern;
}

}  // namespace quorvel::hotwordregex
