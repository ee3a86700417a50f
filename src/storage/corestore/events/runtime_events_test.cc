// The runtime event log on the real encrypted database: what an append admits and refuses,
// how times come back, and the bounds of a page.
#include "storage/corestore/events/runtime_events.h"

#include <gtest/gtest.h>

#include "storage/corestore/errors.h"
#include "storage/corestore/identifiers.h"
#include "storage/corestore/testdata/job_fixture.h"

namespace quorvel::corestore {
namespace {

using testutil::Bg;

RuntimeEvent NewEvent(const std::string& timestamp = "2025-03-04T05:06:07Z",
                      const std::string& payload = R"({"n":1})") {
  RuntimeEvent event;
  event.ID = *newUUID();
  event.SchemaVersion = 1;
  event.Kind = "extension.workflow.queued";
  event.Timestamp = timestamp;
  event.Source = "control";
  event.Payload = payload;
  return event;
}

class RuntimeEventLog : public testutil::JobStoreTest {
 protected:
  // Inserts `count` events directly, in one transaction, as other store parts do.
  void InsertEvents(int count) {
    base::Status s = store().update(Bg(), [&](sqlcipher::Session& session) -> base::Status {
      for (int i = 0; i < count; ++i) {
        QUORVEL_RETURN_IF_ERROR(
            session
                .Exec("INSERT INTO runtime_events(event_id,schema_version,kind,timestamp,source,"
                      "payload_json) VALUES(?,1,'bulk','2025-03-04T05:06:07+00:00','test','{}')",
                      {*newUUID()})
                .status());
      }
      return base::Status();
    });
    ASSERT_TRUE(s.ok()) << s.message();
  }
};

TEST_F(RuntimeEventLog, AppendStoresInUTCAndReadsBackInTheDocumentForm) {
  const struct {
    const char* given;
    const char* column;
    const char* read;
  } kCases[] = {
      {"2025-03-04T07:06:07.120+02:00", "2025-03-04T05:06:07.120+00:00",
       "2025-03-04T05:06:07.120Z"},
      {"2025-03-04T05:06:07.123456Z", "2025-03-04T05:06:07.123456+00:00",
       "2025-03-04T05:06:07.123456Z"},
      {"2025-03-03T23:06:07-06:00", "2025-03-04T05:06:07+00:00", "2025-03-04T05:06:07Z"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.given);
    RuntimeEvent event = NewEvent(c.given);
    event.Sequence = 987654;  // plays no part
    event.AccountID = "acct";
    auto sequence = store().AppendRuntimeEvent(Bg(), event);
    ASSERT_TRUE(sequence.ok()) << sequence.status().message();
    EXPECT_EQ(IntCell("SELECT sequence FROM runtime_events WHERE event_id=?", {event.ID}),
              static_cast<int64_t>(*sequence));
    EXPECT_EQ(TextCell("SELECT timestamp FROM runtime_events WHERE event_id=?", {event.ID}),
              c.column);
    auto read = store().RuntimeEventsAfter(Bg(), *sequence - 1, 1);
    ASSERT_TRUE(read.ok());
    ASSERT_EQ(read->size(), 1u);
    EXPECT_EQ(read->front().Sequence, *sequence);
    EXPECT_EQ(read->front().Timestamp, c.read);
    EXPECT_EQ(read->front().AccountID, "acct");
    EXPECT_EQ(read->front().ChatID, std::nullopt);
    EXPECT_EQ(read->front().Payload, event.Payload);
  }
}

TEST_F(RuntimeEventLog, AppendRefusesBadInputBeforeWriting) {
  const std::string big(16 * 1024 * 1024 - 1, ' ');
  const struct {
    const char* name;
    void (*change)(RuntimeEvent*, const std::string& big);
  } kCases[] = {
      {"upper-case id",
       [](RuntimeEvent* e, const std::string&) { e->ID = "ABCDEF00" + e->ID.substr(8); }},
      {"braced id", [](RuntimeEvent* e, const std::string&) { e->ID = "{" + e->ID + "}"; }},
      {"schema version 0", [](RuntimeEvent* e, const std::string&) { e->SchemaVersion = 0; }},
      {"blank kind", [](RuntimeEvent* e, const std::string&) { e->Kind = " \t "; }},
      {"empty payload", [](RuntimeEvent* e, const std::string&) { e->Payload = ""; }},
      {"payload over 16 MiB", [](RuntimeEvent* e, const std::string& b) { e->Payload = b + "{}"; }},
      {"payload not JSON", [](RuntimeEvent* e, const std::string&) { e->Payload = "{"; }},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    RuntimeEvent event = NewEvent();
    c.change(&event, big);
    EXPECT_TRUE(store().AppendRuntimeEvent(Bg(), event).Is(ErrData));
  }
  for (const char* time : {"2025-03-04 05:06:07Z", "2025-03-04T05:06:07", "yesterday"}) {
    SCOPED_TRACE(time);
    auto refused = store().AppendRuntimeEvent(Bg(), NewEvent(time));
    ASSERT_FALSE(refused.ok());
    EXPECT_TRUE(refused.Is(errEventTimestamp));
    EXPECT_FALSE(refused.Is(ErrData));
  }
  EXPECT_EQ(IntCell("SELECT count(*) FROM runtime_events"), 0);
}

TEST_F(RuntimeEventLog, AcceptsAnyJSONPayloadAndRefusesARepeatedIdentifier) {
  for (const char* payload : {"null", "42", "[1,2]", "\"x\""}) {
    SCOPED_TRACE(payload);
    EXPECT_TRUE(store().AppendRuntimeEvent(Bg(), NewEvent("2025-03-04T05:06:07Z", payload)).ok());
  }
  RuntimeEvent event = NewEvent();
  ASSERT_TRUE(store().AppendRuntimeEvent(Bg(), event).ok());
  auto again = store().AppendRuntimeEvent(Bg(), event);
  ASSERT_FALSE(again.ok());
  EXPECT_FALSE(again.Is(ErrData));
  EXPECT_EQ(IntCell("SELECT count(*) FROM runtime_events WHERE event_id=?", {event.ID}), 1);
}

TEST_F(RuntimeEventLog, PagesAreBounded) {
  auto latest = store().LatestRuntimeEventSequence(Bg());
  ASSERT_TRUE(latest.ok());
  EXPECT_EQ(*latest, 0u);
  auto empty = store().RuntimeEventsAfter(Bg(), 0, 10);
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());

  InsertEvents(10001);
  latest = store().LatestRuntimeEventSequence(Bg());
  ASSERT_TRUE(latest.ok());
  EXPECT_EQ(*latest, 10001u);
  const struct {
    const char* name;
    uint64_t after;
    int64_t limit;
    size_t want;
  } kCases[] = {
      {"limit above the cap", 0, 50000, 10000},
      {"after the tip", 10001, 10, 0},
      {"after 2^63", uint64_t{1} << 63, 10, 0},
      {"after 2^64 - 1", UINT64_MAX, 10, 0},
      {"last few", 9998, 10, 3},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto page = store().RuntimeEventsAfter(Bg(), c.after, c.limit);
    ASSERT_TRUE(page.ok()) << page.status().message();
    ASSERT_EQ(page->size(), c.want);
    for (size_t i = 0; i < page->size(); ++i) {
      EXPECT_EQ((*page)[i].Sequence, c.after + 1 + i);
    }
  }
  EXPECT_TRUE(store().RuntimeEventsAfter(Bg(), 0, 0).Is(sqlcipher::ErrInput));
  EXPECT_TRUE(store().RuntimeEventsAfter(Bg(), 0, -1).Is(ErrData));
}

TEST_F(RuntimeEventLog, OneMalformedRowFailsTheWholePage) {
  InsertEvents(3);
  const std::string id = TextCell("SELECT event_id FROM runtime_events WHERE sequence=2");
  const char* kDamage[] = {
      "UPDATE runtime_events SET event_id='not-a-uuid' WHERE sequence=2",
      "UPDATE runtime_events SET timestamp='2025-03-04' WHERE sequence=2",
      "UPDATE runtime_events SET payload_json='{' WHERE sequence=2",
      "UPDATE runtime_events SET schema_version=65536 WHERE sequence=2",
      "UPDATE runtime_events SET chat_id=x'00' WHERE sequence=2",
  };
  for (const char* damage : kDamage) {
    SCOPED_TRACE(damage);
    Exec(damage);
    EXPECT_TRUE(store().RuntimeEventsAfter(Bg(), 0, 10).Is(ErrData));
    Exec(
        "UPDATE runtime_events SET event_id=?,timestamp='2025-03-04T05:06:07+00:00',"
        "payload_json='{}',schema_version=1,chat_id=NULL WHERE sequence=2",
        {id});
    auto page = store().RuntimeEventsAfter(Bg(), 0, 10);
    ASSERT_TRUE(page.ok());
    EXPECT_EQ(page->size(), 3u);
  }
}

}  // namespace
}  // namespace quorvel::corestore
