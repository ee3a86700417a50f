// The Supervisor's run: instance, start-up task, monitor, accept loop and connection
// handlers, and the ordered way out.
#include "supervisor/run.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <system_error>
#include <thread>

#include "base/fs.h"
#include "localwork/coordinator.h"
#include "localwork/pressure.h"
#include "supervisor/conn.h"
#include "supervisor/errors.h"
#include "supervisor/instance.h"
#include "supervisor/notify.h"
#include "supervisor/protocol.h"
#include "supervisorproto/frame.h"

namespace quorvel::supervisor {

using base::Context;
using base::Status;
using base::json::Value;

namespace {

constexpr auto kStartLimit = std::chrono::seconds(120);
constexpr auto kMaintenanceTick = std::chrono::milliseconds(100);
constexpr auto kWatchdogTick = std::chrono::seconds(20);
constexpr auto kRequestDeadline = std::chrono::seconds(5);
constexpr auto kHandleLimit = std::chrono::seconds(90);
constexpr size_t kDefaultMaxConnections = 64;
// How long a new connection waits for a given-up one's handler to end.
constexpr auto kEvictionWait = std::chrono::seconds(1);
constexpr const char* kBusy = "Supervisor connection limit reached";

// One connection and the thread that serves it.
struct Handler {
  std::shared_ptr<Conn> conn;
  std::thread thread;
  bool waiting = true;   // its request has not arrived yet
  bool given_up = false;  // refused to make room for a newer connection
  bool done = false;
};

// What the tasks of one run share besides the role table.
struct Shared {
  Shared(base::CancelScope l, runtime& r, localwork::Coordinator& c, base::Clock& k, size_t cap)
      : lifetime(std::move(l)), rt(r), coordinator(c), clock(k), max_connections(cap) {}
  base::CancelScope lifetime;
  runtime& rt;
  localwork::Coordinator& coordinator;
  base::Clock& clock;
  const size_t max_connections;

  std::mutex failure_mu;
  std::optional<Status> failure;  // GUARDED_BY(failure_mu)
  std::string failure_stage;      // GUARDED_BY(failure_mu)

  std::mutex startup_mu;
  std::condition_variable startup_cv;
  std::atomic<bool> startup_done{false};

  std::mutex conns_mu;
  std::condition_variable conns_cv;
  std::map<uint64_t, Handler> handlers;  // GUARDED_BY(conns_mu), in the order of acceptance
  uint64_t next_handler = 0;             // GUARDED_BY(conns_mu)
  size_t running = 0;                    // GUARDED_BY(conns_mu): handlers not yet done

  // Keeps the first failure of the run with its stage; later ones are dropped.
  void Offer(std::string stage, Status s) {
    std::lock_guard<std::mutex> l(failure_mu);
    if (!failure) {
      failure = std::move(s);
      failure_stage = std::move(stage);
    }
  }
};

void StartupTask(Shared& sh) {
  base::CancelScope limit = base::WithTimeout(sh.lifetime, kStartLimit);
  Status s;
  {
    std::unique_lock<std::timed_mutex> l(sh.rt.work);
    s = sh.rt.start(limit);
    if (s.ok()) s = sh.rt.notify(kReadyMessage);
  }
  if (!s.ok()) {
    sh.Offer("startup", std::move(s));
    sh.lifetime.Cancel();
  }
  {
    std::lock_guard<std::mutex> l(sh.startup_mu);
    sh.startup_done = true;
  }
  sh.startup_cv.notify_all();
}

void MonitorTask(Shared& sh) {
  {
    std::unique_lock<std::mutex> l(sh.startup_mu);
    if (!base::WaitUntil(sh.lifetime, l, sh.startup_cv, [&] {
           return sh.startup_done.load();
         }).ok()) {
      return;
    }
  }
  if (sh.lifetime.context().Done()) return;
  runtime& rt = sh.rt;
  base::TimePoint next_watchdog = sh.clock.Now() + kWatchdogTick;
  for (;;) {
    if (!base::Sleep(sh.lifetime, kMaintenanceTick).ok()) return;
    if (sh.clock.Now() >= next_watchdog) {
      next_watchdog = sh.clock.Now() + kWatchdogTick;
      bool alive = false;
      {
        std::unique_lock<std::timed_mutex> l(rt.work);
        if (rt.ready != base::WallTime{}) {
          alive = rt.probe(sh.lifetime).ok();
          rt.controlAnswering = alive;
          rt.publish();
        }
      }
      if (alive) rt.notify(kWatchdogMessage).IgnoreError();
    }
    Status s;
    {
      std::unique_lock<std::timed_mutex> l(rt.work);
      base::WallTime now = rt.Now();
      s = rt.maintainControlLocked(sh.lifetime, now);
      if (s.ok()) s = rt.maintainNativeLocked(sh.lifetime, now);
      if (s.ok()) s = rt.maintainTransportsLocked(sh.lifetime, now);
      if (s.ok()) s = rt.maintainModelsLocked(sh.lifetime, now);
      rt.publish();
    }
    if (!s.ok()) {
      sh.Offer("maintenance", std::move(s));
      sh.lifetime.Cancel();
      return;
    }
  }
}

void Reply(Conn& conn, std::string_view status, const Value& data) {
  writeReply(conn.fd(), status, data).IgnoreError();
}

// Refuses a connection with the protocol's error reply, without waiting for its peer (the
// frame is small and the socket's buffer empty), then shuts it down.
void Refuse(Conn& conn) {
  auto frame = supervisorproto::EncodeFrame(ReplyBody("error", Value::String(kBusy)));
  if (frame.ok()) {
    ::send(conn.fd(), frame->data(), frame->size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  }
  conn.Shutdown();
}

// Marks the handler's request as arrived; false when the connection was given up meanwhile.
bool RequestArrived(Shared& sh, uint64_t id) {
  std::lock_guard<std::mutex> l(sh.conns_mu);
  Handler& h = sh.handlers.at(id);
  if (h.given_up) return false;
  h.waiting = false;
  return true;
}

void HandleConnection(Shared& sh, uint64_t id, Conn& conn) {
  if (!verifyPeer(conn.fd()).ok()) return;
  conn.SetDeadline(kRequestDeadline);
  auto body = supervisorproto::ReadFrame(conn.fd());
  if (!body.ok() || !RequestArrived(sh, id)) return;
  auto req = decodeRequest(*body);
  if (!req.ok()) {
    Reply(conn, "error", Value::String("invalid Supervisor request"));
    return;
  }
  if (req->method == "acquire_local_work") {
    conn.ClearDeadline();
    sh.coordinator.Serve(sh.lifetime, conn.fd(), req->kind, req->additional).IgnoreError();
    return;
  }
  if (req->method == "local_work_status") {
    Reply(conn, "ok", sh.coordinator.Status());
    return;
  }
  if (!sh.startup_done.load()) {
    Reply(conn, "error", Value::String("Supervisor is starting"));
    return;
  }
  base::CancelScope request_ctx = base::WithTimeout(sh.lifetime, kHandleLimit);
  conn.SetDeadline(kHandleLimit);
  if (req->method == "shutdown") {
    if (writeReply(conn.fd(), "ok", Value::Object({{"stopping", Value::Bool(true)}})).ok()) {
      sh.lifetime.Cancel();
    }
    return;
  }
  auto [status, data] = sh.rt.handle(request_ctx, *req, conn.fd());
  Reply(conn, status, data);
}

// Makes room for one more handler (REQUIRES `conns_mu`, held by `l`): when every slot is
// taken, the oldest connection still waiting for its request is given up, so idle
// connections can never keep a real request out. False when no room could be made.
bool MakeRoom(Shared& sh, std::unique_lock<std::mutex>& l) {
  if (sh.running < sh.max_connections) return true;
  auto idle = std::find_if(sh.handlers.begin(), sh.handlers.end(), [](const auto& entry) {
    const Handler& h = entry.second;
    return !h.done && h.waiting && !h.given_up;
  });
  if (idle == sh.handlers.end()) return false;
  idle->second.given_up = true;
  Refuse(*idle->second.conn);
  return sh.conns_cv.wait_for(l, kEvictionWait,
                              [&] { return sh.running < sh.max_connections; });
}

// Starts the handler of `conn` (REQUIRES `conns_mu`); false when its thread could not be
// created.
bool StartHandler(Shared& sh, std::shared_ptr<Conn> conn) {
  uint64_t id = sh.next_handler++;
  Handler& h = sh.handlers[id];
  h.conn = conn;
  try {
    h.thread = std::thread([&sh, id, conn] {
      HandleConnection(sh, id, *conn);
      conn->Close();
      std::lock_guard<std::mutex> l(sh.conns_mu);
      Handler& self = sh.handlers.at(id);
      self.done = true;
      self.conn.reset();
      --sh.running;
      sh.conns_cv.notify_all();
    });
  } catch (const std::system_error&) {
    sh.handlers.erase(id);
    return false;
  }
  ++sh.running;
  return true;
}

Status Serve(const Context& ctx, Shared& sh, instance& inst) {
  std::thread startup([&] { StartupTask(sh); });
  std::thread monitor([&] { MonitorTask(sh); });
  std::thread closer([&] {
    // Waits for the end of the lifetime, then ends the accept loop and every connection.
    while (base::Sleep(sh.lifetime, std::chrono::hours(24)).ok()) {
    }
    inst.CloseListener();
    std::lock_guard<std::mutex> l(sh.conns_mu);
    for (auto& [id, h] : sh.handlers) {
      if (h.conn) h.conn->Shutdown();
    }
  });

  Status result;
  for (;;) {
    int listener = inst.listener();
    int fd = listener < 0 ? -1 : ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      int code = listener < 0 ? EBADF : errno;
      if (!sh.lifetime.context().Done()) {
        if (code == EINTR || code == ECONNABORTED) continue;
        result = base::fs::SystemError("accept on Supervisor socket", code);
        sh.Offer("accept", result);
        break;
      }
      std::lock_guard<std::mutex> l(sh.failure_mu);
      if (sh.failure) {
        result = *sh.failure;
      } else {
        result = ctx.Err();
      }
      break;
    }
    auto conn = std::make_shared<Conn>(fd, sh.clock);
    std::vector<std::thread> done;
    bool stop = false;
    bool refused = false;
    {
      std::unique_lock<std::mutex> l(sh.conns_mu);
      if (sh.lifetime.context().Done()) {
        result = ctx.Err();
        stop = true;
      } else {
        refused = !MakeRoom(sh, l) || !StartHandler(sh, conn);
      }
      // Handlers that have returned are joined here, so a long run keeps no finished threads.
      for (auto it = sh.handlers.begin(); it != sh.handlers.end();) {
        if (!it->second.done) {
          ++it;
          continue;
        }
        done.push_back(std::move(it->second.thread));
        it = sh.handlers.erase(it);
      }
    }
    for (auto& t : done) t.join();
    if (refused) Refuse(*conn);
    if (stop) break;
  }
  // The way out: every task ends once the lifetime has ended.
  sh.lifetime.Cancel();
  closer.join();
  monitor.join();
  {
    // Every handler ends once its connection is shut down.
    std::unique_lock<std::mutex> l(sh.conns_mu);
    sh.conns_cv.wait(l, [&] { return sh.running == 0; });
  }
  for (auto& [id, h] : sh.handlers) h.thread.join();
  startup.join();
  return result;
}

}  // namespace

Status Run(const Context& ctx, Config config) {
  if (config.Prepared == nullptr) return ErrInstance;
  auto inst = instance::acquireInstance(ctx, config.Home);
  if (!inst.ok()) return inst.status();
  const base::Logger log = config.Log;
  Status result;
  {
    auto active = config.Prepared->SupervisorConfiguration(ctx);
    if (!active.ok()) return base::JoinStatus({active.status(), (*inst)->close()});
    auto url = active->derived ? HealthURL(active->derived->ProducerJSON())
                               : base::Result<std::string>(ErrInstance);
    if (!url.ok()) return base::JoinStatus({url.status(), (*inst)->close()});
    base::Clock& clock = config.Clock ? *config.Clock : base::Clock::Real();
    size_t cap = config.MaxConnections ? config.MaxConnections : kDefaultMaxConnections;
    runtime rt(std::move(config), active->derived, active->id, *url);
    localwork::Coordinator coordinator(localwork::MemoryPressure, clock);
    Shared sh(base::WithCancel(ctx), rt, coordinator, clock, cap);
    result = Serve(ctx, sh, **inst);
    if (!result.ok() && !result.Is(base::ErrCanceled)) {
      std::lock_guard<std::mutex> l(sh.failure_mu);
      LogStopFailure(log, sh.failure_stage.empty() ? "run" : sh.failure_stage, result);
    }
    result = base::JoinStatus({result, rt.shutdownRoles()});
  }
  Status closed = (*inst)->close();
  LogStopFailure(log, "instance_close", closed);
  return base::JoinStatus({result, closed});
}

}  // namespace quorvel::supervisor
