// A point in UTC time with nanosecond precision over the whole range of four-digit years
// (a plain 64-bit count of nanoseconds stops at 2262), with civil date conversion.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <string>

#include "base/clock.h"

namespace quorvel::base {

struct Time {
  int64_t seconds = 0;  // since 1970-01-01T00:00:00Z
  int32_t nanos = 0;    // 0 to 999,999,999

  static Time FromWall(WallTime t);
  static Time FromUnix(int64_t seconds, int32_t nanos = 0) { return Time{seconds, nanos}; }
  // The wall time (saturating outside the range of the system clock).
  WallTime ToWall() const;
  Time Add(std::chrono::nanoseconds d) const;
  auto operator<=>(const Time&) const = default;
};

struct CivilTime {
  int64_t year;
  int month;  // 1-12
  int day;    // 1-31
  int hour, minute, second;
  int32_t nanos;
};

// UTC calendar fields of `t`.
CivilTime ToCivil(Time t);
// `t` in RFC 3339 form in UTC: "2006-01-02T15:04:05", the fraction of a second with its
// trailing zeros dropped (none when whole), and "Z".
std::string FormatRFC3339(Time t);
// Seconds since the epoch of a UTC civil date and time (fields not range-checked).
int64_t SecondsFromCivil(int64_t year, int month, int day, int hour, int minute, int second);
// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t DaysFromCivil(int64_t year, int month, int day);
int DaysInMonth(int64_t year, int month);

}  // namespace quorvel::base
