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
#include "control/configuration/reconciler.h"
#include "control/runtimeownership/supervised_command.h"
#include "supervisor/client.h"
#include "supervisor/errors.h"
#include "supervisor/testdata/fake_startup.h"
#include "supervisorproto/frame.h"
#include "testing/http_server.h"
#include "testing/temp_dir.h"

namespace quorvel::supervisor {
namespace {

using namespace std::chrono_literals;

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
  // Polls until pred holds. The last answer is the verdict: asking again could see a later
  // state (a status call takes the one connection slot that the next call needs).
  void WaitFor(const std::function<bool()>& pred) {
    bool held = pred();
    for (int i = 0; i < 3000 && !held; ++i) {
      std::this_thread::sleep_for(10ms);
      held = pred();
    }
    ASSERT_TRUE(held);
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
  struct stat st {};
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
  EXPECT_EQ(*Ask(R"({"method":"status"})"),
            R"({"status":"error","data":"Supervisor is starting"})");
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
  struct stat st {};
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

namespace quorvel::supervisor {
namespace {

TEST_F(RunTest, ServiceStopReturnsOnceTheLockIsReleased) {
  HealthServer health;
  FakeStartup startup(health.port());
  base::Status result;
  std::thread supervisor(
      [&] { result = supervisor::Run(base::Context::Background(), MakeConfig(startup)); });
  WaitFor([&] { return Notes().size() == 1; });
  std::ostringstream out;
  base::Status stopped =
      ServiceRequest(base::Context::Background(), home_, "stop", "", "human", out);
  EXPECT_TRUE(stopped.ok()) << stopped.message();
  EXPECT_EQ(out.str(), "Quorvel stopped.\n");
  supervisor.join();
  EXPECT_TRUE(result.ok());
  // Nobody holds the home any more: the client finds no Supervisor.
  EXPECT_TRUE(openLocalClient(base::Context::Background(), home_).Is(ErrNotRunning));
  std::ostringstream none;
  EXPECT_TRUE(ServiceRequest(base::Context::Background(), home_, "status", "", "json", none)
                  .Is(ErrInstance));
  EXPECT_TRUE(ServiceRequest(base::Context::Background(), home_, "reboot", "", "json", none)
                  .Is(ErrProtocol));
}

}  // namespace
}  // namespace quorvel::supervisor

namespace quorvel::supervisor {
namespace {

// The control service's client of the Supervisor socket against this server.
TEST_F(RunTest, TheControlServicesClientReconcilesAndRestartsRoles) {
  HealthServer health;
  FakeStartup startup(health.port());
  base::CancelScope ctx = base::WithCancel(base::Context::Background());
  base::Status result;
  std::thread supervisor([&] { result = supervisor::Run(ctx, MakeConfig(startup)); });
  WaitFor([&] { return Notes().size() == 1; });
  auto client = configuration::SupervisorClient::New(Socket(), 30s);
  ASSERT_TRUE(client.ok());
  auto report = (*client)->Reconcile(base::Context::Background(), 12, R"({"a":1})");
  ASSERT_TRUE(report.ok()) << report.error().message();
  EXPECT_TRUE(report->Confirms(12));
  EXPECT_EQ(report->Unchanged, std::vector<std::string>{"control"});
  auto restarted = (*client)->RestartRole(base::Context::Background(), "transcription");
  ASSERT_TRUE(restarted.ok()) << restarted.error().message();
  EXPECT_EQ(restarted->Restarted, std::vector<std::string>{"transcription"});
  EXPECT_FALSE((*client)->RestartRole(base::Context::Background(), "reasoning-worker:07").ok());
  ctx.Cancel();
  supervisor.join();
}

}  // namespace
}  // namespace quorvel::supervisor

namespace quorvel::supervisor {
namespace {

// `status` never waits for the work on the roles: with the stop of a killed control service
// hanging (and the work lock held by it), it answers from the published table.
TEST_F(RunTest, StatusAnswersWhileTheStopOfARoleHangs) {
  HealthServer health;
  FakeStartup startup(health.port());
  base::CancelScope ctx = base::WithCancel(base::Context::Background());
  base::Status result;
  std::thread supervisor([&] { result = supervisor::Run(ctx, MakeConfig(startup)); });
  WaitFor([&] { return Notes().size() == 1; });
  const pid_t first = startup.ControlPid();
  startup.hold_stops = true;
  ASSERT_EQ(::kill(first, SIGKILL), 0);
  WaitFor([&] { return startup.stop_held.load(); });

  auto reply = Ask(R"({"method":"status"})");
  ASSERT_TRUE(reply.ok()) << reply.error().message();
  auto doc = base::json::Parse(*reply);
  ASSERT_TRUE(doc.ok());
  const auto& control = doc->Find("data")->items.at(0);
  EXPECT_EQ(control.Find("state")->text, "restarting") << *reply;
  EXPECT_TRUE(control.Find("pid")->is_null());

  startup.hold_stops = false;
  WaitFor([&] {
    auto again = Ask(R"({"method":"status"})");
    return again.ok() && again->find(R"("restart_count":1)") != std::string::npos &&
           again->find(R"("state":"ready")") != std::string::npos;
  });
  ctx.Cancel();
  supervisor.join();
}

// A connection for which no room can be made is refused with the protocol's error, and the
// Supervisor keeps serving once a slot is free again.
TEST_F(RunTest, ConnectionsBeyondTheCapWhileEveryHandlerIsBusyAreRefused) {
  HealthServer health;
  FakeStartup startup(health.port());
  Config config = MakeConfig(startup);
  config.MaxConnections = 1;
  base::CancelScope ctx = base::WithCancel(base::Context::Background());
  base::Status result;
  std::thread supervisor([&] { result = supervisor::Run(ctx, config); });
  // Stops and joins the Supervisor on every way out, a failed assertion included.
  struct Join {
    base::CancelScope& ctx;
    std::thread& t;
    ~Join() {
      ctx.Cancel();
      if (t.joinable()) t.join();
    }
  } join{ctx, supervisor};
  WaitFor([&] { return Notes().size() == 1; });

  // The one slot is held by a local-work lease, which is not waiting for a request and so
  // is never given up: the next connection is refused.
  base::fs::Fd lease(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, Socket().c_str());
  ASSERT_EQ(::connect(lease.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_TRUE(
      supervisorproto::WriteFrame(
          lease.get(),
          R"({"method":"acquire_local_work","params":{"kind":"browser","additional_memory_bytes":0}})")
          .ok());
  auto decision = supervisorproto::ReadFrame(lease.get());
  ASSERT_TRUE(decision.ok()) << decision.error().message();
  auto refused = Ask(R"({"method":"status"})");
  ASSERT_TRUE(refused.ok()) << refused.error().message();
  EXPECT_EQ(*refused, R"({"status":"error","data":"Supervisor connection limit reached"})");

  lease.Close().IgnoreError();
  WaitFor([&] {
    auto reply = Ask(R"({"method":"status"})");
    return reply.ok() && reply->rfind(R"({"status":"ok")", 0) == 0;
  });
  ctx.Cancel();
  supervisor.join();
  EXPECT_TRUE(result.Is(base::ErrCanceled));
}

}  // namespace
}  // namespace quorvel::supervisor
