// The tool runtime's store on the real encrypted Core store: a guarded call's identity,
// begin and settlement go through the ledger; its dispatch waits for the conversation turn
// store and is refused before any adapter could run.
#include "control/toolruntime/core_store.h"

#include <gtest/gtest.h>

#include "control/toolruntime/errors.h"
#include "storage/corestore/create.h"
#include "storage/corestore/identifiers.h"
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
  const std::string op = *corestore::newUUID();
  ASSERT_TRUE(
      core->update(kCtx,
                   [&](sqlcipher::Session& s) {
                     return s
                         .Exec(
                             "INSERT INTO accepted_operations(id,kind,state,account_id,chat_id,"
                             "agent_id,lane_sequence,principal_json,authority_fingerprint,"
                             "created_at,updated_at) VALUES(?,'agent_turn','running','wa',"
                             "'group@g.us','main',1,'{\"sender_id\":\"dana\"}','fp',?,?)",
                             {op, corestore::stamp(kNow), corestore::stamp(kNow)})
                         .status();
                   })
          .ok());
  CoreToolStore store(core.get());
  auto start = store.ConversationToolEffect(kCtx, op, "mail.send", R"({"to":"bob"})");
  ASSERT_TRUE(start.ok()) << start.error().message();
  EXPECT_EQ(start->SourceTransportID, "operation:" + op);
  EXPECT_FALSE(*store.CompletedToolEffect(kCtx, start->Key));
  EXPECT_FALSE(*store.BeginToolEffect(kCtx, kNow, *start));
  EXPECT_TRUE(store.BeginToolEffect(kCtx, kNow, *start).Is(ErrToolEffect));

  policy::DurableJob lease;
  EXPECT_TRUE(store.DispatchToolEffect(kCtx, start->Key, lease, 1, kNow).Is(ErrPendingControl));
  // Not dispatched: nothing can be completed, failed or made ambiguous.
  EXPECT_TRUE(store.CompleteToolEffect(kCtx, start->Key, "{}", kNow).Is(ErrToolEffect));
  EXPECT_TRUE(store.FailDispatchedToolEffect(kCtx, start->Key, "x", kNow).Is(ErrToolEffect));
  EXPECT_TRUE(store.MarkToolEffectAmbiguous(kCtx, start->Key, "x", kNow).ok());
  EXPECT_TRUE(store.AddonsForRun(kCtx, "main", *corestore::newUUID(), kNow)->empty());
  EXPECT_FALSE(*store.ReadExecutionSnapshot(kCtx, *corestore::newUUID()));
}

}  // namespace
}  // namespace quorvel::toolruntime
