// Contract rules of live input projection: the canonical JSON of the input event, of a
// context revision and of the whole request and answer; the prepared and projected
// revision digests; the check of a request before it is sent and of an answer against its
// request. The rules exist in two variants with the same structure: the base variant
// (lists of at most 4,096 entries, no all-zero UUIDs, structured deltas of depth 16 and
// 4,096 nodes, protobuf sizes checked first) and the full-codex variant (lists of at most
// 8,388,608 entries, all-zero UUIDs accepted, depth 127 and 8,388,608 nodes, and the
// request must fit the runner's request frame). Pure functions, thread-safe; every
// refusal is ErrInvalid.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "quorvel/experiment/runner/v1/runner.pb.h"

namespace quorvel::domain {

namespace v1 = experiment::runner::v1;

inline constexpr std::string_view kTagContextCandidate = "kelm-run-context-candidate-v1";

// What a checked answer means for the input and its revision.
struct ValidatedInputProjection {
  std::string Outcome;  // "projected", "rejected" or "unknown"
  // For a projected answer: the request's revision with lifecycle projected and the
  // answer's projected_at.
  std::optional<v1::RunContextRevision> Revision;
  std::string ProjectedRevisionDigest;  // projected answers only
  v1::RunInputProjectionState ProjectionState = v1::RUN_INPUT_PROJECTION_STATE_UNSPECIFIED;
  v1::RunInputRoutedState RoutedState = v1::RUN_INPUT_ROUTED_STATE_UNSPECIFIED;
  v1::RunInputRepresentationState RepresentationState =
      v1::RUN_INPUT_REPRESENTATION_STATE_UNSPECIFIED;
  bool EntersAcceptedInputSet = false;
};

// --- Base variant -----------------------------------------------------------------------

base::Result<std::string> RevisionJSON(const v1::RunContextRevision* revision);
base::Result<std::string> PreparedRevisionDigest(const v1::RunContextRevision* revision);
base::Result<std::string> ProjectedRevisionDigest(const v1::RunContextRevision* revision);
base::Result<std::string> ProjectInputJSON(const v1::ProjectInputRequest* request);
base::Status ValidateProjectInputBinding(const v1::ProjectInputRequest* request);
base::Result<std::string> InputProjectionAckJSON(const v1::InputProjectionAck* ack);
base::Result<ValidatedInputProjection> ValidateInputProjectionAck(
    const v1::ProjectInputRequest* request, const v1::InputProjectionAck* ack);

// --- Full-codex variant -----------------------------------------------------------------

base::Result<std::string> FullCodexRevisionJSON(const v1::RunContextRevision* revision);
base::Result<std::string> FullCodexPreparedRevisionDigest(const v1::RunContextRevision* revision);
base::Result<std::string> FullCodexProjectedRevisionDigest(const v1::RunContextRevision* revision);
base::Result<std::string> FullCodexProjectInputJSON(const v1::ProjectInputRequest* request);
base::Status ValidateFullCodexProjectInputBinding(const v1::ProjectInputRequest* request);
base::Result<std::string> FullCodexInputProjectionAckJSON(const v1::InputProjectionAck* ack);
base::Result<ValidatedInputProjection> ValidateFullCodexInputProjectionAck(
    const v1::ProjectInputRequest* request, const v1::InputProjectionAck* ack);

}  // namespace quorvel::domain
