// Texts delivered through the running lane to the fake Bot API over real loopback HTTP, with
// the outcome read back from the jobs, job_delivery_items and effect_intents rows. Time is
// the fake clock's: the tests move it, nothing waits for real time to pass.
#include <gtest/gtest.h>

#include "control/delivery/testdata/lane_fixture.h"

namespace quorvel::delivery {
namespace {

using testutil::Bg;
using testing::BotAPIFault;

class Dispatch : public testutil::LaneTest {
 public:
  std::string ItemState(const std::string& job, int ordinal = 0) {
    return Cell("SELECT state FROM job_delivery_items WHERE job_id=? AND ordinal=?",
                {job, int64_t{ordinal}});
  }
  std::string IntentState(const std::string& op, int ordinal = 0) {
    return Cell("SELECT state FROM effect_intents WHERE operation_id=? AND slot LIKE ?",
                {op, "%/item/" + std::to_string(ordinal)});
  }
  // Waits for the job to reach `state`, letting the engine's idle polls run.
  bool JobReaches(const std::string& id, const std::string& state) {
    return Until([&] { return JobState(id) == state; }, std::chrono::milliseconds(0));
  }
  // Moves the clock forward by `d` in steps, so that the engine's polls see every instant.
  void Pass(std::chrono::milliseconds d) {
    const auto step = std::chrono::milliseconds(1000);
    for (auto left = d; left.count() > 0; left -= step) {
      clock_.Advance(std::min(step, left));
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  std::string Field(const testing::BotAPICall& call, const std::string& name) {
    for (const auto& f : call.fields) {
      if (f.name == name) return f.value;
    }
    return "<absent>";
  }
};

struct Case {
  const char* name;
  std::function<void(Dispatch&)> arrange;
  size_t sends;
  std::string job_state;
  std::string item_state;  // "<none>" without an item
  std::string result_has;  // a text the job's result or last error holds
};
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class DispatchOutcome : public Dispatch, public ::testing::WithParamInterface<Case> {};

TEST_P(DispatchOutcome, RecordsWhatTheProviderSaw) {
  const Case& c = GetParam();
  Start();
  Connected("tg1");
  if (c.arrange) c.arrange(*this);
  const std::string op = AddOperation(testutil::OwnerPrincipal());
  corestore::DeliveryRequest request = TextRequest("hello", op);
  if (std::string(c.name) == "expired") request.ExpiresAt = Now();
  const std::string id = Enqueue(request);
  ASSERT_TRUE(Until([&] {
    std::string state = JobState(id);
    return state == c.job_state &&
           (c.job_state != "queued" ||
            Cell("SELECT COALESCE(last_error,'') FROM jobs WHERE id=?", {id}) != "");
  })) << JobState(id);
  // However far the clock moves, a job that ended is never sent again.
  if (c.job_state != "queued") Pass(std::chrono::minutes(15));
  EXPECT_EQ(Sends().size(), c.sends);
  EXPECT_EQ(ItemState(id), c.item_state);
  if (c.item_state != "<none>") {
    EXPECT_EQ(IntentState(op), c.item_state);
  }
  const std::string recorded =
      Cell("SELECT COALESCE(result_json,'') || COALESCE(last_error,'') FROM jobs WHERE id=?", {id});
  EXPECT_NE(recorded.find(c.result_has), std::string::npos) << recorded;
}

BotAPIFault Reply(int status, std::string body) {
  BotAPIFault f;
  f.kind = BotAPIFault::Kind::kReply;
  f.status = status;
  f.body = std::move(body);
  return f;
}

const Case kOutcomes[] = {
    {"delivered", nullptr, 1, "succeeded", "delivered", R"("provider_transport_id":"1001")"},
    {"request read, connection dropped",
     [](Dispatch& d) {
       BotAPIFault drop;
       drop.kind = BotAPIFault::Kind::kReadAndClose;
       d.bot_.InjectFault("sendMessage", 1, drop);
     },
     1, "failed", "ambiguous", "ambiguous_after_dispatch"},
    {"rate limited with retry_after",
     [](Dispatch& d) {
       d.bot_.InjectFault("sendMessage", 1,
                          Reply(429, R"({"ok":false,"error_code":429,"description":"Too Many )"
                                     R"(Requests","parameters":{"retry_after":5}})"));
     },
     1, "failed", "ambiguous", "ambiguous_after_dispatch"},
    {"bad gateway",
     [](Dispatch& d) { d.bot_.InjectFault("sendMessage", 1, Reply(502, "bad gateway")); }, 1,
     "failed", "ambiguous", "ambiguous_after_dispatch"},
    {"a result without message_id",
     [](Dispatch& d) {
       d.bot_.InjectFault("sendMessage", 1, Reply(200, R"({"ok":true,"result":{"chat":{"id":100}}})"));
     },
     1, "failed", "ambiguous", "provider accepted action without a correlatable message id"},
    {"a good answer, then the client's ownership check fails",
     [](Dispatch& d) { d.lose_telegram_control_after_send_ = true; }, 1, "failed", "ambiguous",
     "ambiguous_after_dispatch"},
    {"no health record", [](Dispatch& d) { d.Exec("DELETE FROM transport_health"); }, 0, "queued",
     "<none>", "readiness gate"},
    {"connected for under 5 s", [](Dispatch& d) { d.Connected("tg1", std::chrono::seconds(2)); },
     0, "queued", "<none>", "readiness gate"},
    {"expired", nullptr, 0, "succeeded", "<none>", R"({"reason":"expired","state":"superseded"})"},
};

INSTANTIATE_TEST_SUITE_P(Cases, DispatchOutcome, ::testing::ValuesIn(kOutcomes),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           std::string name;
                           for (char ch : std::string(info.param.name)) {
                             if (std::isalnum(static_cast<unsigned char>(ch))) name += ch;
                           }
                           return name;
                         });

TEST_F(Dispatch, ARefusedConnectionIsRetriedThenFinal) {
  Start();
  Connected("tg1");
  const std::string op = AddOperation(testutil::OwnerPrincipal());
  bot_.StopListening();
  const std::string id = Enqueue(TextRequest("hello", op));
  ASSERT_TRUE(Until([&] { return ItemState(id) == "retry_wait" && JobState(id) == "queued"; }));
  EXPECT_EQ(IntentState(op), "retry_wait");
  const base::Time first = Now();
  EXPECT_EQ(Cell("SELECT available_at FROM jobs WHERE id=?", {id}),
            corestore::stamp(first.Add(std::chrono::seconds(30))));
  EXPECT_NE(Cell("SELECT last_error FROM jobs WHERE id=?", {id}).find("retryable_before_dispatch"),
            std::string::npos);

  // The second refusal waits 120 s; the third is final.
  Pass(std::chrono::seconds(30));
  ASSERT_TRUE(Until([&] { return Cell("SELECT attempts FROM jobs WHERE id=?", {id}) == "2" &&
                                 JobState(id) == "queued"; }));
  EXPECT_EQ(Cell("SELECT available_at FROM jobs WHERE id=?", {id}),
            corestore::stamp(Now().Add(std::chrono::seconds(120))));
  Pass(std::chrono::seconds(120));
  ASSERT_TRUE(JobReaches(id, "failed"));
  EXPECT_EQ(Cell("SELECT last_error FROM jobs WHERE id=?", {id}), "delivery_retryable_before_dispatch");
  EXPECT_EQ(ItemState(id), "retry_wait");
  EXPECT_TRUE(Sends().empty());

  // A refusal followed by a listening provider: one sendMessage, delivered with its receipt.
  const std::string op2 = AddOperation(testutil::OwnerPrincipal());
  const std::string id2 = Enqueue(TextRequest("again", op2));
  // (after the pacing slot of the last attempt; the item is marked before the job is
  // settled, and the retry is timed from the settlement)
  ASSERT_TRUE(Until([&] { return ItemState(id2) == "retry_wait" && JobState(id2) == "queued"; },
                    std::chrono::milliseconds(500)));
  bot_.ResumeListening();
  Pass(std::chrono::seconds(30));
  ASSERT_TRUE(JobReaches(id2, "succeeded"));
  ASSERT_EQ(Sends().size(), 1u);
  EXPECT_EQ(ItemState(id2), "delivered");
  EXPECT_EQ(IntentState(op2), "delivered");
  EXPECT_EQ(Cell("SELECT provider_transport_id FROM job_delivery_items WHERE job_id=?", {id2}),
            "1001");
}

TEST_F(Dispatch, ALongTextGoesAsPacedChunks) {
  Start();
  Connected("tg1");
  const std::string op = AddOperation(testutil::OwnerPrincipal());
  const std::string id = Enqueue(TextRequest(std::string(4097, 'a'), op));
  // The clock stands still until the first chunk went; then the second waits for its
  // pacing slot.
  ASSERT_TRUE(Until([&] { return Sends().size() == 1; }));
  ASSERT_TRUE(Until([&] { return JobState(id) == "succeeded"; }, std::chrono::milliseconds(100)));
  auto sends = Sends();
  ASSERT_EQ(sends.size(), 2u);
  EXPECT_EQ(Field(sends[0], "text"), "\"" + std::string(4096, 'a') + "\"");
  EXPECT_EQ(Field(sends[1], "text"), "\"a\"");
  EXPECT_EQ(Field(sends[0], "reply_parameters"), R"({"message_id":7})");
  EXPECT_EQ(Field(sends[1], "reply_parameters"), "<absent>");
  auto created = [&](int ordinal) {
    return *corestore::parseStoredTime(
        Cell("SELECT created_at FROM effect_intents WHERE operation_id=? AND slot LIKE ?",
             {op, "%/item/" + std::to_string(ordinal)}));
  };
  EXPECT_GE(created(1), created(0).Add(std::chrono::seconds(5)));
  EXPECT_NE(Cell("SELECT result_json FROM jobs WHERE id=?", {id}).find(R"("provider_transport_id":"1002")"),
            std::string::npos);
}

TEST_F(Dispatch, APacingWaitBeyondTheBoundRetriesOnlyTheRest) {
  Start();
  Connected("tg1");
  const std::string op = AddOperation(testutil::OwnerPrincipal());
  // Nine dispatches this minute already: the first chunk takes the tenth, the second must
  // wait for the window to end, beyond the job's 20 s bound.
  Exec("INSERT OR REPLACE INTO delivery_account_governors(account_id,window_started_at,"
       "window_count,updated_at) VALUES('tg1',?,9,?)",
       {corestore::stamp(Now()), corestore::stamp(Now())});
  const std::string id = Enqueue(TextRequest(std::string(4097, 'a'), op));
  ASSERT_TRUE(Until([&] { return Sends().size() == 1; }));
  ASSERT_TRUE(Until([&] { return JobState(id) == "queued"; }, std::chrono::milliseconds(500)));
  EXPECT_EQ(ItemState(id, 0), "delivered");
  EXPECT_EQ(ItemState(id, 1), "<none>");
  EXPECT_NE(Cell("SELECT last_error FROM jobs WHERE id=?", {id}).find("retryable_before_dispatch"),
            std::string::npos);
  ASSERT_TRUE(Until([&] { return JobState(id) == "succeeded"; }, std::chrono::milliseconds(500)));
  auto sends = Sends();
  ASSERT_EQ(sends.size(), 2u);
  EXPECT_EQ(Field(sends[1], "text"), "\"a\"");
  EXPECT_EQ(ItemState(id, 1), "delivered");
  EXPECT_NE(Cell("SELECT result_json FROM jobs WHERE id=?", {id}).find(R"("provider_transport_id":"1002")"),
            std::string::npos);
}

}  // namespace
}  // namespace quorvel::delivery
