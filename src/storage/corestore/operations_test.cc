// Accepted operations: row validation, authority, the continuation root, the effect status,
// the frozen context and the result checkpoint.
#include "storage/corestore/operations.h"

#include <gtest/gtest.h>

#include "storage/corestore/testdata/job_fixture.h"

namespace quorvel::corestore {
namespace {

using testutil::Bg;
using testutil::Now;

AcceptedOperation Op(std::string principal = R"({"sender_id":"dana"})") {
  AcceptedOperation op;
  op.ID = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
  op.Kind = "agent_turn";
  op.State = "queued";
  op.AccountID = "acct";
  op.ChatID = "chat";
  op.AgentID = "main";
  op.PrincipalJSON = std::move(principal);
  return op;
}

TEST(OperationAuthority, ComparesTheAuthorityKeysOnly) {
  AcceptedOperation a = Op();
  AcceptedOperation b = a;
  b.AuthorityFingerprint = "other";
  b.Kind = "agent_steer";
  EXPECT_TRUE(sameOperationAuthority(a, b));
  b = a;
  b.Generation = 1;
  EXPECT_FALSE(sameOperationAuthority(a, b));
  b = a;
  b.AgentID.reset();
  EXPECT_FALSE(sameOperationAuthority(a, b));
  EXPECT_TRUE(sameOperationAuthority(Op(R"({"sender_id":"dana","delegation_chain":null})"), a));
  EXPECT_FALSE(sameOperationAuthority(Op(R"({"sender_id":"dana","delegation_chain":[]})"), a));
  EXPECT_FALSE(sameOperationAuthority(Op(R"({"sender_id":"dana","role":1.0})"),
                                      Op(R"({"sender_id":"dana","role":1})")));
}

TEST(OperationRows, RefuseMalformedValues) {
  const sqlcipher::Row good = {std::string("0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d"),
                               std::string("agent_turn"),
                               std::string("queued"),
                               std::string("acct"),
                               std::string("chat"),
                               sqlcipher::Value(),
                               sqlcipher::Value(),
                               int64_t{0},
                               int64_t{1},
                               int64_t{0},
                               std::string("{}"),
                               std::string("fp"),
                               int64_t{-5},
                               sqlcipher::Value(),
                               int64_t{0},
                               stamp(Now()),
                               stamp(Now()),
                               sqlcipher::Value(),
                               sqlcipher::Value()};
  ASSERT_TRUE(parseOperationRow(good).ok());  // a negative configuration revision is read
  const struct {
    const char* name;
    size_t column;
    sqlcipher::Value value;
  } kCases[] = {
      {"unknown kind", 1, std::string("job")},
      {"unknown state", 2, std::string("done")},
      {"upper-case id", 0, std::string("0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D")},
      {"id without hyphens", 0, std::string("0a1b2c3d4e5f4a6b8c7d9e0f1a2b3c4d")},
      {"negative lane", 8, int64_t{-1}},
      {"empty principal", 10, std::string("")},
      {"bad time", 15, std::string("yesterday")},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    sqlcipher::Row row = good;
    row[c.column] = c.value;
    EXPECT_TRUE(parseOperationRow(row).Is(ErrData));
  }
}

TEST(FrozenContext, ValidationAndMerge) {
  EXPECT_TRUE(validateFrozenContext("{}").ok());
  EXPECT_TRUE(validateFrozenContext("").Is(ErrData));
  const std::string filler(262144 - 10, 'x');
  const std::string big = R"({"p":")" + filler + R"(xxx"})";  // 262,145 bytes
  ASSERT_EQ(big.size(), 262145u);
  EXPECT_TRUE(validateFrozenContext(big).Is(ErrData));
  const std::string quoted = R"({"quoted_message":{"text":")" + filler + R"("},"p":"xxxxxxxxxx"})";
  EXPECT_TRUE(validateFrozenContext(quoted).ok());

  EXPECT_EQ(*mergeFrozenContext(R"({"a":2,"b":3})", R"({"a":1})"), R"({"a":2,"b":3})");
  EXPECT_EQ(*mergeFrozenContext(R"({"b":3,"a":2})", R"({"c":[1, 2]})"),
            R"({"a":2,"b":3,"c":[1, 2]})");
  EXPECT_EQ(*mergeFrozenContext(R"({"quoted_message":{}})", R"({"quoted_text_retention":"x"})"),
            R"({"quoted_message":{}})");
  EXPECT_EQ(*mergeFrozenContext("{}", R"({"quoted_text_retention":"x"})"),
            R"({"quoted_text_retention":"x"})");
  EXPECT_EQ(*mergeFrozenContext("[1]", R"({"a":1})"), "[1]");
}

TEST(SourceValues, CompareNumbersByClass) {
  EXPECT_TRUE(sourceValuesEqual("1.0", "1e0"));
  EXPECT_FALSE(sourceValuesEqual("1", "1.0"));
  EXPECT_FALSE(sourceValuesEqual("0", "-0"));
  EXPECT_TRUE(sourceValuesEqual(R"({"a":[1,"x"]})", R"({ "a" : [ 1 , "x" ] })"));
  EXPECT_FALSE(sourceValuesEqual("{", "{"));
}

class Operations : public testutil::JobStoreTest {
 protected:
  std::string Turn(const std::string& principal, int64_t lane,
                   const std::string& kind = "agent_turn") {
    return AddOperation(kind, "queued", lane, std::nullopt, principal);
  }
  static std::string Links(const std::string& key, const std::string& id) {
    return R"({"sender_id":"dana",")" + key + R"(":")" + id + "\"}";
  }
};

TEST_F(Operations, ContinuationRoots) {
  const std::string root = Turn(R"({"sender_id":"dana"})", 1);
  const std::string b = Turn(Links("request_root_operation_id", root), 2);
  const std::string c = Turn(Links("operation_id", root), 3);
  const std::string diamond = Turn(R"({"sender_id":"dana","request_root_operation_id":")" + b +
                                       R"(","task_root_operation_id":")" + c + "\"}",
                                   4);
  EXPECT_EQ(store().ContinuationRoot(Bg(), root)->ID, root);
  EXPECT_EQ(store().ContinuationRoot(Bg(), diamond)->ID, root);
  std::string upper = b;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(ch));
  EXPECT_EQ(store().ContinuationRoot(Bg(), Turn(Links("hil_root_operation_id", upper), 5))->ID,
            root);

  const struct {
    const char* name;
    std::string principal;
    std::string kind;
  } kRefused[] = {
      {"link is a number", R"({"sender_id":"dana","operation_id":7})", "agent_turn"},
      {"link not a uuid", R"({"sender_id":"dana","operation_id":"x"})", "agent_turn"},
      {"missing parent", Links("operation_id", *newUUID()), "agent_turn"},
      {"other authority", R"({"sender_id":"eve","operation_id":")" + root + "\"}", "agent_turn"},
  };
  int64_t lane = 10;
  for (const auto& c : kRefused) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(store().ContinuationRoot(Bg(), Turn(c.principal, lane++, c.kind)).Is(ErrData));
  }
  // A root of another kind, a root without an agent, a cycle.
  EXPECT_TRUE(store().ContinuationRoot(Bg(), Turn("{}", lane++, "command")).Is(ErrData));
  std::string agentless = AddOperation("agent_turn", "queued", lane++, std::nullopt,
                                       R"({"sender_id":"dana"})", "acct", "chat", std::nullopt);
  EXPECT_TRUE(store().ContinuationRoot(Bg(), agentless).Is(ErrData));
  std::string x = Turn("{}", lane++);
  std::string y = Turn(Links("operation_id", x), lane++);
  Exec("UPDATE accepted_operations SET principal_json=? WHERE id=?", {Links("operation_id", y), x});
  EXPECT_TRUE(store().ContinuationRoot(Bg(), y).Is(ErrData));
}

TEST_F(Operations, ChainsOfSixtyFourButNotSixtyFive) {
  std::string previous = Turn(R"({"sender_id":"dana"})", 1);
  std::string sixty_four;
  for (int i = 2; i <= 65; ++i) {
    previous = Turn(Links("operation_id", previous), i);
    if (i == 64) sixty_four = previous;
  }
  EXPECT_TRUE(store().ContinuationRoot(Bg(), sixty_four).ok());
  EXPECT_TRUE(store().ContinuationRoot(Bg(), previous).Is(ErrData));
}

TEST_F(Operations, EffectStatus) {
  const std::string root = Turn(R"({"sender_id":"dana","transport_id":"tx-1"})", 1);
  const std::string next = Turn(Links("request_root_operation_id", root), 2);
  auto intent = [&](const std::string& op, const std::string& slot, const std::string& state,
                    const std::string& request = "{}") {
    Exec(
        "INSERT INTO effect_intents(id,operation_id,slot,kind,request_digest,request_json,state,"
        "created_at,updated_at) VALUES(?,?,?,'channel.delivery','d',?,?,?,?)",
        {*newUUID(), op, slot, request, state, stamp(Now()), stamp(Now())});
  };
  EXPECT_EQ(*store().OperationEffectStatus(Bg(), next), "none");
  intent(next, "status", "delivered", R"({"kind":"react","kelm_delivery_class":"status"})");
  EXPECT_EQ(*store().OperationEffectStatus(Bg(), next), "none");
  intent(root, "reply", "delivered");
  EXPECT_EQ(*store().OperationEffectStatus(Bg(), next), "none");  // another turn's delivery
  EXPECT_EQ(*store().OperationEffectStatus(Bg(), root), "confirmed");
  Exec(
      "INSERT INTO tool_effects(effect_key,account_id,chat_id,source_transport_id,tool_path,"
      "arguments_json,state,created_at,updated_at) VALUES('k','acct','chat','tx-1','t','{}',"
      "'failed',?,?)",
      {stamp(Now()), stamp(Now())});
  EXPECT_EQ(*store().OperationEffectStatus(Bg(), next), "unknown");
}

TEST_F(Operations, FreezingAndCheckpoints) {
  auto [job, op] = EnqueueOwned("agent_turn", "agent_turn", 1);
  EXPECT_EQ(*store().FreezeOperationContext(Bg(), op, "{}", Now()), "{}");
  EXPECT_EQ(*store().FreezeOperationContext(Bg(), op, R"({"b":3,"a":2})", Now()),
            R"({"a":2,"b":3})");
  EXPECT_EQ(*store().FreezeOperationContext(Bg(), op, R"({"a":1,"c":true})", Now()),
            R"({"a":2,"b":3,"c":true})");
  EXPECT_TRUE(store().FreezeOperationContext(Bg(), *newUUID(), "{}", Now()).Is(ErrData));
  Exec("UPDATE accepted_operations SET frozen_context_json=? WHERE id=?",
       {R"({"p":")" + std::string(1100000, 'x') + "\"}", op});
  EXPECT_TRUE(store().FreezeOperationContext(Bg(), op, "{}", Now()).Is(sqlcipher::ErrLimit));

  // Only a running operation takes a result, once; an equal value returns the first bytes.
  EXPECT_TRUE(store().CheckpointOperationResult(Bg(), op, R"({"v":1.0})", Now()).Is(ErrData));
  ASSERT_TRUE(Lease("agent_turn"));
  EXPECT_EQ(*store().CheckpointOperationResult(Bg(), op, R"({"v":1.0})", Now()), R"({"v":1.0})");
  EXPECT_EQ(*store().CheckpointOperationResult(Bg(), op, R"({"v":1e0})", Now()), R"({"v":1.0})");
  EXPECT_TRUE(store().CheckpointOperationResult(Bg(), op, R"({"v":2})", Now()).Is(ErrData));
  (void)job;
}

TEST_F(Operations, ReadsBySource) {
  const std::string first = Turn("{}", 1);
  Exec("UPDATE accepted_operations SET source_transport_id='m1' WHERE id=?", {first});
  const std::string second = Turn("{}", 2, "agent_steer");
  Exec("UPDATE accepted_operations SET source_transport_id='m1' WHERE id=?", {second});
  EXPECT_EQ((*store().AcceptedOperationForSource(Bg(), "acct", "chat", "m1"))->ID, second);
  EXPECT_FALSE(*store().AcceptedOperationForSource(Bg(), "acct", "chat", "m2"));
  EXPECT_FALSE(*store().AcceptedOperation(Bg(), *newUUID()));
  EXPECT_FALSE(*store().OperationHasPendingWait(Bg(), first, Now()));
  EXPECT_FALSE(*store().OperationHasAcceptedBackgroundWork(Bg(), first));
}

}  // namespace
}  // namespace quorvel::corestore

namespace quorvel::corestore {
namespace {

class ProvenResults : public Operations {
 protected:
  // The final failure notice of `op`'s request, as the delivery queue enqueues it.
  std::string Notice(const std::string& op, const std::string& text) {
    DurableJob notice =
        NewJob("delivery", "{}", "delivery:operation:" + op + ":request-failed-final", 0,
               R"({"account_id":"acct","chat_id":"chat","action":{"kind":"send_text","text":")" +
                   text + R"(","reply_to":"m-1"}})");
    notice.Queue = "delivery";
    return Enqueue(notice);
  }
};

TEST_F(ProvenResults, AnUndeliveredNoticeIsWithdrawn) {
  auto [job, op] = EnqueueOwned("agent_turn", "agent_turn", 1);
  const std::string notice = Notice(op, "Sorry, that failed.");
  ASSERT_TRUE(Lease("agent_turn"));
  ASSERT_TRUE(store().CheckpointOperationResult(Bg(), op, "{}", Now()).ok());
  EXPECT_EQ(JobState(notice), "cancelled");
  EXPECT_EQ(TextCell("SELECT last_error FROM jobs WHERE id=?", {notice}),
            "obsolete request failure");
  (void)job;
}

TEST_F(ProvenResults, ADeliveredNoticeIsCorrected) {
  auto [job, op] = EnqueueOwned("agent_turn", "agent_turn", 1);
  const std::string notice = Notice(op, "\xD7\xA9\xD7\x92\xD7\x99\xD7\x90\xD7\x94");
  ASSERT_TRUE(*store().BeginDelivery(Bg(), notice, 0, "d", Now()));
  ASSERT_TRUE(store().CompleteDelivery(Bg(), notice, 0, "p-1", Now()).ok());
  ASSERT_TRUE(Lease("agent_turn"));
  ASSERT_TRUE(store().CheckpointOperationResult(Bg(), op, "{}", Now()).ok());
  auto correction = *store().JobByIdempotencyKey(
      Bg(), "delivery:operation:" + op + ":request-failure-correction");
  ASSERT_TRUE(correction);
  EXPECT_EQ(correction->Queue, "delivery");
  EXPECT_EQ(correction->Priority, 100);
  EXPECT_NE(correction->PayloadJSON.find(R"("reply_to":"m-1")"), std::string::npos);
  EXPECT_NE(correction->PayloadJSON.find("\xD7\xA2\xD7\x93\xD7\x9B\xD7\x95\xD7\x9F"),
            std::string::npos)
      << correction->PayloadJSON;
  EXPECT_EQ((*correction->Origin()).OperationID, op);
  (void)job;
}

}  // namespace
}  // namespace quorvel::corestore
