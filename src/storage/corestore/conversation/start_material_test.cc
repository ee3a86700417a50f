// Start material of a typed run on the real encrypted store: a local turn's snapshot, its
// repeatability, the budget cut of a long body, the sender's role, the refusals before any
// read and the sequence a recorded event keeps.
#include <gtest/gtest.h>

#include "storage/corestore/chat/surface_contract.h"
#include "storage/corestore/context/snapshot.h"
#include "storage/corestore/errors.h"
#include "storage/corestore/testdata/turn_fixture.h"

namespace quorvel::corestore {
namespace {

using testutil::Bg;
using testutil::Now;

constexpr char kInput[] = "44444444-4444-4444-8444-444444444444";
constexpr char kSnapshot[] = "11111111-1111-4111-8111-111111111111";

class StartMaterial : public testutil::TurnStoreTest {
 protected:
  // Accepts `m` and leases its job.
  DurableJob Accept(const MessageEnvelope& m) {
    auto accepted = AcceptTurn(m);
    EXPECT_TRUE(accepted.ok() && accepted->Operation) << accepted.status().message();
    auto lease = Lease("agent_turn");
    EXPECT_TRUE(lease.has_value());
    return lease.value_or(DurableJob());
  }

  base::Result<ConversationStartMaterial> Prepare(const DurableJob& lease,
                                                  const std::string& transport = "local_tui",
                                                  base::Time now = Now()) {
    return store().PrepareConversationStartMaterial(Bg(), lease, config().ID, transport, kInput,
                                                    kSnapshot, 7, now);
  }

  static std::string Member(const std::string& json, const std::string& name) {
    return dtoMap(json)[name];
  }
};

TEST_F(StartMaterial, LocalTurnBindsItsTriggeringEvent) {
  const DurableJob lease = Accept(LocalMessage(*newUUID(), "What is on today?"));
  const base::Time now = Now();
  auto material = Prepare(lease, "local_tui", now);
  ASSERT_TRUE(material.ok()) << material.status().message();
  EXPECT_TRUE(validateContextSnapshot(material->SnapshotJSON, dtoMap(material->SnapshotJSON)).ok());
  EXPECT_EQ(material->SnapshotID, kSnapshot);
  EXPECT_EQ(material->SessionRevision, "context_epoch_7");
  EXPECT_EQ(dtoText(Member(material->SnapshotJSON, "snapshot_digest")), material->SnapshotDigest);
  EXPECT_EQ(dtoText(Member(material->SnapshotJSON, "candidate_accepted_input_digest")),
            material->AcceptedInputDigest);

  const std::string event = TextCell("SELECT event_id FROM conversation_events");
  EXPECT_EQ(material->Input.conversation_event_id(), event);
  EXPECT_EQ(material->Input.input_id(), kInput);
  EXPECT_EQ(material->Input.content_part_ordinals_size(), 1);
  EXPECT_EQ(material->Binding.EventID, event);
  EXPECT_EQ(material->Binding.Version, 1u);
  EXPECT_EQ(material->Binding.ContentDigest,
            TextCell("SELECT content_digest FROM conversation_events"));
  EXPECT_EQ(material->Binding.EventDigest, TextCell("SELECT event_digest FROM conversation_events"));
  // A turn whose event no snapshot recorded yet takes its lane sequence.
  EXPECT_EQ(static_cast<int64_t>(material->Binding.Sequence),
            IntCell("SELECT lane_sequence FROM accepted_operations"));
  EXPECT_EQ(Member(material->SnapshotJSON, "session_id"),
            "\"" + liveContextSessionID("local", "tui:s1", "main") + "\"");
  const std::string rendered =
      dtoText(dtoMap(dtoMap(Member(material->SnapshotJSON, "rendered_base"))["bytes"])["text"]);
  EXPECT_EQ(rendered, "[accepted_input id=" + std::string(kInput) +
                          " ordinal=0 disposition=append event=" + event +
                          " digest=" + material->Binding.ContentDigest + "]\nWhat is on today?\n");

  auto again = Prepare(lease, "local_tui", now);
  ASSERT_TRUE(again.ok()) << again.status().message();
  EXPECT_EQ(again->SnapshotJSON, material->SnapshotJSON);

  // The material is read from the event of the transport the turn came in on.
  EXPECT_TRUE(Prepare(lease, "telegram").status().Is(ErrContextBase));
  // A lease of another configuration revision is stale.
  EXPECT_TRUE(store()
                  .PrepareConversationStartMaterial(Bg(), lease, config().ID + 1, "local_tui",
                                                    kInput, kSnapshot, 7, Now())
                  .status()
                  .Is(ErrRunJournal));
}

TEST_F(StartMaterial, ArgumentsRefusedBeforeAnyRead) {
  const DurableJob lease = Accept(LocalMessage(*newUUID(), "hi"));
  struct Case {
    const char* name;
    std::string transport, input, snapshot;
    uint64_t epoch;
  };
  const std::vector<Case> cases = {
      {"transport tui", "tui", kInput, kSnapshot, 7},
      {"upper-case input", "local_tui", "44444444-4444-4444-8444-44444444444A", kSnapshot, 7},
      {"nil snapshot", "local_tui", kInput, "00000000-0000-0000-0000-000000000000", 7},
      {"epoch 0", "local_tui", kInput, kSnapshot, 0},
  };
  // A cancelled context proves that the store is never entered.
  base::CancelScope cancelled = base::WithCancel(Bg());
  cancelled.Cancel();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto material = store().PrepareConversationStartMaterial(
        cancelled, lease, config().ID, c.transport, c.input, c.snapshot, c.epoch,
        Now());
    EXPECT_TRUE(material.status().Is(ErrContextBase)) << material.status().message();
  }
}

// The canonical text of one event is bounded far below the budget, so the cut is shown on
// the rendering itself.
TEST(StartRendering, LongBodyIsCutAtACharacterBoundaryWithinTheBudget) {
  std::string body;
  while (body.size() < 300000) body += "caf\xC3\xA9 ";
  body.resize(300000);
  auto r = renderStartMaterial(kInput, kSnapshot, std::string(64, 'c'), body, "");
  ASSERT_TRUE(r.ok()) << r.status().message();
  EXPECT_TRUE(r->Truncated);
  EXPECT_GT(r->Full.size(), 300000u);
  EXPECT_LE(r->Rendered.size(), 262144u);
  EXPECT_GT(r->Rendered.size(), 262144u - 8);
  EXPECT_EQ(r->Rendered.substr(r->Rendered.size() - 21), "\n[content truncated]\n");
  const std::string kept = r->Rendered.substr(0, r->Rendered.size() - 21);
  EXPECT_NE(static_cast<unsigned char>(kept.back()) & 0xC0, 0x80) << "cut inside a character";

  auto recovered = renderStartMaterial(kInput, kSnapshot, std::string(64, 'c'), body, "unsure");
  ASSERT_TRUE(recovered.ok());
  EXPECT_LE(recovered->Rendered.size(), 262144u);
  EXPECT_EQ(recovered->Block, "[durable_work_recovery]\nunsure\n");
  EXPECT_EQ(recovered->Rendered.substr(recovered->Rendered.size() - recovered->Block.size()),
            recovered->Block);

  auto media = renderStartMaterial(kInput, kSnapshot, std::string(64, 'c'), "", "");
  ASSERT_TRUE(media.ok());
  EXPECT_FALSE(media->Truncated);
  EXPECT_NE(media->Rendered.find(
                "\n[current message has typed content; inspect the structured event]\n"),
            std::string::npos);
  EXPECT_TRUE(renderStartMaterial(kInput, kSnapshot, std::string(64, 'c'), "x",
                                  std::string(262144, 'r'))
                  .status()
                  .Is(ErrContextBase));
}

TEST_F(StartMaterial, SenderRoleFollowsItsOwnerFlag) {
  struct Case {
    const char* name;
    bool owner;
    std::optional<std::string> display;
    std::string role;
  };
  const std::vector<Case> cases = {
      {"owner", true, "Dana", "owner"},
      {"not owner", false, std::nullopt, "user"},
  };
  int chat = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MessageEnvelope m = TelegramMessage(*newUUID(), "hi", std::to_string(++chat));
    m.SenderDisplay = c.display;
    auto event = NormalizeConversationText("telegram", m, Now(), c.owner, true, false);
    ASSERT_TRUE(event.ok()) << event.status().message();
    auto accepted = store().AcceptConversationTextTurn(Bg(), *event, "live", true, Acceptance(m),
                                                       TurnJob(m), "{}", config(), Now());
    ASSERT_TRUE(accepted.ok() && accepted->Operation) << accepted.status().message();
    auto lease = Lease("agent_turn");
    ASSERT_TRUE(lease.has_value());
    auto material = Prepare(*lease, "telegram");
    ASSERT_TRUE(material.ok()) << material.status().message();
    auto participants = dtoItems(Member(material->SnapshotJSON, "participants"));
    ASSERT_EQ(participants.size(), 1u);
    auto participant = dtoMap(participants[0]);
    EXPECT_EQ(dtoText(participant["role"]), c.role);
    EXPECT_EQ(participant.count("display_name") == 1, c.display.has_value());
    EXPECT_EQ(Member(material->SnapshotJSON, "session_id"),
              "\"" + liveContextSessionID("tg", m.ChatID, "main") + "\"");
  }
}

TEST_F(StartMaterial, RecoveryContextIsEmptyWithoutInterruptedRuns) {
  ASSERT_TRUE(store().PrepareRouterReasoningControlRunJournal(Bg()).ok());
  const DurableJob lease = Accept(LocalMessage(*newUUID(), "hi"));
  const std::string op = TextCell("SELECT id FROM accepted_operations");
  auto text = store().ConversationRecoveryContext(Bg(), op);
  ASSERT_TRUE(text.ok()) << text.status().message();
  EXPECT_TRUE(text->empty());
  Exec("UPDATE accepted_operations SET agent_id=NULL WHERE id=?", {op});
  EXPECT_TRUE(store().ConversationRecoveryContext(Bg(), op).status().Is(ErrRunJournal));
}

}  // namespace
}  // namespace quorvel::corestore
