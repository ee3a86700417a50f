#include "control/registration/seqpacket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

#include "control/registration/identity.h"

namespace quorvel::registration {

using base::Error;
using base::Result;
using base::Status;

const base::Sentinel ErrShortWrite("short write");

namespace {

Error SystemError(const char* what, int err) {
  return Error::Message(std::string(what) + ": " + std::strerror(err));
}

int PollMillis(const base::Context& ctx, base::Duration cap) {
  base::Duration wait = cap;
  if (auto deadline = ctx.Deadline()) {
    base::Duration left = *deadline - ctx.clock().Now();
    if (left < wait) wait = left;
  }
  if (wait < base::Duration::zero()) wait = base::Duration::zero();
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(wait).count();
  return static_cast<int>(std::min<int64_t>(ms, 1000));
}

}  // namespace

Status SendDatagram(int fd, std::string_view data, base::Duration timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) {
      if (static_cast<size_t>(n) != data.size()) return Error(ErrShortWrite);
      return Status();
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return SystemError("write", errno);
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return Error(base::ErrDeadlineExceeded);
    pollfd p{fd, POLLOUT, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno != EINTR) return SystemError("poll", errno);
  }
}

Result<std::string> ReceiveDatagram(const base::Context& ctx, int fd, size_t limit,
                                    const std::function<Status()>& recheck) {
  std::vector<char> buffer(limit);
  for (;;) {
    QUORVEL_RETURN_IF_ERROR(ctx.Err());
    if (recheck) QUORVEL_RETURN_IF_ERROR(recheck());
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, PollMillis(ctx, std::chrono::seconds(1)));
    if (r < 0) {
      if (errno == EINTR) continue;
      return SystemError("poll", errno);
    }
    if (r == 0) continue;  // a quiet second: check again
    iovec iov{buffer.data(), buffer.size()};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    ssize_t n = ::recvmsg(fd, &msg, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return SystemError("read", errno);
    }
    if (n == 0 || (msg.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) != 0) {
      return Error(ErrRegistration);
    }
    if (recheck) QUORVEL_RETURN_IF_ERROR(recheck());
    return std::string(buffer.data(), static_cast<size_t>(n));
  }
}

Result<PeerCredentials> CheckSeqPacketPeer(int fd) {
  int type = 0;
  socklen_t len = sizeof(type);
  if (fd < 0 || ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0 || type != SOCK_SEQPACKET) {
    return Error(ErrRegistration);
  }
  sockaddr_storage addr{};
  socklen_t alen = sizeof(addr);
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &alen) != 0 ||
      addr.ss_family != AF_UNIX) {
    return Error(ErrRegistration);
  }
  ucred cred{};
  socklen_t clen = sizeof(cred);
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &clen) != 0 || cred.pid <= 0) {
    return Error(ErrRegistration);
  }
  (void)::fcntl(fd, F_SETFD, FD_CLOEXEC);
  return PeerCredentials{cred.pid, cred.uid, cred.gid};
}

}  // namespace quorvel::registration
