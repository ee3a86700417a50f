// One direct turn walked through the store in the order the conversation runtime calls it:
// the claimed lease, the start material on a reserved context epoch, the parent start and
// its projection with the run's context base, the reasoning chain and its first attempt
// bound to the turn, the three steps of the direct attempt and the completed terminal made
// from the parent's tip, as the control service makes them. Each step is a method, so a
// test can stop where it needs to.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "runner/domain/outcome.h"
#include "runner/domain/start.h"
#include "storage/corestore/context/base.h"
#include "storage/corestore/testdata/run_fixture.h"
#include "storage/corestore/testdata/turn_fixture.h"

namespace quorvel::corestore::testutil {

inline const ConversationClaimOwner kWalkProcess{4242, 0, 987654,
                                                 "0f0e0d0c-0b0a-4908-8706-050403020100"};
inline constexpr char kWalkProjectedAt[] = "2025-01-02T03:05:00Z";
inline constexpr char kWalkRepresentedAt[] = "2025-01-02T03:06:00Z";

// The committed result of an answer ("kelm.agent_turn.model_result.v1"), extra members
// appended.
inline std::string ModelResult(const std::string& answer, const std::string& members = "") {
  std::string out = R"({"record_type":"kelm.agent_turn.model_result.v1","answer":)";
  out += "\"" + answer + "\",\"artifacts\":[]";
  if (!members.empty()) out += "," + members;
  return out + "}";
}

// The walk's state after each step.
struct TurnWalkState {
  MessageEnvelope message;
  std::string operation;
  DurableJob lease;
  ContextEpoch epoch;
  ConversationStartMaterial material;
  std::string run;
  v1::StartRequest start;
  v1::StartProjectionAck ack;
  ControlRunSnapshot journal;  // the attempt's journal as last returned
  v1::TextResult answer;
  v1::Completed completed;
};

class TurnWalkTest : public TurnStoreTest {
 protected:
  void SetUp() override {
    TurnStoreTest::SetUp();
    ASSERT_TRUE(store().PrepareRouterReasoningControlRunJournal(Bg()).ok());
    ASSERT_TRUE(store().PrepareConversationClaims(Bg()).ok());
  }

  // Accepts `m`, leases its job with the claim and reserves the conversation's epoch.
  void Accept(TurnWalkState& w, const MessageEnvelope& m) {
    w.message = m;
    auto accepted = AcceptTurn(m);
    ASSERT_TRUE(accepted.ok() && accepted->Operation) << accepted.status().message();
    w.operation = accepted->Operation->ID;
    auto lease = store().LeaseDueConversationClaim(Bg(), Now(), std::string("agent_turn"),
                                                   "control-local-text", 60, kWalkProcess,
                                                   config().ID);
    ASSERT_TRUE(lease.ok() && *lease) << lease.status().message();
    w.lease = **lease;
    auto epoch = store().ReserveContextEpoch(Bg(), kWorker, "fp",
                                             {m.AccountID, m.ChatID, "main", ""}, Now());
    ASSERT_TRUE(epoch.ok()) << epoch.status().message();
    w.epoch = *epoch;
  }

  // The start material, the parent start with its projection, and the context base.
  void Start(TurnWalkState& w) {
    const std::string transport = w.message.AccountID == "local" ? "local_tui" : "telegram";
    auto material = store().PrepareConversationStartMaterial(
        Bg(), w.lease, config().ID, transport, *newUUID(), *newUUID(), w.epoch.Epoch, Now());
    ASSERT_TRUE(material.ok()) << material.status().message();
    w.material = *material;
    w.run = *newUUID();
    w.start = ChainStart(w.run, w.operation,
                         {Entry(v1::REASONING_PROVIDER_LOCAL_OPENAI, "llama3")},
                         w.message.AccountID, w.message.ChatID);
    auto* c = w.start.mutable_candidate();
    c->set_candidate_id(*newUUID());
    c->set_input_id(w.material.Input.input_id());
    *c->mutable_proposed_input() = w.material.Input;
    c->set_base_snapshot_id(w.material.SnapshotID);
    c->set_base_snapshot_digest(w.material.SnapshotDigest);
    c->set_proposed_accepted_input_digest(w.material.AcceptedInputDigest);
    c->set_event_cutoff(w.material.Binding.Sequence);
    c->mutable_structured_material()->mutable_object()->mutable_entries(0)->mutable_value()->set_text(
        w.material.SnapshotID);
    w.start.mutable_execution()->set_context_epoch(w.epoch.Epoch);
    SealStart(w.start);
    ASSERT_TRUE(store().PersistRunnerStartCandidate(Bg(), w.start, Now()).ok());
    auto ack = domain::MakeControlChainStartProjection(&w.start, *newUUID(), kWalkProjectedAt);
    ASSERT_TRUE(ack.ok()) << ack.status().message();
    w.ack = *ack;
    auto tip = store().PersistRunnerStartProjection(Bg(), w.start, w.ack);
    ASSERT_TRUE(tip.ok()) << tip.status().message();
    auto base = PrepareContextBase(w.operation, w.material.SnapshotJSON,
                                   w.material.SessionRevision, {w.material.Binding}, w.start,
                                   w.ack);
    ASSERT_TRUE(base.ok()) << base.status().message();
    auto stored = store().PersistContextBase(Bg(), *base, Now());
    ASSERT_TRUE(stored.ok()) << stored.status().message();
    base::Status checked = store().ValidateRunnerStartContext(Bg(), w.start, w.ack, *base);
    ASSERT_TRUE(checked.ok()) << checked.message();
  }

  // The chain, its first attempt bound to the turn and run directly to its retirement with
  // `answer`, and the completed terminal of the parent.
  void Run(TurnWalkState& w, const std::string& answer) {
    ASSERT_TRUE(store()
                    .BeginReasoningChain(Bg(), w.run, "main", w.start.execution().reasoning_chain(),
                                         At(3600), Now())
                    .ok());
    ASSERT_TRUE(store().BindReasoningRequest(Bg(), w.run, w.start.request_digest()).ok());
    auto chain = store().ReasoningChain(Bg(), w.run);
    ASSERT_TRUE(chain.ok() && *chain);
    auto attempt = store().ReserveReasoningAttempt(Bg(), w.run, (*chain)->Revision, Now());
    ASSERT_TRUE(attempt.ok() && *attempt) << attempt.status().message();
    auto legacy = domain::ControlChainAttempt(&w.start, (*attempt)->Ordinal, 30000);
    ASSERT_TRUE(legacy.ok());
    ControlRunBinding child;
    child.InvocationID = (*attempt)->ID;
    child.RunID = w.run;
    child.WorkerID = kWorker;
    child.WorkerEpoch = kWorkerEpoch;
    child.ContextEpoch = w.epoch.Epoch;
    child.RequestJSON = *domain::LegacyRunRequestJSON(&*legacy);
    child.RequestDigest = *domain::LegacyRunRequestDigest(&*legacy);
    child.CapabilitySHA256 = journalSHA(legacy->capability());
    auto binding = newReasoningControlBinding(child, w.start, (*attempt)->Ordinal, 30000,
                                              w.material.SnapshotJSON, w.material.SessionRevision,
                                              {w.material.Binding}, kOwner);
    ASSERT_TRUE(binding.ok()) << binding.status().message();
    auto bound = store().BindReasoningConversationAttempt(Bg(), w.lease, config().ID, Now(),
                                                          *binding);
    ASSERT_TRUE(bound.ok()) << bound.status().message();
    auto running = store().StartDirectReasoningAttempt(Bg(), *bound, Now());
    ASSERT_TRUE(running.ok()) << running.status().message();
    w.answer.set_run_id(w.run);
    w.answer.set_answer(answer);
    w.answer.mutable_telemetry();
    w.answer.mutable_provider_session()->set_provider(v1::REASONING_PROVIDER_LOCAL_OPENAI);
    w.answer.mutable_provider_session()->set_requested_target("local_openai/llama3");
    auto terminal = store().RecordDirectReasoningOutcome(Bg(), *running, &w.answer, nullptr, Now());
    ASSERT_TRUE(terminal.ok()) << terminal.status().message();
    auto consumed = store().RetireDirectReasoningOutcome(Bg(), *terminal, Now());
    ASSERT_TRUE(consumed.ok()) << consumed.status().message();
    w.journal = *consumed;
    auto tip = domain::NewControlChainTip(&w.start, &w.ack);
    ASSERT_TRUE(tip.ok()) << tip.status().message();
    auto completed = domain::MakeFullCodexCompleted(&*tip, &w.answer, kWalkRepresentedAt);
    ASSERT_TRUE(completed.ok()) << completed.status().message();
    w.completed = *completed;
  }

  // Every step up to the checkpoint of `result`.
  void Checkpoint(TurnWalkState& w, const MessageEnvelope& m, const std::string& answer,
                  const std::string& result) {
    Accept(w, m);
    ASSERT_NO_FATAL_FAILURE(Start(w));
    ASSERT_NO_FATAL_FAILURE(Run(w, answer));
    auto stored = store().CheckpointReasoningConversationResult(Bg(), w.journal, result,
                                                                &w.completed, Now());
    ASSERT_TRUE(stored.ok()) << stored.status().message();
  }
};

}  // namespace quorvel::corestore::testutil
