// The delivery runtime as a member of the product lane: the "control-delivery" job lane
// that sends the queued replies, edits and reactions on the messaging accounts, with the
// Telegram client factory of the channel wiring.
#pragma once

#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "control/application/lane.h"
#include "control/application/product_assembly.h"
#include "control/delivery/delivery.h"

namespace quorvel::application {

class DeliveryMember final : public Lane {
 public:
  // The delivery runtime's refusals (ErrAuthority without store, runtime or control check,
  // or while the running configuration needs recovery).
  static base::Result<std::shared_ptr<DeliveryMember>> New(const StartupServices& services,
                                                           const std::string& home,
                                                           base::Logger logger);

  base::Status StartOwned(const base::Context& startup, const base::Context& lifetime) override {
    return runtime_->StartOwned(startup, lifetime);
  }
  base::Status Stop(const base::Context& ctx) override { return runtime_->Stop(ctx); }
  base::Status StopFailedStartup(const base::Context& ctx) override {
    return runtime_->StopFailedStartup(ctx);
  }

  delivery::Runtime& runtime() { return *runtime_; }

 private:
  DeliveryMember() = default;
  std::unique_ptr<delivery::Runtime> runtime_;
};

}  // namespace quorvel::application
