#include "hotwordregex/internal/unicode_tables.h"

#include <gtest/gtest.h>

#include <string>

#include "hotwordregex/internal/test_util.h"
#include "hotwordregex/regexp.h"

namespace quorvel::hotwordregex {
namespace {

const sourceTables& Tables() {
  const auto& t = tablesOnce();
  EXPECT_TRUE(t.ok()) << t.error().message();
  return **t;
}

charSet Query(std::string_view q, bool* negated = nullptr) {
  auto got = Tables().property(q);
  EXPECT_TRUE(got.ok()) << q << ": " << got.error().message();
  if (!got.ok()) return {};
  if (negated != nullptr) *negated = got->negated;
  return got->set;
}

TEST(UnicodeTables, EmbeddedDocumentLoads) {
  const sourceTables& t = Tables();
  EXPECT_EQ(t.Unicode, "16.0.0");
  EXPECT_EQ(t.foldKeys.size(), 2938u);
  EXPECT_EQ(t.Names.size(), 271u);
  EXPECT_EQ(t.Properties.at("script").size(), 170u);
  EXPECT_EQ(t.Properties.at("age").size(), 27u);
  EXPECT_EQ(t.Values.at("Script").size(), 338u);
  EXPECT_EQ(t.Values.at("General_Category").size(), 80u);
  EXPECT_EQ(&tablesOnce(), &tablesOnce());
}

TEST(UnicodeTables, QueriesResolveToTheSameClass) {
  const struct {
    std::vector<const char*> queries;
    int32_t member;
    int32_t outsider;
  } kCases[] = {
      {{"Greek", "sc=Greek", "Script:greek", "IsGreek", " greek ", "Grek", "script=GREEK"},
       0x03B1,
       'a'},
      {{"L", "Letter", "gc=L", "General_Category=Letter", "isL"}, 0x4E2D, '1'},
      {{"White_Space", "space", "wspace", "WSpace"}, 0x3000, 'x'},
      {{"Cf", "Format", "gc=Cf"}, 0x200D, 'a'},
      {{"Sc", "Currency_Symbol"}, 0x20AC, 'a'},
      {{"LC", "Cased_Letter"}, 'a', 0x4E2D},
      {{"Cyrillic", "Cyrl"}, 0x0416, 'a'},
      {{"Han", "Hani"}, 0x6F22, 0x3042},
      {{"Emoji", "emoji"}, 0x1F600, 'a'},
      {{"digit", "Nd", "Decimal_Number"}, 0x0663, 'a'},
      {{"Alphabetic", "Alpha"}, 0x00E9, '1'},
      {{"wb=ALetter", "Word_Break=ALetter"}, 'a', ' '},
      {{"gcb=Extend"}, 0x0301, 'a'},
      {{"sb=STerm"}, '!', 'a'},
      {{"Garay"}, 0x10D40, 'a'},  // new in 16.0
  };
  for (const auto& c : kCases) {
    const charSet want = Query(c.queries[0]);
    EXPECT_TRUE(contains(want, c.member)) << c.queries[0];
    EXPECT_FALSE(contains(want, c.outsider)) << c.queries[0];
    for (const char* q : c.queries) {
      SCOPED_TRACE(q);
      EXPECT_EQ(Query(q), want);
    }
  }
}

TEST(UnicodeTables, ScriptExtensionsWidenScripts) {
  // U+0951 DEVANAGARI STRESS SIGN UDATTA is Inherited, with several scripts as extensions.
  EXPECT_FALSE(contains(Query("Devanagari"), 0x0951));
  EXPECT_TRUE(contains(Query("scx=Devanagari"), 0x0951));
  EXPECT_TRUE(contains(Query("scx=Greek"), 0x0342));
  EXPECT_TRUE(contains(Query("scx=Greek"), 0x03B1));
  EXPECT_NE(Query("scx=Greek"), Query("sc=Greek"));
}

TEST(UnicodeTables, SpecialGeneralCategories) {
  EXPECT_EQ(Query("Any"), scalarSet());
  EXPECT_EQ(Query("gc=Any"), scalarSet());
  EXPECT_EQ(Query("ASCII"), (charSet{{0, 0x7F}}));
  const charSet assigned = Query("Assigned");
  EXPECT_TRUE(contains(assigned, 'a'));
  EXPECT_FALSE(contains(assigned, 0x0378));  // unassigned in 16.0
  EXPECT_EQ(difference(scalarSet(), assigned), Query("Unassigned"));
}

TEST(UnicodeTables, AgeIsCumulative) {
  const charSet v30 = Query("Age=3.0");
  EXPECT_EQ(Query("age:V3_0"), v30);
  EXPECT_EQ(Query("age=v30"), v30);
  EXPECT_TRUE(contains(v30, 'a'));       // 1.1
  EXPECT_TRUE(contains(v30, 0x0F6A));    // 3.0
  EXPECT_FALSE(contains(v30, 0x1D400));  // 3.1
  EXPECT_TRUE(contains(Query("Age=16.0"), 0x10D40));
  EXPECT_FALSE(contains(Query("Age=15.1"), 0x10D40));
  EXPECT_EQ(Query("Age=Unassigned"), charSet{});
}

TEST(UnicodeTables, NegatedQueries) {
  bool negated = false;
  EXPECT_EQ(Query("Script!=Greek", &negated), Query("Greek"));
  EXPECT_TRUE(negated);
  Query("Greek", &negated);
  EXPECT_FALSE(negated);
}

TEST(UnicodeTables, RefusedQueries) {
  for (const char* q : {"Cs", "Surrogate", "Block=Basic_Latin", "Script", "IsC", "", "Script=Any",
                        "sc=Unknown", "Katakana_Or_Hiragana", "wb=E_Base", "gcb=Other", "sb=Other",
                        "Bidi_Class=L", "nosuchthing", "=", "sc="}) {
    SCOPED_TRACE(q);
    auto got = Tables().property(q);
    ASSERT_FALSE(got.ok());
    EXPECT_TRUE(got.error().Is(ErrPattern));
  }
}

TEST(UnicodeTables, NormalizedProperty) {
  const struct {
    const char* in;
    const char* want;
  } kCases[] = {
      {"General_Category", "generalcategory"},
      {"IsGreek", "greek"},
      {"isc", "isc"},
      {"IsC", "isc"},
      {"is", ""},
      {"i", "i"},
      {"Age=3.0", "age=3.0"},
      {" L l ", "ll"},
      {"caf\xC3\xA9-x", "cafx"},
      {"ISO_Comment", "ocomment"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(normalizedProperty(c.in), c.want);
  }
}

TEST(UnicodeTables, FoldSet) {
  const sourceTables& t = Tables();
  EXPECT_EQ(foldSet(t, {{'K', 'K'}}, true), (charSet{{'K', 'K'}, {'k', 'k'}, {0x212A, 0x212A}}));
  EXPECT_EQ(foldSet(t, {{'K', 'K'}}, false), (charSet{{'K', 'K'}, {'k', 'k'}}));
  EXPECT_EQ(foldSet(t, {{0x212A, 0x212A}}, true),
            (charSet{{'K', 'K'}, {'k', 'k'}, {0x212A, 0x212A}}));
  // Sigma's three forms fold together; dotless i folds with nothing under simple folding.
  EXPECT_EQ(foldSet(t, {{0x03C2, 0x03C2}}, true), (charSet{{0x03A3, 0x03A3}, {0x03C2, 0x03C3}}));
  EXPECT_EQ(foldSet(t, {{0x0131, 0x0131}}, true), (charSet{{0x0131, 0x0131}}));
  EXPECT_EQ(foldSet(t, {{0x0416, 0x0416}}, true), (charSet{{0x0416, 0x0416}, {0x0436, 0x0436}}));
  EXPECT_EQ(foldSet(t, {{0xE9, 0xE9}}, false), (charSet{{0xE9, 0xE9}}));
}

std::string MinimalDocument(const std::string& version, int folds, const std::string& key0) {
  std::string doc = R"({"unicode_version":")" + version + R"(","provenance":{"x":[1,2]},)";
  doc += R"("properties":{"perl_word":{"Word":[[48,57],[65,90]]},)";
  doc += R"("general_category":{"Decimal_Number":[[48,57]],"Letter":[[65,90]],)";
  doc += R"("Number":[[48,57]],"Unassigned":[[888,889]]},)";
  doc += R"("property_bool":{"White_Space":[[32,32]]}},)";
  doc += R"("property_names":{"wspace":"White_Space"},"property_values":{"Script":{}},)";
  doc += R"("folds":{)";
  for (int k = 0; k < folds; ++k) {
    if (k > 0) doc += ",";
    doc += "\"" + (k == 0 ? key0 : std::to_string(k + 100)) + "\":[" + std::to_string(k) + "]";
  }
  doc += "}}";
  return doc;
}

TEST(UnicodeTables, DecodeAcceptsAMinimalDocument) {
  auto t = decodeTables(MinimalDocument("16.0.0", 2000, "65"));
  ASSERT_TRUE(t.ok()) << t.error().message();
  EXPECT_EQ((*t)->foldKeys.front(), 65);
  EXPECT_TRUE((*t)->IsWord('A'));
  EXPECT_FALSE((*t)->IsWord('a'));
}

TEST(UnicodeTables, DecodeRefusesBadDocuments) {
  const std::string good = MinimalDocument("16.0.0", 2000, "65");
  auto replace = [&](const std::string& from, const std::string& to) {
    std::string s = good;
    s.replace(s.find(from), from.size(), to);
    return s;
  };
  const struct {
    const char* name;
    std::string doc;
  } kCases[] = {
      {"not JSON", "{"},
      {"trailing text", good + "x"},
      {"wrong version", MinimalDocument("15.1.0", 2000, "65")},
      {"too few folds", MinimalDocument("16.0.0", 1999, "65")},
      {"missing folds", replace(R"("folds":{)", R"("x":{)")},
      {"range not normalized", replace("[[48,57],[65,90]]", "[[48,57],[58,90]]")},
      {"reversed range", replace("[[32,32]]", "[[33,32]]")},
      {"code point out of range", replace("[[32,32]]", "[[32,1114112]]")},
      {"fraction", replace("[[32,32]]", "[[32.0,32]]")},
      {"range of three", replace("[[32,32]]", "[[32,32,32]]")},
      {"name map with number", replace(R"("White_Space"})", "1}")},
      {"duplicate key",
       replace(R"("property_names")", R"("unicode_version":"16.0.0","property_names")")},
      {"missing word class", replace("perl_word", "perl_words")},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto t = decodeTables(c.doc);
    ASSERT_FALSE(t.ok());
    EXPECT_TRUE(t.error().Is(ErrPattern));
  }
}

TEST(UnicodeTables, BadFoldKeyIsAConversionError) {
  for (const char* key : {"x", "4294967296", "", "1.5"}) {
    SCOPED_TRACE(key);
    auto t = decodeTables(MinimalDocument("16.0.0", 2000, key));
    ASSERT_FALSE(t.ok());
    EXPECT_FALSE(t.error().Is(ErrPattern));
  }
}

}  // namespace
}  // namespace quorvel::hotwordregex
