#include "localwork/coordinator.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <thread>

#include "base/fs.h"
#include "supervisorproto/frame.h"

namespace quorvel::localwork {

namespace json = base::json;
using json::Value;

namespace {

constexpr uint64_t kHeadroomLimit = 18446744073172680704ull;
constexpr auto kForegroundDeferral = std::chrono::seconds(10);
constexpr auto kPressureBackoff = std::chrono::seconds(30);
constexpr auto kCheckPeriod = std::chrono::milliseconds(500);
constexpr int kWriteDeadlineSeconds = 2;

bool KnownKind(const std::string& k) {
  return k == "browser" || k == "embedding" || k == "segmentation" || k == "transcription" ||
         k == "speech_synthesis" || k == "resident_embedding" || k == "background_embedding";
}

bool ForegroundKind(const std::string& k) {
  return k == "embedding" || k == "segmentation" || k == "transcription" || k == "speech_synthesis";
}

Value U64(uint64_t v) { return Value::Number(std::to_string(v)); }

void SetSendTimeout(int fd, int seconds) {
  timeval tv{seconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

}  // namespace

Value Decision::ToJSON() const {
  return Value::Object({{"kind", Value::String(kind)},
                        {"additional_memory_bytes", U64(additional_memory_bytes)},
                        {"admitted", Value::Bool(admitted)},
                        {"reason", Value::String(reason)},
                        {"retry_after_ms", U64(retry_after_ms)},
                        {"enforcement", Value::String(enforcement)},
                        {"core_reserve_bytes", U64(core_reserve_bytes)}});
}

Coordinator::Coordinator(Observer observe, base::Clock& clock)
    : observe_(std::move(observe)), clock_(clock) {}

uint64_t Coordinator::remaining(base::WallTime until, base::WallTime now) {
  if (until <= now) return 0;
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count());
}

void Coordinator::suppress() {
  if (!suppressed_) ++epoch_;
  suppressed_ = true;
  retry_ = clock_.WallNow() + kPressureBackoff;
}

std::pair<std::unique_ptr<localLease>, Decision> Coordinator::acquire(const std::string& kind,
                                                                      uint64_t additional) {
  std::lock_guard<std::mutex> l(mu_);
  Decision d;
  d.kind = kind;
  d.additional_memory_bytes = additional;
  if (!KnownKind(kind)) {
    d.reason = "unknown optional local workload";
    return {nullptr, d};
  }
  base::WallTime now = clock_.WallNow();
  if (kind == "background_embedding" && foreground_ > now) {
    d.reason = "background model work deferred for foreground demand; work was not started";
    d.retry_after_ms = remaining(foreground_, now);
    return {nullptr, d};
  }
  bool full = kind == "browser"              ? browsers_ >= 2
              : kind == "resident_embedding" ? resident_
                                             : active_.has_value();
  if (full) {
    if (ForegroundKind(kind)) foreground_ = now + kForegroundDeferral;
    d.reason = "optional local work is busy; work was not started";
    return {nullptr, d};
  }
  if (retry_ > now) {
    d.reason = "optional local work is waiting for memory recovery: " +
               (observation_ ? observation_->Reason : std::string("previous pressure"));
    d.retry_after_ms = remaining(retry_, now);
    return {nullptr, d};
  }
  Pressure p = observe_(kCoreReserve);
  observation_ = p;
  if (p.High || (suppressed_ && !p.Recovered)) {
    suppress();
    d.reason = "optional local work deferred: " + p.Reason;
    d.retry_after_ms = 30000;
    return {nullptr, d};
  }
  suppressed_ = false;
  retry_ = {};
  uint64_t total = reserved_ + additional;
  if (total < reserved_ || total >= kHeadroomLimit) {
    d.reason = "optional allocation headroom exceeds supported bounds";
    return {nullptr, d};
  }
  if (total != 0) {
    Pressure q = observe_(total + kCoreReserve);
    if (q.High) {
      d.reason = "optional allocation headroom unavailable: " + q.Reason;
      return {nullptr, d};
    }
  }
  if (kind == "browser") {
    ++browsers_;
  } else if (kind == "resident_embedding") {
    resident_ = true;
  } else {
    active_ = kind;
  }
  reserved_ = total;
  d.admitted = true;
  d.retry_after_ms = 0;
  d.reason = "optional workload admitted; resource peaks remain unqualified";
  return {std::unique_ptr<localLease>(new localLease(this, kind, additional, epoch_)), d};
}

void localLease::release() {
  std::call_once(released_, [this] {
    std::lock_guard<std::mutex> l(coordinator_->mu_);
    if (kind_ == "browser") {
      --coordinator_->browsers_;
    } else if (kind_ == "resident_embedding") {
      coordinator_->resident_ = false;
    } else {
      coordinator_->active_.reset();
    }
    coordinator_->reserved_ -= bytes_;
  });
}

bool localLease::pressured() {
  Pressure p = coordinator_->observe_(kCoreReserve);
  std::lock_guard<std::mutex> l(coordinator_->mu_);
  coordinator_->observation_ = p;
  if (p.High && !coordinator_->suppressed_) coordinator_->suppress();
  return coordinator_->epoch_ != epoch_;
}

Value Coordinator::Status() {
  std::lock_guard<std::mutex> l(mu_);
  base::WallTime now = clock_.WallNow();
  return Value::Object({
      {"enforcement", Value::String("best_effort")},
      {"active", active_ ? Value::String(*active_) : Value::Null()},
      {"maximum_active", U64(1)},
      {"resident_browsers", Value::Number(std::to_string(browsers_))},
      {"maximum_resident_browsers", U64(2)},
      {"resident_embeddings", U64(resident_ ? 1 : 0)},
      {"maximum_resident_embeddings", U64(1)},
      {"reserved_additional_memory_bytes", U64(reserved_)},
      {"background_deferred_ms", U64(remaining(foreground_, now))},
      {"covered_workloads",
       Value::Array({Value::String("speech_synthesis"), Value::String("segmentation"),
                     Value::String("embedding"), Value::String("transcription"),
                     Value::String("browser")})},
      {"queued", U64(0)},
      {"core_reserve_bytes", U64(kCoreReserve)},
      {"peak_profiles", Value::String("unqualified")},
      {"pressure_suppressed", Value::Bool(suppressed_)},
      {"retry_after_ms", U64(remaining(retry_, now))},
      {"last_observation", observation_ ? Value::String(observation_->Reason) : Value::Null()},
  });
}

base::Status Coordinator::Serve(const base::Context& ctx, int fd, const std::string& kind,
                                uint64_t additional) {
  auto [lease, decision] = acquire(kind, additional);
  Value reply = Value::Object({{"status", Value::String("ok")}, {"data", decision.ToJSON()}});
  SetSendTimeout(fd, kWriteDeadlineSeconds);
  base::Status written = supervisorproto::WriteFrame(fd, json::Encode(reply));
  if (!written.ok()) return written;
  SetSendTimeout(fd, 0);
  if (!lease) return base::Status();

  // The reader task: any byte, the end of the stream or a failure ends the lease.
  std::mutex mu;
  std::condition_variable cv;
  bool peer_done = false;
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC) != 0) return base::fs::SystemError("lease pipe", errno);
  base::fs::Fd wake_read(wake[0]), wake_write(wake[1]);
  std::thread reader([&] {
    pollfd p[2] = {{fd, POLLIN, 0}, {wake_read.get(), POLLIN, 0}};
    for (;;) {
      int r = ::poll(p, 2, -1);
      if (r < 0 && errno == EINTR) continue;
      break;
    }
    std::lock_guard<std::mutex> l(mu);
    peer_done = true;
    cv.notify_all();
  });
  auto stop_reader = [&] {
    char b = 1;
    ssize_t ignored = ::write(wake_write.get(), &b, 1);
    (void)ignored;
    reader.join();
  };
  base::Status result;
  bool signalled = false;
  std::unique_lock<std::mutex> l(mu);
  for (;;) {
    if (signalled) {
      // Signalled once: only the peer or the end of the context ends the lease now.
      result = base::WaitUntil(ctx, l, cv, [&] { return peer_done; });
      break;
    }
    bool done = false;
    {
      base::CancelScope period = base::WithTimeout(ctx, kCheckPeriod);
      base::WaitUntil(period, l, cv, [&] { return peer_done; }).IgnoreError();
      done = peer_done;
      l.unlock();
    }
    if (done) break;
    // Read with the mutex released: ending the context runs the hooks of its waiters.
    result = ctx.Err();
    if (result.ok() && lease->pressured()) {
      SetSendTimeout(fd, kWriteDeadlineSeconds);
      char one = 0x01;
      ssize_t n;
      do {
        n = ::send(fd, &one, 1, MSG_NOSIGNAL);
      } while (n < 0 && errno == EINTR);
      if (n != 1) result = base::fs::SystemError("lease pressure signal", n < 0 ? errno : EIO);
      signalled = true;
    }
    if (!result.ok()) break;
    l.lock();
  }
  if (l.owns_lock()) l.unlock();
  ::shutdown(fd, SHUT_RDWR);
  stop_reader();
  lease->release();
  return result;
}

}  // namespace quorvel::localwork
