#include <gtest/gtest.h>

#include "storage/corestore/delivery/testdata/delivery_fixture.h"

namespace quorvel::corestore {
namespace {

using testutil::At;
using testutil::Bg;
using testutil::kText;
using testutil::Now;

class DeliveryReservation : public testutil::DeliveryStoreTest {
 protected:
  // A leased delivery job of a new running operation with `principal`.
  std::pair<DurableJob, std::string> LeasedOfOperation(
      const std::string& principal = R"({"chat_kind":"direct"})", const std::string& source = "m") {
    const std::string op = RunningOperation(principal);
    DeliveryRequest r = Request(kText, source);
    r.OperationID = op;
    return {EnqueueAndLease(r), op};
  }

  std::string ItemState(const std::string& job, int64_t ordinal = 0) {
    return TextCell("SELECT state FROM job_delivery_items WHERE job_id=? AND ordinal=?",
                    {job, ordinal});
  }
  std::string IntentState(const DeliveryEffect& effect) {
    return TextCell("SELECT state FROM effect_intents WHERE operation_id=? AND slot=?",
                    {effect.OperationID, effect.Slot});
  }
};

TEST_F(DeliveryReservation, ReserveCompleteAndTheSecondJobOfTheOperation) {
  auto [leased, op] = LeasedOfOperation();
  auto reserved = Reserve(leased, 0);
  ASSERT_TRUE(reserved.ok()) << reserved.status().message();
  ASSERT_TRUE(reserved->first);
  ASSERT_TRUE(reserved->second.has_value());
  const DeliveryEffect effect = *reserved->second;
  EXPECT_EQ(effect.OperationID, op);
  EXPECT_EQ(effect.Slot, *DeliveryEffectSlotForJob(leased, kText, 0));
  EXPECT_EQ(effect.RequestJSON,
            R"({"kelm_delivery_class":"conversational","kind":"send_text","mentions":[],)"
            R"("reply_to":null,"reply_to_sender":null,"text":"hello"})");
  EXPECT_EQ(ItemState(leased.ID), "sending");
  EXPECT_EQ(IntentState(effect), "executing");
  EXPECT_EQ(TextCell("SELECT kind FROM effect_intents"), "channel.delivery");

  ASSERT_TRUE(store()
                  .CompleteDeliveryItem(Bg(), leased.ID, 0, effect, "42:7", R"({"message_id":7})",
                                        std::nullopt, Now())
                  .ok());
  EXPECT_EQ(ItemState(leased.ID), "delivered");
  EXPECT_EQ(TextCell("SELECT provider_transport_id FROM job_delivery_items"), "42:7");
  EXPECT_EQ(IntentState(effect), "delivered");
  EXPECT_EQ(TextCell("SELECT provider_transport_id FROM effect_intents"), "42:7");
  EXPECT_EQ(TextCell("SELECT provider_outcome_json FROM effect_intents"), R"({"message_id":7})");

  base::Status again =
      store().CompleteDeliveryItem(Bg(), leased.ID, 0, effect, "42:8", "{}", std::nullopt, Now());
  EXPECT_TRUE(again.Is(ErrReservation));
  EXPECT_EQ(again.message(), "delivery item is not reserved");
  EXPECT_EQ(TextCell("SELECT provider_transport_id FROM job_delivery_items"), "42:7");

  // The item is delivered: the same job reserving it again calls no provider.
  auto repeat = Reserve(leased, 0);
  ASSERT_TRUE(repeat.ok()) << repeat.status().message();
  EXPECT_FALSE(repeat->first);

  // A replacement job of the operation reaches the same slot and finds it delivered.
  DeliveryRequest replacement = Request(kText, "m");
  replacement.OperationID = op;
  replacement.RecoveryPredecessor = leased.ID;
  DurableJob second = EnqueueAndLease(replacement);
  ASSERT_NE(second.ID, leased.ID);
  auto reached = Reserve(second, 0);
  ASSERT_TRUE(reached.ok()) << reached.status().message();
  EXPECT_FALSE(reached->first);
  EXPECT_EQ(reached->second, effect);
  EXPECT_EQ(Count("SELECT count(*) FROM job_delivery_items WHERE job_id=?", {second.ID}), 0);
}

TEST_F(DeliveryReservation, AmbiguousStaysRetryWaitReservesAgain) {
  auto [leased, op] = LeasedOfOperation();
  auto first = Reserve(leased, 0);
  ASSERT_TRUE(first.ok() && first->first);
  ASSERT_TRUE(
      store()
          .MarkDeliveryAction(Bg(), leased.ID, 0, first->second, "ambiguous", "timeout", Now())
          .ok());
  EXPECT_EQ(ItemState(leased.ID), "ambiguous");
  EXPECT_EQ(IntentState(*first->second), "ambiguous");
  auto refused = Reserve(leased, 0);
  EXPECT_TRUE(refused.status().Is(ErrAmbiguous)) << refused.status().message();
  EXPECT_EQ(refused.status().message(), "delivery outcome requires reconciliation");
  EXPECT_EQ(refused.status().error().As<DeliveryEffect>()->OperationID, op);

  auto second = Reserve(leased, 1);
  ASSERT_TRUE(second.ok() && second->first);
  ASSERT_TRUE(store()
                  .MarkDeliveryAction(Bg(), leased.ID, 1, second->second, "retry_wait",
                                      "not dispatched", Now())
                  .ok());
  EXPECT_EQ(IntentState(*second->second), "retry_wait");
  auto retried = Reserve(leased, 1);
  ASSERT_TRUE(retried.ok()) << retried.status().message();
  EXPECT_TRUE(retried->first);
  EXPECT_EQ(IntentState(*second->second), "executing");
  EXPECT_EQ(TextCell("SELECT COALESCE(last_error,'<none>') FROM effect_intents WHERE slot=?",
                     {second->second->Slot}),
            "<none>");
  EXPECT_EQ(IntCell("SELECT attempts FROM job_delivery_items WHERE ordinal=1"), 2);

  // A failed intent is never reserved again.
  ASSERT_TRUE(
      store()
          .MarkDeliveryAction(Bg(), leased.ID, 1, second->second, "failed", "refused", Now())
          .ok());
  EXPECT_TRUE(Reserve(leased, 1).status().Is(ErrReservation));
}

TEST_F(DeliveryReservation, RefusesALeaseThatNoLongerHolds) {
  auto [leased, op] = LeasedOfOperation();
  DurableJob stale_token = leased;
  stale_token.LeaseToken = *newUUID();
  DurableJob changed_payload = leased;
  changed_payload.PayloadJSON = "{}";
  DurableJob unleased = leased;
  unleased.LeaseOwner.reset();
  const base::Time expiry = *parseStoredTime(*leased.LeaseExpiresAt);
  const struct {
    const char* name;
    std::optional<DurableJob> job;
    base::Time now;
  } kCases[] = {{"stale token", stale_token, Now()},
                {"payload changed", changed_payload, Now()},
                {"no lease owner", unleased, Now()},
                {"expiring exactly now", leased, expiry},
                {"no job", std::nullopt, Now()}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto slot = *DeliveryEffectSlotForJob(leased, kText, 0);
    auto got = store().ReserveDeliveryAction(Bg(), c.job, 0, slot, kText, "conversational", c.now);
    EXPECT_TRUE(got.status().Is(ErrReservation)) << got.status().message();
  }
  Exec("UPDATE jobs SET cancellation_requested=1 WHERE id=?", {leased.ID});
  EXPECT_TRUE(Reserve(leased, 0).status().Is(ErrReservation));
  EXPECT_EQ(Count("SELECT count(*) FROM effect_intents"), 0);
  EXPECT_EQ(Count("SELECT count(*) FROM job_delivery_items"), 0);
}

TEST_F(DeliveryReservation, ContentCapHoldsOutsideGroupChats) {
  for (const char* principal : {R"({"chat_kind":"direct"})", R"({"chat_kind":"group"})"}) {
    SCOPED_TRACE(principal);
    auto [leased, op] = LeasedOfOperation(principal, std::string("m-") + principal);
    for (uint32_t ordinal = 0; ordinal < 4; ++ordinal) {
      auto got = Reserve(leased, ordinal);
      ASSERT_TRUE(got.ok() && got->first) << got.status().message();
    }
    auto fifth = Reserve(leased, 4);
    if (std::string(principal).find("group") != std::string::npos) {
      ASSERT_TRUE(fifth.ok()) << fifth.status().message();
      EXPECT_TRUE(fifth->first);
    } else {
      EXPECT_TRUE(fifth.status().Is(ErrReservation)) << fifth.status().message();
      // Progress messages do not count against the four.
      auto progress = Reserve(leased, 5, kText, "progress");
      ASSERT_TRUE(progress.ok()) << progress.status().message();
      EXPECT_TRUE(progress->first);
    }
    // Out of the way of the next operation of the conversation.
    Exec("UPDATE jobs SET state='succeeded',lease_owner=NULL,lease_token=NULL WHERE id=?",
         {leased.ID});
    Exec("UPDATE accepted_operations SET state='succeeded' WHERE id=?", {op});
  }
}

TEST_F(DeliveryReservation, ByteBudgetOfAnOperation) {
  // The request the store builds for the text at class "progress" (outside the content cap).
  const std::string request = *CanonicalStoredJSON(R"({"kelm_delivery_class":"progress",)" +
                                                   NormalizeDeliveryAction(kText)->substr(1));
  for (int64_t total : {65536, 65537}) {
    SCOPED_TRACE(total);
    auto [leased, op] = LeasedOfOperation(R"({"chat_kind":"direct"})", "m" + std::to_string(total));
    // Requests stored earlier by the operation, of any kind.
    const int64_t filler = total - static_cast<int64_t>(request.size());
    Exec(
        "INSERT INTO effect_intents(id,operation_id,slot,kind,request_digest,request_json,state,"
        "created_at,updated_at) VALUES(?,?,'other','tool','d',?,'delivered',?,?)",
        {*newUUID(), op, R"({"x":")" + std::string(filler - 8, 'a') + R"("})", stamp(Now()),
         stamp(Now())});
    auto got = Reserve(leased, 0, kText, "progress");
    if (total == 65536) {
      ASSERT_TRUE(got.ok()) << got.status().message();
      EXPECT_TRUE(got->first);
      EXPECT_EQ(got->second->RequestJSON, request);
    } else {
      EXPECT_TRUE(got.status().Is(ErrReservation)) << got.status().message();
    }
    // Out of the way of the next operation of the conversation.
    Exec("UPDATE jobs SET state='succeeded',lease_owner=NULL,lease_token=NULL WHERE id=?",
         {leased.ID});
    Exec("UPDATE accepted_operations SET state='succeeded' WHERE id=?", {op});
  }
}

TEST_F(DeliveryReservation, ReservationsAndReceiptsRunInTheDeliveryClass) {
  auto delivery_writes = [&] {
    for (const auto& c : store().ExecutorMetrics().WriterClasses) {
      if (c.ServiceClass == "delivery") return c.Completed;
    }
    return uint64_t{0};
  };
  auto [leased, op] = LeasedOfOperation();
  const uint64_t before = delivery_writes();
  auto reserved = Reserve(leased, 0);
  ASSERT_TRUE(reserved.ok() && reserved->first);
  // The confirmed-delivery check, then the lease and the intent; the item row is not one.
  EXPECT_EQ(delivery_writes(), before + 2);
  ASSERT_TRUE(store()
                  .CompleteDeliveryItem(Bg(), leased.ID, 0, reserved->second, "p", "{}",
                                        std::nullopt, Now())
                  .ok());
  EXPECT_EQ(delivery_writes(), before + 3);
  ASSERT_TRUE(store()
                  .ReserveDeliveryDispatch(Bg(), "acct", Now(), std::chrono::seconds(5),
                                           std::chrono::minutes(1), 10)
                  .ok());
  EXPECT_EQ(delivery_writes(), before + 4);
}

TEST_F(DeliveryReservation, JobWithoutOperationReservesTheItemOnly) {
  DurableJob leased = EnqueueAndLease(Request(kText, "no-operation"));
  auto got = Reserve(leased, 0);
  ASSERT_TRUE(got.ok()) << got.status().message();
  EXPECT_TRUE(got->first);
  EXPECT_FALSE(got->second.has_value());
  EXPECT_EQ(Count("SELECT count(*) FROM effect_intents"), 0);
  EXPECT_EQ(ItemState(leased.ID), "sending");
  EXPECT_TRUE(Reserve(leased, 0).status().Is(ErrAmbiguous));
  ASSERT_TRUE(
      store()
          .CompleteDeliveryItem(Bg(), leased.ID, 0, std::nullopt, "p", "{}", std::nullopt, Now())
          .ok());
  EXPECT_EQ(ItemState(leased.ID), "delivered");
}

TEST_F(DeliveryReservation, SentinelTurnsCannotReserve) {
  auto [leased, op] = LeasedOfOperation(R"({"origin":"sentinel","chat_kind":"group"})");
  EXPECT_TRUE(Reserve(leased, 0).status().Is(ErrPendingControl));
  EXPECT_EQ(Count("SELECT count(*) FROM effect_intents"), 0);
  EXPECT_EQ(Count("SELECT count(*) FROM job_delivery_items"), 0);
}

TEST_F(DeliveryReservation, CompletionRefusalsLeaveTheItemSending) {
  auto [leased, op] = LeasedOfOperation();
  auto reserved = Reserve(leased, 0);
  ASSERT_TRUE(reserved.ok() && reserved->second);
  DeliveryEffect upper = *reserved->second;
  for (char& c : upper.OperationID) c = static_cast<char>(std::toupper(c));
  DeliveryEffect foreign = *reserved->second;
  foreign.OperationID = *newUUID();
  ApprovalPrompt prompt;
  const struct {
    const char* name;
    std::optional<DeliveryEffect> effect;
    std::string provider;
    std::string outcome;
    std::optional<ApprovalPrompt> prompt;
  } kCases[] = {
      {"operation job without effect", std::nullopt, "p", "{}", std::nullopt},
      {"upper-case operation", upper, "p", "{}", std::nullopt},
      {"another operation", foreign, "p", "{}", std::nullopt},
      {"empty provider id", reserved->second, "", "{}", std::nullopt},
      {"outcome with white space", reserved->second, "p", R"({"a": 1})", std::nullopt},
      {"outcome with unsorted keys", reserved->second, "p", R"({"b":1,"a":2})", std::nullopt},
      {"prompt for a text", reserved->second, "p", "{}", prompt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(store()
                    .CompleteDeliveryItem(Bg(), leased.ID, 0, c.effect, c.provider, c.outcome,
                                          c.prompt, Now())
                    .Is(ErrData));
    EXPECT_EQ(ItemState(leased.ID), "sending");
    EXPECT_EQ(IntentState(*reserved->second), "executing");
  }
}

TEST_F(DeliveryReservation, DispositionsOutsideTheThreeAreRefused) {
  auto [leased, op] = LeasedOfOperation();
  auto reserved = Reserve(leased, 0);
  ASSERT_TRUE(reserved.ok() && reserved->second);
  base::Status effect = store().MarkDeliveryEffect(Bg(), reserved->second, "delivered", "", Now());
  EXPECT_TRUE(effect.Is(ErrData));
  EXPECT_EQ(effect.message(), "invalid Core stored value: delivery effect disposition");
  EXPECT_TRUE(store()
                  .MarkDeliveryAction(Bg(), leased.ID, 0, reserved->second, "delivered", "", Now())
                  .Is(ErrData));
  // A job of an operation marked without its effect.
  EXPECT_TRUE(store()
                  .MarkDeliveryAction(Bg(), leased.ID, 0, std::nullopt, "failed", "x", Now())
                  .Is(ErrData));
  EXPECT_EQ(ItemState(leased.ID), "sending");
  EXPECT_EQ(IntentState(*reserved->second), "executing");
}

TEST_F(DeliveryReservation, ConfirmationCompletesAnOpenIntentFromTheItem) {
  auto [leased, op] = LeasedOfOperation();
  auto reserved = Reserve(leased, 0);
  ASSERT_TRUE(reserved.ok() && reserved->second);
  const DeliveryEffect effect = *reserved->second;
  const std::string action = *NormalizeDeliveryAction(kText);
  EXPECT_FALSE((*store().RecoverConfirmedDeliveryItem(Bg(), leased.ID, 0, action, effect, Now()))
                   .has_value());
  // The item got its receipt, the intent was left ambiguous.
  ASSERT_TRUE(store().CompleteDelivery(Bg(), leased.ID, 0, "42:9", Now()).ok());
  ASSERT_TRUE(store().MarkDeliveryEffect(Bg(), effect, "ambiguous", "lost", Now()).ok());
  auto [generation, channel] = store().JobChanges();
  auto confirmed = store().RecoverConfirmedDeliveryItem(Bg(), leased.ID, 0, action, effect, At(1));
  ASSERT_TRUE(confirmed.ok()) << confirmed.status().message();
  ASSERT_TRUE(confirmed->has_value());
  EXPECT_EQ((*confirmed)->ProviderID, "42:9");
  EXPECT_EQ((*confirmed)->OutcomeJSON, R"({"provider_transport_id":"42:9","recovered":true})");
  EXPECT_EQ(IntentState(effect), "delivered");
  EXPECT_EQ(TextCell("SELECT provider_outcome_json FROM effect_intents"),
            R"({"provider_transport_id":"42:9","recovered":true})");
  EXPECT_TRUE(channel->Closed());
  (void)generation;
  // Confirmed now: a reservation calls no provider.
  auto again = Reserve(leased, 0);
  ASSERT_TRUE(again.ok());
  EXPECT_FALSE(again->first);
  // Another action than the item's is refused.
  EXPECT_TRUE(store()
                  .RecoverConfirmedDeliveryItem(
                      Bg(), leased.ID, 0,
                      *NormalizeDeliveryAction(R"({"kind":"send_text","text":"other"})"), effect,
                      Now())
                  .status()
                  .Is(ErrData));
}

TEST_F(DeliveryReservation, DeliveredFailureNoticeIsCorrectedOnceAResultExists) {
  for (bool result : {true, false}) {
    SCOPED_TRACE(result);
    const std::string op = RunningOperation();
    JobOrigin origin;
    origin.AccountID = "acct";
    origin.ChatID = "chat";
    origin.OperationID = op;
    DurableJob notice = NewJob(
        "delivery", *origin.SourceJSON(), "delivery:operation:" + op + ":request-failed-final", 0,
        R"({"account_id":"acct","chat_id":"chat","action":{"kind":"send_text","text":"Sorry."}})");
    notice.Queue = "delivery";
    Enqueue(notice);
    const DeliveryEffect effect{op, "request-failed-final/" + op + "/item/0", "{}"};
    Exec(
        "INSERT INTO effect_intents(id,operation_id,slot,kind,request_digest,request_json,state,"
        "created_at,updated_at) VALUES(?,?,?,'channel.delivery',?,'{}','executing',?,?)",
        {*newUUID(), op, effect.Slot, textSHA("{}"), stamp(Now()), stamp(Now())});
    ASSERT_TRUE(*store().BeginDelivery(Bg(), notice.ID, 0, "d", Now()));
    if (result) Exec("UPDATE accepted_operations SET result_json='{}' WHERE id=?", {op});
    ASSERT_TRUE(
        store()
            .CompleteDeliveryItem(Bg(), notice.ID, 0, effect, "p", "{}", std::nullopt, Now())
            .ok());
    EXPECT_EQ(Count("SELECT count(*) FROM jobs WHERE idempotency_key=?",
                    {"delivery:operation:" + op + ":request-failure-correction"}),
              result ? 1 : 0);
  }
}

TEST_F(DeliveryReservation, ReceiptAdvancesTheSentinelDeliveryOfItsOperation) {
  const std::string op =
      RunningOperation(R"({"origin":"sentinel","sentinel_participation":{"delivery_id":"d1"}})");
  const std::string now = stamp(Now());
  const std::string digest(64, 'e');
  Exec(
      "INSERT INTO sentinel_participation_candidates(candidate_id,context_id,message_sequence,"
      "mode_revision_id,lifecycle_state,candidate_digest,candidate_json,created_at,updated_at) "
      "VALUES('c1','ctx',1,'m','accepted',?,'{}',?,?)",
      {digest, now, now});
  Exec(
      "INSERT INTO sentinel_delivery_ledger(delivery_id,context_id,delivery_kind,candidate_id,"
      "watch_id,recipient_scope,duplicate_key,lifecycle_state,effect_digest,delivery_json,"
      "created_at,updated_at) VALUES('d1','ctx','watch','c1','w','r','k','sending',?,"
      "'{\"watch_id\":\"w\",\"watch_revision\":2}',?,?)",
      {digest, now, now});
  for (int64_t revision : {1, 2}) {
    Exec(
        "INSERT INTO sentinel_watch_runtime(watch_id,watch_revision,scope_kind,scope_id,"
        "lifecycle_state,watch_json,runtime_json,updated_at) VALUES('w',?,'chat','x','active',"
        "'{}','{\"delivery_count\":4}',?)",
        {revision, now});
  }
  JobOrigin origin;
  origin.OperationID = op;
  DurableJob job = NewJob("delivery", *origin.SourceJSON(), std::nullopt, 0, "{}");
  Enqueue(job);
  const DeliveryEffect effect{op, "delivery/x/item/0", "{}"};
  Exec(
      "INSERT INTO effect_intents(id,operation_id,slot,kind,request_digest,request_json,state,"
      "created_at,updated_at) VALUES(?,?,?,'channel.delivery',?,'{}','executing',?,?)",
      {*newUUID(), op, effect.Slot, textSHA("{}"), now, now});
  ASSERT_TRUE(*store().BeginDelivery(Bg(), job.ID, 0, "d", Now()));
  ASSERT_TRUE(
      store().CompleteDeliveryItem(Bg(), job.ID, 0, effect, "p", "{}", std::nullopt, At(5)).ok());
  EXPECT_EQ(TextCell("SELECT lifecycle_state FROM sentinel_delivery_ledger"), "delivered");
  EXPECT_EQ(TextCell("SELECT lifecycle_state FROM sentinel_participation_candidates"), "delivered");
  EXPECT_EQ(TextCell("SELECT runtime_json FROM sentinel_watch_runtime WHERE watch_revision=2"),
            R"({"delivery_count":5,"last_delivery_at":"2025-03-04T05:06:12.250Z",)"
            R"("last_match_at":"2025-03-04T05:06:12.250Z"})");
  EXPECT_EQ(TextCell("SELECT runtime_json FROM sentinel_watch_runtime WHERE watch_revision=1"),
            R"({"delivery_count":4})");
}

}  // namespace
}  // namespace quorvel::corestore
