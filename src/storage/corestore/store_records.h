// Records that the store's topic files and the Store itself share.
#pragma once

#include <cstdint>
#include <string>

namespace quorvel::corestore {

// The active saved configuration revision. Handed out only after its digest was checked:
// `SHA256` is the lower-case hexadecimal SHA-256 of `JSON`.
struct Configuration {
  int64_t ID = 0;      // "id", greater than 0
  std::string JSON;    // "json", canonical stored JSON
  std::string SHA256;  // "sha256"
  bool operator==(const Configuration&) const = default;
};

}  // namespace quorvel::corestore
