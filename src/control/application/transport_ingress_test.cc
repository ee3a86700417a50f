// The transport surfaces through the real HTTP server of the control application over a real
// encrypted home: a Telegram account whose owner's private chat is routed to the agent.
// No conversation runtime runs here, so every accepted turn stays queued.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <nlohmann/json.hpp>

#include "base/json_value.h"
#include "base/sha256.h"
#include "control/application/product_assembly.h"
#include "telegramaccount/control.h"
#include "telegramaccount/normalize.h"
#include "control/application/application.h"
#include "control/application/errors.h"
#include "control/application/testdata/served_home.h"
#include "control/configuration/gate.h"
#include "control/configuration/types.h"
#include "control/runtimeownership/corestore_engine.h"
#include "control/runtimeownership/testdata/home.h"
#include "httpclient/client.h"
#include "storage/corestore/admin_sessions.h"
#include "storage/corestore/create.h"
#include "storage/corestore/errors.h"
#include "storage/corestore/ingress/transport.h"
#include "storage/corestore/store.h"
#include "control/operator/auth.h"
#include "control/operator/transport_ingress.h"

namespace quorvel::application {
namespace {

using base::Context;
namespace rt = runtimeownership;

constexpr char kKey[] = "correct horse battery staple 0123";
constexpr char kSource[] =
    R"({"accounts":{"tg":{"channel":"telegram","enabled":true},"wa":{"channel":"whatsapp","enabled":true}},"agent_links":[],"agents":{"main":{"display_name":"Main","instructions":"i","runtime":{}}},"owners":{"alice":{"display_name":"Alice","identities":{"tg":["7"]}}},"primary_agent_id":"main","primary_owner_id":"alice","routing":{"routes":{"addressed":{"access":{"roles":["owner","member"]},"account":"tg","activation":{"mode":"addressed"},"agent":"main","conversation":"-200"},"owner":{"access":{"roles":["owner"]},"account":"tg","activation":{"mode":"all_messages"},"agent":"main","conversation":"7"},"team":{"access":{"roles":["owner"]},"account":"tg","activation":{"mode":"all_messages"},"agent":"main","conversation":"-100"}},"sender_roles":{"tg":{"66":"blocked"}}},"schema_version":20})";
constexpr char kTransport[] = "Bearer transport-token";
const telegram::User kBot{42, true, "Kelm", std::string("kelm_bot")};

class IdleLane : public Lane {
 public:
  base::Status StartOwned(const Context&, const Context&) override { return base::Status(); }
  base::Status Stop(const Context&) override { return base::Status(); }
};

struct Answer {
  int status = 0;
  std::string body;
  nlohmann::json JSON() const { return nlohmann::json::parse(body, nullptr, false); }
};


class TransportService : public ::testing::Test {
 protected:
  void SetUp() override {
    auto typed = configuration::DecodeConfigurationType(Context::Background(), kSource);
    ASSERT_TRUE(typed.ok()) << typed.error().message();
    const std::string kConfig = *typed;
    testutil::ServedConfiguration served;
    testutil::CreateServedHome(home_, kKey, kConfig, "admin-token-for-tests", &served);
    if (HasFatalFailure()) return;
    runtime_ = served.runtime;
    gate_ = served.gate;
    auth_ = served.auth;
    Ownership own;
    testutil::OpenOwnedStore(home_, kKey, &own, &core_);
    if (HasFatalFailure()) return;
    own.registration = std::make_shared<testutil::AlwaysRegistered>();
    StartupServices services;
    services.Runtime = runtime_;
    services.CheckControl = [](const Context& c) { return c.Err(); };
    services.TransportToken = std::make_shared<base::Secret>("transport-token");
    services.Store = core_;
    services.Gate = gate_;
    services.Hotword = [](const Context&, std::string_view, std::string_view text) {
      return base::Result<bool>(std::string_view(text).find("kelm") != std::string_view::npos);
    };
    auto ingress = NewProductTransportIngress(home_.path(), services, base::Logger(sink_));
    ASSERT_TRUE(ingress.ok());
    ingress_ = *ingress;
    auto app = Application::New(std::move(own), auth_, std::make_shared<IdleLane>());
    ASSERT_TRUE(app.ok());
    app_ = *app;
    ASSERT_TRUE(app_->MountTransportState(Context::Background(), base::Secret("transport-token")).ok());
    ASSERT_TRUE(app_->MountTransportIngress(Context::Background(), *ingress).ok());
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

  Answer Call(const std::string& method, const std::string& path, const std::string& body,
              httpserver::Headers headers = {{"Authorization", kTransport}},
              const char* content_type = "application/json") {
    httpclient::Request r;
    r.method = method;
    r.url = url_ + path;
    r.headers = std::move(headers);
    if (method == "POST") {
      r.body = body;
      r.has_body = true;
      if (content_type != nullptr) r.headers.push_back({"Content-Type", content_type});
    }
    auto got = httpclient::Do(Context::Background(), r);
    EXPECT_TRUE(got.ok()) << got.status().message();
    if (!got.ok()) return {};
    return {got->status, got->body};
  }

  // The ingest body of a Telegram message as the transport posts it.
  static std::string Body(int id, const std::string& text, int64_t chat = 7, int64_t from = 7,
                          const std::string& extra = "", int64_t date = 0,
                          base::Time observed = base::Time::FromWall(std::chrono::system_clock::now())) {
    if (date == 0) date = std::chrono::duration_cast<std::chrono::seconds>(
                              std::chrono::system_clock::now().time_since_epoch()).count();
    const std::string kind = chat > 0 ? "private" : "supergroup";
    nlohmann::json text_json = text;
    std::string raw = "{\"message_id\":" + std::to_string(id) + ",\"date\":" + std::to_string(date) +
                      ",\"chat\":{\"id\":" + std::to_string(chat) + ",\"type\":\"" + kind +
                      "\"},\"from\":{\"id\":" + std::to_string(from) +
                      ",\"is_bot\":false,\"first_name\":\"Ann\"},\"text\":" + text_json.dump() +
                      extra + "}";
    auto n = telegramaccount::NormalizeMessage("tg", raw, kBot, observed, "visible");
    EXPECT_TRUE(n.ok()) << (n.ok() ? "" : n.status().message());
    if (!n.ok()) return "";
    return base::json::Encode(telegramaccount::IngestRequest(*n));
  }
  Answer Ingest(const std::string& body, httpserver::Headers headers = {{"Authorization", kTransport}}) {
    return Call("POST", "/api/v1/transport/ingest", body, std::move(headers));
  }
  int64_t Count(const std::string& table) {
    int64_t n = -1;
    EXPECT_TRUE(core_->view(Context::Background(), [&](sqlcipher::Session& s) {
      auto rows = s.Query("SELECT count(*) FROM " + table, {}, sqlcipher::Limits{1, 1, 64});
      if (!rows.ok()) return rows.status();
      n = std::get<int64_t>((*rows)[0][0]);
      return base::Status();
    }).ok());
    return n;
  }
  int64_t Scalar(const std::string& sql) {
    int64_t n = -1;
    EXPECT_TRUE(core_->view(Context::Background(), [&](sqlcipher::Session& s) {
      auto rows = s.Query(sql, {}, sqlcipher::Limits{1, 1, 64});
      if (!rows.ok()) return rows.status();
      n = std::get<int64_t>((*rows)[0][0]);
      return base::Status();
    }).ok());
    return n;
  }
  std::vector<std::string> JobKeys() {
    std::vector<std::string> keys;
    auto jobs = core_->ListJobs(Context::Background(), 1000);
    EXPECT_TRUE(jobs.ok());
    if (jobs.ok()) {
      for (const auto& j : *jobs) keys.push_back(j.IdempotencyKey.value_or(""));
    }
    return keys;
  }

  rt::testing::Home home_;
  base::CaptureSink sink_;
  std::shared_ptr<configuration::Runtime> runtime_;
  std::shared_ptr<configuration::AdmissionGate> gate_;
  std::shared_ptr<operator_::Authenticator> auth_;
  std::shared_ptr<corestore::Store> core_;
  std::shared_ptr<Application> app_;
  std::shared_ptr<const operator_::TransportIngress> ingress_;
  std::string url_;
};

TEST_F(TransportService, OwnerTextBecomesOneTurn) {
  // One provider date for every delivery: a redelivery carries the date it first had.
  const int64_t date = std::chrono::duration_cast<std::chrono::seconds>(
      std::chrono::system_clock::now().time_since_epoch()).count();
  Answer first = Ingest(Body(100, "hello there", 7, 7, "", date));
  ASSERT_EQ(first.status, 202) << first.body << (sink_.err().empty() ? "" : sink_.err().back());
  EXPECT_EQ(first.JSON()["stored"], true);
  EXPECT_EQ(first.JSON()["routing"]["decision"], "route");
  EXPECT_EQ(first.JSON()["routing"]["source"]["named_route"]["route_id"], "owner");
  EXPECT_EQ(JobKeys(), std::vector<std::string>{"agent-turn:tg:7:100"});
  EXPECT_EQ(Count("accepted_operations"), 1);
  // The same message observed again later: recognised, nothing new.
  Answer again = Ingest(Body(100, "hello there", 7, 7, "", date,
                             base::Time::FromWall(std::chrono::system_clock::now() + std::chrono::seconds(9))));
  ASSERT_EQ(again.status, 202) << again.body;
  EXPECT_EQ(again.JSON()["stored"], false);
  EXPECT_EQ(JobKeys().size(), 1u);
  // The same identity with other text conflicts.
  Answer conflict = Ingest(Body(100, "changed", 7, 7, "", date));
  EXPECT_EQ(conflict.status, 409) << conflict.body;
  EXPECT_EQ(JobKeys().size(), 1u);
  bool logged = false;
  for (const auto& line : sink_.err()) {
    logged = logged || line.find("conflict_fields") != std::string::npos;
  }
  EXPECT_TRUE(logged);
}

TEST_F(TransportService, ObservedOutcomesStoreNoJob) {
  const int64_t old_date = std::chrono::duration_cast<std::chrono::seconds>(
      (std::chrono::system_clock::now() - std::chrono::minutes(15) - std::chrono::seconds(2))
          .time_since_epoch()).count();
  const struct {
    const char* name;
    std::string body;
    httpserver::Headers headers;
    int status;
    const char* reason;  // "" for a route decision
  } kCases[] = {
      {"stranger", Body(1, "hi", 55, 55), {{"Authorization", kTransport}}, 200, "unbound conversation"},
      {"member on owners' route", Body(2, "hi", -100, 8), {{"Authorization", kTransport}}, 200,
       "sender is not admitted by this route"},
      {"blocked", Body(3, "hi", -200, 66), {{"Authorization", kTransport}}, 200, "sender is blocked"},
      {"addressed without mention", Body(4, "hi", -200, 8), {{"Authorization", kTransport}}, 200,
       "binding activation not met"},
      {"old catch-up", Body(5, "hi", 7, 7, "", old_date),
       {{"Authorization", kTransport}, {"x-kelm-ingest-source", "catchup"}}, 200, ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Answer a = Ingest(c.body, c.headers);
    EXPECT_EQ(a.status, c.status) << a.body;
    if (*c.reason) {
      EXPECT_EQ(a.JSON()["routing"]["reason"], c.reason);
    } else {
      EXPECT_EQ(a.JSON()["routing"]["decision"], "route");
    }
  }
  EXPECT_TRUE(JobKeys().empty());
  EXPECT_EQ(Count("messages"), 5);
  // A message the transport marked as sent by the account is an echo.
  ASSERT_EQ(Call("POST", "/api/v1/transport/outbound", R"({"account_id":"tg","transport_id":"7:9"})").status, 204);
  ASSERT_EQ(Call("POST", "/api/v1/transport/outbound", R"({"account_id":"tg","transport_id":"7:9"})").status, 204);
  Answer echo = Ingest(Body(9, "hi"));
  EXPECT_EQ(echo.status, 200);
  EXPECT_EQ(echo.JSON()["routing"]["reason"], "kelm outbound echo");
  EXPECT_TRUE(JobKeys().empty());
}

TEST_F(TransportService, CommandsWithoutHandlersAreObserved) {
  int id = 200;
  for (const char* text : {"/start", "/help", "/approve X", "/sentinel status"}) {
    SCOPED_TRACE(text);
    std::string body = Body(++id, text);
    Answer a = Ingest(body);
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(a.JSON()["routing"]["reason"], "command handler not active");
    EXPECT_EQ(a.JSON()["stored"], true);
    Answer again = Ingest(body);
    EXPECT_EQ(again.status, 200) << again.body;
    EXPECT_EQ(again.JSON()["stored"], false);
  }
  EXPECT_TRUE(JobKeys().empty());
  EXPECT_EQ(Count("messages"), 4);
}

TEST_F(TransportService, IngestRefusals) {
  const std::string valid = Body(300, "hello");
  auto with_member = [&](const std::string& extra) { return valid.substr(0, valid.size() - 1) + extra + "}"; };
  const struct {
    const char* name;
    std::string body;
    httpserver::Headers headers;
    const char* content_type;
    int status;
  } kCases[] = {
      {"no token", valid, {}, "application/json", 401},
      {"last byte differs", valid, {{"Authorization", "Bearer transport-tokem"}}, "application/json", 401},
      {"text/json", valid, {{"Authorization", kTransport}}, "text/json", 415},
      {"no content type", valid, {{"Authorization", kTransport}}, nullptr, 415},
      {"invalid JSON", "{", {{"Authorization", kTransport}}, "application/json", 400},
      {"extra member", with_member(",\"extra\":1"), {{"Authorization", kTransport}}, "application/json", 422},
      {"string version", R"({"schema_version":"1","event":{},"message":{}})", {{"Authorization", kTransport}}, "application/json", 422},
      {"version 2", R"({"schema_version":2,"event":{},"message":{}})", {{"Authorization", kTransport}}, "application/json", 400},
      {"event twice", R"({"schema_version":1,"event":{},"event":{},"message":{}})", {{"Authorization", kTransport}}, "application/json", 422},
      {"message refused", R"({"schema_version":1,"event":{},"message":{}})", {{"Authorization", kTransport}}, "application/json", 422},
      {"vendor json", R"({"schema_version":1,"event":{},"message":{}})", {{"Authorization", kTransport}}, "application/vnd.x+json; charset=utf-8", 422},
      {"too large", std::string(2097153, ' '), {{"Authorization", kTransport}}, "application/json", 413},
      {"largest body reaches the handler", std::string(2097152, ' '), {{"Authorization", kTransport}}, "application/json", 400},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Answer a = Call("POST", "/api/v1/transport/ingest", c.body, c.headers, c.content_type);
    EXPECT_EQ(a.status, c.status) << a.body;
    if (c.status == 401) { EXPECT_EQ(a.body, "{\"error\":\"unauthorized\"}\n"); }
  }
  EXPECT_EQ(Count("messages"), 0);
}

TEST_F(TransportService, StateReportsAndReadiness) {
  const std::string report =
      R"({"account_id":"tg","connection":"connected","history":"idle","imported_messages":0,"reconnect_count":1,"updated_at":"2026-01-02T03:04:05.500+01:00","version":3})";
  Answer put = Call("POST", "/api/v1/transport/state", report);
  ASSERT_EQ(put.status, 200) << put.body;
  EXPECT_EQ(put.body, "{\"ok\":true}\n");
  Answer get = Call("GET", "/api/v1/transport/state/tg", "");
  ASSERT_EQ(get.status, 200) << get.body;
  EXPECT_EQ(get.JSON()["health"]["updated_at"], "2026-01-02T02:04:05.500Z");
  EXPECT_EQ(get.JSON()["health"]["catchup_recovered_messages"], 0);
  EXPECT_FALSE(get.JSON()["health"].contains("version"));
  std::string online = report;
  online.replace(online.find("connected"), 9, "online");
  EXPECT_EQ(Call("POST", "/api/v1/transport/state", online).status, 422);
  std::string unknown = report;
  unknown.replace(unknown.find("\"tg\""), 4, "\"zz\"");
  Answer a = Call("POST", "/api/v1/transport/state", unknown);
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.body, "{\"error\":\"unknown account\"}\n");
  EXPECT_EQ(Call("GET", "/api/v1/transport/state/zz", "").status, 404);
  EXPECT_EQ(Call("POST", "/api/v1/transport/outbound", R"({"account_id":"a","transport_id":null})").status, 422);
  EXPECT_EQ(Call("GET", "/api/v1/transport/state/tg", "", {}).status, 401);
}

TEST_F(TransportService, PollAnswersAndButtonPresses) {
  const std::string vote =
      R"({"account_id":"tg","update_id":"u1","poll_id":"p1","chat_id":"7","responder_id":"7","option_ids":[0],"responded_at":"2026-01-02T03:04:05Z"})";
  Answer first = Call("POST", "/api/v1/transport/poll-answers", vote);
  ASSERT_EQ(first.status, 202) << first.body;
  EXPECT_EQ(first.JSON()["stored"], true);
  EXPECT_EQ(first.JSON()["interaction_resolved"], false);
  EXPECT_EQ(first.JSON()["approval"],
            nlohmann::json({{"resolved", false}, {"reason", "account_not_enabled_for_provider"}}));
  Answer again = Call("POST", "/api/v1/transport/poll-answers", vote);
  EXPECT_EQ(again.status, 202);
  EXPECT_EQ(again.JSON()["stored"], false);

  const char* kRefused = "{\"error\":\"This approval is no longer available to this caller.\"}\n";
  Answer press = Call("POST", "/api/v1/transport/approval-decisions",
                      R"({"account_id":"tg","approval_id":"a","sender_id":"7","chat_id":"7","transport_message_id":"9","approve":true})");
  EXPECT_EQ(press.status, 409);
  EXPECT_EQ(press.body, kRefused);
  Answer wa = Call("POST", "/api/v1/transport/approval-decisions",
                   R"({"account_id":"wa","approval_id":"a","sender_id":"7","chat_id":"7","transport_message_id":"9","approve":true})");
  EXPECT_EQ(wa.status, 403);
  EXPECT_EQ(Call("POST", "/api/v1/transport/approval-decisions",
                 R"({"account_id":"tg","approval_id":"a","sender_id":"7","chat_id":"7","approve":true})")
                .status,
            400);
}


// The HTTP parser drops white space around header values, so the check itself is asked.
TEST_F(TransportService, TokenCheckComparesEveryByte) {
  const struct {
    const char* name;
    httpserver::Headers headers;
    bool authorized;
  } kCases[] = {
      {"exact", {{"Authorization", kTransport}}, true},
      {"name in other case", {{"authorization", kTransport}}, true},
      {"trailing space", {{"Authorization", std::string(kTransport) + " "}}, false},
      {"leading space", {{"Authorization", std::string(" ") + kTransport}}, false},
      {"last byte differs", {{"Authorization", "Bearer transport-tokem"}}, false},
      {"prefix only", {{"Authorization", "Bearer transport-toke"}}, false},
      {"scheme in other case", {{"Authorization", "bearer transport-token"}}, false},
      {"control character", {{"Authorization", std::string(kTransport) + "\x01"}}, false},
      {"second value only", {{"Authorization", "Bearer x"}, {"Authorization", kTransport}}, false},
      {"missing", {}, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    httpserver::Request r;
    r.headers = c.headers;
    EXPECT_EQ(ingress_->authorized(r), c.authorized);
  }
}

// ---- quotes and transcription media ----

class TransportQuotes : public TransportService {
 protected:
  using Read = std::function<base::Result<std::string>(const Context&, std::string_view,
                                                       std::string_view, std::string_view)>;
  std::shared_ptr<const operator_::TransportIngress> With(Read read) {
    operator_::TransportIngressConfig c;
    c.Store = core_;
    c.Runtime = runtime_;
    c.Gate = gate_;
    c.Token = std::make_shared<base::Secret>("transport-token");
    c.Check = [](const Context& ctx) { return ctx.Err(); };
    c.Hotword = [](const Context&, std::string_view, std::string_view) { return base::Result<bool>(false); };
    c.ReplyAllowed = [](std::string_view, std::string_view, std::string_view, std::string_view,
                        std::string_view, base::Time) { return base::Result<bool>(true); };
    c.ReadMessage = std::move(read);
    auto made = operator_::TransportIngress::New(std::move(c));
    EXPECT_TRUE(made.ok());
    return made.ok() ? *made : nullptr;
  }
  // The envelope member of an ingest body, as the provider read answers it.
  static std::string Envelope(const std::string& ingest_body) {
    return nlohmann::json::parse(ingest_body)["message"].dump();
  }
  static corestore::MessageEnvelope Reply(const std::string& target) {
    auto decoded = corestore::DecodeTransportMessage(Envelope(Body(700, "what about this")));
    EXPECT_TRUE(decoded.ok());
    corestore::MessageEnvelope m = decoded.ok() ? *decoded : corestore::MessageEnvelope();
    if (!target.empty()) m.ReplyToTransportID = target;
    return m;
  }
  static base::Time Now() { return base::Time::FromWall(std::chrono::system_clock::now()); }
};

TEST_F(TransportQuotes, RecoveredOnlyWhenTheStoreLacksThemAndNeverBlocking) {
  ASSERT_EQ(Ingest(Body(600, "kept in full")).status, 202);
  const std::string voice = R"(,"voice":{"file_id":"v","file_unique_id":"vu","duration":1,"mime_type":"audio/ogg"})";
  ASSERT_LT(Ingest(Body(601, "", 7, 7, voice)).status, 300);
  const std::string long_text(1048577 - 39, 'q');
  const struct {
    const char* name;
    std::string target;
    std::function<base::Result<std::string>(const Context&)> provider;  // null: never asked
    bool asked;
    const char* quoted_text;  // null: "{}"
    bool complete;
  } kCases[] = {
      {"no reply", "", nullptr, false, nullptr, true},
      {"stored in full", "7:600", nullptr, false, nullptr, true},
      {"stored with media", "7:601", nullptr, false, nullptr, true},
      {"provider error", "7:650", [](const Context&) { return base::Result<std::string>(base::Error::Message("down")); }, true, nullptr, true},
      {"provider null", "7:650", [](const Context&) { return base::Result<std::string>("null"); }, true, nullptr, true},
      {"another chat", "7:650", [](const Context&) { return base::Result<std::string>(Envelope(Body(650, "x", 8, 8))); }, true, nullptr, true},
      {"undecodable", "7:650", [](const Context&) { return base::Result<std::string>("{\"x\":1}"); }, true, nullptr, true},
      {"slower than its time-out", "7:650",
       [](const Context& ctx) -> base::Result<std::string> {
         // Holds the read until its deadline ends it.
         EXPECT_FALSE(base::Sleep(ctx, std::chrono::seconds(60)).ok());
         return base::Error::Message("gave up");
       }, true, nullptr, true},
      {"recovered without bidi controls", "7:650",
       [](const Context&) { return base::Result<std::string>(Envelope(Body(650, "a\u200fb\u2066c"))); },
       true, "abc", true},
      {"text over the part limit", "7:650",
       [&](const Context&) { return base::Result<std::string>(Envelope(Body(650, long_text))); }, true, "", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    bool asked = false;
    auto ingress = With([&](const Context& ctx, std::string_view account, std::string_view chat,
                            std::string_view id) -> base::Result<std::string> {
      asked = true;
      EXPECT_EQ(account, "tg");
      EXPECT_EQ(chat, "7");
      EXPECT_EQ(id, c.target);
      return c.provider ? c.provider(ctx) : base::Result<std::string>("null");
    });
    auto quote = ingress->recoverQuote(Context::Background(), Now(), Reply(c.target));
    ASSERT_TRUE(quote.ok()) << quote.status().message();
    EXPECT_EQ(asked, c.asked);
    if (c.quoted_text == nullptr) {
      EXPECT_EQ(*quote, "{}");
      continue;
    }
    nlohmann::json q = nlohmann::json::parse(*quote);
    EXPECT_EQ(q["quoted_message"]["transport_id"], "7:650");
    EXPECT_EQ(q["quoted_text_retention"]["retained_complete"], c.complete);
    if (c.complete) {
      EXPECT_EQ(q["quoted_message"]["text"], c.quoted_text);
      EXPECT_EQ(q["quoted_text_retention"]["limitations"], nlohmann::json::array());
    } else {
      EXPECT_TRUE(q["quoted_message"]["text"].is_null() || !q["quoted_message"].contains("text"));
      EXPECT_EQ(q["quoted_text_retention"]["limitations"].size(), 1u);
    }
  }
  // Without a provider read, a quote the store lacks cannot be decided yet.
  auto none = With(nullptr)->recoverQuote(Context::Background(), Now(), Reply("7:650"));
  EXPECT_TRUE(none.Is(corestore::ErrPendingControl)) << none.status().message();
}

TEST_F(TransportQuotes, TranscriptionMediaSource) {
  const std::string voice = R"(,"voice":{"file_id":"v","file_unique_id":"vu","duration":1,"mime_type":"audio/ogg"})";
  ASSERT_LT(Ingest(Body(601, "", 7, 7, voice)).status, 300);
  const std::string photo = R"(,"photo":[{"file_id":"p","file_unique_id":"pu","width":1,"height":1}])";
  ASSERT_LT(Ingest(Body(602, "", 7, 7, photo)).status, 300);
  auto ingress = With(nullptr);
  auto voice_note = corestore::DecodeTransportMessage(Envelope(Body(603, "", 7, 7, voice)));
  ASSERT_TRUE(voice_note.ok());
  const std::string quoted_voice =
      R"({"quoted_message":)" + Envelope(Body(650, "", 7, 7, voice)) + "}";
  const std::string other_chat =
      R"({"quoted_message":)" + Envelope(Body(650, "x", 8, 8)) + "}";

  corestore::MessageEnvelope own = *voice_note;
  own.ReplyToTransportID = "7:600";
  corestore::MessageEnvelope carried = *voice_note;
  carried.ReplyToTransportID = "7:640";
  if (carried.Media) carried.Media->Locator = "7:640";
  const struct {
    const char* name;
    corestore::MessageEnvelope request;
    std::string frozen;
    const char* source;  // the source's transport id; null: refused with ErrData
    bool voice;
  } kCases[] = {
      {"own voice note sent as a reply", own, "{}", "7:603", true},
      {"voice note carried for the replied-to message", carried, "{}", "7:640", true},
      {"text reply to a stored voice note", Reply("7:601"), "{}", "7:601", true},
      {"text reply to a stored image", Reply("7:602"), "{}", "7:700", false},
      {"frozen quote with a voice note", Reply("7:650"), quoted_voice, "7:650", true},
      {"frozen quote of another chat", Reply("7:650"), other_chat, nullptr, false},
      {"frozen quote undecodable", Reply("7:650"), "[", nullptr, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto source = ingress->transcriptionMediaSource(Context::Background(), c.request, c.frozen, Now());
    if (c.source == nullptr) {
      EXPECT_TRUE(source.Is(corestore::ErrData)) << source.status().message();
      continue;
    }
    ASSERT_TRUE(source.ok()) << source.status().message();
    EXPECT_EQ(source->TransportID, c.source);
    const std::string kind = source->Media ? source->Media->Kind : "";
    EXPECT_EQ(kind == "voice" || kind == "audio" || kind == "ptt", c.voice) << kind;
  }
}

TEST_F(TransportQuotes, TranscriptionRequestRoutes) {
  std::string source = kSource;
  source.replace(source.find(R"("team":)"), 0,
                 R"("phone":{"access":{"senders":["+15551234"]},"account":"tg","activation":{"mode":"all_messages"},"agent":"main","conversation":"-300"},"other":{"access":{"roles":["owner"]},"account":"tg","activation":{"mode":"all_messages"},"agent":"helper","conversation":"-400"},)");
  auto typed = configuration::DecodeConfigurationType(Context::Background(), source);
  ASSERT_TRUE(typed.ok()) << typed.error().message();
  configuration::SavedConfiguration saved{2, *typed, base::Sha256Hex(*typed)};
  auto running = configuration::Running::FromActive(*typed, &saved);
  ASSERT_TRUE(running.ok());
  auto hotword = [](const Context&, std::string_view, std::string_view text) {
    return base::Result<bool>(text == "hey kelm");
  };
  auto request = [](const std::string& chat, const std::string& sender, const std::string& text) {
    corestore::MessageEnvelope m;
    m.AccountID = "tg";
    m.ChatID = chat;
    m.SenderID = sender;
    m.TransportID = chat + ":1";
    m.ChatKind = chat[0] == '-' ? "group" : "direct";
    m.Text = text;
    return m;
  };
  corestore::MessageEnvelope mine = request("7", "7", "hi");
  mine.FromMe = true;
  corestore::MessageEnvelope mentioned = request("-200", "8", "hi");
  mentioned.MentionedKelm = true;
  const struct {
    const char* name;
    corestore::MessageEnvelope request;
    const char* agent;
    bool with_hotword;
    std::optional<bool> routes;  // none: ErrUnavailable
  } kCases[] = {
      {"owner's chat", request("7", "7", "hi"), "main", true, true},
      {"own message", mine, "main", true, false},
      {"another agent's route", request("-400", "7", "hi"), "main", true, false},
      {"the route's agent", request("-400", "7", "hi"), "helper", true, true},
      {"unbound chat", request("55", "55", "hi"), "main", true, false},
      {"blocked sender", request("-200", "66", "/approve x"), "main", true, false},
      {"addressed, command with bot suffix", request("-200", "8", "/Approve@kelm_bot 1"), "main", true, true},
      {"addressed, word without slash", request("-200", "8", "Approve 1"), "main", true, false},
      {"addressed, unknown command", request("-200", "8", "/frobnicate"), "main", true, false},
      {"addressed, hotword", request("-200", "8", "hey kelm"), "main", true, true},
      {"addressed, mention", mentioned, "main", true, true},
      {"addressed without a matcher", request("-200", "8", "hi"), "main", false, std::nullopt},
      {"sender listed by phone", request("-300", "15551234@s.whatsapp.net", "hi"), "main", true, true},
      {"sender not listed", request("-300", "15550000@s.whatsapp.net", "hi"), "main", true, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto routes = operator_::TranscriptionRequestRoutes(
        Context::Background(), &*running, c.request, c.agent,
        c.with_hotword ? std::function<base::Result<bool>(const Context&, std::string_view, std::string_view)>(hotword)
                       : nullptr);
    if (!c.routes) {
      EXPECT_TRUE(routes.Is(operator_::ErrUnavailable)) << routes.status().message();
      continue;
    }
    ASSERT_TRUE(routes.ok()) << routes.status().message();
    EXPECT_EQ(*routes, *c.routes);
  }
  EXPECT_FALSE(*operator_::TranscriptionRequestRoutes(Context::Background(), nullptr,
                                                       request("7", "7", "hi"), "main", hotword));
}

// ---- lifecycle ----

// The lifecycle body the Telegram transport of `account` posts for `update`.
std::string LifecycleBody(const telegram::Update& update, const std::string& account = "tg") {
  auto control = telegramaccount::NewControl(account, "http://127.0.0.1:9", "transport-token",
                                             [](const Context& c) { return c.Err(); }, nullptr);
  EXPECT_TRUE(control.ok());
  if (!control.ok()) return "";
  auto request = control->lifecycle(kBot, update);
  EXPECT_TRUE(request.ok()) << (request.ok() ? "" : request.status().message());
  return request.ok() ? base::json::Encode(request->JSON()) : "";
}

TEST_F(TransportService, EditsReactionsAndExclusions) {
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
      std::chrono::system_clock::now().time_since_epoch()).count();
  ASSERT_EQ(Ingest(Body(500, "hello")).status, 202);
  auto post = [&](const std::string& body) {
    return Call("POST", "/api/v1/transport/lifecycle", body);
  };
  telegram::Update edit;
  edit.UpdateID = 9001;
  edit.EditedMessage = R"({"message_id":500,"date":)" + std::to_string(now) +
                       R"(,"edit_date":)" + std::to_string(now + 5) +
                       R"(,"chat":{"id":7,"type":"private"},"from":{"id":7,"is_bot":false,"first_name":"Ann"},"text":"hello again"})";
  const std::string edit_body = LifecycleBody(edit);
  Answer edited = post(edit_body);
  ASSERT_EQ(edited.status, 202) << edited.body;
  EXPECT_EQ(edited.JSON()["stored"], true);
  EXPECT_EQ(Scalar("SELECT coalesce(max(content_version),0) FROM conversation_events"), 2);
  EXPECT_EQ(Count("message_lifecycle_events"), 1);
  Answer again = post(edit_body);
  EXPECT_EQ(again.status, 202) << again.body;
  EXPECT_EQ(again.JSON()["stored"], false);
  EXPECT_EQ(Count("message_lifecycle_events"), 1);

  telegram::Update reaction;
  reaction.UpdateID = 9002;
  reaction.Reaction = R"({"chat":{"id":7,"type":"private"},"message_id":500,"date":)" +
                      std::to_string(now) +
                      R"(,"user":{"id":7,"is_bot":false,"first_name":"Ann"},"old_reaction":[],"new_reaction":[{"type":"emoji","emoji":"👍"}]})";
  Answer reacted = post(LifecycleBody(reaction));
  ASSERT_EQ(reacted.status, 202) << reacted.body;
  EXPECT_EQ(reacted.JSON()["stored"], true);
  EXPECT_EQ(Count("message_lifecycle_events"), 2);

  // The account's own message in a group is never revised.
  telegram::Update own;
  own.UpdateID = 9003;
  own.EditedMessage = R"({"message_id":77,"date":)" + std::to_string(now) +
                      R"(,"chat":{"id":-100,"type":"supergroup"},"from":{"id":42,"is_bot":true,"first_name":"Kelm","username":"kelm_bot"},"text":"mine"})";
  Answer excluded = post(LifecycleBody(own));
  ASSERT_EQ(excluded.status, 202) << excluded.body;
  EXPECT_EQ(excluded.JSON()["normalized"]["state"], "excluded");
  EXPECT_EQ(Count("message_lifecycle_events"), 2);

  const struct {
    const char* name;
    std::string body;
    int status;
  } kCases[] = {
      {"unknown account", LifecycleBody(edit, "zz"), 403},
      {"version 2", R"({"schema_version":2,"lifecycle":{}})", 400},
      {"no lifecycle", R"({"schema_version":1})", 422},
      {"lifecycle twice", R"({"schema_version":1,"lifecycle":{},"lifecycle":{}})", 400},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Answer a = post(c.body);
    EXPECT_EQ(a.status, c.status) << a.body;
    EXPECT_EQ(a.body, "");
  }
  EXPECT_EQ(Count("message_lifecycle_events"), 2);
}

// ---- albums ----

class TransportGroups : public TransportService {
 protected:
  static std::string Member(const std::string& id, int64_t cursor,
                            const std::string& extra = "", const std::string& account = "tg") {
    return R"({"provider":"telegram","account_id":")" + account +
           R"(","chat_id":"7","provider_group_id":"g1","provider_member_id":")" + id +
           R"(","provider_cursor":)" + std::to_string(cursor) +
           R"(,"observed_at":"2026-01-02T03:04:05Z","payload":{"photo":")" + id + "\"}" + extra + "}";
  }
  Answer Post(const std::string& path, const std::string& body,
              const char* content_type = "application/json",
              httpserver::Headers headers = {{"Authorization", kTransport}}) {
    return Call("POST", "/api/v1/transport/groups/" + path, body, std::move(headers), content_type);
  }
};

TEST_F(TransportGroups, MembersSealQuietlyAndAreDeliveredOnce) {
  for (int i = 1; i <= 3; ++i) {
    Answer a = Post("members", Member("m" + std::to_string(i), i));
    ASSERT_EQ(a.status, 202) << a.body;
    EXPECT_EQ(a.JSON()["buffer"]["state"], "open");
    EXPECT_EQ(a.JSON()["buffer"]["state_revision"], i);
    EXPECT_EQ(a.JSON()["duplicate"], false);
  }
  Answer open = Post("ready", R"({"provider":"telegram","account_id":"tg"})");
  ASSERT_EQ(open.status, 200) << open.body;
  EXPECT_EQ(open.JSON()["groups"], nlohmann::json::array());
  EXPECT_TRUE(open.JSON().contains("next_deadline_at"));

  // Past the quiet window the group is sealed (or, on a machine slow enough to pass the hard
  // deadline as well, expired) and handed out with its three members in arrival order.
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  Answer ready = Post("ready", R"({"provider":"telegram","account_id":"tg"})");
  ASSERT_EQ(ready.status, 200) << ready.body;
  ASSERT_EQ(ready.JSON()["groups"].size(), 1u) << ready.body;
  nlohmann::json group = ready.JSON()["groups"][0];
  const bool in_time = group["sealed_at"].get<std::string>() < group["hard_deadline_at"].get<std::string>();
  EXPECT_EQ(group["state"], in_time ? "sealed" : "expired");
  EXPECT_EQ(group["seal_reason"], in_time ? "quiet" : "hard_deadline");
  EXPECT_EQ(group["state_revision"], 4);
  ASSERT_EQ(group["members"].size(), 3u);
  EXPECT_EQ(group["members"][2]["payload"], nlohmann::json({{"photo", "m3"}}));
  EXPECT_FALSE(ready.JSON().contains("next_deadline_at"));
  const std::string path = group["buffer_id"].get<std::string>() + "/delivered";

  const std::string kRefused = "{\"error\":\"transport group update was not accepted\"}\n";
  Answer stale = Post(path, R"({"expected_state_revision":3})");
  EXPECT_EQ(stale.status, 409);
  EXPECT_EQ(stale.body, kRefused);
  Answer done = Post(path, R"({"expected_state_revision":4})");
  ASSERT_EQ(done.status, 200) << done.body;
  EXPECT_EQ(done.JSON()["state"], "delivered");
  EXPECT_EQ(done.JSON()["state_revision"], 5);
  Answer twice = Post(path, R"({"expected_state_revision":4})");
  EXPECT_EQ(twice.status, 200);
  EXPECT_EQ(twice.body, done.body);
  EXPECT_EQ(Post("ready", R"({"provider":"telegram","account_id":"tg","limit":0})").body,
            "{\"groups\":[]}\n");

  // A member after delivery is late; the same member again is a duplicate.
  Answer late = Post("members", Member("m4", 4));
  ASSERT_EQ(late.status, 202) << late.body;
  EXPECT_EQ(late.JSON()["late_after_delivery"], true);
  EXPECT_EQ(late.JSON()["buffer"]["degradation_reason"], "late member arrived after group delivery");
  Answer repeat = Post("members", Member("m4", 4));
  EXPECT_EQ(repeat.status, 202);
  EXPECT_EQ(repeat.JSON()["duplicate"], true);
  Answer conflict = Post("members", Member("m4", 5));
  EXPECT_EQ(conflict.status, 409);
  EXPECT_EQ(conflict.body, kRefused);
}

TEST_F(TransportGroups, ExpectationsAndRequestChecks) {
  const std::string expectation =
      R"({"provider":"telegram","account_id":"tg","chat_id":"7","provider_group_id":"g1","expected_member_count":2})";
  Answer early = Post("expectations", expectation);
  EXPECT_EQ(early.status, 202);
  EXPECT_EQ(early.body, "null\n");
  // A null payload and a null count are taken; the count announced later seals the pair.
  ASSERT_EQ(Post("members", Member("m1", 1, R"(,"expected_member_count":null,"payload":null)")).status, 400)
      << "payload given twice";
  std::string null_payload = Member("m1", 1);
  null_payload.replace(null_payload.find("{\"photo\":\"m1\"}"), 14, "null");
  Answer first = Post("members", null_payload.substr(0, null_payload.size() - 1) +
                                     R"(,"expected_member_count":null,"provider_member_index":null})");
  ASSERT_EQ(first.status, 202) << first.body;
  EXPECT_EQ(first.JSON()["buffer"]["members"][0]["payload"], nullptr);
  EXPECT_EQ(first.JSON()["buffer"]["expected_member_count"], nullptr);
  ASSERT_EQ(Post("members", Member("m2", 2), "Application/JSON; charset=utf-8").status, 202);
  Answer sealed = Post("expectations", expectation, "application/vnd.kelm+json");
  ASSERT_EQ(sealed.status, 202) << sealed.body;
  EXPECT_EQ(sealed.JSON()["state"], "sealed");
  EXPECT_EQ(sealed.JSON()["seal_reason"], "quiet");

  const std::string member = Member("m3", 3);
  const std::string without_cursor = R"({"provider":"telegram","account_id":"tg","chat_id":"7","provider_group_id":"g1","provider_member_id":"m3","observed_at":"2026-01-02T03:04:05Z","payload":{}})";
  const struct {
    const char* name;
    std::string path;
    std::string body;
    const char* content_type;
    httpserver::Headers headers;
    int status;
  } kCases[] = {
      {"no token", "members", member, "application/json", {}, 401},
      {"text media type", "members", member, "text/plain", {{"Authorization", kTransport}}, 415},
      {"extra member", "members", Member("m3", 3, R"(,"extra":1)"), "application/json",
       {{"Authorization", kTransport}}, 400},
      {"null cursor", "members", Member("m3", 3).replace(Member("m3", 3).find("\"provider_cursor\":3"), 19, "\"provider_cursor\":null"),
       "application/json", {{"Authorization", kTransport}}, 400},
      {"missing cursor", "members", without_cursor, "application/json", {{"Authorization", kTransport}}, 400},
      {"fractional cursor", "members", Member("m3", 3).replace(Member("m3", 3).find("\"provider_cursor\":3"), 19, "\"provider_cursor\":3.5"),
       "application/json", {{"Authorization", kTransport}}, 400},
      {"negative index", "members", Member("m3", 3, R"(,"provider_member_index":-1)"), "application/json",
       {{"Authorization", kTransport}}, 400},
      {"not an object", "members", "[]", "application/json", {{"Authorization", kTransport}}, 400},
      {"largest body is read", "members", std::string(2097152, ' '), "application/json",
       {{"Authorization", kTransport}}, 400},
      {"one byte more", "members", std::string(2097153, ' '), "application/json",
       {{"Authorization", kTransport}}, 413},
      {"other channel's account", "members", Member("m3", 3, "", "wa"), "application/json",
       {{"Authorization", kTransport}}, 403},
      {"unknown account", "members", Member("m3", 3, "", "zz"), "application/json",
       {{"Authorization", kTransport}}, 403},
      {"expected count 0", "expectations",
       R"({"provider":"telegram","account_id":"tg","chat_id":"7","provider_group_id":"g2","expected_member_count":0})",
       "application/json", {{"Authorization", kTransport}}, 409},
      {"ready with a string limit", "ready", R"({"provider":"telegram","account_id":"tg","limit":"5"})",
       "application/json", {{"Authorization", kTransport}}, 400},
      {"delivery of a malformed id", "g1/delivered", R"({"expected_state_revision":1})",
       "application/json", {{"Authorization", kTransport}}, 404},
      {"delivery of an unknown buffer", "00000000-0000-0000-0000-000000000000/delivered",
       R"({"expected_state_revision":1})", "application/json", {{"Authorization", kTransport}}, 404},
  };
  const int64_t members = Count("transport_group_buffer_members");
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Answer a = Post(c.path, c.body, c.content_type, c.headers);
    EXPECT_EQ(a.status, c.status) << a.body;
    if (c.status == 401 || c.status == 415 || c.status == 400 || c.status == 413 || c.status == 404) {
      EXPECT_EQ(a.body, "");
    }
  }
  EXPECT_EQ(Count("transport_group_buffer_members"), members);
}

}  // namespace
}  // namespace quorvel::application
