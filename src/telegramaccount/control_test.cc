#include "telegramaccount/control.h"

#include <gtest/gtest.h>

#include <mutex>

#include "base/json_value.h"
#include "channel/presentation/presentation.h"
#include "telegramaccount/testdata/control_decoders.h"
#include "telegramaccount/testdata/scripted_control.h"

namespace quorvel::telegramaccount {
namespace {

namespace json = base::json;
using testsupport::Posted;
using testsupport::ScriptedControl;

// Every ingest and lifecycle body in `posted` passes the control service's decoders.
void ExpectDecodable(const std::vector<Posted>& posted) {
  for (const Posted& p : posted) {
    SCOPED_TRACE(p.path);
    if (p.path == "/api/v1/transport/ingest") testsupport::ExpectIngestDecodes(p.body);
    if (p.path == "/api/v1/transport/lifecycle") testsupport::ExpectLifecycleDecodes(p.body);
  }
}

const telegram::User kBot{42, true, "Kelm", std::string("kelm_bot")};
const base::Context kCtx = base::Context::Background();

struct Answered {
  std::string id, text;
  bool alert = false;
};

class ControlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = NewControl("a1", server_.URL(), "tok", [](const base::Context& ctx) { return ctx.Err(); },
                        [this](const base::Context&, std::string_view id, std::string_view text,
                               bool alert) {
                          std::lock_guard lock(mu_);
                          answers_.push_back({std::string(id), std::string(text), alert});
                          return base::Status();
                        });
    ASSERT_TRUE(c.ok());
    control_.emplace(std::move(*c));
    control_->clock = [] { return base::Time::FromUnix(1781589039); };
  }
  std::string Isolated(const std::string& text) { return presentation::UnicodeIsolates(text)->Text; }

  ScriptedControl server_;
  std::optional<Control> control_;
  std::mutex mu_;
  std::vector<Answered> answers_;
};

TEST(NewControl, BaseURLRule) {
  auto check = [](const base::Context&) { return base::Status(); };
  for (const char* good : {"http://127.0.0.1:8790", "http://[::1]:1", "http://127.9.0.1:65535"}) {
    SCOPED_TRACE(good);
    EXPECT_TRUE(NewControl("a1", good, "t", check, nullptr).ok());
  }
  for (const char* bad : {"http://127.0.0.1:8790/", "https://127.0.0.1:8790", "http://localhost:8790",
                          "http://10.0.0.1:8790", "http://127.0.0.1", "http://u@127.0.0.1:1",
                          "http://127.0.0.1:1?x", "http://127.0.0.1:99999", "http://[::2]:1"}) {
    SCOPED_TRACE(bad);
    EXPECT_TRUE(NewControl("a1", bad, "t", check, nullptr).Is(ErrState));
  }
  EXPECT_TRUE(NewControl("a1", "http://127.0.0.1:1", "", check, nullptr).Is(ErrState));
  EXPECT_TRUE(NewControl("", "http://127.0.0.1:1", "t", check, nullptr).Is(ErrState));
}

TEST_F(ControlTest, PostStatusesAndBodyLimit) {
  const struct {
    int status;
    size_t body;
    bool ok;
  } cases[] = {{202, 2, true}, {204, 0, true}, {301, 2, false}, {503, 2, false},
               {200, 2097152, true}, {200, 2097153, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + "/" + std::to_string(c.body));
    server_.SetScript([&](const Posted&, int) {
      testing::HTTPReply r(c.status, std::string(c.body, ' '));
      if (c.status == 301) r.headers.push_back({"Location", "http://127.0.0.1:1/x"});
      return r;
    });
    auto got = control_->post(kCtx, "/api/v1/transport/ingest", json::Value::Object());
    EXPECT_EQ(got.ok(), c.ok);
    if (!got.ok()) {
      EXPECT_TRUE(got.error().Is(ErrState));
      ASSERT_NE(got.error().As<controlFailure>(), nullptr);
      EXPECT_EQ(got.error().As<controlFailure>()->status, c.status);
      EXPECT_EQ(got.error().message(), "Telegram update was not accepted by Control");
    }
  }
}

std::string Reaction(const std::string& extra) {
  return R"({"chat":{"id":-100,"type":"supergroup","title":"T"},"message_id":5,"date":0,)" + extra +
         "}";
}

TEST_F(ControlTest, UpdateKinds) {
  std::string long_list = "[";
  for (int i = 0; i < 40; ++i) long_list += std::string(i ? "," : "") + R"({"type":"emoji","emoji":"👍"})";
  long_list += "]";
  const std::string button_message =
      R"({"message_id":77,"date":1,"chat":{"id":-100,"type":"supergroup"},"message_thread_id":3})";
  struct Row {
    const char* name;
    telegram::Update update;
    std::function<testing::HTTPReply(const Posted&, int)> script;
    bool accepted;
    std::vector<std::string> paths;  // the requests made, in order
    std::function<void(const std::vector<Posted>&, const std::vector<Answered>&)> check;
  };
  auto update = [](int64_t id) {
    telegram::Update u;
    u.UpdateID = id;
    return u;
  };
  std::vector<Row> rows;
  {
    Row r{"edit", update(9), nullptr, true, {"/api/v1/transport/lifecycle"}, nullptr};
    r.update.EditedMessage =
        R"({"message_id":10,"date":1781589000,"chat":{"id":7,"type":"private"},"from":{"id":7,"is_bot":false,"first_name":"Ann"},"text":"fixed"})";
    r.update.PollAnswer = R"({"poll_id":"p","option_ids":[1]})";  // an edit wins
    r.check = [](const std::vector<Posted>& p, const std::vector<Answered>&) {
      auto body = p[0].json();
      EXPECT_EQ(json::Encode(*body.Find("lifecycle")),
                R"({"event_id":"telegram:update:9","account_id":"a1","chat_id":"7","target_transport_id":"7:10","kind":"edited","actor_id":"7","timestamp":"2026-06-16T05:50:00Z","details":{"text":"fixed"}})");
      EXPECT_EQ(body.Find("normalized")->Find("event")->Find("lifecycle")->text, "edited");
      EXPECT_EQ(body.Find("normalized")->Find("message")->Find("text")->text, "fixed");
    };
    rows.push_back(r);
  }
  {
    Row r{"edit without sender", update(10), nullptr, true, {"/api/v1/transport/lifecycle"}, nullptr};
    r.update.EditedMessage = R"({"message_id":11,"date":0,"chat":{"id":-5,"type":"channel"},"text":"x"})";
    r.check = [](const std::vector<Posted>& p, const std::vector<Answered>&) {
      EXPECT_TRUE(p[0].json().Find("lifecycle")->Find("actor_id")->is_null());
    };
    rows.push_back(r);
  }
  {
    Row r{"reaction by a user", update(11), nullptr, true, {"/api/v1/transport/lifecycle"}, nullptr};
    r.update.Reaction = Reaction(
        R"("user":{"id":8,"is_bot":true,"first_name":"Bo","username":"bo"},"old_reaction":[],"new_reaction":[{"type":"emoji","emoji":"👍"}])");
    r.check = [](const std::vector<Posted>& p, const std::vector<Answered>&) {
      auto body = p[0].json();
      EXPECT_EQ(json::Encode(*body.Find("lifecycle")),
                R"({"event_id":"telegram:update:11","account_id":"a1","chat_id":"-100","target_transport_id":"-100:5","kind":"reaction","actor_id":"8","timestamp":"1970-01-01T00:00:00Z","details":{"old_reaction":[],"new_reaction":[{"type":"emoji","emoji":"👍"}]}})");
      const json::Value* event = body.Find("normalized")->Find("event");
      EXPECT_EQ(event->Find("event_id")->text, *StableEventID("a1", "-100", "update:11"));
      EXPECT_EQ(event->Find("relation")->Find("target_event_id")->text,
                *StableEventID("a1", "-100", "-100:5"));
      EXPECT_EQ(json::Encode(*event->Find("sender")),
                R"j({"sender_id":"8","display_name":"Bo (@bo)","is_owner":false,"is_agent":false})j");
      EXPECT_EQ(event->Find("content_parts")->items[0].Find("description")->text,
                R"(Telegram reaction update retained for ambient context: [{"type":"emoji","emoji":"👍"}])");
      EXPECT_EQ(json::Encode(*event->Find("provider_extensions")),
                R"({"telegram_sender_is_bot":true,"update_id":11})");
      const json::Value* message = body.Find("normalized")->Find("message");
      EXPECT_EQ(message->Find("transport_id")->text, "update:11");
      EXPECT_EQ(message->Find("reply_to_transport_id")->text, "-100:5");
    };
    rows.push_back(r);
  }
  {
    Row r{"reaction by an anonymous admin, long list", update(12), nullptr, true,
          {"/api/v1/transport/lifecycle"}, nullptr};
    r.update.Reaction = Reaction(R"("actor_chat":{"id":-100,"type":"supergroup"},"actor_chat":{"id":-200,"type":"supergroup"},"new_reaction":)" + long_list);
    r.check = [long_list](const std::vector<Posted>& p, const std::vector<Answered>&) {
      auto body = p[0].json();
      EXPECT_EQ(body.Find("lifecycle")->Find("actor_id")->text, "-200");
      EXPECT_TRUE(body.Find("lifecycle")->Find("details")->Find("old_reaction")->is_null());
      std::string d = body.Find("normalized")->Find("event")->Find("content_parts")->items[0].Find("description")->text;
      std::string prefix = "Telegram reaction update retained for ambient context: ";
      EXPECT_EQ(d, prefix + CutCodePoints(long_list, 256));
      EXPECT_EQ(d.substr(d.size() - 3), "\u2026");
    };
    rows.push_back(r);
  }
  {
    Row r{"approve", update(13), nullptr, true, {"/api/v1/transport/approval-decisions"}, nullptr};
    r.update.Callback = R"({"id":"cb1","from":{"id":7,"is_bot":false,"first_name":"Ann"},"message":)" +
                        button_message + R"(,"data":"kelm:approval:ap-1:approve"})";
    r.script = [](const Posted&, int) { return testing::HTTPReply(200, R"({"approval":{}})"); };
    r.check = [this](const std::vector<Posted>& p, const std::vector<Answered>& a) {
      EXPECT_EQ(p[0].body,
                R"({"account_id":"a1","approval_id":"ap-1","sender_id":"7","chat_id":"-100:topic:3","transport_message_id":"77","approve":true})");
      ASSERT_EQ(a.size(), 1u);
      EXPECT_EQ(a[0].id, "cb1");
      EXPECT_EQ(a[0].text, Isolated("Approved."));
      EXPECT_FALSE(a[0].alert);
    };
    rows.push_back(r);
  }
  {
    Row r{"deny with a message", update(14), nullptr, true, {"/api/v1/transport/approval-decisions"}, nullptr};
    r.update.Callback = R"({"id":"cb2","from":{"id":7,"is_bot":false,"first_name":"Ann"},"message":)" +
                        button_message + R"(,"data":"kelm:approval:ap-1:deny"})";
    r.script = [](const Posted&, int) { return testing::HTTPReply(200, R"({"message":"Denied it."})"); };
    r.check = [this](const std::vector<Posted>& p, const std::vector<Answered>& a) {
      EXPECT_FALSE(p[0].json().Find("approve")->boolean);
      ASSERT_EQ(a.size(), 1u);
      EXPECT_EQ(a[0].text, Isolated("Denied it."));
    };
    rows.push_back(r);
  }
  for (int status : {409, 503}) {
    Row r{status == 409 ? "decision refused 409" : "decision refused 503", update(15), nullptr,
          status == 409, {"/api/v1/transport/approval-decisions"}, nullptr};
    r.update.Callback = R"({"id":"cb3","from":{"id":7,"is_bot":false,"first_name":"Ann"},"message":)" +
                        button_message + R"(,"data":"kelm:approval:ap-1:approve"})";
    r.script = [status](const Posted&, int) { return testing::HTTPReply(status, "{}"); };
    r.check = [this](const std::vector<Posted>&, const std::vector<Answered>& a) {
      ASSERT_EQ(a.size(), 1u);
      EXPECT_EQ(a[0].text, Isolated("The approval decision was not accepted."));
      EXPECT_TRUE(a[0].alert);
    };
    rows.push_back(r);
  }
  for (const char* data : {"kelm:approval::approve", "kelm:approval:x:maybe", "kelm:approval:x:approve:y",
                           "other:approval:x:approve"}) {
    Row r{data, update(16), nullptr, true, {}, nullptr};
    r.update.Callback = R"({"id":"cb4","message":)" + button_message + R"(,"data":")" + data + "\"}";
    r.check = [this](const std::vector<Posted>&, const std::vector<Answered>& a) {
      ASSERT_EQ(a.size(), 1u);
      EXPECT_EQ(a[0].text, Isolated("Unsupported approval callback."));
      EXPECT_TRUE(a[0].alert);
    };
    rows.push_back(r);
  }
  {
    Row r{"poll answer without option_ids", update(17), nullptr, true,
          {"/api/v1/transport/poll-answers"}, nullptr};
    r.update.PollAnswer = R"({"poll_id":"p9","user":{"id":8,"is_bot":false,"first_name":"Bo"}})";
    r.check = [](const std::vector<Posted>& p, const std::vector<Answered>&) {
      EXPECT_EQ(p[0].body,
                R"({"account_id":"a1","update_id":"17","poll_id":"p9","responder_id":"8","option_ids":[],"responded_at":"2026-06-16T05:50:39Z"})");
    };
    rows.push_back(r);
  }
  {
    Row r{"message literal null", update(18), nullptr, true, {}, nullptr};
    r.update.Message = "null";
    rows.push_back(r);
  }
  {
    Row r{"no kind", update(19), nullptr, true, {}, nullptr};
    rows.push_back(r);
  }
  for (Row& row : rows) {
    SCOPED_TRACE(row.name);
    {
      std::lock_guard lock(mu_);
      answers_.clear();
    }
    size_t before = server_.Requests().size();
    server_.SetScript(row.script ? row.script : [](const Posted& p, int) { return ScriptedControl::Default(p); });
    auto got = control_->Accept(kCtx, row.update, kBot);
    EXPECT_EQ(got.ok() && *got, row.accepted);
    auto all = server_.Requests();
    std::vector<Posted> made(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
    std::vector<std::string> paths;
    for (const auto& p : made) {
      paths.push_back(p.path);
      EXPECT_EQ(p.authorization, "Bearer tok");
    }
    EXPECT_EQ(paths, row.paths);
    ExpectDecodable(made);
    if (row.check) {
      std::lock_guard lock(mu_);
      row.check(made, answers_);
    }
  }
}

std::string Photo(int64_t id, const std::string& extra = "") {
  return R"({"message_id":)" + std::to_string(id) +
         R"(,"date":)" + std::to_string(1781589000 + id) +
         R"(,"chat":{"id":-100123,"type":"supergroup"},"from":{"id":7,"is_bot":false,"first_name":"Ann"},"media_group_id":"g1","photo":[{"file_id":"f)" +
         std::to_string(id) + R"("}])" + extra + "}";
}

// The control service names its buffers by UUID; the sealed album's buffer id, which the
// event does not carry, is one that needs escaping in the delivered path.
const std::string kBufferUUID = "6f1c0a52-3b8e-4d7a-9c21-0e5f4b7d8a13";

std::string Buffer(const std::string& state, const std::vector<int64_t>& ids,
                   const std::string& buffer = kBufferUUID) {
  std::string members;
  for (int64_t id : ids) {
    if (!members.empty()) members += ",";
    members += R"({"provider_member_id":")" + std::to_string(id) + R"(","payload":)" +
               Photo(id, id == 12 ? R"(,"caption":"trip")" : "") + "}";
  }
  return R"({"buffer_id":")" + buffer + R"(","provider":"telegram","account_id":"a1","chat_id":"-100123","provider_group_id":"g1","state":")" +
         state + R"(","state_revision":4,"seal_reason":"hard_deadline","degradation_reason":null,"members":[)" +
         members + "]}";
}

TEST_F(ControlTest, AlbumsGoThroughTheGroupBuffer) {
  server_.SetScript([](const Posted& p, int) {
    if (p.path == "/api/v1/transport/groups/members") {
      return testing::HTTPReply(202, R"({"buffer":{},"duplicate":false,"late_after_delivery":false})");
    }
    if (p.path == "/api/v1/transport/groups/ready") {
      return testing::HTTPReply(
          200, R"({"groups":[)" + Buffer("sealed", {12, 10, 11}, "b/1") + R"(],"next_deadline_at":"2026-06-16T05:51:00.5Z"})");
    }
    return ScriptedControl::Default(p);
  });
  for (int64_t id : {12, 10, 11}) {
    telegram::Update u;
    u.UpdateID = 100 + id;
    u.Message = Photo(id, id == 12 ? R"(,"caption":"trip")" : "");
    auto got = control_->Accept(kCtx, u, kBot);
    ASSERT_TRUE(got.ok() && *got);
  }
  auto members = server_.To("/api/v1/transport/groups/members");
  ASSERT_EQ(members.size(), 3u);
  EXPECT_TRUE(server_.To("/api/v1/transport/ingest").empty());
  auto m0 = members[0].json();
  EXPECT_EQ(m0.members.size(), 11u);
  EXPECT_EQ(m0.Find("provider_member_id")->text, "12");
  EXPECT_EQ(m0.Find("provider_cursor")->text, "112");
  EXPECT_EQ(m0.Find("chat_id")->text, "-100123");
  EXPECT_EQ(m0.Find("observed_at")->text, "2026-06-16T05:50:12Z");

  auto deadline = control_->BeforePoll(kCtx, kBot);
  ASSERT_TRUE(deadline.ok());
  ASSERT_TRUE(*deadline);
  EXPECT_EQ(**deadline, base::Time::FromUnix(1781589060, 500000000));
  auto ingest = server_.To("/api/v1/transport/ingest");
  ASSERT_EQ(ingest.size(), 1u);
  auto body = ingest[0].json();
  const json::Value* event = body.Find("event");
  const json::Value* parts = event->Find("content_parts");
  ASSERT_EQ(parts->items.size(), 4u);
  EXPECT_EQ(parts->items[0].Find("kind")->text, "image");
  EXPECT_EQ(parts->items[1].Find("kind")->text, "image");
  EXPECT_EQ(parts->items[2].Find("kind")->text, "image");
  EXPECT_EQ(parts->items[3].Find("text")->text, "trip");
  EXPECT_EQ(json::Encode(*event->Find("provider_extensions")), R"({"media_group_member_ids":[10,11,12]})");
  const json::Value* message = body.Find("message");
  std::string album_id = message->Find("transport_id")->text;
  EXPECT_EQ(album_id.substr(0, 14), "-100123:album:");
  EXPECT_EQ(album_id.size(), 14u + 20u);
  EXPECT_EQ(event->Find("event_id")->text, *StableEventID("a1", "-100123", album_id));
  EXPECT_EQ(message->Find("timestamp")->text, "2026-06-16T05:50:10Z");
  EXPECT_EQ(message->Find("media")->Find("locator")->text, "f10");
  EXPECT_EQ(message->Find("media")->Find("related")->items.size(), 2u);
  auto delivered = server_.To("/api/v1/transport/groups/b%2F1/delivered");
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_EQ(delivered[0].body, R"({"expected_state_revision":4})");

  // A refused delivered mark: the pass asks for another one a second later.
  server_.SetScript([](const Posted& p, int) {
    if (p.path == "/api/v1/transport/groups/ready") {
      return testing::HTTPReply(200, R"({"groups":[)" + Buffer("expired", {10, 11}) + "]}");
    }
    if (p.path.find("/delivered") != std::string::npos) return testing::HTTPReply(409, "{}");
    return ScriptedControl::Default(p);
  });
  deadline = control_->BeforePoll(kCtx, kBot);
  ASSERT_TRUE(deadline.ok() && *deadline);
  EXPECT_EQ(**deadline, base::Time::FromUnix(1781589040));
  json::Value last = server_.To("/api/v1/transport/ingest").back().json();
  const json::Value* degraded = last.Find("event");
  EXPECT_EQ(degraded->Find("content_parts")->items.back().Find("description")->text,
            "Media group reached its hard deadline; provider members may be missing.");
  EXPECT_EQ(json::Encode(*degraded->Find("provider_extensions")->Find("media_group_degraded")),
            R"({"buffer_id":")" + kBufferUUID + R"(","seal_reason":"hard_deadline"})");
  ExpectDecodable(server_.Requests());
}

TEST_F(ControlTest, LateAlbumMemberIsIngestedAlone) {
  server_.SetScript([](const Posted& p, int) {
    if (p.path == "/api/v1/transport/groups/members") {
      return testing::HTTPReply(202, R"({"buffer":)" + Buffer("delivered", {10, 11, 13}) +
                                         R"(,"duplicate":false,"late_after_delivery":true})");
    }
    return ScriptedControl::Default(p);
  });
  telegram::Update u;
  u.UpdateID = 113;
  u.Message = Photo(13);
  auto got = control_->Accept(kCtx, u, kBot);
  ASSERT_TRUE(got.ok() && *got);
  auto ingest = server_.To("/api/v1/transport/ingest");
  ASSERT_EQ(ingest.size(), 1u);
  auto body = ingest[0].json();
  EXPECT_EQ(body.Find("message")->Find("transport_id")->text, "-100123:13");
  EXPECT_EQ(body.Find("event")->Find("event_id")->text, *StableEventID("a1", "-100123", "-100123:13"));
  EXPECT_EQ(body.Find("event")->Find("content_parts")->items.back().Find("provider_type")->text,
            "telegram_media_group_late_member");
  EXPECT_EQ(json::Encode(*body.Find("event")->Find("provider_extensions")->Find("late_media_group_member")),
            R"({"buffer_id":")" + kBufferUUID + R"(","provider_group_id":"g1"})");
  ExpectDecodable(server_.Requests());
}

}  // namespace
}  // namespace quorvel::telegramaccount
