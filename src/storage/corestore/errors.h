// The store's shared error values. Callers test them by identity; wrapping keeps them.
#pragma once

#include "base/error.h"

namespace quorvel::corestore {

extern const base::Sentinel ErrData;              // "invalid Core stored value"
extern const base::Sentinel errApprovalEncoding;  // "invalid approval encoding"
extern const base::Sentinel
    ErrConversationEvent;  // "invalid or conflicting canonical conversation event"
extern const base::Sentinel ErrNotification;  // "invalid notification state or revision"
extern const base::Sentinel ErrTaskResult;    // "invalid task terminal commit or projection"

// Conversation turns.
extern const base::Sentinel ErrLiveInput;  // "invalid or conflicting live conversation input"
extern const base::Sentinel
    ErrPausedRunChanged;  // "the selected paused turn is no longer eligible for correction"
// `ErrPausedRunChanged` followed by ": no eligible sleeping retry"; it is also
// `ErrPausedRunChanged`.
extern const base::Sentinel errPausedIneligible;
extern const base::Sentinel ErrMessageTextInput;  // "invalid message text read"
// The database's refusal of a muted participant's message or event (a trigger abort).
extern const base::Sentinel
    errMessageMuted;  // "message permanently excluded by participant mute"
extern const base::Sentinel errEventMuted;  // "event permanently excluded by participant mute"

// Chat sessions and the canonical context base.
extern const base::Sentinel ErrChatSession;           // "invalid stored chat session"
extern const base::Sentinel ErrChatSessionMissing;    // "chat session not found"
extern const base::Sentinel ErrChatRevisionConflict;  // "chat session revision conflict"
extern const base::Sentinel
    ErrContextBase;  // "invalid or conflicting canonical context base"

// A request that names a part of the control service that is not available yet.
// "approval cannot authorize this invocation": a decision the approval does not admit.
extern const base::Sentinel ErrApprovalRejected;
extern const base::Sentinel
    ErrPendingControl;  // "Control dependency not yet implemented; runtime promotion refused"

// Schema and start-up.
extern const base::Sentinel ErrSchema;   // "unsupported or damaged Core schema"
extern const base::Sentinel ErrUpgrade;  // "Core schema requires an explicitly supported upgrade"
extern const base::Sentinel
    ErrPreparedStore;  // "Core startup preparation changed or already consumed"
// "unsupported or damaged Core schema: unsupported Ro Zidivez run journal format"; it is
// also `ErrSchema`.
extern const base::Sentinel ErrRunJournalSchema;
extern const base::Sentinel
    ErrConversationClaimSchema;  // "unsupported or damaged Go conversation claim format"
// A conversation claim that is malformed, no longer current, lost a compare-and-swap, or
// whose lease is no longer held.
extern const base::Sentinel ErrConversationClaim;  // "invalid or stale Go conversation claim"
extern const base::Sentinel errConfigurationEncoding;  // "invalid prepared configuration encoding"

// The run journal's one refusal: a malformed, tampered or stale record or frame, a step the
// phase machine or a kind check refuses, a failed owner check, a bad argument.
extern const base::Sentinel ErrRunJournal;  // "invalid or stale Ro Zidivez run journal"
// Reasoning chains: a refused chain, plan, attempt or cooldown operation, and a malformed
// cursor or a cursor transition that is not allowed.
extern const base::Sentinel
    ErrReasoningChain;  // "reasoning attempt requires current immutable policy and joined effects"
extern const base::Sentinel
    ErrReasoningCursor;  // "reasoning cursor requires a valid joined attempt transition"
// A runner start record or run input record that is malformed or conflicts with what is
// stored.
extern const base::Sentinel ErrRunnerStart;  // "invalid or conflicting canonical runner start"

}  // namespace quorvel::corestore
