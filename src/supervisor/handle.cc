// The requests that work on the role table: status, reconcile and restart_role.
#include "storage/corestore/stored_json.h"
#include "supervisor/errors.h"
#include "supervisor/protocol.h"
#include "supervisor/run.h"

namespace quorvel::supervisor {

using base::Context;
using base::WallTime;
using base::json::Value;

namespace {

Value U64(uint64_t v) { return Value::Number(std::to_string(v)); }

Value Row(const std::string& role, const std::string& state, bool required, Value pid,
          uint64_t restart_count, WallTime started_at, Value ready_at, Value heartbeat,
          WallTime now) {
  return Value::Object({
      {"role", Value::String(role)},
      {"state", Value::String(state)},
      {"required_for_readiness", Value::Bool(required)},
      {"pid", std::move(pid)},
      {"restart_count", U64(restart_count)},
      {"consecutive_failures", U64(0)},
      {"started_at", Value::String(FormatInstant(started_at))},
      {"ready_at", std::move(ready_at)},
      {"last_successful_heartbeat", std::move(heartbeat)},
      {"updated_at", Value::String(FormatInstant(now))},
      {"backoff_deadline", Value::Null()},
      {"circuit_open_until", Value::Null()},
      {"degraded_reason", Value::Null()},
      {"last_error", Value::Null()},
      {"last_exit", Value::Null()},
  });
}

Value PidOf(const ProcessIdentity& id) {
  return id.Alive() ? U64(static_cast<uint64_t>(id.pid)) : Value::Null();
}

Value Report(int64_t revision, std::vector<std::string> restarted, bool reconcile) {
  auto list = [](const std::vector<std::string>& items) {
    Value v = Value::Array();
    for (const auto& i : items) v.items.push_back(Value::String(i));
    return v;
  };
  return Value::Object({
      {"revision", Value::Number(std::to_string(revision))},
      {"started", Value::Array()},
      {"stopped", Value::Array()},
      {"restarted", list(restarted)},
      {"unchanged", reconcile ? list({"control"}) : Value::Array()},
      {"rolled_back", Value::Bool(false)},
      {"errors", Value::Array()},
  });
}

}  // namespace

// The rows of the `status` reply from a copy of the table: no probe and no query of the
// prepared start-up runs here, so the reply never waits for a role.
Value runtime::statusRows(const roleTable& t, std::string* error) {
  WallTime now = Now();
  Value rows = Value::Array();
  {
    std::string state;
    Value pid = Value::Null();
    bool alive = t.child && t.childIdentity.Alive();
    if (!t.child) {
      state = "starting";
    } else if (!alive) {
      state = "restarting";
    } else {
      pid = U64(static_cast<uint64_t>(t.childIdentity.pid));
      state = (t.ready == WallTime{} || !t.controlAnswering) ? "starting" : "ready";
    }
    bool is_ready = state == "ready";
    rows.items.push_back(Row("control", state, true, pid, t.restarts, t.started,
                             is_ready ? InstantOrNull(t.ready) : Value::Null(),
                             is_ready ? Value::String(FormatInstant(now)) : Value::Null(), now));
  }
  std::vector<WorkerHealth> workers = t.workerSnapshot;
  for (auto& w : workers) {
    for (const auto& h : t.workerHealth) {
      if (h.Worker == w.Worker && h.Identity == w.Identity) w.Healthy = h.Healthy;
    }
  }
  auto required =
      t.derived ? t.derived->NativeReadinessRequired() : base::Result<bool>(ErrInstance);
  if (!required.ok()) {
    *error = "native readiness policy is unavailable";
    return {};
  }
  for (const auto& w : workers) {
    bool alive = w.Identity.Alive();
    std::string state = w.Healthy ? "ready" : !alive ? "restarting" : "starting";
    uint64_t count = w.RestartCount;
    if (auto it = t.nativeRestarts.find(w.Worker); it != t.nativeRestarts.end()) {
      count += it->second;
    }
    rows.items.push_back(Row(w.Role, state, *required, PidOf(w.Identity), count, w.Started,
                             w.Healthy ? InstantOrNull(w.Ready) : Value::Null(),
                             w.Healthy ? Value::String(FormatInstant(now)) : Value::Null(), now));
  }
  for (auto& row : rows.items) {
    const Value* role = row.Find("role");
    if (role == nullptr || role->text == "control") continue;
    auto worker = workerForRole(role->text);
    if (!worker.ok()) continue;
    if (auto it = t.workerPolicies.find(*worker); it != t.workerPolicies.end()) {
      it->second.project(&row, now);
    }
  }
  if (!t.transportHealth) {
    *error = "account health is unavailable";
    return {};
  }
  for (const auto& a : *t.transportHealth) {
    Value row =
        Row("transport:" + a.Account, a.Healthy ? "ready" : "starting", true, PidOf(a.Identity),
            0, a.Started, a.Healthy ? InstantOrNull(a.Ready) : Value::Null(),
            a.Healthy ? Value::String(FormatInstant(now)) : Value::Null(), now);
    if (auto it = t.transportPolicies.find(a.Account); it != t.transportPolicies.end()) {
      it->second.project(&row, now);
    }
    rows.items.push_back(std::move(row));
  }
  if (!t.modelHealth) {
    *error = "optional worker health unavailable";
    return {};
  }
  for (const auto& m : *t.modelHealth) {
    rows.items.push_back(Row(m.Role, m.Healthy ? "ready" : "starting", false, PidOf(m.Identity), 0,
                             m.Started, m.Healthy ? InstantOrNull(m.Ready) : Value::Null(),
                             m.Healthy ? Value::String(FormatInstant(now)) : Value::Null(), now));
  }
  for (auto& row : rows.items) {
    const std::string role = row.Find("role")->text;
    if (auto it = t.modelPolicies.find(role); it != t.modelPolicies.end()) {
      it->second.project(&row, now);
    }
    if (role.starts_with("transport:") || role == "worker" || role == "transcription") {
      auto it = t.auxiliaryRestarts.find(role);
      SetMember(&row, "restart_count", U64(it == t.auxiliaryRestarts.end() ? 0 : it->second));
    }
  }
  if (t.controlPolicy) t.controlPolicy->project(&rows.items.front(), now);
  return rows;
}

std::string runtime::restartRoleLocked(const Context& ctx, const std::string& role) {
  Startup& s = *config.Prepared;
  if (role == "worker" || role == "transcription") {
    if (role == "worker" && !config.ModelWorker) return "optional model role disabled";
    if (!s.RestartSupervisedModelWorker(ctx, role, config.Environment, config.Output).ok()) {
      return "optional worker replacement not confirmed";
    }
    modelPolicies.erase(role);
    auxiliaryRestarts[role] += 1;
    event("supervisor.role_ready", role);
    return "";
  }
  if (role.starts_with("transport:")) {
    if (!config.Transports) return "account role disabled";
    std::string account = role.substr(std::string_view("transport:").size());
    if (!s.RestartSupervisedTransport(ctx, account, config.Environment, config.Output).ok()) {
      return "account replacement not confirmed";
    }
    transportPolicies.erase(account);
    auxiliaryRestarts[role] += 1;
    event("supervisor.role_ready", role);
    return "";
  }
  if (role == "control") {
    publish();
    if (!restartControlLocked(ctx).ok()) return "replacement Control is not confirmed ready";
    controlPolicy.emplace();
    controlPolicy->spawned(started);
    controlPolicy->healthy(ready);
    return "";
  }
  auto worker = workerForRole(role);
  if (!worker.ok() || !config.Native) return "unknown supervised role";
  if (!s.RestartSupervisedWorker(ctx, *worker).ok()) {
    return "replacement native worker is not confirmed healthy";
  }
  workerPolicies.erase(*worker);
  event("supervisor.role_ready", role);
  return "";
}

std::pair<std::string, Value> runtime::handle(const Context& ctx, const request& req, int fd) {
  const std::pair<std::string, Value> gone{
      "error", Value::String("Supervisor requester is no longer connected")};
  auto present = [&] { return !ctx.Done() && (fd < 0 || requesterPresent(fd).ok()); };
  if (req.method == "status") {
    if (!present()) return gone;
    roleTable table;
    {
      std::lock_guard<std::mutex> l(mu);
      table = published_;
    }
    std::string error;
    Value rows = statusRows(table, &error);
    if (!error.empty()) return {"error", Value::String(error)};
    return {"ok", std::move(rows)};
  }
  if (req.method != "reconcile" && req.method != "restart_role") {
    return {"error", Value::String("invalid Supervisor request")};
  }
  // The work lock is waited for under the request's own limit.
  std::unique_lock<std::timed_mutex> lock(work, std::defer_lock);
  while (!lock.try_lock_for(std::chrono::milliseconds(50))) {
    if (ctx.Done()) return gone;
  }
  if (!present()) return gone;
  if (req.method == "reconcile") {
    if (!corestore::CanonicalStoredJSON(req.config) || req.revision <= 0) {
      return {"error", Value::String("configuration candidate is invalid")};
    }
    auto next = config.Prepared->ReconcileSupervisorConfiguration(ctx, req.revision, req.config);
    if (!next.ok()) {
      return {"error",
              Value::String("configuration changes supervised launch inputs or failed source "
                            "validation")};
    }
    derived = *next;
    revision = req.revision;
    publish();
    return {"reconciled", Report(revision, {}, true)};
  }
  std::string refused = restartRoleLocked(ctx, req.role);
  publish();
  if (!refused.empty()) return {"error", Value::String(refused)};
  return {"reconciled", Report(revision, {req.role}, false)};
}

}  // namespace quorvel::supervisor
