#include "supervisor/notify.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "base/fs.h"
#include "supervisor/errors.h"
#include "testing/temp_dir.h"

namespace quorvel::supervisor {
namespace {

// A datagram socket standing in for the service manager's.
base::fs::Fd Listen(const std::string& name, bool abstract) {
  base::fs::Fd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path + (abstract ? 1 : 0), name.data(), name.size());
  socklen_t len = offsetof(sockaddr_un, sun_path) + name.size() + 1;
  EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), len), 0) << std::strerror(errno);
  return fd;
}

std::string Receive(int fd) {
  char buf[256];
  ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
  return n < 0 ? std::string("<nothing>") : std::string(buf, static_cast<size_t>(n));
}

TEST(Notify, SendsOneDatagramToAPathOrAnAbstractName) {
  testing::TempDir dir;
  std::string path = dir.Join("notify");
  base::fs::Fd server = Listen(path, false);
  ASSERT_TRUE(NotifySocket(path, kReadyMessage).ok());
  EXPECT_EQ(Receive(server.get()), "READY=1\nSTATUS=Quorvel supervisor is ready");

  std::string name = "quorvel-notify-test-" + std::to_string(::getpid());
  base::fs::Fd abstract = Listen(name, true);
  ASSERT_TRUE(NotifySocket("@" + name, kWatchdogMessage).ok());
  EXPECT_EQ(Receive(abstract.get()), "WATCHDOG=1");
}

TEST(Notify, RefusesWhatCannotBeReached) {
  testing::TempDir dir;
  EXPECT_TRUE(NotifySocket(dir.Join("nobody"), kReadyMessage).Is(ErrInstance));
  EXPECT_TRUE(NotifySocket(std::string("a\0b", 3), kReadyMessage).Is(ErrInstance));
  EXPECT_TRUE(NotifySocket("", kReadyMessage).ok());
}

TEST(Notify, WithoutTheVariableNothingIsSent) {
  ::unsetenv("NOTIFY_SOCKET");
  EXPECT_TRUE(NotifyServiceManager(kReadyMessage).ok());
}

}  // namespace
}  // namespace quorvel::supervisor
