// The identity a runner must report for a reasoning attempt's legacy execution. Only .cc
// files of this package include this header.
#pragma once

#include "base/error.h"
#include "quorvel/experiment/runner/v1/runner.pb.h"
#include "storage/corestore/journal/records.h"

namespace quorvel::corestore {

// `LegacyExecutionIdentityFor` of the attempt's prepare request: the record's worker, its
// invocation as execution, the attempt request its parent yields for the binding's entry and
// time limit, and the binding's request digest. The parent's, the attempt's and the
// identity's errors pass unchanged.
base::Result<experiment::runner::v1::LegacyExecutionIdentity> reasoningAttemptIdentity(
    const ControlRunRecord& record);

}  // namespace quorvel::corestore
