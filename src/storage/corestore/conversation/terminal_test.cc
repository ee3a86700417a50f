// The result checkpoint with the run's completed terminal on the real encrypted store: one
// direct turn of the local chat walked to its checkpoint stores its result, representation,
// response anchor and member together; a repeat writes nothing, and terminals that do not
// belong to the run store nothing.
#include <gtest/gtest.h>

#include "storage/corestore/chat/surface_contract.h"
#include "storage/corestore/conversation/terminal.h"
#include "storage/corestore/errors.h"
#include "storage/corestore/journal/live_inputs.h"
#include "storage/corestore/stored_json.h"
#include "storage/corestore/testdata/turn_walk.h"

namespace quorvel::corestore {
namespace {

namespace v1 = experiment::runner::v1;
using testutil::Bg;
using testutil::Now;

class TerminalCommit : public testutil::TurnWalkTest {
 protected:
  int64_t Rows() {
    return Count("run_representations") + Count("response_anchors") +
           Count("conversation_turn_members");
  }
};

TEST_F(TerminalCommit, CheckpointCommitsTheTerminalOnce) {
  testutil::TurnWalkState w;
  ASSERT_NO_FATAL_FAILURE(w.message = LocalMessage(*newUUID(), "What is on today?"));
  ASSERT_NO_FATAL_FAILURE(Accept(w, w.message));
  ASSERT_NO_FATAL_FAILURE(Start(w));
  ASSERT_NO_FATAL_FAILURE(Run(w, "Nothing much."));
  const std::string result = testutil::ModelResult("Nothing much.");

  // The checkpoint of an attempt needs its terminal.
  EXPECT_TRUE(store()
                  .CheckpointReasoningConversationResult(Bg(), w.journal, result, nullptr, Now())
                  .status()
                  .Is(ErrRunJournal));
  // A terminal of another answer than the attempt's, or one carrying an anchor selection,
  // stores nothing.
  v1::Completed other = w.completed;
  other.mutable_result()->set_answer("Something else.");
  EXPECT_TRUE(store()
                  .CheckpointReasoningConversationResult(Bg(), w.journal, result, &other, Now())
                  .status()
                  .Is(ErrRunJournal));
  v1::Completed selected = w.completed;
  selected.mutable_response_anchor_selection();
  EXPECT_TRUE(store()
                  .CheckpointReasoningConversationResult(Bg(), w.journal, result, &selected, Now())
                  .status()
                  .Is(ErrLiveInput));
  EXPECT_EQ(Rows(), 0);

  auto stored = store().CheckpointReasoningConversationResult(Bg(), w.journal, result,
                                                              &w.completed, Now());
  ASSERT_TRUE(stored.ok()) << stored.status().message();
  EXPECT_EQ(TextCell("SELECT result_json FROM accepted_operations WHERE id=?", {w.operation}),
            *stored);
  EXPECT_EQ(IntCell("SELECT represented_input_count FROM run_representations WHERE run_id=?",
                    {w.run}),
            1);
  EXPECT_EQ(IntCell("SELECT represented_through_input_ordinal FROM run_representations"), 0);
  EXPECT_EQ(TextCell("SELECT terminal_reason FROM run_representations"), "completed");
  EXPECT_EQ(TextCell("SELECT reason FROM response_anchors WHERE run_id=?", {w.run}),
            "initial_trigger");
  EXPECT_EQ(TextCell("SELECT anchor_event_id FROM response_anchors"),
            w.material.Input.conversation_event_id());
  EXPECT_EQ(TextCell("SELECT relation_kind FROM response_anchors"), "reply");
  EXPECT_EQ(TextCell("SELECT diagnostics_json FROM response_anchors"), "[]");
  EXPECT_EQ(IntCell("SELECT member_ordinal FROM conversation_turn_members WHERE run_id=?", {w.run}),
            0);
  EXPECT_EQ(TextCell("SELECT representation_state FROM run_input_events WHERE input_id=?",
                     {w.material.Input.input_id()}),
            "represented");
  EXPECT_EQ(TextCell("SELECT state FROM codex_context_epochs WHERE epoch=?",
                     {static_cast<int64_t>(w.epoch.Epoch)}),
            "active");

  // Again with the same terminal: nothing new; with another answer: refused.
  auto again = store().CheckpointReasoningConversationResult(Bg(), w.journal, result,
                                                             &w.completed, Now());
  ASSERT_TRUE(again.ok()) << again.status().message();
  EXPECT_EQ(*again, *stored);
  EXPECT_EQ(Rows(), 3);
  EXPECT_TRUE(store()
                  .CheckpointReasoningConversationResult(
                      Bg(), w.journal, testutil::ModelResult("Other."), &w.completed, Now())
                  .status()
                  .Is(ErrRunJournal));
  // A different terminal for a run already represented is a conflict.
  base::Status changed = store().update(Bg(), [&](sqlcipher::Session& s) {
    v1::Completed later = w.completed;
    later.mutable_representation()->set_represented_at("2025-01-02T03:07:00Z");
    return commitConversationTerminalOn(s, w.start, &later, Now());
  });
  EXPECT_TRUE(changed.Is(ErrLiveInput)) << changed.message();
}

TEST_F(TerminalCommit, RepresentationMustAgreeWithTheTip) {
  testutil::TurnWalkState w;
  ASSERT_NO_FATAL_FAILURE(Accept(w, LocalMessage(*newUUID(), "What is on today?")));
  ASSERT_NO_FATAL_FAILURE(Start(w));
  ASSERT_NO_FATAL_FAILURE(Run(w, "Nothing much."));
  struct Case {
    const char* name;
    std::function<void(v1::Completed&)> change;
  };
  const std::vector<Case> cases = {
      {"another base snapshot",
       [](v1::Completed& c) { c.mutable_representation()->set_base_snapshot_id(*newUUID()); }},
      {"another cutoff",
       [](v1::Completed& c) {
         c.mutable_representation()->set_represented_event_cutoff(
             c.representation().represented_event_cutoff() + 1);
       }},
      {"another accepted-input digest",
       [](v1::Completed& c) {
         c.mutable_representation()->set_accepted_input_digest(std::string(64, 'a'));
       }},
      {"represented before the start was projected",
       [](v1::Completed& c) {
         c.mutable_representation()->set_represented_at("2025-01-02T03:04:59Z");
       }},
      {"another run's authority",
       [](v1::Completed& c) { c.mutable_authority()->set_run_id(*newUUID()); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    v1::Completed terminal = w.completed;
    c.change(terminal);
    base::Status s = store().update(Bg(), [&](sqlcipher::Session& session) {
      return commitConversationTerminalOn(session, w.start, &terminal, Now());
    });
    EXPECT_TRUE(s.Is(ErrLiveInput)) << s.message();
  }
  EXPECT_EQ(Rows(), 0);
}

TEST(LiveInputReads, IdentitiesAndDigests) {
  const std::string op = "0f0e0d0c-0b0a-4908-8706-050403020100";
  const std::string run = "11111111-2222-4333-8444-555555555555";
  auto id = liveMemberID(kLiveInputTag, op, run);
  ASSERT_TRUE(id.ok());
  EXPECT_EQ(id->size(), 36u);
  EXPECT_EQ((*id)[14], '8');
  std::string bare = "0F0E0D0C0B0A49088706050403020100";
  auto upper = liveMemberID(kLiveInputTag, bare, run);
  ASSERT_TRUE(upper.ok());
  EXPECT_EQ(*upper, *id);
  EXPECT_NE(*liveMemberID(kLiveCandidateTag, op, run), *id);
  EXPECT_NE(*liveMemberID(kLiveRevisionTag, op, run), *liveMemberID(kLiveCandidateTag, op, run));
  EXPECT_TRUE(liveMemberID(kLiveInputTag, op.substr(0, 34), run).status().Is(ErrLiveInput));
  EXPECT_TRUE(liveMemberID(kLiveInputTag, op + "00", run).status().Is(ErrLiveInput));

  EXPECT_EQ(optionalLiveTime(std::nullopt), std::nullopt);
  EXPECT_EQ(optionalLiveTime(std::string("yesterday")), std::nullopt);
  EXPECT_EQ(optionalLiveTime(std::string("2025-01-02T03:04:05Z")), "2025-01-02T03:04:05+00:00");

  const std::string input =
      R"({"input_id":"44444444-4444-4444-8444-444444444444","ordinal":0,)"
      R"("conversation_event_id":"55555555-5555-4555-8555-555555555555","disposition":"append",)"
      R"("content_part_ordinals":[0],"content_digest":")" + std::string(64, 'c') + "\"}";
  const std::string a = R"({"superseded_input_id":"44444444-4444-4444-8444-444444444444",)"
                        R"("replacement_input_id":"66666666-6666-4666-8666-666666666666"})";
  const std::string b = R"({"superseded_input_id":"33333333-3333-4333-8333-333333333333",)"
                        R"("replacement_input_id":"66666666-6666-4666-8666-666666666666"})";
  auto one = acceptedContextDigest({input}, {});
  ASSERT_TRUE(one.ok()) << one.status().message();
  EXPECT_EQ(*one, textSHA(R"({"schema_version":2,"inputs":[)" + *dtoNormalize(input, "context_input") +
                          R"(],"supersession_edges":[]})"));
  EXPECT_EQ(*acceptedContextDigest({input}, {a, b}), *acceptedContextDigest({input}, {b, a}));
  EXPECT_NE(*acceptedContextDigest({input}, {a}), *one);
}

}  // namespace
}  // namespace quorvel::corestore
