#include "control/configuration/gate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "control/configuration/errors.h"

namespace quorvel::configuration {
namespace {

std::unique_ptr<Runtime> NewRuntime() {
  return *Runtime::New(*Running::New(R"({"a":1})", 1));
}

TEST(AdmissionGate, AdmitHandsOutCopiesAndRefusesDuringRecovery) {
  auto runtime = NewRuntime();
  auto gate = *AdmissionGate::New(runtime.get(), std::chrono::seconds(30));
  auto ctx = base::Context::Background();
  std::string seen;
  ASSERT_TRUE(gate->Admit(ctx, [&](const base::Context&, const Running& r) {
                    seen = r.JSON();
                    return base::Status();
                  }).ok());
  EXPECT_EQ(seen, R"({"a":1})");
  EXPECT_TRUE(gate->Admit(ctx, nullptr).Is(ErrPreparedConfiguration));
  ASSERT_TRUE(runtime->RequireRecovery("test").ok());
  bool called = false;
  EXPECT_TRUE(gate->Admit(ctx, [&](const base::Context&, const Running&) {
                    called = true;
                    return base::Status();
                  }).Is(ErrRecoveryRequired));
  EXPECT_FALSE(called);
  // Changes still run during recovery, with the current snapshot.
  ASSERT_TRUE(gate->Change(ctx, [&](const base::Context&, const std::optional<Running>& r) {
                    called = r.has_value();
                    return base::Status();
                  }).ok());
  EXPECT_TRUE(called);
  EXPECT_TRUE(AdmissionGate::New(nullptr, std::chrono::seconds(1)).Is(ErrPreparedConfiguration));
}

TEST(AdmissionGate, AdmissionsRunOneAtATime) {
  auto runtime = NewRuntime();
  auto gate = *AdmissionGate::New(runtime.get(), std::chrono::seconds(30));
  std::atomic<int> inside{0};
  std::atomic<int> most{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      ASSERT_TRUE(gate->Admit(base::Context::Background(), [&](const base::Context&,
                                                               const Running&) {
                        int now = ++inside;
                        most = std::max(most.load(), now);
                        std::this_thread::sleep_for(std::chrono::milliseconds(2));
                        --inside;
                        return base::Status();
                      }).ok());
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(most.load(), 1);
}

TEST(AdmissionGate, CancelledAdmitDoesNotWaitForAChange) {
  auto runtime = NewRuntime();
  auto gate = *AdmissionGate::New(runtime.get(), std::chrono::seconds(30));
  std::atomic<bool> entered{false};
  std::atomic<bool> leave{false};
  std::thread change([&] {
    ASSERT_TRUE(gate->Change(base::Context::Background(),
                             [&](const base::Context&, const std::optional<Running>&) {
                               entered = true;
                               while (!leave) std::this_thread::yield();
                               return base::Status();
                             })
                    .ok());
  });
  while (!entered) std::this_thread::yield();
  base::CancelScope scope = base::WithCancel(base::Context::Background());
  std::thread canceller([&] { scope.Cancel(); });
  bool called = false;
  base::Status s = gate->Admit(scope, [&](const base::Context&, const Running&) {
    called = true;
    return base::Status();
  });
  canceller.join();
  EXPECT_TRUE(s.Is(base::ErrCanceled));
  EXPECT_FALSE(called);
  leave = true;
  change.join();
}

TEST(AdmissionGate, ChangeOutlivingItsDeadlineRequiresRecovery) {
  base::FakeClock clock;
  auto runtime = NewRuntime();
  auto gate = *AdmissionGate::New(runtime.get(), std::chrono::seconds(30));
  base::CancelScope caller = base::WithCancel(base::Context::Background(clock));
  bool live_after_cancel = false;
  base::Status s = gate->Change(caller, [&](const base::Context& c, const std::optional<Running>&) {
    caller.Cancel();
    live_after_cancel = c.Err().ok();
    clock.Advance(std::chrono::seconds(31));
    return base::Status();
  });
  EXPECT_TRUE(live_after_cancel);
  EXPECT_TRUE(s.Is(base::ErrDeadlineExceeded));
  EXPECT_TRUE(s.Is(ErrRecoveryRequired));
  EXPECT_EQ(*runtime->Snapshot()->RecoveryError(), "configuration application deadline reached");
  EXPECT_TRUE(gate->Admit(base::Context::Background(clock),
                          [](const base::Context&, const Running&) { return base::Status(); })
                  .Is(ErrRecoveryRequired));
}

TEST(AdmissionGate, ThrowingChangeRequiresRecoveryAndReturnsTheToken) {
  auto runtime = NewRuntime();
  auto gate = *AdmissionGate::New(runtime.get(), std::chrono::seconds(30));
  auto ctx = base::Context::Background();
  EXPECT_THROW(gate->Change(ctx,
                            [](const base::Context&, const std::optional<Running>&) -> base::Status {
                              throw std::runtime_error("boom");
                            })
                   .IgnoreError(),
               std::runtime_error);
  EXPECT_EQ(*runtime->Snapshot()->RecoveryError(), "configuration application threw an exception");
  EXPECT_TRUE(gate->Admit(ctx, [](const base::Context&, const Running&) { return base::Status(); })
                  .Is(ErrRecoveryRequired));
  base::CancelScope bounded = base::WithTimeout(ctx, std::chrono::seconds(10));
  EXPECT_TRUE(gate->Change(bounded, [](const base::Context&, const std::optional<Running>&) {
                    return base::Status();
                  }).ok());
}

}  // namespace
}  // namespace quorvel::configuration
