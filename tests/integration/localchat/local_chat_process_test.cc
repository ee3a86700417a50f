// The local chat end to end with the real programs: the fake chat-completions program stands
// in for the local model, scripts/run makes a new home that names it and starts the
// Supervisor, which starts the control service. The test talks plain HTTP to the control
// service as an owner's client would, reads /healthz, and reads the core database with the
// home's key once the service has stopped.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "base/fs.h"
#include "control/runtimeownership/supervised_command.h"
#include "httpclient/client.h"
#include "process_support.h"
#include "storage/sqlcipher/db.h"
#include "testing/temp_dir.h"

namespace quorvel {
namespace {

using namespace std::chrono_literals;
using integration::ReadFile;
using integration::WriteFile;
using runtimeownership::SupervisedCommand;
using runtimeownership::SupervisedProcess;

using Headers = std::vector<std::pair<std::string, std::string>>;

constexpr char kUpper[] = "6BA7B810-9DAD-11D1-80B4-00C04FD430C8";
constexpr char kLower[] = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";
constexpr char kReply[] = "Hello from the fake model.";

struct Answer {
  int status = 0;
  std::string body;
  nlohmann::json JSON() const { return nlohmann::json::parse(body, nullptr, false); }
};

// Polls `done` every 100 ms until it holds or `limit` has passed; the last verdict. A
// deadline for a wait, never a measurement.
bool Eventually(const std::function<bool()>& done, std::chrono::seconds limit = 60s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(100ms);
  }
  return true;
}

class LocalChatProcesses : public ::testing::Test {
 protected:
  void SetUp() override { home_ = dir_.Join("home"); }

  void TearDown() override {
    if (run_) {
      // A failed test may leave the service running: stop it like an owner would.
      if (pid_t pid = SupervisorPid(); pid > 0) (void)::kill(pid, SIGTERM);
      base::CancelScope limit = base::WithTimeout(base::Context::Background(), 60s);
      (void)run_->Wait(limit);
    }
  }

  // Starts the fake model with `script`; its log of requests goes to a file.
  void StartFake(const std::string& script) {
    const std::string script_path = dir_.Join("fake-script.json");
    WriteFile(script_path, script, 0600);
    fake_log_ = dir_.Join("fake.log");
    base::fs::Fd out(::open(fake_log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    SupervisedCommand cmd;
    cmd.path = QUORVEL_FAKE_CHAT;
    cmd.argv = {cmd.path, "--script", script_path};
    cmd.env = {"PATH=/usr/bin:/bin"};
    cmd.stdout_fd = out.get();
    auto started = SupervisedProcess::Start(cmd);
    ASSERT_TRUE(started.ok()) << started.error().message();
    fake_ = *started;
    ASSERT_TRUE(Eventually([&] { return ReadFile(fake_log_).find('\n') != std::string::npos; }));
    const std::string first = ReadFile(fake_log_).substr(0, ReadFile(fake_log_).find('\n'));
    ASSERT_EQ(first.rfind("port=", 0), 0u) << first;
    fake_url_ = "http://127.0.0.1:" + first.substr(5);
  }

  // The bodies of the chat-completions requests the fake has logged, in order.
  std::vector<nlohmann::json> FakeCompletions() const {
    std::vector<nlohmann::json> out;
    std::istringstream lines(ReadFile(fake_log_));
    for (std::string line; std::getline(lines, line);) {
      nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
      if (j.is_object() && j.value("method", "") == "POST" &&
          j.value("path", "") == "/v1/chat/completions") {
        out.push_back(nlohmann::json::parse(j.value("body", ""), nullptr, false));
      }
    }
    return out;
  }

  // scripts/run on the home (made by it the first time) with the fake as the local model;
  // returns once the service serves, with its address and the home's secrets read.
  void Run() {
    const std::string script = QUORVEL_SOURCE_DIR "/scripts/run";
    run_out_ = dir_.Join("run" + std::to_string(++runs_) + ".out");
    base::fs::Fd out(::open(run_out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    SupervisedCommand cmd;
    cmd.path = script;
    cmd.argv = {script, home_};
    cmd.env = {"PATH=/usr/local/bin:/usr/bin:/bin",
               "HOME=" + dir_.path(),
               "QUORVEL_RUN_SKIP_BUILD=1",
               "QUORVEL_BUILD_DIR=" QUORVEL_BUILD_DIR,
               "QUORVEL_LOCAL_OPENAI_ENDPOINT=" + fake_url_,
               "QUORVEL_LOCAL_OPENAI_MODELS=local-model"};
    cmd.stdout_fd = out.get();
    cmd.stderr_fd = out.get();
    auto started = SupervisedProcess::Start(cmd);
    ASSERT_TRUE(started.ok()) << started.error().message();
    run_ = *started;
    std::string health;
    ASSERT_TRUE(Eventually(
        [&] {
          std::string text = ReadFile(run_out_);
          size_t at = text.find("health: ");
          size_t end = at == std::string::npos ? at : text.find('\n', at);
          if (end == std::string::npos) return false;
          health = text.substr(at + 8, end - at - 8);
          return true;
        },
        120s))
        << ReadFile(run_out_);
    EXPECT_NE(ReadFile(run_out_).find("local model: " + fake_url_ + "\n"), std::string::npos)
        << ReadFile(run_out_);
    ASSERT_EQ(health.rfind("http://", 0), 0u) << health;
    url_ = health.substr(0, health.size() - std::string("/healthz").size());
    std::istringstream secrets(ReadFile(home_ + "/secrets.env"));
    for (std::string line; std::getline(secrets, line);) {
      size_t eq = line.find('=');
      if (eq != std::string::npos) secrets_[line.substr(0, eq)] = line.substr(eq + 1);
    }
    ASSERT_EQ(secrets_.count("QUORVEL_ADMIN_TOKEN"), 1u);
  }

  pid_t SupervisorPid() const {
    std::string pid = ReadFile(home_ + "/run/supervisor.lock");
    pid.erase(pid.find_last_not_of("\n") + 1);
    return pid.empty() ? 0 : std::stoi(pid);
  }

  // The processes whose command line names the home: the Supervisor and the control service
  // it started from the home's release generation.
  std::vector<pid_t> HomeProcesses() const {
    std::vector<pid_t> out;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
      const std::string name = entry.path().filename();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::string cmdline = ReadFile("/proc/" + name + "/cmdline");
      if (cmdline.find(home_ + "/") != std::string::npos ||
          cmdline.find(std::string(1, '\0') + home_ + std::string(1, '\0')) != std::string::npos) {
        out.push_back(std::stoi(name));
      }
    }
    return out;
  }

  // SIGTERM to the Supervisor with no turn in flight: scripts/run ends with the Supervisor's
  // status 0 and no process of the home is left.
  void StopWithSIGTERM() {
    ASSERT_TRUE(run_);
    std::vector<pid_t> running = HomeProcesses();
    EXPECT_GE(running.size(), 2u);
    const pid_t supervisor = SupervisorPid();
    ASSERT_GT(supervisor, 0);
    ASSERT_EQ(::kill(supervisor, SIGTERM), 0);
    base::CancelScope limit = base::WithTimeout(base::Context::Background(), 30s);
    ASSERT_TRUE(run_->Wait(limit).ok()) << ReadFile(run_out_);
    EXPECT_EQ(integration::ExitCode(run_->Exit()), 0) << ReadFile(run_out_);
    run_.reset();
    for (pid_t pid : running) EXPECT_NE(::kill(pid, 0), 0) << pid;
    EXPECT_EQ(HomeProcesses(), std::vector<pid_t>());
  }

  Answer Call(const std::string& method, const std::string& path, const std::string& body = "",
              std::optional<Headers> headers = std::nullopt,
              const char* content_type = "application/json") {
    httpclient::Request r;
    r.method = method;
    r.url = url_ + path;
    r.headers = headers ? *headers : Bearer();
    if (method == "POST") {
      r.body = body;
      r.has_body = true;
      if (content_type != nullptr) r.headers.push_back({"Content-Type", content_type});
    }
    r.timeout = 30s;
    auto got = httpclient::Do(base::Context::Background(), r);
    EXPECT_TRUE(got.ok()) << got.status().message();
    if (!got.ok()) return {};
    return {got->status, got->body};
  }
  Headers Bearer() const {
    return {{"Authorization", "Bearer " + secrets_.at("QUORVEL_ADMIN_TOKEN")}};
  }
  static nlohmann::json Text(const std::string& text, const std::string& correlation = "") {
    nlohmann::json body = {{"agent_id", "assistant"}, {"session_id", "demo-1"}, {"text", text}};
    if (!correlation.empty()) body["correlation_id"] = correlation;
    return body;
  }
  Answer Post(const nlohmann::json& body) { return Call("POST", "/api/v1/chat/runs", body.dump()); }
  nlohmann::json Messages() {
    Answer a = Call("GET", "/api/v1/chat/sessions/demo-1/messages");
    EXPECT_EQ(a.status, 200) << a.body;
    return a.JSON();
  }
  // Waits until the session holds `n` messages; they are returned.
  nlohmann::json WaitMessages(size_t n) {
    nlohmann::json got;
    EXPECT_TRUE(Eventually([&] {
      got = Messages();
      return got.is_array() && got.size() >= n;
    })) << got.dump();
    EXPECT_EQ(got.size(), n) << got.dump();
    return got;
  }

  // The reasoning admission of /healthz.
  nlohmann::json ReasoningAdmission() {
    Answer a = Call("GET", "/healthz");
    EXPECT_EQ(a.status, 200) << a.body;
    nlohmann::json j = a.JSON();
    return j.is_object() ? j.value("reasoning_admission", nlohmann::json()) : nlohmann::json();
  }

  // The state of each job keyed `key_prefix` + something, read from the stopped home's core
  // database with its key, by key.
  std::map<std::string, std::string> JobStates(const std::string& key_prefix) {
    std::map<std::string, std::string> out;
    auto db = sqlcipher::DB::InspectExisting(base::Context::Background(),
                                             home_ + "/state/quorvel.db",
                                             secrets_.at("QUORVEL_DB_KEY"));
    EXPECT_TRUE(db.ok()) << db.error().message();
    if (!db.ok()) return out;
    base::Status read = (*db)->View(base::Context::Background(), [&](sqlcipher::Session& s) {
      auto rows = s.Query("SELECT idempotency_key, state FROM jobs WHERE kind = 'agent_turn'", {},
                          {.Rows = 100, .Columns = 2, .Bytes = 1 << 20});
      if (!rows.ok()) return rows.status();
      for (const auto& row : *rows) {
        const std::string key = std::get<std::string>(row[0]);
        if (key.rfind(key_prefix, 0) == 0) out[key.substr(key_prefix.size())] = std::get<std::string>(row[1]);
      }
      return base::Status();
    });
    EXPECT_TRUE(read.ok()) << read.message();
    EXPECT_TRUE((*db)->Close().ok());
    return out;
  }

  testing::TempDir dir_;
  std::string home_;
  std::shared_ptr<SupervisedProcess> fake_;
  std::string fake_log_;
  std::string fake_url_;
  std::shared_ptr<SupervisedProcess> run_;
  std::string run_out_;
  int runs_ = 0;
  std::string url_;
  std::map<std::string, std::string> secrets_;
};

TEST_F(LocalChatProcesses, AnOwnersTextIsAnsweredOnceAndARunningTurnCanBeCancelled) {
  // The first turn is answered at once, the second held until it is cancelled, the rest
  // answered at once.
  StartFake(R"([{}, {"hold": true}, {}])");
  ASSERT_FALSE(HasFatalFailure());
  Run();
  ASSERT_FALSE(HasFatalFailure());

  Answer accepted = Post(Text("hello from the test", kUpper));
  ASSERT_EQ(accepted.status, 202) << accepted.body;
  EXPECT_EQ(accepted.JSON(), nlohmann::json({{"run_id", kLower}}));

  nlohmann::json messages = WaitMessages(2);
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0]["from_me"], false);
  EXPECT_EQ(messages[0]["sender_id"], "owner");
  EXPECT_EQ(messages[0]["transport_id"], kLower);
  EXPECT_EQ(messages[0]["text"], "hello from the test");
  EXPECT_EQ(messages[1]["from_me"], true);
  EXPECT_EQ(messages[1]["sender_id"], "kelm");
  EXPECT_EQ(messages[1]["transport_id"], std::string(kLower) + ":kelm-assistant");
  EXPECT_EQ(messages[1]["text"], kReply);

  // One request to the model: the agent's instructions, then the owner's text.
  std::vector<nlohmann::json> requests = FakeCompletions();
  ASSERT_EQ(requests.size(), 1u);
  const nlohmann::json& sent = requests[0]["messages"];
  ASSERT_TRUE(sent.is_array() && sent.size() == 2u) << requests[0].dump();
  EXPECT_EQ(sent[0]["role"], "system");
  EXPECT_NE(sent[0]["content"].get<std::string>().find("You are a helpful assistant."),
            std::string::npos);
  EXPECT_EQ(sent[1]["role"], "user");
  EXPECT_NE(sent[1]["content"].dump().find("hello from the test"), std::string::npos);

  // The same request again is the same run; another text under its identifier conflicts.
  Answer replay = Post(Text("hello from the test", kUpper));
  EXPECT_EQ(replay.status, 202);
  EXPECT_EQ(replay.JSON(), nlohmann::json({{"run_id", kLower}}));
  Answer conflict = Post(Text("hello again", kUpper));
  EXPECT_EQ(conflict.status, 409);
  EXPECT_EQ(conflict.JSON(), nlohmann::json({{"error",
                                              "correlation or session identity conflicts with "
                                              "committed state"}}));

  // Refusals answer their status and add nothing to the chat.
  const std::string valid = Text("refused").dump();
  auto with = [](const char* key, nlohmann::json value) {
    nlohmann::json body = Text("refused");
    body[key] = std::move(value);
    return body.dump();
  };
  const nlohmann::json attachment = {
      {"file_name", "a.png"}, {"mime_type", "image/png"}, {"data_base64", "QQ=="}};
  const Headers none;
  const Headers wrong = {{"Authorization", "Bearer " + std::string(48, '0')}};
  const struct {
    const char* name;
    std::string body;
    const char* content_type;
    std::optional<Headers> headers;  // none: the admin bearer
    int status;
    const char* answer;  // the body's "code", else its "error"; "" for a bare status, "*" any
  } kCases[] = {
      {"no content type", valid, nullptr, std::nullopt, 415, ""},
      {"text/json", valid, "text/json", std::nullopt, 415, ""},
      {"application/jsonp", valid, "application/jsonp", std::nullopt, 415, ""},
      {"too large", std::string(31457281, ' '), "application/json", std::nullopt, 413, "*"},
      {"not JSON", "{", "application/json", std::nullopt, 400, ""},
      {"an array", "[]", "application/json", std::nullopt, 422, ""},
      {"no agent", R"({"session_id":"demo-1","text":"x"})", "application/json", std::nullopt,
       422, ""},
      {"no credentials", valid, "application/json", none, 401, ""},
      {"wrong bearer", valid, "application/json", wrong, 401, ""},
      {"nil correlation", with("correlation_id", "00000000-0000-0000-0000-000000000000"),
       "application/json", std::nullopt, 400, "invalid local chat request"},
      {"129-byte session", with("session_id", std::string(129, 's')), "application/json",
       std::nullopt, 400, "invalid local chat request"},
      {"text of 131,073 bytes", with("text", std::string(131073, 'x')), "application/json",
       std::nullopt, 400, "invalid local chat request"},
      {"blank text", with("text", " \n "), "application/json", std::nullopt, 400,
       "invalid local chat request"},
      {"five attachments", with("attachments", nlohmann::json::array({attachment, attachment,
                                                                      attachment, attachment,
                                                                      attachment})),
       "application/json", std::nullopt, 400, "invalid local chat request"},
      {"attachment without a vault", with("attachments", nlohmann::json::array({attachment})),
       "application/json", std::nullopt, 400, "invalid local chat request"},
      {"slash command", with("text", "/status"), "application/json", std::nullopt, 503,
       "local_chat_workflow_unavailable"},
      {"context session", with("context_session_id", kUpper), "application/json", std::nullopt,
       503, "local_chat_workflow_unavailable"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Answer a = Call("POST", "/api/v1/chat/runs", c.body, c.headers, c.content_type);
    EXPECT_EQ(a.status, c.status) << a.body;
    if (*c.answer == '\0') {
      EXPECT_EQ(a.body, "");
    } else if (*c.answer != '*') {
      nlohmann::json j = a.JSON();
      EXPECT_EQ(j.value("code", j.value("error", "")), c.answer) << a.body;
    }
    EXPECT_EQ(Messages(), messages);
  }

  // A turn the fake holds: the chat takes no second plain text meanwhile, and the run is
  // cancelled without a reply.
  const std::string held = "0f8fad5b-d9cb-469f-a165-70867728950e";
  ASSERT_EQ(Post(Text("hold this one", held)).status, 202);
  ASSERT_TRUE(Eventually([&] { return FakeCompletions().size() >= 2; }));
  // The replay and the refusals sent nothing to the model.
  requests = FakeCompletions();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_NE(requests[1]["messages"].dump().find("hold this one"), std::string::npos);
  Answer busy = Post(Text("while held"));
  EXPECT_EQ(busy.status, 503);
  EXPECT_EQ(busy.JSON()["code"], "local_chat_workflow_unavailable") << busy.body;

  const std::string cancel = "/api/v1/chat/runs/" + held + "/cancel";
  Answer cancelled = Call("POST", cancel);
  EXPECT_EQ(cancelled.status, 202);
  EXPECT_EQ(cancelled.JSON(),
            nlohmann::json({{"run_id", held}, {"state", "cancellation_requested"}}));
  // Once the run has ended there is nothing left to cancel.
  Answer again;
  EXPECT_TRUE(Eventually([&] {
    again = Call("POST", cancel);
    return again.status != 202;
  }));
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(again.body, "");

  // The chat takes a new text once the cancelled turn has settled; it is answered.
  const std::string next = "3f1c2a9e-8d4b-4c6a-9e1f-2b3c4d5e6f70";
  Answer after;
  EXPECT_TRUE(Eventually([&] {
    after = Post(Text("after the cancel", next));
    return after.status != 503;
  }));
  EXPECT_EQ(after.status, 202) << after.body;
  messages = WaitMessages(5);
  ASSERT_EQ(messages.size(), 5u);
  const struct {
    std::string transport_id;
    std::string text;
  } kExpected[] = {
      {kLower, "hello from the test"},
      {std::string(kLower) + ":kelm-assistant", kReply},
      {held, "hold this one"},
      {next, "after the cancel"},
      {next + ":kelm-assistant", kReply},
  };
  for (size_t i = 0; i < messages.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(messages[i]["transport_id"], kExpected[i].transport_id);
    EXPECT_EQ(messages[i]["text"], kExpected[i].text);
  }
  EXPECT_EQ(FakeCompletions().size(), 3u);

  StopWithSIGTERM();
  EXPECT_EQ(JobStates("agent-turn:local:"),
            (std::map<std::string, std::string>{
                {kLower, "succeeded"}, {held, "cancelled"}, {next, "succeeded"}}));
}

// The product lane's limiter is visible in /healthz; a stop and a start with no turn in
// flight leave a chat that answers, before and after.
TEST_F(LocalChatProcesses, HealthShowsTheReasoningAdmissionAcrossAStopAndStart) {
  StartFake("{}");
  ASSERT_FALSE(HasFatalFailure());
  // A new home keeps the defaults: 2 reasoning workers of 4 concurrent turns each, and the
  // waiting room holds twice that.
  constexpr int kPending = 2 * 2 * 4;
  const struct {
    const char* text;
    const char* correlation;
  } kStarts[] = {
      {"before the restart", kLower},
      {"after the restart", "3f1c2a9e-8d4b-4c6a-9e1f-2b3c4d5e6f70"},
  };
  size_t messages = 0;
  for (const auto& start : kStarts) {
    SCOPED_TRACE(start.text);
    Run();
    ASSERT_FALSE(HasFatalFailure());
    nlohmann::json admission = ReasoningAdmission();
    ASSERT_TRUE(admission.is_object()) << admission.dump();
    EXPECT_EQ(admission["pending_capacity"], kPending) << admission.dump();
    EXPECT_EQ(admission["pending_queued"], 0);

    ASSERT_EQ(Post(Text(start.text, start.correlation)).status, 202);
    messages += 2;
    nlohmann::json got = WaitMessages(messages);
    ASSERT_EQ(got.size(), messages);
    EXPECT_EQ(got.back()["transport_id"], std::string(start.correlation) + ":kelm-assistant");
    EXPECT_EQ(got.back()["text"], kReply);
    StopWithSIGTERM();
    ASSERT_FALSE(HasFatalFailure());
  }
  EXPECT_EQ(FakeCompletions().size(), 2u);
}

}  // namespace
}  // namespace quorvel
