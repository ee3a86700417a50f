#include "channel/presentation/presentation.h"

#include <array>

#include "base/json_reader.h"
#include "base/text.h"
#include "channel/presentation/internal/render.h"
#include "graphemes/graphemes.h"

namespace quorvel::presentation {

const base::Sentinel ErrLimit("transport text limit must be positive");
const base::Sentinel ErrInvalidUTF8("logical text must be valid UTF-8");
const base::Sentinel ErrProtectedRegion(
    "a protected Markdown code region exceeds the provider message limit");

namespace internal {

bool isFence(const Decoded& d, size_t i, size_t end) {
  return i + 3 <= end && d.cps[i] == U'`' && d.cps[i + 1] == U'`' && d.cps[i + 2] == U'`';
}

size_t nextFence(const Decoded& d, size_t from, size_t end) {
  for (size_t i = from; i + 3 <= end; ++i) {
    if (isFence(d, i, end)) return i;
  }
  return end;
}

namespace {

constexpr char32_t kLRI = 0x2066;
constexpr char32_t kRLI = 0x2067;
constexpr char32_t kPDI = 0x2069;
constexpr char32_t kRLM = 0x200F;

uint8_t factsOf(char32_t c) {
  const ClassTables& t = Tables();
  uint8_t f = static_cast<uint8_t>(strong(c));
  if (inRanges(t.punctuation, c)) f |= kPunctuation;
  if (inRanges(t.numeric, c) || inRanges(t.numbers, c)) f |= kNumber;
  if (base::IsUnicodeSpace(c)) f |= kSpace;
  if (c >= kLRI && c <= kPDI) f |= kIsolateMark;
  return f;
}

// Most outbound text is ASCII; its facts are looked up once.
const std::array<uint8_t, 128>& asciiFacts() {
  static const std::array<uint8_t, 128> table = [] {
    std::array<uint8_t, 128> t{};
    for (char32_t c = 0; c < 128; ++c) t[c] = factsOf(c);
    return t;
  }();
  return table;
}

Dir dirOf(uint8_t facts) { return static_cast<Dir>(facts & kStrongMask); }


// Renders a range as a text of its own: fenced parts copied, prose line by line, each line
// segment by segment between backticks.
class Renderer {
 public:
  Renderer(const Decoded& d, Dir base, Sink& sink) : d_(d), base_(base), sink_(sink) {}

  void Range(size_t begin, size_t end) {
    if (base_ == Dir::kNone) {
      sink_.Copy(begin, end);
      return;
    }
    for (const Piece& p : protectedParts(d_, begin, end)) {
      if (p.guarded) {
        sink_.Copy(p.begin, p.end);
      } else {
        Prose(p.begin, p.end);
      }
    }
  }

 private:
  // Lines split at line feeds; inline code starts closed on each line.
  void Prose(size_t begin, size_t end) {
    size_t line = begin;
    while (true) {
      size_t stop = line;
      while (stop < end && d_.cps[stop] != U'\n') ++stop;
      if (stop > line) Line(line, stop);
      if (stop == end) break;
      sink_.Put(U'\n');
      line = stop + 1;
    }
  }

  void Line(size_t begin, size_t end) {
    // A right-to-left mark is never isolated in a right-to-left text, so the rendered line
    // starts with one exactly when the line does.
    if (base_ == Dir::kRTL && d_.cps[begin] != kRLM) sink_.Put(kRLM);
    bool code = false;
    size_t segment = begin;
    for (size_t i = begin; i < end; ++i) {
      if (d_.cps[i] != U'`') continue;
      Segment(segment, i, code);
      sink_.Put(U'`');
      code = !code;
      segment = i + 1;
    }
    Segment(segment, end, code);
  }

  void Segment(size_t begin, size_t end, bool code) {
    if (begin == end) return;
    if (code) {
      sink_.Copy(begin, end);
    } else {
      isolateLine(begin, end);
    }
  }

  Dir opposite(size_t i) const {
    uint8_t f = d_.facts[i];
    Dir s = dirOf(f);
    if (s != Dir::kNone && s != base_) return s;
    if (base_ == Dir::kRTL && (f & kNumber)) return Dir::kLTR;
    return Dir::kNone;
  }

  Dir oppositeAt(size_t i, size_t end) const {
    Dir d = opposite(i);
    if (d != Dir::kNone || !(d_.facts[i] & kPunctuation)) return d;
    while (i < end && (d_.facts[i] & kPunctuation)) ++i;
    return i == end ? Dir::kNone : opposite(i);
  }

  void isolateLine(size_t begin, size_t end) {
    for (size_t i = begin; i < end; ++i) {
      if (d_.facts[i] & kIsolateMark) {
        sink_.Copy(begin, end);
        return;
      }
    }
    size_t plain = begin;  // start of the code points not yet written
    size_t a = begin;
    while (a < end) {
      Dir d = oppositeAt(a, end);
      if (d == Dir::kNone) {
        ++a;
        continue;
      }
      size_t f = a + 1;
      while (f < end && dirOf(d_.facts[f]) != base_) ++f;
      size_t stop = f;
      while (stop > a && (d_.facts[stop - 1] & kSpace)) --stop;
      bool matched = false;
      char32_t partner = 0;
      switch (d_.cps[a]) {
        case U'(': partner = U')'; break;
        case U'<': partner = U'>'; break;
        case U'[': partner = U']'; break;
        case U'{': partner = U'}'; break;
        default: break;
      }
      if (partner != 0) {
        for (size_t k = stop; k > a + 1; --k) {
          if (d_.cps[k - 1] == partner) {
            stop = k;
            matched = true;
            break;
          }
          if (!(d_.facts[k - 1] & kPunctuation)) break;
        }
      }
      if (!matched) {
        while (stop > a && (d_.facts[stop - 1] & kPunctuation)) --stop;
      }
      sink_.Copy(plain, a);
      sink_.Put(d == Dir::kRTL ? kRLI : kLRI);
      sink_.Copy(a, stop);
      sink_.Put(kPDI);
      sink_.Copy(stop, f);
      plain = a = f;
    }
    sink_.Copy(plain, end);
  }

  const Decoded& d_;
  const Dir base_;
  Sink& sink_;
};

class TextSink : public Sink {
 public:
  explicit TextSink(const Decoded& d) : d_(d) {}
  void Put(char32_t c) override { base::json::AppendUTF8(&out, c); }
  void Copy(size_t begin, size_t end) override {
    if (begin < end) out.append(d_.text, d_.offsets[begin], d_.offsets[end] - d_.offsets[begin]);
  }
  std::string out;

 private:
  const Decoded& d_;
};

class CountSink : public Sink {
 public:
  void Put(char32_t) override { ++count; }
  void Copy(size_t begin, size_t end) override { count += end - begin; }
  size_t count = 0;
};

}  // namespace

Decoded::Decoded(std::string_view input) : text(input) {
  const auto& ascii = asciiFacts();
  cps.reserve(text.size());
  facts.reserve(text.size());
  offsets.reserve(text.size() + 1);
  size_t pos = 0;
  while (pos < text.size()) {
    offsets.push_back(pos);
    unsigned char b = static_cast<unsigned char>(text[pos]);
    char32_t c;
    if (b < 0x80) {
      c = b;
      ++pos;
      facts.push_back(ascii[b]);
    } else {
      c = base::NextCodePoint(text, &pos);
      facts.push_back(factsOf(c));
    }
    cps.push_back(c);
  }
  offsets.push_back(text.size());
}

Dir baseOf(const Analysis& analysis) {
  if (!analysis.BaseDirection) return Dir::kNone;
  return *analysis.BaseDirection == kRTL ? Dir::kRTL : Dir::kLTR;
}

std::vector<Piece> protectedParts(const Decoded& d, size_t begin, size_t end) {
  std::vector<Piece> parts;
  bool guarded = false;
  size_t start = begin;
  for (size_t i = nextFence(d, start, end); i < end; i = nextFence(d, start, end)) {
    if (i > start) parts.push_back({start, i, guarded});
    parts.push_back({i, i + 3, true});
    guarded = !guarded;
    start = i + 3;
  }
  if (start < end) parts.push_back({start, end, guarded});
  if (parts.empty()) parts.push_back({begin, begin, false});
  return parts;
}

std::vector<Piece> terminalParts(const Decoded& d) {
  std::vector<Piece> out;
  auto add = [&](size_t b, size_t e, bool guarded) {
    if (b < e) out.push_back({b, e, guarded});
  };
  for (const Piece& p : protectedParts(d, 0, d.cps.size())) {
    if (p.guarded) {
      add(p.begin, p.end, true);
      continue;
    }
    size_t start = p.begin;
    size_t i = p.begin;
    while (i < p.end) {
      if (d.cps[i] != U'`') {
        ++i;
        continue;
      }
      size_t close = i + 1;
      while (close < p.end && d.cps[close] != U'`') ++close;
      if (close == p.end) break;  // no partner: the rest stays prose
      add(start, i, false);
      add(i, close + 1, true);
      start = i = close + 1;
    }
    add(start, p.end, false);
  }
  return out;
}

void renderRange(const Decoded& d, size_t begin, size_t end, Dir base, Sink& sink) {
  Renderer(d, base, sink).Range(begin, end);
}

std::string renderWithAnalysis(const Decoded& d, size_t begin, size_t end, Dir base) {
  TextSink sink(d);
  renderRange(d, begin, end, base, sink);
  return std::move(sink.out);
}

size_t renderedLength(const Decoded& d, size_t begin, size_t end, Dir base) {
  CountSink sink;
  renderRange(d, begin, end, base, sink);
  return sink.count;
}

}  // namespace internal

using internal::Decoded;
using internal::Dir;
using internal::Piece;
using internal::isFence;
using internal::nextFence;

namespace {

Analysis analyze(const Decoded& d) {
  Analysis a;
  Dir first = Dir::kNone;
  for (const Piece& p : internal::protectedParts(d, 0, d.cps.size())) {
    if (p.guarded) {
      // A fenced body is a region; the fences around it are not.
      if (!(p.end - p.begin == 3 && isFence(d, p.begin, p.end))) ++a.ProtectedRegions;
      continue;
    }
    // The prose of a part is its code points outside inline code; tokens are its runs
    // between white space, and the first strongly directional code point decides each.
    bool code = false;
    bool in_token = false;
    bool decided = false;
    for (size_t i = p.begin; i < p.end; ++i) {
      char32_t c = d.cps[i];
      if (c == U'`') {
        if (!code) ++a.ProtectedRegions;
        code = !code;
        continue;
      }
      if (code) continue;
      uint8_t f = d.facts[i];
      if (f & internal::kSpace) {
        in_token = false;
        continue;
      }
      if (!in_token) {
        in_token = true;
        decided = false;
      }
      if (decided) continue;
      Dir s = static_cast<Dir>(f & internal::kStrongMask);
      if (s == Dir::kNone) continue;
      decided = true;
      if (s == Dir::kRTL) {
        ++a.RTLTokens;
      } else {
        ++a.LTRTokens;
      }
      if (first == Dir::kNone) first = s;
    }
  }
  Dir base = first;
  if (a.RTLTokens > a.LTRTokens) base = Dir::kRTL;
  if (a.LTRTokens > a.RTLTokens) base = Dir::kLTR;
  if (base != Dir::kNone) a.BaseDirection = std::string(base == Dir::kRTL ? kRTL : kLTR);
  return a;
}

Rendered rendered(const Decoded& d, size_t begin, size_t end, const Analysis& analysis) {
  return Rendered{std::string(kProfile),
                  internal::renderWithAnalysis(d, begin, end, internal::baseOf(analysis)),
                  analysis};
}

// The place from which a chunk [.., end) can be rendered again without changing what comes
// before it: the start of its last line when it ends in prose, the opening fence of an
// unclosed block otherwise. `from` is such a place already.
size_t renderAnchor(const Decoded& d, size_t from, size_t end) {
  size_t anchor = from;
  size_t opening = from;
  bool guarded = false;
  size_t pos = from;
  auto lastLine = [&](size_t b, size_t e) {
    for (size_t i = e; i > b; --i) {
      if (d.cps[i - 1] == U'\n') {
        anchor = i;
        return;
      }
    }
  };
  for (size_t i = nextFence(d, pos, end); i < end; i = nextFence(d, pos, end)) {
    if (guarded) {
      anchor = i + 3;
    } else {
      lastLine(pos, i);
      opening = i;
    }
    guarded = !guarded;
    pos = i + 3;
  }
  if (guarded) return opening;
  lastLine(pos, end);
  return anchor;
}

}  // namespace

Analysis Analyze(std::string_view text) { return analyze(Decoded(text)); }

base::Result<Rendered> UnicodeIsolates(std::string_view text) {
  if (!base::json::ValidUTF8(text)) return ErrInvalidUTF8;
  Decoded d(text);
  Analysis analysis = analyze(d);
  return rendered(d, 0, d.cps.size(), analysis);
}

base::Result<std::vector<Rendered>> TransportChunks(std::string_view text, int64_t limit) {
  if (limit < 1) return ErrLimit;
  if (!base::json::ValidUTF8(text)) return ErrInvalidUTF8;
  Decoded d(text);
  const Analysis analysis = analyze(d);
  const Dir base = internal::baseOf(analysis);
  bool plain = base == Dir::kNone;
  if (base == Dir::kLTR) {
    plain = true;
    for (uint8_t f : d.facts) {
      if (static_cast<Dir>(f & internal::kStrongMask) == Dir::kRTL) {
        plain = false;
        break;
      }
    }
  }
  const size_t max = static_cast<size_t>(limit);

  // Tokens: runs of guarded pieces, and the grapheme clusters of each prose piece.
  std::vector<Piece> tokens;
  for (const Piece& p : internal::terminalParts(d)) {
    if (p.guarded) {
      if (!tokens.empty() && tokens.back().guarded && tokens.back().end == p.begin) {
        tokens.back().end = p.end;
      } else {
        tokens.push_back(p);
      }
      continue;
    }
    std::string_view prose(text.data() + d.offsets[p.begin], d.offsets[p.end] - d.offsets[p.begin]);
    QUORVEL_ASSIGN_OR_RETURN(std::vector<size_t> ends, graphemes::ClusterEnds(prose));
    size_t cp = p.begin;
    size_t byte_base = d.offsets[p.begin];
    for (size_t e : ends) {
      size_t stop = cp;
      while (d.offsets[stop] < byte_base + e) ++stop;
      tokens.push_back({cp, stop, false});
      cp = stop;
    }
  }
  for (const Piece& t : tokens) {
    if (!t.guarded) continue;
    size_t size = plain ? t.end - t.begin : internal::renderedLength(d, t.begin, t.end, base);
    if (size > max) return ErrProtectedRegion;
  }

  // Greedy fill. A mixed-direction chunk is measured by its rendering; only its last line
  // can change when a token is added, so the lines before it are counted once (`settled`,
  // the rendered length of [start, anchor)).
  std::vector<Rendered> chunks;
  size_t start = 0;
  size_t end = 0;
  size_t anchor = 0;
  size_t settled = 0;
  for (const Piece& t : tokens) {
    size_t candidate;
    if (plain) {
      candidate = t.end - start;
    } else {
      candidate = settled + internal::renderedLength(d, anchor, t.end, base);
    }
    if (end > start && candidate > max) {
      chunks.push_back(rendered(d, start, end, analysis));
      start = anchor = t.begin;
      settled = 0;
    }
    end = t.end;
    if (!plain) {
      size_t next = renderAnchor(d, anchor, end);
      if (next > anchor) {
        settled += internal::renderedLength(d, anchor, next, base);
        anchor = next;
      }
    }
  }
  if (end > start || chunks.empty()) chunks.push_back(rendered(d, start, end, analysis));
  return chunks;
}

}  // namespace quorvel::presentation
