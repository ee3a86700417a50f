// The run journal on the real encrypted store: the side schema's preparation chain, records
// changed behind the store's back, the hash chain, chunked payloads, and the append's
// refusals (stale snapshots, provider sequences, settlement kinds, times, payload sizes).
// The runs are attempts of a conversation turn's model chain on a runner worker ("codex"),
// which take the base step kinds.
#include <gtest/gtest.h>

#include "storage/corestore/errors.h"
#include "storage/corestore/run_journal_schema.h"
#include "storage/corestore/testdata/run_fixture.h"

namespace quorvel::corestore {
namespace {

namespace v1 = experiment::runner::v1;
using testutil::At;
using testutil::Bg;
using testutil::Now;

ControlRunStep Step(const std::string& kind, int seconds, std::string payload = "x",
                    uint64_t sequence = 0, std::string digest = "") {
  return ControlRunStep{kind, sequence, std::move(payload), std::move(digest), At(seconds)};
}

class RunJournal : public testutil::RunJournalTest {
 protected:
  // A runner attempt bound and walked to "running" (six steps).
  ControlRunSnapshot Running() {
    turn_ = AcceptTurn({testutil::Entry(v1::REASONING_PROVIDER_CODEX, "m1")});
    ControlRunSnapshot s = BindAttempt(turn_, std::nullopt);
    int t = 1;
    for (const char* kind : {"reserve_intent", "reserve_receipt", "prepare_intent",
                             "prepare_receipt", "dispatch_intent", "dispatch_receipt"}) {
      auto next = store().AppendControlRun(Bg(), s, Step(kind, t++));
      EXPECT_TRUE(next.ok()) << kind << ": " << next.status().message();
      if (next.ok()) s = *next;
    }
    return s;
  }

  // Flips one byte of chunk `chunk` of frame `ordinal`.
  void FlipChunkByte(const std::string& invocation, int64_t ordinal, int64_t chunk, size_t at) {
    sqlcipher::Value cell = Cell(
        "SELECT payload FROM control_run_frame_chunks WHERE invocation_id=? AND ordinal=? AND "
        "chunk_ordinal=?",
        {invocation, ordinal, chunk});
    auto* bytes = std::get_if<sqlcipher::Bytes>(&cell);
    ASSERT_NE(bytes, nullptr);
    bytes->data[at] = static_cast<char>(bytes->data[at] ^ 0x01);
    Exec(
        "UPDATE control_run_frame_chunks SET payload=? WHERE invocation_id=? AND ordinal=? AND "
        "chunk_ordinal=?",
        {*bytes, invocation, ordinal, chunk});
  }

  testutil::Turn turn_;
};

TEST(RunJournalSchema, PreparationChain) {
  testing::TempDir dir;
  const std::string path = dir.Join("quorvel.db");
  auto store = testutil::MustCreate(path);
  ASSERT_NE(store, nullptr);
  auto version = [&] {
    int64_t v = -1;
    EXPECT_TRUE(store
                    ->view(Bg(),
                           [&](sqlcipher::Session& s) -> base::Status {
                             QUORVEL_ASSIGN_OR_RETURN(v, controlJournalVersionOn(s));
                             return base::Status();
                           })
                    .ok());
    return v;
  };
  auto objects = [&] {
    int64_t n = -1;
    EXPECT_TRUE(store
                    ->view(Bg(),
                           [&](sqlcipher::Session& s) -> base::Status {
                             QUORVEL_ASSIGN_OR_RETURN(
                                 auto rows,
                                 s.Query("SELECT count(*) FROM sqlite_schema WHERE lower(name) "
                                         "GLOB 'control_run_*'",
                                         {}, sqlcipher::Limits{1, 1, 64}));
                             n = std::get<int64_t>(rows[0][0]);
                             return base::Status();
                           })
                    .ok());
    return n;
  };
  ASSERT_EQ(version(), 0);
  // The HTTP step from a store at 10 takes the direct step to 11 first, then its own to 12.
  ASSERT_TRUE(store->PrepareReasoningControlRunJournal(Bg()).ok());
  ASSERT_EQ(version(), 8);
  testutil::Damage(path, "UPDATE control_run_journal_format SET version=10");
  ASSERT_TRUE(store->PrepareHTTPReasoningControlRunJournal(Bg()).ok());
  EXPECT_EQ(version(), 12);
  ASSERT_TRUE(store->PrepareRouterReasoningControlRunJournal(Bg()).ok());
  EXPECT_EQ(version(), 13);
  EXPECT_EQ(objects(), 5);
  // Every preparation run again changes nothing.
  const std::string before = testutil::Fingerprint(path);
  for (auto prepare :
       {&Store::PrepareControlRunJournal, &Store::PrepareTypedControlRunJournal,
        &Store::PrepareRecoveryControlRunJournal, &Store::PrepareOutcomeRecoveryControlRunJournal,
        &Store::PrepareInterruptionControlRunJournal, &Store::PrepareFailureControlRunJournal,
        &Store::PrepareReasoningControlRunJournal, &Store::PrepareDirectReasoningControlRunJournal,
        &Store::PrepareHTTPReasoningControlRunJournal,
        &Store::PrepareRouterReasoningControlRunJournal}) {
    ASSERT_TRUE(((*store).*prepare)(Bg()).ok());
  }
  EXPECT_EQ(version(), 13);
  EXPECT_EQ(testutil::Fingerprint(path), before);
}

TEST(RunJournalSchema, FreshStoreAndVersionOne) {
  testing::TempDir dir;
  const std::string path = dir.Join("quorvel.db");
  auto store = testutil::MustCreate(path);
  ASSERT_NE(store, nullptr);
  // A version 1 side schema (column "task_id") is upgraded to 2 by the first step.
  {
    testutil::RawConn raw(path);
    for (const std::string& sql : controlJournalDDLV1()) ASSERT_EQ(raw.Exec(sql), SQLITE_OK);
    std::string joined;
    for (const std::string& sql : controlJournalDDLV1())
      joined += (joined.empty() ? "" : "\n") + sql;
    ASSERT_EQ(raw.Exec("INSERT INTO control_run_journal_format VALUES(1,1,'" +
                       base::Sha256Hex(joined) + "')"),
              SQLITE_OK);
  }
  ASSERT_TRUE(store->ControlRunIDs(Bg(), "", 1).Is(ErrRunJournalSchema));
  ASSERT_TRUE(store->PrepareControlRunJournal(Bg()).ok());
  auto ids = store->ControlRunIDs(Bg(), "", 1);
  ASSERT_TRUE(ids.ok()) << ids.status().message();
  EXPECT_TRUE(ids->empty());
}

TEST_F(RunJournal, StoredRecordMustBeExactlyWhatWasWritten) {
  ControlRunSnapshot s = Running();
  const std::string id = s.Record.Binding.InvocationID;
  const std::string text = s.storedJSON();
  auto store_text = [&](const std::string& json, const std::string& sha) {
    Exec("UPDATE control_run_invocations SET record_json=?,record_sha256=? WHERE invocation_id=?",
         {json, sha, id});
  };
  auto swap = [&](std::string t) {
    size_t a = t.find(R"("JobID")");
    size_t b = t.find(R"(,"OperationID")");
    size_t c = t.find(R"(,"LeaseOwner")");
    std::string job = t.substr(a, b - a);
    std::string op = t.substr(b + 1, c - b - 1);
    return t.replace(a, c - a, op + "," + job);
  };
  auto blank = [](std::string t) { return t.replace(t.find(R"("Phase":)") + 8, 0, " "); };
  const struct {
    const char* name;
    std::string json;
    std::string sha;
  } kCases[] = {
      {"members in another order", swap(text), journalSHA(swap(text))},
      {"a blank after a colon", blank(text), journalSHA(blank(text))},
      {"a digest not updated", blank(text), journalSHA(text)},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    store_text(c.json, c.sha);
    EXPECT_TRUE(store().ControlRun(Bg(), id).Is(ErrRunJournal));
  }
  store_text(text, journalSHA(text));
  ASSERT_TRUE(store().ControlRun(Bg(), id).ok());
  // The subject column must be the record's own, even when the JSON is intact.
  Exec("UPDATE control_run_invocations SET subject_id='other' WHERE invocation_id=?", {id});
  EXPECT_TRUE(store().ControlRun(Bg(), id).Is(ErrRunJournal));
}

TEST_F(RunJournal, HashChainAndChunks) {
  ControlRunSnapshot s = Running();
  const std::string id = s.Record.Binding.InvocationID;
  // A payload of 20,000,000 bytes is stored in chunks of 16,777,216 and 3,222,784 bytes.
  auto big = store().AppendControlRun(
      Bg(), s, Step("tool_result_request", 7, std::string(20000000, 'p'), 0, std::string(64, 'd')));
  ASSERT_TRUE(big.ok()) << big.status().message();
  EXPECT_EQ(IntCell("SELECT length(payload) FROM control_run_frame_chunks WHERE invocation_id=? "
                    "AND ordinal=7 AND chunk_ordinal=0",
                    {id}),
            16777216);
  EXPECT_EQ(IntCell("SELECT length(payload) FROM control_run_frame_chunks WHERE invocation_id=? "
                    "AND ordinal=7 AND chunk_ordinal=1",
                    {id}),
            3222784);
  auto head = store().AppendControlRun(Bg(), *big, Step("provider.progress", 8, "p", 1));
  ASSERT_TRUE(head.ok()) << head.status().message();
  auto frame = store().ControlRunFrame(Bg(), id, 7);
  ASSERT_TRUE(frame.ok() && *frame);
  EXPECT_EQ((*frame)->Step.Payload.size(), 20000000u);

  // The replay accepts the whole chain; a frame whose payload changed in transit is refused.
  auto replay = ControlRunReplay::New(*head);
  ASSERT_TRUE(replay.ok());
  for (uint64_t n = 1; n <= head->Record.Revision; ++n) {
    auto f = store().ControlRunFrame(Bg(), id, n);
    ASSERT_TRUE(f.ok() && *f);
    if (n == 7) {
      ControlRunFrame changed = **f;
      changed.Step.Payload[100] = 'q';
      EXPECT_TRUE(replay->Accept(changed).Is(ErrRunJournal));
    }
    ASSERT_TRUE(replay->Accept(*f).ok()) << n;
  }
  EXPECT_TRUE(replay->Finish().ok());

  // One byte flipped in the second chunk of frame 7: that frame no longer reads, the record
  // (verified against its head) still does, and a replay stops at frame 7.
  FlipChunkByte(id, 7, 1, 5);
  EXPECT_TRUE(store().ControlRunFrame(Bg(), id, 7).Is(ErrRunJournal));
  EXPECT_TRUE(store().ControlRun(Bg(), id).ok());
  auto again = ControlRunReplay::New(*head);
  for (uint64_t n = 1; n < 7; ++n) {
    ASSERT_TRUE(again->Accept(*store().ControlRunFrame(Bg(), id, n)).ok());
  }
  EXPECT_TRUE(store().DirectReasoningOutcome(Bg(), *head).Is(ErrRunJournal));
  // The head frame flipped: the record itself is refused. The refusals write nothing.
  FlipChunkByte(id, 8, 0, 0);
  const std::string flipped = testutil::Fingerprint(path());
  EXPECT_TRUE(store().ControlRun(Bg(), id).Is(ErrRunJournal));
  EXPECT_TRUE(store().ControlRunFrame(Bg(), id, 8).Is(ErrRunJournal));
  EXPECT_TRUE(store()
                  .AppendControlRun(Bg(), *head, Step("provider.progress", 9, "p", 2))
                  .Is(ErrRunJournal));
  EXPECT_EQ(testutil::Fingerprint(path()), flipped);

  EXPECT_TRUE(store().ControlRunFrame(Bg(), id, 0).Is(ErrRunJournal));
  EXPECT_FALSE(*store().ControlRunFrame(Bg(), id, 9));
  EXPECT_FALSE(*store().ControlRun(Bg(), *newUUID()));
}

TEST_F(RunJournal, AppendRefusals) {
  ControlRunSnapshot s = Running();
  const struct {
    const char* name;
    ControlRunStep step;
  } kCases[] = {
      {"a provider sequence repeated", Step("provider.progress", 7, "x", 0)},
      {"a provider sequence with a gap", Step("provider.progress", 7, "x", 2)},
      {"a sequence on a base kind", Step("tool_result_receipt", 7, "x", 1, std::string(64, 'a'))},
      {"a settlement kind", Step("settled", 7, "x", 0, std::string(64, 'a'))},
      {"a terminal kind without its digest", Step("provider.completed", 7, "x", 1)},
      {"an empty payload", Step("provider.progress", 7, "", 1)},
      {"a typed kind on version 2", Step("typed.tool_intent", 7, "x")},
      {"a digest in upper case", Step("tool_result_receipt", 7, "x", 0, std::string(64, 'A'))},
      {"a kind of another store", Step("task.reasoning.started", 7, "x")},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(store().AppendControlRun(Bg(), s, c.step).Is(ErrRunJournal));
  }
  ControlRunStep before = Step("provider.progress", 6, "x", 1);
  before.At.nanos -= 1;
  EXPECT_TRUE(store().AppendControlRun(Bg(), s, before).Is(ErrRunJournal));

  // At the same instant as the last step, with the cursor plus one: accepted.
  auto next = store().AppendControlRun(Bg(), s, Step("provider.progress", 6, "x", 1));
  ASSERT_TRUE(next.ok()) << next.status().message();
  EXPECT_EQ(next->Record.EventCursor, 1u);
  // The snapshot read before that append is stale now, for appends and business checks.
  EXPECT_TRUE(
      store().AppendControlRun(Bg(), s, Step("provider.progress", 7, "x", 2)).Is(ErrRunJournal));
  EXPECT_TRUE(store().ControlRunBusinessCurrent(Bg(), s, At(7)).Is(ErrRunJournal));
  EXPECT_TRUE(store().ControlRunBusinessCurrent(Bg(), *next, At(7)).ok());

  auto terminal = store().AppendControlRun(
      Bg(), *next, Step("provider.completed", 7, "done", 2, std::string(64, 'c')));
  ASSERT_TRUE(terminal.ok()) << terminal.status().message();
  EXPECT_EQ(terminal->Record.Phase, "terminal");
  EXPECT_EQ(terminal->Record.TerminalDigest, std::string(64, 'c'));
  EXPECT_EQ(terminal->Record.Revision, 8u);
}

TEST_F(RunJournal, PayloadLimitOfAnIntent) {
  turn_ = AcceptTurn({testutil::Entry(v1::REASONING_PROVIDER_CODEX, "m1")});
  ControlRunSnapshot s = BindAttempt(turn_, std::nullopt);
  EXPECT_TRUE(store()
                  .AppendControlRun(Bg(), s, Step("reserve_intent", 1, std::string(8454145, 'r')))
                  .Is(ErrRunJournal));
  auto ok = store().AppendControlRun(Bg(), s, Step("reserve_intent", 1, std::string(8454144, 'r')));
  ASSERT_TRUE(ok.ok()) << ok.status().message();
  auto ids = store().ControlRunIDs(Bg(), "", 128);
  ASSERT_TRUE(ids.ok());
  EXPECT_EQ(*ids, std::vector<std::string>{s.Record.Binding.InvocationID});
  for (int64_t limit : {0, 129})
    EXPECT_TRUE(store().ControlRunIDs(Bg(), "", limit).Is(ErrRunJournal));
  EXPECT_TRUE(
      store().ControlRunIDs(Bg(), "AAAAAAAA-AAAA-4AAA-8AAA-AAAAAAAAAAAA", 1).Is(ErrRunJournal));
}

}  // namespace
}  // namespace quorvel::corestore
