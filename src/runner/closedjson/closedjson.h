// Closed-shape JSON: the strict reading of small protocol messages whose every member is
// known in advance (descriptor-3 packets, registration frames).
//
// `Parse` reads one JSON text into the generic value tree of base (numbers as their literal
// text, members in document order) under fixed limits; `Check` then walks the tree against
// a `Shape` and refuses anything the shape does not name exactly. Each
// refusal has its own sentinel so tests can tell them apart; protocol users map every one
// of them to their own single refusal. Values and shapes are plain data, safe to share
// between threads once built.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json_value.h"

namespace quorvel::closedjson {

extern const base::Sentinel ErrCapacity;     // "bridge packet capacity"
extern const base::Sentinel ErrValue;        // "invalid bridge JSON value"
extern const base::Sentinel ErrTrailing;     // "trailing JSON"
extern const base::Sentinel ErrDepth;        // "bridge JSON depth"
extern const base::Sentinel ErrDuplicate;    // "duplicate bridge field"
extern const base::Sentinel ErrUnknown;      // "unknown exact bridge field"
extern const base::Sentinel ErrMissing;      // "required exact bridge field missing"
extern const base::Sentinel ErrNull;         // "null bridge field"
extern const base::Sentinel ErrArrayLength;  // "bridge array length"
extern const base::Sentinel ErrObject;       // "bridge object required"

inline constexpr int kMaxDepth = 16;
inline constexpr size_t kMaxValues = 4096;

using Value = base::json::Value;

// Reads `text`: at most `max_size` bytes (ErrCapacity for more, for none, or for a limit of
// 0), valid UTF-8 JSON (ErrValue), one value only (ErrTrailing), at most 16 levels deep
// (ErrDepth), at most 4,096 values (ErrValue), no key twice in one object (ErrDuplicate).
base::Result<Value> Parse(std::string_view text, size_t max_size);

// What a value must look like.
class Shape {
 public:
  enum class Kind : uint8_t { kBool, kString, kUint32, kInt32, kUint64, kList, kFixed, kRecord };
  struct Field;

  static Shape Bool() { return Shape(Kind::kBool); }
  static Shape String() { return Shape(Kind::kString); }
  static Shape Uint32() { return Shape(Kind::kUint32); }
  static Shape Int32() { return Shape(Kind::kInt32); }
  static Shape Uint64() { return Shape(Kind::kUint64); }
  // A list of any length; JSON null stands for an empty list where the shape holds a list.
  static Shape List(Shape element);
  // An array of exactly `n` elements.
  static Shape Fixed(size_t n, Shape element);
  // An object with exactly these members.
  static Shape Record(std::vector<Field> fields);

  Kind kind() const { return kind_; }

 private:
  friend base::Status Check(const Value& value, const Shape& shape);
  explicit Shape(Kind kind) : kind_(kind) {}
  Kind kind_;
  size_t length_ = 0;
  std::shared_ptr<const Shape> element_;
  std::shared_ptr<const std::vector<Field>> fields_;
};

struct Shape::Field {
  std::string key;
  Shape shape;
};

// Checks `value` against `shape`: a non-object where a record is expected (ErrObject), a
// missing member (ErrMissing), a member the record does not have (ErrUnknown), null where
// the shape holds no list (ErrNull), a fixed array of another length (ErrArrayLength), a
// scalar of the wrong type or a number out of the field's range (ErrValue).
base::Status Check(const Value& value, const Shape& shape);

// `Parse` then `Check`.
base::Result<Value> Decode(std::string_view text, const Shape& shape, size_t max_size);

// Integer readers of a number literal already checked by `Check`.
uint64_t AsUint(const Value& value);
int64_t AsInt(const Value& value);

}  // namespace quorvel::closedjson
