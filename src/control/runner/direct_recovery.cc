// Direct attempts that outlived their chain's execution: the maintenance loop that settles a
// chain whose direct attempt ended in this process without its outcome being committed, the
// recording of what this very process observed, the abandonment of a binding that never
// started, the test whether a recorded owner process has stopped, and the restore-only
// journal of a direct attempt.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <utility>

#include "base/log.h"
#include "control/registration/identity.h"
#include "control/runner/conversation_runtime.h"
#include "control/runner/errors.h"
#include "runner/domain/start.h"

namespace quorvel::runner {

using base::Error;
using base::Result;
using base::Status;

bool ownerProcessStopped(uint32_t pid, uint32_t uid, uint64_t start, std::string_view epoch) {
  auto captured = registration::CaptureIdentity(pid, epoch);
  if (!captured.ok()) {
    // Only a process that provably does not exist has stopped; one we may not inspect has
    // not.
    return pid != 0 && ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
  }
  return captured->UID != uid || captured->Start != start;
}

bool directReasoningOwnerStopped(const corestore::ControlRunRecord& record) {
  if (!record.Binding.Reasoning || !record.Binding.Reasoning->Direct) return false;
  const corestore::DirectReasoningOwner& owner = *record.Binding.Reasoning->Direct;
  return ownerProcessStopped(owner.PID, owner.UID, owner.Start, record.Binding.WorkerEpoch);
}

Result<std::shared_ptr<Journal>> Journal::LoadDirectReasoning(
    const base::Context& ctx, corestore::Store* store,
    const corestore::ControlRunSnapshot& snapshot, policy::Clock clock,
    const corestore::ControlRunRecord* decoded, std::shared_ptr<const v1::StartRequest> parent) {
  if (store == nullptr) return Error(ErrBinding);
  std::optional<corestore::ControlRunRecord> fresh;
  if (decoded == nullptr) {
    auto original = snapshot.OriginalRecord();
    if (!original.ok()) return Error(ErrBinding);
    fresh = std::move(*original);
    decoded = &*fresh;
  }
  if (!decoded->Binding.Reasoning || !decoded->Binding.Reasoning->Direct) {
    return Error(ErrBinding);
  }
  const corestore::ControlRunRecord& record = *decoded;
  if (!parent) {
    QUORVEL_ASSIGN_OR_RETURN(parent, snapshot.ReasoningParentRequest());
  }
  QUORVEL_ASSIGN_OR_RETURN(
      v1::LegacyRunRequest request,
      domain::ControlChainAttempt(parent.get(), record.Binding.Reasoning->Index,
                                  record.Binding.Reasoning->TimeoutMS));
  QUORVEL_RETURN_IF_ERROR(store->ReplayControlRun(ctx, snapshot));

  if (!clock) clock = [] { return base::Time::FromWall(std::chrono::system_clock::now()); };
  std::shared_ptr<Journal> journal(new Journal());
  journal->store_ = store;
  journal->clock_ = clock;
  journal->revision_ = record.ConfigurationRevision;
  journal->execution_ = std::make_unique<policy::CoreExecutionStore>(store);
  QUORVEL_ASSIGN_OR_RETURN(policy::ConversationLeaseAuthority authority,
                           policy::NewConversationLeaseAuthority(journal->execution_.get(), clock));
  journal->interactive_.emplace(std::move(authority));
  journal->current = snapshot;
  journal->binding = record.Binding;
  journal->request_ = std::move(request);
  journal->restoreOnly_ = true;
  return journal;
}

Result<corestore::ControlRunSnapshot> ConversationRuntime::abandonDirectReasoningBinding(
    const base::Context& ctx, const corestore::ControlRunSnapshot& snapshot) {
  corestore::Store& store = *config_.Store;
  auto operation = snapshot.ConversationOperation();
  if (!operation.ok() || !operation->SourceTransportID) return Error(ErrBinding);
  QUORVEL_RETURN_IF_ERROR(
      store.RequestConversationCancellation(ctx, snapshot, *operation->SourceTransportID, now())
          .status());
  QUORVEL_RETURN_IF_ERROR(store.SealReasoningCancellation(ctx, snapshot, now()));
  return store.AbandonDirectReasoningAttempt(ctx, snapshot, now());
}

Result<std::pair<corestore::ControlRunSnapshot, bool>>
ConversationRuntime::recoverOwnedDirectObservation(const base::Context& ctx,
                                                   const corestore::ControlRunSnapshot& snapshot) {
  auto unchanged = std::make_pair(snapshot, false);
  QUORVEL_ASSIGN_OR_RETURN(corestore::ControlRunRecord record, snapshot.OriginalRecord());
  std::shared_ptr<conversationAttempt> entry;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& [id, run] : active_) {
      if (run->reasoning && run->jobID == record.JobID && run->leaseOwner == record.LeaseOwner &&
          run->leaseToken == record.LeaseToken) {
        entry = run;
        break;
      }
    }
  }
  if (!entry || !entry->reasoning->closed()) return unchanged;
  // Only this very process may write what it observed.
  if (!record.Binding.Reasoning || !record.Binding.Reasoning->Direct) return Error(ErrBinding);
  const corestore::DirectReasoningOwner& owner = *record.Binding.Reasoning->Direct;
  auto self = registration::CaptureIdentity(getpid(), record.Binding.WorkerEpoch);
  if (!self.ok() || self->PID != owner.PID || self->UID != owner.UID ||
      self->Start != owner.Start) {
    return Error(ErrBinding);
  }
  std::lock_guard<std::mutex> finishing(entry->finish);
  std::shared_ptr<Journal> journal;
  std::optional<directReasoningObservation> observed;
  {
    std::lock_guard<std::mutex> gate(entry->contextGate);
    journal = entry->journal;
    observed = entry->reasoning->direct;
  }
  if (!journal || journal->binding.InvocationID != record.Binding.InvocationID) return unchanged;
  if (record.Phase == "bound" && record.Revision == 0) {
    std::lock_guard<std::mutex> lock(journal->mu);
    QUORVEL_ASSIGN_OR_RETURN(corestore::ControlRunSnapshot abandoned,
                             abandonDirectReasoningBinding(ctx, snapshot));
    journal->current = abandoned;
    return std::make_pair(std::move(abandoned), true);
  }
  if (record.Phase == "running" && observed && observed->invocation == record.Binding.InvocationID) {
    std::lock_guard<std::mutex> lock(journal->mu);
    QUORVEL_ASSIGN_OR_RETURN(
        corestore::ControlRunSnapshot terminal,
        config_.Store->RecordDirectReasoningOutcomeWithRetryAfter(
            ctx, snapshot, observed->result ? &*observed->result : nullptr,
            observed->failure ? &*observed->failure : nullptr, observed->retryAfter, now()));
    journal->current = terminal;
    return std::make_pair(std::move(terminal), true);
  }
  return unchanged;
}

void ConversationRuntime::startDirectRecovery(const base::Context& lifetime) {
  recoveryCancel_ = std::make_unique<base::CancelScope>(base::WithCancel(lifetime));
  base::Context task = recoveryCancel_->context();
  recoveryTask_ = std::thread([this, task] {
    while (base::Sleep(task, std::chrono::seconds(1)).ok()) recoverUncommittedChains(task);
  });
}

void ConversationRuntime::recoverUncommittedChains(const base::Context& ctx) {
  for (const std::string& id : Pending()) {
    if (ctx.Done()) return;
    std::shared_ptr<conversationAttempt> run;
    {
      std::lock_guard<std::mutex> lock(mu_);
      auto it = active_.find(id);
      if (it != active_.end()) run = it->second;
    }
    if (!run || !run->reasoning || !run->reasoning->closed()) continue;
    {
      std::lock_guard<std::mutex> lock(run->finish);
      if (run->reasoning->committed) continue;
    }
    std::shared_ptr<Journal> journal;
    {
      std::lock_guard<std::mutex> gate(run->contextGate);
      journal = run->journal;
    }
    if (!journal) continue;
    std::string invocation;
    {
      std::lock_guard<std::mutex> lock(journal->mu);
      if (!journal->binding.Reasoning || !journal->binding.Reasoning->Direct) continue;
      invocation = journal->binding.InvocationID;
    }
    // A failure is tried again by a later cycle, as long as the chain stays uncommitted.
    base::CancelScope bounded = base::WithTimeout(ctx, std::chrono::seconds(8));
    auto snapshot = config_.Store->ControlRun(bounded.context(), invocation);
    if (!snapshot.ok() || !*snapshot) continue;
    if (recoverReasoningRun(bounded.context(), **snapshot).ok()) {
      base::Logger().Info("uncommitted reasoning chain recovered",
                          {{"invocation_id", invocation}, {"job_id", run->jobID}});
    }
  }
}

}  // namespace quorvel::runner
