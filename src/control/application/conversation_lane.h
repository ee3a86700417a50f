// The conversation runtime as a member of the product lane: the runtime with everything it
// runs on (the direct owners of the agents' reasoning workers, the local model provider,
// the reasoning capacity limiter, the tool runtime of the mounted conversation tools and
// the local text planner), started and stopped as one sub-lane.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "control/application/lane.h"
#include "control/configuration/running.h"
#include "control/registration/identity.h"
#include "control/runner/conversation_runtime.h"
#include "control/runner/local_planner.h"
#include "control/runner/reasoning_capacity.h"
#include "control/toolregistry/registry.h"
#include "control/toolruntime/core_store.h"
#include "control/toolruntime/runtime.h"
#include "storage/corestore/store.h"

namespace quorvel::application {

struct ConversationMemberConfig {
  std::shared_ptr<corestore::Store> Store;
  std::shared_ptr<const configuration::Runtime> Runtime;
  std::function<base::Status(const base::Context&)> CheckControl;
  registration::Identity ControlIdentity;
  std::string Home;
  // Agent id to its reasoning worker.
  std::map<std::string, std::string> AgentWorkers;
  std::map<std::string, std::string> ProviderEnvironment;
  std::map<std::string, uint64_t> Limits;
  uint64_t PendingCapacity = 0;
  int64_t Workers = 0;  // the reasoning parallelism
  // The conversation tools the turns may call; their registry is the one the plans offer.
  std::vector<toolruntime::Mounted> Mounts;
};

class ConversationMember final : public Lane {
 public:
  // The owners' and planner's errors; the limiter's ErrReasoningCapacity; the runtime's.
  static base::Result<std::shared_ptr<ConversationMember>> New(const base::Context& ctx,
                                                               ConversationMemberConfig config);

  base::Status StartOwned(const base::Context& startup, const base::Context& lifetime) override;
  base::Status Stop(const base::Context& ctx) override;
  base::Status StopFailedStartup(const base::Context& ctx) override;
  base::Status Recover(const base::Context& startup) override;
  std::optional<base::Result<nlohmann::json>> HealthReasoningAdmission(
      const base::Context& ctx) override;
  LocalRunCancel CancelLocalRun() override;

  runner::ConversationRuntime& runtime() { return *runtime_; }
  // True when the local model provider is configured and accepted.
  bool localProvider() const { return local_ != nullptr; }

 private:
  ConversationMember() = default;

  ConversationMemberConfig config_;
  std::shared_ptr<const provider::LocalOpenAI> local_;
  std::shared_ptr<runner::ReasoningConcurrency> concurrency_;
  std::unique_ptr<runner::ConversationSkills> skills_;
  std::unique_ptr<toolruntime::CoreToolStore> toolStore_;
  std::unique_ptr<toolruntime::Runtime> tools_;
  std::unique_ptr<runner::ConversationToolInvoker> invoker_;
  std::optional<toolregistry::Registry> registry_;
  std::unique_ptr<runner::LocalTextPlanner> planner_;
  std::unique_ptr<runner::ConversationRuntime> runtime_;
};

}  // namespace quorvel::application
