// The packets of descriptor 3: the Supervisor's "owner" packet and the control service's
// "control_ready" answer, and the same envelope for the runner bootstrap packets.
//
// Every packet is one SOCK_SEQPACKET datagram of at most 16,384 bytes holding one JSON
// object {"schema", "kind", "body"}, decoded exactly (no missing, unknown or repeated
// member at any depth). Every refusal of this layer is `registration::ErrRegistration`,
// "Control registration authority unavailable or changed"; the strict decoder's own
// reasons never reach a caller. The functions keep no state and are safe from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/fs.h"
#include "control/registration/identity.h"

namespace quorvel::runtimeownership {

inline constexpr size_t kMaxControlPacket = 16384;
inline constexpr uint32_t kControlPacketSchema = 4;        // from the control asset
inline constexpr uint32_t kLegacyControlPacketSchema = 3;  // from bin/quorvel; bootstrap
inline constexpr char kOwnerKind[] = "owner";
inline constexpr char kControlReadyKind[] = "control_ready";

// `controlProcessIdentity`: the packet form of a process identity, keys "PID", "UID",
// "StartTicks" and "Epoch" (16 integers, never text).
struct ControlProcessIdentity {
  int32_t PID = 0;
  uint32_t UID = 0;
  uint64_t StartTicks = 0;
  std::array<uint8_t, 16> Epoch{};
  bool operator==(const ControlProcessIdentity&) const = default;
};

// `controlUpperIdentity`: pid, uid and start ticks copied; the epoch's hexadecimal digits
// decoded into bytes (a short or invalid text leaves the rest zero).
ControlProcessIdentity controlUpperIdentity(const registration::Identity& identity);

// `controlSelection`: the six strings both processes must agree on.
struct ControlSelection {
  std::string generation_id;
  std::string generation_manifest_digest;
  std::string supervisor_artifact_sha256;
  std::string control_artifact_sha256;
  std::string descriptor_sha256;
  std::string configuration_sha256;
  bool operator==(const ControlSelection&) const = default;
};

// The owner body: schema 4 carries `selected`, schema 3 carries `artifact`.
struct OwnerBody {
  ControlProcessIdentity identity;
  std::optional<ControlSelection> selected;
  std::optional<std::string> artifact;
};

// The control_ready body; `selected` only in schema 4.
struct ControlReadyBody {
  ControlProcessIdentity identity;
  std::optional<ControlSelection> selected;
  std::vector<std::string> expected_workers;  // sorted, no duplicates
  bool optional_native = false;
};

// A decoded envelope; `body` is the body object's JSON text.
struct ControlPacket {
  uint32_t schema = 0;
  std::string kind;
  std::string body;
};

// The envelope {schema, kind, body} with `body_json` (a JSON object) inserted unchanged;
// ErrRegistration when the encoding exceeds 16,384 bytes.
base::Result<std::string> EncodeControlPacket(uint32_t schema, std::string_view kind,
                                              std::string_view body_json);
// The envelope of one datagram, checked exactly (the body must be an object).
base::Result<ControlPacket> DecodeControlPacket(std::string_view packet);

// Body JSON in the order the writers emit it.
std::string EncodeOwnerBody(const OwnerBody& body);
std::string EncodeControlReadyBody(const ControlReadyBody& body);
// Bodies decoded exactly for `schema` (4: with "selected"; 3: "artifact" or no selection).
base::Result<OwnerBody> DecodeOwnerBody(uint32_t schema, std::string_view body_json);
base::Result<ControlReadyBody> DecodeControlReadyBody(uint32_t schema, std::string_view body_json);

// The issuer epoch: the first 16 bytes of SHA-256 over
// "quorvel-go-issuer-v1:<pid>:<uid>:<start ticks>:<artifact digest>".
std::array<uint8_t, 16> IssuerEpoch(uint32_t pid, uint32_t uid, uint64_t start_ticks,
                                    std::string_view artifact_sha256);
std::string IssuerEpochHex(uint32_t pid, uint32_t uid, uint64_t start_ticks,
                           std::string_view artifact_sha256);

// `sendControlPacket`: one datagram with a 2 s write deadline. ErrRegistration for an
// encoding over the limit; the write error; `registration::ErrShortWrite` for a short write.
base::Status sendControlPacket(int fd, uint32_t schema, std::string_view kind,
                               std::string_view body_json);
// `receiveSupervisorControlPacket`: the next datagram's bytes, read in one-second attempts
// until the context ends (its error); ErrRegistration for an empty or truncated datagram.
base::Result<std::string> receiveSupervisorControlPacket(const base::Context& ctx, int fd);

// `openControlChannel`: the checked end of the channel (SOCK_SEQPACKET, a peer pid above
// 0, close-on-exec) with the peer's pid and uid; ErrRegistration otherwise.
struct ControlChannel {
  base::fs::Fd fd;
  int peer_pid = 0;
  uint32_t peer_uid = 0;
};
base::Result<ControlChannel> openControlChannel(base::fs::Fd file);

// `receiveControlOwner`: reads one datagram and accepts it only as the owner packet of the
// expected issuer: schema 4 with `selection` (3 without), kind "owner", identity equal to
// `issuer` in all four members, and the selection (or artifact) equal to ours.
base::Status receiveControlOwner(const base::Context& ctx, int fd, std::string_view artifact_sha256,
                                 const std::optional<ControlSelection>& selection,
                                 const ControlProcessIdentity& issuer);
// `sendControlHello`: the control_ready packet; a short write is ErrRegistration.
base::Status sendControlHello(int fd, uint32_t schema, const ControlReadyBody& body);

}  // namespace quorvel::runtimeownership
