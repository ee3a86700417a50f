#include "control/application/application.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <chrono>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "control/application/entry.h"
#include "control/application/errors.h"
#include "control/application/testdata/served_home.h"
#include "control/application/product_assembly.h"
#include "control/application/product_lane.h"
#include "base/sha256.h"
#include "control/configuration/compiler.h"
#include "control/configuration/gate.h"
#include "control/runtimeownership/corestore_engine.h"
#include "storage/corestore/create.h"
#include "storage/corestore/jobs.h"
#include "storage/corestore/store.h"
#include "control/runtimeownership/testdata/home.h"
#include "control/runtimeownership/testdata/sqlcipher_store.h"
#include "storage/corestore/errors.h"

namespace quorvel::application {
namespace {

using base::Context;
namespace rt = runtimeownership;

constexpr char kKey[] = "correct horse battery staple 0123";
constexpr char kConfig[] =
    R"({"accounts":{},"agent_links":[],"agents":{"helper":{},"main":{}},"owners":{"alice":{"display_name":"Alice"}},"primary_agent_id":"main","primary_owner_id":"alice","routing":{},"schema_version":20})";
constexpr char kAdmin[] = "admin-token-for-tests";

// One HTTP/1.1 exchange on a fresh loopback connection; the status and the body.
std::pair<int, std::string> Http(const std::string& address, const std::string& method,
                                 const std::string& path, const std::string& extra = "") {
  size_t colon = address.rfind(':');
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(std::stoi(address.substr(colon + 1))));
  ::inet_pton(AF_INET, address.substr(0, colon).c_str(), &sa.sin_addr);
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
    ::close(fd);
    return {-1, ""};
  }
  std::string req = method + " " + path + " HTTP/1.1\r\nHost: t\r\nConnection: close\r\n" + extra +
                    "Content-Length: 0\r\n\r\n";
  (void)!::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  std::string got;
  char buf[8192];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10000) <= 0) break;
    ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  if (got.size() < 12) return {-1, got};
  size_t body = got.find("\r\n\r\n");
  return {std::stoi(got.substr(9, 3)), body == std::string::npos ? "" : got.substr(body + 4)};
}

// A sub-lane that records its calls.
class RecordingLane : public Lane {
 public:
  RecordingLane(std::string name, std::vector<std::string>* log, std::mutex* mu,
                std::optional<base::Error> fail = std::nullopt)
      : name_(std::move(name)), log_(log), mu_(mu), fail_(std::move(fail)) {}
  base::Status StartOwned(const Context&, const Context& lifetime) override {
    std::lock_guard<std::mutex> lock(*mu_);
    log_->push_back("start " + name_);
    lifetime_ = lifetime;
    if (fail_) return *fail_;
    return base::Status();
  }
  base::Status Stop(const Context&) override {
    std::lock_guard<std::mutex> lock(*mu_);
    log_->push_back("stop " + name_);
    return base::Status();
  }
  Context lifetime_ = Context::Background();

 private:
  std::string name_;
  std::vector<std::string>* log_;
  std::mutex* mu_;
  std::optional<base::Error> fail_;
};

class FakeRegistration : public ControlRegistration {
 public:
  base::Status Check(const Context& ctx) override {
    if (done_->Raised()) return base::Error(registration::ErrRegistration);
    return ctx.Err();
  }
  std::shared_ptr<registration::Signal> Done() override { return done_; }
  void Lose() { done_->Raise(); }

 private:
  std::shared_ptr<registration::Signal> done_ = std::make_shared<registration::Signal>();
};

class ApplicationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The real core store, so that the local chat admits into real tables.
    testutil::ServedConfiguration served;
    testutil::CreateServedHome(home_, kKey, kConfig, kAdmin, &served);
    if (HasFatalFailure()) return;
    runtime_ = served.runtime;
    gate_ = served.gate;
    auth_ = served.auth;
  }
  void TearDown() override { rt::SetCoreStoreEngine(nullptr); }

  Ownership Own(bool registered) {
    Ownership own;
    std::shared_ptr<corestore::Store> core;
    testutil::OpenOwnedStore(home_, kKey, &own, &core);
    core_ = core;
    auto admission = operator_::LocalChatAdmission::New(*auth_, core, gate_, {}, {});
    EXPECT_TRUE(admission.ok());
    if (admission.ok()) own.local_admission = *admission;
    if (registered) {
      registration_ = std::make_shared<FakeRegistration>();
      own.registration = registration_;
    }
    own.writer = std::make_shared<SemanticIndexWriter>(
        home_.path(), std::make_shared<base::Secret>(kKey),
        [this](const Context& ctx) {
          return registration_ ? registration_->Check(ctx) : base::Status();
        },
        nullptr);
    return own;
  }

  std::shared_ptr<ProductLane> Lane(std::vector<SubLane> lanes) {
    return std::make_shared<ProductLane>(
        std::move(lanes), ProductMembers{}, runtime_,
        [this](const Context& ctx) {
          return registration_ ? registration_->Check(ctx) : base::Status();
        },
        nullptr, base::Logger(sink_));
  }

  // A transport ingress over the fixture's store, as the product assembly builds it.
  std::shared_ptr<const operator_::TransportIngress> Ingress() {
    StartupServices services;
    services.Runtime = runtime_;
    services.CheckControl = [this](const Context& ctx) {
      return registration_ ? registration_->Check(ctx) : base::Status();
    };
    services.TransportToken = std::make_shared<base::Secret>("transport-token");
    services.Store = core_;
    services.Gate = gate_;
    services.Hotword = [](const Context&, std::string_view, std::string_view) {
      return base::Result<bool>(false);
    };
    auto ingress = NewProductTransportIngress(home_.path(), services, base::Logger(sink_));
    EXPECT_TRUE(ingress.ok());
    return ingress.ok() ? *ingress : nullptr;
  }

  // Mounts the seventeen surfaces in the control service's order.
  base::Status MountAll(Application& app, ProductLane& lane) {
    const Context& c = Context::Background();
    QUORVEL_RETURN_IF_ERROR(app.MountReadiness(c, lane.readinessConfig()));
    QUORVEL_RETURN_IF_ERROR(app.MountLocalChatIngress(c));
    QUORVEL_RETURN_IF_ERROR(app.MountSchedules(c));
    QUORVEL_RETURN_IF_ERROR(app.MountHistoryInventory(c));
    QUORVEL_RETURN_IF_ERROR(app.MountOverview(c));
    QUORVEL_RETURN_IF_ERROR(app.MountInsights(c));
    QUORVEL_RETURN_IF_ERROR(app.MountSettings(c));
    QUORVEL_RETURN_IF_ERROR(app.MountConfiguration(c));
    QUORVEL_RETURN_IF_ERROR(app.MountSentinel(c));
    QUORVEL_RETURN_IF_ERROR(app.MountReferences(c));
    QUORVEL_RETURN_IF_ERROR(app.MountWorkspaces(c));
    QUORVEL_RETURN_IF_ERROR(app.MountWorkspaceSkills(c));
    QUORVEL_RETURN_IF_ERROR(app.MountApprovals(c));
    QUORVEL_RETURN_IF_ERROR(app.MountTransportState(c, base::Secret("transport-token")));
    QUORVEL_RETURN_IF_ERROR(app.MountTransportIngress(c, Ingress()));
    QUORVEL_RETURN_IF_ERROR(app.MountConnectors(c));
    return app.MountArtifacts(c);
  }

  rt::testing::Home home_;
  base::CaptureSink sink_;
  std::shared_ptr<configuration::Runtime> runtime_;
  std::shared_ptr<configuration::AdmissionGate> gate_;
  std::shared_ptr<operator_::Authenticator> auth_;
  std::shared_ptr<corestore::Store> core_;
  std::shared_ptr<FakeRegistration> registration_;
  std::vector<std::string> log_;
  std::mutex mu_;
};

TEST_F(ApplicationTest, ServesProbesAndStopsReleasingLeaseAndDatabase) {
  auto lane = Lane({{"events", std::make_shared<RecordingLane>("events", &log_, &mu_)}});
  auto app = Application::New(Own(true), auth_, lane);
  ASSERT_TRUE(app.ok()) << app.error().message();
  ASSERT_TRUE(MountAll(**app, *lane).ok());
  EXPECT_TRUE((*app)->MountArtifacts(Context::Background()).Is(ErrState));  // once only
  auto listener = httpserver::Listen("127.0.0.1:0");
  ASSERT_TRUE(listener.ok());
  std::string address = listener->Address();
  ASSERT_TRUE((*app)->Start(Context::Background(), std::move(*listener)).ok());
  EXPECT_EQ((*app)->State(), "serving");
  EXPECT_TRUE((*app)->MountArtifacts(Context::Background()).Is(ErrState));  // after start

  auto [status, body] = Http(address, "GET", "/healthz");
  ASSERT_EQ(status, 200) << body;
  auto health = nlohmann::json::parse(body);
  EXPECT_EQ(health["ok"], true);
  EXPECT_EQ(health["encrypted_store"], true);
  EXPECT_EQ(health["configuration"]["ready"], true);
  EXPECT_TRUE(health["unavailable_features"].contains("tools"));
  EXPECT_TRUE(health["unavailable_features"].contains("workspace.execution"));
  EXPECT_EQ(Http(address, "HEAD", "/healthz").first, 200);

  std::tie(status, body) = Http(address, "GET", "/readyz");
  ASSERT_EQ(status, 200);
  auto ready = nlohmann::json::parse(body);
  EXPECT_EQ(ready["ok"], false);
  EXPECT_EQ(ready["codex"]["error"], "no agent runner");

  // Surfaces of unbuilt subsystems: authentication first, then a plain refusal.
  EXPECT_EQ(Http(address, "GET", "/api/v1/settings/catalog").first, 401);
  std::tie(status, body) = Http(address, "GET", "/api/v1/settings/catalog",
                                std::string("Authorization: Bearer ") + kAdmin + "\r\n");
  EXPECT_EQ(status, 501);
  EXPECT_EQ(nlohmann::json::parse(body)["code"], "not_available");
  // The transport ingress is mounted: the token first, then its own checks.
  EXPECT_EQ(Http(address, "POST", "/api/v1/transport/ingest").first, 401);
  EXPECT_EQ(
      Http(address, "POST", "/api/v1/transport/ingest", "Authorization: Bearer transport-token\r\n")
          .first,
      415);
  EXPECT_EQ(Http(address, "GET", "/api/v1/transport/history/status",
                 "Authorization: Bearer transport-token\r\n")
                .first,
            501);
  EXPECT_EQ(Http(address, "GET", "/no/such/route").first, 404);

  auto begin = std::chrono::steady_clock::now();
  base::CancelScope stop = base::WithTimeout(Context::Background(), std::chrono::seconds(30));
  ASSERT_TRUE((*app)->Stop(stop).ok());
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(30));
  EXPECT_EQ((*app)->State(), "stopped");
  EXPECT_TRUE((*app)->Served()->Raised());
  EXPECT_TRUE((*app)->ServeError().ok());
  EXPECT_EQ(log_, (std::vector<std::string>{"start events", "stop events"}));
  EXPECT_EQ(Http(address, "GET", "/healthz").first, -1);  // nothing listens
  // Lease and database are released: a bootstrap-free writer admits again at once.
  auto gate = home_.Open();
  ASSERT_NE(gate, nullptr);
  auto lease = gate->Admit(Context::Background());
  ASSERT_TRUE(lease.ok()) << lease.error().message();
  auto prepared = (*lease)->PrepareCanonicalStore(Context::Background(), kKey);
  EXPECT_TRUE(prepared.ok());
  EXPECT_TRUE((*app)->Stop(Context::Background()).ok());  // a second stop changes nothing
}

TEST_F(ApplicationTest, RegistrationLossStopsEverything) {
  auto lane = Lane({{"events", std::make_shared<RecordingLane>("events", &log_, &mu_)}});
  auto app = Application::New(Own(true), auth_, lane);
  ASSERT_TRUE(app.ok());
  auto listener = httpserver::Listen("127.0.0.1:0");
  ASSERT_TRUE(listener.ok());
  ASSERT_TRUE((*app)->Start(Context::Background(), std::move(*listener)).ok());
  registration_->Lose();
  ASSERT_TRUE((*app)->Served()->Wait(Context::Background()).ok());
  for (int i = 0; i < 2000 && (*app)->State() != "stopped"; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ((*app)->State(), "stopped");
  EXPECT_TRUE((*app)->ServeError().Is(ErrControlAuthority));
}

TEST_F(ApplicationTest, MountRulesWithoutRegistration) {
  auto lane = Lane({{"events", std::make_shared<RecordingLane>("events", &log_, &mu_)}});
  auto app = Application::New(Own(false), auth_, lane);
  ASSERT_TRUE(app.ok());
  const Context& c = Context::Background();
  // Only approvals, connectors and artifacts mount without the registration.
  EXPECT_TRUE((*app)->MountApprovals(c).ok());
  EXPECT_TRUE((*app)->MountConnectors(c).ok());
  EXPECT_TRUE((*app)->MountArtifacts(c).ok());
  EXPECT_TRUE((*app)->MountReadiness(c, lane->readinessConfig()).Is(ErrState));
  EXPECT_TRUE((*app)->MountSchedules(c).Is(ErrState));
  EXPECT_TRUE((*app)->MountTransportState(c, base::Secret("t")).Is(ErrState));
  // A prepared application that never started closes what it owns.
  EXPECT_TRUE((*app)->Stop(c).ok());
  EXPECT_EQ((*app)->State(), "stopped");
  EXPECT_TRUE(log_.empty());
  auto lease = home_.Open()->Admit(c);
  EXPECT_TRUE(lease.ok());
}

TEST_F(ApplicationTest, HistoryInventoryNeedsTheSemanticIndexWriter) {
  auto lane = Lane({{"events", std::make_shared<RecordingLane>("events", &log_, &mu_)}});
  Ownership own = Own(true);
  own.writer = nullptr;
  auto app = Application::New(std::move(own), auth_, lane);
  ASSERT_TRUE(app.ok());
  EXPECT_TRUE((*app)->MountHistoryInventory(Context::Background()).Is(ErrState));
  EXPECT_FALSE((*app)->router().Has("GET /api/v1/index/status"));
  EXPECT_TRUE((*app)->Stop(Context::Background()).ok());
}

TEST_F(ApplicationTest, TransportStateRefusesAnEmptyToken) {
  auto lane = Lane({{"events", std::make_shared<RecordingLane>("events", &log_, &mu_)}});
  auto app = Application::New(Own(true), auth_, lane);
  ASSERT_TRUE(app.ok());
  EXPECT_TRUE((*app)
                  ->MountTransportState(Context::Background(), base::Secret(""))
                  .Is(operator_::ErrUnavailable));
  EXPECT_FALSE((*app)->router().Has("POST /api/v1/transport/state"));
  EXPECT_TRUE((*app)->MountTransportState(Context::Background(), base::Secret("t")).ok());
  EXPECT_TRUE((*app)->Stop(Context::Background()).ok());
}

TEST_F(ApplicationTest, FailedLaneStartStopsThePrefixInReverse) {
  std::vector<SubLane> lanes;
  for (int i = 0; i < 6; ++i) {
    std::optional<base::Error> fail;
    if (i == 4) fail = base::Error(corestore::ErrData).Wrap("lane five");
    lanes.push_back({i == 0 ? "unknown" : "lane" + std::to_string(i),
                     std::make_shared<RecordingLane>(std::to_string(i + 1), &log_, &mu_, fail)});
  }
  auto lane = Lane(std::move(lanes));
  auto app = Application::New(Own(false), auth_, lane);
  ASSERT_TRUE(app.ok());
  auto listener = httpserver::Listen("127.0.0.1:0");
  ASSERT_TRUE(listener.ok());
  base::Status s = (*app)->Start(Context::Background(), std::move(*listener));
  ASSERT_TRUE(s.Is(corestore::ErrData));
  EXPECT_EQ((*app)->State(), "recovery_required");
  EXPECT_EQ(log_, (std::vector<std::string>{"start 1", "start 2", "start 3", "start 4", "start 5",
                                            "stop 5", "stop 4", "stop 3", "stop 2", "stop 1"}));
  ASSERT_EQ(sink_.err().size(), 1u);
  EXPECT_NE(sink_.err()[0].find("Control service startup requires reconciliation"),
            std::string::npos);
  EXPECT_NE(sink_.err()[0].find("service_index=4"), std::string::npos);
  EXPECT_NE(sink_.err()[0].find("code=stored_data"), std::string::npos);
  // StopFailedStartup stops nothing twice.
  ASSERT_TRUE((*app)->Stop(Context::Background()).ok());
  EXPECT_EQ(log_.size(), 10u);
  EXPECT_EQ((*app)->State(), "stopped");
}

TEST(ProductLaneTest, StartRules) {
  base::CaptureSink sink;
  std::vector<std::string> log;
  std::mutex mu;
  ProductLane empty({}, {}, nullptr, nullptr, nullptr, base::Logger(sink));
  EXPECT_TRUE(empty.StartOwned(Context::Background(), Context::Background()).Is(ErrState));

  // A start past the start-up deadline reports the deadline, whatever the lane said.
  ProductLane late(
      {{"unknown", std::make_shared<RecordingLane>("1", &log, &mu, base::Error::Message("x"))}}, {},
      nullptr, nullptr, nullptr, base::Logger(sink));
  base::CancelScope expired = base::WithTimeout(Context::Background(), std::chrono::nanoseconds(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_FALSE(late.StartOwned(expired, Context::Background()).ok());
  ASSERT_FALSE(sink.err().empty());
  EXPECT_NE(sink.err().back().find("code=startup_deadline_exceeded"), std::string::npos);
  EXPECT_NE(sink.err().back().find("service=unknown"), std::string::npos);
  // A second start is refused even after the stop.
  EXPECT_TRUE(late.StartOwned(Context::Background(), Context::Background()).Is(ErrState));

  // CloseDormant never stops a sub-lane.
  std::vector<std::string> log2;
  ProductLane dormant({{"events", std::make_shared<RecordingLane>("e", &log2, &mu)}}, {}, nullptr,
                      nullptr, nullptr, base::Logger(sink));
  int closed = 0;
  dormant.SetConfigurationFilesClose([&](const Context&) {
    ++closed;
    return base::Status();
  });
  EXPECT_TRUE(dormant.CloseDormant(Context::Background()).ok());
  EXPECT_TRUE(log2.empty());
  EXPECT_EQ(closed, 1);
}

}  // namespace
}  // namespace quorvel::application

namespace quorvel::application {
namespace {

// A prepared start-up that hands over an application over the fixture's real home.
class FixturePrepared : public PreparedStartup {
 public:
  std::function<base::Result<Activated>()> activate;
  bool registered = false;
  bool closed = false;
  base::Status PrepareRegistered(const Context&, base::fs::Fd channel) override {
    registered = channel.valid();
    return base::Status();
  }
  base::Result<Activated> Activate(const Context&) override { return activate(); }
  base::Status Close() override {
    closed = true;
    return base::Status();
  }
};

TEST_F(ApplicationTest, RunWritesTheStagesServesAndStopsOnSignal) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds), 0);
  base::fs::Fd supervisor(fds[0]);
  std::shared_ptr<Application> app;
  auto lane = Lane({{"events", std::make_shared<RecordingLane>("events", &log_, &mu_)}});
  FixturePrepared* prepared_raw = nullptr;
  StartupPreparer prepare =
      [&](const Context&, bool,
          const StartupOptions& o) -> base::Result<std::unique_ptr<PreparedStartup>> {
    EXPECT_EQ(o.Home, "/h");
    auto p = std::make_unique<FixturePrepared>();
    prepared_raw = p.get();
    p->activate = [&]() -> base::Result<PreparedStartup::Activated> {
      auto made = Application::New(Own(true), auth_, lane);
      if (!made.ok()) return made.error();
      app = *made;
      return PreparedStartup::Activated{app, lane, "127.0.0.1:0", base::Secret("transport"),
                                        Ingress()};
    };
    return std::unique_ptr<PreparedStartup>(std::move(p));
  };
  base::CaptureSink out;
  base::CancelScope signals = base::WithCancel(Context::Background());
  base::Status result;
  std::thread runner([&] {
    result = run(signals, {"--home", "/h", "internal", "control"}, {}, base::fs::Fd(fds[1]),
                 base::Logger(out), prepare);
  });
  for (int i = 0; i < 2000 && out.out().size() < 5; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(
      out.out(),
      (std::vector<std::string>{
          R"({"event":"control.startup","stage":"existing_core"})",
          R"({"event":"control.startup","stage":"inherited_registration"})",
          R"({"event":"control.startup","stage":"activation"})",
          R"({"event":"control.startup","stage":"recovery"})",
          R"({"event":"control.serving","profile":"native-local-text","cutover_ready":false})"}));
  ASSERT_NE(app, nullptr);
  EXPECT_EQ(app->State(), "serving");
  signals.Cancel();  // SIGTERM
  runner.join();
  EXPECT_TRUE(result.ok()) << result.message();
  EXPECT_EQ(app->State(), "stopped");
  ASSERT_NE(prepared_raw, nullptr);
}

TEST_F(ApplicationTest, RunRefusesABadChannelBeforeAnyEvent) {
  base::CaptureSink out;
  bool called = false;
  StartupPreparer prepare =
      [&](const Context&, bool,
          const StartupOptions&) -> base::Result<std::unique_ptr<PreparedStartup>> {
    called = true;
    return base::Error(ErrStartup);
  };
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  base::fs::Fd keep(fds[0]);
  auto s = run(Context::Background(), {"--home", "/h", "internal", "control"}, {},
               base::fs::Fd(fds[1]), base::Logger(out), prepare);
  EXPECT_TRUE(s.Is(ErrControlAuthority));
  EXPECT_TRUE(run(Context::Background(), {"--home", "/", "internal", "control"}, {}, base::fs::Fd(),
                  base::Logger(out), prepare)
                  .Is(ErrArguments));
  EXPECT_TRUE(out.out().empty());
  EXPECT_FALSE(called);
}

class StoredDerivation : public runtimeownership::RuntimeDerivation {
 public:
  explicit StoredDerivation(std::string json) : json_(std::move(json)) {}
  std::string JSON() const override { return json_; }
  std::string RuntimeJSON() const override { return "{}"; }
  base::Result<bool> NativeReadinessRequired() const override { return false; }

 private:
  std::string json_;
};

TEST_F(ApplicationTest, PrepareControlStartupStagesAndRelease) {
  CompileStep compile = [](const Context&, std::string_view json) -> base::Result<Derivation> {
    return Derivation(std::make_shared<StoredDerivation>(std::string(json)));
  };
  const std::string admin(32, 'a'), transport(32, 't');
  const struct {
    const char* name;
    std::string admin, transport;
    std::optional<std::string> key;
    const char* stage;
  } kCases[] = {
      {"no transport token", admin, "", kKey, "serve_secrets"},
      {"short admin token", "short", transport, kKey, "startup_tokens"},
      {"same tokens", transport, transport, kKey, "startup_tokens"},
      {"wrong database key", admin, transport, std::string("another key of some length 123"),
       "canonical_core"},
      // The fixture's configuration is not a complete one: preparation passes the core
      // database and the active configuration and stops at its provider variables.
      {"incomplete configuration", admin, transport, kKey, "provider_credentials"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    StartupOptions o{home_.path(), {}, "/", compile, c.admin, c.transport, c.key, nullptr};
    auto got = PrepareControlStartup(Context::Background(), false, o);
    ASSERT_FALSE(got.ok());
    EXPECT_TRUE(got.error().Is(ErrStartup));
    ASSERT_NE(got.error().As<StartupPhase>(), nullptr);
    EXPECT_EQ(got.error().As<StartupPhase>()->stage, c.stage) << got.error().message();
    // Whatever happened, the home admits a writer again.
    EXPECT_TRUE(home_.Open()->Admit(Context::Background()).ok());
  }
  StartupOptions trial{home_.path(), {}, "/", compile, admin, transport, kKey, nullptr};
  EXPECT_TRUE(PrepareControlStartup(Context::Background(), true, trial).Is(ErrNotAvailable));
}

// A home without its core database gets one, made from its configuration files, before the
// database is prepared; the first active revision is the compiled configuration.
TEST(PrepareControlStartup, CreatesAMissingCoreFromTheConfigurationSource) {
  rt::SetCoreStoreEngine(rt::NewCorestoreEngine());
  rt::testing::Home home;
  namespace stdfs = std::filesystem;
  stdfs::copy(std::string(QUORVEL_TEST_SOURCE_DIR) +
                  "/src/control/configuration/testdata/compile-home/config",
              home.Join("config"), stdfs::copy_options::recursive);
  for (const auto& e : stdfs::recursive_directory_iterator(home.Join("config"))) {
    chmod(e.path().c_str(), e.is_directory() ? 0700 : 0600);
  }
  chmod(home.Join("config").c_str(), 0700);
  configuration::CapturedHydrationEnvironment hydration;
  hydration.WorkingDirectory = "/";
  StartupOptions o{home.path(),
                   {},
                   "/",
                   ActiveCompile(home.path(), hydration),
                   std::string(32, 'a'),
                   std::string(32, 't'),
                   kKey,
                   configuration::Compiler::Default().Source(home.path(), hydration, "")};
  auto got = PrepareControlStartup(Context::Background(), false, o);
  if (!got.ok()) {
    // Whatever a later stage refuses, creation itself went through.
    ASSERT_NE(got.error().As<StartupPhase>(), nullptr) << got.error().message();
    EXPECT_NE(got.error().As<StartupPhase>()->stage, "initial_core") << got.error().message();
    EXPECT_NE(got.error().As<StartupPhase>()->stage, "writer_admission");
  } else {
    EXPECT_TRUE((*got)->Close().ok());
  }
  struct stat st;
  ASSERT_EQ(stat(home.Join("state/quorvel.db").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  auto lease = home.Open()->Admit(Context::Background());
  ASSERT_TRUE(lease.ok());
  auto active = (*lease)->ReadActiveConfiguration(Context::Background(), kKey);
  ASSERT_TRUE(active.ok()) << active.error().message();
  ASSERT_TRUE(active->has_value());
  EXPECT_NE((*active)->json.find("\"schema_version\":20"), std::string::npos);
  ASSERT_TRUE((*lease)->Close().ok());
  rt::SetCoreStoreEngine(nullptr);
}

// Jobs that were running when the service last stopped are recovered before any lane
// starts: due again with their attempt spent.
TEST(ApplicationStart, RecoversRunningJobsBeforeTheLanesStart) {
  rt::SetCoreStoreEngine(rt::NewCorestoreEngine());
  rt::testing::Home home;
  rt::testing::MakeDir(home.Join("state"));
  const base::Time now = base::Time::FromWall(std::chrono::system_clock::now());
  std::string job_id;
  {
    std::unique_ptr<corestore::Store> store;
    std::ifstream in(std::string(QUORVEL_TEST_SOURCE_DIR) +
                     "/src/storage/corestore/testdata/configuration_schema20.json");
    std::string config((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    while (!config.empty() && config.back() == '\n') config.pop_back();
    base::Status created = corestore::CreateExclusive(
        Context::Background(), home.Join("state/quorvel.db"), kKey, config, now, &store);
    ASSERT_TRUE(created.ok()) << created.message();
    auto job = corestore::NewQueuedJob("noop", "{}", "{}", std::nullopt, now);
    ASSERT_TRUE(job.ok()) << job.error().message();
    job_id = job->ID;
    ASSERT_TRUE(store->EnqueueJobs(Context::Background(), {*job}).ok());
    auto leased = store->LeaseDueJob(Context::Background(), now, std::nullopt, "lane", 60);
    ASSERT_TRUE(leased.ok() && leased->has_value()) << leased.status().message();
    ASSERT_TRUE(store->Close().ok());  // the process "stops" with the job running
  }
  auto running = configuration::Running::New(kConfig, 1);
  ASSERT_TRUE(running.ok());
  auto runtime_holder = configuration::Runtime::New(*running);
  ASSERT_TRUE(runtime_holder.ok());
  std::shared_ptr<configuration::Runtime> runtime(std::move(*runtime_holder));
  auto auth = operator_::Authenticator::New(nullptr, runtime, base::Secret(kAdmin));
  ASSERT_TRUE(auth.ok());

  Ownership own;
  own.gate = home.Open();
  auto lease = own.gate->Admit(Context::Background());
  ASSERT_TRUE(lease.ok());
  own.lease = std::move(*lease);
  auto prepared = own.lease->PrepareCanonicalStore(Context::Background(), kKey);
  ASSERT_TRUE(prepared.ok()) << prepared.error().message();
  auto store = own.lease->ActivateCanonicalStore(Context::Background(), *prepared);
  ASSERT_TRUE(store.ok()) << store.error().message();
  own.store = *store;
  own.writer = std::make_shared<SemanticIndexWriter>(
      home.path(), std::make_shared<base::Secret>(kKey),
      [](const Context&) { return base::Status(); }, nullptr);
  base::CaptureSink sink;
  std::vector<std::string> log;
  std::mutex mu;
  auto lane = std::make_shared<ProductLane>(
      std::vector<SubLane>{{"events", std::make_shared<RecordingLane>("events", &log, &mu)}},
      ProductMembers{}, runtime,
      [](const Context&) { return base::Status(); }, nullptr, base::Logger(sink));
  auto app = Application::New(std::move(own), std::make_shared<operator_::Authenticator>(*auth),
                              lane);
  ASSERT_TRUE(app.ok()) << app.error().message();
  auto listener = httpserver::Listen("127.0.0.1:0");
  ASSERT_TRUE(listener.ok());
  base::Status started = (*app)->Start(Context::Background(), std::move(*listener));
  ASSERT_TRUE(started.ok()) << started.message();
  corestore::Store* core = rt::CorestoreOf(store->get());
  ASSERT_NE(core, nullptr);
  auto job = core->Job(Context::Background(), job_id);
  ASSERT_TRUE(job.ok() && job->has_value()) << job.status().message();
  EXPECT_EQ((*job)->State, "interrupted");
  base::CancelScope stop = base::WithTimeout(Context::Background(), std::chrono::seconds(30));
  EXPECT_TRUE((*app)->Stop(stop).ok());
  rt::SetCoreStoreEngine(nullptr);
}

}  // namespace
}  // namespace quorvel::application
