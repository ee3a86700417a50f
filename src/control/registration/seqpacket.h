// Datagram reads and writes on a SOCK_SEQPACKET socket, the one transport of descriptor 3:
// every message is exactly one datagram, read whole into a buffer of the full limit.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace quorvel::registration {

extern const base::Sentinel ErrShortWrite;  // "short write"

// Sends `data` as one datagram within `timeout` (2 s for every writer of descriptor 3).
// The write error, ErrShortWrite when fewer bytes went out, or ErrDeadlineExceeded when
// the socket stayed full.
base::Status SendDatagram(int fd, std::string_view data, base::Duration timeout);

// Receives the next datagram of at most `limit` bytes. Each attempt first runs `recheck`
// (when given; its error ends the receive), then waits at most one second (or until the
// context's deadline); a quiet second starts the next attempt. Returns the context's error
// when it ends, ErrRegistration for an empty datagram (the peer closed) or one the kernel
// truncated, and the read error otherwise.
base::Result<std::string> ReceiveDatagram(const base::Context& ctx, int fd, size_t limit,
                                          const std::function<base::Status()>& recheck = {});

// Peer credentials of a connected Unix socket.
struct PeerCredentials {
  int pid = 0;
  unsigned uid = 0;
  unsigned gid = 0;
};

// ErrRegistration unless `fd` is a SOCK_SEQPACKET Unix socket with a peer whose pid is
// above 0; marks it close-on-exec.
base::Result<PeerCredentials> CheckSeqPacketPeer(int fd);

}  // namespace quorvel::registration
