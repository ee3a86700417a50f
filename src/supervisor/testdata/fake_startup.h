// Test support: a prepared start-up double whose control service is a real child process
// and whose health endpoint is a real HTTP server of the test.
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "control/runtimeownership/supervised_command.h"
#include "supervisor/startup.h"
#include "testing/http_server.h"

namespace quorvel::supervisor {

// Answers every GET with {"ok": healthy}.
class HealthServer {
 public:
  HealthServer()
      : server_([this](const std::string&, const std::string&) {
          return testing::HTTPReply{200, healthy ? R"({"ok":true})" : R"({"ok":false})"};
        }) {}
  int port() const { return server_.port(); }
  std::atomic<bool> healthy{true};

 private:
  testing::HTTPServer server_;
};

class FakeDerivation : public Derivation {
 public:
  explicit FakeDerivation(std::string producer) : producer_(std::move(producer)) {}
  std::string ProducerJSON() const override { return producer_; }
  base::Result<bool> NativeReadinessRequired() const override { return false; }

 private:
  std::string producer_;
};

class FakeControl : public ControlProcess {
 public:
  explicit FakeControl(std::shared_ptr<runtimeownership::SupervisedProcess> c)
      : child(std::move(c)) {
    identity = *CaptureIdentity(child->pid());
  }
  ProcessIdentity Identity() const override { return identity; }
  bool Exited() const override { return child->Done(); }
  base::Status Exit() const override { return child->Exit(); }
  std::shared_ptr<runtimeownership::SupervisedProcess> child;
  ProcessIdentity identity;
};

// The prepared start-up double: the control service is `sleep`, the other roles are absent.
class FakeStartup : public Startup {
 public:
  explicit FakeStartup(int port)
      : derived(std::make_shared<FakeDerivation>(R"({"listen":"127.0.0.1:)" + std::to_string(port) +
                                                 R"("})")) {}

  base::Result<ActiveConfiguration> SupervisorConfiguration(const base::Context&) override {
    return ActiveConfiguration{derived, 7};
  }
  std::pair<ControlRef, base::Status> StartSupervisedControl(const base::Context&, const Env& env,
                                                             ChildOutput, bool) override {
    std::lock_guard<std::mutex> l(mu);
    runtimeownership::SupervisedCommand cmd;
    cmd.path = control_argv[0];
    cmd.argv = control_argv;
    cmd.env = env;
    auto child = runtimeownership::SupervisedProcess::Start(cmd);
    if (!child.ok()) return {nullptr, child.status()};
    control = std::make_shared<FakeControl>(*child);
    ++starts;
    return {control, base::Status()};
  }
  base::Status StopSupervisedControl(const base::Context& ctx) override {
    while (hold_stops) {  // a stop that hangs until the test lets it go
      stop_held = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::lock_guard<std::mutex> l(mu);
    if (!control) return base::Status();
    QUORVEL_RETURN_IF_ERROR(control->child->Stop(ctx));
    control.reset();
    ++stops;
    stopped.push_back("control");
    return base::Status();
  }
  base::Result<std::vector<TransportHealth>> StartSupervisedTransports(const base::Context&,
                                                                       const Env&,
                                                                       ChildOutput) override {
    return std::vector<TransportHealth>{};
  }
  base::Result<std::optional<ModelHealth>> StartSupervisedModelWorker(const base::Context&,
                                                                      const Env&,
                                                                      ChildOutput) override {
    ++model_starts;
    return std::optional<ModelHealth>();
  }
  base::Result<std::optional<ModelHealth>> StartSupervisedTranscription(const base::Context&,
                                                                        const Env&,
                                                                        ChildOutput) override {
    ++transcription_starts;
    return std::optional<ModelHealth>();
  }
  base::Status StopSupervisedTranscription(const base::Context&) override {
    std::lock_guard<std::mutex> l(mu);
    stopped.push_back("transcription");
    return base::Status();
  }
  base::Status StopSupervisedModelWorker(const base::Context&) override {
    std::lock_guard<std::mutex> l(mu);
    stopped.push_back("worker");
    return base::Status();
  }
  base::Status StopSupervisedTransports(const base::Context&) override {
    std::lock_guard<std::mutex> l(mu);
    stopped.push_back("transports");
    return base::Status();
  }
  base::Result<std::vector<WorkerHealth>> SupervisedWorkerHealth(const base::Context&) override {
    std::lock_guard<std::mutex> l(mu);
    if (!worker_health_ok) return base::Error::Message("worker health unavailable");
    auto out = workers;
    for (auto& w : out) {
      w.Healthy = worker_healthy[w.Worker];
      if (auto it = health_identity.find(w.Worker); it != health_identity.end()) {
        w.Identity = it->second;
      }
    }
    return out;
  }
  base::Result<std::vector<WorkerHealth>> SupervisedWorkerSnapshot(const base::Context&) override {
    std::lock_guard<std::mutex> l(mu);
    if (!control) return std::vector<WorkerHealth>{};  // the workers belong to the control child
    return workers;
  }
  base::Status RestartSupervisedWorker(const base::Context&, const std::string&) override {
    return base::Status();
  }
  base::Status QuiesceSupervisedWorker(const base::Context&, const std::string& w) override {
    std::lock_guard<std::mutex> l(mu);
    quiesced.push_back(w);
    return base::Status();
  }
  base::Result<std::vector<TransportHealth>> SupervisedTransportHealth(
      const base::Context&) override {
    std::lock_guard<std::mutex> l(mu);
    return transports;
  }
  base::Result<std::vector<TransportHealth>> SupervisedTransportSnapshot(
      const base::Context&) override {
    std::lock_guard<std::mutex> l(mu);
    return transports;
  }
  base::Status QuiesceSupervisedTransport(const base::Context&, const std::string& a) override {
    std::lock_guard<std::mutex> l(mu);
    quiesced.push_back("transport:" + a);
    return base::Status();
  }
  base::Status RestartSupervisedTransport(const base::Context&, const std::string& a, const Env&,
                                          ChildOutput) override {
    std::lock_guard<std::mutex> l(mu);
    if (fail_restarts) return base::Error::Message("not confirmed");
    restarted.push_back("transport:" + a);
    return base::Status();
  }
  base::Result<std::vector<ModelHealth>> SupervisedModelWorkerHealth(
      const base::Context&) override {
    return std::vector<ModelHealth>{};
  }
  std::pair<std::vector<ModelHealth>, base::Status> SupervisedModelWorkerSnapshot(
      const base::Context& ctx) override {
    return {{}, ctx.Err()};
  }
  base::Status QuiesceSupervisedModelWorker(const base::Context&, const std::string&) override {
    return base::Status();
  }
  base::Status RestartSupervisedModelWorker(const base::Context&, const std::string& role,
                                            const Env&, ChildOutput) override {
    restarted_models.push_back(role);
    return base::Status();
  }
  base::Result<DerivationRef> ReconcileSupervisorConfiguration(const base::Context&, int64_t,
                                                               const std::string&) override {
    return derived;
  }
  base::Result<ActiveConfiguration> RefreshSupervisorCore(const base::Context&) override {
    return ActiveConfiguration{derived, 8};
  }

  pid_t ControlPid() {
    std::lock_guard<std::mutex> l(mu);
    return control ? control->child->pid() : 0;
  }

  std::mutex mu;
  DerivationRef derived;
  std::shared_ptr<FakeControl> control;
  std::atomic<int> starts{0}, stops{0}, model_starts{0}, transcription_starts{0};
  std::atomic<bool> hold_stops{false}, stop_held{false};
  std::vector<std::string> stopped;
  // The control service's command line.
  std::vector<std::string> control_argv = {"/bin/sleep", "300"};
  std::vector<WorkerHealth> workers;
  std::map<std::string, bool> worker_healthy;
  std::map<std::string, ProcessIdentity> health_identity;  // a health record's other process
  bool worker_health_ok = true;
  std::vector<TransportHealth> transports;
  bool fail_restarts = false;
  std::vector<std::string> quiesced;
  std::vector<std::string> restarted;
  std::vector<std::string> restarted_models;
};

}  // namespace quorvel::supervisor
