#include "supervisorproto/frame.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/fs.h"

namespace quorvel::supervisorproto {

const base::Sentinel ErrFrameLength("invalid Supervisor frame length");
const base::Sentinel ErrShortFrame("Supervisor frame ended early");
const base::Sentinel ErrPeerUser("Supervisor peer belongs to another user");

namespace {

// Carries the system's error number (`base::fs::OsErrorCode`), so a caller can tell a peer
// that hung up from other faults.
base::Error SysError(std::string_view op, int err) { return base::fs::SystemError(op, err); }

base::Status ReadExactly(int fd, char* out, size_t n) {
  size_t done = 0;
  while (done < n) {
    ssize_t got = ::read(fd, out + done, n - done);
    if (got < 0) {
      if (errno == EINTR) continue;
      return SysError("read Supervisor frame", errno);
    }
    if (got == 0) return ErrShortFrame;
    done += static_cast<size_t>(got);
  }
  return base::Status();
}

}  // namespace

base::Result<uint32_t> DecodeFrameHeader(std::string_view header) {
  if (header.size() != 4) return ErrShortFrame;
  uint32_t n = 0;
  for (char c : header) n = (n << 8) | static_cast<uint8_t>(c);
  if (n == 0 || n > kMaxFrameBytes) return ErrFrameLength;
  return n;
}

base::Result<std::string> EncodeFrame(std::string_view body) {
  if (body.empty() || body.size() > kMaxFrameBytes) return ErrFrameLength;
  std::string out;
  out.reserve(body.size() + 4);
  uint32_t n = static_cast<uint32_t>(body.size());
  for (int shift = 24; shift >= 0; shift -= 8)
    out.push_back(static_cast<char>((n >> shift) & 0xFF));
  out.append(body);
  return out;
}

base::Result<std::string> ParseFrame(std::string_view bytes, size_t* used) {
  if (bytes.size() < 4) return ErrShortFrame;
  QUORVEL_ASSIGN_OR_RETURN(uint32_t n, DecodeFrameHeader(bytes.substr(0, 4)));
  if (bytes.size() - 4 < n) return ErrShortFrame;
  if (used != nullptr) *used = 4 + n;
  return std::string(bytes.substr(4, n));
}

base::Status WriteFrame(int fd, std::string_view body) {
  QUORVEL_ASSIGN_OR_RETURN(std::string frame, EncodeFrame(body));
  std::string_view rest = frame;
  while (!rest.empty()) {
    ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return SysError("write Supervisor frame", errno);
    }
    if (n == 0 || static_cast<size_t>(n) > rest.size()) {
      return base::Error::Message("write Supervisor frame: short write");
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
  return base::Status();
}

base::Result<std::string> ReadFrame(int fd) {
  char header[4];
  QUORVEL_RETURN_IF_ERROR(ReadExactly(fd, header, sizeof header));
  QUORVEL_ASSIGN_OR_RETURN(uint32_t n, DecodeFrameHeader(std::string_view(header, 4)));
  std::string body(n, '\0');
  QUORVEL_RETURN_IF_ERROR(ReadExactly(fd, body.data(), n));
  return body;
}

base::Status VerifyPeerUID(int fd, uid_t uid) {
  struct ucred cred {};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    return SysError("read Supervisor peer credentials", errno);
  }
  if (cred.uid != uid) return ErrPeerUser;
  return base::Status();
}

}  // namespace quorvel::supervisorproto
