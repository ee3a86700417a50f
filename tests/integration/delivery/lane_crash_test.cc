// The delivery lane killed at the moments that matter: while the provider holds the request,
// right after it answered, between the chunks of a text, and while an item waits to be
// retried. After the store is reopened, recovered and a new lane runs, the provider has
// seen each message exactly once.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include "base/fs.h"
#include "control/delivery/testdata/lane_fixture.h"
#include "control/runtimeownership/supervised_command.h"

namespace quorvel::delivery {
namespace {

using testutil::Bg;
using testing::BotAPIFault;

class LaneCrash : public testutil::LaneTest {
 public:
  // Starts the helper on the store (which this process closes first).
  void Spawn(const std::string& pause) {
    ASSERT_TRUE(store_->Close().ok());
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    out_ = base::fs::Fd(fds[0]);
    base::fs::Fd write_end(fds[1]);
    runtimeownership::SupervisedCommand command;
    command.path = QUORVEL_DELIVERY_LANE_HELPER;
    command.argv = {command.path, home_ + "/state/quorvel.db", testutil::kKey, bot_.Origin(),
                    std::to_string(testutil::StartTime().seconds + 60), pause};
    command.stdout_fd = write_end.get();
    auto child = runtimeownership::SupervisedProcess::Start(command);
    ASSERT_TRUE(child.ok()) << child.error().message();
    child_ = *child;
    ASSERT_TRUE(LineUntil("started"));
  }

  // The helper's next line of output; empty once it is gone or after the test's deadline.
  std::string NextLine() {
    std::string line;
    auto deadline = std::chrono::steady_clock::now() + testutil::kDeadline;
    char c;
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{out_.get(), POLLIN, 0};
      if (::poll(&p, 1, 100) != 1) continue;
      if (::read(out_.get(), &c, 1) != 1) return line;
      if (c == '\n') return line;
      line += c;
    }
    return line;
  }
  bool LineUntil(const std::string& want) {
    for (std::string line = NextLine(); !line.empty(); line = NextLine()) {
      if (line == want) return true;
    }
    return false;
  }

  // Kills the helper's whole group, reopens the store, recovers it and runs a new lane.
  void KillAndRecover() {
    ASSERT_TRUE(child_->SignalGroup(SIGKILL).ok());
    base::CancelScope wait = base::WithTimeout(Bg(), testutil::kDeadline);
    ASSERT_TRUE(child_->Wait(wait).ok());
    auto reopened = corestore::Store::Open(Bg(), home_ + "/state/quorvel.db", testutil::kKey);
    ASSERT_TRUE(reopened.ok()) << reopened.error().message();
    store_ = std::move(*reopened);
    clock_.SetWall(testutil::StartTime().Add(std::chrono::hours(1)).ToWall());
    ASSERT_TRUE(store_->RecoverAfterRestart(Bg(), Now()).ok());
    Start();
    Connected("tg1");
  }

  bool Terminal(const std::string& id) {
    return Until(
        [&] {
          std::string s = JobState(id);
          return s == "succeeded" || s == "failed";
        },
        std::chrono::milliseconds(500));
  }
  std::string Item(const std::string& id, int ordinal) {
    return Cell("SELECT state FROM job_delivery_items WHERE job_id=? AND ordinal=?",
                {id, int64_t{ordinal}});
  }

  base::fs::Fd out_;
  std::shared_ptr<runtimeownership::SupervisedProcess> child_;
};

TEST_F(LaneCrash, KilledWhileTheProviderHoldsTheRequest) {
  const std::string id = Enqueue(TextRequest("hello", AddOperation(testutil::OwnerPrincipal())));
  BotAPIFault hold;
  hold.kind = BotAPIFault::Kind::kHold;
  bot_.InjectFault("sendMessage", 1, hold);
  Spawn("none");
  base::CancelScope wait = base::WithTimeout(Bg(), testutil::kDeadline);
  ASSERT_TRUE(bot_.WaitCalls(wait, 1).ok());
  KillAndRecover();
  bot_.ReleaseHeld();
  ASSERT_TRUE(Terminal(id));
  EXPECT_EQ(JobState(id), "failed");
  EXPECT_EQ(Item(id, 0), "ambiguous");
  EXPECT_EQ(Sends().size(), 1u);
}

TEST_F(LaneCrash, KilledRightAfterTheProviderAnswered) {
  const std::string id = Enqueue(TextRequest("hello", AddOperation(testutil::OwnerPrincipal())));
  Spawn("check:2");  // the client's check of the good answer
  ASSERT_TRUE(LineUntil("paused"));
  ASSERT_EQ(Sends().size(), 1u);
  EXPECT_TRUE(Until([&] { return Sends()[0].answered; }));
  KillAndRecover();
  ASSERT_TRUE(Terminal(id));
  EXPECT_EQ(JobState(id), "failed");
  EXPECT_EQ(Item(id, 0), "ambiguous");
  EXPECT_EQ(Sends().size(), 1u);
}

TEST_F(LaneCrash, KilledBetweenTheChunksOfAText) {
  const std::string id =
      Enqueue(TextRequest(std::string(4097, 'a'), AddOperation(testutil::OwnerPrincipal())));
  Spawn("blocker:3");  // the authority check before the second chunk
  ASSERT_TRUE(LineUntil("paused"));
  KillAndRecover();
  ASSERT_TRUE(Terminal(id));
  EXPECT_EQ(JobState(id), "succeeded");
  EXPECT_EQ(Item(id, 0), "delivered");
  EXPECT_EQ(Item(id, 1), "delivered");
  auto sends = Sends();
  ASSERT_EQ(sends.size(), 2u);  // the first chunk was not sent again
  EXPECT_NE(sends[0].body.find(std::string(4096, 'a')), std::string::npos);
  EXPECT_EQ(sends[1].body.find("aa"), std::string::npos);
}

TEST_F(LaneCrash, KilledWhileAnItemWaitsForItsRetry) {
  const std::string id = Enqueue(TextRequest("hello", AddOperation(testutil::OwnerPrincipal())));
  bot_.StopListening();
  Spawn("none");
  ASSERT_TRUE(LineUntil("event " + id + " terminal retry_wait"));
  bot_.ResumeListening();
  KillAndRecover();
  ASSERT_TRUE(Terminal(id));
  EXPECT_EQ(JobState(id), "succeeded");
  EXPECT_EQ(Item(id, 0), "delivered");
  EXPECT_EQ(Sends().size(), 1u);
}

}  // namespace
}  // namespace quorvel::delivery
