// The class-scheduled executor: request rules, queue capacities and reserves, keys, the
// 21-slot schedule, the alternation of reads and writes, cancellation and close.
#include "storage/sqlcipher/internal/executor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <latch>
#include <thread>

#include "storage/sqlcipher/db.h"
#include "storage/sqlcipher/testdata/test_util.h"
#include "testing/temp_dir.h"

namespace quorvel::sqlcipher {
namespace {

using internal::Executor;
using internal::transactionAdmission;
using testutil::Bg;

constexpr ServiceClass kInteractive = ServiceClass::kInteractiveAdmission;
constexpr ServiceClass kTerminal = ServiceClass::kTerminalCommit;
constexpr ServiceClass kDelivery = ServiceClass::kDelivery;
constexpr ServiceClass kMaintenance = ServiceClass::kMaintenance;

// Admissions made without a waiting thread: the first one runs, the others queue.
class Admissions {
 public:
  base::Result<bool> Write(ServiceClass service, std::string key = "") {
    return ex.admit(WithExecutorRequest(Bg(), {"test.write", service, std::move(key)}), true,
                    &records_.emplace_back());
  }
  base::Result<bool> Read(std::string key = "") {
    return ex.admit(WithExecutorRequest(Bg(), {"test.read", kInteractive, std::move(key)}), false,
                    &records_.emplace_back());
  }
  void Fill(ServiceClass service, int n) {
    for (int i = 0; i < n; ++i) ASSERT_TRUE(Write(service).ok()) << i;
  }
  transactionAdmission& Last() { return records_.back(); }

  Executor ex;

 private:
  std::deque<transactionAdmission> records_;
};

TEST(ExecutorRequest, InvalidRequestsAreRefusedUncounted) {
  const struct {
    const char* name;
    ExecutorRequest request;
    bool valid;
  } kCases[] = {
      {"upper-case label", {"Core.write", kInteractive, ""}, false},
      {"label of 129", {std::string(129, 'a'), kInteractive, ""}, false},
      {"label of 128", {std::string(128, 'a'), kInteractive, ""}, true},
      {"empty label", {"", kInteractive, ""}, false},
      {"non-ASCII label", {"jobs.t\xc3\xa9rminal", kInteractive, ""}, false},
      {"key of 513", {"core.write", kInteractive, std::string(513, 'k')}, false},
      {"key of 512", {"core.write", kInteractive, std::string(512, 'k')}, true},
      {"key with a leading space", {"core.write", kInteractive, " k"}, false},
      {"key with a trailing no-break space", {"core.write", kInteractive, "k\u00a0"}, false},
      {"service 4", {"core.write", static_cast<ServiceClass>(4), ""}, false},
      {"inner space in key", {"delivery.write", kDelivery, "a b"}, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(internal::validRequest(c.request), c.valid);
    Executor ex;
    transactionAdmission a;
    base::Result<bool> got = ex.admit(WithExecutorRequest(Bg(), c.request), true, &a);
    if (c.valid) {
      EXPECT_TRUE(got.ok());
      ex.finish(&a, base::Status());
    } else {
      EXPECT_TRUE(got.Is(ErrInput));
      ExecutorMetrics m = ex.Metrics();
      EXPECT_EQ(m.WriterAdmitted + m.WriterOverloaded + m.WriterCancelled, 0u);
    }
  }
}

TEST(ExecutorRequest, WithExecutorClassKeepsTheKey) {
  base::Context keyed = WithExecutorRequest(Bg(), {"core.write", kInteractive, "op-1"});
  base::Context ctx = WithExecutorClass(keyed, kTerminal, "jobs.terminal");
  const ExecutorRequest* r = ExecutorRequestOf(ctx);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->Class, "jobs.terminal");
  EXPECT_EQ(r->Service, kTerminal);
  EXPECT_EQ(r->Key, "op-1");
  EXPECT_EQ(ExecutorRequestOf(WithExecutorClass(Bg(), kDelivery, "delivery.write"))->Key, "");
}

TEST(Executor, WriterQueueCapacitiesAndReserves) {
  struct Fill {
    ServiceClass service;
    int n;
  };
  const struct {
    const char* name;
    std::vector<Fill> queued;
    std::vector<std::pair<ServiceClass, bool>> then;  // class, admitted
  } kCases[] = {
      {"interactive alone stops at its class capacity",
       {{kInteractive, 768}},
       {{kInteractive, false}, {kTerminal, true}}},
      {"delivery stops at 256", {{kDelivery, 256}}, {{kDelivery, false}, {kMaintenance, true}}},
      {"maintenance stops at 128", {{kMaintenance, 128}}, {{kMaintenance, false}}},
      {"the untouched terminal reserve is kept from every other class",
       {{kInteractive, 700}, {kDelivery, 196}},
       {{kInteractive, false}, {kDelivery, false}, {kMaintenance, false}, {kTerminal, true}}},
      {"both reserves are kept from delivery and maintenance",
       {{kInteractive, 100}, {kTerminal, 100}, {kDelivery, 256}, {kMaintenance, 128}},
       {{kInteractive, true}, {kTerminal, true}}},
      {"1024 queued writes refuse everything",
       {{kInteractive, 512}, {kTerminal, 512}},
       {{kInteractive, false}, {kTerminal, false}, {kDelivery, false}, {kMaintenance, false}}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Admissions a;
    ASSERT_TRUE(*a.Write(kInteractive));  // runs; everything after it queues
    for (const Fill& f : c.queued) a.Fill(f.service, f.n);
    for (const auto& [service, admitted] : c.then) {
      base::Result<bool> got = a.Write(service);
      if (admitted) {
        EXPECT_TRUE(got.ok()) << ServiceClassName(service);
      } else {
        EXPECT_TRUE(got.Is(ErrOverloaded)) << ServiceClassName(service);
      }
    }
    ExecutorMetrics m = a.ex.Metrics();
    EXPECT_LE(m.WriterQueueDepth, 1024);
    uint64_t refused = 0;
    for (const auto& [service, admitted] : c.then) refused += admitted ? 0 : 1;
    EXPECT_EQ(m.WriterOverloaded, refused);
    // Close fails every queued write and counts it as cancelled.
    a.ex.close();
    m = a.ex.Metrics();
    EXPECT_EQ(m.State, "draining");
    EXPECT_EQ(m.WriterQueueDepth, 0);
    EXPECT_EQ(m.WriterCancelled, m.WriterAdmitted - 1);
  }
}

TEST(Executor, ReadQueueCapacity) {
  Admissions a;
  ASSERT_TRUE(*a.Read());
  for (int i = 0; i < 32; ++i) ASSERT_FALSE(*a.Read());
  EXPECT_TRUE(a.Read().Is(ErrOverloaded));
  EXPECT_TRUE(a.Write(kInteractive).ok());
  ExecutorMetrics m = a.ex.Metrics();
  EXPECT_EQ(m.ReadOverloaded, 1u);
  EXPECT_EQ(m.ReadQueueDepth, 32);
  EXPECT_EQ(m.ReadQueueHighWatermark, 32);
  a.ex.close();
}

TEST(Executor, DuplicateKeys) {
  Admissions a;
  ASSERT_TRUE(*a.Write(kInteractive, "op-1"));
  transactionAdmission& running = a.Last();
  EXPECT_TRUE(a.Write(kTerminal, "op-1").Is(ErrDuplicateInFlight));
  EXPECT_TRUE(a.Read("op-1").ok());  // reads never conflict on keys
  ASSERT_FALSE(*a.Write(kDelivery, "op-2"));
  transactionAdmission& queued = a.Last();
  EXPECT_TRUE(a.Write(kDelivery, "op-2").Is(ErrDuplicateInFlight));
  EXPECT_EQ(a.ex.Metrics().WriterDuplicateInFlight, 2u);
  EXPECT_EQ(a.ex.Metrics().WriterClasses[2].DuplicateInFlight, 1u);
  // The running write finishes and the queued one starts: the first key is free again, the
  // second is held while its write runs.
  a.ex.finish(&running, base::Status());
  EXPECT_TRUE(queued.selected);
  EXPECT_FALSE(*a.Write(kInteractive, "op-1"));
  transactionAdmission& again = a.Last();
  EXPECT_TRUE(a.Write(kDelivery, "op-2").Is(ErrDuplicateInFlight));
  // A queued write whose context ends leaves the queue and frees its key.
  base::CancelScope scope = base::WithCancel(Bg());
  base::Context keyed = WithExecutorRequest(scope, {"test.write", kTerminal, "op-3"});
  transactionAdmission cancelled;
  ASSERT_FALSE(*a.ex.admit(keyed, true, &cancelled));
  scope.Cancel();
  EXPECT_TRUE(a.ex.wait(keyed, &cancelled).Is(base::ErrCanceled));
  EXPECT_FALSE(*a.Write(kTerminal, "op-3"));
  a.ex.close();
  EXPECT_TRUE(again.err && again.err->Is(ErrClosed));
  a.ex.finish(&queued, base::Status());
  EXPECT_EQ(a.ex.Metrics().WriterDuplicateInFlight, 3u);
}

// A database whose single connection a test can hold while it queues work.
class ScheduleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = testutil::MustCreate(dir_.Join("core.db"));
    ASSERT_NE(db_, nullptr);
  }
  void TearDown() override {
    for (std::thread& t : threads_) {
      if (t.joinable()) t.join();
    }
  }

  // Starts a write that holds the connection until `Release`.
  void Hold() {
    threads_.emplace_back([this] {
      EXPECT_TRUE(db_->Update(Bg(),
                              [this](Session&) {
                                held_.count_down();
                                release_.wait();
                                return base::Status();
                              })
                      .ok());
    });
    held_.wait();
  }
  void Release() { release_.count_down(); }

  // Queues one transaction that records `tag` when it runs.
  void Queue(bool write, ServiceClass service, int tag, base::Status* out = nullptr,
             const base::Context& ctx = Bg()) {
    threads_.emplace_back([this, write, service, tag, out, ctx] {
      base::Context c = WithExecutorClass(ctx, service, write ? "test.write" : "test.read");
      auto fn = [this, tag](Session&) {
        std::lock_guard<std::mutex> lock(mu_);
        order_.push_back(tag);
        return base::Status();
      };
      base::Status s = write ? db_->Update(c, fn) : db_->View(c, fn);
      if (out != nullptr) *out = s;
    });
  }
  // Waits until `writes` writes and `reads` reads are queued.
  void AwaitQueued(int64_t writes, int64_t reads) {
    for (int i = 0; i < 5000; ++i) {
      ExecutorMetrics m = db_->ExecutorMetrics();
      if (m.WriterQueueDepth == writes && m.ReadQueueDepth == reads) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    FAIL() << "the queues never reached " << writes << " writes and " << reads << " reads";
  }
  void JoinAll() {
    for (std::thread& t : threads_) {
      if (t.joinable()) t.join();
    }
    threads_.clear();
  }

  testing::TempDir dir_;
  std::unique_ptr<DB> db_;
  std::latch held_{1};
  std::latch release_{1};
  std::mutex mu_;
  std::vector<int> order_;
  std::vector<std::thread> threads_;
};

TEST_F(ScheduleTest, WritesFollowTheScheduleSlotBySlot) {
  Hold();
  // Twice the work of one round for every class: the queues never run dry, so 42 starts
  // follow the schedule twice. The held write started on an idle executor and moved no slot.
  const int kPerClass[kServiceClasses] = {16, 16, 8, 2};
  int queued = 0;
  for (int cls = 0; cls < kServiceClasses; ++cls) {
    for (int i = 0; i < kPerClass[cls]; ++i) {
      Queue(true, static_cast<ServiceClass>(cls), cls);
      AwaitQueued(++queued, 0);
    }
  }
  Release();
  JoinAll();
  std::vector<int> want;
  for (int round = 0; round < 2; ++round) {
    for (uint8_t cls : internal::kWriterSchedule) want.push_back(cls);
  }
  EXPECT_EQ(order_, want);
  ExecutorMetrics m = db_->ExecutorMetrics();
  EXPECT_EQ(m.WriterCompleted, 43u);
  EXPECT_EQ(m.WriterQueueHighWatermark, 42);
  EXPECT_EQ(m.WriterClasses[3].Completed, 2u);
  EXPECT_EQ(m.WriterClasses[3].QueueWait.Count, 2u);
}

TEST_F(ScheduleTest, ReadsAndWritesAlternate) {
  Hold();
  for (int i = 0; i < 3; ++i) {
    Queue(true, kInteractive, 100 + i);
    AwaitQueued(i + 1, 0);
  }
  for (int i = 0; i < 5; ++i) {
    Queue(false, kInteractive, 200 + i);
    AwaitQueued(3, i + 1);
  }
  Release();
  JoinAll();
  // Write, read, write, read, write, read; with no write left the reads run back to back.
  EXPECT_EQ(order_, (std::vector<int>{100, 200, 101, 201, 102, 202, 203, 204}));
  ExecutorMetrics m = db_->ExecutorMetrics();
  EXPECT_EQ(m.ReadCompleted, 5u);
  EXPECT_EQ(m.ReadQueueWait.Count, 5u);
}

// A write whose context ends while it is queued returns the context's error and leaves the
// queue; the matching counters rise.
class QueuedEndTest : public ScheduleTest, public ::testing::WithParamInterface<bool> {};

TEST_P(QueuedEndTest, ContextEndingWhileQueued) {
  const bool deadline = GetParam();
  Hold();
  base::CancelScope scope =
      deadline ? base::WithTimeout(Bg(), std::chrono::milliseconds(50)) : base::WithCancel(Bg());
  base::Status result;
  Queue(true, kDelivery, 1, &result, scope);
  if (!deadline) {
    AwaitQueued(1, 0);
    scope.Cancel();
  }
  threads_.back().join();
  EXPECT_TRUE(result.Is(deadline ? base::ErrDeadlineExceeded : base::ErrCanceled));
  ExecutorMetrics m = db_->ExecutorMetrics();
  EXPECT_EQ(m.WriterQueueDepth, 0);
  EXPECT_EQ(m.WriterClasses[2].QueueDepth, 0);
  EXPECT_EQ(m.WriterCancelled, deadline ? 0u : 1u);
  EXPECT_EQ(m.WriterClasses[2].Cancelled, deadline ? 0u : 1u);
  EXPECT_EQ(m.WriterDeadlineExpired, deadline ? 1u : 0u);
  EXPECT_EQ(m.WriterClasses[2].DeadlineExpired, deadline ? 1u : 0u);
  Release();
}

INSTANTIATE_TEST_SUITE_P(CancelOrDeadline, QueuedEndTest, ::testing::Bool());

// A clock whose time is set by the test and whose timers never run: a deadline that has
// passed is seen only by whoever reads the context.
class LateClock final : public base::Clock {
 public:
  base::TimePoint Now() const override {
    return base::TimePoint() + std::chrono::seconds(now_.load());
  }
  base::WallTime WallNow() const override { return base::WallTime(); }
  uint64_t Schedule(base::TimePoint, std::function<void()>) override { return ++ids_; }
  bool Unschedule(uint64_t) override { return true; }
  void Set(int64_t seconds) { now_.store(seconds); }

 private:
  std::atomic<int64_t> now_{100};
  std::atomic<uint64_t> ids_{0};
};

// Several transactions share one context whose deadline passes while one of them is queued;
// the next one to arrive reads the context, which ends it and wakes the queued one. Nobody
// may hold the executor's mutex while that happens.
TEST_F(ScheduleTest, SharedContextWhoseDeadlinePasses) {
  LateClock clock;
  base::CancelScope shared = base::WithDeadline(base::Context::Background(clock),
                                                base::TimePoint() + std::chrono::seconds(200));
  Hold();
  base::Status queued;
  base::Status late;
  Queue(true, kDelivery, 1, &queued, shared);
  AwaitQueued(1, 0);
  clock.Set(300);
  Queue(true, kTerminal, 2, &late, shared);
  threads_[1].join();
  threads_[2].join();
  EXPECT_TRUE(queued.Is(base::ErrDeadlineExceeded)) << queued.message();
  EXPECT_TRUE(late.Is(base::ErrDeadlineExceeded)) << late.message();
  Release();
  JoinAll();
  EXPECT_TRUE(order_.empty());
}

TEST_F(ScheduleTest, CloseFailsQueuedWorkAndLetsTheRunningOneFinish) {
  Hold();
  base::Status write_result;
  base::Status read_result;
  Queue(true, kTerminal, 1, &write_result);
  AwaitQueued(1, 0);
  Queue(false, kInteractive, 2, &read_result);
  AwaitQueued(1, 1);
  std::thread closer([this] { EXPECT_TRUE(db_->Close().ok()); });
  // Both queued transactions are failed at once, before the running one ends.
  for (int i = 0; i < 5000 && db_->ExecutorMetrics().WriterCancelled == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  Release();
  closer.join();
  JoinAll();
  EXPECT_TRUE(write_result.Is(ErrClosed));
  EXPECT_TRUE(read_result.Is(ErrClosed));
  EXPECT_TRUE(order_.empty());
  ExecutorMetrics m = db_->ExecutorMetrics();
  EXPECT_EQ(m.State, "closed");
  EXPECT_EQ(m.WriterCompleted, 1u);  // the held one
  EXPECT_EQ(m.WriterCancelled, 1u);
  EXPECT_EQ(m.ReadCancelled, 1u);
  EXPECT_TRUE(db_->Update(Bg(), [](Session&) { return base::Status(); }).Is(ErrClosed));
}

TEST_F(ScheduleTest, FailedTransactionsAndMetrics) {
  const base::Sentinel kFail("fail");
  EXPECT_TRUE(db_->View(Bg(), [&](Session&) { return base::Status(kFail); }).Is(kFail));
  EXPECT_TRUE(db_->Update(Bg(), [&](Session&) { return base::Status(kFail); }).Is(kFail));
  ExecutorMetrics m = db_->ExecutorMetrics();
  EXPECT_EQ(m.ReadFailed, 1u);
  EXPECT_EQ(m.ReadQueueWait.Count, 0u);  // a failed read records no latency
  EXPECT_EQ(m.ReadExecution.Count, 0u);
  EXPECT_EQ(m.WriterFailed, 1u);
  EXPECT_EQ(m.WriterQueueWait.Count, 1u);  // a failed write still does
  EXPECT_EQ(m.WriterExecution.Count, 1u);
  EXPECT_EQ(m.WriterClasses.size(), 4u);
  EXPECT_EQ(m.WriterClasses[0].ServiceClass, "interactive_admission");
  EXPECT_EQ(m.WriterClasses[0].QueueCapacity, 768);
  EXPECT_EQ(m.WriterClasses[3].ServiceClass, "maintenance");
  std::string json = m.JSON();
  for (const char* key :
       {"\"state\":\"running\"", "\"writer_queue_capacity\":1024", "\"read_admission_capacity\":1",
        "\"read_queue_capacity\":32", "\"active_write\":null", "\"writer_failed\":1",
        "\"service_class\":\"terminal_commit\"", "\"p99_micros\":"}) {
    EXPECT_NE(json.find(key), std::string::npos) << key;
  }
  // While a write runs, the snapshot names it.
  Hold();
  m = db_->ExecutorMetrics();
  ASSERT_TRUE(m.ActiveWrite.has_value());
  EXPECT_EQ(m.ActiveWrite->RequestClass, "core.write");
  EXPECT_EQ(m.ActiveWrite->ServiceClass, "interactive_admission");
  Release();
}

}  // namespace
}  // namespace quorvel::sqlcipher
