// The presentation's rendering and chunking: the documented cases as one table, the class
// tables' figures, and the fast chunking compared with a direct implementation of the rule
// on seeded random mixed texts.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "base/text.h"
#include "channel/presentation/internal/render.h"
#include "channel/presentation/presentation.h"
#include "graphemes/graphemes.h"

namespace quorvel::presentation {
namespace {

using internal::Decoded;
using internal::Dir;

// Marks, spelled out so the expectations show them.
#define RLM "\u200F"
#define LRI "\u2066"
#define RLI "\u2067"
#define PDI "\u2069"

const std::string kShalom = "\u05E9\u05DC\u05D5\u05DD";  // a Hebrew word
const std::string kOlam = "\u05E2\u05D5\u05DC\u05DD";    // another

std::vector<std::string> Texts(const std::vector<Rendered>& chunks) {
  std::vector<std::string> out;
  for (const Rendered& r : chunks) out.push_back(r.Text);
  return out;
}

TEST(Presentation, RendersAndCutsTheDocumentedCases) {
  const struct {
    const char* name;
    std::string text;
    int64_t limit;
    std::vector<std::string> want;
  } kCases[] = {
      {"two English words", "hello world", 4096, {"hello world"}},
      {"Hebrew then English", kShalom + " world", 4096, {RLM + kShalom + " " LRI "world" PDI}},
      {"quoted Hebrew in English", "say \"" + kShalom + "\" now", 4096,
       {"say " RLI "\"" + kShalom + PDI "\" now"}},
      {"parenthesised Hebrew", "see (" + kShalom + "). Next", 4096,
       {"see " RLI "(" + kShalom + ")" PDI ". Next"}},
      {"number in right-to-left text", kShalom + " 12.50 " + kOlam, 4096,
       {RLM + kShalom + " " LRI "12.50" PDI " " + kOlam}},
      {"number in left-to-right text", "pay 12.50 now", 4096, {"pay 12.50 now"}},
      {"a segment with isolate marks stays", kShalom + " " LRI "abc" PDI " " + kOlam + " `code` hello",
       4096, {RLM + kShalom + " " LRI "abc" PDI " " + kOlam + " `code` " LRI "hello" PDI}},
      {"code untouched, a mark after the closing fence",
       kShalom + " " + kOlam + "\n```\ncode " + kShalom + " x\n```" + kOlam, 4096,
       {RLM + kShalom + " " + kOlam + "\n```\ncode " + kShalom + " x\n```" RLM + kOlam}},
      {"a line starting with inline code", "`x` " + kShalom, 4096, {RLM "`x` " + kShalom}},
      {"empty text", "", 4096, {""}},
      {"4097 Latin letters", std::string(4097, 'a'), 4096,
       {std::string(4096, 'a'), std::string(1, 'a')}},
      {"ten letters at 4", "abcdefghij", 4, {"abcd", "efgh", "ij"}},
      {"an inline span is never split", "abc `hello` def", 8, {"abc ", "`hello` ", "def"}},
      {"marks count against the limit", kShalom + " world", 8,
       {RLM + kShalom + " ", RLM LRI "world" PDI}},
      {"a cut inside a word", kShalom + " world", 7,
       {RLM + kShalom + " ", RLM LRI "worl" PDI, RLM LRI "d" PDI}},
      {"a cluster is never split", "e\u0301e\u0301e\u0301", 2, {"e\u0301", "e\u0301", "e\u0301"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto chunks = TransportChunks(c.text, c.limit);
    ASSERT_TRUE(chunks.ok()) << chunks.error().message();
    EXPECT_EQ(Texts(*chunks), c.want);
    if (c.want.size() == 1) {
      auto whole = UnicodeIsolates(c.text);
      ASSERT_TRUE(whole.ok());
      EXPECT_EQ(whole->Text, c.want[0]);
      EXPECT_EQ(whole->Profile, "unicode_isolates");
    }
  }
}

TEST(Presentation, RefusesBadInput) {
  EXPECT_TRUE(TransportChunks("abc `hello` def", 6).Is(ErrProtectedRegion));
  EXPECT_TRUE(TransportChunks("```\nlong code\n```", 10).Is(ErrProtectedRegion));
  EXPECT_TRUE(TransportChunks("abc", 0).Is(ErrLimit));
  EXPECT_TRUE(TransportChunks("\xff", 0).Is(ErrLimit));
  EXPECT_TRUE(TransportChunks("a\xc3", 10).Is(ErrInvalidUTF8));
  EXPECT_TRUE(UnicodeIsolates("\xed\xa0\x80").Is(ErrInvalidUTF8));
  EXPECT_EQ(ErrProtectedRegion.text(),
            std::string("a protected Markdown code region exceeds the provider message limit"));
}

TEST(Presentation, AnalysesDirectionByWords) {
  const struct {
    const char* name;
    std::string text;
    Analysis want;
  } kCases[] = {
      {"two English words", "hello world", {"ltr", 0, 0, 2}},
      {"a tie goes to the first word", kShalom + " world", {"rtl", 0, 1, 1}},
      {"numbers and punctuation count for nothing", "12.50 -- !", {std::nullopt, 0, 0, 0}},
      {"code regions are counted, not read",
       "a `" + kShalom + "` " + kOlam + " ```\n" + kShalom + "\n``` `open",
       {"ltr", 3, 1, 1}},
      {"a bare fence pair is no region", "``````x", {"ltr", 0, 0, 1}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Analyze(c.text), c.want);
  }
  auto chunks = TransportChunks(kShalom + " world", 7);
  ASSERT_TRUE(chunks.ok());
  for (const Rendered& r : *chunks) EXPECT_EQ(r.analysis, Analyze(kShalom + " world"));
}

TEST(Presentation, TablesHoldTheUnicode17Sets) {
  const internal::ClassTables& t = internal::Tables();
  EXPECT_EQ(t.rtl_strong.size(), 136u);
  EXPECT_EQ(t.ltr_strong.size(), 783u);
  EXPECT_EQ(t.letters.size(), 684u);
  EXPECT_EQ(t.numbers.size(), 146u);
  EXPECT_EQ(t.numeric.size(), 23u);
  EXPECT_EQ(t.punctuation.size(), 199u);
  EXPECT_EQ(t.rtl_strong[0].first, 0x05BEu);
  EXPECT_EQ(t.rtl_strong[4].first, 0x05D0u);
  EXPECT_EQ(t.rtl_strong[4].last, 0x05EAu);
  EXPECT_EQ(t.numeric[0].first, 0x30u);
  EXPECT_EQ(t.punctuation[0].last, 0x23u);
  const struct {
    char32_t c;
    Dir want;
  } kStrong[] = {
      {0x200F, Dir::kRTL},   // the right-to-left mark
      {0x0627, Dir::kRTL},   // Arabic alef
      {0x05C8, Dir::kNone},  // unassigned in the Hebrew block
      {0xD800, Dir::kNone},  // a surrogate
      {0xE000, Dir::kLTR},   // private use
      {0x0030, Dir::kNone},  // a digit
      {0x2066, Dir::kNone},  // LRI
  };
  for (const auto& s : kStrong) {
    SCOPED_TRACE(static_cast<uint32_t>(s.c));
    EXPECT_EQ(internal::strong(s.c), s.want);
  }
}

// ---- the rule as written, as the oracle of the fast chunking ----

std::string Render(const std::string& text, Dir base) {
  Decoded d(text);
  return internal::renderWithAnalysis(d, 0, d.cps.size(), base);
}

struct Token {
  std::string text;
  bool guarded;
};

std::vector<Token> Tokens(const std::string& text) {
  Decoded d(text);
  std::vector<Token> out;
  for (const internal::Piece& p : internal::terminalParts(d)) {
    std::string piece = text.substr(d.offsets[p.begin], d.offsets[p.end] - d.offsets[p.begin]);
    if (p.guarded) {
      if (!out.empty() && out.back().guarded) {
        out.back().text += piece;
      } else {
        out.push_back({piece, true});
      }
      continue;
    }
    auto ends = graphemes::ClusterEnds(piece);
    EXPECT_TRUE(ends.ok());
    size_t start = 0;
    for (size_t e : *ends) {
      out.push_back({piece.substr(start, e - start), false});
      start = e;
    }
  }
  return out;
}

// Re-renders the growing chunk for every token, exactly as the rule says.
base::Result<std::vector<std::string>> OracleChunks(const std::string& text, int64_t limit) {
  const Analysis analysis = Analyze(text);
  const Dir base = internal::baseOf(analysis);
  bool plain = base == Dir::kNone;
  if (base == Dir::kLTR) {
    plain = true;
    Decoded d(text);
    for (char32_t c : d.cps) plain = plain && internal::strong(c) != Dir::kRTL;
  }
  auto size = [&](const std::string& s) {
    return base::CodePoints(plain ? s : Render(s, base));
  };
  std::vector<Token> tokens = Tokens(text);
  for (const Token& t : tokens) {
    if (t.guarded && static_cast<int64_t>(size(t.text)) > limit) return ErrProtectedRegion;
  }
  std::vector<std::string> chunks;
  std::string current;
  for (const Token& t : tokens) {
    size_t candidate = plain ? base::CodePoints(current) + base::CodePoints(t.text)
                             : base::CodePoints(Render(current + t.text, base));
    if (!current.empty() && static_cast<int64_t>(candidate) > limit) {
      chunks.push_back(Render(current, base));
      current.clear();
    }
    current += t.text;
  }
  if (!current.empty() || chunks.empty()) chunks.push_back(Render(current, base));
  return chunks;
}

std::string RandomText(std::mt19937& rng) {
  static const std::vector<std::string> kPieces = {
      kShalom, kOlam, "\u05D0", "\u0645\u0631\u062D\u0628\u0627", "hello", "world", "x", "A",
      "12.50", "\u0661\u0662", "3", "(", ")", "[", "]", "{", "}", "<", ">", "\"", "'", ".",
      ",", "!", "?", ":", "-", " ", " ", " ", "  ", "\n", "\r\n", "\t", "`", "`code`",
      "```\nfenced " + kShalom + "\n```", "```", LRI, PDI, RLI, RLM, "\u2068",
      "e\u0301", "\U0001F44D\U0001F3FD", "\U0001F1EE\U0001F1F1", "\u00A0", "\u200D"};
  std::string out;
  int n = static_cast<int>(rng() % 60);
  for (int i = 0; i < n; ++i) out += kPieces[rng() % kPieces.size()];
  return out;
}

TEST(Presentation, FastChunkingEqualsTheRuleOnRandomTexts) {
  std::mt19937 rng(20270417);
  int compared = 0;
  for (int i = 0; i < 4000; ++i) {
    std::string text = RandomText(rng);
    int64_t limit = 1 + static_cast<int64_t>(rng() % 40);
    SCOPED_TRACE(testing::Message() << "text=" << testing::PrintToString(text)
                                    << " limit=" << limit);
    auto fast = TransportChunks(text, limit);
    auto oracle = OracleChunks(text, limit);
    ASSERT_EQ(fast.ok(), oracle.ok());
    if (!fast.ok()) {
      EXPECT_TRUE(fast.Is(ErrProtectedRegion));
      continue;
    }
    ASSERT_EQ(Texts(*fast), *oracle);
    ++compared;
  }
  // Most texts must have been cut, not refused.
  EXPECT_GT(compared, 2000);
}

TEST(Presentation, LongMixedTextEqualsTheRule) {
  std::mt19937 rng(7);
  std::string text;
  while (base::CodePoints(text) < 6000) text += RandomText(rng);
  for (int64_t limit : {64, 500, 4096}) {
    SCOPED_TRACE(limit);
    auto fast = TransportChunks(text, limit);
    auto oracle = OracleChunks(text, limit);
    ASSERT_EQ(fast.ok(), oracle.ok());
    if (fast.ok()) {
      EXPECT_EQ(Texts(*fast), *oracle);
    }
  }
}

}  // namespace
}  // namespace quorvel::presentation
