#include "channel/telegram/client.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <set>
#include <sstream>
#include <thread>

#include "base/fs.h"
#include "base/json_value.h"
#include "testing/fake_bot_api.h"
#include "testing/http_server.h"
#include "testing/temp_dir.h"

namespace quorvel::telegram {
namespace {

using namespace std::chrono_literals;
using testing::BotAPICall;
using testing::BotAPIFault;
using testing::BotAPIField;
using testing::FakeBotAPI;

const char kToken[] = "123456:AAH-secret_token";
const char kBot[] = R"({"id":123456,"is_bot":true,"first_name":"Quorvel","username":"q_bot"})";
constexpr size_t kTwentyMiB = 20 * 1024 * 1024;

base::Context Bg() { return base::Context::Background(); }

// A field as text, so a wrong body shows whole in the failure output.
std::string Show(const BotAPIField& f) {
  std::string s = f.name + "=" + f.value;
  if (f.filename) s += " [filename=" + *f.filename + "]";
  if (f.content_type) s += " [type=" + *f.content_type + "]";
  return s;
}
std::vector<std::string> Show(const std::vector<BotAPIField>& fields) {
  std::vector<std::string> out;
  for (const auto& f : fields) out.push_back(Show(f));
  return out;
}

const Failure* FailureOf(const base::Status& s) {
  return s.ok() ? nullptr : s.error().As<Failure>();
}

class TelegramClient : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_.AddBot(kToken, kBot);
    fake_.SetPollCap(50ms);
  }
  Client NewTestClient() {
    auto c = NewClientWithHTTP(kToken, fake_.Origin());
    EXPECT_TRUE(c.ok());
    return std::move(*c);
  }
  std::string File(const std::string& name, const std::string& bytes) {
    std::string path = dir_.Join(name);
    base::fs::Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    EXPECT_TRUE(base::fs::WriteAll(fd.get(), bytes).ok());
    return path;
  }
  size_t Recorded() { return fake_.Calls().size(); }

  FakeBotAPI fake_;
  testing::TempDir dir_;
};

TEST(NewClient, TestsTheTokenFirstAndTheOriginByteForByte) {
  const std::string good = "http://127.0.0.1:38111";
  const struct {
    std::string token;
    std::string origin;
    const base::Sentinel* want;
  } kCases[] = {
      {" 123:abc ", good, nullptr},
      {"123:abc", kBotAPIOrigin, nullptr},
      {"123:abc", "http://127.0.0.1:1", nullptr},
      {"", "nonsense", &ErrCredential},
      {" \t ", "http://localhost:1", &ErrCredential},
      {"12/3", good + "/", &ErrCredential},
      {"12\n3", "https://127.0.0.1:1", &ErrCredential},
      {"12\\3", good, &ErrCredential},
      {"12?3", good, &ErrCredential},
      {"12#3", good, &ErrCredential},
      {"12\r3", good, &ErrCredential},
      {std::string("12\0003", 4), good, &ErrCredential},
      {"123:abc", good + "/", &ErrOrigin},
      {"123:abc", "http://localhost:38111", &ErrOrigin},
      {"123:abc", "https://127.0.0.1:38111", &ErrOrigin},
      {"123:abc", "http://127.0.0.1", &ErrOrigin},
      {"123:abc", "http://127.0.0.1:", &ErrOrigin},
      {"123:abc", "http://127.0.0.1:0", &ErrOrigin},
      {"123:abc", "http://127.0.0.1:65536", &ErrOrigin},
      {"123:abc", "http://u@127.0.0.1:1", &ErrOrigin},
      {"123:abc", good + "?x", &ErrOrigin},
      {"123:abc", good + "#x", &ErrOrigin},
      {"123:abc", " " + good, &ErrOrigin},
      {"123:abc", std::string(kBotAPIOrigin) + "/", &ErrOrigin},
      {"123:abc", "HTTPS://api.telegram.org", &ErrOrigin},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.token + " | " + c.origin);
    auto got = NewClientWithHTTP(c.token, c.origin);
    if (c.want == nullptr) {
      EXPECT_TRUE(got.ok()) << got.error().message();
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_TRUE(got.Is(*c.want)) << got.error().message();
    }
  }
}

TEST_F(TelegramClient, KeepsTheTokenToItself) {
  fake_.AddBot(" 42:padded ", kBot);
  auto padded = NewClientWithHTTP(" 42:padded ", fake_.Origin());
  ASSERT_TRUE(padded.ok());
  ASSERT_TRUE(padded->GetMe(Bg()).ok());
  EXPECT_EQ(fake_.Calls().back().token, " 42:padded ");  // used unchanged

  Client c = NewTestClient();
  std::ostringstream printed;
  printed << c;
  EXPECT_EQ(printed.str(), "[redacted Telegram client]");
  EXPECT_EQ(c.String(), "[redacted Telegram client]");
  EXPECT_TRUE(c.MarshalJSON().Is(ErrSerialization));
  EXPECT_EQ(std::string(ErrSerialization.text()), "Telegram credentials cannot be serialized");
}

TEST_F(TelegramClient, SendsEachOperationWithItsBody) {
  Client c = NewTestClient();
  fake_.SetResult("getChatMember", R"({"status":"member","user":{"id":77}})");
  const std::string ogg = File("voice.ogg", "OggS-bytes");
  const std::string jpg = File("Photo.JPG", std::string("\xff\xd8\0jpeg", 7));
  const std::string opus = File("note.bin", "opus-bytes");
  const std::string odd = File("a\"b\r\nc.png", "png");
  std::string long_text;
  for (int i = 0; i < 250; ++i) long_text += "\xc3\xa9";  // 250 code points
  std::string cut;
  for (int i = 0; i < 200; ++i) cut += "\xc3\xa9";
  using Run = std::function<base::Status(const Client&)>;
  using F = BotAPIField;
  auto json = [](std::string name, std::string value) {
    return F{std::move(name), std::move(value), std::nullopt, std::nullopt};
  };
  auto part = [](std::string name, std::string value) {
    return F{std::move(name), std::move(value), std::nullopt, std::nullopt};
  };
  auto file = [](std::string name, std::string bytes, std::string filename, std::string type) {
    return F{std::move(name), std::move(bytes), std::move(filename), std::move(type)};
  };
  const struct {
    const char* name;
    Run run;
    std::string method;  // empty: nothing is sent
    std::vector<F> fields;
  } kCases[] = {
      {"reply in a topic",
       [](const Client& c) { return c.SendReply(Bg(), "-100:topic:7", "hi", "x:y:77").status(); },
       "sendMessage",
       {json("chat_id", R"("-100")"), json("message_thread_id", "7"),
        json("reply_parameters", R"({"message_id":77})"), json("text", R"("hi")")}},
      {"reply without a target",
       [](const Client& c) { return c.SendReply(Bg(), "42", "h\xc3\xa9", std::nullopt).status(); },
       "sendMessage", {json("chat_id", R"("42")"), json("text", "\"h\xc3\xa9\"")}},
      {"text that is not UTF-8",
       [](const Client& c) { return c.SendReply(Bg(), "42", "a\xff", std::nullopt).status(); },
       "sendMessage", {json("chat_id", R"("42")"), json("text", "\"a\xef\xbf\xbd\"")}},
      {"approval prompt",
       [](const Client& c) {
         return c.SendApproval(Bg(), "-100:topic:7", "Run it?", "Yes", "No", "ap-1").status();
       },
       "sendMessage",
       {json("chat_id", R"("-100")"), json("message_thread_id", "7"),
        json("reply_markup",
             R"({"inline_keyboard":[[{"callback_data":"kelm:approval:ap-1:approve","text":"Yes"},)"
             R"({"callback_data":"kelm:approval:ap-1:deny","text":"No"}]]})"),
        json("text", R"("Run it?")")}},
      {"edit in a topic names the chat alone",
       [](const Client& c) { return c.EditText(Bg(), "-100:topic:7", "5", "new", false).status(); },
       "editMessageText",
       {json("chat_id", R"("-100")"), json("message_id", "5"), json("text", R"("new")")}},
      {"edit closing an approval",
       [](const Client& c) { return c.EditText(Bg(), "42", "5", "done", true).status(); },
       "editMessageText",
       {json("chat_id", R"("42")"), json("message_id", "5"),
        json("reply_markup", R"({"inline_keyboard":[]})"), json("text", R"("done")")}},
      {"delete", [](const Client& c) { return c.DeleteMessage(Bg(), "42", "9").status(); },
       "deleteMessage", {json("chat_id", R"("42")"), json("message_id", "9")}},
      {"react to a chat-qualified message in a topic",
       [](const Client& c) {
         return c.React(Bg(), "-100:topic:7", "-100:55", "\xf0\x9f\x91\x8d").status();
       },
       "setMessageReaction",
       {json("chat_id", R"("-100")"), json("message_id", "55"),
        json("reaction", "[{\"emoji\":\"\xf0\x9f\x91\x8d\",\"type\":\"emoji\"}]")}},
      {"clear a reaction",
       [](const Client& c) { return c.React(Bg(), "-100", "55", "").status(); },
       "setMessageReaction",
       {json("chat_id", R"("-100")"), json("message_id", "55"), json("reaction", "[]")}},
      {"typing in a topic",
       [](const Client& c) { return c.SetTyping(Bg(), "-100:topic:7", true); }, "sendChatAction",
       {json("action", R"("typing")"), json("chat_id", R"("-100")"),
        json("message_thread_id", "7")}},
      {"typing off", [](const Client& c) { return c.SetTyping(Bg(), "-100", false); }, "", {}},
      {"poll with one choice",
       [](const Client& c) { return c.CreatePoll(Bg(), "42", "Q?", 1, {"a", "b"}).status(); },
       "sendPoll",
       {json("allows_multiple_answers", "false"), json("chat_id", R"("42")"),
        json("options", R"([{"text":"a"},{"text":"b"}])"), json("question", R"("Q?")")}},
      {"poll with two choices and no options",
       [](const Client& c) { return c.CreatePoll(Bg(), "42", "Q?", 2, {}).status(); },
       "sendPoll",
       {json("allows_multiple_answers", "true"), json("chat_id", R"("42")"),
        json("options", "[]"), json("question", R"("Q?")")}},
      {"group member",
       [](const Client& c) { return c.IsGroupAdmin(Bg(), "-100:topic:7", "77").status(); },
       "getChatMember", {json("chat_id", R"("-100")"), json("user_id", "77")}},
      {"callback answer cut to 200 code points",
       [&](const Client& c) { return c.AnswerCallback(Bg(), "cb-1", long_text, true); },
       "answerCallbackQuery",
       {json("callback_query_id", R"("cb-1")"), json("show_alert", "true"),
        json("text", "\"" + cut + "\"")}},
      {"long poll",
       [](const Client& c) { return c.GetUpdates(Bg(), std::nullopt, 30s).status(); },
       "getUpdates",
       {json("allowed_updates",
             R"(["message","edited_message","message_reaction","callback_query","poll_answer"])"),
        json("limit", "100"), json("offset", "null"), json("timeout", "30")}},
      {"commands",
       [](const Client& c) {
         return c.SetCommands(Bg(), {{{"command", "start"}, {"description", "Start"}}});
       },
       "setMyCommands", {json("commands", R"([{"command":"start","description":"Start"}])")}},
      {"webhook removal", [](const Client& c) { return c.DeleteWebhook(Bg()); }, "deleteWebhook",
       {json("drop_pending_updates", "false")}},
      {"identity", [](const Client& c) { return c.GetMe(Bg()).status(); }, "getMe", {}},
      {".ogg without voice goes as a document",
       [&](const Client& c) {
         return c.SendFile(Bg(), "42", ogg, std::nullopt, std::nullopt, {}).status();
       },
       "sendDocument",
       {part("chat_id", "42"),
        file("document", "OggS-bytes", "voice.ogg", "application/octet-stream")}},
      {".ogg with voice",
       [&](const Client& c) {
         return c.SendFile(Bg(), "42", ogg, std::nullopt, std::nullopt, {.voice = true})
             .status();
       },
       "sendVoice",
       {part("chat_id", "42"), file("voice", "OggS-bytes", "voice.ogg", "application/octet-stream")}},
      {".JPG in a topic with a caption",
       [&](const Client& c) {
         return c.SendFile(Bg(), "-100:topic:7", jpg, "image/jpeg", "look", {}).status();
       },
       "sendPhoto",
       {part("chat_id", "-100"), part("message_thread_id", "7"), part("caption", "look"),
        file("photo", std::string("\xff\xd8\0jpeg", 7), "Photo.JPG", "image/jpeg")}},
      {"audio/ogg with parameters and voice",
       [&](const Client& c) {
         return c.SendFile(Bg(), "42", opus, "audio/ogg; codecs=opus", std::nullopt,
                           {.voice = true})
             .status();
       },
       "sendVoice",
       {part("chat_id", "42"), file("voice", "opus-bytes", "note.bin", "audio/ogg; codecs=opus")}},
      {"a MIME type in capitals is no audio kind",
       [&](const Client& c) {
         return c.SendFile(Bg(), "42", opus, "Audio/ogg", std::nullopt, {.voice = true}).status();
       },
       "sendDocument", {part("chat_id", "42"), file("document", "opus-bytes", "note.bin", "Audio/ogg")}},
      {"sticker over document",
       [&](const Client& c) {
         return c.SendFile(Bg(), "42", jpg, std::nullopt, std::nullopt,
                           {.document = true, .sticker = true})
             .status();
       },
       "sendSticker",
       {part("chat_id", "42"), file("sticker", std::string("\xff\xd8\0jpeg", 7), "Photo.JPG",
                                    "application/octet-stream")}},
      {"file name without quotes and line breaks",
       [&](const Client& c) {
         return c.SendFile(Bg(), "42", odd, std::nullopt, std::nullopt, {}).status();
       },
       "sendPhoto", {part("chat_id", "42"), file("photo", "png", "abc.png", "application/octet-stream")}},
  };
  for (const auto& c0 : kCases) {
    SCOPED_TRACE(c0.name);
    size_t before = Recorded();
    base::Status s = c0.run(c);
    ASSERT_TRUE(s.ok()) << s.message();
    auto calls = fake_.Calls();
    if (c0.method.empty()) {
      EXPECT_EQ(calls.size(), before);
      continue;
    }
    ASSERT_EQ(calls.size(), before + 1);
    const BotAPICall& got = calls.back();
    EXPECT_EQ(got.method, c0.method);
    EXPECT_EQ(got.token, kToken);
    EXPECT_EQ(Show(got.fields), Show(c0.fields)) << got.body;
  }
}

TEST_F(TelegramClient, ReadsWhatItInterprets) {
  Client c = NewTestClient();
  auto sent = c.SendReply(Bg(), "-100", "hi", std::nullopt);
  ASSERT_TRUE(sent.ok());
  auto message = DecodeTextMessage(*sent);
  ASSERT_TRUE(message.ok()) << *sent;
  EXPECT_GT(message->MessageID, 0);
  EXPECT_EQ(message->Chat.ID, -100);

  auto me = c.GetMe(Bg());
  ASSERT_TRUE(me.ok());
  EXPECT_EQ(me->ID, 123456);
  EXPECT_TRUE(me->IsBot);
  EXPECT_EQ(me->Username, "q_bot");

  const struct {
    std::string member;
    std::string sender;
    bool admin;
  } kMembers[] = {
      {R"({"status":"administrator","user":{"id":77}})", "77", true},
      {R"({"status":"creator","user":{"id":77}})", "77", true},
      {R"({"status":"administrator","user":{"id":77}})", "78", false},
      {R"({"status":"member","user":{"id":77}})", "77", false},
      {R"({"status":"administrator"})", "0", false},
  };
  for (const auto& m : kMembers) {
    SCOPED_TRACE(m.member + " " + m.sender);
    fake_.SetResult("getChatMember", m.member);
    auto admin = c.IsGroupAdmin(Bg(), "-100", m.sender);
    ASSERT_TRUE(admin.ok()) << admin.error().message();
    EXPECT_EQ(*admin, m.admin);
  }

  std::string bytes(3 * 1024 * 1024, 'z');
  fake_.SetResult("getFile", R"({"file_id":"f","file_path":"docs/a b.pdf","file_size":3145728})");
  fake_.AddFile("docs/a b.pdf", bytes);
  auto downloaded = c.DownloadFile(Bg(), "f");
  ASSERT_TRUE(downloaded.ok()) << downloaded.error().message();
  EXPECT_EQ(*downloaded, bytes);
  EXPECT_EQ(fake_.Calls().back().path, "docs/a b.pdf");

  // Updates come back in order; an offset drops the older ones.
  for (int id : {11, 12, 13}) fake_.EnqueueUpdate(R"({"update_id":)" + std::to_string(id) + "}");
  auto all = c.GetUpdates(Bg(), std::nullopt, 0s);
  ASSERT_TRUE(all.ok());
  ASSERT_EQ(all->size(), 3u);
  EXPECT_EQ((*all)[0].UpdateID, 11);
  EXPECT_EQ((*all)[2].UpdateID, 13);
  auto later = c.GetUpdates(Bg(), 13, 0s);
  ASSERT_TRUE(later.ok());
  ASSERT_EQ(later->size(), 1u);
  EXPECT_EQ((*later)[0].UpdateID, 13);
}

TEST_F(TelegramClient, RefusesBadInputBeforeSendingAnything) {
  Client c = NewTestClient();
  using Run = std::function<base::Status(const Client&)>;
  const struct {
    const char* name;
    Run run;
    const base::Sentinel& want;
  } kCases[] = {
      {"unsupported method",
       [](const Client& c) { return c.Call(Bg(), "sendSticker", base::json::Value::Object()).status(); },
       ErrMethod},
      {"body that is not an object",
       [](const Client& c) { return c.Call(Bg(), "getMe", base::json::Value::Array()).status(); },
       ErrEncoding},
      {"topic without a chat",
       [](const Client& c) { return c.SendReply(Bg(), ":topic:5", "x", std::nullopt).status(); },
       ErrTopicNoChat},
      {"topic that is not a number",
       [](const Client& c) { return c.SetTyping(Bg(), "-1:topic:x", true); }, ErrTopicID},
      {"reply target that is not a number",
       [](const Client& c) { return c.SendReply(Bg(), "42", "x", "42:abc").status(); },
       ErrReplyIdentity},
      {"edit of a chat-qualified message",
       [](const Client& c) { return c.EditText(Bg(), "-100", "-100:5", "x", false).status(); },
       ErrMessageIdentity},
      {"reaction to another chat's message",
       [](const Client& c) { return c.React(Bg(), "-100:topic:7", "-200:55", "x").status(); },
       ErrOtherChat},
      {"reaction to a message that is not a number",
       [](const Client& c) { return c.React(Bg(), "-100", "-100:5x", "x").status(); }, ErrNumber},
      {"deletion of a message that is not a number",
       [](const Client& c) { return c.DeleteMessage(Bg(), "-100", "5x").status(); }, ErrNumber},
      {"negative sender",
       [](const Client& c) { return c.IsGroupAdmin(Bg(), "-100", "-5").status(); }, ErrNumber},
  };
  for (const auto& k : kCases) {
    SCOPED_TRACE(k.name);
    base::Status s = k.run(c);
    ASSERT_FALSE(s.ok());
    EXPECT_TRUE(s.Is(k.want)) << s.message();
    EXPECT_EQ(FailureOf(s), nullptr);
  }
  EXPECT_EQ(Recorded(), 0u);

  // A file that cannot be opened fails as an upload that was never sent.
  auto missing = c.SendFile(Bg(), "42", dir_.Join("missing.txt"), std::nullopt, std::nullopt, {});
  ASSERT_NE(FailureOf(missing.status()), nullptr);
  EXPECT_EQ(FailureOf(missing.status())->Class, "open upload");
  EXPECT_FALSE(FailureOf(missing.status())->Dispatched);
  // A MIME type with a line break would write headers of its own into the form.
  auto injected = c.SendFile(Bg(), "42", File("x.txt", "x"), "text/plain\r\nX-Evil: 1",
                             std::nullopt, {});
  ASSERT_NE(FailureOf(injected.status()), nullptr);
  EXPECT_EQ(FailureOf(injected.status())->Class, "unavailable");
  EXPECT_EQ(Recorded(), 0u);
}

TEST_F(TelegramClient, ClassifiesEveryFailureAndSendsNothingTwice) {
  Client c = NewTestClient();
  auto reply = [](int status, std::string body) {
    BotAPIFault f;
    f.kind = BotAPIFault::Kind::kReply;
    f.status = status;
    f.body = std::move(body);
    return f;
  };
  auto kind = [](BotAPIFault::Kind k) {
    BotAPIFault f;
    f.kind = k;
    return f;
  };
  BotAPIFault redirect = reply(302, "");
  redirect.headers = {{"Location", fake_.Origin() + "/bot" + kToken + "/sendMessage"}};
  BotAPIFault limited = reply(429, R"({"ok":false,"error_code":429,"description":"Too Many )"
                                   R"(Requests: retry after 5","parameters":{"retry_after":5}})");
  limited.headers = {{"Retry-After", "5"}};
  std::string oversized = R"({"ok":true,"result":")";
  oversized += std::string(kTwentyMiB + 1 - oversized.size() - 2, 'x') + "\"}";
  ASSERT_EQ(oversized.size(), kTwentyMiB + 1);
  std::string at_limit = oversized.substr(0, oversized.size() - 3) + "\"}";
  const std::string test_file = File("doc.txt", "document");

  using Run = std::function<base::Status(const Client&, const base::Context&)>;
  Run send = [](const Client& c, const base::Context& ctx) {
    return c.SendReply(ctx, "42", "hi", std::nullopt).status();
  };
  enum Setup { kNone, kCancelWhenHeld, kListenerDown };
  const struct {
    const char* name;
    std::string method;
    BotAPIFault fault;
    Run run;
    Setup setup;
    std::string cls;
    bool dispatched;
    int status;
    size_t records;
  } kCases[] = {
      {"answer that is not JSON", "sendMessage", reply(200, "<html>"), send, kNone, "provider",
       true, 200, 1},
      {"ok false", "sendMessage",
       reply(400, R"({"ok":false,"error_code":400,"description":"Bad Request"})"), send, kNone,
       "provider", true, 400, 1},
      {"null result", "sendMessage", reply(200, R"({"ok":true,"result":null})"), send, kNone,
       "provider", true, 200, 1},
      {"ok true under a 500", "sendMessage", reply(500, R"({"ok":true,"result":true})"), send,
       kNone, "provider", true, 500, 1},
      {"bad gateway", "sendMessage", reply(502, "bad gateway"), send, kNone, "provider", true,
       502, 1},
      {"redirect, not followed", "sendMessage", redirect, send, kNone, "provider", true, 302, 1},
      {"rate limit, neither waited on nor retried", "sendMessage", limited, send, kNone,
       "provider", true, 429, 1},
      {"answer of 20 MiB and one byte", "sendMessage", reply(200, oversized), send, kNone,
       "response", true, 200, 1},
      {"answer that is not UTF-8", "sendMessage", reply(200, "{\"ok\":true,\"result\":\"\xc3\"}"),
       send, kNone, "response", true, 200, 1},
      {"request read, connection closed", "sendMessage",
       kind(BotAPIFault::Kind::kReadAndClose), send, kNone, "transport", true, 0, 1},
      {"context ended while the request is held", "sendMessage", kind(BotAPIFault::Kind::kHold),
       send, kCancelWhenHeld, "transport", true, 0, 1},
      {"refused connection", "", {}, send, kListenerDown, "transport", false, 0, 0},
      {"deletion answered false", "deleteMessage", reply(200, R"({"ok":true,"result":false})"),
       [](const Client& c, const base::Context& ctx) {
         return c.DeleteMessage(ctx, "42", "9").status();
       },
       kNone, "unconfirmed_deletion", true, 0, 1},
      // The address is read once the head went out; the cut body never makes a whole request.
      {"upload to a malformed topic", "", {},
       [&](const Client& c, const base::Context& ctx) {
         return c.SendFile(ctx, "-1:topic:x", test_file, std::nullopt, std::nullopt, {})
             .status();
       },
       kNone, "transport", true, 0, 0},
      {"upload refused by rate limit", "sendDocument", limited,
       [&](const Client& c, const base::Context& ctx) {
         return c.SendFile(ctx, "42", test_file, std::nullopt, std::nullopt, {}).status();
       },
       kNone, "provider", true, 429, 1},
  };
  for (const auto& k : kCases) {
    SCOPED_TRACE(k.name);
    if (!k.method.empty()) fake_.InjectFault(k.method, 1, k.fault);
    size_t before = Recorded();
    base::CancelScope ctx = base::WithCancel(Bg());
    std::thread canceller;
    if (k.setup == kCancelWhenHeld) {
      canceller = std::thread([&] {
        base::CancelScope limit = base::WithTimeout(Bg(), 60s);
        EXPECT_TRUE(fake_.WaitCalls(limit, before + 1).ok());
        ctx.Cancel();
      });
    }
    if (k.setup == kListenerDown) fake_.StopListening();
    base::Status s = k.run(c, ctx);
    if (k.setup == kListenerDown) fake_.ResumeListening();
    if (canceller.joinable()) canceller.join();
    fake_.ReleaseHeld();
    const Failure* f = FailureOf(s);
    ASSERT_NE(f, nullptr) << s.message();
    EXPECT_EQ(f->Class, k.cls);
    EXPECT_EQ(f->Dispatched, k.dispatched);
    EXPECT_EQ(f->Status, k.status);
    EXPECT_EQ(s.message(), "Telegram request failed: " + k.cls);
    EXPECT_EQ(Recorded() - before, k.records);
  }

  // The largest answer still passes.
  fake_.InjectFault("sendMessage", 1, reply(200, at_limit));
  EXPECT_TRUE(send(c, Bg()).ok());
}

// While the listener is down a new request is refused before anything was sent, and a long
// poll already held on its connection still gets the next update.
TEST_F(TelegramClient, AHeldLongPollOutlivesTheListener) {
  Client c = NewTestClient();
  fake_.SetPollCap(60s);
  base::Result<std::vector<Update>> polled = ErrNativeMessage;
  std::thread poller([&] { polled = c.GetUpdates(Bg(), std::nullopt, 30s); });
  base::CancelScope limit = base::WithTimeout(Bg(), 60s);
  ASSERT_TRUE(fake_.WaitCalls(limit, 1).ok());
  fake_.StopListening();
  base::Status refused = c.SetTyping(Bg(), "42", true);
  fake_.EnqueueUpdate(R"({"update_id":21})");
  poller.join();
  fake_.ResumeListening();
  ASSERT_NE(FailureOf(refused), nullptr);
  EXPECT_FALSE(FailureOf(refused)->Dispatched);
  ASSERT_TRUE(polled.ok()) << polled.error().message();
  ASSERT_EQ(polled->size(), 1u);
  EXPECT_EQ((*polled)[0].UpdateID, 21);
  EXPECT_TRUE(c.SetTyping(Bg(), "42", true).ok());
  EXPECT_EQ(Recorded(), 2u);
}

TEST_F(TelegramClient, RefusesWhatItReadsWhenItIsMalformed) {
  Client c = NewTestClient();
  // One malformed update refuses the batch; nothing of it reaches the caller.
  fake_.EnqueueUpdate(R"({"update_id":1})");
  fake_.EnqueueUpdate(R"({"update_id":2,"message":{"message_id":1}})");
  fake_.EnqueueUpdate(R"({"update_id":3})");
  EXPECT_TRUE(c.GetUpdates(Bg(), std::nullopt, 0s).Is(ErrNativeMessage));

  fake_.SetResult("getMe", R"({"id":"1","first_name":"x"})");
  EXPECT_TRUE(c.GetMe(Bg()).Is(ErrNativeMessage));
  fake_.SetResult("getChatMember", R"({"status":5})");
  EXPECT_TRUE(c.IsGroupAdmin(Bg(), "-1", "5").Is(ErrMemberResponse));

  const struct {
    const char* name;
    std::string file;      // getFile's result
    std::string bytes;     // what the download answers; none when empty
    const base::Sentinel& want;
    size_t records;  // getFile, and the GET when one is made
  } kCases[] = {
      {"declared above 20 MiB", R"({"file_path":"big","file_size":20971521})", "", ErrFile, 1},
      {"no path", R"({"file_size":5})", "", ErrFile, 1},
      {"size that is not a number", R"({"file_path":"a","file_size":"5"})", "", ErrFile, 1},
      {"download above 20 MiB", R"({"file_path":"big"})", std::string(kTwentyMiB + 1, 'b'),
       ErrDownload, 2},
      {"download not found", R"({"file_path":"gone"})", "", ErrDownload, 2},
  };
  for (const auto& k : kCases) {
    SCOPED_TRACE(k.name);
    fake_.SetResult("getFile", k.file);
    if (!k.bytes.empty()) fake_.AddFile("big", k.bytes);
    size_t before = Recorded();
    auto got = c.DownloadFile(Bg(), "f");
    ASSERT_FALSE(got.ok());
    EXPECT_TRUE(got.Is(k.want)) << got.error().message();
    EXPECT_EQ(Recorded() - before, k.records);
  }
}

TEST_F(TelegramClient, RunsTheOwnershipCheckAroundEveryExchange) {
  static const base::Sentinel kLost("control ownership lost");
  Client c = NewTestClient();
  c.Check = [](const base::Context&) -> base::Status { return kLost; };
  auto before = c.SendReply(Bg(), "42", "hi", std::nullopt);
  EXPECT_TRUE(before.Is(kLost));
  EXPECT_EQ(FailureOf(before.status()), nullptr);
  EXPECT_EQ(Recorded(), 0u);
  fake_.SetResult("getFile", R"({"file_path":"a"})");
  fake_.AddFile("a", "secret bytes");
  // The check runs before and after getFile, then before the GET.
  std::atomic<int> checks{0}, fail_at{3};
  c.Check = [&](const base::Context&) -> base::Status {
    return ++checks == fail_at ? base::Status(kLost) : base::Status();
  };
  EXPECT_TRUE(c.DownloadFile(Bg(), "f").Is(kLost));
  EXPECT_EQ(Recorded(), 1u);

  // Lost after a good answer: the answer is withheld though Telegram may have acted.
  checks = 0;
  fail_at = 2;
  auto after = c.SendReply(Bg(), "42", "hi", std::nullopt);
  const Failure* f = FailureOf(after.status());
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->Class, "ownership");
  EXPECT_TRUE(f->Dispatched);
  EXPECT_EQ(f->Status, 0);
  EXPECT_EQ(Recorded(), 2u);
}

// A TLS handshake that fails never sent the request. The seam points the client's requests
// at a local TLS server whose certificate this process does not trust.
TEST(TelegramClientTLS, AFailedHandshakeIsNotDispatched) {
  const std::string certs = std::string(QUORVEL_TEST_SOURCE_DIR) + "/src/httpclient/testdata/";
  testing::HTTPServerOptions options;
  options.tls_certificate_file = certs + "server.pem";
  options.tls_key_file = certs + "server.key";
  std::atomic<int> seen{0};
  testing::HTTPServer server(
      [&](const testing::HTTPRequest&) {
        ++seen;
        return testing::HTTPReply(200, R"({"ok":true,"result":true})");
      },
      options);
  ::setenv("SSL_CERT_FILE", (certs + "other_ca.pem").c_str(), 1);
  const std::string https = "https://127.0.0.1:" + std::to_string(server.port());
  auto c = NewClientWithHTTP(kToken, kBotAPIOrigin,
                             [&](const base::Context& ctx, const httpclient::Request& r) {
                               httpclient::Request moved = r;
                               moved.url = https + r.url.substr(std::string(kBotAPIOrigin).size());
                               return httpclient::Do(ctx, moved);
                             });
  ASSERT_TRUE(c.ok());
  base::Status s = c->DeleteWebhook(Bg());
  ::unsetenv("SSL_CERT_FILE");
  const Failure* f = FailureOf(s);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->Class, "transport");
  EXPECT_FALSE(f->Dispatched);
  EXPECT_EQ(seen.load(), 0);
}

// Many threads share one client. CTest also runs this under the thread sanitizer
// (telegram_client_tsan, in a build configured with -DQUORVEL_TSAN=ON).
TEST_F(TelegramClient, ServesManyThreadsAtOnce) {
  if (std::getenv("QUORVEL_CONCURRENCY_REQUIRE_TSAN") != nullptr) {
#if !defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "needs a build configured with -DQUORVEL_TSAN=ON";
#endif
  }
  const Client c = NewTestClient();
  constexpr int kThreads = 8, kCalls = 20;
  std::vector<std::thread> threads;
  std::vector<std::vector<int64_t>> ids(kThreads);
  std::atomic<int> failed{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kCalls; ++i) {
        auto sent = c.SendReply(Bg(), std::to_string(t), std::to_string(i), std::nullopt);
        auto m = sent.ok() ? DecodeTextMessage(*sent) : base::Result<TextMessage>(sent.error());
        if (!m.ok()) {
          ++failed;
          continue;
        }
        ids[t].push_back(m->MessageID);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failed.load(), 0);
  std::set<int64_t> distinct;
  for (const auto& v : ids) distinct.insert(v.begin(), v.end());
  EXPECT_EQ(distinct.size(), static_cast<size_t>(kThreads * kCalls));
  EXPECT_EQ(Recorded(), static_cast<size_t>(kThreads * kCalls));
}

}  // namespace
}  // namespace quorvel::telegram
