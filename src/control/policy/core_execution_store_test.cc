// The interactive lease authority over the real encrypted Core store: a turn leased through
// the store is granted while its lease, operation and configuration hold, and refused once
// its cancellation is requested; a job that is gone has no snapshot; runtime events are read
// from the store's log.
#include "control/policy/core_execution_store.h"

#include <gtest/gtest.h>

#include "base/sha256.h"
#include "control/policy/errors.h"
#include "control/policy/lease.h"
#include "storage/corestore/create.h"
#include "storage/corestore/errors.h"
#include "storage/corestore/identifiers.h"
#include "storage/corestore/timestamps.h"
#include "testing/temp_dir.h"

namespace quorvel::policy {
namespace {

const base::Context kCtx = base::Context::Background();
const std::string kKey = "x'5C1A4F0E9B7D3A2C6E8F1B4D7A9C2E5F0B3D6A8C1E4F7B9D2A5C8E0F3B6D9A1C'";
const base::Time kNow = base::Time::FromUnix(1'900'000'000);

constexpr char kBootstrap[] =
    R"({"agent_links":[],"agents":{"main":{}},"routing":{"routes":{"g":{"account":"wa","agent":"main","conversation":"group@g.us"}}},"schema_version":20})";
// The configuration the authority reads: the owner's identity and the route of the chat.
constexpr char kConfig[] =
    R"({"accounts":{"wa":{}},"agents":{"helper":{},"main":{}},"owners":{"alice":{"display_name":"A","identities":{"wa":["+15550001111"]}}},"primary_agent_id":"main","primary_owner_id":"alice","routing":{"routes":{"g":{"access":{"roles":["owner","trusted"]},"account":"wa","agent":"main","conversation":"group@g.us"}},"sender_roles":{"wa":{"+15550002222":"trusted"}}}})";
constexpr char kPrincipal[] =
    R"({"account_id":"wa","channel":"whatsapp","chat_id":"group@g.us","chat_kind":"group","local_session":false,"origin":"interactive","owner_id":"alice","role":"owner","sender_id":"+15550001111"})";

class CoreExecution : public ::testing::Test {
 protected:
  void Exec(const std::string& sql, const std::vector<sqlcipher::Value>& args) {
    base::Status s = core_->update(
        kCtx, [&](sqlcipher::Session& session) { return session.Exec(sql, args).status(); });
    ASSERT_TRUE(s.ok()) << sql << ": " << s.message();
  }

  void SetUp() override {
    ASSERT_TRUE(
        corestore::CreateExclusive(kCtx, dir_.Join("quorvel.db"), kKey, kBootstrap, kNow, &core_)
            .ok());
    // The configuration of record for the test: another revision, made active.
    Exec("UPDATE config_revisions SET active=0", {});
    Exec(
        "INSERT INTO config_revisions(created_at,actor,config_json,sha256,active) "
        "VALUES(?,'test',?,?,1)",
        {corestore::stamp(kNow), std::string(kConfig), base::Sha256Hex(kConfig)});
    op_ = *corestore::newUUID();
    Exec(
        "INSERT INTO accepted_operations(id,kind,state,account_id,chat_id,agent_id,"
        "source_transport_id,lane_sequence,generation,principal_json,authority_fingerprint,"
        "created_at,updated_at) VALUES(?,'agent_turn','queued','wa','group@g.us','main','m1',1,"
        "0,?,'fp',?,?)",
        {op_, std::string(kPrincipal), corestore::stamp(kNow), corestore::stamp(kNow)});
    corestore::JobOrigin origin;
    origin.AgentID = "main";
    origin.AccountID = "wa";
    origin.ChatID = "group@g.us";
    origin.OperationID = op_;
    origin.OwnsOperation = true;
    origin.LaneSequence = 1;
    origin.Generation = 0;
    auto job = corestore::NewQueuedJob("agent_turn", R"({"turn":1})", *origin.SourceJSON(),
                                       std::nullopt, kNow);
    ASSERT_TRUE(job.ok());
    ASSERT_EQ(*core_->EnqueueJobs(kCtx, {*job}), 1);
    Exec("UPDATE accepted_operations SET job_id=? WHERE id=?", {job->ID, op_});
    auto leased = core_->LeaseDueJob(kCtx, kNow, std::string("conversation"), "lane", 60);
    ASSERT_TRUE(leased.ok() && *leased);
    lease_ = **leased;
  }

  testing::TempDir dir_;
  std::unique_ptr<corestore::Store> core_;
  std::string op_;
  DurableJob lease_;
};

TEST_F(CoreExecution, GrantsTheLeasedTurnUntilItIsCancelled) {
  CoreExecutionStore store(core_.get());
  auto authority =
      NewInteractiveLeaseAuthority(&store, [] { return kNow.Add(std::chrono::seconds(1)); });
  ASSERT_TRUE(authority.ok());
  auto grant = authority->Grant(kCtx, &lease_);
  ASSERT_TRUE(grant.ok()) << grant.error().message();
  EXPECT_EQ(grant->OperationID(), op_);
  EXPECT_EQ(grant->RootOperationID(), op_);
  EXPECT_EQ(grant->Principal().SenderID, "+15550001111");

  // After the lease's expiry, and once cancellation is requested, nothing is granted.
  auto late =
      NewInteractiveLeaseAuthority(&store, [] { return kNow.Add(std::chrono::seconds(60)); });
  EXPECT_TRUE(late->Grant(kCtx, &lease_).Is(ErrAuthority));
  ASSERT_TRUE(*core_->CancelJob(kCtx, lease_.ID, kNow));
  EXPECT_TRUE(authority->Grant(kCtx, &lease_).Is(ErrAuthority));
}

TEST_F(CoreExecution, SnapshotsAndPendingServices) {
  CoreExecutionStore store(core_.get());
  auto snapshot = store.ReadExecutionSnapshot(kCtx, lease_.ID);
  ASSERT_TRUE(snapshot.ok() && *snapshot);
  EXPECT_EQ((*snapshot)->Job, lease_);
  ASSERT_TRUE((*snapshot)->Operation);
  EXPECT_EQ((*snapshot)->Operation->State, "running");
  auto gone = store.ReadExecutionSnapshot(kCtx, *corestore::newUUID());
  ASSERT_TRUE(gone.ok());
  EXPECT_FALSE(*gone);
  // A malformed stored row stays a fault.
  Exec("UPDATE accepted_operations SET kind='unknown' WHERE id=?", {op_});
  EXPECT_TRUE(store.ReadExecutionSnapshot(kCtx, lease_.ID).Is(corestore::ErrData));

  EXPECT_TRUE(store.ContinuationExecution(kCtx, lease_, 1, kNow).Is(corestore::ErrPendingControl));
  EXPECT_TRUE(
      store.SentinelParticipationExecution(kCtx, lease_, 1, kNow).Is(corestore::ErrPendingControl));
  EXPECT_TRUE(store.ReadTaskExecutionSnapshot(kCtx, "t").Is(corestore::ErrPendingControl));
  EXPECT_TRUE(store.LatestTaskEvent(kCtx, "t", "k").Is(corestore::ErrPendingControl));
}

TEST_F(CoreExecution, ReadsTheStoredRuntimeEvents) {
  CoreExecutionStore store(core_.get());
  auto empty = store.RuntimeEventsAfter(kCtx, 0, 10);
  ASSERT_TRUE(empty.ok()) << empty.error().message();
  EXPECT_TRUE(empty->empty());
  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) {
    corestore::RuntimeEvent event;
    event.ID = *corestore::newUUID();
    event.SchemaVersion = 1;
    event.Kind = "automation.triggered";
    event.Timestamp = "2030-03-17T17:46:40Z";
    event.Source = "control";
    event.Payload = "{}";
    ASSERT_TRUE(core_->AppendRuntimeEvent(kCtx, event).ok());
    ids.push_back(event.ID);
  }
  auto events = store.RuntimeEventsAfter(kCtx, 1, 1);
  ASSERT_TRUE(events.ok());
  ASSERT_EQ(events->size(), 1u);
  EXPECT_EQ(events->front().ID, ids[1]);
  events = store.RuntimeEventsAfter(kCtx, 0, 10);
  ASSERT_TRUE(events.ok());
  EXPECT_EQ(events->size(), 3u);
  EXPECT_TRUE(store.RuntimeEventsAfter(kCtx, -1, 1).Is(corestore::ErrData));
}

}  // namespace
}  // namespace quorvel::policy
