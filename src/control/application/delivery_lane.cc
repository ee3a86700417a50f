#include "control/application/delivery_lane.h"

#include <chrono>

#include "control/application/channel_wiring.h"
#include "control/application/errors.h"

namespace quorvel::application {

base::Result<std::shared_ptr<DeliveryMember>> DeliveryMember::New(const StartupServices& services,
                                                                  const std::string& home,
                                                                  base::Logger logger) {
  std::shared_ptr<DeliveryMember> member(new DeliveryMember());
  delivery::Config config;
  config.Store = services.Store.get();
  config.Runtime = services.Runtime.get();
  config.Home = home;
  config.CheckControl = services.CheckControl;
  // Approval previews are verified by the management, house tool and tool runtimes, none of
  // which this build has; no delivery it queues carries an approval preview.
  config.VerifyApprovalPreview = [](const base::Context&, const corestore::Approval&) {
    return base::Status(base::Error(ErrProfile));
  };
  config.Telegram = newTelegramClient(services);
  config.Log = logger;
  jobloop::Config lane;
  lane.Owner = "control-delivery";
  lane.Workers = 4;
  lane.LeaseSeconds = 120;
  lane.HeartbeatEvery = std::chrono::seconds(10);
  lane.IdlePoll = std::chrono::milliseconds(50);
  QUORVEL_ASSIGN_OR_RETURN(member->runtime_, delivery::Runtime::New(std::move(config), lane));
  return member;
}

}  // namespace quorvel::application
