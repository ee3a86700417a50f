// What a conversation job is about, and whether a runner request fits it. These functions
// hold no state; each reads the records of the job or the run and answers with a value or
// with `ErrBinding`. Errors of the stores they call pass through unchanged.
//
// Parts of the inputs belong to stores this build does not have yet, and the functions
// refuse at that point rather than guess: the visual inputs of a continuation message with
// media, and the canonical stored form of a message that carries media (the conversation
// turn store and the planner's visual inputs), refuse with `ErrBinding`. Reading a run's
// stored record is the run journal's; `boundLegacyIdentity` is what follows that read for a
// plain legacy run. All functions are thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "control/policy/store.h"
#include "control/runner/plan_authority.h"
#include "quorvel/experiment/runner/v1/runner.pb.h"
#include "storage/corestore/conversation/envelope.h"
#include "storage/corestore/jobs.h"
#include "storage/corestore/operations.h"

namespace quorvel::runner {

namespace v1 = experiment::runner::v1;

// A chat message as the conversation turn store keeps it; a run reads its identifiers, text,
// reply target and whether it carries media.
using MessageEnvelope = corestore::MessageEnvelope;

// Decodes an envelope from a job payload as the store reads it back
// (`corestore::DecodeMessageEnvelope`): known keys of the right types, unknown keys ignored.
// `ErrBinding` otherwise.
base::Result<MessageEnvelope> decodeMessageEnvelope(std::string_view json);

// The message a conversation job acts on, with the continuation material of a
// conversation_continuation. `ErrBinding` for a missing job, another kind or an agent_turn
// payload that does not decode; the participation and continuation stores' errors, the
// origin's and the session store's pass through.
base::Result<std::pair<MessageEnvelope, std::optional<policy::ContinuationExecutionMaterial>>>
conversationExecutionMessage(const base::Context& ctx, policy::ExecutionStore* store,
                             const corestore::DurableJob* job, int64_t revision, base::Time now);

// The text a session "retry" command puts in place of an agent_turn's own; none for every
// other job and for an agent_turn whose origin names no agent. The session store that records
// retry commands is not in this build, so every turn has none. `ErrBinding` for a payload
// that does not decode; the origin decoder's error.
base::Result<std::optional<std::string>> conversationRetryInput(const base::Context& ctx,
                                                                const corestore::DurableJob* job);

// The ordinary scope check of a conversation run: `request` belongs to the agent turn
// `operation` and to the message of the job's `payload`. Returns the message the run
// answers (for a sentinel participation turn one made up from the operation). `ErrBinding`
// otherwise.
base::Result<MessageEnvelope> conversationScope(const corestore::AcceptedOperation* operation,
                                                std::string_view payload,
                                                const v1::LegacyRunRequest* request);

// The scope check of the legacy journal: the ordinary scope, extended by one accepted case,
// an attempt of a typed plan's reasoning chain whose message carried media, vouched for by
// the reasoning attempt authority over the local planner's prepared plan. That authority
// belongs to the direct reasoning path, which this build lacks; until it is here no
// authority is one, and the ordinary scope's answer stands. `epoch` is the worker epoch.
base::Result<MessageEnvelope> conversationScopeWithAuthority(
    const base::Context& ctx, const corestore::AcceptedOperation* operation,
    std::string_view payload, const v1::LegacyRunRequest* request,
    ConversationPlanAuthority* authority, std::string_view epoch);

// True when the typed `parent` start request carries local images and `request` carries
// exactly the same attachments in the same order.
bool exactPreparedMediaAttachments(const v1::StartRequest* parent,
                                   const v1::LegacyRunRequest* request);

// The scope of a reasoning-chain attempt whose message carried media: the attempt's legacy
// `request` belongs to the typed `parent` admitted for `operation` and to the job's media
// message. `ErrBinding` otherwise.
base::Result<MessageEnvelope> preparedMediaConversationScope(
    const corestore::AcceptedOperation* operation, std::string_view payload,
    const v1::LegacyRunRequest* request, const v1::StartRequest* parent);

// What the identity of a plain legacy conversation run reads of its binding, once the run's
// stored record has been read and verified as a record of version 2 in phase "bound" or
// "abandoned" without a reasoning part (the run journal's part of the work).
struct BoundLegacyRun {
  std::string WorkerID;
  std::string InvocationID;
  std::string RunID;
  uint64_t ContextEpoch = 0;
  std::string RequestJSON;  // exactly as stored
  std::string RequestDigest;
  std::string CapabilitySHA256;
};

// Rebuilds the execution identity of a plain legacy conversation run that was bound to a
// worker but not dispatched, for recovery to record it as abandoned. The stored request
// must name the binding's run and context epoch and a thread of `operation` (the run's
// conversation operation) without delegation; its digest is taken over the stored bytes
// exactly, and the capability must hash to the bound digest. `ErrBinding` otherwise; the
// contract domain's refusal of the identity passes through.
base::Result<v1::LegacyExecutionIdentity> boundLegacyIdentity(
    const BoundLegacyRun& binding, const corestore::AcceptedOperation* operation);

}  // namespace quorvel::runner
