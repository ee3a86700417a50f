// The driver's errors. Sentinels are compared by identity (`err.Is(ErrInput)`) and survive
// wrapping; an engine failure is a plain error carrying an `Error` detail
// (`err.As<sqlcipher::Error>()`).
#pragma once

#include <string>

#include "base/error.h"

namespace quorvel::sqlcipher {

extern const base::Sentinel ErrInput;       // "invalid encrypted storage input"
extern const base::Sentinel ErrClosed;      // "encrypted connection or session closed"
extern const base::Sentinel ErrLimit;       // "encrypted storage result limit exceeded"
extern const base::Sentinel ErrOverloaded;  // "encrypted storage queue is full; ..."
extern const base::Sentinel
    ErrDuplicateInFlight;  // "encrypted storage operation is already in flight"

// Fixed failures of opening.
extern const base::Sentinel ErrEngineMismatch;  // "encrypted storage engine mismatch"
extern const base::Sentinel ErrRequiresWAL;     // "encrypted storage requires existing WAL mode"
extern const base::Sentinel
    ErrCancellationAllocation;  // "encrypted storage cancellation allocation failed"
extern const base::Sentinel
    ErrReferenceCancellationAllocation;  // "reference cancellation allocation failed"
extern const base::Sentinel ErrReferenceImageAllocation;  // "reference image allocation failed"
extern const base::Sentinel
    ErrReferenceImageCancellationAllocation;  // "reference image cancellation allocation failed"

// A failure reported by the engine. `Code` is the primary result code (`Extended` & 0xff).
struct Error {
  std::string Operation;  // "open", "key", "extension", "execute", "prepare", "bind", "read",
                          // "close", "checkpoint", "open reference", ...
  int Code = 0;
  int Extended = 0;
};

// The engine failure of `operation` with result code `rc` (extended or primary):
// "encrypted storage <operation>: sqlite <code>/<extended>".
base::Error EngineError(const char* operation, int rc);

}  // namespace quorvel::sqlcipher
