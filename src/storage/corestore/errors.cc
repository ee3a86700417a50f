#include "storage/corestore/errors.h"

namespace quorvel::corestore {

const base::Sentinel ErrData("invalid Core stored value");
const base::Sentinel errApprovalEncoding("invalid approval encoding");
const base::Sentinel ErrConversationEvent("invalid or conflicting canonical conversation event");
const base::Sentinel ErrNotification("invalid notification state or revision");
const base::Sentinel ErrTaskResult("invalid task terminal commit or projection");

const base::Sentinel ErrLiveInput("invalid or conflicting live conversation input");
const base::Sentinel ErrPausedRunChanged(
    "the selected paused turn is no longer eligible for correction");
const base::Sentinel errPausedIneligible(
    "the selected paused turn is no longer eligible for correction: no eligible sleeping retry",
    ErrPausedRunChanged);
const base::Sentinel ErrMessageTextInput("invalid message text read");
const base::Sentinel errMessageMuted("message permanently excluded by participant mute");
const base::Sentinel errEventMuted("event permanently excluded by participant mute");

const base::Sentinel ErrChatSession("invalid stored chat session");
const base::Sentinel ErrChatSessionMissing("chat session not found");
const base::Sentinel ErrChatRevisionConflict("chat session revision conflict");
const base::Sentinel ErrContextBase("invalid or conflicting canonical context base");

const base::Sentinel ErrApprovalRejected("approval cannot authorize this invocation");
const base::Sentinel ErrPendingControl(
    "Control dependency not yet implemented; runtime promotion refused");

const base::Sentinel ErrSchema("unsupported or damaged Core schema");
const base::Sentinel ErrUpgrade("Core schema requires an explicitly supported upgrade");
const base::Sentinel ErrPreparedStore("Core startup preparation changed or already consumed");
const base::Sentinel ErrRunJournalSchema(
    "unsupported or damaged Core schema: unsupported Ro Zidivez run journal format", ErrSchema);
const base::Sentinel ErrConversationClaimSchema(
    "unsupported or damaged Go conversation claim format");
const base::Sentinel ErrConversationClaim("invalid or stale Go conversation claim");
const base::Sentinel errConfigurationEncoding("invalid prepared configuration encoding");

const base::Sentinel ErrRunJournal("invalid or stale Ro Zidivez run journal");
const base::Sentinel ErrReasoningChain(
    "reasoning attempt requires current immutable policy and joined effects");
const base::Sentinel ErrReasoningCursor(
    "reasoning cursor requires a valid joined attempt transition");
const base::Sentinel ErrRunnerStart("invalid or conflicting canonical runner start");

}  // namespace quorvel::corestore
