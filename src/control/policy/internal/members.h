// Strict readers of the members of stored JSON objects, shared by the snapshot and the
// principal decoders. Raw values are kept as their JSON text and read on demand. Every
// fault is `ErrSnapshot`. All functions are pure and thread-safe.
#pragma once

#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace quorvel::policy::internal {

// The raw JSON text of each member of an object, by name.
using Members = std::map<std::string, std::string, std::less<>>;

struct Known {
  std::string_view name;
  bool required;
};

inline constexpr size_t kMaxStoredText = 16 * 1024 * 1024;

// Non-empty, at most 16 MiB and admitted as stored JSON.
bool admitted(std::string_view text);

// Calls `fn` with the unescaped name and the raw value of each member of the object `raw`,
// in order, until `fn` answers false. False when `raw` is not exactly one JSON object or
// `fn` stopped.
bool ForEachMember(std::string_view raw,
                   const std::function<bool(const std::string& name, std::string_view value)>& fn);

// `fields`: the members of an admitted object text. A known member given twice is refused;
// an unknown one is refused with `deny_unknown`, skipped otherwise; every required one must
// be present (a present null counts).
base::Result<Members> fields(std::string_view raw, std::initializer_list<Known> known,
                             bool deny_unknown);

// The raw value of `name`, or null when the member is missing.
const std::string* member(const Members& members, std::string_view name);

// `text`: a JSON string (the empty string included); missing and null are refused.
base::Result<std::string> text(const std::string* raw);
// `optional`: absent for a missing value or null, else `text`.
base::Result<std::optional<std::string>> optional(const std::string* raw);
// `object`: the members of a JSON object (a repeated name keeps the last value).
base::Result<Members> object(const std::string* raw);
// `textSet`: the strings of a JSON array as a set; a missing value is the empty set with
// `default_empty`, refused otherwise; null is always refused.
base::Result<std::set<std::string>> textSet(const std::string* raw, bool default_empty);
// The strings of a JSON array in order; null and missing refused.
base::Result<std::vector<std::string>> textList(const std::string* raw);
// A JSON boolean; missing and null refused.
base::Result<bool> boolean(const std::string* raw);

// The object of `members` written with its names in ascending bytewise order and the raw
// values unchanged.
std::string encodeMembers(const Members& members);

}  // namespace quorvel::policy::internal
