// The model roles of the Supervisor (the embedding model worker and the transcription
// worker) as far as this build has them: the starts check the pinned assets against the
// configuration and decide from it whether a worker is wanted. No release of this build pins
// a model worker program yet, so a wanted transcription worker is off (none, no failure) and
// a wanted model worker is refused as incomplete assets.
#pragma once

#include <memory>

#include "base/context.h"
#include "base/error.h"
#include "control/runtimeownership/asset_startup.h"
#include "control/runtimeownership/configuration_view.h"
#include "control/runtimeownership/supervised_command.h"

namespace quorvel::runtimeownership {

// "speech"."transcription" is "whisper". `ErrStartupAssets` for an unreadable configuration.
base::Result<bool> TranscriptionWanted(const RuntimeDerivation& derived);
// "semantic_index"."enabled" is not false. `ErrStartupAssets` for an unreadable
// configuration.
base::Result<bool> ModelWorkerWanted(const RuntimeDerivation& derived);

// The transcription worker's start: null without a failure when it is not wanted or the
// release pins no model worker. `ErrStartupAssets` for missing or closed assets or assets
// prepared for another configuration; the assets' revalidation failure as it comes.
base::Result<std::shared_ptr<SupervisedProcess>> StartSupervisorTranscription(
    const base::Context& ctx, PreparedAssetStartup* assets, const RuntimeDerivation* derived);
// The model worker's start: null without a failure when it is not wanted; otherwise
// `ErrStartupAssets` while no release pins the worker. Preconditions as above.
base::Result<std::shared_ptr<SupervisedProcess>> StartSupervisorModelWorker(
    const base::Context& ctx, PreparedAssetStartup* assets, const RuntimeDerivation* derived);

}  // namespace quorvel::runtimeownership
