// Canonical contract JSON and domain-tagged digests: the one text form of every hashed
// runner contract document, and the small checks that every contract rule shares.
//
// A canonical value is a tree of null, booleans, texts, three integer kinds, finite
// floats, arrays, objects (ordered member lists, written in the order the builder
// appended them: never sorted, never de-duplicated) and already written canonical bytes.
// It is written with no white space and one escaping rule. This is not the store's
// canonical stored JSON (whose keys are sorted and whose times end in "+00:00").
//
// Texts, keys and canonical bytes may be borrowed (`View`, `BytesView`): the caller keeps
// the storage alive until the value is written. Everything here is a pure function;
// thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/text.h"
#include "base/time.h"

namespace quorvel::domain {

// The single refusal of every contract validator and builder; tested by identity.
extern const base::Sentinel ErrInvalid;  // "invalid or unsupported experimental domain value"
// The canonical writer's own failures.
extern const base::Sentinel ErrInvalidUTF8;     // "invalid UTF-8"
extern const base::Sentinel ErrNonFiniteFloat;  // "domain JSON float must be finite"

class Value;
struct Member;

// An ordered list of members.
struct Object {
  // Special members are defined below, once Member is complete (a vector of an incomplete
  // type may be declared but not copied or destroyed).
  Object();
  Object(const Object&);
  Object(Object&&) noexcept;
  Object& operator=(const Object&);
  Object& operator=(Object&&) noexcept;
  ~Object();

  std::vector<Member> members;
  // Appends a member; `key` is borrowed.
  Object& Add(std::string_view key, Value value);
};
using Array = std::vector<Value>;

class Value {
 public:
  struct TextView {
    std::string_view text;
  };
  // Canonical JSON written earlier by this writer, copied verbatim.
  struct Raw {
    std::string bytes;
  };
  struct RawView {
    std::string_view bytes;
  };
  using Variant = std::variant<std::monostate, bool, std::string, TextView, int64_t, uint64_t,
                               uint32_t, double, Array, Object, Raw, RawView>;

  Value() = default;  // null
  static Value Null() { return Value(); }
  static Value Bool(bool b) { return Value(Variant(b)); }
  static Value Text(std::string s) { return Value(Variant(std::move(s))); }
  static Value View(std::string_view s) { return Value(Variant(TextView{s})); }
  static Value I64(int64_t v) { return Value(Variant(v)); }
  static Value U64(uint64_t v) { return Value(Variant(v)); }
  static Value U32(uint32_t v) { return Value(Variant(v)); }
  static Value Float(double v) { return Value(Variant(v)); }
  static Value Arr(Array a) { return Value(Variant(std::move(a))); }
  static Value Obj(Object o) { return Value(Variant(std::move(o))); }
  static Value Bytes(std::string b) { return Value(Variant(Raw{std::move(b)})); }
  static Value BytesView(std::string_view b) { return Value(Variant(RawView{b})); }

  const Variant& variant() const { return v_; }
  bool is_null() const { return std::holds_alternative<std::monostate>(v_); }

 private:
  explicit Value(Variant v) : v_(std::move(v)) {}
  Variant v_;
};

struct Member {
  std::string_view key;
  Value value;
};

inline Object::Object() = default;
inline Object::Object(const Object&) = default;
inline Object::Object(Object&&) noexcept = default;
inline Object& Object::operator=(const Object&) = default;
inline Object& Object::operator=(Object&&) noexcept = default;
inline Object::~Object() = default;

inline Object& Object::Add(std::string_view key, Value value) {
  members.push_back(Member{key, std::move(value)});
  return *this;
}

// Appends the canonical JSON of `value` to `*buffer`. On failure (ErrInvalidUTF8,
// ErrNonFiniteFloat) `*buffer` is left as it was.
base::Status appendValue(std::string* buffer, const Value& value);
// Appends `text` as a JSON string; ErrInvalidUTF8 (nothing appended) when it is not UTF-8.
base::Status appendString(std::string* buffer, std::string_view text);
// Appends the float form (shortest round-trip digits, always visibly a float);
// ErrNonFiniteFloat (nothing appended) for NaN and infinities.
base::Status appendFiniteFloat(std::string* buffer, double d);
// The canonical JSON of `value` as a whole document.
base::Result<std::string> WriteValue(const Value& value);

// The domain-tagged digest: SHA-256 over `tag`, one NUL byte, the document's length as 8
// big-endian bytes and the document; 64 lower-case hexadecimal characters. `tag` is given
// without its NUL.
std::string digest(std::string_view tag, std::string_view document);
// The untagged digest: SHA-256 of `bytes` as 64 lower-case hexadecimal characters.
std::string rawDigest(std::string_view bytes);
// SHA-256 over `tag`, one NUL byte and `document`, with no length in between.
std::string unframedDigest(std::string_view tag, std::string_view document);

// Exactly 64 hexadecimal digits of either case.
bool validDigest(std::string_view text);
// A lower-case UUID in 8-4-4-4-12 form; with `nonzero`, not the all-zero UUID.
bool validUUID(std::string_view text, bool nonzero);
// True when `text` is exactly what FormatTimestamp writes, for a year from 0 to 9999.
bool canonicalTime(std::string_view text);
// Parses a canonical timestamp; ErrInvalid when `text` is not one.
base::Result<base::Time> ParseCanonicalTime(std::string_view text);
// UTC to the second, then a fraction of 3, 6 or 9 digits only when it is not zero, then
// "Z": "2025-01-02T03:04:05Z", "2025-01-02T03:04:05.120Z", "...05.000001Z".
std::string FormatTimestamp(base::Time t);
// Valid UTF-8, something other than white space, at most `max` code points.
bool nonblank(std::string_view text, size_t max);

// UTF-8 helpers shared by the contract rules.
bool ValidUTF8(std::string_view text);
using base::CodePoints;
using base::IsUnicodeSpace;
using base::NextCodePoint;
using base::TrimSpace;

}  // namespace quorvel::domain
