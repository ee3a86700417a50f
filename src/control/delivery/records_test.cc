// Receipts read from provider responses, and the older job shapes read as actions.
#include <gtest/gtest.h>

#include "control/delivery/internal/lane.h"
#include "storage/corestore/jobs.h"

namespace quorvel::delivery {
namespace {

TEST(Receipts, TheFirstPresentPathDecides) {
  const struct {
    const char* response;
    std::optional<std::string> want;
  } kCases[] = {
      {R"({"id":"A1","message":{"id":"B"}})", "A1"},
      {R"({"message":{"id":"B2"}})", "B2"},
      {R"({"message_id":"C3"})", "C3"},
      {R"({"data":{"message_id":"M1"}})", "M1"},
      {R"({"data":{"message":{"id":"D4"}}})", "D4"},
      // The nested members join the one table, so a later path sees them.
      {R"({"message":{"message_id":"E5"}})", "E5"},
      {R"({"id":7})", std::nullopt},
      {R"({"id":""})", std::nullopt},
      {R"({"message":"flat","message_id":"F6"})", "F6"},
      {R"({"other":1})", std::nullopt},
      {R"(["id"])", std::nullopt},
      {"true", std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.response);
    auto got = ProviderMessageID(c.response);
    if (c.want) {
      ASSERT_TRUE(got.ok());
      EXPECT_EQ(*got, *c.want);
    } else {
      EXPECT_TRUE(got.Is(ErrAuthority));
    }
  }
  const struct {
    const char* response;
    std::optional<std::string> want;
  } kTelegram[] = {
      {R"({"message_id":42,"chat":{"id":100}})", "42"},
      {R"({"message_id":-7})", "-7"},
      {R"({"message_id":12.5})", std::nullopt},
      {R"({"message_id":1e3})", std::nullopt},
      {R"({"message_id":"42"})", std::nullopt},
      {R"({"message_id":99999999999999999999})", std::nullopt},
      {"true", std::nullopt},
  };
  for (const auto& c : kTelegram) {
    SCOPED_TRACE(c.response);
    auto got = telegramReceiptID(c.response);
    if (c.want) {
      ASSERT_TRUE(got.ok());
      EXPECT_EQ(*got, *c.want);
    } else {
      EXPECT_TRUE(got.Is(ErrAuthority));
    }
  }
}

corestore::DurableJob JobOf(const std::string& kind, const std::string& payload) {
  corestore::DurableJob job;
  job.Kind = kind;
  job.PayloadJSON = payload;
  return job;
}

TEST(Payloads, OlderShapesBecomeActions) {
  const corestore::DurableJob legacy_text =
      JobOf("outbound_text", R"({"account_id":"wa1","chat_id":"c","text":"hi",)"
                             R"("source_transport_id":"c:1"})");
  auto text = parsePayload(&legacy_text);
  ASSERT_TRUE(text.ok()) << text.error().message();
  EXPECT_EQ(text->action.Kind, "send_text");
  EXPECT_EQ(text->action.Text, "hi");
  EXPECT_EQ(text->action.ReplyTo, "c:1");
  EXPECT_FALSE(text->action.ReplyToSender.has_value());

  const corestore::DurableJob legacy_file =
      JobOf("outbound_file", R"({"account_id":"wa1","chat_id":"c","path":"/f","sticker":"yes",)"
                             R"("generated":true,"duration_seconds":4294967296,"caption":7})");
  auto file = parsePayload(&legacy_file);
  ASSERT_TRUE(file.ok()) << file.error().message();
  EXPECT_EQ(file->action.Kind, "send_file");
  EXPECT_FALSE(file->action.Sticker);  // only the literal true counts
  EXPECT_TRUE(file->action.Generated);
  EXPECT_FALSE(file->action.Voice);
  EXPECT_FALSE(file->action.DurationSeconds.has_value());
  EXPECT_FALSE(file->action.Caption.has_value());

  const struct {
    const char* name;
    std::string kind, payload;
    const base::Sentinel* want;
  } kRefused[] = {
      {"no chat", "delivery", R"({"account_id":"a","action":{"kind":"send_text","text":"x"}})",
       &ErrAuthority},
      {"an account that is no text", "delivery",
       R"({"account_id":1,"chat_id":"c","action":{"kind":"send_text","text":"x"}})", &ErrAuthority},
      {"not an object", "delivery", "[]", &ErrAuthority},
      {"another kind", "agent_turn", R"({"account_id":"a","chat_id":"c"})", &ErrUnsupported},
      {"an action that does not normalise", "delivery",
       R"({"account_id":"a","chat_id":"c","action":{"kind":"teleport"}})", nullptr},
  };
  for (const auto& c : kRefused) {
    SCOPED_TRACE(c.name);
    const corestore::DurableJob job = JobOf(c.kind, c.payload);
    auto got = parsePayload(&job);
    ASSERT_FALSE(got.ok());
    if (c.want != nullptr) {
      EXPECT_TRUE(got.Is(*c.want)) << got.error().message();
    }
  }
}

}  // namespace
}  // namespace quorvel::delivery
