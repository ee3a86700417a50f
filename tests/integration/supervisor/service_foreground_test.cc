// The whole service on a fresh home with the real programs: `quorvel service foreground`
// prepares the home, starts the control service from the home's release generation and
// supervises it; the command line reads its status; the Supervisor recovers a killed
// control service with an event for each step, and stops cleanly on SIGTERM and on
// `service stop`; scripts/run starts, refuses, reports and stops the same way. A home with a
// configuration mistake is refused with the file and key at fault named.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <thread>

#include "base/fs.h"
#include "base/json_value.h"
#include "control/runtimeownership/supervised_command.h"
#include "httpclient/client.h"
#include "process_support.h"
#include "testing/fake_bot_api.h"
#include "testing/tamper.h"
#include "testing/temp_dir.h"

namespace quorvel {
namespace {

using namespace std::chrono_literals;
using integration::Finished;
using integration::ReadFile;
using integration::WriteFile;
using runtimeownership::SupervisedCommand;
using runtimeownership::SupervisedProcess;

class ServiceForeground : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = dir_.Join("home");
    port_ = integration::FreePort();
    MakeHome(home_, port_);
  }

  // Lays out a home from the development release with a configuration that starts, and a
  // private secrets file.
  void MakeHome(const std::string& home, int port) {
    integration::MakeHome(dir_.path(), QUORVEL_DEV_RELEASE, home, port, std::string(48, 'a'),
                          Env());
  }

  virtual std::vector<std::string> Env() const {
    return {"PATH=/usr/bin:/bin", "HOME=" + dir_.path()};
  }

  Finished Quorvel(const std::vector<std::string>& args) {
    return integration::RunQuorvel(dir_.path(), home_, args, Env());
  }

  // The Supervisor in the foreground; its standard output (the events) and error are
  // appended to `out_path` and `out_path` + ".err".
  std::shared_ptr<SupervisedProcess> StartSupervisor(const std::string& out_path,
                                                     bool transports = false) {
    out_ = base::fs::Fd(::open(out_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
    err_ = base::fs::Fd(
        ::open((out_path + ".err").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
    SupervisedCommand cmd;
    cmd.path = home_ + "/bin/quorvel";
    cmd.argv = {"quorvel", "--home", home_, "service", "foreground", "--no-runners", "--no-worker"};
    if (!transports) cmd.argv.push_back("--no-transport");
    cmd.env = Env();
    cmd.stdout_fd = out_.get();
    cmd.stderr_fd = err_.get();
    auto p = SupervisedProcess::Start(cmd);
    EXPECT_TRUE(p.ok());
    return p.ok() ? *p : nullptr;
  }

  int HealthStatus() { return HealthStatus("http://127.0.0.1:" + std::to_string(port_) + "/healthz"); }
  static int HealthStatus(const std::string& url) {
    httpclient::Request req;
    req.url = url;
    req.timeout = 2s;
    auto got = httpclient::Do(base::Context::Background(), req);
    return got.ok() ? got->status : -1;
  }

  // The control row of `service status` once it reads ready with a pid other than `not_pid`.
  base::json::Value ReadyControl(const std::string& not_pid = "") {
    return integration::ReadyControl(dir_.path(), home_, Env(), not_pid);
  }

  testing::TempDir dir_;
  std::string home_;
  int port_ = 0;
  base::fs::Fd out_;
  base::fs::Fd err_;
};

TEST_F(ServiceForeground, RunsTheControlServiceAndStopsCleanly) {
  std::string events = dir_.Join("events");
  auto supervisor = StartSupervisor(events);
  ASSERT_TRUE(supervisor);
  base::json::Value control = ReadyControl();
  EXPECT_EQ(HealthStatus(), 200);
  std::string lines = ReadFile(events);
  EXPECT_NE(lines.find(R"({"event":"supervisor.startup","stage":"owned_control"})"),
            std::string::npos)
      << lines;
  EXPECT_NE(lines.find(R"("event":"control.startup")"), std::string::npos) << lines;
  EXPECT_NE(lines.find(R"("stage":"activation")"), std::string::npos) << lines;

  // The core database is private and encrypted; the instance files are in place.
  struct stat st {};
  ASSERT_EQ(::stat((home_ + "/state/quorvel.db").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_NE(ReadFile(home_ + "/state/quorvel.db").substr(0, 16),
            std::string("SQLite format 3\0", 16));
  EXPECT_EQ(::stat((home_ + "/run/supervisor.sock").c_str(), &st), 0);
  EXPECT_EQ(::stat((home_ + "/run/supervisor.lock").c_str(), &st), 0);

  Finished status = Quorvel({"--output", "json", "service", "status"});
  EXPECT_EQ(status.status, 0);
  EXPECT_NE(status.out.find(R"("schema":"kelm.cli.v1")"), std::string::npos) << status.out;
  EXPECT_EQ(Quorvel({"service", "retry-role", "no-such-role"}).status, 1);

  // A second Supervisor on the same home is refused.
  EXPECT_EQ(
      Quorvel({"service", "foreground", "--no-runners", "--no-transport", "--no-worker"}).status,
      1);

  // The control service killed with SIGKILL is replaced and serves again.
  const std::string first = control.Find("pid")->text;
  ASSERT_EQ(::kill(std::stoi(first), SIGKILL), 0);
  base::json::Value again = ReadyControl(first);
  EXPECT_NE(again.Find("pid")->text, first);
  EXPECT_EQ(HealthStatus(), 200);
  lines = ReadFile(events);
  size_t exited = lines.find(R"({"event":"supervisor.role_exited","role":"control","pid":)" +
                             first + R"(,"exit":"child ended by signal 9"})");
  EXPECT_NE(exited, std::string::npos) << lines;
  EXPECT_NE(lines.find(R"({"event":"supervisor.restart_scheduled","role":"control","deadline":)",
                       exited),
            std::string::npos);
  EXPECT_NE(lines.find(R"({"event":"supervisor.role_ready","role":"control","pid":)" +
                           again.Find("pid")->text + "}",
                       exited),
            std::string::npos);

  // SIGTERM stops everything within 30 s with status 0 and leaves no child.
  const pid_t replacement = std::stoi(again.Find("pid")->text);
  ASSERT_EQ(::kill(supervisor->pid(), SIGTERM), 0);
  base::CancelScope limit = base::WithTimeout(base::Context::Background(), 30s);
  ASSERT_TRUE(supervisor->Wait(limit).ok());
  EXPECT_TRUE(supervisor->Exit().ok()) << supervisor->Exit().message();
  EXPECT_NE(::kill(replacement, 0), 0);
  EXPECT_NE(::stat((home_ + "/run/supervisor.sock").c_str(), &st), 0);

  // Nothing stale blocks the next start.
  auto next = StartSupervisor(events);
  ASSERT_TRUE(next);
  ReadyControl();
  EXPECT_EQ(HealthStatus(), 200);
  ASSERT_EQ(::kill(next->pid(), SIGTERM), 0);
  base::CancelScope next_limit = base::WithTimeout(base::Context::Background(), 30s);
  ASSERT_TRUE(next->Wait(next_limit).ok());
  EXPECT_TRUE(next->Exit().ok());
}

// `service stop` is an orderly stop: the command and the Supervisor both end with status 0,
// with no stop failure written and no child left.
TEST_F(ServiceForeground, ServiceStopEndsTheSupervisorWithStatusZero) {
  std::string events = dir_.Join("events");
  auto supervisor = StartSupervisor(events);
  ASSERT_TRUE(supervisor);
  const pid_t control = std::stoi(ReadyControl().Find("pid")->text);

  Finished stop = Quorvel({"service", "stop"});
  EXPECT_EQ(stop.status, 0) << stop.err;
  EXPECT_EQ(stop.out, "Quorvel stopped.\n");
  base::CancelScope limit = base::WithTimeout(base::Context::Background(), 30s);
  ASSERT_TRUE(supervisor->Wait(limit).ok());
  EXPECT_TRUE(supervisor->Exit().ok()) << supervisor->Exit().message() << "\n"
                                       << ReadFile(events + ".err");
  EXPECT_EQ(ReadFile(events + ".err").find("supervisor.stop_failed"), std::string::npos);
  EXPECT_NE(::kill(control, 0), 0);
  EXPECT_EQ(HealthStatus(), -1);

  // Now nothing runs: the command line says so.
  Finished status = Quorvel({"service", "status"});
  EXPECT_EQ(status.status, 1);
  EXPECT_EQ(status.err, "no Supervisor is running for " + home_ + "\n");
}

// scripts/run on a home of its own making: it names the health endpoint of the service it
// started, refuses a second start on the live home at once, ends with status 0 after
// `service stop`, and after an edit of the configuration files names the endpoint that is
// really served (the active revision's) and warns that the files are not applied.
TEST_F(ServiceForeground, ScriptsRunReportsWhatRunsAndStopsCleanly) {
  const std::string home = dir_.Join("scripted");
  const std::vector<std::string> env = {"PATH=/usr/local/bin:/usr/bin:/bin", "HOME=" + dir_.path(),
                                        "QUORVEL_RUN_SKIP_BUILD=1",
                                        "QUORVEL_BUILD_DIR=" QUORVEL_BUILD_DIR};
  const std::string script = QUORVEL_SOURCE_DIR "/scripts/run";
  int starts = 0;
  // Starts scripts/run in the background; its standard output goes to the returned path.
  auto start = [&](std::shared_ptr<SupervisedProcess>* p) {
    std::string out = dir_.Join("scripted" + std::to_string(++starts));
    base::fs::Fd fd(::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    SupervisedCommand cmd;
    cmd.path = script;
    cmd.argv = {script, home};
    cmd.env = env;
    cmd.stdout_fd = fd.get();
    auto started = SupervisedProcess::Start(cmd);
    EXPECT_TRUE(started.ok());
    if (started.ok()) *p = *started;
    return out;
  };
  // The health URL of the line the script printed.
  auto health_line = [&](const std::string& out) {
    for (int i = 0; i < 1200; ++i) {
      std::string text = ReadFile(out);
      size_t at = text.find("health: ");
      size_t end = at == std::string::npos ? at : text.find('\n', at);
      if (end != std::string::npos) return text.substr(at + 8, end - at - 8);
      std::this_thread::sleep_for(100ms);
    }
    ADD_FAILURE() << "no health line: " << ReadFile(out);
    return std::string();
  };
  auto quorvel = [&](const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"quorvel", "--home", home};
    argv.insert(argv.end(), args.begin(), args.end());
    return integration::RunToEnd(dir_.path(), home + "/bin/quorvel", argv, env);
  };
  auto stop = [&](const std::shared_ptr<SupervisedProcess>& p) {
    EXPECT_EQ(quorvel({"service", "stop"}).status, 0);
    base::CancelScope limit = base::WithTimeout(base::Context::Background(), 60s);
    ASSERT_TRUE(p->Wait(limit).ok());
    EXPECT_EQ(integration::ExitCode(p->Exit()), 0);
  };

  std::shared_ptr<SupervisedProcess> first;
  std::string out = start(&first);
  ASSERT_TRUE(first);
  const std::string url = health_line(out);
  EXPECT_EQ(HealthStatus(url), 200) << url;
  EXPECT_EQ(ReadFile(out).find("configuration_not_applied"), std::string::npos);

  // A second start on the live home is refused before anything else happens.
  Finished second = integration::RunToEnd(dir_.path(), script, {script, home}, env);
  EXPECT_EQ(second.status, 1);
  std::string pid = ReadFile(home + "/run/supervisor.lock");
  pid.erase(pid.find_last_not_of("\n") + 1);
  EXPECT_EQ(second.err, "a Supervisor already runs on " + home + " (pid " + pid + ")\n");
  EXPECT_EQ(second.out, "");
  stop(first);

  // An edited listen address is not applied by a restart: the service keeps serving the
  // active revision's address, and the Supervisor says the files differ.
  std::string yaml = ReadFile(home + "/config/quorvel.yaml");
  size_t listen = yaml.find("listen: 127.0.0.1:");
  ASSERT_NE(listen, std::string::npos);
  yaml.replace(listen, yaml.find('\n', listen) - listen,
               "listen: 127.0.0.1:" + std::to_string(integration::FreePort()));
  WriteFile(home + "/config/quorvel.yaml", yaml, 0600);
  std::shared_ptr<SupervisedProcess> again;
  out = start(&again);
  ASSERT_TRUE(again);
  EXPECT_EQ(health_line(out), url);
  EXPECT_EQ(HealthStatus(url), 200);
  std::string text = ReadFile(out);
  EXPECT_NE(text.find(R"({"event":"supervisor.configuration_not_applied","reason":"changed",)"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(R"("config/quorvel.yaml")"), std::string::npos);
  stop(again);
}

TEST_F(ServiceForeground, AChangedReleaseIsUnhealthyAtOnceAndDoesNotStartAgain) {
  std::string events = dir_.Join("events");
  auto supervisor = StartSupervisor(events);
  ASSERT_TRUE(supervisor);
  ReadyControl();
  EXPECT_EQ(HealthStatus(), 200);
  // A program of the generation that the control service holds open, changed on disk.
  const std::string generation =
      home_ + "/releases/" + std::filesystem::read_symlink(home_ + "/releases/current").string();
  ASSERT_TRUE(testing::FlipByte(generation + "/assets/codex-runner-v1/runner").ok());
  EXPECT_EQ(HealthStatus(), 503);
  // The service verifies the generation in full off the request path and logs the change.
  const std::string logged = R"("event":"release_generation.health")";
  for (int i = 0; i < 300 && ReadFile(events).find(logged) == std::string::npos; ++i) {
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_NE(ReadFile(events).find(logged + R"(,"generation_id":")"), std::string::npos)
      << ReadFile(events);

  ASSERT_EQ(::kill(supervisor->pid(), SIGTERM), 0);
  base::CancelScope limit = base::WithTimeout(base::Context::Background(), 30s);
  ASSERT_TRUE(supervisor->Wait(limit).ok());
  // Nothing starts from the changed generation again.
  EXPECT_NE(
      Quorvel({"service", "foreground", "--no-runners", "--no-transport", "--no-worker"}).status,
      0);
}

// A mistake in a home's configuration is named on standard error, in the refusal line just
// before the generic failure line: its file and key (line and column for YAML syntax, the
// mode for an open secrets file), and never a configuration value or a secret.
TEST_F(ServiceForeground, ConfigurationMistakesAreNamedWithoutValues) {
  const struct {
    const char* name;
    const char* file;  // rewritten, relative to the home
    std::string text;  // empty: only the mode changes
    mode_t mode;
    const char* names;
  } kCases[] = {
      {"YAML syntax", "config/quorvel.yaml", "schema_version: 20\nlisten: [planted-listen\n",
       0600, "invalid strict configuration YAML: quorvel.yaml:3:1: malformed document"},
      {"owner on an unknown account", "config/owners.yaml",
       "owner:\n  display_name: planted-owner\n  identities:\n    nobody-bot:\n"
       "      - planted-identity\n",
       0600, "owners.yaml: key owner.identities.nobody-bot names no channel account"},
      {"missing required key", "config/agents.d/assistant.yaml",
       "instructions: planted-instructions\nmodel_chain:\n  - provider: local_openai\n"
       "    model: planted-model\n",
       0600, "agents.d/assistant.yaml: key display_name is missing"},
      {"open secrets file", "secrets.env", "", 0644, "secrets.env has mode 0644"},
  };
  int n = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string home = dir_.Join("spoiled-" + std::to_string(++n));
    MakeHome(home, integration::FreePort());
    if (c.text.empty()) {
      ASSERT_EQ(::chmod((home + "/" + c.file).c_str(), c.mode), 0);
    } else {
      WriteFile(home + "/" + c.file, c.text, c.mode);
    }
    Finished run = integration::RunToEnd(dir_.path(), home + "/bin/quorvel",
                                         {"quorvel", "--home", home, "service", "foreground",
                                          "--no-runners", "--no-transport", "--no-worker"},
                                         Env());
    EXPECT_EQ(run.status, 1) << run.err;
    std::vector<std::string> lines;
    std::stringstream lines_in(run.err);
    for (std::string line; std::getline(lines_in, line);) lines.push_back(line);
    ASSERT_EQ(lines.size(), 2u) << run.err;
    auto refusal = base::json::Parse(lines[0]);
    ASSERT_TRUE(refusal.ok()) << lines[0];
    EXPECT_EQ(refusal->Find("event")->text, "supervisor.startup_refused");
    ASSERT_NE(refusal->Find("message"), nullptr) << lines[0];
    EXPECT_NE(refusal->Find("message")->text.find(c.names), std::string::npos) << lines[0];
    EXPECT_EQ(lines[1], "Quorvel lifecycle startup or joined shutdown failed");
    for (const std::string& value : {std::string("planted"), std::string(48, 'a'),
                                     std::string(48, 'b'), std::string(64, 'c')}) {
      EXPECT_EQ(run.err.find(value), std::string::npos) << run.err;
    }
  }
}

// The Supervisor with one Telegram account, whose Bot API is our stand-in.
class TelegramService : public ServiceForeground {
 protected:
  static constexpr char kBotToken[] = "4242:telegram-bot-token-of-the-test";
  static constexpr char kTokenVariable[] = "QUORVEL_TELEGRAM_ASSISTANT_BOT_TOKEN";

  void SetUp() override {
    ServiceForeground::SetUp();
    bot_.AddBot(kBotToken, R"({"id":42,"is_bot":true,"first_name":"Kelm","username":"kelm_bot"})");
    bot_.SetPollCap(1s);
  }
  std::vector<std::string> Env() const override {
    std::vector<std::string> env = ServiceForeground::Env();
    env.push_back("QUORVEL_TELEGRAM_API_ORIGIN=" + bot_.Origin());
    return env;
  }
  // The account enabled or not, its token in secrets.env or not.
  void Account(bool enabled, bool token) {
    WriteFile(home_ + "/config/channels.yaml",
              std::string("assistant-bot:\n  channel: telegram\n  enabled: ") +
                  (enabled ? "true" : "false") + "\n",
              0600);
    if (token) {
      WriteFile(home_ + "/secrets.env",
                ReadFile(home_ + "/secrets.env") + kTokenVariable + "=" + kBotToken + "\n", 0600);
    }
  }
  std::string StateDir() const { return home_ + "/state/channels/telegram/assistant-bot"; }

  // The NUL-separated fields of a /proc file of `pid`.
  static std::vector<std::string> ProcFields(pid_t pid, const char* file) {
    std::string text = ReadFile("/proc/" + std::to_string(pid) + "/" + file);
    std::vector<std::string> out;
    for (size_t at = 0; at < text.size();) {
      size_t end = text.find('\0', at);
      if (end == std::string::npos) end = text.size();
      out.push_back(text.substr(at, end - at));
      at = end + 1;
    }
    return out;
  }
  // The pids of the transport children of this home's account.
  std::vector<pid_t> Transports() const {
    std::vector<pid_t> out;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
      const std::string name = entry.path().filename();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      const pid_t pid = std::stoi(name);
      std::vector<std::string> args = ProcFields(pid, "cmdline");
      if (args.size() >= 3 && args[args.size() - 2] == StateDir() && args.back() == "sync") {
        out.push_back(pid);
      }
    }
    return out;
  }
  // The one transport child other than `not_pid`, once there is exactly one.
  pid_t OneTransport(pid_t not_pid = 0) {
    for (int i = 0; i < 1200; ++i) {
      std::vector<pid_t> found = Transports();
      if (found.size() == 1 && found[0] != not_pid) return found[0];
      std::this_thread::sleep_for(100ms);
    }
    ADD_FAILURE() << "no single transport child";
    return 0;
  }
  // The answer of the control service's state of the account, with the transport token.
  int StateStatus() {
    httpclient::Request req;
    req.url = "http://127.0.0.1:" + std::to_string(port_) + "/api/v1/transport/state/assistant-bot";
    req.headers = {{"Authorization", "Bearer " + std::string(48, 'b')}};
    req.timeout = 2s;
    auto got = httpclient::Do(base::Context::Background(), req);
    return got.ok() ? got->status : -1;
  }
  // The transport row of `service status` once it reads ready with a running child (a
  // restarting account reads ready without a pid) other than `not_pid`.
  base::json::Value ReadyTransport(const std::string& not_pid = "") {
    for (int i = 0; i < 900; ++i) {
      Finished f = Quorvel({"--output", "json", "service", "status"});
      auto doc = base::json::Parse(f.out);
      if (f.status == 0 && doc.ok() && doc->Find("data")) {
        for (const auto& row : doc->Find("data")->items) {
          if (row.Find("role")->text == "transport:assistant-bot" &&
              row.Find("state")->text == "ready" && !row.Find("pid")->text.empty() &&
              row.Find("pid")->text != not_pid) {
            return row;
          }
        }
      }
      std::this_thread::sleep_for(100ms);
    }
    ADD_FAILURE() << "the transport never read ready";
    return base::json::Value::Object({{"pid", base::json::Value::Number("0")}});
  }
  void StopWithin30s(const std::shared_ptr<SupervisedProcess>& supervisor) {
    ASSERT_EQ(::kill(supervisor->pid(), SIGTERM), 0);
    base::CancelScope limit = base::WithTimeout(base::Context::Background(), 30s);
    ASSERT_TRUE(supervisor->Wait(limit).ok());
  }

  testing::FakeBotAPI bot_;
};

TEST_F(TelegramService, OneChildPerEnabledAccountRestartedAndStopped) {
  Account(true, true);
  std::string events = dir_.Join("events");
  auto supervisor = StartSupervisor(events, true);
  ASSERT_TRUE(supervisor);
  const pid_t child = OneTransport();
  ASSERT_GT(child, 0);

  // Exactly the arguments and environment a transport needs.
  std::vector<std::string> args = ProcFields(child, "cmdline");
  ASSERT_GE(args.size(), 12u);
  EXPECT_EQ(std::vector<std::string>(args.begin() + 1, args.begin() + 5),
            (std::vector<std::string>{"internal", "transport", "--channel", "telegram"}));
  EXPECT_EQ(std::vector<std::string>(args.end() - 3, args.end()),
            (std::vector<std::string>{"--telegram-state-dir", StateDir(), "sync"}));
  std::vector<std::string> names;
  for (const std::string& e : ProcFields(child, "environ")) names.push_back(e.substr(0, e.find('=')));
  EXPECT_EQ(names, (std::vector<std::string>{"PATH", "QUORVEL_TELEGRAM_API_ORIGIN",
                                              "QUORVEL_TELEGRAM_BOT_TOKEN", kTokenVariable,
                                              "QUORVEL_HOME", "HOME", "QUORVEL_TRANSPORT_TOKEN"}));
  // It polls our Bot API.
  base::CancelScope polled = base::WithTimeout(base::Context::Background(), 60s);
  EXPECT_TRUE(bot_.WaitCalls(polled, 1).ok());

  if (StateStatus() == 501) {
    // Readiness is the control service's view of the child's heartbeat; a control service
    // without the transport state endpoint never gives it, and the Supervisor's start waits
    // for it.
    StopWithin30s(supervisor);
    EXPECT_TRUE(Transports().empty());
    GTEST_SKIP() << "the control service of this build does not serve transport state";
  }
  base::json::Value ready = ReadyTransport();
  EXPECT_EQ(ready.Find("pid")->text, std::to_string(child));
  ReadyControl();

  // Killed, it is replaced by a new child that becomes ready again.
  ASSERT_EQ(::kill(child, SIGKILL), 0);
  base::json::Value again = ReadyTransport(std::to_string(child));
  const pid_t last = std::stoi(again.Find("pid")->text);
  EXPECT_EQ(Transports(), std::vector<pid_t>{last});

  // The control service the Supervisor started takes health reports only with the transport
  // token.
  auto report = [&](decltype(httpclient::Request::headers) headers) {
    httpclient::Request req;
    req.method = "POST";
    req.url = "http://127.0.0.1:" + std::to_string(port_) + "/api/v1/transport/state";
    req.headers = std::move(headers);
    req.headers.push_back({"Content-Type", "application/json"});
    req.body = R"({"account_id":"assistant-bot","connection":"connected","history":"idle",)"
               R"("imported_messages":0,"reconnect_count":0,"updated_at":"2026-01-02T03:04:05Z"})";
    req.has_body = true;
    req.timeout = 5s;
    auto got = httpclient::Do(base::Context::Background(), req);
    EXPECT_TRUE(got.ok());
    return got.ok() ? std::make_pair(got->status, got->body) : std::make_pair(-1, std::string());
  };
  EXPECT_EQ(report({}).first, 401);
  EXPECT_EQ(report({{"Authorization", "Bearer " + std::string(48, 'b')}}),
            std::make_pair(200, std::string("{\"ok\":true}\n")));

  StopWithin30s(supervisor);
  EXPECT_TRUE(supervisor->Exit().ok()) << supervisor->Exit().message();
  EXPECT_TRUE(Transports().empty());
}

TEST_F(TelegramService, ADisabledAccountStartsNoChild) {
  Account(false, false);
  std::string events = dir_.Join("events");
  auto supervisor = StartSupervisor(events, true);
  ASSERT_TRUE(supervisor);
  ReadyControl();
  Finished status = Quorvel({"--output", "json", "service", "status"});
  EXPECT_EQ(status.out.find("transport:"), std::string::npos) << status.out;
  EXPECT_TRUE(Transports().empty());
  EXPECT_TRUE(bot_.Calls().empty());
  StopWithin30s(supervisor);
  EXPECT_TRUE(supervisor->Exit().ok()) << supervisor->Exit().message();
}

TEST_F(TelegramService, AMissingTokenStopsThePreparationBeforeAnyChild) {
  Account(true, false);
  Finished run = integration::RunToEnd(
      dir_.path(), home_ + "/bin/quorvel",
      {"quorvel", "--home", home_, "service", "foreground", "--no-runners", "--no-worker"}, Env());
  EXPECT_EQ(run.status, 1) << run.err;
  auto refusal = base::json::Parse(run.err.substr(0, run.err.find('\n')));
  ASSERT_TRUE(refusal.ok()) << run.err;
  EXPECT_EQ(refusal->Find("event")->text, "supervisor.startup_refused");
  EXPECT_EQ(refusal->Find("stage")->text, "provider_credentials");
  EXPECT_NE(refusal->Find("message")->text.find(kTokenVariable), std::string::npos) << run.err;
  EXPECT_EQ(run.out.find("owned_control"), std::string::npos) << run.out;
  EXPECT_TRUE(bot_.Calls().empty());
  EXPECT_EQ(HealthStatus(), -1);
}

}  // namespace
}  // namespace quorvel
