// The built-in time zone database and its TZif reader.
#include <algorithm>
#include <map>
#include <memory>
#include <mutex>

#include "base/time.h"
#include "control/delivery/internal/zones.h"

extern "C" {
extern const char quorvel_delivery_zones_start[];
extern const char quorvel_delivery_zones_end[];
}

namespace quorvel::delivery::internal {

namespace {

base::Error bad(std::string what) { return base::Error::Message("invalid time zone data: " + what); }

uint32_t be32(std::string_view b, size_t at) {
  return (uint32_t{static_cast<uint8_t>(b[at])} << 24) |
         (uint32_t{static_cast<uint8_t>(b[at + 1])} << 16) |
         (uint32_t{static_cast<uint8_t>(b[at + 2])} << 8) | uint32_t{static_cast<uint8_t>(b[at + 3])};
}
int64_t be64(std::string_view b, size_t at) {
  return static_cast<int64_t>((uint64_t{be32(b, at)} << 32) | be32(b, at + 4));
}

struct Header {
  char version;
  uint32_t isutcnt, isstdcnt, leapcnt, timecnt, typecnt, charcnt;
  size_t DataSize(size_t time_size) const {
    return timecnt * time_size + timecnt + typecnt * 6 + charcnt + leapcnt * (time_size + 4) +
           isstdcnt + isutcnt;
  }
};

base::Result<Header> readHeader(std::string_view b, size_t at) {
  if (b.size() < at + 44 || b.substr(at, 4) != "TZif") return bad("header");
  Header h{b[at + 4],         be32(b, at + 20), be32(b, at + 24), be32(b, at + 28),
           be32(b, at + 32), be32(b, at + 36), be32(b, at + 40)};
  // Bounds that keep every size computation far from overflow.
  if (h.timecnt > 100000 || h.typecnt == 0 || h.typecnt > 256 || h.charcnt > 100000 ||
      h.leapcnt > 100000 || h.isstdcnt > 256 || h.isutcnt > 256) {
    return bad("counts");
  }
  return h;
}

// ---- POSIX TZ strings ----

class RuleParser {
 public:
  explicit RuleParser(std::string_view text) : s_(text) {}

  base::Result<ZoneRule> Parse() {
    ZoneRule rule;
    if (!Name()) return bad("zone rule name");
    auto std_offset = Offset(24);
    if (!std_offset) return bad("zone rule offset");
    rule.std_offset = -*std_offset;
    if (Done()) return rule;
    if (!Name()) return bad("zone rule daylight name");
    int64_t dst = rule.std_offset + 3600;
    if (!Done() && Peek() != ',') {
      auto dst_offset = Offset(24);
      if (!dst_offset) return bad("zone rule daylight offset");
      dst = -*dst_offset;
    }
    rule.dst_offset = dst;
    if (Done()) {
      // The default rule of POSIX when a daylight name comes without dates.
      rule.start = {ZoneRule::Kind::kMonthWeekDay, 0, 2, 3, 7200};
      rule.end = {ZoneRule::Kind::kMonthWeekDay, 0, 1, 11, 7200};
      return rule;
    }
    if (!Eat(',') || !DateOf(&rule.start) || !Eat(',') || !DateOf(&rule.end) || !Done()) {
      return bad("zone rule dates");
    }
    return rule;
  }

 private:
  bool Done() const { return pos_ >= s_.size(); }
  char Peek() const { return s_[pos_]; }
  bool Eat(char c) {
    if (Done() || Peek() != c) return false;
    ++pos_;
    return true;
  }
  static bool alpha(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
  static bool digit(char c) { return c >= '0' && c <= '9'; }

  bool Name() {
    size_t start = pos_;
    if (Eat('<')) {
      while (!Done() && Peek() != '>') ++pos_;
      if (!Eat('>')) return false;
      return pos_ - start >= 5;
    }
    while (!Done() && alpha(Peek())) ++pos_;
    return pos_ - start >= 3;
  }

  std::optional<int64_t> Number(int64_t max) {
    size_t start = pos_;
    int64_t v = 0;
    while (!Done() && digit(Peek()) && pos_ - start < 4) v = v * 10 + (s_[pos_++] - '0');
    if (pos_ == start || v > max) return std::nullopt;
    return v;
  }

  // [+-]hh[:mm[:ss]] in seconds; `max_hours` bounds the hours.
  std::optional<int64_t> Offset(int64_t max_hours) {
    int64_t sign = 1;
    if (Eat('-')) {
      sign = -1;
    } else {
      Eat('+');
    }
    auto h = Number(max_hours);
    if (!h) return std::nullopt;
    int64_t v = *h * 3600;
    if (Eat(':')) {
      auto m = Number(59);
      if (!m) return std::nullopt;
      v += *m * 60;
      if (Eat(':')) {
        auto sec = Number(59);
        if (!sec) return std::nullopt;
        v += *sec;
      }
    }
    return sign * v;
  }

  bool DateOf(ZoneRule::Date* d) {
    if (Eat('M')) {
      auto m = Number(12);
      if (!m || *m < 1 || !Eat('.')) return false;
      auto w = Number(5);
      if (!w || *w < 1 || !Eat('.')) return false;
      auto day = Number(6);
      if (!day) return false;
      *d = {ZoneRule::Kind::kMonthWeekDay, static_cast<int>(*day), static_cast<int>(*w),
            static_cast<int>(*m), 7200};
    } else if (Eat('J')) {
      auto n = Number(365);
      if (!n || *n < 1) return false;
      *d = {ZoneRule::Kind::kJulian, static_cast<int>(*n), 0, 0, 7200};
    } else {
      auto n = Number(365);
      if (!n) return false;
      *d = {ZoneRule::Kind::kZeroBased, static_cast<int>(*n), 0, 0, 7200};
    }
    if (Eat('/')) {
      auto t = Offset(167);
      if (!t) return false;
      d->seconds = *t;
    }
    return true;
  }

  std::string_view s_;
  size_t pos_ = 0;
};

bool leapYear(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// Days since 1970-01-01 of the rule date in `year`.
int64_t ruleDay(const ZoneRule::Date& d, int64_t year) {
  switch (d.kind) {
    case ZoneRule::Kind::kJulian: {
      int64_t yday = d.day - 1;  // February 29 is never counted
      if (leapYear(year) && d.day >= 60) ++yday;
      return base::DaysFromCivil(year, 1, 1) + yday;
    }
    case ZoneRule::Kind::kZeroBased:
      return base::DaysFromCivil(year, 1, 1) + d.day;
    case ZoneRule::Kind::kMonthWeekDay: {
      int64_t first = base::DaysFromCivil(year, d.month, 1);
      int64_t weekday = ((first + 4) % 7 + 7) % 7;  // 1970-01-01 was a Thursday (4)
      int64_t day = 1 + ((d.day - weekday) % 7 + 7) % 7 + (d.week - 1) * 7;
      while (day > base::DaysInMonth(year, d.month)) day -= 7;
      return first + day - 1;
    }
  }
  return 0;
}

}  // namespace

base::Result<ZoneRule> ParseZoneRule(std::string_view text) { return RuleParser(text).Parse(); }

int64_t RuleOffsetAt(const ZoneRule& rule, int64_t t) {
  if (!rule.dst_offset) return rule.std_offset;
  const int64_t year = base::ToCivil(base::Time::FromUnix(t + rule.std_offset)).year;
  const int64_t start = ruleDay(rule.start, year) * 86400 + rule.start.seconds - rule.std_offset;
  const int64_t end = ruleDay(rule.end, year) * 86400 + rule.end.seconds - *rule.dst_offset;
  bool dst = start < end ? (start <= t && t < end) : !(end <= t && t < start);
  return dst ? *rule.dst_offset : rule.std_offset;
}

base::Result<Zone> Zone::Parse(std::string_view b) {
  QUORVEL_ASSIGN_OR_RETURN(Header v1, readHeader(b, 0));
  if (v1.version < '2') return bad("version 1 data only");
  size_t at = 44 + v1.DataSize(4);
  QUORVEL_ASSIGN_OR_RETURN(Header h, readHeader(b, at));
  at += 44;
  if (b.size() < at + h.DataSize(8)) return bad("truncated");
  Zone z;
  for (uint32_t i = 0; i < h.timecnt; ++i) z.times_.push_back(be64(b, at + 8 * i));
  at += 8 * size_t{h.timecnt};
  for (uint32_t i = 0; i < h.timecnt; ++i) {
    uint8_t type = static_cast<uint8_t>(b[at + i]);
    if (type >= h.typecnt) return bad("transition type");
    z.types_.push_back(type);
  }
  at += h.timecnt;
  for (uint32_t i = 0; i < h.typecnt; ++i) {
    z.offsets_.push_back(static_cast<int32_t>(be32(b, at + 6 * i)));
  }
  at += h.DataSize(8) - 8 * size_t{h.timecnt} - h.timecnt;
  for (size_t i = 1; i < z.times_.size(); ++i) {
    if (z.times_[i] <= z.times_[i - 1]) return bad("transition order");
  }
  // The footer: a TZ string between two line feeds, empty when the zone has no rule.
  if (at < b.size()) {
    if (b[at] != '\n') return bad("footer");
    size_t close = b.find('\n', at + 1);
    if (close == std::string_view::npos) return bad("footer");
    std::string_view text = b.substr(at + 1, close - at - 1);
    if (!text.empty()) {
      QUORVEL_ASSIGN_OR_RETURN(ZoneRule rule, ParseZoneRule(text));
      z.footer_ = rule;
    }
  }
  return z;
}

int64_t Zone::OffsetAt(int64_t t) const {
  if (times_.empty() || t >= times_.back()) {
    if (footer_) return RuleOffsetAt(*footer_, t);
    if (times_.empty()) return offsets_[0];
    return offsets_[types_.back()];
  }
  if (t < times_.front()) return offsets_[0];
  size_t i = static_cast<size_t>(std::upper_bound(times_.begin(), times_.end(), t) - times_.begin());
  return offsets_[types_[i - 1]];
}

const Zone* FindZone(std::string_view name) {
  static const auto* zones = [] {
    auto* map = new std::map<std::string, std::unique_ptr<Zone>, std::less<>>();
    std::string_view blob(quorvel_delivery_zones_start,
                          static_cast<size_t>(quorvel_delivery_zones_end - quorvel_delivery_zones_start));
    size_t at = 0;
    while (at + 2 <= blob.size()) {
      size_t name_size = (size_t{static_cast<uint8_t>(blob[at])} << 8) | static_cast<uint8_t>(blob[at + 1]);
      if (at + 2 + name_size + 4 > blob.size()) break;
      std::string zone_name(blob.substr(at + 2, name_size));
      size_t data_size = be32(blob, at + 2 + name_size);
      size_t data_at = at + 6 + name_size;
      if (data_at + data_size > blob.size()) break;
      // A zone whose data does not read stays unknown, and quiet hours in it refuse.
      auto zone = Zone::Parse(blob.substr(data_at, data_size));
      if (zone.ok()) map->emplace(std::move(zone_name), std::make_unique<Zone>(std::move(*zone)));
      at = data_at + data_size;
    }
    return map;
  }();
  auto it = zones->find(name);
  return it == zones->end() ? nullptr : it->second.get();
}

LocalTime LocalAt(const Zone& zone, int64_t t) {
  const int64_t local = t + zone.OffsetAt(t);
  const int64_t days = local >= 0 ? local / 86400 : (local - 86399) / 86400;
  const int64_t secs = local - days * 86400;
  // 1970-01-01 was a Thursday: index 3 when Monday is 0.
  return LocalTime{static_cast<int>(((days + 3) % 7 + 7) % 7), static_cast<int>(secs / 60)};
}

}  // namespace quorvel::delivery::internal
