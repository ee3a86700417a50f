// Four workers deliver the texts of three accounts at once (run it in the thread sanitizer
// build too): every job is delivered once, and no account is ever sent to faster than its
// pacing allows. The clock moves only while claims are paused and no job runs, so every
// call happens at the instant its pacing slot was reserved.
#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "control/delivery/testdata/lane_fixture.h"

namespace quorvel::delivery {
namespace {

using testutil::Bg;

class Recording final : public Transport {
 public:
  struct Log {
    std::mutex mu;
    std::map<std::string, std::vector<base::Time>> calls;  // by account
  };
  Recording(std::string account, Log* log, base::Clock* clock)
      : account_(std::move(account)), log_(log), clock_(clock) {}

  base::Result<std::string> SendText(const base::Context&, const whatsapp::SendTextRequest&) override {
    std::lock_guard<std::mutex> lock(log_->mu);
    auto& list = log_->calls[account_];
    list.push_back(base::Time::FromWall(clock_->WallNow()));
    return R"({"id":")" + account_ + "-" + std::to_string(list.size()) + "\"}";
  }
  base::Result<std::string> CreatePoll(const base::Context&, const whatsapp::CreatePollRequest&) override {
    return ErrUnsupported;
  }
  base::Result<std::string> EditText(const base::Context&, const whatsapp::EditTextRequest&) override {
    return ErrUnsupported;
  }
  base::Result<std::string> Revoke(const base::Context&, const whatsapp::RevokeRequest&) override {
    return ErrUnsupported;
  }
  base::Result<std::string> SendFile(const base::Context&, const whatsapp::SendFileRequest&) override {
    return ErrUnsupported;
  }

 private:
  std::string account_;
  Log* log_;
  base::Clock* clock_;
};

class Concurrency : public testutil::LaneTest {};

TEST_F(Concurrency, FourWorkersKeepEveryAccountsPace) {
  Recording::Log log;
  Config c = LaneConfig();
  c.Transport = [&](const base::Context&, std::string_view account)
      -> base::Result<std::unique_ptr<Transport>> {
    return std::unique_ptr<Transport>(new Recording(std::string(account), &log, &clock_));
  };
  MakeLane(std::move(c), 4);
  Start();
  const struct {
    std::string account, chat, agent, principal;
  } kAccounts[] = {
      {"tg1", "100", "main", testutil::OwnerPrincipal()},
      {"wa1", "+15550001111", "main",
       R"({"account_id":"wa1","channel":"whatsapp","chat_id":"+15550001111","chat_kind":"direct",)"
       R"("delegation_chain":[],"local_session":false,"origin":"interactive","owner_id":"alice",)"
       R"("role":"owner","sender_id":"+15550001111"})"},
      {"wa2", "g@g.us", "helper",
       R"({"account_id":"wa2","channel":"whatsapp","chat_id":"g@g.us","chat_kind":"group",)"
       R"("delegation_chain":[],"local_session":false,"origin":"interactive","role":"member",)"
       R"("sender_id":"+15550004444"})"},
  };
  constexpr int kPerAccount = 12;
  std::vector<std::string> jobs;
  for (const auto& a : kAccounts) {
    Connected(a.account);
    for (int i = 0; i < kPerAccount; ++i) {
      const std::string op = AddOperation(a.principal, a.account, a.chat, "agent_turn", "succeeded", a.agent);
      corestore::DeliveryRequest r = TextRequest("text " + std::to_string(i), op, a.account, a.chat);
      r.SourceTransportID = a.chat + ":m" + std::to_string(i);
      jobs.push_back(Enqueue(r));
    }
  }
  auto all_done = [&] {
    for (const std::string& id : jobs) {
      if (JobState(id) != "succeeded") return false;
    }
    return true;
  };
  auto deadline = std::chrono::steady_clock::now() + testutil::kDeadline * 6;
  while (!all_done() && std::chrono::steady_clock::now() < deadline) {
    auto resume = lane_->PauseClaims(Bg());
    ASSERT_TRUE(resume.ok());
    if (lane_->NoActiveClientWork()) clock_.Advance(std::chrono::milliseconds(250));
    (*resume)();
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
  }
  ASSERT_TRUE(all_done());

  std::lock_guard<std::mutex> lock(log.mu);
  for (const auto& a : kAccounts) {
    SCOPED_TRACE(a.account);
    const std::vector<base::Time>& calls = log.calls[a.account];
    ASSERT_EQ(calls.size(), static_cast<size_t>(kPerAccount));  // each exactly once
    for (size_t i = 1; i < calls.size(); ++i) {
      EXPECT_GE(calls[i], calls[i - 1].Add(std::chrono::seconds(5)));
    }
    // At most 10 in a minute, counted as the governor counts: a window begins with the
    // first send after the previous window's minute has passed.
    base::Time window_start = calls[0];
    int in_window = 0;
    for (const base::Time& call : calls) {
      if (!(call < window_start.Add(std::chrono::seconds(60)))) {
        window_start = call;
        in_window = 0;
      }
      EXPECT_LE(++in_window, 10) << "a window began one minute before a send too many";
    }
  }
}

}  // namespace
}  // namespace quorvel::delivery
