// A conversation turn with a run journal, for the run journal, reasoning and run surface
// tests: an accepted "agent_turn" operation with its lane row and leased job, a sealed
// control-chain start request of one plan entry with its context snapshot, the turn's
// reasoning chain with its first attempt reserved, the conversation's context epoch, and a
// version 2 record of that attempt bound through the shared insertion together with the
// turn's agent run.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "base/sha256.h"
#include "quorvel/experiment/runner/v1/runner.pb.h"
#include "runner/domain/canonical.h"
#include "runner/domain/capability_token.h"
#include "runner/domain/legacy.h"
#include "runner/domain/start.h"
#include "storage/corestore/chat/run_surface.h"
#include "storage/corestore/conversation/run_subject.h"
#include "storage/corestore/journal/agent_runs.h"
#include "storage/corestore/journal/journal.h"
#include "storage/corestore/reasoning/reasoning.h"
#include "storage/corestore/testdata/job_fixture.h"

namespace quorvel::corestore::testutil {

namespace v1 = experiment::runner::v1;

inline constexpr char kWorker[] = "control-service";
inline constexpr char kWorkerEpoch[] = "0123456789abcdef0123456789abcdef";
inline constexpr uint64_t kContextEpoch = 7;
inline constexpr DirectReasoningOwner kOwner{4242, 1000, 987654};

// The normal context snapshot of the conversation (account, chat, agent "main") the start
// requests are built on: the test snapshot of account "acct" and chat "chat" (its digests
// computed with sha256sum) moved to the conversation, its snapshot digest taken again.
inline std::string ContextSnapshot(const std::string& account = "acct",
                                   const std::string& chat = "chat") {
  static const std::string kText = [] {
    std::string text = TestData("context_snapshot.json");
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
  }();
  const std::string digest = "0e055469ffbef82bcd34232a22b32d8ccf53d6442a089870a63ee75eee2c3af2";
  std::string text = kText;
  const std::string from = R"("account_id":"acct","chat_id":"chat")";
  text.replace(text.find(from), from.size(),
               R"("account_id":")" + account + R"(","chat_id":")" + chat + R"(")");
  std::string zeroed = text;
  zeroed.replace(zeroed.find(digest), digest.size(), std::string(64, '0'));
  text.replace(text.find(digest), digest.size(), base::Sha256Hex(zeroed));
  return text;
}

// The "snapshot_digest" of a snapshot text.
inline std::string SnapshotDigest(const std::string& snapshot) {
  const std::string key = R"("snapshot_digest":")";
  return snapshot.substr(snapshot.find(key) + key.size(), 64);
}

// The plan entries of the fixture's chains.
inline v1::ModelChainEntry Entry(v1::ReasoningProvider provider, const std::string& model) {
  v1::ModelChainEntry e;
  e.set_provider(provider);
  e.set_model(model);
  return e;
}

inline void SealStart(v1::StartRequest& s, const std::string& worker = kWorker);

// A sealed control-chain start for `run` and the operation `admission` in the conversation
// (account, chat, "main") with `entries`, its capability minted for `kWorker`.
inline v1::StartRequest ChainStart(const std::string& run, const std::string& admission,
                                   const std::vector<v1::ModelChainEntry>& entries,
                                   const std::string& account = "acct",
                                   const std::string& chat = "chat") {
  v1::StartRequest s;
  s.set_schema_version(1);
  s.mutable_authority()->set_run_id(run);
  s.mutable_authority()->set_run_start_candidate_digest(std::string(64, '0'));
  auto* t = s.mutable_thread_key();
  t->set_account_id(account);
  t->set_chat_id(chat);
  t->set_agent_id("main");
  auto* c = s.mutable_candidate();
  c->set_schema_version(1);
  c->set_candidate_id("22222222-2222-4222-8222-222222222222");
  c->set_run_id(run);
  c->set_admission_id(admission);
  c->set_input_id("44444444-4444-4444-8444-444444444444");
  auto* in = c->mutable_proposed_input();
  in->set_input_id("44444444-4444-4444-8444-444444444444");
  in->set_conversation_event_id("55555555-5555-4555-8555-555555555555");
  in->set_disposition(v1::INPUT_DISPOSITION_APPEND);
  in->add_content_part_ordinals(0);
  in->set_content_digest(std::string(64, 'c'));
  c->set_base_snapshot_id("11111111-1111-4111-8111-111111111111");
  c->set_base_snapshot_digest(SnapshotDigest(ContextSnapshot(account, chat)));
  c->set_proposed_accepted_input_digest(
      "c658acd50e593858464cc416dc1af0a120be22765fac05486045c3c2e4284875");
  c->set_event_cutoff(10);
  auto* material = c->mutable_structured_material()->mutable_object()->add_entries();
  material->set_key("snapshot_id");
  material->mutable_value()->set_text("11111111-1111-4111-8111-111111111111");
  auto* m = c->mutable_rendered_material();
  m->set_renderer_version("kelm.context.v1");
  m->set_digest(base::Sha256Hex("Hello"));
  m->mutable_inline_()->set_text("Hello");
  c->set_prepared_at("2025-01-02T03:04:05Z");
  auto* x = s.mutable_execution();
  x->set_schema_version(1);
  x->set_context_epoch(kContextEpoch);
  x->set_instructions("Be brief.");
  x->set_effort(v1::REASONING_EFFORT_MEDIUM);
  x->mutable_candidate_inline()->set_digest(base::Sha256Hex("Hello"));
  x->set_timeout_ms(60000);
  auto* plan = x->mutable_reasoning_chain();
  for (const v1::ModelChainEntry& e : entries) *plan->add_entries() = e;
  for (const v1::ModelChainEntry& e : entries) {
    if (e.provider() != v1::REASONING_PROVIDER_OPENROUTER) continue;
    auto* policy = plan->mutable_openrouter();
    policy->add_allowed_providers()->assign(1, '*');
    policy->set_data_collection(v1::PROVIDER_DATA_COLLECTION_DENY);
    policy->set_max_run_cost_usd("1.000000");
    policy->set_max_daily_cost_usd("2.000000");
    break;
  }
  SealStart(s);
  return s;
}

// Seals `s` again after a change: its capability minted for `worker`, its digests taken.
// Without a reasoning chain it is a full (typed) start.
inline void SealStart(v1::StartRequest& s, const std::string& worker) {
  s.mutable_authority()->set_run_start_candidate_digest(std::string(64, '0'));
  s.set_execution_digest(std::string(64, '0'));
  s.mutable_authority()->set_capability(*domain::NewCapability(&s, worker));
  auto p = domain::FullCodexStartPreimages(&s);
  EXPECT_TRUE(p.ok()) << p.status().message();
  if (!p.ok()) return;
  s.set_execution_digest(domain::digest(domain::kTagExecutionDescriptor, p->execution));
  s.mutable_authority()->set_run_start_candidate_digest(
      domain::digest(domain::kTagExecutableCandidate, p->candidate));
  auto again = domain::FullCodexStartPreimages(&s);
  if (again.ok()) s.set_request_digest(domain::digest(domain::kTagStartRequest, again->request));
  if (s.execution().has_reasoning_chain()) {
    EXPECT_TRUE(domain::ValidateControlChainStart(&s).ok());
  } else {
    EXPECT_TRUE(domain::ValidateFullCodexStart(&s).ok());
  }
}

// A run failure of a rate-limited model.
inline v1::FullRunFailure RateLimitedFailure() {
  v1::FullRunFailure f;
  f.set_schema_version(1);
  f.set_code(v1::FAILURE_CODE_PROVIDER_UNAVAILABLE);
  f.set_phase(v1::FAILURE_PHASE_REASONING);
  f.set_safe_reason("The reasoning provider is temporarily unavailable.");
  f.set_retry_disposition(v1::RUN_RETRY_DISPOSITION_RECONCILE_FIRST);
  f.set_effect_status(v1::RUN_EFFECT_STATUS_UNKNOWN);
  f.set_recorded_at("2025-03-04T05:06:09Z");
  f.mutable_provider_failure()->set_kind(v1::PROVIDER_FAILURE_KIND_RATE_LIMITED);
  f.mutable_provider_failure()->set_scope(v1::PROVIDER_FAILURE_SCOPE_MODEL);
  return f;
}

// One turn: its leased job, its operation, its start request and its run's chain.
struct Turn {
  DurableJob lease;
  std::string operation;
  int64_t revision = 0;
  v1::StartRequest start;
  std::string run;
  std::string snapshot;  // the context snapshot of the start
};

class RunJournalTest : public JobStoreTest {
 protected:
  void SetUp() override {
    JobStoreTest::SetUp();
    ASSERT_TRUE(store().PrepareRouterReasoningControlRunJournal(Bg()).ok());
    auto config = store().ActiveConfiguration(Bg());
    ASSERT_TRUE(config.ok() && *config);
    revision_ = (*config)->ID;
    config_sha_ = (*config)->SHA256;
  }

  // Accepts a turn of `account` and `chat` (source transport `source`, a fresh UUID when
  // empty) and leases its job after `spent` earlier attempts; the conversation gets its
  // context epoch held by `kWorker`.
  Turn AcceptTurn(const std::vector<v1::ModelChainEntry>& entries,
                  const std::string& account = "acct", const std::string& chat = "chat",
                  std::string source = "", int64_t spent = 0) {
    Turn turn;
    if (source.empty()) source = *newUUID();
    Exec(
        "INSERT OR IGNORE INTO conversation_lanes(account_id,chat_id,next_sequence,generation,"
        "updated_at) VALUES(?,?,2,0,?)",
        {account, chat, stamp(Now())});
    turn.operation = AddOperation("agent_turn", "queued", 1, std::nullopt,
                                  R"({"sender_id":"dana"})", account, chat);
    Exec("UPDATE accepted_operations SET source_transport_id=? WHERE id=?",
         {source, turn.operation});
    DurableJob job = NewJob("agent_turn", OwningOrigin(turn.operation, 1, account, chat));
    Enqueue(job);
    Exec("UPDATE accepted_operations SET job_id=? WHERE id=?", {job.ID, turn.operation});
    Exec("UPDATE jobs SET attempts=? WHERE id=?", {spent, job.ID});
    std::optional<DurableJob> lease = Lease("agent_turn");
    EXPECT_TRUE(lease.has_value());
    if (lease) turn.lease = *lease;
    turn.revision = revision_;
    Exec(
        "INSERT OR IGNORE INTO codex_context_epochs(account_id,chat_id,agent_id,"
        "delegation_target,epoch,worker_id,prompt_fingerprint,state,created_at,updated_at) "
        "VALUES(?,?,'main','',?,?,'fp','active',?,?)",
        {account, chat, static_cast<int64_t>(kContextEpoch), std::string(kWorker), stamp(Now()),
         stamp(Now())});
    turn.run = *newUUID();
    turn.start = ChainStart(turn.run, turn.operation, entries, account, chat);
    turn.snapshot = ContextSnapshot(account, chat);
    EXPECT_TRUE(store()
                    .BeginReasoningChain(Bg(), turn.run, "main",
                                         turn.start.execution().reasoning_chain(), At(3600), Now())
                    .ok());
    EXPECT_TRUE(store().BindReasoningRequest(Bg(), turn.run, turn.start.request_digest()).ok());
    return turn;
  }

  // The version 2 record of attempt `attempt` (entry `index`) of `turn`, not yet stored.
  ControlRunRecord AttemptRecord(const Turn& turn, const std::string& attempt, uint64_t index,
                                 std::optional<DirectReasoningOwner> owner = kOwner) {
    auto legacy = domain::ControlChainAttempt(&turn.start, index, 30000);
    EXPECT_TRUE(legacy.ok());
    ControlRunBinding child;
    child.InvocationID = attempt;
    child.RunID = turn.run;
    child.WorkerID = kWorker;
    child.WorkerEpoch = kWorkerEpoch;
    child.ContextEpoch = kContextEpoch;
    child.RequestJSON = *domain::LegacyRunRequestJSON(&*legacy);
    child.RequestDigest = *domain::LegacyRunRequestDigest(&*legacy);
    child.CapabilitySHA256 = journalSHA(legacy->capability());
    auto binding = newReasoningControlBinding(child, turn.start, index, 30000, turn.snapshot,
                                              "revision-1", {}, owner);
    EXPECT_TRUE(binding.ok()) << binding.status().message();
    auto op = store().AcceptedOperation(Bg(), turn.operation);
    EXPECT_TRUE(op.ok() && *op);
    ControlRunRecord r;
    r.Version = 2;
    if (binding.ok()) r.Binding = *binding;
    r.JobID = turn.lease.ID;
    r.OperationID = turn.operation;
    r.LeaseOwner = turn.lease.LeaseOwner.value_or("");
    r.LeaseToken = turn.lease.LeaseToken.value_or("");
    r.ConversationSnapshotJSON = *conversationSubjectJSON({**op, config_sha_});
    r.JobPayloadJSON = turn.lease.PayloadJSON;
    r.JobOriginJSON = turn.lease.OriginJSON;
    r.ConfigurationRevision = turn.revision;
    r.Generation = 0;
    r.Phase = "bound";
    r.CreatedAt = Now();
    r.UpdatedAt = Now();
    r.HeadSHA256 = *journalBindingSHA(r);
    return r;
  }

  // Reserves the turn's next attempt and binds its record with the turn's agent run.
  ControlRunSnapshot BindAttempt(const Turn& turn,
                                 std::optional<DirectReasoningOwner> owner = kOwner) {
    auto chain = store().ReasoningChain(Bg(), turn.run);
    EXPECT_TRUE(chain.ok() && *chain);
    auto attempt = store().ReserveReasoningAttempt(Bg(), turn.run, (*chain)->Revision, Now());
    EXPECT_TRUE(attempt.ok() && *attempt) << attempt.status().message();
    ControlRunRecord record = AttemptRecord(turn, (*attempt)->ID, (*attempt)->Ordinal, owner);
    return Bind(record);
  }

  // Binds `record` through the shared insertion, starting the turn's agent run and its chat
  // surface first, as the turn store does.
  ControlRunSnapshot Bind(const ControlRunRecord& record) {
    std::optional<ControlRunSnapshot> out;
    base::Status s = store().update(Bg(), [&](sqlcipher::Session& session) -> base::Status {
      base::Result<std::optional<AgentRun>> run = agentRunOn(session, record.Binding.RunID);
      if (!run.ok()) return run.status();
      if (!*run) QUORVEL_RETURN_IF_ERROR(startConversationAgentRunOn(session, Now(), record));
      QUORVEL_ASSIGN_OR_RETURN(out, insertControlRunOn(session, record));
      QUORVEL_RETURN_IF_ERROR(startSurfaceRunOn(session, Now(), record));
      return base::Status();
    });
    EXPECT_TRUE(s.ok()) << s.message();
    return out.value_or(ControlRunSnapshot());
  }

  // A new local chat session of "main"; its conversation ("tui:" and the session).
  std::string LocalChat() {
    const std::string id = *newUUID();
    auto session = store().CreateLocalChatSession(Bg(), id, "main", Now());
    EXPECT_TRUE(session.ok()) << session.status().message();
    return "tui:" + id;
  }

  int64_t FormatVersion() {
    return IntCell("SELECT version FROM control_run_journal_format WHERE singleton=1");
  }

  int64_t revision_ = 0;
  std::string config_sha_;
};

}  // namespace quorvel::corestore::testutil
