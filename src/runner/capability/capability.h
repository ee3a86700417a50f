// The run capability token: "kelm-run-v1." + nonce + "." + digest, where the digest is the
// SHA-256 of the run's identity and the nonce, each field length-prefixed. The token holds
// no secret: anyone who knows the identity and the nonce can recompute it; it proves only
// that it was made for exactly this identity. Pure functions, thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace quorvel::capability {

extern const base::Sentinel ErrInvalidUUID;  // "invalid UUID"
extern const base::Sentinel ErrFieldBounds;  // "field outside synthetic harness bounds"

// The token tag, the first part of every token.
inline constexpr std::string_view kTag = "kelm-run-v1";
// The longest token accepted, in bytes.
inline constexpr size_t kMaxTokenBytes = 512;
// The longest preimage field, in bytes.
inline constexpr size_t kMaxFieldBytes = 4096;

// What a token binds, in preimage order.
struct Identity {
  std::string RunID;  // hashed in canonical form
  uint64_t Epoch = 0;  // hashed as decimal digits
  std::string Account;
  std::string Chat;
  std::string Agent;
  std::optional<std::string> DelegationTarget;  // absent hashes like the empty text
  std::string Worker;
};

// The lower-case 8-4-4-4-12 form of the UUID that `text` writes: 36 characters with
// hyphens at 8, 13, 18 and 23; the same in braces; the same after "urn:uuid:" (exactly
// that case); or 32 hexadecimal digits. Digits of either case. Else ErrInvalidUUID.
base::Result<std::string> canonicalUUID(std::string_view text);

// 64 lower-case hexadecimal characters: the SHA-256 of the identity preimage with `nonce`
// as written. ErrInvalidUUID for a run identifier in no accepted form; ErrFieldBounds for
// a field over 4,096 bytes or not valid UTF-8.
base::Result<std::string> Digest(std::string_view nonce, const Identity& identity);

// True when `token` is a well-formed token made for `identity`. The digest comparison
// takes time independent of where the texts first differ. Never fails, only says false.
bool Matches(std::string_view token, const Identity& identity);

}  // namespace quorvel::capability
