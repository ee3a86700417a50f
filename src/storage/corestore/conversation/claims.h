// Conversation claims: the durable proof of what one lease of a conversation job was granted
// on. A claim is written in the lease's own write transaction and records the leased job row,
// the accepted operation it serves, the configuration revision and digest it was leased
// under, the digests of the job's payload and origin and the process that holds the lease.
// The runtime records the execution plan of a typed run on the claim before it dispatches
// it, and after a restart pages the open claims to decide which work provably never began.
//
// A claim is stored as exact journal JSON beside its SHA-256; every read verifies the digest,
// decodes strictly and requires the decoded record to write back to the same bytes. Writers
// pass back the snapshot they read and update a row only while its revision and digest are
// unchanged, so the loser of a race gets `ErrConversationClaim` and must read again.
//
// Claims live in a side schema of their own (conversation_claim_schema.h). The `Store`
// operations are declared in store.h; the functions here run inside the caller's
// transaction. Records are plain values; everything is thread-safe as the store is.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "storage/corestore/conversation/envelope.h"
#include "storage/corestore/jobs.h"
#include "storage/corestore/journal/records.h"
#include "storage/corestore/operations.h"
#include "storage/corestore/reasoning/reasoning.h"
#include "storage/sqlcipher/db.h"

namespace quorvel::experiment::runner::v1 {
class StartRequest;
}  // namespace quorvel::experiment::runner::v1

namespace quorvel::corestore {

// The process that holds a lease: process and user identifier, the process's start time in
// kernel clock ticks, and the fresh instance identifier the runtime makes when it starts.
struct ConversationClaimOwner {
  uint32_t PID = 0;
  uint32_t UID = 0;
  uint64_t Start = 0;
  std::string Instance;
  bool operator==(const ConversationClaimOwner&) const = default;
};

// What the runtime decided to execute for a claimed turn: the execution, the runner worker
// (or direct provider owner) that runs it and the typed binding of its start.
struct ConversationClaimPlan {
  std::string ExecutionID;
  std::string WorkerID;
  TypedControlBinding Binding;
  bool operator==(const ConversationClaimPlan&) const = default;
};

// The stored claim; member order is the stored order.
struct ConversationClaimRecord {
  int64_t Version = 1;
  ConversationClaimOwner Owner;
  DurableJob Job;              // the job right after the lease
  AcceptedOperation Operation;  // the operation its origin names, as leased
  int64_t ConfigurationRevision = 0;
  std::string ConfigurationSHA256;
  std::string PayloadSHA256;
  std::string OriginSHA256;
  std::optional<ConversationClaimPlan> Plan;  // left out of the JSON when absent
  // "claimed", then one of the final "deferred", "cancelled", "reasoning_failed",
  // "steering_failed".
  std::string State;
  uint64_t Revision = 0;  // +1 on every write
  base::Time CreatedAt;
  base::Time UpdatedAt;
  bool operator==(const ConversationClaimRecord&) const = default;
};

// A verified claim as handed to callers, passed back unchanged as the expected state of a
// write; only the store's reads make one.
class ConversationClaimSnapshot {
 public:
  ConversationClaimRecord Record;

  // The record decoded afresh from the stored text after verifying it against the stored
  // digest; `ErrConversationClaim` for an empty snapshot, a digest mismatch or a text that
  // does not decode.
  base::Result<ConversationClaimRecord> OriginalRecord() const;
  const std::string& storedJSON() const { return encoded_; }
  const std::string& storedSHA256() const { return digest_; }

 private:
  friend base::Result<std::optional<ConversationClaimSnapshot>> conversationClaimOn(
      sqlcipher::Session& session, std::string_view job_id, std::string_view token);
  std::string encoded_;
  std::string digest_;
};

// The journal JSON of a record (`ErrConversationClaim` for a time outside the years 0 to
// 9999), and the strict reader: unknown or repeated members refused and the text must be
// exactly what the writer writes for the decoded record.
base::Result<std::string> conversationClaimJSON(const ConversationClaimRecord& record);
base::Result<ConversationClaimRecord> decodeConversationClaimRecord(std::string_view text);

// PID and start ticks not 0, the instance a canonical lower-case UUID (nil admitted).
bool claimOwnerValid(const ConversationClaimOwner& owner);
// The admitted pairs of job kind and claim state: an "agent_steer" job with an
// "agent_steer" operation, no plan and state "claimed", "cancelled" or "steering_failed";
// an "agent_turn" or "conversation_continuation" job with an "agent_turn" operation in any
// state but "steering_failed". (Sentinel participation turns do not run in this build.)
bool conversationClaimKinds(const ConversationClaimRecord& record);

// The payload of an "agent_steer" job.
struct AgentSteerPayload {
  MessageEnvelope Message;  // "message"
  std::string Disposition;  // "disposition"
  std::string TargetRunID;  // "target_run_id"
};
// Exactly the three members, the message an envelope; `ErrData` otherwise.
base::Result<AgentSteerPayload> decodeAgentSteerPayload(std::string_view text);
// The steering payload of a claimed "agent_steer" job: operation with source and agent, a
// lower-case target run, disposition "append" or "correct", and a text message of the
// operation's account, chat, source and principal sender without media or reply target.
// `ErrConversationClaim` otherwise.
base::Result<AgentSteerPayload> steeringClaimPayload(const ConversationClaimRecord& record);
// Whether the steering message of a claim never reached its target run's live input. No
// typed run can be the target of steering in this build: `ErrPendingControl` after the
// payload test.
base::Status steeringClaimNoProjectionOn(sqlcipher::Session& session,
                                         const ConversationClaimRecord& record);

// Whether every attempt of `chain` (of run `run`) failed before any tool, spend or run
// journal: false for a chain without attempts or with one not failed; `ErrPendingControl`
// for a failed attempt that dispatched a tool, an open cursor, spend, a journalled attempt
// or more than five attempts.
base::Result<bool> claimOnlyLocalFailedChainOn(sqlcipher::Session& session,
                                               const ReasoningChainState& chain,
                                               const std::string& run);
// Retires the chain of `start` that never reached a provider: its reserved last attempt
// fails "cancelled" with no tool dispatched and the cursor is cancelled.
// `ErrConversationClaim` when the chain row is not the plan's; `ErrPendingControl` for
// anything that suggests an attempt ran.
base::Status retireUnissuedClaimChainOn(sqlcipher::Session& session, const base::Context& ctx,
                                        const experiment::runner::v1::StartRequest& start,
                                        const ReasoningChainState& chain, base::Time now);

// The verified claim of (job, lease token); none when the side schema or the row is absent.
// `ErrConversationClaim` for a row that fails any rule; a failing plan or steering payload
// returns its own error.
base::Result<std::optional<ConversationClaimSnapshot>> conversationClaimOn(
    sqlcipher::Session& session, std::string_view job_id, std::string_view token);
// The current claim when it is byte for byte the expected one; `ErrConversationClaim`
// otherwise (a read error unchanged).
base::Result<ConversationClaimSnapshot> conversationClaimCurrentOn(
    sqlcipher::Session& session, const ConversationClaimSnapshot& expected);
// Writes `next` (revision exactly one above the current) over `current` by compare-and-swap
// on revision and digest and returns the re-verified claim; `ErrConversationClaim` otherwise.
base::Result<ConversationClaimSnapshot> saveConversationClaimOn(
    sqlcipher::Session& session, const ConversationClaimSnapshot& current,
    const ConversationClaimRecord& next);
// The start request of `plan` for the claim `record`: an "agent_turn" claim, a worker, a
// sealed start without call or admission whose capability is the worker's, the operation's
// admission and thread key, and exactly the plan's context snapshot.
base::Result<std::shared_ptr<const experiment::runner::v1::StartRequest>>
validateConversationClaimPlan(const ConversationClaimRecord& record,
                              const ConversationClaimPlan& plan);
// The current job and operation while the claim's lease is still held: both running, equal
// to the recorded ones but for the fields heartbeats, progress and cancellation requests
// change, and without result. `ErrConversationClaim` otherwise.
base::Result<std::pair<DurableJob, AcceptedOperation>> conversationClaimLeaseOn(
    sqlcipher::Session& session, const ConversationClaimRecord& record);
// Nil when execution of the claimed job provably never began: no run journal invocation
// under the lease, no agent run under its token, no recorded outbound effect and no owned
// background job. `ErrPendingControl` otherwise; read errors unchanged.
base::Status conversationClaimNoExecutionOn(sqlcipher::Session& session,
                                            const ConversationClaimRecord& record);

}  // namespace quorvel::corestore
