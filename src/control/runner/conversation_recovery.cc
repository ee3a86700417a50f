// The runtime's restart recovery: every control run left by an earlier process (at start)
// or by this one's engines (at stop) is settled from what its journal proves, and every
// conversation claim whose turn provably never began goes back to its queue. What cannot be
// proved stays as it is and keeps the runtime "recovery_required".
#include <set>
#include <utility>

#include "base/log.h"
#include "control/runner/conversation_runtime.h"
#include "control/runner/errors.h"
#include "storage/corestore/errors.h"

namespace quorvel::runner {

using base::Error;
using base::Result;
using base::Status;

Status ConversationRuntime::recover(const base::Context& ctx) {
  corestore::Store& store = *config_.Store;
  if (config_.TypedComposer != nullptr) {
    QUORVEL_RETURN_IF_ERROR(store.PrepareFailureControlRunJournal(ctx));
  } else {
    QUORVEL_RETURN_IF_ERROR(store.PrepareControlRunJournal(ctx));
  }
  QUORVEL_RETURN_IF_ERROR(store.PrepareConversationClaims(ctx));
  QUORVEL_RETURN_IF_ERROR(recoverConversationClaims(ctx, true));

  bool unresolved = false;
  std::set<std::string> visited;
  std::string after;
  for (;;) {
    QUORVEL_ASSIGN_OR_RETURN(std::vector<std::string> ids, store.ControlRunIDs(ctx, after, 128));
    if (ids.empty()) break;
    for (const std::string& id : ids) {
      QUORVEL_RETURN_IF_ERROR(ctx.Err());
      if (Status run = recoverRun(ctx, id, &visited); !run.ok()) {
        base::Logger().Warn("conversation recovery requires reconciliation",
                            {{"invocation_id", id}, {"error", run.message()}});
        unresolved = true;
      }
    }
    after = ids.back();
  }
  if (Status claims = recoverConversationClaims(ctx, false); !claims.ok()) {
    base::Logger().Warn("conversation claim recovery requires reconciliation",
                        {{"error", claims.message()}});
    unresolved = true;
  }
  QUORVEL_ASSIGN_OR_RETURN(bool required, store.ConversationRecoveryRequired(ctx));
  bool active = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    active = !active_.empty();
  }
  if (unresolved || required || active) return Error(ErrConversationRecovery);
  return Status();
}

Status ConversationRuntime::recoverRun(const base::Context& ctx, std::string_view id,
                                       std::set<std::string>* visited) {
  QUORVEL_ASSIGN_OR_RETURN(std::optional<corestore::ControlRunSnapshot> snapshot,
                           config_.Store->ControlRun(ctx, id));
  if (!snapshot) return Error(ErrConversationRecovery);
  // The read verified the stored record; the chain's recovery decodes it afresh.
  const corestore::ControlRunRecord& record = snapshot->Record;
  if (record.Version == 1 || (record.Version >= 4 && record.Version <= 7)) return Status();
  if (record.Version == 2 && record.Binding.Reasoning) {
    if (visited != nullptr && !visited->insert(record.Binding.RunID).second) return Status();
    return recoverReasoningRun(ctx, *snapshot);
  }
  // Typed runs and runs without a reasoning binding are restored through a registered
  // runner client, which no owner has in this build.
  return Error(ErrConversationRecovery);
}

Status ConversationRuntime::recoverConversationClaims(const base::Context& ctx,
                                                      bool steering_only) {
  corestore::Store& store = *config_.Store;
  std::string after_job;
  std::string after_token;
  for (;;) {
    QUORVEL_ASSIGN_OR_RETURN(std::vector<corestore::ConversationClaimSnapshot> page,
                             store.PendingConversationClaims(ctx, after_job, after_token, 128));
    if (page.empty()) return Status();
    for (const corestore::ConversationClaimSnapshot& claim : page) {
      QUORVEL_ASSIGN_OR_RETURN(corestore::ConversationClaimRecord record, claim.OriginalRecord());
      if (steering_only && record.Job.Kind != "agent_steer") continue;
      // A living owner's claim is never settled under it.
      if (!(record.Owner == claimOwner_) && !claimOwnerStopped(record.Owner)) continue;
      auto recovered = store.RecoverUnstartedConversationClaim(ctx, claim, now());
      if (recovered.ok()) {
        base::Logger().Info("conversation claim recovered",
                            {{"job_id", record.Job.ID}, {"state", recovered->Record.State}});
        continue;
      }
      // Execution may have begun: the claim stays for the run walk.
      if (!recovered.status().Is(corestore::ErrPendingControl)) return recovered.status();
    }
    after_job = page.back().Record.Job.ID;
    after_token = page.back().Record.Job.LeaseToken.value_or("");
  }
}

bool ConversationRuntime::claimOwnerStopped(const corestore::ConversationClaimOwner& owner) const {
  // The claim instance is a UUID; without its hyphens it is the epoch the owner's identity
  // was captured with.
  std::string epoch;
  for (char c : owner.Instance) {
    if (c != '-') epoch.push_back(c);
  }
  return ownerProcessStopped(owner.PID, owner.UID, owner.Start, epoch);
}

}  // namespace quorvel::runner
