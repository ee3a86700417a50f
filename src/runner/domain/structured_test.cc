#include "runner/domain/structured.h"

#include <gtest/gtest.h>

#include <cmath>

#include "runner/domain/internal/json.h"
#include "runner/domain/provider_json.h"
#include "runner/domain/tools.h"

namespace quorvel::domain {
namespace {

std::string Nested(int arrays, const std::string& inner) {
  return std::string(static_cast<size_t>(arrays), '[') + inner + std::string(static_cast<size_t>(arrays), ']');
}

std::string Canonical(std::string_view json) {
  auto v = ParseStructuredJSON(json);
  if (!v.ok()) return "<refused>";
  auto out = StructuredJSON(&*v);
  return out.ok() ? *out : "<refused>";
}

TEST(StructuredJSON, ParseAndWrite) {
  const struct {
    std::string in;
    std::string out;
  } kCases[] = {
      {" { \"b\" : 1 , \"a\" : [true, null] } ", R"({"a":[true,null],"b":1})"},
      {"true", "true"},
      {"-0", "-0.0"},
      {"1.50", "1.5"},
      {"1E2", "100.0"},
      {"1.0", "1.0"},
      {"0", "0"},
      {"-1", "-1"},
      {"9223372036854775807", "9223372036854775807"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"18446744073709551616", "1.8446744073709552e+19"},
      {"1e-400", "0.0"},
      {R"("\ud83d\ude00")", "\"\xf0\x9f\x98\x80\""},
      {R"("\u00e9\/")", "\"\xc3\xa9/\""},
      {Nested(16, "1"), Nested(16, "1")},
      {Nested(17, ""), Nested(17, "")},
      // Refused.
      {Nested(17, "1"), "<refused>"},
      {Nested(18, ""), "<refused>"},
      {R"({"a":1,"a":2})", "<refused>"},
      {R"({"a":1,"\u0061":2})", "<refused>"},
      {"1e400", "<refused>"},
      {R"("\ud800")", "<refused>"},
      {R"("\udc00")", "<refused>"},
      {"", "<refused>"},
      {"1 2", "<refused>"},
      {"\"\xff\"", "<refused>"},
      {"[1,]", "<refused>"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in.substr(0, 40));
    EXPECT_EQ(Canonical(c.in), c.out);
  }
}

TEST(StructuredJSON, NumberKinds) {
  auto kind = [](std::string_view json) {
    auto v = ParseStructuredJSON(json);
    return v.ok() ? v->value_case() : v1::StructuredValue::VALUE_NOT_SET;
  };
  EXPECT_EQ(kind("0"), v1::StructuredValue::kUnsignedInteger);
  EXPECT_EQ(kind("9223372036854775807"), v1::StructuredValue::kUnsignedInteger);
  EXPECT_EQ(kind("-9223372036854775808"), v1::StructuredValue::kSignedInteger);
  EXPECT_EQ(kind("-9223372036854775809"), v1::StructuredValue::kDoubleValue);
  EXPECT_EQ(kind("-0"), v1::StructuredValue::kDoubleValue);
  EXPECT_EQ(kind("1E0"), v1::StructuredValue::kDoubleValue);
  // Signed and unsigned 5 are different messages with one canonical text.
  v1::StructuredValue s, u;
  s.set_signed_integer(5);
  u.set_unsigned_integer(5);
  EXPECT_NE(s.SerializeAsString(), u.SerializeAsString());
  EXPECT_EQ(*StructuredJSON(&s), *StructuredJSON(&u));
}

TEST(StructuredJSON, NodeBudget) {
  std::string ok = "[", too_many = "[";
  for (int i = 0; i < 4096; ++i) {
    if (i > 0) too_many += ",";
    too_many += "1";
    if (i < 4095) {
      if (i > 0) ok += ",";
      ok += "1";
    }
  }
  ok += "]";
  too_many += "]";
  EXPECT_NE(Canonical(ok), "<refused>");   // 4,096 nodes
  EXPECT_EQ(Canonical(too_many), "<refused>");
}

TEST(StructuredJSON, RefusesBrokenTrees) {
  const struct {
    const char* name;
    std::function<void(v1::StructuredValue*)> build;
  } kCases[] = {
      {"no member", [](v1::StructuredValue*) {}},
      {"null false", [](v1::StructuredValue* v) { v->set_null_value(false); }},
      {"NaN", [](v1::StructuredValue* v) { v->set_double_value(std::nan("")); }},
      {"infinity", [](v1::StructuredValue* v) { v->set_double_value(INFINITY); }},
      {"entry without value",
       [](v1::StructuredValue* v) { v->mutable_object()->add_entries()->set_key("a"); }},
      {"duplicate keys",
       [](v1::StructuredValue* v) {
         for (int i = 0; i < 2; ++i) {
           auto* e = v->mutable_object()->add_entries();
           e->set_key("k");
           e->mutable_value()->set_boolean(true);
         }
       }},
      {"invalid UTF-8 text", [](v1::StructuredValue* v) { v->set_text("\xff"); }},
      {"empty array element",
       [](v1::StructuredValue* v) { v->mutable_array()->add_values(); }},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    v1::StructuredValue v;
    c.build(&v);
    auto r = StructuredJSON(&v);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().Is(ErrInvalid));
  }
  EXPECT_TRUE(StructuredJSON(nullptr).Is(ErrInvalid));
  // Keys are sorted as bytes; a prefix sorts first.
  v1::StructuredValue obj;
  for (const char* k : {"b", "a", "", "ab"}) {
    auto* e = obj.mutable_object()->add_entries();
    e->set_key(k);
    e->mutable_value()->set_null_value(true);
  }
  EXPECT_EQ(*StructuredJSON(&obj), R"({"":null,"a":null,"ab":null,"b":null})");
  // Doubles may be switched off.
  v1::StructuredValue d;
  d.set_double_value(1.5);
  int64_t counter = 0;
  EXPECT_TRUE(structuredWithLimits(&d, 0, &counter, false, 16, 4096).Is(ErrInvalid));
}

TEST(StructuredJSON, Surrogates) {
  EXPECT_TRUE(validJSONSurrogates(R"(["\ud83d\ude00", "\\ud800"])"));
  EXPECT_FALSE(validJSONSurrogates(R"("\ud800")"));
  EXPECT_FALSE(validJSONSurrogates(R"("\udc00")"));
  EXPECT_FALSE(validJSONSurrogates(R"("\ud800\u0041")"));
  EXPECT_FALSE(validJSONSurrogates(R"("\u12")"));
  EXPECT_FALSE(validJSONSurrogates(R"("open)"));
  EXPECT_EQ(hexQuad("xD83Dy", 1), std::optional<uint16_t>(0xD83D));
  EXPECT_FALSE(hexQuad("12g4", 0).has_value());
  EXPECT_FALSE(hexQuad("123", 0).has_value());
}

TEST(FullStructuredJSON, DeeperLimits) {
  EXPECT_TRUE(ParseFullCodexStructuredJSON(Nested(127, "1")).ok());
  EXPECT_FALSE(ParseFullCodexStructuredJSON(Nested(128, "1")).ok());
  EXPECT_FALSE(ParseFullCodexStructuredJSON("1 2").ok());
  EXPECT_FALSE(ParseFullCodexStructuredJSON("").ok());
  v1::StructuredValue nan;
  nan.set_double_value(std::nan(""));
  EXPECT_TRUE(FullCodexStructuredJSON(&nan).Is(ErrInvalid));
}

TEST(ProviderJSON, Canonical) {
  const struct {
    std::string in;
    std::string out;
  } kCases[] = {
      {R"( {"b":1, "a":[12,-7,1.50,1e2,-0]} )", R"({"a":[12,-7,1.5,100.0,-0.0],"b":1})"},
      {R"({"k":1,"k":2})", R"({"k":2})"},
      {"18446744073709551615", "18446744073709551615"},
      {"18446744073709551616", "1.8446744073709552e+19"},
      {"0.00001", "0.00001"},
      {"1e-7", "1e-7"},
      {"1e-400", "0.0"},
      {Nested(127, ""), Nested(127, "")},
      {Nested(128, ""), "<refused>"},
      {"", "<refused>"},
      {"   ", "<refused>"},
      {"1 1", "<refused>"},
      {"1e400", "<refused>"},
      {R"("\udc00")", "<refused>"},
      {R"("\ud800x")", "<refused>"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in.substr(0, 40));
    auto out = CanonicalNativeProviderJSON(c.in);
    EXPECT_EQ(out.ok() ? *out : "<refused>", c.out);
    EXPECT_EQ(internal::validateNativeProviderJSON(c.in).ok(), c.out != "<refused>");
  }
}

TEST(ProviderJSON, Writer) {
  ProviderMap m;
  m["z"] = ProviderValue::I64(-3);
  m["a"] = ProviderValue::U32(7);
  m["f"] = ProviderValue::Float(0.25);
  m["n"] = ProviderValue::Number("1.50");
  EXPECT_EQ(*EncodeNativeProviderValue(ProviderValue::Map(m)), R"({"a":7,"f":0.25,"n":1.5,"z":-3})");
  auto nan = EncodeNativeProviderValue(ProviderValue::Float(std::nan("")));
  ASSERT_FALSE(nan.ok());
  EXPECT_TRUE(nan.error().Is(ErrNonFiniteFloat));
  EXPECT_TRUE(EncodeNativeProviderValue(ProviderValue::Number("01")).Is(ErrInvalid));
  EXPECT_TRUE(EncodeNativeProviderValue(ProviderValue::Text("\xff")).Is(ErrInvalidUTF8));
}

TEST(SourceJSON, OnlyCanonicalBytesPass) {
  const struct {
    std::string raw;
    bool sorted;
    bool ok;
  } kCases[] = {
      {R"({"a":1,"b":[true,null]})", true, true},
      {R"({"b":[true,null],"a":1})", true, false},
      {R"({"b":[true,null],"a":1})", false, true},
      {R"({ "a":1,"b":[true,null]})", true, false},
      {R"({"a":1.50})", true, false},
      {R"({"a":1.5})", true, true},
      {R"({"a":"\/"})", true, false},
      {R"({"a":"/"})", true, true},
      {"{\"a\":\"\\u00e9\"}", true, false},
      {"{\"a\":\"\\u001F\"}", true, false},
      {"{\"a\":\"\\u001f\"}", true, true},
      {R"({"a":1})" "\n", true, false},
      {R"({"a":1,"a":2})", true, false},
      {R"({"a":1,"a":2})", false, true},
      {R"({"":1,"a":2})", true, true},
      {"1e2", true, false},
      {"-0", true, false},
      {"-0.0", true, true},
      {"100.0", true, true},
      {"[1,2]", true, true},
      {"[1, 2]", true, false},
      {Nested(127, ""), true, true},
      {Nested(128, ""), true, false},
      {"", true, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.raw.substr(0, 40));
    EXPECT_EQ(internal::validateSourceRequestJSON(c.raw, c.sorted).ok(), c.ok);
  }
}

}  // namespace
}  // namespace quorvel::domain
