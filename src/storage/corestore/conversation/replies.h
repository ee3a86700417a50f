// The reply of a finished conversation run, recorded once: in the local chat the assistant's
// message with its canonical event, in a Telegram or WhatsApp chat the assistant's message
// with the delivery job that sends it (or, for a terminal reaction, the reaction's delivery
// job alone). The same functions without publishing report whether the outcome is already
// recorded, which the settlement check requires before a run may settle.
//
// Refusals: `ErrRunJournal` for bound facts that no longer hold, `ErrPendingControl` for an
// outcome this store cannot deliver, `ErrConversationEvent` for a stored reply that differs,
// `ErrDigest` for a delivery job under the reply's key with other contents. Runs inside the
// caller's transaction; thread-safe as the store is.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time.h"
#include "storage/corestore/conversation/envelope.h"
#include "storage/corestore/conversation/text_event.h"
#include "storage/corestore/jobs.h"
#include "storage/corestore/journal/records.h"
#include "storage/corestore/operations.h"
#include "storage/sqlcipher/db.h"

namespace quorvel::corestore {

// What the local chat holds of a run's reply.
struct conversationReplyState {
  std::optional<ConversationTextEvent> Event;  // the reply's event (local chats only)
  std::optional<MessageEnvelope> Message;      // the stored reply message
  bool Published = false;
};
base::Result<conversationReplyState> conversationReplyOn(sqlcipher::Session& session,
                                                         const ControlRunRecord& record,
                                                         base::Time now);
// The stored event of `expected`'s identity, when it is exactly `expected` with the stored
// sender display and times; `expected` and false when none is stored.
base::Result<std::pair<ConversationTextEvent, bool>> retainedReplyEventOn(
    sqlcipher::Session& session, const ConversationTextEvent& expected);

struct channelReplyState {
  bool Published = false;
  bool MessageInserted = false;
};
base::Result<channelReplyState> conversationChannelReplyOn(
    sqlcipher::Session& session, const ControlRunRecord& record,
    const std::optional<AcceptedOperation>& operation, base::Time now, bool publish);
base::Result<channelReplyState> conversationChannelReactionOn(
    sqlcipher::Session& session, const ControlRunRecord& record, const AcceptedOperation& operation,
    std::string_view configuration, const DurableJob& job, const MessageEnvelope& trigger,
    std::string_view control, base::Time now, bool publish);

// The provider message a reply targets: `transport` without the suffixes continuation and
// transcript turns add.
std::string providerReplyTarget(std::string_view transport);

// A typed run's settled failure disposition proved again against the store.
base::Status validateConversationFailureDispositionOn(sqlcipher::Session& session,
                                                      const ControlRunSnapshot& expected);

}  // namespace quorvel::corestore
