// A child process with a dispatch factory installed appends runtime events in a loop, alone
// and several to a transaction, and is killed with SIGKILL. After the database is reopened,
// every event written while the factory was installed has exactly one dispatch job and every
// dispatch job names a stored event: an event never commits without its job, nor a job
// without its event.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>

#include "storage/corestore/events/dispatch.h"
#include "storage/corestore/identifiers.h"
#include "storage/corestore/testdata/crash_child.h"
#include "storage/corestore/testdata/test_util.h"
#include "testing/temp_dir.h"

namespace quorvel::corestore {
namespace {

using sqlcipher::Limits;
using sqlcipher::Session;
using testutil::Bg;
using testutil::kKey;

constexpr int kBeforeReady = 200;  // events the child writes before it says it is ready

RuntimeEvent NewEvent(int n) {
  RuntimeEvent event;
  event.ID = *newUUID();
  event.SchemaVersion = 1;
  event.Kind = "crash.loop";
  event.Timestamp = "2025-03-04T05:06:07Z";
  event.Source = "test";
  event.Payload = "{\"n\":" + std::to_string(n) + "}";
  return event;
}

// Runs in the child process only.
TEST(EventDispatchCrashChild, Run) {
  const char* dir = std::getenv("QUORVEL_EVENT_CRASH_DIR");
  if (dir == nullptr) GTEST_SKIP() << "runs only as a crash child";
  const std::string base(dir);
  auto store = Store::Open(Bg(), base + "/quorvel.db", kKey);
  if (!store.ok()) ::_exit(5);
  auto uninstall = (*store)->InstallEventDispatchFactory(
      []() -> base::Result<std::optional<EventDispatchPlanner>> {
        return std::optional<EventDispatchPlanner>(
            [](const RuntimeEvent&) -> base::Result<std::optional<std::string>> {
              return std::optional<std::string>(R"({"event":null,"hooks":["h"]})");
            });
      });
  if (!uninstall.ok()) ::_exit(6);
  for (int n = 0;; ++n) {
    if (n % 2 == 0) {
      if (!(*store)->AppendRuntimeEvent(Bg(), NewEvent(n)).ok()) ::_exit(7);
    } else {
      base::Status s = (*store)->update(Bg(), [&](Session& session) -> base::Status {
        for (int k = 0; k < 3; ++k) {
          QUORVEL_RETURN_IF_ERROR(
              session
                  .Exec("INSERT INTO runtime_events(event_id,schema_version,kind,timestamp,"
                        "source,payload_json) VALUES(?,1,'crash.batch',"
                        "'2025-03-04T05:06:07+00:00','test','{}')",
                        {*newUUID()})
                  .status());
        }
        return base::Status();
      });
      if (!s.ok()) ::_exit(8);
    }
    if (n == kBeforeReady) {
      FILE* f = std::fopen((base + "/ready").c_str(), "w");
      if (f == nullptr) ::_exit(9);
      std::fclose(f);
    }
  }
}

int64_t Count(Store& store, const std::string& sql) {
  int64_t n = -1;
  base::Status s = store.view(Bg(), [&](Session& session) -> base::Status {
    QUORVEL_ASSIGN_OR_RETURN(auto rows, session.Query(sql, {}, Limits{1, 1, 64}));
    n = std::get<int64_t>(rows.at(0).at(0));
    return base::Status();
  });
  EXPECT_TRUE(s.ok()) << sql << ": " << s.message();
  return n;
}

TEST(EventDispatchCrash, NoEventWithoutItsJobAfterAKill) {
  testing::TempDir dir;
  const std::string path = dir.Join("quorvel.db");
  uint64_t start = 0;
  {
    auto store = testutil::MustCreate(path);
    ASSERT_NE(store, nullptr);
    // Written before any factory is installed: these never get a job.
    for (int n = 0; n < 5; ++n) ASSERT_TRUE(store->AppendRuntimeEvent(Bg(), NewEvent(n)).ok());
    start = *store->LatestRuntimeEventSequence(Bg());
    ASSERT_TRUE(store->Close().ok());
  }

  const int status = testutil::KillChildWhenReady(
      "EventDispatchCrashChild.Run", {"QUORVEL_EVENT_CRASH_DIR=" + dir.path()}, dir.Join("ready"));
  ASSERT_TRUE(WIFSIGNALED(status)) << "child status " << status;
  ASSERT_TRUE(std::filesystem::exists(dir.Join("ready"))) << "the child never got going";

  auto reopened = Store::Open(Bg(), path, kKey);
  ASSERT_TRUE(reopened.ok()) << reopened.status().message();
  Store& store = **reopened;
  const std::string after = std::to_string(start);
  EXPECT_GT(Count(store, "SELECT count(*) FROM runtime_events WHERE sequence>" + after),
            kBeforeReady);
  // Every event written under the factory has exactly one job ...
  EXPECT_EQ(
      Count(store, "SELECT count(*) FROM runtime_events AS e WHERE e.sequence>" + after +
                       " AND (SELECT count(*) FROM jobs AS j WHERE j.kind='event_dispatch' AND "
                       "j.idempotency_key='event-dispatch:'||e.event_id AND "
                       "json_extract(j.payload_json,'$.event.id')=e.event_id AND "
                       "json_extract(j.payload_json,'$.event.sequence')=e.sequence)<>1"),
      0);
  // ... the events before it have none, and no job names an event that is not stored.
  EXPECT_EQ(Count(store,
                  "SELECT count(*) FROM jobs AS j WHERE j.kind='event_dispatch' AND NOT EXISTS("
                  "SELECT 1 FROM runtime_events AS e WHERE e.sequence>" +
                      after + " AND j.idempotency_key='event-dispatch:'||e.event_id)"),
            0);
  EXPECT_TRUE(store.VerifyIntegrity(Bg()).ok());
}

}  // namespace
}  // namespace quorvel::corestore
