// Lenient reads of members of a configuration value, for code that runs after the schema
// checks: a missing or null member, or one of another type, reads as empty.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "control/configuration/value.h"

namespace quorvel::configuration::internal {

// The member `key` of the map `obj`, or null when `obj` is not a map or the member is
// missing or null.
inline const Value* Get(const Value& obj, std::string_view key) {
  if (!obj.is_map()) return nullptr;
  const Value* v = obj.Find(key);
  return v != nullptr && !v->is_null() ? v : nullptr;
}

// The member as a map, or an empty map.
inline const Value& Obj(const Value& obj, std::string_view key) {
  static const Value kEmpty = Value::NewMap();
  const Value* v = Get(obj, key);
  return v != nullptr && v->is_map() ? *v : kEmpty;
}

// The member as a list, or an empty list.
inline const Value& List(const Value& obj, std::string_view key) {
  static const Value kEmpty = Value::NewList();
  const Value* v = Get(obj, key);
  return v != nullptr && v->is_list() ? *v : kEmpty;
}

// The member's text, or "".
inline std::string Text(const Value& obj, std::string_view key) {
  const Value* v = Get(obj, key);
  return v != nullptr && v->is_string() ? v->text() : "";
}

// The member's truth, false unless it is the boolean true.
inline bool Bool(const Value& obj, std::string_view key) {
  const Value* v = Get(obj, key);
  return v != nullptr && v->is_bool() && v->boolean();
}

}  // namespace quorvel::configuration::internal
