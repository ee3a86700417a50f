#include "control/application/product_assembly.h"

#include <nlohmann/json.hpp>

#include "control/application/conversation_lane.h"
#include "control/application/delivery_lane.h"
#include "control/application/entry.h"
#include "control/application/errors.h"
#include "control/application/internal/json_member.h"
#include "control/configuration/reasoning.h"
#include "control/delivery/delivery.h"
#include "control/policy/configuration.h"
#include "channel/whatsapp/client.h"

namespace quorvel::application {

using base::Error;
using base::Result;
using base::Status;

namespace {

using internal::Member;

uint64_t UintAt(const nlohmann::json& doc, std::string_view section, std::string_view key) {
  const nlohmann::json* s = Member(doc, section);
  const nlohmann::json* v = s ? Member(*s, key) : nullptr;
  return v != nullptr && v->is_number_unsigned() ? v->get<uint64_t>() : 0;
}

}  // namespace

Result<std::shared_ptr<const operator_::TransportIngress>> NewProductTransportIngress(
    const std::string& home, const StartupServices& services, base::Logger logger,
    IngressHooks hooks) {
  operator_::TransportIngressConfig c;
  c.IsGroupAdmin = std::move(hooks.IsGroupAdmin);
  c.CancelSuperseded = std::move(hooks.CancelSuperseded);
  c.Store = services.Store;
  c.Runtime = services.Runtime;
  c.Gate = services.Gate;
  c.Token = services.TransportToken;
  c.Check = services.CheckControl;
  c.Hotword = services.Hotword;
  c.ReplyAllowed = delivery::ReplyAllowed;
  c.Logger = logger;
  // Quotes are read from the account's WhatsApp transport; any other account (a Telegram
  // one included) has no provider read, so its quotes recover as nothing.
  auto runtime = services.Runtime;
  auto check = services.CheckControl;
  c.ReadMessage = [home, runtime, check](const base::Context& ctx, std::string_view account,
                                         std::string_view chat,
                                         std::string_view message) -> Result<std::string> {
    std::optional<configuration::Running> snapshot = runtime->Snapshot();
    if (!snapshot) return Error(ErrProfile);
    QUORVEL_ASSIGN_OR_RETURN(policy::Configuration authority,
                             policy::decodeConfiguration(0, snapshot->JSON(), snapshot->Digest()));
    if (!authority.WhatsAppAccountEnabled(account)) return Error(ErrProfile);
    whatsapp::Client client;
    client.Socket = home + "/state/channels/whatsapp/" + std::string(account) + "/transport.sock";
    client.CheckControl = check;
    return client.ReadMessage(ctx, chat, message);
  };
  return operator_::TransportIngress::New(std::move(c));
}

Result<ReasoningCapacity> NewReasoningCapacity(const std::set<std::string>& workers,
                                               uint64_t turns_per_worker,
                                               uint64_t reasoning_workers) {
  ReasoningCapacity c;
  uint64_t sum = 0;
  for (const std::string& worker : workers) {
    if (worker.empty() || turns_per_worker < 1 || turns_per_worker > 128) {
      return Error(ErrReasoningCapacity);
    }
    c.limits[worker] = turns_per_worker;
    sum += turns_per_worker;
  }
  if (c.limits.empty() || sum > 128) return Error(ErrReasoningCapacity);
  if (reasoning_workers > 256 || turns_per_worker > 256) return Error(ErrReasoningCapacity);
  c.pending = reasoning_workers * turns_per_worker * 2;
  if (c.pending < 1 || c.pending > 256) return Error(ErrReasoningCapacity);
  c.parallelism = workers.size() * turns_per_worker;
  return c;
}

Result<TextLane> buildTextLane(const base::Context& ctx, const std::string& home,
                               const std::vector<std::string>& launch_path,
                               const StartupServices& services, base::Logger logger) {
  (void)launch_path;  // the Grok process owner's search path, when it is built
  if (!services.Runtime || !services.Configuration || !services.CheckControl) {
    return Error(ErrProfile);
  }
  const std::string producer = services.Configuration->JSON();
  nlohmann::json doc = nlohmann::json::parse(producer, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return Error(ErrProfile);
  const nlohmann::json* agents = Member(doc, "agents");
  if (agents == nullptr || !agents->is_object() || agents->empty()) return Error(ErrProfile);
  const nlohmann::json* listen = Member(doc, "listen");
  if (listen == nullptr || !listen->is_string()) return Error(ErrProfile);
  auto address = ResolveListen(listen->get<std::string>());
  if (!address.ok()) return Error(ErrProfile);

  std::optional<configuration::Running> running = services.Runtime->Snapshot();
  if (!running || !running->Revision()) return Error(ErrProfile);
  std::set<std::string> workers;
  std::map<std::string, std::string> agent_workers;
  for (auto it = agents->begin(); it != agents->end(); ++it) {
    auto plan = configuration::ResolveReasoningPlan(ctx, producer, it.key(), std::nullopt);
    if (!plan.ok()) return Error(ErrProfile);
    auto worker = registration::ReasoningWorkerFor(ctx, &*running, it.key());
    if (!worker.ok()) return Error(ErrProfile);
    workers.insert(*worker);
    agent_workers[it.key()] = *worker;
  }
  QUORVEL_ASSIGN_OR_RETURN(
      ReasoningCapacity capacity,
      NewReasoningCapacity(workers, UintAt(doc, "supervision", "concurrent_turns_per_worker"),
                           UintAt(doc, "supervision", "reasoning_workers")));

  ProductMembers members;
  members.workspace_available = services.WorkspaceAvailable;
  auto soniox = services.ProviderEnvironment.find("QUORVEL_SONIOX_API_KEY");
  members.soniox_credential =
      soniox != services.ProviderEnvironment.end() && !soniox->second.empty();
  // The start list holds the lanes whose subsystems exist, in their order, and an empty
  // list is accepted rather than filled with lanes that would only pretend to run. The
  // conversation runtime needs the store and this process's identity to own its agents'
  // turns.
  std::shared_ptr<ConversationMember> conversation;
  if (services.Store && services.ControlIdentity) {
    ConversationMemberConfig config;
    config.Store = services.Store;
    config.Runtime = services.Runtime;
    config.CheckControl = services.CheckControl;
    config.ControlIdentity = *services.ControlIdentity;
    config.Home = home;
    config.AgentWorkers = agent_workers;
    config.ProviderEnvironment = services.ProviderEnvironment;
    config.Limits = capacity.limits;
    config.PendingCapacity = capacity.pending;
    config.Workers = static_cast<int64_t>(capacity.parallelism);
    QUORVEL_ASSIGN_OR_RETURN(conversation, ConversationMember::New(ctx, std::move(config)));
    members.conversation_runtime = true;
  }
  std::shared_ptr<DeliveryMember> delivery;
  if (services.Store) {
    QUORVEL_ASSIGN_OR_RETURN(delivery, DeliveryMember::New(services, home, logger));
  }
  std::shared_ptr<const operator_::TransportIngress> ingress;
  if (services.Store && services.Gate) {
    IngressHooks hooks;
    if (delivery) {
      hooks.IsGroupAdmin = [delivery](const base::Context& c, std::string_view account,
                                      std::string_view chat, std::string_view sender) {
        return delivery->runtime().IsGroupAdmin(c, account, chat, sender);
      };
    }
    if (conversation) {
      hooks.CancelSuperseded = [conversation](const base::Context& c, std::string_view account,
                                              std::string_view chat) {
        return conversation->runtime().CancelSupersededConversation(c, account, chat);
      };
    }
    QUORVEL_ASSIGN_OR_RETURN(ingress,
                             NewProductTransportIngress(home, services, logger, std::move(hooks)));
    members.transport_ingress = true;
  }
  std::vector<SubLane> lanes;
  std::vector<ClaimLane> claims;
  if (delivery) {
    lanes.push_back(SubLane{"delivery", delivery});
    claims.push_back(ClaimLane{"control-delivery", [delivery](const base::Context& c) {
                                 return delivery->runtime().PauseClaims(c);
                               }});
  }
  if (conversation) {
    lanes.push_back(SubLane{"conversation", conversation});
    claims.push_back(ClaimLane{"control-local-text", [conversation](const base::Context& c) {
                                 return conversation->runtime().PauseClaims(c);
                               }});
  }
  auto lane = std::make_shared<ProductLane>(std::move(lanes), members, services.Runtime,
                                            services.CheckControl, services.Registry, logger,
                                            DefaultFailureCodes(), /*refuse_empty=*/false);
  if (services.Store) lane->SetTransportHealthStore(services.Store);
  if (conversation) lane->SetConversationRuntime(conversation);
  return TextLane{lane, std::move(claims), ingress, *address, capacity};
}

}  // namespace quorvel::application
