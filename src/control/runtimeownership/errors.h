// The error values of the home ownership gate, the release generations and the update
// readers. Callers compare them by identity (`Is`) and pass them on unchanged; a refusal
// that wraps a cause is a joined error that answers the identity test of both.
#pragma once

#include "base/error.h"

namespace quorvel::runtimeownership {

// The five ownership codes.
extern const base::Sentinel ErrInput;        // "ownership_invalid_input"
extern const base::Sentinel ErrRecovery;     // "ownership_recovery_required"
extern const base::Sentinel ErrBusy;         // "ownership_busy"
extern const base::Sentinel ErrFenced;       // "ownership_fenced"
extern const base::Sentinel ErrUnavailable;  // "ownership_unavailable"

// Start-up receipts and release generations.
extern const base::Sentinel ErrStartupAssets;       // "startup assets are incomplete or changed"
extern const base::Sentinel ErrGenerationManifest;  // "generation manifest contract refused"
extern const base::Sentinel ErrBinaryManifest;      // "binary release manifest refused"
extern const base::Sentinel ErrReleaseGeneration;   // "release generation inspection refused"
extern const base::Sentinel ErrProcessGeneration;   // "startup process generation refused"
extern const base::Sentinel
    ErrInstalledWorkspace;  // "installed workspace runtime verification refused"
extern const base::Sentinel ErrWorkspacePackage;  // "workspace package verification refused"
extern const base::Sentinel ErrWorkspaceProfile;  // "workspace generation profile refused"
extern const base::Sentinel ErrWorkspaceComponentMissing;
extern const base::Sentinel ErrWorkspaceComponentCache;
extern const base::Sentinel ErrWorkspaceComponentCorrupt;

// Native assets (the managed Codex package).
extern const base::Sentinel ErrNativeAssets;       // "native asset preparation refused"
extern const base::Sentinel ErrManagedToolSchema;  // "unsupported managed-tool manifest"
extern const base::Sentinel ErrManagedPlatform;    // "managed codex platform mismatch"
extern const base::Sentinel ErrManagedDigest;      // "managed codex digest changed"
extern const base::Sentinel ErrManagedNoHost;      // "managed Codex package has no code-mode host"
extern const base::Sentinel
    ErrManagedUnsafePath;                      // "managed codex manifest contains an unsafe path"
extern const base::Sentinel ErrManagedHealth;  // "managed codex health check failed"
// Carry their own formatted text ("managed codex package file %s ..."; "run managed codex
// health check: %w").
extern const base::Sentinel ErrManagedFileKind;
extern const base::Sentinel ErrManagedFileDigest;
extern const base::Sentinel ErrManagedHealthStart;

// `first` joined with `cause`: answers both identity tests, `first` listed first.
base::Error JoinCause(const base::Sentinel& first, const base::Error& cause);

}  // namespace quorvel::runtimeownership
