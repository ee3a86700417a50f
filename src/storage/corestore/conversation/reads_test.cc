// The conversation read views on the real encrypted database.
#include "storage/corestore/conversation/reads.h"

#include <gtest/gtest.h>

#include "storage/corestore/tasks/background_branches.h"
#include "storage/corestore/testdata/turn_fixture.h"
#include "storage/sqlcipher/errors.h"

namespace quorvel::corestore {
namespace {

using testutil::At;
using testutil::Bg;
using testutil::Now;
using sqlcipher::Row;
using sqlcipher::Value;

std::string Result(const std::string& members) {
  return R"({"record_type":"kelm.agent_turn.model_result.v1","artifacts":[],)"
         R"("codex_thread_id":"t","codex_turn_id":"u")" +
         (members.empty() ? std::string() : "," + members) + "}";
}

TEST(CommittedConversationText, AdmitsReplySilenceAndOneReaction) {
  auto reply = decodeCommittedConversationText(Result(R"("answer":"Done.")"));
  ASSERT_TRUE(reply.ok());
  EXPECT_TRUE(reply->Reply);
  EXPECT_EQ(reply->Control, "null");
  EXPECT_EQ(reply->Answer, "Done.");

  const struct {
    const char* name;
    std::string text;
    std::optional<std::string> control;  // none: refused
  } kCases[] = {
      {"silent reply", Result(R"("answer":" ")"), "null"},
      {"no reply", Result(R"("answer":"","terminal_control":{"kind":"no_reply"},)"
                          R"("reply_to_trigger":false)"),
       R"({"kind":"no_reply"})"},
      {"no reply still replying to the trigger",
       Result(R"("answer":"","terminal_control":{"kind":"no_reply"})"), std::nullopt},
      {"no reply with a blank answer",
       Result(R"("answer":" ","terminal_control":{"kind":"no_reply"},"reply_to_trigger":false)"),
       std::nullopt},
      {"reaction, members in any order",
       Result(R"("terminal_control":{"reaction":"👍","kind":"react"},"reply_to_trigger":false)"),
       R"({"kind":"react","reaction":"👍"})"},
      {"two emoji", Result(R"("terminal_control":{"kind":"react","reaction":"👍👍"},)"
                           R"("reply_to_trigger":false)"),
       std::nullopt},
      {"reaction with a third member",
       Result(R"("terminal_control":{"kind":"react","reaction":"👍","why":1},)"
              R"("reply_to_trigger":false)"),
       std::nullopt},
      {"another control", Result(R"("terminal_control":{"kind":"handoff"},"reply_to_trigger":false)"),
       std::nullopt},
      {"an artifact",
       R"({"record_type":"kelm.agent_turn.model_result.v1","artifacts":[1],"answer":"a"})",
       std::nullopt},
      {"no artifacts", R"({"record_type":"kelm.agent_turn.model_result.v1","answer":"a"})",
       std::nullopt},
      {"null artifacts",
       R"({"record_type":"kelm.agent_turn.model_result.v1","artifacts":null,"answer":"a"})",
       std::nullopt},
      {"unknown member", Result(R"("answer":"a","mood":"good")"), std::nullopt},
      {"another record type", R"({"record_type":"x","artifacts":[],"answer":"a"})",
       std::nullopt},
      {"not JSON", "{", std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto got = decodeCommittedConversationText(c.text);
    if (c.control) {
      ASSERT_TRUE(got.ok()) << got.status().message();
      EXPECT_EQ(got->Control, *c.control);
    } else {
      EXPECT_TRUE(got.status().Is(ErrPendingControl));
    }
  }
}

TEST(StoredContextMessage, RefusesCellsOfTheWrongKind) {
  const Row good{std::string("1"), std::string("+1555"), Value(), std::string("2025-03-04T05:06:07+00:00"),
                 std::string("hi"), Value(), int64_t{1}};
  auto m = storedContextMessage("tg", "42", good);
  ASSERT_TRUE(m.ok());
  EXPECT_TRUE(m->FromMe);
  EXPECT_EQ(m->Timestamp, base::Time::FromUnix(1741064767));
  const struct {
    const char* name;
    size_t cell;
    Value value;
  } kCases[] = {
      {"from_me 2", 6, int64_t{2}},
      {"year 10000", 3, std::string("10000-01-01T00:00:00Z")},
      {"numeric sender", 1, int64_t{5}},
      {"numeric text", 4, int64_t{5}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Row row = good;
    row[c.cell] = c.value;
    EXPECT_TRUE(storedContextMessage("tg", "42", row).status().Is(ErrConversationEvent));
  }
  EXPECT_TRUE(storedContextMessage("tg", "42", Row(6)).status().Is(ErrConversationEvent));
}

class ConversationReads : public testutil::TurnStoreTest {
 protected:
  void Ingest(const std::vector<MessageEnvelope>& messages, bool eligible = true) {
    auto done = store().IngestMessages(Bg(), messages, "live",
                                       std::vector<bool>(messages.size(), eligible));
    ASSERT_TRUE(done.ok()) << done.status().message();
  }
  static std::vector<std::string> IDs(const std::vector<MessageEnvelope>& messages) {
    std::vector<std::string> out;
    for (const MessageEnvelope& m : messages) out.push_back(m.TransportID);
    return out;
  }
};

TEST_F(ConversationReads, SourceDurableMessageFollowsAliasesAndIgnoresEligibility) {
  MessageEnvelope m = TelegramMessage("logical", "hello");
  m.ReplyToTransportID = "0";
  Ingest({m}, false);
  Exec("INSERT INTO message_transport_aliases(account_id,chat_id,provider_transport_id,"
       "logical_transport_id,created_at) VALUES('tg','42','provider','logical',?)",
       {stamp(Now())});
  for (const char* id : {"logical", "provider"}) {
    SCOPED_TRACE(id);
    std::optional<MessageEnvelope> found;
    ASSERT_TRUE(store()
                    .view(Bg(),
                          [&](sqlcipher::Session& s) -> base::Status {
                            QUORVEL_ASSIGN_OR_RETURN(found,
                                                     sourceDurableMessageOn(s, "tg", "42", id));
                            return base::Status();
                          })
                    .ok());
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->TransportID, "logical");
    EXPECT_EQ(found->Text, "hello");
    EXPECT_EQ(found->ReplyToTransportID, "0");
    EXPECT_EQ(found->Timestamp, Now());
  }
}

TEST_F(ConversationReads, Settings) {
  Exec("INSERT INTO chat_settings(account_id,chat_id,agent_id,think_override,model_override) "
       "VALUES('tg','42','main','High','any model text'),('tg','43','main','high ',NULL),"
       "('tg','44','main','turbo',NULL),('tg','45','main',NULL,X'07')");
  auto settings = store().ConversationSettings(Bg(), "tg", "42", "main");
  ASSERT_TRUE(settings.ok());
  EXPECT_EQ(*settings, (ConversationSettings{"any model text", "high"}));
  EXPECT_EQ(*store().ConversationSettings(Bg(), "tg", "42", "other"), ConversationSettings{});
  for (const char* chat : {"43", "44", "45"}) {
    SCOPED_TRACE(chat);
    EXPECT_TRUE(store().ConversationSettings(Bg(), "tg", chat, "main").status().Is(ErrData));
  }
}

TEST_F(ConversationReads, RecentContextThroughTheSourceMessage) {
  std::vector<MessageEnvelope> messages;
  for (int i = 0; i < 80; ++i) {
    messages.push_back(TelegramMessage("m" + std::to_string(i), "text", "42", At(i)));
  }
  Ingest(messages);
  Ingest({TelegramMessage("late", "after", "42", At(100))});
  auto recent = store().RecentContextThrough(Bg(), "tg", "42", "m79", 50);
  ASSERT_TRUE(recent.ok()) << recent.status().message();
  ASSERT_EQ(recent->size(), 50u);
  EXPECT_EQ(recent->front().TransportID, "m30");
  EXPECT_EQ(recent->back().TransportID, "m79");

  // Equal times are ordered by row; a source that is not eligible is left out itself.
  Ingest({TelegramMessage("same-a", "a", "43"), TelegramMessage("same-b", "b", "43")});
  Ingest({TelegramMessage("hidden", "c", "43")}, false);
  EXPECT_EQ(IDs(*store().RecentContextThrough(Bg(), "tg", "43", "same-a", 10)),
            std::vector<std::string>{"same-a"});
  EXPECT_EQ(IDs(*store().RecentContextThrough(Bg(), "tg", "43", "hidden", 10)),
            (std::vector<std::string>{"same-a", "same-b"}));

  EXPECT_TRUE(store().RecentContextThrough(Bg(), "tg", "43", "nope", 10).status().Is(ErrData));
  EXPECT_TRUE(store().RecentContextThrough(Bg(), "tg", "42", "m1", 10001).status().Is(ErrData));
  EXPECT_TRUE(store().RecentContextThrough(Bg(), "tg", "42", "m1", -1).status().Is(ErrData));
  EXPECT_TRUE(store()
                  .RecentContextThrough(Bg(), "tg", "42", "m1", 0)
                  .status()
                  .Is(sqlcipher::ErrInput));
}

TEST_F(ConversationReads, HistoryForDisplay) {
  Ingest({LocalMessage("l1", "one", At(1)), LocalMessage("l2", "two", At(2))});
  Ingest({LocalMessage("l3", "hidden", At(3))}, false);
  Ingest({TelegramMessage("t1", "a", "tui:s1", At(1))});
  Ingest({TelegramMessage("t2", "b", "tui:s1", At(2))}, false);
  EXPECT_EQ(IDs(*store().ConversationHistoryForDisplay(Bg(), "local", "tui:s1", true,
                                                       std::nullopt, 10)),
            (std::vector<std::string>{"l1", "l2", "l3"}));
  EXPECT_EQ(IDs(*store().ConversationHistoryForDisplay(Bg(), "local", "tui:s1", false,
                                                       std::nullopt, 10)),
            (std::vector<std::string>{"l1", "l2"}));
  EXPECT_EQ(IDs(*store().ConversationHistoryForDisplay(Bg(), "tg", "tui:s1", true, std::nullopt,
                                                       10)),
            std::vector<std::string>{"t1"});
  EXPECT_EQ(IDs(*store().ConversationHistoryForDisplay(Bg(), "local", "tui:s1", true,
                                                       std::string("l3"), 1)),
            std::vector<std::string>{"l2"});
  EXPECT_TRUE(store()
                  .ConversationHistoryForDisplay(Bg(), "local", "tui:s1", true,
                                                 std::string("l1"), 10)
                  ->empty());
  EXPECT_TRUE(store()
                  .ConversationHistoryForDisplay(Bg(), "local", "tui:s1", true,
                                                 std::string("unknown"), 10)
                  ->empty());
  EXPECT_TRUE(store()
                  .ConversationHistoryForDisplay(Bg(), "local", "tui:s1", true, std::nullopt, 1002)
                  .status()
                  .Is(ErrData));
}

TEST_F(ConversationReads, VoiceProfile) {
  EXPECT_EQ(*store().ConversationVoiceProfile(Bg(), "tg", "42", "main"),
            ConversationVoiceProfile{});
  const struct {
    const char* json;
    bool ok;
  } kCases[] = {
      {R"({"mode":"always","language":"de","voice_id":null,"speed":2})", true},
      {R"({"mode":null})", false},
      {R"({"language":"de"})", false},
      {R"({"mode":"loud"})", false},
      {R"({"mode":"off","language":1})", false},
      {R"({"mode":"off","mode":"always"})", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.json);
    Exec("INSERT OR REPLACE INTO voice_settings(account_id,chat_id,agent_id,profile_json,"
         "updated_at) VALUES('tg','42','main',?,'t')",
         {std::string(c.json)});
    auto profile = store().ConversationVoiceProfile(Bg(), "tg", "42", "main");
    EXPECT_EQ(profile.ok(), c.ok) << profile.status().message();
    if (c.ok) {
      EXPECT_EQ(*profile, (ConversationVoiceProfile{"de", std::nullopt, "always"}));
    } else {
      EXPECT_TRUE(profile.status().Is(ErrData));
    }
  }
}

TEST_F(ConversationReads, Branches) {
  const std::string branch =
      R"({"id":"0b9c1a2e-3f4d-4e5f-8a6b-7c8d9e0f1a2b","account_id":"tg","chat_id":"42",)"
      R"("agent_id":"main","codex_thread_id":"th","current":true,"archived":false,)"
      R"("created_at":"2025-03-04T05:06:07Z","updated_at":"2025-03-04T06:06:07Z","title":"Plan"})";
  auto add = [&](const std::string& id, const std::string& json, const std::string& updated) {
    Exec("INSERT INTO session_branches(id,account_id,chat_id,agent_id,branch_json,created_at,"
         "updated_at) VALUES(?,'tg','42','main',?,'t',?)",
         {id, json, updated});
  };
  add("b1", branch, "2025-03-04T06:06:07+00:00");
  std::string older = branch;
  older.replace(older.find("0b9c1a2e"), 8, "1b9c1a2e");
  older.replace(older.find(R"("title":"Plan")"), 14, R"("title":null)");
  add("b2", older, "2025-03-04T05:06:07+00:00");
  auto branches = store().ConversationBranches(Bg(), "tg", "42", "main");
  ASSERT_TRUE(branches.ok()) << branches.status().message();
  ASSERT_EQ(branches->size(), 2u);
  EXPECT_EQ((*branches)[0].ID, "0b9c1a2e-3f4d-4e5f-8a6b-7c8d9e0f1a2b");
  EXPECT_EQ((*branches)[0].Title, "Plan");
  EXPECT_TRUE((*branches)[0].Current);
  EXPECT_EQ((*branches)[0].UpdatedAt, base::Time::FromUnix(1741068367));
  EXPECT_FALSE((*branches)[1].Title.has_value());

  std::string broken = branch;
  broken.replace(broken.find(R"("codex_thread_id":"th",)"), 23, "");
  add("b3", broken, "2025-03-04T04:06:07+00:00");
  EXPECT_TRUE(store().ConversationBranches(Bg(), "tg", "42", "main").status().Is(ErrTaskResult));
  EXPECT_TRUE(decodeBackgroundBranch(branch.substr(0, branch.size() - 1) + R"(,"x":1})")
                  .status()
                  .Is(ErrTaskResult));
}

TEST_F(ConversationReads, RecentImagesNeedAnActiveDerivative) {
  Ingest({TelegramMessage("p1", "photo", "42", At(1)), TelegramMessage("p2", "doc", "42", At(2))});
  const std::string digest(64, 'a');
  for (const char* sql :
       {"INSERT INTO message_media_items(message_id,ordinal,digest,media_type,byte_len,width,"
        "height,created_at) VALUES((SELECT id FROM messages WHERE transport_id='p1'),0,?1,"
        "'image/png',10,4,3,'t'),((SELECT id FROM messages WHERE transport_id='p1'),1,?1,"
        "'image/png',11,4,3,'t'),((SELECT id FROM messages WHERE transport_id='p2'),0,?1,"
        "'application/pdf',12,0,0,'t')",
        "INSERT INTO derivative_lineage(id,account_id,chat_id,source_transport_id,"
        "source_revision,kind,derivative_key,state,created_at) VALUES('d1','tg','42','p1',0,"
        "'image',?1||':1','active','t'),('d2','tg','42','p2',0,'file',?1||':0','active','t')"}) {
    Exec(sql, {digest});
  }
  auto media = store().RecentConversationMedia(Bg(), "tg", "42", 50);
  ASSERT_TRUE(media.ok()) << media.status().message();
  ASSERT_EQ(media->size(), 1u);
  EXPECT_EQ((*media)[0].Image,
            (ActiveImageMedia{"p1", digest, "image/png", 1, 0, 11, 4, 3}));
  EXPECT_EQ((*media)[0].SenderID, "+1555");
  EXPECT_EQ((*media)[0].Timestamp, At(1));
  for (uint32_t limit : {0u, 51u}) {
    EXPECT_TRUE(store().RecentConversationMedia(Bg(), "tg", "42", limit).status().Is(ErrData));
  }
  EXPECT_TRUE(store().RecentConversationMedia(Bg(), "", "42", 5).status().Is(ErrData));
}

TEST_F(ConversationReads, OwnerPrivateAndRecovery) {
  const std::string run = *newUUID();
  ASSERT_TRUE(store()
                  .Audit(Bg(), run, "agent", "custodian.agent.read", "x",
                         R"({"classification":"owner_custodial_private"})", Now())
                  .ok());
  Exec("INSERT INTO audit_log(timestamp,run_id,actor,action,object,details_json) "
       "VALUES('t',?,'a','b','c','{not json')",
       {std::string("11111111-1111-4111-8111-111111111111")});
  EXPECT_TRUE(*store().ConversationOwnerPrivate(Bg(), run));
  EXPECT_FALSE(*store().ConversationOwnerPrivate(Bg(), "11111111-1111-4111-8111-111111111111"));
  std::string upper = run;
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  EXPECT_TRUE(store().ConversationOwnerPrivate(Bg(), upper).status().Is(ErrData));
}

class TurnContextDocuments : public testutil::TurnStoreTest {
 protected:
  void SetUp() override {
    TurnStoreTest::SetUp();
    auto turn = AcceptTurn(TelegramMessage("1", "send me the plan"));
    ASSERT_TRUE(turn.ok());
    op_ = *turn->Operation;
  }

  // A delivery job of `op` (none: of no operation) with `items` in their states.
  std::string Delivery(const std::optional<std::string>& op, const std::string& state,
                       const std::vector<std::string>& items, const std::string& action,
                       int64_t created = 0, const std::string& extra = "") {
    JobOrigin origin;
    origin.AgentID = "main";
    origin.AccountID = "tg";
    origin.ChatID = "42";
    origin.OperationID = op;
    DurableJob job = NewJob("delivery", *origin.SourceJSON(), std::nullopt, created,
                            R"({"account_id":"tg","chat_id":"42","action":)" + action + extra +
                                "}");
    job.Queue = "delivery";
    job.State = state;
    if (op) job.IdempotencyKey = "delivery:operation:" + *op + ":delivery/" + job.ID;
    Enqueue(job);
    for (size_t i = 0; i < items.size(); ++i) {
      Exec("INSERT INTO job_delivery_items(job_id,ordinal,digest,state,provider_transport_id,"
           "updated_at) VALUES(?,?,'d',?,?,'t')",
           {job.ID, static_cast<int64_t>(i), items[i], "p-" + job.ID + "-" + std::to_string(i)});
    }
    return job.ID;
  }

  AcceptedOperation op_;
};

TEST_F(TurnContextDocuments, DeliveryContext) {
  EXPECT_EQ(*store().ConversationDeliveryContext(Bg(), op_.ID, At(60)), std::nullopt);

  const std::string failed =
      Delivery(op_.ID, "failed", {"failed"}, R"({"kind":"send_text","text":"draft"})", 1);
  const std::string sent = Delivery(op_.ID, "succeeded", {"delivered"},
                                    R"({"kind":"react","reaction":"👍"})", 2);
  const std::string foreign = Delivery(std::nullopt, "succeeded", {"delivered"},
                                       R"({"kind":"send_text","text":"reminder"})", 3,
                                       R"(,"schedule_run_id":"r1")");
  // The reaction's message was revoked afterwards.
  Exec("INSERT INTO conversation_events(event_id,schema_version,account_id,chat_id,transport_id,"
       "provider_message_id,sender_json,observed_at,lifecycle,mentions_json,activation_json,"
       "provider_extensions_json,content_version,content_digest,event_digest,created_at,"
       "updated_at) VALUES('e-revoked',1,'tg','42','telegram',?,'{}','t','revoked','[]','{}',"
       "'{}',1,?,?,'t','t')",
       {"p-" + sent + "-0", std::string(64, 'a'), std::string(64, 'b')});
  auto document = store().ConversationDeliveryContext(Bg(), op_.ID, At(60));
  ASSERT_TRUE(document.ok()) << document.status().message();
  ASSERT_TRUE(document->has_value());
  const std::string& d = **document;
  EXPECT_TRUE(d.starts_with(R"({"coverage":"bounded request-owned)")) << d;
  EXPECT_NE(d.find(R"("job_id":")" + failed + R"(","job_state":"failed")"), std::string::npos);
  EXPECT_NE(d.find(R"("text":"draft")"), std::string::npos);
  EXPECT_NE(d.find(R"("content_withheld":"message changed or no longer available")"),
            std::string::npos);
  EXPECT_EQ(d.find("👍"), std::string::npos);  // withheld
  EXPECT_NE(d.find(R"("purpose":"scheduled_delivery")"), std::string::npos);
  EXPECT_NE(d.find(R"("operation_id":null)"), std::string::npos);
  EXPECT_NE(d.find(R"("current_request":true)"), std::string::npos);
  EXPECT_LT(d.find(failed), d.find(foreign));  // oldest first
  EXPECT_TRUE(d.ends_with(R"("truncated":false})")) << d;
  EXPECT_EQ(CanonicalStoredJSON(d), d);

  // After a conversation reset the older turn has no context.
  Exec("UPDATE conversation_lanes SET generation=1");
  EXPECT_EQ(*store().ConversationDeliveryContext(Bg(), op_.ID, At(60)), std::nullopt);
  std::string upper = op_.ID;
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  EXPECT_TRUE(store().ConversationDeliveryContext(Bg(), upper, At(60))
                  .status()
                  .Is(ErrData));
  EXPECT_TRUE(store()
                  .ConversationDeliveryContext(Bg(), op_.ID, base::Time::FromUnix(253402300800))
                  .status()
                  .Is(ErrData));
}

TEST_F(TurnContextDocuments, DeliveryRecordsKeepWithinTheirBudget) {
  // Seventeen records of a few hundred bytes each from other turns' confirmed deliveries.
  for (int i = 0; i < 17; ++i) {
    Delivery(std::nullopt, "succeeded", {"delivered"},
             R"({"kind":"send_text","text":")" + std::string(600, 'a' + i % 26) + R"("})", i);
  }
  auto document = store().ConversationDeliveryContext(Bg(), op_.ID, At(60));
  ASSERT_TRUE(document.ok() && document->has_value()) << document.status().message();
  EXPECT_TRUE((*document)->ends_with(R"("truncated":true})"));
  EXPECT_LE((*document)->size(), 12000u + 400u);
  size_t records = 0;
  for (size_t at = (*document)->find("\"job_id\""); at != std::string::npos;
       at = (*document)->find("\"job_id\"", at + 1)) {
    ++records;
  }
  EXPECT_GE(records, 10u);
  EXPECT_LE(records, 16u);
}

TEST_F(TurnContextDocuments, ApprovalContext) {
  EXPECT_EQ(*store().ConversationApprovalContext(Bg(), op_.ID, Now()), std::nullopt);
  auto approval = [&](const std::string& id, const std::string& status, int64_t requested,
                      int64_t expires, bool consumed = false) {
    Exec("INSERT INTO approvals(id,scope_digest,expires_at,consumed_at,scope_json,status,"
         "requested_at) VALUES(?,'d',?,?,?,?,?)",
         {id, stamp(At(expires)), consumed ? Value(stamp(Now())) : Value(),
          R"({"tool_path":"mail.send","authority":{"operation_id":")" + op_.ID +
              R"(","account_id":"tg","chat_id":"42","agent_id":"main"}})",
          status, stamp(At(requested))});
  };
  approval("a-pending", "pending", -10, 0);
  approval("a-consumed", "consumed", -20, 600, true);
  approval("a-old", "approved", -25 * 3600, 600);
  auto document = store().ConversationApprovalContext(Bg(), op_.ID, Now());
  ASSERT_TRUE(document.ok() && document->has_value()) << document.status().message();
  EXPECT_EQ(**document,
            R"({"approvals":[{"approval_id":"a-pending","approval_status":"expired",)"
            R"("dispatch_state":"not_dispatched","operation_id":")" + op_.ID +
                R"(","requested_at":")" + stamp(At(-10)) +
                R"(","source_transport_id":"1","tool":"mail.send"},{"approval_id":"a-consumed",)"
                R"("approval_status":"consumed","dispatch_state":"not_proven_by_approval",)"
                R"("operation_id":")" + op_.ID + R"(","requested_at":")" + stamp(At(-20)) +
                R"(","source_transport_id":"1","tool":"mail.send"}],"coverage":"at most 16 )"
                R"(reviews in the last 24 hours from this agent and conversation generation; each )"
                R"(dispatch state describes only that approval, not every attempt",)"
                R"("truncated":false})");
  for (int i = 0; i < 15; ++i) approval("b" + std::to_string(i), "denied", -100 - i, 600);
  EXPECT_TRUE((*store().ConversationApprovalContext(Bg(), op_.ID, Now()))
                  ->ends_with(R"("truncated":true})"));
  approval("c-odd", "maybe", -1, 600);
  EXPECT_TRUE(store().ConversationApprovalContext(Bg(), op_.ID, Now()).status().Is(ErrData));
}

}  // namespace
}  // namespace quorvel::corestore
