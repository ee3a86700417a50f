// The Supervisor's run: instance, start-up task, monitor, accept loop and connection
// handlers, and the ordered way out.
#include "supervisor/run.h"

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <set>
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

// What the tasks of one run share besides the role table.
struct Shared {
  Shared(base::CancelScope l, runtime& r, localwork::Coordinator& c, base::Clock& k)
      : lifetime(std::move(l)), rt(r), coordinator(c), clock(k) {}
  base::CancelScope lifetime;
  runtime& rt;
  localwork::Coordinator& coordinator;
  base::Clock& clock;

  std::mutex failure_mu;
  std::optional<Status> failure;  // GUARDED_BY(failure_mu)

  std::mutex startup_mu;
  std::condition_variable startup_cv;
  std::atomic<bool> startup_done{false};

  std::mutex conns_mu;
  std::set<Conn*> conns;                     // GUARDED_BY(conns_mu)
  std::map<uint64_t, std::thread> handlers;  // GUARDED_BY(conns_mu)
  std::vector<uint64_t> finished;            // GUARDED_BY(conns_mu): handlers to join
  uint64_t next_handler = 0;                 // GUARDED_BY(conns_mu)

  // Keeps the first failure of the run; later ones are dropped.
  void Offer(Status s) {
    std::lock_guard<std::mutex> l(failure_mu);
    if (!failure) failure = std::move(s);
  }
};

Status Notify(runtime& rt, std::string_view message) {
  if (rt.config.Notify) return rt.config.Notify(message);
  return NotifyServiceManager(message);
}

void StartupTask(Shared& sh) {
  base::CancelScope limit = base::WithTimeout(sh.lifetime, kStartLimit);
  Status s;
  {
    std::unique_lock<std::timed_mutex> l(sh.rt.mu);
    s = sh.rt.start(limit);
    if (s.ok()) s = Notify(sh.rt, kReadyMessage);
  }
  if (!s.ok()) {
    sh.Offer(std::move(s));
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
  base::TimePoint next_watchdog = sh.clock.Now() + kWatchdogTick;
  for (;;) {
    if (!base::Sleep(sh.lifetime, kMaintenanceTick).ok()) return;
    if (sh.clock.Now() >= next_watchdog) {
      next_watchdog = sh.clock.Now() + kWatchdogTick;
      bool alive = false;
      {
        std::unique_lock<std::timed_mutex> l(sh.rt.mu);
        if (sh.rt.ready != base::WallTime{}) alive = sh.rt.probe(sh.lifetime).ok();
      }
      if (alive) Notify(sh.rt, kWatchdogMessage).IgnoreError();
    }
    Status s;
    {
      std::unique_lock<std::timed_mutex> l(sh.rt.mu);
      base::WallTime now = sh.rt.Now();
      s = sh.rt.maintainControlLocked(sh.lifetime, now);
      if (s.ok()) s = sh.rt.maintainNativeLocked(sh.lifetime, now);
      if (s.ok()) s = sh.rt.maintainTransportsLocked(sh.lifetime, now);
      if (s.ok()) s = sh.rt.maintainModelsLocked(sh.lifetime, now);
    }
    if (!s.ok()) {
      sh.Offer(std::move(s));
      sh.lifetime.Cancel();
      return;
    }
  }
}

void Reply(Conn& conn, std::string_view status, const Value& data) {
  writeReply(conn.fd(), status, data).IgnoreError();
}

void HandleConnection(Shared& sh, Conn& conn) {
  if (!verifyPeer(conn.fd()).ok()) return;
  conn.SetDeadline(kRequestDeadline);
  auto body = supervisorproto::ReadFrame(conn.fd());
  if (!body.ok()) return;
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

Status Serve(const Context& ctx, Shared& sh, instance& inst) {
  std::thread startup([&] { StartupTask(sh); });
  std::thread monitor([&] { MonitorTask(sh); });
  std::thread closer([&] {
    // Waits for the end of the lifetime, then ends the accept loop and every connection.
    while (base::Sleep(sh.lifetime, std::chrono::hours(24)).ok()) {
    }
    inst.CloseListener();
    std::lock_guard<std::mutex> l(sh.conns_mu);
    for (Conn* c : sh.conns) c->Shutdown();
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
    std::vector<std::thread> done;
    bool stop = false;
    {
      std::lock_guard<std::mutex> l(sh.conns_mu);
      // Handlers that have returned are joined here, so a long run keeps no finished threads.
      for (uint64_t id : sh.finished) {
        done.push_back(std::move(sh.handlers[id]));
        sh.handlers.erase(id);
      }
      sh.finished.clear();
      if (sh.lifetime.context().Done()) {
        ::close(fd);
        result = ctx.Err();
        stop = true;
      } else {
        auto* conn = new Conn(fd, sh.clock);
        sh.conns.insert(conn);
        uint64_t id = sh.next_handler++;
        sh.handlers.emplace(id, std::thread([&sh, conn, id] {
                              HandleConnection(sh, *conn);
                              std::lock_guard<std::mutex> l(sh.conns_mu);
                              sh.conns.erase(conn);
                              delete conn;
                              sh.finished.push_back(id);
                            }));
      }
    }
    for (auto& t : done) t.join();
    if (stop) break;
  }
  // The way out: every task ends once the lifetime has ended.
  sh.lifetime.Cancel();
  closer.join();
  monitor.join();
  std::map<uint64_t, std::thread> handlers;
  {
    std::lock_guard<std::mutex> l(sh.conns_mu);
    handlers.swap(sh.handlers);
  }
  for (auto& [id, h] : handlers) h.join();
  startup.join();
  return result;
}

}  // namespace

Status Run(const Context& ctx, Config config) {
  if (config.Prepared == nullptr) return ErrInstance;
  auto inst = instance::acquireInstance(ctx, config.Home);
  if (!inst.ok()) return inst.status();
  Status result;
  {
    auto active = config.Prepared->SupervisorConfiguration(ctx);
    if (!active.ok()) return base::JoinStatus({active.status(), (*inst)->close()});
    auto url = active->derived ? HealthURL(active->derived->ProducerJSON())
                               : base::Result<std::string>(ErrInstance);
    if (!url.ok()) return base::JoinStatus({url.status(), (*inst)->close()});
    base::Clock& clock = config.Clock ? *config.Clock : base::Clock::Real();
    runtime rt(std::move(config), active->derived, active->id, *url);
    localwork::Coordinator coordinator(localwork::MemoryPressure, clock);
    Shared sh(base::WithCancel(ctx), rt, coordinator, clock);
    result = Serve(ctx, sh, **inst);
    result = base::JoinStatus({result, rt.shutdownRoles()});
  }
  return base::JoinStatus({result, (*inst)->close()});
}

}  // namespace quorvel::supervisor
