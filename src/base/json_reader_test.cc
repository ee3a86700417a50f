#include "base/json_reader.h"

#include <gtest/gtest.h>

#include "base/json_writer.h"

namespace quorvel::base::json {
namespace {

TEST(JSONReader, TokensKeepLiteralNumbers) {
  Reader r(R"( {"a\n":[1.50,-0,"x"],"b":{}} )");
  std::vector<std::string> got;
  for (Token t = r.Next(); t != Token::kEnd && t != Token::kError; t = r.Next()) {
    switch (t) {
      case Token::kKey: got.push_back("K:" + Unescape(r.text())); break;
      case Token::kString: got.push_back("S:" + std::string(r.text())); break;
      case Token::kNumber: got.push_back("N:" + std::string(r.text())); break;
      case Token::kBeginObject: got.push_back("{"); break;
      case Token::kEndObject: got.push_back("}"); break;
      case Token::kBeginArray: got.push_back("["); break;
      case Token::kEndArray: got.push_back("]"); break;
      default: got.push_back("?"); break;
    }
  }
  EXPECT_EQ(got, (std::vector<std::string>{"{", "K:a\n", "[", "N:1.50", "N:-0", "S:x", "]",
                                           "K:b", "{", "}", "}"}));
}

TEST(JSONReader, SkipValueGivesRawText) {
  Reader r(R"({"a":{"b":[1,{"c":2}]},"d":"e"})");
  ASSERT_EQ(r.Next(), Token::kBeginObject);
  ASSERT_EQ(r.Next(), Token::kKey);
  std::string_view raw;
  ASSERT_TRUE(r.SkipValue(r.Next(), &raw));
  EXPECT_EQ(raw, R"({"b":[1,{"c":2}]})");
  ASSERT_EQ(r.Next(), Token::kKey);
  ASSERT_TRUE(r.SkipValue(r.Next(), &raw));
  EXPECT_EQ(raw, R"("e")");
  EXPECT_EQ(r.Next(), Token::kEndObject);
  EXPECT_EQ(r.Next(), Token::kEnd);
}

TEST(JSONReader, RefusesMalformedInput) {
  const char* kCases[] = {"", "{", "}", "[1 2]", "{\"a\" 1}", "{\"a\":}", "{1:2}", "tru",
                          "nul", "\"abc", "[1,]", "{,}", "1 2", "\"\\u12\"", "--1"};
  for (const char* c : kCases) {
    SCOPED_TRACE(c);
    Reader r(c);
    Token t;
    do {
      t = r.Next();
    } while (t != Token::kEnd && t != Token::kError);
    EXPECT_EQ(t, Token::kError);
  }
}

TEST(UTF8, EncodesEachSizeClassAtItsBounds) {
  const struct {
    char32_t r;
    std::string want;
    bool valid;
  } kCases[] = {
      {0x7F, "\x7F", true},
      {0x80, "\xC2\x80", true},
      {0x7FF, "\xDF\xBF", true},
      {0x800, "\xE0\xA0\x80", true},
      {0xFFFF, "\xEF\xBF\xBF", true},
      {0x10000, "\xF0\x90\x80\x80", true},
      {0x10FFFF, "\xF4\x8F\xBF\xBF", true},
      // A surrogate is written as it is; the validator refuses the result.
      {0xD800, "\xED\xA0\x80", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(static_cast<uint32_t>(c.r));
    std::string out = "a";
    AppendUTF8(&out, c.r);
    EXPECT_EQ(out, "a" + c.want);
    EXPECT_EQ(ValidUTF8(out), c.valid);
  }
  // An escaped surrogate pair becomes the one character it stands for.
  EXPECT_EQ(Unescape(R"(\ud83d\ude00)"), "\xF0\x9F\x98\x80");
}

TEST(JSONWriter, WritesCompactJSON) {
  Writer w;
  w.BeginObject()
      .Key("s").String("a\"b\\c\x01\xe2\x80\xa8</>")
      .Key("n").Int(-3)
      .Key("u").Uint(18446744073709551615ULL)
      .Key("d").Double(0.1)
      .Key("l").BeginArray().Bool(true).Null().Raw("{}").EndArray()
      .EndObject();
  EXPECT_EQ(w.str(), "{\"s\":\"a\\\"b\\\\c\\u0001\xe2\x80\xa8</>\",\"n\":-3,"
                     "\"u\":18446744073709551615,\"d\":0.1,\"l\":[true,null,{}]}");
}

TEST(JSONWriter, HTMLSafeFormEscapesOnlyTheFiveCharacters) {
  std::string out;
  AppendHTMLSafe(&out, Quote("<a href=\"x\">&</a>\xE2\x80\xA8\xE2\x80\xA9\xE2\x80\xA6/"));
  EXPECT_EQ(out, "\"\\u003ca href=\\\"x\\\"\\u003e\\u0026\\u003c/a\\u003e\\u2028\\u2029\xE2\x80\xA6/\"");
}

}  // namespace
}  // namespace quorvel::base::json
