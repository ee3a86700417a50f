// A generic decoded JSON value that keeps every number as its exact literal text, for the
// command line's envelopes and human renderings, for the Supervisor's status data, which
// must pass numbers on exactly as they were written, and for the closed-shape protocol
// messages that closedjson reads under its own limits.
//
// Values are plain data; not thread-safe while being changed.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace quorvel::base::json {

extern const Sentinel ErrJSONValue;  // "invalid JSON value"

struct Value {
  enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject };
  Kind kind = Kind::kNull;
  bool boolean = false;
  std::string text;  // the number's literal, or the string's unescaped content
  std::vector<Value> items;
  std::vector<std::pair<std::string, Value>> members;  // in document order

  static Value Null() { return Value{}; }
  static Value Bool(bool b);
  static Value Number(std::string literal);
  static Value String(std::string s);
  static Value Array(std::vector<Value> items = {});
  static Value Object(std::vector<std::pair<std::string, Value>> members = {});

  bool is_null() const { return kind == Kind::kNull; }
  bool is_object() const { return kind == Kind::kObject; }
  bool is_array() const { return kind == Kind::kArray; }
  bool is_string() const { return kind == Kind::kString; }
  // The first member named `key` of an object, or null.
  const Value* Find(std::string_view key) const;
};

// Decodes exactly one JSON value (white space around it allowed). `ErrJSONValue` otherwise.
Result<Value> Parse(std::string_view text, int max_depth = 127);
// Decodes the first JSON value of `text` and ignores what follows it.
Result<Value> ParseFirst(std::string_view text, int max_depth = 127);

struct EncodeOptions {
  // Object members in bytewise order of their keys at every level.
  bool sort_keys = false;
  // "<", ">", "&", U+2028 and U+2029 written as "\u" escapes.
  bool escape_html = false;
};
// Compact JSON text of `v`.
std::string Encode(const Value& v, EncodeOptions options = {});

}  // namespace quorvel::base::json
