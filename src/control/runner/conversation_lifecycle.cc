// The conversation runtime around the chain coordinator: construction with its engines and
// claim identity, start and stop with recovery, the job handler's `Execute`, settlement,
// claims, cancellation and feedback sessions.
#include <unistd.h>

#include <chrono>
#include <set>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/log.h"
#include "control/registration/identity.h"
#include "control/runner/conversation_runtime.h"
#include "control/runner/errors.h"
#include "control/runner/execution_input.h"
#include "control/runner/internal/local_plan.h"
#include "control/policy/core_execution_store.h"
#include "runner/wire/codec.h"
#include "storage/corestore/errors.h"
#include "storage/corestore/identifiers.h"

namespace quorvel::runner {

using base::Error;
using base::Result;
using base::Status;

namespace {

const base::ContextKey<std::shared_ptr<ConversationFeedbackSession>> kFeedbackKey{};

bool claimedKind(std::string_view kind) {
  return kind == "agent_turn" || kind == "conversation_continuation" || kind == "agent_steer" ||
         kind == "participation_turn";
}

// Holds the runtime's one start-or-stop token; waits as long as `ctx` lives.
class operationToken {
 public:
  explicit operationToken(std::timed_mutex& mu) : mu_(mu) {}
  ~operationToken() {
    if (held_) mu_.unlock();
  }
  Status acquire(const base::Context& ctx) {
    while (!mu_.try_lock_for(std::chrono::milliseconds(20))) {
      QUORVEL_RETURN_IF_ERROR(ctx.Err());
    }
    held_ = true;
    return Status();
  }

 private:
  std::timed_mutex& mu_;
  bool held_ = false;
};

// The claim instance: a random version-4 UUID in its canonical lower-case form.
Result<std::string> claimInstance() {
  QUORVEL_ASSIGN_OR_RETURN(std::string id, corestore::newUUID());
  if (id.size() != 36 || id[14] != '4') return Error(ErrBinding);
  return id;
}

}  // namespace

void feedbackProgress(const base::Context& ctx, std::string_view phase) {
  const auto* session = ctx.Value(kFeedbackKey);
  if (session != nullptr && *session) (*session)->Progress(phase);
}

bool participationEnabled(std::string_view running_json) {
  nlohmann::json doc = nlohmann::json::parse(running_json, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return false;
  auto sentinel = doc.find("sentinel");
  if (sentinel == doc.end() || !sentinel->is_object()) return false;
  auto enabled = sentinel->find("enabled");
  return enabled != sentinel->end() && enabled->is_boolean() && enabled->get<bool>();
}

Result<std::unique_ptr<ConversationRuntime>> ConversationRuntime::New(
    jobloop::Config jobs, ConversationRuntimeConfig config) {
  if (config.Store == nullptr || config.Composer == nullptr || config.TypedPlan == nullptr ||
      config.ConfigurationRevision <= 0 || jobs.Workers > 128) {
    return Error(ErrBinding);
  }
  QUORVEL_ASSIGN_OR_RETURN(
      conversationOwnerSet owners,
      copyConversationOwners(config.Client, config.Clients, config.DirectOwners));
  std::unique_ptr<ConversationRuntime> runtime(
      new ConversationRuntime(std::move(config), std::move(owners)));
  const ConversationRuntimeConfig& c = runtime->config_;

  QUORVEL_ASSIGN_OR_RETURN(std::string instance, claimInstance());
  // The epoch the process identity is captured with: a registered server's, else the first
  // direct owner's.
  std::string epoch;
  for (const auto& [agent, client] : runtime->owners_.clients) {
    if (!client) continue;
    if (auto e = ownerEpoch(conversationOwner{client, nullptr}); e.ok()) {
      epoch = *e;
      break;
    }
  }
  if (c.Client) {
    if (auto e = ownerEpoch(conversationOwner{c.Client, nullptr}); e.ok()) epoch = *e;
  }
  if (epoch.empty() && !runtime->owners_.direct.empty()) {
    epoch = runtime->owners_.direct.begin()->second->identity().Epoch;
  }
  QUORVEL_ASSIGN_OR_RETURN(registration::Identity self,
                           registration::CaptureIdentity(getpid(), epoch));
  runtime->claimOwner_ = corestore::ConversationClaimOwner{self.PID, self.UID, self.Start, instance};

  ConversationRuntime* handler = runtime.get();
  jobloop::HandlerMap handlers{{"agent_turn", handler},
                               {"conversation_continuation", handler},
                               {"participation_turn", handler}};
  jobloop::Config steering = jobs;
  QUORVEL_ASSIGN_OR_RETURN(runtime->engine_,
                           jobloop::New(c.Store, handler, handlers, std::move(jobs)));
  steering.Owner += "-steering";
  steering.Workers = 1;
  QUORVEL_ASSIGN_OR_RETURN(
      runtime->steering_,
      jobloop::New(c.Store, handler, jobloop::HandlerMap{{"agent_steer", handler}},
                   std::move(steering)));
  return runtime;
}

ConversationRuntime::~ConversationRuntime() {
  if (recoveryCancel_) recoveryCancel_->Cancel();
  if (recoveryTask_.joinable()) recoveryTask_.join();
  // The engines stop (and wait for their handlers) before the runtime they call goes.
  steering_.reset();
  engine_.reset();
}

int64_t ConversationRuntime::configurationRevision() const {
  if (!config_.ConfigurationRuntime) return config_.ConfigurationRevision;
  std::optional<configuration::Running> running = config_.ConfigurationRuntime->Snapshot();
  if (!running) return 0;
  return running->Revision().value_or(0);
}

std::string ConversationRuntime::State() const {
  std::lock_guard<std::mutex> lock(mu_);
  return state_;
}

void ConversationRuntime::setState(std::string state) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (state_ == state) return;
    state_ = state;
  }
  base::Logger().Info("conversation runtime state changed", {{"state", state}});
}

// ---- start and stop ----

Status ConversationRuntime::RecoverOwned(const base::Context& startup) {
  operationToken token(operation_);
  QUORVEL_RETURN_IF_ERROR(token.acquire(startup));
  std::string before;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (state_ != "prepared" && state_ != "recovery_required") return Error(ErrBinding);
    before = state_;
  }
  setState("recovering");
  Status recovered = checkOwners(startup);
  if (recovered.ok()) recovered = recover(startup);
  if (recovered.ok()) recovered = startup.Err();
  recoveredForStart_ = recovered.ok();
  setState(recovered.ok() ? before : "recovery_required");
  return recovered;
}

Status ConversationRuntime::checkOwners(const base::Context& ctx) {
  std::set<const registration::Client*> seen;
  std::vector<ClientPtr> clients;
  if (config_.Client) {
    clients.push_back(config_.Client);
  } else {
    for (const auto& [agent, client] : owners_.clients) clients.push_back(client);
  }
  for (const ClientPtr& client : clients) {
    if (!client || !seen.insert(client.get()).second) continue;
    QUORVEL_RETURN_IF_ERROR((conversationOwner{client, nullptr}.Check(ctx)));
  }
  for (const auto& [agent, direct] : owners_.direct) {
    QUORVEL_RETURN_IF_ERROR((conversationOwner{nullptr, direct}.Check(ctx)));
  }
  return Status();
}

Status ConversationRuntime::StartOwned(const base::Context& startup, const base::Context& lifetime) {
  if (lifetime.Done()) return Error(ErrBinding);
  operationToken token(operation_);
  QUORVEL_RETURN_IF_ERROR(token.acquire(startup));
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (state_ != "prepared" && state_ != "recovery_required") return Error(ErrBinding);
  }
  setState("recovering");
  Status checked = checkOwners(startup);
  // The walk that `RecoverOwned` just finished found nothing left; no engine ran since.
  if (checked.ok() && !recoveredForStart_) checked = recover(startup);
  recoveredForStart_ = false;
  if (checked.ok()) checked = startup.Err();
  if (!checked.ok()) {
    setState("recovery_required");
    return checked;
  }
  engineAttempted_ = true;
  Status started = engine_->Start(lifetime);
  if (started.ok()) {
    steeringAttempted_ = true;
    started = steering_->Start(lifetime);
  }
  if (!started.ok()) {
    setState("stopping");
    return base::JoinStatus({started, stopOwned(startup)});
  }
  setState("running");
  startDirectRecovery(lifetime);
  return Status();
}

Status ConversationRuntime::stopOwned(const base::Context& ctx) {
  std::vector<Status> errors;
  if (recoveryCancel_) {
    recoveryCancel_->Cancel();
    if (recoveryTask_.joinable()) recoveryTask_.join();
    recoveryCancel_.reset();
  }
  if (steeringAttempted_) {
    Status s = steering_->Stop(ctx);
    if (s.ok()) steeringAttempted_ = false;
    errors.push_back(s);
  }
  if (engineAttempted_) {
    Status s = engine_->Stop(ctx);
    if (s.ok()) engineAttempted_ = false;
    errors.push_back(s);
  }
  return base::JoinStatus(std::move(errors));
}

Status ConversationRuntime::Stop(const base::Context& ctx) { return stop(ctx, false); }

Status ConversationRuntime::StopFailedStartup(const base::Context& ctx) { return stop(ctx, true); }

Status ConversationRuntime::stop(const base::Context& ctx, bool failed_startup) {
  operationToken token(operation_);
  QUORVEL_RETURN_IF_ERROR(token.acquire(ctx));
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (state_ == "stopped") return Status();
    if (state_ != "running" && state_ != "stopping" && state_ != "recovery_required" &&
        !(failed_startup && state_ == "prepared")) {
      return Error(ErrBinding);
    }
  }
  setState("stopping");
  QUORVEL_RETURN_IF_ERROR(stopOwned(ctx));
  QUORVEL_RETURN_IF_ERROR(recover(ctx));
  setState("stopped");
  return Status();
}

// ---- claims ----

Result<std::optional<corestore::DurableJob>> ConversationRuntime::ClaimJob(
    const base::Context& ctx, base::Time now, std::string_view kind, std::string_view owner,
    int64_t lease_seconds) {
  corestore::Store& store = *config_.Store;
  std::optional<std::string> wanted;
  if (!kind.empty()) wanted = std::string(kind);
  if (!wanted || !claimedKind(*wanted)) {
    return store.LeaseDueJob(ctx, now, wanted, owner, lease_seconds);
  }
  std::vector<ClientPtr> clients;
  for (const auto& [agent, client] : owners_.clients) clients.push_back(client);
  if (config_.Client) clients.push_back(config_.Client);
  for (const ClientPtr& client : clients) {
    if (!client) continue;
    if (!conversationOwner{client, nullptr}.Check(ctx).ok()) {
      QUORVEL_RETURN_IF_ERROR(ctx.Err());
      return std::optional<corestore::DurableJob>();
    }
  }
  return store.LeaseDueConversationClaim(ctx, now, wanted, owner, lease_seconds, claimOwner_,
                                         configurationRevision());
}

Status ConversationRuntime::recordConversationClaimPlan(const base::Context& ctx,
                                                        const corestore::DurableJob& lease,
                                                        const TypedConversationPlan& plan) {
  if (!lease.LeaseToken || lease.LeaseToken->empty()) return Error(ErrBinding);
  QUORVEL_ASSIGN_OR_RETURN(std::optional<corestore::ConversationClaimSnapshot> claim,
                           config_.Store->ConversationClaim(ctx, lease.ID, *lease.LeaseToken));
  if (!claim) return Status();
  if (!(claim->Record.Owner == claimOwner_)) return Error(ErrBinding);
  QUORVEL_ASSIGN_OR_RETURN(conversationOwner owner, leaseOwner(config_.Client, owners_, &lease));
  QUORVEL_ASSIGN_OR_RETURN(std::string wire, wire::FullCodec().Marshal(plan.Request));
  corestore::ConversationClaimPlan record;
  record.ExecutionID = plan.ExecutionID;
  record.WorkerID = ownerWorker(owner);
  record.Binding = corestore::TypedControlBinding{wire, plan.SnapshotJSON, plan.SessionRevision,
                                                  plan.Bindings};
  return config_.Store->RecordConversationClaimPlan(ctx, *claim, now(), record).status();
}

// ---- execution ----

Result<ConversationExecutionInput> ConversationRuntime::input(const base::Context& ctx,
                                                              const corestore::DurableJob& lease) {
  QUORVEL_ASSIGN_OR_RETURN(corestore::ExecutionSnapshot snapshot,
                           config_.Store->ReadExecutionSnapshot(ctx, lease.ID));
  if (!snapshot.Operation) return Error(ErrBinding);
  const int64_t revision = configurationRevision();
  policy::CoreExecutionStore execution(config_.Store);
  auto message = conversationExecutionMessage(ctx, &execution, &lease, revision, now());
  if (!message.ok()) return Error(ErrBinding);
  if ((!message->first.Text || message->first.Text->empty()) && !message->first.Media) {
    return Error(ErrBinding);
  }
  return ConversationExecutionInput{*snapshot.Operation, message->first, revision};
}

std::pair<base::Context, std::function<void(bool)>> ConversationRuntime::startFeedback(
    const base::Context& ctx, std::string_view run, const ConversationExecutionInput& input) {
  std::shared_ptr<ConversationFeedbackSession> session;
  bool sentinel = false;
  nlohmann::json principal = nlohmann::json::parse(input.Operation.PrincipalJSON, nullptr, false);
  if (principal.is_object()) {
    auto origin = principal.find("origin");
    sentinel = origin != principal.end() && origin->is_string() && *origin == "sentinel";
  }
  if (config_.Feedback != nullptr && !sentinel) {
    session = config_.Feedback->Start(ctx, run, input);
  }
  base::Context carried = session ? base::WithValue(ctx, kFeedbackKey, session) : ctx;
  auto after = config_.AfterConversationAttempt;
  std::string runID(run);
  std::string agent = input.Operation.AgentID.value_or("");
  auto done = std::make_shared<std::atomic<bool>>(false);
  return {carried, [session, after, runID, agent, done](bool unresolved) {
            if (done->exchange(true)) return;
            if (session) session->Stop(unresolved);
            if (after) {
              base::CancelScope hook =
                  base::WithTimeout(base::Context::Background(), std::chrono::seconds(5));
              (void)after(hook.context(), runID, agent);
            }
          }};
}

jobloop::Outcome ConversationRuntime::Execute(const base::Context& ctx,
                                              const corestore::DurableJob& job) {
  jobloop::Outcome preset;
  preset.ReconciliationRequired = true;
  if (job.Kind == "agent_steer") {
    // No live text target exists yet, so no steer can be delivered.
    return preset;
  }
  auto scope = std::make_shared<base::CancelScope>(base::WithCancel(ctx));
  jobloop::Outcome outcome = preset;
  try {
    const base::Context& c = scope->context();
    if (!ValidateLease(c, job).ok()) return preset;
    auto in = input(c, job);
    if (!in.ok()) return preset;
    auto owner = leaseOwner(config_.Client, owners_, &job);
    if (!owner.ok()) return preset;
    const std::string worker = ownerWorker(*owner);
    auto admission = acquireReasoningCapacity(
        config_.Concurrency.get(), c,
        [this, job, o = *owner](const base::Context& check) -> Status {
          QUORVEL_RETURN_IF_ERROR(ValidateLease(check, job));
          return o.Check(check);
        },
        worker);
    if (!admission.ok()) return preset;
    struct releaseOnExit {
      std::function<void()> release;
      ~releaseOnExit() {
        if (release) release();
      }
    } release{admission->release};
    const base::Context& admitted = admission->context;

    if (config_.TypedComposer == nullptr) {
      // A legacy plan runs on a registered runner, which no owner has in this build.
      return preset;
    }
    auto plan = config_.TypedComposer->ComposeTypedConversation(admitted, *in);
    if (!plan.ok()) {
      base::Logger().Warn("conversation plan requires reconciliation",
                          {{"job_id", job.ID}, {"kind", job.Kind}, {"error", plan.status().message()}});
      return preset;
    }
    if (!plan->Request.has_authority() || plan->Request.authority().run_id().empty()) {
      return preset;
    }
    auto [carried, finishFeedback] =
        startFeedback(admitted, plan->Request.authority().run_id(), *in);
    struct finishOnExit {
      std::function<void(bool)> finish;
      const jobloop::Outcome* outcome;
      ~finishOnExit() { finish(outcome->ReconciliationRequired); }
    } feedback{finishFeedback, &outcome};
    if (Status recorded = recordConversationClaimPlan(carried, job, *plan); !recorded.ok()) {
      base::Logger().Warn("conversation claim plan was not retained",
                          {{"job_id", job.ID}, {"error", recorded.message()}});
      return preset;
    }
    if (plan->Request.execution().has_reasoning_chain()) {
      outcome = executeReasoning(carried, job, *in, *plan, [scope] { scope->Cancel(); });
    }
    // A typed run on a registered runner needs its runner client, not in this build.
  } catch (const std::exception&) {
    outcome = preset;
  }
  scope->Cancel();
  return outcome;
}

// ---- settlement ----

Status ConversationRuntime::AfterSettlement(const base::Context& ctx,
                                            const corestore::DurableJob& job) {
  std::string feedbackRun;
  Status result;
  for (const std::string& id : Pending()) {
    std::shared_ptr<conversationAttempt> run;
    {
      std::lock_guard<std::mutex> lock(mu_);
      auto it = active_.find(id);
      if (it != active_.end()) run = it->second;
    }
    if (!run || run->jobID != job.ID || !job.LeaseOwner || !job.LeaseToken ||
        *job.LeaseOwner != run->leaseOwner || *job.LeaseToken != run->leaseToken) {
      continue;
    }
    if (run->reasoning) feedbackRun = run->reasoning->parentRunID;
    result = finish(ctx, id, run);
    if (!result.ok()) break;
  }
  if (config_.Feedback != nullptr && !feedbackRun.empty()) {
    config_.Feedback->Settled(ctx, job, feedbackRun);
  }
  return result;
}

Status ConversationRuntime::finish(const base::Context& ctx, std::string_view id,
                                   const std::shared_ptr<conversationAttempt>& run) {
  std::lock_guard<std::mutex> lock(run->finish);
  if (run->reasoning) return finishReasoning(ctx, id, run);
  return Error(ErrConversationRecovery);
}

// ---- cancellation ----

Result<bool> ConversationRuntime::CancelLocalRun(const base::Context& ctx,
                                                 std::string_view public_id) {
  for (const std::string& id : Pending()) {
    std::shared_ptr<conversationAttempt> run;
    {
      std::lock_guard<std::mutex> lock(mu_);
      auto it = active_.find(id);
      if (it != active_.end()) run = it->second;
    }
    if (!run || !run->cancel) continue;
    QUORVEL_ASSIGN_OR_RETURN(bool recorded, requestReasoningCancellation(ctx, run, public_id));
    if (!recorded) continue;
    run->cancel();
    (void)cancelFinishedReasoning(ctx, id, run);
    return true;
  }
  return false;
}

Status ConversationRuntime::CancelSupersededConversation(const base::Context& ctx,
                                                         std::string_view account,
                                                         std::string_view chat) {
  std::vector<std::shared_ptr<conversationAttempt>> runs;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& [id, run] : active_) runs.push_back(run);
  }
  for (const auto& run : runs) {
    if (!run->cancel) continue;
    QUORVEL_ASSIGN_OR_RETURN(std::optional<corestore::DurableJob> job,
                             config_.Store->DurableJob(ctx, run->jobID));
    if (!job || !job->CancellationRequested || job->LeaseOwner.value_or("") != run->leaseOwner ||
        job->LeaseToken.value_or("") != run->leaseToken) {
      continue;
    }
    QUORVEL_ASSIGN_OR_RETURN(corestore::JobOrigin origin, job->Origin());
    if (origin.AccountID.value_or("") == account && origin.ChatID.value_or("") == chat) {
      run->cancel();
    }
  }
  return Status();
}

}  // namespace quorvel::runner
