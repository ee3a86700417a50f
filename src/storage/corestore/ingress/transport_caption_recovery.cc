// Caption recovery: a WhatsApp image, video or document whose caption the live channel
// delivered cut short becomes a new content version with the complete caption when it is
// delivered again complete and otherwise unchanged.
#include <limits>

#include "storage/corestore/catalogs.h"
#include "storage/corestore/conversation/caption.h"
#include "storage/corestore/errors.h"
#include "storage/corestore/ingress/ingress.h"
#include "storage/corestore/store.h"
#include "storage/corestore/timestamps.h"

namespace quorvel::corestore {

using sqlcipher::Limits;
using sqlcipher::Row;
using sqlcipher::Session;

base::Result<bool> Store::RecoverTransportCaption(const base::Context& ctx,
                                                  const ConversationTextEvent& incoming,
                                                  base::Time now) {
  static const std::string kIdentity =
      conversationSQL("conversation_event_identity_on",
                      "SELECT event_id,event_digest FROM conversation_events WHERE event_id=");
  static const std::string kEligible =
      conversationSQL("recover_caption_on", "SELECT context_eligible");
  if (!incoming.prepared || !validStoreTime(now)) return ErrConversationEvent;
  bool changed = false;
  QUORVEL_RETURN_IF_ERROR(update(ctx, [&](Session& s) -> base::Status {
    changed = false;
    QUORVEL_ASSIGN_OR_RETURN(std::vector<Row> found,
                             s.Query(kIdentity, {incoming.id}, Limits{1, 2, 1048576}));
    if (found.empty()) return base::Status();
    const std::string* id = std::get_if<std::string>(&found[0][0]);
    if (id == nullptr) return ErrConversationEvent;
    QUORVEL_ASSIGN_OR_RETURN(
        canonicalLifecycleVersion stored,
        canonicalLifecycleEventOn(s, *id, incoming.message.AccountID, incoming.message.ChatID));
    std::optional<ConversationTextEvent> recovered = recoverHistoryCaption(stored.Event, incoming);
    if (!recovered) return base::Status();
    const MessageEnvelope& m = stored.Event.message;
    QUORVEL_ASSIGN_OR_RETURN(
        std::vector<Row> rows,
        s.Query(kEligible, {m.AccountID, m.ChatID, stored.Event.provider}, Limits{1, 1, 1048576}));
    if (rows.empty()) return base::Status();
    if (stored.Version == std::numeric_limits<int64_t>::max()) return ErrConversationEvent;
    const int64_t* eligible = std::get_if<int64_t>(&rows[0][0]);
    QUORVEL_RETURN_IF_ERROR(reviseCanonicalEventOn(s, *recovered, stored.Version + 1,
                                                   eligible != nullptr && *eligible == 1, now));
    QUORVEL_RETURN_IF_ERROR(reconcileLifecycleSentinelOn(s, *recovered, now));
    changed = true;
    return base::Status();
  }));
  if (changed) notifyJobs();
  return changed;
}

}  // namespace quorvel::corestore
