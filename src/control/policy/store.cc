#include "control/policy/store.h"

namespace quorvel::policy {

bool sameInteractiveOperationBinding(const AcceptedOperation& left,
                                     const AcceptedOperation& right) {
  AcceptedOperation a = left;
  AcceptedOperation b = right;
  for (AcceptedOperation* o : {&a, &b}) {
    o->State.clear();
    o->UpdatedAt.clear();
    o->ResultJSON.reset();
    o->Error.reset();
    o->CancellationRequested = false;
  }
  return a == b;
}

}  // namespace quorvel::policy
