// The chat bootstrap and the verifier of stored conversation events, over hand-built
// canonical event rows in the real encrypted database.
#include "storage/corestore/chat/bootstrap.h"

#include <gtest/gtest.h>

#include <functional>

#include "base/sha256.h"
#include "storage/corestore/errors.h"
#include "storage/corestore/testdata/job_fixture.h"

namespace quorvel::corestore {
namespace {

using sqlcipher::Session;
using sqlcipher::Value;
using testutil::Bg;

constexpr char kSession[] = "00000000-0000-4000-8000-0000000000b1";
constexpr char kChat[] = "tui:00000000-0000-4000-8000-0000000000b1";
constexpr char kSender[] = R"({"sender_id":"owner","is_owner":false,"is_agent":false})";
constexpr char kAgentSender[] = R"({"sender_id":"kelm","is_owner":false,"is_agent":true})";
constexpr char kActivation[] =
    R"({"direct_message":false,"mentioned_agent":false,"command_only":false,"activated":false})";

// One stored event as the conversation turn store writes it: a single text part, its
// version metadata and both digests.
struct FixtureEvent {
  int n = 0;
  bool agent = false;
  std::string relation = "null";            // the canonical relation text
  std::optional<std::string> relation_row;  // provider_target_json of the relation row
  bool with_relation_row = false;

  std::string ID() const {
    char id[40];
    std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012d", n + 1);
    return id;
  }
  std::string Part() const {
    return R"({"kind":"text","text":"message )" + std::to_string(n) + R"(","entities":[]})";
  }
  std::string Sender() const { return agent ? kAgentSender : kSender; }
  std::string Observed() const { return "2025-03-04T05:" + Clock(n) + "Z"; }
  // Minutes and seconds of 05:06:07 plus `n` seconds.
  static std::string Clock(int n) {
    char t[16];
    std::snprintf(t, sizeof t, "%02d:%02d", (367 + n) / 60, (367 + n) % 60);
    return t;
  }
  std::string Metadata() const {
    return R"({"schema_version":1,"event_id":")" + ID() + R"(","account_id":"local","chat_id":")" +
           kChat + R"(","transport_id":"local_tui","provider_message_id":"m)" + std::to_string(n) +
           R"(","sender":)" + Sender() + R"(,"observed_at":")" + Observed() +
           R"(","provider_timestamp":null,"lifecycle":"visible","mentions":[],"activation":)" +
           kActivation + R"(,"provider_extensions":{}})";
  }
  std::string ContentDigest() const { return base::Sha256Hex("[" + Part() + "]"); }
  std::string EventDigest() const {
    return base::Sha256Hex(R"({"schema_version":1,"account_id":"local","chat_id":")" +
                           std::string(kChat) +
                           R"(","transport_id":"local_tui","provider_message_id":"m)" +
                           std::to_string(n) + R"(","sender":)" + Sender() +
                           R"(,"provider_timestamp":null,"lifecycle":"visible","relation":)" +
                           relation + R"(,"mentions":[],"activation":)" + kActivation +
                           R"(,"content_parts":[)" + Part() + R"(],"provider_extensions":{}})");
  }
};

class TranscriptStore : public testutil::JobStoreTest {
 protected:
  void SetUp() override {
    testutil::JobStoreTest::SetUp();
    ASSERT_TRUE(store().CreateLocalChatSession(Bg(), kSession, "main", testutil::Now()).ok());
  }

  base::Status Insert(Session& s, const FixtureEvent& e) {
    const std::string observed = e.Observed().substr(0, 19) + "+00:00";
    QUORVEL_RETURN_IF_ERROR(
        s.Exec("INSERT INTO conversation_events(event_id,schema_version,account_id,chat_id,"
               "transport_id,provider_message_id,sender_json,observed_at,provider_timestamp,"
               "lifecycle,mentions_json,activation_json,provider_extensions_json,content_version,"
               "content_digest,event_digest,created_at,updated_at) VALUES(?,1,'local',?,"
               "'local_tui',?,?,?,NULL,'visible','[]','{}','{}',1,?,?,?,?)",
               {e.ID(), std::string(kChat), "m" + std::to_string(e.n),
                e.agent ? std::string(R"({"is_agent":true,"sender_id":"kelm"})")
                        : std::string(R"({"sender_id":"owner"})"),
                observed, e.ContentDigest(), e.EventDigest(), observed, observed})
            .status());
    QUORVEL_RETURN_IF_ERROR(
        s.Exec("INSERT INTO conversation_event_content_parts(event_id,content_version,ordinal,"
               "part_type,content_json,content_digest,version_metadata_json,"
               "version_content_digest,version_event_digest,created_at) "
               "VALUES(?,1,0,'text',?,?,?,?,?,?)",
               {e.ID(), e.Part(), base::Sha256Hex(e.Part()), e.Metadata(), e.ContentDigest(),
                e.EventDigest(), observed})
            .status());
    if (!e.with_relation_row) return base::Status();
    return s
        .Exec(
            "INSERT INTO conversation_event_relations(event_id,content_version,relation_kind,"
            "target_event_id,provider_target_json,created_at) VALUES(?,1,'reply',?,?,?)",
            {e.ID(), std::string("00000000-0000-4000-8000-000000000001"),
             e.relation_row ? Value(*e.relation_row) : Value(), observed})
        .status();
  }

  void InsertAll(const std::vector<FixtureEvent>& events) {
    base::Status s = store().update(Bg(), [&](Session& session) -> base::Status {
      for (const FixtureEvent& e : events) QUORVEL_RETURN_IF_ERROR(Insert(session, e));
      return base::Status();
    });
    ASSERT_TRUE(s.ok()) << s.message();
  }

  base::Result<ChatTranscriptItem> Verify(const std::string& id,
                                          std::optional<uint64_t> version = std::nullopt,
                                          contextEventFacts* facts = nullptr,
                                          const std::string& account = "local") {
    ChatTranscriptItem item;
    base::Status s = store().view(Bg(), [&](Session& session) -> base::Status {
      QUORVEL_ASSIGN_OR_RETURN(
          item, canonicalTranscriptVersionOn(session, id, account, kChat, version, facts));
      return base::Status();
    });
    if (!s.ok()) return std::move(s).error();
    return item;
  }
};

TEST_F(TranscriptStore, TheFixtureMatchesDigestsComputedElsewhere) {
  // sha256sum of the aggregate and of the event digest preimage of event 0.
  FixtureEvent e;
  EXPECT_EQ(
      e.Metadata(),
      R"({"schema_version":1,"event_id":"00000000-0000-4000-8000-000000000001","account_id":"local","chat_id":"tui:00000000-0000-4000-8000-0000000000b1","transport_id":"local_tui","provider_message_id":"m0","sender":{"sender_id":"owner","is_owner":false,"is_agent":false},"observed_at":"2025-03-04T05:06:07Z","provider_timestamp":null,"lifecycle":"visible","mentions":[],"activation":{"direct_message":false,"mentioned_agent":false,"command_only":false,"activated":false},"provider_extensions":{}})");
  EXPECT_EQ(base::Sha256Hex(e.Part()),
            "41b754c47b5285f73d85b05bf83e53c5082caac586536e0bda78af01ca886212");
  EXPECT_EQ(e.ContentDigest(), "3eca230ff460f6e2a69828117cd6e34f287510766604a710c4d88fa0c325aeba");
  EXPECT_EQ(e.EventDigest(), "7acb66cdbff5133e305504f4c57ed0f0dcced0600c3d01467bc2c01f891672e0");
  InsertAll({e});
  contextEventFacts facts;
  auto item = Verify(e.ID(), std::nullopt, &facts);
  ASSERT_TRUE(item.ok()) << item.status().message();
  EXPECT_EQ(*item, (ChatTranscriptItem{e.ID(), 1, "user", "message 0", "final"}));
  EXPECT_EQ(facts, (contextEventFacts{"visible", e.ContentDigest(), e.EventDigest(), 1}));
}

TEST_F(TranscriptStore, BootstrapsTheLatestThousandOldestFirst) {
  std::vector<FixtureEvent> events;
  for (int n = 0; n <= 1000; ++n) {
    FixtureEvent e;
    e.n = n;
    e.agent = n % 2 == 1;
    events.push_back(e);
  }
  InsertAll(events);
  auto bootstrap = store().ChatSessionBootstrap(Bg(), kSession);
  ASSERT_TRUE(bootstrap.ok()) << bootstrap.status().message();
  ASSERT_EQ(bootstrap->Transcript.size(), 1000u);
  for (size_t i = 0; i < 1000; ++i) {
    const FixtureEvent& e = events[i + 1];
    ASSERT_EQ(bootstrap->Transcript[i],
              (ChatTranscriptItem{e.ID(), 1, e.agent ? "assistant" : "user",
                                  "message " + std::to_string(e.n), "final"}));
  }
  EXPECT_EQ(bootstrap->Session.ID, kSession);
  EXPECT_GT(bootstrap->DurableEventCursor, 0u);
  EXPECT_EQ(bootstrap->DurableEventCursor, bootstrap->Session.LastEventSequence);

  // One changed byte of one stored digest refuses the whole bootstrap.
  std::string changed = events[500].ContentDigest();
  changed[0] = changed[0] == '0' ? '1' : '0';
  Exec("UPDATE conversation_events SET content_digest=? WHERE event_id=?",
       {changed, events[500].ID()});
  auto refused = store().ChatSessionBootstrap(Bg(), kSession);
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.Is(ErrConversationEvent));
  EXPECT_EQ(refused.status().message(),
            "canonical transcript aggregate digest: invalid or conflicting canonical conversation "
            "event");
  EXPECT_TRUE(store()
                  .ChatSessionBootstrap(Bg(), "00000000-0000-4000-8000-0000000000ff")
                  .Is(ErrChatSessionMissing));
}

TEST_F(TranscriptStore, EachStageRefusesAndNamesItself) {
  const std::string wrong_chat =
      R"({"account_id":"local","chat_id":"tui:other","provider_message_id":"m9"})";
  const std::string same_chat = R"({"account_id":"local","chat_id":")" + std::string(kChat) +
                                R"(","provider_message_id":"m9"})";
  FixtureEvent plain;
  FixtureEvent agent;
  agent.n = 1;
  agent.agent = true;
  FixtureEvent replying;
  replying.n = 2;
  replying.with_relation_row = true;
  replying.relation_row = same_chat;
  replying.relation =
      R"({"kind":"reply","target_event_id":"00000000-0000-4000-8000-000000000001","provider_target":)" +
      same_chat + "}";
  FixtureEvent other_chat = replying;
  other_chat.n = 3;
  other_chat.relation_row = wrong_chat;
  other_chat.relation =
      R"({"kind":"reply","target_event_id":"00000000-0000-4000-8000-000000000001","provider_target":)" +
      wrong_chat + "}";
  FixtureEvent bare = replying;
  bare.n = 4;
  bare.relation_row = std::nullopt;
  bare.relation = R"({"kind":"reply","target_event_id":"00000000-0000-4000-8000-000000000001"})";
  InsertAll({plain, agent, replying, other_chat, bare});

  auto assistant = Verify(agent.ID());
  ASSERT_TRUE(assistant.ok());
  EXPECT_EQ(assistant->Role, "assistant");
  EXPECT_TRUE(Verify(replying.ID()).ok());
  EXPECT_TRUE(Verify(bare.ID()).ok());
  auto braced = Verify("{" + plain.ID() + "}");
  ASSERT_TRUE(braced.ok());
  EXPECT_EQ(braced->EventID, plain.ID());

  const struct {
    const char* name;
    std::function<base::Result<ChatTranscriptItem>()> verify;
    const char* stage;
    const base::Sentinel* also;
  } kCases[] = {
      {"version 0", [&] { return Verify(plain.ID(), 0); }, "current row", nullptr},
      {"version above the current", [&] { return Verify(plain.ID(), 2); }, "current row", nullptr},
      {"another account", [&] { return Verify(plain.ID(), std::nullopt, nullptr, "tg"); },
       "current row", nullptr},
      {"no such event", [&] { return Verify("00000000-0000-4000-8000-0000000000ee"); },
       "current row", nullptr},
      {"provider target in another chat", [&] { return Verify(other_chat.ID()); }, "relation",
       nullptr},
      {"sender without identifier",
       [&] {
         Exec("UPDATE conversation_events SET sender_json='{}' WHERE event_id=?", {plain.ID()});
         return Verify(plain.ID());
       },
       "current metadata", &ErrChatSession},
      {"part of another type",
       [&] {
         Exec("UPDATE conversation_event_content_parts SET part_type='image' WHERE event_id=?",
              {agent.ID()});
         return Verify(agent.ID());
       },
       "content parts", nullptr},
      {"falling source ordinals",
       [&] {
         Exec(
             "INSERT INTO conversation_event_derivatives VALUES(?,1,'summary','k','[2,1]','{}',?,"
             "'active','2025-03-04T05:06:07+00:00',NULL)",
             {replying.ID(), base::Sha256Hex("{}")});
         return Verify(replying.ID());
       },
       "derivatives", nullptr},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto refused = c.verify();
    ASSERT_FALSE(refused.ok());
    EXPECT_TRUE(refused.Is(ErrConversationEvent));
    if (c.also != nullptr) {
      EXPECT_TRUE(refused.Is(*c.also));
    }
    EXPECT_EQ(
        refused.status().message().rfind(std::string("canonical transcript ") + c.stage + ": ", 0),
        0u)
        << refused.status().message();
  }
}

TEST_F(TranscriptStore, Derivatives) {
  const std::string id = "00000000-0000-4000-8000-000000000001";
  InsertAll({FixtureEvent{}});
  const struct {
    const char* name;
    const char* ordinals;
    const char* payload;
    const char* state;
    const char* invalidated;
    bool valid;
  } kCases[] = {
      {"no ordinals", "[]", R"({"a":1})", "active", nullptr, true},
      {"rising", "[0,3]", R"({"a":1})", "invalidated", "2025-03-04T05:06:08+00:00", true},
      {"repeated ordinal", "[0,0]", "{}", "active", nullptr, false},
      {"falling ordinals", "[2,1]", "{}", "active", nullptr, false},
      {"negative ordinal", "[-1]", "{}", "active", nullptr, false},
      {"payload over 64 KiB", "[]", nullptr, "active", nullptr, false},
      {"malformed invalidation", "[]", "{}", "invalidated", "yesterday", false},
  };
  const std::string big = "\"" + std::string(65536, 'x') + "\"";
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Exec("DELETE FROM conversation_event_derivatives");
    const std::string payload = c.payload != nullptr ? c.payload : big;
    Exec(
        "INSERT INTO conversation_event_derivatives VALUES(?,1,'summary','k',?,?,?,?,"
        "'2025-03-04T05:06:07+00:00',?)",
        {id, std::string(c.ordinals), payload, base::Sha256Hex(payload), std::string(c.state),
         c.invalidated != nullptr ? Value(std::string(c.invalidated)) : Value()});
    base::Status s = store().view(
        Bg(), [&](Session& session) { return validateTranscriptDerivativesOn(session, id, 1); });
    EXPECT_EQ(s.ok(), c.valid) << s.message();
    if (!s.ok()) {
      EXPECT_TRUE(s.Is(std::string(c.name) == "malformed invalidation" ? ErrNotification
                                                                       : ErrConversationEvent));
    }
  }
}

}  // namespace
}  // namespace quorvel::corestore
