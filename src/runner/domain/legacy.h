// Contract rules of the legacy execution lane: the run request's canonical JSON and
// digest, the features it needs, the prepare check, the execution identity, the operation
// check, and the tool invocations, results and prepared observations. Legacy digests hash
// the tag, its NUL and the JSON with no length in between. Pure functions, thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "quorvel/experiment/runner/v1/runner.pb.h"

namespace quorvel::domain {

namespace v1 = experiment::runner::v1;

inline constexpr std::string_view kTagLegacyRequest = "quorvel-legacy-execution-request-v1";
inline constexpr std::string_view kTagLegacyInvocation = "quorvel-legacy-tool-invocation-v1";
inline constexpr std::string_view kTagLegacyResult = "quorvel-legacy-tool-result-v1";

// --- Run requests ---------------------------------------------------------------------

base::Result<std::string> LegacyRunRequestJSON(const v1::LegacyRunRequest* request);
base::Result<std::string> LegacyRunRequestDigest(const v1::LegacyRunRequest* request);
// The digest of a request whose canonical JSON (`LegacyRunRequestJSON`) is `json`.
std::string LegacyRunRequestDigestOfJSON(std::string_view json);
// The features the request needs, ascending (10 and 11 are never derived).
base::Result<std::vector<v1::LegacyExecutionFeature>> LegacyExecutionRequiredFeatures(
    const v1::LegacyRunRequest* request);
// The prepare request fits the worker and the offered features.
base::Status ValidateLegacyExecutionPrepare(const v1::LegacyExecutionPrepareRequest* prepare,
                                            std::string_view worker_id,
                                            const google::protobuf::RepeatedField<int>& offered);
base::Result<v1::LegacyExecutionIdentity> LegacyExecutionIdentityFor(
    const v1::LegacyExecutionPrepareRequest* prepare);
// The operation names exactly the retained prepared execution (tokens compared in
// constant time).
base::Status ValidateLegacyExecutionOperation(const v1::LegacyExecutionOperation* operation,
                                              const v1::LegacyExecutionPrepared* prepared);

// --- Tools and observations -------------------------------------------------------------

base::Result<std::string> LegacyToolInvocationJSON(const v1::LegacyToolInvocation* invocation);
base::Result<std::string> LegacyToolInvocationDigest(const v1::LegacyToolInvocation* invocation);
base::Result<std::string> LegacyToolResultJSON(const v1::LegacyToolInvocationResult* result);
base::Result<std::string> LegacyToolResultDigest(const v1::LegacyToolInvocationResult* result);
base::Status ValidateLegacyToolResultForCall(const v1::LegacyExecutionIdentity* identity,
                                             const v1::LegacyExecutionToolCall* call,
                                             const v1::LegacyToolInvocationResult* result);
// The JSON of the tool's output alone.
base::Result<std::string> LegacyToolOutputJSON(const v1::LegacyToolInvocationResult* result);
base::Result<std::string> LegacyPreparedObservationPreimage(
    const v1::LegacyToolInvocationResult* result, const v1::PreparedToolObservation* obs);
// The bytes the observation takes in the provider's request, or ErrInvalid over budget.
base::Result<uint64_t> legacyProviderBudget(std::string_view text,
                                            const std::vector<std::string_view>& images);
base::Status ValidateLegacyPreparedObservation(const v1::LegacyToolInvocationResult* result,
                                               const v1::PreparedToolObservation* obs);
base::Result<v1::PreparedToolObservation> MakeLegacyPreparedObservation(
    const v1::LegacyToolInvocationResult* result, std::string_view text,
    const std::vector<std::string>& images);

}  // namespace quorvel::domain
