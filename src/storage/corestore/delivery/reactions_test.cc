#include <gtest/gtest.h>

#include "storage/corestore/delivery/testdata/delivery_fixture.h"

namespace quorvel::corestore {
namespace {

using testutil::At;
using testutil::Bg;
using testutil::kText;
using testutil::Now;
using testutil::ReactAction;

const std::string kEyes = "\xF0\x9F\x91\x80";

// Thumbs up with `accents` combining acute accents: one cluster of 4 + 2 * accents bytes.
std::string Accented(int accents) {
  std::string text = "\xF0\x9F\x91\x8D";
  for (int i = 0; i < accents; ++i) text += "\xCC\x81";
  return text;
}

TEST(ReactionGrapheme, OneClusterWithAnEmojiCodePoint) {
  const struct {
    const char* name;
    std::string text;
    bool valid;
  } kCases[] = {
      {"thumbs up", "\xF0\x9F\x91\x8D", true},
      {"thumbs up with skin tone", "\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD", true},
      {"two thumbs up", "\xF0\x9F\x91\x8D\xF0\x9F\x91\x8D", false},
      {"black star", "\xE2\x98\x85", true},
      {"keycap one", "1\xEF\xB8\x8F\xE2\x83\xA3", true},
      {"letter", "a", false},
      {"empty", "", false},
      {"emoji and letter",
       "\xF0\x9F\x91\x8D"
       "a",
       false},
      {"heavy heart", "\xE2\x9D\xA4", true},
      {"copyright sign", "\xC2\xA9", false},
      {"not UTF-8", "\xF0\x9F\x91", false},
      {"one cluster of 64 bytes", Accented(30), true},
      {"one cluster of 66 bytes", Accented(31), false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ValidReactionGrapheme(c.text), c.valid);
  }
  // A family sequence of 7 code points is one cluster of 25 bytes.
  EXPECT_TRUE(ValidReactionGrapheme(
      "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7\xE2\x80\x8D\xF0\x9F"
      "\x91\xA6"));
}

TEST(ReactionCleanup, TakesTheReactionAwayAfterTheDelay) {
  const base::Time ten = base::Time::FromUnix(1741082400);  // 2025-03-04T10:00:00Z
  auto parent = NewQueuedJob(
      "delivery",
      R"({"account_id":"acct","action":{"kind":"react","message_id":"m1","reaction":"x",)"
      R"("sender":"s"},"chat_id":"chat","delivery_class":"status"})",
      "{}", std::nullopt, ten);
  ASSERT_TRUE(parent.ok());
  auto cleanup = ReactionCleanupJob(*parent, 30);
  ASSERT_TRUE(cleanup.ok()) << cleanup.status().message();
  ASSERT_TRUE(cleanup->has_value());
  const DurableJob& job = **cleanup;
  EXPECT_EQ(job.Queue, "delivery");
  EXPECT_EQ(job.Kind, "reaction_cleanup");
  EXPECT_EQ(job.Priority, 110);
  EXPECT_EQ(job.OriginJSON, "{}");
  EXPECT_EQ(job.IdempotencyKey, "reaction-cleanup:" + parent->ID);
  EXPECT_EQ(job.CreatedAt, "2025-03-04T10:00:00+00:00");
  EXPECT_EQ(job.AvailableAt, "2025-03-04T10:00:30+00:00");
  EXPECT_EQ(job.PayloadJSON,
            R"({"account_id":"acct","action":{"kind":"react","message_id":"m1","reaction":"",)"
            R"("sender":"s"},"chat_id":"chat","cleanup_delay_seconds":30,"cleanup_of":")" +
                parent->ID +
                R"(","delivery_class":"status","effect_slot_prefix":"reaction-cleanup:)" +
                parent->ID + R"(","expires_at":null,"source_transport_id":"reaction-cleanup:)" +
                parent->ID + R"(","supersession_key":null})");
  // The payload says at most 300; availability uses the delay as given, at least 1 second.
  auto long_delay = ReactionCleanupJob(*parent, 1000);
  EXPECT_NE((*long_delay)->PayloadJSON.find(R"("cleanup_delay_seconds":300)"), std::string::npos);
  EXPECT_EQ((*long_delay)->AvailableAt, "2025-03-04T10:16:40+00:00");
  auto negative = ReactionCleanupJob(*parent, -5);
  EXPECT_NE((*negative)->PayloadJSON.find(R"("cleanup_delay_seconds":0)"), std::string::npos);
  EXPECT_EQ((*negative)->AvailableAt, "2025-03-04T10:00:01+00:00");
  // A cleanup job's own reaction is empty: nothing to clean after it.
  DurableJob chained = **cleanup;
  EXPECT_FALSE(ReactionCleanupJob(chained, 30)->has_value());
  DurableJob text = *parent;
  text.PayloadJSON = R"({"action":{"kind":"send_text","text":"x"}})";
  EXPECT_TRUE(ReactionCleanupJob(text, 30).status().Is(ErrData));
  text.PayloadJSON = "[]";
  EXPECT_TRUE(ReactionCleanupJob(text, 30).status().Is(ErrData));
  EXPECT_TRUE(ReactionCleanupJob(std::nullopt, 30).status().Is(ErrData));
}

class WorkingReactions : public testutil::DeliveryStoreTest {
 protected:
  DeliveryRequest Working(const std::string& reaction = kEyes, const std::string& message = "m1") {
    return Request(ReactAction(message, reaction), "msg-" + message, "status");
  }
  std::string CleanupAvailable(const std::string& parent) {
    return TextCell("SELECT available_at FROM jobs WHERE idempotency_key=?",
                    {"reaction-cleanup:" + parent});
  }
};

TEST_F(WorkingReactions, ClearAfterIsClampedToWholeSeconds) {
  const struct {
    const char* name;
    std::chrono::nanoseconds clear_after;
    int64_t delay;
    int64_t available_after;
  } kCases[] = {{"1.9 s", std::chrono::milliseconds(1900), 1, 1},
                {"10 min", std::chrono::minutes(10), 300, 300},
                {"negative", std::chrono::seconds(-5), 0, 1}};
  int n = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto handle = store().EnqueueWorkingDelivery(Bg(), c.clear_after, Now(),
                                                 Working(kEyes, "m" + std::to_string(++n)));
    ASSERT_TRUE(handle.ok()) << handle.status().message();
    EXPECT_EQ(CleanupAvailable(handle->ID), stamp(At(c.available_after)));
    EXPECT_EQ(IntCell("SELECT json_extract(payload_json,'$.cleanup_delay_seconds') FROM jobs "
                      "WHERE idempotency_key=?",
                      {"reaction-cleanup:" + handle->ID}),
              c.delay);
    EXPECT_EQ(IntCell("SELECT json_extract(payload_json,'$.working_status') FROM jobs WHERE id=?",
                      {handle->ID}),
              1);
  }
}

TEST_F(WorkingReactions, EmptyReactionGetsNoCleanupAndWrongRequestsNothing) {
  auto empty = store().EnqueueWorkingDelivery(Bg(), std::chrono::seconds(30), Now(), Working(""));
  ASSERT_TRUE(empty.ok()) << empty.status().message();
  EXPECT_EQ(Count("SELECT count(*) FROM jobs WHERE kind='reaction_cleanup'"), 0);
  DeliveryRequest progress = Working();
  progress.DeliveryClass = "progress";
  EXPECT_TRUE(store()
                  .EnqueueWorkingDelivery(Bg(), std::chrono::seconds(30), Now(), progress)
                  .status()
                  .Is(ErrData));
  EXPECT_TRUE(store()
                  .EnqueueWorkingDelivery(Bg(), std::chrono::seconds(30), Now(),
                                          Request(kText, "t", "status"))
                  .status()
                  .Is(ErrData));
  EXPECT_EQ(Count("SELECT count(*) FROM jobs"), 1);
}

TEST_F(WorkingReactions, ReceiptsAndNewerReactions) {
  DeliveryHandle first = MustEnqueue(Request(ReactAction("m1", "a", "s"), "src-1", "status"));
  auto none = *store().ReactionDeliveryReceipt(Bg(), first.ID);
  EXPECT_EQ(none.first, "");
  EXPECT_FALSE(none.second.has_value());
  EXPECT_FALSE(*store().NewerReactionExists(Bg(), first.ID));

  // A reaction of the same message and compatible sender, created in the same instant.
  DeliveryHandle second = MustEnqueue(Request(ReactAction("m1", "b"), "src-2", "progress"));
  DeliveryHandle other_message = MustEnqueue(Request(ReactAction("m2", "b"), "src-3", "progress"));
  ASSERT_TRUE(*store().BeginDelivery(Bg(), other_message.ID, 0, "d", Now()));
  EXPECT_FALSE(*store().NewerReactionExists(Bg(), first.ID));
  ASSERT_TRUE(*store().BeginDelivery(Bg(), second.ID, 0, "d", At(3)));
  EXPECT_TRUE(*store().NewerReactionExists(Bg(), first.ID));
  EXPECT_FALSE(*store().NewerReactionExists(Bg(), "no-such-job"));

  ASSERT_TRUE(store().CompleteDelivery(Bg(), second.ID, 0, "p", At(4)).ok());
  auto receipt = *store().ReactionDeliveryReceipt(Bg(), second.ID);
  EXPECT_EQ(receipt.first, "delivered");
  EXPECT_EQ(receipt.second, At(4));
  Exec("UPDATE job_delivery_items SET updated_at='yesterday' WHERE job_id=?", {second.ID});
  EXPECT_TRUE(store().ReactionDeliveryReceipt(Bg(), second.ID).status().Is(ErrNotification));
}

TEST_F(WorkingReactions, RecoveryAddsTheMissingCleanupOnce) {
  // A status reaction delivered without a cleanup job, one delivered too long ago, and a
  // delivered text.
  DeliveryHandle recent = MustEnqueue(Request(ReactAction("m1", kEyes), "s1", "status"));
  DeliveryHandle old = MustEnqueue(Request(ReactAction("m2", kEyes), "s2", "status"));
  DeliveryHandle text = MustEnqueue(Request(kText, "s3", "status"));
  for (const auto& [id, at] :
       {std::pair{recent.ID, At(10)}, {old.ID, At(-100000)}, {text.ID, At(10)}}) {
    ASSERT_TRUE(*store().BeginDelivery(Bg(), id, 0, "d", at));
    ASSERT_TRUE(store().CompleteDelivery(Bg(), id, 0, "p", at).ok());
  }
  ASSERT_TRUE(store().RecoverReactionCleanup(Bg(), At(-86400)).ok());
  ASSERT_TRUE(store().RecoverReactionCleanup(Bg(), At(-86400)).ok());
  EXPECT_EQ(Count("SELECT count(*) FROM jobs WHERE kind='reaction_cleanup'"), 1);
  EXPECT_EQ(CleanupAvailable(recent.ID), stamp(At(300)));
}

TEST_F(WorkingReactions, PresentationStatesOfAnOperation) {
  const std::string op = RunningOperation();
  DeliveryRequest reply = Request();
  reply.OperationID = op;
  DeliveryHandle text = MustEnqueue(reply);
  DeliveryRequest working = Working();
  working.OperationID = op;
  ASSERT_TRUE(store().EnqueueWorkingDelivery(Bg(), std::chrono::seconds(30), Now(), working).ok());
  EXPECT_TRUE(*store().HasWorkingDelivery(Bg(), op));
  EXPECT_FALSE(*store().HasWorkingDelivery(Bg(), RunningOperation()));
  ASSERT_TRUE(*store().BeginDelivery(Bg(), text.ID, 0, "d", Now()));
  ASSERT_TRUE(store().CompleteDelivery(Bg(), text.ID, 0, "p", Now()).ok());

  auto states = *store().PresentationDeliveryStates(Bg(), op);
  ASSERT_EQ(states.size(), 1u);
  EXPECT_EQ(states[0],
            (PresentationDeliveryState{text.ID, "send_text", "conversational", false, true}));
  Exec("UPDATE jobs SET state='cancelled' WHERE id=?", {text.ID});
  EXPECT_TRUE((*store().PresentationDeliveryStates(Bg(), op))[0].Terminal);

  // 256 presentation deliveries are listed, 257 refused.
  const std::string many = RunningOperation();
  JobOrigin origin;
  origin.OperationID = many;
  ASSERT_TRUE(store()
                  .update(Bg(),
                          [&](sqlcipher::Session& s) -> base::Status {
                            for (int i = 0; i < 257; ++i) {
                              QUORVEL_ASSIGN_OR_RETURN(
                                  DurableJob job,
                                  NewQueuedJob("delivery",
                                               R"({"action":{"kind":"send_text"},)"
                                               R"("delivery_class":"progress"})",
                                               *origin.SourceJSON(), std::nullopt, Now()));
                              QUORVEL_RETURN_IF_ERROR(enqueueOn(s, job).status());
                            }
                            return base::Status();
                          })
                  .ok());
  EXPECT_TRUE(store().PresentationDeliveryStates(Bg(), many).status().Is(ErrData));
  Exec(
      "DELETE FROM jobs WHERE id=(SELECT id FROM jobs WHERE "
      "json_extract(origin_json,'$.operation_id')=? LIMIT 1)",
      {many});
  EXPECT_EQ(store().PresentationDeliveryStates(Bg(), many)->size(), 256u);
}

}  // namespace
}  // namespace quorvel::corestore
