// The class-scheduled executor of one database: it only admits; the admitted transaction
// then takes the connection gate and runs. Thread-safe; all state sits under `mu_`, which is
// never held while a transaction runs or waits for the gate.
#pragma once

#include <array>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "latencymetrics/histogram.h"
#include "storage/sqlcipher/executor.h"

namespace quorvel::sqlcipher::internal {

inline constexpr int64_t kWriterQueueCapacity = 1024;
inline constexpr int64_t kReadQueueCapacity = 32;
inline constexpr int64_t kReadAdmissionCapacity = 1;
inline constexpr int64_t kProtectedReserve = 128;
inline constexpr std::array<int64_t, kServiceClasses> kClassCapacity = {768, 768, 256, 128};
inline constexpr std::array<uint8_t, 21> kWriterSchedule = {1, 0, 1, 0, 2, 1, 0, 1, 0, 2, 1,
                                                            0, 3, 1, 0, 2, 1, 0, 1, 0, 2};

// True when `request` may be admitted: service at most 3, a label of 1 to 128 characters of
// a-z 0-9 . _ -, a key of at most 512 bytes without surrounding white space.
bool validRequest(const ExecutorRequest& request);

// One waiting or running transaction. Owned by the caller of `enter`, which outlives its
// stay in a queue. Fields other than the request are guarded by the executor's mutex.
struct transactionAdmission {
  ExecutorRequest request;
  bool write = false;
  base::TimePoint queued;
  base::TimePoint started;
  std::condition_variable done_cv;
  bool done = false;  // the one-shot signal: started, or taken out of its queue
  bool selected = false;
  std::optional<base::Error> err;
};

class Executor {
 public:
  Executor();
  Executor(const Executor&) = delete;
  Executor& operator=(const Executor&) = delete;

  // Asks for admission of `admission` (a fresh record) and waits until it is started or
  // `ctx` ends. Ok: the transaction runs now and must be finished exactly once. Otherwise
  // `ErrInput`, `ErrClosed`, `ErrOverloaded`, `ErrDuplicateInFlight` or the context's error.
  base::Status enter(const base::Context& ctx, bool write, transactionAdmission* admission);

  // The first half of `enter`: validation, capacity and key checks, then the admission is
  // started at once or queued. Returns its error, or whether it was started. Exposed so that
  // tests can fill the queues without a thread per waiter; `wait` is the second half.
  base::Result<bool> admit(const base::Context& ctx, bool write, transactionAdmission* admission);
  base::Status wait(const base::Context& ctx, transactionAdmission* admission);

  // Reports that a started admission is done with `err` (ok on success), and starts the
  // next one.
  void finish(transactionAdmission* admission, const base::Status& err);
  // Stops admitting and fails everything queued with `ErrClosed`; the running admission
  // finishes normally.
  void close();
  // Marks the executor closed once the connection is closed.
  void closed();

  ExecutorMetrics Metrics() const;

 private:
  enum class State { kRunning, kDraining, kClosed };

  struct classCounters {
    ServiceClassMetrics metrics;
    latencymetrics::Histogram wait;
    latencymetrics::Histogram execution;
  };

  // REQUIRES: mu_ held.
  int64_t protectedCapacity(ServiceClass incoming) const;
  void remove(transactionAdmission* admission);
  void start(transactionAdmission* admission);
  void next();
  void cancellation(const transactionAdmission* admission, const base::Status& err);
  void finishLocked(transactionAdmission* admission, const base::Status& err);

  mutable std::mutex mu_;
  State state_ = State::kRunning;
  transactionAdmission* active_ = nullptr;
  std::array<std::deque<transactionAdmission*>, kServiceClasses> writers_;
  std::deque<transactionAdmission*> readers_;
  int cursor_ = 0;
  bool read_turn_ = false;
  std::set<std::string, std::less<>> keys_;
  ExecutorMetrics metrics_;
  std::array<classCounters, kServiceClasses> classes_;
  latencymetrics::Histogram write_wait_;
  latencymetrics::Histogram write_execution_;
  latencymetrics::Histogram read_wait_;
  latencymetrics::Histogram read_execution_;
};

}  // namespace quorvel::sqlcipher::internal
