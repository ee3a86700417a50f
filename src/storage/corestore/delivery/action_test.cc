#include "storage/corestore/delivery/action.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "storage/corestore/errors.h"

namespace quorvel::corestore {
namespace {

struct Case {
  const char* name;
  std::string input;
  std::optional<std::string> want;  // none: refused with ErrData
};

void ExpectCases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<DecodedDeliveryAction> got = decodeDeliveryAction(c.input);
    if (!c.want) {
      EXPECT_TRUE(got.status().Is(ErrData)) << got.status().message();
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.status().message();
    EXPECT_EQ(got->JSON, *c.want);
    EXPECT_EQ(*NormalizeDeliveryAction(c.input), *c.want);
  }
}

TEST(DeliveryAction, RefusesWhatIsNoAction) {
  ExpectCases({
      {"empty", "", std::nullopt},
      {"array", R"([{"kind":"send_text","text":"hi"}])", std::nullopt},
      {"not JSON", R"({"kind":"send_text","text":"hi")", std::nullopt},
      {"two values", R"({"kind":"revoke","message_id":"m"} {})", std::nullopt},
      {"no kind", R"({"text":"hi"})", std::nullopt},
      {"kind not text", R"({"kind":1,"text":"hi"})", std::nullopt},
      {"unknown kind", R"({"kind":"typing"})", std::nullopt},
      {"repeated kind", R"({"kind":"revoke","kind":"revoke","message_id":"m"})", std::nullopt},
      {"lone surrogate", R"({"kind":"send_text","text":"\ud800"})", std::nullopt},
      {"over 16 MiB",
       R"({"kind":"send_text","text":")" + std::string(16 * 1024 * 1024, 'a') + "\"}",
       std::nullopt},
  });
}

TEST(DeliveryAction, SendText) {
  const std::string hi =
      R"({"kind":"send_text","mentions":[],"reply_to":null,"reply_to_sender":null,"text":"hi"})";
  ExpectCases({
      {"minimal", R"({"kind":"send_text","text":"hi"})", hi},
      {"reordered, spaced, extra member",
       " { \"foo\" : [1,{}], \"text\" : \"hi\", \"kind\" : \"send_text\" } ", hi},
      {"member of another kind dropped", R"({"kind":"send_text","text":"hi","path":"/x"})", hi},
      {"all members",
       R"({"kind":"send_text","text":"a\u2028b<&>","reply_to":"m1","reply_to_sender":"s",)"
       R"("mentions":["x","y"]})",
       "{\"kind\":\"send_text\",\"mentions\":[\"x\",\"y\"],\"reply_to\":\"m1\","
       "\"reply_to_sender\":\"s\",\"text\":\"a\xE2\x80\xA8"
       "b<&>\"}"},
      {"empty text passes", R"({"kind":"send_text","text":""})",
       R"({"kind":"send_text","mentions":[],"reply_to":null,"reply_to_sender":null,"text":""})"},
      {"repeated text", R"({"kind":"send_text","text":"hi","text":"ho"})", std::nullopt},
      {"missing text", R"({"kind":"send_text"})", std::nullopt},
      {"null text", R"({"kind":"send_text","text":null})", std::nullopt},
      {"number text", R"({"kind":"send_text","text":5})", std::nullopt},
      {"null mentions", R"({"kind":"send_text","text":"hi","mentions":null})", std::nullopt},
      {"mention not text", R"({"kind":"send_text","text":"hi","mentions":["a",1]})", std::nullopt},
      {"reply_to not text", R"({"kind":"send_text","text":"hi","reply_to":{}})", std::nullopt},
  });
}

TEST(DeliveryAction, React) {
  ExpectCases({
      {"without sender", R"({"kind":"react","message_id":"m1","reaction":"x"})",
       R"({"kind":"react","message_id":"m1","reaction":"x","sender":null})"},
      {"with sender", R"({"sender":"s","reaction":"","message_id":"m1","kind":"react"})",
       R"({"kind":"react","message_id":"m1","reaction":"","sender":"s"})"},
      {"missing reaction", R"({"kind":"react","message_id":"m1"})", std::nullopt},
      {"null message", R"({"kind":"react","message_id":null,"reaction":"x"})", std::nullopt},
      {"sender not text", R"({"kind":"react","message_id":"m","reaction":"x","sender":true})",
       std::nullopt},
  });
}

TEST(DeliveryAction, RevokeEditAndCleanupPrompt) {
  ExpectCases({
      {"revoke", R"({"kind":"revoke","message_id":"m","text":"dropped"})",
       R"({"kind":"revoke","message_id":"m"})"},
      {"revoke without message", R"({"kind":"revoke"})", std::nullopt},
      {"edit", R"({"kind":"edit_text","message_id":"m","text":"t"})",
       R"({"kind":"edit_text","message_id":"m","text":"t"})"},
      {"edit without text", R"({"kind":"edit_text","message_id":"m"})", std::nullopt},
      {"cleanup prompt", R"({"kind":"cleanup_prompt","message_id":"m","text":"t","reaction":"r"})",
       R"({"kind":"cleanup_prompt","message_id":"m","reaction":"r","text":"t"})"},
      {"cleanup prompt without reaction",
       R"({"kind":"cleanup_prompt","message_id":"m","text":"t"})", std::nullopt},
  });
}

TEST(DeliveryAction, Polls) {
  ExpectCases({
      {"vote", R"({"kind":"vote_poll","poll_id":"p","options":["a"]})",
       R"({"kind":"vote_poll","options":["a"],"poll_id":"p"})"},
      {"vote without options", R"({"kind":"vote_poll","poll_id":"p"})", std::nullopt},
      {"create", R"({"kind":"create_poll","question":"q","options":[],"selectable":255})",
       R"({"kind":"create_poll","options":[],"question":"q","selectable":255})"},
      {"create without selectable", R"({"kind":"create_poll","question":"q","options":[]})",
       std::nullopt},
      {"selectable 256", R"({"kind":"create_poll","question":"q","options":[],"selectable":256})",
       std::nullopt},
      {"selectable negative",
       R"({"kind":"create_poll","question":"q","options":[],"selectable":-1})", std::nullopt},
      {"selectable fraction",
       R"({"kind":"create_poll","question":"q","options":[],"selectable":1.0})", std::nullopt},
      {"selectable null", R"({"kind":"create_poll","question":"q","options":[],"selectable":null})",
       std::nullopt},
  });
}

TEST(DeliveryAction, SendFileAndDocument) {
  const std::string plain =
      R"({"artifact_digest":null,"caption":null,"generated":false,"kind":"send_file",)"
      R"("media_type":null,"path":"/a","sticker":false,"voice":false})";
  ExpectCases({
      {"minimal file", R"({"kind":"send_file","path":"/a"})", plain},
      {"duration null is not written",
       R"({"kind":"send_file","path":"/a","duration_seconds":null})", plain},
      {"duration at the top",
       R"({"kind":"send_file","path":"/a","duration_seconds":4294967295,"voice":true})",
       R"({"artifact_digest":null,"caption":null,"duration_seconds":4294967295,)"
       R"("generated":false,"kind":"send_file","media_type":null,"path":"/a","sticker":false,)"
       R"("voice":true})"},
      {"duration over the top", R"({"kind":"send_file","path":"/a","duration_seconds":4294967296})",
       std::nullopt},
      {"sticker null", R"({"kind":"send_file","path":"/a","sticker":null})", std::nullopt},
      {"voice as text", R"({"kind":"send_file","path":"/a","voice":"true"})", std::nullopt},
      {"document",
       R"({"kind":"send_document","path":"/d","media_type":"application/pdf","artifact_digest":"d"})",
       R"({"artifact_digest":"d","caption":null,"kind":"send_document",)"
       R"("media_type":"application/pdf","path":"/d"})"},
      {"document without digest",
       R"({"kind":"send_document","path":"/d","media_type":"application/pdf"})", std::nullopt},
  });
}

TEST(DeliveryAction, ApprovalPrompt) {
  const std::string id = "0f1e2d3c-4b5a-4978-8796-a5b4c3d2e1f0";
  ExpectCases({
      {"upper-case id is normalised",
       R"({"kind":"approval_prompt","text":"ok?","approval_id":"0F1E2D3C-4B5A-4978-8796-A5B4C3D2E1F0"})",
       R"({"approval_id":")" + id + R"(","kind":"approval_prompt","text":"ok?"})"},
      {"binding completed with nulls",
       R"({"kind":"approval_prompt","text":"t","approval_id":")" + id +
           R"(","binding":{"owner_id":"o","origin_label":"home","extra":1}})",
       R"({"approval_id":")" + id +
           R"(","binding":{"origin_account_id":null,"origin_chat_id":null,"origin_label":"home",)"
           R"("owner_id":"o","result_account_id":null,"result_chat_id":null},)"
           R"("kind":"approval_prompt","text":"t"})"},
      {"null binding is not written",
       R"({"kind":"approval_prompt","text":"t","approval_id":")" + id + R"(","binding":null})",
       R"({"approval_id":")" + id + R"(","kind":"approval_prompt","text":"t"})"},
      {"id not a UUID", R"({"kind":"approval_prompt","text":"t","approval_id":"nope"})",
       std::nullopt},
      {"id missing", R"({"kind":"approval_prompt","text":"t"})", std::nullopt},
      {"binding without owner",
       R"({"kind":"approval_prompt","text":"t","approval_id":")" + id + R"(","binding":{}})",
       std::nullopt},
      {"binding not an object",
       R"({"kind":"approval_prompt","text":"t","approval_id":")" + id + R"(","binding":[]})",
       std::nullopt},
      {"binding repeats a member",
       R"({"kind":"approval_prompt","text":"t","approval_id":")" + id +
           R"(","binding":{"owner_id":"o","owner_id":"p"}})",
       std::nullopt},
  });
  auto decoded =
      decodeDeliveryAction(R"({"kind":"approval_prompt","text":"t","approval_id":"{)" +
                           std::string("0F1E2D3C-4B5A-4978-8796-A5B4C3D2E1F0") + R"(}"})");
  ASSERT_TRUE(decoded.ok());
  EXPECT_EQ(decoded->ApprovalID, id);
  EXPECT_EQ(decoded->Effect, "approval_prompt:" + id);
}

TEST(DeliveryAction, QuoteDiagnosticAndStickerPack) {
  ExpectCases({
      {"empty quoted text is not written",
       R"({"kind":"quote_diagnostic","text":"t","quoted_text":""})",
       R"({"kind":"quote_diagnostic","text":"t"})"},
      {"quote members",
       R"({"kind":"quote_diagnostic","text":"t","quoted_text":"q","quoted_participant":"p"})",
       R"({"kind":"quote_diagnostic","quoted_participant":"p","quoted_text":"q","text":"t"})"},
      {"null quoted text", R"({"kind":"quote_diagnostic","text":"t","quoted_text":null})",
       std::nullopt},
      {"sticker pack",
       R"({"kind":"send_sticker_pack","pack_id":"p","name":"n","paths":["/a"],"artifact_digests":["d"]})",
       R"({"artifact_digests":["d"],"description":null,"kind":"send_sticker_pack","name":"n",)"
       R"("pack_id":"p","paths":["/a"]})"},
      {"sticker pack without digests",
       R"({"kind":"send_sticker_pack","pack_id":"p","name":"n","paths":[]})", std::nullopt},
  });
}

TEST(DeliveryAction, EffectsAndSupersessionKeys) {
  const struct {
    const char* input;
    const char* effect;
    std::optional<std::string> supersession;
  } kCases[] = {
      {R"({"kind":"send_text","text":"a"})", "send_text", std::nullopt},
      {R"({"kind":"react","message_id":"m1","reaction":"x"})", "react:m1:x:", "react:m1:"},
      {R"({"kind":"react","message_id":"m1","reaction":"x","sender":"s"})", "react:m1:x:s",
       "react:m1:s"},
      {R"({"kind":"revoke","message_id":"m"})", "revoke:m", std::nullopt},
      {R"({"kind":"edit_text","message_id":"m","text":"t"})", "edit:m", "edit:m"},
      {R"({"kind":"vote_poll","poll_id":"p","options":[]})", "vote_poll:p", std::nullopt},
      {R"({"kind":"create_poll","question":"q","options":[],"selectable":1})", "create_poll",
       std::nullopt},
      {R"({"kind":"send_file","path":"/a","artifact_digest":"d","sticker":true})",
       "send_file:d:1:0:true", std::nullopt},
      {R"({"kind":"send_file","path":"/a","voice":true})", "send_file:/a:0:1:true", std::nullopt},
      {R"({"kind":"send_document","path":"/a","media_type":"m","artifact_digest":"d"})",
       "send_document:d", std::nullopt},
      {R"({"kind":"cleanup_prompt","message_id":"m","text":"t","reaction":""})", "cleanup_prompt:m",
       std::nullopt},
      {R"({"kind":"quote_diagnostic","text":"t"})", "quote_diagnostic", std::nullopt},
      {R"({"kind":"send_sticker_pack","pack_id":"p","name":"n","paths":[],"artifact_digests":[]})",
       "send_sticker_pack:p", std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.input);
    auto got = decodeDeliveryAction(c.input);
    ASSERT_TRUE(got.ok()) << got.status().message();
    EXPECT_EQ(got->Effect, c.effect);
    EXPECT_EQ(got->SupersessionKey, c.supersession);
    EXPECT_FALSE(got->ApprovalID.has_value());
  }
}

}  // namespace
}  // namespace quorvel::corestore
