// The registration ingress: reads registration frames from descriptor 3.
//
// `Start` runs the start-up phase on the caller's thread (install frames of the expected
// workers, then "ready" or "ready_degraded"); the returned `Ingress` then reads later
// install and revoke frames in one task of its own for as long as the channel lasts. The
// first failure ends it for good: the channel is closed and the registry invalidated,
// which raises `Done`. Loss of the Supervisor is loss of authority.
#pragma once

#include <memory>
#include <thread>

#include "base/context.h"
#include "base/error.h"
#include "base/fs.h"
#include "control/registration/registry.h"
#include "control/registration/signal.h"

namespace quorvel::registration {

class Ingress {
 public:
  ~Ingress();  // closes as `Close` does, without a deadline on the task's end
  Ingress(const Ingress&) = delete;
  Ingress& operator=(const Ingress&) = delete;

  const std::shared_ptr<registration::Registry>& Registry() const { return registry_; }
  base::Status Check(const base::Context& ctx) const { return registry_->Check(ctx); }
  std::shared_ptr<Signal> Done() const { return registry_->Done(); }
  // Ends the ingress (once) and waits for its task; the context's error when the task does
  // not end first. Safe from any thread; later calls only wait.
  base::Status Close(const base::Context& ctx);

 private:
  friend base::Result<std::unique_ptr<Ingress>> Start(const base::Context& ctx,
                                                      base::fs::Fd channel, Expectations expected);
  Ingress(std::shared_ptr<registration::Registry> registry, base::fs::Fd channel);
  void Run();

  std::shared_ptr<registration::Registry> registry_;
  base::fs::Fd channel_;
  std::shared_ptr<Signal> joined_ = std::make_shared<Signal>();
  std::once_flag close_once_;
  std::thread task_;
};

// Takes over `channel` (closed on failure) after the owner and control_ready exchange and
// reads the start-up frames within the start-up timeout. ErrRegistration for any refusal;
// the context's error when it ends (the start-up deadline included).
base::Result<std::unique_ptr<Ingress>> Start(const base::Context& ctx, base::fs::Fd channel,
                                             Expectations expected);

}  // namespace quorvel::registration
