#include "control/runtimeownership/errors.h"

namespace quorvel::runtimeownership {

const base::Sentinel ErrInput("ownership_invalid_input");
const base::Sentinel ErrRecovery("ownership_recovery_required");
const base::Sentinel ErrBusy("ownership_busy");
const base::Sentinel ErrFenced("ownership_fenced");
const base::Sentinel ErrUnavailable("ownership_unavailable");

const base::Sentinel ErrStartupAssets("startup assets are incomplete or changed");
const base::Sentinel ErrGenerationManifest("generation manifest contract refused");
const base::Sentinel ErrBinaryManifest("binary release manifest refused");
const base::Sentinel ErrReleaseGeneration("release generation inspection refused");
const base::Sentinel ErrProcessGeneration("startup process generation refused");
const base::Sentinel ErrInstalledWorkspace("installed workspace runtime verification refused");
const base::Sentinel ErrWorkspacePackage("workspace package verification refused");
const base::Sentinel ErrWorkspaceProfile("workspace generation profile refused");
const base::Sentinel ErrWorkspaceComponentMissing(
    "workspace component is not installed; run `quorvel maintenance assets reconcile "
    "workspace-runtime`");
const base::Sentinel ErrWorkspaceComponentCache(
    "workspace component cache is inaccessible; preserve it and inspect its ownership/path");
const base::Sentinel ErrWorkspaceComponentCorrupt(
    "workspace component is incomplete or corrupted; preserve it for recovery; assets "
    "reconcile will not overwrite an existing component");

const base::Sentinel ErrNativeAssets("native asset preparation refused");
const base::Sentinel ErrManagedToolSchema("unsupported managed-tool manifest");
const base::Sentinel ErrManagedPlatform("managed codex platform mismatch");
const base::Sentinel ErrManagedDigest("managed codex digest changed");
const base::Sentinel ErrManagedNoHost("managed Codex package has no code-mode host");
const base::Sentinel ErrManagedUnsafePath("managed codex manifest contains an unsafe path");
const base::Sentinel ErrManagedHealth("managed codex health check failed");
const base::Sentinel ErrManagedFileKind("managed codex package file is not a regular file");
const base::Sentinel ErrManagedFileDigest("managed codex package file digest changed");
const base::Sentinel ErrManagedHealthStart("run managed codex health check");

base::Error JoinCause(const base::Sentinel& first, const base::Error& cause) {
  return base::Error::Join({base::Error(first), cause});
}

}  // namespace quorvel::runtimeownership
