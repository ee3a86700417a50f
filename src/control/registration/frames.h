// Registration frames: what the Supervisor tells the control service on descriptor 3 after
// the owner and control_ready packets. One frame is one JSON object in one SOCK_SEQPACKET
// datagram of at most 65,536 bytes; decoding is exact at every depth.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "control/registration/identity.h"

namespace quorvel::registration {

inline constexpr size_t kMaxFrame = 65536;

// The release that registered workers belong to.
struct Selected {
  std::string Generation;  // "generation_id"
  std::string Manifest;    // "generation_manifest_digest"
  std::string Artifact;    // "artifact_sha256"
  std::string Descriptor;  // "descriptor_sha256"

  // Generation not blank and at most 256 bytes; manifest and artifact 64 lower-case
  // hexadecimal digits, not all zeros; descriptor the compiled runner protocol digest.
  bool valid() const;
  bool operator==(const Selected&) const = default;
};

// One registration of a runner worker, as an install frame carries it.
struct Record {
  std::string Role;
  std::string Worker;
  uint64_t Revision = 0;
  std::string Socket;
  registration::Selected Selected;
  std::string Recipe;
  Identity Parent;
  Identity Control;
  Identity Server;
  std::string Grant;
  std::string Home;
};

struct Frame {
  std::string type;                              // "install", "revoke", "ready", "ready_degraded"
  Record registration;                           // install
  std::string worker_id;                         // revoke
  uint64_t registration_revision = 0;            // revoke
  std::string server_epoch;                      // revoke
  std::vector<std::string> unavailable_workers;  // ready_degraded
};

// `decodeFrame`: the frame of one datagram, or ErrRegistration for anything the frame
// format refuses (the decoder's own reason is not passed on).
base::Result<Frame> DecodeFrame(std::string_view packet);

// The frame's JSON with keys in ascending byte order, as the Supervisor writes it.
std::string EncodeFrame(const Frame& frame);

}  // namespace quorvel::registration
