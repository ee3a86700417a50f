// Conversation owners: every agent's conversations have exactly one owner, either a
// registered runner worker reached through its registration `Client`, or a
// `DirectConversationOwner`, this control process acting for a reasoning worker whose model
// chain runs on direct providers. This file holds the owner records, the rules that make a
// set of owners consistent, the liveness check made before and during every run and the
// lookup of a lease's owner.
//
// The records are immutable after construction and shared between the runtime, the planner
// and running attempts; the maps are copied before use, so a later change of a caller's map
// never reaches a validated set. Every function here is thread-safe.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "control/configuration/running.h"
#include "control/registration/client.h"
#include "control/registration/identity.h"
#include "storage/corestore/jobs.h"

namespace quorvel::experiment::runner::v1 {
class ReasoningChainPlan;
}

namespace quorvel::runner {

// A liveness check of the control process.
using OwnerCheck = std::function<base::Status(const base::Context&)>;

// The control process as the owner of one reasoning worker's conversations; valid only
// inside the very process and process start that made it.
class DirectConversationOwner {
 public:
  const std::string& worker() const { return worker_; }
  const registration::Identity& identity() const { return identity_; }

 private:
  friend base::Result<std::shared_ptr<const DirectConversationOwner>> NewDirectConversationOwner(
      std::string, registration::Identity, OwnerCheck);
  friend struct conversationOwner;
  DirectConversationOwner(std::string worker, registration::Identity identity, OwnerCheck check)
      : worker_(std::move(worker)), identity_(std::move(identity)), check_(std::move(check)) {}

  std::string worker_;
  registration::Identity identity_;
  OwnerCheck check_;
};

using ClientPtr = std::shared_ptr<const registration::Client>;
using DirectOwnerPtr = std::shared_ptr<const DirectConversationOwner>;
// By agent id. A null client is a placeholder that a direct owner of the agent must serve.
using ClientMap = std::map<std::string, ClientPtr, std::less<>>;
using DirectOwnerMap = std::map<std::string, DirectOwnerPtr, std::less<>>;

// `ErrBinding` unless `check` is given, `worker` is a valid "reasoning" worker id and this
// process captured now with `identity`'s epoch is `identity`; then `check` with a
// background context decides (its error is returned).
base::Result<DirectOwnerPtr> NewDirectConversationOwner(std::string worker,
                                                        registration::Identity identity,
                                                        OwnerCheck check);

// The owner of one agent's conversations: exactly one of the two is set.
struct conversationOwner {
  ClientPtr Client;
  DirectOwnerPtr direct;

  // The context's error when it ended; a registered owner's own liveness check; for a direct
  // owner its check function (error returned), then `ErrBinding` unless this process still
  // captures as the owner's identity. `ErrBinding` for an empty owner.
  base::Status Check(const base::Context& ctx) const;
};

// A consistent set of owners.
struct conversationOwnerSet {
  ClientMap clients;
  DirectOwnerMap direct;
};

// Copies a client map. With `single` the map must be empty (the single client serves every
// agent; the result is empty); without it the map must not be empty. Each entry needs an
// agent id and a client with a worker id, and one worker id belongs to one client record.
// `ErrBinding` otherwise.
base::Result<ClientMap> copyConversationClients(const ClientPtr& single, const ClientMap& clients);

// Copies and validates an owner set: no single client beside direct owners; no agent both
// registered and direct; no worker under two records or on both sides; every direct
// owner's worker a valid "reasoning" worker id whose owner passes `Check` now (its error is
// returned); every placeholder client served by a direct owner of its agent. The result
// holds the present clients and the direct owners. `ErrBinding` otherwise.
base::Result<conversationOwnerSet> copyConversationOwners(const ClientPtr& single,
                                                          const ClientMap& clients,
                                                          const DirectOwnerMap& direct);

// The owner serving `worker`: the single client, else the first client, else the first
// direct owner with that worker id. `ErrConversationRecovery` when none does.
base::Result<conversationOwner> conversationOwnerForWorker(const ClientPtr& single,
                                                           const ClientMap& clients,
                                                           const DirectOwnerMap& direct,
                                                           std::string_view worker);

// The owner of a lease's agent under `owners` (the current set, or the configured maps): a
// direct owner of the agent wins; else `single` when the set has no clients; else the
// agent's client. `ErrBinding` for an absent lease, an origin that does not decode or names
// no agent, and an agent without an owner.
base::Result<conversationOwner> leaseOwner(const ClientPtr& single,
                                           const conversationOwnerSet& owners,
                                           const corestore::DurableJob* lease);
// `leaseOwner` for the agent `agent` itself.
base::Result<conversationOwner> agentOwner(const ClientPtr& single,
                                           const conversationOwnerSet& owners,
                                           std::string_view agent);
// As `leaseOwner` for registered clients only, never looking at direct owners.
base::Result<ClientPtr> leaseClient(const ClientPtr& single, const conversationOwnerSet& owners,
                                    const corestore::DurableJob* lease);

// Ok when the agent's reasoning plan under `running` (none: an empty configuration)
// resolves, has a wire form with at least one model chain entry and every entry names a
// known provider (codex, openrouter, local_openai, grok). `ErrBinding` otherwise.
base::Status requireOwnedReasoningPlan(const base::Context& ctx,
                                       const configuration::Running* running,
                                       std::string_view agent);
// The chain rule of `requireOwnedReasoningPlan` over a wire form.
base::Status ownedReasoningChain(const experiment::runner::v1::ReasoningChainPlan& plan);

}  // namespace quorvel::runner
