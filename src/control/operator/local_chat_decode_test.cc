#include <gtest/gtest.h>

#include <map>
#include <string>

#include "base/base64.h"
#include "control/operator/auth.h"
#include "control/operator/chat_messages.h"
#include "control/operator/chat_runs.h"
#include "control/operator/local_chat.h"
#include "control/operator/local_chat_decode.h"

namespace quorvel::operator_ {
namespace {

using base::Context;

// `n` bytes of one valid request whose "text" pads it out.
std::string BodyOfSize(size_t n) {
  const std::string head = R"({"agent_id":"main","session_id":"s","text":")";
  const std::string tail = R"("})";
  return head + std::string(n - head.size() - tail.size(), 'a') + tail;
}

TEST(LocalObject, RefusesWhatIsNotOneValidObject) {
  const struct {
    const char* name;
    std::string body;
  } kCases[] = {
      {"empty", ""},
      {"one byte too large", BodyOfSize(kLocalBodyMax + 1)},
      {"invalid UTF-8", "{\"text\":\"\xff\"}"},
      {"array", "[]"},
      {"string", "\"x\""},
      {"number", "5"},
      {"trailing text", "{} {}"},
      {"number beyond a double", R"({"n":1e400})"},
      {"lone surrogate", R"({"t":"\ud800"})"},
      {"128 nested arrays", "{\"a\":" + std::string(127, '[') + std::string(127, ']') + "}"},
      {"known member twice", R"({"text":"a","text":"b"})"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(localObject(c.body, {"text", "agent_id"}).status().Is(ErrLocalChatInput));
  }
  auto largest = localObject(BodyOfSize(kLocalBodyMax), {"text"});
  ASSERT_TRUE(largest.ok());
  EXPECT_EQ(largest->count("text"), 1u);
  // Unknown members may repeat and stay out of the table; raw values are kept as written.
  auto m = localObject(R"({"x":1,"x":[2, 3],"text" : "a\"b"})", {"text"});
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(*m, (LocalMembers{{"text", R"("a\"b")"}}));
}

TEST(DecodeLocalChat, MembersAndTheirRefusals) {
  auto ok = decodeLocalChat(
      R"({"agent_id":"main","session_id":"demo-1","text":"","correlation_id":)"
      R"("{6BA7B810-9DAD-11D1-80B4-00C04FD430C8}","input_disposition":null,)"
      R"("context_session_id":null,"attachments":[]})");
  ASSERT_TRUE(ok.ok()) << ok.status().message();
  EXPECT_EQ(ok->Text, "");
  EXPECT_EQ(ok->CorrelationID, "6ba7b810-9dad-11d1-80b4-00c04fd430c8");
  EXPECT_FALSE(ok->InputDisposition);
  EXPECT_FALSE(ok->ContextSessionID);
  EXPECT_TRUE(ok->Attachments.empty());

  const std::string base = R"("session_id":"s","text":"t")";
  const struct {
    const char* name;
    std::string body;
  } kRefused[] = {
      {"agent null", R"({"agent_id":null,)" + base + "}"},
      {"agent a number", R"({"agent_id":5,)" + base + "}"},
      {"agent missing", "{" + base + "}"},
      {"correlation not a UUID", R"({"agent_id":"a",)" + base + R"(,"correlation_id":"x"})"},
      {"disposition in another case", R"({"agent_id":"a",)" + base + R"(,"input_disposition":"Queue"})"},
      {"attachments null", R"({"agent_id":"a",)" + base + R"(,"attachments":null})"},
      {"attachment without data",
       R"({"agent_id":"a",)" + base + R"(,"attachments":[{"file_name":"f","mime_type":"m"}]})"},
      {"attachment a string", R"({"agent_id":"a",)" + base + R"(,"attachments":["f"]})"},
  };
  for (const auto& c : kRefused) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(decodeLocalChat(c.body).status().Is(ErrLocalChatInput));
  }
  auto attached = decodeLocalChat(
      R"({"agent_id":"a",)" + base +
      R"(,"attachments":[{"file_name":"f","mime_type":"m","data_base64":"QQ==","x":1},)"
      R"({"file_name":"g","mime_type":"n","data_base64":"Qg=="}]})");
  ASSERT_TRUE(attached.ok());
  ASSERT_EQ(attached->Attachments.size(), 2u);
  EXPECT_EQ(attached->Attachments[1].FileName, "g");
}

TEST(LocalCommandSyntax, FirstWordOnly) {
  const struct {
    const char* text;
    bool command;
  } kCases[] = {
      {"  /status now please", true}, {"/start@My_bot2 x", true}, {"/a//b", true},
      {"/", false},                   {"/@bot", false},           {"/status@", false},
      {"/status@my-bot", false},      {"hello /status", false},   {"", false},
      {"\u3000/x", true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(localCommandSyntax(c.text), c.command);
  }
}

TEST(LocalAttachments, MediaTypesAndKinds) {
  EXPECT_TRUE(ValidLocalAttachmentMIME("image/png"));
  EXPECT_TRUE(ValidLocalAttachmentMIME("text/plain; charset=utf-8"));
  for (const char* bad : {"image/png/x", "/png", "image/", "ima ge/png", "", "image"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ValidLocalAttachmentMIME(bad));
  }
  EXPECT_EQ(localAttachmentKind("application/x-tgsticker"), "sticker");
  EXPECT_EQ(localAttachmentKind("image/jpeg"), "image");
  EXPECT_EQ(localAttachmentKind("audio/ogg"), "audio");
  EXPECT_EQ(localAttachmentKind("application/pdf"), "document");
}

TEST(LocalAttachments, PreparedIntoTheVault) {
  std::map<std::string, std::string> kept;
  AttachmentVault vault;
  vault.Put = [&](const Context&, std::string_view bytes) -> base::Result<std::string> {
    std::string digest = "d" + std::to_string(kept.size());
    kept[digest] = std::string(bytes);
    return digest;
  };
  vault.Get = [&](const Context&, std::string_view d) -> base::Result<std::string> {
    return kept.at(std::string(d));
  };
  auto media = PrepareLocalAttachments(
      Context::Background(),
      {{"a.png", "  IMAGE/PNG ", base::Base64Encode("png")},
       {"b.txt", "text/plain; charset=utf-8", base::Base64Encode("text")}},
      &vault);
  ASSERT_TRUE(media.ok()) << media.status().message();
  ASSERT_TRUE(*media);
  EXPECT_EQ((*media)->Kind, "image");
  EXPECT_EQ((*media)->MIMEType, "image/png");
  EXPECT_EQ((*media)->Locator, "kelm-vault:d0");
  EXPECT_EQ((*media)->ByteLen, 3u);
  ASSERT_EQ((*media)->Related.size(), 1u);
  EXPECT_EQ((*media)->Related[0].MIMEType, "text/plain; charset=utf-8");
  EXPECT_EQ(kept["d1"], "text");

  const std::string half = base::Base64Encode(std::string(10485761, 'x'));
  const struct {
    const char* name;
    std::vector<LocalChatAttachment> attachments;
  } kRefused[] = {
      {"five", std::vector<LocalChatAttachment>(5, {"f", "image/png", "QQ=="})},
      {"split over two lines", {{"f", "image/png", "QQ==\nQQ=="}}},
      {"no bytes", {{"f", "image/png", ""}}},
      {"over 20 MiB in all", {{"f", "image/png", half}, {"g", "image/png", half}}},
      {"no file name", {{"", "image/png", "QQ=="}}},
      {"unused bits set", {{"f", "image/png", "QR=="}}},
  };
  for (const auto& c : kRefused) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(PrepareLocalAttachments(Context::Background(), c.attachments, &vault)
                    .status()
                    .Is(ErrLocalChatInput));
  }
  // No vault: every attachment is refused.
  EXPECT_TRUE(PrepareLocalAttachments(Context::Background(), {{"f", "image/png", "QQ=="}}, nullptr)
                  .status()
                  .Is(ErrLocalChatInput));
}

TEST(ChatRepresentation, AcceptHeaderTable) {
  const struct {
    std::vector<std::string> accept;
    const char* want;  // nullptr: refused
  } kCases[] = {
      {{}, "messages"},
      {{"application/json"}, "messages"},
      {{"*/*"}, "messages"},
      {{"application/vnd.quorvel.chat-transcript+json"}, "transcript"},
      {{"application/vnd.quorvel.chat-transcript+json;q=0"}, "messages"},
      {{"application/vnd.quorvel.chat-transcript+json, "
        "application/vnd.quorvel.chat-session-messages+json"},
       "page"},
      {{"application/vnd.quorvel.chat-transcript+json;q=1",
        "application/vnd.quorvel.chat-session-messages+json;q=0.9"},
       "transcript"},
      {{"application/vnd.quorvel.chat-transcript+json;level=2"}, "transcript"},
      {{"application/vnd.quorvel.chat-transcript+json, application/vnd.kelm.chat-transcript+json"},
       nullptr},
      {{"application/vnd.quorvel.chat-transcript+json;"}, nullptr},
      {{"application/vnd.quorvel.chat-transcript+json;q=0.5;q=0.5"}, nullptr},
      {{"application/vnd.quorvel.chat-transcript+json;q=1.5"}, nullptr},
      {{std::string(8193, 'a')}, nullptr},
      {{std::string(128, ',')}, nullptr},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.accept.empty() ? "none" : c.accept[0].substr(0, 80));
    httpserver::Request r;
    for (const auto& a : c.accept) r.headers.push_back({"Accept", a});
    auto got = chatRepresentation(r);
    if (c.want == nullptr) {
      EXPECT_FALSE(got);
    } else {
      EXPECT_EQ(got, std::optional<std::string>(c.want));
    }
  }
  EXPECT_EQ(chatQuality("0.5"), 500);
  EXPECT_EQ(chatQuality("0.05"), 50);
  EXPECT_EQ(chatQuality("1."), 1000);
  for (const char* bad : {"0.0001", "1.5", ".5", "a", "2"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(chatQuality(bad));
  }
}

TEST(StrictQuery, NamesOnceAndDecoded) {
  auto q = strictQuery("a=x+y%21&&b", "a b");
  ASSERT_TRUE(q);
  EXPECT_EQ(*q, (std::map<std::string, std::string>{{"a", "x y!"}, {"b", ""}}));
  for (const char* bad : {"a=1&a=2", "c=1", "a=%zz", "a=1;b=2", "a=%4"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(strictQuery(bad, "a b"));
  }
  EXPECT_EQ(surfaceUint({{"n", "007"}}, "n", 3), 7u);
  EXPECT_EQ(surfaceUint({}, "n", 3), 3u);
  EXPECT_FALSE(surfaceUint({{"n", "-1"}}, "n", 3));
  EXPECT_FALSE(surfaceUint({{"n", "18446744073709551616"}}, "n", 3));
}

}  // namespace
}  // namespace quorvel::operator_
