// The Supervisor and the command line as separate processes: readiness and watchdog
// notifications on a datagram socket of the test, `service status` of the real `quorvel`
// program, a second Supervisor refused, a killed control service replaced, and SIGTERM
// stopping everything with status 0 and no stale state.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/fs.h"
#include "base/json_value.h"
#include "control/runtimeownership/supervised_command.h"
#include "testing/temp_dir.h"

namespace quorvel {
namespace {

using namespace std::chrono_literals;
using runtimeownership::SupervisedCommand;
using runtimeownership::SupervisedProcess;

int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

class SupervisorProcesses : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = dir_.Join("home");
    ASSERT_EQ(::mkdir(home_.c_str(), 0700), 0);
    port_ = FreePort();
    notify_path_ = dir_.Join("notify");
    notify_ = base::fs::Fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, notify_path_.c_str());
    ASSERT_EQ(::bind(notify_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  }

  std::vector<std::string> Env(bool notify) const {
    std::vector<std::string> env = {"PATH=/usr/bin:/bin", "HOME=" + dir_.path()};
    if (notify) env.push_back("NOTIFY_SOCKET=" + notify_path_);
    return env;
  }

  std::shared_ptr<SupervisedProcess> StartSupervisor(int stderr_fd = 2) {
    SupervisedCommand cmd;
    cmd.path = QUORVEL_SUPERVISOR_HARNESS;
    cmd.argv = {cmd.path,
                "--home",
                home_,
                "--port",
                std::to_string(port_),
                "--control",
                QUORVEL_FAKE_CONTROL};
    cmd.env = Env(true);
    cmd.stderr_fd = stderr_fd;
    auto p = SupervisedProcess::Start(cmd);
    EXPECT_TRUE(p.ok());
    return p.ok() ? *p : nullptr;
  }

  // Runs the real `quorvel` with `args`; its exit status and standard output.
  std::pair<int, std::string> Quorvel(const std::vector<std::string>& args) {
    std::string out_path = dir_.Join("out" + std::to_string(++runs_));
    base::fs::Fd out(::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    base::fs::Fd null(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    SupervisedCommand cmd;
    cmd.path = QUORVEL_PROGRAM;
    cmd.argv = {"quorvel", "--home", home_};
    cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
    cmd.env = Env(false);
    cmd.stdout_fd = out.get();
    cmd.stderr_fd = null.get();
    auto p = SupervisedProcess::Start(cmd);
    EXPECT_TRUE(p.ok());
    base::CancelScope limit = base::WithTimeout(base::Context::Background(), 60s);
    EXPECT_TRUE((*p)->Wait(limit).ok());
    base::Status exit = (*p)->Exit();
    int code = exit.ok() ? 0 : exit.message() == "child exited with status 1" ? 1 : -1;
    std::ifstream in(out_path);
    std::stringstream ss;
    ss << in.rdbuf();
    return {code, ss.str()};
  }

  // The next notification within `limit`, or "" when none came.
  std::string Notification(std::chrono::seconds limit) {
    pollfd p{notify_.get(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count() * 1000)) <= 0) return "";
    char buf[512];
    ssize_t n = ::recv(notify_.get(), buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
  }

  // The control row of `service status`, once it reads ready.
  base::json::Value ReadyControl() {
    for (int i = 0; i < 300; ++i) {
      auto [code, out] = Quorvel({"--output", "json", "service", "status"});
      auto doc = base::json::Parse(out);
      if (code == 0 && doc.ok()) {
        const auto* data = doc->Find("data");
        if (data && data->is_array() && !data->items.empty()) {
          const auto& row = data->items[0];
          if (row.Find("state")->text == "ready") return row;
        }
      }
      std::this_thread::sleep_for(100ms);
    }
    ADD_FAILURE() << "the control role never read ready";
    return {};
  }

  testing::TempDir dir_;
  std::string home_;
  int port_ = 0;
  std::string notify_path_;
  base::fs::Fd notify_;
  int runs_ = 0;
};

TEST_F(SupervisorProcesses, RunsServesRecoversAndStopsCleanly) {
  auto supervisor = StartSupervisor();
  ASSERT_TRUE(supervisor);
  ASSERT_EQ(Notification(60s), "READY=1\nSTATUS=Quorvel supervisor is ready");

  // The envelope of the real command line, with the control role ready.
  auto [code, out] = Quorvel({"--output", "json", "service", "status"});
  EXPECT_EQ(code, 0);
  auto doc = base::json::Parse(out);
  ASSERT_TRUE(doc.ok()) << out;
  EXPECT_EQ(doc->Find("schema")->text, "kelm.cli.v1");
  EXPECT_EQ(doc->Find("command")->text, "service status");
  const auto& control = doc->Find("data")->items.at(0);
  EXPECT_EQ(control.Find("role")->text, "control");
  EXPECT_EQ(control.Find("state")->text, "ready");
  struct stat st {};
  EXPECT_EQ(::stat((home_ + "/run/supervisor.sock").c_str(), &st), 0);
  EXPECT_EQ(::stat((home_ + "/run/supervisor.lock").c_str(), &st), 0);
  EXPECT_EQ(Quorvel({"service", "retry-role", "nonsense"}).first, 1);  // a failing command

  // A second Supervisor on the same home is refused.
  base::fs::Fd null(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  auto second = StartSupervisor(null.get());
  ASSERT_TRUE(second);
  base::CancelScope limit = base::WithTimeout(base::Context::Background(), 30s);
  ASSERT_TRUE(second->Wait(limit).ok());
  EXPECT_FALSE(second->Exit().ok());

  // The control service killed with SIGKILL comes back after its back-off.
  pid_t first_pid = std::stoi(control.Find("pid")->text);
  ASSERT_EQ(::kill(first_pid, SIGKILL), 0);
  base::json::Value again;
  for (int i = 0; i < 100; ++i) {
    again = ReadyControl();
    if (again.Find("pid") && again.Find("pid")->text != std::to_string(first_pid)) break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_NE(again.Find("pid")->text, std::to_string(first_pid));
  EXPECT_EQ(again.Find("restart_count")->text, "1");

  // The watchdog is fed while the control service answers (every 20 s).
  std::string note;
  for (int i = 0; i < 3 && note != "WATCHDOG=1"; ++i) note = Notification(30s);
  EXPECT_EQ(note, "WATCHDOG=1");

  // SIGTERM stops everything within 30 s with status 0.
  pid_t control_pid = std::stoi(again.Find("pid")->text);
  ASSERT_EQ(::kill(supervisor->pid(), SIGTERM), 0);
  base::CancelScope stop_limit = base::WithTimeout(base::Context::Background(), 30s);
  ASSERT_TRUE(supervisor->Wait(stop_limit).ok());
  EXPECT_TRUE(supervisor->Exit().ok()) << supervisor->Exit().message();
  EXPECT_NE(::kill(control_pid, 0), 0);  // the control service is gone, reaped
  EXPECT_NE(::stat((home_ + "/run/supervisor.sock").c_str(), &st), 0);
  EXPECT_EQ(Notification(5s), "STOPPING=1");

  // Nothing stale blocks the next start.
  auto next = StartSupervisor();
  ASSERT_TRUE(next);
  EXPECT_EQ(Notification(60s), "READY=1\nSTATUS=Quorvel supervisor is ready");
  ASSERT_EQ(::kill(next->pid(), SIGTERM), 0);
  base::CancelScope next_limit = base::WithTimeout(base::Context::Background(), 30s);
  ASSERT_TRUE(next->Wait(next_limit).ok());
  EXPECT_TRUE(next->Exit().ok());
}

TEST_F(SupervisorProcesses, CommandLineWithoutASupervisorFails) {
  EXPECT_EQ(Quorvel({"service", "status"}).first, 1);
  EXPECT_EQ(Quorvel({}).first, 1);
  auto [code, out] = Quorvel({"help", "service"});
  EXPECT_EQ(code, 0);
  EXPECT_NE(out.find("Usage: quorvel service"), std::string::npos);
}

}  // namespace
}  // namespace quorvel
