// The conversation runtime: the durable-job handler of the conversation lanes. This file
// holds, so far, the chain coordinator that runs a turn whose typed plan carries a
// reasoning chain: it records the chain, reserves attempts in plan order, asks the
// provider gate, runs each attempt, and either publishes the first text result or
// disposes of the turn as failed once no entry is left. Every store step is its own write
// transaction; what cannot be proved is left leased for reconciliation, never guessed.
//
// Thread-safe: any number of job workers may run turns at once; each turn's chain runs on
// its own worker, one attempt after another.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "control/jobloop/engine.h"
#include "control/policy/lease.h"
#include "control/provider/local_openai.h"
#include "control/runner/local_planner.h"
#include "control/runner/owners.h"
#include "control/runner/plan_authority.h"
#include "control/runner/reasoning_capacity.h"
#include "storage/corestore/store.h"

namespace quorvel::runner {

// The chain execution of one turn, shared with its cancellation and its settlement.
struct reasoningExecution {
  std::string parentRunID;
  // Set once the chain's outcome is durable and published; never reset.
  std::atomic<bool> committed{false};

  // Closed when the chain execution has returned, on every path.
  void close();
  bool closed() const;

 private:
  mutable std::mutex mu_;
  bool done_ = false;
};

// One running conversation run, an entry of the runtime's active set.
struct conversationAttempt {
  std::string jobID;
  std::string leaseOwner;
  std::string leaseToken;
  std::function<void()> cancel;
  std::shared_ptr<reasoningExecution> reasoning;
  std::mutex contextGate;
  std::mutex finish;
};

// A direct-provider attempt as the coordinator runs it: exactly one of a result, a failure
// and an error; the attempt settles itself.
struct DirectAttemptOutcome {
  std::optional<v1::TextResult> Result;
  std::optional<v1::FullRunFailure> Failure;
};

struct ConversationRuntimeConfig {
  corestore::Store* Store = nullptr;                  // required; not owned
  ConversationComposer* Composer = nullptr;           // required; not owned
  TypedConversationPlanAuthority* TypedPlan = nullptr;  // required; not owned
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

class ConversationRuntime {
 public:
  // The most attempts the active set holds, and the most of them with a direct provider.
  static constexpr size_t kMaxActive = 128;
  static constexpr size_t kMaxDirect = 8;

  // `ErrBinding` without a store, composer or typed plan authority, or a revision of 0;
  // the owner copy's error.
  static base::Result<std::unique_ptr<ConversationRuntime>> New(ConversationRuntimeConfig config);

  // Ok while the lease still names a running job of this runtime's turn.
  base::Status ValidateLease(const base::Context& ctx, const corestore::DurableJob& lease);

  // `executeReasoning`: runs the chain of `parent` for the leased turn. The outcome is
  // empty once the reply was published, the turn was disposed of as failed, or a requested
  // cancellation was committed; anything else leaves it `ReconciliationRequired`, logged
  // with the failing stage.
  jobloop::Outcome executeReasoning(const base::Context& ctx, const corestore::DurableJob& lease,
                                    const ConversationExecutionInput& input,
                                    const TypedConversationPlan& parent,
                                    std::function<void()> cancel);

  // The keys of the active set, ascending.
  std::vector<std::string> Pending() const;

 private:
  explicit ConversationRuntime(ConversationRuntimeConfig config, conversationOwnerSet owners)
      : config_(std::move(config)), owners_(std::move(owners)) {}

  base::Time now() const;
  // One direct-provider attempt: journals it, runs the provider and records its outcome.
  base::Result<DirectAttemptOutcome> executeDirectReasoningAttempt(
      const base::Context& ctx, const corestore::DurableJob& lease,
      const ConversationExecutionInput& input, const TypedConversationPlan& parent,
      const v1::LegacyRunRequest& request, const corestore::ReasoningAttempt& reserved,
      const conversationOwner& owner, const std::shared_ptr<conversationAttempt>& run);
  // Publishes a direct attempt's result as the parent's reply.
  base::Status publishDirectReasoningResult(const base::Context& ctx,
                                            const TypedConversationPlan& parent,
                                            const DirectAttemptOutcome& outcome);

  ConversationRuntimeConfig config_;
  conversationOwnerSet owners_;

  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<conversationAttempt>, std::less<>> active_;
};

}  // namespace quorvel::runner
