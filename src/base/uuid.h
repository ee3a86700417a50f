// UUIDs in the canonical 8-4-4-4-12 lower-case text form.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace quorvel::base {

// The 16 bytes at `bytes` as canonical text, taken as they are (no version or variant is set).
std::string UUIDText(const uint8_t* bytes);

// A new random (version 4) UUID as canonical text; ErrRandom when the system random source
// fails. Thread-safe.
Result<std::string> RandomUUID();

// True for canonical text only: 36 characters, lower-case digits, hyphens at 8, 13, 18 and 23.
bool IsCanonicalUUID(std::string_view text);

// The canonical text of a UUID written in one of the accepted forms: 36 characters with
// hyphens at 8, 13, 18 and 23, 32 bare digits, the hyphenated form in braces (38), or
// "urn:uuid:" and the hyphenated form (45); digits of either case; no version or variant
// test. nullopt for any other text.
std::optional<std::string> CanonicalUUID(std::string_view text);

}  // namespace quorvel::base
