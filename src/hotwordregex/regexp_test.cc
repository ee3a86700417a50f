#include "hotwordregex/regexp.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <atomic>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "hotwordregex/internal/test_util.h"

namespace quorvel::hotwordregex {
namespace {

const base::Context& Background() {
  static const base::Context kCtx = base::Context::Background();
  return kCtx;
}

std::shared_ptr<const Regexp> MustCompile(std::string_view pattern) {
  auto re = Compile(Background(), pattern);
  EXPECT_TRUE(re.ok()) << pattern << ": " << re.error().message();
  return re.ok() ? *re : nullptr;
}

// Matches and checks that the work stayed within text length times program size.
bool Matches(const Regexp& re, std::string_view text) {
  uint64_t steps = 0;
  auto got = re.MatchCounting(Background(), text, &steps);
  EXPECT_TRUE(got.ok()) << got.error().message();
  EXPECT_LE(steps, (text.size() + 1) * re.InstructionCount());
  return got.ok() && *got;
}

std::string Repeat(std::string_view s, int n) {
  std::string out;
  for (int k = 0; k < n; ++k) out.append(s);
  return out;
}

TEST(Regexp, MatchesAcrossScripts) {
  const struct {
    const char* pattern;
    std::string text;
    bool want;
  } kCases[] = {
      {"", "", true},
      {"", "anything", true},
      {"hello", "say hello there", true},
      {"^hello$", "say hello there", false},
      {"^hello$", "hello", true},
      {"(?m)^hello$", "first\nhello", true},
      {"^hello$", "first\nhello", false},
      {"foo|bar", "xbarx", true},
      {"a.b", "a\nb", false},
      {"(?s)a.b", "a\nb", true},
      {"(?x) h e y  # greeting", "oh hey", true},
      {"colou?r", "my color", true},
      {"ab{2,3}c", "abbbc", true},
      {"ab{2,3}c", "abbbbc", false},
      {"ab{2,}c", "abbbbbbc", true},
      {"x{0}", "", true},
      {"[^\\x00-\\x{10FFFF}]*", "", true},
      {"[^\\x00-\\x{10FFFF}]*", "abc", true},
      {"[^\\x00-\\x{10FFFF}]", "abc", false},
      {"a[^\\x00-\\x{10FFFF}]|b", "b", true},
      // Line anchors with and without carriage-return handling.
      {"(?mR)^b", "a\rb", true},
      {"(?mR)^b", "a\r\nb", true},
      {"(?m)^b", "a\rb", false},
      {"(?mR)\\r$", "a\r\nb", false},
      {"(?m)\\r$", "a\r\nb", true},
      {"(?mR)a$", "a\r\nb", true},
      {"(?mR)^$", "a\r\nb", false},
      {"(?m)^$", "a\n\nb", true},
      // Word boundaries, Unicode and ASCII.
      {"\\bcat\\b", "a cat.", true},
      {"\\bcat\\b", "concatenate", false},
      {"\\b\xC3\xA4"
       "bc\\b",
       "\xC3\xA4 bc \xC3\xA4"
       "bc",
       true},
      {"\\bbc",
       "\xC3\xA4"
       "bc",
       false},
      {"(?-u:\\b)bc",
       "\xC3\xA4"
       "bc",
       true},
      {"\\b{start-half}x", "x", true},
      {"\\b{start-half}x", "a x", true},
      {"\\b{start-half}x", "ax", false},
      {"x\\b{end-half}", "xa", false},
      {"x\\b{end-half}", "x!", true},
      {"\\<go\\>", "let's go!", true},
      {"\\<go\\>", "gopher", false},
      {"\\Bat", "cat", true},
      {"\\Bat", "at", false},
      {"\\b", "", false},
      {"\\B", "", true},
      // Latin with diacritics.
      {"(?i)caf\xC3\xA9", "CAF\xC3\x89 au lait", true},
      {"(?i)\xC3\x89"
       "cole",
       "\xC3\xA9"
       "cole",
       true},
      {"na\xC3\xAFve", "naive", false},
      {"\\w+\xC3\xA9\\b", "un caf\xC3\xA9!", true},
      {"(?i)stra\xC3\x9F"
       "e",
       "STRA\xC3\x9F"
       "E",
       true},
      // Cyrillic.
      {"(?i)\xD0\xBF\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82",
       "\xD0\x9F\xD0\xA0\xD0\x98\xD0\x92\xD0\x95\xD0\xA2, \xD0\xB1\xD0\xBE\xD1\x82", true},
      {"\\b\xD0\xB1\xD0\xBE\xD1\x82\\b",
       "\xD0\xBF\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82 "
       "\xD0\xB1\xD0\xBE\xD1\x82!",
       true},
      {"\\b\xD0\xB1\xD0\xBE\xD1\x82\\b", "\xD0\xB1\xD0\xBE\xD1\x82\xD0\xB0\xD0\xBD\xD0\xB8\xD0\xBA",
       false},
      {"^\\p{Cyrillic}+$", "\xD0\x96\xD1\x83\xD0\xBA", true},
      {"^\\p{Cyrillic}+$", "Zhuk", false},
      // Greek: the three sigmas fold together.
      {"(?i)\xCE\xBB\xCF\x8C\xCE\xB3\xCE\xBF\xCF\x82", "\xCE\x9B\xCE\x8C\xCE\x93\xCE\x9F\xCE\xA3",
       true},
      {"(?i)\xCF\x83", "\xCF\x82", true},
      {"\xCF\x83", "\xCF\x82", false},
      {"\\p{Greek}", "abc \xCE\xB1", true},
      // CJK.
      {"\xE4\xBD\xA0\xE5\xA5\xBD", "\xE5\xA4\xA7\xE5\xAE\xB6\xE4\xBD\xA0\xE5\xA5\xBD\xEF\xBC\x81",
       true},
      {"\\b\xE4\xBD\xA0\xE5\xA5\xBD", "\xE5\xA4\xA7\xE5\xAE\xB6\xE4\xBD\xA0\xE5\xA5\xBD", false},
      {"\\b\xE4\xBD\xA0\xE5\xA5\xBD", "\xE4\xBD\xA0\xE5\xA5\xBD\xE4\xB8\x96\xE7\x95\x8C", true},
      {"^\\p{Han}{2}$", "\xE6\xBC\xA2\xE5\xAD\x97", true},
      {"\\p{Han}", "\xE3\x81\x8B\xE3\x81\xAA", false},
      {"\\p{Hiragana}", "\xE3\x81\x8B\xE3\x81\xAA", true},
      // Emoji and code points beyond the BMP.
      {"\xF0\x9F\xA4\x96", "hey \xF0\x9F\xA4\x96!", true},
      {"\\p{Emoji_Presentation}", "ok \xF0\x9F\x91\x8D", true},
      {"\\p{Emoji_Presentation}", "ok", false},
      {"^.$", "\xF0\x9F\x98\x80", true},
      {"^..$", "\xF0\x9F\x98\x80", false},
      {"[\xF0\x9F\x98\x80-\xF0\x9F\x98\x82]", "\xF0\x9F\x98\x81", true},
      {"(?i)\xF0\x9F\xA4\x96"
       "bot",
       "\xF0\x9F\xA4\x96"
       "BOT",
       true},
      {"\\x{1F916}", "\xF0\x9F\xA4\x96", true},
      // Case folding beyond ASCII, and without Unicode mode.
      {"(?i)k", "\xE2\x84\xAA", true},
      {"(?i-u)k", "\xE2\x84\xAA", false},
      {"(?i-u)k", "K", true},
      {"(?-u)\xC3\xA9", "\xC3\xA9", true},
      // Digit, space and word classes.
      {"\\d", "\xD9\xA3", true},
      {"(?-u)\\d", "\xD9\xA3", false},
      {"\\s",
       "a\xE3\x80\x80"
       "b",
       true},
      {"(?-u)\\s",
       "a\xE3\x80\x80"
       "b",
       false},
      {"^\\w+$", "\xD0\xB6\xC3\xA9_9", true},
      {"^(?-u:\\w)+$", "\xD0\xB6", false},
      {"[\\p{Greek}&&\\p{Lu}]", "\xCE\xB1", false},
      {"[\\p{Greek}&&\\p{Lu}]", "\xCE\x91", true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.pattern) + " on \"" + c.text + "\"");
    auto re = MustCompile(c.pattern);
    ASSERT_NE(re, nullptr);
    EXPECT_EQ(Matches(*re, c.text), c.want);
  }
}

TEST(Regexp, LongCountsAndTexts) {
  auto a1000 = MustCompile("a{1000}");
  ASSERT_NE(a1000, nullptr);
  EXPECT_TRUE(Matches(*a1000, "x" + std::string(1000, 'a')));
  EXPECT_FALSE(Matches(*a1000, std::string(999, 'a') + "b" + std::string(999, 'a')));

  // Nested stars and optional chains that would blow up a backtracking matcher.
  auto nested = MustCompile("(a*)*b");
  ASSERT_NE(nested, nullptr);
  EXPECT_FALSE(Matches(*nested, std::string(5000, 'a')));
  auto optional = MustCompile("(a?){30}a{30}");
  ASSERT_NE(optional, nullptr);
  EXPECT_TRUE(Matches(*optional, std::string(30, 'a')));
  EXPECT_FALSE(Matches(*optional, std::string(29, 'a')));
}

TEST(Regexp, CompileBounds) {
  const struct {
    const char* name;
    std::string pattern;
    bool ok;
  } kCases[] = {
      {"256 code points", std::string(256, 'a'), true},
      {"256 two-byte code points", Repeat("\xC3\xA9", 256), true},
      {"257 code points", std::string(257, 'a'), false},
      {"invalid UTF-8", "ab\xFF", false},
      {"surrogate in UTF-8", "\xED\xA0\x80", false},
      {"a{1000}", "a{1000}", true},
      {"a{30000}", "a{30000}", false},
      {"(a{1000}){1000}", "(a{1000}){1000}", false},
      {"a{0,12000}", "a{0,12000}", true},
      {"a{0,26000}: estimate passes, built program too large", "a{0,26000}", false},
      {"a{4294967295}", "a{4294967295}", false},
      {"a{0}{4294967295}", "a{0}{4294967295}", true},
      {"[^\\x00-\\x{10FFFF}]{4294967295}", "[^\\x00-\\x{10FFFF}]{4294967295}", true},
      {"\\pL{100}", "\\pL{100}", true},
      {"stray )", "a)", false},
      {"128 nested groups", std::string(128, '(') + std::string(128, ')'), true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto re = Compile(Background(), c.pattern);
    EXPECT_EQ(re.ok(), c.ok);
    if (!re.ok()) {
      EXPECT_TRUE(re.error().Is(ErrPattern)) << re.error().message();
    }
  }
}

TEST(Regexp, RefusesInvalidText) {
  auto re = MustCompile("a");
  ASSERT_NE(re, nullptr);
  for (std::string_view text : {std::string_view("a\xFF"), std::string_view("\xC3"),
                                std::string_view("\xED\xA0\x80"), std::string_view("\xC0\x80")}) {
    auto got = re->MatchString(Background(), text);
    ASSERT_FALSE(got.ok());
    EXPECT_TRUE(got.error().Is(ErrPattern));
  }
}

TEST(Regexp, EmptyTextWithoutABuffer) {
  for (const char* pattern : {"a", "a|b", "[ab]", "", "\\b", "^$"}) {
    SCOPED_TRACE(pattern);
    auto re = MustCompile(pattern);
    ASSERT_NE(re, nullptr);
    auto got = re->MatchString(Background(), std::string_view());
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(*got, std::string_view(pattern).empty() || pattern == std::string_view("^$"));
  }
}

TEST(Regexp, SharedBetweenThreads) {
  auto re = MustCompile("(?i)\\bpelo\\b|\\p{Han}{2}");
  ASSERT_NE(re, nullptr);
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int k = 0; k < 8; ++k) {
    threads.emplace_back([&] {
      for (int n = 0; n < 2000; ++n) {
        auto yes = re->MatchString(Background(), "hey PELO!");
        auto no = re->MatchString(Background(), "pelota \xE5\xA4\xA7");
        if (!yes.ok() || !*yes || !no.ok() || *no) wrong.fetch_add(1);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(Regexp, ReturnsTheContextError) {
  base::CancelScope scope = base::WithCancel(base::Context::Background());
  scope.Cancel();
  auto compiled = Compile(scope.context(), "a");
  ASSERT_FALSE(compiled.ok());
  EXPECT_TRUE(compiled.error().Is(base::ErrCanceled));

  auto re = MustCompile("a");
  ASSERT_NE(re, nullptr);
  auto got = re->MatchString(scope.context(), "a");
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(got.error().Is(base::ErrCanceled));
}

TEST(Regexp, Assertions) {
  auto re = MustCompile("a");
  ASSERT_NE(re, nullptr);
  const int32_t kNone = -1;
  const struct {
    int kind;
    size_t pos, len;
    int32_t prev, next;
    bool want;
  } kCases[] = {
      {1, 0, 3, kNone, 'a', true},     {1, 1, 3, 'a', 'b', false},
      {2, 3, 3, 'c', kNone, true},     {2, 2, 3, 'b', 'c', false},
      {3, 2, 3, '\n', 'c', true},      {3, 2, 3, '\r', 'c', false},
      {4, 1, 3, 'a', '\n', true},      {5, 2, 3, '\r', 'c', true},
      {5, 2, 3, '\r', '\n', false},    {6, 1, 3, 'a', '\r', true},
      {6, 2, 3, '\r', '\n', false},    {6, 1, 3, 'a', '\n', true},
      {7, 1, 2, 'a', ' ', true},       {7, 1, 2, ' ', ' ', false},
      {7, 0, 1, kNone, 0xE4, true},    {39, 0, 1, kNone, 0xE4, false},
      {8, 1, 2, 'a', 'b', true},       {40, 1, 2, 0xE4, ' ', true},
      {9, 1, 2, ' ', 'a', true},       {9, 1, 2, 'a', 'a', false},
      {10, 1, 2, 'a', kNone, true},    {11, 1, 2, ' ', ' ', true},
      {11, 1, 2, 'a', ' ', false},     {12, 1, 2, ' ', kNone, true},
      {44, 1, 2, ' ', 0x416, true},    {12, 1, 2, ' ', 0x416, false},
      {13, 0, 0, kNone, kNone, false}, {0, 0, 0, kNone, kNone, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.kind);
    EXPECT_EQ(re->assertion(c.kind, c.pos, c.len, c.prev, c.next), c.want);
  }
}

// The same random patterns, in the syntax both engines accept, give the same answers as
// RE2 on random texts.
class PatternGen {
 public:
  explicit PatternGen(uint64_t seed) : rng_(seed) {}

  void Expr(int depth, std::string* ours, std::string* re2) {
    int branches = Pick(4) == 0 ? 2 : 1;
    for (int b = 0; b < branches; ++b) {
      if (b > 0) Both("|", ours, re2);
      int items = 1 + Pick(3);
      for (int k = 0; k < items; ++k) Item(depth, ours, re2);
    }
  }

  std::string Text() {
    static const char* kPieces[] = {"a",        "b",        "c",        "A",        "B", " ", "\n",
                                    "\xC3\xA9", "\xC3\x89", "\xD0\xB6", "\xD0\x96", "1", "_"};
    std::string out;
    int n = Pick(12);
    for (int k = 0; k < n; ++k) out += kPieces[Pick(sizeof kPieces / sizeof kPieces[0])];
    return out;
  }

 private:
  int Pick(int n) { return static_cast<int>(rng_() % static_cast<uint64_t>(n)); }
  static void Both(std::string_view s, std::string* ours, std::string* re2) {
    ours->append(s);
    re2->append(s);
  }

  void Item(int depth, std::string* ours, std::string* re2) {
    static const char* kAtoms[] = {"a",
                                   "b",
                                   "c",
                                   "\xC3\xA9",
                                   "\xD0\xB6",
                                   ".",
                                   "[ab]",
                                   "[^a]",
                                   "[a-c\xC3\xA9]",
                                   "\\n",
                                   "(?i:b)",
                                   "(?i:\xC3\xA9)",
                                   "(?i:\xD0\xB6)",
                                   "x",
                                   "[[:alpha:]]",
                                   "[^\\n ]"};
    int choice = Pick(depth > 2 ? 18 : 22);
    if (choice < 16) {
      Both(kAtoms[choice], ours, re2);
    } else if (choice == 16) {
      Both("^", ours, re2);
    } else if (choice == 17) {
      // RE2's \b is ASCII-only; ours says so explicitly.
      ours->append("(?-u:\\b)");
      re2->append("\\b");
    } else {
      Both("(", ours, re2);
      Expr(depth + 1, ours, re2);
      Both(")", ours, re2);
    }
    static const char* kRepeats[] = {"", "", "", "*", "+", "?", "{2}", "{0,2}", "{1,}", "*?"};
    Both(kRepeats[Pick(sizeof kRepeats / sizeof kRepeats[0])], ours, re2);
    if (Pick(12) == 0) Both("$", ours, re2);
  }

  std::mt19937_64 rng_;
};

TEST(Regexp, AgreesWithRE2) {
  PatternGen gen(20260101);
  int compared = 0, matched = 0;
  for (int p = 0; p < 400; ++p) {
    std::string ours, re2_pattern;
    gen.Expr(0, &ours, &re2_pattern);
    SCOPED_TRACE(ours);
    RE2 theirs(re2_pattern, RE2::Quiet);
    ASSERT_TRUE(theirs.ok()) << re2_pattern;
    auto re = MustCompile(ours);
    ASSERT_NE(re, nullptr);
    for (int t = 0; t < 40; ++t) {
      std::string text = gen.Text();
      SCOPED_TRACE(text);
      const bool want = RE2::PartialMatch(text, theirs);
      ASSERT_EQ(Matches(*re, text), want);
      matched += want ? 1 : 0;
      ++compared;
    }
  }
  EXPECT_EQ(compared, 400 * 40);
  // Both answers occur often enough to mean something.
  EXPECT_GT(matched, compared / 5);
  EXPECT_LT(matched, compared * 4 / 5);
}

}  // namespace
}  // namespace quorvel::hotwordregex
