// The Supervisor: the root process of a home. `Run` takes the home's instance, starts the
// control service and waits for its health probe, then the transports, the model worker and
// the transcription worker, reports readiness to the service manager, answers requests on
// the Supervisor socket, keeps every role alive and feeds the watchdog while the control
// service answers, and stops every role in a fixed order when it ends.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json_value.h"
#include "supervisor/restart_policy.h"
#include "supervisor/startup.h"

namespace quorvel::supervisor {

struct Config {
  std::string Home;
  // The prepared home; required. Not owned; must outlive `Run`.
  Startup* Prepared = nullptr;
  // The environment every child is started with ("NAME=value" entries).
  std::vector<std::string> Environment;
  bool Native = true;
  bool Transports = true;
  bool ModelWorker = true;
  ChildOutput Output;
  // The clock of every tick, wait and instant; the real clock unless a test injects one.
  base::Clock* Clock = nullptr;
  // Where readiness, watchdog and stopping notifications go (the service manager's
  // socket by default).
  std::function<base::Status(std::string_view)> Notify;
};

// The role table. Every member is read and written only with `mu` held; the methods named
// ...Locked and `start`, `probe` and `handle`'s work REQUIRE it.
class runtime {
 public:
  runtime(Config config, DerivationRef derived, int64_t revision, std::string health_url);

  // Timed, so a request can give up waiting when its own limit ends.
  std::timed_mutex mu;

  base::Status start(const base::Context& ctx);
  base::Status probe(const base::Context& ctx);

  base::Status maintainControlLocked(const base::Context& ctx, base::WallTime now);
  base::Status maintainNativeLocked(const base::Context& ctx, base::WallTime now);
  base::Status maintainTransportsLocked(const base::Context& ctx, base::WallTime now);
  base::Status maintainModelsLocked(const base::Context& ctx, base::WallTime now);
  base::Status retireControlLocked(const base::Context& ctx);
  base::Status restartControlLocked(const base::Context& ctx);

  // One `status`, `reconcile` or `restart_role` request; takes `mu` itself. `fd` is the
  // requester's connection (checked for presence), or -1 in tests.
  std::pair<std::string, base::json::Value> handle(const base::Context& ctx,
                                                   const struct request& req, int fd);

  // The role shutdown: notifies "STOPPING=1" and stops transcription, model worker,
  // transports and control, each regardless of the others; their failures joined.
  base::Status shutdownRoles();

  base::WallTime Now() const { return clock_->WallNow(); }

  // Table state (tests read it with `mu` held).
  Config config;
  DerivationRef derived;
  int64_t revision = 0;
  ControlRef child;
  std::string healthURL;
  base::WallTime started{};
  base::WallTime ready{};
  uint64_t restarts = 0;
  std::map<std::string, uint64_t> nativeRestarts;
  std::unique_ptr<restartPolicy> controlPolicy;
  std::map<std::string, restartPolicy> workerPolicies;
  std::map<std::string, pid_t> workerPIDs;
  std::map<std::string, restartPolicy> transportPolicies;
  std::map<std::string, pid_t> transportPIDs;
  std::map<std::string, restartPolicy> modelPolicies;
  std::map<std::string, pid_t> modelPIDs;
  std::map<std::string, uint64_t> auxiliaryRestarts;
  std::map<std::string, uint64_t> pendingNativeRestarts;

 private:
  base::json::Value statusLocked(const base::Context& ctx, std::string* error);
  std::string restartRoleLocked(const base::Context& ctx, const std::string& role);
  base::Status notify(std::string_view message);
  base::Clock* clock_;
};

// The worker name of a runner-worker role name; `ErrProtocol` for anything else.
base::Result<std::string> workerForRole(const std::string& role);
// The role name of a runner worker's name (the inverse of `workerForRole`).
std::string roleForWorker(const std::string& worker);

// The health URL "http://" + listen + "/healthz" of a producer document; `ErrInstance` when
// "listen" is missing, not decodable or gives no host.
base::Result<std::string> HealthURL(std::string_view producer_json);

// Runs the Supervisor until `ctx` ends, a `shutdown` request arrives, start-up fails or a
// maintenance pass fails; every role is stopped before it returns. `ErrInstance` without a
// prepared start-up.
base::Status Run(const base::Context& ctx, Config config);

}  // namespace quorvel::supervisor
