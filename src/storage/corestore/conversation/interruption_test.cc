// Interruption receipts: the decoder's rules against a bound reasoning attempt's record, and
// the validation of an interrupted run that refuses anything not in phase "interrupted".
#include <gtest/gtest.h>

#include "storage/corestore/conversation/turn_outcomes.h"
#include "storage/corestore/errors.h"
#include "storage/corestore/testdata/run_fixture.h"

namespace quorvel::corestore {
namespace {

namespace v1 = experiment::runner::v1;
using testutil::Bg;

const std::string kFailure =
    R"({"schema_version":1,"code":"runtime_unavailable","phase":"reasoning",)"
    R"("safe_reason":"The reasoning runtime is unavailable.","retry_disposition":)"
    R"("reconcile_first","effect_status":"unknown","recorded_at":"2025-03-04T05:06:07.5Z"})";

class InterruptionReceipts : public testutil::RunJournalTest {};

TEST_F(InterruptionReceipts, DecoderRules) {
  testutil::Turn turn =
      AcceptTurn({testutil::Entry(v1::REASONING_PROVIDER_LOCAL_OPENAI, "llama3")});
  const ControlRunSnapshot bound = BindAttempt(turn);
  const ControlRunRecord& record = bound.Record;
  InterruptedConversationReceipt valid;
  valid.Worker = record.Binding.WorkerID;
  valid.PreviousEpoch = record.Binding.WorkerEpoch;
  valid.ReplacementEpoch = std::string(32, 'e');
  valid.PreviousHead = record.HeadSHA256;
  valid.FailureJSON = kFailure;
  valid.Jobs = {{record.JobID, record.OperationID, "failed", std::string(64, 'a'),
                 std::string(64, 'b'), 1}};
  auto encoded = interruptedReceiptJSON(valid);
  ASSERT_TRUE(encoded.ok());
  auto decoded = DecodeInterruptedConversation(*encoded, record);
  ASSERT_TRUE(decoded.ok()) << decoded.status().message();
  EXPECT_EQ(*decoded, valid);

  struct Case {
    const char* name;
    std::function<void(InterruptedConversationReceipt&)> edit;
  };
  const std::vector<Case> cases = {
      {"replacement equal to the bound epoch",
       [&](auto& r) { r.ReplacementEpoch = r.PreviousEpoch; }},
      {"replacement in upper case", [](auto& r) { r.ReplacementEpoch = std::string(32, 'E'); }},
      {"replacement of 31 digits", [](auto& r) { r.ReplacementEpoch = std::string(31, 'e'); }},
      {"another worker", [](auto& r) { r.Worker = "elsewhere"; }},
      {"no jobs", [](auto& r) { r.Jobs.clear(); }},
      {"first job another", [](auto& r) { r.Jobs.front().ID = *newUUID(); }},
      {"job twice", [](auto& r) { r.Jobs.push_back(r.Jobs.front()); }},
      {"job succeeded", [](auto& r) { r.Jobs.front().State = "succeeded"; }},
      {"negative attempts", [](auto& r) { r.Jobs.front().Attempts = -1; }},
      {"failure of another code",
       [](auto& r) {
         r.FailureJSON.replace(r.FailureJSON.find("runtime_unavailable"), 19, "cancelled");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InterruptedConversationReceipt r = valid;
    c.edit(r);
    auto text = interruptedReceiptJSON(r);
    ASSERT_TRUE(text.ok());
    EXPECT_TRUE(DecodeInterruptedConversation(*text, record).status().Is(ErrRunJournal));
  }
  // Only its own journal JSON is a receipt.
  EXPECT_TRUE(DecodeInterruptedConversation(" " + *encoded, record).status().Is(ErrRunJournal));

  // A bound run is not interrupted.
  base::Status checked = store().view(
      Bg(), [&](sqlcipher::Session& s) { return validateInterruptedConversationOn(s, bound); });
  EXPECT_TRUE(checked.Is(ErrRunJournal)) << checked.message();
}

TEST(FailureDispositions, ReaderRules) {
  const std::string failure =
      R"({"schema_version":1,"code":"provider_unavailable","phase":"reasoning",)"
      R"("safe_reason":"The reasoning provider is temporarily unavailable.",)"
      R"("retry_disposition":"automatic","effect_status":"none",)"
      R"("recorded_at":"2025-03-04T05:06:07Z"})";
  ControlRunRecord typed;
  typed.Version = 3;
  typed.TerminalDigest = std::string(64, 'c');
  const ConversationFailureDisposition valid{std::string(64, 'a'), failure, "queued", 1};
  auto payload = failureDispositionJSON(valid);
  ASSERT_TRUE(payload.ok());
  auto decoded = DecodeConversationFailureDisposition(*payload, typed);
  ASSERT_TRUE(decoded.ok()) << decoded.status().message();
  EXPECT_EQ(*decoded, valid);

  struct Case {
    const char* name;
    std::string payload;
    ControlRunRecord record;
  };
  auto with = [&](std::function<void(ConversationFailureDisposition&)> edit) {
    ConversationFailureDisposition d = valid;
    edit(d);
    return *failureDispositionJSON(d);
  };
  ControlRunRecord legacy = typed;
  legacy.Version = 2;
  ControlRunRecord open = typed;
  open.TerminalDigest.clear();
  const std::vector<Case> cases = {
      {"job state retry", with([](auto& d) { d.JobState = "retry"; }), typed},
      {"attempt 0", with([](auto& d) { d.Attempt = 0; }), typed},
      {"upper-case head", with([](auto& d) { d.PreviousHead = std::string(64, 'A'); }), typed},
      {"failure that is no run failure", with([](auto& d) { d.FailureJSON = "{}"; }), typed},
      {"space after a colon",
       [&] {
         std::string p = *payload;
         p.insert(p.find(':') + 1, " ");
         return p;
       }(),
       typed},
      {"record of version 2", *payload, legacy},
      {"record without terminal digest", *payload, open},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(DecodeConversationFailureDisposition(c.payload, c.record).status().Is(ErrRunJournal));
  }
}

}  // namespace
}  // namespace quorvel::corestore
