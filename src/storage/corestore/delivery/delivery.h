// The delivery queue store: everything the system says in a chat is first a durable delivery
// job, and each provider call it makes is reserved before it happens.
//
// A delivery job carries one normalised action (action.h). The delivery lane performs it as
// items 0, 1, 2, ...; item n owns the effect slot `DeliveryEffectSlotForJob` forms from the
// job's effect slot prefix, which depends only on the account, the chat, the source message
// and the action's effect identity. Before each provider call the lane reserves the item
// (`ReserveDeliveryAction`): a `job_delivery_items` row in "sending" and, for a job of an
// accepted operation, a unique `effect_intents` row (operation, slot) in "executing". A
// receipt moves both to "delivered" (`CompleteDeliveryItem`); a failed call marks both
// "ambiguous", "retry_wait" or "failed" (`MarkDeliveryAction`). Only "retry_wait" ever leads
// to a second provider call, so a second job of the same operation that reaches the same
// slot never sends again what the first may have sent.
//
// Refusals, tested by identity: `ErrData` ("invalid Core stored value") for malformed input
// or stored values; `ErrDigest` ("delivery item digest changed") when a key, slot, item or
// alias is reached with other content; `ErrReservation` ("delivery item is not reserved")
// for a lost lease, a job that no longer runs, exhausted budgets or a completion of an item
// that is not sending; `ErrAmbiguous` ("delivery outcome requires reconciliation") for an
// earlier attempt whose outcome is unknown. A refused transaction writes nothing.
//
// The Store methods are declared in store.h; this header holds the records and the parts
// that run inside a transaction the caller holds. Records are plain values; functions are
// thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time.h"
#include "storage/corestore/artifacts/artifacts.h"
#include "storage/corestore/delivery/action.h"
#include "storage/corestore/delivery/transport_health.h"
#include "storage/corestore/jobs.h"
#include "storage/sqlcipher/db.h"

namespace quorvel::corestore {

// The inbound message that a control-plane reply answers when no accepted operation exists.
struct ControlReplyOrigin {
  std::string AgentID;      // "agent_id"
  std::string AccountID;    // "account_id"
  std::string ChatID;       // "chat_id"
  std::string TransportID;  // "transport_id"
  std::string SenderID;     // "sender_id"
  std::string ChatKind;     // "chat_kind": "direct" or "group"
  std::string Channel;      // "channel": "whatsapp" or "telegram"
  bool operator==(const ControlReplyOrigin&) const = default;
};

// What a producer asks the delivery queue to send.
struct DeliveryRequest {
  // Only for a relay from one agent's chat into another chat.
  std::optional<RelayDispatch> Relay;
  std::string AccountID;
  std::string ChatID;
  // The message the delivery answers, or a synthetic source chosen by the producer.
  std::string SourceTransportID;
  std::optional<std::string> OperationID;
  std::string ActionJSON;
  std::string DeliveryClass;  // sets the priority
  // From this instant on the lane supersedes the job instead of sending it.
  std::optional<base::Time> ExpiresAt;
  // Earliest instant at which the job may be claimed (else now).
  std::optional<base::Time> AvailableAt;
  // An earlier delivery job (lower-case UUID) this one replaces.
  std::optional<std::string> RecoveryPredecessor;
  // The logical message the sent message stands for.
  std::optional<std::string> LogicalMessageTransportID;
  std::optional<corestore::ControlReplyOrigin> ControlReplyOrigin;
  // Set only by `EnqueueWorkingDelivery`: the delay in seconds of the reaction's cleanup.
  std::optional<int64_t> workingCleanupDelay;
};

// The public view of a delivery job. States: "queued", "retry_wait", "dispatching" and the
// terminal "delivered", "failed", "ambiguous", "superseded".
struct DeliveryHandle {
  std::string ID;
  std::string State;
  std::optional<std::string> ProviderTransportID;
  std::string ProviderOutcome;  // raw JSON text; empty when none is recorded
  std::optional<std::string> Error;
  bool operator==(const DeliveryHandle&) const = default;
};

// The effect intent of one delivery item as a reservation hands it out; passed back to the
// completion and to the mark of a failed call.
struct DeliveryEffect {
  std::string OperationID;  // lower-case UUID
  std::string Slot;
  std::string RequestJSON;  // canonical stored JSON
  bool operator==(const DeliveryEffect&) const = default;
};

// The saved receipt of an item delivered earlier.
struct ConfirmedDelivery {
  std::string ProviderID;
  std::string OutcomeJSON;
  bool operator==(const ConfirmedDelivery&) const = default;
};

// The chat prompt of an approval, saved when an approval prompt is delivered.
struct ApprovalPrompt {
  std::string ApprovalID;
  std::string AccountID;
  std::string ChatID;
  std::string OwnerID;
  std::optional<std::string> OriginAccountID;
  std::optional<std::string> OriginChatID;
  std::optional<std::string> OriginLabel;
  std::optional<std::string> ResultAccountID;
  std::optional<std::string> ResultChatID;
  std::string TransportMessageID;
  base::Time CreatedAt;
  std::optional<base::Time> TerminalAt;
  std::string CleanupState;
  int64_t CleanupAttempts = 0;
  std::optional<std::string> CleanupError;
  std::optional<base::Time> CleanupAttemptedAt;
  std::optional<base::Time> CleanedAt;
};

// What `ArtifactForDelivery` answers.
struct DeliveryArtifact {
  std::string MIMEType;
  std::optional<std::string> DisplayName;
  bool operator==(const DeliveryArtifact&) const = default;
};

// One presentation delivery of an operation.
struct PresentationDeliveryState {
  std::string ID;
  std::string Kind;   // the action's kind
  std::string Class;  // the delivery class
  bool Terminal = false;
  bool Delivered = false;  // at least one item delivered
  bool operator==(const PresentationDeliveryState&) const = default;
};

// ---- the queue ----

// Turns `request` into a delivery job inside the caller's write transaction and returns its
// handle; a request whose key an existing job holds returns that job when it is the same
// delivery, else `ErrDigest`. Wakes nobody: the caller wakes the job watchers after its
// commit. `ErrData` for every malformed request.
base::Result<DeliveryHandle> enqueueDeliveryOn(sqlcipher::Session& session, base::Time now,
                                               const DeliveryRequest& request);
// The handle of a delivery job read from the store; `ErrData` for a missing job or a job
// state outside the six.
base::Result<DeliveryHandle> DeliveryHandleForJob(const std::optional<DurableJob>& job);
// "delivery/" + the SHA-256 of account, chat, source and the action's effect identity.
base::Result<std::string> DeliveryEffectSlotPrefix(std::string_view account, std::string_view chat,
                                                   std::string_view source,
                                                   std::string_view action_json);
// The effect slot of item `ordinal` of `job`: its prefix, "/item/", the ordinal.
base::Result<std::string> DeliveryEffectSlotForJob(const std::optional<DurableJob>& job,
                                                   std::string_view action_json, uint32_t ordinal);
// True for an artifact a chat command published: `source` is the command's transport id,
// ":artifact:" and an ordinal 0 to 3, and the action sends a file by its artifact digest.
bool isCommandArtifactDelivery(std::string_view command_transport_id, std::string_view source,
                               std::string_view action_json);

// ---- working-signal reactions ----

// True for 1 to 64 bytes that are exactly one extended grapheme cluster holding a code point
// in U+1F000..U+1FAFF, U+2600..U+27BF or U+20E3.
bool ValidReactionGrapheme(std::string_view text);
// The job that takes a working-signal reaction away again after `delay_seconds`; none when
// the parent's reaction is empty. `ErrData` for a missing parent or a parent that is not a
// react delivery.
base::Result<std::optional<DurableJob>> ReactionCleanupJob(const std::optional<DurableJob>& parent,
                                                           int64_t delay_seconds);

// ---- receipts and reservation, inside a write transaction ----

// The job must exist with a decodable origin, and `effect` must be given exactly when the
// origin names an operation, with that operation's id. `ErrData` otherwise.
base::Status verifyDeliveryOriginOn(sqlcipher::Session& session, std::string_view job_id,
                                    const std::optional<DeliveryEffect>& effect);
// Moves the executing intent of `effect` to "delivered" with the receipt, advances a
// sentinel delivery the operation carries and corrects a delivered final failure notice
// whose request has a result. `ErrReservation` when the intent is not executing.
base::Status completeEffectOn(sqlcipher::Session& session, const DeliveryEffect& effect,
                              std::string_view provider_id, std::string_view outcome_json,
                              base::Time now);
// Saves the chat prompt of a delivered approval prompt. `ErrData` for a prompt given where
// none belongs or a bound prompt without one; `ErrPendingControl` for a bound prompt while
// the approval store is not available.
base::Status recordApprovalPromptOn(sqlcipher::Session& session, std::string_view job_id,
                                    uint32_t ordinal, const std::optional<ApprovalPrompt>& prompt);
// The stored job when `expected` still holds its lease at `now`; `ErrReservation` otherwise.
base::Result<DurableJob> deliveryLeaseOn(sqlcipher::Session& session,
                                         const std::optional<DurableJob>& expected, base::Time now);
// Begins (or re-arms from "retry_wait") the intent of `effect` under the per-operation
// budgets: true when the provider may be called; false with no error for a delivered intent
// or a notice that is no longer current. `ErrDigest`, `ErrAmbiguous`, `ErrReservation`,
// `ErrData` and `ErrPendingControl` (a sentinel operation) as described above.
base::Result<bool> beginDeliveryEffectKindOn(sqlcipher::Session& session,
                                             const std::optional<DeliveryEffect>& effect,
                                             std::string_view kind, base::Time now);
// Whether the final request-failure notice of the operation is still current.
base::Result<bool> failureNoticeCurrentOn(sqlcipher::Session& session,
                                          std::string_view operation_id);

}  // namespace quorvel::corestore
