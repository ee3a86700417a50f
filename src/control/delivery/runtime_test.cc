// The lane's construction and lifecycle, the lease check, the accounts it serves and its
// direct transport services, on the real store.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "control/delivery/testdata/lane_fixture.h"
#include "testing/fake_whatsapp.h"

namespace quorvel::delivery {
namespace {

using testutil::Bg;

class Lifecycle : public testutil::LaneTest {};

TEST_F(Lifecycle, NewRefusesWhatItCannotRunOn) {
  const struct {
    const char* name;
    std::function<void(Config&)> change;
  } kCases[] = {
      {"relative home", [](Config& c) { c.Home = "home"; }},
      {"no control check", [](Config& c) { c.CheckControl = nullptr; }},
      {"no store", [](Config& c) { c.Store = nullptr; }},
      {"no configuration", [](Config& c) { c.Runtime = nullptr; }},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Config config = LaneConfig();
    c.change(config);
    EXPECT_TRUE(Runtime::New(std::move(config), EngineConfig()).Is(ErrAuthority));
  }
  jobloop::Config bad = EngineConfig();
  bad.Workers = 0;
  EXPECT_TRUE(Runtime::New(LaneConfig(), bad).Is(jobloop::ErrConfiguration));
  ASSERT_TRUE(config_runtime_->RequireRecovery("code=configuration_recovery_required").ok());
  EXPECT_TRUE(Runtime::New(LaneConfig(), EngineConfig()).Is(ErrAuthority));
}

TEST_F(Lifecycle, StartsOwnedAndStops) {
  Connected("tg1");
  MakeLane();
  EXPECT_EQ(lane_->State(), "prepared");
  base::CancelScope ended = base::WithCancel(Bg());
  ended.Cancel();
  base::CancelScope life = base::WithCancel(base::Context::Background(clock_));
  EXPECT_TRUE(lane_->StartOwned(Bg(), ended).Is(ErrAuthority));
  EXPECT_TRUE(lane_->StartOwned(ended, life).Is(base::ErrCanceled));
  EXPECT_EQ(lane_->State(), "prepared");

  control_ = false;
  EXPECT_EQ(lane_->StartOwned(Bg(), life).message(), "control lost");
  EXPECT_EQ(lane_->State(), "recovery_required");
  control_ = true;
  ASSERT_TRUE(lane_->StartOwned(Bg(), life).ok());
  EXPECT_EQ(lane_->State(), "running");
  EXPECT_TRUE(lane_->StartOwned(Bg(), life).Is(ErrAuthority));

  // The start began a dispatch epoch: every account quarantined for 10 s, every health
  // record back to "starting".
  const std::string until = corestore::stamp(Now().Add(std::chrono::seconds(10)));
  EXPECT_EQ(Cell("SELECT startup_quarantine_until FROM delivery_account_governors "
                 "WHERE account_id='tg1'"),
            until);
  auto health = store_->TransportHealth(Bg(), "tg1");
  ASSERT_TRUE(health.ok() && health->has_value());
  EXPECT_EQ((*health)->Connection, "starting");
  EXPECT_FALSE((*health)->ConnectedSince.has_value());

  ASSERT_TRUE(lane_->Stop(Bg()).ok());
  EXPECT_EQ(lane_->State(), "stopped");
  EXPECT_TRUE(lane_->Stop(Bg()).ok());
  EXPECT_TRUE(lane_->StartOwned(Bg(), life).Is(ErrAuthority));

  std::vector<std::string> states;
  for (const std::string& line : log_.out()) {
    auto at = line.find(R"("state":")");
    if (line.find(R"("event":"delivery.lane")") != std::string::npos && at != std::string::npos) {
      states.push_back(line.substr(at + 9, line.find('"', at + 9) - at - 9));
    }
  }
  EXPECT_EQ(states, (std::vector<std::string>{"recovering", "recovery_required", "recovering",
                                              "running", "stopping", "stopped"}));
}

TEST_F(Lifecycle, StopsWithoutEverStarting) {
  for (bool failed_start : {false, true}) {
    SCOPED_TRACE(failed_start);
    MakeLane();
    if (failed_start) {
      control_ = false;
      base::CancelScope life = base::WithCancel(base::Context::Background(clock_));
      EXPECT_FALSE(lane_->StartOwned(Bg(), life).ok());
      control_ = true;
      EXPECT_EQ(lane_->State(), "recovery_required");
    }
    EXPECT_TRUE(lane_->Stop(Bg()).ok());
    EXPECT_EQ(lane_->State(), "stopped");
  }
}

TEST_F(Lifecycle, ValidatesTheLeaseOfTheJob) {
  MakeLane();
  const std::string op = AddOperation(testutil::OwnerPrincipal());
  const std::string id = Enqueue(TextRequest("hello", op));
  auto leased = store_->LeaseDueJob(Bg(), Now(), "delivery", "control-delivery", 120);
  ASSERT_TRUE(leased.ok() && leased->has_value());
  const corestore::DurableJob job = **leased;
  const base::Time expiry = Now().Add(std::chrono::seconds(120));
  ASSERT_TRUE(lane_->ValidateLease(Bg(), job).ok());

  const struct {
    const char* name;
    std::function<void(corestore::DurableJob&)> change;  // of the expected job
    std::function<void()> around;                         // before the check
    std::function<void()> after;                          // undoes `around`
  } kCases[] = {
      {"a foreign token", [](corestore::DurableJob& j) { j.LeaseToken = *corestore::newUUID(); },
       nullptr, nullptr},
      {"no lease", [](corestore::DurableJob& j) { j.LeaseOwner.reset(); }, nullptr, nullptr},
      {"another payload", [](corestore::DurableJob& j) { j.PayloadJSON += " "; }, nullptr, nullptr},
      {"another origin", [](corestore::DurableJob& j) { j.OriginJSON = "{}"; }, nullptr, nullptr},
      {"a lease expiring exactly now", nullptr,
       [&] { clock_.SetWall(expiry.ToWall()); },
       [&] { clock_.SetWall(testutil::StartTime().ToWall()); }},
      {"control lost", nullptr, [&] { control_ = false; }, [&] { control_ = true; }},
      {"a configuration other than the saved one", nullptr,
       [&] {
         auto other = configuration::Running::New(testutil::Typed(testutil::ConfigSource()), 7);
         ASSERT_TRUE(config_runtime_->Publish(*other).ok());
       },
       nullptr},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    corestore::DurableJob expected = job;
    if (c.change) c.change(expected);
    if (c.around) c.around();
    EXPECT_FALSE(lane_->ValidateLease(Bg(), expected).ok());
    if (c.after) c.after();
  }

  // A cancellation request is refused although the job still runs.
  auto snapshot = store_->ActiveConfiguration(Bg());
  auto restored = configuration::Running::FromActive(testutil::Typed(config_source_), &**snapshot);
  ASSERT_TRUE(config_runtime_->Publish(*restored).ok());
  ASSERT_TRUE(lane_->ValidateLease(Bg(), job).ok());
  ASSERT_TRUE(store_->CancelJob(Bg(), id, Now()).ok());
  EXPECT_EQ(JobState(id), "running");
  EXPECT_TRUE(lane_->ValidateLease(Bg(), job).Is(ErrAuthority));
}

TEST_F(Lifecycle, AccountsListsWhatDeliveryServes) {
  MakeLane();
  EXPECT_TRUE(lane_->Accounts(Bg()).Is(ErrAuthority));  // not running
  Start();
  auto accounts = lane_->Accounts(Bg());
  ASSERT_TRUE(accounts.ok()) << accounts.error().message();
  EXPECT_EQ(*accounts, (std::vector<Account>{{"tg1", "telegram"}, {"wa1", "whatsapp"},
                                              {"wa2", "whatsapp"}}));
  ASSERT_TRUE(lane_->Stop(Bg()).ok());

  Config without = LaneConfig();
  without.Telegram = nullptr;
  MakeLane(std::move(without));
  base::CancelScope life = base::WithCancel(base::Context::Background(clock_));
  ASSERT_TRUE(lane_->StartOwned(Bg(), life).ok());
  EXPECT_TRUE(lane_->Accounts(Bg()).Is(ErrUnsupported));
  ASSERT_TRUE(lane_->Stop(Bg()).ok());
}

TEST_F(Lifecycle, DirectServicesUseTheAccountsTransport) {
  ASSERT_EQ(::mkdir((home_ + "/state/channels").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((home_ + "/state/channels/whatsapp").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((home_ + "/state/channels/whatsapp/wa1").c_str(), 0700), 0);
  testing::FakeWhatsApp wa(home_ + "/state/channels/whatsapp/wa1/transport.sock");
  Config without = LaneConfig();
  without.Telegram = nullptr;
  MakeLane(std::move(without));

  ASSERT_TRUE(lane_->SetTyping(Bg(), "wa1", "c1", true).ok());
  EXPECT_EQ(wa.Requests().back(), R"({"chat_id":"c1","kind":"typing","typing":true})");
  wa.SetHandler([](const std::string&) {
    return std::string(R"({"ok":true,"value":{"is_admin":true}})") + "\n";
  });
  auto admin = lane_->IsGroupAdmin(Bg(), "wa1", "g@g.us", "15550001111@s.whatsapp.net");
  ASSERT_TRUE(admin.ok()) << admin.error().message();
  EXPECT_TRUE(*admin);

  const size_t before = wa.Requests().size();
  const struct {
    const char* name;
    base::Status got;
    const base::Sentinel& want;
  } kRefusals[] = {
      {"empty sender", lane_->IsGroupAdmin(Bg(), "wa1", "g", "").status(), ErrAuthority},
      {"empty chat", lane_->SetTyping(Bg(), "wa1", "", true), ErrAuthority},
      {"empty poll", lane_->ReadPoll(Bg(), "wa1", "c", "").status(), ErrAuthority},
      {"an account id with a slash", lane_->SetTyping(Bg(), "a/b", "c", true), ErrAuthority},
      {"a disabled account", lane_->SetTyping(Bg(), "old", "c", true), ErrAuthority},
      {"Telegram without its factory", lane_->SetTyping(Bg(), "tg1", "c", true), ErrUnsupported},
  };
  for (const auto& c : kRefusals) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(c.got.Is(c.want)) << c.got.message();
  }
  EXPECT_EQ(wa.Requests().size(), before);
}

}  // namespace
}  // namespace quorvel::delivery
