#include "control/runner/registered.h"

#include "control/runner/errors.h"

namespace quorvel::runner {

base::Result<RegisteredConversation> NewRegisteredConversation(
    const base::Context& ctx, const ClientPtr& client, corestore::Store*,
    const corestore::DurableJob*, int64_t, std::string_view, const v1::LegacyRunRequest*,
    ConversationPlanAuthority*, policy::Clock) {
  // The image worker serves native image generation only, never a conversation.
  if (client == nullptr || client->Worker() == "image-worker") return ErrBinding;
  QUORVEL_RETURN_IF_ERROR(client->Check(ctx));
  // Admission, the legacy journal and the legacy runner client come with the runner client.
  return ErrBinding;
}

base::Result<RegisteredConversation> NewRegisteredReasoningConversation(
    const base::Context& ctx, const ClientPtr& client, corestore::Store* store,
    const corestore::DurableJob* lease, int64_t revision, std::string_view execution_id,
    const v1::LegacyRunRequest* request, ConversationPlanAuthority* authority, policy::Clock clock,
    const TypedConversationPlan* parent, uint64_t) {
  if (parent == nullptr) return ErrBinding;
  // The reasoning control binding that replaces the journal's follows the journal itself.
  return NewRegisteredConversation(ctx, client, store, lease, revision, execution_id, request,
                                   authority, std::move(clock));
}

}  // namespace quorvel::runner
