// The recovery of one reasoning chain from its journals alone: every attempt proved ended in
// ordinal order, the single text result found, and the turn settled from it (reply published
// and job completed, failed turn disposed of, requested cancellation acknowledged) or, when
// the worker that held an open attempt is gone, interrupted. No provider or tool is called
// again and nothing is guessed: what cannot be proved is left for a later pass.
#include <google/protobuf/util/message_differencer.h>

#include <utility>

#include "base/log.h"
#include "control/policy/core_execution_store.h"
#include "control/registration/identity.h"
#include "control/runner/conversation_runtime.h"
#include "control/runner/errors.h"
#include "control/runner/internal/local_plan.h"
#include "storage/corestore/errors.h"

namespace quorvel::runner {

using base::Error;
using base::Result;
using base::Status;

namespace {

// `ErrConversationRecovery` joined with the store's refusal, or alone when the store
// answered without one.
Status recoveryRefused(const Status& store) {
  if (store.ok()) return Error(ErrConversationRecovery);
  return Error::Join({Error(ErrConversationRecovery), store.error()});
}

}  // namespace

Status ConversationRuntime::recoverReasoningRun(const base::Context& ctx,
                                                const corestore::ControlRunSnapshot& snapshot) {
  corestore::Store& store = *config_.Store;
  policy::Clock clock = [this] { return now(); };
  std::string stage = "parent";
  Status done = [&]() -> Status {
    auto decoded = snapshot.OriginalRecord();
    if (!decoded.ok() || !decoded->Binding.Reasoning) return Error(ErrBinding);
    const corestore::ControlRunRecord chain = *decoded;
    QUORVEL_ASSIGN_OR_RETURN(std::shared_ptr<const v1::StartRequest> parent,
                             snapshot.ReasoningParentRequest());
    QUORVEL_ASSIGN_OR_RETURN(std::vector<corestore::ReasoningAttemptRecord> attempts,
                             store.ReasoningAttemptRecords(ctx, chain.Binding.RunID));
    if (attempts.empty()) return Error(ErrConversationRecovery);
    Status verdict;
    QUORVEL_ASSIGN_OR_RETURN(bool interrupted,
                             store.ReasoningParentInterrupted(ctx, chain.Binding.RunID, &verdict));
    if (interrupted) {
      QUORVEL_RETURN_IF_ERROR(verdict);
      return finishRecoveredReasoning(ctx, attempts, chain);
    }

    std::shared_ptr<Journal> last;
    knownJournals known;
    // The journals of the attempts that ended with a recorded outcome, in ordinal order.
    std::vector<std::shared_ptr<Journal>> delivered;
    for (const corestore::ReasoningAttemptRecord& attempt : attempts) {
      stage = "parent";
      std::optional<corestore::ControlRunSnapshot> own;
      if (attempt.ID == chain.Binding.InvocationID) {
        own = snapshot;
      } else {
        QUORVEL_ASSIGN_OR_RETURN(own, store.ControlRun(ctx, attempt.ID));
      }
      if (!own) {
        if (attempt.State == "failed") continue;  // it never started
        corestore::ControlRunSnapshot anchor = snapshot;
        if (last) {
          std::lock_guard<std::mutex> lock(last->mu);
          if (last->current) anchor = *last->current;
        }
        return interruptReasoningRecovery(ctx, anchor, attempts, chain);
      }
      // The snapshot handed in was decoded and its parent read above.
      const bool anchor = attempt.ID == chain.Binding.InvocationID;
      QUORVEL_ASSIGN_OR_RETURN(corestore::ControlRunRecord record,
                               anchor ? Result<corestore::ControlRunRecord>(chain)
                                      : own->OriginalRecord());
      if (!anchor) {
        auto ownParent = own->ReasoningParentRequest();
        if (!ownParent.ok() ||
            !google::protobuf::util::MessageDifferencer::Equals(**ownParent, *parent)) {
          return Error(ErrBinding);
        }
      }
      if (record.JobID != chain.JobID || record.LeaseToken != chain.LeaseToken ||
          record.Binding.WorkerID != chain.Binding.WorkerID) {
        return Error(ErrBinding);
      }
      if (!record.Binding.Reasoning || !record.Binding.Reasoning->Direct) {
        // A registered runner's attempt is restored through its runner client, which no
        // owner has in this build.
        stage = "child journal";
        return Error(ErrConversationRecovery);
      }

      stage = "direct child journal";
      corestore::ControlRunSnapshot current = *own;
      bool changed = false;
      if (record.Phase != "terminal" && record.Phase != "consumed" &&
          record.Phase != "abandoned") {
        changed = true;
        QUORVEL_ASSIGN_OR_RETURN(auto observed, recoverOwnedDirectObservation(ctx, current));
        current = std::move(observed.first);
        if (!observed.second && current.Record.Phase == "bound" &&
            current.Record.Revision == 0 && directReasoningOwnerStopped(current.Record)) {
          QUORVEL_ASSIGN_OR_RETURN(current, abandonDirectReasoningBinding(ctx, current));
        }
      }
      QUORVEL_ASSIGN_OR_RETURN(
          std::shared_ptr<Journal> journal,
          changed ? Journal::LoadDirectReasoning(ctx, &store, current, clock)
                  : Journal::LoadDirectReasoning(ctx, &store, current, clock, &record,
                                                 anchor ? parent : nullptr));
      known[attempt.ID] = {current, true};
      last = journal;
      const std::string phase = current.Record.Phase;
      if (phase == "abandoned") continue;
      if (phase != "terminal" && phase != "consumed") {
        // The owner must finish its attempt while it lives.
        if (!directReasoningOwnerStopped(current.Record)) return Error(ErrConversationRecovery);
        return interruptReasoningRecovery(ctx, current, attempts, chain);
      }
      if (phase == "terminal") {
        QUORVEL_ASSIGN_OR_RETURN(corestore::ControlRunSnapshot retired,
                                 store.RetireDirectReasoningOutcome(ctx, current, now()));
        known[attempt.ID] = {retired, false};
        std::lock_guard<std::mutex> lock(journal->mu);
        journal->current = std::move(retired);
      }
      delivered.push_back(journal);
    }

    stage = "parent disposition";
    if (!last) return Error(ErrConversationRecovery);
    auto execution = store.ReadExecutionSnapshot(ctx, chain.JobID);
    if (!execution.ok() || execution->Job.ID.empty() || !execution->Operation) {
      return Error(ErrConversationRecovery);
    }
    // The recorded outcomes: the chain's one text result is needed to publish it, and two
    // of them prove nothing. A single outcome of a turn that no longer runs is not read.
    const bool running = execution->Job.State == "running";
    std::optional<v1::TextResult> result;
    std::shared_ptr<Journal> resultJournal;
    if (running || delivered.size() > 1) {
      for (const std::shared_ptr<Journal>& journal : delivered) {
        corestore::ControlRunSnapshot current;
        {
          std::lock_guard<std::mutex> lock(journal->mu);
          current = *journal->current;
        }
        QUORVEL_ASSIGN_OR_RETURN(corestore::DirectOutcome outcome,
                                 store.DirectReasoningOutcome(ctx, current));
        if (!outcome.Result) continue;
        if (result) return Error(ErrBinding);
        result = *outcome.Result;
        resultJournal = journal;
      }
    }
    if (running) {
      if (execution->Job.CancellationRequested || execution->Operation->CancellationRequested) {
        corestore::ControlRunSnapshot anchor;
        {
          std::lock_guard<std::mutex> lock(last->mu);
          if (!last->current) return Error(ErrConversationRecovery);
          anchor = *last->current;
        }
        QUORVEL_RETURN_IF_ERROR(store.SealReasoningCancellation(ctx, anchor, now()));
        QUORVEL_RETURN_IF_ERROR(store.AcknowledgeCancelledControlRun(ctx, anchor, now()));
      } else {
        auto renewed = store.Heartbeat(ctx, chain.JobID, chain.LeaseOwner, chain.LeaseToken, 120,
                                       std::nullopt, now());
        if (!renewed.ok() || !*renewed) return recoveryRefused(renewed.status());
        QUORVEL_ASSIGN_OR_RETURN(std::optional<corestore::DurableJob> job,
                                 store.DurableJob(ctx, chain.JobID));
        if (!job) return Error(ErrConversationRecovery);
        // Sentinel participation turns do not run in this build.
        if (job->Kind == "participation_turn") return Error(ErrConversationRecovery);
        policy::CoreExecutionStore executions(&store);
        QUORVEL_ASSIGN_OR_RETURN(policy::ConversationLeaseAuthority authority,
                                 policy::NewConversationLeaseAuthority(&executions, clock));
        QUORVEL_ASSIGN_OR_RETURN(std::unique_ptr<policy::ConversationGrant> grant,
                                 authority.Grant(ctx, &*job));
        std::optional<policy::Configuration> granted = grant->Configuration();
        if (!granted || granted->Revision() != chain.ConfigurationRevision) {
          return Error(ErrBinding);
        }
        if (result) {
          // A result already checkpointed by the process that died is published as it is.
          if (!execution->Operation->ResultJSON) {
            QUORVEL_RETURN_IF_ERROR(
                resultJournal->CheckpointDirectReasoningText(ctx, *result).status());
          }
          QUORVEL_RETURN_IF_ERROR(resultJournal->PublishLocalReply(ctx).status());
          auto completed =
              store.CompleteJob(ctx, chain.JobID, chain.LeaseOwner, chain.LeaseToken,
                                std::nullopt, now());
          if (!completed.ok() || !*completed) return recoveryRefused(completed.status());
        } else {
          corestore::ReasoningConversationParent material;
          material.Request = parent.get();
          material.Material = chain.Binding.Reasoning->Parent.value_or(
              corestore::TypedControlBinding{});
          material.WorkerID = chain.Binding.WorkerID;
          QUORVEL_RETURN_IF_ERROR(store.DisposeReasoningConversationFailure(
              ctx, *job, chain.ConfigurationRevision, now(), material));
          // The planner drops the parent's plan; a later pass finds the turn ended.
          if (config_.AfterReasoningConversationFailed) {
            QUORVEL_RETURN_IF_ERROR(config_.AfterReasoningConversationFailed(ctx, *parent));
          }
        }
      }
    }
    stage = "parent release";
    return finishRecoveredReasoning(ctx, attempts, chain, &known);
  }();
  return done.Wrap("reasoning recovery " + stage);
}

Status ConversationRuntime::finishRecoveredReasoning(
    const base::Context& ctx, const std::vector<corestore::ReasoningAttemptRecord>& attempts,
    const corestore::ControlRunRecord& chain, const knownJournals* known) {
  corestore::Store& store = *config_.Store;
  for (const corestore::ReasoningAttemptRecord& attempt : attempts) {
    std::optional<corestore::ControlRunSnapshot> own;
    bool replayed = false;
    const knownJournals::mapped_type* held = nullptr;
    if (known != nullptr) {
      auto it = known->find(attempt.ID);
      if (it != known->end()) held = &it->second;
    }
    if (held != nullptr) {
      // The settlement check below also proves that this snapshot is still the stored one.
      own = held->first;
      replayed = held->second;
    } else {
      QUORVEL_ASSIGN_OR_RETURN(own, store.ControlRun(ctx, attempt.ID));
    }
    if (!own) continue;
    if (!own->Record.Binding.Reasoning || !own->Record.Binding.Reasoning->Direct) {
      return Error(ErrConversationRecovery);
    }
    if (!replayed) {
      QUORVEL_RETURN_IF_ERROR(
          Journal::LoadDirectReasoning(ctx, &store, *own, [this] { return now(); }).status());
    }
    QUORVEL_RETURN_IF_ERROR(store.ValidateReasoningConversationSettled(ctx, *own));
    if (config_.AfterConversationConsumed) {
      QUORVEL_RETURN_IF_ERROR(config_.AfterConversationConsumed(ctx, attempt.ID));
    }
  }
  std::lock_guard<std::mutex> lock(mu_);
  for (auto it = active_.begin(); it != active_.end();) {
    const auto& run = it->second;
    if (run->jobID == chain.JobID && run->leaseOwner == chain.LeaseOwner &&
        run->leaseToken == chain.LeaseToken) {
      it = active_.erase(it);
    } else {
      ++it;
    }
  }
  return Status();
}

Status ConversationRuntime::interruptReasoningRecovery(
    const base::Context& ctx, const corestore::ControlRunSnapshot& anchor,
    const std::vector<corestore::ReasoningAttemptRecord>& attempts,
    const corestore::ControlRunRecord& chain) {
  QUORVEL_ASSIGN_OR_RETURN(corestore::ControlRunRecord record, anchor.OriginalRecord());
  const bool direct = record.Binding.Reasoning && record.Binding.Reasoning->Direct;
  if (direct && !directReasoningOwnerStopped(record)) return Error(ErrConversationRecovery);
  QUORVEL_ASSIGN_OR_RETURN(
      conversationOwner owner,
      conversationOwnerForWorker(config_.Client, owners_.clients, owners_.direct,
                                 record.Binding.WorkerID));
  std::string epoch;
  std::string worker;
  if (owner.direct) {
    epoch = owner.direct->identity().Epoch;
    worker = owner.direct->worker();
  } else {
    auto e = ownerEpoch(owner);
    if (e.ok()) epoch = *e;
    worker = ownerWorker(owner);
  }
  // The worker that holds the attempt is still the one running.
  if (epoch == record.Binding.WorkerEpoch) return Error(ErrConversationRecovery);
  QUORVEL_RETURN_IF_ERROR(owner.Check(ctx));
  QUORVEL_RETURN_IF_ERROR(
      config_.Store->InterruptDetachedReasoningConversation(ctx, anchor, worker, epoch, now())
          .status());
  base::Logger().Info("reasoning conversation interrupted",
                      {{"run_id", chain.Binding.RunID}, {"job_id", chain.JobID}});
  return finishRecoveredReasoning(ctx, attempts, chain);
}

}  // namespace quorvel::runner
