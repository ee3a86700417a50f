// Provider media group buffers on a real encrypted store: admission, duplicates and
// conflicts, sealing by count, quiet window and hard deadline, the ready listing, delivery
// at a revision, late members, and refusals that leave the database untouched.
#include <gtest/gtest.h>

#include <chrono>

#include "storage/corestore/errors.h"
#include "storage/corestore/ingress/transport_groups.h"
#include "storage/corestore/store.h"
#include "storage/corestore/testdata/job_fixture.h"
#include "storage/corestore/timestamps.h"

namespace quorvel::corestore {
namespace {

using std::chrono::milliseconds;
using testutil::Bg;
using testutil::Now;

base::Time Ms(int64_t ms) { return Now().Add(milliseconds(ms)); }

TransportGroupAdmission Member(const std::string& id, int64_t cursor,
                               std::string payload = R"({"id":1})",
                               std::optional<uint32_t> index = std::nullopt,
                               std::optional<uint32_t> expected = std::nullopt,
                               bool wait = false, const std::string& group = "album-1") {
  TransportGroupAdmission a;
  a.Provider = "telegram";
  a.AccountID = "tg";
  a.ChatID = "42";
  a.GroupID = group;
  a.MemberID = id;
  a.MemberIndex = index;
  a.ExpectedCount = expected;
  a.WaitExpected = wait;
  a.Cursor = cursor;
  a.ObservedAt = Now();
  a.Payload = std::move(payload);
  return a;
}

class GroupStore : public testutil::JobStoreTest {
 protected:
  TransportGroupOutcome Admit(const TransportGroupAdmission& a, base::Time now = Now()) {
    auto out = store().AdmitTransportGroup(Bg(), a, now);
    EXPECT_TRUE(out.ok()) << out.status().message();
    return out.ok() ? *out : TransportGroupOutcome();
  }
  ReadyTransportGroups Ready(base::Time now, int64_t limit = 25) {
    auto out = store().ReadyTransportGroups(Bg(), "telegram", "tg", now, limit);
    EXPECT_TRUE(out.ok()) << out.status().message();
    return out.ok() ? *out : ReadyTransportGroups();
  }
  TransportGroup Group(const std::string& group = "album-1") {
    auto out = store().TransportGroup(Bg(), groupBufferID("telegram", "tg", "42", group));
    EXPECT_TRUE(out.ok() && out->has_value());
    return out.ok() && *out ? **out : TransportGroup();
  }
};

TEST(GroupBufferID, StableShapeAndDigest) {
  // Fixed values: the id and digest are the same on every call and every host.
  EXPECT_EQ(groupBufferID("telegram", "tg", "42", "album-1"),
            "161210f4-d66d-654c-47e8-07e8e7cebc6a");
  EXPECT_EQ(groupPayloadDigest(R"({"a":1})"),
            "809b213b65cd516e0aab3884e51b43a860cdeb59c09dc0c0204f1306c701cecd");
  // The length prefix keeps the texts apart.
  EXPECT_NE(groupBufferID("telegram", "tg", "42a", "lbum-1"),
            groupBufferID("telegram", "tg", "42", "album-1"));
  for (std::string_view bad : {"161210F4-d66d-654c-47e8-07e8e7cebc6a",
                               "161210f4d66d-654c-47e8-07e8e7cebc6a0", "",
                               "161210f4-d66d-654c-47e8-07e8e7cebc6"}) {
    EXPECT_FALSE(groupBufferIDShape(bad)) << bad;
  }
  EXPECT_FALSE(groupText({"ok", " \t"}));
  EXPECT_FALSE(groupText({std::string(513, 'x')}));
  EXPECT_FALSE(groupText({"\xff"}));
  EXPECT_TRUE(groupText({std::string(512, 'x')}));
}

TEST_F(GroupStore, OpensThenDuplicatesAndConflictingRepetitions) {
  TransportGroupOutcome first = Admit(Member("m1", 5, R"({"b":2, "a":1})"));
  EXPECT_FALSE(first.Duplicate);
  EXPECT_FALSE(first.Late);
  const TransportGroup& g = first.Buffer;
  EXPECT_EQ(g.ID, groupBufferID("telegram", "tg", "42", "album-1"));
  EXPECT_EQ(g.State, "open");
  EXPECT_EQ(g.Revision, 1u);
  EXPECT_EQ(g.OpenedAt, Now());
  EXPECT_EQ(g.QuietAt, Ms(750));
  EXPECT_EQ(g.HardAt, Ms(3000));
  ASSERT_EQ(g.Members.size(), 1u);
  EXPECT_EQ(g.Members[0].Payload, R"({"a":1,"b":2})");  // canonical form

  const std::string before = testutil::Fingerprint(path());
  TransportGroupOutcome again = Admit(Member("m1", 5, R"({"a":1,"b":2})"), Ms(100));
  EXPECT_TRUE(again.Duplicate);
  EXPECT_EQ(again.Buffer, g);
  EXPECT_EQ(testutil::Fingerprint(path()), before);

  struct Case {
    const char* name;
    TransportGroupAdmission admission;
  };
  const Case conflicts[] = {
      {"other payload", Member("m1", 5, R"({"a":2})")},
      {"other cursor", Member("m1", 6, R"({"a":1,"b":2})")},
      {"index where none was stored", Member("m1", 5, R"({"a":1,"b":2})", 0)},
  };
  for (const Case& c : conflicts) {
    SCOPED_TRACE(c.name);
    auto out = store().AdmitTransportGroup(Bg(), c.admission, Ms(100));
    EXPECT_TRUE(out.status().Is(ErrData)) << out.status().message();
  }
  EXPECT_EQ(Group(), g);
}

TEST_F(GroupStore, RefusedWritesLeaveNothingBehind) {
  // A buffer of two indexed members with expected count 3, and a delivered one.
  Admit(Member("m0", 1, "{}", 0, 3));
  Admit(Member("m1", 2, "{}", 1));
  Admit(Member("x0", 1, "{}", std::nullopt, 1, false, "album-2"));
  const TransportGroup sealed = Group("album-2");
  ASSERT_EQ(sealed.State, "sealed");
  // A full buffer.
  for (int i = 0; i < 10; ++i) {
    Admit(Member("f" + std::to_string(i), i, "{}", std::nullopt, std::nullopt, false, "full"));
  }
  ASSERT_EQ(Group("full").State, "sealed");

  auto blank = Member("m9", 3);
  blank.ChatID = " ";
  auto long_member = Member(std::string(513, 'm'), 3);
  auto negative = Member("m9", -1);
  auto zero_count = Member("m9", 3, "{}", std::nullopt, 0);
  auto eleven = Member("m9", 3, "{}", std::nullopt, 11);
  auto big = Member("m9", 3, "\"" + std::string(kGroupPayloadMax, 'p') + "\"");
  auto not_json = Member("m9", 3, "{");
  auto old = Member("m9", 3);
  old.ObservedAt = base::Time::FromUnix(-62167219201);  // the year -1
  auto other_count = Member("m9", 3, "{}", std::nullopt, 4);
  auto same_index = Member("m9", 3, "{}", 1);
  auto eleventh = Member("f10", 10, "{}", std::nullopt, std::nullopt, false, "full");

  const std::string before = testutil::Fingerprint(path());
  struct Case {
    const char* name;
    std::function<base::Status()> call;
    bool data = true;  // ErrData; else the statement's own error
  };
  const std::string id = Group().ID;
  const Case cases[] = {
      {"blank chat", [&] { return store().AdmitTransportGroup(Bg(), blank, Now()).status(); }},
      {"member id over 512 bytes",
       [&] { return store().AdmitTransportGroup(Bg(), long_member, Now()).status(); }},
      {"negative cursor", [&] { return store().AdmitTransportGroup(Bg(), negative, Now()).status(); }},
      {"expected 0", [&] { return store().AdmitTransportGroup(Bg(), zero_count, Now()).status(); }},
      {"expected 11", [&] { return store().AdmitTransportGroup(Bg(), eleven, Now()).status(); }},
      {"payload over 1 MiB", [&] { return store().AdmitTransportGroup(Bg(), big, Now()).status(); }},
      {"payload not JSON", [&] { return store().AdmitTransportGroup(Bg(), not_json, Now()).status(); }},
      {"observed before year 0", [&] { return store().AdmitTransportGroup(Bg(), old, Now()).status(); }},
      {"now after year 9999",
       [&] {
         return store().AdmitTransportGroup(Bg(), Member("m9", 3), base::Time::FromUnix(253402300800)).status();
       }},
      {"disagreeing expected count",
       [&] { return store().AdmitTransportGroup(Bg(), other_count, Now()).status(); }},
      {"eleventh member", [&] { return store().AdmitTransportGroup(Bg(), eleventh, Now()).status(); }},
      {"second member with one provider index",
       [&] { return store().AdmitTransportGroup(Bg(), same_index, Now()).status(); }, false},
      {"expectation differing while open",
       [&] {
         return store()
             .ObserveTransportGroup(Bg(), {"telegram", "tg", "42", "album-1", 2}, Now())
             .status();
       }},
      {"expectation of 0",
       [&] {
         return store()
             .ObserveTransportGroup(Bg(), {"telegram", "tg", "42", "nothing", 0}, Now())
             .status();
       }},
      {"ready with blank account",
       [&] { return store().ReadyTransportGroups(Bg(), "telegram", "", Now(), 5).status(); }},
      {"delivery of an open buffer",
       [&] { return store().DeliverTransportGroup(Bg(), id, 2, Now()).status(); }},
      {"delivery at a stale revision",
       [&] { return store().DeliverTransportGroup(Bg(), sealed.ID, 1, Now()).status(); }},
      {"delivery at revision 2^63",
       [&] {
         return store().DeliverTransportGroup(Bg(), sealed.ID, uint64_t{1} << 63, Now()).status();
       }},
      {"delivery of a buffer not stored",
       [&] {
         return store()
             .DeliverTransportGroup(Bg(), groupBufferID("telegram", "tg", "42", "none"), 1, Now())
             .status();
       }},
      {"delivery of a malformed id",
       [&] { return store().DeliverTransportGroup(Bg(), "album-1", 1, Now()).status(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Status s = c.call();
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.Is(ErrData), c.data) << s.message();
    EXPECT_EQ(testutil::Fingerprint(path()), before);
  }
  EXPECT_EQ(Group().Members.size(), 2u);
  EXPECT_EQ(Group().Revision, 2u);
}

TEST_F(GroupStore, SealsByCount) {
  // Ten members seal "max_members" at the tenth even when ten are expected.
  for (uint32_t i = 0; i < 10; ++i) {
    TransportGroupOutcome out = Admit(Member("m" + std::to_string(i), i, "{}", std::nullopt, 10));
    EXPECT_EQ(out.Buffer.State, i < 9 ? "open" : "sealed") << i;
    EXPECT_EQ(out.Buffer.Revision, i + 1);
  }
  EXPECT_EQ(Group().Reason, "max_members");
  EXPECT_EQ(Group().SealedAt, Now());

  // A first member announcing a single member seals at once, at revision 2.
  TransportGroupOutcome single = Admit(Member("s", 1, "{}", std::nullopt, 1, false, "single"));
  EXPECT_EQ(single.Buffer.State, "sealed");
  EXPECT_EQ(single.Buffer.Revision, 2u);
  EXPECT_EQ(single.Buffer.Reason, "quiet");

  // An expected count reached seals "quiet"; members come back in provider index order.
  Admit(Member("b", 1, R"("b")", 1, 2, false, "pair"));
  TransportGroupOutcome pair = Admit(Member("a", 2, R"("a")", 0, std::nullopt, false, "pair"));
  EXPECT_EQ(pair.Buffer.State, "sealed");
  EXPECT_EQ(pair.Buffer.Reason, "quiet");
  ASSERT_EQ(pair.Buffer.Members.size(), 2u);
  EXPECT_EQ(pair.Buffer.Members[0].ID, "a");
  EXPECT_EQ(pair.Buffer.Members[0].Ordinal, 1u);
  EXPECT_EQ(pair.Buffer.LastCursor, 2);
}

TEST_F(GroupStore, QuietWindowHardDeadlineAndWaitFlag) {
  // Members 500 ms apart move the quiet deadline, never past the hard deadline.
  for (int i = 0; i < 6; ++i) Admit(Member("m" + std::to_string(i), i), Ms(500 * i));
  TransportGroup moving = Group();
  EXPECT_EQ(moving.QuietAt, Ms(3000));
  EXPECT_EQ(moving.HardAt, Ms(3000));
  EXPECT_EQ(moving.LastMemberAt, Ms(2500));
  EXPECT_EQ(moving.State, "open");

  // Quiet: due 750 ms after the last member. Waiting: only the hard deadline.
  Admit(Member("q", 1, "{}", std::nullopt, std::nullopt, false, "quiet"), Ms(1000));
  Admit(Member("w", 1, "{}", std::nullopt, std::nullopt, true, "wait"), Ms(1000));
  ReadyTransportGroups early = Ready(Ms(1749));
  EXPECT_TRUE(early.Groups.empty());
  ASSERT_TRUE(early.Next.has_value());
  EXPECT_EQ(*early.Next, Ms(1750));

  ReadyTransportGroups quiet = Ready(Ms(1750));
  ASSERT_EQ(quiet.Groups.size(), 1u);
  EXPECT_EQ(quiet.Groups[0].GroupID, "quiet");
  EXPECT_EQ(quiet.Groups[0].Reason, "quiet");
  EXPECT_EQ(quiet.Groups[0].Revision, 2u);
  EXPECT_EQ(Group("wait").State, "open");
  EXPECT_EQ(*quiet.Next, Ms(3000));  // album-1's hard deadline

  // At exactly the hard deadline the group expires.
  ReadyTransportGroups hard = Ready(Ms(3000));
  ASSERT_EQ(hard.Groups.size(), 2u);
  EXPECT_EQ(hard.Groups[0].GroupID, "quiet");  // oldest sealed first
  EXPECT_EQ(hard.Groups[1].GroupID, "album-1");
  EXPECT_EQ(hard.Groups[1].State, "expired");
  EXPECT_EQ(hard.Groups[1].Reason, "hard_deadline");
  EXPECT_EQ(hard.Groups[1].Degradation,
            "media group reached its hard deadline; provider members may be missing");
  EXPECT_EQ(*hard.Next, Ms(4000));  // the waiting group's hard deadline

  // Listed again until delivered, at most `limit`.
  ReadyTransportGroups limited = Ready(Ms(3001), 0);
  ASSERT_EQ(limited.Groups.size(), 1u);
  EXPECT_EQ(limited.Groups[0].GroupID, "quiet");
  auto delivered = store().DeliverTransportGroup(Bg(), limited.Groups[0].ID, 2, Ms(3002));
  ASSERT_TRUE(delivered.ok()) << delivered.status().message();
  EXPECT_EQ(delivered->State, "delivered");
  EXPECT_EQ(delivered->Revision, 3u);
  ReadyTransportGroups rest = Ready(Ms(4000));
  ASSERT_EQ(rest.Groups.size(), 2u);
  EXPECT_EQ(rest.Groups[1].GroupID, "wait");
  EXPECT_FALSE(rest.Next.has_value());
}

TEST_F(GroupStore, ExpectationsDeliveryAndLateMembers) {
  // An expectation before the first member is not kept.
  auto none = store().ObserveTransportGroup(Bg(), {"telegram", "tg", "42", "album-1", 2}, Now());
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
  Admit(Member("m0", 1));
  Admit(Member("m1", 2));
  EXPECT_FALSE(Group().ExpectedCount.has_value());
  EXPECT_EQ(Group().State, "open");

  // An expectation the members already reach seals the group.
  auto seen = store().ObserveTransportGroup(Bg(), {"telegram", "tg", "42", "album-1", 2}, Ms(10));
  ASSERT_TRUE(seen.ok() && seen->has_value());
  EXPECT_EQ((*seen)->State, "sealed");
  EXPECT_EQ((*seen)->Revision, 3u);
  // Ignored once sealed, even when it differs.
  auto ignored = store().ObserveTransportGroup(Bg(), {"telegram", "tg", "42", "album-1", 7}, Ms(20));
  ASSERT_TRUE(ignored.ok() && ignored->has_value());
  EXPECT_EQ(**ignored, **seen);

  // A member between the listing and the delivery makes the delivery stale.
  Admit(Member("m2", 3), Ms(30));
  EXPECT_EQ(Group().Revision, 4u);
  EXPECT_TRUE(store().DeliverTransportGroup(Bg(), Group().ID, 3, Ms(40)).status().Is(ErrData));
  auto delivered = store().DeliverTransportGroup(Bg(), Group().ID, 4, Ms(40));
  ASSERT_TRUE(delivered.ok());
  EXPECT_EQ(delivered->DeliveredAt, Ms(40));
  // Delivered again, whatever the revision.
  auto twice = store().DeliverTransportGroup(Bg(), Group().ID, 1, Ms(50));
  ASSERT_TRUE(twice.ok());
  EXPECT_EQ(*twice, *delivered);

  // A late member is stored, marks the group once and is reported late.
  TransportGroupOutcome late = Admit(Member("m3", 9), Ms(60));
  EXPECT_TRUE(late.Late);
  EXPECT_FALSE(late.Duplicate);
  EXPECT_EQ(late.Buffer.State, "delivered");
  EXPECT_EQ(late.Buffer.Revision, 6u);
  EXPECT_EQ(late.Buffer.Members.size(), 4u);
  EXPECT_EQ(late.Buffer.Degradation, "late member arrived after group delivery");
  TransportGroupOutcome repeat = Admit(Member("m3", 9), Ms(70));
  EXPECT_TRUE(repeat.Duplicate);
  EXPECT_TRUE(repeat.Late);
  EXPECT_EQ(repeat.Buffer.Revision, 6u);
}

TEST_F(GroupStore, AlteredPayloadMakesTheBufferUnreadable) {
  Admit(Member("m0", 1, R"({"a":1})"));
  const std::string id = Group().ID;
  testutil::Damage(path(), "UPDATE transport_group_buffer_members SET payload_json='{\"a\":2}'");
  EXPECT_TRUE(store().TransportGroup(Bg(), id).status().Is(ErrData));
  EXPECT_TRUE(store().AdmitTransportGroup(Bg(), Member("m1", 2), Now()).status().Is(ErrData));
  EXPECT_TRUE(store().ReadyTransportGroups(Bg(), "telegram", "tg", Ms(5000), 5).status().Is(ErrData));
}

TEST_F(GroupStore, AnswerForm) {
  TransportGroupOutcome out = Admit(Member("m0", 1, R"({"a":1})", 3));
  EXPECT_EQ(out.JSON(),
            R"({"buffer":{"account_id":"tg","buffer_id":"161210f4-d66d-654c-47e8-07e8e7cebc6a",)"
            R"("chat_id":"42","expected_member_count":null,"first_provider_cursor":1,)"
            R"("hard_deadline_at":"2025-03-04T05:06:10.250Z","last_member_at":"2025-03-04T05:06:07.250Z",)"
            R"("last_provider_cursor":1,"members":[{"member_ordinal":0,)"
            R"("observed_at":"2025-03-04T05:06:07.250Z","payload":{"a":1},)"
            R"("payload_digest":"809b213b65cd516e0aab3884e51b43a860cdeb59c09dc0c0204f1306c701cecd",)"
            R"("provider_cursor":1,"provider_member_id":"m0","provider_member_index":3}],)"
            R"("opened_at":"2025-03-04T05:06:07.250Z","provider":"telegram",)"
            R"("provider_group_id":"album-1","quiet_deadline_at":"2025-03-04T05:06:08Z",)"
            R"("state":"open","state_revision":1,"wait_for_expected_member_count":false},)"
            R"("duplicate":false,"late_after_delivery":false})");
  EXPECT_EQ(ReadyTransportGroups().JSON(), R"({"groups":[]})");
}

}  // namespace
}  // namespace quorvel::corestore
