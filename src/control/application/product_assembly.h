// The assembly of the product lane (`buildTextLane`): the profile read from the start-up
// configuration, the listen address, the agents' reasoning workers, the reasoning capacity
// and the lane itself.
//
// In this build the lane's members whose subsystems do not exist yet are absent: the
// assembly accepts their absence (it never builds stand-ins that pretend to work), and the
// health report names what is missing.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/secret.h"
#include "control/application/product_lane.h"
#include "control/configuration/gate.h"
#include "control/configuration/running.h"
#include "control/registration/identity.h"
#include "control/operator/transport_ingress.h"
#include "control/registration/registry.h"
#include "control/runner/reasoning_capacity.h"
#include "control/runtimeownership/configuration_view.h"
#include "storage/corestore/store.h"

namespace quorvel::application {

// What the start-up services give the assembly in this build.
struct StartupServices {
  std::shared_ptr<const runtimeownership::RuntimeDerivation> Configuration;
  std::shared_ptr<const configuration::Runtime> Runtime;
  std::function<base::Status(const base::Context&)> CheckControl;
  std::shared_ptr<registration::Registry> Registry;  // null without a registration
  std::shared_ptr<const base::Secret> TransportToken;
  // The core store and the admission gate; without them no transport ingress is built.
  std::shared_ptr<corestore::Store> Store;
  std::shared_ptr<configuration::AdmissionGate> Gate;
  // The route hotword matcher of the start-up derivation.
  std::function<base::Result<bool>(const base::Context&, std::string_view, std::string_view)>
      Hotword;
  std::map<std::string, std::string> ProviderEnvironment;
  // The Bot API origin of the Telegram clients; unset, the process's (`telegram::APIOrigin`).
  std::optional<std::string> TelegramOrigin;
  bool WorkspaceAvailable = false;
  // This control process's identity; without it and the store the lane has no
  // conversation runtime.
  std::optional<registration::Identity> ControlIdentity;
};

// "reasoning capacity or owned lease unavailable": the reasoning limiter's own error.
using runner::ErrReasoningCapacity;

// The reasoning capacity of a profile: one slot queue per reasoning worker in use with
// `turns_per_worker` slots, and a pending queue of `reasoning_workers` x `turns_per_worker`
// x 2. ErrReasoningCapacity for no worker, an empty worker id, a limit outside 1..128, a
// sum of limits above 128, or a pending capacity outside 1..256.
struct ReasoningCapacity {
  std::map<std::string, uint64_t> limits;
  uint64_t pending = 0;
  uint64_t parallelism = 0;  // the workers of the conversation, background and scheduled lanes
};
base::Result<ReasoningCapacity> NewReasoningCapacity(const std::set<std::string>& workers,
                                                     uint64_t turns_per_worker,
                                                     uint64_t reasoning_workers);

// One entry of the claim list: a job lane whose claims the configuration application
// pauses while it changes the configuration; the returned function resumes claiming.
struct ClaimLane {
  std::string owner;
  std::function<base::Result<std::function<void()>>(const base::Context&)> PauseClaims;
};

struct TextLane {
  std::shared_ptr<ProductLane> lane;
  // In the claim order; the lanes this build has.
  std::vector<ClaimLane> claims;
  // The transport surface; absent when the services carry no store or gate.
  std::shared_ptr<const operator_::TransportIngress> transport_ingress;
  std::string listen;
  ReasoningCapacity capacity;
};

// What the transport ingress asks of the other members of the lane; absent members leave
// them unset.
struct IngressHooks {
  // The delivery runtime's group administrator question.
  std::function<base::Result<bool>(const base::Context&, std::string_view account,
                                   std::string_view chat, std::string_view sender)>
      IsGroupAdmin;
  // The conversation runtime's cancellation of a chat's superseded turns.
  std::function<base::Status(const base::Context&, std::string_view account,
                             std::string_view chat)>
      CancelSuperseded;
};

// The transport ingress of the product lane (`TransportIngress` with the store, runtime,
// gate, token, control check, hotword matcher, quiet-hours rule, WhatsApp message reading
// and `hooks`). "operator authentication unavailable" when one of them is missing.
base::Result<std::shared_ptr<const operator_::TransportIngress>> NewProductTransportIngress(
    const std::string& home, const StartupServices& services, base::Logger logger,
    IngressHooks hooks = {});

// `buildTextLane`: ErrProfile for a missing runtime, a configuration that does not decode,
// no agents, a listen address that is not an IP literal and port, or an agent whose
// reasoning plan or worker cannot be resolved; ErrReasoningCapacity as above.
base::Result<TextLane> buildTextLane(const base::Context& ctx, const std::string& home,
                                     const std::vector<std::string>& launch_path,
                                     const StartupServices& services, base::Logger logger);

}  // namespace quorvel::application
