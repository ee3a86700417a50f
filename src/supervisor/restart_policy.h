// The restart policy of one supervised role: when a new process started, when a check
// succeeded, when the role exited; it answers when the role may be restarted (a jittered
// exponential back-off of at most 60 s, or, after eight exits within ten minutes, only once
// a five-minute open circuit has passed) and projects itself onto the role's status row.
//
// All instants are wall-clock readings handed in by the caller, so tests drive it with
// their own instants. Not thread-safe: it lives in the role table, under its lock.
#pragma once

#include <cstdint>
#include <deque>
#include <string>

#include "base/clock.h"
#include "base/json_value.h"

namespace quorvel::supervisor {

inline constexpr const char* kBackingOff = "role exited; restart attempt is backing off";
inline constexpr const char* kCircuitOpen =
    "restart circuit open after eight failures within ten minutes";
inline constexpr const char* kOwningRoleExited = "owning role exited";

// Nanoseconds since 1970-01-01 UTC of a wall instant (the seed of an exit).
uint64_t UnixNanos(base::WallTime t);
// RFC 3339 text in UTC with up to nine fractional digits and no trailing zeros.
std::string FormatInstant(base::WallTime t);
// An instant as a JSON string, or null when it is zero.
base::json::Value InstantOrNull(base::WallTime t);
// Sets member `name` of the row object `row` (replacing it where present, else appending).
void SetMember(base::json::Value* row, const std::string& name, base::json::Value value);

struct restartPolicy {
  uint32_t consecutive = 0;
  uint32_t probeFailures = 0;
  std::deque<base::WallTime> recent;
  base::WallTime nextRestart{};
  base::WallTime circuitUntil{};
  base::WallTime nextProbe{};
  base::WallTime started{};
  base::WallTime lastHeartbeat{};
  bool exitObserved = false;
  std::string degraded;
  std::string lastExit;

  // A new process of the role started at `t`.
  void spawned(base::WallTime t);
  // The role's current process exited (or was given up) at `now`; counted once per
  // process. `seed` jitters the back-off.
  void exited(base::WallTime now, uint64_t seed);
  // A check succeeded at `t`.
  void healthy(base::WallTime t);
  // Writes the policy's members into the status row (an object).
  void project(base::json::Value* row, base::WallTime now) const;

  // The back-off in milliseconds after `failures` consecutive exits.
  static uint64_t restartDelay(uint32_t failures, uint64_t seed);

  bool probeDue(base::WallTime now) const { return !exitObserved && now >= nextProbe; }
  bool restartDue(base::WallTime now) const { return exitObserved && now >= nextRestart; }
};

}  // namespace quorvel::supervisor
