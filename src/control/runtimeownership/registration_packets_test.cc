#include "control/runtimeownership/registration_packets.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/context.h"
#include "control/registration/seqpacket.h"

namespace quorvel::runtimeownership {
namespace {

using base::Context;
using base::fs::Fd;
using registration::ErrRegistration;

ControlProcessIdentity Issuer() {
  ControlProcessIdentity id;
  id.PID = 4242;
  id.UID = 1000;
  id.StartTicks = 987654321;
  id.Epoch = IssuerEpoch(4242, 1000, 987654321, std::string(64, 'a'));
  return id;
}

ControlSelection Selection() {
  return {"gen-1",
          std::string(64, '1'),
          std::string(64, '2'),
          std::string(64, '3'),
          std::string(64, '4'),
          std::string(64, '5')};
}

struct Pair {
  Pair() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds), 0);
    supervisor = Fd(fds[0]);
    control = Fd(fds[1]);
  }
  Fd supervisor, control;
};

TEST(RegistrationPackets, OwnerAndControlReadyRoundTrip) {
  Pair p;
  OwnerBody owner{Issuer(), Selection(), std::nullopt};
  ASSERT_TRUE(sendControlPacket(p.supervisor.get(), 4, kOwnerKind, EncodeOwnerBody(owner)).ok());
  EXPECT_TRUE(receiveControlOwner(Context::Background(), p.control.get(), std::string(64, 'a'),
                                  Selection(), Issuer())
                  .ok());

  ControlReadyBody ready;
  ready.identity = Issuer();
  ready.identity.Epoch[3] = 7;
  ready.selected = Selection();
  ready.expected_workers = {"image-worker", "reasoning-0"};
  ready.optional_native = true;
  ASSERT_TRUE(sendControlHello(p.control.get(), 4, ready).ok());
  auto raw = receiveSupervisorControlPacket(Context::Background(), p.supervisor.get());
  ASSERT_TRUE(raw.ok());
  auto env = DecodeControlPacket(*raw);
  ASSERT_TRUE(env.ok());
  EXPECT_EQ(env->schema, 4u);
  EXPECT_EQ(env->kind, "control_ready");
  EXPECT_EQ(*raw, R"({"schema":4,"kind":"control_ready","body":)" + env->body + "}");
  auto body = DecodeControlReadyBody(env->schema, env->body);
  ASSERT_TRUE(body.ok());
  EXPECT_EQ(body->identity, ready.identity);
  EXPECT_EQ(*body->selected, Selection());
  EXPECT_EQ(body->expected_workers, ready.expected_workers);
  EXPECT_TRUE(body->optional_native);

  // Schema 3: the artifact instead of the selection.
  OwnerBody legacy{Issuer(), std::nullopt, std::string(64, 'a')};
  ASSERT_TRUE(sendControlPacket(p.supervisor.get(), 3, kOwnerKind, EncodeOwnerBody(legacy)).ok());
  EXPECT_TRUE(receiveControlOwner(Context::Background(), p.control.get(), std::string(64, 'a'),
                                  std::nullopt, Issuer())
                  .ok());
}

TEST(RegistrationPackets, OwnerRefusals) {
  const std::string owner4 = EncodeOwnerBody({Issuer(), Selection(), std::nullopt});
  const std::string owner3 = EncodeOwnerBody({Issuer(), std::nullopt, std::string(64, 'a')});
  std::string epoch_text = owner4;
  {
    size_t at = epoch_text.find("\"Epoch\":[");
    size_t end = epoch_text.find(']', at);
    epoch_text.replace(at, end - at + 1, "\"Epoch\":\"" + std::string(32, 'a') + "\"");
  }
  std::string lower = owner4;
  lower.replace(lower.find("\"PID\""), 5, "\"pid\"");
  std::string short_epoch = owner4;
  {
    size_t at = short_epoch.find("\"Epoch\":[") + 9;
    short_epoch.erase(at, short_epoch.find(',', at) + 1 - at);
  }
  ControlProcessIdentity other = Issuer();
  other.Epoch[0] ^= 1;
  ControlSelection other_selection = Selection();
  other_selection.configuration_sha256 = std::string(64, '6');
  const struct {
    const char* name;
    uint32_t schema;
    std::string kind;
    std::string body;
    bool with_selection;
  } kCases[] = {
      {"epoch as a string", 4, "owner", epoch_text, true},
      {"lower-case keys", 4, "owner", lower, true},
      {"15-byte epoch", 4, "owner", short_epoch, true},
      {"schema 3 to a control asset", 3, "owner", owner3, true},
      {"schema 4 to bin/quorvel", 4, "owner", owner4, false},
      {"kind control_ready", 4, "control_ready", owner4, true},
      {"other issuer epoch", 4, "owner", EncodeOwnerBody({other, Selection(), std::nullopt}), true},
      {"other selection", 4, "owner", EncodeOwnerBody({Issuer(), other_selection, std::nullopt}),
       true},
      {"other artifact", 3, "owner",
       EncodeOwnerBody({Issuer(), std::nullopt, std::string(64, 'b')}), false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Pair p;
    ASSERT_TRUE(sendControlPacket(p.supervisor.get(), c.schema, c.kind, c.body).ok());
    auto selection = c.with_selection ? std::optional<ControlSelection>(Selection()) : std::nullopt;
    base::Status s = receiveControlOwner(Context::Background(), p.control.get(),
                                         std::string(64, 'a'), selection, Issuer());
    EXPECT_TRUE(s.Is(ErrRegistration)) << s.message();
  }
}

TEST(RegistrationPackets, ControlReadyRefusals) {
  ControlReadyBody ready;
  ready.identity = Issuer();
  ready.selected = Selection();
  ready.expected_workers = {"image-worker"};
  std::string good = EncodeControlReadyBody(ready);
  ASSERT_TRUE(DecodeControlReadyBody(4, good).ok());
  EXPECT_TRUE(DecodeControlReadyBody(3, good).Is(ErrRegistration));  // "selected" unknown
  EXPECT_TRUE(DecodeControlReadyBody(5, good).Is(ErrRegistration));
  std::string extra = good;
  extra.insert(1, "\"x\":1,");
  EXPECT_TRUE(DecodeControlReadyBody(4, extra).Is(ErrRegistration));
  std::string byte256 = good;
  byte256.replace(byte256.find("\"Epoch\":[") + 9, 1, "256");
  EXPECT_TRUE(DecodeControlReadyBody(4, byte256).Is(ErrRegistration));
  EXPECT_TRUE(
      DecodeControlPacket(R"({"schema":4,"kind":"owner","body":{},"x":1})").Is(ErrRegistration));
  EXPECT_TRUE(DecodeControlPacket(R"({"schema":4,"kind":"owner","body":[]})").Is(ErrRegistration));
  EXPECT_TRUE(DecodeControlPacket(R"({"schema":4,"kind":"owner","kind":"owner","body":{}})")
                  .Is(ErrRegistration));
  EXPECT_TRUE(DecodeControlPacket(R"({"schema":-4,"kind":"owner","body":{}})").Is(ErrRegistration));
}

TEST(RegistrationPackets, SizeLimits) {
  Pair p;
  // An envelope of exactly 16,384 bytes goes; one more byte does not.
  std::string head = R"({"schema":4,"kind":"owner","body":{"p":")";
  std::string pad(kMaxControlPacket - head.size() - 3, 'a');
  std::string body = "{\"p\":\"" + pad + "\"}";
  auto exact = EncodeControlPacket(4, "owner", body);
  ASSERT_TRUE(exact.ok());
  EXPECT_EQ(exact->size(), kMaxControlPacket);
  EXPECT_TRUE(EncodeControlPacket(4, "owner", "{\"p\":\"" + pad + "a\"}").Is(ErrRegistration));
  ASSERT_TRUE(sendControlPacket(p.supervisor.get(), 4, "owner", body).ok());
  auto got = receiveSupervisorControlPacket(Context::Background(), p.control.get());
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->size(), kMaxControlPacket);
  // A longer datagram written past the codec is seen truncated and refused.
  ASSERT_TRUE(
      registration::SendDatagram(p.supervisor.get(), *exact + " ", std::chrono::seconds(2)).ok());
  EXPECT_TRUE(
      receiveSupervisorControlPacket(Context::Background(), p.control.get()).Is(ErrRegistration));
  // An empty datagram (the peer closed) is refused as well.
  ASSERT_TRUE(p.supervisor.Close().ok());
  EXPECT_TRUE(
      receiveSupervisorControlPacket(Context::Background(), p.control.get()).Is(ErrRegistration));
}

TEST(RegistrationPackets, OpenControlChannelChecksTheSocket) {
  Pair p;
  auto ok = openControlChannel(std::move(p.control));
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->peer_pid, ::getpid());
  EXPECT_EQ(ok->peer_uid, ::getuid());
  int fds[2];
  for (int type : {SOCK_STREAM, SOCK_DGRAM}) {
    ASSERT_EQ(::socketpair(AF_UNIX, type, 0, fds), 0);
    Fd keep(fds[0]);
    EXPECT_TRUE(openControlChannel(Fd(fds[1])).Is(ErrRegistration));
  }
  ASSERT_EQ(::pipe(fds), 0);
  Fd keep(fds[1]);
  EXPECT_TRUE(openControlChannel(Fd(fds[0])).Is(ErrRegistration));
}

TEST(RegistrationPackets, IssuerEpochAndUpperIdentity) {
  // Both sides derive the same epoch from the same facts; any fact changes it.
  EXPECT_EQ(IssuerEpochHex(1, 2, 3, std::string(64, 'a')),
            IssuerEpochHex(1, 2, 3, std::string(64, 'a')));
  EXPECT_NE(IssuerEpochHex(1, 2, 3, std::string(64, 'a')),
            IssuerEpochHex(1, 2, 4, std::string(64, 'a')));
  EXPECT_EQ(IssuerEpochHex(1, 2, 3, std::string(64, 'a')).size(), 32u);
  registration::Identity id{7, 8, 9, "000102030405060708090a0b0c0d0e0f"};
  auto up = controlUpperIdentity(id);
  EXPECT_EQ(up.PID, 7);
  EXPECT_EQ(up.Epoch[15], 15);
  id.Epoch = "0102zz";
  up = controlUpperIdentity(id);
  EXPECT_EQ(up.Epoch[0], 1);
  EXPECT_EQ(up.Epoch[1], 2);
  EXPECT_EQ(up.Epoch[2], 0);
}

}  // namespace
}  // namespace quorvel::runtimeownership
