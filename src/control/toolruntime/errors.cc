#include "control/toolruntime/errors.h"

namespace quorvel::toolruntime {

const base::Sentinel ErrMount("tool handler is not mounted with its execution contract");
const base::Sentinel ErrApprovalRejected("approval cannot authorize this invocation");

base::Error NewInputError(std::string message) {
  std::string text = message;
  return base::Error::Typed(InputError{std::move(message)}, std::move(text));
}

base::Error NewApprovalPending(std::string id, std::string code) {
  std::string text = "human approval required; approval " + code + " remains pending";
  return base::Error::Typed(ApprovalPending{std::move(id), std::move(code)}, std::move(text));
}

base::Error NewApprovalNotGranted(std::string status) {
  std::string text = "human approval " + status +
                     "; this invocation was not dispatched; do not automatically request "
                     "approval again";
  return base::Error::WithDetail(ErrApprovalRejected, ApprovalNotGranted{std::move(status)},
                                 std::move(text));
}

base::Error NewDefinitelyNotApplied(std::optional<base::Error> cause) {
  if (!cause) {
    return base::Error::Typed(DefinitelyNotApplied{}, "tool effect was definitely not applied");
  }
  return cause->Attach(DefinitelyNotApplied{});
}

base::Error NewEffectAmbiguous(const base::Error& cause) {
  return cause
      .Wrap(
          "non-idempotent tool effect may have executed and requires reconciliation before "
          "retry")
      .Attach(EffectAmbiguous{});
}

}  // namespace quorvel::toolruntime
