#include "storage/corestore/conversation/envelope.h"

#include <gtest/gtest.h>

#include "storage/corestore/errors.h"

namespace quorvel::corestore {
namespace {

// 2025-03-04T05:06:07Z
constexpr int64_t kSeconds = 1741064767;

MessageEnvelope Envelope() {
  MessageEnvelope m;
  m.AccountID = "tg";
  m.TransportID = "1001";
  m.ChatID = "42";
  m.ChatKind = "direct";
  m.SenderID = "+1555";
  m.Timestamp = base::Time::FromUnix(kSeconds);
  m.Text = "hello";
  return m;
}

MediaAttachment Media(std::string kind) {
  MediaAttachment a;
  a.Kind = std::move(kind);
  return a;
}

// A chain of `depth` attachments, each the only related attachment of the one before.
MediaAttachment Chain(int depth) {
  MediaAttachment root = Media("image");
  MediaAttachment* at = &root;
  for (int i = 1; i < depth; ++i) {
    at->Related.push_back(Media("image"));
    at = &at->Related.back();
  }
  return root;
}

TEST(MessageEnvelope, Validity) {
  const struct {
    const char* name;
    void (*change)(MessageEnvelope&);
    bool valid;
  } kCases[] = {
      {"plain", [](MessageEnvelope&) {}, true},
      {"group", [](MessageEnvelope& m) { m.ChatKind = "group"; }, true},
      {"channel", [](MessageEnvelope& m) { m.ChatKind = "channel"; }, false},
      {"capital Direct", [](MessageEnvelope& m) { m.ChatKind = "Direct"; }, false},
      {"empty chat kind", [](MessageEnvelope& m) { m.ChatKind = ""; }, false},
      {"year 9999", [](MessageEnvelope& m) { m.Timestamp = base::Time::FromUnix(253402300799); },
       true},
      {"year 10000", [](MessageEnvelope& m) { m.Timestamp = base::Time::FromUnix(253402300800); },
       false},
      {"before year 0",
       [](MessageEnvelope& m) { m.Timestamp = base::Time::FromUnix(-62167219201); }, false},
      {"empty sender", [](MessageEnvelope& m) { m.SenderID = ""; }, true},
      {"sender not UTF-8", [](MessageEnvelope& m) { m.SenderID = "\xff"; }, false},
      {"text not UTF-8", [](MessageEnvelope& m) { m.Text = "a\xc3"; }, false},
      {"reply not UTF-8", [](MessageEnvelope& m) { m.ReplyToTransportID = "\xed\xa0\x80"; },
       false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    MessageEnvelope m = Envelope();
    c.change(m);
    EXPECT_EQ(m.valid(), c.valid);
    EXPECT_EQ(m.SourceTypedJSON().ok(), c.valid);
    if (!c.valid) {
      EXPECT_TRUE(m.SourceValueJSON().status().Is(ErrData));
    }
  }
}

TEST(MessageEnvelope, TypedFormKeepsFieldOrderAndRawCharacters) {
  MessageEnvelope m = Envelope();
  m.Text = "a<b>&c\xE2\x80\xA8";
  m.Timestamp.nanos = 1500000;
  EXPECT_EQ(*m.SourceTypedJSON(),
            "{\"account_id\":\"tg\",\"transport_id\":\"1001\",\"chat_id\":\"42\","
            "\"chat_kind\":\"direct\",\"chat_title\":null,\"sender_id\":\"+1555\","
            "\"sender_display\":null,\"timestamp\":\"2025-03-04T05:06:07.001500Z\","
            "\"text\":\"a<b>&c\xE2\x80\xA8\",\"media\":null,\"reply_to_kelm\":false,"
            "\"reply_to_transport_id\":null,\"mentioned_kelm\":false,\"from_me\":false}");
  m.Media = Media("image");
  const std::string typed = *m.SourceTypedJSON();
  EXPECT_NE(typed.find("\"media\":{\"kind\":\"image\",\"mime_type\":null,\"locator\":null,"
                       "\"file_name\":null,\"byte_len\":null,\"related\":[]}"),
            std::string::npos);
}

TEST(MessageEnvelope, TimestampFractions) {
  const struct {
    int32_t nanos;
    const char* want;
  } kCases[] = {
      {0, "2025-03-04T05:06:07Z"},
      {1500000, "2025-03-04T05:06:07.001500Z"},
      {120000000, "2025-03-04T05:06:07.120Z"},
      {7, "2025-03-04T05:06:07.000000007Z"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.want);
    MessageEnvelope m = Envelope();
    m.Timestamp.nanos = c.nanos;
    EXPECT_NE(m.SourceValueJSON()->find(std::string("\"timestamp\":\"") + c.want + "\""),
              std::string::npos);
  }
}

TEST(MediaAttachment, TreeLimits) {
  EXPECT_TRUE(Chain(128).SourceJSON().has_value());
  EXPECT_FALSE(Chain(129).SourceJSON().has_value());
  EXPECT_TRUE(sourceValue(nullptr).has_value());  // no media: the null value
  const MediaAttachment chain = Chain(128);
  EXPECT_TRUE(sourceValue(&chain).has_value());
  const MediaAttachment deep = Chain(129);
  EXPECT_FALSE(sourceValue(&deep).has_value());

  MediaAttachment flat = Media("album");
  flat.Related.assign(99999, Media("image"));
  EXPECT_TRUE(flat.SourceJSON().has_value());
  EXPECT_TRUE(sourceValue(&flat).has_value());
  flat.Related.emplace_back(Media("image"));  // 100,001 attachments in all
  EXPECT_FALSE(flat.SourceJSON().has_value());
  EXPECT_FALSE(sourceValue(&flat).has_value());

  MessageEnvelope m = Envelope();
  m.Media = Chain(129);
  EXPECT_TRUE(m.SourceTypedJSON().status().Is(ErrData));
  MediaAttachment bad = Media("image");
  bad.FileName = "\xff";
  EXPECT_FALSE(bad.SourceJSON().has_value());
}

TEST(MessageEnvelope, ValueFormIgnoresTheTransportsMemberOrder) {
  const std::string a =
      R"({"account_id":"tg","transport_id":"1001","chat_id":"42","chat_kind":"group",)"
      R"("sender_id":"+1555","timestamp":"2025-03-04T06:06:07.5+01:00","text":"hi",)"
      R"("media":{"kind":"image","byte_len":12,"related":[{"kind":"image"}]},"from_me":true})";
  const std::string b =
      R"({"from_me":true,"media":{"related":[{"kind":"image"}],"byte_len":12,"kind":"image"},)"
      R"("text":"hi","timestamp":"2025-03-04T05:06:07.500Z","sender_id":"+1555","extra":1,)"
      R"("chat_kind":"group","chat_id":"42","transport_id":"1001","account_id":"tg"})";
  auto x = DecodeMessageEnvelope(a);
  auto y = DecodeMessageEnvelope(b);
  ASSERT_TRUE(x.ok() && y.ok());
  EXPECT_EQ(*x, *y);
  EXPECT_EQ(*x->SourceValueJSON(), *y->SourceValueJSON());
  EXPECT_EQ(*DecodeMessageEnvelope(*x->SourceValueJSON()), *x);
  EXPECT_EQ(*DecodeMessageEnvelope(*x->SourceTypedJSON()), *x);
  for (const char* bad : {"[]", R"({"text":1})", R"({"timestamp":"yesterday"})",
                          R"({"media":{"byte_len":-1}})", R"({"from_me":"true"})"}) {
    SCOPED_TRACE(bad);
    EXPECT_TRUE(DecodeMessageEnvelope(bad).status().Is(ErrData));
  }
}

}  // namespace
}  // namespace quorvel::corestore
