// Lease authorities: before each step that acts, the holder of a leased conversation,
// participation or background-task job asks for a grant. The authority reads the job's
// current execution snapshot in one read, compares it with the holder's lease, decodes the
// configuration revision active at that moment and holds the stored principals against it.
// A lost lease, a cancellation, a new generation, or a change of owners, roles, routes or
// accounts refuses the step with `ErrAuthority`.
//
// The authorities keep no mutable state and may be used from any number of threads; each
// call works on one snapshot read in one transaction. A refusal never writes anything.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "control/policy/configuration.h"
#include "control/policy/principal.h"
#include "control/policy/store.h"

namespace quorvel::policy {

// The current time in UTC. An absent clock is the system clock.
using Clock = std::function<base::Time()>;
base::Time SystemNow();

// What a lease authority hands a leased step after re-checking it.
class ConversationGrant {
 public:
  virtual ~ConversationGrant() = default;
  // The authority snapshot the grant was given under (nothing for a grant without one).
  virtual std::optional<policy::Configuration> Configuration() const = 0;
  // The accepted operation the leased job belongs to.
  virtual std::string OperationID() const = 0;
  // The principal to act for, as an independent copy.
  virtual policy::Principal Principal() const = 0;
  // The root request of the operation.
  virtual std::string RootOperationID() const = 0;
};

class InteractiveGrant final : public ConversationGrant {
 public:
  InteractiveGrant(std::string operation, std::string root, policy::Principal principal,
                   policy::Configuration configuration);
  std::optional<policy::Configuration> Configuration() const override { return configuration_; }
  std::string OperationID() const override { return operation_; }
  policy::Principal Principal() const override { return principal_; }
  std::string RootOperationID() const override { return root_; }
  // The snapshot itself (an interactive grant always has one).
  const policy::Configuration& Snapshot() const { return configuration_; }

 private:
  std::string operation_;
  std::string root_;
  policy::Principal principal_;
  policy::Configuration configuration_;
};

// A participation turn has no separate root: `RootOperationID` is the operation.
class ParticipationGrant final : public ConversationGrant {
 public:
  ParticipationGrant(std::string operation, policy::Principal principal,
                     std::optional<policy::Configuration> configuration);
  std::optional<policy::Configuration> Configuration() const override { return configuration_; }
  std::string OperationID() const override { return operation_; }
  policy::Principal Principal() const override { return principal_; }
  std::string RootOperationID() const override { return operation_; }

 private:
  std::string operation_;
  policy::Principal principal_;
  std::optional<policy::Configuration> configuration_;
};

// Serves agent turns, continuations and steering. `store` is not owned and must outlive
// the authority.
class InteractiveLeaseAuthority {
 public:
  // `Grant` for a leased "agent_turn" or "conversation_continuation" job.
  base::Result<InteractiveGrant> Grant(const base::Context& ctx, const DurableJob* lease) const;
  // `GrantSteering` for a leased "agent_steer" job; its root is the steering operation.
  base::Result<InteractiveGrant> GrantSteering(const base::Context& ctx,
                                               const DurableJob* lease) const;
  // The error of `Grant` alone.
  base::Status ValidateLease(const base::Context& ctx, const DurableJob* lease) const;

 private:
  friend base::Result<InteractiveLeaseAuthority> NewInteractiveLeaseAuthority(ExecutionStore*,
                                                                              Clock);
  InteractiveLeaseAuthority(ExecutionStore* store, Clock clock)
      : store_(store), clock_(std::move(clock)) {}
  base::Result<InteractiveGrant> grant(const base::Context& ctx, const DurableJob* lease,
                                       std::string_view kind) const;

  ExecutionStore* store_;
  Clock clock_;
};

// Without a store: `ErrAuthority`. Without a clock: the system clock.
base::Result<InteractiveLeaseAuthority> NewInteractiveLeaseAuthority(ExecutionStore* store,
                                                                     Clock clock);

// Serves the conversation lane: participation turns get their own check, every other job
// goes to the interactive authority.
class ConversationLeaseAuthority {
 public:
  base::Result<std::unique_ptr<ConversationGrant>> Grant(const base::Context& ctx,
                                                         const DurableJob* job) const;
  base::Status ValidateLease(const base::Context& ctx, const DurableJob* job) const;

 private:
  friend base::Result<ConversationLeaseAuthority> NewConversationLeaseAuthority(ExecutionStore*,
                                                                                Clock);
  ConversationLeaseAuthority(ExecutionStore* store, Clock clock,
                             InteractiveLeaseAuthority interactive)
      : store_(store), clock_(std::move(clock)), interactive_(std::move(interactive)) {}

  ExecutionStore* store_;
  Clock clock_;
  InteractiveLeaseAuthority interactive_;
};

base::Result<ConversationLeaseAuthority> NewConversationLeaseAuthority(ExecutionStore* store,
                                                                       Clock clock);

// The build input of a task result.
struct TaskBuildInput {
  std::string TaskID;
  base::Time CreatedAt;
};

// The completion of one background task as the completion runtime submits it.
struct CompletionRequest {
  TaskBuildInput Build;
  std::string AccountID;
  std::string ChatID;
  std::string OperationID;
  std::string PrincipalJSON;
  int64_t ConfigurationRevision = 0;
};

// Re-checks a leased "background_agent_turn" job before a task's result is committed or a
// task's tool is called. Keeps its own copy of the lease.
class TaskCompletionAuthority {
 public:
  // Ok when the result may be committed under current authority.
  base::Status ValidateCompletion(const base::Context& ctx, const CompletionRequest& request) const;
  const DurableJob& lease() const { return lease_; }

 private:
  friend base::Result<TaskCompletionAuthority> NewTaskCompletionAuthority(ExecutionStore*,
                                                                          const DurableJob*, Clock);
  TaskCompletionAuthority(ExecutionStore* store, DurableJob lease, Clock clock)
      : store_(store), lease_(std::move(lease)), clock_(std::move(clock)) {}

  ExecutionStore* store_;
  DurableJob lease_;
  Clock clock_;
};

// The store must exist and the lease be of kind "background_agent_turn" with a lease token
// and owner; otherwise `ErrAuthority`.
base::Result<TaskCompletionAuthority> NewTaskCompletionAuthority(ExecutionStore* store,
                                                                 const DurableJob* lease,
                                                                 Clock clock);

// True when the stored RFC 3339 lease expiry is present, readable and after `now`.
bool leaseUnexpired(const std::optional<std::string>& expires_at, base::Time now);

}  // namespace quorvel::policy
