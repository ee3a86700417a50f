#include "storage/corestore/stored_json.h"

#include <gtest/gtest.h>

#include <string>

#include "storage/corestore/errors.h"

namespace quorvel::corestore {
namespace {

std::string Nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(StoredJSON, Validity) {
  const struct {
    std::string text;
    bool valid;
  } kCases[] = {
      {"", false},
      {" 5 ", true},
      {"\"x\"", true},
      {"{\"a\":1,\"a\":2}", true},  // repeated keys are admitted
      {"[1,2,]", false},
      {"{} {}", false},             // trailing data
      {"{}x", false},
      {"\"\xff\"", false},          // invalid UTF-8
      {"\"\xc0\xaf\"", false},      // overlong
      {"\"\xed\xa0\x80\"", false},  // an encoded surrogate
      {"\"\\ud83d\\ude00\"", true},
      {"\"\\ude00\"", false},         // low surrogate alone
      {"\"\\ud83d\"", false},         // high surrogate alone
      {"\"\\ud83dx\\ude00\"", false},  // high surrogate not followed by its pair
      {"\"\\ud83d\\u0041\"", false},  // followed by something other than a low surrogate
      {"\"a\tb\"", false},            // raw control character
      {"\"\\x\"", false},             // unknown escape
      {"1e400", false},               // beyond the double range
      {"-1e400", false},
      {"1e-400", true},
      {"18446744073709551616", true},  // beyond both integer ranges, a finite double
      {"01", false},
      {"-", false},
      {"1.", false},
      {".5", false},
      {"NaN", false},
      {"\xef\xbb\xbf{}", false},  // a byte order mark is not JSON
      {Nested(127), true},
      {Nested(128), false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text.substr(0, 40));
    EXPECT_EQ(sourceJSONValid(c.text), c.valid);
    EXPECT_EQ(CanonicalStoredJSON(c.text).has_value(), c.valid && !c.text.empty());
  }
}

TEST(StoredJSON, NumberLayout) {
  const struct {
    const char* literal;
    const char* canonical;
  } kCases[] = {
      {"0", "0"},
      {"-0", "-0.0"},
      {"1.0", "1.0"},
      {"2.50", "2.5"},
      {"1E2", "100.0"},
      {"100", "100"},
      {"0.00001", "0.00001"},
      {"0.000001", "1e-6"},
      {"1e15", "1000000000000000.0"},
      {"1e16", "1e+16"},
      {"-3.25e-8", "-3.25e-8"},
      {"1.5e300", "1.5e+300"},
      {"18446744073709551615", "18446744073709551615"},
      {"18446744073709551616", "1.8446744073709552e+19"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"-9223372036854775809", "-9.223372036854776e+18"},
      {"1e-400", "0.0"},
      {"-1e-400", "-0.0"},
      {"4.9e-324", "5e-324"},
      {"0.1", "0.1"},
      {"123456.789", "123456.789"},
      {"1234567890123456.5", "1234567890123456.5"},
      {"12345678901234567.0", "1.2345678901234568e+16"},
      {"999999999999999.9", "999999999999999.9"},
      {"123456789012345678.0", "1.2345678901234568e+17"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.literal);
    auto got = CanonicalStoredJSON(c.literal);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, c.canonical);
  }
  EXPECT_EQ(*CanonicalStoredJSON("[1.0,100,-0,1E2]"), "[1.0,100,-0.0,100.0]");
  EXPECT_FALSE(sourceFloat(std::numeric_limits<double>::infinity()).has_value());
  EXPECT_FALSE(sourceFloat(std::numeric_limits<double>::quiet_NaN()).has_value());
}

TEST(StoredJSON, CanonicalForm) {
  const struct {
    const char* text;
    const char* canonical;
  } kCases[] = {
      {R"({ "b" : 1 , "a" : [ true , null , "x\u0041/<" ] , "A" : 2.50 , "z" : {} })",
       R"({"A":2.5,"a":[true,null,"xA/<"],"b":1,"z":{}})"},
      {"\"\\ud83d\\ude00\"", "\"\xf0\x9f\x98\x80\""},
      {R"("\u0001\t\u007f<&>\/")", "\"\\u0001\\t\x7f<&>/\""},
      {"\"\\u2028\"", "\"\xe2\x80\xa8\""},
      {R"("\b\f\n\r\"\\")", R"("\b\f\n\r\"\\")"},
      {"\"\\u0000\"", "\"\\u0000\""},
      {R"({"ab":1,"a":2,"b":3,"":4})", R"({"":4,"a":2,"ab":1,"b":3})"},
      // Keys compare by UTF-8 bytes: "é" (C3 A9) sorts after "z".
      {"{\"\xc3\xa9\":1,\"z\":2}", "{\"z\":2,\"\xc3\xa9\":1}"},
      // Escaped keys sort by what they spell.
      {R"({"\u0062":1,"a":2})", R"({"a":2,"b":1})"},
      // One member per key: the last one.
      {R"({"a":1,"a":2})", R"({"a":2})"},
      {" 5 ", "5"},
      {"[ ]", "[]"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    auto got = CanonicalStoredJSON(c.text);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, c.canonical);
    // Writing is idempotent.
    EXPECT_EQ(*CanonicalStoredJSON(*got), *got);
  }
}

TEST(StoredJSON, Bounds) {
  std::string big = "\"" + std::string(kStoredJSONMax - 2, 'a') + "\"";
  EXPECT_TRUE(CanonicalStoredJSON(big).has_value());
  EXPECT_FALSE(CanonicalStoredJSON(big + " ").has_value());
  EXPECT_TRUE(CanonicalJSONDocument(big + " ", kStoredJSONMax + 1).has_value());
  EXPECT_FALSE(CanonicalJSONDocument("1", 0).has_value());
  EXPECT_FALSE(CanonicalJSONDocument("1", kDocumentMaxLimit + 1).has_value());
  EXPECT_FALSE(CanonicalJSONDocument("123", 2).has_value());
  // The bound applies to the input; the output may be longer.
  EXPECT_EQ(*CanonicalJSONDocument("1e15", 4), "1000000000000000.0");
  auto refused = approvalValueDocument("{", 100);
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().Is(errApprovalEncoding));
}

TEST(StoredJSON, ProducerValuesAndDigests) {
  EXPECT_TRUE(canonicalProducerValue(R"({"a":1})").ok());
  EXPECT_TRUE(canonicalProducerValue(" {\"a\":1}").Is(errApprovalEncoding));
  EXPECT_TRUE(canonicalProducerValue(R"({"a":1,"a":2})").Is(errApprovalEncoding));
  EXPECT_TRUE(canonicalProducerValue("").Is(errApprovalEncoding));
  EXPECT_EQ(textSHA(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(*sourceDigest("{}"), textSHA("{}"));
  EXPECT_TRUE(sourceDigest("{ }").Is(ErrData));
}

TEST(StoredJSON, OwnedValues) {
  OwnedValue v = OwnedValue::Map{
      {"b", OwnedValue::List{int64_t{-1}, uint64_t{18446744073709551615ULL}, true, OwnedValue()}},
      {"a", "x\"y"}};
  EXPECT_EQ(*encodeOwnedValue(v), R"({"a":"x\"y","b":[-1,18446744073709551615,true,null]})");
  EXPECT_FALSE(encodeOwnedValue(OwnedValue::Map{{"f", 1.5}}).has_value());
  EXPECT_FALSE(encodeOwnedValue(OwnedValue::NumberText{"1"}).has_value());
  EXPECT_FALSE(encodeOwnedValue(OwnedValue::List{std::string("\xff")}).has_value());
  EXPECT_FALSE(encodeOwnedValue(OwnedValue::Map{{"a", 1}, {"a", 2}}).has_value());
}

TEST(StoredJSON, StructForm) {
  // Escaped line separators become raw; an escaped backslash before "u2028" stays.
  EXPECT_EQ(*sourceStructJSON(R"({"t":"a\u2028b\u2029"})"),
            "{\"t\":\"a\xe2\x80\xa8" "b\xe2\x80\xa9\"}");
  EXPECT_EQ(*sourceStructJSON(R"({"t":"\\u2028"})"), R"({"t":"\\u2028"})");
  EXPECT_TRUE(sourceStructJSON("").Is(ErrConversationEvent));
  EXPECT_TRUE(sourceStructJSON("{").Is(ErrConversationEvent));
  // Evidence documents come out sorted.
  EXPECT_EQ(*encodeEvidence(R"({"z":1,"a":{"d":2,"c":3}})"), R"({"a":{"c":3,"d":2},"z":1})");
}

TEST(StoredJSON, OrderedRecords) {
  EXPECT_EQ(taskObject({{"z", "1"}, {"a", "\"x\""}, {"m", taskStrings({"p", "q\n"})}}),
            R"({"z":1,"a":"x","m":["p","q\n"]})");
  EXPECT_EQ(taskStrings({}), "[]");
}

TEST(StoredJSON, MemberReaders) {
  auto got = sourceFields(R"({"a":1,"b":{"x":[1]},"c":null,"d":"s"})",
                          {{"a", true}, {"b", false}, {"c", true}, {"e", false}});
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->at("a"), "1");
  EXPECT_EQ(got->at("b"), R"({"x":[1]})");
  EXPECT_EQ(got->at("c"), "null");  // null counts as read
  EXPECT_EQ(got->count("d"), 0u);
  EXPECT_EQ(got->count("e"), 0u);

  EXPECT_TRUE(sourceFields(R"({"a":1,"a":2})", {{"a", false}}).Is(errApprovalEncoding));
  EXPECT_TRUE(sourceFields(R"({"a":1,"a":2})", {{"b", false}}).ok());
  EXPECT_TRUE(sourceFields(R"({"b":1})", {{"a", true}}).Is(errApprovalEncoding));
  EXPECT_TRUE(sourceFields("[1]", {{"a", false}}).Is(errApprovalEncoding));

  auto task = taskFields(R"( {"id":"x","n":2} )", "id n", "note n");
  ASSERT_TRUE(task.ok());
  EXPECT_EQ(task->at("n"), "2");
  EXPECT_TRUE(taskFields(R"({"id":"x"})", "", "id").ok());
  EXPECT_TRUE(taskFields(R"({"id":"x","extra":1})", "id", "").Is(ErrTaskResult));
  EXPECT_TRUE(taskFields(R"({"id":"x","id":"y"})", "id", "").Is(ErrTaskResult));
  EXPECT_TRUE(taskFields(R"({})", "id", "").Is(ErrTaskResult));
}

TEST(StoredJSON, ValueReaders) {
  EXPECT_EQ(*decodeText(R"("a\nb")"), "a\nb");
  EXPECT_TRUE(decodeText("null").Is(errApprovalEncoding));
  EXPECT_TRUE(decodeText("").Is(errApprovalEncoding));
  EXPECT_TRUE(decodeText("1").Is(errApprovalEncoding));

  MemberMap m{{"s", "\"done\""},
              {"o", R"({"done":null})"},
              {"two", R"({"done":null,"x":null})"},
              {"nn", R"({"done":1})"},
              {"id", "\"0123ABCD-4567-89EF-0123-456789ABCDEF\""},
              {"u", "42"},
              {"neg", "-1"},
              {"frac", "1.0"},
              {"quoted", "\"1\""},
              {"t", "\"2026-03-05T09:08:09.5+02:00\""},
              {"tnull", "null"}};
  std::vector<std::string_view> choices = {"done", "open"};
  EXPECT_EQ(*taskEnum(m, "s", choices), "done");
  EXPECT_EQ(*taskEnum(m, "o", choices), "done");
  EXPECT_TRUE(taskEnum(m, "two", choices).Is(ErrTaskResult));
  EXPECT_TRUE(taskEnum(m, "nn", choices).Is(ErrTaskResult));
  EXPECT_TRUE(taskEnum(m, "s", {"open"}).Is(ErrTaskResult));
  EXPECT_EQ(*taskUUID(m, "id"), "0123abcd-4567-89ef-0123-456789abcdef");
  EXPECT_EQ(*taskUint(m, "u"), 42u);
  for (const char* bad : {"neg", "frac", "quoted", "missing"}) {
    SCOPED_TRACE(bad);
    EXPECT_TRUE(taskUint(m, bad).Is(ErrTaskResult));
  }
  auto t = taskDate(m, "t");
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(t->nanos, 500'000'000);
  EXPECT_TRUE(taskDate(m, "tnull").Is(ErrTaskResult));
  EXPECT_TRUE(taskDate(m, "missing").Is(ErrTaskResult));
}

TEST(StoredJSON, GenericObjectReader) {
  auto got = decodeApprovalObject(R"({"n":1.50,"a":[1,"x"],"o":{"k":true},"n":2} trailing)");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->at("n").text, "2");
  EXPECT_EQ(got->at("a").items.at(1).text, "x");
  EXPECT_TRUE(got->at("o").members.at("k").boolean);
  EXPECT_TRUE(decodeApprovalObject("null").Is(ErrData));
  EXPECT_TRUE(decodeApprovalObject("[{}]").Is(ErrData));
  EXPECT_TRUE(decodeApprovalObject("{\"a\":").Is(ErrData));
}

}  // namespace
}  // namespace quorvel::corestore
