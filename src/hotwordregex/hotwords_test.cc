#include "hotwordregex/hotwords.h"

#include <gtest/gtest.h>

namespace quorvel::hotwordregex {
namespace {

const base::Context& Background() {
  static const base::Context kCtx = base::Context::Background();
  return kCtx;
}

TEST(Hotwords, Normalize) {
  const struct {
    const char* in;
    const char* want;
  } kCases[] = {
      {"Pelo", "pelo"},
      {"\xEF\xBC\xB0\xEF\xBC\xA5\xEF\xBC\xAC\xEF\xBC\xAF", "pelo"},  // fullwidth PELO
      {"  good \t morning\n", "good morning"},
      {"a\xE3\x80\x80"
       "b\xC2\xA0"
       "c",
       "a b c"},  // ideographic and no-break spaces
      {"\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3", "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x83"},  // no final sigma
      {"\xCE\xA3\xCE\xA3 \xCE\xA3", "\xCF\x83\xCF\x83 \xCF\x83"},
      {"\xC4\xB0", "i\xCC\x87"},        // capital I with dot: full lower-case mapping
      {"Cafe\xCC\x81", "caf\xC3\xA9"},  // composed
      {"\xEF\xAC\x81"
       "x",
       "fix"},  // the fi ligature decomposes under KC
      {"\xD0\x9F\xD0\xA0\xD0\x98\xD0\x92\xD0\x95\xD0\xA2",
       "\xD0\xBF\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82"},
      {"   ", ""},
      {"", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(normalizeHotword(c.in), c.want);
  }
}

TEST(Hotwords, WordCharacters) {
  for (int32_t c : {0x5F, 0x61, 0x5A, 0x39, 0x0663, 0x216B, 0x0345, 0x4E2D, 0x00E9, 0x0416}) {
    EXPECT_TRUE(hotwordWord(c)) << std::hex << c;
  }
  for (int32_t c : {0x2D, 0x20, 0x23, 0x27, 0x0301, 0x1F600, 0x3000, -1, 0x110000}) {
    EXPECT_FALSE(hotwordWord(c)) << std::hex << c;
  }
}

TEST(Hotwords, LiteralMatchesOnWordBoundaries) {
  const struct {
    const char* literal;
    const char* text;
    bool want;
  } kCases[] = {
      {"Pelo", "hey PELO!", true},
      {"Pelo", "Pelo's turn", true},
      {"Pelo", "Pelota", false},
      {"Pelo", "tupelo", false},
      {"Pelo", "\xEF\xBC\xB0\xEF\xBC\xA5\xEF\xBC\xAC\xEF\xBC\xAF", true},
      {"Pelo", "tupelo, pelo", true},
      {"#bot", "x#bot now", true},
      {"#bot", "x#bots", false},
      {"good  morning", "GOOD\tmorning all", true},
      {"a a", "xa a a", false},
      {"a a", "xa a a a", true},
      {"\xD0\xB1\xD0\xBE\xD1\x82",
       "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82, "
       "\xD0\x91\xD0\x9E\xD0\xA2!",
       true},
      {"\xD0\xB1\xD0\xBE\xD1\x82", "\xD0\xB1\xD0\xBE\xD1\x82\xD0\xB0\xD0\xBD\xD0\xB8\xD0\xBA",
       false},
      {"\xE4\xBD\xA0\xE5\xA5\xBD", "\xE4\xBD\xA0\xE5\xA5\xBD\xEF\xBC\x81", true},
      {"\xE4\xBD\xA0\xE5\xA5\xBD", "\xE5\xA4\xA7\xE5\xAE\xB6\xE4\xBD\xA0\xE5\xA5\xBD", false},
      {"\xF0\x9F\xA4\x96", "hi\xF0\x9F\xA4\x96there", true},
      {"caf\xC3\xA9", "CAFE\xCC\x81 noir", true},
      {"caf\xC3\xA9", "caf\xC3\xA9s", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.literal) + " in " + c.text);
    auto got =
        LiteralHotwordMatches(Background(), normalizeHotword(c.text), normalizeHotword(c.literal));
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(Hotwords, LiteralEdgeCases) {
  auto empty = LiteralHotwordMatches(Background(), "text", "");
  ASSERT_TRUE(empty.ok());
  EXPECT_FALSE(*empty);

  base::CancelScope scope = base::WithCancel(base::Context::Background());
  scope.Cancel();
  auto cancelled = LiteralHotwordMatches(scope.context(), "pelo", "pelo");
  ASSERT_FALSE(cancelled.ok());
  EXPECT_TRUE(cancelled.error().Is(base::ErrCanceled));
}

TEST(Hotwords, CompileSourceHotwordRegex) {
  RegexCompiler compile = CompileSourceHotwordRegex;
  auto re = compile(Background(), "Pelo");
  ASSERT_TRUE(re.ok());
  // Patterns see the text as received, not normalized.
  EXPECT_TRUE(*(*re)->MatchString(Background(), "hey Pelo"));
  EXPECT_FALSE(*(*re)->MatchString(Background(), "hey pelo"));

  auto bad = compile(Background(), "(");
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(bad.error().Is(ErrPattern));
}

}  // namespace
}  // namespace quorvel::hotwordregex
