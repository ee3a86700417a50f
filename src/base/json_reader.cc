#include "base/json_reader.h"

#include <array>

namespace quorvel::base::json {
namespace {

// Bytes that end the fast scan inside a string: quote, backslash, control characters and
// the start of every non-ASCII sequence.
constexpr std::array<bool, 256> MakeStringSpecial() {
  std::array<bool, 256> t{};
  for (int i = 0; i < 0x20; ++i) t[i] = true;
  for (int i = 0x80; i < 0x100; ++i) t[i] = true;
  t['"'] = true;
  t['\\'] = true;
  return t;
}
constexpr std::array<bool, 256> kStringSpecial = MakeStringSpecial();

inline int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads four hexadecimal digits at p (which must have four bytes); -1 when malformed.
inline int Hex4(const char* p) {
  int v = 0;
  for (int i = 0; i < 4; ++i) {
    int h = HexValue(p[i]);
    if (h < 0) return -1;
    v = (v << 4) | h;
  }
  return v;
}

// Length of the valid UTF-8 sequence starting at s[i] (a byte >= 0x80), or 0.
inline size_t Utf8SequenceLength(const unsigned char* s, size_t i, size_t end) {
  unsigned char c = s[i];
  auto cont = [&](size_t k) { return i + k < end && (s[i + k] & 0xC0) == 0x80; };
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c == 0xE0) return (i + 1 < end && s[i + 1] >= 0xA0 && s[i + 1] <= 0xBF && cont(2)) ? 3 : 0;
  if (c == 0xED) return (i + 1 < end && s[i + 1] >= 0x80 && s[i + 1] <= 0x9F && cont(2)) ? 3 : 0;
  if (c >= 0xE1 && c <= 0xEF) return (cont(1) && cont(2)) ? 3 : 0;
  if (c == 0xF0) {
    return (i + 1 < end && s[i + 1] >= 0x90 && s[i + 1] <= 0xBF && cont(2) && cont(3)) ? 4 : 0;
  }
  if (c >= 0xF1 && c <= 0xF3) return (cont(1) && cont(2) && cont(3)) ? 4 : 0;
  if (c == 0xF4) {
    return (i + 1 < end && s[i + 1] >= 0x80 && s[i + 1] <= 0x8F && cont(2) && cont(3)) ? 4 : 0;
  }
  return 0;
}

}  // namespace

void AppendUTF8(std::string* out, char32_t r) {
  if (r < 0x80) {
    out->push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (r >> 6)));
    out->push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (r >> 12)));
    out->push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (r >> 18)));
    out->push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

bool ValidUTF8(std::string_view text) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  size_t n = text.size();
  size_t i = 0;
  while (i < n) {
    // Eight ASCII bytes at a time.
    while (i + 8 <= n) {
      uint64_t w;
      __builtin_memcpy(&w, s + i, 8);
      if (w & 0x8080808080808080ULL) break;
      i += 8;
    }
    if (i >= n) break;
    if (s[i] < 0x80) {
      ++i;
      continue;
    }
    size_t len = Utf8SequenceLength(s, i, n);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

Reader::Reader(std::string_view text, int max_depth)
    : s_(text.data()), end_(text.size()), max_depth_(max_depth) {
  in_object_.reserve(16);
}

bool Reader::ScanString() {
  // pos_ is at the opening quote.
  const auto* u = reinterpret_cast<const unsigned char*>(s_);
  size_t i = pos_ + 1;
  size_t start = i;
  bool escaped = false;
  for (;;) {
    while (i < end_ && !kStringSpecial[u[i]]) ++i;
    if (i >= end_) return false;
    unsigned char c = u[i];
    if (c == '"') break;
    if (c == '\\') {
      if (i + 1 >= end_) return false;
      escaped = true;
      char e = s_[i + 1];
      switch (e) {
        case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
          i += 2;
          continue;
        case 'u': {
          if (i + 6 > end_) return false;
          int v = Hex4(s_ + i + 2);
          if (v < 0) return false;
          if (v >= 0xDC00 && v <= 0xDFFF) return false;  // low surrogate without a high one
          if (v >= 0xD800 && v <= 0xDBFF) {
            if (i + 12 > end_ || s_[i + 6] != '\\' || s_[i + 7] != 'u') return false;
            int lo = Hex4(s_ + i + 8);
            if (lo < 0xDC00 || lo > 0xDFFF) return false;
            i += 12;
          } else {
            i += 6;
          }
          continue;
        }
        default:
          return false;
      }
    }
    if (c < 0x20) return false;
    size_t len = Utf8SequenceLength(u, i, end_);
    if (len == 0) return false;
    i += len;
  }
  text_ = std::string_view(s_ + start, i - start);
  escaped_ = escaped;
  pos_ = i + 1;
  return true;
}

bool Reader::ScanNumber() {
  size_t i = pos_;
  if (s_[i] == '-') ++i;
  if (i >= end_) return false;
  if (s_[i] == '0') {
    ++i;
  } else if (s_[i] >= '1' && s_[i] <= '9') {
    while (i < end_ && s_[i] >= '0' && s_[i] <= '9') ++i;
  } else {
    return false;
  }
  if (i < end_ && s_[i] == '.') {
    ++i;
    size_t digits = i;
    while (i < end_ && s_[i] >= '0' && s_[i] <= '9') ++i;
    if (i == digits) return false;
  }
  if (i < end_ && (s_[i] == 'e' || s_[i] == 'E')) {
    ++i;
    if (i < end_ && (s_[i] == '+' || s_[i] == '-')) ++i;
    size_t digits = i;
    while (i < end_ && s_[i] >= '0' && s_[i] <= '9') ++i;
    if (i == digits) return false;
  }
  text_ = std::string_view(s_ + pos_, i - pos_);
  pos_ = i;
  return true;
}

Token Reader::Value(char c) {
  switch (c) {
    case '{':
    case '[':
      if (depth_ >= max_depth_) return Fail();
      ++depth_;
      ++pos_;
      in_object_.push_back(c == '{');
      state_ = c == '{' ? kObjectFirst : kArrayFirst;
      return c == '{' ? Token::kBeginObject : Token::kBeginArray;
    default:
      break;
  }
  Token t;
  if (c == '"') {
    if (!ScanString()) return Fail();
    t = Token::kString;
  } else if (c == '-' || (c >= '0' && c <= '9')) {
    if (!ScanNumber()) return Fail();
    t = Token::kNumber;
  } else if (c == 't' && end_ - pos_ >= 4 && std::string_view(s_ + pos_, 4) == "true") {
    pos_ += 4;
    t = Token::kTrue;
  } else if (c == 'f' && end_ - pos_ >= 5 && std::string_view(s_ + pos_, 5) == "false") {
    pos_ += 5;
    t = Token::kFalse;
  } else if (c == 'n' && end_ - pos_ >= 4 && std::string_view(s_ + pos_, 4) == "null") {
    pos_ += 4;
    t = Token::kNull;
  } else {
    return Fail();
  }
  if (depth_ == 0) {
    state_ = kAfterTop;
  } else {
    state_ = in_object_.back() ? kObjectNext : kArrayNext;
  }
  return t;
}

Token Reader::Next() {
  for (;;) {
    switch (state_) {
      case kStartValue:
      case kArrayValue:
        SkipSpace();
        if (pos_ >= end_) return Fail();
        return Value(s_[pos_]);
      case kArrayFirst:
        SkipSpace();
        if (pos_ >= end_) return Fail();
        if (s_[pos_] == ']') break;  // close below
        return Value(s_[pos_]);
      case kArrayNext:
        SkipSpace();
        if (pos_ >= end_) return Fail();
        if (s_[pos_] == ',') {
          ++pos_;
          state_ = kArrayValue;
          continue;
        }
        if (s_[pos_] != ']') return Fail();
        break;
      case kObjectFirst:
      case kObjectKey:
        SkipSpace();
        if (pos_ >= end_) return Fail();
        if (state_ == kObjectFirst && s_[pos_] == '}') break;
        if (s_[pos_] != '"' || !ScanString()) return Fail();
        state_ = kObjectColon;
        return Token::kKey;
      case kObjectColon:
        SkipSpace();
        if (pos_ >= end_ || s_[pos_] != ':') return Fail();
        ++pos_;
        SkipSpace();
        if (pos_ >= end_) return Fail();
        return Value(s_[pos_]);
      case kObjectNext:
        SkipSpace();
        if (pos_ >= end_) return Fail();
        if (s_[pos_] == ',') {
          ++pos_;
          state_ = kObjectKey;
          continue;
        }
        if (s_[pos_] != '}') return Fail();
        break;
      case kAfterTop:
        SkipSpace();
        if (pos_ != end_) return Fail();
        state_ = kDone;
        return Token::kEnd;
      case kDone:
        return Token::kEnd;
      case kFailed:
        return Token::kError;
    }
    // Closing the current container.
    bool object = in_object_.back();
    in_object_.pop_back();
    --depth_;
    ++pos_;
    if (depth_ == 0) {
      state_ = kAfterTop;
    } else {
      state_ = in_object_.back() ? kObjectNext : kArrayNext;
    }
    return object ? Token::kEndObject : Token::kEndArray;
  }
}

bool Reader::SkipValue(Token first, std::string_view* raw) {
  switch (first) {
    case Token::kString:
      *raw = std::string_view(text_.data() - 1, text_.size() + 2);
      return true;
    case Token::kNumber:
      *raw = text_;
      return true;
    case Token::kTrue:
      *raw = "true";
      return true;
    case Token::kFalse:
      *raw = "false";
      return true;
    case Token::kNull:
      *raw = "null";
      return true;
    case Token::kBeginObject:
    case Token::kBeginArray: {
      size_t start = pos_ - 1;
      int target = depth_ - 1;
      for (;;) {
        Token t = Next();
        if (t == Token::kError || t == Token::kEnd) return false;
        if ((t == Token::kEndObject || t == Token::kEndArray) && depth_ == target) break;
      }
      *raw = std::string_view(s_ + start, pos_ - start);
      return true;
    }
    default:
      return false;
  }
}

void UnescapeTo(std::string_view raw, std::string* out) {
  size_t i = 0;
  size_t n = raw.size();
  while (i < n) {
    size_t run = i;
    while (run < n && raw[run] != '\\') ++run;
    out->append(raw.data() + i, run - i);
    i = run;
    if (i >= n) break;
    char e = raw[i + 1];
    switch (e) {
      case 'b': out->push_back('\b'); i += 2; break;
      case 'f': out->push_back('\f'); i += 2; break;
      case 'n': out->push_back('\n'); i += 2; break;
      case 'r': out->push_back('\r'); i += 2; break;
      case 't': out->push_back('\t'); i += 2; break;
      case 'u': {
        uint32_t cp = static_cast<uint32_t>(Hex4(raw.data() + i + 2));
        i += 6;
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          uint32_t lo = static_cast<uint32_t>(Hex4(raw.data() + i + 2));
          i += 6;
          cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
        }
        AppendUTF8(out, cp);
        break;
      }
      default:  // '"', '\\', '/'
        out->push_back(e);
        i += 2;
        break;
    }
  }
}

std::string Unescape(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  UnescapeTo(raw, &out);
  return out;
}

}  // namespace quorvel::base::json
