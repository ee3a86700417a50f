#include "control/configuration/reconciler.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>

#include "control/configuration/errors.h"
#include "supervisorproto/frame.h"
#include "testing/temp_dir.h"
#include "control/configuration/testdata/supervisor_server.h"

namespace quorvel::configuration {
namespace {

using testsupervisor::Listen;
using testsupervisor::TestServer;

constexpr char kConfirm1[] =
    R"({"status":"reconciled","data":{"revision":1,"started":[],"stopped":[],"restarted":[],"unchanged":["control"],"rolled_back":false,"errors":[]}})";
constexpr char kConfirm2[] =
    R"({"status":"reconciled","data":{"revision":2,"started":[],"stopped":[],"restarted":[],"unchanged":["control"],"rolled_back":false,"errors":[]}})";

std::unique_ptr<SupervisorClient> Client(const std::string& path) {
  return *SupervisorClient::New(path, std::chrono::seconds(5));
}

TEST(SupervisorClient, SendsTheCanonicalReconcileRequest) {
  TestServer server([](const std::string&) { return TestServer::Frame(kConfirm2); });
  auto report = Client(server.path())->Reconcile(base::Context::Background(), 2,
                                                  "{ \"b\": 1, \"a\": [true, 2.50] }");
  ASSERT_TRUE(report.ok()) << report.error().message();
  EXPECT_TRUE(report->Confirms(2));
  EXPECT_EQ(report->Unchanged, std::vector<std::string>{"control"});
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0],
            R"({"method":"reconcile","params":{"revision":2,"config":{"a":[true,2.5],"b":1}}})");
}

TEST(SupervisorClient, RefusesBadArgumentsBeforeConnecting) {
  auto ctx = base::Context::Background();
  auto client = Client("/nonexistent/supervisor.sock");
  for (std::string role : {std::string(513, 'r'), std::string("   "), std::string("a\0b", 3)}) {
    EXPECT_TRUE(client->RestartRole(ctx, role).Is(ErrPreparedConfiguration));
  }
  EXPECT_TRUE(client->Reconcile(ctx, 0, "{}").Is(ErrPreparedConfiguration));
  EXPECT_TRUE(client->Reconcile(ctx, 1, "[1]").Is(ErrPreparedConfiguration));
  EXPECT_TRUE(SupervisorClient::New("relative.sock", std::chrono::seconds(1))
                  .Is(ErrPreparedConfiguration));
  EXPECT_TRUE(SupervisorClient::New("/a.sock", std::chrono::seconds(91))
                  .Is(ErrPreparedConfiguration));
}

TEST(SupervisorClient, RestartRoleRequest) {
  TestServer server([](const std::string&) { return TestServer::Frame(kConfirm1); });
  ASSERT_TRUE(Client(server.path())->RestartRole(base::Context::Background(), "transport:x").ok());
  EXPECT_EQ(server.requests()[0], R"({"method":"restart_role","params":{"role":"transport:x"}})");
}

TEST(SupervisorClient, DecodesRepliesStrictly) {
  const struct {
    const char* name;
    std::string reply;
    const base::Sentinel* want;  // null: success
  } kCases[] = {
      {"confirmed", kConfirm1, nullptr},
      {"extra members", R"({"x":1,"status":"reconciled","data":{"revision":null,"started":[],"stopped":[],"restarted":[],"unchanged":[],"rolled_back":true,"errors":["e"],"y":2}})", nullptr},
      {"started null", R"({"status":"reconciled","data":{"revision":1,"started":null,"stopped":[],"restarted":[],"unchanged":[],"rolled_back":false,"errors":[]}})", &ErrSupervisorProtocol},
      {"no rolled_back", R"({"status":"reconciled","data":{"revision":1,"started":[],"stopped":[],"restarted":[],"unchanged":[],"errors":[]}})", &ErrSupervisorProtocol},
      {"repeated status", R"({"status":"ok","status":"reconciled","data":{}})", &ErrSupervisorProtocol},
      {"error reply", R"({"status":"error","data":"Supervisor is starting"})", &ErrSupervisorRefused},
      {"error without text", R"({"status":"error","data":7})", &ErrSupervisorProtocol},
      {"ok reply", R"({"status":"ok","data":{}})", &ErrSupervisorRefused},
      {"unknown status", R"({"status":"done","data":{}})", &ErrSupervisorProtocol},
      {"not an object", R"([1])", &ErrSupervisorProtocol},
      {"null element", R"({"status":"reconciled","data":{"started":[null],"stopped":[],"restarted":[],"unchanged":[],"rolled_back":false,"errors":[]}})", &ErrSupervisorProtocol},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto got = decodeReconciled(c.reply);
    if (c.want == nullptr) {
      EXPECT_TRUE(got.ok()) << got.error().message();
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_TRUE(got.error().Is(*c.want)) << got.error().message();
    }
  }
  auto missing = decodeReconciled(
      R"({"status":"reconciled","data":{"started":[],"stopped":[],"restarted":[],"unchanged":[],"rolled_back":false,"errors":[]}})");
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(missing->Confirms(1));
}

TEST(SupervisorClient, BadReplyFrameLengths) {
  for (std::string header : {std::string("\0\0\0\0", 4), std::string("\0\x10\0\x01", 4)}) {
    TestServer server([&](const std::string&) { return header + "{}"; });
    EXPECT_TRUE(Client(server.path())
                    ->Reconcile(base::Context::Background(), 1, "{}")
                    .Is(ErrSupervisorProtocol));
  }
}

TEST(SupervisorClient, PeerOfAnotherUserIsRefusedBeforeWriting) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root to run a server as another user";
  testing::TempDir dir;
  ::chmod(dir.path().c_str(), 0711);
  std::string sub = dir.Join("s");
  ::mkdir(sub.c_str(), 0777);
  ::chmod(sub.c_str(), 0777);
  std::string path = sub + "/supervisor.sock";
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::setuid(65534) != 0) ::_exit(2);
    int fd = Listen(path);
    char b = fd >= 0 ? 'y' : 'n';
    if (::write(ready[1], &b, 1) != 1) ::_exit(2);
    int c = ::accept(fd, nullptr, nullptr);
    char buf[1];
    // Nothing must arrive before the client hangs up.
    ssize_t n = ::read(c, buf, 1);
    ::_exit(n == 0 ? 0 : 1);
  }
  char b = 0;
  ASSERT_EQ(::read(ready[0], &b, 1), 1);
  ASSERT_EQ(b, 'y');
  EXPECT_TRUE(Client(path)->Reconcile(base::Context::Background(), 1, "{}").Is(
      ErrSupervisorProtocol));
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ::close(ready[0]);
  ::close(ready[1]);
}

// ---- reconciler ----

class CountingRefresher : public RegistrationRefresher {
 public:
  base::Status RefreshRegistrations(const base::Context&, const Running&) override {
    ++calls;
    return fail ? base::Status(base::Error::Message("refresh failed")) : base::Status();
  }
  int calls = 0;
  bool fail = false;
};

struct ReconcileFixture {
  Running previous = *Running::New(R"({"v":1})", 1);
  Running candidate = *Running::New(R"({"v":2})", 2);
  std::unique_ptr<Runtime> runtime = *Runtime::New(previous);
  CountingRefresher refresher;
};

TEST(Reconciler, AppliesAConfirmedCandidate) {
  ReconcileFixture f;
  TestServer server([](const std::string&) { return TestServer::Frame(kConfirm2); });
  auto client = Client(server.path());
  auto r = *Reconciler::New(f.runtime.get(), client.get(), &f.refresher, std::chrono::seconds(30));
  auto report = r->Apply(base::Context::Background(), f.candidate, f.previous);
  ASSERT_TRUE(report.ok()) << report.error().message();
  EXPECT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(f.refresher.calls, 0);
}

TEST(Reconciler, UnconfirmedReportsRevertToThePrevious) {
  const struct {
    const char* name;
    std::string candidate_reply;
    bool way_back_ok;
    const char* message;
  } kCases[] = {
      {"rolled back",
       R"({"status":"reconciled","data":{"revision":2,"started":[],"stopped":[],"restarted":[],"unchanged":[],"rolled_back":true,"errors":[]}})",
       true, "configuration reconciliation failed; predecessor registrations restored"},
      {"one error",
       R"({"status":"reconciled","data":{"revision":2,"started":[],"stopped":[],"restarted":[],"unchanged":[],"rolled_back":false,"errors":["x"]}})",
       true, "configuration reconciliation failed; predecessor registrations restored"},
      {"refused and no way back", R"({"status":"error","data":"no"})", false,
       "configuration reconciliation failed; supervisor recovery remains unconfirmed"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ReconcileFixture f;
    TestServer server([&](const std::string& req) {
      bool back = req.find(R"("revision":1)") != std::string::npos;
      if (back) return TestServer::Frame(c.way_back_ok ? kConfirm1 : R"({"status":"error","data":"x"})");
      return TestServer::Frame(c.candidate_reply);
    });
    auto client = Client(server.path());
    auto r = *Reconciler::New(f.runtime.get(), client.get(), &f.refresher,
                              std::chrono::seconds(30));
    auto got = r->Apply(base::Context::Background(), f.candidate, f.previous);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message(), c.message);
    EXPECT_TRUE(got.error().Is(ErrSupervisorRefused));
    const ReconcileFailure* rf = got.error().As<ReconcileFailure>();
    ASSERT_NE(rf, nullptr);
    EXPECT_EQ(server.requests().size(), 2u);
    EXPECT_EQ(f.runtime->RequireAvailable().ok(), c.way_back_ok);
    EXPECT_EQ(f.refresher.calls, c.way_back_ok ? 1 : 0);
  }
}

TEST(Reconciler, ApplyFinishesAnEarlierRecoveryFirst) {
  ReconcileFixture f;
  ASSERT_TRUE(f.runtime->RequireRecovery("supervisor recovery in progress").ok());
  TestServer server([](const std::string& req) {
    return TestServer::Frame(req.find(R"("revision":1)") != std::string::npos ? kConfirm1
                                                                               : kConfirm2);
  });
  auto client = Client(server.path());
  auto r = *Reconciler::New(f.runtime.get(), client.get(), &f.refresher, std::chrono::seconds(30));
  ASSERT_TRUE(r->Apply(base::Context::Background(), f.candidate, f.previous).ok());
  ASSERT_EQ(server.requests().size(), 2u);
  EXPECT_NE(server.requests()[0].find(R"("revision":1)"), std::string::npos);
  EXPECT_TRUE(f.runtime->RequireAvailable().ok());
}

TEST(Reconciler, RecoverWithoutNeedOnlyCompares) {
  ReconcileFixture f;
  TestServer server([](const std::string&) { return TestServer::Frame(kConfirm1); });
  auto client = Client(server.path());
  auto r = *Reconciler::New(f.runtime.get(), client.get(), &f.refresher, std::chrono::seconds(30));
  EXPECT_TRUE(r->Recover(base::Context::Background(), f.previous, false).ok());
  EXPECT_TRUE(server.requests().empty());
  EXPECT_TRUE(r->Recover(base::Context::Background(), f.candidate, false).Is(ErrRecoveryChanged));
  ASSERT_TRUE(f.runtime->requireFileRecovery("files").ok());
  EXPECT_TRUE(r->Recover(base::Context::Background(), f.previous, true).Is(ErrFilesRecovery));
}

TEST(Reconciler, FailedRefreshKeepsRecoveryRequired) {
  ReconcileFixture f;
  f.refresher.fail = true;
  TestServer server([](const std::string&) { return TestServer::Frame(kConfirm1); });
  auto client = Client(server.path());
  auto r = *Reconciler::New(f.runtime.get(), client.get(), &f.refresher, std::chrono::seconds(30));
  base::Status s = r->Recover(base::Context::Background(), f.previous, true);
  EXPECT_TRUE(s.Is(ErrRecoveryRequired));
  EXPECT_EQ(*f.runtime->Snapshot()->RecoveryError(), "supervisor recovery in progress");
}

}  // namespace
}  // namespace quorvel::configuration
