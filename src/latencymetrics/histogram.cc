#include "latencymetrics/histogram.h"

#include "base/json_writer.h"

namespace quorvel::latencymetrics {

void Histogram::Record(std::chrono::nanoseconds duration) {
  int64_t ns = duration.count();
  uint64_t micros = ns <= 0 ? 0 : static_cast<uint64_t>(ns) / 1000;
  ++count_;
  if (total_ > UINT64_MAX - micros) {
    total_ = UINT64_MAX;
  } else {
    total_ += micros;
  }
  if (micros > maximum_) maximum_ = micros;
  for (int i = 0; i < kBuckets; ++i) {
    if (micros <= kUpper[i]) {
      ++buckets_[i];
      break;
    }
  }
}

uint64_t Histogram::Percentile(uint64_t p) const {
  if (count_ == 0) return 0;
  uint64_t rank = (count_ / 100) * p + ((count_ % 100) * p + 99) / 100;
  uint64_t sum = 0;
  for (int i = 0; i < kBuckets; ++i) {
    sum += buckets_[i];
    if (sum >= rank) return i == kBuckets - 1 ? maximum_ : kUpper[i];
  }
  return maximum_;
}

Snapshot Histogram::snapshot() const {
  Snapshot s;
  s.Count = count_;
  s.TotalMicros = total_;
  s.MaximumMicros = maximum_;
  s.P50Micros = Percentile(50);
  s.P95Micros = Percentile(95);
  s.P99Micros = Percentile(99);
  return s;
}

std::string Snapshot::JSON() const {
  base::json::Writer w;
  w.BeginObject()
      .Key("count").Uint(Count)
      .Key("total_micros").Uint(TotalMicros)
      .Key("maximum_micros").Uint(MaximumMicros)
      .Key("p50_micros").Uint(P50Micros)
      .Key("p95_micros").Uint(P95Micros)
      .Key("p99_micros").Uint(P99Micros)
      .EndObject();
  return w.Take();
}

}  // namespace quorvel::latencymetrics
