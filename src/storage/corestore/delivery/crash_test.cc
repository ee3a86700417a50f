// A child process reserves an item of a delivery job of an operation and is killed with
// SIGKILL, once before its receipt was recorded and once right after. After the database is
// reopened and restart recovery has run, the unconfirmed item can never be sent again and the
// confirmed one is answered from its saved receipt.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "storage/corestore/delivery/delivery.h"
#include "storage/corestore/testdata/crash_child.h"
#include "storage/corestore/testdata/job_fixture.h"

namespace quorvel::corestore {
namespace {

using testutil::At;
using testutil::Bg;
using testutil::kKey;
using testutil::Now;

const std::string kAction = R"({"kind":"send_text","text":"hello"})";

// Writes `text` to `path` durably; the parent reads it only after the file exists.
void Announce(const std::string& path, const std::string& text) {
  const std::string tmp = path + ".tmp";
  FILE* f = std::fopen(tmp.c_str(), "w");
  if (f == nullptr) ::_exit(4);
  std::fputs(text.c_str(), f);
  std::fflush(f);
  ::fsync(::fileno(f));
  std::fclose(f);
  std::rename(tmp.c_str(), path.c_str());
}

// Runs in the child process only: leases the delivery job, reserves item 0 and, in the
// "complete" mode, records its receipt; then announces it and waits to be killed.
TEST(DeliveryCrashChild, Run) {
  const char* dir = std::getenv("QUORVEL_DELIVERY_CRASH_DIR");
  const char* mode = std::getenv("QUORVEL_DELIVERY_CRASH_MODE");
  if (dir == nullptr || mode == nullptr) GTEST_SKIP() << "runs only as a crash child";
  const std::string base(dir);
  auto store = Store::Open(Bg(), base + "/quorvel.db", kKey);
  if (!store.ok()) ::_exit(5);
  auto leased = (*store)->LeaseDueJob(Bg(), Now(), std::string("delivery"), "lane", 3600);
  if (!leased.ok() || !*leased) ::_exit(6);
  auto slot = DeliveryEffectSlotForJob(*leased, kAction, 0);
  if (!slot.ok()) ::_exit(7);
  auto reserved =
      (*store)->ReserveDeliveryAction(Bg(), *leased, 0, *slot, kAction, "conversational", Now());
  if (!reserved.ok() || !reserved->first || !reserved->second) ::_exit(8);
  if (std::string(mode) == "complete") {
    if (!(*store)
             ->CompleteDeliveryItem(Bg(), (*leased)->ID, 0, reserved->second, "42:7",
                                    R"({"message_id":7})", std::nullopt, Now())
             .ok()) {
      ::_exit(9);
    }
  }
  Announce(base + "/ready", "ready");
  for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}

class DeliveryCrash : public testutil::JobStoreTest {
 protected:
  // Queues the delivery of a running operation, then runs the child in `mode` until it has
  // announced its step and kills it. Returns the operation id.
  std::string RunChild(const std::string& mode) {
    const std::string op =
        AddOperation("agent_turn", "running", 1, std::nullopt, R"({"chat_kind":"direct"})");
    DeliveryRequest r;
    r.AccountID = "acct";
    r.ChatID = "chat";
    r.SourceTransportID = "msg-1";
    r.OperationID = op;
    r.ActionJSON = kAction;
    r.DeliveryClass = "conversational";
    EXPECT_TRUE(store().EnqueueDelivery(Bg(), Now(), r).ok());
    EXPECT_TRUE(store().Close().ok());

    const std::string dir = std::filesystem::path(path()).parent_path().string();
    const int status = testutil::KillChildWhenReady(
        "DeliveryCrashChild.Run",
        {"QUORVEL_DELIVERY_CRASH_DIR=" + dir, "QUORVEL_DELIVERY_CRASH_MODE=" + mode},
        dir + "/ready");
    EXPECT_TRUE(WIFSIGNALED(status)) << "child status " << status;
    EXPECT_TRUE(std::filesystem::exists(dir + "/ready")) << "the child never reserved";
    return op;
  }

  // Reopens the database and runs restart recovery.
  std::unique_ptr<Store> Reopen() {
    auto reopened = Store::Open(Bg(), path(), kKey);
    EXPECT_TRUE(reopened.ok()) << reopened.status().message();
    if (!reopened.ok()) return nullptr;
    EXPECT_TRUE((*reopened)->RecoverAfterRestart(Bg(), At(10)).ok());
    return std::move(*reopened);
  }

  static std::string Cell(Store& store, const std::string& sql) {
    std::string out = "<none>";
    EXPECT_TRUE(store
                    .view(Bg(),
                          [&](sqlcipher::Session& s) -> base::Status {
                            QUORVEL_ASSIGN_OR_RETURN(
                                auto rows, s.Query(sql, {}, sqlcipher::Limits{1, 1, 1048576}));
                            if (!rows.empty()) {
                              if (auto* t = std::get_if<std::string>(&rows[0][0])) out = *t;
                            }
                            return base::Status();
                          })
                    .ok());
    return out;
  }

  // Leases the interrupted job again under a new lease and reserves item 0.
  static base::Result<std::pair<bool, std::optional<DeliveryEffect>>> ReserveAgain(
      Store& store, std::optional<DurableJob>* leased) {
    auto lease = store.LeaseDueJob(Bg(), At(10), std::string("delivery"), "lane-after", 60);
    EXPECT_TRUE(lease.ok() && *lease) << "the job is not due again";
    if (!lease.ok() || !*lease) return ErrData;
    *leased = **lease;
    auto slot = DeliveryEffectSlotForJob(*leased, kAction, 0);
    return store.ReserveDeliveryAction(Bg(), *leased, 0, *slot, kAction, "conversational", At(10));
  }
};

TEST_F(DeliveryCrash, KilledBeforeTheReceiptLeavesTheItemAmbiguous) {
  RunChild("reserve");
  auto store = Reopen();
  ASSERT_NE(store, nullptr);
  EXPECT_EQ(Cell(*store, "SELECT state FROM job_delivery_items"), "ambiguous");
  EXPECT_EQ(Cell(*store, "SELECT last_error FROM job_delivery_items"),
            "Quorvel restarted before provider delivery was confirmed");
  EXPECT_EQ(Cell(*store, "SELECT state FROM effect_intents"), "ambiguous");
  EXPECT_EQ(Cell(*store, "SELECT last_error FROM effect_intents"),
            "Quorvel restarted before provider outcome was confirmed");
  std::optional<DurableJob> leased;
  auto again = ReserveAgain(*store, &leased);
  EXPECT_TRUE(again.status().Is(ErrAmbiguous)) << again.status().message();
  EXPECT_EQ(Cell(*store, "SELECT state FROM job_delivery_items"), "ambiguous");
  EXPECT_TRUE(store->VerifyIntegrity(Bg()).ok());
}

TEST_F(DeliveryCrash, KilledAfterTheReceiptAnswersFromIt) {
  const std::string op = RunChild("complete");
  auto store = Reopen();
  ASSERT_NE(store, nullptr);
  EXPECT_EQ(Cell(*store, "SELECT state FROM job_delivery_items"), "delivered");
  EXPECT_EQ(Cell(*store, "SELECT state FROM effect_intents"), "delivered");
  std::optional<DurableJob> leased;
  auto again = ReserveAgain(*store, &leased);
  ASSERT_TRUE(again.ok()) << again.status().message();
  EXPECT_FALSE(again->first);
  ASSERT_TRUE(again->second.has_value());
  auto confirmed = store->RecoverConfirmedDeliveryItem(
      Bg(), leased->ID, 0, *NormalizeDeliveryAction(kAction), again->second, At(10));
  ASSERT_TRUE(confirmed.ok()) << confirmed.status().message();
  ASSERT_TRUE(confirmed->has_value());
  EXPECT_EQ((*confirmed)->ProviderID, "42:7");
  EXPECT_EQ((*confirmed)->OutcomeJSON, R"({"message_id":7})");
  EXPECT_EQ(again->second->OperationID, op);
}

}  // namespace
}  // namespace quorvel::corestore
