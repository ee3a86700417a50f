// Process identity: one lifetime of one Linux process, proven by re-reading /proc.
//
// A capture proves that a live, non-zombie process with the PID exists now; a check
// succeeds only while the process is the same lifetime that was captured (same UID of its
// /proc directory, same start ticks). The epoch is never read from the system: the caller
// supplies it. Stateless and safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace quorvel::registration {

// "Control registration authority unavailable or changed": every refusal of identities,
// registration frames, the registry and the ingress.
extern const base::Sentinel ErrRegistration;

struct Identity {
  uint32_t PID = 0;
  uint32_t UID = 0;
  uint64_t Start = 0;  // field 22 of /proc/<pid>/stat
  std::string Epoch;   // 32 lower-case hexadecimal digits, not all zeros

  // ErrRegistration unless the process is still the captured lifetime.
  base::Status Check() const;
  // Field by field, epoch included.
  bool operator==(const Identity&) const = default;
};

// Captures the process `pid` with `epoch`; ErrRegistration for a PID outside 1..2^32-1, a
// malformed epoch, a missing or unreadable /proc entry, a malformed stat line or a zombie.
base::Result<Identity> CaptureIdentity(int64_t pid, std::string_view epoch);

// Exactly 32 lower-case hexadecimal digits, not all zeros.
bool ValidEpoch(std::string_view epoch);
// Exactly `n` lower-case hexadecimal digits.
bool LowerHex(std::string_view text, size_t n);
// Exactly 64 lower-case hexadecimal digits, not all zeros.
bool NonZeroDigest(std::string_view text);

// Reads the state and the start ticks from the content of a /proc/<pid>/stat file;
// false for a malformed line. Exposed for tests.
bool ParseStat(std::string_view content, char* state, uint64_t* start_ticks);

// A fresh epoch of 16 random bytes as 32 hexadecimal digits (never all zeros).
base::Result<std::string> NewEpoch();

// The identity as its JSON object {"pid","uid","start_ticks","epoch"}.
std::string IdentityJSON(const Identity& identity);

}  // namespace quorvel::registration
