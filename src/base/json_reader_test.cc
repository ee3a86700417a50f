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
