// Run failure facts: the one gate for a FullRunFailure record, which is both its check and
// its canonical JSON. Pure functions, thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "quorvel/experiment/runner/v1/runner.pb.h"

namespace quorvel::domain {

namespace v1 = experiment::runner::v1;

// The one user-safe sentence that a failure code allows; empty for 0 and unknown codes.
std::string_view FailureSafeReason(v1::FailureCode code);

// The canonical JSON of `failure` (null when absent, which is refused): schema version 1,
// a canonical recorded_at, every enumeration within its values, the code's own sentence,
// an automatic retry only without effects, and a provider failure, when present, with
// kind and scope set. ErrInvalid otherwise.
base::Result<std::string> FullRunFailureJSON(const v1::FullRunFailure* failure);

}  // namespace quorvel::domain
