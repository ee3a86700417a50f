// Standard base64 (RFC 4648, section 4): the alphabet "A-Z a-z 0-9 + /" with "=" padding.
// Pure functions, thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quorvel::base {

// The padded standard base64 text of `bytes`.
std::string Base64Encode(std::string_view bytes);
// The bytes of a padded standard base64 text; nullopt for any other character, a length
// that is not a multiple of four, misplaced padding, or bits set in the padding.
std::optional<std::string> Base64Decode(std::string_view text);

}  // namespace quorvel::base
