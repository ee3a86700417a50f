// Provider-native JSON: the generic JSON of provider frames and bodies, read with every
// number kept as its exact text, and written canonically (members sorted by key, one
// member per key, numbers by the number rule, strings escaped by the contract writer).
// Limits: input of 1 to 134,217,728 bytes, at most 134,217,728 nodes, containers nested
// below 127 levels. Pure functions, thread-safe.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"

namespace quorvel::domain {

inline constexpr size_t kProviderMaxBytes = 134217728;
inline constexpr int64_t kProviderMaxNodes = 134217728;
inline constexpr int kProviderMaxDepth = 127;

class ProviderValue;
using ProviderList = std::vector<ProviderValue>;
using ProviderMap = std::map<std::string, ProviderValue>;  // byte-ordered keys

// One provider value. The reader produces null, booleans, texts, number texts, lists and
// maps; the writer also takes integers of three kinds and doubles.
class ProviderValue {
 public:
  struct NumberText {
    std::string text;
  };
  using Variant = std::variant<std::monostate, bool, std::string, NumberText, int64_t, uint64_t,
                               uint32_t, double, ProviderList, ProviderMap>;

  ProviderValue() = default;  // null
  static ProviderValue Bool(bool b) { return ProviderValue(Variant(b)); }
  static ProviderValue Text(std::string s) { return ProviderValue(Variant(std::move(s))); }
  static ProviderValue Number(std::string text) {
    return ProviderValue(Variant(NumberText{std::move(text)}));
  }
  static ProviderValue I64(int64_t v) { return ProviderValue(Variant(v)); }
  static ProviderValue U64(uint64_t v) { return ProviderValue(Variant(v)); }
  static ProviderValue U32(uint32_t v) { return ProviderValue(Variant(v)); }
  static ProviderValue Float(double v) { return ProviderValue(Variant(v)); }
  static ProviderValue List(ProviderList l) { return ProviderValue(Variant(std::move(l))); }
  static ProviderValue Map(ProviderMap m) { return ProviderValue(Variant(std::move(m))); }

  const Variant& variant() const { return v_; }
  Variant& variant() { return v_; }

 private:
  explicit ProviderValue(Variant v) : v_(std::move(v)) {}
  Variant v_;
};

// Reads `bytes` (one JSON text, white space around it allowed). A key that comes again
// replaces the earlier value. Every refusal is ErrInvalid.
base::Result<ProviderValue> ParseNativeProviderJSON(std::string_view bytes);
// The canonical JSON of `value`: ErrInvalid for the limits and number texts that are no
// valid number, or the writer's ErrInvalidUTF8 / ErrNonFiniteFloat.
base::Result<std::string> EncodeNativeProviderValue(const ProviderValue& value);
// Parse, then encode.
base::Result<std::string> CanonicalNativeProviderJSON(std::string_view bytes);

}  // namespace quorvel::domain
