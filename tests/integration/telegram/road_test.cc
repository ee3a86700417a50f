// The Telegram road end to end, the way a newcomer runs it: the fake chat-completions model
// and the fake Bot API as programs, then `scripts/run HOME` with the Bot API origin, a bot
// token, the owner's id and the local model, and owner texts sent through the fake's control
// port. Rows are read from the running service's database, read-only, with the home's key.
//
// One service per test: the walk through the main road, and one test per kill point, so
// that CTest runs them side by side.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fcntl.h>
#include <functional>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/fs.h"
#include "control/runtimeownership/supervised_command.h"
#include "httpclient/client.h"
#include "process_support.h"
#include "storage/corestore/timestamps.h"
#include "storage/sqlcipher/db.h"
#include "testing/temp_dir.h"

namespace quorvel::integration {
namespace {

using namespace std::chrono_literals;
using runtimeownership::SupervisedCommand;
using runtimeownership::SupervisedProcess;
using Json = nlohmann::json;

constexpr char kToken[] = "123456:road-test-token";
constexpr int64_t kOwner = 555000111;
constexpr int64_t kStranger = 777000222;
constexpr char kAccount[] = "assistant-bot";
const std::string kRole = std::string("transport:") + kAccount;

// A scripted model answer carrying `text`.
Json Answer(const std::string& text) {
  return {{"content", Json{{"kind", "text"}, {"text", text}, {"reaction", ""},
                           {"reply_to_trigger", false}}
                          .dump()}};
}
Json Hold() { return {{"hold", true}}; }
Json Default() { return Json::object(); }

int64_t UnixMillis(const std::string& stored) {
  auto t = corestore::parseStoredTime(stored);
  EXPECT_TRUE(t.has_value()) << stored;
  return t ? t->seconds * 1000 + t->nanos / 1000000 : 0;
}

int64_t NowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

class Road : public ::testing::Test {
 protected:
  void TearDown() override {
    // Each process group goes with its holder; the service first, then the fakes.
    run_.reset();
    bot_.reset();
    model_.reset();
  }

  // A program with its standard output in a file of the test's directory.
  std::shared_ptr<SupervisedProcess> Launch(const std::string& name, std::vector<std::string> argv,
                                            std::vector<std::string> env, std::string* out) {
    *out = dir_.Join(name + ".out");
    base::fs::Fd fd(::open(out->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    base::fs::Fd err(::open(dir_.Join(name + ".err").c_str(),
                            O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    SupervisedCommand cmd;
    cmd.path = argv[0];
    cmd.argv = std::move(argv);
    cmd.env = std::move(env);
    cmd.stdout_fd = fd.get();
    cmd.stderr_fd = err.get();
    auto started = SupervisedProcess::Start(cmd);
    EXPECT_TRUE(started.ok()) << name;
    return started.ok() ? *started : nullptr;
  }

  // Waits until `done` holds, polling; false after `limit`.
  bool Eventually(const std::function<bool()>& done, base::Duration limit = 120s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (done()) return true;
      std::this_thread::sleep_for(200ms);
    }
    return done();
  }

  // The value of a "key=<n>" line the program printed.
  int PortLine(const std::string& out, const std::string& key) {
    int port = 0;
    Eventually(
        [&] {
          std::istringstream lines(ReadFile(out));
          for (std::string line; std::getline(lines, line);) {
            if (line.rfind(key + "=", 0) == 0) port = std::stoi(line.substr(key.size() + 1));
          }
          return port != 0;
        },
        30s);
    return port;
  }

  // The two fakes, then `scripts/run` on a new home; returns once the health and transport
  // lines are printed.
  void Start(Json script) {
    home_ = dir_.Join("home");
    const std::string script_file = dir_.Join("model-script.json");
    WriteFile(script_file, script.dump(), 0600);
    const std::vector<std::string> base_env = {"PATH=/usr/local/bin:/usr/bin:/bin",
                                               "HOME=" + dir_.path()};
    model_ = Launch("model", {QUORVEL_BUILD_DIR "/tests/fake-chat-completions", "--script", script_file},
                    base_env, &model_out_);
    bot_ = Launch("bot", {QUORVEL_BUILD_DIR "/tests/fake-telegram-bot-api", "--token", kToken},
                  base_env, &bot_out_);
    ASSERT_TRUE(model_ && bot_);
    model_port_ = PortLine(model_out_, "port");
    bot_port_ = PortLine(bot_out_, "port");
    control_port_ = PortLine(bot_out_, "control_port");
    ASSERT_TRUE(model_port_ && bot_port_ && control_port_);
    env_ = base_env;
    env_.push_back("QUORVEL_RUN_SKIP_BUILD=1");
    env_.push_back("QUORVEL_BUILD_DIR=" QUORVEL_BUILD_DIR);
    std::vector<std::string> run_env = env_;
    run_env.push_back("QUORVEL_TELEGRAM_API_ORIGIN=http://127.0.0.1:" + std::to_string(bot_port_));
    run_env.push_back(std::string("QUORVEL_RUN_TELEGRAM_TOKEN=") + kToken);
    run_env.push_back("QUORVEL_RUN_TELEGRAM_OWNER_ID=" + std::to_string(kOwner));
    run_env.push_back("QUORVEL_LOCAL_OPENAI_ENDPOINT=http://127.0.0.1:" +
                      std::to_string(model_port_) + "/v1");
    run_env.push_back("QUORVEL_LOCAL_OPENAI_MODELS=road-model");
    run_env_ = run_env;
    run_ = Launch("run", {QUORVEL_SOURCE_DIR "/scripts/run", home_}, run_env, &run_out_);
    ASSERT_TRUE(run_);
    ASSERT_TRUE(Eventually([&] {
      return RunOutput().find("transport: assistant-bot ready\n") != std::string::npos ||
             run_->Done();
    }, 180s))
        << RunOutput() << ReadFile(dir_.Join("run.err"));
    ASSERT_NE(RunOutput().find("health: http://"), std::string::npos) << RunOutput();
    ASSERT_NE(RunOutput().find("transport: assistant-bot ready\n"), std::string::npos)
        << RunOutput() << ReadFile(dir_.Join("run.err"));
  }
  std::string RunOutput() { return ReadFile(run_out_); }

  // ---- the fake Bot API's control port ----
  Json Control(const std::string& method, const std::string& path, const Json& body = nullptr) {
    httpclient::Request r;
    r.method = method;
    r.url = "http://127.0.0.1:" + std::to_string(control_port_) + path;
    if (!body.is_null()) {
      r.body = body.dump();
      r.has_body = true;
      r.headers.push_back({"Content-Type", "application/json"});
    }
    auto got = httpclient::Do(base::Context::Background(), r);
    EXPECT_TRUE(got.ok() && got->status == 200)
        << path << ": " << (got.ok() ? got->body : got.status().message());
    if (!got.ok()) return nullptr;
    return Json::parse(got->body, nullptr, false);
  }
  // Queues a text; its {"update_id", "message_id"}.
  Json Send(const std::string& text, int64_t chat = kOwner, int64_t from = kOwner,
            const std::string& chat_type = "private") {
    return Control("POST", "/fake/messages",
                   {{"token", kToken}, {"chat_id", chat}, {"from_id", from}, {"text", text},
                    {"chat_type", chat_type}});
  }
  int64_t Update(const Json& update) {
    Json got = Control("POST", "/fake/updates", {{"token", kToken}, {"update", update}});
    return got.is_object() ? got.value("update_id", int64_t{0}) : 0;
  }
  Json Calls(const std::string& method) {
    Json got = Control("GET", "/fake/calls?method=" + method);
    return got.is_array() ? got : Json::array();
  }
  void Fault(const Json& fault) { Control("POST", "/fake/faults", fault); }
  void ReleaseBotAPI() { Control("POST", "/fake/release", Json::object()); }

  // ---- the fake model ----
  std::vector<Json> ModelRequests() {
    std::vector<Json> out;
    std::istringstream lines(ReadFile(model_out_));
    for (std::string line; std::getline(lines, line);) {
      Json j = Json::parse(line, nullptr, false);
      if (j.is_object() && j.value("path", "") == "/v1/chat/completions") out.push_back(j);
    }
    return out;
  }
  void ReleaseModel() {
    httpclient::Request r;
    r.method = "POST";
    r.url = "http://127.0.0.1:" + std::to_string(model_port_) + "/fake/release";
    r.has_body = true;
    EXPECT_TRUE(httpclient::Do(base::Context::Background(), r).ok());
  }

  // ---- the service ----
  Json Status() {
    Finished f = RunToEnd(dir_.path(), home_ + "/bin/quorvel",
                          {"quorvel", "--home", home_, "--output", "json", "service", "status"},
                          env_, 30s);
    Json j = Json::parse(f.out, nullptr, false);
    return j.is_object() && j.contains("data") ? j["data"] : Json::array();
  }
  // The pid of `role` when it reads ready, else 0.
  int64_t ReadyPid(const std::string& role) {
    for (const Json& row : Status()) {
      if (row.value("role", "") == role && row.value("state", "") == "ready" &&
          row.contains("pid") && row["pid"].is_number_integer()) {
        return row["pid"].get<int64_t>();
      }
    }
    return 0;
  }
  // Waits until `role` is ready with a pid other than `old`.
  int64_t Replaced(const std::string& role, int64_t old) {
    int64_t pid = 0;
    EXPECT_TRUE(Eventually([&] {
      pid = ReadyPid(role);
      return pid != 0 && pid != old;
    }, 180s))
        << role << "\n" << RunOutput() << ReadFile(dir_.Join("run.err"));
    return pid;
  }

  std::optional<int64_t> Offset() {
    std::string text = ReadFile(home_ + "/state/channels/telegram/assistant-bot/update-offset");
    if (text.empty()) return std::nullopt;
    return std::stoll(text);
  }
  bool OffsetPast(int64_t update) {
    auto o = Offset();
    return o && *o >= update + 1;
  }

  // ---- the database, read-only with the home's key ----
  std::vector<sqlcipher::Row> Rows(const std::string& sql,
                                   const std::vector<sqlcipher::Value>& args = {}) {
    std::string key;
    std::istringstream lines(ReadFile(home_ + "/secrets.env"));
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind("QUORVEL_DB_KEY=", 0) == 0) key = line.substr(15);
    }
    std::vector<sqlcipher::Row> rows;
    auto db = sqlcipher::DB::InspectExisting(base::Context::Background(),
                                              home_ + "/state/quorvel.db", key);
    EXPECT_TRUE(db.ok()) << db.status().message();
    if (!db.ok()) return rows;
    base::Status read = (*db)->View(base::Context::Background(), [&](sqlcipher::Session& s) {
      auto got = s.Query(sql, args, sqlcipher::Limits{1000, 16, 1 << 24});
      if (!got.ok()) return base::Status(got.error());
      rows = std::move(*got);
      return base::Status();
    });
    EXPECT_TRUE(read.ok()) << sql << ": " << read.message();
    EXPECT_TRUE((*db)->Close().ok());
    return rows;
  }
  int64_t Count(const std::string& sql, const std::vector<sqlcipher::Value>& args = {}) {
    auto rows = Rows(sql, args);
    return rows.empty() ? -1 : std::get<int64_t>(rows[0][0]);
  }
  // Whether the count `sql` reads comes to `n` within `limit`.
  bool CountReaches(const std::string& sql, int64_t n, base::Duration limit = 120s) {
    return Eventually([&] { return Count(sql) == n; }, limit);
  }
  std::string Text(const std::string& sql, const std::vector<sqlcipher::Value>& args = {}) {
    auto rows = Rows(sql, args);
    if (rows.empty() || !std::holds_alternative<std::string>(rows[0][0])) return "";
    return std::get<std::string>(rows[0][0]);
  }

  // One owner text answered exactly once with `answer`: its update, one model request
  // carrying it, one sendMessage to the owner's chat, and the offset past it.
  void AnsweredOnce(const std::string& text, const std::string& answer) {
    const size_t model_before = ModelRequests().size();
    const size_t sent_before = Calls("sendMessage").size();
    Json sent = Send(text);
    const int64_t update = sent.value("update_id", int64_t{0});
    ASSERT_TRUE(Eventually([&] { return Calls("sendMessage").size() > sent_before; }))
        << text;
    auto requests = ModelRequests();
    ASSERT_EQ(requests.size(), model_before + 1);
    EXPECT_NE(requests.back().value("body", "").find(text), std::string::npos);
    Json call = Calls("sendMessage").back();
    EXPECT_EQ(call["params"]["chat_id"], std::to_string(kOwner));
    EXPECT_EQ(call["params"]["text"], answer);
    EXPECT_TRUE(Eventually([&] { return Offset() == update + 1; })) << Offset().value_or(-1);
  }

  testing::TempDir dir_;
  std::string home_, model_out_, bot_out_, run_out_;
  int model_port_ = 0, bot_port_ = 0, control_port_ = 0;
  std::vector<std::string> env_;
  std::vector<std::string> run_env_;  // scripts/run's environment
  std::shared_ptr<SupervisedProcess> model_, bot_, run_;
};

constexpr char kDefaultAnswer[] = "Hello from the fake model.";

// Steps 1 to 5 and the stop, on one running service.
TEST_F(Road, OwnerTextsAreAnsweredOnceAndNothingElseStalls) {
  Start(Json::array({Default(), Default(), Answer(std::string(5000, 'q')), Default()}));
  if (HasFatalFailure()) return;

  // 1. The transport introduced itself and polls; both roles are ready.
  EXPECT_EQ(Calls("getMe").size(), 1u);
  EXPECT_EQ(Calls("deleteWebhook").size(), 1u);
  Json commands = Calls("setMyCommands");
  ASSERT_EQ(commands.size(), 1u);
  EXPECT_EQ(commands[0]["params"]["commands"].size(), 15u);
  EXPECT_TRUE(Eventually([&] { return !Calls("getUpdates").empty(); }));
  EXPECT_NE(RunOutput().find("Telegram Bot API: http://127.0.0.1:" + std::to_string(bot_port_)),
            std::string::npos);
  EXPECT_EQ((RunOutput() + ReadFile(dir_.Join("run.err"))).find(kToken), std::string::npos);
  for (const std::string& role : {std::string("control"), kRole}) {
    SCOPED_TRACE(role);
    const int64_t pid = ReadyPid(role);
    ASSERT_NE(pid, 0);
    EXPECT_EQ(ReadFile("/proc/" + std::to_string(pid) + "/environ").find("QUORVEL_RUN_TELEGRAM"),
              std::string::npos);
  }

  // 2. The owner's private text: one model request, one answer in the same chat, not before
  // 5 s of reported connection. (A new home's account has no start-up quarantine: only
  // accounts known to an earlier run of the delivery lane get one.)
  Json first = Send("What is the capital of France?");
  const int64_t first_update = first["update_id"];
  ASSERT_TRUE(Eventually([&] { return !Calls("sendMessage").empty(); }));
  auto requests = ModelRequests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_NE(requests[0].value("body", "").find("What is the capital of France?"),
            std::string::npos);
  Json answer = Calls("sendMessage");
  ASSERT_EQ(answer.size(), 1u);
  EXPECT_EQ(answer[0]["params"]["chat_id"], std::to_string(kOwner));
  EXPECT_EQ(answer[0]["params"]["text"], kDefaultAnswer);
  const int64_t sent_ms = answer[0]["at_ms"];
  Json health = Json::parse(
      Text("SELECT state_json FROM transport_health WHERE account_id=?", {std::string(kAccount)}),
      nullptr, false);
  ASSERT_TRUE(health.is_object()) << health;
  ASSERT_TRUE(health.contains("connected_since")) << health;
  EXPECT_GE(sent_ms, UnixMillis(health["connected_since"]) + 5000);
  EXPECT_TRUE(Eventually([&] { return Offset() == first_update + 1; }))
      << Offset().value_or(-1);

  // 3. One message served in two updates: one turn, one model call, one answer.
  const int64_t twice_id = 9001;
  Json message = {{"message_id", twice_id}, {"date", NowSeconds()},
                  {"chat", {{"id", kOwner}, {"type", "private"}}},
                  {"from", {{"id", kOwner}, {"is_bot", false}, {"first_name", "Owner"}}},
                  {"text", "This message arrives twice."}};
  const int64_t u1 = Update({{"message", message}});
  const int64_t u2 = Update({{"message", message}});
  ASSERT_NE(u1, u2);
  ASSERT_TRUE(Eventually([&] { return Calls("sendMessage").size() == 2 && OffsetPast(u2); }));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM jobs WHERE kind='agent_turn' AND idempotency_key=?",
                  {"agent-turn:assistant-bot:" + std::to_string(kOwner) + ":" +
                   std::to_string(twice_id)}),
            1);
  EXPECT_EQ(ModelRequests().size(), 2u);

  // 4. A long answer in two paced messages.
  Send("Tell me something long.");
  ASSERT_TRUE(Eventually([&] { return Calls("sendMessage").size() == 4; }));
  Json all = Calls("sendMessage");
  EXPECT_EQ(all[2]["params"]["text"], std::string(4096, 'q'));
  EXPECT_EQ(all[3]["params"]["text"], std::string(904, 'q'));
  EXPECT_GE(all[3]["at_ms"].get<int64_t>() - all[2]["at_ms"].get<int64_t>(), 5000 - 100);

  // 5. What gives no turn: each moves the offset and leaves its rows.
  const std::string answer_id = Text(
      "SELECT provider_transport_id FROM job_delivery_items WHERE state='delivered' "
      "ORDER BY updated_at LIMIT 1");
  ASSERT_FALSE(answer_id.empty());
  const int64_t answer_message = std::stoll(answer_id.substr(answer_id.rfind(':') + 1));
  const Json owner = {{"id", kOwner}, {"is_bot", false}, {"first_name", "Owner"}};
  const Json stranger = {{"id", kStranger}, {"is_bot", false}, {"first_name", "Stranger"}};
  const Json owner_chat = {{"id", kOwner}, {"type", "private"}};
  const Json stranger_chat = {{"id", kStranger}, {"type", "private"}};
  const int64_t lifecycle_before = Count("SELECT COUNT(*) FROM message_lifecycle_events");
  Send("Hello, who is this?", kStranger, kStranger);
  Send("Owner in a group", -1001234, kOwner, "supergroup");
  Send("/start");
  Send("/status");
  Update({{"edited_message",
           {{"message_id", first["message_id"]}, {"date", NowSeconds() - 60},
            {"edit_date", NowSeconds()}, {"chat", owner_chat}, {"from", owner},
            {"text", "What is the capital of Italy?"}}}});
  Update({{"message_reaction",
           {{"chat", owner_chat}, {"message_id", answer_message}, {"user", owner},
            {"date", NowSeconds()}, {"old_reaction", Json::array()},
            {"new_reaction", Json::array({{{"type", "emoji"}, {"emoji", "\xF0\x9F\x91\x8D"}}})}}}});
  const Json pressed = {{"message_id", answer_message}, {"date", NowSeconds()},
                        {"chat", owner_chat}, {"text", "x"}};
  Update({{"callback_query", {{"id", "cb-foreign"}, {"from", owner}, {"message", pressed},
                              {"chat_instance", "ci"}, {"data", "something:else"}}}});
  Update({{"callback_query",
           {{"id", "cb-approval"}, {"from", owner}, {"message", pressed}, {"chat_instance", "ci"},
            {"data", "kelm:approval:6ba7b810-9dad-11d1-80b4-00c04fd430c8:approve"}}}});
  Update({{"poll_answer", {{"poll_id", "poll-1"}, {"user", owner}, {"option_ids", {0}}}}});
  const Json photo = Json::array({{{"file_id", "photo-1"}, {"file_unique_id", "u-1"},
                                   {"width", 10}, {"height", 10}}});
  Update({{"message", {{"message_id", 9101}, {"date", NowSeconds()}, {"chat", stranger_chat},
                       {"from", stranger}, {"media_group_id", "album-1"}, {"photo", photo},
                       {"caption", "two photos"}}}});
  const int64_t last = Update({{"message", {{"message_id", 9102}, {"date", NowSeconds()},
                                            {"chat", stranger_chat}, {"from", stranger},
                                            {"media_group_id", "album-1"}, {"photo", photo}}}});
  ASSERT_TRUE(Eventually([&] { return OffsetPast(last); }));
  // The owner's next text is answered once, and nothing before it was.
  AnsweredOnce("And one more thing.", kDefaultAnswer);
  EXPECT_EQ(ModelRequests().size(), 4u);
  EXPECT_EQ(Calls("sendMessage").size(), 5u);
  for (const char* text : {"Hello, who is this?", "Owner in a group", "/start", "/status"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(Count("SELECT COUNT(*) FROM messages WHERE text=?", {std::string(text)}), 1);
  }
  EXPECT_EQ(Count("SELECT COUNT(*) FROM message_lifecycle_events") - lifecycle_before, 2);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM provider_poll_answers"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM messages WHERE chat_id=? AND media_kind IS NOT NULL",
                  {std::to_string(kStranger)}),
            1);
  Json callbacks = Calls("answerCallbackQuery");
  ASSERT_EQ(callbacks.size(), 2u);
  EXPECT_EQ(callbacks[0]["params"]["text"], "Unsupported approval callback.");
  EXPECT_EQ(callbacks[0]["params"]["show_alert"], true);
  EXPECT_EQ(callbacks[1]["params"]["text"], "The approval decision was not accepted.");

  // 7. SIGTERM with no turn in flight: status 0 within 30 s, nothing left, the transport's
  // stored health "stopped".
  const int64_t control = ReadyPid("control");
  const int64_t transport = ReadyPid(kRole);
  ASSERT_EQ(::kill(run_->pid(), SIGTERM), 0);
  base::CancelScope limit = base::WithTimeout(base::Context::Background(), 30s);
  ASSERT_TRUE(run_->Wait(limit).ok()) << RunOutput();
  EXPECT_EQ(ExitCode(run_->Exit()), 0) << RunOutput();
  EXPECT_NE(::kill(static_cast<pid_t>(control), 0), 0);
  EXPECT_NE(::kill(static_cast<pid_t>(transport), 0), 0);
  Json stopped = Json::parse(
      Text("SELECT state_json FROM transport_health WHERE account_id=?", {std::string(kAccount)}),
      nullptr, false);
  EXPECT_EQ(stopped.value("connection", ""), "stopped") << stopped;

  // The home runs again as it is: other Telegram variables are ignored with a notice.
  const std::string secrets = ReadFile(home_ + "/secrets.env");
  std::vector<std::string> again_env = run_env_;
  again_env.push_back("QUORVEL_RUN_TELEGRAM_TOKEN=999:another-bot");
  run_ = Launch("again", {QUORVEL_SOURCE_DIR "/scripts/run", home_}, again_env, &run_out_);
  ASSERT_TRUE(run_);
  ASSERT_TRUE(Eventually([&] {
    return RunOutput().find("transport: assistant-bot ready\n") != std::string::npos ||
           run_->Done();
  }, 180s)) << RunOutput();
  EXPECT_NE(RunOutput().find("QUORVEL_RUN_TELEGRAM_TOKEN and QUORVEL_RUN_TELEGRAM_OWNER_ID are "
                             "ignored"),
            std::string::npos)
      << RunOutput();
  EXPECT_EQ(ReadFile(home_ + "/secrets.env"), secrets);
  ASSERT_EQ(::kill(run_->pid(), SIGTERM), 0);
  base::CancelScope again_limit = base::WithTimeout(base::Context::Background(), 30s);
  ASSERT_TRUE(run_->Wait(again_limit).ok()) << RunOutput();
  EXPECT_EQ(ExitCode(run_->Exit()), 0) << RunOutput();
}

// Kill points: each loses no update and sends no second answer.
class RoadKill : public Road {
 protected:
  // Kills the ready process of `role` and returns its pid.
  int64_t Kill(const std::string& role) {
    const int64_t pid = ReadyPid(role);
    EXPECT_NE(pid, 0) << role;
    if (pid != 0) {
      EXPECT_EQ(::kill(static_cast<pid_t>(pid), SIGKILL), 0);
    }
    return pid;
  }
  // Kills the control service and waits for its replacement; then lets the transport's held
  // long poll end so that it reports to the new one at once.
  void RestartControl() {
    const int64_t old = Kill("control");
    Replaced("control", old);
    ReleaseBotAPI();
  }
  // The delivery rows, for a failure message.
  std::string DeliveryRows() {
    std::string out;
    for (const auto& row : Rows("SELECT j.state, COALESCE(j.last_error,''), i.state, "
                                "COALESCE(i.last_error,'') FROM jobs j LEFT JOIN "
                                "job_delivery_items i ON i.job_id=j.id WHERE j.kind='delivery'")) {
      for (const auto& cell : row) {
        if (std::holds_alternative<std::string>(cell)) out += std::get<std::string>(cell) + " | ";
      }
      out += "\n";
    }
    return out;
  }
  int64_t TurnsOf(int64_t message) {
    return Count("SELECT COUNT(*) FROM jobs WHERE kind='agent_turn' AND idempotency_key=?",
                 {"agent-turn:assistant-bot:" + std::to_string(kOwner) + ":" +
                  std::to_string(message)});
  }
};

// a. The transport killed during an idle long poll: a text sent while it is down is fetched
// by its replacement and answered once.
TEST_F(RoadKill, TransportKilledWhileIdle) {
  Start(Json::array({Default()}));
  if (HasFatalFailure()) return;
  ASSERT_TRUE(Eventually([&] {
    Json polls = Calls("getUpdates");
    return !polls.empty() && !polls.back().value("answered", true);
  }));
  const int64_t old = Kill(kRole);
  Json sent = Send("Sent while the transport is down.");
  EXPECT_NE(Replaced(kRole, old), 0);
  ASSERT_TRUE(Eventually([&] { return Calls("sendMessage").size() == 1; }));
  EXPECT_TRUE(Eventually([&] { return OffsetPast(sent["update_id"]); }));
  EXPECT_EQ(ModelRequests().size(), 1u);
  EXPECT_EQ(TurnsOf(sent["message_id"]), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM messages WHERE text='Sent while the transport is down.'"),
            1);
  AnsweredOnce("And after it.", kDefaultAnswer);
  EXPECT_EQ(Calls("sendMessage").size(), 2u);
}

// b. The transport killed while the model holds the answer: whether or not it saved the
// offset, one turn, one answer, and the offset ends right past the update.
TEST_F(RoadKill, TransportKilledWhileTheModelAnswers) {
  Start(Json::array({Hold(), Default()}));
  if (HasFatalFailure()) return;
  Json sent = Send("Answer me while your transport dies.");
  const int64_t update = sent["update_id"];
  ASSERT_TRUE(Eventually([&] { return ModelRequests().size() == 1; }));
  const int64_t old = Kill(kRole);
  ReleaseModel();
  EXPECT_NE(Replaced(kRole, old), 0);
  ASSERT_TRUE(Eventually([&] { return Calls("sendMessage").size() == 1; })) << DeliveryRows();
  EXPECT_TRUE(Eventually([&] { return Offset() == update + 1; })) << Offset().value_or(-1);
  EXPECT_EQ(ModelRequests().size(), 1u);
  EXPECT_EQ(TurnsOf(sent["message_id"]), 1);
  AnsweredOnce("And after it.", kDefaultAnswer);
  EXPECT_EQ(Calls("sendMessage").size(), 2u);
}

// c. The control service killed and a text sent while it is down: the transport keeps the
// update, and the restarted service answers it once, after its start-up quarantine.
TEST_F(RoadKill, ControlKilledThenATextArrives) {
  Start(Json::array({Default()}));
  if (HasFatalFailure()) return;
  AnsweredOnce("Before the restart.", kDefaultAnswer);
  const int64_t old = Kill("control");
  Json sent = Send("Sent while the control service is down.");
  Replaced("control", old);
  ReleaseBotAPI();
  ASSERT_TRUE(Eventually([&] { return Calls("sendMessage").size() == 2; }, 180s))
      << DeliveryRows();
  EXPECT_GE(Calls("sendMessage")[1]["at_ms"].get<int64_t>(),
            UnixMillis(Text("SELECT startup_quarantine_until FROM delivery_account_governors "
                            "WHERE account_id=?",
                            {std::string(kAccount)})));
  EXPECT_TRUE(Eventually([&] { return OffsetPast(sent["update_id"]); }));
  EXPECT_EQ(ModelRequests().size(), 2u);
  EXPECT_EQ(TurnsOf(sent["message_id"]), 1);
  AnsweredOnce("And the next one.", kDefaultAnswer);
  EXPECT_EQ(Calls("sendMessage").size(), 3u);
}

// d. A send that fails before reaching the Bot API waits for its retry; the control service
// killed meanwhile sends it once after its restart, 30 s or more after the failure.
TEST_F(RoadKill, ControlKilledWhileARetryWaits) {
  Start(Json::array({Default(), Hold(), Default()}));
  if (HasFatalFailure()) return;
  AnsweredOnce("Before the closed door.", kDefaultAnswer);
  Send("This answer meets a closed door.");
  ASSERT_TRUE(Eventually([&] { return ModelRequests().size() == 2; }));
  Fault({{"kind", "stop_listening"}});
  ReleaseModel();
  ASSERT_TRUE(CountReaches("SELECT COUNT(*) FROM job_delivery_items WHERE state='retry_wait'", 1))
      << DeliveryRows();
  const int64_t failed_ms =
      UnixMillis(Text("SELECT updated_at FROM job_delivery_items WHERE state='retry_wait'"));
  Fault({{"kind", "resume_listening"}});
  RestartControl();
  ASSERT_TRUE(Eventually([&] { return Calls("sendMessage").size() == 2; }, 240s))
      << DeliveryRows();
  EXPECT_GE(Calls("sendMessage")[1]["at_ms"].get<int64_t>(), failed_ms + 30000);
  AnsweredOnce("And after the door opened.", kDefaultAnswer);
  EXPECT_EQ(Calls("sendMessage").size(), 3u);
}

// e. A send the Bot API read but never answered, then the control service killed once the
// turn succeeded: after the restart the item and its effect are ambiguous, never resent.
TEST_F(RoadKill, ControlKilledWhileASendIsUnanswered) {
  Start(Json::array({Default()}));
  if (HasFatalFailure()) return;
  AnsweredOnce("Before the held send.", kDefaultAnswer);
  Fault({{"kind", "hold"}, {"method", "sendMessage"}, {"count", 1}});
  Send("Held on its way out.");
  ASSERT_TRUE(Eventually([&] { return Calls("sendMessage").size() == 2; }));
  ASSERT_TRUE(
      CountReaches("SELECT COUNT(*) FROM jobs WHERE kind='agent_turn' AND state='succeeded'", 2));
  RestartControl();
  ASSERT_TRUE(
      CountReaches("SELECT COUNT(*) FROM job_delivery_items WHERE state='ambiguous'", 1, 180s))
      << DeliveryRows();
  EXPECT_EQ(Text("SELECT last_error FROM job_delivery_items WHERE state='ambiguous'"),
            "Quorvel restarted before provider delivery was confirmed");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM effect_intents WHERE state='ambiguous'"), 1);
  EXPECT_NE(Text("SELECT last_error FROM effect_intents WHERE state='ambiguous'")
                .find("provider outcome was confirmed"),
            std::string::npos);
  std::this_thread::sleep_for(35s);
  EXPECT_EQ(Calls("sendMessage").size(), 2u);
}

// f. The control service killed while the model holds the answer: the turn ends
// interrupted without an answer, the held answer is never delivered, and the next text is
// answered once, told of the unconfirmed outcome.
TEST_F(RoadKill, ControlKilledWhileTheModelAnswers) {
  Start(Json::array({Hold(), Default()}));
  if (HasFatalFailure()) return;
  Json sent = Send("Interrupted by a restart.");
  ASSERT_TRUE(Eventually([&] { return ModelRequests().size() == 1; }));
  RestartControl();
  ASSERT_TRUE(Eventually([&] {
    return Text("SELECT state||':'||COALESCE(last_error,'') FROM jobs WHERE kind='agent_turn' "
                "AND idempotency_key=?",
                {"agent-turn:assistant-bot:" + std::to_string(kOwner) + ":" +
                 std::to_string(sent["message_id"].get<int64_t>())}) ==
           "failed:The reasoning runtime is unavailable.";
  }, 180s));
  ReleaseModel();
  Send("Are you back?");
  ASSERT_TRUE(Eventually([&] { return Calls("sendMessage").size() == 1; }, 180s))
      << DeliveryRows();
  auto requests = ModelRequests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_NE(requests[1].value("body", "").find(
                "Earlier requests in this conversation have unconfirmed outcomes."),
            std::string::npos);
  EXPECT_EQ(Calls("sendMessage").size(), 1u);
}

// g. The Bot API reads a send and closes the connection: the item and its effect are
// ambiguous and the delivery fails for good, never resent.
TEST_F(RoadKill, ASendLostOnItsWayBackIsNeverResent) {
  Start(Json::array({Default()}));
  if (HasFatalFailure()) return;
  AnsweredOnce("Before the lost answer.", kDefaultAnswer);
  Fault({{"kind", "read_close"}, {"method", "sendMessage"}, {"count", 1}});
  Send("Lost on its way back.");
  ASSERT_TRUE(CountReaches("SELECT COUNT(*) FROM jobs WHERE kind='delivery' AND state='failed'", 1))
      << DeliveryRows();
  EXPECT_EQ(Count("SELECT COUNT(*) FROM job_delivery_items WHERE state='ambiguous'"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM effect_intents WHERE state='ambiguous'"), 1);
  EXPECT_NE(DeliveryRows().find("ambiguous_after_dispatch"), std::string::npos)
      << DeliveryRows();
  EXPECT_EQ(Calls("sendMessage").size(), 2u);
  AnsweredOnce("And the next one.", kDefaultAnswer);
  EXPECT_EQ(Calls("sendMessage").size(), 3u);
}

// Starts that cannot serve Telegram end with a failing status and no ready transport; bad
// variables are refused before anything is written.
TEST_F(Road, RefusedStarts) {
  bot_ = Launch("bot", {QUORVEL_BUILD_DIR "/tests/fake-telegram-bot-api", "--token", kToken},
                {"PATH=/usr/bin:/bin"}, &bot_out_);
  ASSERT_TRUE(bot_);
  bot_port_ = PortLine(bot_out_, "port");
  control_port_ = PortLine(bot_out_, "control_port");
  ASSERT_TRUE(bot_port_ && control_port_);
  const std::string origin = "http://127.0.0.1:" + std::to_string(bot_port_);
  const std::string owner = std::to_string(kOwner);
  const struct {
    const char* name;
    std::vector<std::string> env;
    int status;          // -1: any failing status
    const char* output;  // in either output; may be empty
    bool writes_home;
  } kCases[] = {
      {"origin the client refuses",
       {"QUORVEL_TELEGRAM_API_ORIGIN=http://localhost:1",
        std::string("QUORVEL_RUN_TELEGRAM_TOKEN=") + kToken, "QUORVEL_RUN_TELEGRAM_OWNER_ID=" + owner},
       -1, "invalid Telegram API origin", true},
      {"token the Bot API refuses",
       {"QUORVEL_TELEGRAM_API_ORIGIN=" + origin, "QUORVEL_RUN_TELEGRAM_TOKEN=999:not-the-bot",
        "QUORVEL_RUN_TELEGRAM_OWNER_ID=" + owner},
       -1, "account.startup_refused", true},
      {"token without owner", {std::string("QUORVEL_RUN_TELEGRAM_TOKEN=") + kToken}, 2,
       "must be set together", false},
      {"owner without token", {"QUORVEL_RUN_TELEGRAM_OWNER_ID=" + owner}, 2,
       "must be set together", false},
      {"owner id not decimal",
       {std::string("QUORVEL_RUN_TELEGRAM_TOKEN=") + kToken, "QUORVEL_RUN_TELEGRAM_OWNER_ID=5e3"},
       2, "decimal Telegram user id", false},
  };
  int n = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string home = dir_.Join("home" + std::to_string(++n));
    std::vector<std::string> env = {"PATH=/usr/local/bin:/usr/bin:/bin", "HOME=" + dir_.path(),
                                    "QUORVEL_RUN_SKIP_BUILD=1",
                                    "QUORVEL_BUILD_DIR=" QUORVEL_BUILD_DIR};
    env.insert(env.end(), c.env.begin(), c.env.end());
    Finished f = RunToEnd(dir_.path(), QUORVEL_SOURCE_DIR "/scripts/run",
                          {"run", home}, env, 240s);
    if (c.status >= 0) {
      EXPECT_EQ(f.status, c.status) << f.out << f.err;
    } else {
      EXPECT_NE(f.status, 0) << f.out << f.err;
    }
    EXPECT_EQ(f.out.find("transport: assistant-bot ready"), std::string::npos);
    EXPECT_NE((f.out + f.err).find(c.output), std::string::npos) << f.out << f.err;
    EXPECT_EQ(::access(home.c_str(), F_OK) == 0, c.writes_home);
    // The token is never printed.
    EXPECT_EQ((f.out + f.err).find(kToken), std::string::npos);
  }
  EXPECT_TRUE(Calls("sendMessage").empty());
}

}  // namespace
}  // namespace quorvel::integration
