// Every kind of action through the running lane: what reaches the WhatsApp transport (a
// Unix socket peer in the test) or the fake Bot API, and what the job and its item record.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/fs.h"
#include "control/delivery/testdata/lane_fixture.h"
#include "testing/fake_whatsapp.h"

namespace quorvel::delivery {
namespace {

using testutil::Bg;

const std::string kOwnerWA =
    R"({"account_id":"wa1","channel":"whatsapp","chat_id":"+15550001111","chat_kind":"direct",)"
    R"("delegation_chain":[],"local_session":false,"origin":"interactive","owner_id":"alice",)"
    R"("role":"owner","sender_id":"+15550001111"})";

class Actions : public testutil::LaneTest {
 public:
  void SetUp() override {
    LaneTest::SetUp();
    for (const char* dir : {"/state/channels", "/state/channels/whatsapp", "/state/channels/whatsapp/wa1"}) {
      ASSERT_EQ(::mkdir((home_ + dir).c_str(), 0700), 0);
    }
    wa_ = std::make_unique<testing::FakeWhatsApp>(home_ + "/state/channels/whatsapp/wa1/transport.sock");
    Start();
    Connected("tg1");
    Connected("wa1");
  }
  void TearDown() override {
    LaneTest::TearDown();
    wa_.reset();
  }

  std::string Job(const std::string& account, const std::string& action,
                  const std::string& kind = "delivery") {
    const bool wa = account == "wa1";
    const std::string chat = wa ? "+15550001111" : "100";
    const std::string op = AddOperation(wa ? kOwnerWA : testutil::OwnerPrincipal(), account, chat);
    const std::string source = chat + ":" + std::to_string(++source_);
    if (kind == "delivery") {
      corestore::DeliveryRequest r;
      r.AccountID = account;
      r.ChatID = chat;
      r.SourceTransportID = source;
      r.OperationID = op;
      r.ActionJSON = action;
      r.DeliveryClass = "conversational";
      return Enqueue(r);
    }
    // The older job shape: the action's fields in the payload itself.
    corestore::JobOrigin origin;
    origin.AccountID = account;
    origin.ChatID = chat;
    origin.AgentID = "main";
    origin.OperationID = op;
    std::string payload = action;
    payload.insert(1, R"("account_id":")" + account + R"(","chat_id":")" + chat +
                          R"(","source_transport_id":")" + source + R"(",)");
    auto job = corestore::NewQueuedJob(kind, *corestore::CanonicalStoredJSON(payload),
                                       *origin.SourceJSON(), std::nullopt, Now());
    EXPECT_TRUE(job.ok());
    job->Queue = "delivery";
    EXPECT_TRUE(store_->EnqueueJobs(Bg(), {*job}).ok());
    return job->ID;
  }

  std::string File(const std::string& name, off_t size) {
    const std::string path = dir_.Join(name);
    int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::ftruncate(fd, size), 0);
    ::close(fd);
    return path;
  }

  std::unique_ptr<testing::FakeWhatsApp> wa_;
  int source_ = 0;
};

TEST_F(Actions, EachKindReachesItsTransport) {
  const std::string tone = dir_.Join("tone.wav");
  ASSERT_TRUE(runMediaFFmpeg(Bg(), home_,
                             {"-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                              "sine=frequency=300:duration=1.2", tone})
                  .ok());
  const std::string big = File("big.bin", 60 * 1024 * 1024);
  const std::string legacy_file = R"({"path":")" + big + R"(","media_type":"application/pdf"})";
  const struct {
    const char* name;
    std::string account, kind, action;
    std::string request_has;  // in the provider request ("" when none is made)
    std::string job_state, item_state, recorded_has;
  } kCases[] = {
      {"a WhatsApp text with mentions", "wa1", "delivery",
       R"({"kind":"send_text","text":"hi","mentions":["m1"],"reply_to":null,"reply_to_sender":null})",
       R"("kind":"send_text","mentions":["m1"])", "succeeded", "delivered",
       R"("provider_transport_id":"wa-)"},
      {"a voice note", "wa1", "delivery",
       R"({"kind":"send_file","path":")" + tone +
           R"(","media_type":"audio/wav","caption":"dropped","voice":true,"duration_seconds":99})",
       R"("caption":null,"chat_id":"+15550001111","document":false,"duration_seconds":2,)"
       R"("kind":"send_file","mime_type":"audio/ogg; codecs=opus","path":")" + home_ + "/run/media/",
       "succeeded", "delivered", R"("provider_transport_id":"wa-)"},
      {"a prompt clean-up without the adapter's own", "wa1", "delivery",
       R"({"kind":"cleanup_prompt","message_id":"M9","text":"done","reaction":""})",
       R"("kind":"revoke","message_id":"M9")", "succeeded", "delivered",
       R"({"provider_outcome":{"cleanup":"Deleted"},"provider_transport_id":"M9"})"},
      {"a poll", "wa1", "delivery",
       R"({"kind":"create_poll","question":"When?","options":["now","later"],"selectable":2})",
       R"("options":["now","later"],"question":"When?","selectable":2)", "succeeded", "delivered",
       "wa-"},
      {"a 60 MiB file in a delivery job", "wa1", "delivery",
       R"({"kind":"send_file","path":")" + big + R"(","media_type":"application/pdf"})",
       R"("kind":"send_file")", "succeeded", "delivered", "wa-"},
      {"the same file in an outbound_file job", "wa1", "outbound_file", legacy_file, "", "failed",
       "failed", "saved file exceeds WhatsApp's file bound"},
      {"a missing file", "wa1", "delivery",
       R"({"kind":"send_file","path":")" + dir_.Join("absent") + R"("})", "", "failed", "failed",
       "The saved media file is unavailable; nothing was sent."},
      {"a sticker that is a voice note", "wa1", "delivery",
       R"({"kind":"send_file","path":")" + tone + R"(","sticker":true,"voice":true})", "",
       "failed", "<none>", "Media cannot be both a sticker and a voice note"},
      {"a poll vote on Telegram", "tg1", "delivery",
       R"({"kind":"vote_poll","poll_id":"p1","options":["a"]})", "", "failed", "failed",
       "Account does not support poll voting"},
      {"a sticker pack on Telegram", "tg1", "delivery",
       R"({"kind":"send_sticker_pack","pack_id":"p","name":"n","paths":["/a"],"artifact_digests":["d"]})",
       "", "failed", "failed", "Account does not support native sticker packs"},
      {"a reaction on Telegram", "tg1", "delivery",
       R"({"kind":"react","message_id":"100:42","reaction":"\uD83D\uDC4D","sender":null})",
       R"("message_id":42)", "succeeded", "delivered", R"("provider_transport_id":"100:42")"},
      {"a text over 65,536 bytes", "tg1", "delivery",
       R"({"kind":"send_text","text":")" + std::string(65537, 'x') + R"("})", "", "failed",
       "<none>", "outbound text exceeds the aggregate safety limit"},
      {"a text of five messages", "tg1", "delivery",
       R"({"kind":"send_text","text":")" + std::string(4 * 4096 + 1, 'x') + R"("})", "", "failed",
       "<none>", "outbound text exceeds the four-message safety limit"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const size_t wa_before = wa_->Requests().size();
    const size_t tg_before = bot_.Calls().size();
    const std::string id = Job(c.account, c.action, c.kind);
    ASSERT_TRUE(Until([&] {
      std::string s = JobState(id);
      return s == "succeeded" || s == "failed";
    })) << JobState(id);
    EXPECT_EQ(JobState(id), c.job_state);
    EXPECT_EQ(Cell("SELECT state FROM job_delivery_items WHERE job_id=?", {id}), c.item_state);
    const std::string recorded =
        Cell("SELECT COALESCE(result_json,'') || COALESCE(last_error,'') FROM jobs WHERE id=?", {id});
    EXPECT_NE(recorded.find(c.recorded_has), std::string::npos) << recorded;
    std::string request;
    if (c.account == "wa1" && wa_->Requests().size() > wa_before) request = wa_->Requests().back();
    if (c.account == "tg1" && bot_.Calls().size() > tg_before) request = bot_.Calls().back().body;
    if (c.request_has.empty()) {
      EXPECT_EQ(request, "");
    } else {
      EXPECT_NE(request.find(c.request_has), std::string::npos) << request;
    }
    // The next account dispatch waits 5 s.
    clock_.Advance(std::chrono::seconds(6));
  }
  // Converted voice notes are removed after the call.
  std::vector<std::string> left;
  auto fd = base::fs::OpenPath(home_ + "/run/media", O_RDONLY | O_DIRECTORY);
  ASSERT_TRUE(fd.ok());
  auto reader = base::fs::DirReader::Open(fd->get());
  ASSERT_TRUE(reader.ok());
  while (true) {
    auto more = reader->Next(16, &left);
    if (!more.ok() || !*more) break;
  }
  EXPECT_TRUE(left.empty());
}

}  // namespace
}  // namespace quorvel::delivery

namespace quorvel::delivery {
namespace {

TEST_F(Actions, ATelegramPromptThatCannotBeDeletedIsClosed) {
  testing::BotAPIFault refused;
  refused.kind = testing::BotAPIFault::Kind::kReply;
  refused.body = R"({"ok":true,"result":false})";
  bot_.InjectFault("deleteMessage", 1, refused);
  const std::string id =
      Job("tg1", R"({"kind":"cleanup_prompt","message_id":"9","text":"Approved","reaction":""})");
  ASSERT_TRUE(Until([&] { return JobState(id) == "succeeded"; })) << JobState(id);
  auto calls = bot_.Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].method, "deleteMessage");
  EXPECT_EQ(calls[1].method, "editMessageText");
  EXPECT_NE(calls[1].body.find(R"("reply_markup":{"inline_keyboard":[]})"), std::string::npos)
      << calls[1].body;
  EXPECT_EQ(Cell("SELECT result_json FROM jobs WHERE id=?", {id}),
            R"({"provider_outcome":{"cleanup":"Terminalized"},"provider_transport_id":"9"})");
}

}  // namespace
}  // namespace quorvel::delivery
