// Lenient reading of the built-in JSON documents (registry and catalogs): only the members a
// reader names are read, names match without regard to ASCII case, other members are
// ignored, and a member given twice keeps its last value. Only .cc files of this package
// include this header.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::corestore::internal {

using Json = nlohmann::ordered_json;

// Parses `text` (valid UTF-8 JSON, one value); nullopt when it does not parse.
std::optional<Json> parseDocument(std::string_view text);

// The member of `object` whose name equals `name` ignoring ASCII case (the last such member),
// or null when there is none or `object` is not an object. A JSON null counts as absent.
const Json* lenientMember(const Json& object, std::string_view name);

// A JSON integer within the signed 64-bit range.
bool asInt64(const Json& value, int64_t* out);

}  // namespace quorvel::corestore::internal
