#include "control/runtimeownership/control_registration.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "base/sha256.h"
#include "control/registration/frames.h"
#include "control/registration/seqpacket.h"
#include "control/runtimeownership/testdata/home.h"
#include "control/runtimeownership/testdata/sqlcipher_store.h"
#include "runner/wire/codec.h"

namespace quorvel::runtimeownership {
namespace {

using base::Context;
using base::fs::Fd;
using registration::ErrRegistration;

const std::string kArtifact(64, 'a');

ControlSelection Selection() {
  return {"gen-1",
          std::string(64, '1'),
          kArtifact,
          std::string(64, '3'),
          std::string(64, '4'),
          std::string(64, '5')};
}

registration::Identity Issuer() {
  auto self = registration::CaptureIdentity(::getpid(), "00000000000000000000000000000001");
  EXPECT_TRUE(self.ok());
  registration::Identity id = *self;
  id.Epoch = IssuerEpochHex(id.PID, id.UID, id.Start, kArtifact);
  return id;
}

ControlExchange Exchange(bool optional_native) {
  ControlExchange e;
  e.selection = Selection();
  e.artifact_sha256 = kArtifact;
  e.issuer = Issuer();
  e.selected = {"gen-1", std::string(64, 'b'), std::string(64, 'c'), wire::DescriptorSHA256Hex()};
  e.expectations.workers = {{"reasoning-0", "reasoning"}, {"image-worker", "image"}};
  e.expectations.optional_native = optional_native;
  return e;
}

// The Supervisor's half, played on the other end of the pair.
void Supervise(int fd, uint32_t schema, const ControlExchange& e, const std::string& home,
               bool degraded, ControlReadyBody* seen) {
  OwnerBody owner{controlUpperIdentity(e.issuer), e.selection, std::nullopt};
  if (schema == 3) {
    owner.selected.reset();
    owner.artifact = e.artifact_sha256;
  }
  ASSERT_TRUE(sendControlPacket(fd, schema, kOwnerKind, EncodeOwnerBody(owner)).ok());
  auto raw = receiveSupervisorControlPacket(Context::Background(), fd);
  if (!raw.ok()) return;  // refused by the control side
  auto env = DecodeControlPacket(*raw);
  ASSERT_TRUE(env.ok());
  auto body = DecodeControlReadyBody(env->schema, env->body);
  ASSERT_TRUE(body.ok());
  *seen = *body;
  if (degraded) {
    registration::Frame f;
    f.type = "ready_degraded";
    f.unavailable_workers = body->expected_workers;
    ASSERT_TRUE(
        registration::SendDatagram(fd, registration::EncodeFrame(f), std::chrono::seconds(2)).ok());
    return;
  }
  registration::Identity control;
  control.PID = static_cast<uint32_t>(body->identity.PID);
  control.UID = body->identity.UID;
  control.Start = body->identity.StartTicks;
  control.Epoch = base::HexLower(body->identity.Epoch.data(), 16);
  for (const std::string& worker : body->expected_workers) {
    registration::Frame f;
    f.type = "install";
    registration::Record& r = f.registration;
    r.Role = worker == "image-worker" ? "image" : "reasoning";
    r.Worker = worker;
    r.Revision = 1;
    r.Socket = "/run/" + worker + ".sock";
    r.Selected = e.selected;
    r.Recipe = std::string(64, 'd');
    r.Parent = e.issuer;
    r.Control = control;
    r.Server = e.issuer;
    r.Server.Epoch = "11111111111111111111111111111111";
    r.Grant = std::string(64, 'e');
    r.Home = home;
    ASSERT_TRUE(
        registration::SendDatagram(fd, registration::EncodeFrame(f), std::chrono::seconds(2)).ok());
  }
  ASSERT_TRUE(registration::SendDatagram(fd, R"({"schema_version":1,"type":"ready"})",
                                         std::chrono::seconds(2))
                  .ok());
}

TEST(ExchangeControlRegistration, OwnerReadyAndInstalls) {
  for (bool degraded : {false, true}) {
    SCOPED_TRACE(degraded);
    testing::Home home;
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds), 0);
    Fd supervisor(fds[0]);
    ControlExchange e = Exchange(true);
    ControlReadyBody seen;
    std::thread sup([&] { Supervise(supervisor.get(), 4, e, home.path(), degraded, &seen); });
    auto ingress = ExchangeControlRegistration(Context::Background(), Fd(fds[1]), e);
    sup.join();
    ASSERT_TRUE(ingress.ok()) << ingress.error().message();
    EXPECT_EQ(seen.expected_workers, (std::vector<std::string>{"image-worker", "reasoning-0"}));
    EXPECT_TRUE(seen.optional_native);
    EXPECT_EQ(seen.identity.PID, ::getpid());
    EXPECT_NE(seen.identity.Epoch, (std::array<uint8_t, 16>{}));
    EXPECT_EQ(*seen.selected, Selection());
    EXPECT_EQ((*ingress)->Registry()->Active().size(), degraded ? 0u : 2u);
    EXPECT_TRUE((*ingress)->Check(Context::Background()).ok());
    // The Supervisor going away ends the registration.
    ASSERT_TRUE(supervisor.Close().ok());
    ASSERT_TRUE((*ingress)->Done()->Wait(Context::Background()).ok());
    EXPECT_TRUE((*ingress)->Check(Context::Background()).Is(ErrRegistration));
  }
}

TEST(ExchangeControlRegistration, Refusals) {
  testing::Home home;
  {  // schema 3 to a control service that runs from the control asset
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds), 0);
    Fd supervisor(fds[0]);
    ControlExchange e = Exchange(true);
    ControlReadyBody seen;
    std::thread sup([&] { Supervise(supervisor.get(), 3, e, home.path(), false, &seen); });
    auto got = ExchangeControlRegistration(Context::Background(), Fd(fds[1]), e);
    supervisor.Close().IgnoreError();
    sup.join();
    EXPECT_TRUE(got.Is(ErrRegistration));
  }
  {  // degraded start-up when the configuration needs every worker
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds), 0);
    Fd supervisor(fds[0]);
    ControlExchange e = Exchange(false);
    ControlReadyBody seen;
    std::thread sup([&] { Supervise(supervisor.get(), 4, e, home.path(), true, &seen); });
    auto got = ExchangeControlRegistration(Context::Background(), Fd(fds[1]), e);
    sup.join();
    EXPECT_TRUE(got.Is(ErrRegistration));
  }
  {  // a peer that is not the issuer
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds), 0);
    Fd supervisor(fds[0]);
    ControlExchange e = Exchange(true);
    e.issuer.PID += 1;
    EXPECT_TRUE(
        ExchangeControlRegistration(Context::Background(), Fd(fds[1]), e).Is(ErrRegistration));
  }
  {  // no owner packet before the deadline
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds), 0);
    Fd supervisor(fds[0]);
    ControlExchange e = Exchange(true);
    e.startup_timeout = std::chrono::milliseconds(50);
    EXPECT_TRUE(ExchangeControlRegistration(Context::Background(), Fd(fds[1]), e)
                    .Is(base::ErrDeadlineExceeded));
  }
}

constexpr char kKey[] = "correct horse battery staple 0123";
constexpr char kConfig[] = R"({"agents":{},"workspace":{"execution_enabled":false}})";

class LeaseRegistrationTest : public testing::LeasedHomeTest {
 protected:
  void SetUp() override {
    SetCoreStoreEngine(testing::NewSqlcipherTestEngine());
    testing::MakeDir(home_.Join("state"));
    ASSERT_TRUE(testing::CreateTestDatabase(home_.Join("state/quorvel.db"), kKey, kConfig).ok());
    LeasedHomeTest::SetUp();
  }
  void TearDown() override {
    lease_.reset();
    SetCoreStoreEngine(nullptr);
  }
  Fd Channel() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds), 0);
    peer_ = Fd(fds[0]);
    return Fd(fds[1]);
  }
  Fd peer_;
  testing::FixedDerivation derivation_{kConfig};
};

TEST_F(LeaseRegistrationTest, RefusesWithoutItsPreconditions) {
  EXPECT_TRUE(PrepareControlRegistration(*lease_, Context::Background(), Fd(), &derivation_)
                  .Is(ErrStartupAssets));
  // No prepared core store and no pinned assets.
  EXPECT_TRUE(PrepareControlRegistration(*lease_, Context::Background(), Channel(), &derivation_)
                  .Is(ErrStartupAssets));
  auto prepared = lease_->PrepareCanonicalStore(Context::Background(), kKey);
  ASSERT_TRUE(prepared.ok());
  EXPECT_TRUE(PrepareControlRegistration(*lease_, Context::Background(), Channel(), nullptr)
                  .Is(ErrStartupAssets));
  // Descriptor 3 that is the core database itself is kept by the lease, never closed.
  int db = ::open(home_.Join("state/quorvel.db").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(db, 0);
  EXPECT_TRUE(PrepareControlRegistration(*lease_, Context::Background(), Fd(db), &derivation_)
                  .Is(ErrRecovery));
  EXPECT_NE(::fcntl(db, F_GETFD), -1);
  // An active store makes the lease busy for a registration.
  auto active = lease_->ActivateCanonicalStore(Context::Background(), *prepared);
  ASSERT_TRUE(active.ok());
  EXPECT_TRUE(PrepareControlRegistration(*lease_, Context::Background(), Channel(), &derivation_)
                  .Is(ErrBusy));
  // Without a registration, nothing is required to be there.
  auto running = configuration::Running::New(kConfig, 1);
  ASSERT_TRUE(running.ok());
  EXPECT_TRUE(
      RequireControlRegistration(*lease_, Context::Background(), &*running).Is(ErrRegistration));
  ASSERT_TRUE(lease_->Close().ok());
  EXPECT_EQ(::fcntl(db, F_GETFD), -1);  // released with the lease
}

}  // namespace
}  // namespace quorvel::runtimeownership
