// The role table: the start sequence, the four maintenance passes and the role shutdown.
#include <chrono>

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

constexpr const char* kProbeFailed = "functional health probe failed";
constexpr const char* kAccountProbeFailed = "functional account health probe failed";
constexpr const char* kModelProbeFailed = "functional model worker health probe failed";
constexpr const char* kDependencyUnavailable = "functional health dependency unavailable";
constexpr const char* kStoppedAnswering = "role stopped answering functional health probes";
constexpr const char* kRestartFailed = "restart failed";
constexpr const char* kNotConfirmed = "replacement role is not confirmed ready";

bool IsZero(WallTime t) { return t == WallTime{}; }

void RestartFailed(restartPolicy& p, WallTime now) {
  p.lastExit = kRestartFailed;
  p.degraded = kNotConfirmed;
  p.nextRestart = now + kRetryAfterFailedRestart;
}

}  // namespace

runtime::runtime(Config cfg, DerivationRef d, int64_t rev, std::string url)
    : config(std::move(cfg)),
      derived(std::move(d)),
      revision(rev),
      healthURL(std::move(url)),
      clock_(config.Clock ? config.Clock : &base::Clock::Real()) {}

Status runtime::notify(std::string_view message) {
  if (config.Notify) return config.Notify(message);
  return NotifyServiceManager(message);
}

Status runtime::start(const Context& ctx) {
  Startup& s = *config.Prepared;
  auto [proc, started_status] =
      s.StartSupervisedControl(ctx, config.Environment, config.Output, config.Native);
  child = proc;
  started = Now();
  if (!started_status.ok()) return started_status;
  if (!child) return ErrInstance;
  const ProcessIdentity identity = child->Identity();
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
    if (config.Transports) {
      QUORVEL_ASSIGN_OR_RETURN(auto accounts,
                               s.StartSupervisedTransports(ctx, config.Environment, config.Output));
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
    controlPolicy = std::make_unique<restartPolicy>();
    controlPolicy->spawned(started);
    controlPolicy->healthy(ready);
  }
  restartPolicy& p = *controlPolicy;
  bool exited = child->Exited();
  if (!exited && !p.exitObserved) {
    if (!p.probeDue(now)) return Status();
    p.nextProbe = now + kProbePeriod;
    Status probed;
    {
      base::CancelScope limit = base::WithTimeout(ctx, kControlProbeLimit);
      probed = probe(limit);
    }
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
    if (p.probeFailures < kProbeFailuresToEnd) return Status();
    p.degraded = kStoppedAnswering;
    QUORVEL_RETURN_IF_ERROR(retireControlLocked(ctx));
    exited = true;
  }
  if (exited && !p.exitObserved) {
    QUORVEL_RETURN_IF_ERROR(retireControlLocked(ctx));
    p.exited(now, UnixNanos(now));
    ready = WallTime{};
  }
  if (p.restartDue(now)) {
    Status restarted;
    {
      base::CancelScope limit = base::WithTimeout(ctx, kControlRestartLimit);
      restarted = restartControlLocked(limit);
    }
    if (!restarted.ok()) {
      RestartFailed(p, now);
    } else {
      p.spawned(started);
      p.healthy(ready);
    }
  }
  return Status();
}

Status runtime::maintainNativeLocked(const Context& ctx, WallTime now) {
  if (!config.Native || !child || !child->Identity().Alive()) return Status();
  Startup& s = *config.Prepared;
  QUORVEL_ASSIGN_OR_RETURN(auto snapshot, s.SupervisedWorkerSnapshot(ctx));
  bool any_due = false;
  for (const auto& w : snapshot) {
    auto it = workerPolicies.find(w.Worker);
    if (it == workerPolicies.end()) {
      restartPolicy& p = workerPolicies[w.Worker];
      p.spawned(w.Started);
      p.healthy(w.Ready);
      workerPIDs[w.Worker] = w.Identity.pid;
      continue;
    }
    restartPolicy& p = it->second;
    bool alive = w.Identity.Alive();
    if (w.Identity.pid != workerPIDs[w.Worker] && alive) {
      p.spawned(w.Started);
      p.healthy(w.Ready);
      workerPIDs[w.Worker] = w.Identity.pid;
    } else if (!alive && !p.exitObserved) {
      base::CancelScope limit = base::WithTimeout(ctx, kQuiesceLimit);
      QUORVEL_RETURN_IF_ERROR(s.QuiesceSupervisedWorker(limit, w.Worker));
      p.exited(now, UnixNanos(now));
    }
    if (p.probeDue(now)) any_due = true;
  }
  std::map<std::string, bool> healthy;
  if (any_due) {
    base::CancelScope limit = base::WithTimeout(ctx, kWorkerHealthLimit);
    auto health = s.SupervisedWorkerHealth(limit);
    if (health.ok()) {
      for (const auto& h : *health) healthy[h.Worker] = h.Healthy;
    }
  }
  for (const auto& w : snapshot) {
    restartPolicy& p = workerPolicies[w.Worker];
    if (p.probeDue(now)) {
      p.nextProbe = now + kProbePeriod;
      if (healthy[w.Worker]) {
        p.healthy(now);
      } else {
        ++p.probeFailures;
        p.degraded = kProbeFailed;
        if (p.probeFailures >= kProbeFailuresToEnd) {
          base::CancelScope limit = base::WithTimeout(ctx, kQuiesceLimit);
          QUORVEL_RETURN_IF_ERROR(s.QuiesceSupervisedWorker(limit, w.Worker));
          p.exited(now, UnixNanos(now));
        }
      }
    }
    if (p.restartDue(now)) {
      Status restarted;
      {
        base::CancelScope limit = base::WithTimeout(ctx, kRoleRestartLimit);
        restarted = s.RestartSupervisedWorker(limit, w.Worker);
      }
      if (!restarted.ok()) {
        RestartFailed(p, now);
        continue;
      }
      QUORVEL_ASSIGN_OR_RETURN(auto again, s.SupervisedWorkerSnapshot(ctx));
      for (const auto& n : again) {
        if (n.Worker != w.Worker) continue;
        workerPIDs[w.Worker] = n.Identity.pid;
        p.spawned(n.Started);
        p.healthy(n.Ready);
      }
    }
  }
  return Status();
}

namespace {

// The shared form of the transport and model passes.
template <typename Record, typename KeyOf, typename Snapshot, typename Health, typename Quiesce,
          typename Restart>
Status MaintainRoles(const Context& ctx, WallTime now,
                     std::map<std::string, restartPolicy>& policies,
                     std::map<std::string, pid_t>& pids, std::map<std::string, uint64_t>& auxiliary,
                     const std::string& role_prefix, const char* degraded, KeyOf key_of,
                     Snapshot snapshot_fn, Health health_fn, Quiesce quiesce_fn, Restart restart_fn,
                     bool health_after_restart) {
  QUORVEL_ASSIGN_OR_RETURN(std::vector<Record> snapshot, snapshot_fn(ctx));
  bool need_health = false;
  for (const auto& r : snapshot) {
    auto it = policies.find(key_of(r));
    if (it == policies.end() || it->second.probeDue(now)) need_health = true;
  }
  std::map<std::string, bool> healthy;
  if (need_health) {
    auto health = health_fn(ctx);
    if (health.ok()) {
      for (const auto& h : *health) healthy[key_of(h)] = h.Healthy;
    }
  }
  auto quiesce = [&](const std::string& key, restartPolicy& p) -> Status {
    base::CancelScope limit = base::WithTimeout(ctx, kQuiesceLimit);
    QUORVEL_RETURN_IF_ERROR(quiesce_fn(limit, key));
    p.exited(now, UnixNanos(now));
    return Status();
  };
  for (const auto& r : snapshot) {
    const std::string key = key_of(r);
    auto it = policies.find(key);
    if (it == policies.end()) {
      restartPolicy& p = policies[key];
      p.spawned(r.Started);
      if (healthy[key]) p.healthy(now);
      pids[key] = r.Identity.pid;
      continue;
    }
    restartPolicy& p = it->second;
    bool alive = r.Identity.Alive();
    if (r.Identity.pid != pids[key] && alive) {
      p.spawned(r.Started);
      if (healthy[key]) p.healthy(now);
      pids[key] = r.Identity.pid;
    } else if (!alive && !p.exitObserved) {
      QUORVEL_RETURN_IF_ERROR(quiesce(key, p));
    }
    if (p.probeDue(now)) {
      p.nextProbe = now + kProbePeriod;
      if (healthy[key]) {
        p.healthy(now);
      } else if (!IsZero(r.Ready) || r.Started <= now - kNeverReadyAllowance) {
        ++p.probeFailures;
        p.degraded = degraded;
        if (p.probeFailures >= kProbeFailuresToEnd) QUORVEL_RETURN_IF_ERROR(quiesce(key, p));
      }
    }
    if (p.restartDue(now)) {
      Status restarted;
      {
        base::CancelScope limit = base::WithTimeout(ctx, kRoleRestartLimit);
        restarted = restart_fn(limit, key);
      }
      if (!restarted.ok()) {
        RestartFailed(p, now);
        continue;
      }
      auxiliary[role_prefix + key] += 1;
      if (health_after_restart) {
        QUORVEL_ASSIGN_OR_RETURN(std::vector<Record> again, health_fn(ctx));
        for (const auto& n : again) {
          if (key_of(n) != key) continue;
          pids[key] = n.Identity.pid;
          p.spawned(n.Started);
          if (n.Healthy) p.healthy(now);
        }
      } else {
        QUORVEL_ASSIGN_OR_RETURN(std::vector<Record> again, snapshot_fn(ctx));
        for (const auto& n : again) {
          if (key_of(n) != key) continue;
          pids[key] = n.Identity.pid;
          p.spawned(n.Started);
        }
      }
    }
  }
  return Status();
}

}  // namespace

Status runtime::maintainTransportsLocked(const Context& ctx, WallTime now) {
  if (!config.Transports) return Status();
  Startup& s = *config.Prepared;
  return MaintainRoles<TransportHealth>(
      ctx, now, transportPolicies, transportPIDs, auxiliaryRestarts,
      "transport:", kAccountProbeFailed, [](const TransportHealth& r) { return r.Account; },
      [&](const Context& c) { return s.SupervisedTransportSnapshot(c); },
      [&](const Context& c) { return s.SupervisedTransportHealth(c); },
      [&](const Context& c, const std::string& k) { return s.QuiesceSupervisedTransport(c, k); },
      [&](const Context& c, const std::string& k) {
        return s.RestartSupervisedTransport(c, k, config.Environment, config.Output);
      },
      true);
}

Status runtime::maintainModelsLocked(const Context& ctx, WallTime now) {
  Startup& s = *config.Prepared;
  return MaintainRoles<ModelHealth>(
      ctx, now, modelPolicies, modelPIDs, auxiliaryRestarts, "", kModelProbeFailed,
      [](const ModelHealth& r) { return r.Role; },
      [&](const Context& c) -> base::Result<std::vector<ModelHealth>> {
        auto [records, err] = s.SupervisedModelWorkerSnapshot(c);
        if (!err.ok()) return err;
        return records;
      },
      [&](const Context& c) { return s.SupervisedModelWorkerHealth(c); },
      [&](const Context& c, const std::string& k) { return s.QuiesceSupervisedModelWorker(c, k); },
      [&](const Context& c, const std::string& k) {
        return s.RestartSupervisedModelWorker(c, k, config.Environment, config.Output);
      },
      false);
}

Status runtime::shutdownRoles() {
  base::CancelScope limit = base::WithTimeout(Context::Background(), seconds(30));
  notify(kStoppingMessage).IgnoreError();
  Startup& s = *config.Prepared;
  return base::JoinStatus({s.StopSupervisedTranscription(limit), s.StopSupervisedModelWorker(limit),
                           s.StopSupervisedTransports(limit), s.StopSupervisedControl(limit)});
}

}  // namespace quorvel::supervisor
