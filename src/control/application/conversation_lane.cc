#include "control/application/conversation_lane.h"

#include <chrono>
#include <utility>

#include <nlohmann/json.hpp>

#include "control/runner/errors.h"

namespace quorvel::application {

using base::Error;
using base::Result;
using base::Status;

namespace {

// No skills catalog is built yet: the prompts list no skills.
class noSkills final : public runner::ConversationSkills {
 public:
  Result<std::vector<std::string>> Summaries(const base::Context&, std::string_view) override {
    return std::vector<std::string>{};
  }
};

// A turn's tool calls go to the tool runtime, which re-checks the turn's authority and
// records every effect before its tool runs.
class toolInvoker final : public runner::ConversationToolInvoker {
 public:
  explicit toolInvoker(const toolruntime::Runtime* tools) : tools_(tools) {}

  Result<runner::DirectToolAnswer> InvokeConversationTool(
      const base::Context& ctx, const runner::ConversationExecutionInput& input,
      std::string_view run, std::string_view name, std::string_view arguments) override {
    toolruntime::ExecutionInput in;
    in.Operation = input.Operation;
    in.Message = {input.Message.AccountID, input.Message.ChatID, input.Message.SenderID,
                  input.Message.ChatKind};
    in.ConfigurationRevision = input.ConfigurationRevision;
    QUORVEL_ASSIGN_OR_RETURN(toolruntime::ToolAnswer answer,
                             tools_->InvokeConversationTool(ctx, in, run, name, arguments));
    return runner::DirectToolAnswer{answer.Success, std::move(answer.Output)};
  }

 private:
  const toolruntime::Runtime* tools_;
};

std::string environment(const std::map<std::string, std::string>& env, const std::string& key) {
  auto it = env.find(key);
  return it == env.end() ? std::string() : it->second;
}

}  // namespace

Result<std::shared_ptr<ConversationMember>> ConversationMember::New(
    const base::Context& ctx, ConversationMemberConfig config) {
  std::shared_ptr<ConversationMember> member(new ConversationMember());
  member->config_ = std::move(config);
  const ConversationMemberConfig& c = member->config_;
  if (!c.Store || !c.Runtime || !c.CheckControl) return Error(runner::ErrBinding);

  runner::DirectOwnerMap direct;
  std::map<std::string, runner::DirectOwnerPtr> byWorker;
  for (const auto& [agent, worker] : c.AgentWorkers) {
    auto found = byWorker.find(worker);
    if (found == byWorker.end()) {
      QUORVEL_ASSIGN_OR_RETURN(
          runner::DirectOwnerPtr owner,
          runner::NewDirectConversationOwner(worker, c.ControlIdentity, c.CheckControl));
      found = byWorker.emplace(worker, owner).first;
    }
    direct[agent] = found->second;
  }
  // A provider whose values are refused is absent, which is no failure.
  auto local = provider::NewLocalOpenAI(
      environment(c.ProviderEnvironment, "QUORVEL_LOCAL_OPENAI_ENDPOINT"),
      environment(c.ProviderEnvironment, "QUORVEL_LOCAL_OPENAI_MODELS"),
      environment(c.ProviderEnvironment, "QUORVEL_LOCAL_OPENAI_API_KEY"));
  if (local.ok()) member->local_ = *local;
  QUORVEL_ASSIGN_OR_RETURN(member->concurrency_,
                           runner::ReasoningConcurrency::New(c.Limits, c.PendingCapacity));
  member->skills_ = std::make_unique<noSkills>();
  member->toolStore_ = std::make_unique<toolruntime::CoreToolStore>(c.Store.get());
  toolruntime::Config tools;
  tools.Store = member->toolStore_.get();
  tools.Runtime = c.Runtime.get();
  tools.CheckControl = c.CheckControl;
  tools.Mounts = c.Mounts;
  QUORVEL_ASSIGN_OR_RETURN(member->tools_, toolruntime::Runtime::New(std::move(tools)));
  member->invoker_ = std::make_unique<toolInvoker>(member->tools_.get());
  member->registry_.emplace(member->tools_->Registry());

  runner::LocalTextPlannerConfig planner;
  planner.Store = c.Store.get();
  planner.Runtime = c.Runtime.get();
  planner.Registry = &*member->registry_;
  planner.DirectOwners = direct;
  planner.Home = c.Home;
  planner.Skills = member->skills_.get();
  QUORVEL_ASSIGN_OR_RETURN(member->planner_, runner::NewLocalTextPlanner(std::move(planner)));

  std::optional<configuration::Running> running = c.Runtime->Snapshot();
  if (!running || !running->Revision()) return Error(runner::ErrBinding);
  runner::ConversationRuntimeConfig runtime;
  runtime.Store = c.Store.get();
  runtime.Composer = member->planner_.get();
  runtime.Plan = member->planner_.get();
  runtime.TypedComposer = member->planner_.get();
  runtime.TypedPlan = member->planner_.get();
  runtime.ToolInvoker = member->invoker_.get();
  runtime.ConfigurationRuntime = c.Runtime;
  runtime.DirectOwners = direct;
  runtime.LocalOpenAI = member->local_;
  runtime.Concurrency = member->concurrency_;
  runtime.ConfigurationRevision = *running->Revision();
  runner::LocalTextPlanner* plans = member->planner_.get();
  runtime.AfterReasoningConversationFailed = [plans](const base::Context& hook,
                                                     const runner::v1::StartRequest& parent) {
    return plans->AfterReasoningConversationFailed(hook, parent);
  };
  runtime.AfterConversationConsumed = [plans](const base::Context& hook,
                                              std::string_view execution) {
    return plans->AfterConversationConsumed(hook, execution);
  };
  jobloop::Config jobs;
  jobs.Owner = "control-local-text";
  jobs.Workers = c.Workers;
  jobs.LeaseSeconds = 120;
  jobs.HeartbeatEvery = std::chrono::seconds(10);
  jobs.IdlePoll = std::chrono::milliseconds(50);
  QUORVEL_ASSIGN_OR_RETURN(member->runtime_,
                           runner::ConversationRuntime::New(std::move(jobs), std::move(runtime)));
  (void)ctx;
  return member;
}

Status ConversationMember::StartOwned(const base::Context& startup, const base::Context& lifetime) {
  return runtime_->StartOwned(startup, lifetime);
}

Status ConversationMember::Recover(const base::Context& startup) {
  return runtime_->RecoverOwned(startup);
}

Status ConversationMember::Stop(const base::Context& ctx) { return runtime_->Stop(ctx); }

Status ConversationMember::StopFailedStartup(const base::Context& ctx) {
  return runtime_->StopFailedStartup(ctx);
}

std::optional<Result<nlohmann::json>> ConversationMember::HealthReasoningAdmission(
    const base::Context&) {
  nlohmann::json metrics = nlohmann::json::parse(concurrency_->Metrics().JSON(), nullptr, false);
  if (metrics.is_discarded()) return Result<nlohmann::json>(Error(runner::ErrReasoningCapacity));
  return Result<nlohmann::json>(std::move(metrics));
}

LocalRunCancel ConversationMember::CancelLocalRun() {
  runner::ConversationRuntime* runtime = runtime_.get();
  return [runtime](const base::Context& ctx, std::string_view run) {
    return runtime->CancelLocalRun(ctx, run);
  };
}

}  // namespace quorvel::application
