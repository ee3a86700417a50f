// Context bases on the real encrypted store: a turn's start material prepared against its
// runner start and projection, stored once, read back, checked with the runner's start, and
// the bases and stored rows that must be refused.
#include <gtest/gtest.h>

#include "runner/domain/start.h"
#include "storage/corestore/chat/surface_contract.h"
#include "storage/corestore/errors.h"
#include "storage/corestore/testdata/run_fixture.h"
#include "storage/corestore/testdata/turn_fixture.h"

namespace quorvel::corestore {
namespace {

namespace v1 = experiment::runner::v1;
using testutil::Bg;
using testutil::Now;

constexpr char kProjectedAt[] = "2025-01-02T03:05:00Z";

class ContextBases : public testutil::TurnStoreTest {
 protected:
  void SetUp() override {
    TurnStoreTest::SetUp();
    auto accepted = AcceptTurn(LocalMessage(*newUUID(), "What is on today?"));
    ASSERT_TRUE(accepted.ok() && accepted->Operation) << accepted.status().message();
    operation_ = accepted->Operation->ID;
    auto lease = Lease("agent_turn");
    ASSERT_TRUE(lease.has_value());
    lease_ = *lease;
    auto material = store().PrepareConversationStartMaterial(
        Bg(), lease_, config().ID, "local_tui", *newUUID(), *newUUID(), testutil::kContextEpoch,
        Now());
    ASSERT_TRUE(material.ok()) << material.status().message();
    material_ = *material;
    run_ = *newUUID();
    start_ = Start(run_);
    auto ack = domain::MakeControlChainStartProjection(&start_, *newUUID(), kProjectedAt);
    ASSERT_TRUE(ack.ok()) << ack.status().message();
    ack_ = *ack;
  }

  // The parent start of `run` on the turn's start material.
  v1::StartRequest Start(const std::string& run) {
    v1::StartRequest s = testutil::ChainStart(
        run, operation_, {testutil::Entry(v1::REASONING_PROVIDER_LOCAL_OPENAI, "llama3")},
        "local", "tui:s1");
    auto* c = s.mutable_candidate();
    c->set_candidate_id(*newUUID());
    c->set_input_id(material_.Input.input_id());
    *c->mutable_proposed_input() = material_.Input;
    c->set_base_snapshot_id(material_.SnapshotID);
    c->set_base_snapshot_digest(material_.SnapshotDigest);
    c->set_proposed_accepted_input_digest(material_.AcceptedInputDigest);
    c->set_event_cutoff(material_.Binding.Sequence);
    c->mutable_structured_material()->mutable_object()->mutable_entries(0)->mutable_value()->set_text(
        material_.SnapshotID);
    testutil::SealStart(s);
    return s;
  }

  base::Result<ContextBase> Prepare(const std::string& snapshot,
                                    const std::vector<ContextEventBinding>& bindings) {
    return PrepareContextBase(operation_, snapshot, material_.SessionRevision, bindings, start_,
                              ack_);
  }

  // Stores the start and its projection, as the runner journal does before the base.
  void Project() {
    ASSERT_TRUE(store().PersistRunnerStartCandidate(Bg(), start_, Now()).ok());
    ASSERT_TRUE(store().PersistRunnerStartProjection(Bg(), start_, ack_).ok());
  }

  std::string operation_, run_;
  DurableJob lease_;
  ConversationStartMaterial material_;
  v1::StartRequest start_;
  v1::StartProjectionAck ack_;
};

TEST_F(ContextBases, StoredOnceReadBackAndCheckedWithTheRunnerStart) {
  auto base = Prepare(material_.SnapshotJSON, {material_.Binding});
  ASSERT_TRUE(base.ok()) << base.status().message();
  auto again = Prepare(material_.SnapshotJSON, {material_.Binding});
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->cacheKey(), base->cacheKey());
  EXPECT_EQ(again->members(), base->members());
  EXPECT_EQ(again->sources(), base->sources());

  auto none = store().ContextBaseFor(Bg(), *base);
  ASSERT_TRUE(none.ok()) << none.status().message();
  EXPECT_FALSE(none->has_value());
  // The runner's start must be projected before its context can be checked.
  EXPECT_TRUE(store().ValidateRunnerStartContext(Bg(), start_, ack_, *base).Is(ErrContextBase));

  Project();
  auto inserted = store().PersistContextBase(Bg(), *base, Now());
  ASSERT_TRUE(inserted.ok()) << inserted.status().message();
  EXPECT_TRUE(*inserted);
  auto repeated = store().PersistContextBase(Bg(), *base, Now());
  ASSERT_TRUE(repeated.ok()) << repeated.status().message();
  EXPECT_FALSE(*repeated);
  EXPECT_EQ(Count("conversation_snapshots"), 1);
  EXPECT_EQ(Count("run_context_revisions WHERE revision_kind='start' AND lifecycle='projected'"),
            1);
  EXPECT_EQ(Count("conversation_snapshot_members"), static_cast<int64_t>(base->members().size()));
  EXPECT_EQ(Count("conversation_snapshot_sources"), static_cast<int64_t>(base->sources().size()));

  auto state = store().ContextBaseFor(Bg(), *base);
  ASSERT_TRUE(state.ok() && *state) << state.status().message();
  EXPECT_EQ((*state)->CacheState, "valid");
  base::Status checked = store().ValidateRunnerStartContext(Bg(), start_, ack_, *base);
  EXPECT_TRUE(checked.ok()) << checked.message();

  // A created_at of the same instant in the "Z" form still matches the stored timestamp
  // form; an invalidated row is reported as such.
  std::string created = TextCell("SELECT created_at FROM conversation_snapshots");
  ASSERT_TRUE(created.ends_with("+00:00")) << created;
  created.replace(created.size() - 6, 6, "Z");
  Exec("UPDATE conversation_snapshots SET created_at=?,cache_state='invalidated',"
       "cache_invalidated_at=?,cache_invalidation_reason='test'",
       {created, stamp(Now())});
  state = store().ContextBaseFor(Bg(), *base);
  ASSERT_TRUE(state.ok() && *state) << state.status().message();
  EXPECT_EQ((*state)->CacheState, "invalidated");

  // One changed byte of a stored member fails every comparison.
  Exec("UPDATE conversation_snapshot_members SET member_digest=? WHERE member_kind='budget'",
       {std::string(64, 'f')});
  EXPECT_TRUE(store().ContextBaseFor(Bg(), *base).status().Is(ErrContextBase));
  EXPECT_TRUE(store().PersistContextBase(Bg(), *base, Now()).status().Is(ErrContextBase));
  EXPECT_TRUE(store().ValidateRunnerStartContext(Bg(), start_, ack_, *base).Is(ErrContextBase));
}

TEST_F(ContextBases, PreparationRefusals) {
  struct Case {
    const char* name;
    std::function<base::Result<ContextBase>()> prepare;
  };
  ContextEventBinding at_watermark = material_.Binding;
  at_watermark.Sequence -= 1;
  ContextEventBinding other = material_.Binding;
  other.EventID = *newUUID();
  other.Sequence = 0;
  const std::vector<Case> cases = {
      {"no binding", [&] { return Prepare(material_.SnapshotJSON, {}); }},
      {"binding at the watermark", [&] { return Prepare(material_.SnapshotJSON, {at_watermark}); }},
      {"binding no source refers to",
       [&] { return Prepare(material_.SnapshotJSON, {material_.Binding, other}); }},
      {"4097 bindings",
       [&] {
         return Prepare(material_.SnapshotJSON,
                        std::vector<ContextEventBinding>(4097, material_.Binding));
       }},
      {"operation of another form",
       [&] {
         std::string upper = operation_;
         for (char& c : upper) c = static_cast<char>(std::toupper(c));
         return PrepareContextBase(upper, material_.SnapshotJSON, material_.SessionRevision,
                                   {material_.Binding}, start_, ack_);
       }},
      {"blank session revision",
       [&] {
         return PrepareContextBase(operation_, material_.SnapshotJSON, " ", {material_.Binding},
                                   start_, ack_);
       }},
      {"snapshot digest changed",
       [&] {
         std::string s = material_.SnapshotJSON;
         s.replace(s.find(material_.SnapshotDigest), 64, std::string(64, 'a'));
         return Prepare(s, {material_.Binding});
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto base = c.prepare();
    EXPECT_TRUE(base.status().Is(ErrContextBase)) << base.status().message();
  }
  std::string s = material_.SnapshotJSON;
  s.replace(s.find(material_.SnapshotDigest), 64, std::string(64, 'a'));
  EXPECT_EQ(Prepare(s, {material_.Binding}).status().message().rfind("context snapshot envelope: ", 0),
            0u);
}

TEST_F(ContextBases, StoredFactsMustHold) {
  auto base = Prepare(material_.SnapshotJSON, {material_.Binding});
  ASSERT_TRUE(base.ok()) << base.status().message();
  Project();
  // The operation names another chat than the snapshot.
  Exec("UPDATE accepted_operations SET chat_id='tui:s2' WHERE id=?", {operation_});
  EXPECT_TRUE(store().PersistContextBase(Bg(), *base, Now()).status().Is(ErrContextBase));
  Exec("UPDATE accepted_operations SET chat_id='tui:s1' WHERE id=?", {operation_});
  EXPECT_EQ(Count("conversation_snapshots"), 0);

  // A second run of the operation that is not its automatic retry stores nothing.
  auto inserted = store().PersistContextBase(Bg(), *base, Now());
  ASSERT_TRUE(inserted.ok() && *inserted) << inserted.status().message();
  const std::string second = *newUUID();
  start_ = Start(second);
  auto ack = domain::MakeControlChainStartProjection(&start_, *newUUID(), kProjectedAt);
  ASSERT_TRUE(ack.ok());
  ack_ = *ack;
  std::string snapshot = material_.SnapshotJSON;
  auto retry = Prepare(snapshot, {material_.Binding});
  ASSERT_TRUE(retry.ok()) << retry.status().message();
  EXPECT_TRUE(store().PersistContextBase(Bg(), *retry, Now()).status().Is(ErrRunnerStart));
  EXPECT_EQ(Count("conversation_snapshots"), 1);
}

// The sequence an event's stored contexts record is the one later start material uses, and a
// history that gives one sequence two events refuses every start material of the chat.
TEST_F(ContextBases, StartMaterialKeepsTheRecordedSequence) {
  auto base = Prepare(material_.SnapshotJSON, {material_.Binding});
  ASSERT_TRUE(base.ok()) << base.status().message();
  Project();
  ASSERT_TRUE(store().PersistContextBase(Bg(), *base, Now()).ok());
  Exec("UPDATE conversation_snapshot_sources SET source_event_sequence=7 WHERE "
       "source_event_id=?",
       {material_.Binding.EventID});
  auto again = store().PrepareConversationStartMaterial(Bg(), lease_, config().ID, "local_tui",
                                                        *newUUID(), *newUUID(), 7, Now());
  ASSERT_TRUE(again.ok()) << again.status().message();
  EXPECT_EQ(again->Binding.Sequence, 7u);
  EXPECT_NE(static_cast<int64_t>(again->Binding.Sequence),
            IntCell("SELECT lane_sequence FROM accepted_operations WHERE id=?", {operation_}));

  Exec("UPDATE conversation_snapshot_sources SET source_event_id=? WHERE source_ordinal=("
       "SELECT MAX(source_ordinal) FROM conversation_snapshot_sources)",
       {*newUUID()});
  EXPECT_TRUE(store()
                  .PrepareConversationStartMaterial(Bg(), lease_, config().ID, "local_tui",
                                                    *newUUID(), *newUUID(), 7, Now())
                  .status()
                  .Is(ErrContextBase));
}

}  // namespace
}  // namespace quorvel::corestore
