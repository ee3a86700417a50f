// Runner start records on the real encrypted store: a start candidate with its start input,
// its projection and initial tip, repeats, stored rows changed behind the store's back, the
// requests refused before any transaction, and the one admissible second start of an
// operation: its automatic retry.
#include <gtest/gtest.h>

#include <limits>

#include "storage/corestore/errors.h"
#include "storage/corestore/testdata/run_fixture.h"
#include "storage/corestore/testdata/turn_fixture.h"

namespace quorvel::corestore {
namespace {

namespace v1 = experiment::runner::v1;
using testutil::Bg;
using testutil::Now;

constexpr char kProjectedAt[] = "2025-01-02T03:05:00Z";
const std::string kFailure =
    R"({"schema_version":1,"code":"provider_unavailable","phase":"reasoning",)"
    R"("safe_reason":"The reasoning provider is temporarily unavailable.",)"
    R"("retry_disposition":"automatic","effect_status":"none",)"
    R"("recorded_at":"2025-03-04T05:06:07Z"})";

class RunnerStarts : public testutil::TurnStoreTest {
 protected:
  void SetUp() override {
    TurnStoreTest::SetUp();
    MessageEnvelope m = TelegramMessage(*newUUID(), "What is on today?", "42");
    auto accepted = AcceptTurn(m);
    ASSERT_TRUE(accepted.ok() && accepted->Operation) << accepted.status().message();
    operation_ = accepted->Operation->ID;
    job_ = accepted->Operation->JobID.value_or("");
    event_ = TextCell("SELECT event_id FROM conversation_events WHERE provider_message_id=?",
                      {m.TransportID});
    digest_ = TextCell("SELECT content_digest FROM conversation_events WHERE event_id=?", {event_});
    lease_ = Lease("agent_turn");
    ASSERT_TRUE(lease_.has_value());
  }

  // A sealed start of run `run` for the accepted turn, its proposed input the turn's event.
  v1::StartRequest Start(const std::string& run,
                         const std::string& input = "44444444-4444-4444-8444-444444444444") {
    v1::StartRequest s = testutil::ChainStart(
        run, operation_, {testutil::Entry(v1::REASONING_PROVIDER_LOCAL_OPENAI, "llama3")}, "tg",
        "42");
    s.mutable_candidate()->set_candidate_id(*newUUID());
    s.mutable_candidate()->set_input_id(input);
    auto* in = s.mutable_candidate()->mutable_proposed_input();
    in->set_input_id(input);
    in->set_conversation_event_id(event_);
    in->set_content_digest(digest_);
    testutil::SealStart(s);
    return s;
  }

  v1::StartProjectionAck Ack(const v1::StartRequest& start) {
    auto ack = domain::MakeControlChainStartProjection(&start, *newUUID(), kProjectedAt);
    EXPECT_TRUE(ack.ok()) << ack.status().message();
    return ack.ok() ? *ack : v1::StartProjectionAck();
  }

  // An agent run of the turn, under the current lease unless `token` names another.
  void AgentRun(const std::string& run, const std::string& state, std::string token = "") {
    if (token.empty()) token = lease_->LeaseToken.value_or("");
    Exec(
        "INSERT INTO agent_runs(id,account_id,chat_id,agent_id,state,worker_id,context_epoch,"
        "capability_hash,operation_id,started_at,job_lease_token) "
        "VALUES(?,'tg','42','main',?,'control-service',7,'cap',?,?,?)",
        {run, state, operation_, stamp(Now()), token});
  }

  std::string operation_, job_, event_, digest_;
  std::optional<DurableJob> lease_;
};

TEST_F(RunnerStarts, CandidateThenProjectionWithRepeats) {
  const std::string run = *newUUID();
  const v1::StartRequest start = Start(run);
  auto none = store().RunnerStartFor(Bg(), start);
  ASSERT_TRUE(none.ok()) << none.status().message();
  EXPECT_FALSE(none->has_value());
  EXPECT_TRUE(store().PersistRunnerStartProjection(Bg(), start, Ack(start)).status().Is(
      ErrRunnerStart));

  ASSERT_TRUE(store().PersistRunnerStartCandidate(Bg(), start, Now()).ok());
  ASSERT_TRUE(store().PersistRunnerStartCandidate(Bg(), start, Now()).ok());
  EXPECT_EQ(Count("run_start_projections"), 1);
  EXPECT_EQ(Count("run_input_events"), 1);
  auto submitted = store().RunnerStartFor(Bg(), start);
  ASSERT_TRUE(submitted.ok() && *submitted) << submitted.status().message();
  EXPECT_EQ((*submitted)->Lifecycle, "submitted");
  EXPECT_EQ((*submitted)->StateRevision, 0u);
  EXPECT_FALSE((*submitted)->Tip.has_value());

  // Another start of the same run differs in one canonical byte.
  v1::StartRequest other = start;
  other.mutable_execution()->set_instructions("Be briefer.");
  testutil::SealStart(other);
  EXPECT_TRUE(store().PersistRunnerStartCandidate(Bg(), other, Now()).Is(ErrRunnerStart));
  EXPECT_TRUE(store().RunnerStartFor(Bg(), other).status().Is(ErrRunnerStart));

  // Stored start bytes in another member order and spacing are the same start.
  const std::string stored =
      TextCell("SELECT request_json FROM run_start_projections WHERE run_id=?", {run});
  Exec("UPDATE run_start_projections SET request_json=json_set(?, '$.zz', NULL) WHERE run_id=?",
       {stored, run});
  EXPECT_TRUE(store().RunnerStartFor(Bg(), start).status().Is(ErrRunnerStart));
  Exec("UPDATE run_start_projections SET request_json=? WHERE run_id=?",
       {" " + stored + "\n", run});
  EXPECT_TRUE(store().RunnerStartFor(Bg(), start).ok());

  const v1::StartProjectionAck ack = Ack(start);
  auto tip = store().PersistRunnerStartProjection(Bg(), start, ack);
  ASSERT_TRUE(tip.ok()) << tip.status().message();
  EXPECT_EQ(tip->RevisionNumber, 0u);
  EXPECT_EQ(tip->InputIDs, std::vector<std::string>{start.candidate().input_id()});
  auto again = store().PersistRunnerStartProjection(Bg(), start, ack);
  ASSERT_TRUE(again.ok()) << again.status().message();
  EXPECT_EQ(*again, *tip);
  EXPECT_TRUE(store().PersistRunnerStartProjection(Bg(), start, Ack(start)).status().Is(
      ErrRunnerStart));

  auto projected = store().RunnerStartFor(Bg(), start);
  ASSERT_TRUE(projected.ok() && *projected) << projected.status().message();
  EXPECT_EQ((*projected)->Lifecycle, "projected");
  EXPECT_EQ((*projected)->StateRevision, 1u);
  EXPECT_EQ((*projected)->Tip, *tip);
  ASSERT_TRUE((*projected)->Acknowledgement);
  EXPECT_EQ((*projected)->Acknowledgement->projection_id(), ack.projection_id());
  EXPECT_FALSE((*projected)->Acknowledgement->has_admission_ticket());

  // The start input moved with the record, dated by the acknowledgement.
  EXPECT_EQ(TextCell("SELECT projection_state FROM run_input_events WHERE run_id=?", {run}),
            "projected");
  for (const char* column : {"runner_projected_at", "updated_at"}) {
    SCOPED_TRACE(column);
    auto at = parseStoredTime(TextCell(
        std::string("SELECT ") + column + " FROM run_input_events WHERE run_id=?", {run}));
    ASSERT_TRUE(at);
    EXPECT_EQ(*at, *domain::ParseCanonicalTime(kProjectedAt));
  }
  base::Status input = store().view(Bg(), [&](sqlcipher::Session& s) {
    return initialRunnerInputForOn(s, start).status();
  });
  EXPECT_TRUE(input.ok()) << input.message();
}

TEST_F(RunnerStarts, StoredRowsChangedBehindTheStoreFailEveryRead) {
  const std::string run = *newUUID();
  const v1::StartRequest start = Start(run);
  ASSERT_TRUE(store().PersistRunnerStartCandidate(Bg(), start, Now()).ok());
  ASSERT_TRUE(store().PersistRunnerStartProjection(Bg(), start, Ack(start)).ok());
  const std::string tip =
      TextCell("SELECT projection_tip_json FROM run_start_projections WHERE run_id=?", {run});
  const std::string projection =
      TextCell("SELECT projection_json FROM run_start_projections WHERE run_id=?", {run});
  const std::string tip_digest =
      TextCell("SELECT projection_tip_digest FROM run_start_projections WHERE run_id=?", {run});
  auto retip = [&](const std::string& text) {
    Exec("UPDATE run_start_projections SET projection_tip_json=?,projection_tip_digest=? "
         "WHERE run_id=?",
         {text, steeringDigest("kelm-stored-run-projection-tip-v1", text), run});
  };
  struct Case {
    const char* name;
    std::function<void()> tamper;
  };
  const std::string input = start.candidate().input_id();
  const std::vector<Case> cases = {
      {"projection other than the preimage",
       [&] {
         std::string p = projection;
         p.replace(p.find(R"("revision_number":0)"), 19, R"("revision_number":1)");
         Exec("UPDATE run_start_projections SET projection_json=? WHERE run_id=?", {p, run});
       }},
      {"tip at revision 2 listing two inputs",
       [&] {
         std::string t = tip;
         t.replace(t.find(R"("highest_context_revision_number":0)"), 35,
                   R"("highest_context_revision_number":2)");
         t.replace(t.find("[\"" + input + "\"]"), input.size() + 4,
                   "[\"" + input + "\",\"" + *newUUID() + "\"]");
         retip(t);
       }},
      {"tip whose first input is another",
       [&] {
         std::string t = tip;
         t.replace(t.find(R"("highest_context_revision_number":0)"), 35,
                   R"("highest_context_revision_number":1)");
         t.replace(t.find("[\"" + input + "\"]"), input.size() + 4,
                   "[\"" + *newUUID() + "\",\"" + input + "\"]");
         retip(t);
       }},
      {"tip digest of another text",
       [&] {
         Exec("UPDATE run_start_projections SET projection_tip_digest=? WHERE run_id=?",
              {std::string(64, 'a'), run});
       }},
      {"acknowledgement of another capability",
       [&] {
         const std::string a =
             TextCell("SELECT projection_ack_json FROM run_start_projections WHERE run_id=?", {run});
         Exec("UPDATE run_start_projections SET projection_ack_json=json_set(?,"
              "'$.authority.capability','x') WHERE run_id=?",
              {a, run});
       }},
  };
  const std::string ack =
      TextCell("SELECT projection_ack_json FROM run_start_projections WHERE run_id=?", {run});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.tamper();
    EXPECT_TRUE(store().RunnerStartFor(Bg(), start).status().Is(ErrRunnerStart));
    EXPECT_TRUE(store().PersistRunnerStartCandidate(Bg(), start, Now()).Is(ErrRunnerStart));
    Exec("UPDATE run_start_projections SET projection_json=?,projection_tip_json=?,"
         "projection_tip_digest=?,projection_ack_json=? WHERE run_id=?",
         {projection, tip, tip_digest, ack, run});
    EXPECT_TRUE(store().RunnerStartFor(Bg(), start).ok());
  }
}

TEST_F(RunnerStarts, RequestsRefusedBeforeAnyTransaction) {
  struct Case {
    const char* name;
    std::function<void(v1::StartRequest&)> edit;
  };
  const std::vector<Case> cases = {
      {"correction input",
       [](v1::StartRequest& s) {
         auto* in = s.mutable_candidate()->mutable_proposed_input();
         in->set_disposition(v1::INPUT_DISPOSITION_CORRECT);
         in->add_target_input_ids(*newUUID());
       }},
      {"cutoff of 2^63",
       [](v1::StartRequest& s) {
         s.mutable_candidate()->set_event_cutoff(
             static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + 1);
       }},
      {"unsealed", [](v1::StartRequest& s) { s.set_request_digest(std::string(64, '1')); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    v1::StartRequest s = Start(*newUUID());
    c.edit(s);
    if (std::string(c.name) != "unsealed") testutil::SealStart(s);
    EXPECT_TRUE(store().PersistRunnerStartCandidate(Bg(), s, Now()).Is(ErrRunnerStart));
    EXPECT_TRUE(store().RunnerStartFor(Bg(), s).status().Is(ErrRunnerStart));
  }
  EXPECT_EQ(Count("run_start_projections"), 0);
  EXPECT_EQ(Count("run_input_events"), 0);
}

TEST_F(RunnerStarts, SecondStartOfAnOperationOnlyAsItsAutomaticRetry) {
  // The first run ran under the job's earlier lease.
  const std::string first = *newUUID();
  AgentRun(first, "running", "earlier-lease");
  ASSERT_TRUE(store().PersistRunnerStartCandidate(Bg(), Start(first), Now()).ok());

  const std::string second = *newUUID();
  const std::string input = *newUUID();
  auto retry = [&] {
    return store().PersistRunnerStartCandidate(Bg(), Start(second, input), Now());
  };
  // The first run still runs.
  EXPECT_TRUE(retry().Is(ErrRunnerStart));

  struct Case {
    const char* name;
    std::string failure;
    int64_t attempts;
    bool admitted;
  };
  const std::string effect_unknown =
      kFailure.substr(0, kFailure.find(R"("effect_status":"none")")) +
      R"("effect_status":"unknown")" +
      kFailure.substr(kFailure.find(R"("effect_status":"none")") + 22);
  const std::vector<Case> cases = {
      {"effect unknown", effect_unknown, 2, false},
      {"third attempt", kFailure, 3, false},
      {"first attempt", kFailure, 1, false},
      {"automatic and effect-free on attempt 2", kFailure, 2, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Exec("DELETE FROM agent_runs WHERE id=?", {second});
    Exec("UPDATE agent_runs SET state='failed',failure_json=?,completed_at=? WHERE id=?",
         {c.failure, stamp(Now()), first});
    Exec("UPDATE jobs SET attempts=? WHERE id=?", {c.attempts, job_});
    AgentRun(second, "running");
    base::Status s = retry();
    if (c.admitted) {
      EXPECT_TRUE(s.ok()) << s.message();
    } else {
      EXPECT_TRUE(s.Is(ErrRunnerStart)) << s.message();
    }
  }
  EXPECT_EQ(Count("run_start_projections"), 2);
  EXPECT_EQ(Count("run_input_events"), 2);
}

}  // namespace
}  // namespace quorvel::corestore
