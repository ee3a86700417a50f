// The local chat through the real HTTP server of the control application over a real
// encrypted home: the run route's answer table, replays and conflicts, the messages route,
// and the run surface of a local chat session. No conversation runtime runs here, so every
// accepted turn stays queued.
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "base/sha256.h"
#include "control/application/application.h"
#include "control/application/errors.h"
#include "control/application/testdata/served_home.h"
#include "control/configuration/gate.h"
#include "control/runtimeownership/corestore_engine.h"
#include "control/runtimeownership/testdata/home.h"
#include "httpclient/client.h"
#include "storage/corestore/admin_sessions.h"
#include "storage/corestore/create.h"
#include "storage/corestore/store.h"

namespace quorvel::application {
namespace {

using base::Context;
namespace rt = runtimeownership;

constexpr char kKey[] = "correct horse battery staple 0123";
constexpr char kConfig[] =
    R"({"accounts":{},"agent_links":[],"agents":{"helper":{},"main":{}},"owners":{"alice":{"display_name":"Alice"}},"primary_agent_id":"main","primary_owner_id":"alice","routing":{},"schema_version":20})";
constexpr char kBearer[] = "Bearer admin-token-for-tests";
constexpr char kUpper[] = "6BA7B810-9DAD-11D1-80B4-00C04FD430C8";
constexpr char kLower[] = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";

// A lane without runtimes; a test may give it a local run canceller.
class ChatLane : public Lane {
 public:
  base::Status StartOwned(const Context&, const Context&) override { return base::Status(); }
  base::Status Stop(const Context&) override { return base::Status(); }
  LocalRunCancel CancelLocalRun() override { return cancel; }
  LocalRunCancel cancel;
};

struct Answer {
  int status = 0;
  std::string body;
  nlohmann::json JSON() const { return nlohmann::json::parse(body, nullptr, false); }
};

class LocalChatService : public ::testing::Test {
 protected:
  void SetUp() override { Serve(nullptr); }

  // A started application with the local chat mounted; only built with `start` false.
  void Serve(LocalRunCancel cancel, bool start = true) {
    testutil::ServedConfiguration served;
    testutil::CreateServedHome(home_, kKey, kConfig, "admin-token-for-tests", &served);
    if (HasFatalFailure()) return;
    runtime_ = served.runtime;
    gate_ = served.gate;
    auth_ = served.auth;

    Ownership own;
    testutil::OpenOwnedStore(home_, kKey, &own, &core_);
    if (HasFatalFailure()) return;
    auto admission = operator_::LocalChatAdmission::New(*auth_, core_, gate_, {}, {});
    ASSERT_TRUE(admission.ok());
    own.local_admission = *admission;
    own.registration = std::make_shared<testutil::AlwaysRegistered>();
    lane_ = std::make_shared<ChatLane>();
    lane_->cancel = std::move(cancel);
    ApplicationOptions options;
    options.limits.max_body_bytes = operator_::kLocalBodyMax;  // as the control service serves
    auto app = Application::New(std::move(own), auth_, lane_, options);
    ASSERT_TRUE(app.ok());
    app_ = *app;
    if (!start) return;
    ASSERT_TRUE(app_->MountLocalChatIngress(Context::Background()).ok());
    auto listener = httpserver::Listen("127.0.0.1:0");
    ASSERT_TRUE(listener.ok());
    url_ = "http://" + listener->Address();
    ASSERT_TRUE(app_->Start(Context::Background(), std::move(*listener)).ok());
  }

  void TearDown() override {
    if (app_) {
      base::CancelScope ctx = base::WithTimeout(Context::Background(), std::chrono::seconds(30));
      EXPECT_TRUE(app_->Stop(ctx).ok());
    }
    rt::SetCoreStoreEngine(nullptr);
  }

  Answer Call(const std::string& method, const std::string& path, const std::string& body = "",
              httpserver::Headers headers = {{"Authorization", kBearer}},
              const char* content_type = "application/json") {
    httpclient::Request r;
    r.method = method;
    r.url = url_ + path;
    r.headers = std::move(headers);
    if (!body.empty() || method == "POST") {
      r.body = body;
      r.has_body = true;
      if (content_type != nullptr) r.headers.push_back({"Content-Type", content_type});
    }
    auto got = httpclient::Do(Context::Background(), r);
    EXPECT_TRUE(got.ok()) << got.status().message();
    if (!got.ok()) return {};
    return {got->status, got->body};
  }
  Answer Post(const nlohmann::json& body) { return Call("POST", "/api/v1/chat/runs", body.dump()); }
  static nlohmann::json Text(const std::string& session, const std::string& text) {
    return {{"agent_id", "main"}, {"session_id", session}, {"text", text}};
  }
  // The plain message list of a session's messages route.
  nlohmann::json Messages(const std::string& session) {
    Answer a = Call("GET", "/api/v1/chat/sessions/" + session + "/messages");
    EXPECT_EQ(a.status, 200) << a.body;
    return a.JSON();
  }
  size_t Jobs() {
    auto jobs = core_->ListJobs(Context::Background(), 1000);
    EXPECT_TRUE(jobs.ok());
    return jobs.ok() ? jobs->size() : 0;
  }

  rt::testing::Home home_;
  std::shared_ptr<configuration::Runtime> runtime_;
  std::shared_ptr<configuration::AdmissionGate> gate_;
  std::shared_ptr<operator_::Authenticator> auth_;
  std::shared_ptr<corestore::Store> core_;
  std::shared_ptr<ChatLane> lane_;
  std::shared_ptr<Application> app_;
  std::string url_;
};

TEST_F(LocalChatService, RefusalsAnswerTheirStatusAndWriteNothing) {
  // A cookie session of the owner, to show the CSRF header is required.
  const auto now = std::chrono::system_clock::now();
  corestore::OperatorSession s;
  s.ID = "0f8fad5b-d9cb-469f-a165-70867728950e";
  s.TokenHash = operator_::TokenHash("browser-token");
  s.CSRFToken = "csrf-token";
  s.CreatedAt = base::Time::FromWall(now);
  s.ExpiresAt = base::Time::FromWall(now + std::chrono::hours(1));
  s.OwnerID = "alice";
  ASSERT_TRUE(corestore::CreateAdminSession(*core_, Context::Background(), s).ok());

  const std::string valid = Text("demo-1", "hello").dump();
  auto with = [&](const char* key, nlohmann::json value) {
    nlohmann::json body = Text("demo-1", "hello");
    body[key] = std::move(value);
    return body.dump();
  };
  nlohmann::json attachment = {{"file_name", "a.png"}, {"mime_type", "image/png"},
                               {"data_base64", "QQ=="}};
  const httpserver::Headers bearer = {{"Authorization", kBearer}};
  const struct {
    const char* name;
    std::string body;
    const char* content_type;
    httpserver::Headers headers;
    int status;
    const char* answer;  // the body's "code", else its "error"; "" for a bare status, "*" any
  } kCases[] = {
      {"no content type", valid, nullptr, bearer, 415, ""},
      {"text/json", valid, "text/json", bearer, 415, ""},
      {"application/jsonp", valid, "application/jsonp", bearer, 415, ""},
      {"too large", std::string(31457281, ' '), "application/json", bearer, 413, "*"},
      {"not JSON", "{", "application/json", bearer, 400, ""},
      {"an array", "[]", "application/json", bearer, 422, ""},
      {"no agent", R"({"session_id":"demo-1","text":"x"})", "application/json", bearer, 422, ""},
      {"no credentials", valid, "application/json", {}, 401, ""},
      {"session without CSRF", valid, "application/json",
       {{"Cookie", "kelm_session=browser-token"}}, 401, ""},
      {"nil correlation", with("correlation_id", "00000000-0000-0000-0000-000000000000"),
       "application/json", bearer, 400, "invalid local chat request"},
      {"129-byte session", Text(std::string(129, 's'), "x").dump(), "application/json", bearer,
       400, "invalid local chat request"},
      {"text of 131,073 bytes", Text("demo-1", std::string(131073, 'x')).dump(),
       "application/json", bearer, 400, "invalid local chat request"},
      {"blank text", Text("demo-1", " \n ").dump(), "application/json", bearer, 400,
       "invalid local chat request"},
      {"five attachments", with("attachments", nlohmann::json::array({attachment, attachment,
                                                                      attachment, attachment,
                                                                      attachment})),
       "application/json", bearer, 400, "invalid local chat request"},
      {"attachment without a vault", with("attachments", nlohmann::json::array({attachment})),
       "application/json", bearer, 400, "invalid local chat request"},
      {"unknown agent", nlohmann::json({{"agent_id", "nobody"}, {"session_id", "demo-1"},
                                        {"text", "x"}}).dump(),
       "application/json", bearer, 400, "invalid local chat request"},
      {"slash command", Text("demo-1", "/status").dump(), "application/json", bearer, 503,
       "local_chat_workflow_unavailable"},
      {"context session", with("context_session_id", kUpper), "application/json", bearer, 503,
       "local_chat_workflow_unavailable"},
      {"append without a target", with("input_disposition", "append"), "application/json",
       bearer, 400, "invalid local chat request"},
      {"a correction of an unknown turn", [&] {
         nlohmann::json b = Text("demo-1", "x");
         b["input_disposition"] = "correct";
         b["target_run_id"] = kLower;
         return b.dump();
       }(),
       "application/json", bearer, 409, "paused_run_changed"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Answer a = Call("POST", "/api/v1/chat/runs", c.body, c.headers, c.content_type);
    EXPECT_EQ(a.status, c.status) << a.body;
    if (*c.answer == '\0') {
      EXPECT_EQ(a.body, "");
    } else if (*c.answer != '*') {
      nlohmann::json j = a.JSON();
      EXPECT_EQ(j.value("code", j.value("error", "")), c.answer) << a.body;
    }
    EXPECT_EQ(Messages("demo-1"), nlohmann::json::array());
    EXPECT_EQ(Jobs(), 0u);
  }
  // A vendor JSON type with a charset is a JSON body.
  Answer vendor = Call("POST", "/api/v1/chat/runs", valid, bearer,
                       "application/vnd.example+json; charset=utf-8");
  EXPECT_EQ(vendor.status, 202) << vendor.body;
}

TEST_F(LocalChatService, AcceptsOnceReplaysAndRefusesConflicts) {
  nlohmann::json first = Text("demo-1", "hello from the test");
  first["correlation_id"] = kUpper;
  Answer a = Post(first);
  ASSERT_EQ(a.status, 202) << a.body;
  EXPECT_EQ(a.JSON(), nlohmann::json({{"run_id", kLower}}));
  auto job = core_->JobByIdempotencyKey(Context::Background(), std::string("agent-turn:local:") + kLower);
  ASSERT_TRUE(job.ok() && job->has_value());
  EXPECT_EQ((*job)->Kind, "agent_turn");
  EXPECT_EQ((*job)->State, "queued");

  // The same request again is the first acceptance; another text under its identifier is not.
  Answer again = Post(first);
  EXPECT_EQ(again.status, 202);
  EXPECT_EQ(again.JSON(), nlohmann::json({{"run_id", kLower}}));
  EXPECT_EQ(Jobs(), 1u);
  nlohmann::json changed = first;
  changed["text"] = "hello from the test!";
  Answer conflict = Post(changed);
  EXPECT_EQ(conflict.status, 409);
  EXPECT_EQ(conflict.JSON()["error"], "correlation or session identity conflicts with committed state");

  // The chat takes one plain turn at a time; queueing is asked for explicitly.
  Answer busy = Post(Text("demo-1", "second"));
  EXPECT_EQ(busy.status, 503);
  EXPECT_EQ(busy.JSON()["code"], "local_chat_workflow_unavailable");
  nlohmann::json queued = Text("demo-1", "second, queued");
  queued["input_disposition"] = "queue";
  EXPECT_EQ(Post(queued).status, 202);
  // Another session of the owner is another chat.
  EXPECT_EQ(Post(Text("demo-2", "elsewhere")).status, 202);
  EXPECT_EQ(Jobs(), 3u);

  nlohmann::json messages = Messages("demo-1");
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0]["transport_id"], kLower);
  EXPECT_EQ(messages[0]["text"], "hello from the test");
  EXPECT_EQ(messages[0]["from_me"], false);
  EXPECT_EQ(messages[0]["sender_id"], "alice");
  EXPECT_EQ(messages[0]["sender_display"], "Alice");
  EXPECT_EQ(messages[1]["text"], "second, queued");
  // Only the identifier as the client wrote it names the chat.
  EXPECT_EQ(Messages("DEMO-1"), nlohmann::json::array());
}

TEST_F(LocalChatService, MessagesRouteRepresentations) {
  const std::string session = "3f1c2a9e-8d4b-4c6a-9e1f-2b3c4d5e6f70";
  ASSERT_TRUE(core_->CreateLocalChatSession(Context::Background(), session, "main",
                                            base::Time::FromWall(std::chrono::system_clock::now()))
                  .ok());
  for (int i = 0; i < 3; ++i) {
    nlohmann::json body = Text(session, "message " + std::to_string(i));
    body["input_disposition"] = "queue";
    ASSERT_EQ(Post(body).status, 202);
  }
  const std::string path = "/api/v1/chat/sessions/" + session + "/messages";
  httpserver::Headers bearer = {{"Authorization", kBearer}};
  auto accept = [&](const char* type) {
    httpserver::Headers h = bearer;
    h.push_back({"Accept", type});
    return h;
  };
  Answer transcript = Call("GET", path, "", accept("application/vnd.quorvel.chat-transcript+json"));
  ASSERT_EQ(transcript.status, 200);
  EXPECT_EQ(transcript.JSON()["artifacts"], nlohmann::json::array());
  EXPECT_EQ(transcript.JSON()["messages"].size(), 3u);

  const char* kPage = "application/vnd.quorvel.chat-session-messages+json";
  Answer page = Call("GET", path + "?limit=2", "", accept(kPage));
  ASSERT_EQ(page.status, 200) << page.body;
  nlohmann::json p = page.JSON();
  EXPECT_EQ(p["has_more"], true);
  EXPECT_EQ(p["session_id"], session);
  ASSERT_EQ(p["messages"].size(), 2u);
  EXPECT_EQ(p["messages"][0]["text"], "message 1");
  EXPECT_EQ(p["next_before"], p["messages"][0]["transport_id"]);
  Answer rest = Call("GET", path + "?limit=2&before=" + p["next_before"].get<std::string>(), "",
                     accept(kPage));
  ASSERT_EQ(rest.status, 200);
  EXPECT_EQ(rest.JSON()["has_more"], false);
  EXPECT_EQ(rest.JSON()["next_before"], nullptr);
  ASSERT_EQ(rest.JSON()["messages"].size(), 1u);
  EXPECT_EQ(rest.JSON()["messages"][0]["text"], "message 0");

  const struct {
    const char* name;
    std::string path;
    httpserver::Headers headers;
    int status;
    std::string body;  // "" for a bare status; else the whole JSON body
  } kCases[] = {
      {"limit twice, before authentication", path + "?limit=1&limit=2", {}, 400, ""},
      {"unknown parameter", path + "?x=1", bearer, 400, ""},
      {"negative limit", path + "?limit=-1", bearer, 400, ""},
      {"no credentials", path, {}, 401, ""},
      {"a dot in the session", "/api/v1/chat/sessions/a.b/messages", bearer, 400,
       R"({"error":"invalid session id"})"},
      {"a retired media type", path, accept("application/vnd.kelm.chat-transcript+json"), 406,
       R"({"error":"unsupported chat media type"})"},
      {"a page of a session that is no UUID", "/api/v1/chat/sessions/demo-1/messages",
       accept(kPage), 400,
       R"({"code":"invalid_session_scope","error":"typed session message paging requires a UUID session identity"})"},
      {"a page of an unknown session",
       "/api/v1/chat/sessions/00000000-0000-4000-8000-000000000001/messages", accept(kPage), 404,
       R"({"code":"not_found","error":"session not found"})"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Answer a = Call("GET", c.path, "", c.headers);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.body, c.body.empty() ? "" : c.body + "\n");
  }
}

TEST_F(LocalChatService, RunSurfaceOfALocalSession) {
  const std::string session = "3f1c2a9e-8d4b-4c6a-9e1f-2b3c4d5e6f70";
  ASSERT_TRUE(core_->CreateLocalChatSession(Context::Background(), session, "main",
                                            base::Time::FromWall(std::chrono::system_clock::now()))
                  .ok());
  nlohmann::json body = Text(session, "hello surface");
  body["correlation_id"] = kLower;
  ASSERT_EQ(Post(body).status, 202);
  // The surface log shows the turn submitted and queued.
  for (const char* kind : {"run.submitted", "run.queued"}) {
    SCOPED_TRACE(kind);
    auto events = core_->RuntimeEventsAfter(Context::Background(), 0, 100);
    ASSERT_TRUE(events.ok());
    int found = 0;
    for (const auto& e : *events) found += e.Kind == kind && e.Source == "kelm.surface.v1";
    EXPECT_EQ(found, 1);
  }

  Answer s = Call("GET", "/api/v1/chat/sessions/{" + session + "}");
  ASSERT_EQ(s.status, 200) << s.body;
  nlohmann::json object = s.JSON();
  EXPECT_EQ(object.size(), 21u);
  EXPECT_EQ(object["session_id"], session);
  EXPECT_EQ(object["conversation_id"], "tui:" + session);
  EXPECT_EQ(object["agent_id"], "main");
  EXPECT_EQ(object["archived_at"], nullptr);

  Answer snap = Call("GET", "/api/v1/chat/sessions/" + session + "/snapshot");
  ASSERT_EQ(snap.status, 200) << snap.body;
  nlohmann::json surface = snap.JSON()["surface"];
  EXPECT_EQ(surface["surface"]["connection"], "syncing");
  EXPECT_EQ(surface["surface"]["run"]["state"], "idle");
  ASSERT_EQ(surface["transcript"].size(), 1u);
  EXPECT_EQ(surface["transcript"][0]["text"], "hello surface");
  EXPECT_EQ(surface["agent"]["model"], "configured");
  EXPECT_EQ(snap.JSON()["durable_event_cursor"], object["last_event_sequence"]);

  Answer stream = Call("GET", std::string("/api/v1/chat/runs/") + kLower +
                                  "/stream?session_id=" + session + "&epoch=" + kLower);
  ASSERT_EQ(stream.status, 200);
  EXPECT_EQ(stream.JSON()["kind"], "finished");

  const httpserver::Headers none;
  const struct {
    const char* name;
    std::string method, path;
    httpserver::Headers headers;
    int status;
    std::string code;  // "" for a bare status
  } kCases[] = {
      {"not a UUID, no credentials", "GET", "/api/v1/chat/sessions/not-a-uuid", none, 400, ""},
      {"no credentials", "GET", "/api/v1/chat/sessions/" + session, none, 401, "unauthorized"},
      {"unknown session", "GET", "/api/v1/chat/sessions/00000000-0000-4000-8000-000000000001",
       {{"Authorization", kBearer}}, 404, "not_found"},
      {"unknown snapshot", "GET",
       "/api/v1/chat/sessions/00000000-0000-4000-8000-000000000001/snapshot",
       {{"Authorization", kBearer}}, 404, "not_found"},
      {"stream with a repeated name", "GET",
       std::string("/api/v1/chat/runs/") + kLower + "/stream?session_id=" + session +
           "&session_id=" + session + "&epoch=" + kLower,
       {{"Authorization", kBearer}}, 400, ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Answer a = Call(c.method, c.path, "", c.headers);
    EXPECT_EQ(a.status, c.status);
    if (c.code.empty()) {
      EXPECT_EQ(a.body, "");
    } else {
      EXPECT_EQ(a.JSON()["code"], c.code);
      EXPECT_TRUE(a.JSON().contains("snapshot_action") && a.JSON()["snapshot_action"].is_null());
    }
  }
  // No conversation runtime: cancellation cannot be confirmed.
  Answer cancel = Call("POST", std::string("/api/v1/chat/runs/") + kLower + "/cancel");
  EXPECT_EQ(cancel.status, 502);
  EXPECT_EQ(cancel.body, "{\"error\":\"run cancellation could not be confirmed\"}\n");

  // Texts for an archived session or for another agent's session conflict with it.
  auto current = core_->ChatSession(Context::Background(), session);
  ASSERT_TRUE(current.ok() && *current);
  ASSERT_TRUE(core_->ArchiveChatSession(Context::Background(), session, (*current)->Revision,
                                        base::Time::FromWall(std::chrono::system_clock::now()))
                  .ok());
  nlohmann::json queued = Text(session, "after archive");
  queued["input_disposition"] = "queue";
  EXPECT_EQ(Post(queued).status, 409);
  nlohmann::json other = queued;
  other["agent_id"] = "helper";
  EXPECT_EQ(Post(other).status, 409);
}

// The same service with a conversation runtime that cancels one run.
class LocalChatWithRuntime : public LocalChatService {
 protected:
  void SetUp() override {
    Serve([this](const Context&, std::string_view run) -> base::Result<bool> {
      asked_.emplace_back(run);
      return run == kLower;
    });
  }
  std::vector<std::string> asked_;
};

TEST_F(LocalChatWithRuntime, CancelGoesToTheRuntimesCanceller) {
  Answer yes = Call("POST", std::string("/api/v1/chat/runs/") + kUpper + "/cancel");
  EXPECT_EQ(yes.status, 202);
  EXPECT_EQ(yes.JSON(), nlohmann::json({{"run_id", kLower}, {"state", "cancellation_requested"}}));
  Answer no = Call("POST", "/api/v1/chat/runs/00000000-0000-4000-8000-000000000001/cancel");
  EXPECT_EQ(no.status, 404);
  EXPECT_EQ(no.body, "");
  EXPECT_EQ(asked_.size(), 2u);
  // The routes whose subsystems come later answer "not available" after authentication.
  EXPECT_EQ(Call("GET", "/api/v1/chat/sessions", "", {}).status, 401);
  Answer later = Call("GET", "/api/v1/chat/sessions");
  EXPECT_EQ(later.status, 501);
  EXPECT_EQ(later.JSON()["code"], "not_available");
}

TEST_F(LocalChatService, AdmissionsOnlyWhileServing) {
  base::CancelScope ctx = base::WithTimeout(Context::Background(), std::chrono::seconds(30));
  ASSERT_TRUE(app_->Stop(ctx).ok());
  operator_::QueuedLocalText text;
  text.AgentID = "main";
  text.SessionID = "demo-1";
  text.Text = "late";
  EXPECT_TRUE(app_->AcceptQueuedLocalText(Context::Background(), {{"Authorization", kBearer}}, text)
                  .status()
                  .Is(ErrState));
}

class LocalChatMount : public LocalChatService {
 protected:
  void SetUp() override { Serve(nullptr, false); }
};

TEST_F(LocalChatMount, OneVaultWithBothFunctionsAndOnce) {
  auto put = [](const Context&, std::string_view) -> base::Result<std::string> { return std::string("d"); };
  operator_::AttachmentVault half{put, nullptr};
  operator_::AttachmentVault whole{put, put};
  EXPECT_TRUE(app_->MountLocalChatIngress(Context::Background(), {whole, whole}).Is(ErrState));
  EXPECT_TRUE(app_->MountLocalChatIngress(Context::Background(), {half})
                  .Is(operator_::ErrUnavailable));
  ASSERT_TRUE(app_->MountLocalChatIngress(Context::Background(), {whole}).ok());
  EXPECT_TRUE(app_->MountLocalChatIngress(Context::Background()).Is(ErrState));
  operator_::QueuedLocalText text;
  text.AgentID = "main";
  text.SessionID = "demo-1";
  text.Text = "before serving";
  EXPECT_TRUE(app_->AcceptQueuedLocalText(Context::Background(), {{"Authorization", kBearer}}, text)
                  .status()
                  .Is(ErrState));
}

}  // namespace
}  // namespace quorvel::application
