// A local chat turn cut short with the real programs: the Supervisor runs the control service
// of a fresh home whose agent uses a fake local model (127.0.0.1) that holds its first answer.
// A control service killed with SIGKILL is restarted and settles the turn as interrupted; a
// SIGTERM to the Supervisor stops everything cleanly and the next start finds the turn
// settled. The model is never asked again for the cut-short turn.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "base/json_value.h"
#include "control/runtimeownership/supervised_command.h"
#include "httpclient/client.h"
#include "process_support.h"
#include "testing/fakechat/fake_chat.h"
#include "testing/temp_dir.h"

namespace quorvel {
namespace {

using namespace std::chrono_literals;
using integration::Finished;
using integration::ReadFile;
using integration::WriteFile;
using runtimeownership::SupervisedCommand;
using runtimeownership::SupervisedProcess;

const std::string kToken(48, 'a');
constexpr char kSession[] = "demo-1";
constexpr char kUnconfirmed[] = "Earlier requests in this conversation have unconfirmed outcomes.";

class TurnRecovery : public ::testing::Test {
 protected:
  void SetUp() override {
    fakechat::FakeChatCompletions::Options options;
    fakechat::FakeStep held;
    held.hold = true;
    options.script = {held, fakechat::FakeStep()};
    auto fake = fakechat::FakeChatCompletions::Start(std::move(options));
    ASSERT_TRUE(fake.ok());
    fake_ = std::move(*fake);
    home_ = dir_.Join("home");
    port_ = integration::FreePort();
    integration::MakeHome(dir_.path(), QUORVEL_DEV_RELEASE, home_, port_, kToken, Env());
  }
  void TearDown() override {
    if (fake_) fake_->Stop();
  }

  std::vector<std::string> Env() const {
    std::vector<std::string> env = {"PATH=/usr/bin:/bin", "HOME=" + dir_.path(),
                                    "QUORVEL_LOCAL_OPENAI_MODELS=local-model"};
    if (fake_) env.push_back("QUORVEL_LOCAL_OPENAI_ENDPOINT=" + fake_->URL());
    return env;
  }

  Finished Quorvel(const std::vector<std::string>& args) {
    return integration::RunQuorvel(dir_.path(), home_, args, Env());
  }

  // The Supervisor in the foreground; its standard error goes to `err_path`.
  std::shared_ptr<SupervisedProcess> StartSupervisor(const std::string& err_path) {
    out_ = base::fs::Fd(::open(dir_.Join("events").c_str(),
                               O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
    err_ = base::fs::Fd(::open(err_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
    SupervisedCommand cmd;
    cmd.path = home_ + "/bin/quorvel";
    cmd.argv = {"quorvel", "--home", home_, "service", "foreground",
                "--no-runners", "--no-worker", "--no-transport"};
    cmd.env = Env();
    cmd.stdout_fd = out_.get();
    cmd.stderr_fd = err_.get();
    auto p = SupervisedProcess::Start(cmd);
    EXPECT_TRUE(p.ok());
    return p.ok() ? *p : nullptr;
  }

  // The control row of `service status` once it reads ready with a pid other than `not_pid`.
  base::json::Value ReadyControl(const std::string& not_pid = "") {
    return integration::ReadyControl(dir_.path(), home_, Env(), not_pid);
  }

  httpclient::Response Call(const std::string& method, const std::string& path,
                            const std::string& body = "") {
    httpclient::Request r;
    r.method = method;
    r.url = "http://127.0.0.1:" + std::to_string(port_) + path;
    r.timeout = 10s;
    r.headers.push_back({"Authorization", "Bearer " + kToken});
    if (!body.empty()) {
      r.body = body;
      r.has_body = true;
      r.headers.push_back({"Content-Type", "application/json"});
    }
    auto got = httpclient::Do(base::Context::Background(), r);
    EXPECT_TRUE(got.ok()) << got.status().message();
    return got.ok() ? *got : httpclient::Response{};
  }

  int Post(const std::string& text) {
    nlohmann::json body = {{"agent_id", "assistant"}, {"session_id", kSession}, {"text", text}};
    return Call("POST", "/api/v1/chat/runs", body.dump()).status;
  }

  // The chat's messages: the owner's texts and the replies (from_me).
  std::pair<size_t, size_t> Messages() {
    httpclient::Response got =
        Call("GET", std::string("/api/v1/chat/sessions/") + kSession + "/messages");
    nlohmann::json list = nlohmann::json::parse(got.body, nullptr, false);
    std::pair<size_t, size_t> out{0, 0};
    if (!list.is_array()) return out;
    for (const auto& m : list) (m.value("from_me", false) ? out.second : out.first)++;
    return out;
  }

  // Waits (at most a minute) until `done` holds.
  template <typename F>
  static bool Eventually(F done) {
    for (int i = 0; i < 600; ++i) {
      if (done()) return true;
      std::this_thread::sleep_for(100ms);
    }
    return done();
  }

  void StopService(const std::shared_ptr<SupervisedProcess>& supervisor) {
    EXPECT_EQ(Quorvel({"service", "stop"}).status, 0);
    base::CancelScope limit = base::WithTimeout(base::Context::Background(), 30s);
    EXPECT_TRUE(supervisor->Wait(limit).ok());
  }

  testing::TempDir dir_;
  std::unique_ptr<fakechat::FakeChatCompletions> fake_;
  std::string home_;
  int port_ = 0;
  base::fs::Fd out_;
  base::fs::Fd err_;
};

TEST_F(TurnRecovery, AKilledControlServiceSettlesItsTurnAsInterrupted) {
  auto supervisor = StartSupervisor(dir_.Join("err"));
  ASSERT_TRUE(supervisor);
  const std::string first = ReadyControl().Find("pid")->text;
  ASSERT_EQ(Post("hello"), 202);
  ASSERT_TRUE(fake_->WaitHeld(1, 60s));
  ASSERT_EQ(::kill(std::stoi(first), SIGKILL), 0);

  base::json::Value again = ReadyControl(first);
  EXPECT_EQ(again.Find("restart_count")->text, "1");
  // The first turn ended without a reply and without another request to the model.
  EXPECT_EQ(Messages(), std::make_pair(size_t{1}, size_t{0}));
  EXPECT_EQ(fake_->Completions(), 1u);

  // The chat takes a new text, whose request tells of the unconfirmed one.
  ASSERT_EQ(Post("are you there?"), 202);
  EXPECT_TRUE(Eventually([&] { return Messages().second == 1; }));
  EXPECT_EQ(Messages(), std::make_pair(size_t{2}, size_t{1}));
  ASSERT_EQ(fake_->Completions(), 2u);
  EXPECT_NE(fake_->Requests().back().body.find(kUnconfirmed), std::string::npos);
  fake_->Release();
  StopService(supervisor);
}

TEST_F(TurnRecovery, SigtermDuringATurnStopsCleanlyAndTheTurnStaysSettled) {
  const std::string err = dir_.Join("err");
  auto supervisor = StartSupervisor(err);
  ASSERT_TRUE(supervisor);
  const pid_t control = std::stoi(ReadyControl().Find("pid")->text);
  ASSERT_EQ(Post("hello"), 202);
  ASSERT_TRUE(fake_->WaitHeld(1, 60s));

  ASSERT_EQ(::kill(supervisor->pid(), SIGTERM), 0);
  base::CancelScope limit = base::WithTimeout(base::Context::Background(), 30s);
  ASSERT_TRUE(supervisor->Wait(limit).ok());
  EXPECT_TRUE(supervisor->Exit().ok()) << supervisor->Exit().message();
  EXPECT_NE(::kill(control, 0), 0);
  EXPECT_EQ(ReadFile(err).find("quorvel-control: stopped; start-up or drain requires reconciliation"),
            std::string::npos)
      << ReadFile(err);
  fake_->Release();

  auto next = StartSupervisor(err);
  ASSERT_TRUE(next);
  ReadyControl();
  // At most one reply, and the model asked at most once more (an automatic retry).
  auto messages = Messages();
  EXPECT_EQ(messages.first, 1u);
  EXPECT_LE(messages.second, 1u);
  EXPECT_LE(fake_->Completions(), 2u);
  StopService(next);
}

}  // namespace
}  // namespace quorvel
