// The run journal's pure rules: the journal JSON form and its strict decoding, the frame and
// binding digests (their expected values were computed outside this code with Python's
// hashlib over the preimages written out here), the binding check, the phase machine, the
// payload limits and the splitting of a record text into statement parameters.
#include "storage/corestore/journal/records.h"

#include <gtest/gtest.h>

#include "storage/corestore/errors.h"
#include "storage/corestore/journal/journal.h"

namespace quorvel::corestore {
namespace {

// 2025-03-04T05:06:07Z
constexpr base::Time kAt{1741064767, 0};

// A version 1 record (the binding-object digest form) whose request holds an ampersand.
ControlRunRecord TaskRecord() {
  ControlRunRecord r;
  r.Version = 1;
  r.Binding.InvocationID = "11111111-1111-4111-8111-111111111111";
  r.Binding.RunID = "22222222-2222-4222-8222-222222222222";
  r.Binding.WorkerID = "w";
  r.Binding.WorkerEpoch = std::string(32, '0');
  r.Binding.ContextEpoch = 1;
  r.Binding.RequestJSON = R"({"q":"a&b"})";
  r.Binding.RequestDigest = std::string(64, '1');
  r.Binding.CapabilitySHA256 = std::string(64, '2');
  r.JobID = "j";
  r.OperationID = "o";
  r.LeaseOwner = "lo";
  r.LeaseToken = "lt";
  r.JobPayloadJSON = "{}";
  r.JobOriginJSON = "{}";
  r.ConfigurationRevision = 1;
  r.Phase = "bound";
  r.CreatedAt = kAt;
  r.UpdatedAt = kAt;
  return r;
}

// The same record as a conversation run (version 2), which this build can decode.
ControlRunRecord ConversationRecord() {
  ControlRunRecord r = TaskRecord();
  r.Version = 2;
  r.ConversationSnapshotJSON = R"({"Operation":{}})";
  r.HeadSHA256 = std::string(64, 'a');
  return r;
}

std::string Replace(std::string text, const std::string& from, const std::string& to) {
  size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

TEST(JournalJSON, FormAndDigests) {
  ControlRunRecord r = TaskRecord();
  auto json = journalJSON(r);
  ASSERT_TRUE(json.ok());
  EXPECT_EQ(json->substr(0, 60), R"({"Version":1,"Binding":{"InvocationID":"11111111-1111-4111-8)");
  // "<", ">", "&" are escaped in the stored text, and the binding digest covers that form.
  EXPECT_NE(json->find(R"("RequestJSON":"{\"q\":\"a\u0026b\"}")"), std::string::npos);
  EXPECT_EQ(*journalBindingSHA(r),
            "2cc4d5887147360246050961d0eea16031f590cfd662e68ad6f854db48c26ab1");
  // The snapshot members are omitted when empty; times drop trailing zeros of the fraction.
  EXPECT_EQ(json->find("ConversationSnapshotJSON"), std::string::npos);
  EXPECT_NE(json->find(R"("CreatedAt":"2025-03-04T05:06:07Z")"), std::string::npos);
  r.UpdatedAt.nanos = 500000000;
  EXPECT_NE(journalJSON(r)->find(R"("UpdatedAt":"2025-03-04T05:06:07.5Z")"), std::string::npos);

  // Steps never move the binding digest of either form.
  for (ControlRunRecord rec : {TaskRecord(), ConversationRecord()}) {
    const std::string before = *journalBindingSHA(rec);
    rec.Phase = "running";
    rec.Revision = 3;
    rec.EventCursor = 2;
    rec.HeadSHA256 = std::string(64, 'f');
    rec.TerminalDigest = std::string(64, 'e');
    rec.UpdatedAt.seconds += 10;
    EXPECT_EQ(*journalBindingSHA(rec), before);
  }

  ControlRunFrame frame;
  frame.InvocationID = "11111111-1111-4111-8111-111111111111";
  frame.Ordinal = 1;
  frame.Step = {"dispatch_intent", 0, "hello", "", base::Time{1741064767, 500000000}};
  frame.PreviousSHA256 = std::string(32, 'a') + std::string(32, 'b');
  for (size_t i = 0; i < 64; i += 2) frame.PreviousSHA256.replace(i, 2, "ab");
  frame.SHA256 = "ignored";
  EXPECT_EQ(*journalFrameSHA(frame),
            "c0748553b2932875db70445f474426bc69c20b58d058c91dda141ff37cab11a3");

  // A time the store cannot write fails the writer.
  r.CreatedAt = base::Time{-62167219201, 0};  // the year -1
  EXPECT_TRUE(journalJSON(r).Is(ErrRunJournal));
}

TEST(JournalJSON, StoredTextMustBeItsOwnForm) {
  const std::string text = *journalJSON(ConversationRecord());
  ASSERT_TRUE(decodeControlRunRecord(text).ok());
  EXPECT_EQ(*decodeControlRunRecord(text), ConversationRecord());
  const struct {
    const char* name;
    std::string text;
  } kCases[] = {
      {"members in another order",
       Replace(text, R"("JobID":"j","OperationID":"o")", R"("OperationID":"o","JobID":"j")")},
      {"a blank after a colon", Replace(text, R"("JobID":"j")", R"("JobID": "j")")},
      {"an unknown member", Replace(text, R"("JobID":"j")", R"("JobID":"j","Extra":1)")},
      {"an ampersand written plain", Replace(text, R"(a\u0026b)", "a&b")},
      {"a number written as a float", Replace(text, R"("Generation":0)", R"("Generation":0.0)")},
      {"an omitted member", Replace(text, R"("TerminalDigest":"",)", "")},
      {"version 3 without a typed member", Replace(text, R"("Version":2)", R"("Version":3)")},
      {"version 8", Replace(text, R"("Version":2)", R"("Version":8)")},
      {"version 4 (task reasoning)", Replace(text, R"("Version":2)", R"("Version":4)")},
      {"a time with an offset", Replace(text, R"("CreatedAt":"2025-03-04T05:06:07Z")",
                                        R"("CreatedAt":"2025-03-04T06:06:07+01:00")")},
      {"not JSON", text.substr(0, text.size() - 1)},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(decodeControlRunRecord(c.text).Is(ErrRunJournal));
  }
  // The snapshot is identified by its stored text and digest.
  EXPECT_TRUE(journalSnapshot(text, journalSHA(text), ControlRunRecord()).OriginalRecord().ok());
  EXPECT_TRUE(journalSnapshot(text, journalSHA(text + " "), ControlRunRecord())
                  .OriginalRecord()
                  .Is(ErrRunJournal));
  EXPECT_TRUE(
      journalSnapshot("", journalSHA(""), ControlRunRecord()).OriginalRecord().Is(ErrRunJournal));
}

TEST(ControlBinding, IdentifiersWorkerEpochsAndRequest) {
  const ControlRunBinding valid = TaskRecord().Binding;
  ASSERT_TRUE(validateControlBinding(valid).ok());
  auto with = [&](auto change) {
    ControlRunBinding b = valid;
    change(b);
    return b;
  };
  const std::string request_max = "\"" + std::string(8388606, 'a') + "\"";
  const struct {
    const char* name;
    ControlRunBinding binding;
    bool valid;
  } kCases[] = {
      {"upper-case invocation",
       with([](auto& b) { b.InvocationID = "11111111-1111-4111-8111-11111111111A"; }), false},
      {"invocation in braces",
       with([](auto& b) { b.InvocationID = "{11111111-1111-4111-8111-111111111111}"; }), false},
      {"invocation without hyphens",
       with([](auto& b) { b.InvocationID = "11111111111141118111111111111111"; }), false},
      {"nil run", with([](auto& b) { b.RunID = "00000000-0000-0000-0000-000000000000"; }), false},
      {"worker of 4,096 bytes", with([](auto& b) { b.WorkerID = std::string(4096, 'w'); }), true},
      {"worker of 4,097 bytes", with([](auto& b) { b.WorkerID = std::string(4097, 'w'); }), false},
      {"blank worker", with([](auto& b) { b.WorkerID = " \t"; }), false},
      {"request of 8,388,608 bytes", with([&](auto& b) { b.RequestJSON = request_max; }), true},
      {"request of 8,388,609 bytes", with([&](auto& b) { b.RequestJSON = request_max + " "; }),
       false},
      {"request that is not JSON", with([](auto& b) { b.RequestJSON = "{"; }), false},
      {"context epoch 0", with([](auto& b) { b.ContextEpoch = 0; }), false},
      {"context epoch 2^63", with([](auto& b) { b.ContextEpoch = 9223372036854775808ULL; }), false},
      {"context epoch 2^63 - 1", with([](auto& b) { b.ContextEpoch = 9223372036854775807ULL; }),
       true},
      {"upper-case worker epoch", with([](auto& b) { b.WorkerEpoch = std::string(32, 'A'); }),
       false},
      {"worker epoch of 30 digits", with([](auto& b) { b.WorkerEpoch = std::string(30, '0'); }),
       false},
      {"worker epoch of 34 digits", with([](auto& b) { b.WorkerEpoch = std::string(34, '0'); }),
       false},
      {"request digest of 63 digits", with([](auto& b) { b.RequestDigest = std::string(63, '1'); }),
       false},
      {"typed and reasoning together", with([](auto& b) {
         b.Typed = TypedControlBinding();
         b.Reasoning = ReasoningControlBinding();
       }),
       false},
      {"reasoning without a parent", with([](auto& b) { b.Reasoning = ReasoningControlBinding(); }),
       false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    base::Status s = validateControlBinding(c.binding);
    EXPECT_EQ(s.ok(), c.valid) << s.message();
    if (!c.valid) {
      EXPECT_TRUE(s.Is(ErrRunJournal));
    }
  }
}

TEST(PhaseMachine, StepKindsAndPhases) {
  const struct {
    int64_t version;
    const char* phase;
    const char* kind;
    const char* next;  // nullptr: refused
  } kCases[] = {
      {2, "bound", "reserve_intent", "reserving"},
      {2, "reserving", "reserve_intent", nullptr},
      {3, "reserving", "typed.start_intent", ""},
      {3, "reserving", "typed.start_receipt", "reserved"},
      {3, "reserved", "typed.start_receipt", nullptr},
      {2, "terminal", "cancel_intent", ""},
      {2, "running", "cancel_intent", "cancelling"},
      {2, "consumed", "cancel_intent", nullptr},
      {2, "settled", "consumption_intent", "settled"},
      {2, "settled", "consumption_receipt", "consumed"},
      {2, "consumed", "reasoning.interrupted", "interrupted"},
      {3, "prepared", "provider.failed", "terminal"},
      {2, "prepared", "provider.failed", nullptr},
      {2, "interrupted", "cancel_intent", nullptr},
      {3, "interrupted", "typed.control_intent", nullptr},
      {3, "running", "typed.interrupted", "interrupted"},
      {3, "bound", "typed.interrupted", nullptr},
      {2, "bound", "delegation.interrupted", nullptr},
      {2, "bound", "delegation.direct.unknown", nullptr},
      {2, "bound", "sentinel.native_other", nullptr},
      {4, "reserving", "task.reasoning.interrupted", nullptr},
      {2, "bound", "reasoning.direct_intent", "running"},
      {2, "bound", "reasoning.direct_abandoned", "abandoned"},
      {2, "running", "reasoning.direct_result", "terminal"},
      {2, "terminal", "reasoning.direct_retired", "consumed"},
      {2, "running", "no.such.kind", nullptr},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.kind) + " in " + c.phase);
    auto next = controlRecordStepPhase(c.version, c.phase, c.kind);
    if (c.next == nullptr) {
      EXPECT_TRUE(next.Is(ErrRunJournal));
    } else {
      ASSERT_TRUE(next.ok()) << next.status().message();
      EXPECT_EQ(*next, c.next);
    }
  }
  // The phase machine alone leads "cancel_intent" on an interrupted record to "cancelling";
  // read back, a kind gives where it leads whatever the phase, the cancel intent nothing.
  EXPECT_EQ(*controlStepPhase("interrupted", "cancel_intent", false), "cancelling");
  EXPECT_EQ(*controlStepPhase("bound", "cancel_intent", true), "");
  EXPECT_EQ(*controlStepPhase("reserving", "task.reasoning.interrupted", true), "abandoned");
  EXPECT_EQ(*controlStepPhase("bound", "provider.completed", true), "terminal");
  EXPECT_TRUE(controlStepPhase("bound", "no.such.kind", true).Is(ErrRunJournal));
}

TEST(PhaseMachine, PayloadLimits) {
  const struct {
    const char* kind;
    uint64_t limit;
  } kCases[] = {{"tool_result_request", 268435456},   {"reasoning.direct_result", 67108864},
                {"typed.start_intent", 33554432},     {"provider.completed", 33554432},
                {"task.reasoning.started", 16842752}, {"reserve_intent", 8454144},
                {"dispatch_intent", 1048576},         {"provider.text_delta", 1048576}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.kind);
    EXPECT_EQ(controlStepLimit(c.kind), c.limit);
  }
}

TEST(RecordSQL, PartsNeverSplitACharacter) {
  auto big = journalRecordSQL(std::string(40000000, 'x'));
  ASSERT_TRUE(big.ok());
  EXPECT_EQ(big->first, "?||?||?");
  ASSERT_EQ(big->second.size(), 3u);
  EXPECT_EQ(big->second[0].size(), 16777216u);
  EXPECT_EQ(big->second[2].size(), 40000000u - 2 * 16777216u);

  // The 16,777,216th byte is the first byte of "é": the cut moves one byte earlier.
  std::string text(16777215, 'x');
  text += "\xC3\xA9tail";
  auto split = journalRecordSQL(text);
  ASSERT_TRUE(split.ok());
  ASSERT_EQ(split->second.size(), 2u);
  EXPECT_EQ(split->second[0].size(), 16777215u);
  EXPECT_EQ(split->second[1], "\xC3\xA9tail");

  EXPECT_TRUE(journalRecordSQL("").Is(ErrRunJournal));
  EXPECT_TRUE(journalRecordSQL("\xFF").Is(ErrRunJournal));
  EXPECT_TRUE(journalRecordSQL(std::string(67043329, 'x')).Is(ErrRunJournal));
}

}  // namespace
}  // namespace quorvel::corestore
