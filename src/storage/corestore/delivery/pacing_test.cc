#include <gtest/gtest.h>

#include "storage/corestore/delivery/testdata/delivery_fixture.h"

namespace quorvel::corestore {
namespace {

using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;
using testutil::At;
using testutil::Bg;
using testutil::Now;

base::Time AtMillis(int64_t millis) { return Now().Add(milliseconds(millis)); }

class DeliveryPacing : public testutil::DeliveryStoreTest {
 protected:
  std::optional<base::Time> Ordinary(const std::string& account, base::Time now) {
    auto got = store().ReserveDeliveryDispatch(Bg(), account, now, seconds(5), minutes(1), 10);
    EXPECT_TRUE(got.ok()) << got.status().message();
    return got.ok() ? *got : std::nullopt;
  }
  std::optional<base::Time> Status(const std::string& account, base::Time now) {
    auto got = store().ReserveDeliveryStatusDispatch(Bg(), account, now, milliseconds(250),
                                                     minutes(1), 30);
    EXPECT_TRUE(got.ok()) << got.status().message();
    return got.ok() ? *got : std::nullopt;
  }
  std::string Governor(const std::string& key) {
    return TextCell(
        "SELECT COALESCE(next_dispatch_at,'-')||' '||window_started_at||' '||window_count FROM "
        "delivery_account_governors WHERE account_id=?",
        {key});
  }
};

TEST_F(DeliveryPacing, SpacingAnswersTheNextSlotAndBooksNothing) {
  EXPECT_EQ(Ordinary("acct", Now()), std::nullopt);
  const std::string booked = Governor("acct");
  EXPECT_EQ(booked, stamp(At(5)) + " " + stamp(Now()) + " 1");
  EXPECT_EQ(Ordinary("acct", At(1)), At(5));
  EXPECT_EQ(Governor("acct"), booked);
  EXPECT_EQ(Ordinary("acct", At(5)), std::nullopt);
  // The status pacing of the account is separate.
  EXPECT_EQ(Status("acct", At(5)), std::nullopt);
  EXPECT_EQ(Status("acct", AtMillis(5100)), AtMillis(5250));
}

TEST_F(DeliveryPacing, TheEleventhDispatchOfAWindowWaitsForItsEnd) {
  for (int i = 0; i < 10; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(Ordinary("acct", At(5 * i)), std::nullopt);
  }
  EXPECT_EQ(Ordinary("acct", At(50)), At(60));
  // Exactly one window after its start the window begins again.
  EXPECT_EQ(Ordinary("acct", At(60)), std::nullopt);
  EXPECT_EQ(Governor("acct"), stamp(At(65)) + " " + stamp(At(60)) + " 1");
  // A clock that went back does not restart it.
  EXPECT_EQ(Ordinary("acct", At(-100)), At(65));
}

TEST_F(DeliveryPacing, CooldownOnlyExtendsAndHoldsBothPacings) {
  ASSERT_TRUE(store().SetDeliveryCooldown(Bg(), "acct", At(30), Now()).ok());
  ASSERT_TRUE(store().SetDeliveryCooldown(Bg(), "acct", At(20), Now()).ok());
  EXPECT_EQ(Ordinary("acct", At(1)), At(30));
  EXPECT_EQ(Status("acct", At(1)), At(30));
  ASSERT_TRUE(store().SetDeliveryCooldown(Bg(), "acct", At(40), Now()).ok());
  EXPECT_EQ(Ordinary("acct", At(31)), At(40));
  EXPECT_EQ(Ordinary("acct", At(40)), std::nullopt);
}

TEST_F(DeliveryPacing, AWindowHeldBackByACooldownBeginsWithItsFirstDispatch) {
  ASSERT_TRUE(store().SetDeliveryCooldown(Bg(), "acct", At(30), Now()).ok());
  EXPECT_EQ(Ordinary("acct", At(1)), At(30));  // the first call is held back
  for (int i = 0; i < 10; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(Ordinary("acct", At(30 + 5 * i)), std::nullopt);
  }
  EXPECT_EQ(Ordinary("acct", At(80)), At(90));  // one minute after the first dispatch
}

TEST_F(DeliveryPacing, RefusesBadArgumentsAndStoredValues) {
  EXPECT_TRUE(store()
                  .ReserveDeliveryDispatch(Bg(), "acct", Now(), seconds(5), minutes(1), 0)
                  .status()
                  .Is(ErrData));
  EXPECT_TRUE(store()
                  .ReserveDeliveryDispatch(Bg(), "\xFF", Now(), seconds(5), minutes(1), 10)
                  .status()
                  .Is(ErrData));
  EXPECT_TRUE(store()
                  .SetDeliveryCooldown(Bg(), "acct", base::Time::FromUnix(253402300800), Now())
                  .Is(ErrData));
  EXPECT_EQ(Ordinary("acct", Now()), std::nullopt);
  Exec("UPDATE delivery_account_governors SET window_count='three' WHERE account_id='acct'");
  EXPECT_TRUE(store()
                  .ReserveDeliveryDispatch(Bg(), "acct", At(60), seconds(5), minutes(1), 10)
                  .status()
                  .Is(ErrData));
}

TEST_F(DeliveryPacing, DispatchEpochQuarantinesEveryAccountAndResetsHealth) {
  TransportHealth connected;
  connected.AccountID = "tg";
  connected.Connection = "connected";
  connected.History = "idle";
  connected.ConnectedSince = Now();
  connected.LastError = "old";
  connected.UpdatedAt = Now();
  ASSERT_TRUE(store().PutTransportHealth(Bg(), connected).ok());
  // An account known only from an old delivery job.
  DeliveryHandle old = MustEnqueue(Request());
  Exec("UPDATE jobs SET state='failed' WHERE id=?", {old.ID});
  EXPECT_EQ(Ordinary("tg", Now()), std::nullopt);

  ASSERT_TRUE(store().BeginDeliveryDispatchEpoch(Bg(), At(20), At(10)).ok());
  for (const char* account : {"tg", "acct"}) {
    SCOPED_TRACE(account);
    EXPECT_EQ(Ordinary(account, At(11)), At(20));
    EXPECT_EQ(Status(account, At(11)), At(20));
  }
  EXPECT_EQ(Ordinary("tg", At(20)), std::nullopt);
  auto record = *store().TransportHealth(Bg(), "tg");
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->Connection, "starting");
  EXPECT_FALSE(record->ConnectedSince.has_value());
  EXPECT_EQ(record->LastError, "awaiting current runtime transport handshake");
  EXPECT_EQ(record->UpdatedAt, At(10));
  EXPECT_FALSE(DeliveryReady(record, At(100)));
}

TEST(TransportHealthRecord, DecodesStrictly) {
  const std::string base =
      R"("account_id":"tg","history":"idle","imported_messages":0,"reconnect_count":2,)"
      R"("updated_at":"2025-03-04T05:06:07Z")";
  const struct {
    const char* name;
    std::string input;
    bool ok;
  } kCases[] = {
      {"connected", "{" + base + R"(,"connection":"connected"})", true},
      {"enumeration as object", "{" + base + R"(,"connection":{"connected":null}})", true},
      {"unknown connection", "{" + base + R"(,"connection":"online"})", false},
      {"object with a value", "{" + base + R"(,"connection":{"connected":1}})", false},
      {"recovered null",
       "{" + base + R"(,"connection":"stopped","catchup_recovered_messages":null})", false},
      {"repeated member", "{" + base + R"(,"connection":"stopped","connection":"stopped"})", false},
      {"missing connection", "{" + base + "}", false},
      {"negative count",
       R"({"account_id":"tg","history":"idle","imported_messages":-1,"reconnect_count":2,)"
       R"("updated_at":"2025-03-04T05:06:07Z","connection":"failed"})",
       false},
      {"year 10000",
       "{" + base + R"(,"connection":"failed","heartbeat_at":"10000-01-01T00:00:00Z"})", false},
      {"time not text", "{" + base + R"(,"connection":"failed","heartbeat_at":5})", false},
      {"not an object", "[]", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto got = DecodeTransportHealth(c.input);
    EXPECT_EQ(got.ok(), c.ok) << got.status().message();
    if (!c.ok) {
      EXPECT_TRUE(got.status().Is(ErrData));
    }
  }
}

TEST(TransportHealthRecord, WritesAllMembersInUTC) {
  auto record = DecodeTransportHealth(
      R"({"account_id":"tg","connection":"connected","history":"syncing","imported_messages":3,)"
      R"("reconnect_count":0,"connected_since":"2025-03-04T07:06:07+02:00",)"
      R"("heartbeat_at":"2025-03-04T05:06:08.5Z","updated_at":"2025-03-04T05:06:09.123456Z",)"
      R"("unknown":{"dropped":true}})");
  ASSERT_TRUE(record.ok()) << record.status().message();
  EXPECT_EQ(record->CatchupRecoveredMessages, 0u);
  EXPECT_EQ(
      *record->SourceJSON(),
      R"({"account_id":"tg","catchup_cursor_at":null,"catchup_last_error":null,)"
      R"("catchup_last_scan_at":null,"catchup_last_scan_millis":null,)"
      R"("catchup_poll_millis":null,"catchup_recovered_messages":0,)"
      R"("connected_since":"2025-03-04T05:06:07Z","connection":"connected",)"
      R"("database_bytes":null,"heartbeat_at":"2025-03-04T05:06:08.500Z","history":"syncing",)"
      R"("imported_messages":3,"last_error":null,"last_event":null,"reconnect_count":0,)"
      R"("updated_at":"2025-03-04T05:06:09.123456Z"})");
  TransportHealth bad = *record;
  bad.Connection = "online";
  EXPECT_TRUE(bad.SourceJSON().status().Is(ErrData));
}

TEST(TransportHealthRecord, ReadyAfterFiveSecondsOfConnection) {
  TransportHealth r;
  r.AccountID = "tg";
  r.Connection = "connected";
  r.History = "idle";
  r.ConnectedSince = Now();
  EXPECT_FALSE(DeliveryReady(r, AtMillis(4999)));
  EXPECT_TRUE(DeliveryReady(r, At(5)));
  EXPECT_FALSE(DeliveryReady(std::nullopt, At(5)));
  TransportHealth reconnecting = r;
  reconnecting.Connection = "reconnecting";
  EXPECT_FALSE(DeliveryReady(reconnecting, At(60)));
  // With catch-up polling, a scan must have finished in this connection.
  r.CatchupPollMillis = 1000;
  EXPECT_FALSE(DeliveryReady(r, At(60)));
  r.CatchupLastScanAt = At(-1);
  EXPECT_FALSE(DeliveryReady(r, At(60)));
  r.CatchupLastScanAt = Now();
  EXPECT_TRUE(DeliveryReady(r, At(60)));
}

TEST_F(DeliveryPacing, HealthRecordsAreKeptPerAccount) {
  EXPECT_TRUE(store().PutTransportHealth(Bg(), std::nullopt).Is(ErrData));
  TransportHealth r;
  r.Connection = "connected";
  r.History = "idle";
  for (const char* account : {"wa", "tg"}) {
    r.AccountID = account;
    r.UpdatedAt = At(5);
    ASSERT_TRUE(store().PutTransportHealth(Bg(), r).ok());
  }
  // The newest write wins, whatever its time.
  r.Connection = "stopped";
  r.UpdatedAt = Now();
  ASSERT_TRUE(store().PutTransportHealth(Bg(), r).ok());
  auto all = *store().ListTransportHealth(Bg());
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].AccountID, "tg");
  EXPECT_EQ(all[0].Connection, "stopped");
  EXPECT_EQ(all[1].AccountID, "wa");
  EXPECT_EQ(*store().TransportHealth(Bg(), "none"), std::nullopt);
  // A stored record that no longer decodes fails its reads.
  Exec("UPDATE transport_health SET state_json='{\"account_id\":\"wa\"}' WHERE account_id='wa'");
  EXPECT_TRUE(store().TransportHealth(Bg(), "wa").status().Is(ErrData));
  EXPECT_TRUE(store().ListTransportHealth(Bg()).status().Is(ErrData));
  EXPECT_TRUE(store().TransportHealth(Bg(), "tg").ok());
}

}  // namespace
}  // namespace quorvel::corestore
