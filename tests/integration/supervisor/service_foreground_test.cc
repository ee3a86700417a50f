// The whole service on a fresh home with the real programs: `quorvel service foreground`
// prepares the home, starts the control service from the home's release generation and
// supervises it; the command line reads its status; the Supervisor recovers a killed
// control service and stops cleanly.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/fs.h"
#include "base/json_value.h"
#include "control/runtimeownership/supervised_command.h"
#include "httpclient/client.h"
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

void Write(const std::string& path, const std::string& text, mode_t mode) {
  std::ofstream(path) << text;
  ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

std::string Read(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class ServiceForeground : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = dir_.Join("home");
    port_ = FreePort();
    auto made = Run(QUORVEL_DEV_RELEASE, {"quorvel-dev-release", "home", home_});
    ASSERT_EQ(made.first, 0) << made.second;
    const std::string c = home_ + "/config";
    ASSERT_EQ(::mkdir(c.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((c + "/agents.d").c_str(), 0700), 0);
    Write(
        c + "/quorvel.yaml",
        "schema_version: 20\nlisten: 127.0.0.1:" + std::to_string(port_) +
            "\nreasoning:\n  model_chain:\n    - provider: local_openai\n      model: local-model\n"
            "  openrouter: null\nsentinel:\n  enabled: false\nspeech:\n  transcription: whisper\n"
            "  text_to_speech: local\n  soniox:\n    region: eu\n",
        0600);
    Write(c + "/agents.d/assistant.yaml",
          "display_name: Assistant\ninstructions: |\n  Be helpful.\nmodel_chain:\n"
          "  - provider: local_openai\n    model: local-model\n",
          0600);
    Write(c + "/channels.yaml", "assistant-bot:\n  channel: telegram\n  enabled: false\n", 0600);
    Write(c + "/owners.yaml",
          "owner:\n  display_name: Owner\n  identities:\n    assistant-bot:\n      - \"1\"\n",
          0600);
    Write(c + "/retention.yaml",
          "operational_history: 30d\naudit: 90d\neffect_payloads: 7d\nsocial_media:\n"
          "  sources: 30d\n  derived: 90d\n",
          0600);
    Write(home_ + "/secrets.env",
          "QUORVEL_ADMIN_TOKEN=" + std::string(48, 'a') + "\nQUORVEL_TRANSPORT_TOKEN=" +
              std::string(48, 'b') + "\nQUORVEL_DB_KEY=" + std::string(64, 'c') + "\n",
          0600);
  }

  std::vector<std::string> Env() const { return {"PATH=/usr/bin:/bin", "HOME=" + dir_.path()}; }

  // Runs a program to its end: its exit status (0, 1, or -1 otherwise) and standard output.
  std::pair<int, std::string> Run(const std::string& program,
                                  const std::vector<std::string>& argv) {
    std::string out_path = dir_.Join("run" + std::to_string(++runs_));
    base::fs::Fd out(::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    base::fs::Fd null(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    SupervisedCommand cmd;
    cmd.path = program;
    cmd.argv = argv;
    cmd.env = Env();
    cmd.stdout_fd = out.get();
    cmd.stderr_fd = null.get();
    auto p = SupervisedProcess::Start(cmd);
    if (!p.ok()) return {-1, p.error().message()};
    base::CancelScope limit = base::WithTimeout(base::Context::Background(), 90s);
    if (!(*p)->Wait(limit).ok()) return {-1, "timed out"};
    base::Status exit = (*p)->Exit();
    int code = exit.ok() ? 0 : exit.message() == "child exited with status 1" ? 1 : -1;
    return {code, Read(out_path)};
  }

  std::pair<int, std::string> Quorvel(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"quorvel", "--home", home_};
    argv.insert(argv.end(), args.begin(), args.end());
    return Run(home_ + "/bin/quorvel", argv);
  }

  std::shared_ptr<SupervisedProcess> StartSupervisor(const std::string& out_path) {
    out_ = base::fs::Fd(::open(out_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
    SupervisedCommand cmd;
    cmd.path = home_ + "/bin/quorvel";
    cmd.argv = {"quorvel",      "--home",         home_,        "service", "foreground",
                "--no-runners", "--no-transport", "--no-worker"};
    cmd.env = Env();
    cmd.stdout_fd = out_.get();
    auto p = SupervisedProcess::Start(cmd);
    EXPECT_TRUE(p.ok());
    return p.ok() ? *p : nullptr;
  }

  int HealthStatus() {
    httpclient::Request req;
    req.url = "http://127.0.0.1:" + std::to_string(port_) + "/healthz";
    req.timeout = 2s;
    auto got = httpclient::Do(base::Context::Background(), req);
    return got.ok() ? got->status : -1;
  }

  // The control row of `service status` once it reads ready with a pid other than `not_pid`.
  base::json::Value ReadyControl(const std::string& not_pid = "") {
    for (int i = 0; i < 600; ++i) {
      auto [code, out] = Quorvel({"--output", "json", "service", "status"});
      auto doc = base::json::Parse(out);
      if (code == 0 && doc.ok() && doc->Find("data") && !doc->Find("data")->items.empty()) {
        const auto& row = doc->Find("data")->items[0];
        if (row.Find("state")->text == "ready" && row.Find("pid")->text != not_pid) return row;
      }
      std::this_thread::sleep_for(100ms);
    }
    ADD_FAILURE() << "the control role never read ready";
    return base::json::Value::Object({{"pid", base::json::Value::Number("0")}});
  }

  testing::TempDir dir_;
  std::string home_;
  int port_ = 0;
  int runs_ = 0;
  base::fs::Fd out_;
};

TEST_F(ServiceForeground, RunsTheControlServiceAndStopsCleanly) {
  std::string events = dir_.Join("events");
  auto supervisor = StartSupervisor(events);
  ASSERT_TRUE(supervisor);
  base::json::Value control = ReadyControl();
  EXPECT_EQ(HealthStatus(), 200);
  std::string lines = Read(events);
  EXPECT_NE(lines.find(R"({"event":"supervisor.startup","stage":"owned_control"})"),
            std::string::npos)
      << lines;
  EXPECT_NE(lines.find(R"("event":"control.startup")"), std::string::npos) << lines;
  EXPECT_NE(lines.find(R"("stage":"activation")"), std::string::npos) << lines;

  // The core database is private and encrypted; the instance files are in place.
  struct stat st {};
  ASSERT_EQ(::stat((home_ + "/state/quorvel.db").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_NE(Read(home_ + "/state/quorvel.db").substr(0, 16), std::string("SQLite format 3\0", 16));
  EXPECT_EQ(::stat((home_ + "/run/supervisor.sock").c_str(), &st), 0);
  EXPECT_EQ(::stat((home_ + "/run/supervisor.lock").c_str(), &st), 0);

  auto [code, out] = Quorvel({"--output", "json", "service", "status"});
  EXPECT_EQ(code, 0);
  EXPECT_NE(out.find(R"("schema":"kelm.cli.v1")"), std::string::npos) << out;
  EXPECT_EQ(Quorvel({"service", "retry-role", "no-such-role"}).first, 1);

  // A second Supervisor on the same home is refused.
  EXPECT_EQ(
      Quorvel({"service", "foreground", "--no-runners", "--no-transport", "--no-worker"}).first, 1);

  // The control service killed with SIGKILL is replaced and serves again.
  const std::string first = control.Find("pid")->text;
  ASSERT_EQ(::kill(std::stoi(first), SIGKILL), 0);
  base::json::Value again = ReadyControl(first);
  EXPECT_NE(again.Find("pid")->text, first);
  EXPECT_EQ(HealthStatus(), 200);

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

}  // namespace
}  // namespace quorvel
