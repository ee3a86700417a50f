// What the home's start-up reads of the compiled configuration of a start
// (`RuntimeDerivation`). The configuration runtime implements it; the start-up assembly
// hands it in. The running configuration snapshot is the configuration's `Running`.
#pragma once

#include <string>

#include "base/error.h"
#include "control/configuration/running.h"

namespace quorvel::runtimeownership {

// A compiled effective configuration. Implementations are immutable and thread-safe.
class RuntimeDerivation {
 public:
  virtual ~RuntimeDerivation() = default;
  // The producer JSON text of the compiled configuration.
  virtual std::string JSON() const = 0;
  // The derived runtime values as JSON, kept for child launches.
  virtual std::string RuntimeJSON() const = 0;
  // Whether every agent needs the managed native tool, so that a failed native
  // verification fails the start instead of degrading it; the derivation's refusal
  // ("configuration runtime derivation refused") when it cannot tell.
  virtual base::Result<bool> NativeReadinessRequired() const = 0;
};

using Running = configuration::Running;

}  // namespace quorvel::runtimeownership
