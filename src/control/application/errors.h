// The control application's errors. Callers compare them by identity (`Is`).
#pragma once

#include <string>

#include "base/error.h"

namespace quorvel::application {

// "Control Supervisor registration lost; runtime must reconcile before replacement"
extern const base::Sentinel ErrControlAuthority;
// "Control application lifecycle transition refused"
extern const base::Sentinel ErrState;
// "Control startup preparation refused"
extern const base::Sentinel ErrStartup;
// "Control domain integration is incomplete for this configuration"
extern const base::Sentinel ErrProfile;
// "Control arguments refused"
extern const base::Sentinel ErrArguments;
// "feature is not available in this build": the answer of surfaces and lane members
// whose subsystems this build does not have.
extern const base::Sentinel ErrNotAvailable;

// A start-up preparation failure: reads "Control startup preparation refused" to everyone,
// carries the stage that failed and answers `Is` for its cause.
struct StartupPhase {
  std::string stage;
};
base::Error startupPhaseError(std::string stage, const base::Error& cause);

}  // namespace quorvel::application
