#include "hotwordregex/internal/parser.h"

#include <gtest/gtest.h>

#include <string>

#include "hotwordregex/internal/test_util.h"
#include "hotwordregex/regexp.h"

namespace quorvel::hotwordregex {
namespace {

const base::Context& Background() {
  static const base::Context kCtx = base::Context::Background();
  return kCtx;
}

base::Result<patternNode> Parse(std::string_view pattern, const base::Context& ctx = Background()) {
  const auto& t = tablesOnce();
  if (!t.ok()) return t.error();
  parser p(ctx, CodePoints(pattern), **t);
  QUORVEL_ASSIGN_OR_RETURN(patternNode tree, p.expression());
  if (!p.Finished()) return ErrPattern;
  return tree;
}

std::string Tree(std::string_view pattern) {
  auto tree = Parse(pattern);
  if (!tree.ok()) return "error: " + tree.error().message();
  return DescribeTree(*tree);
}

// The tree of a pattern whose whole content is one item: "alt(cat(<item>))".
std::string Item(std::string_view pattern) {
  std::string t = Tree(pattern);
  const std::string prefix = "alt(cat(", suffix = "))";
  if (t.rfind(prefix, 0) != 0 || t.size() < prefix.size() + suffix.size()) return t;
  return t.substr(prefix.size(), t.size() - prefix.size() - suffix.size());
}

TEST(Parser, TreeShapes) {
  const struct {
    const char* pattern;
    const char* tree;
  } kCases[] = {
      {"", "alt(cat())"},
      {"a|", "alt(cat(class[97-97]),cat())"},
      {"|a", "alt(cat(),cat(class[97-97]))"},
      {"()", "alt(cat(group(alt(cat()))))"},
      {"(?:a)", "alt(cat(alt(cat(class[97-97]))))"},
      {"(?<a.b[1]>x)", "alt(cat(group(alt(cat(class[120-120])))))"},
      {"(?P<n>x)", "alt(cat(group(alt(cat(class[120-120])))))"},
      {"(?i)", "alt(cat())"},
      {"ab|c", "alt(cat(class[97-97],class[98-98]),cat(class[99-99]))"},
      {"a(?i)|b", "alt(cat(class[97-97]),cat(class[66-66 98-98]))"},
      {"(a(?i)b)c", "alt(cat(group(alt(cat(class[97-97],class[66-66 98-98]))),class[99-99]))"},
      {"(?i:a)a", "alt(cat(alt(cat(class[65-65 97-97])),class[97-97]))"},
      {"(?i)(?-i:a)", "alt(cat(alt(cat(class[97-97]))))"},
      {"]}", "alt(cat(class[93-93],class[125-125]))"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.pattern);
    EXPECT_EQ(Tree(c.pattern), c.tree);
  }
}

TEST(Parser, Items) {
  const struct {
    const char* pattern;
    const char* item;
  } kCases[] = {
      // Repetitions.
      {"a*", "star(class[97-97])"},
      {"a+?", "plus(class[97-97])"},
      {"a??", "opt(class[97-97])"},
      {"a{2}?", "count2,2(class[97-97])"},
      {"a{0}", "count0,0(class[97-97])"},
      {"a{3,}", "count3,-1(class[97-97])"},
      {"a{007,8}", "count7,8(class[97-97])"},
      {"a{4294967295}", "count4294967295,4294967295(class[97-97])"},
      {"a**", "star(star(class[97-97]))"},
      {"a{2}{3}", "count3,3(count2,2(class[97-97]))"},
      {"a(?i)*", "star(class[97-97])"},
      {"(?x)a{1 0}", "count10,10(class[97-97])"},
      // Classes.
      {"[]a]", "class[93-93 97-97]"},
      {"[^]a]", "class[0-92 94-96 98-55295 57344-1114111]"},
      {"[a-]", "class[45-45 97-97]"},
      {"[-a]", "class[45-45 97-97]"},
      {"[a-c-e]", "class[45-45 97-99 101-101]"},
      {"[a-z&&[^aeiou]]", "class[98-100 102-104 106-110 112-116 118-122]"},
      {"[a-c~~b-d]", "class[97-97 100-100]"},
      {"[a-z--c-x]", "class[97-98 121-122]"},
      {"[--a]", "nomatch"},
      {"[a&&]", "nomatch"},
      {"[[:alpha:]]", "class[65-90 97-122]"},
      {"[[:^digit:][:space:]]", "class[0-47 58-55295 57344-1114111]"},
      {"[[:foo:]]", "class[58-58 102-102 111-111]"},
      {"[[:Alpha:]]", "class[58-58 65-65 97-97 104-104 108-108 112-112]"},
      {"(?-u)[\\d-z]", "class[45-45 48-57 122-122]"},
      {"[\\x41-\\x{43}]", "class[65-67]"},
      {"[\\n\\-\\]]", "class[10-10 45-45 93-93]"},
      {"(?i)[a-c&&B]", "class[66-66 98-98]"},
      {"(?i)[^k]", "class[0-74 76-106 108-8489 8491-55295 57344-1114111]"},
      {"[^\\x00-\\x{10FFFF}]", "nomatch"},
      {"\\P{Any}", "nomatch"},
      {"\\p{ASCII}", "class[0-127]"},
      // Literals and escapes.
      {"(?i)k", "class[75-75 107-107 8490-8490]"},
      {"(?i-u)k", "class[75-75 107-107]"},
      {"(?i)\\x{3A3}", "class[931-931 962-963]"},
      {"\\u00e9", "class[233-233]"},
      {"\\U0001F600", "class[128512-128512]"},
      {"\\t", "class[9-9]"},
      {"\\%", "class[37-37]"},
      {"(?x)\\ ", "class[32-32]"},
      {"(?x)\\#", "class[35-35]"},
      {".", "class[0-9 11-55295 57344-1114111]"},
      {"(?s).", "class[0-55295 57344-1114111]"},
      {"(?R).", "class[0-9 11-12 14-55295 57344-1114111]"},
      {"(?-u)\\d", "class[48-57]"},
      {"(?-u)\\s", "class[9-13 32-32]"},
      {"(?-u)\\w", "class[48-57 65-90 95-95 97-122]"},
      {"(?-u)[[:word:]]", "class[48-57 65-90 95-95 97-122]"},
      {"(?-u)\xC3\xA9", "class[233-233]"},
      {"(?i-u)\xC3\xA9", "class[233-233]"},
      {"(?-u)\\x{E9}", "class[233-233]"},
      {"(?-u)\\u00E9", "class[233-233]"},
      // Assertions.
      {"^", "assert1(empty)"},
      {"$", "assert2(empty)"},
      {"(?m)^", "assert3(empty)"},
      {"(?m)$", "assert4(empty)"},
      {"(?mR)^", "assert5(empty)"},
      {"(?mR)$", "assert6(empty)"},
      {"\\A", "assert1(empty)"},
      {"(?m)\\z", "assert2(empty)"},
      {"\\b", "assert7(empty)"},
      {"\\B", "assert8(empty)"},
      {"\\<", "assert9(empty)"},
      {"\\>", "assert10(empty)"},
      {"\\b{start}", "assert9(empty)"},
      {"\\b{end}", "assert10(empty)"},
      {"\\b{start-half}", "assert11(empty)"},
      {"\\b{end-half}", "assert12(empty)"},
      {"(?x)\\b {start}", "assert9(empty)"},
      {"\\b{2}", "count2,2(assert7(empty))"},
      {"(?-u:\\b)", "alt(cat(assert39(empty)))"},
      {"(?-u)\\b{end-half}", "assert44(empty)"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.pattern);
    EXPECT_EQ(Item(c.pattern), c.item);
  }
}

TEST(Parser, ExtendedModeIgnoresWhiteSpaceAndComments) {
  EXPECT_EQ(Tree("(?x)a b # note"), "alt(cat(class[97-97],class[98-98]))");
  EXPECT_EQ(Tree("(?x)a # note\nb"), Tree("ab"));
  EXPECT_EQ(Tree("(?x)[ a - c ]"), Tree("[a-c]"));
  EXPECT_EQ(Tree("(?x) a \\x 4 1"), Tree("aA"));
  // The flag ends with its group.
  EXPECT_EQ(Tree("(?x: a )b c"),
            "alt(cat(alt(cat(class[97-97])),class[98-98],class[32-32],"
            "class[99-99]))");
}

TEST(Parser, PropertyClasses) {
  EXPECT_EQ(Tree("\\pL"), Tree("\\p{L}"));
  EXPECT_EQ(Tree("\\pL"), Tree("\\p{Letter}"));
  EXPECT_EQ(Tree("\\pL"), Tree("\\p{gc=L}"));
  EXPECT_EQ(Tree("\\p{Greek}"), Tree("\\p{ greek }"));
  EXPECT_EQ(Tree("\\P{Script!=Greek}"), Tree("\\p{Greek}"));
  EXPECT_EQ(Tree("\\p{Script!=Greek}"), Tree("\\P{Greek}"));
  EXPECT_EQ(Tree("[\\p{Greek}&&\\p{Ll}]"), Tree("[\\p{Greek}--\\P{Ll}]"));
}

TEST(Parser, RefusesSyntaxAndBounds) {
  const char* const kPatterns[] = {
      "*a",
      "+",
      "?",
      "{1}",
      "a|*",
      "a{,3}",
      "a{3,2}",
      "a{",
      "a{1",
      "a{1,",
      "a{1,2",
      "a{99999999999}",
      "a{4294967296}",
      "a{x}",
      "(?)",
      "(?-)",
      "(?i-)",
      "(?ii)",
      "(?i-i)",
      "(?q)",
      "(?i",
      "(?i-m-s)",
      "(?",
      "(",
      "(a",
      "a)",
      ")",
      "(?P<n>a)(?P<n>b)",
      "(?<1a>x)",
      "(?<>x)",
      "(?<a",
      "(?Pn>x)",
      "(?P=n)",
      "(?=a)",
      "(?!a)",
      "(?<=a)",
      "(?<!a)",
      "(?#x)",
      "[]",
      "[a",
      "[z-a]",
      "[a-\\d]",
      "[a-[b]]",
      "[a&&b",
      "[a~b",
      "[\\b]",
      "[\\A]",
      "[\\<]",
      "\\",
      "\\q",
      "\\1",
      "\\\xC3\\xA9",
      "\\e",
      "\\x{D800}",
      "\\x{110000}",
      "\\x{}",
      "\\x{ffffffffff}",
      "\\xG0",
      "\\x4",
      "\\u12",
      "\\x{41",
      "\\p{Cs}",
      "\\p{",
      "\\p",
      "\\p{Block=Basic_Latin}",
      "\\p{IsC}",
      "\\p{}",
      "\\p{Script=Any}",
      "\\b{x}",
      "(?-u).",
      "(?-u)\\D",
      "(?-u)[^a]",
      "(?-u)[\xC3\xA9]",
      "(?-u)\\xE9",
      "(?-u)[\\x{E9}]",
      "(?-u)\\pL",
      "(?-u)\\W",
      "(?-u)[[:^alpha:]]",
      "(?-u)\\S",
  };
  for (const char* p : kPatterns) {
    SCOPED_TRACE(p);
    auto tree = Parse(p);
    ASSERT_FALSE(tree.ok()) << DescribeTree(*tree);
    EXPECT_TRUE(tree.error().Is(ErrPattern));
  }
}

TEST(Parser, NestingDepthIsBounded) {
  auto nested = [](int n) { return std::string(n, '(') + std::string(n, ')'); };
  EXPECT_TRUE(Parse(nested(128)).ok());
  EXPECT_TRUE(Parse(nested(249)).ok());
  auto deep = Parse(nested(250));
  ASSERT_FALSE(deep.ok());
  EXPECT_TRUE(deep.error().Is(ErrPattern));
}

TEST(Parser, ReturnsTheContextError) {
  base::CancelScope scope = base::WithCancel(base::Context::Background());
  scope.Cancel();
  auto tree = Parse("abc", scope.context());
  ASSERT_FALSE(tree.ok());
  EXPECT_TRUE(tree.error().Is(base::ErrCanceled));
}

}  // namespace
}  // namespace quorvel::hotwordregex
