#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <mutex>

#include "control/operator/auth.h"
#include "control/operator/health.h"
#include "control/operator/internal/json_body.h"

namespace quorvel::operator_ {
namespace {

using base::Context;
using std::chrono::system_clock;

constexpr char kConfig[] =
    R"({"accounts":{"a1":{"enabled":true},"a2":{"enabled":false}},"agents":{"main":{}},"owners":{"alice":{"display_name":"Alice"},"bob":{"display_name":"Bob"}},"primary_agent_id":"main","primary_owner_id":"alice","routing":{}})";
constexpr char kToken[] = "admin-token-0123456789";

// Sessions as the store keeps them: by token digest, with expiry and revocation.
class FakeSessions : public SessionReader {
 public:
  struct Row {
    OperatorSession session;
    system_clock::time_point expires;
    bool revoked = false;
  };
  void Add(const std::string& token, Row row) { rows_[TokenHash(token)] = std::move(row); }
  bool fail = false;
  base::Result<std::optional<OperatorSession>> AdminSessionByHash(
      const Context&, std::string_view hash, system_clock::time_point now) override {
    if (fail) return base::Error::Message("store closed");
    auto it = rows_.find(std::string(hash));
    if (it == rows_.end() || it->second.revoked || !(it->second.expires > now)) {
      return std::optional<OperatorSession>();
    }
    return std::optional<OperatorSession>(it->second.session);
  }

 private:
  std::map<std::string, Row> rows_;
};

struct Capture : httpserver::ResponseWriter {
  void SetHeader(std::string k, std::string v) override { headers[k] = v; }
  void Write(int s, std::string b) override { status = s, body = std::move(b); }
  std::shared_ptr<httpserver::Stream> StartStream(int) override { return nullptr; }
  int status = 0;
  std::string body;
  std::map<std::string, std::string> headers;
};

class AuthTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto running = configuration::Running::New(kConfig, 3);
    ASSERT_TRUE(running.ok()) << running.error().message();
    auto runtime = configuration::Runtime::New(*running);
    ASSERT_TRUE(runtime.ok());
    runtime_ = std::shared_ptr<configuration::Runtime>(std::move(*runtime));
    sessions_ = std::make_shared<FakeSessions>();
    auto now = system_clock::now();
    sessions_->Add("live", {{"s1", "csrf-live", "bob"}, now + std::chrono::hours(1)});
    sessions_->Add("expired", {{"s2", "csrf-x", "bob"}, now - std::chrono::seconds(1)});
    sessions_->Add("revoked", {{"s3", "csrf-y", "bob"}, now + std::chrono::hours(1), true});
    sessions_->Add("ownerless", {{"s4", "csrf-z", std::nullopt}, now + std::chrono::hours(1)});
    sessions_->Add("removed", {{"s5", "csrf-r", "carol"}, now + std::chrono::hours(1)});
    auto auth = Authenticator::New(sessions_, runtime_, base::Secret(kToken));
    ASSERT_TRUE(auth.ok());
    auth_ = std::make_shared<Authenticator>(*auth);
  }

  // Serves one request through a protected route and answers the status and the owner the
  // handler saw ("-" when no handler ran).
  std::pair<int, std::string> Call(bool mutation, const httpserver::Headers& headers) {
    std::string seen = "-";
    auto handler = Protect(
        auth_, mutation, [&](httpserver::Request&, httpserver::ResponseWriter& w, const Owner& o) {
          seen = o.ID() + (o.IsBearer() ? "/bearer" : "/session");
          w.Write(200, "ok");
        });
    httpserver::Request r;
    r.method = mutation ? "POST" : "GET";
    r.path = "/api/v1/x";
    r.headers = headers;
    Capture w;
    handler(r, w);
    return {w.status, seen};
  }

  std::shared_ptr<configuration::Runtime> runtime_;
  std::shared_ptr<FakeSessions> sessions_;
  std::shared_ptr<Authenticator> auth_;
};

TEST_F(AuthTest, CredentialTable) {
  const std::string bearer = std::string("Bearer ") + kToken;
  const struct {
    const char* name;
    bool mutation;
    httpserver::Headers headers;
    int status;
    const char* owner;
  } kCases[] = {
      {"no credentials", false, {}, 401, "-"},
      {"wrong bearer", false, {{"Authorization", "Bearer admin-token-0123456780"}}, 401, "-"},
      {"short bearer", false, {{"Authorization", "Bearer admin"}}, 401, "-"},
      {"lower-case scheme", false, {{"Authorization", std::string("bearer ") + kToken}}, 401, "-"},
      {"two spaces", false, {{"Authorization", std::string("Bearer  ") + kToken}}, 401, "-"},
      {"admin bearer", false, {{"Authorization", bearer}}, 200, "alice/bearer"},
      {"admin bearer mutation without CSRF",
       true,
       {{"Authorization", bearer}},
       200,
       "alice/bearer"},
      {"bearer acting for bob",
       false,
       {{"Authorization", bearer}, {"x-kelm-owner-id", "bob"}},
       200,
       "bob/bearer"},
      {"bearer acting for a stranger",
       false,
       {{"Authorization", bearer}, {"x-kelm-owner-id", "zed"}},
       401,
       "-"},
      {"bearer with empty owner",
       false,
       {{"Authorization", bearer}, {"x-kelm-owner-id", ""}},
       401,
       "-"},
      {"bearer wins over a session",
       false,
       {{"Authorization", bearer}, {"Cookie", "kelm_session=live"}},
       200,
       "alice/bearer"},
      {"wrong bearer falls to the session",
       false,
       {{"Authorization", "Bearer nope"}, {"Cookie", "kelm_session=live"}},
       200,
       "bob/session"},
      {"bearer with a high byte falls through",
       false,
       {{"Authorization", bearer + "\x80"}},
       401,
       "-"},
      {"live session read", false, {{"Cookie", "a=b; kelm_session=live"}}, 200, "bob/session"},
      {"live session mutation with CSRF",
       true,
       {{"Cookie", "kelm_session=live"}, {"x-csrf-token", "csrf-live"}},
       200,
       "bob/session"},
      {"missing CSRF header", true, {{"Cookie", "kelm_session=live"}}, 401, "-"},
      {"wrong CSRF header",
       true,
       {{"Cookie", "kelm_session=live"}, {"x-csrf-token", "csrf-livx"}},
       401,
       "-"},
      {"CSRF of another length",
       true,
       {{"Cookie", "kelm_session=live"}, {"x-csrf-token", "csrf-live2"}},
       401,
       "-"},
      {"expired session", false, {{"Cookie", "kelm_session=expired"}}, 401, "-"},
      {"revoked session", false, {{"Cookie", "kelm_session=revoked"}}, 401, "-"},
      {"session without owner", false, {{"Cookie", "kelm_session=ownerless"}}, 401, "-"},
      {"owner removed from configuration", false, {{"Cookie", "kelm_session=removed"}}, 401, "-"},
      {"cookie name in capitals", false, {{"Cookie", "KELM_SESSION=live"}}, 401, "-"},
      {"quoted cookie value", false, {{"Cookie", "kelm_session=\"live\""}}, 401, "-"},
      {"second Cookie header unseen",
       false,
       {{"Cookie", "a=b"}, {"Cookie", "kelm_session=live"}},
       401,
       "-"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto [status, owner] = Call(c.mutation, c.headers);
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(owner, c.owner);
  }
}

TEST_F(AuthTest, UnavailableDuringRecoveryAndStoreFailure) {
  ASSERT_TRUE(runtime_->RequireRecovery("test").ok());
  auto [status, owner] = Call(false, {{"Authorization", std::string("Bearer ") + kToken}});
  EXPECT_EQ(status, 503);
  EXPECT_EQ(owner, "-");
  httpserver::Request r;
  r.headers = {{"Cookie", "kelm_session=live"}};
  sessions_->fail = true;
  EXPECT_TRUE(auth_->AuthenticateProjection(Context::Background(), r).Is(ErrUnavailable));
  EXPECT_TRUE(auth_->Authenticate(Context::Background(), r, false).Is(ErrUnauthorized));
}

TEST_F(AuthTest, NewRefusesWithoutTokenOrRuntime) {
  EXPECT_TRUE(Authenticator::New(sessions_, runtime_, base::Secret("")).Is(ErrUnavailable));
  EXPECT_TRUE(Authenticator::New(sessions_, nullptr, base::Secret(kToken)).Is(ErrUnavailable));
}

TEST(OperatorFrame, TimeTokensAndJSON) {
  using namespace std::chrono;
  system_clock::time_point base = sys_days(year(2024) / 1 / 2) + hours(3) + minutes(4) + seconds(5);
  EXPECT_EQ(operatorAPITime(base), "2024-01-02T03:04:05Z");
  EXPECT_EQ(operatorAPITime(base + milliseconds(120)), "2024-01-02T03:04:05.120Z");
  EXPECT_EQ(operatorAPITime(base + microseconds(1)), "2024-01-02T03:04:05.000001Z");
  EXPECT_EQ(operatorAPITime(base + nanoseconds(100)), "2024-01-02T03:04:05.000000100Z");
  auto a = sessionID();
  auto b = sessionID();
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_NE(*a, *b);
  EXPECT_EQ(a->size(), 36u);
  EXPECT_EQ((*a)[14], '4');
  EXPECT_NE(std::string("89ab").find((*a)[19]), std::string::npos);
  EXPECT_EQ(secretToken(32)->size(), 43u);
  EXPECT_EQ(secretToken(24)->size(), 32u);
  EXPECT_EQ(EncodeCompatibleJSON({{"b", "<&>\u2028"}, {"a", 1}}),
            "{\"a\":1,\"b\":\"\\u003c\\u0026\\u003e\\u2028\"}\n");
}

TEST(StrictBody, RefusesWhatAStrictRouteDoesNotTake) {
  const std::set<std::string, std::less<>> allowed = {"text", "agent"};
  auto body = DecodeStrictBody(R"({"text":"hi","agent":"main"})", allowed);
  ASSERT_TRUE(body.ok());
  EXPECT_EQ(body->Find("agent")->text, "main");
  EXPECT_TRUE(DecodeStrictBody(R"({})", allowed).ok());
  const struct {
    const char* name;
    std::string body;
  } kCases[] = {
      {"malformed", R"({"text":)"},
      {"unknown key", R"({"text":"hi","extra":1})"},
      {"key twice", R"({"text":"a","text":"b"})"},
      {"not an object", R"(["text"])"},
      {"trailing", R"({"text":"a"} {})"},
      {"invalid UTF-8", "{\"text\":\"\xff\"}"},
      {"too deep", std::string(40, '[') + std::string(40, ']')},
      {"too large", "{\"text\":\"" + std::string(70000, 'a') + "\"}"},
      {"empty", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(DecodeStrictBody(c.body, allowed).Is(ErrRequestBody));
  }
  Capture w;
  WriteInvalidRequest(w);
  EXPECT_EQ(w.status, 400);
  EXPECT_EQ(nlohmann::json::parse(w.body)["code"], "invalid_request");
}

class ProbeStore : public HealthStore {
 public:
  bool Encrypted() const override { return true; }
};

nlohmann::json GetJSON(
    const std::function<void(httpserver::Request&, httpserver::ResponseWriter&)>& h,
    int* status = nullptr) {
  httpserver::Request r;
  r.method = "GET";
  Capture w;
  h(r, w);
  if (status) *status = w.status;
  return nlohmann::json::parse(w.body, nullptr, false);
}

TEST_F(AuthTest, HealthDefaultsAndProjectionFailure) {
  auto store = std::make_shared<ProbeStore>();
  auto health = Health::New(auth_, store);
  ASSERT_TRUE(health.ok());
  int status = 0;
  auto body = GetJSON([&](auto& r, auto& w) { (*health)->Get(r, w); }, &status);
  EXPECT_EQ(status, 200);
  EXPECT_EQ(body["ok"], true);
  EXPECT_EQ(body["encrypted_store"], true);
  EXPECT_EQ(body["unavailable_features"].size(), 4u);
  EXPECT_EQ(body["configuration"], (nlohmann::json{{"ready", true}, {"running_revision", 3}}));
  EXPECT_TRUE(body["release_generation"].is_null());

  auto failing = Health::New(auth_, store, [](const Context&) -> base::Result<HealthProjection> {
    return base::Error::Message("lane gone");
  });
  httpserver::Request r;
  Capture w;
  (*failing)->Get(r, w);
  EXPECT_EQ(w.status, 503);
  EXPECT_EQ(w.body, "Control health projection unavailable\n");
  EXPECT_EQ(w.headers["X-Content-Type-Options"], "nosniff");

  ASSERT_TRUE(runtime_->RequireRecovery("test").ok());
  body = GetJSON([&](auto& r, auto& w) { (*health)->Get(r, w); }, &status);
  EXPECT_EQ(status, 200);
  EXPECT_EQ(body["ok"], true);
  EXPECT_EQ(body["configuration"]["ready"], false);
}

TEST_F(AuthTest, ReadinessRules) {
  auto store = std::make_shared<ProbeStore>();
  auto now = system_clock::now();
  std::map<std::string, RunnerReadiness> runners;
  std::vector<TransportHealth> transports;
  bool transports_fail = false;
  base::Result<SentinelReadiness> sentinel = SentinelReadiness{true, true, nullptr};
  ReadinessConfig cfg;
  cfg.Runners = [&](const Context&) { return runners; };
  cfg.Transports = [&](const Context&) -> base::Result<std::vector<TransportHealth>> {
    if (transports_fail) return base::Error::Message("down");
    return transports;
  };
  cfg.Sentinel = [&](const Context&) { return sentinel; };
  cfg.WorkerConfigured = [] { return false; };
  cfg.SearchProviders = [] { return std::vector<std::string>{}; };
  cfg.Clock = [&] { return now; };
  auto readiness = Readiness::New(auth_, store, cfg);
  ASSERT_TRUE(readiness.ok());
  auto get = [&] { return GetJSON([&](auto& r, auto& w) { (*readiness)->Get(r, w); }); };

  auto body = get();
  EXPECT_EQ(body["codex"],
            (nlohmann::json{
                {"authenticated", false}, {"error", "no agent runner"}, {"reachable", false}}));
  EXPECT_EQ(body["runners"], 0);
  EXPECT_EQ(body["ok"], false);

  runners["main"] = {true, true, "chatgpt", std::nullopt};
  transports.push_back(
      {"a1", "connected", now - std::chrono::seconds(119), {{"account_id", "a1"}}});
  body = get();
  EXPECT_EQ(body["transports_ok"], true);
  EXPECT_EQ(body["ok"], true);
  transports[0].Heartbeat = now - std::chrono::seconds(120);
  body = get();
  EXPECT_EQ(body["transports_ok"], false);
  EXPECT_EQ(body["ok"], false);
  transports[0].Heartbeat = now + std::chrono::seconds(30);  // future counts as fresh
  EXPECT_EQ(get()["ok"], true);

  runners["main"].Authenticated = std::nullopt;
  body = get();
  EXPECT_EQ(body["codex"]["authenticated"], false);
  EXPECT_EQ(body["ok"], false);
  runners["main"].Authenticated = true;

  sentinel = base::Error::Message("sentinel down");
  body = get();
  EXPECT_EQ(body["sentinel"],
            (nlohmann::json{{"health", nullptr}, {"ready", false}, {"required", true}}));
  EXPECT_EQ(body["ok"], false);
  sentinel = SentinelReadiness{false, true, nullptr};

  transports_fail = true;
  body = get();
  EXPECT_EQ(body["transports"], nlohmann::json::array());
  EXPECT_EQ(body["transports_ok"], false);

  transports_fail = false;
  ASSERT_TRUE(runtime_->RequireRecovery("test").ok());
  body = get();
  EXPECT_EQ(body["configuration"]["ready"], false);
  EXPECT_EQ(body["ok"], false);

  ReadinessConfig missing = cfg;
  missing.Sentinel = nullptr;
  EXPECT_TRUE(Readiness::New(auth_, store, missing).Is(ErrUnavailable));
}

}  // namespace
}  // namespace quorvel::operator_

#include "control/operator/store_sessions.h"
#include "storage/corestore/admin_sessions.h"
#include "storage/corestore/testdata/test_util.h"
#include "testing/temp_dir.h"

namespace quorvel::operator_ {
namespace {

TEST(StoreSessions, AuthenticatesAgainstTheRealStore) {
  testing::TempDir dir;
  std::shared_ptr<corestore::Store> store = corestore::testutil::MustCreate(dir.Join("quorvel.db"));
  auto now = std::chrono::system_clock::now();
  corestore::OperatorSession s;
  s.ID = "0f8fad5b-d9cb-469f-a165-70867728950e";
  s.TokenHash = TokenHash("browser-token");
  s.CSRFToken = "csrf-token";
  s.CreatedAt = base::Time::FromWall(now);
  s.ExpiresAt = base::Time::FromWall(now + std::chrono::hours(1));
  s.OwnerID = "bob";
  ASSERT_TRUE(corestore::CreateAdminSession(*store, base::Context::Background(), s).ok());

  auto running = configuration::Running::New(kConfig, 3);
  auto runtime = configuration::Runtime::New(*running);
  std::shared_ptr<const configuration::Runtime> shared(std::move(*runtime));
  auto auth = Authenticator::New(StoreSessions(store), shared, base::Secret(kToken));
  ASSERT_TRUE(auth.ok());
  httpserver::Request r;
  r.headers = {{"Cookie", "kelm_session=browser-token"}, {"x-csrf-token", "csrf-token"}};
  auto owner = auth->Authenticate(base::Context::Background(), r, true);
  ASSERT_TRUE(owner.ok()) << owner.error().message();
  EXPECT_EQ(owner->ID(), "bob");
  EXPECT_EQ(owner->SessionID(), std::optional<std::string>(s.ID));
  ASSERT_TRUE(corestore::RevokeAdminSession(*store, base::Context::Background(), s.ID,
                                            base::Time::FromWall(now)).ok());
  EXPECT_TRUE(auth->Authenticate(base::Context::Background(), r, true).Is(ErrUnauthorized));
  // A closed store cannot decide: unavailable for projections, refused otherwise.
  ASSERT_TRUE(store->Close().ok());
  EXPECT_TRUE(auth->AuthenticateProjection(base::Context::Background(), r).Is(ErrUnavailable));
}

}  // namespace
}  // namespace quorvel::operator_
