// What the home's start-up reads of the compiled configuration of a start
// (`RuntimeDerivation`). The configuration runtime implements it; the start-up assembly
// hands it in. The running configuration snapshot is the configuration's `Running`.
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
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
  // Whether the message `text` addresses route `route` by one of its hotwords. A view
  // without compiled hotwords refuses ("configuration runtime derivation refused").
  virtual base::Result<bool> RouteHotwordMatches(const base::Context& ctx, std::string_view route,
                                                 std::string_view text) const;
};

using Running = configuration::Running;

}  // namespace quorvel::runtimeownership
