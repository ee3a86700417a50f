// The Supervisor's table of transport children: starts from the pinned program with exactly
// the arguments and environment a transport needs, adoption on a second start, the refusal
// stages, the probe against a scripted control service, quiesce and restart (a failed one
// puts the old stopped record back), the snapshot, and the stop of all. Real gate, real
// leases, real child processes (a stand-in program).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/fs.h"
#include "control/configuration/startup_secrets.h"
#include "control/runtimeownership/errors.h"
#include "control/runtimeownership/supervised_transport.h"
#include "storage/corestore/delivery/transport_health.h"
#include "testing/http_server.h"
#include "testing/temp_dir.h"

namespace quorvel::runtimeownership {
namespace {

using namespace std::chrono_literals;

std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

class Derivation : public RuntimeDerivation {
 public:
  Derivation(std::string producer, std::string runtime)
      : producer_(std::move(producer)), runtime_(std::move(runtime)) {}
  std::string JSON() const override { return producer_; }
  std::string RuntimeJSON() const override { return runtime_; }
  base::Result<bool> NativeReadinessRequired() const override { return false; }

 private:
  std::string producer_, runtime_;
};

// The pinned generation as the test decides it: the stand-in program as "bin/quorvel".
class PeerAssets : public TransportAssets {
 public:
  PeerAssets() {
    fd_ = base::fs::Fd(::open(QUORVEL_TRANSPORT_PEER, O_RDONLY | O_CLOEXEC));
    struct stat st {};
    EXPECT_EQ(::fstat(fd_.get(), &st), 0);
    file_ = base::fs::IdOf(st);
  }
  base::Status checkLocked(const base::Context&, const RuntimeDerivation* derived) override {
    if (derived == nullptr) return base::Error(ErrStartupAssets);
    return base::Status();
  }
  bool whatsappLocked() override { return false; }
  base::Result<TransportImage> imageLocked(const std::string& member) override {
    if (member != "bin/quorvel" || image_missing) return base::Error(ErrStartupAssets);
    return TransportImage{fd_.get(), file_};
  }
  bool image_missing = false;

 private:
  base::fs::Fd fd_;
  base::fs::FileID file_;
};

class TransportTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = dir_.Join("home");
    ASSERT_EQ(::mkdir(home_.c_str(), 0700), 0);
    auto gate = OpenRuntime(home_);
    ASSERT_TRUE(gate.ok()) << gate.error().message();
    gate_ = *gate;
    auto lease = gate_->Admit(base::Context::Background());
    ASSERT_TRUE(lease.ok()) << lease.error().message();
    lease_ = std::move(*lease);
    server_ = std::make_unique<testing::HTTPServer>(
        [this](const testing::HTTPRequest& r) { return State(r); }, testing::HTTPServerOptions{});
    err_path_ = dir_.Join("stderr");
    err_ = base::fs::Fd(::open(err_path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
    table_.emplace(gate_, lease_.get(), &assets_, &records_);
    Configure(R"({"home-bot":{"channel":"telegram","enabled":true,"telegram_token_env":"HOME_TOKEN"},)"
              R"("off-bot":{"channel":"fax","enabled":false}})");
  }
  void TearDown() override {
    if (table_) {
      EXPECT_TRUE(table_->StopAll(base::Context::Background()).ok());
    }
    table_.reset();
    records_.clear();
    lease_.reset();
  }

  // The configuration with `accounts`, listening on the scripted control service's port
  // through the unspecified address; every account has its state directory.
  void Configure(const std::string& accounts, bool with_dirs = true) {
    std::string dirs = "{";
    if (with_dirs) {
      auto doc = accounts;
      for (const char* id : {"home-bot", "off-bot", "zeta-bot"}) {
        if (doc.find(std::string("\"") + id + "\"") == std::string::npos) continue;
        if (dirs.size() > 1) dirs += ",";
        dirs += std::string("\"") + id + "\":\"" + home_ + "/state/channels/telegram/" + id + "\"";
      }
    }
    dirs += "}";
    derived_ = std::make_unique<Derivation>(
        R"({"listen":"0.0.0.0:)" + std::to_string(server_->port()) + R"(","Accounts":)" + accounts + "}",
        R"({"accounts":)" + dirs + "}");
  }

  TransportLaunch Launch() {
    TransportLaunch l;
    l.derived = derived_.get();
    l.environment = {"PATH=/usr/bin:/bin", "FOO=1", "LANG=C.UTF-8", "NOEQUALS",
                     "QUORVEL_TELEGRAM_API_ORIGIN=http://127.0.0.1:9",
                     "QUORVEL_DB_KEY=" + std::string(64, 'c')};
    l.token = kToken;
    l.credentials = {{"HOME_TOKEN", "123:bot-token"}, {"ZETA_TOKEN", "456:zeta"}};
    l.stderr_fd = err_.get();
    return l;
  }

  // The stand-in's record of its arguments and environment once it wrote it.
  std::pair<std::vector<std::string>, std::vector<std::string>> Peer(const std::string& account) {
    const std::string path = home_ + "/peer-" + account;
    for (int i = 0; i < 1000 && ::access(path.c_str(), F_OK) != 0; ++i) {
      std::this_thread::sleep_for(10ms);
    }
    std::vector<std::string> lines = Lines(ReadAll(path));
    auto split = std::find(lines.begin(), lines.end(), "--");
    ::unlink(path.c_str());
    if (split == lines.end()) return {};
    return {std::vector<std::string>(lines.begin(), split),
            std::vector<std::string>(split + 1, lines.end())};
  }

  // The scripted state endpoint: the account's record with the heartbeat `heartbeat_`.
  testing::HTTPReply State(const testing::HTTPRequest& r) {
    ++state_requests_;
    if (r.Header("Authorization") != "Bearer " + std::string(kToken)) return {401, ""};
    const std::string prefix = "/api/v1/transport/state/";
    if (r.method != "GET" || r.target.rfind(prefix, 0) != 0) return {404, ""};
    std::lock_guard<std::mutex> l(mu_);
    corestore::TransportHealth h;
    h.AccountID = r.target.substr(prefix.size());
    h.Connection = "connected";
    h.History = "idle";
    h.HeartbeatAt = base::Time::FromWall(heartbeat_);
    h.UpdatedAt = base::Time::FromWall(heartbeat_);
    auto body = h.SourceJSON();
    return {200, R"({"health":)" + *body + "}"};
  }
  void Heartbeat(base::WallTime at) {
    std::lock_guard<std::mutex> l(mu_);
    heartbeat_ = at;
  }

  static constexpr const char* kToken = "transport-token-0123456789abcdef";
  testing::TempDir dir_;
  std::string home_;
  std::shared_ptr<Gate> gate_;
  std::unique_ptr<Lease> lease_;
  PeerAssets assets_;
  TransportRecords records_;
  std::optional<TransportTable> table_;
  std::unique_ptr<Derivation> derived_;
  std::unique_ptr<testing::HTTPServer> server_;
  std::string err_path_;
  base::fs::Fd err_;
  std::mutex mu_;
  base::WallTime heartbeat_ = std::chrono::system_clock::now();
  std::atomic<int> state_requests_{0};
};

TEST_F(TransportTableTest, StartsThePinnedProgramAndAdoptsItOnTheNextStart) {
  auto started = table_->Start(base::Context::Background(), Launch());
  ASSERT_TRUE(started.ok()) << started.error().message();
  ASSERT_EQ(started->size(), 1u);  // the disabled account with a foreign channel is ignored
  std::shared_ptr<SupervisedTransport> t = (*started)[0];
  EXPECT_EQ(t->account(), "home-bot");
  const pid_t pid = t->pid();
  ASSERT_GT(pid, 0);

  auto [args, env] = Peer("home-bot");
  const std::string port = std::to_string(server_->port());
  std::vector<std::string> want_args = {
      "internal", "transport", "--channel", "telegram", "--quorvel-url",
      "http://127.0.0.1:" + port, "--account-id", "home-bot", "--telegram-state-dir",
      home_ + "/state/channels/telegram/home-bot", "sync"};
  ASSERT_EQ(args.size(), want_args.size() + 1);
  EXPECT_EQ(args[0].rfind("/proc/" + std::to_string(::getpid()) + "/fd/", 0), 0u) << args[0];
  EXPECT_EQ(std::vector<std::string>(args.begin() + 1, args.end()), want_args);
  auto real_home = base::fs::DescriptorPath(gate_->homeFd());
  ASSERT_TRUE(real_home.ok());
  std::vector<std::string> want_env = {"PATH=/usr/bin:/bin",
                                       "LANG=C.UTF-8",
                                       "QUORVEL_TELEGRAM_API_ORIGIN=http://127.0.0.1:9",
                                       "QUORVEL_TELEGRAM_BOT_TOKEN=123:bot-token",
                                       "HOME_TOKEN=123:bot-token",
                                       "QUORVEL_HOME=" + *real_home,
                                       "HOME=" + *real_home,
                                       "QUORVEL_TRANSPORT_TOKEN=" + std::string(kToken)};
  EXPECT_EQ(env, want_env);

  // The record is never shown.
  std::stringstream shown;
  shown << *t;
  EXPECT_EQ(shown.str(), "[redacted supervised account]");
  EXPECT_TRUE(t->MarshalJSON().error().Is(configuration::ErrSecretSerialization));

  // A second start adopts the running child and starts nothing.
  auto again = table_->Start(base::Context::Background(), Launch());
  ASSERT_TRUE(again.ok()) << again.error().message();
  ASSERT_EQ(again->size(), 1u);
  EXPECT_EQ((*again)[0], t);
  EXPECT_EQ(t->pid(), pid);
  EXPECT_NE(::access((home_ + "/peer-home-bot").c_str(), F_OK), 0);
  EXPECT_EQ(ReadAll(err_path_), "");
}

TEST_F(TransportTableTest, TheProbeNeedsAFreshHeartbeatOfThisChild) {
  auto started = table_->Start(base::Context::Background(), Launch());
  ASSERT_TRUE(started.ok()) << started.error().message();

  // A heartbeat left by an earlier child does not count, nor does an old one.
  Heartbeat((*started)[0]->snapshot().Started - 1s);
  auto rows = table_->Health(base::Context::Background());
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_FALSE(rows[0].Healthy);
  EXPECT_EQ(rows[0].Ready, base::WallTime{});

  Heartbeat(std::chrono::system_clock::now());
  rows = table_->Health(base::Context::Background());
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_TRUE(rows[0].Healthy);
  EXPECT_EQ(rows[0].Account, "home-bot");
  EXPECT_EQ(static_cast<pid_t>(rows[0].Identity.PID), (*started)[0]->pid());
  const base::WallTime ready = rows[0].Ready;
  EXPECT_NE(ready, base::WallTime{});

  // The snapshot probes nothing: it shows the ready time and never healthy.
  const int requests = state_requests_;
  auto snapshot = table_->Snapshot();
  ASSERT_EQ(snapshot.size(), 1u);
  EXPECT_EQ(snapshot[0].Ready, ready);
  EXPECT_FALSE(snapshot[0].Healthy);
  EXPECT_EQ(state_requests_, requests);

  // A failed probe keeps the ready mark; a dead child fails without asking the service.
  ASSERT_EQ(::kill((*started)[0]->pid(), SIGKILL), 0);
  for (int i = 0; i < 500 && ::kill((*started)[0]->pid(), 0) == 0; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  rows = table_->Health(base::Context::Background());
  EXPECT_FALSE(rows[0].Healthy);
  EXPECT_EQ(rows[0].Ready, ready);
  EXPECT_EQ(state_requests_, requests);
}

TEST_F(TransportTableTest, RefusalsNameTheirStage) {
  const std::string good =
      R"({"home-bot":{"channel":"telegram","enabled":true,"telegram_token_env":"HOME_TOKEN"}})";
  const struct {
    const char* name;
    std::string accounts;
    bool with_dirs;
    bool image_missing;
    bool no_credentials;
    const char* stage;
    bool record_left;  // the failing account's record stays without a child
  } kCases[] = {
      {"enabled account of another channel",
       R"({"home-bot":{"channel":"fax","enabled":true}})", true, false, false, "configuration",
       false},
      {"account id with a slash", R"({"a/b":{"channel":"telegram","enabled":true}})", true,
       false, false, "configuration", false},
      {"account id of 129 bytes",
       "{\"" + std::string(129, 'a') + R"(":{"channel":"telegram","enabled":true}})", true,
       false, false, "configuration", false},
      {"WhatsApp on a generation without it",
       R"({"home-bot":{"channel":"whatsapp","enabled":true}})", true, false, false,
       "configuration", false},
      {"enabled that is not a boolean", R"({"home-bot":{"channel":"telegram","enabled":"yes"}})",
       true, false, false, "configuration", false},
      {"no pinned program", good, true, true, false, "selected_image", true},
      {"no state directory", good, false, false, false, "state", true},
      {"no bot token", good, true, false, true, "credential", true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Configure(c.accounts, c.with_dirs);
    assets_.image_missing = c.image_missing;
    TransportLaunch launch = Launch();
    if (c.no_credentials) launch.credentials.clear();
    ASSERT_EQ(::ftruncate(err_.get(), 0), 0);
    auto started = table_->Start(base::Context::Background(), launch);
    ASSERT_FALSE(started.ok());
    EXPECT_TRUE(started.error().Is(ErrStartupAssets)) << started.error().message();
    EXPECT_EQ(ReadAll(err_path_),
              R"({"event":"account.startup_refused","stage":")" + std::string(c.stage) + "\"}\n");
    EXPECT_EQ(records_.size(), c.record_left ? 1u : 0u);
    if (c.record_left) {
      EXPECT_EQ(records_.begin()->second->pid(), 0);
      // A record without a child makes the next start refuse until it is stopped.
      ASSERT_EQ(::ftruncate(err_.get(), 0), 0);
      assets_.image_missing = false;
      Configure(good);
      EXPECT_TRUE(table_->Start(base::Context::Background(), Launch()).error().Is(ErrRecovery));
    }
    ASSERT_TRUE(table_->StopAll(base::Context::Background()).ok());
    EXPECT_TRUE(records_.empty());
  }
  // Only disabled accounts: nothing starts, nothing is refused.
  Configure(R"({"home-bot":{"channel":"telegram","enabled":false}})");
  auto none = table_->Start(base::Context::Background(), Launch());
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
  // No token: refused before anything else.
  TransportLaunch tokenless = Launch();
  tokenless.token.clear();
  ASSERT_EQ(::ftruncate(err_.get(), 0), 0);
  EXPECT_TRUE(table_->Start(base::Context::Background(), tokenless).error().Is(ErrStartupAssets));
  EXPECT_EQ(ReadAll(err_path_), "{\"event\":\"account.startup_refused\",\"stage\":\"authority\"}\n");
}

TEST_F(TransportTableTest, RestartReplacesTheChildAndAFailedOneKeepsTheOldRecord) {
  Configure(R"({"home-bot":{"channel":"telegram","enabled":true,"telegram_token_env":"HOME_TOKEN"},)"
            R"("zeta-bot":{"channel":"telegram","enabled":true,"telegram_token_env":"ZETA_TOKEN"}})");
  auto started = table_->Start(base::Context::Background(), Launch());
  ASSERT_TRUE(started.ok()) << started.error().message();
  ASSERT_EQ(started->size(), 2u);
  std::shared_ptr<SupervisedTransport> first = records_.at("home-bot");
  std::shared_ptr<SupervisedTransport> zeta = records_.at("zeta-bot");
  const pid_t first_pid = first->pid();

  EXPECT_TRUE(table_->Quiesce(base::Context::Background(), "nobody").Is(ErrStartupAssets));

  // A restart stops the child and starts a new one; the other account is adopted.
  ASSERT_TRUE(table_->Restart(base::Context::Background(), "home-bot", Launch()).ok());
  EXPECT_TRUE(first->stopped());
  EXPECT_NE(::kill(first_pid, 0), 0);
  std::shared_ptr<SupervisedTransport> second = records_.at("home-bot");
  EXPECT_NE(second, first);
  EXPECT_NE(second->pid(), first_pid);
  EXPECT_EQ(second->snapshot().Ready, base::WallTime{});
  EXPECT_EQ(records_.at("zeta-bot"), zeta);

  // A restart whose start fails leaves the old record, stopped, for the next try.
  TransportLaunch broken = Launch();
  broken.credentials.erase("HOME_TOKEN");
  auto failed = table_->Restart(base::Context::Background(), "home-bot", broken);
  EXPECT_TRUE(failed.Is(ErrStartupAssets));
  EXPECT_EQ(records_.at("home-bot"), second);
  EXPECT_TRUE(second->stopped());
  EXPECT_NE(ReadAll(err_path_).find(R"("stage":"credential")"), std::string::npos);

  // So does one that fails at the configuration, before any replacement exists.
  TransportLaunch unreadable = Launch();
  Derivation bad("{", "{}");
  unreadable.derived = &bad;
  EXPECT_TRUE(table_->Restart(base::Context::Background(), "home-bot", unreadable)
                  .Is(ErrStartupAssets));
  EXPECT_EQ(records_.at("home-bot"), second);

  // A dead child of another account fails the start's adoption; the old record comes back.
  const pid_t zeta_pid = zeta->pid();
  ASSERT_EQ(::kill(zeta_pid, SIGKILL), 0);
  for (int i = 0; i < 500 && ::kill(zeta_pid, 0) == 0; ++i) std::this_thread::sleep_for(10ms);
  // (Reaped by its starter thread: the pid is gone once the kill above fails.)
  EXPECT_TRUE(table_->Restart(base::Context::Background(), "home-bot", Launch()).Is(ErrRecovery));
  EXPECT_EQ(records_.at("home-bot"), second);
  EXPECT_TRUE(second->stopped());

  // Once the dead one is restarted too, everything runs again.
  ASSERT_TRUE(table_->Restart(base::Context::Background(), "zeta-bot", Launch()).ok());
  ASSERT_TRUE(table_->Restart(base::Context::Background(), "home-bot", Launch()).ok());
  EXPECT_GT(records_.at("home-bot")->pid(), 0);
  EXPECT_FALSE(records_.at("home-bot")->stopped());

  // Stop of all ends every child and empties the table; a stopped record stops again at once.
  std::shared_ptr<SupervisedTransport> last = records_.at("home-bot");
  const pid_t last_pid = last->pid();
  ASSERT_TRUE(table_->StopAll(base::Context::Background()).ok());
  EXPECT_TRUE(records_.empty());
  EXPECT_NE(::kill(last_pid, 0), 0);
  EXPECT_TRUE(last->Stop(base::Context::Background()).ok());
}

}  // namespace
}  // namespace quorvel::runtimeownership
