#include "graphemes/graphemes.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace quorvel::graphemes {
namespace {

TEST(ClusterEnds, SegmentsExtendedClusters) {
  const struct {
    const char* name;
    std::string text;
    std::vector<size_t> want;
  } kCases[] = {
      {"empty", "", {}},
      {"ascii", "ab", {1, 2}},
      {"carriage return and line feed are one", "a\r\nb", {1, 3, 4}},
      {"combining accent joins its base", "e\xCC\x81x", {3, 4}},
      {"skin tone modifier joins the emoji", "\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD", {8}},
      {"two emoji are two", "\xF0\x9F\x91\x8D\xF0\x9F\x91\x8D", {4, 8}},
      {"keycap sequence is one", "1\xEF\xB8\x8F\xE2\x83\xA3", {7}},
      {"family joined by zero width joiners is one",
       "\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7",
       {18}},
      {"regional indicator pairs are flags",
       "\xF0\x9F\x87\xAE\xF0\x9F\x87\xB1\xF0\x9F\x87\xAB",
       {8, 12}},
      {"hebrew letters with points", "\xD7\xA9\xD6\xB8\xD7\x9C", {4, 6}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto got = ClusterEnds(c.text);
    ASSERT_TRUE(got.ok()) << got.status().message();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(ClusterEnds, RefusesInvalidUTF8) {
  for (std::string bad : {std::string("\xFF"), std::string("a\xC3"), std::string("\xED\xA0\x80")}) {
    EXPECT_TRUE(ClusterEnds(bad).status().Is(ErrInvalidUTF8));
  }
}

TEST(ClusterEnds, ThreadsSegmentIndependently) {
  std::vector<std::thread> threads;
  std::vector<char> same(8, 0);
  for (size_t t = 0; t < same.size(); ++t) {
    threads.emplace_back([&same, t] {
      const std::string text = std::string(t + 1, 'a') + "\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD";
      bool all = true;
      for (int i = 0; i < 200; ++i) {
        auto got = ClusterEnds(text);
        all = all && got.ok() && got->size() == t + 2 && got->back() == text.size();
      }
      same[t] = all;
    });
  }
  for (auto& th : threads) th.join();
  for (char s : same) EXPECT_TRUE(s);
}

}  // namespace
}  // namespace quorvel::graphemes
