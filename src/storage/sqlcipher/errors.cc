#include "storage/sqlcipher/errors.h"

#include <cstdio>

namespace quorvel::sqlcipher {

const base::Sentinel ErrInput("invalid encrypted storage input");
const base::Sentinel ErrClosed("encrypted connection or session closed");
const base::Sentinel ErrLimit("encrypted storage result limit exceeded");
const base::Sentinel ErrOverloaded(
    "encrypted storage queue is full; retry after durable work advances");
const base::Sentinel ErrDuplicateInFlight("encrypted storage operation is already in flight");

const base::Sentinel ErrEngineMismatch("encrypted storage engine mismatch");
const base::Sentinel ErrRequiresWAL("encrypted storage requires existing WAL mode");
const base::Sentinel ErrCancellationAllocation("encrypted storage cancellation allocation failed");
const base::Sentinel ErrReferenceCancellationAllocation("reference cancellation allocation failed");
const base::Sentinel ErrReferenceImageAllocation("reference image allocation failed");
const base::Sentinel ErrReferenceImageCancellationAllocation(
    "reference image cancellation allocation failed");

base::Error EngineError(const char* operation, int rc) {
  Error e{operation, rc & 0xff, rc};
  char text[160];
  std::snprintf(text, sizeof text, "encrypted storage %s: sqlite %d/%d", operation, e.Code,
                e.Extended);
  return base::Error::Typed(std::move(e), text);
}

}  // namespace quorvel::sqlcipher
