// Message rows and conversation event rows on the real encrypted database.
#include "storage/corestore/conversation/rows.h"

#include <gtest/gtest.h>

#include "base/sha256.h"
#include "storage/corestore/chat/bootstrap.h"
#include "storage/corestore/testdata/turn_fixture.h"

namespace quorvel::corestore {
namespace {

using testutil::Bg;
using testutil::Now;

MediaAttachment Image(std::string mime, std::string locator) {
  MediaAttachment a;
  a.Kind = "image";
  a.MIMEType = std::move(mime);
  a.Locator = std::move(locator);
  return a;
}

class MessageRows : public testutil::TurnStoreTest {
 protected:
  std::vector<bool> Ingest(const std::vector<MessageEnvelope>& messages, bool eligible = true) {
    auto inserted =
        store().IngestMessages(Bg(), messages, "live", std::vector<bool>(messages.size(), eligible));
    EXPECT_TRUE(inserted.ok()) << inserted.status().message();
    return inserted.ok() ? *inserted : std::vector<bool>();
  }
};

TEST_F(MessageRows, InsertIsIdempotentAndOnlyCompletesMissingMedia) {
  MessageEnvelope plain = TelegramMessage("1", "look");
  EXPECT_EQ(Ingest({plain}), std::vector<bool>{true});
  const std::string hash = TextCell("SELECT content_hash FROM messages");
  EXPECT_EQ(Ingest({plain}), std::vector<bool>{false});
  EXPECT_EQ(Count("messages"), 1);

  // A later copy with media completes the row; its content hash stays the first copy's.
  MessageEnvelope with_media = plain;
  with_media.Media = Image("image/png", "blob:a");
  MessageEnvelope other = TelegramMessage("2", "new");
  EXPECT_EQ(Ingest({with_media, other}), (std::vector<bool>{false, true}));
  EXPECT_EQ(TextCell("SELECT media_kind FROM messages WHERE transport_id='1'"), "image");
  EXPECT_EQ(TextCell("SELECT media_mime FROM messages WHERE transport_id='1'"), "image/png");
  EXPECT_EQ(TextCell("SELECT media_json FROM messages WHERE transport_id='1'"),
            *with_media.Media->SourceJSON());
  EXPECT_EQ(TextCell("SELECT content_hash FROM messages WHERE transport_id='1'"), hash);

  // Media already stored is never replaced.
  MessageEnvelope replaced = plain;
  replaced.Media = Image("image/jpeg", "blob:b");
  EXPECT_EQ(Ingest({replaced}), std::vector<bool>{false});
  EXPECT_EQ(TextCell("SELECT media_mime FROM messages WHERE transport_id='1'"), "image/png");

  // The same provider identifier in another chat of the account is ignored.
  EXPECT_EQ(Ingest({TelegramMessage("1", "elsewhere", "43")}), std::vector<bool>{false});
  EXPECT_EQ(Count("messages"), 2);
}

TEST_F(MessageRows, StoredForms) {
  MessageEnvelope m = TelegramMessage("1", "hello");
  m.ChatKind = "group";
  Ingest({m});
  EXPECT_EQ(TextCell("SELECT chat_kind FROM messages"), "\"group\"");
  EXPECT_EQ(TextCell("SELECT timestamp FROM messages"), "2025-03-04T05:06:07.250+00:00");
  // The content hash covers text, media, sender and time, media first when sorted.
  EXPECT_EQ(TextCell("SELECT content_hash FROM messages"),
            base::Sha256Hex(R"({"media":null,"sender":"+1555","text":"hello",)"
                            R"("timestamp":"2025-03-04T05:06:07.250Z"})"));
  EXPECT_EQ(IntCell("SELECT COUNT(*) FROM messages_fts WHERE messages_fts MATCH 'hello'"), 1);
  Ingest({TelegramMessage("2", "hidden")}, false);
  EXPECT_EQ(IntCell("SELECT context_eligible FROM messages WHERE transport_id='2'"), 0);
  EXPECT_EQ(IntCell("SELECT COUNT(*) FROM messages_fts WHERE messages_fts MATCH 'hidden'"), 0);
}

TEST_F(MessageRows, RefusalsWriteNothing) {
  MessageEnvelope bad = TelegramMessage("3", "x");
  bad.ChatKind = "room";
  const std::string before = testutil::Fingerprint(path());
  EXPECT_TRUE(store()
                  .IngestMessages(Bg(), {TelegramMessage("1", "a"), TelegramMessage("2", "b")},
                                  "live", {true, true, true})
                  .status()
                  .Is(ErrData));
  EXPECT_TRUE(store()
                  .IngestMessages(Bg(), {TelegramMessage("1", "a"), bad}, "live", {true, true})
                  .status()
                  .Is(ErrData));
  EXPECT_EQ(testutil::Fingerprint(path()), before);

  // A muted participant's message aborts the whole batch.
  Exec("INSERT INTO muted_message_exclusions(platform,account_id,group_id,transport_id,"
       "excluded_at) VALUES('telegram','tg','42','2',1)");
  auto muted = store().IngestMessages(Bg(), {TelegramMessage("1", "a"), TelegramMessage("2", "b")},
                                      "live", {true, true});
  EXPECT_NE(muted.status().message().find("message permanently excluded by participant mute"),
            std::string::npos)
      << muted.status().message();
  EXPECT_EQ(Count("messages"), 0);
}

TEST_F(MessageRows, MessageWithJob) {
  MessageEnvelope m = TelegramMessage("1", "transcribe me");
  DurableJob job = NewJob("transcribe", "{}", std::string("transcribe:tg:1"));
  auto first = store().IngestMessageWithJob(Bg(), m, "live", true, job);
  ASSERT_TRUE(first.ok()) << first.status().message();
  EXPECT_EQ(*first, std::make_pair(true, true));
  // Stored earlier: the new job is not enqueued.
  DurableJob fresh = NewJob("transcribe", "{}", std::string("transcribe:tg:1b"));
  EXPECT_EQ(*store().IngestMessageWithJob(Bg(), m, "live", true, fresh),
            std::make_pair(false, false));
  // A new message whose job key is taken is stored without a job.
  DurableJob taken = NewJob("transcribe", "{}", std::string("transcribe:tg:1"));
  EXPECT_EQ(*store().IngestMessageWithJob(Bg(), TelegramMessage("2", "x"), "live", true, taken),
            std::make_pair(true, false));
  EXPECT_EQ(Count("jobs"), 1);
  DurableJob broken = fresh;
  broken.ID = "not-a-uuid";
  EXPECT_TRUE(store()
                  .IngestMessageWithJob(Bg(), TelegramMessage("3", "y"), "live", true, broken)
                  .status()
                  .Is(ErrData));
}

class EventRows : public testutil::TurnStoreTest {
 protected:
  base::Result<ConversationEventWrite> Ingest(const ConversationTextEvent& e) {
    return store().IngestConversationText(Bg(), e, "live", true, Now());
  }

  // The stored event verifies as the chat bootstrap reads it.
  void ExpectVerifies(const ConversationTextEvent& e) {
    base::Status s = store().view(Bg(), [&](sqlcipher::Session& session) -> base::Status {
      return canonicalTranscriptVersionOn(session, e.id, e.message.AccountID, e.message.ChatID,
                                          std::nullopt, nullptr)
          .status();
    });
    EXPECT_TRUE(s.ok()) << s.message();
  }
};

TEST_F(EventRows, TextEventRows) {
  MessageEnvelope m = TelegramMessage("1", "tab\tand \xE2\x80\xA8 line");
  m.SenderDisplay = "Dana";
  ConversationTextEvent e = Event(m, testutil::At(1));
  auto write = Ingest(e);
  ASSERT_TRUE(write.ok()) << write.status().message();
  EXPECT_EQ(*write, (ConversationEventWrite{e.id, true, true, false}));
  ExpectVerifies(e);
  EXPECT_EQ(Count("conversation_event_content_parts"), 1);
  EXPECT_EQ(TextCell("SELECT part_type FROM conversation_event_content_parts WHERE ordinal=0"),
            "text");
  EXPECT_EQ(IntCell("SELECT COUNT(*) FROM conversation_event_content_parts WHERE "
                    "version_metadata_json IS NOT NULL AND version_content_digest IS NOT NULL "
                    "AND version_event_digest=?",
                    {*e.eventDigest()}),
            1);
  EXPECT_EQ(Count("conversation_event_relations"), 0);
  EXPECT_EQ(TextCell("SELECT observed_at FROM conversation_events"),
            "2025-03-04T05:06:08.250+00:00");
  EXPECT_NE(TextCell("SELECT version_metadata_json FROM conversation_event_content_parts")
                .find("\"observed_at\":\"2025-03-04T05:06:08.250Z\""),
            std::string::npos);

  // Looked up again, by identifier and provider identity.
  base::Status s = store().view(Bg(), [&](sqlcipher::Session& session) -> base::Status {
    QUORVEL_ASSIGN_OR_RETURN(auto stored, textEventIdentityOn(session, e));
    EXPECT_EQ(stored, std::make_pair(e.id, *e.eventDigest()));
    return base::Status();
  });
  EXPECT_TRUE(s.ok()) << s.message();

  // A reply gets its relation row.
  MessageEnvelope reply = TelegramMessage("2", "answer");
  reply.ReplyToTransportID = "1";
  ConversationTextEvent r = Event(reply);
  ASSERT_TRUE(Ingest(r).ok());
  ExpectVerifies(r);
  EXPECT_EQ(TextCell("SELECT target_event_id FROM conversation_event_relations"), e.id);
  EXPECT_EQ(TextCell("SELECT provider_target_json FROM conversation_event_relations"),
            R"({"account_id":"tg","chat_id":"42","provider_message_id":"1"})");
}

TEST_F(EventRows, PartsRelationsAndExtensions) {
  ConversationTextEvent e = Event(TelegramMessage("1", "three parts"));
  e.contentParts = std::vector<std::string>{
      R"({"kind":"text","text":"first","entities":[]})",
      R"({"kind":"location","latitude":52.5,"longitude":13.4,"live":false})",
      R"({"kind":"text","text":"last","entities":[]})"};
  e.relationOverride = ConversationRelation{"quote", *stableTextEventID("telegram", "tg", "42",
                                                                         "0"),
                                            std::nullopt};
  e.syntheticSource = "transcript";
  ASSERT_TRUE(Ingest(e).ok());
  ExpectVerifies(e);
  EXPECT_EQ(IntCell("SELECT COUNT(*) FROM conversation_event_content_parts WHERE "
                    "version_metadata_json IS NULL AND ordinal>0"),
            2);
  EXPECT_EQ(TextCell("SELECT content_digest FROM conversation_event_content_parts WHERE ordinal=1"),
            base::Sha256Hex((*e.contentParts)[1]));
  EXPECT_EQ(TextCell("SELECT provider_target_json FROM conversation_event_relations"), "null");
  EXPECT_EQ(TextCell("SELECT provider_extensions_json FROM conversation_events"),
            R"({"kelm_synthetic_source":"transcript"})");
}

TEST_F(EventRows, IdentityConflicts) {
  ConversationTextEvent e = Event(TelegramMessage("1", "hello"));
  ASSERT_TRUE(Ingest(e).ok());
  const std::string before = testutil::Fingerprint(path());

  // The same message with another text under the same identity.
  auto conflict = Ingest(Event(TelegramMessage("1", "hello?")));
  EXPECT_TRUE(conflict.status().Is(ErrConversationEvent));
  EXPECT_EQ(testutil::Fingerprint(path()), before);
  // A re-delivery observed later is the same event.
  auto again = Ingest(Event(TelegramMessage("1", "hello"), testutil::At(60)));
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, (ConversationEventWrite{e.id, false, false, false}));
  EXPECT_EQ(Count("conversation_events"), 1);
  EXPECT_EQ(Count("messages"), 1);

  // A provider identity stored under another identifier is that event; found also under the
  // new event's own identifier, the two disagree.
  ConversationTextEvent fresh = Event(TelegramMessage("5", "fresh"));
  auto raw_event = [&](const std::string& id, const std::string& provider) {
    Exec("INSERT INTO conversation_events(event_id,schema_version,account_id,chat_id,"
         "transport_id,provider_message_id,sender_json,observed_at,lifecycle,mentions_json,"
         "activation_json,provider_extensions_json,content_version,content_digest,event_digest,"
         "created_at,updated_at) VALUES(?,1,'tg','42','telegram',?,'{}','t','visible','[]','{}',"
         "'{}',1,?,?,'t','t')",
         {id, provider, std::string(64, 'c'), std::string(64, 'd')});
  };
  auto identity = [&]() {
    std::pair<std::string, std::string> out;
    base::Status s = store().view(Bg(), [&](sqlcipher::Session& session) -> base::Status {
      QUORVEL_ASSIGN_OR_RETURN(out, textEventIdentityOn(session, fresh));
      return base::Status();
    });
    return base::Result<std::pair<std::string, std::string>>(
        s.ok() ? base::Result<std::pair<std::string, std::string>>(out)
               : base::Result<std::pair<std::string, std::string>>(std::move(s).error()));
  };
  const std::string other = "00000000-0000-4000-8000-000000000001";
  raw_event(other, "5");
  EXPECT_EQ(*identity(), std::make_pair(other, std::string(64, 'd')));
  raw_event(fresh.id, "6");
  EXPECT_TRUE(identity().status().Is(ErrConversationEvent));

  ConversationTextEvent unprepared = e;
  unprepared.prepared = false;
  EXPECT_TRUE(Ingest(unprepared).status().Is(ErrConversationEvent));
  EXPECT_TRUE(
      store().IngestConversationText(Bg(), e, "live", true, base::Time::FromUnix(253402300800))
          .status()
          .Is(ErrConversationEvent));
  auto sentinel = e.WithSentinel(R"({"context_id":"c"})");
  EXPECT_TRUE(Ingest(*sentinel).status().Is(ErrPendingControl));
}

TEST_F(EventRows, MutedParticipantAbortsTheEvent) {
  ConversationTextEvent e = Event(TelegramMessage("1", "hello", "g1"));
  Exec("INSERT INTO muted_message_exclusions(platform,account_id,group_id,transport_id,"
       "excluded_at) VALUES('telegram','tg','g1','1',1)");
  auto write = Ingest(e);
  EXPECT_FALSE(write.ok());
  EXPECT_NE(write.status().message().find("message permanently excluded by participant mute"),
            std::string::npos)
      << write.status().message();
  EXPECT_EQ(Count("conversation_events"), 0);
  EXPECT_EQ(Count("messages"), 0);
}

}  // namespace
}  // namespace quorvel::corestore
