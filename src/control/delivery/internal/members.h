// Reading members of decoded JSON objects the way the lane's records are read: a missing
// member or null leaves the field unset; a member of another type is a fault.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_value.h"

namespace quorvel::delivery::members {

using base::json::Value;

// The member `key`, or null when it is missing or JSON null.
inline const Value* Get(const Value& object, std::string_view key) {
  const Value* v = object.Find(key);
  return v == nullptr || v->is_null() ? nullptr : v;
}

// False when the member is present with another type.
inline bool Text(const Value& object, std::string_view key, std::string* out) {
  const Value* v = Get(object, key);
  if (v == nullptr) return true;
  if (!v->is_string()) return false;
  *out = v->text;
  return true;
}
inline bool Text(const Value& object, std::string_view key, std::optional<std::string>* out) {
  const Value* v = Get(object, key);
  if (v == nullptr) return true;
  if (!v->is_string()) return false;
  *out = v->text;
  return true;
}
inline bool Bool(const Value& object, std::string_view key, bool* out) {
  const Value* v = Get(object, key);
  if (v == nullptr) return true;
  if (v->kind != Value::Kind::kBool) return false;
  *out = v->boolean;
  return true;
}
inline bool Texts(const Value& object, std::string_view key, std::vector<std::string>* out) {
  const Value* v = Get(object, key);
  if (v == nullptr) return true;
  if (!v->is_array()) return false;
  out->clear();
  for (const Value& item : v->items) {
    if (!item.is_string()) return false;
    out->push_back(item.text);
  }
  return true;
}
// A non-negative integer literal of at most `max`.
inline bool Unsigned(const Value& object, std::string_view key, uint64_t max,
                     std::optional<uint64_t>* out) {
  const Value* v = Get(object, key);
  if (v == nullptr) return true;
  if (v->kind != Value::Kind::kNumber || v->text.empty() || v->text.size() > 20) return false;
  uint64_t n = 0;
  for (char c : v->text) {
    if (c < '0' || c > '9') return false;
    if (n > (max - static_cast<uint64_t>(c - '0')) / 10) return false;
    n = n * 10 + static_cast<uint64_t>(c - '0');
  }
  *out = n;
  return true;
}

}  // namespace quorvel::delivery::members
