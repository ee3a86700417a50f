// Intake of a Telegram backlog: one account runtime drains 2,000 text updates from the fake
// Bot API (batches of 100) through the real control client to an in-process endpoint that
// answers 202 at once; then, in the same state directory, 2,000 offset saves alone. Every
// accepted update pays one durable offset replacement, so the ratio says how much the rest of
// the intake (normalising, one loopback exchange) costs beside it. The state directory lies in
// the build tree: a memory-backed temporary directory would hide the flushes. Prints both
// rates, the directory's file system and, last, ratio=<updates per second / saves per second>.
#include <sys/vfs.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "telegramaccount/command.h"
#include "telegramaccount/control.h"
#include "telegramaccount/runtime.h"
#include "testing/fake_bot_api.h"
#include "testing/http_server.h"

namespace {

using namespace quorvel;
using namespace std::chrono_literals;

constexpr int kUpdates = 2000;
constexpr char kToken[] = "123:abc";

std::string FileSystem(const std::string& dir) {
  struct statfs fs {};
  if (::statfs(dir.c_str(), &fs) != 0) return "unknown";
  switch (static_cast<unsigned long>(fs.f_type)) {
    case 0xEF53: return "ext4";
    case 0x01021994: return "tmpfs";
    case 0x58465342: return "xfs";
    case 0x9123683E: return "btrfs";
    case 0x794C7630: return "overlayfs";
    case 0x2FC12FC1: return "zfs";
    default: {
      char buf[32];
      std::snprintf(buf, sizeof buf, "0x%lx", static_cast<unsigned long>(fs.f_type));
      return buf;
    }
  }
}

double Seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

}  // namespace

int main(int, char** argv) {
  std::string here = std::filesystem::weakly_canonical(std::filesystem::absolute(argv[0])).parent_path().string();
  std::string dir = here + "/transport_intake_state." + std::to_string(::getpid());
  std::filesystem::remove_all(dir);

  testing::FakeBotAPI bot;
  bot.AddBot(kToken, R"({"id":42,"is_bot":true,"first_name":"Kelm","username":"kelm_bot"})");
  bot.SetPollCap(50ms);
  for (int i = 1; i <= kUpdates; ++i) {
    bot.EnqueueUpdate(R"({"update_id":)" + std::to_string(i) + R"(,"message":{"message_id":)" +
                      std::to_string(i) +
                      R"(,"date":1781589039,"chat":{"id":7,"type":"private"},"from":{"id":7,"is_bot":false,"first_name":"Ann"},"text":"message number )" +
                      std::to_string(i) + R"("}})");
  }
  std::atomic<int> ingested{0};
  testing::HTTPServer control(
      [&](const testing::HTTPRequest& r) {
        if (r.target == "/api/v1/transport/ingest") ingested.fetch_add(1);
        if (r.target == "/api/v1/transport/groups/ready") {
          return testing::HTTPReply(200, R"({"groups":[]})");
        }
        return testing::HTTPReply(202, "{}");
      },
      testing::HTTPServerOptions{});

  auto client = telegram::NewClientWithHTTP(kToken, bot.Origin());
  if (!client.ok()) return 1;
  client->Check = [](const base::Context& ctx) { return ctx.Err(); };
  auto ctl = telegramaccount::NewControl("a1", control.URL(), "transport-secret",
                                         [](const base::Context& ctx) { return ctx.Err(); }, nullptr);
  if (!ctl.ok()) return 1;
  base::CancelScope scope = base::WithCancel(base::Context::Background());
  const telegramaccount::Control* c = &*ctl;
  telegramaccount::Config config;
  config.Account = "a1";
  config.StateDir = dir;
  config.Client = telegramaccount::ClientAPI(&*client);
  config.Commands = telegramaccount::PrimaryCommands();
  config.Check = [](const base::Context& ctx) { return ctx.Err(); };
  config.Accept = [c](const base::Context& x, const telegram::Update& u, const telegram::User& b) {
    return c->Accept(x, u, b);
  };
  config.Health = [c](const base::Context& x, const telegramaccount::Health& h) {
    return c->Health(x, h);
  };
  config.BeforePoll = [c, &ingested, &scope](const base::Context& x, const telegram::User& b) {
    if (ingested.load() >= kUpdates) scope.Cancel();  // the backlog is drained and saved
    return c->BeforePoll(x, b);
  };
  double drained = 0;
  {
    auto runtime = telegramaccount::Runtime::New(std::move(config));
    if (!runtime.ok()) {
      std::fprintf(stderr, "state directory refused\n");
      return 1;
    }
    auto start = std::chrono::steady_clock::now();
    base::Status ran = (*runtime)->Run(scope);
    drained = kUpdates / Seconds(std::chrono::steady_clock::now() - start);
    if (!ran.Is(base::ErrCanceled) || (*runtime)->offset() != kUpdates + 1) {
      std::fprintf(stderr, "intake ended early: %s\n", ran.message().c_str());
      return 1;
    }
  }

  telegramaccount::Config alone;
  alone.Account = "a1";
  alone.StateDir = dir;
  alone.Client = telegramaccount::ClientAPI(&*client);
  alone.Check = [](const base::Context&) { return base::Status(); };
  alone.Accept = [](const base::Context&, const telegram::Update&, const telegram::User&) {
    return base::Result<bool>(true);
  };
  alone.Health = [](const base::Context&, const telegramaccount::Health&) { return base::Status(); };
  auto runtime = telegramaccount::Runtime::New(std::move(alone));
  if (!runtime.ok()) return 1;
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kUpdates; ++i) {
    if (!(*runtime)->saveOffset(kUpdates + 2 + i).ok()) return 1;
  }
  double saves = kUpdates / Seconds(std::chrono::steady_clock::now() - start);
  std::string fs = FileSystem(dir);
  runtime->reset();
  std::filesystem::remove_all(dir);
  std::printf("drained updates per second: %.1f\n", drained);
  std::printf("offset saves per second: %.1f\n", saves);
  std::printf("state directory file system: %s\n", fs.c_str());
  std::printf("ratio=%.3f\n", drained / saves);
  return 0;
}
