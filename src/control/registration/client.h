// One registered runner worker as the conversation machinery sees it: its worker id and its
// liveness. The connection to the worker, its session call contexts and its admission book
// belong to the runner client and are added with it.
#pragma once

#include <string>

#include "base/context.h"
#include "base/error.h"

namespace quorvel::registration {

// Implementations are immutable after construction and thread-safe.
class Client {
 public:
  virtual ~Client() = default;
  // The registered worker id ("image-worker" serves native image generation only).
  virtual std::string Worker() const = 0;
  // The context's error; `ErrRegistration` once the registration is missing or changed;
  // "registered runner session requires reconciliation" once the client's lifetime ended.
  virtual base::Status Check(const base::Context& ctx) const = 0;
};

}  // namespace quorvel::registration
