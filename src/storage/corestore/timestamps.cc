#include "storage/corestore/timestamps.h"

#include <cstdio>

#include "storage/corestore/errors.h"
#include "storage/corestore/stored_json.h"

namespace quorvel::corestore {
namespace {

std::string Format(base::Time t, const char* suffix) {
  base::CivilTime c = base::ToCivil(t);
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04lld-%02d-%02dT%02d:%02d:%02d",
                        static_cast<long long>(c.year), c.month, c.day, c.hour, c.minute,
                        c.second);
  std::string out(buf, static_cast<size_t>(n));
  int32_t ns = c.nanos;
  if (ns != 0) {
    if (ns % 1'000'000 == 0) {
      n = std::snprintf(buf, sizeof buf, ".%03d", ns / 1'000'000);
    } else if (ns % 1'000 == 0) {
      n = std::snprintf(buf, sizeof buf, ".%06d", ns / 1'000);
    } else {
      n = std::snprintf(buf, sizeof buf, ".%09d", ns);
    }
    out.append(buf, static_cast<size_t>(n));
  }
  out.append(suffix);
  return out;
}

bool Digits(std::string_view s, size_t pos, size_t count, int* out) {
  if (pos + count > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + count; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  *out = v;
  return true;
}

}  // namespace

std::string stamp(base::Time t) { return Format(t, "+00:00"); }
std::string stamp(base::WallTime t) { return stamp(base::Time::FromWall(t)); }
std::string notificationDate(base::Time t) { return Format(t, "Z"); }
std::string notificationDate(base::WallTime t) { return notificationDate(base::Time::FromWall(t)); }

std::string conversationTime(base::Time t) {
  std::string s = stamp(t);
  s.resize(s.size() - 6);
  s.push_back('Z');
  return s;
}

bool validStoreTime(base::Time t) {
  int64_t year = base::ToCivil(t).year;
  return year >= 0 && year < 10000;
}

std::optional<base::Time> parseStoredTime(std::string_view s) {
  int year, month, day, hour, minute, second;
  if (!Digits(s, 0, 4, &year) || s.size() < 19 || s[4] != '-' || !Digits(s, 5, 2, &month) ||
      s[7] != '-' || !Digits(s, 8, 2, &day) || s[10] != 'T' || !Digits(s, 11, 2, &hour) ||
      s[13] != ':' || !Digits(s, 14, 2, &minute) || s[16] != ':' ||
      !Digits(s, 17, 2, &second)) {
    return std::nullopt;
  }
  if (month < 1 || month > 12 || day < 1 || day > base::DaysInMonth(year, month) ||
      hour > 23 || minute > 59 || second > 59) {
    return std::nullopt;
  }
  size_t i = 19;
  int32_t nanos = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    size_t start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    size_t count = i - start;
    if (count == 0 || count > 9) return std::nullopt;
    for (size_t k = 0; k < 9; ++k) {
      nanos = nanos * 10 + (k < count ? s[start + k] - '0' : 0);
    }
  }
  if (i >= s.size()) return std::nullopt;
  int offset_seconds = 0;
  if (s[i] == 'Z') {
    ++i;
  } else if (s[i] == '+' || s[i] == '-') {
    int oh, om;
    if (!Digits(s, i + 1, 2, &oh) || i + 3 >= s.size() || s[i + 3] != ':' ||
        !Digits(s, i + 4, 2, &om) || oh > 23 || om > 59) {
      return std::nullopt;
    }
    offset_seconds = (oh * 3600 + om * 60) * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  base::Time t{base::SecondsFromCivil(year, month, day, hour, minute, second) - offset_seconds,
               nanos};
  if (!validStoreTime(t)) return std::nullopt;
  return t;
}

base::Result<std::optional<base::Time>> notificationStoredTime(const sqlcipher::Value& cell) {
  if (sqlcipher::IsNull(cell)) return std::optional<base::Time>();
  const auto* text = std::get_if<std::string>(&cell);
  if (text == nullptr) return ErrNotification;
  auto t = parseStoredTime(*text);
  if (!t) return ErrNotification;
  return std::optional<base::Time>(*t);
}

base::Result<std::optional<base::Time>> notificationOptionalTime(
    std::optional<std::string_view> raw) {
  if (!raw || *raw == "null") return std::optional<base::Time>();
  auto text = decodeText(*raw);
  if (!text.ok()) return ErrNotification;
  auto t = parseStoredTime(*text);
  if (!t) return ErrNotification;
  return std::optional<base::Time>(*t);
}

}  // namespace quorvel::corestore
