#include "storage/sqlcipher/executor.h"

#include <chrono>
#include <string_view>

#include "base/json_writer.h"
#include "storage/sqlcipher/errors.h"
#include "storage/sqlcipher/internal/executor.h"

namespace quorvel::sqlcipher {
namespace {

const base::ContextKey<ExecutorRequest> kRequestKey{"sqlcipher executor request"};

void WriteSnapshot(base::json::Writer& w, const latencymetrics::Snapshot& s) {
  w.BeginObject()
      .Key("count")
      .Uint(s.Count)
      .Key("total_micros")
      .Uint(s.TotalMicros)
      .Key("maximum_micros")
      .Uint(s.MaximumMicros)
      .Key("p50_micros")
      .Uint(s.P50Micros)
      .Key("p95_micros")
      .Uint(s.P95Micros)
      .Key("p99_micros")
      .Uint(s.P99Micros)
      .EndObject();
}

}  // namespace

const char* ServiceClassName(ServiceClass service) {
  switch (service) {
    case ServiceClass::kInteractiveAdmission:
      return "interactive_admission";
    case ServiceClass::kTerminalCommit:
      return "terminal_commit";
    case ServiceClass::kDelivery:
      return "delivery";
    case ServiceClass::kMaintenance:
      return "maintenance";
  }
  return "";
}

base::Context WithExecutorClass(const base::Context& ctx, ServiceClass service, std::string label) {
  const ExecutorRequest* existing = ExecutorRequestOf(ctx);
  ExecutorRequest request{std::move(label), service, existing ? existing->Key : std::string()};
  return base::WithValue(ctx, kRequestKey, std::move(request));
}

base::Context WithExecutorRequest(const base::Context& ctx, ExecutorRequest request) {
  return base::WithValue(ctx, kRequestKey, std::move(request));
}

const ExecutorRequest* ExecutorRequestOf(const base::Context& ctx) {
  return ctx.Value(kRequestKey);
}

std::string ExecutorMetrics::JSON() const {
  base::json::Writer w;
  w.BeginObject();
  w.Key("state").String(State);
  w.Key("writer_queue_capacity").Int(WriterQueueCapacity);
  w.Key("read_admission_capacity").Int(ReadAdmissionCapacity);
  w.Key("read_queue_capacity").Int(ReadQueueCapacity);
  w.Key("writer_admitted").Uint(WriterAdmitted);
  w.Key("writer_started").Uint(WriterStarted);
  w.Key("writer_completed").Uint(WriterCompleted);
  w.Key("writer_failed").Uint(WriterFailed);
  w.Key("writer_cancelled").Uint(WriterCancelled);
  w.Key("writer_deadline_expired").Uint(WriterDeadlineExpired);
  w.Key("writer_overloaded").Uint(WriterOverloaded);
  w.Key("writer_duplicate_in_flight").Uint(WriterDuplicateInFlight);
  w.Key("writer_queue_depth").Int(WriterQueueDepth);
  w.Key("writer_queue_high_watermark").Int(WriterQueueHighWatermark);
  w.Key("writer_active").Int(WriterActive);
  w.Key("active_write");
  if (ActiveWrite) {
    w.BeginObject()
        .Key("request_class")
        .String(ActiveWrite->RequestClass)
        .Key("service_class")
        .String(ActiveWrite->ServiceClass)
        .Key("elapsed_micros")
        .Uint(ActiveWrite->ElapsedMicros)
        .EndObject();
  } else {
    w.Null();
  }
  w.Key("writer_queue_wait_micros").Uint(WriterQueueWaitMicros);
  w.Key("writer_execution_micros").Uint(WriterExecutionMicros);
  w.Key("writer_queue_wait");
  WriteSnapshot(w, WriterQueueWait);
  w.Key("writer_execution");
  WriteSnapshot(w, WriterExecution);
  w.Key("writer_classes").BeginArray();
  for (const ServiceClassMetrics& c : WriterClasses) {
    w.BeginObject();
    w.Key("service_class").String(c.ServiceClass);
    w.Key("queue_capacity").Int(c.QueueCapacity);
    w.Key("admitted").Uint(c.Admitted);
    w.Key("started").Uint(c.Started);
    w.Key("completed").Uint(c.Completed);
    w.Key("failed").Uint(c.Failed);
    w.Key("cancelled").Uint(c.Cancelled);
    w.Key("deadline_expired").Uint(c.DeadlineExpired);
    w.Key("overloaded").Uint(c.Overloaded);
    w.Key("duplicate_in_flight").Uint(c.DuplicateInFlight);
    w.Key("queue_depth").Int(c.QueueDepth);
    w.Key("queue_high_watermark").Int(c.QueueHighWatermark);
    w.Key("queue_wait");
    WriteSnapshot(w, c.QueueWait);
    w.Key("execution");
    WriteSnapshot(w, c.Execution);
    w.EndObject();
  }
  w.EndArray();
  w.Key("read_queue_depth").Int(ReadQueueDepth);
  w.Key("read_queue_high_watermark").Int(ReadQueueHighWatermark);
  w.Key("read_started").Uint(ReadStarted);
  w.Key("read_completed").Uint(ReadCompleted);
  w.Key("read_failed").Uint(ReadFailed);
  w.Key("read_overloaded").Uint(ReadOverloaded);
  w.Key("read_cancelled").Uint(ReadCancelled);
  w.Key("read_deadline_expired").Uint(ReadDeadlineExpired);
  w.Key("read_active").Int(ReadActive);
  w.Key("read_queue_wait_micros").Uint(ReadQueueWaitMicros);
  w.Key("read_execution_micros").Uint(ReadExecutionMicros);
  w.Key("read_queue_wait");
  WriteSnapshot(w, ReadQueueWait);
  w.Key("read_execution");
  WriteSnapshot(w, ReadExecution);
  w.EndObject();
  return w.Take();
}

namespace internal {
namespace {

base::TimePoint Now() { return std::chrono::steady_clock::now(); }

// Length of a white-space character of the Unicode White_Space property at the start (or,
// with `back`, at the end) of `s`; 0 when there is none.
size_t SpaceAt(std::string_view s, bool back) {
  if (s.empty()) return 0;
  static constexpr std::string_view kMultiByte[] = {
      "\u0085", "\u00a0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003",
      "\u2004", "\u2005", "\u2006", "\u2007", "\u2008", "\u2009", "\u200a",
      "\u2028", "\u2029", "\u202f", "\u205f", "\u3000"};
  char c = back ? s.back() : s.front();
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  for (std::string_view m : kMultiByte) {
    if (back ? s.ends_with(m) : s.starts_with(m)) return m.size();
  }
  return 0;
}

}  // namespace

bool validRequest(const ExecutorRequest& request) {
  if (static_cast<uint8_t>(request.Service) > 3) return false;
  if (request.Class.empty() || request.Class.size() > 128) return false;
  for (char c : request.Class) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
    if (!ok) return false;
  }
  if (request.Key.size() > 512) return false;
  if (SpaceAt(request.Key, false) != 0 || SpaceAt(request.Key, true) != 0) return false;
  return true;
}

Executor::Executor() {
  metrics_.State = "running";
  metrics_.WriterQueueCapacity = kWriterQueueCapacity;
  metrics_.ReadAdmissionCapacity = kReadAdmissionCapacity;
  metrics_.ReadQueueCapacity = kReadQueueCapacity;
  for (int i = 0; i < kServiceClasses; ++i) {
    classes_[i].metrics.ServiceClass = ServiceClassName(static_cast<ServiceClass>(i));
    classes_[i].metrics.QueueCapacity = kClassCapacity[i];
  }
}

base::Status Executor::enter(const base::Context& ctx, bool write,
                             transactionAdmission* admission) {
  base::Result<bool> admitted = admit(ctx, write, admission);
  if (!admitted.ok()) return std::move(admitted).error();
  return wait(ctx, admission);
}

base::Result<bool> Executor::admit(const base::Context& ctx, bool write,
                                   transactionAdmission* admission) {
  const ExecutorRequest* attached = ExecutorRequestOf(ctx);
  if (attached != nullptr) {
    admission->request = *attached;
  } else {
    admission->request = ExecutorRequest{write ? "core.write" : "core.read",
                                         ServiceClass::kInteractiveAdmission, ""};
  }
  if (!validRequest(admission->request)) return ErrInput;
  admission->write = write;
  admission->queued = Now();
  // Read before the mutex is taken: reading a context may end it and run the hooks of other
  // transactions waiting on the same context, which take the mutex.
  const base::Status ended = ctx.Err();

  std::lock_guard<std::mutex> lock(mu_);
  if (state_ != State::kRunning) return ErrClosed;
  if (!ended.ok()) {
    cancellation(admission, ended);
    return ended.error();
  }
  if (write) {
    auto cls = static_cast<size_t>(admission->request.Service);
    ServiceClassMetrics& cm = classes_[cls].metrics;
    if (metrics_.WriterQueueDepth >= protectedCapacity(admission->request.Service) ||
        static_cast<int64_t>(writers_[cls].size()) >= kClassCapacity[cls]) {
      ++metrics_.WriterOverloaded;
      ++cm.Overloaded;
      return ErrOverloaded;
    }
    const std::string& key = admission->request.Key;
    if (!key.empty()) {
      if (keys_.contains(key)) {
        ++metrics_.WriterDuplicateInFlight;
        ++cm.DuplicateInFlight;
        return ErrDuplicateInFlight;
      }
      keys_.insert(key);
    }
    ++metrics_.WriterAdmitted;
    ++cm.Admitted;
  } else if (metrics_.ReadQueueDepth >= kReadQueueCapacity) {
    ++metrics_.ReadOverloaded;
    return ErrOverloaded;
  }
  if (active_ == nullptr) {
    start(admission);
    return true;
  }
  if (write) {
    auto cls = static_cast<size_t>(admission->request.Service);
    ServiceClassMetrics& cm = classes_[cls].metrics;
    writers_[cls].push_back(admission);
    ++metrics_.WriterQueueDepth;
    if (metrics_.WriterQueueDepth > metrics_.WriterQueueHighWatermark) {
      metrics_.WriterQueueHighWatermark = metrics_.WriterQueueDepth;
    }
    ++cm.QueueDepth;
    if (cm.QueueDepth > cm.QueueHighWatermark) cm.QueueHighWatermark = cm.QueueDepth;
  } else {
    readers_.push_back(admission);
    ++metrics_.ReadQueueDepth;
    if (metrics_.ReadQueueDepth > metrics_.ReadQueueHighWatermark) {
      metrics_.ReadQueueHighWatermark = metrics_.ReadQueueDepth;
    }
  }
  return false;
}

base::Status Executor::wait(const base::Context& ctx, transactionAdmission* admission) {
  std::unique_lock<std::mutex> lock(mu_);
  base::Status waited =
      base::WaitUntil(ctx, lock, admission->done_cv, [admission] { return admission->done; });
  // The context ended first: only an admission still queued and unfailed is taken out here;
  // one that was started meanwhile is finished below.
  if (!waited.ok() && !admission->selected && !admission->err) {
    remove(admission);
    admission->err = waited.error();
    cancellation(admission, waited);
    if (admission->write && !admission->request.Key.empty()) {
      keys_.erase(admission->request.Key);
    }
    admission->done = true;
  }
  if (admission->err) return *admission->err;
  // The admission runs now; nobody else touches it, so the context is read unlocked (see
  // `admit`).
  lock.unlock();
  if (base::Status ended = ctx.Err(); !ended.ok()) {
    // Started just as the context ended: it counts as started and failed.
    lock.lock();
    finishLocked(admission, ended);
    return ended;
  }
  return base::Status();
}

void Executor::finish(transactionAdmission* admission, const base::Status& err) {
  std::lock_guard<std::mutex> lock(mu_);
  finishLocked(admission, err);
}

void Executor::finishLocked(transactionAdmission* admission, const base::Status& err) {
  base::TimePoint now = Now();
  auto execution = now - admission->started;
  auto waited = admission->started - admission->queued;
  if (admission->write) {
    classCounters& cc = classes_[static_cast<size_t>(admission->request.Service)];
    metrics_.WriterActive = 0;
    write_wait_.Record(waited);
    cc.wait.Record(waited);
    write_execution_.Record(execution);
    cc.execution.Record(execution);
    if (!err.ok()) {
      ++metrics_.WriterFailed;
      ++cc.metrics.Failed;
    } else {
      ++metrics_.WriterCompleted;
      ++cc.metrics.Completed;
    }
    if (!admission->request.Key.empty()) keys_.erase(admission->request.Key);
  } else {
    metrics_.ReadActive = 0;
    if (!err.ok()) {
      ++metrics_.ReadFailed;
    } else {
      read_wait_.Record(waited);
      read_execution_.Record(execution);
      ++metrics_.ReadCompleted;
    }
  }
  if (active_ == admission) active_ = nullptr;
  next();
}

void Executor::close() {
  std::lock_guard<std::mutex> lock(mu_);
  if (state_ == State::kClosed) return;
  state_ = State::kDraining;
  const base::Status cancelled(base::ErrCanceled);
  auto drop = [&](std::deque<transactionAdmission*>& queue) {
    while (!queue.empty()) {
      transactionAdmission* a = queue.front();
      remove(a);
      a->err = base::Error(ErrClosed);
      if (a->write && !a->request.Key.empty()) keys_.erase(a->request.Key);
      cancellation(a, cancelled);
      a->done = true;
      a->done_cv.notify_all();
    }
  };
  drop(readers_);
  for (auto& queue : writers_) drop(queue);
}

void Executor::closed() {
  std::lock_guard<std::mutex> lock(mu_);
  state_ = State::kClosed;
}

int64_t Executor::protectedCapacity(ServiceClass incoming) const {
  auto reserve = [&](ServiceClass c) {
    int64_t queued = static_cast<int64_t>(writers_[static_cast<size_t>(c)].size());
    int64_t r = kProtectedReserve - queued;
    return r < 0 ? 0 : r;
  };
  switch (incoming) {
    case ServiceClass::kInteractiveAdmission:
      return kWriterQueueCapacity - reserve(ServiceClass::kTerminalCommit);
    case ServiceClass::kTerminalCommit:
      return kWriterQueueCapacity - reserve(ServiceClass::kInteractiveAdmission);
    default:
      return kWriterQueueCapacity - reserve(ServiceClass::kTerminalCommit) -
             reserve(ServiceClass::kInteractiveAdmission);
  }
}

void Executor::remove(transactionAdmission* admission) {
  std::deque<transactionAdmission*>& queue =
      admission->write ? writers_[static_cast<size_t>(admission->request.Service)] : readers_;
  for (auto it = queue.begin(); it != queue.end(); ++it) {
    if (*it != admission) continue;
    queue.erase(it);
    if (admission->write) {
      --metrics_.WriterQueueDepth;
      --classes_[static_cast<size_t>(admission->request.Service)].metrics.QueueDepth;
    } else {
      --metrics_.ReadQueueDepth;
    }
    return;
  }
}

void Executor::start(transactionAdmission* admission) {
  admission->selected = true;
  admission->started = Now();
  active_ = admission;
  if (admission->write) {
    ++metrics_.WriterStarted;
    ++classes_[static_cast<size_t>(admission->request.Service)].metrics.Started;
    metrics_.WriterActive = 1;
  } else {
    ++metrics_.ReadStarted;
    metrics_.ReadActive = 1;
  }
  admission->done = true;
  admission->done_cv.notify_all();
}

void Executor::next() {
  if (state_ != State::kRunning) return;
  if (!readers_.empty() && (read_turn_ || metrics_.WriterQueueDepth == 0)) {
    transactionAdmission* a = readers_.front();
    remove(a);
    read_turn_ = false;
    start(a);
    return;
  }
  for (size_t probe = 0; probe < kWriterSchedule.size(); ++probe) {
    size_t cls = kWriterSchedule[static_cast<size_t>(cursor_)];
    cursor_ = (cursor_ + 1) % static_cast<int>(kWriterSchedule.size());
    if (writers_[cls].empty()) continue;
    transactionAdmission* a = writers_[cls].front();
    remove(a);
    read_turn_ = true;
    start(a);
    return;
  }
}

void Executor::cancellation(const transactionAdmission* admission, const base::Status& err) {
  bool deadline = err.Is(base::ErrDeadlineExceeded);
  if (admission->write) {
    ServiceClassMetrics& cm = classes_[static_cast<size_t>(admission->request.Service)].metrics;
    if (deadline) {
      ++metrics_.WriterDeadlineExpired;
      ++cm.DeadlineExpired;
    } else {
      ++metrics_.WriterCancelled;
      ++cm.Cancelled;
    }
  } else if (deadline) {
    ++metrics_.ReadDeadlineExpired;
  } else {
    ++metrics_.ReadCancelled;
  }
}

ExecutorMetrics Executor::Metrics() const {
  std::lock_guard<std::mutex> lock(mu_);
  ExecutorMetrics m = metrics_;
  m.State = state_ == State::kRunning    ? "running"
            : state_ == State::kDraining ? "draining"
                                         : "closed";
  m.WriterQueueWait = write_wait_.snapshot();
  m.WriterExecution = write_execution_.snapshot();
  m.ReadQueueWait = read_wait_.snapshot();
  m.ReadExecution = read_execution_.snapshot();
  m.WriterQueueWaitMicros = m.WriterQueueWait.TotalMicros;
  m.WriterExecutionMicros = m.WriterExecution.TotalMicros;
  m.ReadQueueWaitMicros = m.ReadQueueWait.TotalMicros;
  m.ReadExecutionMicros = m.ReadExecution.TotalMicros;
  m.WriterClasses.clear();
  for (const classCounters& cc : classes_) {
    ServiceClassMetrics c = cc.metrics;
    c.QueueWait = cc.wait.snapshot();
    c.Execution = cc.execution.snapshot();
    m.WriterClasses.push_back(std::move(c));
  }
  m.ActiveWrite.reset();
  if (active_ != nullptr && active_->write) {
    auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(Now() - active_->started);
    m.ActiveWrite = ActiveWrite{active_->request.Class, ServiceClassName(active_->request.Service),
                                elapsed.count() > 0 ? static_cast<uint64_t>(elapsed.count()) : 0};
  }
  return m;
}

}  // namespace internal
}  // namespace quorvel::sqlcipher
