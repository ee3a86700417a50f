#include "control/policy/lease.h"

#include <charconv>
#include <limits>

#include "base/clock.h"
#include "control/policy/errors.h"
#include "control/policy/internal/members.h"
#include "storage/corestore/stored_json.h"
#include "storage/corestore/timestamps.h"

namespace quorvel::policy {
namespace {

constexpr std::string_view kAgentTurn = "agent_turn";
constexpr std::string_view kContinuation = "conversation_continuation";
constexpr std::string_view kSteer = "agent_steer";
constexpr std::string_view kParticipation = "participation_turn";
constexpr std::string_view kBackgroundTurn = "background_agent_turn";
constexpr std::string_view kRunning = "running";

Clock OrSystem(Clock clock) { return clock ? std::move(clock) : Clock(SystemNow); }

// Undecodable configurations and principals are snapshot faults whatever the decoder says.
template <typename T>
base::Result<T> AsSnapshotFault(base::Result<T> r) {
  if (!r.ok()) return ErrSnapshot;
  return r;
}

bool StoppedRoot(const AcceptedOperation& root) {
  return root.CancellationRequested || root.State == "cancelled" || root.State == "cancelling" ||
         root.State == "superseded";
}

std::optional<int64_t> IntegerLiteral(std::string_view raw) {
  int64_t v = 0;
  auto r = std::from_chars(raw.data(), raw.data() + raw.size(), v);
  if (r.ec != std::errc() || r.ptr != raw.data() + raw.size()) return std::nullopt;
  return v;
}

}  // namespace

base::Time SystemNow() { return base::Time::FromWall(base::Clock::Real().WallNow()); }

bool leaseUnexpired(const std::optional<std::string>& expires_at, base::Time now) {
  if (!expires_at) return false;
  auto expiry = corestore::parseStoredTime(*expires_at);
  return expiry && *expiry > now;
}

InteractiveGrant::InteractiveGrant(std::string operation, std::string root,
                                   policy::Principal principal, policy::Configuration configuration)
    : operation_(std::move(operation)),
      root_(std::move(root)),
      principal_(std::move(principal)),
      configuration_(std::move(configuration)) {}

ParticipationGrant::ParticipationGrant(std::string operation, policy::Principal principal,
                                       std::optional<policy::Configuration> configuration)
    : operation_(std::move(operation)),
      principal_(std::move(principal)),
      configuration_(std::move(configuration)) {}

base::Result<InteractiveLeaseAuthority> NewInteractiveLeaseAuthority(ExecutionStore* store,
                                                                     Clock clock) {
  if (store == nullptr) return ErrAuthority;
  return InteractiveLeaseAuthority(store, OrSystem(std::move(clock)));
}

base::Result<InteractiveGrant> InteractiveLeaseAuthority::Grant(const base::Context& ctx,
                                                                const DurableJob* lease) const {
  return grant(ctx, lease, kAgentTurn);
}

base::Result<InteractiveGrant> InteractiveLeaseAuthority::GrantSteering(
    const base::Context& ctx, const DurableJob* lease) const {
  if (lease == nullptr || lease->Kind != kSteer) return ErrAuthority;
  return grant(ctx, lease, kSteer);
}

base::Status InteractiveLeaseAuthority::ValidateLease(const base::Context& ctx,
                                                      const DurableJob* lease) const {
  return Grant(ctx, lease).status();
}

base::Result<InteractiveGrant> InteractiveLeaseAuthority::grant(const base::Context& ctx,
                                                                const DurableJob* lease,
                                                                std::string_view kind) const {
  if (store_ == nullptr || lease == nullptr || lease->State != kRunning || !lease->LeaseOwner ||
      !lease->LeaseToken || lease->CancellationRequested) {
    return ErrAuthority;
  }
  if (kind == kAgentTurn && lease->Kind != kAgentTurn && lease->Kind != kContinuation) {
    return ErrAuthority;
  }
  QUORVEL_ASSIGN_OR_RETURN(std::optional<ExecutionSnapshot> read,
                           store_->ReadExecutionSnapshot(ctx, lease->ID));
  if (!read) return ErrAuthority;  // the job is gone
  const ExecutionSnapshot& snapshot = *read;
  const auto& op_slot = snapshot.Operation;
  const auto& root_slot = kind == kSteer ? snapshot.Operation : snapshot.Root;
  if (!op_slot || !root_slot || !snapshot.Configuration) return ErrAuthority;
  const DurableJob& job = snapshot.Job;
  const AcceptedOperation& op = *op_slot;
  const AcceptedOperation& root = *root_slot;
  if (job.State != kRunning || job.CancellationRequested || job.Kind != lease->Kind ||
      job.Queue != lease->Queue || job.PayloadJSON != lease->PayloadJSON) {
    return ErrAuthority;
  }
  if (job.LeaseOwner != lease->LeaseOwner || job.LeaseToken != lease->LeaseToken) {
    return ErrAuthority;
  }
  if (!leaseUnexpired(job.LeaseExpiresAt, clock_())) return ErrAuthority;
  QUORVEL_ASSIGN_OR_RETURN(JobOrigin origin, decodeJobOrigin(job.OriginJSON));
  QUORVEL_ASSIGN_OR_RETURN(JobOrigin lease_origin, decodeJobOrigin(lease->OriginJSON));
  if (!(origin == lease_origin)) return ErrAuthority;
  if (!origin.OwnsOperation || origin.OperationID != op.ID || op.JobID != job.ID ||
      op.Kind != kind) {
    return ErrAuthority;
  }
  if (op.State != kRunning || op.CancellationRequested || !op.AgentID) return ErrAuthority;
  if (origin.AccountID != op.AccountID || origin.ChatID != op.ChatID ||
      origin.AgentID != op.AgentID) {
    return ErrAuthority;
  }
  if (origin.Generation != op.Generation || origin.LaneSequence != op.LaneSequence ||
      op.Generation != snapshot.Generation || snapshot.Generation != root.Generation ||
      StoppedRoot(root)) {
    return ErrAuthority;
  }
  const StoredConfiguration& stored = *snapshot.Configuration;
  QUORVEL_ASSIGN_OR_RETURN(
      Configuration configuration,
      AsSnapshotFault(DecodeConfiguration(stored.ID, stored.JSON, stored.SHA256)));
  QUORVEL_ASSIGN_OR_RETURN(Principal principal, AsSnapshotFault(DecodeOperationPrincipal(
                                                    op.AccountID, op.PrincipalJSON)));
  if (!configuration.CurrentInteractivePrincipal(op.AccountID, op.ChatID, *op.AgentID, principal)) {
    return ErrAuthority;
  }
  QUORVEL_ASSIGN_OR_RETURN(Principal root_principal, AsSnapshotFault(DecodeOperationPrincipal(
                                                         root.AccountID, root.PrincipalJSON)));
  if (!root.AgentID || !configuration.CurrentInteractivePrincipal(root.AccountID, root.ChatID,
                                                                  *root.AgentID, root_principal)) {
    return ErrAuthority;
  }
  if (job.Kind == kContinuation) {
    auto material = store_->ContinuationExecution(ctx, *lease, stored.ID, clock_());
    if (!material.ok()) return ErrAuthority;
    if (!sameInteractiveOperationBinding(material->Operation, op) ||
        !sameInteractiveOperationBinding(material->Root, root)) {
      return ErrAuthority;
    }
  }
  principal.OperationID = op.ID;
  return InteractiveGrant(op.ID, root.ID, std::move(principal), std::move(configuration));
}

base::Result<ConversationLeaseAuthority> NewConversationLeaseAuthority(ExecutionStore* store,
                                                                       Clock clock) {
  clock = OrSystem(std::move(clock));
  QUORVEL_ASSIGN_OR_RETURN(InteractiveLeaseAuthority interactive,
                           NewInteractiveLeaseAuthority(store, clock));
  return ConversationLeaseAuthority(store, clock, std::move(interactive));
}

base::Result<std::unique_ptr<ConversationGrant>> ConversationLeaseAuthority::Grant(
    const base::Context& ctx, const DurableJob* job) const {
  if (job == nullptr || store_ == nullptr) return ErrAuthority;
  if (job->Kind != kParticipation) {
    QUORVEL_ASSIGN_OR_RETURN(InteractiveGrant grant, interactive_.Grant(ctx, job));
    return std::unique_ptr<ConversationGrant>(new InteractiveGrant(std::move(grant)));
  }
  QUORVEL_ASSIGN_OR_RETURN(std::optional<ExecutionSnapshot> read,
                           store_->ReadExecutionSnapshot(ctx, job->ID));
  if (!read) return ErrAuthority;
  const ExecutionSnapshot& snapshot = *read;
  if (!snapshot.Configuration || !snapshot.Operation ||
      snapshot.Operation->Generation != snapshot.Generation) {
    return ErrAuthority;
  }
  const StoredConfiguration& stored = *snapshot.Configuration;
  QUORVEL_ASSIGN_OR_RETURN(SentinelParticipationMaterial material,
                           store_->SentinelParticipationExecution(ctx, *job, stored.ID, clock_()));
  const AcceptedOperation& op = material.Operation;
  if (!sameInteractiveOperationBinding(op, *snapshot.Operation)) return ErrAuthority;
  QUORVEL_ASSIGN_OR_RETURN(Principal principal, AsSnapshotFault(DecodeOperationPrincipal(
                                                    op.AccountID, op.PrincipalJSON)));
  if (principal.Origin != kOriginSentinel || principal.Role != kRoleMember || principal.OwnerID ||
      principal.LocalSession || principal.SenderID != "quorvel:ambient" ||
      principal.OperationID != op.ID) {
    return ErrAuthority;
  }
  QUORVEL_ASSIGN_OR_RETURN(
      Configuration configuration,
      AsSnapshotFault(DecodeConfiguration(stored.ID, stored.JSON, stored.SHA256)));
  return std::unique_ptr<ConversationGrant>(
      new ParticipationGrant(op.ID, std::move(principal), std::move(configuration)));
}

base::Status ConversationLeaseAuthority::ValidateLease(const base::Context& ctx,
                                                       const DurableJob* job) const {
  return Grant(ctx, job).status();
}

base::Result<TaskCompletionAuthority> NewTaskCompletionAuthority(ExecutionStore* store,
                                                                 const DurableJob* lease,
                                                                 Clock clock) {
  if (store == nullptr || lease == nullptr || lease->Kind != kBackgroundTurn ||
      !lease->LeaseToken || !lease->LeaseOwner) {
    return ErrAuthority;
  }
  return TaskCompletionAuthority(store, *lease, OrSystem(std::move(clock)));
}

base::Status TaskCompletionAuthority::ValidateCompletion(const base::Context& ctx,
                                                         const CompletionRequest& request) const {
  QUORVEL_ASSIGN_OR_RETURN(TaskExecutionSnapshot snapshot,
                           store_->ReadTaskExecutionSnapshot(ctx, request.Build.TaskID));
  if (!snapshot.Task || !snapshot.Operation || !snapshot.Job || !snapshot.Configuration) {
    return ErrAuthority;
  }
  const TaskRecord& task = *snapshot.Task;
  const AcceptedOperation& op = *snapshot.Operation;
  const DurableJob& job = *snapshot.Job;
  const StoredConfiguration& stored = *snapshot.Configuration;

  bool together = task.OperationID && *task.OperationID == op.ID && request.OperationID == op.ID &&
                  (op.Kind == "background_task" || op.Kind == "automation") &&
                  op.State == kRunning && !op.CancellationRequested && op.JobID &&
                  *op.JobID == job.ID && op.Generation == snapshot.Generation && op.AgentID &&
                  *op.AgentID == task.AgentID && task.OriginAccountID == op.AccountID &&
                  task.OriginChatID == op.ChatID && request.AccountID == op.AccountID &&
                  request.ChatID == op.ChatID && task.PrincipalJSON == request.PrincipalJSON &&
                  request.Build.CreatedAt == task.CreatedAt &&
                  request.ConfigurationRevision == stored.ID;
  if (!together) return ErrAuthority;
  if (task.State == "cancelled") return ErrAuthority;
  if (job.ID != lease_.ID || job.Kind != lease_.Kind || job.State != kRunning ||
      job.CancellationRequested || job.OriginJSON != lease_.OriginJSON ||
      job.PayloadJSON != lease_.PayloadJSON || job.LeaseToken != lease_.LeaseToken ||
      job.LeaseOwner != lease_.LeaseOwner) {
    return ErrAuthority;
  }
  if (!leaseUnexpired(job.LeaseExpiresAt, clock_())) return ErrAuthority;
  if (!internal::admitted(job.PayloadJSON)) return ErrAuthority;
  auto payload = internal::object(&job.PayloadJSON);
  if (!payload.ok()) return ErrAuthority;
  auto task_id = internal::text(internal::member(*payload, "task_id"));
  if (!task_id.ok() || *task_id != task.ID) return ErrAuthority;

  QUORVEL_ASSIGN_OR_RETURN(JobOrigin origin, decodeJobOrigin(job.OriginJSON));
  if (!origin.OwnsOperation || origin.OperationID != op.ID ||
      origin.Generation != snapshot.Generation || origin.LaneSequence != op.LaneSequence ||
      origin.AccountID != task.OriginAccountID || origin.ChatID != task.OriginChatID ||
      origin.AgentID != task.AgentID) {
    return ErrAuthority;
  }
  auto canonical = corestore::CanonicalStoredJSON(op.PrincipalJSON);
  if (!canonical || *canonical != task.PrincipalJSON) return ErrAuthority;
  QUORVEL_ASSIGN_OR_RETURN(
      Configuration configuration,
      AsSnapshotFault(DecodeConfiguration(stored.ID, stored.JSON, stored.SHA256)));
  auto principal = configuration.backgroundTaskPrincipal(task);
  if (!principal.ok() || principal->SenderID != task.RequesterID) return ErrAuthority;

  if (op.Kind == "automation") {
    auto automation = decodeAutomationPrincipal(task.PrincipalJSON);
    if (!automation.ok() || !op.ConfigRevision || *op.ConfigRevision != automation->Revision) {
      return ErrAuthority;
    }
    auto fingerprint = automationFingerprint(*automation, task.AgentID, task.PrincipalJSON);
    if (!fingerprint.ok() || *fingerprint != op.AuthorityFingerprint) return ErrAuthority;
    auto event = store_->LatestTaskEvent(ctx, task.ID, "automation");
    if (!event.ok() || !event->has_value()) return ErrAuthority;
    const std::string& event_json = (*event)->PayloadJSON;
    if (!internal::admitted(event_json)) return ErrAuthority;
    auto members = internal::object(&event_json);
    if (!members.ok()) return ErrAuthority;
    auto automation_id = internal::text(internal::member(*members, "automation_id"));
    const std::string* revision = internal::member(*members, "automation_revision");
    auto event_id = internal::text(internal::member(*members, "event_id"));
    if (!automation_id.ok() || *automation_id != automation->ID || revision == nullptr ||
        IntegerLiteral(*revision) != automation->Revision || !event_id.ok()) {
      return ErrAuthority;
    }
    // The source revision of an automation is the sequence of its triggering runtime event.
    if (op.SourceRevision == 0 ||
        op.SourceRevision > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return ErrAuthority;
    }
    auto events = store_->RuntimeEventsAfter(ctx, static_cast<int64_t>(op.SourceRevision) - 1, 1);
    if (!events.ok() || events->size() != 1 || events->front().ID != *event_id) {
      return ErrAuthority;
    }
    if (!configuration.CurrentBackgroundPrincipal(task.OriginAccountID, task.OriginChatID,
                                                  task.AgentID, *principal)) {
      return ErrAuthority;
    }
    return base::Status();
  }
  if (!principal->automationID.empty() ||
      !configuration.CurrentBackgroundPrincipal(task.OriginAccountID, task.OriginChatID,
                                                task.AgentID, *principal)) {
    return ErrAuthority;
  }
  return base::Status();
}

}  // namespace quorvel::policy
