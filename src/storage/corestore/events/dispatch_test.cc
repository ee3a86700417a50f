// The dispatch hook inside every write transaction, on the real encrypted database: the
// factory slot, the jobs a planner asks for, their payloads, and the rollback of the whole
// write when planning fails.
#include "storage/corestore/events/dispatch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "storage/corestore/errors.h"
#include "storage/corestore/identifiers.h"
#include "storage/corestore/testdata/job_fixture.h"

namespace quorvel::corestore {
namespace {

using sqlcipher::Session;
using testutil::Bg;

const base::Sentinel errPlanner("planner refused the event");
const base::Sentinel errFactory("factory unavailable");

RuntimeEvent NewEvent() {
  RuntimeEvent event;
  event.ID = *newUUID();
  event.SchemaVersion = 1;
  event.Kind = "task.completed";
  event.Timestamp = "2025-03-04T05:06:07.25Z";
  event.Source = "control";
  event.ChatID = "chat";
  event.Payload = R"({"task":"t1"})";
  return event;
}

EventDispatchFactory Yielding(EventDispatchPlanner planner) {
  return [planner]() -> base::Result<std::optional<EventDispatchPlanner>> { return {planner}; };
}

class EventDispatch : public testutil::JobStoreTest {
 protected:
  void TearDown() override {
    if (uninstall_) uninstall_();
  }

  void Install(EventDispatchFactory factory) {
    auto uninstall = store().InstallEventDispatchFactory(std::move(factory));
    ASSERT_TRUE(uninstall.ok());
    uninstall_ = *uninstall;
  }

  // One write that appends `count` events by direct inserts, as other store parts do, and
  // one row of its own into `audit_log`.
  base::Status WriteEvents(int count, std::vector<std::string>* ids = nullptr) {
    return store().update(Bg(), [&](Session& s) -> base::Status {
      for (int i = 0; i < count; ++i) {
        std::string id = *newUUID();
        QUORVEL_RETURN_IF_ERROR(
            s.Exec("INSERT INTO runtime_events(event_id,schema_version,kind,timestamp,source,"
                   "payload_json) VALUES(?,1,'bulk','2025-03-04T05:06:07+00:00','test',?)",
                   {id, "{\"n\":" + std::to_string(i) + "}"})
                .status());
        if (ids != nullptr) ids->push_back(id);
      }
      return s
          .Exec(
              "INSERT INTO audit_log(timestamp,actor,action,object,details_json) "
              "VALUES('2025-03-04T05:06:07+00:00','test','write','events','{}')")
          .status();
    });
  }

  int64_t Count(const std::string& table) { return IntCell("SELECT count(*) FROM " + table); }
  int64_t DispatchJobs() {
    return IntCell("SELECT count(*) FROM jobs WHERE kind='event_dispatch'");
  }

  std::function<void()> uninstall_;
};

TEST_F(EventDispatch, PlansEveryEventOfAWriteInOrder) {
  std::vector<uint64_t> seen;
  Install(Yielding([&](const RuntimeEvent& e) -> base::Result<std::optional<std::string>> {
    seen.push_back(e.Sequence);
    return std::optional<std::string>(R"({"hooks":[],"automations":[],"event":null})");
  }));
  std::vector<std::string> ids;
  const auto [generation, channel] = store().JobChanges();
  ASSERT_TRUE(WriteEvents(2500, &ids).ok());
  EXPECT_TRUE(channel->Closed());  // the queued jobs woke the watchers

  ASSERT_EQ(seen.size(), 2500u);
  for (size_t i = 0; i < seen.size(); ++i) ASSERT_EQ(seen[i], i + 1);
  EXPECT_EQ(DispatchJobs(), 2500);
  for (size_t i : {size_t{0}, size_t{999}, size_t{1000}, size_t{2499}}) {
    SCOPED_TRACE(i);
    auto job = store().JobByIdempotencyKey(Bg(), "event-dispatch:" + ids[i]);
    ASSERT_TRUE(job.ok() && job->has_value());
    const DurableJob& j = **job;
    EXPECT_EQ(j.Kind, "event_dispatch");
    EXPECT_EQ(j.Queue, "default");
    EXPECT_EQ(j.Priority, 0);
    EXPECT_EQ(j.OriginJSON, "{}");
    EXPECT_EQ(j.State, "queued");
    EXPECT_EQ(j.MaxAttempts, 3);
    EXPECT_EQ(
        j.PayloadJSON,
        R"({"automations":[],"event":{"sequence":)" + std::to_string(i + 1) + R"(,"id":")" +
            ids[i] +
            R"(","schema_version":1,"kind":"bulk","timestamp":"2025-03-04T05:06:07Z","source":"test","account_id":null,"chat_id":null,"agent_id":null,"payload":{"n":)" +
            std::to_string(i) + R"(}},"hooks":[]})");
  }
}

// The new events are read a page of 1,000 at a time: a probe that removes the 1,000th and
// the 1,001st event while the first one is planned finds the 1,000th still planned (it was
// read with the first page) and the 1,001st gone (the second page is read afterwards).
TEST_F(EventDispatch, ReadsTheNewEventsInPagesOfAThousand) {
  Session* writing = nullptr;
  std::vector<std::string> ids;
  std::vector<std::string> seen;
  Install(Yielding([&](const RuntimeEvent& e) -> base::Result<std::optional<std::string>> {
    if (seen.empty()) {
      for (size_t i : {size_t{999}, size_t{1000}}) {
        QUORVEL_RETURN_IF_ERROR(
            writing->Exec("DELETE FROM runtime_events WHERE event_id=?", {ids[i]}).status());
      }
    }
    seen.push_back(e.ID);
    return std::optional<std::string>();
  }));
  base::Status s = store().update(Bg(), [&](Session& session) -> base::Status {
    writing = &session;
    for (int i = 0; i < 2500; ++i) {
      ids.push_back(*newUUID());
      QUORVEL_RETURN_IF_ERROR(
          session
              .Exec("INSERT INTO runtime_events(event_id,schema_version,kind,timestamp,source,"
                    "payload_json) VALUES(?,1,'bulk','2025-03-04T05:06:07+00:00','test','{}')",
                    {ids.back()})
              .status());
    }
    return base::Status();
  });
  ASSERT_TRUE(s.ok()) << s.message();
  std::vector<std::string> want = ids;
  want.erase(want.begin() + 1000);
  EXPECT_EQ(seen, want);
}

TEST_F(EventDispatch, PayloadFormsAndSkippedEvents) {
  std::string answer;
  Install(Yielding([&](const RuntimeEvent&) -> base::Result<std::optional<std::string>> {
    if (answer == "absent") return std::optional<std::string>();
    return std::optional<std::string>(answer);
  }));
  const struct {
    const char* planner;
    const char* payload;  // "" when no job is queued
  } kCases[] = {
      {"absent", ""},
      {R"({"hooks":["h1"]})", "{EVENT}"},
      {R"({ "hooks" : [ "h1" ], "event" : 7, "automations" : {"a" : 1} })",
       R"({"automations":{"a":1},"event":{EVENT},"hooks":["h1"]})"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.planner);
    answer = c.planner;
    RuntimeEvent event = NewEvent();
    auto sequence = store().AppendRuntimeEvent(Bg(), event);
    ASSERT_TRUE(sequence.ok()) << sequence.status().message();
    auto job = store().JobByIdempotencyKey(Bg(), "event-dispatch:" + event.ID);
    ASSERT_TRUE(job.ok());
    if (std::string(c.payload).empty()) {
      EXPECT_FALSE(job->has_value());
      continue;
    }
    ASSERT_TRUE(job->has_value());
    const std::string form =
        R"({"sequence":)" + std::to_string(*sequence) + R"(,"id":")" + event.ID +
        R"(","schema_version":1,"kind":"task.completed","timestamp":"2025-03-04T05:06:07.250Z","source":"control","account_id":null,"chat_id":"chat","agent_id":null,"payload":{"task":"t1"}})";
    std::string want = c.payload;
    want.replace(want.find("{EVENT}"), 7, form);
    EXPECT_EQ((*job)->PayloadJSON, want);
  }
}

TEST_F(EventDispatch, ARefusedPlanRollsTheWholeWriteBack) {
  int calls = 0;
  std::string answer = "{}";
  Install(Yielding([&](const RuntimeEvent&) -> base::Result<std::optional<std::string>> {
    if (++calls == 2000) return errPlanner;
    return std::optional<std::string>(answer);
  }));
  base::Status failed = WriteEvents(2500);
  EXPECT_TRUE(failed.Is(errPlanner)) << failed.message();
  EXPECT_EQ(Count("runtime_events"), 0);
  EXPECT_EQ(DispatchJobs(), 0);
  EXPECT_EQ(IntCell("SELECT count(*) FROM audit_log WHERE action='write'"), 0);

  // A planner value that is not a JSON object fails the write as a whole.
  for (const char* value : {"null", "[1]", "3", "", "{"}) {
    SCOPED_TRACE(value);
    calls = 0;
    answer = value;
    EXPECT_TRUE(WriteEvents(1).Is(ErrData));
    EXPECT_EQ(Count("runtime_events"), 0);
    EXPECT_EQ(IntCell("SELECT count(*) FROM audit_log WHERE action='write'"), 0);
  }
}

TEST_F(EventDispatch, FactorySlot) {
  std::atomic<int> factory_calls{0};
  bool fail = false;
  EventDispatchFactory counting = [&]() -> base::Result<std::optional<EventDispatchPlanner>> {
    ++factory_calls;
    if (fail) return errFactory;
    return std::optional<EventDispatchPlanner>();  // nothing enabled: no planner
  };
  EXPECT_TRUE(store().InstallEventDispatchFactory(nullptr).Is(ErrData));
  auto first = store().InstallEventDispatchFactory(counting);
  ASSERT_TRUE(first.ok());
  EXPECT_TRUE(store().InstallEventDispatchFactory(counting).Is(ErrData));

  // No planner: the write runs as without a factory.
  ASSERT_TRUE(WriteEvents(3).ok());
  EXPECT_EQ(factory_calls.load(), 1);
  EXPECT_EQ(DispatchJobs(), 0);

  // A failing factory fails every write before its transaction opens.
  fail = true;
  EXPECT_TRUE(WriteEvents(1).Is(errFactory));
  EXPECT_TRUE(store().AppendRuntimeEvent(Bg(), NewEvent()).Is(errFactory));
  EXPECT_EQ(Count("runtime_events"), 3);

  // Uninstalling clears only its own installation.
  (*first)();
  ASSERT_TRUE(WriteEvents(1).ok());
  EXPECT_EQ(Count("runtime_events"), 4);
  Install(Yielding([](const RuntimeEvent&) -> base::Result<std::optional<std::string>> {
    return std::optional<std::string>("{}");
  }));
  (*first)();
  ASSERT_TRUE(WriteEvents(2).ok());
  EXPECT_EQ(DispatchJobs(), 2);

  // Without a factory nothing more is queued.
  uninstall_();
  uninstall_ = nullptr;
  ASSERT_TRUE(WriteEvents(2500).ok());
  EXPECT_EQ(DispatchJobs(), 2);
}

TEST_F(EventDispatch, AttachForAStoredEvent) {
  RuntimeEvent event = NewEvent();
  auto sequence = store().AppendRuntimeEvent(Bg(), event);
  ASSERT_TRUE(sequence.ok());
  auto stored = store().RuntimeEventsAfter(Bg(), *sequence - 1, 1);
  ASSERT_TRUE(stored.ok() && stored->size() == 1);
  const RuntimeEvent& as_read = stored->front();

  const struct {
    const char* name;
    void (*change)(RuntimeEvent*);
  } kRefused[] = {
      {"sequence 0", [](RuntimeEvent* e) { e->Sequence = 0; }},
      {"sequence without event", [](RuntimeEvent* e) { e->Sequence += 100; }},
      {"time written +00:00",
       [](RuntimeEvent* e) { e->Timestamp = "2025-03-04T05:06:07.250+00:00"; }},
      {"other payload", [](RuntimeEvent* e) { e->Payload = R"({"task":"t2"})"; }},
      {"other identifier", [](RuntimeEvent* e) { e->ID = *newUUID(); }},
  };
  for (const auto& c : kRefused) {
    SCOPED_TRACE(c.name);
    RuntimeEvent changed = as_read;
    c.change(&changed);
    EXPECT_TRUE(
        store().AttachRuntimeEventDispatch(Bg(), changed, "{}", testutil::Now()).Is(ErrData));
  }
  EXPECT_TRUE(store().AttachRuntimeEventDispatch(Bg(), as_read, "[]", testutil::Now()).Is(ErrData));
  EXPECT_EQ(DispatchJobs(), 0);

  ASSERT_TRUE(
      store().AttachRuntimeEventDispatch(Bg(), as_read, R"({"event":1})", testutil::Now()).ok());
  ASSERT_TRUE(
      store().AttachRuntimeEventDispatch(Bg(), as_read, R"({"x":2})", testutil::Now()).ok());
  EXPECT_EQ(DispatchJobs(), 1);
  auto job = store().JobByIdempotencyKey(Bg(), "event-dispatch:" + event.ID);
  ASSERT_TRUE(job.ok() && job->has_value());
  EXPECT_EQ((*job)->PayloadJSON.rfind(R"({"event":{"sequence":)", 0), 0u);
}

}  // namespace
}  // namespace quorvel::corestore
