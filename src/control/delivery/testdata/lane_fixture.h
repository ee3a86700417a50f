// The delivery lane's tests: a home in a temporary directory with the real encrypted store
// created on a configuration of three channel accounts (tg1 on Telegram, wa1 and wa2 on
// WhatsApp), the fake Bot API on 127.0.0.1, a fake clock that only the test moves, and
// helpers to add operations, queue deliveries, report transport health and read rows.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "control/configuration/running.h"
#include "control/configuration/types.h"
#include "control/delivery/delivery.h"
#include "control/delivery/internal/lane.h"
#include "storage/corestore/create.h"
#include "storage/corestore/identifiers.h"
#include "storage/corestore/stored_json.h"
#include "storage/corestore/timestamps.h"
#include "testing/fake_bot_api.h"
#include "testing/temp_dir.h"

namespace quorvel::delivery::testutil {

inline base::Context Bg() { return base::Context::Background(); }

inline const std::string kKey =
    "x'5C1A4F0E9B7D3A2C6E8F1B4D7A9C2E5F0B3D6A8C1E4F7B9D2A5C8E0F3B6D9A1C'";
inline const std::string kBotToken = "4242:lane-test-token";
inline const std::string kBotUser =
    R"({"id":4242,"is_bot":true,"first_name":"Lane","username":"lane_bot"})";

// Every wait of a test ends by this deadline (real time); no test asserts on durations.
inline constexpr auto kDeadline = std::chrono::seconds(20);

// Friday 2025-01-10 10:00:00 UTC.
inline base::Time StartTime() { return base::Time::FromUnix(1736503200); }

// The configuration source; `agents_extra` is spliced into the main agent (quiet hours).
inline std::string ConfigSource(const std::string& main_interaction = "{}",
                                const std::string& helper_interaction = "{}") {
  return R"({
    "schema_version": 20,
    "primary_owner_id": "alice",
    "primary_agent_id": "main",
    "owners": {"alice": {"display_name": "Alice",
                         "identities": {"tg1": ["100"], "wa1": ["+15550001111"]}},
               "bob": {"display_name": "Bob", "identities": {"tg1": ["300"]}}},
    "accounts": {"tg1": {"channel": "telegram"}, "wa2": {"channel": "whatsapp"},
                 "wa1": {"channel": "whatsapp"}, "old": {"channel": "whatsapp", "enabled": false}},
    "agents": {
      "main": {"display_name": "Main", "instructions": "i", "runtime": {},
               "interaction": )" +
         main_interaction + R"(},
      "helper": {"display_name": "Helper", "instructions": "i", "runtime": {},
                 "interaction": )" +
         helper_interaction + R"(}
    },
    "routing": {
      "sender_roles": {"tg1": {"200": "trusted", "666": "blocked"}},
      "routes": {
        "dm": {"account": "tg1", "conversation": "100", "agent": "main",
               "access": {"roles": ["owner"]}},
        "group": {"account": "tg1", "conversation": "-500", "agent": "main",
                  "access": {"roles": ["owner", "trusted", "member"]}},
        "group_helper": {"account": "tg1", "conversation": "-500", "agent": "helper",
                         "access": {"roles": ["owner"]}},
        "wa": {"account": "wa1", "conversation": "+15550001111", "agent": "main",
               "access": {"roles": ["owner"]}},
        "wa2": {"account": "wa2", "conversation": "g@g.us", "agent": "helper",
                "access": {"roles": ["owner", "member"]}}
      }
    }
  })";
}

inline std::string Typed(const std::string& source) {
  auto typed = configuration::DecodeConfigurationType(Bg(), source);
  EXPECT_TRUE(typed.ok()) << (typed.ok() ? "" : typed.error().message());
  return typed.ok() ? *typed : "{}";
}

// The principal an owner's direct message on tg1 carries.
inline std::string OwnerPrincipal(const std::string& chat = "100") {
  return R"({"account_id":"tg1","channel":"telegram","chat_id":")" + chat +
         R"(","chat_kind":"direct","delegation_chain":[],"local_session":false,)"
         R"("origin":"interactive","owner_id":"alice","role":"owner","sender_id":"100"})";
}

class LaneTest : public ::testing::Test {
 public:
  explicit LaneTest(std::string config = ConfigSource()) : config_source_(std::move(config)) {}

  void SetUp() override {
    clock_.SetWall(StartTime().ToWall());
    home_ = dir_.path();
    const std::string typed = Typed(config_source_);
    ASSERT_EQ(::mkdir((home_ + "/state").c_str(), 0700), 0);
    ASSERT_TRUE(corestore::CreateExclusive(Bg(), home_ + "/state/quorvel.db", kKey, typed,
                                           StartTime(), &store_)
                    .ok());
    auto active = store_->ActiveConfiguration(Bg());
    ASSERT_TRUE(active.ok() && active->has_value());
    auto running = configuration::Running::FromActive(typed, &**active);
    ASSERT_TRUE(running.ok()) << running.error().message();
    auto holder = configuration::Runtime::New(*running);
    ASSERT_TRUE(holder.ok());
    config_runtime_ = std::move(*holder);
    bot_.AddBot(kBotToken, kBotUser);
  }

  void TearDown() override {
    if (lane_) {
      base::CancelScope stop = base::WithTimeout(Bg(), kDeadline);
      lane_->Stop(stop).IgnoreError();
    }
    lifetime_.reset();
    lane_.reset();
  }

  Config LaneConfig() {
    Config c;
    c.Store = store_.get();
    c.Runtime = config_runtime_.get();
    c.Home = home_;
    c.CheckControl = [this](const base::Context&) -> base::Status {
      if (!control_) return base::Error::Message("control lost");
      return base::Status();
    };
    c.Telegram = [this](const base::Context&, std::string_view) -> base::Result<telegram::Client> {
      QUORVEL_ASSIGN_OR_RETURN(telegram::Client client,
                               telegram::NewClientWithHTTP(kBotToken, bot_.Origin()));
      client.Check = [this](const base::Context&) -> base::Status {
        if (!control_ || (lose_telegram_control_after_send_ && !bot_.Calls().empty())) {
          return base::Error::Message("control lost");
        }
        return base::Status();
      };
      return client;
    };
    c.Clock = &clock_;
    c.Log = base::Logger(log_, clock_);
    return c;
  }

  jobloop::Config EngineConfig(int64_t workers = 1) {
    jobloop::Config e;
    e.Owner = "control-delivery";
    e.Workers = workers;
    e.LeaseSeconds = 120;
    e.HeartbeatEvery = std::chrono::seconds(10);
    e.IdlePoll = std::chrono::milliseconds(50);
    return e;
  }

  // Builds the lane (not started).
  void MakeLane(Config c, int64_t workers = 1) {
    auto rt = Runtime::New(std::move(c), EngineConfig(workers));
    ASSERT_TRUE(rt.ok()) << rt.error().message();
    lane_ = std::move(*rt);
  }
  void MakeLane() { MakeLane(LaneConfig()); }

  // Starts the lane on the fake clock and lets the start-up quarantine pass.
  void Start() {
    if (!lane_) MakeLane();
    lifetime_ = std::make_unique<base::CancelScope>(base::WithCancel(base::Context::Background(clock_)));
    ASSERT_TRUE(lane_->StartOwned(Bg(), lifetime_->context()).ok());
    clock_.Advance(std::chrono::seconds(11));
  }

  base::Time Now() { return base::Time::FromWall(clock_.WallNow()); }

  // The account's transport reports a connection that began `ago` before now.
  void Connected(const std::string& account, std::chrono::seconds ago = std::chrono::seconds(60)) {
    corestore::TransportHealth h;
    h.AccountID = account;
    h.Connection = "connected";
    h.History = "idle";
    h.ConnectedSince = Now().Add(-ago);
    h.UpdatedAt = Now();
    ASSERT_TRUE(store_->PutTransportHealth(Bg(), h).ok());
  }

  // An accepted operation of `agent` in (account, chat) with `principal`; by default a turn
  // that has ended with its reply queued, so it holds back no later turn of the chat.
  std::string AddOperation(const std::string& principal, const std::string& account = "tg1",
                           const std::string& chat = "100", const std::string& kind = "agent_turn",
                           const std::string& state = "succeeded",
                           const std::optional<std::string>& agent = std::string("main")) {
    std::string id = *corestore::newUUID();
    Exec("INSERT INTO accepted_operations(id,kind,state,account_id,chat_id,agent_id,"
         "source_transport_id,lane_sequence,generation,principal_json,authority_fingerprint,"
         "created_at,updated_at) VALUES(?,?,?,?,?,?,?,?,0,?,'fp',?,?)",
         {id, kind, state, account, chat, agent ? sqlcipher::Value(*agent) : sqlcipher::Value(),
          "msg-" + id, lane_sequence_++, principal, corestore::stamp(Now()),
          corestore::stamp(Now())});
    return id;
  }

  // A send_text delivery of an owner's operation on tg1.
  corestore::DeliveryRequest TextRequest(const std::string& text, const std::string& op,
                                         const std::string& account = "tg1",
                                         const std::string& chat = "100") {
    corestore::DeliveryRequest r;
    r.AccountID = account;
    r.ChatID = chat;
    r.SourceTransportID = chat + ":7";
    r.OperationID = op;
    std::string action = R"({"kind":"send_text","mentions":["m1"],"reply_to":")" + chat +
                         R"(:7","reply_to_sender":"100","text":)";
    corestore::OwnedValue quoted(text);
    action += *corestore::encodeOwnedValue(quoted) + "}";
    r.ActionJSON = action;
    r.DeliveryClass = "conversational";
    return r;
  }

  std::string Enqueue(const corestore::DeliveryRequest& request) {
    auto handle = store_->EnqueueDelivery(Bg(), Now(), request);
    EXPECT_TRUE(handle.ok()) << handle.error().message();
    return handle.ok() ? handle->ID : "";
  }

  void Exec(const std::string& sql, const std::vector<sqlcipher::Value>& args = {}) {
    base::Status s = store_->update(
        Bg(), [&](sqlcipher::Session& session) { return session.Exec(sql, args).status(); });
    ASSERT_TRUE(s.ok()) << sql << ": " << s.message();
  }

  // The single cell of a one-row query as text ("<null>" for NULL, "<none>" without a row).
  std::string Cell(const std::string& sql, const std::vector<sqlcipher::Value>& args = {}) {
    std::string out = "<none>";
    base::Status s = store_->view(Bg(), [&](sqlcipher::Session& session) -> base::Status {
      auto rows = session.Query(sql, args, sqlcipher::Limits{1, 1, 16777216});
      if (!rows.ok()) return rows.status();
      if (rows->empty()) return base::Status();
      const sqlcipher::Value& v = (*rows)[0][0];
      if (const auto* t = std::get_if<std::string>(&v)) {
        out = *t;
      } else if (const auto* i = std::get_if<int64_t>(&v)) {
        out = std::to_string(*i);
      } else {
        out = "<null>";
      }
      return base::Status();
    });
    EXPECT_TRUE(s.ok()) << sql << ": " << s.message();
    return out;
  }

  std::string JobState(const std::string& id) { return Cell("SELECT state FROM jobs WHERE id=?", {id}); }

  // Waits (real time) until `pred` holds, moving the fake clock by `step` between checks
  // (slowly, so that a provider call in flight never sees its bound run out).
  bool Until(const std::function<bool()>& pred,
             std::chrono::milliseconds step = std::chrono::milliseconds(0)) {
    auto deadline = std::chrono::steady_clock::now() + kDeadline * 3;
    while (std::chrono::steady_clock::now() < deadline) {
      if (pred()) return true;
      if (step.count() > 0) clock_.Advance(step);
      std::this_thread::sleep_for(std::chrono::milliseconds(step.count() > 0 ? 5 : 2));
    }
    return pred();
  }

  // The sendMessage calls the fake received.
  std::vector<testing::BotAPICall> Sends(const std::string& method = "sendMessage") {
    std::vector<testing::BotAPICall> out;
    for (auto& call : bot_.Calls()) {
      if (call.method == method) out.push_back(call);
    }
    return out;
  }

  std::string config_source_;
  testing::TempDir dir_;
  std::string home_;
  base::FakeClock clock_;
  base::CaptureSink log_;
  std::unique_ptr<corestore::Store> store_;
  std::unique_ptr<configuration::Runtime> config_runtime_;
  testing::FakeBotAPI bot_;
  std::atomic<bool> control_{true};
  // The Telegram client's own check fails once the fake has seen a call.
  std::atomic<bool> lose_telegram_control_after_send_{false};
  std::unique_ptr<Runtime> lane_;
  std::unique_ptr<base::CancelScope> lifetime_;
  int64_t lane_sequence_ = 1;
};

}  // namespace quorvel::delivery::testutil
