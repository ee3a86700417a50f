#include "control/application/errors.h"

namespace quorvel::application {

const base::Sentinel ErrControlAuthority(
    "Control Supervisor registration lost; runtime must reconcile before replacement");
const base::Sentinel ErrState("Control application lifecycle transition refused");
const base::Sentinel ErrStartup("Control startup preparation refused");
const base::Sentinel ErrProfile("Control domain integration is incomplete for this configuration");
const base::Sentinel ErrArguments("Control arguments refused");
const base::Sentinel ErrNotAvailable("feature is not available in this build");

base::Error startupPhaseError(std::string stage, const base::Error& cause) {
  base::Error phase = base::Error::WithDetail(ErrStartup, StartupPhase{std::move(stage)});
  return base::Error::Join({phase, cause});
}

}  // namespace quorvel::application
