#include "storage/corestore/conversation/text_event.h"

#include <gtest/gtest.h>

#include "storage/corestore/errors.h"

namespace quorvel::corestore {
namespace {

const base::Time kSent = base::Time::FromUnix(1741064767);
const base::Time kObserved = base::Time::FromUnix(1741064768, 250000000);

MessageEnvelope Envelope(std::string text = "hello") {
  MessageEnvelope m;
  m.AccountID = "tg";
  m.TransportID = "1001";
  m.ChatID = "42";
  m.ChatKind = "direct";
  m.SenderID = "+1555";
  m.Timestamp = kSent;
  m.Text = std::move(text);
  return m;
}

ConversationTextEvent Normalize(const MessageEnvelope& m, bool owner = true) {
  auto e = NormalizeConversationText("telegram", m, kObserved, owner, true, false);
  EXPECT_TRUE(e.ok()) << e.status().message();
  return e.ok() ? *e : ConversationTextEvent();
}

TEST(StableTextEventID, IsAVersion8NameOfTheTransportIdentity) {
  // Known answer: SHA-256 over the tag and the four length-prefixed parts.
  EXPECT_EQ(*stableTextEventID("telegram", "tg", "42", "1001"),
            "78f769b7-12f4-8fa1-816c-dbb8459dead1");
  EXPECT_EQ(*stableTextEventID("whatsapp", "tg", "42", "1001"),
            "2e2279d7-f874-8f39-be04-024c4b1b62ff");
  // Length prefixes keep the parts apart.
  EXPECT_NE(*stableTextEventID("telegram", "tg", "421", "001"),
            *stableTextEventID("telegram", "tg", "42", "1001"));
  for (int i = 0; i < 50; ++i) {
    std::string id = *stableTextEventID("local_tui", "local", "tui:s1", std::to_string(i));
    EXPECT_EQ(id[14], '8') << id;
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
  }
  for (const char* part : {"", "  ", "\t\n", "\xff"}) {
    SCOPED_TRACE(part);
    EXPECT_TRUE(stableTextEventID("telegram", "tg", part, "1").status().Is(ErrConversationEvent));
    EXPECT_TRUE(stableTextEventID("telegram", "tg", "42", part).status().Is(ErrConversationEvent));
  }
}

TEST(NormalizeConversationText, Refusals) {
  const struct {
    const char* name;
    const char* transport;
    void (*change)(MessageEnvelope&);
    base::Time observed;
  } kCases[] = {
      {"unknown transport", "signal", [](MessageEnvelope&) {}, kObserved},
      {"invalid envelope", "telegram", [](MessageEnvelope& m) { m.ChatKind = "room"; }, kObserved},
      {"media", "telegram", [](MessageEnvelope& m) { m.Media = [] { MediaAttachment a; a.Kind = "image"; return a; }(); },
       kObserved},
      {"no text", "telegram", [](MessageEnvelope& m) { m.Text.reset(); }, kObserved},
      {"blank text", "telegram", [](MessageEnvelope& m) { m.Text = " \n\t"; }, kObserved},
      {"blank sender", "telegram", [](MessageEnvelope& m) { m.SenderID = " "; }, kObserved},
      {"leading space in the provider id", "telegram",
       [](MessageEnvelope& m) { m.TransportID = " 1001"; }, kObserved},
      {"trailing space in the provider id", "telegram",
       [](MessageEnvelope& m) { m.TransportID = "1001 "; }, kObserved},
      {"observed in year 10000", "telegram", [](MessageEnvelope&) {},
       base::Time::FromUnix(253402300800)},
      {"text beyond a stored part", "telegram",
       [](MessageEnvelope& m) { m.Text = std::string(1048576, 'x'); }, kObserved},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    MessageEnvelope m = Envelope();
    c.change(m);
    auto e = NormalizeConversationText(c.transport, m, c.observed, false, true, false);
    EXPECT_TRUE(e.status().Is(ErrConversationEvent)) << e.status().message();
  }
}

TEST(NormalizeConversationText, CopiesAndTrimsTheEnvelope) {
  MessageEnvelope m = Envelope();
  m.SenderDisplay = "   ";
  m.ReplyToTransportID = "  ";
  ConversationTextEvent e = Normalize(m);
  EXPECT_FALSE(e.message.SenderDisplay.has_value());
  EXPECT_FALSE(e.message.ReplyToTransportID.has_value());
  EXPECT_FALSE(e.relation().has_value());
  EXPECT_EQ(e.metadataJSON()->find("display_name"), std::string::npos);

  m.ReplyToTransportID = " 1000 ";
  e = Normalize(m);
  EXPECT_EQ(e.message.ReplyToTransportID, "1000");
  ASSERT_TRUE(e.relation().has_value());
  EXPECT_EQ(e.relation()->Kind, "reply");
  EXPECT_EQ(e.relation()->TargetEventID, *stableTextEventID("telegram", "tg", "42", "1000"));
  EXPECT_EQ(e.relation()->ProviderTarget, (ProviderReference{"tg", "42", "1000"}));
}

TEST(ConversationTextEvent, Forms) {
  ConversationTextEvent e = Normalize(Envelope("a \"b\""));
  EXPECT_EQ(*e.partsJSON(), R"([{"kind":"text","text":"a \"b\"","entities":[]}])");
  EXPECT_EQ(*e.metadataJSON(),
            R"({"schema_version":1,"event_id":"78f769b7-12f4-8fa1-816c-dbb8459dead1",)"
            R"("account_id":"tg","chat_id":"42","transport_id":"telegram",)"
            R"("provider_message_id":"1001","sender":{"sender_id":"+1555","is_owner":true,)"
            R"("is_agent":false},"observed_at":"2025-03-04T05:06:08.250Z",)"
            R"("provider_timestamp":"2025-03-04T05:06:07Z","lifecycle":"visible","mentions":[],)"
            R"("activation":{"direct_message":true,"mentioned_agent":false,"command_only":false,)"
            R"("activated":true},"provider_extensions":{}})");
  EXPECT_EQ(*e.ValueJSON(),
            R"({"account_id":"tg","activation":{"direct_message":true,"mentioned_agent":false,)"
            R"("command_only":false,"activated":true},"chat_id":"42","content_parts":[{"kind":)"
            R"("text","text":"a \"b\"","entities":[]}],"event_id":)"
            R"("78f769b7-12f4-8fa1-816c-dbb8459dead1","lifecycle":"visible","mentions":[],)"
            R"("observed_at":"2025-03-04T05:06:08.250Z","provider_extensions":{},)"
            R"("provider_message_id":"1001","provider_timestamp":"2025-03-04T05:06:07Z",)"
            R"("schema_version":1,"sender":{"sender_id":"+1555","is_owner":true,)"
            R"("is_agent":false},"transport_id":"telegram"})");

  ConversationTextEvent synthetic = e;
  synthetic.syntheticSource = "transcript";
  EXPECT_NE(synthetic.metadataJSON()->find(
                R"("provider_extensions":{"kelm_synthetic_source":"transcript"})"),
            std::string::npos);
  ConversationTextEvent unprepared = e;
  unprepared.prepared = false;
  EXPECT_TRUE(unprepared.eventDigest().status().Is(ErrConversationEvent));
  EXPECT_TRUE(unprepared.WithSentinel("{}").status().Is(ErrConversationEvent));
  EXPECT_TRUE(e.WithSentinel("[1]").status().Is(ErrConversationEvent));
  EXPECT_EQ(e.WithSentinel(R"({"context_id":"c"})")->sentinel, R"({"context_id":"c"})");
  EXPECT_FALSE(e.sentinel.has_value());
}

TEST(ConversationTextEvent, DigestCoversTheMessageButNotItsObservation) {
  const ConversationTextEvent base = Normalize(Envelope());
  const std::string digest = *base.eventDigest();
  auto redelivered = NormalizeConversationText("telegram", Envelope(),
                                               base::Time::FromUnix(1741070000), true, true,
                                               false);
  EXPECT_EQ(*redelivered->eventDigest(), digest);
  EXPECT_NE(*Normalize(Envelope(), false).eventDigest(), digest);
  EXPECT_NE(*Normalize(Envelope("hello!")).eventDigest(), digest);
  MessageEnvelope reply = Envelope();
  reply.ReplyToTransportID = "1000";
  EXPECT_NE(*Normalize(reply).eventDigest(), digest);
  ConversationTextEvent edited = base;
  edited.lifecycle = "edited";
  EXPECT_NE(*edited.eventDigest(), digest);
}

TEST(ConversationTextEvent, ProjectionCutsOnACharacterBoundary) {
  const std::string exact(4096, 'a');
  EXPECT_EQ(Normalize(Envelope(exact)).projection().Text, exact);
  // A two-byte character at offset 4095 would straddle the limit and is dropped whole.
  const std::string straddling = std::string(4095, 'a') + "\xC3\xA9";
  ASSERT_EQ(straddling.size(), 4097u);
  ConversationTextEvent e = Normalize(Envelope(straddling));
  EXPECT_EQ(e.projection().Text, std::string(4095, 'a'));
  EXPECT_EQ(e.message.Text, straddling);  // the event keeps the whole text
}

}  // namespace
}  // namespace quorvel::corestore
