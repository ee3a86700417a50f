#include "supervisor/restart_policy.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "base/time.h"

namespace quorvel::supervisor {

namespace {
constexpr auto kWindow = std::chrono::seconds(600);
constexpr size_t kCircuitExits = 8;
constexpr auto kCircuitOpenFor = std::chrono::seconds(300);
constexpr auto kResetUptime = std::chrono::seconds(300);
constexpr auto kStaleHeartbeat = std::chrono::seconds(35);

bool IsZero(base::WallTime t) { return t == base::WallTime{}; }
}  // namespace

uint64_t UnixNanos(base::WallTime t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  return ns < 0 ? 0 : static_cast<uint64_t>(ns);
}

std::string FormatInstant(base::WallTime t) {
  return base::FormatRFC3339(base::Time::FromWall(t));
}

base::json::Value InstantOrNull(base::WallTime t) {
  if (IsZero(t)) return base::json::Value::Null();
  return base::json::Value::String(FormatInstant(t));
}

void SetMember(base::json::Value* row, const std::string& name, base::json::Value value) {
  for (auto& [k, v] : row->members) {
    if (k == name) {
      v = std::move(value);
      return;
    }
  }
  row->members.emplace_back(name, std::move(value));
}

void restartPolicy::spawned(base::WallTime t) {
  started = t;
  exitObserved = false;
  nextProbe = t;
  lastHeartbeat = {};
  probeFailures = 0;
  nextRestart = {};
  circuitUntil = {};
}

void restartPolicy::exited(base::WallTime now, uint64_t seed) {
  if (exitObserved) return;
  exitObserved = true;
  ++consecutive;
  recent.push_back(now);
  while (!recent.empty() && recent.front() < now - kWindow) recent.pop_front();
  if (recent.size() >= kCircuitExits) {
    circuitUntil = now + kCircuitOpenFor;
    nextRestart = circuitUntil;
    degraded = kCircuitOpen;
  } else {
    nextRestart = now + std::chrono::milliseconds(restartDelay(consecutive, seed));
    degraded = kBackingOff;
  }
  lastExit = kOwningRoleExited;
}

uint64_t restartPolicy::restartDelay(uint32_t failures, uint64_t seed) {
  uint32_t exponent = failures == 0 ? 0 : std::min<uint32_t>(failures - 1, 6);
  uint64_t base = std::min<uint64_t>(uint64_t{1} << exponent, 60);
  uint64_t jitter = 80 + seed % 41;
  return std::min<uint64_t>(base * 1000 * jitter / 100, 60000);
}

void restartPolicy::healthy(base::WallTime t) {
  lastHeartbeat = t;
  probeFailures = 0;
  if (consecutive == 0) {
    degraded.clear();
  } else if (t >= started + kResetUptime) {
    consecutive = 0;
    recent.clear();
    nextRestart = {};
    circuitUntil = {};
    degraded.clear();
  }
}

void restartPolicy::project(base::json::Value* row, base::WallTime now) const {
  using base::json::Value;
  SetMember(row, "consecutive_failures", Value::Number(std::to_string(consecutive)));
  SetMember(row, "backoff_deadline", InstantOrNull(nextRestart));
  SetMember(row, "circuit_open_until", InstantOrNull(circuitUntil));
  Value reason = degraded.empty() ? Value::Null() : Value::String(degraded);
  SetMember(row, "degraded_reason", reason);
  SetMember(row, "last_error", reason);
  SetMember(row, "last_exit", lastExit.empty() ? Value::Null() : Value::String(lastExit));
  SetMember(row, "last_successful_heartbeat", InstantOrNull(lastHeartbeat));
  if (!IsZero(circuitUntil) && now < circuitUntil) {
    SetMember(row, "state", Value::String("failed"));
  } else if (exitObserved) {
    SetMember(row, "state", Value::String("restarting"));
    SetMember(row, "pid", Value::Null());
    SetMember(row, "ready_at", Value::Null());
  } else if (!IsZero(lastHeartbeat) && now - lastHeartbeat > kStaleHeartbeat) {
    SetMember(row, "state", Value::String("starting"));
  }
}

}  // namespace quorvel::supervisor
