// The Supervisor's run against a prepared start-up double whose control service is a real
// child process and whose health endpoint is a real HTTP server of the test.
#include "supervisor/run.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <sstream>
#include <thread>

#include "base/fs.h"
#include "control/runtimeownership/supervised_command.h"
#include "supervisor/client.h"
#include "supervisor/errors.h"
#include "supervisorproto/frame.h"
#include "testing/http_server.h"
#include "testing/temp_dir.h"

namespace quorvel::supervisor {
namespace {

using namespace std::chrono_literals;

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
  explicit FakeControl(std::shared_ptr<runtimeownership::SupervisedProcess> c) : child(std::move(c)) {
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
      : derived(std::make_shared<FakeDerivation>(
            R"({"listen":"127.0.0.1:)" + std::to_string(port) + R"("})")) {}

  base::Result<ActiveConfiguration> SupervisorConfiguration(const base::Context&) override {
    return ActiveConfiguration{derived, 7};
  }
  std::pair<ControlRef, base::Status> StartSupervisedControl(const base::Context&, const Env& env,
                                                             ChildOutput, bool) override {
    std::lock_guard<std::mutex> l(mu);
    runtimeownership::SupervisedCommand cmd;
    cmd.path = "/bin/sleep";
    cmd.argv = {"sleep", "300"};
    cmd.env = env;
    auto child = runtimeownership::SupervisedProcess::Start(cmd);
    if (!child.ok()) return {nullptr, child.status()};
    control = std::make_shared<FakeControl>(*child);
    ++starts;
    return {control, base::Status()};
  }
  base::Status StopSupervisedControl(const base::Context& ctx) override {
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
    return std::vector<WorkerHealth>{};
  }
  base::Result<std::vector<WorkerHealth>> SupervisedWorkerSnapshot(const base::Context&) override {
    return std::vector<WorkerHealth>{};
  }
  base::Status RestartSupervisedWorker(const base::Context&, const std::string&) override {
    return base::Status();
  }
  base::Status QuiesceSupervisedWorker(const base::Context&, const std::string&) override {
    return base::Status();
  }
  base::Result<std::vector<TransportHealth>> SupervisedTransportHealth(
      const base::Context&) override {
    return std::vector<TransportHealth>{};
  }
  base::Result<std::vector<TransportHealth>> SupervisedTransportSnapshot(
      const base::Context&) override {
    return std::vector<TransportHealth>{};
  }
  base::Status QuiesceSupervisedTransport(const base::Context&, const std::string&) override {
    return base::Status();
  }
  base::Status RestartSupervisedTransport(const base::Context&, const std::string&, const Env&,
                                          ChildOutput) override {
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
  std::vector<std::string> stopped;
  std::vector<std::string> restarted_models;
};

class RunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = dir_.Join("home");
    ASSERT_EQ(::mkdir(home_.c_str(), 0700), 0);
  }
  Config MakeConfig(FakeStartup& startup) {
    Config c;
    c.Home = home_;
    c.Prepared = &startup;
    c.Environment = {"PATH=/usr/bin:/bin"};
    c.Native = false;
    c.Transports = false;
    c.Notify = [this](std::string_view m) {
      std::lock_guard<std::mutex> l(notes_mu_);
      notes_.emplace_back(m);
      return notify_result_;
    };
    return c;
  }
  std::string Socket() const { return home_ + "/run/supervisor.sock"; }
  // Sends one raw request body and returns the raw reply body.
  base::Result<std::string> Ask(const std::string& body) {
    base::CancelScope ctx = base::WithTimeout(base::Context::Background(), 30s);
    return Exchange(ctx, Socket(), body, 0, ::getuid());
  }
  void WaitFor(const std::function<bool()>& pred) {
    for (int i = 0; i < 3000 && !pred(); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(pred());
  }
  std::vector<std::string> Notes() {
    std::lock_guard<std::mutex> l(notes_mu_);
    return notes_;
  }

  testing::TempDir dir_;
  std::string home_;
  std::mutex notes_mu_;
  std::vector<std::string> notes_;
  base::Status notify_result_;
};

TEST_F(RunTest, RefusesWithoutAPreparedStartupBeforeTouchingTheHome) {
  Config c;
  c.Home = home_;
  EXPECT_TRUE(supervisor::Run(base::Context::Background(), c).Is(ErrInstance));
  struct stat st{};
  EXPECT_NE(::stat((home_ + "/run").c_str(), &st), 0);
}

TEST_F(RunTest, ListenWithoutHostStartsNothing) {
  HealthServer health;
  FakeStartup startup(health.port());
  startup.derived = std::make_shared<FakeDerivation>(R"({"listen":":8790"})");
  EXPECT_TRUE(supervisor::Run(base::Context::Background(), MakeConfig(startup)).Is(ErrInstance));
  EXPECT_EQ(startup.starts, 0);
}

TEST_F(RunTest, StartsServesRestartsAKilledControlAndShutsDownInOrder) {
  HealthServer health;
  health.healthy = false;
  FakeStartup startup(health.port());
  Config config = MakeConfig(startup);
  config.ModelWorker = false;
  base::Status result;
  std::thread supervisor([&] { result = supervisor::Run(base::Context::Background(), config); });

  // Starting: only the local-work methods are answered.
  WaitFor([&] { return startup.starts.load() == 1; });
  WaitFor([&] { return Ask(R"({"method":"status"})").ok(); });
  EXPECT_EQ(*Ask(R"({"method":"status"})"), R"({"status":"error","data":"Supervisor is starting"})");
  auto local = Ask(R"({"method":"local_work_status"})");
  ASSERT_TRUE(local.ok());
  EXPECT_EQ(local->rfind(R"({"status":"ok","data":{"enforcement":"best_effort")", 0), 0u);

  health.healthy = true;
  WaitFor([&] { return Notes().size() == 1; });
  EXPECT_EQ(Notes()[0], "READY=1\nSTATUS=Quorvel supervisor is ready");
  EXPECT_EQ(startup.model_starts, 0);  // --no-worker
  EXPECT_EQ(startup.transcription_starts, 1);

  // The status through the command line's client, as `service status` sends it.
  std::ostringstream out;
  ASSERT_TRUE(ServiceRequest(base::Context::Background(), home_, "status", "", "json", out).ok());
  EXPECT_NE(out.str().find(R"("role":"control")"), std::string::npos) << out.str();
  EXPECT_NE(out.str().find(R"("state":"ready")"), std::string::npos) << out.str();
  EXPECT_NE(out.str().find(R"("schema":"kelm.cli.v1")"), std::string::npos);

  // The control service killed: replaced after its back-off and ready again.
  pid_t first = startup.ControlPid();
  ASSERT_EQ(::kill(first, SIGKILL), 0);
  WaitFor([&] { return startup.starts.load() == 2; });
  WaitFor([&] {
    auto reply = Ask(R"({"method":"status"})");
    return reply.ok() && reply->find(R"("restart_count":1)") != std::string::npos &&
           reply->find(R"("state":"ready")") != std::string::npos;
  });
  EXPECT_NE(startup.ControlPid(), first);

  // A role restarted on request.
  auto restarted = Ask(R"({"method":"restart_role","params":{"role":"transcription"}})");
  ASSERT_TRUE(restarted.ok());
  EXPECT_EQ(*restarted,
            R"({"status":"reconciled","data":{"revision":8,"started":[],"stopped":[],)"
            R"("restarted":["transcription"],"unchanged":[],"rolled_back":false,"errors":[]}})");
  EXPECT_EQ(*Ask(R"({"method":"restart_role","params":{"role":"worker"}})"),
            R"({"status":"error","data":"optional model role disabled"})");
  EXPECT_EQ(*Ask(R"({"method":"restart_role","params":{"role":"reasoning-worker:16"}})"),
            R"({"status":"error","data":"unknown supervised role"})");

  auto stopping = Ask(R"({"method":"shutdown"})");
  ASSERT_TRUE(stopping.ok());
  EXPECT_EQ(*stopping, R"({"status":"ok","data":{"stopping":true}})");
  supervisor.join();
  EXPECT_TRUE(result.ok()) << result.message();
  EXPECT_EQ(Notes().back(), "STOPPING=1");
  std::vector<std::string> want = {"control", "transcription", "worker", "transports", "control"};
  EXPECT_EQ(startup.stopped, want);  // the retirement, then the shutdown's order
  struct stat st{};
  EXPECT_NE(::stat(Socket().c_str(), &st), 0);
  EXPECT_EQ(startup.ControlPid(), 0);
}

TEST_F(RunTest, BadFramesAndStalledClientsNeverStopTheSupervisor) {
  HealthServer health;
  FakeStartup startup(health.port());
  base::CancelScope ctx = base::WithCancel(base::Context::Background());
  base::Status result;
  std::thread supervisor([&] { result = supervisor::Run(ctx, MakeConfig(startup)); });
  WaitFor([&] { return Notes().size() == 1; });

  auto raw = [&](const std::string& bytes) {
    base::fs::Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, Socket().c_str());
    EXPECT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::write(fd.get(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    return fd;
  };
  const struct {
    const char* name;
    std::string bytes;
  } kNoReply[] = {
      {"length 0", std::string("\0\0\0\0", 4)},
      {"length 1 MiB + 1", std::string("\x00\x10\x00\x01", 4)},
      {"stalled mid-frame", std::string("\x00\x00\x00\x20{\"meth", 10)},
  };
  for (const auto& c : kNoReply) {
    SCOPED_TRACE(c.name);
    base::fs::Fd fd = raw(c.bytes);
    char b;
    EXPECT_EQ(::read(fd.get(), &b, 1), 0);  // closed without a reply (after 5 s when stalled)
  }
  EXPECT_EQ(*Ask(R"({"method":"status","method":"status"})"),
            R"({"status":"error","data":"invalid Supervisor request"})");
  EXPECT_EQ(*Ask("[1]"), R"({"status":"error","data":"invalid Supervisor request"})");
  EXPECT_EQ(*Ask(R"({"method":"reconcile","params":{"revision":0,"config":{}}})"),
            R"({"status":"error","data":"configuration candidate is invalid"})");
  auto reconciled = Ask(R"({"method":"reconcile","params":{"revision":12,"config":{"a":1}}})");
  EXPECT_EQ(*reconciled,
            R"({"status":"reconciled","data":{"revision":12,"started":[],"stopped":[],)"
            R"("restarted":[],"unchanged":["control"],"rolled_back":false,"errors":[]}})");

  // A second Supervisor on the same home is refused at once.
  FakeStartup other(health.port());
  EXPECT_TRUE(supervisor::Run(base::Context::Background(), MakeConfig(other)).Is(ErrInstance));
  EXPECT_EQ(other.starts, 0);

  ctx.Cancel();
  supervisor.join();
  EXPECT_TRUE(result.Is(base::ErrCanceled)) << result.message();  // the caller's own end
}

TEST_F(RunTest, FailedReadinessNotificationStopsEveryRole) {
  HealthServer health;
  FakeStartup startup(health.port());
  notify_result_ = base::Error(ErrInstance);
  base::Status result = supervisor::Run(base::Context::Background(), MakeConfig(startup));
  EXPECT_TRUE(result.Is(ErrInstance));
  EXPECT_EQ(startup.starts, 1);
  EXPECT_EQ(startup.ControlPid(), 0);
  EXPECT_EQ(startup.stopped.back(), "control");
}

}  // namespace
}  // namespace quorvel::supervisor
