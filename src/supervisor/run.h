// The Supervisor: the root process of a home. `Run` takes the home's instance, starts the
// control service and waits for its health probe, then the transports, the model worker and
// the transcription worker, reports readiness to the service manager, answers requests on
// the Supervisor socket, keeps every role alive and feeds the watchdog while the control
// service answers, and stops every role in a fixed order when it ends.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json_value.h"
#include "base/log.h"
#include "supervisor/restart_policy.h"
#include "supervisor/startup.h"

namespace quorvel::supervisor {

template <typename Record>
struct roleKind;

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
  // Where the role lifecycle events and the stop diagnostics go.
  base::Logger Log;
  // The most connections served at once; one more is refused with an error reply, after
  // the oldest connection still waiting for its request has been given up. 0 means the
  // default (64).
  size_t MaxConnections = 0;
};

// What `status` answers from: the role table's members that the status rows show.
struct roleTable {
  DerivationRef derived;
  int64_t revision = 0;
  ControlRef child;
  // The identity of `child` as it started; read by `status` without asking the process
  // object, whose stop may hold it for seconds.
  ProcessIdentity childIdentity;
  base::WallTime started{};
  base::WallTime ready{};
  // Whether the control service's last health probe succeeded.
  bool controlAnswering = false;
  uint64_t restarts = 0;
  std::map<std::string, uint64_t> nativeRestarts;
  std::optional<restartPolicy> controlPolicy;
  std::map<std::string, restartPolicy> workerPolicies;
  std::map<std::string, pid_t> workerPIDs;
  std::map<std::string, restartPolicy> transportPolicies;
  std::map<std::string, pid_t> transportPIDs;
  std::map<std::string, restartPolicy> modelPolicies;
  std::map<std::string, pid_t> modelPIDs;
  std::map<std::string, uint64_t> auxiliaryRestarts;
  std::map<std::string, uint64_t> pendingNativeRestarts;
  // The records of the last passes: the runner workers' last snapshot and health query, and
  // the last health query of the transports and of the model roles (none when it failed).
  std::vector<WorkerHealth> workerSnapshot;
  std::vector<WorkerHealth> workerHealth;
  std::optional<std::vector<TransportHealth>> transportHealth{std::in_place};
  std::optional<std::vector<ModelHealth>> modelHealth{std::in_place};
};

// The role table and the work on the roles.
//
// Two locks. `work` serialises everything that acts on the roles: the start sequence, each
// maintenance tick and watchdog probe, `reconcile` and `restart_role`. It is held across
// probes, stops and restarts, and the members of `roleTable` are read and written only by
// its holder; the methods named ...Locked, `start` and `probe` REQUIRE it. `mu` guards the
// published copy of the table, which `status` answers from: it is held only to copy, never
// across a probe or a process operation, so a status request never waits for them.
class runtime : public roleTable {
 public:
  runtime(Config config, DerivationRef derived, int64_t revision, std::string health_url);

  // Timed, so a request can give up waiting when its own limit ends.
  std::timed_mutex work;

  base::Status start(const base::Context& ctx);
  base::Status probe(const base::Context& ctx);

  base::Status maintainControlLocked(const base::Context& ctx, base::WallTime now);
  base::Status maintainNativeLocked(const base::Context& ctx, base::WallTime now);
  base::Status maintainTransportsLocked(const base::Context& ctx, base::WallTime now);
  base::Status maintainModelsLocked(const base::Context& ctx, base::WallTime now);
  base::Status retireControlLocked(const base::Context& ctx);
  base::Status restartControlLocked(const base::Context& ctx);

  // Copies the table for `status` (REQUIRES `work`). The passes publish before every
  // process operation and when they end, so the copy is never older than the last change.
  void publish();

  // One `status`, `reconcile` or `restart_role` request; `reconcile` and `restart_role` take
  // `work` themselves, `status` only reads the published table. `fd` is the requester's
  // connection (checked for presence), or -1 in tests.
  std::pair<std::string, base::json::Value> handle(const base::Context& ctx,
                                                   const struct request& req, int fd);

  // The role shutdown: notifies "STOPPING=1" and stops transcription, model worker,
  // transports and control, each regardless of the others; their failures joined, each
  // also written as a stop diagnostic.
  base::Status shutdownRoles();
  // The notification to the service manager (or the injected one).
  base::Status notify(std::string_view message);

  base::WallTime Now() const { return clock_->WallNow(); }

  const Config config;
  const std::string healthURL;

 private:
  base::json::Value statusRows(const roleTable& table, std::string* error);
  std::string restartRoleLocked(const base::Context& ctx, const std::string& role);
  // The pass of the runner workers, the transports and the model roles.
  template <typename Record>
  base::Status maintainRoles(const base::Context& ctx, base::WallTime now,
                             const roleKind<Record>& kind,
                             std::map<std::string, restartPolicy>& policies,
                             std::map<std::string, pid_t>& pids);
  // One lifecycle event of `role`.
  void event(std::string_view name, const std::string& role, base::LogFields fields = {});
  // The events of a role's exit as its policy recorded it (exit, then the scheduled
  // restart or the opened circuit).
  void exitEvents(const std::string& role, pid_t pid, std::string exit, const restartPolicy& p);
  // Before a due restart: the event of a circuit that closes with it.
  void restartEvents(const std::string& role, const restartPolicy& p);
  // Records a restart that did not confirm readiness: retried 300 s later.
  void restartFailed(const std::string& role, restartPolicy& p, base::WallTime now);

  base::Clock* clock_;
  std::mutex mu;
  roleTable published_;  // GUARDED_BY(mu)
};

// Writes one diagnostic line for a failed step of the Supervisor's way out ("stage",
// "class" and a fixed "message", never the failure's own text, which may carry values);
// nothing for ok.
void LogStopFailure(const base::Logger& log, std::string_view stage, const base::Status& failure);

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
