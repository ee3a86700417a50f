// The tool runtime's errors. Sentinels are compared by identity; the tool errors are typed
// details found with `As<T>()` anywhere in a chain of wrapped errors.
#pragma once

#include <optional>
#include <string>

#include "base/error.h"
#include "storage/corestore/errors.h"
#include "storage/corestore/tool_effects.h"

namespace quorvel::toolruntime {

// Any breach of a tool's execution contract, at construction or at call time.
extern const base::Sentinel ErrMount;  // "tool handler is not mounted with its execution contract"
// The approval store's refusal of an approval for an invocation.
extern const base::Sentinel ErrApprovalRejected;  // "approval cannot authorize this invocation"
// The effect ledger's refusal of an effect it cannot tie to an exact retained identity
// ("tool effect requires exact retained identity and reconciliation"): the Core store's.
using corestore::ErrToolEffect;
// A request that names a part of the control service that is not available yet
// ("Control dependency not yet implemented; runtime promotion refused"): the Core store's.
using corestore::ErrPendingControl;

// Arguments a tool refuses; shown to the model as invalid input.
struct InputError {
  std::string Message;
};
// An approval waits for the owner.
struct ApprovalPending {
  std::string ID;
  std::string Code;
};
// The owner's decision (or its lapse) did not grant the approval; unwraps to
// `ErrApprovalRejected`.
struct ApprovalNotGranted {
  std::string Status;  // "denied", "expired" or "invalidated"
};
// A handler's failure that left no effect; unwraps to its cause.
struct DefinitelyNotApplied {};
// A guarded call's failure that may have taken effect; unwraps to its cause.
struct EffectAmbiguous {};

base::Error NewInputError(std::string message);
base::Error NewApprovalPending(std::string id, std::string code);
base::Error NewApprovalNotGranted(std::string status);
// The cause's text (or "tool effect was definitely not applied" without one).
base::Error NewDefinitelyNotApplied(std::optional<base::Error> cause);
// "non-idempotent tool effect may have executed and requires reconciliation before retry: "
// followed by the cause's text.
base::Error NewEffectAmbiguous(const base::Error& cause);

}  // namespace quorvel::toolruntime
