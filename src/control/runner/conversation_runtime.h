// The conversation runtime: the durable-job handler of the conversation lanes. It owns the
// lane's job engine (and an idle steering engine), claims conversation jobs with a durable
// claim of this process, turns each leased job into one attempt (lease and owner checks,
// execution input, reasoning capacity, typed plan) and runs the plan's reasoning chain: it
// records the chain, reserves attempts in plan order, asks the provider gate, runs each
// attempt, and either publishes the first text result or disposes of the turn as failed
// once no entry is left. Every store step is its own write transaction; what cannot be
// proved is left leased for reconciliation, never guessed.
//
// In this build only typed plans with a reasoning chain run: a legacy plan (no typed
// composer, or none composed) needs a registered runner, which no owner has yet, so it is
// left for reconciliation; steering jobs are never claimed by a live text target.
//
// Thread-safe: any number of job workers may run turns at once; each turn's chain runs on
// its own worker, one attempt after another. Start and stop exclude each other.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "control/configuration/running.h"
#include "control/jobloop/engine.h"
#include "control/policy/lease.h"
#include "control/provider/local_openai.h"
#include "control/runner/direct_tools.h"
#include "control/runner/journal.h"
#include "control/runner/local_attempt.h"
#include "control/runner/local_planner.h"
#include "control/runner/owners.h"
#include "control/runner/plan_authority.h"
#include "control/runner/reasoning_capacity.h"
#include "storage/corestore/store.h"

namespace quorvel::runner {

// Typing and progress indications of one run in its chat.
class ConversationFeedbackSession {
 public:
  virtual ~ConversationFeedbackSession() = default;
  virtual void Progress(std::string_view phase) = 0;
  virtual void Stop(bool unresolved) = 0;
};

// Starts the feedback session of a run (none when the chat gets none) and hears of its
// job's settlement.
class ConversationFeedback {
 public:
  virtual ~ConversationFeedback() = default;
  virtual std::shared_ptr<ConversationFeedbackSession> Start(
      const base::Context& ctx, std::string_view run, const ConversationExecutionInput& input) = 0;
  virtual void Settled(const base::Context& ctx, const corestore::DurableJob& job,
                       std::string_view run) = 0;
};

// Reports `phase` to the feedback session `ctx` carries; nothing without one.
void feedbackProgress(const base::Context& ctx, std::string_view phase);
// The running configuration's "sentinel.enabled"; false when absent or undecodable.
bool participationEnabled(std::string_view running_json);

// One mounted conversation tool call of a turn: the tool's answer, or an error when the turn
// cannot go on.
class ConversationToolInvoker {
 public:
  virtual ~ConversationToolInvoker() = default;
  virtual base::Result<DirectToolAnswer> InvokeConversationTool(
      const base::Context& ctx, const ConversationExecutionInput& input, std::string_view run,
      std::string_view name, std::string_view arguments) = 0;
};

// The chain execution of one turn, shared with its cancellation and its settlement.
// What the current direct attempt's provider returned, kept until it is recorded.
struct directReasoningObservation {
  std::string invocation;
  std::optional<v1::TextResult> result;
  std::optional<v1::FullRunFailure> failure;
  std::optional<uint64_t> retryAfter;
};

struct reasoningExecution {
  std::string parentRunID;
  // Set once the chain's outcome is durable and published; never reset.
  std::atomic<bool> committed{false};
  std::optional<directReasoningObservation> direct;  // guarded by the attempt's contextGate

  // Closed when the chain execution has returned, on every path.
  void close();
  bool closed() const;

 private:
  mutable std::mutex mu_;
  bool done_ = false;
};

// Whether the process `pid` captured under `epoch` is provably gone: no such process, or
// one with another user or start time (its id reused). A process that cannot be inspected
// has not stopped.
bool ownerProcessStopped(uint32_t pid, uint32_t uid, uint64_t start, std::string_view epoch);
// `directReasoningOwnerStopped`: whether the direct owner recorded in `record` stopped;
// false for a record without one.
bool directReasoningOwnerStopped(const corestore::ControlRunRecord& record);

// One running conversation run, an entry of the runtime's active set.
struct conversationAttempt {
  std::string jobID;
  std::string leaseOwner;
  std::string leaseToken;
  std::function<void()> cancel;
  std::shared_ptr<reasoningExecution> reasoning;
  std::shared_ptr<Journal> journal;  // guarded by contextGate
  std::mutex contextGate;
  std::mutex finish;
};

// A direct-provider attempt as the coordinator runs it: exactly one of a result, a failure
// and an error; the attempt settles itself.
struct DirectAttemptOutcome {
  std::shared_ptr<runner::Journal> Journal;
  std::optional<v1::TextResult> Result;
  std::optional<v1::FullRunFailure> Failure;
};

// The plan authority of one chain attempt: `request` is the only request it vouches for, by
// the turn's typed plan and the frozen prompt of the composed `legacy` request; tool
// outcomes are always refused.
std::shared_ptr<ConversationPlanAuthority> newReasoningAttemptAuthority(
    TypedConversationPlan parent, v1::LegacyRunRequest legacy, v1::LegacyRunRequest request,
    ConversationPlanAuthority* base, TypedConversationPlanAuthority* typed);

struct ConversationRuntimeConfig {
  corestore::Store* Store = nullptr;                  // required; not owned
  ConversationComposer* Composer = nullptr;           // required; not owned
  TypedConversationComposer* TypedComposer = nullptr;   // optional; not owned
  TypedConversationPlanAuthority* TypedPlan = nullptr;  // required; not owned
  ConversationPlanAuthority* Plan = nullptr;  // the composer's plan checks; required for attempts
  ConversationToolInvoker* ToolInvoker = nullptr;       // optional; not owned
  ConversationFeedback* Feedback = nullptr;             // optional; not owned
  // The running configuration; none: `ConfigurationRevision` is the current revision.
  std::shared_ptr<const configuration::Runtime> ConfigurationRuntime;
  // The planner's hook for a run that ended; none: nothing to retire.
  std::function<base::Status(const base::Context&, std::string_view execution)>
      AfterConversationConsumed;
  // Called once when an attempt's feedback session ends, with its run and agent.
  std::function<base::Status(const base::Context&, std::string_view run, std::string_view agent)>
      AfterConversationAttempt;
  // The planner's hook for a parent whose failure was recorded; none refuses the disposal.
  std::function<base::Status(const base::Context&, const v1::StartRequest&)>
      AfterReasoningConversationFailed;
  ClientPtr Client;
  ClientMap Clients;
  DirectOwnerMap DirectOwners;
  std::shared_ptr<const provider::LocalOpenAI> LocalOpenAI;  // none: unavailable
  std::shared_ptr<ReasoningConcurrency> Concurrency;         // none: no capacity wait
  int64_t ConfigurationRevision = 0;
  policy::Clock Clock;  // none: the system clock
  // The job lease check; none: the conversation lease authority over the store.
  std::function<base::Status(const base::Context&, const corestore::DurableJob&)> LeaseCheck;
};

class ConversationRuntime final : public jobloop::Authority,
                                  public jobloop::JobClaimer,
                                  public jobloop::Handler,
                                  public jobloop::SettlementObserver {
 public:
  // The most attempts the active set holds, and the most of them with a direct provider.
  static constexpr size_t kMaxActive = 128;
  static constexpr size_t kMaxDirect = 8;

  // `ErrBinding` without a store, composer or typed plan authority, with a typed composer
  // but no typed plan authority, a revision of 0 or more than 128 job workers; the owner
  // copy's, identity capture's and engine's errors. The steering engine's owner is the
  // job owner followed by "-steering", with one worker.
  static base::Result<std::unique_ptr<ConversationRuntime>> New(jobloop::Config jobs,
                                                                ConversationRuntimeConfig config);
  ~ConversationRuntime() override;

  // Checks the owners, recovers what an earlier process left (unless `RecoverOwned` did just
  // before) and starts the engines under `lifetime`. `ErrBinding` for an ended lifetime or outside "prepared" and
  // "recovery_required"; a failed check or recovery leaves "recovery_required".
  base::Status StartOwned(const base::Context& startup, const base::Context& lifetime);
  // The start-up's first step: checks the owners and recovers what an earlier process left,
  // without starting the engines, so that turns are settled before anything else repairs
  // the store. `ErrBinding` outside "prepared" and "recovery_required"; a failed check or
  // recovery leaves "recovery_required", success the state it found.
  base::Status RecoverOwned(const base::Context& startup);
  // Stops the engines and recovers what they left: ok at once when stopped; `ErrBinding`
  // outside "running", "stopping" and "recovery_required" (`StopFailedStartup` also from
  // "prepared"). A failure leaves "stopping".
  base::Status Stop(const base::Context& ctx);
  // Stops claiming new jobs on the main engine and then on the steering engine; the
  // function returned resumes the steering engine first, then the main engine. When the
  // steering engine refuses, the main engine claims again and its error is returned. The
  // engines' configuration error when not started, already paused or stopped.
  base::Result<std::function<void()>> PauseClaims(const base::Context& ctx);
  base::Status StopFailedStartup(const base::Context& ctx);
  std::string State() const;
  jobloop::EventQueue& Events() { return engine_->Events(); }

  // Ok while the lease still names a running job of this runtime's turn.
  base::Status ValidateLease(const base::Context& ctx, const corestore::DurableJob& lease) override;
  base::Result<std::optional<corestore::DurableJob>> ClaimJob(const base::Context& ctx,
                                                              base::Time now,
                                                              std::string_view kind,
                                                              std::string_view owner,
                                                              int64_t lease_seconds) override;
  // One leased job: the empty outcome once its reply was published, it was disposed of as
  // failed or its cancellation was committed; `ReconciliationRequired` otherwise.
  jobloop::Outcome Execute(const base::Context& ctx, const corestore::DurableJob& job) override;
  base::Status AfterSettlement(const base::Context& ctx, const corestore::DurableJob& job) override;

  // Cancels the running local chat turn whose public id is `public_id`: true once its
  // cancellation was recorded, false when no such run is active.
  base::Result<bool> CancelLocalRun(const base::Context& ctx, std::string_view public_id);
  // Cancels the running attempts of the chat whose jobs were cancelled by a reset or stop.
  base::Status CancelSupersededConversation(const base::Context& ctx, std::string_view account,
                                            std::string_view chat);
  // This runtime's identity in its conversation claims.
  const corestore::ConversationClaimOwner& ClaimOwner() const { return claimOwner_; }

  // `executeReasoning`: runs the chain of `parent` for the leased turn. The outcome is
  // empty once the reply was published, the turn was disposed of as failed, or a requested
  // cancellation was committed; anything else leaves it `ReconciliationRequired`, logged
  // with the failing stage.
  jobloop::Outcome executeReasoning(const base::Context& ctx, const corestore::DurableJob& lease,
                                    const ConversationExecutionInput& input,
                                    const TypedConversationPlan& parent,
                                    std::function<void()> cancel);

  // `recoverReasoningParentFailure`: disposes of the open parent turn of the consumed chain
  // attempt `snapshot` as failed, under the attempt's lease renewed for 120 s. Ok without
  // doing anything once the parent's run has ended. `ErrBinding` for a snapshot that is not
  // a consumed reasoning attempt; `ErrConversationRecovery` without the parent's run or
  // without the attempt's lease; the store's errors.
  base::Status recoverReasoningParentFailure(const base::Context& ctx,
                                             const corestore::ControlRunSnapshot& snapshot);

  // The keys of the active set, ascending.
  std::vector<std::string> Pending() const;

 private:
  explicit ConversationRuntime(ConversationRuntimeConfig config, conversationOwnerSet owners)
      : config_(std::move(config)), owners_(std::move(owners)) {}

  base::Time now() const;
  // Gives an unplanned claim of this runtime back to the queue after the lease's owner
  // check failed; best effort, the caller reports the check's error anyway.
  void deferUnplannedRegistrationClaim(const base::Context& ctx,
                                       const corestore::DurableJob& lease);
  int64_t configurationRevision() const;
  void setState(std::string state);
  base::Result<ConversationExecutionInput> input(const base::Context& ctx,
                                                 const corestore::DurableJob& lease);
  base::Status finish(const base::Context& ctx, std::string_view id,
                      const std::shared_ptr<conversationAttempt>& run);
  base::Status finishReasoning(const base::Context& ctx, std::string_view id,
                               const std::shared_ptr<conversationAttempt>& run);
  base::Status stopOwned(const base::Context& ctx);
  base::Status stop(const base::Context& ctx, bool failed_startup);
  base::Status checkOwners(const base::Context& ctx);
  // `recover`: settles every control run and pending claim that needs it; `ErrConversation-
  // Recovery` when anything is left, each such run logged.
  base::Status recover(const base::Context& ctx);
  // One run of the walk; each reasoning chain once per `visited`.
  base::Status recoverRun(const base::Context& ctx, std::string_view id,
                          std::set<std::string>* visited);
  base::Status recoverConversationClaims(const base::Context& ctx, bool steering_only);
  // The chain of the attempt `snapshot` brought to a provable end; errors wrapped
  // "reasoning recovery <stage>".
  base::Status recoverReasoningRun(const base::Context& ctx,
                                   const corestore::ControlRunSnapshot& snapshot);
  // Every journalled attempt verified and settled, then the chain's entries released.
  // The journal snapshots a recovery pass holds, by invocation, each with whether its whole
  // journal was replayed at exactly that snapshot.
  using knownJournals = std::map<std::string, std::pair<corestore::ControlRunSnapshot, bool>>;
  // `known` spares reading and replaying again what this pass holds; a snapshot that is no
  // longer the stored one fails the settlement check.
  base::Status finishRecoveredReasoning(
      const base::Context& ctx, const std::vector<corestore::ReasoningAttemptRecord>& attempts,
      const corestore::ControlRunRecord& chain, const knownJournals* known = nullptr);
  // Records the chain interrupted at `anchor` for its worker's new epoch, then finishes it.
  base::Status interruptReasoningRecovery(
      const base::Context& ctx, const corestore::ControlRunSnapshot& anchor,
      const std::vector<corestore::ReasoningAttemptRecord>& attempts,
      const corestore::ControlRunRecord& chain);
  // What this very process observed of its finished direct attempt, written to the
  // attempt's journal; the snapshot, and whether anything was written.
  base::Result<std::pair<corestore::ControlRunSnapshot, bool>> recoverOwnedDirectObservation(
      const base::Context& ctx, const corestore::ControlRunSnapshot& snapshot);
  // A bound direct attempt that never started, abandoned: cancellation requested, the
  // chain's cancellation sealed, "reasoning.direct_abandoned" appended.
  base::Result<corestore::ControlRunSnapshot> abandonDirectReasoningBinding(
      const base::Context& ctx, const corestore::ControlRunSnapshot& snapshot);
  // One cycle of the maintenance loop: every finished, uncommitted chain with a direct
  // attempt recovered.
  void recoverUncommittedChains(const base::Context& ctx);
  base::Status recordConversationClaimPlan(const base::Context& ctx,
                                           const corestore::DurableJob& lease,
                                           const TypedConversationPlan& plan);
  bool claimOwnerStopped(const corestore::ConversationClaimOwner& owner) const;
  // The session's context and its finish, which stops it with the unresolved flag.
  std::pair<base::Context, std::function<void(bool)>> startFeedback(
      const base::Context& ctx, std::string_view run, const ConversationExecutionInput& input);
  void startDirectRecovery(const base::Context& lifetime);
  // One direct-provider attempt: journals it, runs `execute` and records its outcome.
  base::Result<DirectAttemptOutcome> executeDirectReasoningAttempt(
      const base::Context& ctx, const corestore::DurableJob& lease,
      const ConversationExecutionInput& input, const TypedConversationPlan& parent,
      const v1::LegacyRunRequest& request, const corestore::ReasoningAttempt& reserved,
      const conversationOwner& owner, const std::shared_ptr<conversationAttempt>& run,
      std::shared_ptr<ConversationPlanAuthority> authority, const DirectExecute& execute);
  // The attempt of the entry's provider: the local endpoint, or Grok and OpenRouter, which
  // have no client in this build and fail "runtime_unavailable" and "unavailable"/"adapter".
  base::Result<DirectAttemptOutcome> executeDirectProviderAttempt(
      const base::Context& ctx, const corestore::DurableJob& lease,
      const ConversationExecutionInput& input, const TypedConversationPlan& parent,
      const v1::LegacyRunRequest& request, const corestore::ReasoningAttempt& reserved,
      const conversationOwner& owner, const std::shared_ptr<conversationAttempt>& run,
      std::shared_ptr<ConversationPlanAuthority> authority);
  // One tool call of a direct attempt.
  base::Result<DirectToolAnswer> directToolInvoke(
      const base::Context& ctx, const corestore::DurableJob& lease,
      const ConversationExecutionInput& input, const v1::LegacyRunRequest& request,
      std::string_view attempt, const std::vector<directToolDescriptor>& tools,
      const DirectGate& gate, std::string_view name, std::string_view arguments);
  // Cancellation of a reasoning turn whose job carries a cancellation request.
  base::Result<bool> requestReasoningCancellation(const base::Context& ctx,
                                                  const std::shared_ptr<conversationAttempt>& run,
                                                  std::string_view public_id);
  base::Status cancelFinishedReasoning(const base::Context& ctx, std::string_view id,
                                       const std::shared_ptr<conversationAttempt>& run);
  base::Result<bool> finishRequestedReasoningCancellation(
      const base::Context& ctx, const std::shared_ptr<conversationAttempt>& run);
  base::Status cancelReasoning(const base::Context& ctx,
                               const std::shared_ptr<conversationAttempt>& run);
  base::Status cancelDirectReasoning(const base::Context& ctx,
                                     const std::shared_ptr<conversationAttempt>& run,
                                     Journal& journal);
  // Publishes a direct attempt's result as the parent's reply.
  base::Status publishDirectReasoningResult(const base::Context& ctx,
                                            const TypedConversationPlan& parent,
                                            const DirectAttemptOutcome& outcome);

  ConversationRuntimeConfig config_;
  conversationOwnerSet owners_;

  corestore::ConversationClaimOwner claimOwner_;
  std::unique_ptr<jobloop::Engine> engine_;
  std::unique_ptr<jobloop::Engine> steering_;
  bool engineAttempted_ = false;    // guarded by operation_
  bool steeringAttempted_ = false;  // guarded by operation_
  bool recoveredForStart_ = false;  // guarded by operation_: `RecoverOwned` succeeded last

  // The start and stop operations, one at a time.
  std::timed_mutex operation_;

  mutable std::mutex mu_;
  std::string state_ = "prepared";  // guarded by mu_
  std::map<std::string, std::shared_ptr<conversationAttempt>, std::less<>> active_;

  // The maintenance task, while running.
  std::unique_ptr<base::CancelScope> recoveryCancel_;
  std::thread recoveryTask_;
};

}  // namespace quorvel::runner
