#include "hotwordregex/internal/char_set.h"

#include <gtest/gtest.h>

#include "hotwordregex/internal/test_util.h"

namespace quorvel::hotwordregex {
namespace {

TEST(CharSet, NormalizeSortsMergesAndDropsReversedRanges) {
  const charSet input = {{5, 9}, {1, 3}, {4, 4}, {8, 2}};
  EXPECT_EQ(normalizeSet(input), (charSet{{1, 9}}));
  EXPECT_EQ(input.size(), 4u) << "the input is left unchanged";
  EXPECT_EQ(normalizeSet({{10, 12}, {1, 2}, {4, 6}, {5, 5}}), (charSet{{1, 2}, {4, 6}, {10, 12}}));
  EXPECT_EQ(normalizeSet({}), charSet{});
}

TEST(CharSet, SetOperations) {
  const struct {
    const char* name;
    charSet got;
    charSet want;
  } kCases[] = {
      {"difference", difference({{0, 10}}, {{3, 4}, {6, 6}}), {{0, 2}, {5, 5}, {7, 10}}},
      {"difference covering all", difference({{3, 5}}, {{0, 10}}), {}},
      {"difference across ranges", difference({{0, 5}, {8, 12}}, {{4, 9}}), {{0, 3}, {10, 12}}},
      {"difference at the edges", difference({{0, 10}}, {{0, 0}, {10, 10}}), {{1, 9}}},
      {"difference of nothing", difference({{1, 2}}, {}), {{1, 2}}},
      {"intersect", intersect({{0, 5}, {8, 9}}, {{4, 8}}), {{4, 5}, {8, 8}}},
      {"intersect disjoint", intersect({{0, 1}}, {{3, 4}}), {}},
      {"intersect equal ends", intersect({{0, 5}, {7, 9}}, {{0, 5}, {9, 20}}), {{0, 5}, {9, 9}}},
      {"symmetric difference",
       SymmetricDifference({{'a', 'c'}}, {{'b', 'd'}}),
       {{'a', 'a'}, {'d', 'd'}}},
      {"complement of scalars", difference(scalarSet(), {{0, 0x10FFFF}}), {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.want);
  }
}

TEST(CharSet, Contains) {
  const charSet set = {{'a', 'c'}, {'x', 'x'}, {0x10000, 0x10FFFF}};
  for (int32_t c : {0x61, 0x62, 0x63, 0x78, 0x10000, 0x10FFFF}) EXPECT_TRUE(contains(set, c)) << c;
  for (int32_t c : {0, 0x64, 0x77, 0x79, 0xFFFF}) EXPECT_FALSE(contains(set, c)) << c;
  EXPECT_FALSE(contains({}, 'a'));
}

}  // namespace
}  // namespace quorvel::hotwordregex
