// The tool invocation runtime: every tool call a model makes passes through here. Built once
// at start-up from the mounted tools of every providing package, it checks each tool's
// execution contract, builds the tool registry and dispatches calls: argument checks, meta
// tools, name resolution, validation, the re-check of current authority, preflight, the
// approval rule, the durable effect record and the handler under its time limit.
//
// The runtime's tables are fixed by `New` and read without locks; any number of threads may
// call it at once. Each call works on its own `Invocation`. Concurrent calls with the same
// effect are kept apart by the store.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "control/configuration/running.h"
#include "control/policy/schedule.h"
#include "control/policy/store.h"
#include "control/toolregistry/descriptor.h"
#include "control/toolregistry/registry.h"
#include "control/toolruntime/approval.h"
#include "control/toolruntime/store.h"

namespace quorvel::toolruntime {

class Runtime;

// The conversation execution input of a turn.
struct ExecutionInput {
  policy::AcceptedOperation Operation;
  policy::MessageEnvelope Message;
  int64_t ConfigurationRevision = 0;
};

// A background task's execution input.
struct TaskExecutionInput {
  policy::TaskRecord Task;
  int64_t ConfigurationRevision = 0;
};

// A scheduled run's execution input.
struct ScheduledExecutionInput {
  policy::DurableJob Job;
  int64_t ConfigurationRevision = 0;
};

// The record of a call made by a linked agent on a delegated run.
struct delegationInvocation;

// The context of one tool call, passed by value to every handler and hook.
class Invocation {
 public:
  std::string RunID;
  std::string AgentID;
  ExecutionInput Input;
  std::shared_ptr<const TaskExecutionInput> TaskInput;
  std::shared_ptr<const ScheduledExecutionInput> ScheduleInput;
  // The sorted paths of the view the invocation was built with.
  std::vector<std::string> Grants;
  // Set once the call runs under a consumed approval.
  std::optional<std::string> ApprovalID;
  std::optional<std::string> ApprovedBy;
  std::optional<std::string> ApprovedManifestDigest;

  // The accepted operation: a task's, scheduled or delegated run's own, else the input's.
  const policy::AcceptedOperation& Operation() const;
  int64_t ConfigurationRevision() const;
  // (account id, chat id) of `Operation`.
  std::pair<std::string, std::string> ConversationScope() const;
  // Re-checks this invocation's current authority; `ErrAuthority` when no check is
  // installed. Handlers call it right before an outside effect.
  base::Status CheckCurrent(const base::Context& ctx) const;
  // Confirms a member of an approved batch; `ErrApprovalRejected` outside one.
  base::Status ApprovedBatchCall(const base::Context& ctx, std::string_view tool_path,
                                 std::string_view arguments) const;

 private:
  friend class Runtime;
  std::shared_ptr<const delegationInvocation> delegation_;
  std::shared_ptr<const policy::AcceptedOperation> operation_;
  std::shared_ptr<const policy::DurableJob> lease_;
  std::function<base::Status(const base::Context&)> checkCurrent_;
  std::function<base::Status(const base::Context&, std::string_view, std::string_view)>
      approvedBatchCall_;
};

// A tool body: the output is a JSON text; the arguments are always the canonical text of
// the model's arguments.
using Handler = std::function<base::Result<std::string>(
    const base::Context& ctx, const Invocation& invocation, std::string_view arguments)>;
using ArgumentsCheck = std::function<base::Status(
    const base::Context& ctx, const Invocation& invocation, std::string_view arguments)>;

// One tool as its providing package declares it.
struct Mounted {
  // Asks for a durable effect record for a "conversation_interaction" tool.
  bool GuardEffect = false;
  toolregistry::Descriptor Descriptor;
  Handler Call;
  // A failure is shown to the model as invalid input.
  ArgumentsCheck Validate;
  // Checks, without doing anything, that the call can run now.
  ArgumentsCheck Preflight;
  // Renders what the owner is asked to approve.
  std::function<base::Result<ApprovalPreview>(const base::Context&, const Invocation&,
                                              const Approval&)>
      Preview;
  // Consulted only for HIL "scoped".
  std::function<base::Result<bool>(const base::Context&, const Invocation&, std::string_view)>
      ApprovalRequired;
};

struct Config {
  // Required; not owned, must outlive the runtime.
  toolruntime::Store* Store = nullptr;
  // The holder of the running configuration; required; not owned.
  const configuration::Runtime* Runtime = nullptr;
  // Whether this control service still holds its authority over the home; required.
  std::function<base::Status(const base::Context&)> CheckControl;
  std::vector<Mounted> Mounts;
  std::vector<toolregistry::FamilyBinding> Families;
  // The current time; absent: the system clock. Compared and written in UTC.
  std::function<base::Time()> Clock;
  // The lifetime of a new approval request; zero or negative means 300 s.
  base::Duration ApprovalTTL{};
  // Presents a pending approval to the owner and waits for the decision; may be absent.
  std::function<base::Status(const base::Context&, const Invocation&, const Approval&,
                             const ApprovalPreview&)>
      Review;
};

// What a model is told about one call: `Success` with the tool's output, or a refusal,
// pending-approval or decision-refusal object. Both are canonical JSON.
struct ToolAnswer {
  bool Success = false;
  std::string Output;
};

class Runtime {
 public:
  // `New`: `ErrMount` for a missing store, configuration runtime or control check and for
  // any mount that breaks its execution contract; the registry's error for an invalid
  // descriptor or family.
  static base::Result<std::unique_ptr<Runtime>> New(Config config);

  // The registry (its tables are shared and never change).
  toolregistry::Registry Registry() const { return registry_; }

  // One tool call of a conversation turn. The name is a wire name, a tool path or one of
  // the meta tools. An error means the turn cannot go on (lost authority, ended context, a
  // broken mount); a refused or failed call is an answer with `Success` false.
  base::Result<ToolAnswer> InvokeConversationTool(const base::Context& ctx,
                                                  const ExecutionInput& input,
                                                  std::string_view run_id, std::string_view name,
                                                  std::string_view arguments) const;

  // ---- shared by every origin ----

  base::Result<ToolAnswer> invokeGranted(const base::Context& ctx, Invocation invocation,
                                         const toolregistry::View& view, std::string_view name,
                                         std::string_view arguments) const;
  // The core of one call; the output JSON or the call's error.
  base::Result<std::string> invokeMounted(const base::Context& ctx, Invocation invocation,
                                          const toolregistry::View& view,
                                          const toolregistry::Descriptor& descriptor,
                                          std::string_view arguments) const;
  // `current`, then `Validate` (as invalid input), then `Preflight`.
  base::Status preflight(const base::Context& ctx, const Mounted& mount,
                         const Invocation& invocation, std::string_view arguments) const;
  // The current-authority re-check of an invocation; `ErrAuthority` on every refusal.
  base::Status current(const base::Context& ctx, const Invocation& invocation) const;
  // The conversation view of a run.
  base::Result<toolregistry::View> view(const base::Context& ctx, std::string_view run_id,
                                        const ExecutionInput& input) const;
  // The conversation invocation, already re-checked.
  base::Result<Invocation> invocation(const base::Context& ctx, const ExecutionInput& input,
                                      std::string_view run_id,
                                      std::vector<std::string> grants) const;

 private:
  explicit Runtime(Config config) : config_(std::move(config)) {}
  base::Time Now() const { return config_.Clock(); }
  const Mounted* Mount(std::string_view path) const;
  base::Result<ToolEffectStart> effectIdentity(const base::Context& ctx,
                                               const Invocation& invocation, std::string_view path,
                                               std::string_view arguments) const;
  base::Status dispatchEffect(const base::Context& ctx, const Invocation& invocation,
                              std::string_view key) const;

  Config config_;
  toolregistry::Registry registry_;
  std::unordered_map<std::string, Handler> handlers_;
  std::unordered_map<std::string, Mounted> mounts_;
};

// `encode`: the output as canonical stored JSON; `ErrMount` when it cannot be made.
base::Result<std::string> encode(std::string_view json);

// `approvalRequired` of a spec: HIL "required" and "scoped" yes, "not_required" no, any
// other rule exactly for the reversible, external and destructive risks.
bool approvalRequired(const toolregistry::Spec& spec);

}  // namespace quorvel::toolruntime
