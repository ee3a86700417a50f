// What the home's start-up reads of the configuration: the compiled configuration of a
// start (`RuntimeDerivation`) and the running configuration snapshot (`Running`). The
// configuration runtime implements these; the start-up assembly hands them in.
#pragma once

#include <string>

#include "base/error.h"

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

// The running configuration snapshot. Immutable and thread-safe.
class Running {
 public:
  virtual ~Running() = default;
  // Its canonical JSON.
  virtual std::string JSON() const = 0;
  // Fails while the running configuration carries an unconfirmed recovery.
  virtual base::Status RequireAvailable() const = 0;
};

}  // namespace quorvel::runtimeownership
