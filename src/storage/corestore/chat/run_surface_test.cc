// The chat run surface on the real encrypted store: the run events of a local chat, nothing
// for a Telegram chat, the partial text of a streaming run with its replay window, and the
// replay documents a reconnecting client gets.
#include "storage/corestore/chat/run_surface.h"

#include <gtest/gtest.h>

#include "storage/corestore/errors.h"
#include "storage/corestore/testdata/run_fixture.h"

namespace quorvel::corestore {
namespace {

namespace v1 = experiment::runner::v1;
using testutil::At;
using testutil::Bg;
using testutil::Now;

class RunSurface : public testutil::RunJournalTest {
 protected:
  int64_t Events(const std::string& kind) {
    return IntCell("SELECT count(*) FROM runtime_events WHERE kind=?", {kind});
  }

  base::Status Submitted(const std::string& operation) {
    return store().update(Bg(), [&](sqlcipher::Session& s) -> base::Status {
      QUORVEL_ASSIGN_OR_RETURN(std::optional<AcceptedOperation> op, operationOn(s, operation));
      return submittedSurfaceOn(s, op ? &*op : nullptr, Now());
    });
  }

  // A runner attempt of a local chat's turn, walked to "running".
  ControlRunSnapshot Streaming(const std::string& chat, testutil::Turn* turn) {
    *turn = AcceptTurn({testutil::Entry(v1::REASONING_PROVIDER_CODEX, "m1")}, "local", chat);
    ControlRunSnapshot s = BindAttempt(*turn, std::nullopt);
    int t = 1;
    for (const char* kind : {"reserve_intent", "reserve_receipt", "prepare_intent",
                             "prepare_receipt", "dispatch_intent", "dispatch_receipt"}) {
      auto next = store().AppendControlRun(Bg(), s, {kind, 0, "x", "", At(t++)});
      EXPECT_TRUE(next.ok()) << kind << ": " << next.status().message();
      if (next.ok()) s = *next;
    }
    return s;
  }
};

TEST_F(RunSurface, SubmittedTurnOfALocalChatOnly) {
  const std::string chat = LocalChat();
  testutil::Turn local =
      AcceptTurn({testutil::Entry(v1::REASONING_PROVIDER_CODEX, "m1")}, "local", chat);
  ASSERT_TRUE(Submitted(local.operation).ok());
  EXPECT_EQ(Events("run.submitted"), 1);
  EXPECT_EQ(Events("run.queued"), 1);
  EXPECT_LT(IntCell("SELECT sequence FROM runtime_events WHERE kind='run.submitted'"),
            IntCell("SELECT sequence FROM runtime_events WHERE kind='run.queued'"));
  // A repeat finds its events.
  ASSERT_TRUE(Submitted(local.operation).ok());
  EXPECT_EQ(Events("run.queued"), 1);

  testutil::Turn telegram =
      AcceptTurn({testutil::Entry(v1::REASONING_PROVIDER_CODEX, "m1")}, "tg", "chat-1");
  const int64_t before = IntCell("SELECT count(*) FROM runtime_events");
  ASSERT_TRUE(Submitted(telegram.operation).ok());
  EXPECT_EQ(IntCell("SELECT count(*) FROM runtime_events"), before);
  Exec("UPDATE accepted_operations SET source_transport_id=NULL WHERE id=?", {telegram.operation});
  EXPECT_TRUE(Submitted(telegram.operation).Is(ErrChatSession));
}

TEST_F(RunSurface, PartialTextAndReplay) {
  const std::string chat = LocalChat();
  const std::string session = chat.substr(4);
  testutil::Turn turn;
  ControlRunSnapshot s = Streaming(chat, &turn);
  EXPECT_EQ(Events("run.started"), 1);
  const std::string run =
      *store().AcceptedOperation(Bg(), turn.operation).value()->SourceTransportID;
  const std::string epoch = turn.run;  // a reasoning attempt streams under its chain's run

  // An empty delta is journalled and leaves the surface alone.
  auto empty =
      store().AppendConversationDelta(Bg(), s, "", {"provider.text_delta", 1, "d", "", At(7)});
  ASSERT_TRUE(empty.ok()) << empty.status().message();
  EXPECT_EQ(Events("run.streaming"), 0);
  s = *empty;
  for (uint64_t n = 1; n <= 257; ++n) {
    auto next = store().AppendConversationDelta(Bg(), s, "t" + std::to_string(n),
                                                {"provider.text_delta", n + 1, "d", "", At(7)});
    ASSERT_TRUE(next.ok()) << n << ": " << next.status().message();
    s = *next;
  }
  EXPECT_EQ(Events("run.streaming"), 1);
  auto stored = store().ChatSession(Bg(), session);
  ASSERT_TRUE(stored.ok() && *stored);
  ASSERT_EQ((*stored)->Partials.size(), 1u);
  const ChatPartialDescriptor& d = (*stored)->Partials[0];
  EXPECT_EQ(d.ThroughOrdinal, 257u);
  ASSERT_EQ(d.Replay.size(), 256u);
  EXPECT_EQ(d.Replay.front().Ordinal, 2u);
  EXPECT_EQ(d.Replay.back().Ordinal, 257u);
  EXPECT_EQ(d.AccumulatedText.substr(0, 6), "t1t2t3");

  // A delta past 8,388,608 bytes of text is refused, and its journal step with it.
  auto big = store().AppendConversationDelta(Bg(), s, std::string(8388608, 'x'),
                                             {"provider.text_delta", 259, "d", "", At(8)});
  EXPECT_TRUE(big.Is(ErrChatSession)) << big.status().message();
  EXPECT_EQ((*store().ControlRun(Bg(), s.Record.Binding.InvocationID))->Record.Revision,
            s.Record.Revision);
  EXPECT_TRUE(store()
                  .AppendConversationDelta(Bg(), s, "t", {"provider.progress", 259, "d", "", At(8)})
                  .Is(ErrRunJournal));

  const struct {
    const char* name;
    std::string run;
    std::string epoch;
    uint64_t cursor;
    std::string json;
  } kCases[] = {
      {"at the head", run, epoch, 257,
       R"({"kind":"replay","run_id":")" + run + R"(","stream_epoch":")" + epoch +
           R"(","after_ordinal":257,"frames":[]})"},
      {"within the window", run, epoch, 255,
       R"({"kind":"replay","run_id":")" + run + R"(","stream_epoch":")" + epoch +
           R"(","after_ordinal":255,"frames":[{"ordinal":256,"text":"t256"},{"ordinal":257,"text":"t257"}]})"},
      {"another run", *newUUID(), epoch, 0, ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto doc = store().ChatPartialReplay(Bg(), session, c.run, c.epoch, c.cursor);
    ASSERT_TRUE(doc.ok()) << doc.status().message();
    if (c.json.empty()) {
      EXPECT_EQ(doc->JSON(), R"({"kind":"finished","run_id":")" + c.run + R"("})");
    } else {
      EXPECT_EQ(doc->JSON(), c.json);
    }
  }
  const struct {
    const char* name;
    std::string epoch;
    uint64_t cursor;
    const char* reason;
  } kResets[] = {
      {"another epoch", *newUUID(), 257, "stream identity or cursor changed"},
      {"a cursor beyond the text", epoch, 258, "stream identity or cursor changed"},
      {"a cursor before the window", epoch, 0,
       "requested delta ordinal fell before the replay window"},
  };
  for (const auto& c : kResets) {
    SCOPED_TRACE(c.name);
    auto doc = store().ChatPartialReplay(Bg(), session, run, c.epoch, c.cursor);
    ASSERT_TRUE(doc.ok());
    EXPECT_EQ(doc->Kind, "reset");
    EXPECT_EQ(doc->Reason, c.reason);
    ASSERT_TRUE(doc->Descriptor);
    EXPECT_EQ(doc->Descriptor->ThroughOrdinal, 257u);
  }
  EXPECT_TRUE(store().ChatPartialReplay(Bg(), *newUUID(), run, epoch, 0).Is(ErrChatSessionMissing));

  // The run's end closes the stream: "interrupted" is recorded as a failure.
  ASSERT_TRUE(store()
                  .update(Bg(),
                          [&](sqlcipher::Session& h) {
                            return finishTerminalSurfaceOn(h, "interrupted", At(9), s.Record);
                          })
                  .ok());
  EXPECT_EQ(Events("run.failed"), 1);
  EXPECT_EQ(store().ChatPartialReplay(Bg(), session, run, epoch, 0)->Kind, "finished");
}

}  // namespace
}  // namespace quorvel::corestore
