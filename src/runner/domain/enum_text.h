// Texts of the protocol enumerations: the value's name without the enumeration's prefix,
// in lower case ("REASONING_EFFORT_XHIGH" gives "xhigh"). Value 0, undeclared numbers and
// every value of an enumeration that never appears in canonical JSON have no text (empty).
// The stores, the configuration and the direct providers convert both ways; a text that
// names no value converts to 0. Thread-safe.
#pragma once

#include <google/protobuf/generated_enum_reflection.h>

#include <string_view>

namespace google::protobuf {
class EnumDescriptor;
}  // namespace google::protobuf

namespace quorvel::domain {

std::string_view EnumText(const google::protobuf::EnumDescriptor* type, int value);
int EnumFromText(const google::protobuf::EnumDescriptor* type, std::string_view text);

template <typename E>
std::string_view Text(E value) {
  return EnumText(google::protobuf::GetEnumDescriptor<E>(), static_cast<int>(value));
}

template <typename E>
E FromText(std::string_view text) {
  return static_cast<E>(EnumFromText(google::protobuf::GetEnumDescriptor<E>(), text));
}

}  // namespace quorvel::domain
