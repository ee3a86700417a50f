// Retry correction lineage. A turn whose run failed with a failure the system retries by
// itself waits, paused, until its retry time. When the same person writes again in the same
// conversation before that, the new message corrects the paused turn: the paused turn and
// its job are closed as failed ("continued by a newer input"), and the new turn takes its
// place in the request, names it as its retry predecessor and waits until the paused retry
// would have started. Chains of such corrections form a retry lineage of at most 64 links,
// each pointing to a failed turn with a lower lane sequence, the same authority and the same
// request.
//
// The functions ending in `On` run inside the caller's transaction; the public reads are
// methods of `Store` (store.h), each one read transaction. Thread-safe as the store is.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "storage/corestore/chat/bootstrap.h"
#include "storage/corestore/conversation/envelope.h"
#include "storage/corestore/conversation/turns.h"
#include "storage/corestore/jobs.h"
#include "storage/corestore/operations.h"
#include "storage/sqlcipher/db.h"

namespace quorvel::corestore {

// The prompt-facing description of one paused predecessor; prompt composition encodes a
// list of these as canonical JSON under the keys named beside the fields.
struct RetryCorrectionInput {
  std::string OperationID;    // "operation_id"
  std::string JobID;          // "job_id"
  std::string TransportID;    // "transport_id": the predecessor's source message
  std::string EventID;        // "event_id"
  std::string ContentDigest;  // "content_digest" of the event's current version
  std::string Text;           // "text": the current canonical text of that message
  bool Truncated = false;     // "truncated": set by prompt composition when it cuts `Text`
  bool operator==(const RetryCorrectionInput&) const = default;
};

// One paused predecessor with the operation and the message it answered.
struct RetryCorrectionSource {
  RetryCorrectionInput Input;
  AcceptedOperation Operation;
  MessageEnvelope Message;
  bool operator==(const RetryCorrectionSource&) const = default;
};

// The source event of a turn: its identifier, the current version's content digest and the
// verified transcript item.
struct retryCorrectionEvent {
  std::string EventID;
  std::string ContentDigest;
  ChatTranscriptItem Item;
};

// True when `failure_json` is a run failure record that the system retries by itself:
// schema version 1, the fixed safe reason of its code, retry "automatic", effect "none".
bool automaticFailure(std::string_view failure_json);

// Inside an acceptance: retires the paused turn that `message` corrects (the newest active
// agent turn of the lane for the acceptance's agent in `generation`; with a non-empty
// `target` it must be that turn) and rewrites `acceptance` (principal members
// "request_root_operation_id" and "retry_predecessor_operation_id") and `job` (not
// available before the paused retry). `errPausedIneligible` when nothing qualifies (decided
// before any write); `ErrPausedRunChanged` when the paused job or operation changed under
// the update; `ErrData` for malformed stored values or a request of 64 turns or more.
base::Status replacePausedOn(sqlcipher::Session& session, const MessageEnvelope& message,
                             OperationAcceptance* acceptance, DurableJob* job,
                             uint64_t generation, std::string_view target, base::Time now);

// The paused predecessors of operation `id`, oldest first; empty when it is no retry
// correction. `ErrData` for a missing operation or a link that breaks the lineage's rules;
// `ErrPausedRunChanged` when the request was cancelled or the lane's generation moved.
base::Result<std::vector<AcceptedOperation>> retryCorrectionSourcesOn(sqlcipher::Session& session,
                                                                      std::string_view id);
// The source event of `operation`. `ErrData` without a source or with a channel other than
// "whatsapp" or "telegram" outside the local account; `ErrConversationEvent` for a missing
// event or one that is no longer visible; the verifier's errors.
base::Result<retryCorrectionEvent> retryCorrectionEventOn(sqlcipher::Session& session,
                                                          const AcceptedOperation& operation);
// The source of one predecessor: its input, operation and message (text replaced by the
// event's current text). `ErrData` for a missing source, job or a payload of another message;
// `ErrPendingControl` for a continuation turn.
base::Result<RetryCorrectionSource> retryCorrectionSourceOn(sqlcipher::Session& session,
                                                            const AcceptedOperation& operation);

// Whether the retry and correction lineage of operation `id` is sound: a turn that is its
// own request's root, or a correction whose chain of paused predecessors begins at the root.
// `ErrRunJournal` for a missing operation or a turn that is neither; the lineage walk's
// errors; `ErrPendingControl` for a continuation turn, or a chain that begins at one, whose
// execution material this build cannot rebuild.
base::Status conversationTurnLineageOn(sqlcipher::Session& session, std::string_view id);

}  // namespace quorvel::corestore
