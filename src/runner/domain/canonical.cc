#include "runner/domain/canonical.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "base/json_reader.h"
#include "base/json_writer.h"
#include "base/sha256.h"
#include "base/uuid.h"

namespace quorvel::domain {

const base::Sentinel ErrInvalid("invalid or unsupported experimental domain value");
const base::Sentinel ErrInvalidUTF8("invalid UTF-8");
const base::Sentinel ErrNonFiniteFloat("domain JSON float must be finite");

namespace {

template <typename T>
void AppendDecimal(std::string* out, T v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out->append(buf, r.ptr);
}

base::Status AppendTree(std::string* out, const Value& value) {
  const auto& v = value.variant();
  switch (v.index()) {
    case 0:
      out->append("null");
      return base::Status::Ok();
    case 1:
      out->append(std::get<bool>(v) ? "true" : "false");
      return base::Status::Ok();
    case 2:
      return appendString(out, std::get<std::string>(v));
    case 3:
      return appendString(out, std::get<Value::TextView>(v).text);
    case 4:
      AppendDecimal(out, std::get<int64_t>(v));
      return base::Status::Ok();
    case 5:
      AppendDecimal(out, std::get<uint64_t>(v));
      return base::Status::Ok();
    case 6:
      AppendDecimal(out, std::get<uint32_t>(v));
      return base::Status::Ok();
    case 7:
      return appendFiniteFloat(out, std::get<double>(v));
    case 8: {
      out->push_back('[');
      bool first = true;
      for (const Value& e : std::get<Array>(v)) {
        if (!first) out->push_back(',');
        first = false;
        QUORVEL_RETURN_IF_ERROR(AppendTree(out, e));
      }
      out->push_back(']');
      return base::Status::Ok();
    }
    case 9: {
      out->push_back('{');
      bool first = true;
      for (const Member& m : std::get<Object>(v).members) {
        if (!first) out->push_back(',');
        first = false;
        QUORVEL_RETURN_IF_ERROR(appendString(out, m.key));
        out->push_back(':');
        QUORVEL_RETURN_IF_ERROR(AppendTree(out, m.value));
      }
      out->push_back('}');
      return base::Status::Ok();
    }
    case 10:
      out->append(std::get<Value::Raw>(v).bytes);
      return base::Status::Ok();
    case 11:
      out->append(std::get<Value::RawView>(v).bytes);
      return base::Status::Ok();
  }
  return base::Status::Ok();
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool Digits(std::string_view s, size_t pos, size_t n, int* out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = 0; i < n; ++i) {
    char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  *out = v;
  return true;
}

void Append2(std::string* out, int v) {
  out->push_back(static_cast<char>('0' + v / 10));
  out->push_back(static_cast<char>('0' + v % 10));
}

}  // namespace

base::Status appendString(std::string* buffer, std::string_view text) {
  if (!base::json::ValidUTF8(text)) return ErrInvalidUTF8;
  base::json::AppendQuoted(buffer, text);
  return base::Status::Ok();
}

base::Status appendFiniteFloat(std::string* buffer, double d) {
  if (!std::isfinite(d)) return ErrNonFiniteFloat;
  if (d == 0) {
    buffer->append(std::signbit(d) ? "-0.0" : "0.0");
    return base::Status::Ok();
  }
  if (d < 0) {
    buffer->push_back('-');
    d = -d;
  }
  char buf[40];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(r.ptr - buf));
  size_t e_at = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_at)) {
    if (c != '.') digits.push_back(c);
  }
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  int e = 0;
  std::from_chars(sci.data() + e_at + (sci[e_at + 1] == '+' ? 2 : 1), sci.data() + sci.size(), e);
  int n = static_cast<int>(digits.size());
  if (e < -5 || e > 15) {
    buffer->push_back(digits[0]);
    if (n > 1) {
      buffer->push_back('.');
      buffer->append(digits, 1, std::string::npos);
    }
    buffer->push_back('e');
    if (e >= 0) buffer->push_back('+');
    AppendDecimal(buffer, e);
  } else if (e < 0) {
    buffer->append("0.");
    buffer->append(static_cast<size_t>(-e - 1), '0');
    buffer->append(digits);
  } else if (n > e + 1) {
    buffer->append(digits, 0, static_cast<size_t>(e + 1));
    buffer->push_back('.');
    buffer->append(digits, static_cast<size_t>(e + 1), std::string::npos);
  } else {
    buffer->append(digits);
    buffer->append(static_cast<size_t>(e + 1 - n), '0');
    buffer->append(".0");
  }
  return base::Status::Ok();
}

base::Status appendValue(std::string* buffer, const Value& value) {
  size_t mark = buffer->size();
  base::Status s = AppendTree(buffer, value);
  if (!s.ok()) buffer->resize(mark);
  return s;
}

base::Result<std::string> WriteValue(const Value& value) {
  std::string out;
  QUORVEL_RETURN_IF_ERROR(appendValue(&out, value));
  return out;
}

std::string digest(std::string_view tag, std::string_view document) {
  base::Sha256Hasher h;
  h.Update(tag);
  h.Update("\0", 1);
  h.UpdateBigEndian64(document.size());
  h.Update(document);
  return base::HexLower(h.Finish());
}

std::string rawDigest(std::string_view bytes) { return base::Sha256Hex(bytes); }

std::string unframedDigest(std::string_view tag, std::string_view document) {
  base::Sha256Hasher h;
  h.Update(tag);
  h.Update("\0", 1);
  h.Update(document);
  return base::HexLower(h.Finish());
}

bool validDigest(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (HexDigit(c) < 0) return false;
  }
  return true;
}

bool validUUID(std::string_view text, bool nonzero) {
  return base::IsCanonicalUUID(text) &&
         !(nonzero && text == "00000000-0000-0000-0000-000000000000");
}

std::string FormatTimestamp(base::Time t) {
  base::CivilTime c = base::ToCivil(t);
  std::string out;
  out.reserve(32);
  int64_t year = c.year;
  if (year < 0) {
    out.push_back('-');
    year = -year;
  }
  std::string y = std::to_string(year);
  if (y.size() < 4) out.append(4 - y.size(), '0');
  out.append(y);
  out.push_back('-');
  Append2(&out, c.month);
  out.push_back('-');
  Append2(&out, c.day);
  out.push_back('T');
  Append2(&out, c.hour);
  out.push_back(':');
  Append2(&out, c.minute);
  out.push_back(':');
  Append2(&out, c.second);
  if (c.nanos != 0) {
    char frac[10];
    int32_t ns = c.nanos;
    for (int i = 8; i >= 0; --i) {
      frac[i] = static_cast<char>('0' + ns % 10);
      ns /= 10;
    }
    size_t len = c.nanos % 1000000 == 0 ? 3 : c.nanos % 1000 == 0 ? 6 : 9;
    out.push_back('.');
    out.append(frac, len);
  }
  out.push_back('Z');
  return out;
}

base::Result<base::Time> ParseCanonicalTime(std::string_view s) {
  int year, month, day, hour, minute, second;
  if (!Digits(s, 0, 4, &year) || s.size() < 20 || s[4] != '-' || !Digits(s, 5, 2, &month) ||
      s[7] != '-' || !Digits(s, 8, 2, &day) || s[10] != 'T' || !Digits(s, 11, 2, &hour) ||
      s[13] != ':' || !Digits(s, 14, 2, &minute) || s[16] != ':' ||
      !Digits(s, 17, 2, &second)) {
    return ErrInvalid;
  }
  if (month < 1 || month > 12 || day < 1 || day > base::DaysInMonth(year, month) || hour > 23 ||
      minute > 59 || second > 59) {
    return ErrInvalid;
  }
  size_t pos = 19;
  int32_t nanos = 0;
  if (s[pos] == '.') {
    ++pos;
    size_t start = pos;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') ++pos;
    size_t n = pos - start;
    if (n == 0 || n > 9) return ErrInvalid;
    for (size_t i = 0; i < 9; ++i) {
      nanos = nanos * 10 + (i < n ? s[start + i] - '0' : 0);
    }
  }
  // Only "Z" can print back to the same text; numeric offsets never do.
  if (pos + 1 != s.size() || s[pos] != 'Z') return ErrInvalid;
  base::Time t = base::Time::FromUnix(
      base::SecondsFromCivil(year, month, day, hour, minute, second), nanos);
  if (FormatTimestamp(t) != s) return ErrInvalid;
  return t;
}

bool canonicalTime(std::string_view text) { return ParseCanonicalTime(text).ok(); }

bool ValidUTF8(std::string_view text) { return base::json::ValidUTF8(text); }

bool nonblank(std::string_view text, size_t max) {
  if (!ValidUTF8(text)) return false;
  if (TrimSpace(text).empty()) return false;
  return CodePoints(text) <= max;
}

}  // namespace quorvel::domain
