// The Supervisor socket's framing, shared by the Supervisor's server and its clients: a
// Unix stream socket carrying one request and one reply, each a frame of a 4-byte
// big-endian length (1 to 1,048,576) followed by that many bytes of JSON; only a peer of
// the same user is spoken to.
//
// Functions here are stateless and thread-safe; a connection is used by one thread.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace quorvel::supervisorproto {

inline constexpr size_t kMaxFrameBytes = 1024 * 1024;

// A frame header announcing 0 bytes or more than kMaxFrameBytes.
extern const base::Sentinel ErrFrameLength;  // "invalid Supervisor frame length"
// The peer closed the connection before a whole frame arrived.
extern const base::Sentinel ErrShortFrame;   // "Supervisor frame ended early"
// A peer of another user.
extern const base::Sentinel ErrPeerUser;     // "Supervisor peer belongs to another user"

// The body length announced by a 4-byte header; `ErrFrameLength` outside 1 to 1 MiB.
base::Result<uint32_t> DecodeFrameHeader(std::string_view header);
// The 4-byte header and the body. `ErrFrameLength` for an empty or oversized body.
base::Result<std::string> EncodeFrame(std::string_view body);
// Reads one frame's body from the front of `bytes` (all of it, for a fuzz target or a
// buffered reader); `*used` is the number of bytes the frame took. `ErrShortFrame` when
// `bytes` ends early.
base::Result<std::string> ParseFrame(std::string_view bytes, size_t* used);

// Writes one frame to `fd`, repeating partial writes; a write of 0 bytes or of more than
// asked is a short-write error. The context ends the write when it ends: the caller closes
// the descriptor from its context hook (see `Connection`).
base::Status WriteFrame(int fd, std::string_view body);
// Reads exactly one frame's body from `fd`: the header, its length check (no further read
// after a bad length), then the body.
base::Result<std::string> ReadFrame(int fd);

// `verifySupervisorUID`: `ErrPeerUser` unless the socket's peer has user id `uid`.
base::Status VerifyPeerUID(int fd, uid_t uid);

}  // namespace quorvel::supervisorproto
