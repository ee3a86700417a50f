// SHA-256 (OpenSSL's libcrypto underneath) and lower-case hexadecimal.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace quorvel::base {

using Digest256 = std::array<uint8_t, 32>;

Digest256 Sha256(std::string_view data);
// 64 lower-case hexadecimal digits.
std::string Sha256Hex(std::string_view data);
std::string HexLower(const void* data, size_t n);
inline std::string HexLower(const Digest256& d) { return HexLower(d.data(), d.size()); }

// Incremental hashing. Not thread-safe.
class Sha256Hasher {
 public:
  Sha256Hasher();
  ~Sha256Hasher();
  Sha256Hasher(const Sha256Hasher&) = delete;
  Sha256Hasher& operator=(const Sha256Hasher&) = delete;
  void Update(std::string_view data);
  void Update(const void* data, size_t n);
  // Adds `v` as 8 big-endian bytes.
  void UpdateBigEndian64(uint64_t v);
  // Finishes; the hasher must not be used afterwards.
  Digest256 Finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace quorvel::base
