#include "telegramaccount/runtime.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <deque>
#include <fstream>
#include <mutex>
#include <thread>

#include "base/json_value.h"
#include "telegramaccount/command.h"
#include "telegramaccount/control.h"
#include "telegramaccount/testdata/scripted_control.h"
#include "testing/fake_bot_api.h"
#include "testing/temp_dir.h"

namespace quorvel::telegramaccount {
namespace {

using namespace std::chrono_literals;
using testsupport::Posted;
using testsupport::ScriptedControl;

std::string Read(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void Write(const std::string& path, const std::string& text, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::fchmod(fd, mode);
  ::close(fd);
}

// An API that is never reached by the state tests.
class NoAPI final : public API {
 public:
  base::Status DeleteWebhook(const base::Context&) override { return ErrState; }
  base::Result<telegram::User> GetMe(const base::Context&) override { return ErrState; }
  base::Result<std::vector<telegram::Update>> GetUpdates(const base::Context&,
                                                         std::optional<int64_t>,
                                                         uint64_t) override {
    return ErrState;
  }
  base::Status SetCommands(const base::Context&,
                           const std::vector<std::map<std::string, std::string>>&) override {
    return base::Status();
  }
};

Config StateConfig(const std::string& dir) {
  Config c;
  c.Account = "a1";
  c.StateDir = dir;
  c.Client = std::make_shared<NoAPI>();
  c.Check = [](const base::Context& ctx) { return ctx.Err(); };
  c.Accept = [](const base::Context&, const telegram::Update&, const telegram::User&) {
    return base::Result<bool>(true);
  };
  c.Health = [](const base::Context&, const Health&) { return base::Status(); };
  return c;
}

TEST(RuntimeState, OpensCreatesAndRefuses) {
  testing::TempDir tmp;
  const std::string dir = tmp.Join("state/a1");
  {
    auto r = Runtime::New(StateConfig(dir));
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_FALSE((*r)->offset());
    struct stat st;
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // A second runtime on the same directory fails at the lock while the first holds it.
    EXPECT_TRUE(Runtime::New(StateConfig(dir)).Is(ErrState));
    ASSERT_TRUE((*r)->saveOffset(42).ok());
    EXPECT_EQ(Read(dir + "/update-offset"), "42");
    ASSERT_EQ(::stat((dir + "/update-offset").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  Write(dir + "/update-offset", " 42\n", 0600);
  Write(dir + "/.update-offset-0123456789abcdef0123456789abcdef", "7", 0600);
  {
    auto r = Runtime::New(StateConfig(dir));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ((*r)->offset(), 42);
    EXPECT_NE(::access((dir + "/.update-offset-0123456789abcdef0123456789abcdef").c_str(), F_OK), 0);
  }

  const struct {
    const char* name;
    std::function<void()> make;
  } bad[] = {
      {"empty", [&] { Write(dir + "/update-offset", "", 0600); }},
      {"33 bytes", [&] { Write(dir + "/update-offset", std::string(33, '1'), 0600); }},
      {"not a number", [&] { Write(dir + "/update-offset", "4x2", 0600); }},
      {"group-readable", [&] { Write(dir + "/update-offset", "42", 0640); }},
      {"symbolic link",
       [&] {
         Write(tmp.Join("elsewhere"), "42", 0600);
         ASSERT_EQ(::symlink(tmp.Join("elsewhere").c_str(), (dir + "/update-offset").c_str()), 0);
       }},
      {"foreign owner",
       [&] {
         Write(dir + "/update-offset", "42", 0600);
         if (::geteuid() == 0) {
           ASSERT_EQ(::chown((dir + "/update-offset").c_str(), 1, 1), 0);
         }
       }},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.name);
    ::unlink((dir + "/update-offset").c_str());
    c.make();
    if (std::string(c.name) == "foreign owner" && ::geteuid() != 0) continue;
    struct stat before;
    ASSERT_EQ(::lstat((dir + "/update-offset").c_str(), &before), 0);
    EXPECT_TRUE(Runtime::New(StateConfig(dir)).Is(ErrState));
    struct stat after;
    ASSERT_EQ(::lstat((dir + "/update-offset").c_str(), &after), 0);
    EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
    EXPECT_EQ(before.st_size, after.st_size);
  }
  EXPECT_TRUE(Runtime::New(StateConfig("relative/dir")).Is(ErrState));
  EXPECT_TRUE(Runtime::New(StateConfig(tmp.Join("a/../b"))).Is(ErrState));
}

TEST(RuntimeState, ParseOffset) {
  EXPECT_EQ(*parseOffset("\t-5 "), -5);
  EXPECT_EQ(*parseOffset("9223372036854775807"), INT64_MAX);
  for (const char* bad : {"", " ", "9223372036854775808", "1.0", "--1", "+-1", "0x10"}) {
    SCOPED_TRACE(bad);
    EXPECT_TRUE(parseOffset(bad).Is(ErrState));
  }
}

// ---- the loop with scripted Bot API operations ----

class ScriptedAPI final : public API {
 public:
  // Each poll takes the next result (none: a failed poll); with none left the poll waits for
  // its context.
  std::deque<std::optional<std::vector<telegram::Update>>> polls;
  std::vector<std::optional<int64_t>> offsets;
  std::mutex mu;

  base::Status DeleteWebhook(const base::Context&) override { return base::Status(); }
  base::Result<telegram::User> GetMe(const base::Context&) override {
    return telegram::User{42, true, "Kelm", std::string("kelm_bot")};
  }
  base::Result<std::vector<telegram::Update>> GetUpdates(const base::Context& ctx,
                                                         std::optional<int64_t> offset,
                                                         uint64_t) override {
    std::unique_lock lock(mu);
    offsets.push_back(offset);
    if (polls.empty()) {
      lock.unlock();
      base::Status s = base::Sleep(ctx, std::chrono::hours(1));
      return s.ok() ? base::Result<std::vector<telegram::Update>>(ErrState) : s.error();
    }
    std::optional<std::vector<telegram::Update>> next = std::move(polls.front());
    polls.pop_front();
    if (!next) return ErrState;
    return std::move(*next);
  }
  base::Status SetCommands(const base::Context&,
                           const std::vector<std::map<std::string, std::string>>&) override {
    return base::Status();
  }
};

TEST(RuntimeLoop, BackoffAndHealthReports) {
  testing::TempDir tmp;
  auto api = std::make_shared<ScriptedAPI>();
  for (int i = 0; i < 7; ++i) api->polls.push_back(std::nullopt);
  api->polls.push_back(std::vector<telegram::Update>{});
  for (int i = 0; i < 2; ++i) api->polls.push_back(std::nullopt);
  api->polls.push_back(std::vector<telegram::Update>{});

  Config c = StateConfig(tmp.Join("s"));
  c.Client = api;
  int64_t tick = 1000;
  c.Clock = [&tick] { return base::Time::FromUnix(tick++); };
  std::vector<base::Duration> waits;
  std::vector<Health> reports;
  std::mutex mu;
  base::CancelScope scope = base::WithCancel(base::Context::Background());
  c.Wait = [&](const base::Context& ctx, base::Duration d) {
    std::lock_guard lock(mu);
    waits.push_back(d);
    return ctx.Err();
  };
  c.Health = [&](const base::Context&, const Health& h) {
    std::lock_guard lock(mu);
    reports.push_back(h);
    // The poll after the last scripted one waits; end the run there.
    if (reports.size() == 12) scope.Cancel();
    return base::Status();
  };
  auto r = Runtime::New(c);
  ASSERT_TRUE(r.ok());
  base::Status ran = (*r)->Run(scope);
  EXPECT_TRUE(ran.Is(base::ErrCanceled));

  std::vector<base::Duration> want = {1s, 2s, 4s, 8s, 16s, 30s, 30s, 1s, 2s};
  EXPECT_EQ(waits, want);
  ASSERT_EQ(reports.size(), 1u + 7 + 1 + 2 + 1 + 1);
  EXPECT_EQ(reports[0].Event, "long_polling_connected");
  EXPECT_TRUE(reports[0].Connected);
  EXPECT_TRUE(reports[0].Since);
  for (int i = 1; i <= 7; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(reports[i].Event, "long_polling_error");
    EXPECT_EQ(reports[i].Error, "Telegram long polling failed");
    EXPECT_FALSE(reports[i].Connected);
    EXPECT_FALSE(reports[i].Since);
    EXPECT_EQ(reports[i].Reconnects, 1u);
  }
  EXPECT_EQ(reports[8].Event, "long_poll");
  EXPECT_TRUE(reports[8].Connected);
  EXPECT_FALSE(reports[8].Error);
  EXPECT_EQ(reports[10].Reconnects, 2u);
  EXPECT_EQ(reports[11].Event, "long_poll");
  EXPECT_EQ(reports.back().Event, "stopped");
  EXPECT_FALSE(reports.back().Connected);
  EXPECT_EQ(reports.back().Reconnects, 2u);
  HealthReport("a1", reports.back());
  EXPECT_EQ(HealthReport("a1", reports.back()).members.size(), 17u);
  EXPECT_EQ(HealthReport("a1", reports.back()).Find("connection")->text, "stopped");
}

TEST(RuntimeLoop, LargestUpdateIDAndSkippedUpdates) {
  testing::TempDir tmp;
  auto api = std::make_shared<ScriptedAPI>();
  telegram::Update old_update, last;
  old_update.UpdateID = 3;
  last.UpdateID = INT64_MAX;
  api->polls.push_back(std::vector<telegram::Update>{old_update, last});
  Config c = StateConfig(tmp.Join("s"));
  c.Client = api;
  int accepted = 0;
  c.Accept = [&](const base::Context&, const telegram::Update&, const telegram::User&) {
    ++accepted;
    return base::Result<bool>(true);
  };
  auto r = Runtime::New(c);
  ASSERT_TRUE(r.ok());
  ASSERT_TRUE((*r)->saveOffset(10).ok());
  EXPECT_TRUE((*r)->Run(base::Context::Background()).Is(ErrState));
  EXPECT_EQ(accepted, 0);
  EXPECT_EQ(Read(tmp.Join("s/update-offset")), "10");
}

// ---- the loop against the fake Bot API and a scripted control service ----

constexpr char kToken[] = "123:abc";

std::string TextUpdate(int64_t id, const std::string& text) {
  return R"({"update_id":)" + std::to_string(id) +
         R"(,"message":{"message_id":)" + std::to_string(id * 10) +
         R"(,"date":1781589039,"chat":{"id":7,"type":"private"},"from":{"id":7,"is_bot":false,"first_name":"Ann"},"text":")" +
         text + R"("}})";
}

class Intake : public ::testing::Test {
 protected:
  void SetUp() override {
    bot_.AddBot(kToken, R"({"id":42,"is_bot":true,"first_name":"Kelm","username":"kelm_bot"})");
    bot_.SetPollCap(200ms);
  }
  void TearDown() override { Stop(); }

  void Start() {
    auto client = telegram::NewClientWithHTTP(kToken, bot_.Origin());
    ASSERT_TRUE(client.ok());
    client_.emplace(std::move(*client));
    client_->Check = [](const base::Context& ctx) { return ctx.Err(); };
    auto control = NewControl("a1", control_.URL(), "transport-secret",
                              [](const base::Context& ctx) { return ctx.Err(); }, nullptr);
    ASSERT_TRUE(control.ok());
    ctl_.emplace(std::move(*control));
    Config c;
    c.Account = "a1";
    c.StateDir = dir_.Join("state");
    c.Client = ClientAPI(&*client_);
    c.Commands = PrimaryCommands();
    c.Check = [](const base::Context& ctx) { return ctx.Err(); };
    const Control* ctl = &*ctl_;
    c.Accept = [ctl](const base::Context& x, const telegram::Update& u, const telegram::User& b) {
      return ctl->Accept(x, u, b);
    };
    c.Health = [ctl](const base::Context& x, const Health& h) { return ctl->Health(x, h); };
    c.BeforePoll = [ctl](const base::Context& x, const telegram::User& b) {
      return ctl->BeforePoll(x, b);
    };
    auto r = Runtime::New(std::move(c));
    ASSERT_TRUE(r.ok());
    runtime_ = std::move(*r);
    thread_ = std::thread([this] { result_ = runtime_->Run(scope_); });
  }
  void Stop() {
    scope_.Cancel();
    if (thread_.joinable()) thread_.join();
  }
  // The offsets of the getUpdates calls so far ("null" for none).
  std::vector<std::string> PollOffsets() {
    std::vector<std::string> out;
    for (const auto& call : bot_.Calls()) {
      if (call.method != "getUpdates") continue;
      for (const auto& f : call.fields) {
        if (f.name == "offset") out.push_back(f.value);
      }
    }
    return out;
  }
  bool WaitPollAt(const std::string& offset) {
    for (int i = 0; i < 600; ++i) {
      auto offsets = PollOffsets();
      if (std::find(offsets.begin(), offsets.end(), offset) != offsets.end()) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  testing::TempDir dir_;
  testing::FakeBotAPI bot_;
  ScriptedControl control_;
  std::optional<telegram::Client> client_;
  std::optional<Control> ctl_;
  std::unique_ptr<Runtime> runtime_;
  base::CancelScope scope_ = base::WithCancel(base::Context::Background());
  std::thread thread_;
  base::Status result_;
};

TEST_F(Intake, FirstCallsThenOffsetAfterAcceptance) {
  bot_.EnqueueUpdate(TextUpdate(41, "hi"));
  Start();
  ASSERT_TRUE(control_.WaitCount("/api/v1/transport/ingest", 1));
  ASSERT_TRUE(WaitPollAt("42"));
  EXPECT_EQ(Read(dir_.Join("state/update-offset")), "42");
  struct stat st;
  ASSERT_EQ(::stat(dir_.Join("state/update-offset").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto calls = bot_.Calls();
  ASSERT_GE(calls.size(), 4u);
  EXPECT_EQ(calls[0].method, "getMe");
  EXPECT_EQ(calls[0].body, "{}");
  EXPECT_EQ(calls[1].method, "deleteWebhook");
  EXPECT_EQ(calls[1].body, R"({"drop_pending_updates":false})");
  EXPECT_EQ(calls[2].method, "setMyCommands");
  auto commands = base::json::Parse(calls[2].body);
  ASSERT_TRUE(commands.ok());
  const auto* list = commands->Find("commands");
  ASSERT_NE(list, nullptr);
  ASSERT_EQ(list->items.size(), 15u);
  EXPECT_EQ(base::json::Encode(list->items[0]),
            R"({"command":"status","description":"Show compact Quorvel status"})");
  EXPECT_EQ(list->items[14].Find("command")->text, "help");
  EXPECT_EQ(calls[3].method, "getUpdates");
  EXPECT_EQ(calls[3].body,
            R"({"allowed_updates":["message","edited_message","message_reaction","callback_query","poll_answer"],"limit":100,"offset":null,"timeout":30})");

  auto ingest = control_.To("/api/v1/transport/ingest");
  EXPECT_EQ(ingest[0].authorization, "Bearer transport-secret");
  auto body = ingest[0].json();
  EXPECT_EQ(body.Find("schema_version")->text, "1");
  EXPECT_EQ(body.Find("event")->Find("event_id")->text, *StableEventID("a1", "7", "7:410"));
  EXPECT_EQ(body.Find("message")->Find("text")->text, "hi");
  auto state = control_.To("/api/v1/transport/state");
  ASSERT_FALSE(state.empty());
  EXPECT_EQ(state[0].json().Find("connection")->text, "connected");
  EXPECT_EQ(state[0].json().Find("last_event")->text, "long_polling_connected");
  Stop();
  EXPECT_TRUE(result_.Is(base::ErrCanceled));
  EXPECT_EQ(control_.To("/api/v1/transport/state").back().json().Find("connection")->text,
            "stopped");
}

TEST_F(Intake, RefusedUpdateKeepsTheOffsetAndComesBack) {
  ASSERT_EQ(::mkdir(dir_.Join("state").c_str(), 0700), 0);
  Write(dir_.Join("state/update-offset"), "50", 0600);
  std::vector<std::string> seen_offsets;
  std::string path = dir_.Join("state/update-offset");
  control_.SetScript([&seen_offsets, path](const Posted& p, int seen) {
    if (p.path == "/api/v1/transport/ingest") seen_offsets.push_back(Read(path));
    if (p.path == "/api/v1/transport/ingest" && seen < 2) return testing::HTTPReply(503, "{}");
    return ScriptedControl::Default(p);
  });
  bot_.EnqueueUpdate(TextUpdate(50, "again"));
  Start();
  ASSERT_TRUE(control_.WaitCount("/api/v1/transport/ingest", 3));
  ASSERT_TRUE(WaitPollAt("51"));
  EXPECT_EQ(Read(dir_.Join("state/update-offset")), "51");
  auto ingest = control_.To("/api/v1/transport/ingest");
  EXPECT_EQ(seen_offsets, (std::vector<std::string>{"50", "50", "50"}));
  EXPECT_EQ(ingest[0].json().Find("event")->Find("event_id")->text,
            ingest[2].json().Find("event")->Find("event_id")->text);
}

TEST_F(Intake, BatchStopsAtTheRefusedUpdate) {
  control_.SetScript([](const Posted& p, int) {
    if (p.path == "/api/v1/transport/ingest" && p.body.find("\"second\"") != std::string::npos) {
      static int refused = 0;
      if (refused++ == 0) return testing::HTTPReply(500, "{}");
    }
    return ScriptedControl::Default(p);
  });
  bot_.EnqueueUpdate(TextUpdate(60, "first"));
  bot_.EnqueueUpdate(TextUpdate(61, "second"));
  bot_.EnqueueUpdate(TextUpdate(62, "third"));
  Start();
  ASSERT_TRUE(control_.WaitCount("/api/v1/transport/ingest", 4));
  ASSERT_TRUE(WaitPollAt("63"));
  std::vector<std::string> texts;
  for (const auto& p : control_.To("/api/v1/transport/ingest")) {
    texts.push_back(p.json().Find("message")->Find("text")->text);
  }
  EXPECT_EQ(texts, (std::vector<std::string>{"first", "second", "second", "third"}));
  auto offsets = PollOffsets();
  EXPECT_NE(std::find(offsets.begin(), offsets.end(), "61"), offsets.end());
}

}  // namespace
}  // namespace quorvel::telegramaccount
