// Contract rules of response anchors: the offered set of eligible anchors, its digest, a
// runner's answer checked against the offer. Pure functions, thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "quorvel/experiment/runner/v1/runner.pb.h"

namespace quorvel::domain {

namespace v1 = experiment::runner::v1;

inline constexpr std::string_view kTagAnchorOptions = "kelm-runner-anchor-options-v1";

// The canonical JSON of the offered set (at most 1,048,576 bytes).
base::Result<std::string> AnchorSetPreimage(const v1::SelectResponseAnchorRequest* request);
base::Result<std::string> AnchorSetDigest(const v1::SelectResponseAnchorRequest* request);
// The request carries the digest of its own offer, byte for byte.
base::Status ValidateAnchorRequest(const v1::SelectResponseAnchorRequest* request);
// The canonical JSON of an answer (at most 1,048,576 bytes).
base::Result<std::string> AnchorAckJSON(const v1::ResponseAnchorSelectionAck* ack);
// The answer belongs to the offer; a selection must be runner constrained and one of the
// offered options. An answer without a selection is valid.
base::Status ValidateAnchorAck(const v1::SelectResponseAnchorRequest* request,
                               const v1::ResponseAnchorSelectionAck* ack);

}  // namespace quorvel::domain
