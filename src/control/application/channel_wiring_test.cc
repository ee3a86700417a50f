// The Telegram client factory and the account media download over a real encrypted home,
// against the fake Bot API and a fake WhatsApp transport.
#include "control/application/channel_wiring.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <nlohmann/json.hpp>

#include "control/application/errors.h"
#include "control/application/testdata/served_home.h"
#include "control/configuration/errors.h"
#include "control/configuration/types.h"
#include "storage/corestore/stored_json.h"
#include "testing/fake_bot_api.h"
#include "testing/fake_whatsapp.h"

namespace quorvel::application {
namespace {

using base::Context;

constexpr char kKey[] = "correct horse battery staple 0123";
constexpr char kToken[] = "123:token";

nlohmann::json Accounts() {
  return {
      {"tg", {{"channel", "telegram"}, {"enabled", true}, {"telegram_token_env", "TG_TOKEN"}}},
      {"tg-off", {{"channel", "telegram"}, {"enabled", false}, {"telegram_token_env", "TG_TOKEN"}}},
      {"tg-unset", {{"channel", "telegram"}, {"enabled", true}, {"telegram_token_env", "TG_UNSET"}}},
      {"tg-empty", {{"channel", "telegram"}, {"enabled", true}, {"telegram_token_env", "TG_EMPTY"}}},
      {"wa", {{"channel", "whatsapp"}, {"enabled", true}}},
  };
}

// The saved configuration: a valid one with the accounts above.
std::string Configuration() {
  nlohmann::json doc = {
      {"accounts", Accounts()},
      {"agent_links", nlohmann::json::array()},
      {"agents", {{"main", {{"display_name", "Main"}, {"instructions", "i"}, {"runtime", nlohmann::json::object()}}}}},
      {"owners", {{"alice", {{"display_name", "Alice"}, {"identities", {{"tg", {"7"}}}}}}}},
      {"primary_agent_id", "main"},
      {"primary_owner_id", "alice"},
      {"routing", {{"routes", nlohmann::json::object()}}},
      {"schema_version", 20}};
  auto typed = configuration::DecodeConfigurationType(Context::Background(), doc.dump());
  EXPECT_TRUE(typed.ok()) << typed.error().message();
  return typed.ok() ? *typed : std::string();
}

class ChannelWiring : public ::testing::Test {
 protected:
  void SetUp() override {
    testutil::ServedConfiguration served;
    testutil::CreateServedHome(home_, kKey, Configuration(), "admin-token-for-tests", &served);
    if (HasFatalFailure()) return;
    runtime_ = served.runtime;
    testutil::OpenOwnedStore(home_, kKey, &own_, &core_);
    if (HasFatalFailure()) return;
    bot_.AddBot(kToken, R"({"id":42,"is_bot":true,"first_name":"Bot"})");
    services_.Runtime = runtime_;
    services_.Store = core_;
    services_.CheckControl = [this](const Context& ctx) -> base::Status {
      ++checks_;
      if (!control_) return base::Error::Message("control lost");
      return ctx.Err();
    };
    services_.ProviderEnvironment = {{"TG_TOKEN", kToken}, {"TG_EMPTY", ""}};
    services_.TelegramOrigin = bot_.Origin();
  }
  void TearDown() override { runtimeownership::SetCoreStoreEngine(nullptr); }

  runtimeownership::testing::Home home_;
  std::shared_ptr<configuration::Runtime> runtime_;
  Ownership own_;
  std::shared_ptr<corestore::Store> core_;
  testing::FakeBotAPI bot_;
  StartupServices services_;
  std::atomic<int> checks_{0};
  std::atomic<bool> control_{true};
};

TEST_F(ChannelWiring, RefusalsReachNoProvider) {
  ::mkdir(home_.Join("state/channels").c_str(), 0700);
  ::mkdir(home_.Join("state/channels/whatsapp").c_str(), 0700);
  const std::string wa_dir = home_.Join("state/channels/whatsapp/wa");
  ::mkdir(wa_dir.c_str(), 0700);
  testing::FakeWhatsApp whatsapp(wa_dir + "/transport.sock");
  TelegramClientFactory factory = newTelegramClient(services_);
  AccountDownload download = newAccountDownload(services_, home_.path());
  const auto fetch = [&](std::string_view account, std::optional<std::string_view> locator) {
    return download(Context::Background(), account, "7", "11", locator).status();
  };
  // Accounts no saved configuration would hold, in a running snapshot of their own.
  nlohmann::json odd_accounts = Accounts();
  odd_accounts["wa/x"] = {{"channel", "whatsapp"}, {"enabled", true}};
  odd_accounts["w\xc3\xa9"] = {{"channel", "whatsapp"}, {"enabled", true}};
  odd_accounts["sms"] = {{"channel", "sms"}, {"enabled", true}};
  auto odd_running = configuration::Running::New(
      *corestore::CanonicalStoredJSON(nlohmann::json{{"accounts", odd_accounts}}.dump()), 1);
  ASSERT_TRUE(odd_running.ok());
  auto odd_runtime = configuration::Runtime::New(*odd_running);
  ASSERT_TRUE(odd_runtime.ok());
  StartupServices odd_services = services_;
  odd_services.Runtime = std::shared_ptr<const configuration::Runtime>(std::move(*odd_runtime));
  AccountDownload odd_download = newAccountDownload(odd_services, home_.path());
  const auto odd = [&](std::string_view account) {
    return odd_download(Context::Background(), account, "7", "11", "m").status();
  };
  const struct {
    const char* name;
    std::function<base::Status()> call;
    const base::Sentinel* want;  // none: "control lost"
  } kCases[] = {
      {"client: unknown account", [&] { return factory(Context::Background(), "nope").status(); },
       &ErrProfile},
      {"client: disabled account", [&] { return factory(Context::Background(), "tg-off").status(); },
       &ErrProfile},
      {"client: WhatsApp account", [&] { return factory(Context::Background(), "wa").status(); },
       &ErrProfile},
      {"client: token variable unset",
       [&] { return factory(Context::Background(), "tg-unset").status(); }, &ErrProfile},
      {"client: token variable empty",
       [&] { return factory(Context::Background(), "tg-empty").status(); }, &ErrProfile},
      {"download: unknown account", [&] { return fetch("nope", "file-1"); }, &ErrProfile},
      {"download: disabled account", [&] { return fetch("tg-off", "file-1"); }, &ErrProfile},
      {"download: Telegram without locator", [&] { return fetch("tg", std::nullopt); },
       &ErrProfile},
      {"download: Telegram with an empty locator", [&] { return fetch("tg", ""); }, &ErrProfile},
      {"download: WhatsApp id with a slash", [&] { return odd("wa/x"); }, &ErrProfile},
      {"download: WhatsApp id with a non-ASCII letter", [&] { return odd("w\xc3\xa9"); },
       &ErrProfile},
      {"download: another channel", [&] { return odd("sms"); }, &ErrProfile},
      {"download: Telegram token variable unset", [&] { return fetch("tg-unset", "file-1"); },
       &ErrProfile},
      {"client: control lost",
       [&] {
         control_ = false;
         auto got = factory(Context::Background(), "tg").status();
         control_ = true;
         return got;
       },
       nullptr},
      {"download: control lost",
       [&] {
         control_ = false;
         auto got = fetch("wa", "m");
         control_ = true;
         return got;
       },
       nullptr},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    base::Status got = c.call();
    ASSERT_FALSE(got.ok());
    if (c.want != nullptr) {
      EXPECT_TRUE(got.Is(*c.want)) << got.message();
    } else {
      EXPECT_EQ(got.message(), "control lost");
    }
  }
  EXPECT_TRUE(bot_.Calls().empty());
  EXPECT_TRUE(whatsapp.Requests().empty());
}

TEST_F(ChannelWiring, EveryLookupBuildsAClientCheckedByControl) {
  TelegramClientFactory factory = newTelegramClient(services_);
  auto first = factory(Context::Background(), "tg");
  auto second = factory(Context::Background(), "tg");
  ASSERT_TRUE(first.ok()) << first.status().message();
  ASSERT_TRUE(second.ok());
  for (telegram::Client* client : {&*first, &*second}) {
    const int before = checks_;
    ASSERT_TRUE(client->Check);
    EXPECT_TRUE(client->Check(Context::Background()).ok());
    EXPECT_EQ(checks_, before + 1);
    auto me = client->GetMe(Context::Background());
    ASSERT_TRUE(me.ok()) << me.status().message();
    EXPECT_EQ(me->ID, 42);
  }
  // A client made before control was lost refuses to send anything.
  control_ = false;
  EXPECT_EQ(first->GetMe(Context::Background()).status().message(), "control lost");
  EXPECT_EQ(bot_.Calls().size(), 2u);

  // The download of a Telegram file goes through such a client.
  control_ = true;
  bot_.SetResult("getFile", R"({"file_id":"f1","file_unique_id":"u1","file_size":5,"file_path":"voice/a.ogg"})");
  bot_.AddFile("voice/a.ogg", "bytes");
  auto bytes = newAccountDownload(services_, home_.path())(Context::Background(), "tg", "7", "11",
                                                           "f1");
  ASSERT_TRUE(bytes.ok()) << bytes.status().message();
  EXPECT_EQ(*bytes, "bytes");
}

TEST_F(ChannelWiring, AnUnconfirmedRecoveryRefusesTelegramButNotWhatsApp) {
  ::mkdir(home_.Join("state/channels").c_str(), 0700);
  ::mkdir(home_.Join("state/channels/whatsapp").c_str(), 0700);
  const std::string wa_dir = home_.Join("state/channels/whatsapp/wa");
  ::mkdir(wa_dir.c_str(), 0700);
  testing::FakeWhatsApp whatsapp(wa_dir + "/transport.sock");
  ASSERT_TRUE(runtime_->RequireRecovery(configuration::ErrRecoveryRequired.text()).ok());
  auto client = newTelegramClient(services_)(Context::Background(), "tg");
  ASSERT_FALSE(client.ok());
  EXPECT_EQ(client.status().message().rfind("code=configuration_recovery_required", 0), 0u)
      << client.status().message();
  // The WhatsApp transport is asked (its answer names no file, so the download fails after).
  auto bytes = newAccountDownload(services_, home_.path())(Context::Background(), "wa", "7", "11",
                                                           std::nullopt);
  EXPECT_FALSE(bytes.ok());
  ASSERT_EQ(whatsapp.Requests().size(), 1u);
  EXPECT_NE(whatsapp.Requests()[0].find("download_media"), std::string::npos);
  EXPECT_TRUE(bot_.Calls().empty());
}

}  // namespace
}  // namespace quorvel::application
