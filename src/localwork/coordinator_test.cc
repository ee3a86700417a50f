#include "localwork/coordinator.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "base/fs.h"
#include "supervisorproto/frame.h"

namespace quorvel::localwork {
namespace {

// An observer whose answer the test sets.
struct Signals {
  std::mutex mu;
  Pressure next{false, true, "host current=1 limit=10 available=9 reserve=0"};
  int reads = 0;
  Coordinator::Observer observer() {
    return [this](uint64_t) {
      std::lock_guard<std::mutex> l(mu);
      ++reads;
      return next;
    };
  }
  void Set(Pressure p) {
    std::lock_guard<std::mutex> l(mu);
    next = std::move(p);
  }
};

std::string Member(const base::json::Value& v, const char* name) {
  return base::json::Encode(*v.Find(name));
}

TEST(Coordinator, PlacesAndForegroundDeferral) {
  Signals sig;
  base::FakeClock clock;
  Coordinator c(sig.observer(), clock);
  auto b1 = c.acquire("browser", 0);
  auto b2 = c.acquire("browser", 0);
  EXPECT_TRUE(b1.second.admitted);
  EXPECT_TRUE(b2.second.admitted);
  auto b3 = c.acquire("browser", 0);
  EXPECT_FALSE(b3.second.admitted);
  EXPECT_EQ(b3.second.reason, "optional local work is busy; work was not started");
  EXPECT_EQ(Member(c.Status(), "background_deferred_ms"), "0");  // browsers never defer

  auto resident = c.acquire("resident_embedding", 0);
  auto embedding = c.acquire("embedding", 10);
  EXPECT_TRUE(resident.second.admitted);
  EXPECT_TRUE(embedding.second.admitted);
  EXPECT_FALSE(c.acquire("resident_embedding", 0).second.admitted);

  auto bg_busy = c.acquire("background_embedding", 0);
  EXPECT_FALSE(bg_busy.second.admitted);
  EXPECT_EQ(Member(c.Status(), "background_deferred_ms"), "0");

  EXPECT_FALSE(c.acquire("segmentation", 0).second.admitted);  // sets the deferral
  clock.Advance(std::chrono::seconds(3));
  embedding.first->release();
  auto bg = c.acquire("background_embedding", 0);
  EXPECT_FALSE(bg.second.admitted);
  EXPECT_EQ(bg.second.reason,
            "background model work deferred for foreground demand; work was not started");
  EXPECT_EQ(bg.second.retry_after_ms, 7000u);
  EXPECT_EQ(Member(c.Status(), "background_deferred_ms"), "7000");
  clock.Advance(std::chrono::seconds(8));
  EXPECT_EQ(Member(c.Status(), "background_deferred_ms"), "0");
  EXPECT_TRUE(c.acquire("background_embedding", 0).second.admitted);
}

TEST(Coordinator, PressureSuppressesAndRecoveryEndsIt) {
  Signals sig;
  base::FakeClock clock;
  Coordinator c(sig.observer(), clock);
  sig.Set(Pressure{true, false, kSignalsIncomplete});
  auto first = c.acquire("embedding", 0);
  EXPECT_FALSE(first.second.admitted);
  EXPECT_EQ(first.second.reason,
            std::string("optional local work deferred: ") + kSignalsIncomplete);
  EXPECT_EQ(first.second.retry_after_ms, 30000u);
  int reads = sig.reads;
  clock.Advance(std::chrono::seconds(10));
  auto waiting = c.acquire("embedding", 0);
  EXPECT_EQ(
      waiting.second.reason,
      std::string("optional local work is waiting for memory recovery: ") + kSignalsIncomplete);
  EXPECT_EQ(waiting.second.retry_after_ms, 20000u);
  EXPECT_EQ(sig.reads, reads);  // the back-off reads no signal
  auto status = c.Status();
  EXPECT_EQ(Member(status, "pressure_suppressed"), "true");
  EXPECT_EQ(Member(status, "last_observation"), std::string("\"") + kSignalsIncomplete + "\"");

  clock.Advance(std::chrono::seconds(21));
  sig.Set(Pressure{false, false, "host not yet recovered"});
  EXPECT_FALSE(c.acquire("embedding", 0).second.admitted);  // not recovered: extended
  clock.Advance(std::chrono::seconds(31));
  sig.Set(Pressure{false, true, "host fine"});
  EXPECT_TRUE(c.acquire("embedding", 0).second.admitted);
}

TEST(Coordinator, RefusesUnknownKindsAndOverflow) {
  Signals sig;
  base::FakeClock clock;
  Coordinator c(sig.observer(), clock);
  EXPECT_EQ(c.acquire("gpu", 0).second.reason, "unknown optional local workload");
  auto a = c.acquire("browser", 18446744073172680703ull);
  EXPECT_TRUE(a.second.admitted);
  auto b = c.acquire("browser", 1);
  EXPECT_EQ(b.second.reason, "optional allocation headroom exceeds supported bounds");
  a.first.reset();  // released on destruction
  EXPECT_EQ(Member(c.Status(), "reserved_additional_memory_bytes"), "0");
}

TEST(Coordinator, AdmittedDecisionEchoesTheContract) {
  Signals sig;
  base::FakeClock clock;
  Coordinator c(sig.observer(), clock);
  auto got = c.acquire("transcription", 42);
  EXPECT_EQ(base::json::Encode(got.second.ToJSON()),
            R"({"kind":"transcription","additional_memory_bytes":42,"admitted":true,)"
            R"("reason":"optional workload admitted; resource peaks remain unqualified",)"
            R"("retry_after_ms":0,"enforcement":"best_effort","core_reserve_bytes":536870912})");
}

TEST(CoordinatorServe, LeaseIsSignalledWhenAnotherRequestStartsSuppression) {
  Signals sig;
  Coordinator c(sig.observer(), base::Clock::Real());
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  base::fs::Fd client(sv[1]);
  base::Status served;
  std::thread server([&] {
    served = c.Serve(base::Context::Background(), sv[0], "browser", 0);
    ::close(sv[0]);
  });
  auto reply = supervisorproto::ReadFrame(client.get());
  ASSERT_TRUE(reply.ok());
  EXPECT_NE(reply->find("\"admitted\":true"), std::string::npos);
  // Another admission meets pressure; the held lease's own checks read none.
  sig.Set(Pressure{true, false, "host tight"});
  EXPECT_FALSE(c.acquire("embedding", 0).second.admitted);
  sig.Set(Pressure{false, false, "host easing"});
  char byte = 0;
  ASSERT_EQ(::read(client.get(), &byte, 1), 1);
  EXPECT_EQ(byte, 0x01);
  client.Close().IgnoreError();
  server.join();
  EXPECT_TRUE(served.ok());
  EXPECT_EQ(Member(c.Status(), "resident_browsers"), "0");
}

TEST(CoordinatorServe, LifetimeEndReleasesTheLease) {
  Signals sig;
  Coordinator c(sig.observer(), base::Clock::Real());
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  base::fs::Fd client(sv[1]);
  base::CancelScope lifetime = base::WithCancel(base::Context::Background());
  base::Status served;
  std::thread server([&] { served = c.Serve(lifetime, sv[0], "embedding", 5); });
  ASSERT_TRUE(supervisorproto::ReadFrame(client.get()).ok());
  lifetime.Cancel();
  server.join();
  ::close(sv[0]);
  EXPECT_TRUE(served.Is(base::ErrCanceled));
  char byte;
  EXPECT_EQ(::read(client.get(), &byte, 1), 0);  // the client sees its lease end
  EXPECT_EQ(Member(c.Status(), "active"), "null");
}

TEST(CoordinatorServe, AnExpiredDeadlineEndsTheLeaseWithItsError) {
  Signals sig;
  base::FakeClock clock;
  Coordinator c(sig.observer(), clock);
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  base::fs::Fd client(sv[1]);
  base::CancelScope limit =
      base::WithTimeout(base::Context::Background(clock), std::chrono::seconds(30));
  base::Status served;
  std::thread server([&] { served = c.Serve(limit, sv[0], "embedding", 5); });
  ASSERT_TRUE(supervisorproto::ReadFrame(client.get()).ok());
  clock.Advance(std::chrono::seconds(30));
  server.join();
  ::close(sv[0]);
  EXPECT_TRUE(served.Is(base::ErrDeadlineExceeded));
  char byte;
  EXPECT_EQ(::read(client.get(), &byte, 1), 0);
  EXPECT_EQ(Member(c.Status(), "active"), "null");
}

}  // namespace
}  // namespace quorvel::localwork
