#include "telegramaccount/normalize.h"

#include <gtest/gtest.h>

#include <functional>

#include "base/json_value.h"
#include "telegramaccount/control.h"
#include "telegramaccount/testdata/control_decoders.h"

namespace quorvel::telegramaccount {
namespace {

namespace json = base::json;

const telegram::User kBot{42, true, "Kelm", std::string("kelm_bot")};
const base::Time kObserved = base::Time::FromUnix(1781589039, 120000000);

std::string Encoded(const json::Value* v) { return v == nullptr ? "<absent>" : json::Encode(*v); }

// A message in a group chat from user 7 with `extra` members added.
std::string Message(std::string extra, std::string chat = R"({"id":-100123,"type":"supergroup","title":"Team"})") {
  std::string m = R"({"message_id":5,"date":1781589039,"chat":)" + chat +
                  R"(,"from":{"id":7,"is_bot":false,"first_name":"Ann","username":"ann"})";
  if (!extra.empty()) m += "," + extra;
  return m + "}";
}

std::string ManyKeys(int n) {
  std::string out = R"("dice":{"emoji":"🎲","value":3})";
  for (int i = 0; i < n - 1; ++i) out += ",\"zz_key_" + std::string(i < 10 ? "0" : "") + std::to_string(i) + "\":1";
  return out;
}

struct Row {
  const char* name;
  std::string raw;
  // Expected: the JSON of "content_parts", the envelope's media (JSON or "null"), the routed
  // text; or the error.
  std::string parts;
  std::string media = "null";
  std::optional<std::string> text = std::nullopt;
  const base::Sentinel* error = nullptr;
  std::function<void(const json::Value& event, const MessageEnvelope& envelope)> check = nullptr;
};

TEST(NormalizeMessage, Table) {
  std::string plain_fit(1048537, 'a');
  std::string plain_over(1048538, 'a');
  std::string button(300, 'b');
  const Row rows[] = {
      {"photo with caption",
       Message(R"("caption":"look","photo":[{"file_id":"small","width":90,"height":90},{"file_id":"big","width":800,"height":600,"file_size":5000}])"),
       R"([{"kind":"image","source":{"provider_media_id":"big","mime_type":"image/jpeg","byte_size":5000},"width":800,"height":600},{"kind":"text","text":"look","entities":[]}])",
       R"({"kind":"image","mime_type":"image/jpeg","locator":"big","file_name":null,"byte_len":5000,"related":[]})",
       "look"},
      {"reply to the bot",
       Message(R"("text":"yes please","reply_to_message":{"message_id":3,"date":1781589000,"chat":{"id":-100123,"type":"supergroup"},"from":{"id":42,"is_bot":true,"first_name":"Kelm"}})"),
       R"([{"kind":"text","text":"yes please","entities":[]}])", "null", "yes please", nullptr,
       [](const json::Value& e, const MessageEnvelope& env) {
         EXPECT_TRUE(env.ReplyToKelm);
         EXPECT_EQ(env.ReplyToTransportID, "-100123:3");
         EXPECT_EQ(Encoded(e.Find("activation")),
                   R"({"direct_message":false,"mentioned_agent":false,"command_only":false,"activated":true})");
         const json::Value* rel = e.Find("relation");
         ASSERT_NE(rel, nullptr);
         EXPECT_EQ(rel->Find("kind")->text, "reply");
         EXPECT_EQ(rel->Find("target_event_id")->text, *StableEventID("a1", "-100123", "-100123:3"));
       }},
      {"reply to the bot naming someone else",
       Message(R"("text":"ask @bob","reply_to_message":{"message_id":3,"date":1781589000,"chat":{"id":-100123,"type":"supergroup"},"from":{"id":42,"is_bot":true,"first_name":"Kelm"}})"),
       R"([{"kind":"text","text":"ask @bob","entities":[]}])", "null", "ask @bob", nullptr,
       [](const json::Value& e, const MessageEnvelope& env) {
         EXPECT_FALSE(env.ReplyToKelm);
         EXPECT_FALSE(e.Find("activation")->Find("activated")->boolean);
       }},
      {"mention inside an address",
       Message(R"("text":"mail me at x@KELM_BOT.example")"),
       R"([{"kind":"text","text":"mail me at x@KELM_BOT.example","entities":[]}])", "null",
       "mail me at x@KELM_BOT.example", nullptr,
       [](const json::Value& e, const MessageEnvelope& env) {
         EXPECT_TRUE(env.MentionedKelm);
         EXPECT_EQ(Encoded(e.Find("mentions")), R"(["42"])");
       }},
      {"command for another bot",
       Message(R"("text":"/status@other_bot","entities":[{"type":"bot_command","offset":0,"length":17}])"),
       R"([{"kind":"unknown_native","provider_type":"telegram_native_message","description":"Telegram message retained with unmodeled field(s): entities"}])",
       "null", std::nullopt, nullptr,
       [](const json::Value& e, const MessageEnvelope&) {
         EXPECT_EQ(Encoded(e.Find("provider_extensions")),
                   R"({"telegram_sender_is_bot":false,"unmodeled_field_names":["entities"]})");
         EXPECT_FALSE(e.Find("activation")->Find("command_only")->boolean);
       }},
      {"command for this bot",
       Message(R"("text":"/status@Kelm_Bot now")"),
       R"([{"kind":"text","text":"/status@Kelm_Bot now","entities":[]}])", "null",
       "/status@Kelm_Bot now", nullptr,
       [](const json::Value& e, const MessageEnvelope&) {
         EXPECT_EQ(Encoded(e.Find("activation")),
                   R"({"direct_message":false,"mentioned_agent":true,"command_only":true,"activated":true})");
       }},
      {"forum topic",
       Message(R"("message_thread_id":7,"text":"hi")"),
       R"([{"kind":"text","text":"hi","entities":[]}])", "null", "hi", nullptr,
       [](const json::Value& e, const MessageEnvelope& env) {
         EXPECT_EQ(env.ChatID, "-100123:topic:7");
         EXPECT_EQ(env.TransportID, "-100123:5");
         EXPECT_EQ(e.Find("event_id")->text, *StableEventID("a1", "-100123:topic:7", "-100123:5"));
       }},
      {"venue",
       Message(R"("venue":{"location":{"latitude":52.52,"longitude":13.405},"title":"Gate","address":"Pariser Platz"},"location":{"latitude":52.52,"longitude":13.405})"),
       R"([{"kind":"location","latitude":52.52,"longitude":13.405,"live":false,"label":"Gate","address":"Pariser Platz"}])"},
      {"live location",
       Message(R"("location":{"latitude":1.5,"longitude":-2,"live_period":60})"),
       R"([{"kind":"location","latitude":1.5,"longitude":-2,"live":true}])"},
      {"contact",
       Message(R"("contact":{"phone_number":"+491","first_name":"Bo","last_name":null})"),
       R"([{"kind":"contact","contact_id":null,"display_name":"Bo","phones":["+491"],"emails":[]}])"},
      {"contact with last name and user",
       Message(R"("contact":{"phone_number":"+491","first_name":"Bo","last_name":"Li","user_id":99})"),
       R"([{"kind":"contact","contact_id":"99","display_name":"Bo Li","phones":["+491"],"emails":[]}])"},
      {"poll",
       Message(R"("poll":{"id":"5","question":"Q?","options":[{"text":"A"},{"text":"B"},{"text":"C"}]})"),
       R"([{"kind":"poll","poll_id":"5","question":"Q?","options":[{"option_id":"5:0","label":"A","selected":false},{"option_id":"5:1","label":"B","selected":false},{"option_id":"5:2","label":"C","selected":false}],"state":"open"}])"},
      {"dice with 40 unmodeled keys", Message(ManyKeys(40)),
       R"([{"kind":"unknown_native","provider_type":"telegram_native_message","description":"Telegram message retained with unmodeled field(s): dice, zz_key_00, zz_key_01, zz_key_02, zz_key_03, zz_key_04, zz_key_05, zz_key_06"}])",
       "null", std::nullopt, nullptr,
       [](const json::Value& e, const MessageEnvelope&) {
         const json::Value* names = e.Find("provider_extensions")->Find("unmodeled_field_names");
         ASSERT_NE(names, nullptr);
         ASSERT_EQ(names->items.size(), 32u);
         EXPECT_EQ(names->items[0].text, "dice");
         EXPECT_EQ(names->items[31].text, "zz_key_30");
       }},
      {"text of 1048537 plain bytes", Message(R"("text":")" + plain_fit + "\""),
       R"([{"kind":"text","text":")" + plain_fit + R"(","entities":[]}])", "null", plain_fit},
      {"text of 1048538 plain bytes", Message(R"("text":")" + plain_over + "\""),
       R"([{"kind":"unknown_native","provider_type":"oversized_text","description":"telegram text content encoded to 1048577 bytes, exceeding the 1048576-byte per-part limit; provider event identity was retained and the oversized payload was compacted"}])",
       "null", plain_over},
      {"blank text", Message(R"("text":"  \n")"),
       R"([{"kind":"unknown_native","provider_type":"empty_provider_event","description":"telegram delivered a message with no model-visible content"}])",
       "null", "  \n"},
      {"animation",
       Message(R"("animation":{"file_id":"g","duration":3,"width":320,"height":240})"),
       R"([{"kind":"video","source":{"provider_media_id":"g","mime_type":"video/mp4","byte_size":null},"duration_ms":3000,"width":320,"height":240,"keyframe_blob_digests":[]},{"kind":"unknown_native","provider_type":"video_preparation","description":"Telegram video retained with metadata; keyframes and transcript are unavailable until bounded media preparation completes"}])",
       R"({"kind":"gif","mime_type":null,"locator":"g","file_name":null,"byte_len":null,"related":[]})"},
      {"voice wins over document",
       Message(R"("voice":{"file_id":"v","duration":7,"mime_type":"audio/ogg"},"document":{"file_id":"d"})"),
       R"([{"kind":"audio","source":{"provider_media_id":"v","mime_type":"audio/ogg","byte_size":null},"duration_ms":7000,"voice_message":true,"push_to_talk":true}])",
       R"({"kind":"voice","mime_type":"audio/ogg","locator":"v","file_name":null,"byte_len":null,"related":[]})"},
      {"animated sticker", Message(R"("sticker":{"file_id":"s","is_animated":true})"),
       R"([{"kind":"sticker","source":{"provider_media_id":"s","mime_type":"application/x-tgsticker","byte_size":null},"format":"x-tgsticker"}])",
       R"({"kind":"sticker","mime_type":"application/x-tgsticker","locator":"s","file_name":null,"byte_len":null,"related":[]})"},
      {"document without a name", Message(R"("document":{"file_id":"d","file_size":"12"})"),
       R"([{"kind":"file","source":{"provider_media_id":"d","mime_type":"application/octet-stream","byte_size":null},"name":"attachment"}])",
       R"({"kind":"document","mime_type":null,"locator":"d","file_name":null,"byte_len":null,"related":[]})"},
      {"web app data", Message(R"("web_app_data":{"data":" x ","button_text":")" + button + R"("})"),
       R"([{"kind":"interaction","interaction_id":"telegram:5:web_app","interaction_type":"web_app_data","summary":")" +
           std::string(256, 'b') + "\u2026" + R"(","selected_values":["x"]}])"},
      {"link preview disabled",
       Message(R"("text":"see","link_preview_options":{"url":"https://x.example","is_disabled":true})"),
       R"([{"kind":"text","text":"see","entities":[]}])", "null", "see"},
      {"link preview",
       Message(R"("text":"see","link_preview_options":{"url":" https://x.example"})"),
       R"([{"kind":"text","text":"see","entities":[]},{"kind":"link_preview","url":" https://x.example"}])",
       "null", "see"},
      {"private chat with a user name",
       Message(R"("text":"hello")", R"({"id":7,"type":"private","username":"ann"})"),
       R"([{"kind":"text","text":"hello","entities":[]}])", "null", "hello", nullptr,
       [](const json::Value& e, const MessageEnvelope& env) {
         EXPECT_EQ(env.ChatKind, "direct");
         EXPECT_EQ(env.ChatTitle, "@ann");
         EXPECT_EQ(Encoded(e.Find("activation")),
                   R"({"direct_message":true,"mentioned_agent":false,"command_only":false,"activated":false})");
         EXPECT_EQ(Encoded(e.Find("sender")),
                   R"j({"sender_id":"7","display_name":"Ann (@ann)","is_owner":false,"is_agent":false})j");
       }},
      {"channel post without sender",
       R"({"message_id":9,"date":0,"chat":{"id":-1001,"type":"channel","title":"News"},"text":"x"})",
       R"([{"kind":"text","text":"x","entities":[]}])", "null", "x", nullptr,
       [](const json::Value& e, const MessageEnvelope& env) {
         EXPECT_EQ(env.SenderID, "-1001");
         EXPECT_EQ(Encoded(e.Find("sender")), R"({"sender_id":"-1001","is_owner":false,"is_agent":false})");
         EXPECT_EQ(e.Find("provider_timestamp")->text, "1970-01-01T00:00:00Z");
         EXPECT_EQ(e.Find("observed_at")->text, "2026-06-16T05:50:39.120Z");
         EXPECT_EQ(Encoded(e.Find("provider_extensions")), R"({"telegram_sender_is_bot":false})");
       }},
      {"media without file_id", Message(R"("video":{"duration":3})"), "", "null", std::nullopt,
       &telegram::ErrNativeMessage},
      {"poll of the wrong shape", Message(R"("poll":{"id":5})"), "", "null", std::nullopt,
       &telegram::ErrNativeMessage},
      {"year 10000",
       R"({"message_id":1,"date":253402300800,"chat":{"id":1,"type":"private"},"text":"x"})", "",
       "null", std::nullopt, &ErrTimestampRange},
      {"no chat", R"({"message_id":1,"date":0,"text":"x"})", "", "null", std::nullopt,
       &telegram::ErrNativeMessage},
  };
  auto control = NewControl("a1", "http://127.0.0.1:1", "t",
                            [](const base::Context&) { return base::Status(); }, nullptr);
  ASSERT_TRUE(control.ok());
  control->clock = [] { return kObserved; };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto got = NormalizeMessage("a1", row.raw, kBot, kObserved, "visible");
    if (row.error != nullptr) {
      ASSERT_FALSE(got.ok());
      EXPECT_TRUE(got.error().Is(*row.error)) << got.error().message();
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().message();
    auto event = json::Parse(got->Event);
    ASSERT_TRUE(event.ok());
    EXPECT_EQ(Encoded(event->Find("content_parts")), row.parts);
    EXPECT_EQ(Encoded(event->Find("lifecycle")), "\"visible\"");
    EXPECT_EQ(got->Envelope.Media ? json::Encode(MediaJSON(*got->Envelope.Media)) : "null",
              row.media);
    EXPECT_EQ(got->Envelope.Text, row.text);
    EXPECT_EQ(event->Find("event_id")->text,
              *StableEventID("a1", got->Envelope.ChatID, got->Envelope.TransportID));
    EXPECT_EQ(event->Find("provider_timestamp")->text, got->Envelope.Timestamp);
    if (row.check) row.check(*event, got->Envelope);
    // The body the control client posts for it is one the control service takes, under the
    // identifier the control service computes.
    testsupport::ExpectIngestDecodes(json::Encode(IngestRequest(*got)));
    // And so is the lifecycle request of the same message edited.
    telegram::Update edit;
    edit.UpdateID = 9;
    edit.EditedMessage = row.raw;
    auto request = control->lifecycle(kBot, edit);
    ASSERT_TRUE(request.ok()) << request.error().message();
    testsupport::ExpectLifecycleDecodes(json::Encode(request->JSON()));
  }
}

TEST(NormalizeMessage, EditedLifecycleAndEnvelopeJSON) {
  auto got = NormalizeMessage("a1", Message(R"("text":"hi @kelm_bot")"), kBot, kObserved, "edited");
  ASSERT_TRUE(got.ok());
  EXPECT_NE(got->Event.find(R"("lifecycle":"edited")"), std::string::npos);
  EXPECT_EQ(json::Encode(EnvelopeJSON(got->Envelope)),
            R"j({"account_id":"a1","transport_id":"-100123:5","chat_id":"-100123","chat_kind":"group","chat_title":"Team","sender_id":"7","sender_display":"Ann (@ann)","text":"hi @kelm_bot","reply_to_kelm":false,"reply_to_transport_id":null,"mentioned_kelm":true,"from_me":false,"timestamp":"2026-06-16T05:50:39Z","media":null})j");
}

TEST(Addressing, Rules) {
  const std::optional<std::string> bot = "kelm_bot";
  EXPECT_TRUE(commandSyntax("/status"));
  EXPECT_TRUE(commandSyntax("  /x@bot_1 arg"));
  EXPECT_FALSE(commandSyntax("/"));
  EXPECT_FALSE(commandSyntax("/x@"));
  EXPECT_FALSE(commandSyntax("/@bot"));
  EXPECT_FALSE(commandSyntax("/x@b-c"));
  EXPECT_FALSE(commandSyntax(""));
  EXPECT_TRUE(commandTargetsBot("/", bot));
  EXPECT_FALSE(commandTargetsBot("/x@", bot));
  EXPECT_FALSE(commandTargetsBot("/x@kelm_bot", std::nullopt));
  EXPECT_TRUE(commandTargetsBot("/x", std::nullopt));
  EXPECT_TRUE(commandTargetsBot("\u00a0/x@KELM_bot", bot));
  EXPECT_FALSE(hasOtherMention("mail a@bob.example", bot));
  EXPECT_TRUE(hasOtherMention("@bob", bot));
  EXPECT_FALSE(hasOtherMention("@Kelm_Bot @", bot));
  EXPECT_TRUE(hasOtherMention("@kelm_bot", std::nullopt));
}

TEST(Identity, StableEventIDChatKeyAndTimestamps) {
  auto a = StableEventID("a1", "-100123", "-100123:5");
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(*a, *StableEventID("a1", "-100123", "-100123:5"));
  ASSERT_EQ(a->size(), 36u);
  EXPECT_EQ((*a)[14], '8');
  EXPECT_NE(std::string("89ab").find((*a)[19]), std::string::npos);
  EXPECT_NE(*a, *StableEventID("a1", "-100123", "-100123:6"));
  for (auto bad : {std::string(" "), std::string("\xff")}) {
    EXPECT_TRUE(StableEventID("a1", bad, "x").Is(ErrEventIdentity));
  }
  EXPECT_EQ(ChatKey(-100123, std::nullopt), "-100123");
  EXPECT_EQ(ChatKey(-100123, 7), "-100123:topic:7");
  const int64_t s = 1797400239;  // 2026-12-16T05:50:39Z
  EXPECT_EQ(chronoTimestamp(base::Time::FromUnix(s)), "2026-12-16T05:50:39Z");
  EXPECT_EQ(chronoTimestamp(base::Time::FromUnix(s, 120000000)), "2026-12-16T05:50:39.120Z");
  EXPECT_EQ(chronoTimestamp(base::Time::FromUnix(s, 2000)), "2026-12-16T05:50:39.000002Z");
  EXPECT_EQ(chronoTimestamp(base::Time::FromUnix(s, 1500)), "2026-12-16T05:50:39.000001500Z");
}

}  // namespace
}  // namespace quorvel::telegramaccount
