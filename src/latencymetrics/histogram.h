// A fixed-bucket latency recorder: constant work per record, no allocation, no lock. Its
// owner serialises `Record` and `Snapshot` under the owner's own lock.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <string>

namespace quorvel::latencymetrics {

// The published form. JSON keys: "count", "total_micros", "maximum_micros", "p50_micros",
// "p95_micros", "p99_micros".
struct Snapshot {
  uint64_t Count = 0;
  uint64_t TotalMicros = 0;
  uint64_t MaximumMicros = 0;
  uint64_t P50Micros = 0;
  uint64_t P95Micros = 0;
  uint64_t P99Micros = 0;

  // The snapshot as a JSON object with the keys above.
  std::string JSON() const;
  bool operator==(const Snapshot&) const = default;
};

class Histogram {
 public:
  static constexpr int kBuckets = 20;
  // Inclusive upper bounds in microseconds; the last bucket is open.
  static constexpr std::array<uint64_t, kBuckets> kUpper = {
      10,      25,      50,      100,       250,       500,       1'000,
      2'500,   5'000,   10'000,  25'000,    50'000,    100'000,   250'000,
      500'000, 1'000'000, 2'500'000, 5'000'000, 10'000'000, UINT64_MAX};

  // Adds a duration; zero or negative counts as 0 µs.
  void Record(std::chrono::nanoseconds duration);
  Snapshot snapshot() const;

 private:
  uint64_t Percentile(uint64_t p) const;

  uint64_t count_ = 0;
  uint64_t total_ = 0;
  uint64_t maximum_ = 0;
  std::array<uint64_t, kBuckets> buckets_{};
};

}  // namespace quorvel::latencymetrics
