// The control service's registration with its Supervisor on descriptor 3, bound to the
// home's writer lease.
//
// During start-up the control service proves that its parent is the Supervisor of its
// pinned release generation, answers the owner packet with control_ready, waits until the
// Supervisor has installed the runner workers, and keeps the result as a
// `PreparedControlRegistration`. Its `Check` is the control service's authority check;
// `Done` is raised when the registration ends for any reason. The gate mutex of the lease
// guards every field; `Check`, `RequireControlRegistration` and `Close` may be called from
// any thread.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/fs.h"
#include "control/registration/ingress.h"
#include "control/runtimeownership/configuration_view.h"
#include "control/runtimeownership/control_parent.h"
#include "control/runtimeownership/gate.h"
#include "control/runtimeownership/registration_packets.h"

namespace quorvel::runtimeownership {

// What the exchange on descriptor 3 needs to know.
struct ControlExchange {
  std::optional<ControlSelection> selection;  // schema 4 when present, else schema 3
  std::string artifact_sha256;                // of the generation's bin/quorvel
  registration::Identity issuer;              // the parent, with the issuer epoch
  registration::Selected selected;            // the runner release
  ControlExpectations expectations;
  base::Duration startup_timeout = std::chrono::seconds(120);
};

// The exchange itself: checks the channel (its peer must be the issuer), receives the owner
// packet, answers control_ready with this process's identity under a fresh server epoch,
// and runs the registration ingress's start-up phase, all within one deadline. Takes the
// channel; ErrRegistration for every refusal, the context's error when it ends.
base::Result<std::unique_ptr<registration::Ingress>> ExchangeControlRegistration(
    const base::Context& ctx, base::fs::Fd channel, const ControlExchange& exchange);

class PreparedControlRegistration : public ControlRegistrationStage {
 public:
  // The lease check, then `revalidateLocked`, under the gate mutex.
  base::Status Check(const base::Context& ctx);
  std::shared_ptr<registration::Registry> Registry() const;
  // Raised when the registration ends; null without an ingress.
  std::shared_ptr<registration::Signal> Done() const;
  // ErrBusy while the lease still has a store bound or a preparation runs; nothing to do
  // once closed.
  base::Status Close();
  const std::string& producer() const { return producer_; }

  base::Status revalidateLocked(const base::Context& ctx) override;
  base::Status closeLocked() override;

 private:
  friend class ControlRegistrationPeer;
  PreparedControlRegistration() = default;
  Lease* lease_ = nullptr;
  std::shared_ptr<Gate> gate_;
  std::shared_ptr<PreparedAssetStartup> assets_;
  std::string producer_;
  std::unique_ptr<registration::Ingress> ingress_;
  bool closed_ = false;
};

// `PrepareControlRegistration` of the lease: `file` is descriptor 3 (closed on return
// unless it aliases a core database file, which the lease then keeps).
base::Result<std::shared_ptr<PreparedControlRegistration>> PrepareControlRegistration(
    Lease& lease, const base::Context& ctx, base::fs::Fd file, const RuntimeDerivation* derivation);

// `RequireControlRegistration`: the lease's registration, when the running configuration is
// available and byte-equal to the one the registration was prepared with; ErrRegistration
// otherwise.
base::Result<std::shared_ptr<PreparedControlRegistration>> RequireControlRegistration(
    Lease& lease, const base::Context& ctx, const Running* running);

}  // namespace quorvel::runtimeownership
