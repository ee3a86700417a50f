// The tool runtime's store on the real encrypted Core store: a guarded call's identity,
// begin, dispatch under the turn's lease and settlement go through the ledger.
#include "control/toolruntime/core_store.h"

#include <gtest/gtest.h>

#include "control/toolruntime/errors.h"
#include "storage/corestore/create.h"
#include "storage/corestore/identifiers.h"
#include "storage/corestore/jobs.h"
#include "storage/corestore/timestamps.h"
#include "testing/temp_dir.h"

namespace quorvel::toolruntime {
namespace {

const base::Context kCtx = base::Context::Background();
const std::string kKey = "x'5C1A4F0E9B7D3A2C6E8F1B4D7A9C2E5F0B3D6A8C1E4F7B9D2A5C8E0F3B6D9A1C'";
const base::Time kNow = base::Time::FromUnix(1'900'000'000);
constexpr char kBootstrap[] =
    R"({"agent_links":[],"agents":{"main":{}},"routing":{"routes":{"g":{"account":"wa","agent":"main","conversation":"group@g.us"}}},"schema_version":20})";

TEST(CoreToolStore, LedgerThroughTheCoreStore) {
  testing::TempDir dir;
  std::unique_ptr<corestore::Store> core;
  ASSERT_TRUE(
      corestore::CreateExclusive(kCtx, dir.Join("quorvel.db"), kKey, kBootstrap, kNow, &core).ok());
  // An accepted turn of the conversation, its job leased by the lane.
  const std::string op = *corestore::newUUID();
  corestore::JobOrigin origin;
  origin.AgentID = "main";
  origin.AccountID = "wa";
  origin.ChatID = "group@g.us";
  origin.OperationID = op;
  origin.OwnsOperation = true;
  origin.LaneSequence = 1;
  origin.Generation = 0;
  auto job = corestore::NewQueuedJob("agent_turn", "{}", *origin.SourceJSON(), std::nullopt, kNow);
  ASSERT_TRUE(job.ok());
  ASSERT_TRUE(core->EnqueueJobs(kCtx, {*job}).ok());
  ASSERT_TRUE(
      core->update(kCtx,
                   [&](sqlcipher::Session& s) -> base::Status {
                     QUORVEL_RETURN_IF_ERROR(
                         s.Exec("INSERT INTO conversation_lanes(account_id,chat_id,next_sequence,"
                                "generation,updated_at) VALUES('wa','group@g.us',2,0,?)",
                                {corestore::stamp(kNow)})
                             .status());
                     return s
                         .Exec(
                             "INSERT INTO accepted_operations(id,kind,state,account_id,chat_id,"
                             "agent_id,lane_sequence,principal_json,authority_fingerprint,job_id,"
                             "created_at,updated_at) VALUES(?,'agent_turn','queued','wa',"
                             "'group@g.us','main',1,'{\"sender_id\":\"dana\"}','fp',?,?,?)",
                             {op, job->ID, corestore::stamp(kNow), corestore::stamp(kNow)})
                         .status();
                   })
          .ok());
  auto lease = core->LeaseDueJob(kCtx, kNow, std::string("agent_turn"), "lane", 60);
  ASSERT_TRUE(lease.ok() && *lease) << lease.status().message();
  const int64_t revision = (*core->ActiveConfiguration(kCtx))->ID;

  CoreToolStore store(core.get());
  auto start = store.ConversationToolEffect(kCtx, op, "mail.send", R"({"to":"bob"})");
  ASSERT_TRUE(start.ok()) << start.error().message();
  EXPECT_EQ(start->SourceTransportID, "operation:" + op);
  EXPECT_FALSE(*store.CompletedToolEffect(kCtx, start->Key));
  EXPECT_FALSE(*store.BeginToolEffect(kCtx, kNow, *start));
  EXPECT_TRUE(store.BeginToolEffect(kCtx, kNow, *start).Is(ErrToolEffect));

  // Not dispatched: nothing can be completed or failed.
  EXPECT_TRUE(store.CompleteToolEffect(kCtx, start->Key, "{}", kNow).Is(ErrToolEffect));
  EXPECT_TRUE(store.FailDispatchedToolEffect(kCtx, start->Key, "x", kNow).Is(ErrToolEffect));
  // A lease that is not the turn's dispatches nothing.
  policy::DurableJob other;
  EXPECT_FALSE(store.DispatchToolEffect(kCtx, start->Key, other, revision, kNow).ok());
  ASSERT_TRUE(store.DispatchToolEffect(kCtx, start->Key, **lease, revision, kNow).ok());
  EXPECT_TRUE(
      store.DispatchToolEffect(kCtx, start->Key, **lease, revision, kNow).Is(ErrToolEffect));
  EXPECT_TRUE(store.CompleteToolEffect(kCtx, start->Key, R"({"id":"m1"})", kNow).ok());
  EXPECT_EQ(*store.CompletedToolEffect(kCtx, start->Key),
            std::optional<std::string>(R"({"id":"m1"})"));
  EXPECT_TRUE(store.AddonsForRun(kCtx, "main", *corestore::newUUID(), kNow)->empty());
  EXPECT_FALSE(*store.ReadExecutionSnapshot(kCtx, *corestore::newUUID()));
}

}  // namespace
}  // namespace quorvel::toolruntime
