// A lane of the control application: something that starts under the start-up context,
// runs under a lifetime context, and stops. The product lane is one; its sub-lanes are
// lanes too.
#pragma once

#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "storage/corestore/operations.h"

namespace quorvel::application {

// Cancels the running local chat run `run`: true when cancellation was requested, false when
// no local run with that identifier is running.
using LocalRunCancel = std::function<base::Result<bool>(const base::Context&, std::string_view run)>;
// Names the live run that a steer of the running accepted operation must reach.
using LiveLocalTextTarget = std::function<base::Result<std::string>(
    const base::Context&, const corestore::AcceptedOperation&)>;

class Lane {
 public:
  virtual ~Lane() = default;
  // Starts the lane; its work runs under `lifetime`. Called at most once.
  virtual base::Status StartOwned(const base::Context& startup, const base::Context& lifetime) = 0;
  virtual base::Status Stop(const base::Context& ctx) = 0;

  // What the application also asks of its lane where the lane offers it.
  // Settles what an earlier process left of the lane's work, before anything else repairs
  // the store and before `StartOwned`; nothing to do by default.
  virtual base::Status Recover(const base::Context&) { return base::Status(); }
  virtual base::Status StopFailedStartup(const base::Context& ctx) { return Stop(ctx); }
  virtual base::Status CloseDormant(const base::Context&) { return base::Status(); }
  // Unavailable features with their sentences; none when the lane does not report them.
  virtual std::optional<base::Result<std::map<std::string, std::string>>> HealthUnavailableFeatures(
      const base::Context&) {
    return std::nullopt;
  }
  virtual std::optional<base::Result<nlohmann::json>> HealthReasoningAdmission(
      const base::Context&) {
    return std::nullopt;
  }
  // The conversation runtime's local run cancellation and live-text target; empty while the
  // lane has no conversation runtime.
  virtual LocalRunCancel CancelLocalRun() { return {}; }
  virtual LiveLocalTextTarget LiveLocalText() { return {}; }
};

}  // namespace quorvel::application
