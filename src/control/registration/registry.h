// The worker registry: the control service's record of the runner workers that the
// Supervisor registered, each proven against live processes, and the rules of worker
// identifiers and roles.
//
// Thread-safe: one mutex guards all state and is held for each whole operation, /proc
// reads of identity checks included.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "control/configuration/running.h"
#include "control/registration/frames.h"
#include "control/registration/identity.h"
#include "control/registration/signal.h"

namespace quorvel::registration {

using WorkerMap = std::map<std::string, std::string, std::less<>>;  // worker id -> role

inline constexpr auto kMaxStartupTimeout = std::chrono::seconds(120);
inline constexpr size_t kMaxWatermarks = 4096;

// What the Supervisor promised when it started the control service.
struct Expectations {
  Identity Issuer;   // the Supervisor
  Identity Control;  // this process, with the epoch its start-up drew
  registration::Selected Selected;
  WorkerMap Workers;
  bool OptionalNative = false;
  base::Duration StartupTimeout{};
};

// `ValidateWorkers`: ErrRegistration on the first identifier or role that breaks the
// naming rules, or for more than 16 pooled, 8 dedicated or 1 image worker. Empty passes.
base::Status ValidateWorkers(const WorkerMap& workers);

// `reasoningWorkerID`: "reasoning-agent-<agent>" when dedicated, else "reasoning-<n>" with
// n the first byte of SHA-256(agent) modulo the pooled count (0 counts as 1).
std::string reasoningWorkerID(std::string_view agent, bool dedicated, uint64_t pooled);

// `ReasoningWorkerFor`: the reasoning worker of `agent` under the running configuration.
// ErrRegistration for a missing or recovering snapshot, an unlisted agent, more than 16
// pooled workers or an identifier that breaks the naming rules; the configuration's own
// error when its JSON no longer decodes.
base::Result<std::string> ReasoningWorkerFor(const base::Context& ctx,
                                             const configuration::Running* running,
                                             std::string_view agent);

class Registry {
 public:
  explicit Registry(Expectations expected);
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // The context's error, else ErrRegistration once invalid or when the Supervisor or this
  // process is no longer the recorded process.
  base::Status Check(const base::Context& ctx) const;
  // The expected control identity, after the same check.
  base::Result<Identity> ControlIdentity(const base::Context& ctx) const;
  // Raised once, when the registry is invalidated.
  std::shared_ptr<Signal> Done() const { return done_; }
  // The active registrations, by worker id (a copy).
  std::map<std::string, Record> Active() const;
  // The revocation signal of a worker's active registration; null when it has none.
  std::shared_ptr<Signal> Revoked(std::string_view worker) const;

  // Changes, made only by the registration ingress. Each refusal is ErrRegistration and
  // leaves the registry unchanged.
  base::Status install(const Record& record);
  base::Status revoke(std::string_view worker, uint64_t revision, std::string_view epoch);
  base::Status ready(const std::vector<std::string>& unavailable, bool degraded);
  void invalidate();

  // The expected role of a worker of the start-up expectations; none when not expected.
  std::optional<std::string> ExpectedRole(std::string_view worker) const;

 private:
  struct Entry {
    Record record;
    std::shared_ptr<Signal> revoked;
  };
  struct Watermark {
    uint64_t revision = 0;
    std::string epoch;
  };
  base::Status checkLocked() const;
  base::Status checkRecord(const Record& record) const;

  mutable std::mutex mu_;
  Expectations expected_;
  std::map<std::string, Entry, std::less<>> active_;
  std::map<std::string, Watermark, std::less<>> high_;
  bool revoked_ = false;
  std::shared_ptr<Signal> done_ = std::make_shared<Signal>();
};

}  // namespace quorvel::registration
