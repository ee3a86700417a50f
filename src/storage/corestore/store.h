// The one handle of a home's encrypted core database. Every topic store is a method of
// `Store` and reaches the database only through `view` (a read transaction) and `update` (a
// write transaction); both make sure the schema still matches the built-in registry before the
// closure sees the database, so a database changed underneath the running service is refused,
// not used. The Store also owns the broadcast by which job workers learn that durable jobs
// changed, reads the active configuration, exposes the executor's health and offers integrity
// verification, checkpoint and compaction.
//
// A Store is made by `Store::Open` (maintenance on an existing database), `CreateExclusive`
// (a new home, create.h) or `PreparedStore::Activate` (the running service, startup.h).
// Thread-safe: all tasks of the service share one instance.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "storage/corestore/approvals/approvals.h"
#include "storage/corestore/artifacts/artifacts.h"
#include "storage/corestore/chat/bootstrap.h"
#include "storage/corestore/chat/catalog.h"
#include "storage/corestore/chat/run_surface.h"
#include "storage/corestore/chat/sessions.h"
#include "storage/corestore/chat/surface_log.h"
#include "storage/corestore/configuration_revisions.h"
#include "storage/corestore/context/base.h"
#include "storage/corestore/context/epochs.h"
#include "storage/corestore/conversation/claims.h"
#include "storage/corestore/conversation/lineage.h"
#include "storage/corestore/conversation/reads.h"
#include "storage/corestore/conversation/start_material.h"
#include "storage/corestore/conversation/turns.h"
#include "storage/corestore/deliveries.h"
#include "storage/corestore/delivery/delivery.h"
#include "storage/corestore/events/dispatch.h"
#include "storage/corestore/events/runtime_events.h"
#include "storage/corestore/execution_snapshot.h"
#include "storage/corestore/ingress/ingress.h"
#include "storage/corestore/ingress/transcription.h"
#include "storage/corestore/ingress/transport_groups.h"
#include "storage/corestore/jobs.h"
#include "storage/corestore/journal/agent_runs.h"
#include "storage/corestore/journal/records.h"
#include "storage/corestore/journal/runner_start.h"
#include "storage/corestore/media/image_media_source.h"
#include "storage/corestore/operations.h"
#include "storage/corestore/reasoning/reasoning.h"
#include "storage/corestore/store_records.h"
#include "storage/corestore/tool_effects.h"
#include "storage/sqlcipher/db.h"
#include "storage/sqlcipher/executor.h"

namespace quorvel::experiment::runner::v1 {
class Completed;
class FinalizeRunReceipt;
class StartProjectionAck;
class StartRequest;
class FullRunFailure;
class ReasoningChainPlan;
class TextResult;
}  // namespace quorvel::experiment::runner::v1

namespace quorvel::corestore {

// One broadcast of job changes: closed (never written) to wake every waiter. Thread-safe.
class JobChangeChannel {
 public:
  bool Closed() const;
  // Ok once the channel is closed; the context's error when it ends first.
  base::Status Wait(const base::Context& ctx) const;

 private:
  friend class Store;
  void Close();
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool closed_ = false;
};

using StoreFn = std::function<base::Status(sqlcipher::Session&)>;

class Store {
 public:
  // Opens an existing database at `path` for read-write maintenance use after a read-only
  // inspection (`inspect` without upgrade). `ErrUpgrade` for a ledger below the tip, the
  // schema check's and the driver's errors otherwise. `key` stays the caller's.
  static base::Result<std::unique_ptr<Store>> Open(const base::Context& ctx, std::string_view path,
                                                   std::string_view key);
  // Read-only inspection: the schema check, the active configuration's check, and (unless
  // `allowUpgrade`) a tip of exactly 45, else `ErrUpgrade`. Always closes what it opened.
  static base::Status inspect(const base::Context& ctx, std::string_view path, std::string_view key,
                              bool allowUpgrade);

  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;
  ~Store();

  // Closes the database; a repeated call returns no error. Later transactions fail with the
  // driver's `ErrClosed`.
  base::Status Close();
  bool Encrypted() const { return db_ != nullptr; }
  // Device and inode of the database file as recorded when it was opened.
  base::Result<sqlcipher::FileID> DatabaseIdentity(const base::Context& ctx);

  // Runs `fn` in a read transaction after the schema check (tip 45, else `ErrUpgrade`).
  base::Status view(const base::Context& ctx, const StoreFn& fn);
  // Runs `fn` in a write transaction after the schema check; the driver's `ErrInput` on a
  // read-only database, before any admission.
  base::Status update(const base::Context& ctx, const StoreFn& fn);
  // `update` in the executor's `service` class with the request label `label`
  // ("jobs.terminal", "delivery.write", "jobs.maintenance").
  base::Status updateService(const base::Context& ctx, sqlcipher::ServiceClass service,
                             std::string label, const StoreFn& fn);

  // The current job-change generation and broadcast channel. A waiter takes both, does its
  // check, then waits on the channel: a broadcast in between is never lost.
  std::pair<uint64_t, std::shared_ptr<const JobChangeChannel>> JobChanges() const;
  // Wakes every waiter: closes the current channel and starts a new one.
  void notifyJobs();

  // The active configuration, read in a `view`; none when there is no active revision.
  base::Result<std::optional<Configuration>> ActiveConfiguration(const base::Context& ctx);

  sqlcipher::ExecutorMetrics ExecutorMetrics() const;
  // The same snapshot as the JSON object a health document includes as it is.
  std::string ExecutorHealth() const;

  // ---- durable jobs (jobs.cc) ----
  // Each operation is one transaction. Those that make work available or end it wake the
  // job watchers after their commit, as noted; leasing and heartbeats wake nobody.

  // The job `id`, or none.
  base::Result<std::optional<corestore::DurableJob>> DurableJob(const base::Context& ctx,
                                                                std::string_view id);
  // The slim read of job `id`, or none.
  base::Result<std::optional<corestore::Job>> Job(const base::Context& ctx, std::string_view id);
  // Enqueues `jobs` in one transaction and returns how many were inserted (a job whose id or
  // idempotency key exists inserts nothing and leaves the stored job as it is). The first
  // refusal rolls back every job of the list. Wakes the watchers when any was inserted.
  base::Result<int64_t> EnqueueJobs(const base::Context& ctx,
                                    const std::vector<corestore::DurableJob>& jobs);
  // Leases the first due job (of `kind`: a job kind, or "conversation", "delivery" or
  // "social" for those families; none for any) to `owner` for `lease_seconds`
  // (1 to 9,223,372,036): "running", one more attempt, a new token. None when nothing is
  // due. `ErrData` for a blank owner or seconds out of range, for a due row that does not
  // read, and when the job's owning operation can no longer start.
  base::Result<std::optional<corestore::DurableJob>> LeaseDueJob(
      const base::Context& ctx, base::Time now, const std::optional<std::string>& kind,
      std::string_view owner, int64_t lease_seconds);
  // `LeaseDueJob` with `accept` called on the leased job inside the lease's transaction.
  base::Result<std::optional<corestore::DurableJob>> leaseDueJob(
      const base::Context& ctx, base::Time now, const std::optional<std::string>& kind,
      std::string_view owner, int64_t lease_seconds, const LeaseAcceptHook& accept);
  // Extends a held lease to `now` + `lease_seconds` (1 to 86,400) and stores `progress`
  // when given. False when the lease is lost or cancellation was requested.
  base::Result<bool> Heartbeat(const base::Context& ctx, std::string_view id,
                               std::string_view owner, std::string_view token,
                               int64_t lease_seconds, const std::optional<std::string>& progress,
                               base::Time now);
  // Extends every lease of `leases` or none of them: false when one is lost.
  base::Result<bool> HeartbeatJobs(const base::Context& ctx, const std::vector<JobLease>& leases,
                                   int64_t lease_seconds, base::Time now);

  // ---- settlement, cancellation and queue repair (job_settlement.cc) ----
  // A holder settles its lease with exactly one of these five, passing its owner and token.
  // A lost lease changes nothing and gives false.

  // Ends the job "succeeded" with `result` (wakes the watchers). A job whose cancellation was
  // requested ends "cancelled" instead, stores no result and gives false.
  base::Result<bool> CompleteJob(const base::Context& ctx, std::string_view id,
                                 std::string_view owner, std::string_view token,
                                 const std::optional<std::string>& result, base::Time now);
  // `CompleteJob` with a required result stored on the operation too, and `outbound`
  // enqueued in the same transaction.
  base::Result<bool> CompleteJobWithOutbound(const base::Context& ctx, std::string_view id,
                                             std::string_view owner, std::string_view token,
                                             std::string_view result,
                                             const std::optional<corestore::DurableJob>& outbound,
                                             base::Time now);
  // Fails the lease with `reason`: "queued" again at `retry` while attempts are left, else
  // "failed" (then `followup` is enqueued), "cancelled" when cancellation was requested.
  base::Result<bool> FailJob(const base::Context& ctx, std::string_view id, std::string_view owner,
                             std::string_view token, const std::optional<base::Time>& retry,
                             std::string_view reason,
                             const std::optional<corestore::DurableJob>& followup, base::Time now);
  // Ends the job "failed" (or "cancelled") with `result` stored; never retried.
  base::Result<bool> FailJobWithResult(const base::Context& ctx, std::string_view id,
                                       std::string_view owner, std::string_view token,
                                       std::string_view result, std::string_view reason,
                                       base::Time now);
  // Gives the lease back without spending its attempt; due again at `available`.
  base::Result<bool> DeferJob(const base::Context& ctx, std::string_view id, std::string_view owner,
                              std::string_view token, base::Time available, std::string_view reason,
                              base::Time now);
  // Requests cancellation: a waiting job ends "cancelled" at once, a running one keeps its
  // lease and learns of it at its next heartbeat or settlement. False for a finished or
  // unknown job.
  base::Result<bool> CancelJob(const base::Context& ctx, std::string_view id, base::Time now);
  // Cancels a job that still waits; false once it runs or ended.
  base::Result<bool> CancelQueuedJob(const base::Context& ctx, std::string_view id, base::Time now);
  // Releases every lease whose expiry is at or before `now`; returns how many.
  base::Result<int64_t> RecoverExpiredLeases(const base::Context& ctx, base::Time now);
  // Supersedes waiting operations of an older conversation generation with their jobs and
  // fails waiting jobs out of attempts; returns the rows changed. Wakes nobody.
  base::Result<int64_t> ReconcileQueue(const base::Context& ctx, base::Time now);
  // Restart step: in-flight delivery items, tool effects, effect intents and event
  // deliveries become "ambiguous" (never repeated automatically); undispatched tool effects
  // "failed". Returns the delivery items and the other effects marked ambiguous.
  base::Result<std::pair<int64_t, int64_t>> MarkInflightAmbiguous(const base::Context& ctx,
                                                                  base::Time now);

  // ---- restart recovery and the execution snapshot (recovery.cc) ----
  // The restart steps touch every running row whoever wrote it: run them at start-up,
  // before any lane or runner starts, in this order: `MarkRunningJobsInterrupted`,
  // `MarkRunningAgentRunsInterrupted`, `MarkRunningAgentActivitiesInterrupted`,
  // `RotateLiveContextEpochsAfterRestart`, `MarkInflightAmbiguous`,
  // `ResetReasoningProviderCooldowns`.

  // The whole restart recovery in that order, for start-up before the lanes start; stops at
  // the first error (each step is one transaction and may be run again).
  base::Status RecoverAfterRestart(const base::Context& ctx, base::Time now);
  // Running jobs become "interrupted" (due again, their attempt spent) or "cancelled", with
  // their attempts, operations and semantic work items; the failure document of each run cut
  // short is recorded first. Returns the jobs changed; wakes the watchers when any.
  base::Result<int64_t> MarkRunningJobsInterrupted(const base::Context& ctx, base::Time now);
  base::Result<int64_t> MarkRunningAgentRunsInterrupted(const base::Context& ctx, base::Time now);
  base::Result<int64_t> MarkRunningAgentActivitiesInterrupted(const base::Context& ctx,
                                                              base::Time now);
  base::Result<int64_t> RotateLiveContextEpochsAfterRestart(const base::Context& ctx,
                                                            base::Time now);
  // Retires the reserved and active context epochs of `agent` for `reason`.
  base::Result<int64_t> RotateAgentContextEpochs(const base::Context& ctx, std::string_view agent,
                                                 std::string_view reason, base::Time now);
  // One read of job `id` with its operation, root, frozen context, the active configuration
  // and the lane's generation. `ErrData` for an unknown job or operation and malformed
  // values; `ErrJobOrigin` for an origin that does not decode.
  base::Result<ExecutionSnapshot> ReadExecutionSnapshot(const base::Context& ctx,
                                                        std::string_view id);

  // ---- delivery items and the audit log (deliveries.cc) ----

  base::Result<std::optional<corestore::Delivery>> Delivery(const base::Context& ctx,
                                                            std::string_view job_id,
                                                            uint32_t ordinal);
  // Reserves the item for sending: true when this call may send it now, false when it was
  // already delivered. `ErrDigest` for another digest, `ErrAmbiguous` while an earlier send
  // may have reached the provider, `ErrData` for a failed item.
  base::Result<bool> BeginDelivery(const base::Context& ctx, std::string_view job_id,
                                   uint32_t ordinal, std::string_view digest, base::Time now);
  // Records the confirmed send of a reserved item; `ErrReservation` when it is not "sending".
  base::Status CompleteDelivery(const base::Context& ctx, std::string_view job_id, uint32_t ordinal,
                                std::string_view provider_id, base::Time now);
  // Records "ambiguous", "retry_wait" or "failed" for a reserved item (no change otherwise).
  base::Status MarkDelivery(const base::Context& ctx, std::string_view job_id, uint32_t ordinal,
                            std::string_view state, std::string_view reason, base::Time now);
  // Appends one audit row; `ErrData` for details that are not stored JSON.
  base::Status Audit(const base::Context& ctx, const std::optional<std::string>& run_id,
                     std::string_view actor, std::string_view action, std::string_view object,
                     std::string_view details, base::Time now);

  // ---- job administration (job_admin.cc) ----

  // Queues a "failed" or "cancelled" job again under a new accepted operation; false for any
  // other state or an unknown job. `ErrAmbiguous` when its outcome belongs to a corrective
  // retry chain, a continuation or an ambiguous delivery.
  base::Result<bool> RetryJob(const base::Context& ctx, std::string_view id, base::Time now);
  base::Result<std::optional<corestore::DurableJob>> JobByIdempotencyKey(const base::Context& ctx,
                                                                         std::string_view key);
  base::Result<std::optional<corestore::DurableJob>> ActiveJobForChatKind(const base::Context& ctx,
                                                                          std::string_view account,
                                                                          std::string_view chat,
                                                                          std::string_view kind);
  base::Result<std::optional<corestore::DurableJob>> LatestJobForOriginKind(
      const base::Context& ctx, std::string_view account, std::string_view chat,
      std::string_view agent, std::string_view kind);
  // `path` must name one top-level payload member ("$.name"); `ErrData` otherwise.
  base::Result<std::optional<corestore::DurableJob>> LatestJobForOriginKindPayloadString(
      const base::Context& ctx, std::string_view account, std::string_view chat,
      std::string_view agent, std::string_view kind, std::string_view path, std::string_view value);
  // The newest `limit` (0 to 100,000) jobs.
  base::Result<std::vector<corestore::DurableJob>> ListJobs(const base::Context& ctx,
                                                            int64_t limit);
  // The 1-based place of a waiting job in its queue; none otherwise.
  base::Result<std::optional<int64_t>> JobQueuePosition(const base::Context& ctx,
                                                        std::string_view id);
  base::Result<int64_t> SupersedeQueuedDeliveries(const base::Context& ctx,
                                                  std::string_view account, std::string_view chat,
                                                  std::string_view key, std::string_view spare,
                                                  base::Time now);
  base::Result<int64_t> SupersedeRecoveredTurns(const base::Context& ctx, std::string_view account,
                                                std::string_view chat, std::string_view agent,
                                                std::string_view keep, base::Time now);
  base::Result<bool> JobDeliveryMayHaveApplied(const base::Context& ctx, std::string_view id);
  // Cancels the active jobs of a conversation (and their requests) but `spare`; the id of
  // the first job cancelled, or none.
  base::Result<std::optional<std::string>> CancelActiveConversationJobExcept(
      const base::Context& ctx, std::string_view account, std::string_view chat,
      std::string_view agent, const std::optional<std::string>& spare, base::Time now);
  base::Result<std::optional<JobInspection>> InspectJob(const base::Context& ctx,
                                                        std::string_view id);

  // ---- accepted operations (operations.cc) ----

  base::Result<std::optional<corestore::AcceptedOperation>> AcceptedOperation(
      const base::Context& ctx, std::string_view id);
  base::Result<corestore::AcceptedOperation> ContinuationRoot(const base::Context& ctx,
                                                              std::string_view id);
  base::Result<std::string> OperationEffectStatus(const base::Context& ctx, std::string_view id);
  base::Result<bool> OperationHasAcceptedBackgroundWork(const base::Context& ctx,
                                                        std::string_view id);
  base::Result<bool> OperationHasPendingWait(const base::Context& ctx, std::string_view id,
                                             base::Time now);
  base::Result<std::optional<corestore::AcceptedOperation>> AcceptedOperationForSource(
      const base::Context& ctx, std::string_view account, std::string_view chat,
      std::string_view source);
  // Adds the members of `context` the stored frozen context lacks; returns the stored text.
  base::Result<std::string> FreezeOperationContext(const base::Context& ctx, std::string_view id,
                                                   std::string_view context, base::Time now);
  base::Result<std::string> CheckpointOperationResult(const base::Context& ctx, std::string_view id,
                                                      std::string_view result, base::Time now);

  // ---- configuration revisions (configuration_revisions.cc) ----

  base::Result<std::optional<corestore::ConfigurationRevision>> ConfigurationRevision(
      const base::Context& ctx, int64_t id);
  // The newest `limit` (0 to 1,000) revisions, highest id first.
  base::Result<std::vector<corestore::ConfigurationRevision>> ConfigurationRevisions(
      const base::Context& ctx, int64_t limit);
  // Stores a canonical schema-20 configuration as a new inactive revision.
  base::Result<corestore::ConfigurationRevision> StageConfiguration(
      const base::Context& ctx, std::string_view json, std::string_view actor,
      const std::optional<std::string>& source, base::Time now);
  // Makes revision `id` the active one if `expected` is still active (none: no revision
  // may be active; else `ErrConfigurationConflict`), fencing against `running_before` the
  // conversations whose routed agent changed and the agents whose contexts changed, in one
  // write transaction. Wakes the job watchers after a commit that changed anything.
  base::Result<FencedActivation> ActivateConfigurationFenced(const base::Context& ctx, int64_t id,
                                                             std::optional<int64_t> expected,
                                                             std::string_view running_before,
                                                             base::Time now);

  // ---- protected configuration migrations (configuration_migrations.cc) ----

  // Stores a configuration of schema 8 to 19 (canonicalised) as a new inactive revision.
  base::Result<corestore::ConfigurationRevision> StageLegacyConfiguration(
      const base::Context& ctx, std::string_view json, std::string_view actor,
      const std::optional<std::string>& source, base::Time now);
  // Makes revision `id` (schema 8 to 20) active by the same compare-and-set, without fences.
  base::Result<corestore::ConfigurationRevision> SelectMigrationConfiguration(
      const base::Context& ctx, int64_t id, std::optional<int64_t> expected);
  base::Result<ConfigurationMigrationRecord> RecordConfigurationMigration(
      const base::Context& ctx, const ConfigurationMigrationMaterial& material);
  base::Result<std::optional<ConfigurationMigrationRecord>> ConfigurationMigration(
      const base::Context& ctx, std::string_view id);

  // ---- the tool effect ledger (tool_effects.cc) ----

  // The identity of a call made by a conversation turn: keyed by the source of the turn's
  // request (its root's source for a continuation), reusing the one effect an earlier turn of
  // the request recorded for the same call. `ErrToolEffect` on any mismatch.
  base::Result<ToolEffectStart> ConversationToolEffect(const base::Context& ctx,
                                                       std::string_view operation_id,
                                                       std::string_view path,
                                                       std::string_view arguments);
  // The retained output of a completed (or settled as applied) effect, or none.
  base::Result<std::optional<std::string>> CompletedToolEffect(const base::Context& ctx,
                                                               std::string_view key);
  // Records the call as "prepared" (none: go ahead), re-arms a failed one (none), or answers
  // the retained output of a completed one; `ErrToolEffect` for any other state or identity.
  base::Result<std::optional<std::string>> BeginToolEffect(const base::Context& ctx,
                                                           const ToolEffectStart& start,
                                                           base::Time now);
  // "prepared" -> "dispatched" under the turn's leased job: the lease must still be current
  // for `revision` at `now` (its check's `ErrRunJournal` otherwise), and the effect must
  // belong to the conversation of the lease's request and have been recorded by one of its
  // turns (`ErrToolEffect` otherwise, and for an effect not "prepared").
  base::Status DispatchToolEffect(const base::Context& ctx, std::string_view key,
                                  const corestore::DurableJob& lease, int64_t revision,
                                  base::Time now);
  // "dispatched" -> "completed" with the canonical output, its safe summary and the
  // provider's reference. `ErrToolEffect` otherwise.
  base::Status CompleteToolEffect(const base::Context& ctx, std::string_view key,
                                  std::string_view output, base::Time now);
  // "dispatched" -> "ambiguous" with the reason; any other state is left as it is.
  base::Status MarkToolEffectAmbiguous(const base::Context& ctx, std::string_view key,
                                       std::string_view reason, base::Time now);
  // "dispatched" -> "failed" (certainly not applied; may be begun again). `ErrToolEffect`
  // otherwise.
  base::Status FailDispatchedToolEffect(const base::Context& ctx, std::string_view key,
                                        std::string_view reason, base::Time now);

  // ---- the delivery queue (delivery/) ----
  // Enqueueing, projections, item reservation and health reports are writes of the default
  // class; reservations, marks, receipts, the pacing governor and the dispatch epoch run in
  // the delivery class labelled "delivery.write". Errors as in delivery/delivery.h.

  // `enqueueDeliveryOn` in one write transaction; wakes the job watchers after the commit.
  base::Result<DeliveryHandle> EnqueueDelivery(const base::Context& ctx, base::Time now,
                                               const DeliveryRequest& request);
  // A working-signal reaction (class "status", a react action) with the job that takes it
  // away again after `clear_after` (whole seconds, 0 to 300). `ErrData` otherwise.
  base::Result<DeliveryHandle> EnqueueWorkingDelivery(const base::Context& ctx,
                                                      std::chrono::nanoseconds clear_after,
                                                      base::Time now, DeliveryRequest request);
  // The state and time of item 0 of job `job_id`; an empty state without an item.
  base::Result<std::pair<std::string, std::optional<base::Time>>> ReactionDeliveryReceipt(
      const base::Context& ctx, std::string_view job_id);
  // Whether a reaction on the same message, as new or newer, was sent (or is being sent).
  base::Result<bool> NewerReactionExists(const base::Context& ctx, std::string_view job_id);
  // Adds the missing cleanup job of every status reaction delivered since `since`.
  base::Status RecoverReactionCleanup(const base::Context& ctx, base::Time since);
  // The non-status deliveries of an operation, oldest first; `ErrData` beyond 256.
  base::Result<std::vector<PresentationDeliveryState>> PresentationDeliveryStates(
      const base::Context& ctx, std::string_view operation_id);
  base::Result<bool> HasWorkingDelivery(const base::Context& ctx, std::string_view operation_id);

  // Projections of a sent message.
  base::Status MarkOutbound(const base::Context& ctx, std::string_view account,
                            std::string_view transport_id, base::Time now);
  base::Result<bool> SetArtifactDeliveryState(const base::Context& ctx, std::string_view digest,
                                              std::string_view state);
  base::Status LinkMessageTransportID(const base::Context& ctx, std::string_view account,
                                      std::string_view chat, std::string_view provider_id,
                                      std::string_view logical_id, base::Time now);
  // Whether `run` of `agent` may deliver the artifact to (account, chat).
  base::Result<DeliveryArtifact> ArtifactForDelivery(const base::Context& ctx,
                                                     std::string_view digest,
                                                     std::string_view account,
                                                     std::string_view chat, std::string_view agent,
                                                     std::string_view run);

  // Reserves item `ordinal` of the leased delivery (or reaction_cleanup) job before the
  // provider is called: true only when the provider may be called now. The effect is given
  // back whenever the job belongs to an operation.
  base::Result<std::pair<bool, std::optional<DeliveryEffect>>> ReserveDeliveryAction(
      const base::Context& ctx, const std::optional<corestore::DurableJob>& leased,
      uint32_t ordinal, std::string_view slot, std::string_view action_json,
      std::string_view delivery_class, base::Time now);
  // The same for the older outbound_text and outbound_file jobs, whose caller supplies the
  // effect kind, the request and the item digest.
  base::Result<std::pair<bool, std::optional<DeliveryEffect>>> ReserveLegacyDeliveryAction(
      const base::Context& ctx, const std::optional<corestore::DurableJob>& leased,
      uint32_t ordinal, std::string_view slot, std::string_view kind, std::string_view request_json,
      std::string_view item_digest, base::Time now);
  // Records a failed provider call: `state` "ambiguous", "retry_wait" or "failed".
  base::Status MarkDeliveryAction(const base::Context& ctx, std::string_view job_id,
                                  uint32_t ordinal, const std::optional<DeliveryEffect>& effect,
                                  std::string_view state, std::string_view reason, base::Time now);
  // Moves an executing intent alone.
  base::Status MarkDeliveryEffect(const base::Context& ctx,
                                  const std::optional<DeliveryEffect>& effect,
                                  std::string_view state, std::string_view reason, base::Time now);
  // Records the provider's receipt of a reserved item; wakes the job watchers.
  base::Status CompleteDeliveryItem(const base::Context& ctx, std::string_view job_id,
                                    uint32_t ordinal, const std::optional<DeliveryEffect>& effect,
                                    std::string_view provider_id, std::string_view outcome_json,
                                    const std::optional<ApprovalPrompt>& prompt, base::Time now);
  // The saved receipt of an item delivered earlier (none while it is not delivered),
  // completing its intent when that is still open.
  base::Result<std::optional<ConfirmedDelivery>> RecoverConfirmedDeliveryItem(
      const base::Context& ctx, std::string_view job_id, uint32_t ordinal,
      std::string_view action_json, const std::optional<DeliveryEffect>& effect, base::Time now);
  base::Result<std::optional<ConfirmedDelivery>> recoverConfirmedDeliveryItem(
      const base::Context& ctx, std::string_view job_id, uint32_t ordinal,
      std::string_view item_digest, const std::optional<DeliveryEffect>& effect,
      std::string_view kind, base::Time now);

  // Quarantines every known account until `until` and resets every health record to
  // "starting".
  base::Status BeginDeliveryDispatchEpoch(const base::Context& ctx, base::Time until,
                                          base::Time now);
  // Grants and books a dispatch (none), or answers the time before which none may happen.
  base::Result<std::optional<base::Time>> ReserveDeliveryDispatch(
      const base::Context& ctx, std::string_view account, base::Time now,
      std::chrono::nanoseconds spacing, std::chrono::nanoseconds window, uint32_t maximum);
  // The same on the account's separate pacing of status deliveries.
  base::Result<std::optional<base::Time>> ReserveDeliveryStatusDispatch(
      const base::Context& ctx, std::string_view account, base::Time now,
      std::chrono::nanoseconds spacing, std::chrono::nanoseconds window, uint32_t maximum);
  // Extends the account's cooldown to `until` (a later stored one stays).
  base::Status SetDeliveryCooldown(const base::Context& ctx, std::string_view account,
                                   base::Time until, base::Time now);

  // The latest health record per account; the newest write wins.
  base::Status PutTransportHealth(const base::Context& ctx,
                                  const std::optional<corestore::TransportHealth>& record);
  base::Result<std::optional<corestore::TransportHealth>> TransportHealth(const base::Context& ctx,
                                                                          std::string_view account);
  // Every record by account id; the readiness source of transport states.
  base::Result<std::vector<corestore::TransportHealth>> ListTransportHealth(
      const base::Context& ctx);

  // ---- what the delivery lane consults of other stores (approvals/, sentinel/,
  // schedules/); this build keeps none of those records yet, see each header ----

  // The approval `key` (an id or a human code) at `now`, or none. `ErrData` for an empty key.
  base::Result<std::optional<corestore::Approval>> FindApproval(const base::Context& ctx,
                                                                std::string_view key,
                                                                base::Time now);
  // The approval prompt posted as `transport_message` in (`account`, `chat`), or none.
  base::Result<std::optional<PostedApprovalPrompt>> ApprovalPromptForTransport(
      const base::Context& ctx, std::string_view account, std::string_view chat,
      std::string_view transport_message);
  // Records a poll vote once per account and update id, in one write transaction. No agent
  // question is kept in this build, so a vote is never an answer; a vote on a poll that
  // carries a question is refused with `ErrPendingControl` and nothing is written, so the
  // transport keeps it until the question store exists. `ErrData` for blank identifiers or
  // a time outside the years 0 to 9999.
  base::Result<ProviderPollAnswerResult> AcceptProviderPollAnswer(
      const base::Context& ctx, std::string_view account, std::string_view update_id,
      std::string_view poll, std::string_view responder, const std::vector<uint32_t>& options,
      base::Time responded_at, base::Time now);

  // Retires the legacy sentinel drafts that the delivery job `job_id` carries; true when it
  // retired any. `ErrData` for an empty id.
  base::Result<bool> RetireLegacySentinelDelivery(const base::Context& ctx,
                                                  std::string_view job_id, base::Time now);
  // Whether the sentinel participation behind operation `operation_id` is still current; an
  // absent or non-sentinel operation is. `ErrData` for a principal that does not read.
  base::Result<bool> SentinelParticipationOperationCurrent(const base::Context& ctx,
                                                           std::string_view operation_id,
                                                           base::Time now);
  // Settles the schedule run that the ended delivery job `job_id` names. `ErrData` for an id
  // that is not a lower-case UUID or a time out of range.
  base::Status SettleScheduleDelivery(const base::Context& ctx, std::string_view job_id,
                                      base::Time now);
  // Settles every schedule run whose delivery job ended while the service was down.
  base::Status RecoverScheduleDeliveries(const base::Context& ctx, base::Time now);

  // ---- artifact records (artifacts/) ----

  base::Status PutArtifact(const base::Context& ctx, const ArtifactRef& artifact);
  base::Result<std::optional<ArtifactRef>> Artifact(const base::Context& ctx,
                                                    std::string_view digest);
  // The newest `limit` (1 to 10,000) artifacts, newest first, whatever their scope.
  base::Result<std::vector<ArtifactRef>> ListArtifacts(const base::Context& ctx, int64_t limit);
  base::Result<std::vector<ArtifactRef>> ArtifactsForJob(const base::Context& ctx,
                                                         std::string_view job_id);
  // The image artifact as `run` may see it in (account, chat, agent): an "owner_private"
  // scope admits only the run that produced it. `ErrData` otherwise or for a non-image.
  base::Result<ArtifactRef> ImageArtifactForRun(const base::Context& ctx, std::string_view digest,
                                                std::string_view account, std::string_view chat,
                                                std::string_view agent, std::string_view run);
  // The active image item `ordinal` of a context-eligible message (found through its
  // provider alias too), or none.
  base::Result<std::optional<corestore::ActiveImageMedia>> ActiveImageMedia(
      const base::Context& ctx, std::string_view account, std::string_view chat,
      std::string_view transport_id, uint32_t ordinal);
  base::Result<std::optional<uint64_t>> MessageSourceRevision(const base::Context& ctx,
                                                              std::string_view account,
                                                              std::string_view transport_id);
  // The artifact digest of a web image reference of (account, chat, agent).
  base::Result<std::string> WebImageArtifact(const base::Context& ctx, std::string_view id,
                                             std::string_view account, std::string_view chat,
                                             std::string_view agent);

  // Runs `fn` in a write transaction of the delivery class labelled "delivery.write".
  base::Status deliveryWrite(const base::Context& ctx, const StoreFn& fn);

  // ---- add-on run leases (addon_leases.cc) ----

  // Removes every add-on run lease expired at `now`, then lists by identifier the add-ons
  // leased to the agent's run that outlast `now`. `ErrData` for a run that is not a
  // lower-case UUID, an agent that is not UTF-8 or a time out of range.
  base::Result<std::vector<std::string>> AddonsForRun(const base::Context& ctx,
                                                      std::string_view agent, std::string_view run,
                                                      base::Time now);

  // ---- the runtime event log and its dispatch hook (events/) ----

  // Validates and stores `event` in its own write transaction (its `Sequence` is ignored)
  // and returns the sequence it received; wakes the job watchers after the commit. `ErrData`,
  // before any transaction, for an `ID` that is not a lower-case UUID, a `SchemaVersion` of
  // 0, a blank `Kind`, or a `Payload` that is not valid stored JSON of 1 byte to 16 MiB;
  // `errEventTimestamp` for a `Timestamp` that is not RFC 3339. The time is stored in UTC.
  // A repeated `ID` fails with the engine's constraint error and writes nothing.
  base::Result<uint64_t> AppendRuntimeEvent(const base::Context& ctx, const RuntimeEvent& event);
  // The events after `after` (2^63 or more counts as 2^63 - 1), ascending, at most `limit`
  // (above 10,000 counts as 10,000), in one read transaction. `ErrData` for a negative
  // limit or a stored row that does not decode; the session's `ErrInput` for a limit of 0.
  base::Result<std::vector<RuntimeEvent>> RuntimeEventsAfter(const base::Context& ctx,
                                                             uint64_t after, int64_t limit);
  // The greatest sequence of the log, 0 when it is empty.
  base::Result<uint64_t> LatestRuntimeEventSequence(const base::Context& ctx);
  // Installs the dispatch factory that every later write transaction consults (see
  // events/dispatch.h); returns the function that uninstalls exactly this installation.
  // `ErrData` for an empty factory or when one is installed already (it stays).
  base::Result<std::function<void()>> InstallEventDispatchFactory(EventDispatchFactory factory);
  // Queues the dispatch job of a stored event in its own write transaction; a job already
  // queued for it is kept and none is added. `ErrData` for a `Sequence` outside 1 to
  // 2^63 - 1, for an event that is not stored at that sequence exactly as given (as the log
  // returns it: normalised identifier, UTC time ending "Z"), and for a `payload` that is not
  // a JSON object. Wakes the job watchers after the commit.
  base::Status AttachRuntimeEventDispatch(const base::Context& ctx, const RuntimeEvent& event,
                                          std::string_view payload, base::Time now);

  // ---- chat sessions (chat/) ----
  // Refused arguments and stored rows that break a rule are `ErrChatSession`.

  // The session `id` (compared byte for byte), or none.
  base::Result<std::optional<corestore::ChatSession>> ChatSession(const base::Context& ctx,
                                                                  std::string_view id);
  // The active session of a conversation and agent (latest update first), or none.
  base::Result<std::optional<corestore::ChatSession>> ActiveChatSession(
      const base::Context& ctx, std::string_view account, std::string_view conversation,
      std::string_view agent);
  // Creates the local chat session `id` (lower-case, not nil) of `agent` with its
  // "session.created" event; a second call with the same identifier fails with the insert's
  // constraint error.
  base::Result<corestore::ChatSession> CreateLocalChatSession(const base::Context& ctx,
                                                              std::string_view id,
                                                              std::string_view agent,
                                                              base::Time at);
  // The session's surface events after `cursor`, at most `limit` (clamped to 1 to 500). When
  // the client cannot catch up from the log the page carries `SyncRequired` and no events.
  // `ErrChatSessionMissing` for an unknown session; `ErrChatSession` for a stored event that
  // does not decode or belong to the session.
  base::Result<ChatEventPage> ChatSessionEventsAfter(const base::Context& ctx, std::string_view id,
                                                     uint64_t cursor, int64_t limit);
  // Makes sure the channel conversation has an active session for `agent` (see
  // `ensureChannelSessionOn`) and returns it.
  base::Result<corestore::ChatSession> EnsureConversationChatSession(const base::Context& ctx,
                                                                     std::string_view account,
                                                                     std::string_view conversation,
                                                                     std::string_view agent,
                                                                     base::Time at);
  // Sessions of `agent` (every agent when none), latest update first, ties by identifier;
  // archived ones only with `include_archived`; at most `limit` (clamped to 1 to 1,000).
  base::Result<std::vector<corestore::ChatSession>> ListChatSessions(
      const base::Context& ctx, const std::optional<std::string>& agent, bool include_archived,
      int64_t limit);
  // Creates the local chat session `id` for `agent` with its "session.created" event, or
  // returns the active session it already is (`Reused`). `ErrChatSession` for an identifier
  // not lower-case or nil, a blank agent, a bad title, a parent that is not a lower-case
  // UUID or is the session itself, a time outside the years 0 to 9999; the insert's error
  // for an identifier used by another session.
  base::Result<CreatedChatSession> CreateChatSession(const base::Context& ctx, std::string_view id,
                                                     std::string_view agent,
                                                     const std::optional<std::string>& title,
                                                     const std::optional<std::string>& parent,
                                                     base::Time at);
  // Sets (or, with none, clears) the title at `expected_revision`: revision + 1 and a
  // "session.updated" event. `ErrChatSessionMissing`, `ErrChatRevisionConflict`.
  base::Result<corestore::ChatSession> RenameChatSession(const base::Context& ctx,
                                                         std::string_view id,
                                                         uint64_t expected_revision,
                                                         const std::optional<std::string>& title,
                                                         base::Time at);
  // Archives at `expected_revision`: revision and session generation + 1 and a
  // "session.archived" event; an archived session comes back unchanged.
  // `ErrChatSessionMissing`, `ErrChatRevisionConflict`.
  base::Result<corestore::ChatSession> ArchiveChatSession(const base::Context& ctx,
                                                          std::string_view id,
                                                          uint64_t expected_revision,
                                                          base::Time at);
  // The session with the verified transcript of the latest 1,000 events of its conversation
  // (oldest first) and its surface event cursor, from one read transaction.
  // `ErrChatSessionMissing`; the first event's verification error.
  base::Result<ChatBootstrap> ChatSessionBootstrap(const base::Context& ctx, std::string_view id);

  // ---- the run journal (journal/) ----
  // Refusals are `ErrRunJournal`; a side schema that does not admit a record or step is
  // `ErrRunJournalSchema`. Each write is one transaction and passes back the snapshot the
  // caller last read, which is refused once anything was appended since.

  // The side schema's preparation chain (see the format versions of the side schema):
  // each method runs the ones it builds on, then raises the format version to its own
  // target in one write transaction, accepting every version above it.
  base::Status PrepareControlRunJournal(const base::Context& ctx);                 // to 2
  base::Status PrepareTypedControlRunJournal(const base::Context& ctx);            // to 3
  base::Status PrepareRecoveryControlRunJournal(const base::Context& ctx);         // to 4
  base::Status PrepareOutcomeRecoveryControlRunJournal(const base::Context& ctx);  // to 5
  base::Status PrepareInterruptionControlRunJournal(const base::Context& ctx);     // to 6
  base::Status PrepareFailureControlRunJournal(const base::Context& ctx);          // to 7
  base::Status PrepareReasoningControlRunJournal(const base::Context& ctx);        // to 8
  base::Status PrepareDirectReasoningControlRunJournal(const base::Context& ctx);  // to 11
  base::Status PrepareHTTPReasoningControlRunJournal(const base::Context& ctx);    // to 12
  base::Status PrepareRouterReasoningControlRunJournal(const base::Context& ctx);  // to 13

  // Binds a background task's run to its job lease. The task store does not exist yet, so
  // no task is running and every binding is refused (after the binding's own check).
  base::Result<ControlRunSnapshot> BindControlRun(const base::Context& ctx,
                                                  std::string_view task_json,
                                                  const corestore::DurableJob& lease,
                                                  const ControlRunBinding& binding,
                                                  int64_t revision, base::Time now);
  // Appends `step` (copied first) to the record of `expected`. The settlement kinds and the
  // recovery steps are refused here; their own operations append them.
  base::Result<ControlRunSnapshot> AppendControlRun(const base::Context& ctx,
                                                    const ControlRunSnapshot& expected,
                                                    const ControlRunStep& step);
  // Nil while the snapshot is current and its owner may start new work at `now`.
  base::Status ControlRunBusinessCurrent(const base::Context& ctx,
                                         const ControlRunSnapshot& expected, base::Time now);
  // Appends "settled" once the run's job, operation and subject have ended; the turn
  // store's `ErrPendingControl` while a finished turn's reply is not recorded.
  base::Result<ControlRunSnapshot> SettleControlRun(const base::Context& ctx,
                                                    const ControlRunSnapshot& expected,
                                                    base::Time now);
  // The verified record of `invocation`, or none.
  base::Result<std::optional<ControlRunSnapshot>> ControlRun(const base::Context& ctx,
                                                             std::string_view invocation);
  // The verified frame `ordinal` of `invocation`, or none; `ErrRunJournal` for ordinal 0.
  base::Result<std::optional<corestore::ControlRunFrame>> ControlRunFrame(
      const base::Context& ctx, std::string_view invocation, uint64_t ordinal);
  // Every frame of `snapshot`'s journal replayed in one read transaction: nil only when they
  // lead exactly to the snapshot's record (journal/replay.cc).
  base::Status ReplayControlRun(const base::Context& ctx, const ControlRunSnapshot& snapshot);
  // Invocation identifiers after `after` (empty: from the first), ascending, at most `limit`
  // (1 to 128).
  base::Result<std::vector<std::string>> ControlRunIDs(const base::Context& ctx,
                                                       std::string_view after, int64_t limit);
  // Nil when `expected` is current, its owner held it, and a settled conversation run was
  // settled correctly.
  base::Status ControlRunCleanupCurrent(const base::Context& ctx,
                                        const ControlRunSnapshot& expected);
  // Closes a settled typed run from the worker's new epoch ("typed.detached_terminal").
  base::Result<ControlRunSnapshot> RetireDetachedTerminal(const base::Context& ctx,
                                                          const ControlRunSnapshot& expected,
                                                          std::string_view worker,
                                                          std::string_view epoch, base::Time now);
  // Records the worker's finalize receipt of a typed run from its new epoch.
  base::Result<ControlRunSnapshot> RecordDetachedOutcomeTerminal(
      const base::Context& ctx, const ControlRunSnapshot& expected, std::string_view worker,
      std::string_view epoch, const experiment::runner::v1::FinalizeRunReceipt& receipt,
      base::Time now);
  // Commits the requested cancellation of a stopped run's job and operation against its
  // exact lease, and ends its agent run "interrupted".
  base::Status AcknowledgeCancelledControlRun(const base::Context& ctx,
                                              const ControlRunSnapshot& expected, base::Time now);

  // ---- runner start records (journal/runner_start.cc) ----
  // Refusals are `ErrRunnerStart`; the writes may be repeated with the same arguments.

  // The stored start of `start`'s run, or none, in one read transaction.
  base::Result<std::optional<RunnerStartRecord>> RunnerStartFor(
      const base::Context& ctx, const experiment::runner::v1::StartRequest& start);
  // Stores `start` as its run's start candidate with the run's start input ("submitted").
  // A second start of the same operation under another run must be its automatic retry.
  base::Status PersistRunnerStartCandidate(const base::Context& ctx,
                                           const experiment::runner::v1::StartRequest& start,
                                           base::Time now);
  // Records the runner's start projection `ack` of a submitted start ("projected", the start
  // input projected at the acknowledgement's time) and returns the run's initial tip; the
  // same acknowledgement again, while the tip has not moved, changes nothing.
  base::Result<RunnerProjectionTip> PersistRunnerStartProjection(
      const base::Context& ctx, const experiment::runner::v1::StartRequest& start,
      const experiment::runner::v1::StartProjectionAck& ack);

  // ---- agent runs and add-on run leases (journal/agent_runs.cc) ----

  // The agent run `id` (a lower-case UUID, else `ErrData` without reading), or none.
  base::Result<std::optional<corestore::AgentRun>> AgentRun(const base::Context& ctx,
                                                            std::string_view id);
  // Lets `run` of `agent` use `addon` until `expires`; a repeat moves only the expiry.
  // `ErrData` for a run that is not a UUID, texts that are not UTF-8, times out of range.
  base::Status GrantAddonForRun(const base::Context& ctx, std::string_view agent,
                                std::string_view addon, std::string_view run, base::Time expires,
                                base::Time now);

  // ---- the chat run surface (chat/run_surface.cc) ----

  // Journals a provider text delta of a conversation run and grows the run's partial text
  // in one transaction. `ErrRunJournal` for another kind, text that is not UTF-8, or a
  // record of another version; `ErrChatSession` for a stale stream or a partial text that
  // would pass 8,388,608 bytes (the journal step is rolled back with it).
  base::Result<ControlRunSnapshot> AppendConversationDelta(const base::Context& ctx,
                                                           const ControlRunSnapshot& expected,
                                                           std::string_view text,
                                                           const ControlRunStep& step);
  // What a client reconnecting after delta `cursor` of `run` in stream `epoch` gets.
  // `ErrChatSessionMissing` for an unknown session.
  base::Result<ChatPartialReplayDocument> ChatPartialReplay(const base::Context& ctx,
                                                            std::string_view session_id,
                                                            std::string_view run,
                                                            std::string_view epoch,
                                                            uint64_t cursor);

  // ---- reasoning chains, attempts and cooldowns (reasoning/) ----
  // Chain-side refusals are `ErrReasoningChain`, cursor refusals `ErrReasoningCursor`.

  // Stores the chain of `run` (a lower-case UUID) for `agent` with `plan` (the contract's
  // chain rules and their error) and a deadline after `now`; a repeat with the same agent,
  // plan and deadline changes nothing, any difference is refused.
  base::Status BeginReasoningChain(const base::Context& ctx, std::string_view run,
                                   std::string_view agent,
                                   const experiment::runner::v1::ReasoningChainPlan& plan,
                                   base::Time deadline, base::Time now);
  base::Result<std::optional<ReasoningChainState>> ReasoningChain(const base::Context& ctx,
                                                                  std::string_view run);
  // Binds the run request's digest (64 hexadecimal digits) once.
  base::Status BindReasoningRequest(const base::Context& ctx, std::string_view run,
                                    std::string_view digest);
  // Reserves the next usable entry at the chain's `revision` before its deadline; none when
  // the chain is over.
  base::Result<std::optional<ReasoningAttempt>> ReserveReasoningAttempt(const base::Context& ctx,
                                                                        std::string_view run,
                                                                        int64_t revision,
                                                                        base::Time now);
  base::Status SettleReasoningAttempt(const base::Context& ctx, std::string_view attempt,
                                      const std::optional<ReasoningFailure>& failure,
                                      std::string_view safety, base::Time now);
  // Marks that the open attempt dispatches a tool; refused after its chain's deadline.
  base::Status MarkReasoningToolDispatch(const base::Context& ctx, std::string_view attempt,
                                         base::Time now);
  base::Result<bool> ReasoningAttemptCurrent(const base::Context& ctx, std::string_view attempt,
                                             base::Time now);
  base::Result<bool> ReasoningParentActive(const base::Context& ctx, std::string_view run);
  base::Result<bool> ReasoningRunCurrent(const base::Context& ctx, std::string_view run,
                                         std::string_view capability);
  // The stored failure of the entry's account or model while it cools down for `run` (the
  // attempt is then settled failed without calling the provider); none, taking the probe of
  // an expired cooldown, when the provider may be called.
  base::Result<std::optional<ReasoningFailure>> ReasoningProviderGate(const base::Context& ctx,
                                                                      const ReasoningEntry& entry,
                                                                      std::string_view run,
                                                                      base::Time now);
  base::Status SettleReasoningProvider(const base::Context& ctx, const ReasoningEntry& entry,
                                       std::string_view run,
                                       const std::optional<ReasoningFailure>& failure,
                                       std::optional<uint64_t> retry_after, base::Time now);
  // Opens every cooldown, the permanent ones included.
  base::Status ResetReasoningProviderCooldowns(const base::Context& ctx);

  // ---- the journal side of reasoning attempts (reasoning/) ----

  base::Status ValidateReasoningControlBusiness(const base::Context& ctx,
                                                const ControlRunBinding& binding, base::Time now);
  base::Status ValidateReasoningControlDisposition(const base::Context& ctx,
                                                   const ControlRunSnapshot& expected);
  base::Status ValidateReasoningConversationSettled(const base::Context& ctx,
                                                    const ControlRunSnapshot& expected);
  // Appends "reasoning.settled" to a terminal runner attempt; a settled one is only
  // re-validated.
  base::Result<ControlRunSnapshot> SettleReasoningControlRun(const base::Context& ctx,
                                                             const ControlRunSnapshot& expected,
                                                             base::Time now);
  // Seals the chain of a turn whose cancellation was requested: the reserved attempt that
  // never started fails with the cancellation, the cursor ends. `ErrPendingControl` while an
  // attempt is still running or its record past "bound".
  base::Status SealReasoningCancellation(const base::Context& ctx,
                                         const ControlRunSnapshot& expected, base::Time now);
  // Settles the attempt of a stopped runner record from its journal.
  base::Status SettleRecordedReasoningAttempt(const base::Context& ctx,
                                              const ControlRunSnapshot& expected, base::Time now);
  base::Result<ControlRunSnapshot> RetireDetachedReasoningTerminal(
      const base::Context& ctx, const ControlRunSnapshot& expected, std::string_view worker,
      std::string_view epoch, base::Time now);
  // The attempts of `run` in ordinal order.
  base::Result<std::vector<ReasoningAttemptRecord>> ReasoningAttemptRecords(
      const base::Context& ctx, std::string_view run);
  // Whether the chain's turn was interrupted; `*verdict` is the check of that interruption.
  base::Result<bool> ReasoningParentInterrupted(const base::Context& ctx, std::string_view run,
                                                base::Status* verdict);

  // ---- attempts run inside the control service (reasoning/direct.cc) ----

  // "reasoning.direct_intent": bound -> running, before the provider is called.
  base::Result<ControlRunSnapshot> StartDirectReasoningAttempt(const base::Context& ctx,
                                                               const ControlRunSnapshot& expected,
                                                               base::Time now);
  // "reasoning.direct_result" with exactly one of `result` and `failure` (not owned);
  // `retry_after` only with an OpenRouter failure.
  base::Result<ControlRunSnapshot> RecordDirectReasoningOutcome(
      const base::Context& ctx, const ControlRunSnapshot& expected,
      const experiment::runner::v1::TextResult* result,
      const experiment::runner::v1::FullRunFailure* failure, base::Time now);
  base::Result<ControlRunSnapshot> RecordDirectReasoningOutcomeWithRetryAfter(
      const base::Context& ctx, const ControlRunSnapshot& expected,
      const experiment::runner::v1::TextResult* result,
      const experiment::runner::v1::FullRunFailure* failure, std::optional<uint64_t> retry_after,
      base::Time now);
  // Records the provider's health, settles the attempt and appends
  // "reasoning.direct_retired": terminal -> consumed.
  base::Result<ControlRunSnapshot> RetireDirectReasoningOutcome(const base::Context& ctx,
                                                                const ControlRunSnapshot& expected,
                                                                base::Time now);
  // "reasoning.direct_abandoned" for a cancelled attempt that never started (the
  // cancellation must be sealed); raises the format to 14 on first use.
  base::Result<ControlRunSnapshot> AbandonDirectReasoningAttempt(const base::Context& ctx,
                                                                 const ControlRunSnapshot& expected,
                                                                 base::Time now);
  // The recorded outcome after replaying the whole journal.
  base::Result<DirectOutcome> DirectReasoningOutcome(const base::Context& ctx,
                                                     const ControlRunSnapshot& expected);

  // ---- disposal of a turn whose chain failed (reasoning/disposal.cc) ----

  // Disposes of the turn of `p` under its leased job; errors wrapped "reasoning parent
  // failure: ". Wakes the job watchers after the commit.
  base::Status DisposeReasoningConversationFailure(const base::Context& ctx,
                                                   const corestore::DurableJob& lease,
                                                   int64_t revision, base::Time now,
                                                   const ReasoningConversationParent& p);
  // The failure the chain of `run` ended with.
  base::Result<std::shared_ptr<const experiment::runner::v1::FullRunFailure>>
  InspectReasoningFailure(const base::Context& ctx, std::string_view run, base::Time at);
  // Nil when the agent run of `run` records the disposal of its chain's failure.
  base::Status ValidateReasoningParentFailure(const base::Context& ctx, std::string_view run);

  // ---- conversation turns (conversation/) ----
  // Each write is one write transaction; a refusal leaves no message, event, lane position,
  // operation, job or surface event behind and wakes nobody. Inputs are validated and the
  // event's digests and message forms computed before the transaction opens.

  // Stores `messages` (none of which starts work) and returns, by position, whether each row
  // was inserted; a row that existed gets its missing media. `ErrData` when `eligible` does
  // not match `messages` in length or a message does not encode; the first statement error
  // rolls the whole batch back. Wakes nobody.
  base::Result<std::vector<bool>> IngestMessages(const base::Context& ctx,
                                                 const std::vector<MessageEnvelope>& messages,
                                                 std::string_view source,
                                                 const std::vector<bool>& eligible);
  // Stores `message` and, when it is new and a job is given, enqueues the job unless its id
  // or idempotency key is taken. Returns (stored, queued); wakes the job watchers when
  // queued. `ErrData` for a message that does not encode or a job that does not validate.
  base::Result<std::pair<bool, bool>> IngestMessageWithJob(
      const base::Context& ctx, const MessageEnvelope& message, std::string_view source,
      bool eligible, const std::optional<corestore::DurableJob>& job);
  // Stores `message` and, when it is new, accepts the operation of `acceptance` ("command",
  // "delivery", "schedule", "agent_turn", "automation", "agent_steer", "transcription",
  // "background_task", "image_generation" or "interaction_response") at the chat's next lane
  // position with `job`, which keeps its own origin but now owns the operation. Returns
  // (stored, the operation or none). `ErrData` for malformed input, a missing job, a
  // cancelled request root and a job whose id or idempotency key is taken (nothing is then
  // stored); statement errors unchanged. Wakes the job watchers when stored.
  base::Result<std::pair<bool, std::optional<corestore::AcceptedOperation>>>
  AcceptMessageOperation(const base::Context& ctx, const MessageEnvelope& message,
                         std::string_view source, bool eligible,
                         const OperationAcceptance& acceptance,
                         const std::optional<corestore::DurableJob>& job,
                         const std::optional<std::string>& frozen_context, base::Time now);
  // Stores a conversation event that starts no turn (`ingestConversationTextOn`).
  // `ErrConversationEvent` for an unprepared event or a time outside the years 0 to 9999;
  // `ErrPendingControl` for an event that carries a sentinel request.
  base::Result<ConversationEventWrite> IngestConversationText(const base::Context& ctx,
                                                              const ConversationTextEvent& event,
                                                              std::string_view source,
                                                              bool eligible, base::Time now);
  // Accepts the event as a turn: event and message rows, the lane position, `job` (its
  // origin rewritten to own the new operation) and the "queued" operation of `acceptance`,
  // in one write transaction; the operation is none when the message already has one of
  // that kind. Errors, in the order they are decided:
  //   `ErrData` for a malformed acceptance, job, frozen context, kind or target combination
  //   or time (before the transaction);
  //   `ErrConfigurationConflict` when the active configuration is not `expected`;
  //   `ErrLiveInput` for a steering target that is not a running agent run of the message's
  //   chat and the acceptance's agent under `expected`;
  //   `ErrData` for a cancelled request root;
  //   `ErrConversationEvent` for another event under the same identity;
  //   the mute aborts and the uniqueness failure of a job id or idempotency key that is taken;
  //   the correction errors of `replacePausedOn`.
  // Wakes the job watchers after a commit that created an operation.
  base::Result<ConversationTurnAcceptance> AcceptConversationTextTurn(
      const base::Context& ctx, const ConversationTextEvent& event, std::string_view source,
      bool eligible, const OperationAcceptance& acceptance, const corestore::DurableJob& job,
      std::string_view frozen_context, const Configuration& expected, base::Time now);
  // A turn that corrects the paused turn `target`; `ErrPausedRunChanged` for a target that is
  // not a non-nil lower-case UUID, `errPausedIneligible` when it is no longer the eligible
  // paused turn.
  base::Result<ConversationTurnAcceptance> AcceptConversationTextCorrection(
      const base::Context& ctx, const ConversationTextEvent& event, std::string_view source,
      bool eligible, const OperationAcceptance& acceptance, const corestore::DurableJob& job,
      std::string_view frozen_context, const Configuration& expected, std::string_view target,
      base::Time now);
  // A turn that corrects whichever paused turn is eligible; an ordinary turn when none is.
  base::Result<ConversationTurnAcceptance> AcceptConversationTextImplicitCorrection(
      const base::Context& ctx, const ConversationTextEvent& event, std::string_view source,
      bool eligible, const OperationAcceptance& acceptance, const corestore::DurableJob& job,
      std::string_view frozen_context, const Configuration& expected, base::Time now);
  // A steering message for the running agent run `target_run`; `ErrLiveInput` for a run
  // identifier that is not a non-nil lower-case UUID.
  base::Result<ConversationTurnAcceptance> AcceptConversationTextSteer(
      const base::Context& ctx, const ConversationTextEvent& event, std::string_view source,
      bool eligible, const OperationAcceptance& acceptance, const corestore::DurableJob& job,
      std::string_view frozen_context, const Configuration& expected,
      std::string_view target_run, base::Time now);
  // The acceptance with every target and batch spelled out and no guard.
  base::Result<ConversationTurnAcceptance> acceptConversationTextTurn(
      const base::Context& ctx, const ConversationTextEvent& event, std::string_view source,
      bool eligible, const OperationAcceptance& acceptance, const corestore::DurableJob& job,
      std::string_view frozen_context, const Configuration& expected,
      const std::optional<std::string>& target, const std::optional<std::string>& live_target,
      base::Time now, const std::vector<ContinuationBatch>& batches);
  // The whole acceptance. A continuation batch and a sentinel request are refused with
  // `ErrPendingControl` before anything is written.
  base::Result<ConversationTurnAcceptance> acceptConversationTextTurnGuarded(
      const base::Context& ctx, const conversationTurnRequest& request);

  // The paused predecessors of operation `id`, oldest first, each with its input, operation
  // and message, in one read transaction; empty when `id` is no retry correction. Errors of
  // `retryCorrectionSourcesOn`, `retryCorrectionEventOn` (also for the request's root) and
  // `retryCorrectionSourceOn`.
  base::Result<std::vector<RetryCorrectionSource>> RetryCorrectionInputs(const base::Context& ctx,
                                                                         std::string_view id);
  // Whether operation `id` can serve as a correction's predecessor (its source still
  // builds). `ErrData` for a missing operation; the errors of `retryCorrectionSourceOn`.
  base::Status ValidateRetryCorrectionPredecessor(const base::Context& ctx, std::string_view id);
  // `conversationTurnLineageOn` in one read transaction.
  base::Status ConversationTurnLineage(const base::Context& ctx, std::string_view id);

  // ---- conversation claims (conversation/claims.cc) ----
  // Refusals are `ErrConversationClaim` unless named otherwise.

  // Creates the claim side schema when it is absent (an intact one is left alone);
  // `ErrConversationClaimSchema` for a damaged one.
  base::Status PrepareConversationClaims(const base::Context& ctx);
  // `LeaseDueJob` of `kind` ("agent_turn", "conversation_continuation", "agent_steer" or
  // "participation_turn") whose lease transaction also writes the job's claim for `process`
  // under configuration revision `revision`. A bad owner, revision or kind is refused before
  // the database is touched; a missing side schema is `ErrConversationClaimSchema` and
  // leases nothing; a lease that is no longer current under `revision` is the lease check's
  // `ErrRunJournal` and leaves the job due. None when nothing is due. Wakes nobody.
  base::Result<std::optional<corestore::DurableJob>> LeaseDueConversationClaim(
      const base::Context& ctx, base::Time now, const std::optional<std::string>& kind,
      std::string_view owner, int64_t lease_seconds, const ConversationClaimOwner& process,
      int64_t revision);
  // The verified claim of (`job_id`, `token`); none without side schema or row.
  base::Result<std::optional<ConversationClaimSnapshot>> ConversationClaim(
      const base::Context& ctx, std::string_view job_id, std::string_view token);
  // At most `limit` (1 to 128) open claims after the cursor (`after_job`, `after_token`;
  // empty for the first page), ordered by job and lease token; each fully verified, and the
  // first that fails fails the page. Empty without side schema.
  base::Result<std::vector<ConversationClaimSnapshot>> PendingConversationClaims(
      const base::Context& ctx, std::string_view after_job, std::string_view after_token,
      int64_t limit);
  // Records `plan` on the claimed, still current claim `expected` at `now` (not before its
  // last write): revision + 1. The same plan again returns the stored claim unchanged, another
  // plan is refused. `ErrPendingControl` when execution of the job may have begun.
  base::Result<ConversationClaimSnapshot> RecordConversationClaimPlan(
      const base::Context& ctx, const ConversationClaimSnapshot& expected, base::Time now,
      const ConversationClaimPlan& plan);
  // Settles the claimed turn of `expected`, which provably never began to execute, at
  // `now` (conversation/claim_recovery.cc): back to its queue with its attempt given back
  // ("deferred"), cancelled, its unissued chain retired first, or disposed of as a failed
  // reasoning turn ("reasoning_failed"); claim revision + 1. `ErrPendingControl` ("Control
  // dependency not yet implemented; runtime promotion refused") for anything that suggests
  // execution began, and for steering claims; nothing is written then. Wakes the job
  // watchers after the commit.
  base::Result<ConversationClaimSnapshot> RecoverUnstartedConversationClaim(
      const base::Context& ctx, const ConversationClaimSnapshot& expected, base::Time now);
  // The same for an unplanned claim (a planned one is refused) after the worker
  // registrations changed.
  base::Result<ConversationClaimSnapshot> DeferUnplannedConversationClaim(
      const base::Context& ctx, const ConversationClaimSnapshot& expected, base::Time now);
  base::Result<ConversationClaimSnapshot> recoverUnstartedConversationClaim(
      const base::Context& ctx, const ConversationClaimSnapshot& expected, base::Time now,
      std::string_view reason, bool unplanned);

  // ---- start material of a typed run (conversation/start_material.cc) ----

  // The start material of revision zero for the turn leased by `lease`: a context snapshot
  // `snapshot` binding exactly the turn's triggering event as input `input`, under the
  // running configuration `revision` and the context epoch `epoch`. `transport` is
  // "telegram", "whatsapp" or "local_tui". Reads only. Refusals are `ErrContextBase`; a
  // stale lease is `ErrRunJournal`.
  base::Result<ConversationStartMaterial> PrepareConversationStartMaterial(
      const base::Context& ctx, const corestore::DurableJob& lease, int64_t revision,
      std::string_view transport, std::string_view input, std::string_view snapshot,
      uint64_t epoch, base::Time now);
  // The recovery context text of the turn of `operation` (empty when no earlier run of its
  // conversation was interrupted), in one read transaction.
  base::Result<std::string> ConversationRecoveryContext(const base::Context& ctx,
                                                        std::string_view operation);
  // Interrupts the reasoning attempt of `expected`, whose owner `worker` now runs under
  // `epoch`, in one write transaction (conversation/interruption_write.cc); a second
  // interruption is refused. Wakes the job watchers after the commit.
  base::Result<ControlRunSnapshot> InterruptDetachedReasoningConversation(
      const base::Context& ctx, const ControlRunSnapshot& expected, std::string_view worker,
      std::string_view epoch, base::Time now);
  // `validateInterruptedConversationOn` in one read transaction.
  base::Status ValidateInterruptedConversation(const base::Context& ctx,
                                               const ControlRunSnapshot& expected);

  // ---- context bases (context/base_store.cc) ----
  // Refusals and mismatches are `ErrContextBase`.

  // Stores the prepared `base` with its members, sources and the run's start revision;
  // false when an identical base is already stored. A second run of the operation may store
  // its base only as the operation's automatic retry at `now`.
  base::Result<bool> PersistContextBase(const base::Context& ctx, const ContextBase& base,
                                        base::Time now);
  // The cache state of the stored base that matches `base`, or none when none is stored.
  base::Result<std::optional<ContextBaseState>> ContextBaseFor(const base::Context& ctx,
                                                               const ContextBase& base);
  // The runner's projected start of `start` is `ack`, and `base` is its stored context.
  base::Status ValidateRunnerStartContext(const base::Context& ctx,
                                          const experiment::runner::v1::StartRequest& start,
                                          const experiment::runner::v1::StartProjectionAck& ack,
                                          const ContextBase& base);

  // ---- conversation run binding (conversation/binding.cc) ----
  // Each binds the turn leased by `lease` under configuration `revision` to a new run journal
  // invocation "bound" with the turn's agent run and chat run surface, in one write
  // transaction; binding the same invocation again with the same inputs returns it as
  // stored. Refusals are `ErrRunJournal` (`ErrRunJournalSchema` for a journal format the run
  // cannot use); a failure inside the transaction is wrapped "conversation bind <stage>".

  // A legacy run (record version 2, no reasoning attempt).
  base::Result<ControlRunSnapshot> BindConversationRun(const base::Context& ctx,
                                                       const corestore::DurableJob& lease,
                                                       int64_t revision, base::Time now,
                                                       const ControlRunBinding& binding);
  // One attempt of the turn's reasoning chain (record version 2); later attempts of a chain
  // keep the first attempt's chat run surface.
  base::Result<ControlRunSnapshot> BindReasoningConversationAttempt(
      const base::Context& ctx, const corestore::DurableJob& lease, int64_t revision,
      base::Time now, const ControlRunBinding& binding);
  // A typed run (record version 3) whose start request names the turn's operation and
  // conversation.
  base::Result<ControlRunSnapshot> BindTypedConversationRun(const base::Context& ctx,
                                                            const corestore::DurableJob& lease,
                                                            int64_t revision, base::Time now,
                                                            const ControlRunBinding& binding);
  // Stores `result` (a committed conversation result, non-empty stored JSON of at most
  // 16 MiB) on the turn's operation for the run of `expected` in phase "terminal", and
  // commits the conversation's context epoch to the result's thread, in one write
  // transaction. A repeat with the same JSON value returns the stored text; `ErrRunJournal`
  // for anything stale or different, and for a rotated epoch; `ErrPendingControl` for a
  // reaction on the local chat.
  base::Result<std::string> CheckpointConversationRunResult(const base::Context& ctx,
                                                            const ControlRunSnapshot& expected,
                                                            std::string_view result,
                                                            base::Time now);
  // The checkpoint with the run's completed terminal committed in the same transaction
  // (its representation, response anchor and members; a repeat of the same terminal writes
  // nothing): for a typed run, or a reasoning attempt whose completed result `terminal`
  // carries. Also accepted in phase "settled" or "consumed". `ErrRunJournal` without a
  // terminal; the terminal commit's refusals are `ErrLiveInput`.
  base::Result<std::string> CheckpointTypedConversationResult(
      const base::Context& ctx, const ControlRunSnapshot& expected, std::string_view result,
      const experiment::runner::v1::Completed* terminal, base::Time now);
  base::Result<std::string> CheckpointReasoningConversationResult(
      const base::Context& ctx, const ControlRunSnapshot& expected, std::string_view result,
      const experiment::runner::v1::Completed* terminal, base::Time now);
  // The steering jobs whose live inputs the committed terminal of `start`'s run represented,
  // still running under their leases, for the caller to complete; `ErrLiveInput` for a run
  // without that terminal or an input whose steering operation or job does not agree.
  base::Result<std::vector<corestore::DurableJob>> RepresentedSteeringJobs(
      const base::Context& ctx, const experiment::runner::v1::StartRequest& start,
      const experiment::runner::v1::Completed& terminal);
  // Records the reply of the run of `expected` (phase "terminal", "settled" or "consumed")
  // once and finishes its output, in one write transaction that wakes the job watchers: in
  // the local chat the assistant's message and its "local_tui" event, in a Telegram or
  // WhatsApp chat the message with its delivery job (a reaction: its job alone). A repeat
  // returns the stored reply's event and writes nothing new. `ErrRunJournal` for a stale run
  // or lease, `ErrConversationEvent` for a stored reply that differs, `ErrDigest` for a
  // delivery job under the reply's key with other contents, `ErrPendingControl` for an
  // outcome or account this store cannot deliver.
  base::Result<ConversationEventWrite> PublishConversationLocalReply(
      const base::Context& ctx, const ControlRunSnapshot& expected, base::Time now);
  base::Result<std::string> checkpointConversationRunResult(
      const base::Context& ctx, const ControlRunSnapshot& expected, std::string_view result,
      const experiment::runner::v1::Completed* terminal, base::Time now);
  base::Result<ControlRunSnapshot> bindConversationRun(const base::Context& ctx,
                                                       const corestore::DurableJob& lease,
                                                       int64_t revision, base::Time now,
                                                       const ControlRunBinding& binding,
                                                       uint32_t version);

  // ---- conversation generations and cancellation (conversation/generations.cc) ----

  // The chat's generation; 0 without a lane row. `ErrData` for a stored value that is not
  // a non-negative integer.
  base::Result<uint64_t> ConversationGeneration(const base::Context& ctx,
                                                std::string_view account, std::string_view chat);
  // `advanceConversationGenerationOn` in one write transaction at `now`; wakes the job
  // watchers after the commit.
  base::Result<uint64_t> AdvanceConversationGeneration(const base::Context& ctx,
                                                       std::string_view account,
                                                       std::string_view chat,
                                                       std::string_view reason,
                                                       const std::optional<std::string>& preserve,
                                                       base::Time now);
  // Requests the cancellation of the job of the local-chat turn `public_id` run by the
  // still current journal `expected`: true when the job row took the request (the job watchers
  // are then woken). False, changing nothing, for a run that is no longer active, another
  // account or public identifier, an operation with a result or a job no longer running under
  // the run's lease. `ErrRunJournal` for a stale snapshot or an owner that no longer holds it.
  base::Result<bool> RequestConversationCancellation(const base::Context& ctx,
                                                     const ControlRunSnapshot& expected,
                                                     std::string_view public_id, base::Time now);
  // Disposes of the runner failure that ended the typed run of `expected` (phase
  // "terminal"): the turn queued again 30 s later for an automatic retry or failed, its agent
  // run interrupted, its chat surface finished, its context epoch rotated (not after an
  // authentication failure) and the invocation settled with "typed.failure_disposition".
  // Errors read "conversation failure <stage>: ..."; a run with a reasoning chain is
  // `ErrPendingControl`. Wakes the job watchers after the commit.
  base::Result<ControlRunSnapshot> DisposeTypedConversationFailure(
      const base::Context& ctx, const ControlRunSnapshot& expected, base::Time now);
  // Nil when the settled run of `expected` proves its failure disposition.
  base::Status ValidateConversationFailureDisposition(const base::Context& ctx,
                                                      const ControlRunSnapshot& expected);

  // ---- Codex context epochs (context/epochs.cc) ----
  // Argument and stored-row faults are `ErrData`; none of these wakes the job watchers.

  // The key's live epoch, or none.
  base::Result<std::optional<ContextEpoch>> CurrentContextEpoch(const base::Context& ctx,
                                                                const ThreadContext& key);
  // The key's live epoch when it has `worker` and `fingerprint` (no write); otherwise the
  // live epoch is rotated and the next one opened, carrying over the thread of an epoch that
  // the restart rotated under the same worker and fingerprint, or adopting the key's last
  // thread for its very first epoch when the fingerprint matches.
  base::Result<ContextEpoch> ReserveContextEpoch(const base::Context& ctx, std::string_view worker,
                                                 std::string_view fingerprint,
                                                 const ThreadContext& key, base::Time now);
  // `commitContextEpochOn` in one write transaction after checking the arguments.
  base::Result<bool> CommitContextEpoch(const base::Context& ctx,
                                        const std::optional<std::string>& thread,
                                        const std::optional<std::string>& projected,
                                        base::Time now, const ContextEpoch& expected);
  // Rotates the key's live epoch for `reason` (at most 8,192 bytes, may be empty); false when
  // the key has none.
  base::Result<bool> RotateContextEpoch(const base::Context& ctx, std::string_view reason,
                                        base::Time now, const ThreadContext& key);

  // ---- conversation reads (conversation/) ----
  // Each is one read transaction and writes nothing. Limits outside their ranges are refused
  // before the database is touched; a limit of 0 is the session's `ErrInput`.

  // The model and reasoning effort overrides of `agent` in (`account`, `chat`); the effort
  // is folded to lower case. `ErrData` for a stored value that is not text or an effort
  // outside "minimal", "low", "medium", "high", "xhigh", "max" and "ultra".
  base::Result<corestore::ConversationSettings> ConversationSettings(const base::Context& ctx,
                                                                     std::string_view account,
                                                                     std::string_view chat,
                                                                     std::string_view agent);
  // The `limit` (0 to 10,000) newest context-eligible messages of the chat up to and including
  // the message `source`, oldest first. `ErrData` for a limit out of range or a source that is
  // not stored; `ErrConversationEvent` for a row that does not convert.
  base::Result<std::vector<MessageEnvelope>> RecentContextThrough(const base::Context& ctx,
                                                                  std::string_view account,
                                                                  std::string_view chat,
                                                                  std::string_view source,
                                                                  int64_t limit);
  // A page of at most `limit` (0 to 1,001) messages for display, oldest first: the eligible
  // ones, or every one of the account "local" when `local`; only those stored before the
  // message `before` when given (none when it is not stored).
  base::Result<std::vector<MessageEnvelope>> ConversationHistoryForDisplay(
      const base::Context& ctx, std::string_view account, std::string_view chat, bool local,
      const std::optional<std::string>& before, int64_t limit);
  base::Result<corestore::ConversationVoiceProfile> ConversationVoiceProfile(
      const base::Context& ctx, std::string_view account, std::string_view chat,
      std::string_view agent);
  // The branches of `agent` in (`account`, `chat`), most recently updated first. The branch
  // decoder's error for a stored branch that does not decode; `ErrData` for a value that is
  // not text.
  base::Result<std::vector<ConversationBranchSummary>> ConversationBranches(
      const base::Context& ctx, std::string_view account, std::string_view chat,
      std::string_view agent);
  // The `limit` (1 to 50) newest images of eligible messages with an active derivative of the
  // message's current revision, newest first. `ErrData` for an empty account or chat, a
  // limit out of range or a stored value of the wrong kind.
  base::Result<std::vector<ConversationMediaReference>> RecentConversationMedia(
      const base::Context& ctx, std::string_view account, std::string_view chat, uint32_t limit);
  base::Result<bool> ConversationOwnerPrivate(const base::Context& ctx, std::string_view run);
  // Whether any conversation job ("agent_turn", "agent_steer", "conversation_continuation")
  // is "running" or "interrupted". `ErrRunJournal` for an answer that does not read.
  base::Result<bool> ConversationRecoveryRequired(const base::Context& ctx);

  // What the outbox delivered or tried to deliver for the request of operation `id` and for
  // the agent's other turns of the last 24 hours in the conversation, with confirmed
  // deliveries no operation of the chat owns: one canonical document of at most 16 records and
  // 12,000 bytes of them, or none (no agent, a cancelled request, a reset conversation,
  // nothing delivered). `ErrData` for an identifier that is not a lower-case UUID, a time
  // outside the years 0 to 9999, a missing operation or a stored value that does not decode.
  base::Result<std::optional<std::string>> ConversationDeliveryContext(const base::Context& ctx,
                                                                       std::string_view id,
                                                                       base::Time now);
  // The approvals requested for the agent of operation `id` in its conversation generation in
  // the last 24 hours, newest first, at most 16: one canonical document or none. `ErrData`
  // as above and for an unknown approval status or an expiry that does not read.
  base::Result<std::optional<std::string>> ConversationApprovalContext(const base::Context& ctx,
                                                                       std::string_view id,
                                                                       base::Time now);

  // A page of the retained text of the context-eligible message `id` (found through its
  // provider alias too): its canonical event's text, else its stored projection. None for no
  // such message or a revoked, deleted or expired one. `ErrMessageTextInput` for a bad page
  // request, a changed revision or an offset inside a character; `ErrData` for stored values
  // of the wrong kind.
  base::Result<std::optional<MessageTextPage>> ReadMessageText(
      const base::Context& ctx, std::string_view account, std::string_view chat,
      std::string_view id, const std::optional<std::string>& revision, uint64_t offset,
      uint64_t max_bytes);
  // A page of the text of message `target` as quoted by the replying message `source`: the
  // quoted message's canonical event, else the quoted envelope frozen with the reply's
  // operation. None when no permitted reply snapshot exists, it quotes nothing, or the quoted
  // message is revoked, deleted or expired. Errors as `ReadMessageText`, and `ErrData` for a
  // snapshot that does not decode or quotes another message, or `now` out of range.
  base::Result<std::optional<MessageTextPage>> ReadQuotedMessageText(
      const base::Context& ctx, std::string_view account, std::string_view chat,
      std::string_view target, std::string_view source, const std::optional<std::string>& revision,
      uint64_t offset, uint64_t max_bytes, base::Time now);

  // ---- channel ingress (ingress/) ----

  // ---- provider media group buffers (one transaction each; `ErrData` for every refused
  // argument, conflict, full buffer, disagreeing count, stale or impossible delivery and
  // malformed stored buffer, with nothing written) ----

  // Stores one member, opening the group's buffer with it when there is none. A repetition
  // with the same cursor, payload and index is a duplicate and changes nothing.
  base::Result<corestore::TransportGroupOutcome> AdmitTransportGroup(const base::Context& ctx,
                                                          const corestore::TransportGroupAdmission& admission,
                                                          base::Time now);
  // Records the member count the provider announced; none (no error, nothing kept) when the
  // group has no buffer yet.
  base::Result<std::optional<corestore::TransportGroup>> ObserveTransportGroup(
      const base::Context& ctx, const corestore::TransportGroupExpectation& expectation, base::Time now);
  // Seals or expires the account's due open groups, then lists its sealed and expired ones,
  // oldest first, at most `limit` (clamped to 1 to 100), with the next open deadline.
  base::Result<corestore::ReadyTransportGroups> ReadyTransportGroups(const base::Context& ctx,
                                                          std::string_view provider,
                                                          std::string_view account,
                                                          base::Time now, int64_t limit);
  // Marks a sealed or expired group delivered at its current revision; a delivered group is
  // returned unchanged whatever revision is given.
  base::Result<corestore::TransportGroup> DeliverTransportGroup(const base::Context& ctx,
                                                     std::string_view buffer,
                                                     uint64_t expected_revision, base::Time now);
  base::Result<std::optional<corestore::TransportGroup>> TransportGroup(const base::Context& ctx,
                                                             std::string_view buffer);

  // The media source of a context-eligible message (found through its provider alias too),
  // or none. `ErrData` for stored values of the wrong kind.
  base::Result<std::optional<corestore::ImageMediaSource>> ImageMediaSource(
      const base::Context& ctx, std::string_view account, std::string_view chat,
      std::string_view id);

  // Whether `event` (prepared) was stored before, in one read transaction: a copy of it with
  // the first delivery's owner, activated and mentioned flags, chat kind, observed time and
  // (when missing) display name, and `Existed` true when its digest then equals the stored
  // one. `ErrConversationEvent` for an unprepared event or a corrupt stored row; a
  // `transportTextConflict` error when the content differs.
  base::Result<RetainedTransportText> RetainTransportTextAdmission(
      const base::Context& ctx, const ConversationTextEvent& event);
  // Revises the stored event of `incoming` to its complete caption when the stored one is a
  // WhatsApp caption the live path cut short; true when a new version was written (the job
  // watchers are woken after the commit). `ErrConversationEvent` for an unprepared event, a
  // time outside the years 0 to 9999 or a version that cannot grow.
  base::Result<bool> RecoverTransportCaption(const base::Context& ctx,
                                             const ConversationTextEvent& incoming,
                                             base::Time now);
  // Whether `provider` is a message a transport reported as sent by `account` itself.
  base::Result<bool> IsOutbound(const base::Context& ctx, std::string_view account,
                                std::string_view provider);
  // The chat's setting for a message arriving while a turn runs: "steer" (also without a
  // setting) or "queue"; `ErrData` for any other stored value.
  base::Result<std::string> ConversationNewMessageMode(const base::Context& ctx,
                                                       std::string_view account,
                                                       std::string_view chat,
                                                       std::string_view agent);
  // Records a new group message of a participant muted at `now` as permanently excluded, in
  // one write transaction; true when the message is excluded (also when it already was).
  base::Result<bool> ExcludeMutedGroupMessage(const base::Context& ctx, std::string_view platform,
                                              const MessageEnvelope& m, base::Time now);
  base::Result<bool> GroupMessageExcluded(const base::Context& ctx, std::string_view platform,
                                          std::string_view account, std::string_view chat,
                                          std::string_view provider);
  // The message and event without the quoted references, attachments and parts whose source
  // is excluded, or withheld while a mute applies in the group (unless the caller admitted
  // it itself in `admitted`). `ErrConversationEvent` for event parts that do not decode.
  base::Result<StrippedQuotes> StripExcludedQuotes(const base::Context& ctx,
                                                   const MessageEnvelope& message,
                                                   const std::optional<ConversationTextEvent>& event,
                                                   const std::set<AdmittedMessage>& admitted,
                                                   base::Time now);
  // Whether the quoted message `target` (directly or through its alias) is stored with media.
  base::Result<bool> TransportQuoteHasMedia(const base::Context& ctx, std::string_view account,
                                            std::string_view chat, std::string_view target);
  // Whether the quoted message `target` may be recovered: not excluded, not another
  // participant's hidden message, not revoked, deleted or expired, and not an unknown message
  // of another participant while a mute applies in the group.
  base::Result<bool> QuoteRecoveryPermitted(const base::Context& ctx, std::string_view account,
                                            std::string_view chat, std::string_view target,
                                            bool from_me, base::Time now);
  // The message `message` replies to: its eligible stored row, else the quote frozen with the
  // reply's accepted operation when that is still permitted; none otherwise. `ErrData` for a
  // frozen quote of another message.
  base::Result<std::optional<StoredHistoryMessage>> QuotedHistoryMessage(
      const base::Context& ctx, const MessageEnvelope& message, base::Time now);
  // Applies the lifecycle report `l` and the decoded normalized event (none: nullptr) in one
  // write transaction: the report recorded once, the plain message update, a visible event
  // stored as a message of its own or the target revised (an edit, or the tombstone of a
  // deletion) with its derivatives withdrawn and the sentinel reconciled. Nothing is written
  // on any failure. `ErrConversationEvent` for a time outside the years 0 to 9999, an edit
  // that does not match the stored event, a revision of a deleted event or a version that
  // cannot grow; the sentinel's `ErrData`; statement errors unchanged.
  base::Result<LifecycleResult> ApplyTransportLifecycle(const base::Context& ctx,
                                                        const TransportLifecycle& l,
                                                        const ConversationTextEvent* normalized,
                                                        bool eligible, base::Time now);
  // Accepts the "transcription" operation of `event` with its `job` ("transcribe") through
  // the turn acceptance: event, operation and job together or nothing. `ErrData` for a kind,
  // job payload, request or agent that does not match; the acceptance's errors.
  base::Result<ConversationTurnAcceptance> AcceptConversationTranscription(
      const base::Context& ctx, const ConversationTextEvent& event, bool eligible,
      const OperationAcceptance& acceptance, const corestore::DurableJob& job,
      std::string_view frozen_context, const Configuration& expected, base::Time now);
  // `transcriptionSourceOn` in one read transaction.
  base::Result<corestore::TranscriptionSource> TranscriptionSource(const base::Context& ctx,
                                                                   const corestore::DurableJob& job,
                                                                   base::Time now);
  // Saves the remote progress of the leased job (keeping a stored "social_evidence") and
  // extends its lease by 60 seconds. `ErrData` for a job, lease or source that does not match.
  base::Status CheckpointTranscription(const base::Context& ctx, const corestore::DurableJob& job,
                                       std::string_view progress, base::Time now);
  // Stores the transcript of the job's source at `revision` with its lineage row; the first
  // transcript of a source is returned as it is (inserted false). `ErrData` for bad input, a
  // skipped source or a stale revision.
  base::Result<std::pair<StoredTranscript, bool>> RetainTranscription(
      const base::Context& ctx, const corestore::DurableJob& job, uint64_t revision,
      std::string_view text, const std::optional<std::string>& language, std::string_view model,
      std::string_view segments, base::Time now);
  // Puts running "transcribe" jobs whose lease expired back in the queue when their transcript
  // or a resumable remote observation exists; the number re-queued.
  base::Result<int64_t> RecoverTranscriptionObservations(const base::Context& ctx, base::Time now);

  // WAL checkpoint of the database.
  base::Status Checkpoint(const base::Context& ctx);
  // Inside a `view`: "PRAGMA integrity_check" must answer one row "ok", then
  // "PRAGMA foreign_key_check" and "PRAGMA cipher_integrity_check" no row; otherwise
  // `ErrSchema` (a longer report than the limits allow is the driver's `ErrLimit`).
  base::Status VerifyIntegrity(const base::Context& ctx);
  // `VerifyIntegrity`, then the driver's compaction into the new file `output`.
  base::Status CompactTo(const base::Context& ctx, std::string_view output, std::string_view key);

 private:
  friend class PreparedStore;
  friend base::Status CreateExclusive(const base::Context&, std::string_view, std::string_view,
                                      std::string_view, base::Time, std::unique_ptr<Store>*);
  explicit Store(std::unique_ptr<sqlcipher::DB> db);

  // One write transaction running the single statement of the job catalog's `fn` that
  // begins with `prefix`; its changed-row count. Wakes nobody.
  base::Result<int64_t> recoveryUpdate(const base::Context& ctx, std::string_view fn,
                                       std::string_view prefix,
                                       const std::vector<sqlcipher::Value>& args);
  // A read of one job row by the statement of `fn` that begins with the job columns.
  base::Result<std::optional<corestore::DurableJob>> jobQuery(
      const base::Context& ctx, std::string_view fn, const std::vector<sqlcipher::Value>& args);

  // The rename and archive of a chat session at an expected revision.
  base::Result<corestore::ChatSession> mutateChatSession(const base::Context& ctx,
                                                         std::string_view id,
                                                         uint64_t expected_revision,
                                                         const std::optional<std::string>& title,
                                                         bool archive, base::Time at);

  // The schema check of every transaction, skipped when nothing changed since it last
  // passed on this connection. Returns the ledger tip.
  base::Result<int64_t> checkedSchemaOn(sqlcipher::Session& session);

  std::unique_ptr<sqlcipher::DB> db_;
  const std::shared_ptr<EventDispatchSlot> dispatch_slot_;
  mutable std::mutex changes_mu_;
  uint64_t change_generation_ = 0;             // guarded by changes_mu_
  std::shared_ptr<JobChangeChannel> changes_;  // guarded by changes_mu_
};

// Reads the active configuration revision inside an open transaction: none without an active
// row; `ErrData` for two active rows, an identifier that is not a positive integer, a JSON
// text that is not valid stored JSON, or a digest other than the lower-case SHA-256 of it.
base::Result<std::optional<Configuration>> configurationOn(sqlcipher::Session& session);

// The active revision of the database file at `path` (absolute), read through a read-only
// connection of its own that is closed on every path; none without an active revision. The
// driver's errors of the open, the read's errors and `ErrData` for a malformed row.
base::Result<std::optional<ConfigurationRevision>> ReadActiveConfigurationRevision(
    const base::Context& ctx, std::string_view path, std::string_view key);

// Runs every statement of the job catalog's `fn` in order, each with its own argument list,
// and returns their changed-row counts. The number of lists must equal the number of
// statements (else the process stops: a defect of the build).
base::Result<std::vector<int64_t>> execStatements(
    sqlcipher::Session& session, std::string_view fn,
    const std::vector<std::vector<sqlcipher::Value>>& args);
// Requests cancellation of job `id` and of its request: 1 when this call put the request
// on the job, 0 for a finished or unknown job.
base::Result<int64_t> cancelJobOn(sqlcipher::Session& session, std::string_view id, base::Time now);
// Cancels the request family of the job's operation (climbing to its ancestors when
// `climb`), with its pending continuation inputs and intents.
base::Status cancelTaskOn(sqlcipher::Session& session, std::string_view job_id, bool climb,
                          std::string_view now);
// Cancels the active jobs of a conversation but `spare`; the first job cancelled, or none.
base::Result<std::optional<std::string>> cancelActiveConversationJobsOn(
    sqlcipher::Session& session, std::string_view account, std::string_view chat,
    std::string_view agent, const std::optional<std::string>& spare, base::Time now);
// The effect intents of an operation as JSON objects in slot order.
base::Result<std::vector<std::string>> operationEffectsOn(sqlcipher::Session& session,
                                                          std::string_view operation_id);
// Inside a write transaction: records, for every running agent run of a running job's
// current lease, whether its turn may be retried after a restart.
base::Status recordInterruptedRunFailuresOn(sqlcipher::Session& session, base::Time now);
// Withdraws or corrects the final failure notice of an operation's request once a result
// has been proven for it.
base::Status reconcileProvenResult(sqlcipher::Session& session, std::string_view operation_id,
                                   base::Time now);

}  // namespace quorvel::corestore
