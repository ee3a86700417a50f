// A strict, allocation-free JSON tokenizer (RFC 8259) that keeps every number as its
// literal text, for the readers that must not go through a value tree (stored JSON
// validation and canonical writing, strict record decoders).
//
// The reader checks the grammar, the nesting limit, UTF-8 inside strings and the escape
// sequences (including surrogate pairing: a lone or reversed "\u" surrogate is refused).
// It does not interpret numbers beyond their grammar; callers decide what range they take.
// Not thread-safe; one reader per text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::base::json {

enum class Token : uint8_t {
  kBeginObject,
  kEndObject,
  kBeginArray,
  kEndArray,
  kKey,     // an object member's key; text() is the raw (escaped) content between quotes
  kString,  // text() is the raw (escaped) content between quotes
  kNumber,  // text() is the literal
  kTrue,
  kFalse,
  kNull,
  kEnd,    // the single top-level value is complete and only white space follows
  kError,  // the text is not acceptable; the reader stays in this state
};

class Reader {
 public:
  // `max_depth` is the largest number of containers that may be open at once.
  explicit Reader(std::string_view text, int max_depth = 127);

  Token Next();
  // The text of the last kKey, kString or kNumber token.
  std::string_view text() const { return text_; }
  // True when the last kKey or kString token holds a backslash escape.
  bool escaped() const { return escaped_; }
  // Byte offset just past the last token.
  size_t offset() const { return pos_; }
  // Current container depth (open containers).
  int depth() const { return depth_; }
  // The raw text of the value that starts with the token just read (kBeginObject,
  // kBeginArray or a scalar), reading through to its end. After it, the reader is
  // positioned past that value. Returns false on a malformed value.
  bool SkipValue(Token first, std::string_view* raw);

 private:
  Token Fail() { return state_ = kFailed, Token::kError; }
  Token Value(char c);
  bool ScanString();
  bool ScanNumber();
  void SkipSpace() {
    while (pos_ < end_ && (s_[pos_] == ' ' || s_[pos_] == '\n' || s_[pos_] == '\r' ||
                           s_[pos_] == '\t')) {
      ++pos_;
    }
  }

  enum State : uint8_t {
    kStartValue,   // expecting the top-level value
    kArrayFirst,   // after "[": a value or "]"
    kArrayNext,    // after a value in an array: "," or "]"
    kArrayValue,   // after "," in an array: a value
    kObjectFirst,  // after "{": a key or "}"
    kObjectNext,   // after a member value: "," or "}"
    kObjectKey,    // after "," in an object: a key
    kObjectColon,  // after a key: ":" then a value
    kAfterTop,     // top-level value done
    kDone,
    kFailed,
  };

  const char* s_;
  size_t pos_ = 0;
  size_t end_;
  int max_depth_;
  int depth_ = 0;
  State state_ = kStartValue;
  std::vector<bool> in_object_;  // one entry per open container
  std::string_view text_;
  bool escaped_ = false;
};

// Appends the unescaped content of a raw string token (as given by `Reader::text()` of a
// token the reader accepted) to `out`. Escaped surrogate pairs become one UTF-8 character.
void UnescapeTo(std::string_view raw, std::string* out);
std::string Unescape(std::string_view raw);

// True when `text` is valid UTF-8 (no overlong forms, no surrogates, at most U+10FFFF).
bool ValidUTF8(std::string_view text);

// Appends code point `r` to `out` in the UTF-8 form of its size class (one to four bytes).
// The code point is not checked: a surrogate is written as its three bytes, so a caller
// that must produce valid text checks `r` first.
void AppendUTF8(std::string* out, char32_t r);

}  // namespace quorvel::base::json
