// The local text planner: composes the runner request of one leased conversation job inside
// the control service, seals the typed start request of the same run, and later vouches for
// both.
//
// A plan is made once per job lease (the plan key "job ID:lease token") and then served from
// memory; concurrent composes of one lease share a single build. Everything a plan proves is
// re-read from the store, the running configuration and the lease on every use: a plan is
// never trusted because it is cached. A build writes to the store in two places, the
// operation's frozen prompts (first value per key wins, so a rebuilt plan of the same
// operation reuses them) and the conversation's context epoch reservation; a failed build
// keeps what it froze or reserved.
//
// Plans leave the cache through `AfterConversationConsumed` and
// `AfterReasoningConversationFailed`, and, when the cache is full, plans whose job no longer
// runs under the plan's lease are dropped before a new key is refused: no validation can
// pass for them again.
//
// In this build turns without a model chain (which need a registered runner's model
// catalogue) are refused, as are messages with media (no visual inputs service exists),
// continuations and participation turns (their stores answer `ErrPendingControl`).
//
// The planner is thread-safe; any number of job workers may call it at once.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "control/configuration/running.h"
#include "control/conversation/turn_context.h"
#include "control/policy/lease.h"
#include "control/policy/core_execution_store.h"
#include "control/policy/store.h"
#include "control/runner/execution_input.h"
#include "control/runner/owners.h"
#include "control/runner/plan_authority.h"
#include "control/toolregistry/registry.h"
#include "quorvel/experiment/runner/v1/runner.pb.h"
#include "storage/corestore/store.h"

namespace quorvel::runner {

// The execution input of one conversation run, built by the runtime from the leased job.
struct ConversationExecutionInput {
  corestore::AcceptedOperation Operation;  // `JobID` and `AgentID` must be present
  MessageEnvelope Message;                 // the message the run answers
  int64_t ConfigurationRevision = 0;       // the revision the runtime claimed the job under
};

// What the visual inputs service prepared for one run. Usable only with at least one
// attachment or a non-blank supplement and both functions present.
struct PreparedConversationVisual {
  std::vector<v1::Attachment> Attachments;
  std::string PromptSupplement;
  std::function<base::Status(const base::Context&)> Revalidate;
  std::function<void()> Release;  // must not call back into the planner
};

// Skill summary lines of an agent, for its prompts. Thread-safe.
class ConversationSkills {
 public:
  virtual ~ConversationSkills() = default;
  virtual base::Result<std::vector<std::string>> Summaries(const base::Context& ctx,
                                                           std::string_view agent) = 0;
};

// Prepares the images and attachments of a run. Thread-safe.
class ConversationVisualInputs {
 public:
  virtual ~ConversationVisualInputs() = default;
  // None when there is nothing to prepare. `client` is the owner's runner client, none for a
  // direct owner.
  virtual base::Result<std::optional<PreparedConversationVisual>> PrepareConversationVisual(
      const base::Context& ctx, std::string_view run_id, const ClientPtr& client,
      const ConversationExecutionInput& input) = 0;
};

// Offered by a visual inputs service that binds an attachment run to a run identifier.
class ConversationAttachmentReleaser {
 public:
  virtual ~ConversationAttachmentReleaser() = default;
  virtual void ReleaseConversationAttachments(std::string_view run_id) = 0;
};

// Composes the runner request of a conversation run: the execution ID (the invocation ID of
// the run's control record) and a private copy of the request.
class ConversationComposer {
 public:
  virtual ~ConversationComposer() = default;
  virtual base::Result<std::pair<std::string, v1::LegacyRunRequest>> ComposeConversation(
      const base::Context& ctx, const ConversationExecutionInput& input) = 0;
};

// Composes the sealed typed start of a conversation run.
class TypedConversationComposer {
 public:
  virtual ~TypedConversationComposer() = default;
  virtual base::Result<TypedConversationPlan> ComposeTypedConversation(
      const base::Context& ctx, const ConversationExecutionInput& input) = 0;
};

struct LocalTextPlannerConfig {
  corestore::Store* Store = nullptr;                // required; not owned
  configuration::Runtime* Runtime = nullptr;        // required; not owned
  const toolregistry::Registry* Registry = nullptr;  // required; copied
  ClientPtr Client;                                 // the single default runner client
  ClientMap Clients;                                // per-agent runner clients
  DirectOwnerMap DirectOwners;                      // agents run inside this process
  std::string Home;                                 // absolute home directory
  ConversationSkills* Skills = nullptr;             // required; not owned
  ConversationVisualInputs* VisualInputs = nullptr;  // may be absent; not owned
  policy::Clock Clock;                              // absent: the system clock
};

class LocalTextPlanner;

// `ErrLocalPlan` for a missing store, runtime, registry or skills, a home that is not
// absolute, or a running configuration that is absent, awaits recovery or has no revision;
// the owner copy's `ErrBinding`.
base::Result<std::unique_ptr<LocalTextPlanner>> NewLocalTextPlanner(LocalTextPlannerConfig config);

class LocalTextPlanner final : public ConversationComposer,
                               public ConversationPlanAuthority,
                               public TypedConversationComposer,
                               public TypedConversationPlanAuthority {
 public:
  // The most plans and running builds held at once.
  static constexpr size_t kMaxPlans = 256;

  // The cached plan of the input's lease, built on first use. Errors are wrapped
  // "conversation composer <stage>: "; the authority's refusals keep their identity
  // (`ErrLocalPlan`, `ErrBinding`, the store's and the owner's errors), a chain entry of an
  // unknown provider is `conversation::ErrModelChain`. A full cache is `ErrLocalPlan`.
  base::Result<std::pair<std::string, v1::LegacyRunRequest>> ComposeConversation(
      const base::Context& ctx, const ConversationExecutionInput& input) override;
  // The sealed typed start of the same run, derived once per cached plan. Errors wrapped
  // "typed conversation <stage>: ".
  base::Result<TypedConversationPlan> ComposeTypedConversation(
      const base::Context& ctx, const ConversationExecutionInput& input) override;

  // Ok only while `request` is exactly the cached plan of a current, leased job of
  // `operation`, under the owner's `worker_epoch`, the same tools, frozen prompts and context
  // epoch. `ErrLocalPlan` otherwise; the errors of the authority check pass through.
  base::Status ValidateConversationPlan(const base::Context& ctx,
                                        const v1::LegacyRunRequest& request,
                                        std::string_view worker_epoch,
                                        const corestore::AcceptedOperation& operation) override;
  // Ok when the frozen context holds exactly the plan's four prompt keys (other keys are
  // ignored). `ErrLocalPlan` otherwise.
  base::Status ValidateConversationPrompt(const base::Context& ctx,
                                          const v1::LegacyRunRequest& request,
                                          const std::optional<std::string>& frozen_context_json,
                                          const corestore::AcceptedOperation& operation) override;
  // Always `ErrBinding`: this planner never vouches for a tool outcome.
  base::Status ValidateToolOutcome(const base::Context& ctx,
                                   const v1::LegacyExecutionIdentity& identity,
                                   const v1::LegacyExecutionToolCall& call,
                                   const v1::LegacyExecutionSubmitToolResultRequest& result) override;
  // `ValidateConversationPlan` of the cached legacy request whose typed request equals
  // `request`; `ErrLocalPlan` when none does.
  base::Status ValidateTypedConversationPlan(const base::Context& ctx,
                                             const v1::StartRequest& request,
                                             std::string_view worker_epoch, std::string_view action,
                                             const corestore::AcceptedOperation& operation) override;

  // Drops the plan of a run that reached "consumed", "abandoned" or "interrupted". A
  // reasoning run whose job still runs keeps its plan; one that ended must be settled in the
  // store. Ok without a cached plan; `ErrLocalPlan` (plan kept) for any mismatch.
  base::Status AfterConversationConsumed(const base::Context& ctx, std::string_view execution);
  // Drops the plan of a reasoning parent whose failure the store recorded. Ok without a
  // cached plan; `ErrLocalPlan` (plan kept) for a parent that differs from the plan's.
  base::Status AfterReasoningConversationFailed(const base::Context& ctx,
                                                const v1::StartRequest& parent);

  // The number of cached plans (for tests and the health report).
  size_t CachedPlans() const;

  struct localTextPlan;
  struct currentAuthority;

 private:
  friend base::Result<std::unique_ptr<LocalTextPlanner>> NewLocalTextPlanner(
      LocalTextPlannerConfig);
  explicit LocalTextPlanner(LocalTextPlannerConfig config)
      : config_(std::move(config)), execution_(config_.Store) {}

  base::Time now() const;
  base::Result<conversationOwner> owner(std::string_view agent) const;
  base::Result<currentAuthority> current(const base::Context& ctx,
                                         const ConversationExecutionInput& input);
  base::Result<std::shared_ptr<localTextPlan>> build(const base::Context& ctx,
                                                     const std::string& key,
                                                     const ConversationExecutionInput& input);
  base::Result<std::string> buildPromptContext(const base::Context& ctx,
                                               const ConversationExecutionInput& input,
                                               const currentAuthority& authority,
                                               localTextPlan& plan);
  base::Result<corestore::ContextEpoch> reserveConversationContext(
      const base::Context& ctx, std::string_view worker, std::string_view fingerprint, bool chain,
      const corestore::ThreadContext& thread);
  base::Result<TypedConversationPlan> sealTyped(const base::Context& ctx,
                                                const ConversationExecutionInput& input,
                                                localTextPlan& plan);
  // Removes a plan and releases its visual and attachment run. REQUIRES: mu_ held.
  void dropLocked(const std::shared_ptr<localTextPlan>& plan);
  // The plans of `plans` whose job no longer runs under their lease (store reads; mu_ not
  // held).
  std::vector<std::shared_ptr<localTextPlan>> deadPlans(
      const base::Context& ctx, const std::vector<std::shared_ptr<localTextPlan>>& plans);

  LocalTextPlannerConfig config_;
  toolregistry::Registry registry_;
  policy::CoreExecutionStore execution_;
  std::optional<policy::ConversationLeaseAuthority> leases_;

  mutable std::mutex mu_;
  std::condition_variable built_;  // signalled whenever a build ends
  std::map<std::string, std::shared_ptr<localTextPlan>, std::less<>> plans_;  // by run ID
  std::map<std::string, std::string, std::less<>> jobs_;  // plan key -> run ID
  std::set<std::string, std::less<>> building_;            // plan keys being built
};

// A fresh random version 4 UUID in lower-case 8-4-4-4-12 form; the random source's error.
base::Result<std::string> planUUID();
// True when the operations agree in every field a plan depends on (not state, cancellation,
// times, result or error).
bool samePlanOperation(const corestore::AcceptedOperation& a, const corestore::AcceptedOperation& b);
// SHA-256 over the tag, a zero byte, the length of `raw` as 8 big-endian bytes and `raw`, as
// 64 lower-case hexadecimal digits; with an empty tag the plain SHA-256 of `raw`.
std::string planDigest(std::string_view tag, std::string_view raw);

// The milliseconds of an agent turn timeout: decimal digits and one unit letter ("d", "h",
// "m", "s"). `ErrLocalPlan` for anything else or an overflow.
base::Result<uint64_t> agentTurnTimeoutMs(std::string_view text);

}  // namespace quorvel::runner
