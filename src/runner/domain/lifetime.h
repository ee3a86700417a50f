// Contract rules of admission and consumption: admission bindings, consumed-terminal,
// predispatch, receipt and projection-consumption digests of the full and legacy lanes,
// the management mutation lifetime and the native image lane. Every digest is the
// domain-tagged digest of a canonical object unless said otherwise. Pure functions,
// thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "quorvel/experiment/runner/v1/runner.pb.h"

namespace quorvel::domain {

namespace v1 = experiment::runner::v1;

inline constexpr std::string_view kTagAdmissionBinding = "quorvel-runner-admission-binding-v1";
inline constexpr std::string_view kTagConsumedTerminal = "quorvel-runner-consumed-terminal-v1";
inline constexpr std::string_view kTagPredispatchDisposition =
    "quorvel-runner-predispatch-disposition-v1";
inline constexpr std::string_view kTagConsumptionReceipt = "quorvel-runner-consumption-receipt-v1";
inline constexpr std::string_view kTagProjectionRequest = "quorvel-projection-request-v1";
inline constexpr std::string_view kTagProjectionAck = "quorvel-projection-ack-v1";
inline constexpr std::string_view kTagProjectionConsumption = "quorvel-projection-consumption-v1";
inline constexpr std::string_view kTagManagementBinding = "quorvel-management-mutation-binding-v1";
inline constexpr std::string_view kTagManagementTerminal = "quorvel-management-mutation-terminal-v1";
inline constexpr std::string_view kTagManagementConsumption =
    "quorvel-management-mutation-consumption-v1";
inline constexpr std::string_view kTagNativeImageRequest = "quorvel-native-image-request-v1";
inline constexpr std::string_view kTagNativeConsumedTerminal = "quorvel-native-consumed-terminal-v1";
inline constexpr std::string_view kTagNativeConsumptionReceipt =
    "quorvel-native-consumption-receipt-v1";

// --- Full and legacy lanes ----------------------------------------------------------------

base::Result<std::string> FullAdmissionBinding(std::string_view worker_id,
                                               const v1::StartRequest* start);
base::Result<std::string> LegacyAdmissionBinding(const v1::LegacyExecutionIdentity* identity);
base::Result<std::string> FullTerminalConsumptionPreimage(const v1::RunEvent* event);
base::Result<std::string> FullTerminalConsumptionDigest(const v1::RunEvent* event);
base::Result<std::string> LegacyTerminalConsumptionPreimage(const v1::LegacyExecutionEvent* event);
base::Result<std::string> LegacyTerminalConsumptionDigest(const v1::LegacyExecutionEvent* event);
base::Result<std::string> PredispatchDispositionDigest(const v1::AdmissionTicket* ticket,
                                                       const v1::LegacyExecutionIdentity* identity,
                                                       std::optional<std::string_view> reason);
base::Result<std::string> ConsumptionReceiptDigest(const v1::AdmissionTicket* ticket,
                                                   const v1::ConsumptionProof* proof);
base::Result<std::string> ProjectionRequestDigest(const v1::ProjectInputRequest* request);
base::Result<std::string> ProjectionAckDigest(const v1::InputProjectionAck* ack);
base::Result<std::string> ProjectionConsumptionPreimage(
    const v1::ConsumeInputProjectionRequest* request);
base::Result<std::string> ProjectionConsumptionDigest(
    const v1::ConsumeInputProjectionRequest* request);

// --- Management mutations -----------------------------------------------------------------

base::Result<std::string> ManagementMutationJSON(std::string_view worker_id,
                                                 const v1::ManagementMutation* mutation);
base::Result<std::string> ManagementMutationBinding(std::string_view worker_id,
                                                    const v1::ManagementMutation* mutation);
base::Result<std::string> ManagementMutationTerminalPreimage(
    std::string_view worker_id, std::string_view operation_id, std::string_view binding_digest,
    const v1::ManagementMutationOutcome* outcome);
base::Result<std::string> ManagementMutationTerminalDigest(
    std::string_view worker_id, std::string_view operation_id, std::string_view binding_digest,
    const v1::ManagementMutationOutcome* outcome);
base::Result<std::string> ManagementMutationConsumptionPreimage(
    const v1::ConsumeMutationRequest* request);
base::Result<std::string> ManagementMutationConsumptionDigest(
    const v1::ConsumeMutationRequest* request);

// --- Native image lane --------------------------------------------------------------------

base::Result<std::string> NativeImageRequestJSON(const v1::NativeImageRequest* request);
// SHA-256 over the tag, its NUL and the request JSON, with no length in between.
base::Result<std::string> NativeImageRequestDigest(const v1::NativeImageRequest* request);
base::Status ValidateNativeCapability(const v1::NativeImageAuthority* authority,
                                      std::string_view worker_id);
base::Result<std::string> NativeAdmissionBinding(const v1::NativeImageAuthority* authority,
                                                 std::string_view request_digest);
base::Result<std::string> NativeTerminalConsumptionPreimage(const v1::NativeImageEvent* event);
base::Result<std::string> NativeTerminalConsumptionDigest(const v1::NativeImageEvent* event);
base::Result<std::string> NativeConsumptionReceiptDigest(const v1::AdmissionTicket* ticket,
                                                         const v1::NativeConsumptionProof* proof);
base::Result<std::string> NativePredispatchDispositionDigest(
    const v1::AdmissionTicket* ticket, const v1::NativeImageAuthority* authority,
    std::string_view request_digest, std::optional<std::string_view> reason);

}  // namespace quorvel::domain
