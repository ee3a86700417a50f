// The system's cryptographic random source.
#pragma once

#include <cstddef>

#include "base/error.h"

namespace quorvel::base {

extern const Sentinel ErrRandom;  // "system random source unavailable"

// Fills `n` bytes at `out` from the kernel's random source. Thread-safe.
Status RandomBytes(void* out, size_t n);

}  // namespace quorvel::base
