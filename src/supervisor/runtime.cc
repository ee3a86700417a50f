// The role table: the start sequence, the maintenance passes, the role shutdown and the
// lifecycle events of the roles.
#include <cerrno>
#include <chrono>
#include <set>

#include "base/fs.h"
#include "supervisor/errors.h"
#include "supervisor/notify.h"
#include "supervisor/run.h"

namespace quorvel::supervisor {

using base::Context;
using base::Status;
using base::WallTime;
using std::chrono::seconds;

namespace {

constexpr auto kReadinessPoll = std::chrono::milliseconds(50);
constexpr auto kProbePeriod = seconds(10);
constexpr auto kControlProbeLimit = seconds(3);
constexpr auto kWorkerHealthLimit = seconds(10);
constexpr uint32_t kProbeFailuresToEnd = 3;
constexpr auto kNeverReadyAllowance = seconds(45);
constexpr auto kQuiesceLimit = seconds(10);
constexpr auto kControlRestartLimit = seconds(120);
constexpr auto kRoleRestartLimit = seconds(45);
constexpr auto kRetryAfterFailedRestart = seconds(300);
constexpr auto kStopLimit = seconds(30);

constexpr const char* kProbeFailed = "functional health probe failed";
constexpr const char* kAccountProbeFailed = "functional account health probe failed";
constexpr const char* kModelProbeFailed = "functional model worker health probe failed";
constexpr const char* kDependencyUnavailable = "functional health dependency unavailable";
constexpr const char* kStoppedAnswering = "role stopped answering functional health probes";
constexpr const char* kRestartFailed = "restart failed";
constexpr const char* kNotConfirmed = "replacement role is not confirmed ready";

// The "exit" of a role that was given up after its probes, and of one whose process is gone
// without an exit status the Supervisor could read.
constexpr const char* kExitProbes = "stopped answering health probes";
constexpr const char* kExitGone = "process no longer running";

bool IsZero(WallTime t) { return t == WallTime{}; }

// The exit of a reaped child as its result says it ("child exited with status 1", "child ended
// by signal 9"): our own fixed words and a number.
std::string ExitText(const Status& exit) {
  return exit.ok() ? std::string("child exited with status 0") : exit.message();
}

}  // namespace

runtime::runtime(Config cfg, DerivationRef d, int64_t rev, std::string url)
    : config(std::move(cfg)),
      healthURL(std::move(url)),
      clock_(config.Clock ? config.Clock : &base::Clock::Real()) {
  derived = std::move(d);
  revision = rev;
  published_ = *this;
}

Status runtime::notify(std::string_view message) {
  if (config.Notify) return config.Notify(message);
  return NotifyServiceManager(message);
}

void runtime::publish() {
  std::lock_guard<std::mutex> l(mu);
  published_ = static_cast<const roleTable&>(*this);
}

void runtime::event(std::string_view name, const std::string& role, base::LogFields fields) {
  fields.insert(fields.begin(), base::LogField("role", role));
  config.Log.Event(name, fields);
}

void runtime::exitEvents(const std::string& role, pid_t pid, std::string exit,
                         const restartPolicy& p) {
  event("supervisor.role_exited", role,
        {{"pid", static_cast<int64_t>(pid)}, {"exit", std::move(exit)}});
  if (!IsZero(p.circuitUntil) && p.nextRestart == p.circuitUntil) {
    event("supervisor.restart_circuit_opened", role, {{"until", FormatInstant(p.circuitUntil)}});
  } else {
    event("supervisor.restart_scheduled", role,
          {{"deadline", FormatInstant(p.nextRestart)},
           {"consecutive_failures", static_cast<uint64_t>(p.consecutive)}});
  }
}

void runtime::restartEvents(const std::string& role, const restartPolicy& p) {
  // The first attempt after the exit that opened the circuit closes it.
  if (!IsZero(p.circuitUntil) && p.lastExit != kRestartFailed) {
    event("supervisor.restart_circuit_closed", role);
  }
}

void runtime::restartFailed(const std::string& role, restartPolicy& p, WallTime now) {
  p.lastExit = kRestartFailed;
  p.degraded = kNotConfirmed;
  p.nextRestart = now + kRetryAfterFailedRestart;
  event("supervisor.restart_failed", role, {{"next_attempt", FormatInstant(p.nextRestart)}});
}

Status runtime::start(const Context& ctx) {
  Startup& s = *config.Prepared;
  auto [proc, started_status] =
      s.StartSupervisedControl(ctx, config.Environment, config.Output, config.Native);
  child = proc;
  childIdentity = child ? child->Identity() : ProcessIdentity{};
  started = Now();
  controlAnswering = false;
  publish();
  if (!started_status.ok()) return started_status;
  if (!child) return ErrInstance;
  const ProcessIdentity identity = childIdentity;
  for (;;) {
    if (!identity.Alive()) return ErrInstance;
    Status probed = probe(ctx);
    if (!probed.ok()) {
      if (child->Exited()) {
        Status exit = child->Exit();
        if (exit.ok()) return ErrInstance;
        return base::Error::Join({base::Error(ErrInstance), exit.error()});
      }
      QUORVEL_RETURN_IF_ERROR(base::Sleep(ctx, kReadinessPoll));
      continue;
    }
    controlAnswering = true;
    if (config.Transports) {
      QUORVEL_ASSIGN_OR_RETURN(auto accounts,
                               s.StartSupervisedTransports(ctx, config.Environment, config.Output));
      transportHealth = accounts;
      bool all = true;
      for (const auto& a : accounts) all = all && a.Healthy;
      if (!all) {
        QUORVEL_RETURN_IF_ERROR(maintainTransportsLocked(ctx, Now()));
        QUORVEL_RETURN_IF_ERROR(base::Sleep(ctx, kReadinessPoll));
        continue;
      }
    }
    if (config.ModelWorker) {
      QUORVEL_RETURN_IF_ERROR(
          s.StartSupervisedModelWorker(ctx, config.Environment, config.Output).status());
    }
    QUORVEL_RETURN_IF_ERROR(
        s.StartSupervisedTranscription(ctx, config.Environment, config.Output).status());
    ready = Now();
    publish();
    event("supervisor.role_ready", "control", {{"pid", static_cast<int64_t>(identity.pid)}});
    return Status();
  }
}

Status runtime::retireControlLocked(const Context& ctx) {
  Startup& s = *config.Prepared;
  QUORVEL_ASSIGN_OR_RETURN(auto workers, s.SupervisedWorkerSnapshot(ctx));
  QUORVEL_RETURN_IF_ERROR(s.StopSupervisedControl(ctx));
  for (const auto& w : workers) pendingNativeRestarts[w.Worker] += w.RestartCount + 1;
  return Status();
}

Status runtime::restartControlLocked(const Context& ctx) {
  QUORVEL_RETURN_IF_ERROR(retireControlLocked(ctx));
  QUORVEL_ASSIGN_OR_RETURN(auto active, config.Prepared->RefreshSupervisorCore(ctx));
  derived = active.derived;
  revision = active.id;
  QUORVEL_RETURN_IF_ERROR(start(ctx));
  for (const auto& [worker, n] : pendingNativeRestarts) nativeRestarts[worker] += n;
  pendingNativeRestarts.clear();
  ++restarts;
  return Status();
}

Status runtime::maintainControlLocked(const Context& ctx, WallTime now) {
  if (!child) return ErrInstance;
  if (!controlPolicy) {
    controlPolicy.emplace();
    controlPolicy->spawned(started);
    controlPolicy->healthy(ready);
  }
  restartPolicy& p = *controlPolicy;
  bool exited = child->Exited();
  std::string why = exited ? ExitText(child->Exit()) : kExitProbes;
  if (!exited && !p.exitObserved) {
    if (!p.probeDue(now)) return Status();
    p.nextProbe = now + kProbePeriod;
    Status probed;
    {
      base::CancelScope limit = base::WithTimeout(ctx, kControlProbeLimit);
      probed = probe(limit);
    }
    controlAnswering = probed.ok();
    if (probed.ok()) {
      p.healthy(now);
      return Status();
    }
    auto dependency_down = [&] {
      p.probeFailures = 0;
      p.degraded = kDependencyUnavailable;
    };
    for (const auto& [name, wp] : workerPolicies) {
      if (wp.exitObserved) {
        dependency_down();
        return Status();
      }
    }
    auto health = config.Prepared->SupervisedWorkerHealth(ctx);
    if (!health.ok()) return Status();
    for (const auto& w : *health) {
      if (!w.Healthy) {
        dependency_down();
        return Status();
      }
    }
    ++p.probeFailures;
    p.degraded = kProbeFailed;
    event("supervisor.probe_failed", "control",
          {{"failures", static_cast<uint64_t>(p.probeFailures)}});
    if (p.probeFailures < kProbeFailuresToEnd) return Status();
    p.degraded = kStoppedAnswering;
    publish();
    QUORVEL_RETURN_IF_ERROR(retireControlLocked(ctx));
    exited = true;
  }
  if (exited && !p.exitObserved) {
    const pid_t pid = child->Identity().pid;
    publish();
    QUORVEL_RETURN_IF_ERROR(retireControlLocked(ctx));
    p.exited(now, UnixNanos(now));
    ready = WallTime{};
    controlAnswering = false;
    exitEvents("control", pid, why, p);
    publish();
  }
  if (p.restartDue(now)) {
    restartEvents("control", p);
    Status restarted;
    {
      base::CancelScope limit = base::WithTimeout(ctx, kControlRestartLimit);
      restarted = restartControlLocked(limit);
    }
    if (!restarted.ok()) {
      restartFailed("control", p, now);
    } else {
      p.spawned(started);
      p.healthy(ready);
    }
    publish();
  }
  return Status();
}

// What tells the three kinds of role apart in their common pass.
template <typename Record>
struct roleKind {
  std::function<std::string(const Record&)> key;
  std::function<std::string(const std::string& key)> role;  // the role name of a key
  const char* degraded;
  // Runner workers: new starts take the record's `Ready` (the health query is not
  // consulted), the health query runs after the exits were recorded and under its own
  // limit, every failed probe counts, and a restart is counted by the worker's own record.
  bool native = false;
  // Transports: a restart is confirmed by the health query (else by the snapshot).
  bool reread_by_health = false;
  std::function<base::Result<std::vector<Record>>(const Context&)> snapshot, health;
  std::function<Status(const Context&, const std::string&)> quiesce, restart;
  // Where the pass leaves its records for `status`.
  std::function<void(const std::vector<Record>&)> on_snapshot;
  std::function<void(const base::Result<std::vector<Record>>&)> on_health;
};

template <typename Record>
Status runtime::maintainRoles(const Context& ctx, WallTime now, const roleKind<Record>& k,
                              std::map<std::string, restartPolicy>& policies,
                              std::map<std::string, pid_t>& pids) {
  QUORVEL_ASSIGN_OR_RETURN(std::vector<Record> snapshot, k.snapshot(ctx));
  if (k.on_snapshot) k.on_snapshot(snapshot);
  std::map<std::string, bool> healthy;
  auto query_health = [&] {
    base::Result<std::vector<Record>> health = [&] {
      if (!k.native) return k.health(ctx);
      base::CancelScope limit = base::WithTimeout(ctx, kWorkerHealthLimit);
      return k.health(limit);
    }();
    if (health.ok()) {
      for (const auto& h : *health) healthy[k.key(h)] = h.Healthy;
    }
    if (k.on_health) k.on_health(health);
  };
  auto any = [&](bool with_new) {
    for (const auto& r : snapshot) {
      auto it = policies.find(k.key(r));
      if (it == policies.end() ? with_new : it->second.probeDue(now)) return true;
    }
    return false;
  };
  auto give_up = [&](const std::string& key, pid_t pid, restartPolicy& p,
                     const char* exit) -> Status {
    publish();
    base::CancelScope limit = base::WithTimeout(ctx, kQuiesceLimit);
    QUORVEL_RETURN_IF_ERROR(k.quiesce(limit, key));
    p.exited(now, UnixNanos(now));
    exitEvents(k.role(key), pid, exit, p);
    return Status();
  };
  auto spawned = [&](const std::string& key, restartPolicy& p, const Record& r) {
    p.spawned(r.Started);
    if (k.native) {
      p.healthy(r.Ready);
    } else if (healthy[key]) {
      p.healthy(now);
    }
    pids[key] = r.Identity.pid;
  };

  // New roles, new processes and exits; the transports and model roles consult the health
  // query for a new start, so it runs first for them.
  if (!k.native && any(true)) query_health();
  std::set<std::string> created;
  for (const auto& r : snapshot) {
    const std::string key = k.key(r);
    auto it = policies.find(key);
    if (it == policies.end()) {
      spawned(key, policies[key], r);
      created.insert(key);
      continue;
    }
    restartPolicy& p = it->second;
    bool alive = r.Identity.Alive();
    if (r.Identity.pid != pids[key] && alive) {
      spawned(key, p, r);
    } else if (!alive && !p.exitObserved) {
      QUORVEL_RETURN_IF_ERROR(give_up(key, r.Identity.pid, p, kExitGone));
    }
  }
  if (k.native && any(false)) query_health();

  // Due probes and due restarts.
  for (const auto& r : snapshot) {
    const std::string key = k.key(r);
    if (!k.native && created.contains(key)) continue;
    restartPolicy& p = policies[key];
    const std::string role = k.role(key);
    if (p.probeDue(now)) {
      p.nextProbe = now + kProbePeriod;
      if (healthy[key]) {
        p.healthy(now);
      } else if (k.native || !IsZero(r.Ready) || r.Started <= now - kNeverReadyAllowance) {
        ++p.probeFailures;
        p.degraded = k.degraded;
        event("supervisor.probe_failed", role,
              {{"failures", static_cast<uint64_t>(p.probeFailures)}});
        if (p.probeFailures >= kProbeFailuresToEnd) {
          QUORVEL_RETURN_IF_ERROR(give_up(key, r.Identity.pid, p, kExitProbes));
        }
      }
    }
    if (!p.restartDue(now)) continue;
    restartEvents(role, p);
    publish();
    Status restarted;
    {
      base::CancelScope limit = base::WithTimeout(ctx, kRoleRestartLimit);
      restarted = k.restart(limit, key);
    }
    if (!restarted.ok()) {
      restartFailed(role, p, now);
      continue;
    }
    if (!k.native) auxiliaryRestarts[role] += 1;
    QUORVEL_ASSIGN_OR_RETURN(std::vector<Record> again,
                             k.reread_by_health ? k.health(ctx) : k.snapshot(ctx));
    for (const auto& n : again) {
      if (k.key(n) != key) continue;
      pids[key] = n.Identity.pid;
      p.spawned(n.Started);
      if (k.native) {
        p.healthy(n.Ready);
      } else if (k.reread_by_health && n.Healthy) {
        p.healthy(now);
      }
      event("supervisor.role_ready", role, {{"pid", static_cast<int64_t>(n.Identity.pid)}});
    }
  }
  return Status();
}

Status runtime::maintainNativeLocked(const Context& ctx, WallTime now) {
  if (!config.Native || !child || !child->Identity().Alive()) {
    workerSnapshot.clear();
    workerHealth.clear();
    return Status();
  }
  Startup& s = *config.Prepared;
  roleKind<WorkerHealth> k;
  k.key = [](const WorkerHealth& r) { return r.Worker; };
  k.role = [](const std::string& worker) { return roleForWorker(worker); };
  k.degraded = kProbeFailed;
  k.native = true;
  k.snapshot = [&](const Context& c) { return s.SupervisedWorkerSnapshot(c); };
  k.health = [&](const Context& c) { return s.SupervisedWorkerHealth(c); };
  k.quiesce = [&](const Context& c, const std::string& w) {
    return s.QuiesceSupervisedWorker(c, w);
  };
  k.restart = [&](const Context& c, const std::string& w) {
    return s.RestartSupervisedWorker(c, w);
  };
  k.on_snapshot = [this](const std::vector<WorkerHealth>& r) { workerSnapshot = r; };
  k.on_health = [this](const base::Result<std::vector<WorkerHealth>>& r) {
    workerHealth = r.ok() ? *r : std::vector<WorkerHealth>{};
  };
  return maintainRoles(ctx, now, k, workerPolicies, workerPIDs);
}

Status runtime::maintainTransportsLocked(const Context& ctx, WallTime now) {
  if (!config.Transports) return Status();
  Startup& s = *config.Prepared;
  roleKind<TransportHealth> k;
  k.key = [](const TransportHealth& r) { return r.Account; };
  k.role = [](const std::string& account) { return "transport:" + account; };
  k.degraded = kAccountProbeFailed;
  k.reread_by_health = true;
  k.snapshot = [&](const Context& c) { return s.SupervisedTransportSnapshot(c); };
  k.health = [&](const Context& c) { return s.SupervisedTransportHealth(c); };
  k.quiesce = [&](const Context& c, const std::string& a) {
    return s.QuiesceSupervisedTransport(c, a);
  };
  k.restart = [&](const Context& c, const std::string& a) {
    return s.RestartSupervisedTransport(c, a, config.Environment, config.Output);
  };
  k.on_health = [this](const base::Result<std::vector<TransportHealth>>& r) {
    transportHealth = r.ok() ? std::optional(*r) : std::nullopt;
  };
  return maintainRoles(ctx, now, k, transportPolicies, transportPIDs);
}

Status runtime::maintainModelsLocked(const Context& ctx, WallTime now) {
  Startup& s = *config.Prepared;
  roleKind<ModelHealth> k;
  k.key = [](const ModelHealth& r) { return r.Role; };
  k.role = [](const std::string& role) { return role; };
  k.degraded = kModelProbeFailed;
  k.snapshot = [&](const Context& c) -> base::Result<std::vector<ModelHealth>> {
    auto [records, err] = s.SupervisedModelWorkerSnapshot(c);
    if (!err.ok()) return err;
    return records;
  };
  k.health = [&](const Context& c) { return s.SupervisedModelWorkerHealth(c); };
  k.quiesce = [&](const Context& c, const std::string& r) {
    return s.QuiesceSupervisedModelWorker(c, r);
  };
  k.restart = [&](const Context& c, const std::string& r) {
    return s.RestartSupervisedModelWorker(c, r, config.Environment, config.Output);
  };
  k.on_health = [this](const base::Result<std::vector<ModelHealth>>& r) {
    modelHealth = r.ok() ? std::optional(*r) : std::nullopt;
  };
  return maintainRoles(ctx, now, k, modelPolicies, modelPIDs);
}

Status runtime::shutdownRoles() {
  base::CancelScope limit = base::WithTimeout(Context::Background(), kStopLimit);
  notify(kStoppingMessage).IgnoreError();
  Startup& s = *config.Prepared;
  const std::pair<const char*, Status> stops[] = {
      {"stop_transcription", s.StopSupervisedTranscription(limit)},
      {"stop_model_worker", s.StopSupervisedModelWorker(limit)},
      {"stop_transports", s.StopSupervisedTransports(limit)},
      {"stop_control", s.StopSupervisedControl(limit)},
  };
  std::vector<Status> failures;
  for (const auto& [stage, status] : stops) {
    LogStopFailure(config.Log, stage, status);
    failures.push_back(status);
  }
  return base::JoinStatus(std::move(failures));
}

void LogStopFailure(const base::Logger& log, std::string_view stage, const Status& failure) {
  if (failure.ok()) return;
  const base::Error& e = failure.error();
  const int code = base::fs::OsErrorCode(failure);
  std::string klass = "other";
  if (e.Is(base::ErrDeadlineExceeded)) {
    klass = "deadline";
  } else if (e.Is(base::ErrCanceled)) {
    klass = "canceled";
  } else if (e.Is(ErrInstance)) {
    klass = "instance";
  } else if (e.Is(ErrProtocol)) {
    klass = "protocol";
  } else if (code != 0) {
    klass = "system";
  }
  // A sentinel's fixed sentence, or the error number: never the failure's own text, which
  // may carry paths or other values.
  std::string message = "unclassified failure";
  if (const base::Sentinel* s = e.sentinel()) {
    message = s->text();
  } else if (code != 0) {
    message = "system error " + std::to_string(code);
  }
  log.Refusal({{"event", "supervisor.stop_failed"},
               {"stage", std::string(stage)},
               {"class", klass},
               {"message", message}});
}

}  // namespace quorvel::supervisor
