// A created store with helpers to queue, lease and reserve deliveries, for the tests of the
// delivery queue store.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>

#include "storage/corestore/delivery/delivery.h"
#include "storage/corestore/testdata/job_fixture.h"

namespace quorvel::corestore::testutil {

inline const std::string kText = R"({"kind":"send_text","text":"hello"})";

inline std::string ReactAction(const std::string& message, const std::string& reaction,
                               const std::optional<std::string>& sender = std::nullopt) {
  std::string out =
      R"({"kind":"react","message_id":")" + message + R"(","reaction":")" + reaction + "\"";
  if (sender) out += R"(,"sender":")" + *sender + "\"";
  return out + "}";
}

class DeliveryStoreTest : public JobStoreTest {
 protected:
  // A request for (acct, chat) answering `source`.
  static DeliveryRequest Request(const std::string& action = kText,
                                 const std::string& source = "msg-1",
                                 const std::string& klass = "conversational") {
    DeliveryRequest r;
    r.AccountID = "acct";
    r.ChatID = "chat";
    r.SourceTransportID = source;
    r.ActionJSON = action;
    r.DeliveryClass = klass;
    return r;
  }

  // A running agent turn of (acct, chat) with `principal` at the next lane position; its id.
  std::string RunningOperation(const std::string& principal = R"({"chat_kind":"direct"})") {
    return AddOperation("agent_turn", "running", next_lane_++, std::nullopt, principal);
  }

  DeliveryHandle MustEnqueue(const DeliveryRequest& request, base::Time now = Now()) {
    auto handle = store().EnqueueDelivery(Bg(), now, request);
    EXPECT_TRUE(handle.ok()) << handle.status().message();
    return handle.ok() ? *handle : DeliveryHandle();
  }

  // Enqueues `request` and leases the job (the only due delivery) for 60 s from `now`.
  DurableJob EnqueueAndLease(const DeliveryRequest& request, base::Time now = Now()) {
    DeliveryHandle handle = MustEnqueue(request, now);
    std::optional<DurableJob> leased = Lease("delivery", "lane", now);
    EXPECT_TRUE(leased.has_value());
    if (!leased) return DurableJob();
    EXPECT_EQ(leased->ID, handle.ID);
    return *leased;
  }

  // Reserves item `ordinal` of the leased job for `action`, with the slot the lane forms.
  base::Result<std::pair<bool, std::optional<DeliveryEffect>>> Reserve(
      const DurableJob& leased, uint32_t ordinal, const std::string& action = kText,
      const std::string& klass = "conversational", base::Time now = Now()) {
    base::Result<std::string> slot = DeliveryEffectSlotForJob(leased, action, ordinal);
    EXPECT_TRUE(slot.ok()) << slot.status().message();
    if (!slot.ok()) return slot.status();
    return store().ReserveDeliveryAction(Bg(), leased, ordinal, *slot, action, klass, now);
  }

  int64_t Count(const std::string& sql, const std::vector<sqlcipher::Value>& args = {}) {
    return IntCell(sql, args);
  }

 private:
  int64_t next_lane_ = 1;
};

}  // namespace quorvel::corestore::testutil
