// The Telegram transport command as a real process: `quorvel internal transport ... sync`
// against the fake Bot API and a scripted control service. Its refusals, its stop on SIGTERM,
// its account lock, and the replay of an update whose acceptance was lost with a SIGKILL.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <condition_variable>
#include <mutex>
#include <sstream>
#include <thread>

#include "base/json_value.h"
#include "control/runtimeownership/gate.h"
#include "control/runtimeownership/supervised_command.h"
#include "process_support.h"
#include "telegramaccount/runtime.h"
#include "telegramaccount/testdata/scripted_control.h"
#include "testing/fake_bot_api.h"
#include "testing/temp_dir.h"

namespace quorvel {
namespace {

using namespace std::chrono_literals;
using integration::Finished;
using integration::ReadFile;
using integration::WriteFile;
using runtimeownership::SupervisedCommand;
using runtimeownership::SupervisedProcess;
using telegramaccount::testsupport::Posted;
using telegramaccount::testsupport::ScriptedControl;

constexpr char kToken[] = "123:abc";

// The JSON lines of a standard error (diagnostic text lines left out).
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line[0] == '{') out.push_back(line);
  }
  return out;
}

std::string TextUpdate(int64_t id) {
  return R"({"update_id":)" + std::to_string(id) + R"(,"message":{"message_id":)" +
         std::to_string(id) +
         R"(,"date":1781589039,"chat":{"id":7,"type":"private"},"from":{"id":7,"is_bot":false,"first_name":"Ann"},"text":"hello"}})";
}

class TransportProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = dir_.Join("home");
    ASSERT_EQ(::mkdir(home_.c_str(), 0700), 0);
    auto gate = runtimeownership::OpenRuntime(home_);
    ASSERT_TRUE(gate.ok()) << gate.error().message();
    ASSERT_TRUE((*gate)->Close().ok());
    state_ = dir_.Join("state/a1");
    bot_.AddBot(kToken, R"({"id":42,"is_bot":true,"first_name":"Kelm","username":"kelm_bot"})");
  }

  std::vector<std::string> Args() const {
    return {"quorvel",      "internal",      "transport",    "--channel",
            "telegram",     "--quorvel-url", control_.URL(), "--account-id",
            "a1",           "--telegram-state-dir", state_,  "sync"};
  }
  std::vector<std::string> Env() const {
    return {"PATH=/usr/bin:/bin", "QUORVEL_HOME=" + home_, "QUORVEL_TELEGRAM_BOT_TOKEN=" + std::string(kToken),
            "QUORVEL_TRANSPORT_TOKEN=transport-secret",
            "QUORVEL_TELEGRAM_API_ORIGIN=" + bot_.Origin()};
  }

  std::shared_ptr<SupervisedProcess> Start(const std::string& name) {
    out_.emplace_back(::open(dir_.Join(name + ".out").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    err_.emplace_back(::open(dir_.Join(name + ".err").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    SupervisedCommand cmd;
    cmd.path = QUORVEL_PROGRAM;
    cmd.argv = Args();
    cmd.env = Env();
    cmd.stdout_fd = out_.back().get();
    cmd.stderr_fd = err_.back().get();
    auto p = SupervisedProcess::Start(cmd);
    EXPECT_TRUE(p.ok());
    return p.ok() ? *p : nullptr;
  }

  static int Exit(const std::shared_ptr<SupervisedProcess>& p) {
    base::CancelScope ctx = base::WithTimeout(base::Context::Background(), 60s);
    EXPECT_TRUE(p->Wait(ctx).ok());
    return integration::ExitCode(p->Exit());
  }

  size_t Polls() {
    size_t n = 0;
    for (const auto& c : bot_.Calls()) n += c.method == "getUpdates";
    return n;
  }
  bool WaitPolls(size_t n) {
    for (int i = 0; i < 1200 && Polls() < n; ++i) std::this_thread::sleep_for(50ms);
    return Polls() >= n;
  }

  testing::TempDir dir_;
  std::string home_, state_;
  testing::FakeBotAPI bot_;
  ScriptedControl control_;
  std::vector<base::fs::Fd> out_, err_;
};

TEST_F(TransportProcess, RefusesBadInput) {
  struct Row {
    const char* name;
    std::function<void(std::vector<std::string>* args, std::vector<std::string>* env)> change;
    std::string stage;
  };
  auto set_arg = [](std::vector<std::string>* a, const std::string& flag, const std::string& v) {
    for (size_t i = 0; i + 1 < a->size(); ++i) {
      if ((*a)[i] == flag) (*a)[i + 1] = v;
    }
  };
  auto set_env = [](std::vector<std::string>* e, const std::string& name, const std::string& v) {
    for (auto& entry : *e) {
      if (entry.rfind(name + "=", 0) == 0) entry = name + "=" + v;
    }
  };
  const Row rows[] = {
      {"no sync", [](auto* a, auto*) { a->pop_back(); }, "arguments"},
      {"options after sync",
       [](auto* a, auto*) {
         a->erase(a->begin() + 7, a->begin() + 9);
         a->push_back("--account-id");
         a->push_back("a1");
       },
       "arguments"},
      {"sync first",
       [](auto* a, auto*) {
         a->pop_back();
         a->insert(a->begin() + 3, "sync");
       },
       "arguments"},
      {"other channel", [&](auto* a, auto*) { set_arg(a, "--channel", "whatsapp"); }, "arguments"},
      {"empty account", [&](auto* a, auto*) { set_arg(a, "--account-id", ""); }, "arguments"},
      {"relative home", [&](auto*, auto* e) { set_env(e, "QUORVEL_HOME", "home"); }, "arguments"},
      {"unclean home", [&](auto*, auto* e) { set_env(e, "QUORVEL_HOME", home_ + "/../home"); }, "arguments"},
      {"state directory /", [&](auto* a, auto*) { set_arg(a, "--telegram-state-dir", "/"); }, "arguments"},
      {"state directory with ..",
       [&](auto* a, auto*) { set_arg(a, "--telegram-state-dir", state_ + "/../b"); }, "arguments"},
      {"empty bot token", [&](auto*, auto* e) { set_env(e, "QUORVEL_TELEGRAM_BOT_TOKEN", ""); }, "arguments"},
      {"empty transport token", [&](auto*, auto* e) { set_env(e, "QUORVEL_TRANSPORT_TOKEN", ""); }, "arguments"},
      {"url with a trailing slash",
       [&](auto* a, auto*) { set_arg(a, "--quorvel-url", control_.URL() + "/"); }, "arguments"},
      {"https", [&](auto* a, auto*) { set_arg(a, "--quorvel-url", "https://127.0.0.1:1"); }, "arguments"},
      {"localhost", [&](auto* a, auto*) { set_arg(a, "--quorvel-url", "http://localhost:1"); }, "arguments"},
      {"non-loopback", [&](auto* a, auto*) { set_arg(a, "--quorvel-url", "http://10.0.0.1:1"); }, "arguments"},
      {"no port", [&](auto* a, auto*) { set_arg(a, "--quorvel-url", "http://127.0.0.1"); }, "arguments"},
      {"empty offset file",
       [&](auto*, auto*) {
         ::mkdir(dir_.Join("state").c_str(), 0700);
         ::mkdir(state_.c_str(), 0700);
         WriteFile(state_ + "/update-offset", "", 0600);
       },
       "private_state"},
      {"refused getMe",
       [&](auto*, auto* e) {
         ::unlink((state_ + "/update-offset").c_str());
         set_env(e, "QUORVEL_TELEGRAM_BOT_TOKEN", "999:unknown");
       },
       "polling"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<std::string> args = Args(), env = Env();
    row.change(&args, &env);
    size_t states = control_.To("/api/v1/transport/state").size();
    Finished f = integration::RunToEnd(dir_.path(), QUORVEL_PROGRAM, args, env, 60s);
    EXPECT_EQ(f.status, 1);
    auto lines = Lines(f.err);
    ASSERT_FALSE(lines.empty()) << f.err;
    EXPECT_EQ(lines[0], R"({"event":"telegram.startup_refused","stage":")" + row.stage +
                            R"(","class":"validation"})");
    EXPECT_TRUE(f.out.empty());
    EXPECT_EQ(control_.To("/api/v1/transport/state").size(), states);  // no stop report
  }
  EXPECT_EQ(ReadFile(state_ + "/update-offset"), "");
}

TEST_F(TransportProcess, StopsOnSigtermAndHoldsItsAccountLock) {
  bot_.SetPollCap(100ms);
  auto first = Start("first");
  ASSERT_NE(first, nullptr);
  ASSERT_TRUE(WaitPolls(1));
  // A second transport on the same state directory fails at once at the lock.
  Finished second = integration::RunToEnd(dir_.path(), QUORVEL_PROGRAM, Args(), Env(), 60s);
  EXPECT_EQ(second.status, 1);
  EXPECT_EQ(Lines(second.err).at(0),
            R"({"event":"telegram.startup_refused","stage":"private_state","class":"validation"})");
  ASSERT_TRUE(WaitPolls(Polls() + 2));  // the first keeps polling
  ASSERT_TRUE(first->SignalGroup(SIGTERM).ok());
  EXPECT_EQ(Exit(first), 0);
  auto states = control_.To("/api/v1/transport/state");
  ASSERT_GE(states.size(), 2u);
  auto first_report = states.front().json();
  EXPECT_EQ(first_report.Find("connection")->text, "connected");
  EXPECT_EQ(first_report.members.size(), 17u);
  EXPECT_EQ(states.back().json().Find("connection")->text, "stopped");
  EXPECT_EQ(states.back().json().Find("last_event")->text, "stopped");
}

TEST_F(TransportProcess, UpdateLostWithAKillIsPostedAgain) {
  std::mutex mu;
  std::condition_variable cv;
  bool arrived = false, released = false;
  control_.SetScript([&](const Posted& p, int seen) {
    if (p.path == "/api/v1/transport/ingest" && seen == 0) {
      std::unique_lock lock(mu);
      arrived = true;
      cv.notify_all();
      cv.wait_for(lock, 60s, [&] { return released; });
      return testing::HTTPReply(202, "{}");
    }
    return ScriptedControl::Default(p);
  });
  bot_.EnqueueUpdate(TextUpdate(41));
  auto first = Start("first");
  ASSERT_NE(first, nullptr);
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 60s, [&] { return arrived; }));
  }
  ASSERT_TRUE(first->SignalGroup(SIGKILL).ok());
  EXPECT_EQ(Exit(first), -1);
  {
    std::lock_guard lock(mu);
    released = true;
  }
  cv.notify_all();
  EXPECT_NE(::access((state_ + "/update-offset").c_str(), F_OK), 0);

  auto second = Start("second");
  ASSERT_NE(second, nullptr);
  ASSERT_TRUE(control_.WaitCount("/api/v1/transport/ingest", 2));
  for (int i = 0; i < 1200 && ReadFile(state_ + "/update-offset") != "42"; ++i) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(ReadFile(state_ + "/update-offset"), "42");
  auto ingest = control_.To("/api/v1/transport/ingest");
  EXPECT_EQ(ingest[0].json().Find("event")->Find("event_id")->text,
            ingest[1].json().Find("event")->Find("event_id")->text);
  ASSERT_TRUE(second->SignalGroup(SIGTERM).ok());
  EXPECT_EQ(Exit(second), 0);
}

}  // namespace
}  // namespace quorvel
