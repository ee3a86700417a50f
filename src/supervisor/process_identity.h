// One lifetime of one Linux process, proven by re-reading /proc: the same process id, user
// and start ticks (field 22 of /proc/<pid>/stat), not a zombie. Stateless and thread-safe.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string_view>

#include "base/error.h"

namespace quorvel::supervisor {

struct ProcessIdentity {
  pid_t pid = 0;
  uid_t uid = 0;
  uint64_t start_ticks = 0;

  // True while the process is still the captured lifetime.
  bool Alive() const;
  bool operator==(const ProcessIdentity&) const = default;
};

// The identity of the live, non-zombie process `pid`; `ErrInstance` otherwise.
base::Result<ProcessIdentity> CaptureIdentity(pid_t pid);
// The state letter and start ticks of a /proc/<pid>/stat line; false when malformed.
bool ParseProcStat(std::string_view content, char* state, uint64_t* start_ticks);

}  // namespace quorvel::supervisor
