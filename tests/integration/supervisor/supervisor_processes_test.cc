// The Supervisor and the command line as separate processes: readiness and watchdog
// notifications on a datagram socket of the test, `service status` of the real `quorvel`
// program, a second Supervisor refused, a killed or hanging control service replaced with
// its lifecycle events, idle socket connections beyond the cap refused, and SIGTERM
// stopping everything with status 0 and no stale state.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "base/fs.h"
#include "base/json_value.h"
#include "control/runtimeownership/supervised_command.h"
#include "process_support.h"
#include "supervisorproto/frame.h"
#include "testing/temp_dir.h"

namespace quorvel {
namespace {

using namespace std::chrono_literals;
using integration::Finished;
using runtimeownership::SupervisedCommand;
using runtimeownership::SupervisedProcess;

class SupervisorProcesses : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = dir_.Join("home");
    ASSERT_EQ(::mkdir(home_.c_str(), 0700), 0);
    port_ = integration::FreePort();
    notify_path_ = dir_.Join("notify");
    notify_ = base::fs::Fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, notify_path_.c_str());
    ASSERT_EQ(::bind(notify_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    events_path_ = dir_.Join("events");
    events_ = base::fs::Fd(
        ::open(events_path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
  }

  std::vector<std::string> Env(bool notify) const {
    std::vector<std::string> env = {"PATH=/usr/bin:/bin", "HOME=" + dir_.path()};
    if (notify) env.push_back("NOTIFY_SOCKET=" + notify_path_);
    env.insert(env.end(), extra_env_.begin(), extra_env_.end());
    return env;
  }

  // The harness Supervisor; its events go to the events file, its standard error to
  // `stderr_fd`.
  std::shared_ptr<SupervisedProcess> StartSupervisor(int stderr_fd = 2,
                                                     size_t max_connections = 0) {
    SupervisedCommand cmd;
    cmd.path = QUORVEL_SUPERVISOR_HARNESS;
    cmd.argv = {cmd.path, "--home", home_, "--port", std::to_string(port_), "--control",
                QUORVEL_FAKE_CONTROL};
    if (max_connections != 0) {
      cmd.argv.insert(cmd.argv.end(), {"--max-connections", std::to_string(max_connections)});
    }
    cmd.env = Env(true);
    cmd.stdout_fd = events_.get();
    cmd.stderr_fd = stderr_fd;
    auto p = SupervisedProcess::Start(cmd);
    EXPECT_TRUE(p.ok());
    return p.ok() ? *p : nullptr;
  }

  // Runs the real `quorvel` with `args` on the home.
  Finished Quorvel(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"quorvel", "--home", home_};
    argv.insert(argv.end(), args.begin(), args.end());
    return integration::RunToEnd(dir_.path(), QUORVEL_PROGRAM, argv, Env(false), 60s);
  }

  // The next notification within `limit`, or "" when none came.
  std::string Notification(std::chrono::seconds limit) {
    pollfd p{notify_.get(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count() * 1000)) <= 0) return "";
    char buf[512];
    ssize_t n = ::recv(notify_.get(), buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
  }

  // The control row of one `service status`, or null when the command failed.
  base::json::Value ControlRow() {
    Finished f = Quorvel({"--output", "json", "service", "status"});
    auto doc = base::json::Parse(f.out);
    if (f.status != 0 || !doc.ok()) return base::json::Value::Null();
    const auto* data = doc->Find("data");
    if (data == nullptr || !data->is_array() || data->items.empty()) {
      return base::json::Value::Null();
    }
    return data->items[0];
  }

  // The control row once it reads ready with a pid other than `not_pid`.
  base::json::Value ReadyControl(const std::string& not_pid = "") {
    for (int i = 0; i < 600; ++i) {
      base::json::Value row = ControlRow();
      if (row.is_object() && row.Find("state")->text == "ready" &&
          row.Find("pid")->text != not_pid) {
        return row;
      }
      std::this_thread::sleep_for(100ms);
    }
    ADD_FAILURE() << "the control role never read ready";
    return base::json::Value::Object({{"pid", base::json::Value::Number("0")}});
  }

  // The events the Supervisor wrote, one object per line.
  std::vector<base::json::Value> Events() {
    std::vector<base::json::Value> out;
    std::string text = integration::ReadFile(events_path_);
    for (size_t i = 0; i < text.size();) {
      size_t end = text.find('\n', i);
      if (end == std::string::npos) end = text.size();
      auto v = base::json::Parse(text.substr(i, end - i));
      if (v.ok()) out.push_back(std::move(*v));
      i = end + 1;
    }
    return out;
  }
  // The first event named `name` of `role` after `from` (an index into `Events()`).
  const base::json::Value* FindEvent(const std::vector<base::json::Value>& events,
                                     const std::string& name, const std::string& role,
                                     size_t from = 0) {
    for (size_t i = from; i < events.size(); ++i) {
      const auto* e = events[i].Find("event");
      const auto* r = events[i].Find("role");
      if (e && e->text == name && r && r->text == role) return &events[i];
    }
    return nullptr;
  }

  void Terminate(const std::shared_ptr<SupervisedProcess>& supervisor) {
    ASSERT_EQ(::kill(supervisor->pid(), SIGTERM), 0);
    base::CancelScope limit = base::WithTimeout(base::Context::Background(), 30s);
    ASSERT_TRUE(supervisor->Wait(limit).ok());
    EXPECT_TRUE(supervisor->Exit().ok()) << supervisor->Exit().message();
  }

  testing::TempDir dir_;
  std::vector<std::string> extra_env_;  // added to every program's environment
  std::string home_;
  int port_ = 0;
  std::string notify_path_;
  base::fs::Fd notify_;
  std::string events_path_;
  base::fs::Fd events_;
};

TEST_F(SupervisorProcesses, RunsServesRecoversAndStopsCleanly) {
  auto supervisor = StartSupervisor();
  ASSERT_TRUE(supervisor);
  ASSERT_EQ(Notification(60s), "READY=1\nSTATUS=Quorvel supervisor is ready");

  // The envelope of the real command line, with the control role ready.
  Finished status = Quorvel({"--output", "json", "service", "status"});
  EXPECT_EQ(status.status, 0);
  auto doc = base::json::Parse(status.out);
  ASSERT_TRUE(doc.ok()) << status.out;
  EXPECT_EQ(doc->Find("schema")->text, "kelm.cli.v1");
  EXPECT_EQ(doc->Find("command")->text, "service status");
  const auto& control = doc->Find("data")->items.at(0);
  EXPECT_EQ(control.Find("role")->text, "control");
  EXPECT_EQ(control.Find("state")->text, "ready");
  struct stat st {};
  EXPECT_EQ(::stat((home_ + "/run/supervisor.sock").c_str(), &st), 0);
  EXPECT_EQ(::stat((home_ + "/run/supervisor.lock").c_str(), &st), 0);
  EXPECT_EQ(Quorvel({"service", "retry-role", "nonsense"}).status, 1);  // a failing command

  // A second Supervisor on the same home is refused.
  base::fs::Fd null(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  auto second = StartSupervisor(null.get());
  ASSERT_TRUE(second);
  base::CancelScope limit = base::WithTimeout(base::Context::Background(), 30s);
  ASSERT_TRUE(second->Wait(limit).ok());
  EXPECT_FALSE(second->Exit().ok());

  // The control service killed with SIGKILL comes back after its back-off, and each step
  // is written as an event.
  const std::string first_pid = control.Find("pid")->text;
  ASSERT_EQ(::kill(std::stoi(first_pid), SIGKILL), 0);
  base::json::Value again = ReadyControl(first_pid);
  EXPECT_NE(again.Find("pid")->text, first_pid);
  EXPECT_EQ(again.Find("restart_count")->text, "1");
  auto events = Events();
  const auto* exited = FindEvent(events, "supervisor.role_exited", "control");
  ASSERT_NE(exited, nullptr) << integration::ReadFile(events_path_);
  EXPECT_EQ(exited->Find("pid")->text, first_pid);
  EXPECT_EQ(exited->Find("exit")->text, "child ended by signal 9");
  const auto* scheduled = FindEvent(events, "supervisor.restart_scheduled", "control");
  ASSERT_NE(scheduled, nullptr);
  EXPECT_NE(scheduled->Find("deadline"), nullptr);
  EXPECT_EQ(scheduled->Find("consecutive_failures")->text, "1");
  size_t after = static_cast<size_t>(exited - events.data());
  const auto* ready = FindEvent(events, "supervisor.role_ready", "control", after);
  ASSERT_NE(ready, nullptr);
  EXPECT_EQ(ready->Find("pid")->text, again.Find("pid")->text);

  // The watchdog is fed while the control service answers (every 20 s).
  std::string note;
  for (int i = 0; i < 3 && note != "WATCHDOG=1"; ++i) note = Notification(30s);
  EXPECT_EQ(note, "WATCHDOG=1");

  // SIGTERM stops everything within 30 s with status 0.
  pid_t control_pid = std::stoi(again.Find("pid")->text);
  Terminate(supervisor);
  EXPECT_NE(::kill(control_pid, 0), 0);  // the control service is gone, reaped
  EXPECT_NE(::stat((home_ + "/run/supervisor.sock").c_str(), &st), 0);
  EXPECT_EQ(Notification(5s), "STOPPING=1");

  // Nothing stale blocks the next start.
  auto next = StartSupervisor();
  ASSERT_TRUE(next);
  EXPECT_EQ(Notification(60s), "READY=1\nSTATUS=Quorvel supervisor is ready");
  Terminate(next);
}

// The Supervisor's health probe of the control service goes to loopback, which a proxy of
// the environment never takes over: with http_proxy naming a dead port the role reads ready.
TEST_F(SupervisorProcesses, ProbesTheControlServicePastAnEnvironmentProxy) {
  const std::string dead = "http://127.0.0.1:" + std::to_string(integration::FreePort());
  extra_env_ = {"http_proxy=" + dead, "HTTP_PROXY=" + dead, "ALL_PROXY=" + dead};
  auto supervisor = StartSupervisor();
  ASSERT_TRUE(supervisor);
  ASSERT_EQ(Notification(60s), "READY=1\nSTATUS=Quorvel supervisor is ready");
  EXPECT_EQ(ReadyControl().Find("state")->text, "ready");
  Terminate(supervisor);
}

// A control service that stops answering (stopped with SIGSTOP): its probes hang until their
// limit, it is given up after three of them, stopped and replaced. `service status` answers
// throughout, from the table the passes left, and shows the role's way down and back.
TEST_F(SupervisorProcesses, StatusAnswersWhileTheControlServiceHangs) {
  auto supervisor = StartSupervisor();
  ASSERT_TRUE(supervisor);
  ASSERT_EQ(Notification(60s), "READY=1\nSTATUS=Quorvel supervisor is ready");
  const std::string first = ReadyControl().Find("pid")->text;
  ASSERT_EQ(::kill(std::stoi(first), SIGSTOP), 0);

  // Answers while the probes hang, and while the given-up process is being stopped (it
  // ignores SIGTERM while stopped, so the stop waits for its SIGKILL).
  bool saw_failing = false, saw_stopping = false;
  base::json::Value row;
  for (int i = 0; i < 600; ++i) {
    row = ControlRow();
    ASSERT_TRUE(row.is_object()) << "service status failed while the control service hung";
    const auto* reason = row.Find("degraded_reason");
    if (reason && reason->is_string()) {
      saw_failing = saw_failing || reason->text == "functional health probe failed";
      saw_stopping =
          saw_stopping || reason->text == "role stopped answering functional health probes";
    }
    if (row.Find("state")->text == "ready" && row.Find("pid")->text != first) break;
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_TRUE(saw_failing);
  EXPECT_TRUE(saw_stopping);
  EXPECT_NE(row.Find("pid")->text, first);
  EXPECT_EQ(row.Find("restart_count")->text, "1");

  auto events = Events();
  const auto* failed = FindEvent(events, "supervisor.probe_failed", "control");
  ASSERT_NE(failed, nullptr) << integration::ReadFile(events_path_);
  EXPECT_EQ(failed->Find("failures")->text, "1");
  const auto* exited = FindEvent(events, "supervisor.role_exited", "control");
  ASSERT_NE(exited, nullptr);
  EXPECT_EQ(exited->Find("exit")->text, "stopped answering health probes");
  EXPECT_NE(FindEvent(events, "supervisor.role_ready", "control",
                      static_cast<size_t>(exited - events.data())),
            nullptr);
  EXPECT_NE(::kill(std::stoi(first), 0), 0);  // the hung process was ended
  Terminate(supervisor);
}

// Idle connections that never send a request cannot hold the Supervisor: beyond the cap the
// oldest waiting one is refused with the protocol's error, the Supervisor's threads stay
// bounded, and a real request still gets through.
TEST_F(SupervisorProcesses, IdleConnectionsBeyondTheCapAreRefused) {
  constexpr size_t kCap = 8;
  constexpr size_t kIdle = 200;
  auto supervisor = StartSupervisor(2, kCap);
  ASSERT_TRUE(supervisor);
  ASSERT_EQ(Notification(60s), "READY=1\nSTATUS=Quorvel supervisor is ready");
  auto threads = [&] {
    std::string status = integration::ReadFile("/proc/" + std::to_string(supervisor->pid()) +
                                               "/status");
    size_t at = status.find("Threads:");
    return at == std::string::npos ? -1 : std::stoi(status.substr(at + 8));
  };
  const int before = threads();

  std::vector<base::fs::Fd> idle;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, (home_ + "/run/supervisor.sock").c_str());
  int most = before;
  for (size_t i = 0; i < kIdle; ++i) {
    base::fs::Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    idle.push_back(std::move(fd));
    most = std::max(most, threads());
  }
  EXPECT_LE(most, before + static_cast<int>(kCap) + 1);

  // `service status` gets through while the idle ones wait.
  Finished status = Quorvel({"--output", "json", "service", "status"});
  EXPECT_EQ(status.status, 0) << status.err;
  EXPECT_NE(status.out.find(R"("role":"control")"), std::string::npos);

  // Every idle connection but the newest ones was refused with the protocol's error.
  size_t refused = 0;
  for (auto& fd : idle) {
    pollfd p{fd.get(), POLLIN, 0};
    if (::poll(&p, 1, 0) != 1) continue;
    auto reply = supervisorproto::ReadFrame(fd.get());
    if (reply.ok()) {
      EXPECT_EQ(*reply, R"({"status":"error","data":"Supervisor connection limit reached"})");
      ++refused;
    }
  }
  EXPECT_GE(refused, kIdle - kCap);
  Terminate(supervisor);
}

TEST_F(SupervisorProcesses, CommandLineAnswersWithoutASupervisor) {
  const std::string none = "no Supervisor is running for " + home_;
  const struct {
    std::vector<std::string> args;
    int status;
    std::string command;  // of the JSON envelope; empty when none is written
    std::string code;
    std::string line;  // the final line on standard error
  } kCases[] = {
      {{"service", "status"}, 1, "service status", "supervisor_not_running", none},
      {{"service", "stop"}, 1, "service stop", "supervisor_not_running", none},
      {{"service", "retry-role", "control"}, 1, "service retry-role", "supervisor_not_running",
       none},
      {{"service", "memory"}, 1, "service memory", "supervisor_not_running", none},
      {{"service", "logs"}, 1, "service logs", "not_available",
       "service logs is not available in this build"},
      {{"doctor"}, 1, "doctor", "not_available", "doctor is not available in this build"},
      {{"config", "status"}, 1, "config", "not_available",
       "config is not available in this build"},
      {{"sentinel", "check"}, 1, "sentinel", "not_available",
       "sentinel is not available in this build"},
      {{"frobnicate", "now"}, 1, "", "",
       "Invalid arguments. Run quorvel --help for available commands."},
      {{}, 1, "", "", "Invalid arguments. Run quorvel --help for available commands."},
  };
  for (const auto& c : kCases) {
    for (bool json : {false, true}) {
      std::string words;
      for (const auto& a : c.args) words += a + " ";
      SCOPED_TRACE(words + (json ? "(json)" : "(human)"));
      std::vector<std::string> args = c.args;
      if (json) args.insert(args.begin(), {"--output", "json"});
      Finished f = Quorvel(args);
      EXPECT_EQ(f.status, c.status);
      EXPECT_EQ(f.err, c.line + "\n");
      if (!json || c.command.empty()) {
        EXPECT_EQ(f.out, "");
        continue;
      }
      EXPECT_EQ(f.out, R"({"command":")" + c.command + R"(","error":{"code":")" + c.code +
                           R"(","message":")" + c.line +
                           R"("},"ok":false,"schema":"kelm.cli.v1"})" + "\n");
    }
  }
  Finished help = Quorvel({"help", "service"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("Usage: quorvel service"), std::string::npos);
}

}  // namespace
}  // namespace quorvel
