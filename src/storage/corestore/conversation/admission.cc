#include "storage/corestore/catalogs.h"
#include "storage/corestore/controls/continuation_guards.h"
#include "storage/corestore/conversation/turns.h"
#include "storage/corestore/errors.h"
#include "storage/corestore/internal/statements.h"
#include "storage/corestore/store.h"
#include "storage/corestore/timestamps.h"

namespace quorvel::corestore {
namespace {

constexpr std::string_view kWithJobFn = "ingest_message_with_job";
constexpr std::string_view kOperationFn = "accept_message_operation_with_context_inner";
constexpr uint64_t kMaxSourceRevision = 9223372036854775807ULL;

const std::vector<std::string_view> kOperationKinds = {
    "command",    "delivery",      "schedule",        "agent_turn",       "automation",
    "agent_steer", "transcription", "background_task", "image_generation", "interaction_response"};

}  // namespace

base::Result<std::vector<bool>> Store::IngestMessages(const base::Context& ctx,
                                                      const std::vector<MessageEnvelope>& messages,
                                                      std::string_view source,
                                                      const std::vector<bool>& eligible) {
  if (eligible.size() != messages.size()) return ErrData;
  std::vector<encodedMessage> encoded;
  encoded.reserve(messages.size());
  for (const MessageEnvelope& m : messages) {
    QUORVEL_ASSIGN_OR_RETURN(encodedMessage e, encodeMessage(m));
    encoded.push_back(std::move(e));
  }
  std::vector<bool> inserted;
  QUORVEL_RETURN_IF_ERROR(update(ctx, [&](Session& s) -> base::Status {
    inserted.assign(messages.size(), false);
    for (size_t i = 0; i < messages.size(); ++i) {
      QUORVEL_ASSIGN_OR_RETURN(bool stored, insertMessageOn(s, "ingest_message_on", messages[i],
                                                            source, eligible[i], encoded[i]));
      inserted[i] = stored;
      if (!stored) QUORVEL_RETURN_IF_ERROR(enrichMessageOn(s, messages[i], encoded[i]));
    }
    return base::Status();
  }));
  return inserted;
}

base::Result<std::pair<bool, bool>> Store::IngestMessageWithJob(
    const base::Context& ctx, const MessageEnvelope& message, std::string_view source,
    bool eligible, const std::optional<corestore::DurableJob>& job) {
  QUORVEL_ASSIGN_OR_RETURN(encodedMessage encoded, encodeMessage(message));
  if (job) QUORVEL_RETURN_IF_ERROR(job->validate());
  bool stored = false;
  bool queued = false;
  QUORVEL_RETURN_IF_ERROR(update(ctx, [&](Session& s) -> base::Status {
    queued = false;
    QUORVEL_ASSIGN_OR_RETURN(stored,
                             insertMessageOn(s, kWithJobFn, message, source, eligible, encoded));
    if (!stored) return enrichMessageOn(s, message, encoded);
    if (!job) return base::Status();
    static const std::string kJob = jobSQL(kWithJobFn, "INSERT INTO jobs");
    QUORVEL_ASSIGN_OR_RETURN(int64_t n, insertDurableOn(s, kJob, *job, job->OriginJSON));
    queued = n == 1;
    return base::Status();
  }));
  if (queued) notifyJobs();
  return std::pair<bool, bool>(stored, queued);
}

base::Result<std::pair<bool, std::optional<AcceptedOperation>>> Store::AcceptMessageOperation(
    const base::Context& ctx, const MessageEnvelope& message, std::string_view source,
    bool eligible, const OperationAcceptance& acceptance,
    const std::optional<corestore::DurableJob>& job,
    const std::optional<std::string>& frozen_context, base::Time now) {
  QUORVEL_ASSIGN_OR_RETURN(encodedMessage encoded, encodeMessage(message));
  if (!lowerUUID(acceptance.ID) || acceptance.SourceRevision > kMaxSourceRevision ||
      !storedDocument(acceptance.PrincipalJSON) || !job ||
      !oneOf(acceptance.Kind, kOperationKinds)) {
    return ErrData;
  }
  QUORVEL_RETURN_IF_ERROR(job->validate());
  if (frozen_context) QUORVEL_RETURN_IF_ERROR(validateFrozenContext(*frozen_context));
  if (!validStoreTime(now)) return ErrData;

  bool stored = false;
  std::optional<corestore::AcceptedOperation> operation;
  QUORVEL_RETURN_IF_ERROR(update(ctx, [&](Session& s) -> base::Status {
    operation.reset();
    QUORVEL_RETURN_IF_ERROR(ensureContinuationActiveOn(s, message.AccountID, message.ChatID,
                                                       acceptance.AgentID,
                                                       acceptance.PrincipalJSON));
    QUORVEL_ASSIGN_OR_RETURN(stored,
                             insertMessageOn(s, kOperationFn, message, source, eligible, encoded));
    if (!stored) return enrichMessageOn(s, message, encoded);
    QUORVEL_ASSIGN_OR_RETURN(laneSlot lane,
                             allocateLaneOn(s, kOperationFn, message.AccountID, message.ChatID,
                                            now));
    // The job keeps its own agent, run, account and chat; it now owns the operation.
    QUORVEL_ASSIGN_OR_RETURN(JobOrigin origin, decodeJobOrigin(job->OriginJSON));
    origin.OperationID = acceptance.ID;
    origin.OwnsOperation = true;
    origin.LaneSequence = lane.Sequence;
    origin.Generation = lane.Generation;
    std::optional<std::string> origin_json = origin.SourceJSON();
    if (!origin_json) return ErrData;
    static const std::string kJob = jobSQL(kOperationFn, "INSERT INTO jobs");
    QUORVEL_ASSIGN_OR_RETURN(int64_t inserted, insertDurableOn(s, kJob, *job, *origin_json));
    if (inserted != 1) return ErrData;  // the job's id or idempotency key is taken
    QUORVEL_RETURN_IF_ERROR(insertAcceptedOperationOn(s, kOperationFn, acceptance, message, lane,
                                                      job->ID, frozen_context, now));
    QUORVEL_ASSIGN_OR_RETURN(operation, operationOn(s, acceptance.ID));
    if (!operation) return ErrData;
    return base::Status();
  }));
  if (stored) notifyJobs();
  return std::pair<bool, std::optional<corestore::AcceptedOperation>>(stored,
                                                                      std::move(operation));
}

}  // namespace quorvel::corestore
