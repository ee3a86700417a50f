// Run capability tokens for a start request: minted for the request's identity and the
// runner worker that is to run it, and checked against them.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "quorvel/experiment/runner/v1/runner.pb.h"
#include "runner/capability/capability.h"

namespace quorvel::domain {

namespace v1 = experiment::runner::v1;

// The identity a token for `start` binds: run id, context epoch and thread key of the
// start, and `worker_id` (not blank, valid UTF-8, at most 4,096 characters). ErrInvalid
// when authority, execution or thread key is missing or the worker is unusable.
base::Result<capability::Identity> capabilityIdentity(const v1::StartRequest* start,
                                                      std::string_view worker_id);
// A new token with a fresh random nonce. Refused (ErrInvalid) for a run identifier that is
// not a non-nil lower-case UUID and for a context epoch of 0; a failing random source is
// returned as it is. Thread-safe.
base::Result<std::string> NewCapability(const v1::StartRequest* start, std::string_view worker_id);
// The token for `nonce` (as written).
base::Result<std::string> capabilityWithNonce(const v1::StartRequest* start,
                                              std::string_view worker_id, std::string_view nonce);
// Ok when the start's authority carries a token made for its identity and `worker_id`.
base::Status ValidateCapability(const v1::StartRequest* start, std::string_view worker_id);

}  // namespace quorvel::domain
