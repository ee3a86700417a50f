// The WhatsApp transport client against a transport played by a Unix socket peer in the
// test: the wire form of requests, the limits, the reply forms, dispatched and
// not-dispatched failures, the media handoff and the group administrator test.
#include "channel/whatsapp/client.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "base/context.h"
#include "testing/fake_whatsapp.h"
#include "testing/temp_dir.h"

namespace quorvel::whatsapp {
namespace {

base::Context Bg() { return base::Context::Background(); }

class WhatsAppClient : public ::testing::Test {
 protected:
  WhatsAppClient() : peer_(dir_.Join("transport.sock")) {
    client_.Socket = peer_.path();
    client_.CheckControl = [this](const base::Context&) {
      return control_ok_ ? base::Status() : base::Status(base::Error::Message("control lost"));
    };
  }
  // The request line the peer received last.
  std::string LastRequest() {
    auto all = peer_.Requests();
    return all.empty() ? "" : all.back();
  }

  testing::TempDir dir_;
  testing::FakeWhatsApp peer_;
  Client client_;
  std::atomic<bool> control_ok_{true};
};

void ExpectFailure(const base::Status& status, bool dispatched, const std::string& message) {
  ASSERT_FALSE(status.ok());
  const Failure* f = status.error().As<Failure>();
  ASSERT_NE(f, nullptr) << status.message();
  EXPECT_EQ(f->Dispatched, dispatched) << status.message();
  EXPECT_EQ(status.message(), message);
}

TEST_F(WhatsAppClient, WritesCanonicalRequestLines) {
  ASSERT_TRUE(client_.SendText(Bg(), {"c1", "hi", std::nullopt, std::nullopt, {}}).ok());
  EXPECT_EQ(LastRequest(),
            R"({"chat_id":"c1","kind":"send_text","mentions":[],"reply_to":null,)"
            R"("reply_to_sender":null,"text":"hi"})");
  ASSERT_TRUE(client_.SendFile(Bg(), {"c1", "/f.ogg", "audio/ogg", std::nullopt, true,
                                      std::nullopt, false, false})
                  .ok());
  EXPECT_EQ(LastRequest(),
            R"({"caption":null,"chat_id":"c1","document":false,"kind":"send_file",)"
            R"("mime_type":"audio/ogg","path":"/f.ogg","sticker":false,"voice":true})");
  ASSERT_TRUE(client_.SendFile(Bg(), {"c1", "/f.ogg", std::nullopt, std::nullopt, true, 7u,
                                      false, false})
                  .ok());
  EXPECT_NE(LastRequest().find(R"("duration_seconds":7,)"), std::string::npos);
  ASSERT_TRUE(client_.VotePoll(Bg(), {"c1", "p1", std::nullopt}).ok());
  EXPECT_EQ(LastRequest(), R"({"chat_id":"c1","kind":"vote_poll","options":null,"poll_id":"p1"})");
  ASSERT_TRUE(client_.CreatePoll(Bg(), {"c1", "q?", {"a", "b"}, 1}).ok());
  EXPECT_EQ(LastRequest(),
            R"({"chat_id":"c1","kind":"create_poll","options":["a","b"],"question":"q?",)"
            R"("selectable":1})");
  ASSERT_TRUE(client_.SetTyping(Bg(), "c1", true).ok());
  EXPECT_EQ(LastRequest(), R"({"chat_id":"c1","kind":"typing","typing":true})");
}

TEST_F(WhatsAppClient, BoundsTheRequestBeforeConnecting) {
  // {"chat_id":"c","kind":"send_text","mentions":[],"reply_to":null,"reply_to_sender":null,"text":"..."}
  const size_t overhead =
      std::string(R"({"chat_id":"c","kind":"send_text","mentions":[],"reply_to":null,)"
                  R"("reply_to_sender":null,"text":""})")
          .size();
  std::string text(kMaxRequestBytes - overhead, 'x');
  ASSERT_TRUE(client_.SendText(Bg(), {"c", text, std::nullopt, std::nullopt, {}}).ok());
  EXPECT_EQ(LastRequest().size(), kMaxRequestBytes);
  text.push_back('x');
  ExpectFailure(client_.SendText(Bg(), {"c", text, std::nullopt, std::nullopt, {}}).status(),
                false, "WhatsApp request is too large");
  EXPECT_EQ(peer_.Requests().size(), 1u);

  const struct {
    const char* name;
    std::function<base::Status()> call;
    bool dispatched;
    std::string message;
  } kRefusals[] = {
      {"text not UTF-8",
       [&] { return client_.SendText(Bg(), {"c", "a\xff", std::nullopt, std::nullopt, {}}).status(); },
       false, "WhatsApp request contains invalid UTF-8"},
      {"mention not UTF-8",
       [&] { return client_.SendText(Bg(), {"c", "a", std::nullopt, std::nullopt, {"\xc3"}}).status(); },
       false, "WhatsApp request contains invalid UTF-8"},
      {"reaction not UTF-8",
       [&] { return client_.React(Bg(), {"c", "m", "\xff", std::nullopt}).status(); }, false,
       "invalid WhatsApp reaction"},
      {"reaction sender not UTF-8",
       [&] { return client_.React(Bg(), {"c", "m", "x", "\xff"}).status(); }, false,
       "invalid WhatsApp reaction sender"},
      {"typing chat not UTF-8", [&] { return client_.SetTyping(Bg(), "\xff", true); }, false,
       "WhatsApp typing chat is invalid UTF-8"},
      {"other request not UTF-8",
       [&] { return client_.Revoke(Bg(), {"\xff", "m"}).status(); }, false,
       "invalid WhatsApp request"},
      {"control lost",
       [&] {
         control_ok_ = false;
         auto s = client_.Revoke(Bg(), {"c", "m"}).status();
         control_ok_ = true;
         return s;
       },
       false, "control lost"},
  };
  for (const auto& c : kRefusals) {
    SCOPED_TRACE(c.name);
    ExpectFailure(c.call(), c.dispatched, c.message);
  }
  EXPECT_EQ(peer_.Requests().size(), 1u);
  EXPECT_EQ(client_.IsGroupAdmin(Bg(), "\xff", "s").status().message(),
            "invalid WhatsApp group administrator identity");
  EXPECT_EQ(client_.ReadMessage(Bg(), "c", "\xff").status().message(),
            "invalid WhatsApp quote identity");

  Client unowned;
  unowned.Socket = peer_.path();
  ExpectFailure(unowned.Doctor(Bg()).status(), false,
                "WhatsApp transport requires current Control ownership");
  EXPECT_EQ(peer_.Requests().size(), 1u);
}

TEST_F(WhatsAppClient, ReadsEveryReplyForm) {
  const std::string big_value(kMaxReplyBytes - std::string(R"({"ok":true,"value":""})").size(), 'v');
  const struct {
    const char* name;
    std::optional<std::string> reply;  // none: hang up
    size_t limit;
    std::optional<std::string> value;  // none: a dispatched failure with `message`
    std::string message;
  } kCases[] = {
      {"ok without a value", "{\"ok\":true}\n", kMaxReplyBytes, "null", ""},
      {"a value, canonicalised", "{ \"value\": {\"b\":1, \"a\":[true]}, \"ok\": true }\n",
       kMaxReplyBytes, R"({"a":[true],"b":1})", ""},
      {"no final line feed", R"({"ok":true,"value":"x"})", kMaxReplyBytes, R"("x")", ""},
      {"refused without a text", "{\"ok\":false}\n", kMaxReplyBytes, std::nullopt,
       "native WhatsApp request failed"},
      {"refused with a text", "{\"ok\":false,\"error\":\"chat not found\"}\n", kMaxReplyBytes,
       std::nullopt, "chat not found"},
      {"no ok", "{\"value\":1}\n", kMaxReplyBytes, std::nullopt, "decode native WhatsApp response"},
      {"not JSON", "ok\n", kMaxReplyBytes, std::nullopt, "decode native WhatsApp response"},
      {"hung up after the request", std::nullopt, kMaxReplyBytes, std::nullopt,
       "decode native WhatsApp response"},
      {"a reply of exactly the limit", R"({"ok":true,"value":")" + big_value.substr(1) + "\"}\n",
       kMaxReplyBytes, "\"" + big_value.substr(1) + "\"", ""},
      {"one byte over the limit", R"({"ok":true,"value":")" + big_value + "\"}\n",
       kMaxReplyBytes, std::nullopt, "native WhatsApp response exceeds its byte limit"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    peer_.SetHandler([&](const std::string&) { return c.reply; });
    auto got = client_.callLimitTimeout(Bg(), {"doctor", {}}, c.limit, std::chrono::seconds(90));
    if (c.value) {
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_EQ(*got, *c.value);
    } else {
      ExpectFailure(got.status(), true, c.message);
    }
  }
  // read_message has the larger limit.
  const std::string message_reply =
      R"({"ok":true,"value":")" +
      std::string(kMaxMessageReplyBytes - std::string(R"({"ok":true,"value":""})").size() - 1, 'm') +
      "\"}\n";
  ASSERT_EQ(message_reply.size(), kMaxMessageReplyBytes);
  peer_.SetHandler([&](const std::string&) { return message_reply; });
  EXPECT_TRUE(client_.ReadMessage(Bg(), "c", "m").ok());
}

TEST_F(WhatsAppClient, TellsWhetherTheRequestMayHaveArrived) {
  Client missing = client_;
  missing.Socket = dir_.Join("absent.sock");
  auto got = missing.Doctor(Bg());
  ASSERT_FALSE(got.ok());
  ASSERT_NE(got.error().As<Failure>(), nullptr);
  EXPECT_FALSE(got.error().As<Failure>()->Dispatched);
  EXPECT_EQ(got.error().message().rfind("native WhatsApp transport is unavailable: ", 0), 0u)
      << got.error().message();

  // A peer of another process identity is refused before a byte is written.
  Client pinned = client_;
  pinned.ExpectedPID = static_cast<uint32_t>(::getpid()) + 1;
  ExpectFailure(pinned.Doctor(Bg()).status(), false,
                "native WhatsApp peer PID did not match configured process");
  pinned.ExpectedPID = static_cast<uint32_t>(::getpid());
  EXPECT_TRUE(pinned.Doctor(Bg()).ok());
  EXPECT_EQ(peer_.Requests().size(), 1u);

  // A call whose context ends while the transport holds the request: dispatched.
  peer_.Hold();
  base::CancelScope scope = base::WithCancel(Bg());
  std::thread canceller([&] {
    (void)peer_.WaitRequests(Bg(), 2);
    scope.Cancel();
  });
  auto held = client_.Doctor(scope);
  canceller.join();
  peer_.Release();
  ASSERT_FALSE(held.ok());
  EXPECT_TRUE(held.error().As<Failure>()->Dispatched);
  EXPECT_TRUE(held.Is(base::ErrCanceled)) << held.error().message();
}

TEST_F(WhatsAppClient, AnswersTheGroupAdministratorQuestion) {
  const struct {
    const char* reply;
    std::optional<bool> want;  // none: an error
  } kCases[] = {
      {R"({"ok":true,"value":{"is_admin":true}})", true},
      {R"({"ok":true,"value":{"is_admin":"yes"}})", false},
      {R"({"ok":true,"value":{}})", false},
      {R"({"ok":true,"value":[true]})", std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.reply);
    peer_.SetHandler([&](const std::string&) { return std::string(c.reply) + "\n"; });
    auto got = client_.IsGroupAdmin(Bg(), "g1", "s1");
    if (c.want) {
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().message(), "invalid WhatsApp group administrator response");
    }
  }
  EXPECT_EQ(LastRequest(), R"({"chat_id":"g1","kind":"is_group_admin","sender_id":"s1"})");
}

class MediaHandoff : public WhatsAppClient {
 protected:
  MediaHandoff() {
    home_ = dir_.Join("home");
    EXPECT_EQ(::mkdir(home_.c_str(), 0700), 0);
  }
  void Handoff(const std::string& path) {
    peer_.SetHandler([path](const std::string&) {
      return R"({"ok":true,"value":{"path":")" + path + "\"}}\n";
    });
  }
  std::string home_;
};

TEST_F(MediaHandoff, ReturnsTheFileInsideTheHome) {
  const std::string file = home_ + "/media.bin";
  {
    int fd = ::open(file.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(kMaxMediaBytes)), 0);
    ::close(fd);
  }
  Handoff(file);
  auto got = client_.DownloadMedia(Bg(), home_, "c1", "m1", std::string_view("  "));
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got->size(), kMaxMediaBytes);
  EXPECT_EQ(LastRequest(), R"({"chat_id":"c1","kind":"download_media","message_id":"m1"})");
  ASSERT_TRUE(client_.DownloadMedia(Bg(), home_, "c1", "m1", std::string_view(" loc ")).ok());
  EXPECT_EQ(LastRequest(), R"({"chat_id":"c1","kind":"download_media","message_id":"loc"})");

  ASSERT_EQ(::truncate(file.c_str(), static_cast<off_t>(kMaxMediaBytes + 1)), 0);
  EXPECT_EQ(client_.DownloadMedia(Bg(), home_, "c1", "m1", std::nullopt).status().message(),
            "native WhatsApp media handoff is not a bounded regular file");

  const std::string outside = dir_.Join("outside.bin");
  ASSERT_EQ(::close(::open(outside.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600)), 0);
  ASSERT_EQ(::symlink(outside.c_str(), (home_ + "/link.bin").c_str()), 0);
  Handoff(home_ + "/link.bin");
  EXPECT_EQ(client_.DownloadMedia(Bg(), home_, "c1", "m1", std::nullopt).status().message(),
            "native WhatsApp media escaped Quorvel home");
  Handoff("relative/path");
  EXPECT_EQ(client_.DownloadMedia(Bg(), home_, "c1", "m1", std::nullopt).status().message(),
            "native WhatsApp media response has no private path");

  const size_t before = peer_.Requests().size();
  EXPECT_EQ(client_.DownloadMedia(Bg(), home_, "c1", "m1", std::string(1025, 'l')).status().message(),
            "invalid scoped WhatsApp media identity");
  EXPECT_EQ(client_.DownloadMedia(Bg(), "relative", "c1", "m1", std::nullopt).status().message(),
            "invalid scoped WhatsApp media identity");
  EXPECT_EQ(peer_.Requests().size(), before);
}

TEST_F(MediaHandoff, RetriesThreeTimesWithGrowingWaits) {
  const std::string file = home_ + "/media.bin";
  ASSERT_EQ(::close(::open(file.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600)), 0);
  base::FakeClock clock;
  for (int failures : {3, 4}) {
    SCOPED_TRACE(failures);
    std::mutex mu;
    std::vector<base::TimePoint> arrivals;
    std::atomic<int> count{0};
    peer_.SetHandler([&](const std::string&) -> std::optional<std::string> {
      {
        std::lock_guard<std::mutex> lock(mu);
        arrivals.push_back(clock.Now());
      }
      if (++count <= failures) return std::string("{\"ok\":false,\"error\":\"not yet\"}\n");
      return R"({"ok":true,"value":{"path":")" + file + "\"}}\n";
    });
    std::atomic<bool> done{false};
    base::Result<std::string> got = base::Error::Message("not run");
    std::thread caller([&] {
      got = client_.DownloadMedia(base::Context::Background(clock), home_, "c1", "m1",
                                  std::nullopt);
      done = true;
    });
    // Fake time moves in small steps until the download ends.
    while (!done) {
      clock.Advance(std::chrono::milliseconds(5));
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    caller.join();
    ASSERT_EQ(arrivals.size(), 4u);
    const std::chrono::milliseconds kWaits[] = {std::chrono::milliseconds(250),
                                                std::chrono::milliseconds(750),
                                                std::chrono::milliseconds(2250)};
    for (int i = 0; i < 3; ++i) EXPECT_GE(arrivals[i + 1] - arrivals[i], kWaits[i]);
    if (failures == 3) {
      EXPECT_TRUE(got.ok());
    } else {
      ExpectFailure(got.status(), true, "not yet");
    }
  }
}

}  // namespace
}  // namespace quorvel::whatsapp
