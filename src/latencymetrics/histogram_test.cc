#include "latencymetrics/histogram.h"

#include <gtest/gtest.h>

namespace quorvel::latencymetrics {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

TEST(Histogram, EmptyIsAllZeros) { EXPECT_EQ(Histogram().snapshot(), Snapshot{}); }

TEST(Histogram, SingleDurationReportsItsBucketBound) {
  Histogram h;
  h.Record(milliseconds(3));
  EXPECT_EQ(h.snapshot(), (Snapshot{1, 3000, 3000, 5000, 5000, 5000}));
}

TEST(Histogram, SubMicrosecondAndNegativeCountAsZero) {
  Histogram h;
  h.Record(nanoseconds(999));
  h.Record(nanoseconds(-5));
  Snapshot s = h.snapshot();
  EXPECT_EQ(s.Count, 2u);
  EXPECT_EQ(s.TotalMicros, 0u);
  EXPECT_EQ(s.MaximumMicros, 0u);
  EXPECT_EQ(s.P99Micros, 10u);  // first bucket
}

TEST(Histogram, OpenBucketReportsTheMaximum) {
  Histogram h;
  h.Record(seconds(20));
  Snapshot s = h.snapshot();
  EXPECT_EQ(s.P50Micros, 20'000'000u);
  EXPECT_EQ(s.P99Micros, 20'000'000u);
}

TEST(Histogram, PercentilesFollowTheRank) {
  Histogram h;
  for (int i = 0; i < 96; ++i) h.Record(milliseconds(1));
  for (int i = 0; i < 4; ++i) h.Record(seconds(1));
  Snapshot s = h.snapshot();
  EXPECT_EQ(s.P50Micros, 1000u);
  EXPECT_EQ(s.P95Micros, 1000u);
  EXPECT_EQ(s.P99Micros, 1'000'000u);
  EXPECT_EQ(s.JSON(),
            R"({"count":100,"total_micros":4096000,"maximum_micros":1000000,)"
            R"("p50_micros":1000,"p95_micros":1000,"p99_micros":1000000})");
}

TEST(Histogram, TotalSaturates) {
  Histogram h;
  h.Record(nanoseconds(INT64_MAX));
  h.Record(nanoseconds(INT64_MAX));
  h.Record(nanoseconds(INT64_MAX));
  EXPECT_EQ(h.snapshot().TotalMicros, 3 * (uint64_t{INT64_MAX} / 1000));
  // Push past the top with many maximal records.
  Histogram g;
  for (int i = 0; i < 2'000'000; ++i) g.Record(nanoseconds(INT64_MAX));
  EXPECT_EQ(g.snapshot().TotalMicros, UINT64_MAX);
  g.Record(nanoseconds(1000));
  EXPECT_EQ(g.snapshot().TotalMicros, UINT64_MAX);
  EXPECT_EQ(g.snapshot().Count, 2'000'001u);
}

}  // namespace
}  // namespace quorvel::latencymetrics
