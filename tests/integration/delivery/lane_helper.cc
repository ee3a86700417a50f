// Runs the delivery lane on an existing store against a Bot API origin until it is killed:
//
//   quorvel_delivery_lane_helper <database> <key> <bot origin> <start unix seconds> <pause>
//
// The lane's clock starts at the given instant and runs ten times faster than real time.
// Each engine event is printed as "event <job id> <phase> <code>". <pause> is "none",
// "blocker:N" (the lane's N-th authority check stops before it decides) or "check:N" (the
// Telegram client's N-th ownership check stops); a stopped lane prints "paused" and waits
// to be killed.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "base/clock.h"
#include "base/context.h"
#include "control/configuration/running.h"
#include "control/delivery/delivery.h"
#include "storage/corestore/store.h"

namespace {

using namespace quorvel;

[[noreturn]] void Pause() {
  std::printf("paused\n");
  std::fflush(stdout);
  while (true) ::pause();
}

int Fail(const std::string& what) {
  std::fprintf(stderr, "lane helper: %s\n", what.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) return Fail("usage: <database> <key> <bot origin> <start> <pause>");
  const std::string database = argv[1];
  const std::string key = argv[2];
  const std::string origin = argv[3];
  const int64_t start = std::stoll(argv[4]);
  const std::string pause = argv[5];
  std::string pause_kind;
  int pause_at = 0;
  if (pause != "none") {
    pause_kind = pause.substr(0, pause.find(':'));
    pause_at = std::stoi(pause.substr(pause.find(':') + 1));
  }

  base::Context bg = base::Context::Background();
  auto store = corestore::Store::Open(bg, database, key);
  if (!store.ok()) return Fail(store.error().message());
  auto active = (*store)->ActiveConfiguration(bg);
  if (!active.ok() || !active->has_value()) return Fail("no active configuration");
  auto running = configuration::Running::FromActive((*active)->JSON, &**active);
  if (!running.ok()) return Fail(running.error().message());
  auto holder = configuration::Runtime::New(*running);
  if (!holder.ok()) return Fail(holder.error().message());

  base::FakeClock clock;
  clock.SetWall(base::Time::FromUnix(start).ToWall());
  std::atomic<bool> stop{false};
  std::thread ticker([&] {
    while (!stop) {
      clock.Advance(std::chrono::milliseconds(50));
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });

  std::atomic<int> blockers{0};
  std::atomic<int> checks{0};
  delivery::Config config;
  config.Store = store->get();
  config.Runtime = holder->get();
  config.Home = database.substr(0, database.rfind("/state/"));
  config.CheckControl = [](const base::Context&) { return base::Status(); };
  config.DispatchBlocker = [&](const base::Context&,
                               const corestore::DurableJob&) -> base::Result<std::string> {
    if (pause_kind == "blocker" && ++blockers == pause_at) Pause();
    return std::string();
  };
  config.Telegram = [&](const base::Context&, std::string_view) -> base::Result<telegram::Client> {
    QUORVEL_ASSIGN_OR_RETURN(telegram::Client client,
                             telegram::NewClientWithHTTP("4242:lane-test-token", origin));
    client.Check = [&](const base::Context&) -> base::Status {
      if (pause_kind == "check" && ++checks == pause_at) Pause();
      return base::Status();
    };
    return client;
  };
  config.Clock = &clock;
  jobloop::Config engine;
  engine.Owner = "control-delivery";
  engine.Workers = 1;
  engine.LeaseSeconds = 120;
  engine.HeartbeatEvery = std::chrono::seconds(10);
  engine.IdlePoll = std::chrono::milliseconds(50);
  auto lane = delivery::Runtime::New(std::move(config), engine);
  if (!lane.ok()) return Fail(lane.error().message());
  base::CancelScope lifetime = base::WithCancel(base::Context::Background(clock));
  if (base::Status s = (*lane)->StartOwned(bg, lifetime); !s.ok()) return Fail(s.message());

  // The transport reports a connection that is old enough to send on.
  corestore::TransportHealth health;
  health.AccountID = "tg1";
  health.Connection = "connected";
  health.History = "idle";
  base::Time now = base::Time::FromWall(clock.WallNow());
  health.ConnectedSince = now.Add(-std::chrono::minutes(1));
  health.UpdatedAt = now;
  if (base::Status s = (*store)->PutTransportHealth(bg, health); !s.ok()) return Fail(s.message());
  std::printf("started\n");
  std::fflush(stdout);

  while (true) {
    auto event = (*lane)->Events().Receive(bg);
    if (!event.ok() || !event->has_value()) break;
    std::printf("event %s %s %s\n", (*event)->JobID.c_str(), (*event)->Phase.c_str(),
                (*event)->Code.c_str());
    std::fflush(stdout);
  }
  stop = true;
  ticker.join();
  return 0;
}
