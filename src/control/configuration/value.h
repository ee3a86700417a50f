// The generic value tree of configuration values: null, boolean, number (held as its exact
// decimal text, never converted to binary floating point), text, list, and map from text to
// value. Maps keep their members sorted by the key's bytes and never repeat a key, so every
// walk over a map is in canonical order.
//
// Values are plain data: copyable, movable, not thread-safe to change, safe to read from
// any number of threads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace quorvel::configuration {

class Value;

struct Member;

class Value {
 public:
  enum class Kind : uint8_t { kNull, kBool, kNumber, kString, kList, kMap };
  using List = std::vector<Value>;
  using Map = std::vector<Member>;

  Value() = default;
  // Out of line: the special members need `Member` complete.
  Value(const Value&);
  Value(Value&&) noexcept;
  Value& operator=(const Value&);
  Value& operator=(Value&&) noexcept;
  ~Value();

  static Value Null();
  static Value Bool(bool b);
  // `text` must be a JSON number literal.
  static Value Number(std::string text);
  static Value String(std::string text);
  static Value NewList();
  static Value NewList(List items);
  static Value NewMap();

  Kind kind() const { return kind_; }
  bool is_null() const { return kind_ == Kind::kNull; }
  bool is_bool() const { return kind_ == Kind::kBool; }
  bool is_number() const { return kind_ == Kind::kNumber; }
  bool is_string() const { return kind_ == Kind::kString; }
  bool is_list() const { return kind_ == Kind::kList; }
  bool is_map() const { return kind_ == Kind::kMap; }

  bool boolean() const { return bool_; }
  // The text of a string or the literal of a number.
  const std::string& text() const { return text_; }
  std::string& mutable_text() { return text_; }
  const List& list() const { return list_; }
  List& list() { return list_; }
  const Map& map() const { return map_; }
  Map& map() { return map_; }

  // Map access. Precondition: is_map().
  const Value* Find(std::string_view key) const;
  Value* Find(std::string_view key);
  bool Has(std::string_view key) const { return Find(key) != nullptr; }
  // Sets `key` to `v`, replacing an earlier value.
  Value& Set(std::string key, Value v);
  // Inserts `key` only when absent; false when it was present (nothing changes).
  bool Insert(std::string key, Value v);
  // Removes `key`; true when it was present.
  bool Erase(std::string_view key);

  friend bool operator==(const Value& a, const Value& b);
  friend bool operator!=(const Value& a, const Value& b) { return !(a == b); }

 private:
  Kind kind_ = Kind::kNull;
  bool bool_ = false;
  std::string text_;
  List list_;
  Map map_;
};

struct Member {
  std::string key;
  Value value;
};

// `configurationRaw`: decodes one JSON value with exact numbers. A text that is not exactly
// one JSON value gives `ErrConfigurationType`. A repeated key keeps the last value.
base::Result<Value> configurationRaw(std::string_view json);

// Decodes the first JSON value of `json` with exact numbers; what follows it is not read.
// A malformed value gives a plain error naming the fault.
base::Result<Value> DecodeFirstJSONValue(std::string_view json);

// `marshalConfigurationValue`: JSON with map keys in sorted order, minimal escaping ("<",
// ">", "&", U+2028 and U+2029 written as themselves), no trailing line feed.
std::string marshalConfigurationValue(const Value& v);
// The canonical stored JSON of `v`, the same bytes as `CanonicalStoredJSON` of its
// marshalled text (keys sorted bytewise, numbers in the stored number form, at most 127
// nested containers and 16 MiB); nullopt where that writer refuses.
std::optional<std::string> CanonicalValueJSON(const Value& v);
void AppendJSON(const Value& v, std::string* out);

}  // namespace quorvel::configuration
