// A legacy conversation run against a registered runner worker: the worker's client, the
// run's legacy journal and the legacy runner client built over both, with the lease
// authority that makes every runner step fail as soon as the worker's registration is lost.
//
// The legacy runner client and the legacy journal are not in this build, and no runner
// worker registers yet; the constructors make their refusals up to the point where those
// are needed and then refuse with `ErrBinding`, so no run is ever half-built.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "control/policy/lease.h"
#include "control/runner/owners.h"
#include "control/runner/plan_authority.h"
#include "storage/corestore/jobs.h"
#include "storage/corestore/store.h"

namespace quorvel::controlclient {
class LegacyClient;
}

namespace quorvel::runner {

class Journal;                 // the legacy run journal
struct TypedConversationPlan;  // a typed plan issued by the local planner

struct RegisteredConversation {
  std::shared_ptr<Journal> journal;
  std::shared_ptr<controlclient::LegacyClient> client;
};

// `ErrBinding` without a client and for the "image-worker" client, before anything else;
// then the client's liveness check (its error is returned). The run's journal and runner
// client come next, and refuse with `ErrBinding` until they are built.
base::Result<RegisteredConversation> NewRegisteredConversation(
    const base::Context& ctx, const ClientPtr& client, corestore::Store* store,
    const corestore::DurableJob* lease, int64_t revision, std::string_view execution_id,
    const v1::LegacyRunRequest* request, ConversationPlanAuthority* authority, policy::Clock clock);

// A chain entry of a typed plan served by a runner worker: `ErrBinding` without the parent
// plan, then `NewRegisteredConversation`.
base::Result<RegisteredConversation> NewRegisteredReasoningConversation(
    const base::Context& ctx, const ClientPtr& client, corestore::Store* store,
    const corestore::DurableJob* lease, int64_t revision, std::string_view execution_id,
    const v1::LegacyRunRequest* request, ConversationPlanAuthority* authority, policy::Clock clock,
    const TypedConversationPlan* parent, uint64_t index);

}  // namespace quorvel::runner
