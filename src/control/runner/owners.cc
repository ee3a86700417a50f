#include "control/runner/owners.h"

#include <unistd.h>

#include <optional>
#include <utility>

#include "control/configuration/reasoning.h"
#include "control/registration/registry.h"
#include "control/runner/errors.h"
#include "quorvel/experiment/runner/v1/runner.pb.h"

namespace quorvel::runner {

namespace v1 = experiment::runner::v1;

namespace {

bool reasoningWorker(const std::string& worker) {
  return registration::ValidateWorkers({{worker, "reasoning"}}).ok();
}

// This process, captured now with `epoch`, is exactly `identity`.
bool sameProcess(const registration::Identity& identity) {
  base::Result<registration::Identity> now =
      registration::CaptureIdentity(static_cast<int64_t>(getpid()), identity.Epoch);
  return now.ok() && *now == identity;
}

std::optional<std::string> leaseAgent(const corestore::DurableJob* lease) {
  if (lease == nullptr) return std::nullopt;
  base::Result<corestore::JobOrigin> origin = lease->Origin();
  if (!origin.ok() || !origin->AgentID || origin->AgentID->empty()) return std::nullopt;
  return *origin->AgentID;
}

}  // namespace

base::Result<DirectOwnerPtr> NewDirectConversationOwner(std::string worker,
                                                        registration::Identity identity,
                                                        OwnerCheck check) {
  if (!check || !reasoningWorker(worker) || !sameProcess(identity)) return ErrBinding;
  QUORVEL_RETURN_IF_ERROR(check(base::Context::Background()));
  return DirectOwnerPtr(
      new DirectConversationOwner(std::move(worker), std::move(identity), std::move(check)));
}

base::Status conversationOwner::Check(const base::Context& ctx) const {
  QUORVEL_RETURN_IF_ERROR(ctx.Err());
  if (Client != nullptr) return Client->Check(ctx);
  if (direct == nullptr || !direct->check_) return ErrBinding;
  QUORVEL_RETURN_IF_ERROR(direct->check_(ctx));
  // A copy of the owner in a forked child, or in a later start of the same pid, is no owner.
  if (!sameProcess(direct->identity_)) return ErrBinding;
  return base::Status();
}

base::Result<ClientMap> copyConversationClients(const ClientPtr& single, const ClientMap& clients) {
  if (clients.empty()) {
    if (single == nullptr) return ErrBinding;
    return ClientMap();
  }
  if (single != nullptr) return ErrBinding;
  ClientMap out;
  std::map<std::string, const registration::Client*, std::less<>> records;  // by worker
  for (const auto& [agent, client] : clients) {
    if (agent.empty() || client == nullptr) return ErrBinding;
    const std::string worker = client->Worker();
    if (worker.empty()) return ErrBinding;
    auto [seen, fresh] = records.emplace(worker, client.get());
    if (!fresh && seen->second != client.get()) return ErrBinding;
    out.emplace(agent, client);
  }
  return out;
}

base::Result<conversationOwnerSet> copyConversationOwners(const ClientPtr& single,
                                                          const ClientMap& clients,
                                                          const DirectOwnerMap& direct) {
  if (direct.empty()) {
    QUORVEL_ASSIGN_OR_RETURN(ClientMap copied, copyConversationClients(single, clients));
    return conversationOwnerSet{std::move(copied), {}};
  }
  if (single != nullptr) return ErrBinding;
  ClientMap present;
  for (const auto& [agent, client] : clients) {
    if (client != nullptr) present.emplace(agent, client);
  }
  if (!present.empty()) {
    QUORVEL_ASSIGN_OR_RETURN(present, copyConversationClients(nullptr, present));
  }
  DirectOwnerMap owners;
  std::map<std::string, const DirectConversationOwner*, std::less<>> records;  // by worker
  for (const auto& [agent, owner] : direct) {
    if (agent.empty() || owner == nullptr || present.count(agent) != 0 ||
        !reasoningWorker(owner->worker())) {
      return ErrBinding;
    }
    auto [seen, fresh] = records.emplace(owner->worker(), owner.get());
    if (!fresh && seen->second != owner.get()) return ErrBinding;
    for (const auto& [_, client] : present) {
      if (client->Worker() == owner->worker()) return ErrBinding;
    }
    const conversationOwner checked{nullptr, owner};
    QUORVEL_RETURN_IF_ERROR(checked.Check(base::Context::Background()));
    owners.emplace(agent, owner);
  }
  for (const auto& [agent, client] : clients) {
    if (client == nullptr && owners.count(agent) == 0) return ErrBinding;
  }
  return conversationOwnerSet{std::move(present), std::move(owners)};
}

base::Result<conversationOwner> conversationOwnerForWorker(const ClientPtr& single,
                                                           const ClientMap& clients,
                                                           const DirectOwnerMap& direct,
                                                           std::string_view worker) {
  if (single != nullptr && single->Worker() == worker) return conversationOwner{single, nullptr};
  for (const auto& [_, client] : clients) {
    if (client != nullptr && client->Worker() == worker) {
      return conversationOwner{client, nullptr};
    }
  }
  for (const auto& [_, owner] : direct) {
    if (owner != nullptr && owner->worker() == worker) return conversationOwner{nullptr, owner};
  }
  return ErrConversationRecovery;
}

base::Result<conversationOwner> leaseOwner(const ClientPtr& single,
                                           const conversationOwnerSet& owners,
                                           const corestore::DurableJob* lease) {
  std::optional<std::string> agent = leaseAgent(lease);
  if (!agent) return ErrBinding;
  return agentOwner(single, owners, *agent);
}

base::Result<conversationOwner> agentOwner(const ClientPtr& single,
                                           const conversationOwnerSet& owners,
                                           std::string_view agent) {
  if (auto found = owners.direct.find(agent);
      found != owners.direct.end() && found->second != nullptr) {
    return conversationOwner{nullptr, found->second};
  }
  if (owners.clients.empty() && single != nullptr) return conversationOwner{single, nullptr};
  auto found = owners.clients.find(agent);
  if (found == owners.clients.end() || found->second == nullptr) return ErrBinding;
  return conversationOwner{found->second, nullptr};
}

base::Result<ClientPtr> leaseClient(const ClientPtr& single, const conversationOwnerSet& owners,
                                    const corestore::DurableJob* lease) {
  std::optional<std::string> agent = leaseAgent(lease);
  if (!agent) return ErrBinding;
  if (owners.clients.empty() && single != nullptr) return single;
  auto found = owners.clients.find(*agent);
  if (found == owners.clients.end() || found->second == nullptr) return ErrBinding;
  return found->second;
}

base::Status ownedReasoningChain(const v1::ReasoningChainPlan& plan) {
  if (plan.entries_size() == 0) return ErrBinding;
  for (const v1::ModelChainEntry& entry : plan.entries()) {
    switch (entry.provider()) {
      case v1::REASONING_PROVIDER_CODEX:
      case v1::REASONING_PROVIDER_OPENROUTER:
      case v1::REASONING_PROVIDER_LOCAL_OPENAI:
      case v1::REASONING_PROVIDER_GROK:
        break;
      default:
        return ErrBinding;
    }
  }
  return base::Status();
}

base::Status requireOwnedReasoningPlan(const base::Context& ctx,
                                       const configuration::Running* running,
                                       std::string_view agent) {
  const std::string json = running != nullptr ? running->JSON() : std::string();
  base::Result<configuration::ReasoningPlan> plan =
      configuration::ResolveReasoningPlan(ctx, json, agent, std::nullopt);
  if (!plan.ok()) return ErrBinding;
  v1::ReasoningChainPlan wire;
  if (!plan->Wire(&wire).ok()) return ErrBinding;
  return ownedReasoningChain(wire);
}

}  // namespace quorvel::runner
