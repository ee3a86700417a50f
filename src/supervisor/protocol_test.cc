#include "supervisor/protocol.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>

#include "base/fs.h"
#include "supervisor/errors.h"
#include "supervisorproto/frame.h"

namespace quorvel::supervisor {
namespace {

TEST(DecodeRequest, AcceptsAndRefuses) {
  const struct {
    const char* name;
    std::string body;
    bool ok;
  } kCases[] = {
      {"status", R"({"method":"status"})", true},
      {"unknown member skipped", R"({"method":"status","x":[1,{"y":2}]})", true},
      {"method twice", R"({"method":"status","method":"status"})", false},
      {"unknown method", R"({"method":"reboot"})", false},
      {"method not a string", R"({"method":1})", false},
      {"not an object", R"(["status"])", false},
      {"reconcile", R"({"method":"reconcile","params":{"revision":3,"config":{"a":1}}})", true},
      {"reconcile without config", R"({"method":"reconcile","params":{"revision":3}})", false},
      {"reconcile null revision",
       R"({"method":"reconcile","params":{"revision":null,"config":{}}})", false},
      {"reconcile fractional revision",
       R"({"method":"reconcile","params":{"revision":3.0,"config":{}}})", false},
      {"reconcile without params", R"({"method":"reconcile"})", false},
      {"restart role", R"({"method":"restart_role","params":{"role":"control"}})", true},
      {"restart role number", R"({"method":"restart_role","params":{"role":7}})", false},
      {"local work",
       R"({"method":"acquire_local_work","params":{"kind":"browser","additional_memory_bytes":0}})",
       true},
      {"local work capital kind",
       R"({"method":"acquire_local_work","params":{"kind":"BROWSER","additional_memory_bytes":0}})",
       false},
      {"local work negative bytes",
       R"({"method":"acquire_local_work","params":{"kind":"browser","additional_memory_bytes":-1}})",
       false},
      {"local work null bytes",
       R"({"method":"acquire_local_work","params":{"kind":"browser","additional_memory_bytes":null}})",
       false},
      {"invalid utf-8", std::string("{\"method\":\"st\xff\"}"), false},
      {"empty", "", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto got = decodeRequest(c.body);
    EXPECT_EQ(got.ok(), c.ok);
    if (!got.ok()) {
      EXPECT_TRUE(got.error().Is(ErrProtocol));
    }
  }
}

TEST(DecodeRequest, KeepsTheConfigTextAndTheNumbers) {
  auto got = decodeRequest(
      R"({"method":"reconcile","params":{"revision":9223372036854775807,"config":{"b": [1, 2]}}})");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->revision, INT64_MAX);
  EXPECT_EQ(got->config, R"({"b": [1, 2]})");
  auto work = decodeRequest(
      R"({"method":"acquire_local_work","params":{"kind":"embedding","additional_memory_bytes":18446744073709551615}})");
  ASSERT_TRUE(work.ok());
  EXPECT_EQ(work->additional, UINT64_MAX);
}

TEST(Fields, NestingLimit) {
  auto nested = [](int depth) {
    std::string s = "{\"method\":\"status\",\"x\":";
    // The object and depth - 1 arrays.
    for (int i = 1; i < depth; ++i) s += "[";
    s += "0";
    for (int i = 1; i < depth; ++i) s += "]";
    return s + "}";
  };
  EXPECT_TRUE(fields(nested(127), {{"method", true}}).ok());
  EXPECT_TRUE(fields(nested(128), {{"method", true}}).Is(ErrProtocol));
}

struct Pair {
  base::fs::Fd a, b;
  Pair() {
    int sv[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    a = base::fs::Fd(sv[0]);
    b = base::fs::Fd(sv[1]);
  }
};

TEST(RequesterPresent, SilentPeerIsPresentHalfClosedOrChattyIsNot) {
  {
    Pair p;
    EXPECT_TRUE(requesterPresent(p.a.get()).ok());
  }
  {
    SCOPED_TRACE("half-closed");
    Pair p;
    ::shutdown(p.b.get(), SHUT_WR);
    EXPECT_TRUE(requesterPresent(p.a.get()).Is(ErrProtocol));
  }
  {
    SCOPED_TRACE("second frame sent");
    Pair p;
    ASSERT_TRUE(supervisorproto::WriteFrame(p.b.get(), R"({"method":"status"})").ok());
    EXPECT_TRUE(requesterPresent(p.a.get()).Is(ErrProtocol));
  }
}

TEST(VerifyPeer, SameUserIsAccepted) {
  Pair p;
  EXPECT_TRUE(verifyPeer(p.a.get()).ok());
  EXPECT_TRUE(verifyPeer(-1).Is(ErrProtocol));
}

TEST(VerifyPeer, APeerOfAnotherUserIsRefused) {
  if (::getuid() != 0) GTEST_SKIP() << "acting as another user needs root";
  // An abstract socket, so the other user needs no access to a directory of ours.
  base::fs::Fd server(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string name = "quorvel-peer-test-" + std::to_string(::getpid());
  std::memcpy(addr.sun_path + 1, name.data(), name.size());
  socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  ASSERT_EQ(::bind(server.get(), reinterpret_cast<sockaddr*>(&addr), len), 0);
  ASSERT_EQ(::listen(server.get(), 1), 0);
  pid_t child = ::fork();
  if (child == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    int c = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (::connect(c, reinterpret_cast<sockaddr*>(&addr), len) != 0) ::_exit(4);
    char b;
    ssize_t ignored = ::read(c, &b, 1);
    (void)ignored;
    ::_exit(0);
  }
  base::fs::Fd conn(::accept4(server.get(), nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_TRUE(conn);
  EXPECT_TRUE(verifyPeer(conn.get()).Is(ErrProtocol));
  conn.Close().IgnoreError();
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(Reply, WritesStatusThenData) {
  EXPECT_EQ(
      ReplyBody("ok", base::json::Value::Object({{"stopping", base::json::Value::Bool(true)}})),
      R"({"status":"ok","data":{"stopping":true}})");
}

}  // namespace
}  // namespace quorvel::supervisor
