// What a conversation run ended with, as far as the run journal and the reasoning store need
// it before the turn store is complete: the reconciliation of a run failure with the
// turn's effects, and the readers of reply settlement, interruption receipts and failure
// dispositions. The readers of records the turn store does not write yet answer
// `ErrPendingControl` (nothing is recorded that way yet) or `ErrRunJournal` (no such record
// can be valid yet). A turn's committed result is read by `decodeCommittedConversationText`
// (conversation/reads.h).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time.h"
#include "base/context.h"
#include "storage/corestore/conversation/reads.h"
#include "storage/corestore/jobs.h"
#include "storage/corestore/journal/records.h"
#include "storage/sqlcipher/db.h"

namespace quorvel::experiment::runner::v1 {
class FullRunFailure;
class Failed;
}  // namespace quorvel::experiment::runner::v1

namespace quorvel::corestore {

// The failure `failure` of a turn reconciled with the turn's effects ("none", "unknown" or
// "confirmed") and its job's attempts: whether the turn may be retried automatically, by
// the caller, by the operator, or not at all. The contract check's error for a failure that
// does not write; `ErrRunJournal` for another effects text.
base::Result<std::shared_ptr<const experiment::runner::v1::FullRunFailure>>
reconciledConversationFailure(const experiment::runner::v1::FullRunFailure& failure,
                              std::string_view effects, int64_t attempts);

// Ends the leased job of `record` after a failure, with its attempt, its operation and the
// operation's attempt: the job "queued" again at `available` when `queued` (and attempts
// remain), else "failed" at `now`; `reason` is the error text. `ErrRunJournal` unless each
// of the four rows changes.
base::Status failConversationJobOn(sqlcipher::Session& session, const ControlRunRecord& record,
                                   bool queued, base::Time available, base::Time now,
                                   std::string_view reason);

// The run's outcome (reply, failure disposition, interruption or cancellation) is completely
// recorded and its job and operation agree; `ErrPendingControl` while it is not yet.
base::Status conversationReplySettledOn(sqlcipher::Session& session,
                                        const ControlRunRecord& record);
// Records a completed turn's output on its session branch: nothing without a thread and a
// turn; `ErrPendingControl` with them (session branches come later).
base::Status recordConversationBranchOn(sqlcipher::Session& session, const ControlRunRecord& record,
                                        const committedConversationText& output, base::Time now);
// How one job of an interrupted run ended.
struct InterruptedJobDisposition {
  std::string ID;
  std::string OperationID;
  std::string State;  // "failed" or "cancelled"
  std::string PayloadSHA256;
  std::string OriginSHA256;
  int64_t Attempts = 0;
  bool operator==(const InterruptedJobDisposition&) const = default;
};

// The payload of a run's interruption step: the worker epochs, the head before the step, the
// fixed interruption failure and the retired jobs, the run's own first.
struct InterruptedConversationReceipt {
  std::string Worker;
  std::string PreviousEpoch;
  std::string ReplacementEpoch;
  std::string PreviousHead;
  std::string FailureJSON;
  std::vector<InterruptedJobDisposition> Jobs;
  bool operator==(const InterruptedConversationReceipt&) const = default;
};

// The journal JSON of a receipt.
base::Result<std::string> interruptedReceiptJSON(const InterruptedConversationReceipt& receipt);
// The receipt of `payload` when it is valid for `record` (a typed run without terminal
// digest or a reasoning attempt) and is exactly its own journal JSON; `ErrRunJournal`
// otherwise.
base::Result<InterruptedConversationReceipt> DecodeInterruptedConversation(
    std::string_view payload, const ControlRunRecord& record);
// The interrupted run of `snapshot` ended as its last frame's receipt says: its frame, its
// ownership, its chain (`ErrReasoningChain` when unsettled), its agent run and every job.
base::Status validateInterruptedConversationOn(sqlcipher::Session& session,
                                               const ControlRunSnapshot& snapshot);
// Fails (or, with a cancellation request, cancels) the running job under its own lease, or
// cancels a queued or interrupted one, with operation `operation`; both must end in the same
// state, without result or lease. `ErrRunJournal` otherwise.
base::Result<InterruptedJobDisposition> retireUnconfirmedJobOn(sqlcipher::Session& session,
                                                               const DurableJob& job,
                                                               std::string_view operation,
                                                               base::Time now);
// Interrupts the detached run of `expected` for `worker`'s new epoch `epoch`: a reasoning
// attempt ("reasoning.interrupted") when `reasoning`, else a typed run ("typed.interrupted").
// The run's job, the steering jobs aimed at it, its agent run and its context epoch end with
// it; the new snapshot is validated before it is returned.
base::Result<ControlRunSnapshot> interruptDetachedConversationOn(
    sqlcipher::Session& session, const base::Context& ctx, const ControlRunSnapshot& expected,
    std::string_view worker, std::string_view epoch, base::Time now, bool reasoning);

// The payload of a typed run's "typed.failure_disposition" step: the head before the step,
// the reconciled failure and how the job ended.
struct ConversationFailureDisposition {
  std::string PreviousHead;
  std::string FailureJSON;
  std::string JobState;  // "failed" or "queued"
  int64_t Attempt = 0;
  bool operator==(const ConversationFailureDisposition&) const = default;
};
// The journal JSON of a disposition.
base::Result<std::string> failureDispositionJSON(const ConversationFailureDisposition& d);
// The disposition of `payload` when it is exactly its own journal JSON and valid for
// `record` (a typed run with a terminal digest); `ErrRunJournal` otherwise.
base::Result<ConversationFailureDisposition> DecodeConversationFailureDisposition(
    std::string_view payload, const ControlRunRecord& record);
// The runner failure that ended the typed run of `record`: the "provider.failed" frame of its
// terminal digest, else its "typed.failed_outcome_terminal" frame; `ErrRunJournal` when
// neither proves it.
base::Result<std::shared_ptr<const experiment::runner::v1::Failed>> conversationFailedTerminalOn(
    sqlcipher::Session& session, const ControlRunRecord& record);

}  // namespace quorvel::corestore
