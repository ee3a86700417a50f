// Values that cross the driver boundary: statement arguments and result cells.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace quorvel::sqlcipher {

// A byte string bound or read as a BLOB (a plain std::string is TEXT).
struct Bytes {
  std::string data;
  bool operator==(const Bytes&) const = default;
};

// Exactly one of: null, a signed 64-bit integer, a double, a text, a byte string.
using Value = std::variant<std::monostate, int64_t, double, std::string, Bytes>;
using Row = std::vector<Value>;

inline bool IsNull(const Value& v) { return std::holds_alternative<std::monostate>(v); }

}  // namespace quorvel::sqlcipher
