// Canonical objects shared by the contract rules; internal to package domain. Each builder
// checks its message and returns the canonical value (texts borrowed from the message, so
// the message must outlive the value), or ErrInvalid.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "quorvel/experiment/runner/v1/runner.pb.h"
#include "runner/domain/canonical.h"
#include "runner/domain/start.h"

// Returns ErrInvalid from the enclosing function unless `cond` holds.
#define QUORVEL_REQUIRE(cond)                                  \
  do {                                                         \
    if (!(cond)) return ::quorvel::domain::ErrInvalid;         \
  } while (0)

namespace quorvel::domain {

namespace v1 = experiment::runner::v1;

// Limits that recur throughout the full profile.
inline constexpr size_t kContentBytes = 6291456;
inline constexpr size_t kMetadataBytes = 1048576;
inline constexpr size_t kFrameBytes = 8388608;
inline constexpr int64_t kFullBound = 8388608;
inline constexpr int64_t kBaseBound = 4096;
inline constexpr size_t kFullTextLimit = 1048576;
inline constexpr size_t kBaseTextLimit = 4096;
inline constexpr size_t kMaxCandidatePreimage = 7340032;

namespace internal {

// The message behind `has`, or null when absent.
template <typename M>
const M* Opt(bool has, const M& m) {
  return has ? &m : nullptr;
}

// Protocol messages equal field by field (as messages, not as bytes).
bool Equal(const google::protobuf::Message& a, const google::protobuf::Message& b);
// Absent and absent are equal; absent and present are not.
bool EqualOpt(const google::protobuf::Message* a, const google::protobuf::Message* b);

// Lower-case hexadecimal of raw bytes.
std::string Hex(std::string_view bytes);

// The canonical text of an enumeration value, or empty when it has none.
template <typename E>
std::string_view EnumWord(E value);

// --- Start request pieces -------------------------------------------------------------

base::Result<Value> authority(const v1::Authority* a);
base::Result<Value> threadWithLimit(const v1::ThreadKey* t, size_t limit);
base::Result<Value> contextInputWithLimit(const v1::ContextInputRef* ref, bool require_zero_ordinal,
                                          int64_t bound);
base::Result<Value> candidateWithLimits(const v1::StartCandidate* c, bool doubles_allowed,
                                        int depth_limit, int64_t bound, size_t material_limit);
// The rendered material object ("renderer_version", "digest", "bytes") with the text limit
// of its renderer version.
base::Result<Value> renderedMaterial(const v1::RenderedMaterial* m, size_t text_limit);

base::Result<StartPreimages> startPreimagesWithLimits(const v1::StartRequest* start,
                                                      int depth_limit, int64_t bound,
                                                      size_t material_limit);

// --- Execution, chain and result --------------------------------------------------------

base::Result<uint64_t> usd(std::string_view text);
base::Result<Value> chain(const v1::ReasoningChainPlan* plan);
base::Result<Value> fullExecutionWithLimits(const v1::StartRequest* start, int depth_limit,
                                            int64_t node_limit);
base::Result<std::string> fullResultPreimageWithLimit(const v1::TextResult* result, int64_t bound);

Value usage(const v1::TokenUsage& u);
base::Result<Value> fullTelemetry(const v1::Telemetry* t);
base::Result<Value> fullNativeFailures(
    const google::protobuf::RepeatedPtrField<v1::NativeToolFailure>& failures, int64_t bound);

// --- Full start and tip -------------------------------------------------------------------

// The validation shared by the full-run and control-chain starts; the start JSON on
// success.
base::Result<std::string> validateStart(const v1::StartRequest* start, bool control_chain);
// The start projection binding and the local projection with either start validator.
base::Status validateFullCodexProjection(const v1::StartRequest* start,
                                         const v1::StartProjectionAck* ack, bool control_chain);
base::Result<v1::StartProjectionAck> makeFullCodexStartProjection(const v1::StartRequest* start,
                                                                  std::string_view projection_id,
                                                                  std::string_view projected_at,
                                                                  bool control_chain);
base::Result<ContextTip> newTip(const v1::StartRequest* start, const v1::StartProjectionAck* ack,
                                bool control_chain);

base::Result<Value> frozenTip(const v1::FrozenRunTip* tip);
base::Result<Value> preparation(const v1::RunPreparation* p);

// --- Lifetime ---------------------------------------------------------------------------

base::Result<Value> lifetimeTicketJSON(const v1::AdmissionTicket* ticket);
base::Result<Value> legacyLifetimeIdentity(const v1::LegacyExecutionIdentity* identity);

// --- Frames -------------------------------------------------------------------------------

// The trial frame of the runner's source protocol around `payload`: kind "tool_result" or
// "event"; at most 8,388,608 bytes and accepted by the native provider reader.
base::Status fullSourceFrame(std::string_view payload, std::string_view kind);

// --- Tools -----------------------------------------------------------------------------

base::Result<Value> toolCallMaterialWithLimits(const v1::ToolCall* call, bool digest_form,
                                               int depth_limit, int64_t node_limit);
base::Result<std::string> toolResultPreimageWithLimits(const v1::ToolResult* result,
                                                       int depth_limit, int64_t node_limit);
// Canonical JSON of a tool object; ErrInvalid above 1,048,576 bytes, writer errors as they
// are.
base::Result<std::string> boundedToolJSON(const Value& object);
// The binary observation preimage with the given text limit.
base::Result<std::string> preparedObservationPreimageWithLimit(
    const v1::PreparedToolObservation* obs, size_t text_limit);

// --- Anchors and representation ---------------------------------------------------------

base::Result<Value> anchorCandidate(const v1::ResponseAnchorCandidate* c);
base::Result<std::string> representationJSON(const v1::RunRepresentation* r);

// --- Failures -----------------------------------------------------------------------------

// The legacy and full run failure JSON is FullRunFailureJSON (failure.h).

}  // namespace internal
}  // namespace quorvel::domain

#include "runner/domain/enum_text.h"

namespace quorvel::domain::internal {
template <typename E>
std::string_view EnumWord(E value) {
  return Text(value);
}
}  // namespace quorvel::domain::internal
