// Content parts: the canonical form of each kind, the rules beyond the shape, and the plain
// text rendering with its bound.
#include "storage/corestore/conversation/content_parts.h"

#include <gtest/gtest.h>

#include "storage/corestore/errors.h"

namespace quorvel::corestore {
namespace {

const std::string kDigest(64, 'b');
const std::string kSource = R"({"mime_type":"image/png","blob_digest":")" + kDigest + "\"}";
const std::string kCanonicalSource =
    R"({"blob_digest":")" + kDigest + R"(","mime_type":"image/png"})";

TEST(ContentParts, CanonicalFormOfEachKind) {
  const struct {
    std::string part;
    std::string canonical;
  } kCases[] = {
      {R"({"text":"hi","kind":"text"})", R"({"kind":"text","text":"hi","entities":[]})"},
      {R"({"kind":"image","source":)" + kSource + R"(,"caption":null,"height":10})",
       R"({"kind":"image","source":)" + kCanonicalSource + R"(,"height":10})"},
      {R"({"kind":"audio","source":{"provider_media_id":"m","mime_type":"audio/ogg"},"transcript":{"text":"t","generator":"g"}})",
       R"({"kind":"audio","source":{"provider_media_id":"m","mime_type":"audio/ogg"},"voice_message":false,"push_to_talk":false,"transcript":{"text":"t","generator":"g","partial":false}})"},
      {R"({"kind":"video","source":)" + kSource + R"(,"keyframe_blob_digests":[")" + kDigest +
           R"("]})",
       R"({"kind":"video","source":)" + kCanonicalSource + R"(,"keyframe_blob_digests":[")" +
           kDigest + R"("]})"},
      {R"({"kind":"file","source":)" + kSource + R"(,"name":"a.pdf"})",
       R"({"kind":"file","source":)" + kCanonicalSource + R"(,"name":"a.pdf"})"},
      {R"({"kind":"sticker","source":)" + kSource + R"(,"format":"webp"})",
       R"({"kind":"sticker","source":)" + kCanonicalSource + R"(,"format":"webp"})"},
      {R"({"kind":"location","latitude":90,"longitude":-180})",
       R"({"kind":"location","latitude":90.0,"longitude":-180.0,"live":false})"},
      {R"({"kind":"contact","display_name":"Ann"})",
       R"({"kind":"contact","display_name":"Ann","phones":[],"emails":[]})"},
      {R"({"kind":"poll","poll_id":"p","question":"q?","options":[{"option_id":"1","label":"a"}],"state":"open"})",
       R"({"kind":"poll","poll_id":"p","question":"q?","options":[{"option_id":"1","label":"a","selected":false}],"state":"open"})"},
      {R"({"kind":"interaction","interaction_id":"i","interaction_type":"approval","summary":"s"})",
       R"({"kind":"interaction","interaction_id":"i","interaction_type":"approval","summary":"s","selected_values":[]})"},
      {R"({"kind":"link_preview","url":"https://x.test"})",
       R"({"kind":"link_preview","url":"https://x.test"})"},
      {R"({"kind":"event","event_id":"e","title":"T","ends_at":"2025-01-01T02:00:00+02:00"})",
       R"({"kind":"event","event_id":"e","title":"T","ends_at":"2025-01-01T00:00:00Z"})"},
      {R"({"kind":"unknown_native","provider_type":"dice","description":"a die"})",
       R"({"kind":"unknown_native","provider_type":"dice","description":"a die"})"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.part);
    auto canonical = normalizeContentPart(c.part);
    ASSERT_TRUE(canonical.ok()) << canonical.status().message();
    EXPECT_EQ(*canonical, c.canonical);
  }
}

TEST(ContentParts, Refusals) {
  // Astral characters count once each: "a😀b" has three.
  const std::string entity_text =
      "a\xF0\x9F\x98\x80"
      "b";
  const struct {
    const char* name;
    std::string part;
    const base::Sentinel& error;
  } kCases[] = {
      {"not JSON", "{", ErrConversationEvent},
      {"member of another kind", R"({"kind":"text","text":"x","caption":"c"})", ErrChatSession},
      {"blank text", R"({"kind":"text","text":"   "})", ErrConversationEvent},
      {"entity beyond the characters",
       R"({"kind":"text","text":")" + entity_text +
           R"(","entities":[{"kind":"bold","offset_chars":1,"length_chars":3}]})",
       ErrConversationEvent},
      {"entity of length 0",
       R"({"kind":"text","text":"ab","entities":[{"kind":"bold","offset_chars":0,"length_chars":0}]})",
       ErrConversationEvent},
      {"zero width", R"({"kind":"image","source":)" + kSource + R"(,"width":0})",
       ErrConversationEvent},
      {"source without media", R"({"kind":"image","source":{"mime_type":"image/png"}})",
       ErrConversationEvent},
      {"short blob digest",
       R"({"kind":"image","source":{"mime_type":"image/png","blob_digest":")" +
           std::string(63, 'b') + "\"}}",
       ErrConversationEvent},
      {"blank transcript",
       R"({"kind":"audio","source":)" + kSource + R"(,"transcript":{"text":" ","generator":"g"}})",
       ErrConversationEvent},
      {"latitude out of range", R"({"kind":"location","latitude":90.000001,"longitude":0})",
       ErrConversationEvent},
      {"33 phones",
       R"({"kind":"contact","display_name":"A","phones":[)" +
           [] {
             std::string phones;
             for (int i = 0; i < 33; ++i) phones += (i ? ",\"" : "\"") + std::to_string(i) + "\"";
             return phones;
           }() +
           "]}",
       ErrConversationEvent},
      {"repeated option",
       R"({"kind":"poll","poll_id":"p","question":"q","state":"open","options":[{"option_id":"1","label":"a"},{"option_id":"1","label":"b"}]})",
       ErrConversationEvent},
      {"poll without options",
       R"({"kind":"poll","poll_id":"p","question":"q","state":"open","options":[]})",
       ErrConversationEvent},
      {"event ending before it starts",
       R"({"kind":"event","event_id":"e","title":"T","starts_at":"2025-01-02T00:00:00Z","ends_at":"2025-01-01T00:00:00Z"})",
       ErrConversationEvent},
      {"malformed keyframe digest",
       R"({"kind":"video","source":)" + kSource + R"(,"keyframe_blob_digests":["x"]})",
       ErrConversationEvent},
      {"link preview media without source",
       R"({"kind":"link_preview","url":"u","media":{"mime_type":"i"}})", ErrConversationEvent},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto canonical = normalizeContentPart(c.part);
    ASSERT_FALSE(canonical.ok());
    EXPECT_TRUE(canonical.Is(c.error)) << canonical.status().message();
  }
  EXPECT_TRUE(
      normalizeContentPart(R"({"kind":"text","text":")" + entity_text +
                           R"(","entities":[{"kind":"bold","offset_chars":1,"length_chars":2}]})")
          .ok());
}

TEST(ContentParts, RendersPlainText) {
  const struct {
    const char* name;
    std::vector<std::string> parts;
    std::string text;
  } kCases[] = {
      {"text and caption",
       {R"({"kind":"text","text":"Hello"})",
        R"({"kind":"image","source":{},"caption":"two  words"})"},
       "Hello\n[Image] two words"},
      {"image without caption", {R"({"kind":"image","source":{}})"}, ""},
      {"location",
       {R"({"kind":"location","latitude":52.520008,"longitude":13.404954,"label":"Berlin","live":true})"},
       "[Location] Berlin \xE2\x80\x94 52.520008,13.404954 \xE2\x80\x94 live"},
      {"contact",
       {R"({"kind":"contact","display_name":"Ann","phones":["1","2"],"emails":["a@x"]})"},
       "[Contact] Ann; tel 1, 2; email a@x"},
      {"poll",
       {R"({"kind":"poll","poll_id":"p","question":"Lunch?","state":"open","options":[{"option_id":"1","label":"yes"},{"option_id":"2","label":"no"}]})"},
       "[Poll: open] Lunch? \xE2\x80\x94 yes | no"},
      {"event",
       {R"({"kind":"event","event_id":"e","title":"Talk","starts_at":"2025-01-01T10:00:00Z","ends_at":"2025-01-01T11:00:00.5Z"})"},
       "[Event] Talk \xE2\x80\x94 2025-01-01T10:00:00+00:00 \xE2\x80\x94 until "
       "2025-01-01T11:00:00.500+00:00"},
      {"file with extracted text",
       {R"({"kind":"file","source":{},"name":"a.txt","extracted_text":" x\n y "})",
        R"({"kind":"text","text":"  keep  "})"},
       "  keep  \n[File: a.txt] x y"},
      {"video transcript and interaction",
       {R"({"kind":"video","source":{},"transcript":{"text":"said"}})",
        R"({"kind":"interaction","interaction_type":"choice","summary":"pick","selected_values":["a","b"]})"},
       "[Video transcript] said\n[Interaction: choice] pick \xE2\x80\x94 selected a, b"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(contentText(c.parts), c.text);
  }
  // A long rendering ends in "…" within 4,096 bytes and never cuts a character: "é" is two
  // bytes, so the cut before the ellipsis falls inside one and backs off.
  std::string long_text = "a";
  while (long_text.size() < 5000) long_text += "\xC3\xA9";
  std::string rendered = contentText({R"({"kind":"text","text":")" + long_text + "\"}"});
  EXPECT_LE(rendered.size(), 4096u);
  EXPECT_GE(rendered.size(), 4092u);
  EXPECT_TRUE(rendered.ends_with("\xE2\x80\xA6"));
  EXPECT_EQ(rendered.substr(0, rendered.size() - 3), long_text.substr(0, rendered.size() - 3));
  EXPECT_EQ((rendered.size() - 3 - 1) % 2, 0u);  // whole characters only
}

TEST(ContentParts, SmallHelpers) {
  EXPECT_EQ(summaryText("  a \t\n b\xE2\x80\x83"
                        "c  "),
            "a b c");
  EXPECT_EQ(summaryText(""), "");
  EXPECT_TRUE(dtoNonblank(R"(" x ")"));
  for (const char* raw : {R"("  ")", "1", "null", ""}) {
    SCOPED_TRACE(raw);
    EXPECT_FALSE(dtoNonblank(raw));
  }
}

}  // namespace
}  // namespace quorvel::corestore
