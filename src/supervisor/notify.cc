#include "supervisor/notify.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/fs.h"
#include "supervisor/errors.h"

namespace quorvel::supervisor {

base::Status NotifyServiceManager(std::string_view message) {
  const char* value = std::getenv("NOTIFY_SOCKET");
  if (value == nullptr) return base::Status();
  return NotifySocket(value, message);
}

base::Status NotifySocket(std::string_view socket, std::string_view message) {
  if (socket.empty()) return base::Status();
  if (socket.find('\0') != std::string_view::npos) return ErrInstance;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (socket.size() >= sizeof(addr.sun_path)) return ErrInstance;
  std::memcpy(addr.sun_path, socket.data(), socket.size());
  socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + socket.size());
  if (socket.front() == '@') {
    addr.sun_path[0] = '\0';  // the abstract namespace
  } else {
    len += 1;  // the path's terminating NUL
  }
  base::fs::Fd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) return base::Error(ErrInstance).Wrap(std::strerror(errno));
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), len) != 0) {
    return base::Error(ErrInstance).Wrap(std::strerror(errno));
  }
  timeval tv{1, 0};
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0) {
    return base::fs::SystemError("notification write deadline", errno);
  }
  ssize_t n;
  do {
    n = ::send(fd.get(), message.data(), message.size(), MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return base::fs::SystemError("notification write", errno);
  if (static_cast<size_t>(n) != message.size()) {
    return base::Error::Message("notification write: short write");
  }
  return base::Status();
}

}  // namespace quorvel::supervisor
