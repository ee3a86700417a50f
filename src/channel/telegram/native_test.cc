#include "channel/telegram/native.h"

#include <gtest/gtest.h>

#include "channel/telegram/internal/native_shapes.h"

namespace quorvel::telegram {
namespace {

const std::string kChat = R"({"id":-100,"type":"supergroup"})";
const std::string kUser = R"({"id":7,"is_bot":false,"first_name":"Ann"})";

std::string Message(const std::string& extra = "") {
  return R"({"message_id":1,"date":1700000000,"chat":)" + kChat + extra + "}";
}

// A message with `depth` levels of "reply_to_message" below it.
std::string Nested(int depth) {
  std::string m = Message();
  for (int i = 0; i < depth; ++i) m = Message(R"(,"reply_to_message":)" + m);
  return m;
}

std::string WithUpdate(const std::string& key, const std::string& value) {
  return R"({"update_id":5,")" + key + R"(":)" + value + "}";
}

TEST(NativeUpdate, AdmitsOnlyTheExpectedShapes) {
  const struct {
    const char* name;
    std::string update;
    bool ok;
  } kCases[] = {
      {"only update_id", R"({"update_id":1})", true},
      {"a kind not asked for", R"({"update_id":1,"chat_member":{"x":[1,{"y":null}]}})", true},
      {"update_id quoted", R"({"update_id":"5"})", false},
      {"update_id 1.0", R"({"update_id":1.0})", false},
      {"update_id with exponent", R"({"update_id":1e2})", false},
      {"update_id beyond 64 bits", R"({"update_id":9223372036854775808})", false},
      {"update_id at the 64-bit minimum", R"({"update_id":-9223372036854775808})", true},
      {"update_id null", R"({"update_id":null})", false},
      {"update_id under an escaped key", R"({"\u0075pdate_id":3})", true},
      {"not an object", R"([{"update_id":1}])", false},
      {"text after the object", R"({"update_id":1} x)", false},
      {"invalid UTF-8 in an ignored member", "{\"update_id\":1,\"x\":\"\xff\"}", false},

      {"message without from", WithUpdate("message", Message()), true},
      {"message with from null", WithUpdate("message", Message(R"(,"from":null)")), true},
      {"message with a bad from", WithUpdate("message", Message(R"(,"from":{"id":1})")), false},
      {"message with chat null",
       WithUpdate("message", R"({"message_id":1,"date":2,"chat":null})"), false},
      {"message without chat", WithUpdate("message", R"({"message_id":1,"date":2})"), false},
      {"message with text 5", WithUpdate("message", Message(R"(,"text":5)")), false},
      {"message with an empty photo", WithUpdate("message", Message(R"(,"photo":[])")), true},
      {"photo size without file_id", WithUpdate("message", Message(R"(,"photo":[{}])")), false},
      {"photo as an object",
       WithUpdate("message", Message(R"(,"photo":{"file_id":"a"})")), false},
      {"voice with a file_id", WithUpdate("message", Message(R"(,"voice":{"file_id":"v"})")),
       true},
      {"sticker with a numeric file_id",
       WithUpdate("message", Message(R"(,"sticker":{"file_id":5})")), false},
      {"media_group_id as a number",
       WithUpdate("edited_message", Message(R"(,"media_group_id":5)")), false},
      {"128 nested replies", WithUpdate("message", Nested(128)), true},
      {"129 nested replies", WithUpdate("message", Nested(129)), false},

      {"callback query", WithUpdate("callback_query", R"({"id":"c","from":)" + kUser + "}"),
       true},
      {"callback query without from", WithUpdate("callback_query", R"({"id":"c"})"), false},
      {"callback query with message null",
       WithUpdate("callback_query", R"({"id":"c","message":null,"from":)" + kUser + "}"), true},
      {"callback query with a bad message",
       WithUpdate("callback_query", R"({"id":"c","message":{},"from":)" + kUser + "}"), false},

      {"poll answer without option_ids",
       WithUpdate("poll_answer", R"({"poll_id":"p","user":)" + kUser + "}"), true},
      {"poll answer without user", WithUpdate("poll_answer", R"({"poll_id":"p"})"), false},
      {"option_ids at their bounds",
       WithUpdate("poll_answer", R"({"poll_id":"p","option_ids":[0,4294967295],"user":)" +
                                     kUser + "}"),
       true},
      {"option_ids holding -1",
       WithUpdate("poll_answer", R"({"poll_id":"p","option_ids":[-1],"user":)" + kUser + "}"),
       false},
      {"option_ids holding 4294967296",
       WithUpdate("poll_answer",
                  R"({"poll_id":"p","option_ids":[4294967296],"user":)" + kUser + "}"),
       false},

      {"reaction by a chat",
       WithUpdate("message_reaction",
                  R"({"message_id":3,"date":4,"chat":)" + kChat + R"(,"actor_chat":)" + kChat +
                      "}"),
       true},
      {"reaction without date",
       WithUpdate("message_reaction", R"({"message_id":3,"chat":)" + kChat + "}"), false},
      {"reaction with a bad user",
       WithUpdate("message_reaction",
                  R"({"message_id":3,"date":4,"chat":)" + kChat + R"(,"user":{}})"),
       false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    base::Status s = nativeUpdate(c.update);
    EXPECT_EQ(s.ok(), c.ok) << s.message();
    if (!s.ok()) {
      EXPECT_TRUE(s.Is(ErrNativeMessage));
    }
  }
}

TEST(NativeUpdate, ABatchIsAdmittedWholeOrNotAtAll) {
  std::string batch = "[";
  for (int i = 0; i < 100; ++i) {
    if (i > 0) batch += ",";
    batch += i == 57 ? R"({"message":)" + Message() + "}"
                     : R"({"update_id":)" + std::to_string(i) + "}";
  }
  batch += "]";
  auto refused = decodeUpdateBatch(batch);
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.Is(ErrNativeMessage));
  for (const char* not_a_batch : {"null", "{}", "", "[1]"}) {
    SCOPED_TRACE(not_a_batch);
    EXPECT_TRUE(decodeUpdateBatch(not_a_batch).Is(ErrNativeMessage));
  }

  // Members are kept exactly as sent, in the order sent; other members are dropped.
  const std::string message = "{ \"message_id\": 1, \"date\": 2, \"chat\": " + kChat + " }";
  auto got = decodeUpdateBatch(R"([{"update_id":9,"message":)" + message +
                               R"(,"poll":{}},{"update_id":3,"callback_query":null},)"
                               R"({"update_id":4}])");
  ASSERT_TRUE(got.ok()) << got.error().message();
  ASSERT_EQ(got->size(), 3u);
  EXPECT_EQ((*got)[0].UpdateID, 9);
  EXPECT_EQ((*got)[0].Message, message);
  EXPECT_EQ((*got)[1].UpdateID, 3);
  EXPECT_EQ((*got)[1].Callback, "null");
  const Update& bare = (*got)[2];
  EXPECT_TRUE(bare.Message.empty() && bare.EditedMessage.empty() && bare.Reaction.empty() &&
              bare.Callback.empty() && bare.PollAnswer.empty());
}

TEST(NativeDecode, ReadsTheTypedForms) {
  auto m = DecodeTextMessage(Message(
      R"(,"message_thread_id":12,"text":"h\u00e9","caption":null,"from":)" + kUser +
      R"(,"reply_to_message":{"message_id":4,"date":5,"chat":{"id":2,"type":"private","title":"T"}},"extra":[1])"));
  ASSERT_TRUE(m.ok()) << m.error().message();
  EXPECT_EQ(m->MessageID, 1);
  EXPECT_EQ(m->Date, 1700000000);
  EXPECT_EQ(m->Chat.ID, -100);
  EXPECT_EQ(m->Chat.Kind, "supergroup");
  EXPECT_EQ(m->MessageThreadID, 12);
  EXPECT_EQ(m->Text, "h\xc3\xa9");
  EXPECT_FALSE(m->Caption.has_value());
  ASSERT_TRUE(m->From.has_value());
  EXPECT_EQ(m->From->FirstName, "Ann");
  EXPECT_FALSE(m->From->Username.has_value());
  ASSERT_TRUE(m->ReplyToMessage.has_value());
  EXPECT_EQ(m->ReplyToMessage->MessageID, 4);
  EXPECT_EQ(m->ReplyToMessage->Chat.Title, "T");
  EXPECT_FALSE(m->ReplyToMessage->From.has_value());

  for (const std::string& bad :
       {Message(R"(,"text":5)"), Message(R"(,"from":{"is_bot":"no"})"),
        Message(R"(,"message_thread_id":1.5)"), std::string("[]")}) {
    SCOPED_TRACE(bad);
    EXPECT_TRUE(DecodeTextMessage(bad).Is(ErrNativeMessage));
  }
}

TEST(Destination, SplitsAtTheLastTopicMarker) {
  const struct {
    std::string address;
    std::string chat;
    std::optional<int64_t> thread;
    const base::Sentinel* error;
  } kCases[] = {
      {"12345", "12345", std::nullopt, nullptr},
      {"", "", std::nullopt, nullptr},
      {"not a number", "not a number", std::nullopt, nullptr},
      {"-100123:topic:7", "-100123", 7, nullptr},
      {"-1:topic:+7", "-1", 7, nullptr},
      {"-1:topic:-7", "-1", -7, nullptr},
      {"a:topic:b:topic:5", "a:topic:b", 5, nullptr},
      {":topic:7", "", std::nullopt, &ErrTopicNoChat},
      {"-1:topic:", "", std::nullopt, &ErrTopicID},
      {"-1:topic:x", "", std::nullopt, &ErrTopicID},
      {"-1:topic: 7", "", std::nullopt, &ErrTopicID},
      {"-1:topic:9223372036854775808", "", std::nullopt, &ErrTopicID},
      {"-1:topic:5:topic:", "", std::nullopt, &ErrTopicID},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.address);
    auto got = Destination(c.address);
    if (c.error != nullptr) {
      ASSERT_FALSE(got.ok());
      EXPECT_TRUE(got.Is(*c.error)) << got.error().message();
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(got->ChatID, c.chat);
    EXPECT_EQ(got->Thread, c.thread);
  }
}

}  // namespace
}  // namespace quorvel::telegram
