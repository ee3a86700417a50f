// Contract rules of a full run's end: the provider outcome and its digest, the
// finalization request and the receipt the control side expects, preparation failures,
// native observations, and the completed terminal. Pure functions, thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "quorvel/experiment/runner/v1/runner.pb.h"
#include "runner/domain/start.h"

namespace quorvel::domain {

namespace v1 = experiment::runner::v1;

inline constexpr std::string_view kTagProviderOutcome = "quorvel-codex-provider-outcome-v1";

// --- Provider outcome and finalization --------------------------------------------------

base::Result<std::string> ProviderOutcomePreimage(const v1::ProviderOutcome* outcome);
base::Result<std::string> ProviderOutcomeDigest(const v1::ProviderOutcome* outcome);
// The outcome belongs to the preparation and to the tip frozen now, and carries its own
// digest.
base::Status ValidateProviderOutcome(const v1::RunPreparation* preparation, const ContextTip* tip,
                                     const v1::ProviderOutcome* outcome);
base::Result<std::string> FinalizeRunPreimage(const v1::FinalizeRunRequest* request);
base::Status ValidateFinalizeRun(const v1::RunPreparation* preparation, const ContextTip* tip,
                                 const v1::ProviderOutcome* outcome,
                                 const v1::FinalizeRunRequest* request);
// The receipt the control side expects for this finalization; `represented_at` is used
// for a completed terminal only.
base::Result<v1::FinalizeRunReceipt> MakeFullCodexFinalization(
    const v1::RunPreparation* preparation, const ContextTip* tip,
    const v1::ProviderOutcome* outcome, const v1::FinalizeRunRequest* request,
    std::string_view represented_at);

// --- Preparation failures and native observations ---------------------------------------

base::Status ValidatePreparationFailure(const v1::StartRequest* start,
                                        const v1::PreparationFailure* failure);
// The failed event that ends a run whose preparation failed.
base::Result<v1::Failed> PreparationFailedEvent(const v1::StartRequest* start,
                                                const v1::PreparationFailure* failure);
base::Status ValidateNativeObservation(const v1::RunPreparation* preparation,
                                       const v1::NativeObservation* observation);

// --- Completed terminal ----------------------------------------------------------------

// The terminal result preimage with the list bound 8,388,608, and its digest.
base::Result<std::string> FullCodexResultPreimage(const v1::TextResult* result);
base::Result<std::string> FullCodexResultDigest(const v1::TextResult* result);
// The completed terminal of `result` represented from the tip.
base::Result<v1::Completed> MakeFullCodexCompleted(const ContextTip* tip,
                                                   const v1::TextResult* result,
                                                   std::string_view represented_at);
// The canonical JSON of a completed terminal. A response anchor selection is accepted only
// against `offered` (null: none offered, so any selection is refused).
base::Result<std::string> FullCodexCompletedJSON(const v1::Completed* completed,
                                                 const v1::SelectResponseAnchorRequest* offered);

}  // namespace quorvel::domain
