// The control service's proof that its parent is the Supervisor of its release
// generation, and the runner workers the compiled configuration expects.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/fs.h"
#include "control/registration/identity.h"
#include "control/registration/registry.h"
#include "control/runtimeownership/configuration_view.h"

namespace quorvel::runtimeownership {

// `controlExpectations`: worker id -> role ("image-worker" always, "reasoning-0".. for the
// pooled workers, "reasoning-agent-<id>" for dedicated ones) and whether the configuration
// can be ready without runner workers. ErrStartupAssets without a derivation or for more
// than 16 pooled workers; ErrRegistration for names that break the worker rules.
struct ControlExpectations {
  registration::WorkerMap workers;
  bool optional_native = false;
};
base::Result<ControlExpectations> controlExpectations(const RuntimeDerivation* derivation);

// The parent as the issuer of the registration: its identity with the issuer epoch, and
// the SHA-256 of its executable.
struct ControlParent {
  registration::Identity identity;
  std::string artifact_sha256;
};

// Proves the parent: captures its identity, hashes /proc/<parent>/exe (1 MiB at a time,
// checking the context between reads; ErrUnavailable when reading fails) and, when
// `expected` is given, requires that executable to be that very file (device and inode).
// The digest must equal `artifact_sha256` when one is given. ErrRegistration for every
// refusal.
base::Result<ControlParent> ProveControlParent(const base::Context& ctx, pid_t parent,
                                               const std::optional<base::fs::FileID>& expected,
                                               std::string_view artifact_sha256);

// Where this process runs from: the generation root when its image is a generation's
// control asset ("<root>/assets/control-v1/control"), else empty.
std::string ControlAssetGenerationRoot();

// The early form of the parent proof for a control service started from a generation's
// control asset: the living parent must be that generation's "bin/quorvel" by device and
// inode. ErrRegistration otherwise; nothing to prove (ok) for an image outside a
// generation, which the full registration refuses later.
base::Status CheckGenerationParent(const base::Context& ctx);

}  // namespace quorvel::runtimeownership
