#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "base/context.h"
#include "base/fs.h"
#include "control/registration/frames.h"
#include "control/registration/identity.h"
#include "control/registration/ingress.h"
#include "control/registration/registry.h"
#include "control/registration/seqpacket.h"
#include "runner/wire/codec.h"
#include "testing/temp_dir.h"

namespace quorvel::registration {
namespace {

using base::Context;
using base::fs::Fd;

const std::string kEpochA = "0123456789abcdef0123456789abcdef";
const std::string kEpochB = "fedcba9876543210fedcba9876543210";
const std::string kEpochC = "11111111111111111111111111111111";
const std::string kEpochD = "22222222222222222222222222222222";
const std::string kDigest(64, 'a');

Identity Self(const std::string& epoch) {
  auto id = CaptureIdentity(::getpid(), epoch);
  EXPECT_TRUE(id.ok());
  return *id;
}

// --- process identity ---

TEST(ParseStat, ReadsAfterTheLastParenthesis) {
  std::string tail = " S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 4242 20 21";
  const struct {
    const char* name;
    std::string content;
    bool ok;
    char state;
    uint64_t ticks;
  } kCases[] = {
      {"plain", "12 (cat)" + tail, true, 'S', 4242},
      {"name with ') '", "12 (a) b) c)" + tail, true, 'S', 4242},
      {"zombie", "12 (x) Z 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 77", true, 'Z', 77},
      {"no parenthesis", "12 cat S 1 2 3", false, 0, 0},
      {"19 fields", "12 (x) S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18", false, 0, 0},
      {"ticks not a number", "12 (x) S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 -5", false, 0,
       0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    char state = 0;
    uint64_t ticks = 0;
    ASSERT_EQ(ParseStat(c.content, &state, &ticks), c.ok);
    if (c.ok) {
      EXPECT_EQ(state, c.state);
      EXPECT_EQ(ticks, c.ticks);
    }
  }
}

TEST(CaptureIdentity, RefusesBadInputBeforeReadingProc) {
  const struct {
    const char* name;
    int64_t pid;
    std::string epoch;
  } kCases[] = {
      {"pid 0", 0, kEpochA},
      {"pid 2^32", 4294967296LL, kEpochA},
      {"pid 2^32-1 (no such process)", 4294967295LL, kEpochA},
      {"all-zero epoch", ::getpid(), std::string(32, '0')},
      {"upper-case epoch", ::getpid(), "0123456789ABCDEF0123456789abcdef"},
      {"31 digits", ::getpid(), kEpochA.substr(1)},
      {"33 digits", ::getpid(), kEpochA + "0"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto got = CaptureIdentity(c.pid, c.epoch);
    ASSERT_FALSE(got.ok());
    EXPECT_TRUE(got.error().Is(ErrRegistration));
  }
}

TEST(CaptureIdentity, ChecksTheSameLifetime) {
  Identity a = Self(kEpochA);
  Identity b = Self(kEpochB);
  EXPECT_TRUE(a.Check().ok());
  EXPECT_TRUE(b.Check().ok());
  EXPECT_FALSE(a == b);  // epochs differ
  Identity off = a;
  off.Start += 1;
  EXPECT_TRUE(off.Check().Is(ErrRegistration));
  Identity bad = a;
  bad.Epoch = "0123456789ABCDEF0123456789abcdef";
  EXPECT_TRUE(bad.Check().Is(ErrRegistration));
}

TEST(CaptureIdentity, CommandNameWithParenthesisAndZombie) {
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::prctl(PR_SET_NAME, "odd) name (x");
    char b = 1;
    (void)!::write(ready[1], &b, 1);
    ::pause();
    ::_exit(0);
  }
  char b;
  ASSERT_EQ(::read(ready[0], &b, 1), 1);
  auto id = CaptureIdentity(child, kEpochA);
  ASSERT_TRUE(id.ok());
  EXPECT_TRUE(id->Check().ok());
  ::kill(child, SIGKILL);
  // Wait until it is a zombie, without reaping it.
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, child, &info, WEXITED | WNOWAIT), 0);
  EXPECT_TRUE(CaptureIdentity(child, kEpochA).Is(ErrRegistration));
  EXPECT_TRUE(id->Check().Is(ErrRegistration));
  ::waitpid(child, nullptr, 0);
  ::close(ready[0]);
  ::close(ready[1]);
}

// --- worker naming ---

TEST(ValidateWorkers, NamesAndRoles) {
  std::map<std::string, std::string> nine;
  for (int i = 0; i < 9; ++i) nine["reasoning-agent-a" + std::to_string(i)] = "reasoning";
  const struct {
    const char* name;
    WorkerMap workers;
    bool ok;
  } kCases[] = {
      {"empty", {}, true},
      {"reasoning-15", {{"reasoning-15", "reasoning"}}, true},
      {"reasoning-16", {{"reasoning-16", "reasoning"}}, false},
      {"reasoning-07", {{"reasoning-07", "reasoning"}}, false},
      {"bare pooled prefix", {{"reasoning-", "reasoning"}}, false},
      {"bare dedicated prefix", {{"reasoning-agent-", "reasoning"}}, false},
      {"dedicated", {{"reasoning-agent-x", "reasoning"}}, true},
      {"dot", {{"reasoning-agent-a.b", "reasoning"}}, false},
      {"image as reasoning", {{"image-worker", "reasoning"}}, false},
      {"image", {{"image-worker", "image"}}, true},
      {"257 bytes", {{"reasoning-agent-" + std::string(241, 'a'), "reasoning"}}, false},
      {"256 bytes", {{"reasoning-agent-" + std::string(240, 'a'), "reasoning"}}, true},
      {"unknown role", {{"reasoning-1", "Reasoning"}}, false},
      {"nine dedicated", WorkerMap(nine.begin(), nine.end()), false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ValidateWorkers(c.workers).ok(), c.ok);
  }
}

TEST(ReasoningWorker, PooledAndDedicated) {
  EXPECT_EQ(reasoningWorkerID("main", false, 4), "reasoning-1");
  EXPECT_EQ(reasoningWorkerID("main", false, 0), "reasoning-0");
  EXPECT_EQ(reasoningWorkerID("other", false, 0), "reasoning-0");
  EXPECT_EQ(reasoningWorkerID("main", true, 4), "reasoning-agent-main");
}

// --- frames ---

Selected GoodSelected() {
  return Selected{"gen-1", std::string(64, 'b'), std::string(64, 'c'), wire::DescriptorSHA256Hex()};
}

Record GoodRecord(const std::string& worker, const std::string& role, uint64_t revision,
                  const Identity& issuer, const Identity& control, const Identity& server,
                  const std::string& home) {
  Record r;
  r.Role = role;
  r.Worker = worker;
  r.Revision = revision;
  r.Socket = "/run/worker.sock";
  r.Selected = GoodSelected();
  r.Recipe = std::string(64, 'd');
  r.Parent = issuer;
  r.Control = control;
  r.Server = server;
  r.Grant = std::string(64, 'e');
  r.Home = home;
  return r;
}

std::string Replace(std::string s, const std::string& from, const std::string& to) {
  size_t at = s.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) s.replace(at, from.size(), to);
  return s;
}

TEST(DecodeFrame, RoundTripsEveryType) {
  Identity id = Self(kEpochA);
  Frame install;
  install.type = "install";
  install.registration = GoodRecord("image-worker", "image", 1, id, id, id, "/tmp");
  auto got = DecodeFrame(EncodeFrame(install));
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->registration.Worker, "image-worker");
  EXPECT_EQ(got->registration.Server, id);
  EXPECT_EQ(got->registration.Selected, GoodSelected());

  Frame revoke;
  revoke.type = "revoke";
  revoke.worker_id = "reasoning-0";
  revoke.registration_revision = 18446744073709551615ULL;
  revoke.server_epoch = kEpochB;
  got = DecodeFrame(EncodeFrame(revoke));
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->registration_revision, 18446744073709551615ULL);
  EXPECT_EQ(got->server_epoch, kEpochB);

  EXPECT_TRUE(DecodeFrame(R"({"type":"ready","schema_version":1})").ok());
  got = DecodeFrame(R"({"schema_version":1,"type":"ready_degraded","unavailable_workers":[]})");
  ASSERT_TRUE(got.ok());
  EXPECT_TRUE(got->unavailable_workers.empty());
}

TEST(DecodeFrame, RefusesEveryMalformedFrame) {
  Identity id = Self(kEpochA);
  Frame install;
  install.type = "install";
  install.registration = GoodRecord("image-worker", "image", 1, id, id, id, "/tmp");
  const std::string good = EncodeFrame(install);
  const std::string grant = "\"grant\":\"" + std::string(64, 'e') + "\"";
  const struct {
    const char* name;
    std::string frame;
  } kCases[] = {
      {"schema_version 2", R"({"type":"ready","schema_version":2})"},
      {"revoke schema 2", Replace(good, "\"schema_version\":1", "\"schema_version\":2")},
      {"extra top-level member", R"({"type":"ready","schema_version":1,"x":1})"},
      {"extra member in registration", Replace(good, "\"role\":", "\"x\":1,\"role\":")},
      {"extra member in selected",
       Replace(good, "\"artifact_sha256\":", "\"x\":1,\"artifact_sha256\":")},
      {"extra member in identity", Replace(good, "\"pid\":", "\"x\":1,\"pid\":")},
      {"missing grant", Replace(good, grant + ",", "")},
      {"grant twice", Replace(good, grant, grant + "," + grant)},
      {"upper-case grant", Replace(good, grant, "\"grant\":\"" + std::string(64, 'E') + "\"")},
      {"role Reasoning", Replace(good, "\"role\":\"image\"", "\"role\":\"Reasoning\"")},
      {"upper-case epoch", Replace(good, kEpochA, "0123456789ABCDEF0123456789abcdef")},
      {"unavailable null",
       R"({"type":"ready_degraded","schema_version":1,"unavailable_workers":null})"},
      {"unknown type", R"({"type":"hello","schema_version":1})"},
      {"type not text", R"({"type":1,"schema_version":1})"},
      {"not an object", R"(["ready"])"},
      {"trailing", R"({"type":"ready","schema_version":1} {})"},
      {"pid above 32 bits", Replace(good, "\"pid\":", "\"pid\":4294967296,\"x\":")},
      {"revision negative",
       R"({"type":"revoke","schema_version":1,"worker_id":"a","registration_revision":-1,"server_epoch":")" +
           kEpochA + "\"}"},
      {"short server epoch",
       R"({"type":"revoke","schema_version":1,"worker_id":"a","registration_revision":1,"server_epoch":"abc"})"},
      {"oversized",
       "{\"type\":\"ready\",\"schema_version\":1,\"pad\":\"" + std::string(kMaxFrame, 'a') + "\"}"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto got = DecodeFrame(c.frame);
    ASSERT_FALSE(got.ok());
    EXPECT_TRUE(got.error().Is(ErrRegistration));
  }
}

// --- registry and ingress over a real SOCK_SEQPACKET pair ---

class IngressTest : public ::testing::Test {
 protected:
  void SetUp() override {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds), 0);
    supervisor_ = Fd(fds[0]);
    control_ = Fd(fds[1]);
    issuer_ = Self(kEpochA);
    self_ = Self(kEpochB);
    server_ = Self(kEpochC);
    ASSERT_EQ(::mkdir(dir_.Join("home").c_str(), 0700), 0);
  }

  Expectations Expect(WorkerMap workers, bool optional) {
    Expectations e;
    e.Issuer = issuer_;
    e.Control = self_;
    e.Selected = GoodSelected();
    e.Workers = std::move(workers);
    e.OptionalNative = optional;
    e.StartupTimeout = std::chrono::seconds(120);
    return e;
  }

  void Send(const std::string& frame) {
    ASSERT_TRUE(SendDatagram(supervisor_.get(), frame, std::chrono::seconds(2)).ok());
  }

  std::string Install(const std::string& worker, const std::string& role, uint64_t revision,
                      const Identity& server) {
    Frame f;
    f.type = "install";
    f.registration = GoodRecord(worker, role, revision, issuer_, self_, server, dir_.Join("home"));
    return EncodeFrame(f);
  }

  std::string Revoke(const std::string& worker, uint64_t revision, const std::string& epoch) {
    Frame f;
    f.type = "revoke";
    f.worker_id = worker;
    f.registration_revision = revision;
    f.server_epoch = epoch;
    return EncodeFrame(f);
  }

  testing::TempDir dir_;
  Fd supervisor_, control_;
  Identity issuer_, self_, server_;
};

TEST_F(IngressTest, StartsAndAppliesLaterFrames) {
  Send(Install("image-worker", "image", 1, server_));
  Send(Install("reasoning-0", "reasoning", 1, server_));
  Send(R"({"type":"ready","schema_version":1})");
  auto ingress = Start(Context::Background(), std::move(control_),
                       Expect({{"image-worker", "image"}, {"reasoning-0", "reasoning"}}, false));
  ASSERT_TRUE(ingress.ok()) << ingress.error().message();
  auto registry = (*ingress)->Registry();
  EXPECT_EQ(registry->Active().size(), 2u);
  auto revoked = registry->Revoked("reasoning-0");
  ASSERT_NE(revoked, nullptr);

  // A revoke, then a re-install with a higher revision and a new server epoch.
  Send(Revoke("reasoning-0", 1, kEpochC));
  ASSERT_TRUE(revoked->Wait(Context::Background()).ok());
  Identity fresh = Self(kEpochD);
  Send(Install("reasoning-0", "reasoning", 2, fresh));
  for (int i = 0; i < 500 && registry->Active().count("reasoning-0") == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(registry->Active().at("reasoning-0").Revision, 2u);
  EXPECT_TRUE((*ingress)->Check(Context::Background()).ok());

  // A second "ready" ends the ingress and every registration.
  Send(R"({"type":"ready","schema_version":1})");
  ASSERT_TRUE((*ingress)->Done()->Wait(Context::Background()).ok());
  EXPECT_TRUE((*ingress)->Check(Context::Background()).Is(ErrRegistration));
  EXPECT_TRUE(registry->Active().empty());
  EXPECT_TRUE((*ingress)->Close(Context::Background()).ok());
  EXPECT_TRUE((*ingress)->Close(Context::Background()).ok());
}

TEST_F(IngressTest, StartRefusals) {
  WorkerMap both = {{"image-worker", "image"}, {"reasoning-0", "reasoning"}};
  const struct {
    const char* name;
    std::vector<std::string> frames;
    bool optional;
  } kCases[] = {
      {"ready with a worker missing",
       {Install("image-worker", "image", 1, server_), R"({"type":"ready","schema_version":1})"},
       true},
      {"ready_degraded with null",
       {R"({"type":"ready_degraded","schema_version":1,"unavailable_workers":null})"},
       true},
      {"ready_degraded with an empty list",
       {R"({"type":"ready_degraded","schema_version":1,"unavailable_workers":[]})"},
       true},
      {"ready_degraded without optional native",
       {R"({"type":"ready_degraded","schema_version":1,"unavailable_workers":["image-worker","reasoning-0"]})"},
       false},
      {"ready_degraded listing a worker twice",
       {Install("image-worker", "image", 1, server_),
        R"({"type":"ready_degraded","schema_version":1,"unavailable_workers":["reasoning-0","reasoning-0"]})"},
       true},
      {"ready_degraded listing an installed worker",
       {Install("image-worker", "image", 1, server_),
        R"({"type":"ready_degraded","schema_version":1,"unavailable_workers":["image-worker","reasoning-0"]})"},
       true},
      {"ready_degraded listing an unexpected worker",
       {R"({"type":"ready_degraded","schema_version":1,"unavailable_workers":["image-worker","reasoning-0","reasoning-1"]})"},
       true},
      {"unknown frame type", {R"({"type":"hello","schema_version":1})"}, true},
      {"revoke during start-up",
       {Install("image-worker", "image", 1, server_), Revoke("image-worker", 1, kEpochC)},
       true},
      {"pooled worker as image", {Install("reasoning-0", "image", 1, server_)}, true},
      {"unexpected worker", {Install("reasoning-1", "reasoning", 1, server_)}, true},
      {"second install of a worker",
       {Install("image-worker", "image", 1, server_),
        Install("image-worker", "image", 2, Self(kEpochD))},
       true},
      {"revision 0", {Install("image-worker", "image", 0, server_)}, true},
      {"oversized datagram",
       {"{\"type\":\"ready\",\"schema_version\":1,\"pad\":\"" + std::string(kMaxFrame, 'a') +
        "\"}"},
       true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds), 0);
    Fd sup(fds[0]);
    for (const auto& f : c.frames) {
      ASSERT_TRUE(SendDatagram(sup.get(), f, std::chrono::seconds(2)).ok());
    }
    auto got = Start(Context::Background(), Fd(fds[1]), Expect(both, c.optional));
    ASSERT_FALSE(got.ok());
    EXPECT_TRUE(got.error().Is(ErrRegistration)) << got.error().message();
  }
}

TEST_F(IngressTest, DegradedStartAndPeerClose) {
  Send(Install("image-worker", "image", 1, server_));
  Send(R"({"type":"ready_degraded","schema_version":1,"unavailable_workers":["reasoning-0"]})");
  auto ingress = Start(Context::Background(), std::move(control_),
                       Expect({{"image-worker", "image"}, {"reasoning-0", "reasoning"}}, true));
  ASSERT_TRUE(ingress.ok()) << ingress.error().message();
  // The Supervisor closing its end ends the ingress at once.
  ASSERT_TRUE(supervisor_.Close().ok());
  ASSERT_TRUE((*ingress)->Done()->Wait(Context::Background()).ok());
  EXPECT_TRUE((*ingress)->Check(Context::Background()).Is(ErrRegistration));
}

TEST_F(IngressTest, ExpectationAndPeerChecks) {
  Expectations zero = Expect({{"image-worker", "image"}}, true);
  zero.StartupTimeout = base::Duration::zero();
  Expectations over = Expect({{"image-worker", "image"}}, true);
  over.StartupTimeout = std::chrono::seconds(120) + std::chrono::nanoseconds(1);
  Expectations no_image = Expect({{"reasoning-0", "reasoning"}}, true);
  Expectations other_peer = Expect({{"image-worker", "image"}}, true);
  other_peer.Issuer.UID += 1;
  for (auto* e : {&zero, &over, &no_image, &other_peer}) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds), 0);
    Fd keep(fds[0]);
    auto got = Start(Context::Background(), Fd(fds[1]), *e);
    ASSERT_FALSE(got.ok());
    EXPECT_TRUE(got.error().Is(ErrRegistration));
  }
  // A stream socket is not the channel.
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  Fd keep(fds[0]);
  EXPECT_TRUE(Start(Context::Background(), Fd(fds[1]), Expect({{"image-worker", "image"}}, true))
                  .Is(ErrRegistration));
}

TEST_F(IngressTest, StartEndsWithTheContextDeadline) {
  base::CancelScope ctx = base::WithTimeout(Context::Background(), std::chrono::milliseconds(50));
  auto got = Start(ctx, std::move(control_), Expect({{"image-worker", "image"}}, true));
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(got.error().Is(base::ErrDeadlineExceeded));
}

TEST_F(IngressTest, ExactFrameLimit) {
  // A datagram of exactly 65,536 bytes is read whole (then refused as a frame only for its
  // content); one byte more is reported truncated.
  std::string exact = "{\"type\":\"ready\",\"schema_version\":1,\"p\":\"";
  exact += std::string(kMaxFrame - exact.size() - 2, 'a') + "\"}";
  ASSERT_EQ(exact.size(), kMaxFrame);
  Send(exact);
  auto got = ReceiveDatagram(Context::Background(), control_.get(), kMaxFrame);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->size(), kMaxFrame);
  Send(exact + " ");
  EXPECT_TRUE(
      ReceiveDatagram(Context::Background(), control_.get(), kMaxFrame).Is(ErrRegistration));
}

TEST_F(IngressTest, RegistryInstallRules) {
  Registry r(Expect({{"image-worker", "image"}, {"reasoning-0", "reasoning"}}, true));
  auto rec = [&](uint64_t rev, const Identity& server) {
    return GoodRecord("reasoning-0", "reasoning", rev, issuer_, self_, server, dir_.Join("home"));
  };
  ASSERT_TRUE(r.install(rec(1, server_)).ok());
  EXPECT_TRUE(r.install(rec(2, Self(kEpochD))).Is(ErrRegistration));     // still active
  EXPECT_TRUE(r.revoke("reasoning-0", 2, kEpochC).Is(ErrRegistration));  // stale revision
  EXPECT_TRUE(r.revoke("reasoning-0", 1, kEpochD).Is(ErrRegistration));  // other epoch
  ASSERT_TRUE(r.revoke("reasoning-0", 1, kEpochC).ok());
  EXPECT_TRUE(r.install(rec(1, Self(kEpochD))).Is(ErrRegistration));  // same revision
  EXPECT_TRUE(r.install(rec(2, server_)).Is(ErrRegistration));        // old epoch
  EXPECT_TRUE(r.install(rec(2, Self(kEpochD))).ok());

  // Record checks.
  Record link = GoodRecord("image-worker", "image", 1, issuer_, self_, server_, dir_.Join("link"));
  ASSERT_EQ(::symlink(dir_.Join("home").c_str(), dir_.Join("link").c_str()), 0);
  EXPECT_TRUE(r.install(link).Is(ErrRegistration));
  Record zero_grant =
      GoodRecord("image-worker", "image", 1, issuer_, self_, server_, dir_.Join("home"));
  zero_grant.Grant = std::string(64, '0');
  EXPECT_TRUE(r.install(zero_grant).Is(ErrRegistration));
  Record other_control =
      GoodRecord("image-worker", "image", 1, issuer_, server_, server_, dir_.Join("home"));
  EXPECT_TRUE(r.install(other_control).Is(ErrRegistration));

  r.invalidate();
  EXPECT_TRUE(r.Done()->Raised());
  EXPECT_TRUE(r.Check(Context::Background()).Is(ErrRegistration));
  EXPECT_TRUE(r.ControlIdentity(Context::Background()).Is(ErrRegistration));
}

TEST_F(IngressTest, RegistryNoticesAnExitedIssuer) {
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::pause();
    ::_exit(0);
  }
  auto issuer = CaptureIdentity(child, kEpochA);
  ASSERT_TRUE(issuer.ok());
  Expectations e = Expect({{"image-worker", "image"}}, true);
  e.Issuer = *issuer;
  Registry r(e);
  EXPECT_TRUE(r.Check(Context::Background()).ok());
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  EXPECT_TRUE(r.Check(Context::Background()).Is(ErrRegistration));
  EXPECT_TRUE(r.ControlIdentity(Context::Background()).Is(ErrRegistration));
}

}  // namespace
}  // namespace quorvel::registration
