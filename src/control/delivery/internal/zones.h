// The time zones of quiet hours: the TZif data of every zone name the configuration admits,
// built into the program, and a reader of it. No host zone file is read at run time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace quorvel::delivery::internal {

// A daylight-saving rule of a POSIX TZ string (a TZif footer): when the zone moves to and
// from daylight time each year.
struct ZoneRule {
  enum class Kind { kJulian, kZeroBased, kMonthWeekDay };
  struct Date {
    Kind kind = Kind::kMonthWeekDay;
    int day = 0;    // Julian 1-365, zero-based 0-365, or the weekday 0 (Sunday) to 6
    int week = 0;   // 1 to 5 (5: the last)
    int month = 0;  // 1 to 12
    int64_t seconds = 7200;  // local time of day of the change, may lie outside one day
  };
  int64_t std_offset = 0;  // seconds east of UTC
  std::optional<int64_t> dst_offset;
  Date start;
  Date end;
};

// One zone read from TZif data (version 2 or later; version 1 data alone is refused).
class Zone {
 public:
  // `ErrData`-like plain errors name what is malformed.
  static base::Result<Zone> Parse(std::string_view tzif);
  // Seconds east of UTC at the instant `unix_seconds`: the first type before the first
  // transition, the transitions' types up to the last one, the footer rule after it.
  int64_t OffsetAt(int64_t unix_seconds) const;

 private:
  std::vector<int64_t> times_;
  std::vector<uint8_t> types_;  // type index of each transition
  std::vector<int64_t> offsets_;  // offset of each type
  std::optional<ZoneRule> footer_;
};

// Parses a POSIX TZ string such as "CET-1CEST,M3.5.0,M10.5.0/3" or "<+03>-3".
base::Result<ZoneRule> ParseZoneRule(std::string_view text);
int64_t RuleOffsetAt(const ZoneRule& rule, int64_t unix_seconds);

// The built-in zone `name`; none for a name the configuration does not admit. Thread-safe;
// zones are parsed once and live as long as the program.
const Zone* FindZone(std::string_view name);

// The civil position of an instant in a zone.
struct LocalTime {
  int weekday;  // Monday 0 to Sunday 6
  int minute;   // hour * 60 + minute
};
LocalTime LocalAt(const Zone& zone, int64_t unix_seconds);

}  // namespace quorvel::delivery::internal
