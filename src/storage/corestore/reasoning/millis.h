// Times of the reasoning tables: Unix milliseconds of the caller's clock.
#pragma once

#include <cstdint>

#include "base/time.h"

namespace quorvel::corestore {

inline int64_t reasoningMS(base::Time t) { return t.seconds * 1000 + t.nanos / 1000000; }

}  // namespace quorvel::corestore
