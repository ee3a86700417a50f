// Retained message text pages and quotes on the real encrypted database, and caption
// recovery.
#include <gtest/gtest.h>

#include "base/text.h"
#include "storage/corestore/conversation/caption.h"
#include "storage/corestore/conversation/reads.h"
#include "storage/corestore/testdata/turn_fixture.h"

namespace quorvel::corestore {
namespace {

using testutil::Bg;
using testutil::Now;

const std::string kDigest(64, 'a');

std::string ImagePart(const std::string& caption) {
  std::string out = R"({"kind":"image","source":{"blob_digest":")" + kDigest +
                    R"(","mime_type":"image/jpeg"},"caption":)";
  sourceString(caption, &out);
  return out + "}";
}

TEST(MessageTextPage, CutsOnCharacterBoundaries) {
  // "é" (2 bytes), "中" (3 bytes), "😀" (4 bytes).
  const MessageTextPage whole = textPage("m", "r", "\xC3\xA9\xE4\xB8\xAD", {});
  auto first = whole.bounded(std::nullopt, 0, 4);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first->Text, "\xC3\xA9");
  EXPECT_EQ(first->NextOffset, 2u);
  EXPECT_EQ(first->TotalBytes, 5u);
  auto second = whole.bounded(std::string("r"), 2, 4);
  EXPECT_EQ(second->Text, "\xE4\xB8\xAD");
  EXPECT_EQ(second->NextOffset, std::nullopt);
  auto end = whole.bounded(std::string("r"), 5, 4);
  EXPECT_EQ(end->Text, "");
  EXPECT_EQ(end->NextOffset, std::nullopt);
  EXPECT_EQ(textPage("m", "r", "\xF0\x9F\x98\x80!", {}).bounded(std::nullopt, 0, 4)->Text,
            "\xF0\x9F\x98\x80");

  const struct {
    const char* name;
    std::optional<std::string> revision;
    uint64_t offset;
    uint64_t max;
    const char* detail;
  } kCases[] = {
      {"page of 3 bytes", std::nullopt, 0, 3, "message text page must contain 4..=16384 bytes"},
      {"page of 16385 bytes", std::nullopt, 0, 16385,
       "message text page must contain 4..=16384 bytes"},
      {"continuation without revision", std::nullopt, 2, 4,
       "message text continuation requires the first page's revision"},
      {"another revision", std::string("old"), 0, 4,
       "message text revision changed; restart at offset 0 instead of mixing revisions"},
      {"inside a character", std::string("r"), 1, 4,
       "message text offset must be an in-range UTF-8 boundary"},
      {"beyond the text", std::string("r"), 6, 4,
       "message text offset must be an in-range UTF-8 boundary"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto got = whole.bounded(c.revision, c.offset, c.max);
    EXPECT_TRUE(got.status().Is(ErrMessageTextInput));
    EXPECT_EQ(got.status().message(), std::string("invalid message text read: ") + c.detail);
  }
  MessageTextPage json = *first;
  json.ReplySourceMessageID = "src";
  EXPECT_EQ(json.JSON(),
            "{\"message_id\":\"m\",\"reply_source_message_id\":\"src\",\"revision\":\"r\","
            "\"text\":\"\xC3\xA9\",\"offset\":0,\"total_bytes\":5,\"next_offset\":2,"
            "\"retained_complete\":true,\"limitations\":[]}");
}

class MessageText : public testutil::TurnStoreTest {
 protected:
  // Stores `event`, which must be accepted.
  void Store(const ConversationTextEvent& event, bool eligible = true) {
    auto write = store().IngestConversationText(Bg(), event, "live", eligible, Now());
    ASSERT_TRUE(write.ok()) << write.status().message();
  }
  ConversationTextEvent WhatsApp(const std::string& id, std::vector<std::string> parts) {
    MessageEnvelope m = TelegramMessage(id, "media");
    m.AccountID = "wa";
    auto e = NormalizeConversationText("whatsapp", m, Now(), true, true, false);
    EXPECT_TRUE(e.ok());
    e->contentParts = std::move(parts);
    return *e;
  }
  base::Result<std::optional<MessageTextPage>> Read(const std::string& account,
                                                    const std::string& id,
                                                    std::optional<std::string> revision = {},
                                                    uint64_t offset = 0, uint64_t max = 16384) {
    return store().ReadMessageText(Bg(), account, "42", id, revision, offset, max);
  }
};

TEST_F(MessageText, EventTextInPages) {
  const ConversationTextEvent e = Event(TelegramMessage("1", "\xC3\xA9\xE4\xB8\xAD tail"));
  Store(e);
  auto first = Read("tg", "1", std::nullopt, 0, 4);
  ASSERT_TRUE(first.ok()) << first.status().message();
  ASSERT_TRUE(first->has_value());
  EXPECT_EQ((*first)->Text, "\xC3\xA9");
  EXPECT_EQ((*first)->NextOffset, 2u);
  EXPECT_EQ((*first)->Revision, e.id + ":1:" + *e.eventDigest());
  EXPECT_TRUE((*first)->RetainedComplete);
  auto next = Read("tg", "1", (*first)->Revision, 2, 4);
  EXPECT_EQ((*next)->Text, "\xE4\xB8\xAD ");
  EXPECT_TRUE(Read("tg", "1", std::string("stale"), 2, 4).status().Is(ErrMessageTextInput));
  EXPECT_TRUE(Read("tg", "1", std::nullopt, 2, 4).status().Is(ErrMessageTextInput));

  // Read through a provider alias, the page carries the logical identifier.
  Exec("INSERT INTO message_transport_aliases(account_id,chat_id,provider_transport_id,"
       "logical_transport_id,created_at) VALUES('tg','42','p-1','1','t')");
  EXPECT_EQ((*Read("tg", "p-1"))->MessageID, "1");

  // A revoked message reads as absent; so does one that is not eligible.
  Revise(e, 2, "revoked");
  EXPECT_EQ(*Read("tg", "1"), std::nullopt);
  Store(Event(TelegramMessage("2", "hidden")), false);
  EXPECT_EQ(*Read("tg", "2"), std::nullopt);
}

TEST_F(MessageText, LegacyProjectionAndLimitations) {
  Exec("INSERT INTO messages(account_id,transport_id,chat_id,chat_kind,sender_id,timestamp,"
       "reply_to_kelm,mentioned_kelm,from_me,source_revision) VALUES('tg','old','42',"
       "'\"direct\"','+1555','t',0,0,0,3)");
  auto legacy = Read("tg", "old");
  ASSERT_TRUE(legacy.ok() && legacy->has_value()) << legacy.status().message();
  EXPECT_EQ((*legacy)->Text, "");
  EXPECT_EQ((*legacy)->Revision, "projection:3:" + textSHA(""));
  EXPECT_EQ((*legacy)->Limitations,
            std::vector<std::string>{
                "Only a legacy message projection is retained; original completeness is "
                "unknown."});
  EXPECT_FALSE((*legacy)->RetainedComplete);

  std::vector<std::string> parts{R"({"kind":"text","text":"see below","entities":[]})"};
  for (int i = 0; i < 6; ++i) {
    parts.push_back(R"({"kind":"unknown_native","provider_type":")" + std::string(90, 't') +
                    R"(","description":"item )" + std::to_string(i) + R"("})");
  }
  Store(WhatsApp("native", parts));
  auto native = Read("wa", "native");
  ASSERT_TRUE(native.ok() && native->has_value()) << native.status().message();
  EXPECT_EQ((*native)->Text, "see below");
  ASSERT_EQ((*native)->Limitations.size(), 5u);
  EXPECT_EQ((*native)->Limitations[0], std::string(80, 't') + ": item 0");
  EXPECT_EQ((*native)->Limitations[4], "2 additional unavailable content parts");

  const std::string caption_note =
      "An older native adapter may have retained only a 512-character caption preview; original "
      "completeness is unknown until exact provider recovery.";
  ConversationTextEvent preview = WhatsApp("preview", {ImagePart("a cat")});
  preview.providerFacts = std::map<std::string, std::string>{{"native_family", "\"image\""}};
  Store(preview);
  EXPECT_EQ((*Read("wa", "preview"))->Limitations, std::vector<std::string>{caption_note});
  EXPECT_EQ((*Read("wa", "preview"))->Text, "a cat");
  ConversationTextEvent complete = WhatsApp("complete", {ImagePart("a dog")});
  complete.providerFacts = std::map<std::string, std::string>{
      {"native_family", "\"image\""}, {"caption_text_complete", "true"}};
  Store(complete);
  EXPECT_TRUE((*Read("wa", "complete"))->Limitations.empty());
}

TEST_F(MessageText, QuotedText) {
  const std::string quoted_envelope =
      R"({"account_id":"tg","transport_id":"q","chat_id":"42","chat_kind":"direct",)"
      R"("sender_id":"+1666","timestamp":"2025-03-04T06:06:07+01:00","text":"the original",)"
      R"("unknown":1})";
  MessageEnvelope reply = TelegramMessage("r", "what about this?");
  reply.ReplyToTransportID = "q";
  auto accept = [&](const MessageEnvelope& m, const std::string& frozen) {
    auto done = store().AcceptConversationTextTurn(Bg(), Event(m), "live", true, Acceptance(m),
                                                   TurnJob(m), frozen, config(), Now());
    ASSERT_TRUE(done.ok()) << done.status().message();
  };
  accept(reply, R"({"quoted_message":)" + quoted_envelope + "}");
  auto quote = [&](const std::string& source) {
    return store().ReadQuotedMessageText(Bg(), "tg", "42", "q", source, std::nullopt, 0, 16384,
                                         Now());
  };
  auto page = quote("r");
  ASSERT_TRUE(page.ok() && page->has_value()) << page.status().message();
  EXPECT_EQ((*page)->Text, "the original");
  EXPECT_EQ((*page)->MessageID, "q");
  EXPECT_EQ((*page)->ReplySourceMessageID, "r");
  const std::string normal =
      R"({"account_id":"tg","transport_id":"q","chat_id":"42","chat_kind":"direct",)"
      R"("chat_title":null,"sender_id":"+1666","sender_display":null,)"
      R"("timestamp":"2025-03-04T05:06:07Z","text":"the original","media":null,)"
      R"("reply_to_kelm":false,"reply_to_transport_id":null,"mentioned_kelm":false,)"
      R"("from_me":false})";
  EXPECT_EQ((*page)->Revision, "quote:r:0:" + textSHA(normal));
  EXPECT_FALSE((*page)->RetainedComplete);
  EXPECT_EQ((*page)->Limitations.size(), 1u);

  // A retention record that says complete, and no limitation.
  MessageEnvelope second = TelegramMessage("r2", "and this?");
  second.ReplyToTransportID = "q";
  accept(second, R"({"quoted_message":)" + quoted_envelope +
                     R"(,"quoted_text_retention":{"retained_complete":true,"limitations":[]}})");
  EXPECT_TRUE((*quote("r2"))->RetainedComplete);

  // Once the quoted message is retained as an event, its text and token win.
  const ConversationTextEvent original = Event(TelegramMessage("q", "the original, in full"));
  ASSERT_TRUE(store().IngestConversationText(Bg(), original, "live", true, Now()).ok());
  auto retained = quote("r");
  EXPECT_EQ((*retained)->Text, "the original, in full");
  EXPECT_EQ((*retained)->Revision, "quote:r:0:" + original.id + ":1:" + *original.eventDigest());

  EXPECT_EQ(*quote("nothing"), std::nullopt);
  MessageEnvelope plain = TelegramMessage("r3", "no quote");
  plain.ReplyToTransportID = "q";
  accept(plain, "{}");
  EXPECT_EQ(*quote("r3"), std::nullopt);
  MessageEnvelope other = TelegramMessage("r4", "other quote");
  other.ReplyToTransportID = "q";
  std::string mismatched = quoted_envelope;
  mismatched.replace(mismatched.find(R"("transport_id":"q")"), 18, R"("transport_id":"z")");
  accept(other, R"({"quoted_message":)" + mismatched + "}");
  EXPECT_TRUE(quote("r4").status().Is(ErrData));
  EXPECT_TRUE(store()
                  .ReadQuotedMessageText(Bg(), "tg", "42", "q", "r", std::nullopt, 0, 16384,
                                         base::Time::FromUnix(253402300800))
                  .status()
                  .Is(ErrData));
}

// ---- caption recovery ----

ConversationTextEvent Captioned(const std::string& caption, bool complete_fact,
                                const std::string& family = "image") {
  ConversationTextEvent e;
  e.id = *stableTextEventID("whatsapp", "wa", "42", "m1");
  e.transport = "whatsapp";
  e.provider = "m1";
  e.message.AccountID = "wa";
  e.message.TransportID = "m1";
  e.message.ChatID = "42";
  e.message.ChatKind = "direct";
  e.message.SenderID = "+1555";
  e.message.Timestamp = Now();
  e.observed = Now();
  e.prepared = true;
  e.contentParts = std::vector<std::string>{ImagePart(caption)};
  e.providerFacts = std::map<std::string, std::string>{{"native_family", "\"" + family + "\""}};
  if (complete_fact) (*e.providerFacts)["caption_text_complete"] = "true";
  return e;
}

TEST(CaptionRecovery, CompletesOnlyAShortenedCaption) {
  std::string full;
  for (int i = 0; i < 600; ++i) full += (i % 2 == 0 ? "\xC3\xA9" : "x");  // 600 characters
  std::string cut;
  size_t pos = 0;
  for (int i = 0; i < 512; ++i) base::NextCodePoint(full, &pos);
  cut = full.substr(0, pos);

  const ConversationTextEvent stored = Captioned(cut, false);
  auto completed = recoverHistoryCaption(stored, Captioned(full, true));
  ASSERT_TRUE(completed.has_value());
  EXPECT_EQ((*completed->contentParts)[0], ImagePart(full));
  EXPECT_EQ(completed->providerFacts->at("caption_text_complete"), "true");
  EXPECT_EQ(completed->id, stored.id);
  ASSERT_TRUE(completed->message.Media.has_value());
  EXPECT_EQ(completed->message.Media->Kind, "image");
  EXPECT_NE(completed->message.Text->find(full), std::string::npos);

  // Surrounding white space is trimmed before the cut; observation facts may differ.
  ConversationTextEvent padded = Captioned("  " + full + "\n", true);
  padded.owner = true;
  padded.activated = true;
  padded.observed = base::Time::FromUnix(1);
  padded.message.MentionedKelm = true;
  EXPECT_TRUE(recoverHistoryCaption(stored, padded).has_value());
  // A short caption, equal otherwise: only the completion fact is added.
  auto short_caption = recoverHistoryCaption(Captioned("hi", false), Captioned("hi", true));
  ASSERT_TRUE(short_caption.has_value());
  EXPECT_EQ((*short_caption->contentParts)[0], ImagePart("hi"));

  const struct {
    const char* name;
    ConversationTextEvent stored;
    ConversationTextEvent incoming;
  } kNothing[] = {
      {"differs within the preview", Captioned(cut, false), Captioned("y" + full.substr(1), true)},
      {"completion fact as text", Captioned(cut, false),
       [&] {
         ConversationTextEvent e = Captioned(full, true);
         (*e.providerFacts)["caption_text_complete"] = "\"true\"";
         return e;
       }()},
      {"stored already completed, even as false",
       [&] {
         ConversationTextEvent e = Captioned(cut, false);
         (*e.providerFacts)["caption_text_complete"] = "false";
         return e;
       }(),
       Captioned(full, true)},
      {"telegram",
       [&] {
         ConversationTextEvent e = Captioned(cut, false);
         e.transport = "telegram";
         return e;
       }(),
       Captioned(full, true)},
      {"deleted stored event",
       [&] {
         ConversationTextEvent e = Captioned(cut, false);
         e.lifecycle = "deleted";
         return e;
       }(),
       Captioned(full, true)},
      {"no family", Captioned(cut, false, "sticker"), Captioned(full, true, "sticker")},
  };
  for (const auto& c : kNothing) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(recoverHistoryCaption(c.stored, c.incoming).has_value());
  }
}

TEST(CaptionRecovery, DocumentTextIsComparedShortened) {
  const std::string long_text(700, 'd');
  auto document = [&](const std::string& text, bool fact) {
    ConversationTextEvent e = Captioned("x", fact, "document");
    e.contentParts = std::vector<std::string>{
        R"({"kind":"file","source":{"provider_media_id":"f1","mime_type":"application/pdf"},)"
        R"("name":"plan.pdf"})",
        R"({"kind":"text","text":")" + text + R"(","entities":[]})"};
    return e;
  };
  auto completed = recoverHistoryCaption(document(long_text.substr(0, 512), false),
                                         document(long_text, true));
  ASSERT_TRUE(completed.has_value());
  EXPECT_NE(completed->message.Text->find(long_text), std::string::npos);
  EXPECT_FALSE(recoverHistoryCaption(document(long_text.substr(0, 511), false),
                                     document(long_text, true))
                   .has_value());
}

TEST(CanonicalEventMedia, FirstMediaPartWithTheOthersRelated) {
  ConversationTextEvent e = Captioned("x", false);
  e.contentParts = std::vector<std::string>{
      R"({"kind":"text","text":"look","entities":[]})",
      R"({"kind":"image","source":{"provider_media_id":"p1","blob_digest":")" + kDigest +
          R"(","mime_type":"image/png","byte_size":99999999999999999999}})",
      R"({"kind":"file","source":{"blob_digest":")" + kDigest + R"("}})",
      "[1]"};
  std::optional<MediaAttachment> media = canonicalEventMedia(e);
  ASSERT_TRUE(media.has_value());
  EXPECT_EQ(media->Kind, "image");
  EXPECT_EQ(media->Locator, "p1");
  EXPECT_EQ(media->MIMEType, "image/png");
  EXPECT_EQ(media->ByteLen, std::numeric_limits<uint64_t>::max());
  ASSERT_EQ(media->Related.size(), 1u);
  EXPECT_EQ(media->Related[0].Kind, "file");
  EXPECT_EQ(media->Related[0].Locator, kDigest);
  EXPECT_EQ(media->Related[0].MIMEType, "");
  EXPECT_EQ(media->Related[0].FileName, "");
  EXPECT_FALSE(media->Related[0].ByteLen.has_value());
  e.contentParts = std::vector<std::string>{R"({"kind":"text","text":"no media","entities":[]})"};
  EXPECT_FALSE(canonicalEventMedia(e).has_value());
}

}  // namespace
}  // namespace quorvel::corestore
