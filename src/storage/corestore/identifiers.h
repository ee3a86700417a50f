// Identifiers: UUIDs in the 8-4-4-4-12 lower-case text form.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/sha256.h"

namespace quorvel::corestore {

// A new random (version 4) identifier; the random source's error when it fails.
base::Result<std::string> newUUID();
// True for an accepted input form: hyphenated (36), 32 bare digits, the hyphenated form in
// braces (38), or "urn:uuid:" and the hyphenated form (45); digits of either case.
bool parseSourceUUID(std::string_view text);
// The canonical text of an accepted input form; nullopt otherwise.
std::optional<std::string> normalizedUUID(std::string_view text);
inline std::optional<std::string> NormalizeStoredUUID(std::string_view text) {
  return normalizedUUID(text);
}
// True only for the canonical lower-case form that is not the nil UUID.
bool nonNilSurfaceID(std::string_view text);

// A name-based identifier: the first 16 bytes of `digest` with the version nibble set to 8
// and the RFC 4122 variant, as canonical text. Each owner defines the digest's preimage;
// `taggedFieldsDigest` builds the usual one.
std::string nameUUID(const base::Digest256& digest);
// SHA-256 over `tag`, a zero byte, then for each field its 8-byte big-endian length and
// its bytes.
base::Digest256 taggedFieldsDigest(std::string_view tag,
                                   const std::vector<std::string_view>& fields);

}  // namespace quorvel::corestore
