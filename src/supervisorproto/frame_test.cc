#include "supervisorproto/frame.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

namespace quorvel::supervisorproto {
namespace {

struct Pair {
  int a = -1, b = -1;
  Pair() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    a = fds[0];
    b = fds[1];
  }
  ~Pair() {
    if (a >= 0) ::close(a);
    if (b >= 0) ::close(b);
  }
};

TEST(SupervisorFrame, RoundTripsOverARealSocket) {
  Pair p;
  ASSERT_TRUE(WriteFrame(p.a, R"({"method":"reconcile"})").ok());
  auto body = ReadFrame(p.b);
  ASSERT_TRUE(body.ok());
  EXPECT_EQ(*body, R"({"method":"reconcile"})");
  EXPECT_TRUE(VerifyPeerUID(p.b, ::getuid()).ok());
  EXPECT_TRUE(VerifyPeerUID(p.b, ::getuid() + 1).Is(ErrPeerUser));
}

TEST(SupervisorFrame, RefusesBadLengthsWithoutReadingOn) {
  const struct {
    const char* name;
    std::string header;
  } kCases[] = {
      {"zero", std::string("\0\0\0\0", 4)},
      {"one past the limit", std::string("\0\x10\0\x01", 4)},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Pair p;
    std::string wire = c.header + "{}";
    ASSERT_EQ(::write(p.a, wire.data(), wire.size()), static_cast<ssize_t>(wire.size()));
    EXPECT_TRUE(ReadFrame(p.b).Is(ErrFrameLength));
    // The two body bytes are still unread.
    char rest[2];
    EXPECT_EQ(::read(p.b, rest, 2), 2);
  }
  EXPECT_TRUE(EncodeFrame("").Is(ErrFrameLength));
  EXPECT_TRUE(EncodeFrame(std::string(kMaxFrameBytes + 1, 'x')).Is(ErrFrameLength));
  EXPECT_TRUE(EncodeFrame(std::string(kMaxFrameBytes, 'x')).ok());
}

TEST(SupervisorFrame, PeerHangingUpMidFrame) {
  Pair p;
  std::string wire = std::string("\0\0\0\x0a", 4) + "{\"st";
  ASSERT_EQ(::write(p.a, wire.data(), wire.size()), static_cast<ssize_t>(wire.size()));
  ::close(p.a);
  p.a = -1;
  EXPECT_TRUE(ReadFrame(p.b).Is(ErrShortFrame));
}

TEST(SupervisorFrame, ParseFrameReportsWhatItUsed) {
  size_t used = 0;
  auto body = ParseFrame(std::string("\0\0\0\x02{}tail", 10), &used);
  ASSERT_TRUE(body.ok());
  EXPECT_EQ(*body, "{}");
  EXPECT_EQ(used, 6u);
  EXPECT_TRUE(ParseFrame(std::string("\0\0\0\x05{}", 6), &used).Is(ErrShortFrame));
}

}  // namespace
}  // namespace quorvel::supervisorproto
