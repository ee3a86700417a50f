// The planner's construction, owner resolution, current-authority check, plan cache and
// `ComposeConversation`, with the small pure helpers of plans.
#include "control/runner/local_planner.h"

#include <google/protobuf/util/message_differencer.h>

#include <charconv>
#include <limits>

#include "base/json_value.h"
#include "control/conversation/errors.h"
#include "control/policy/principal.h"
#include "control/registration/registry.h"
#include "control/runner/errors.h"
#include "control/runner/internal/local_plan.h"
#include "runner/domain/canonical.h"
#include "storage/corestore/errors.h"
#include "storage/corestore/identifiers.h"

namespace quorvel::runner {

namespace {

// The stage wrappers keep the cause testable by identity.
base::Error stage(std::string_view prefix, std::string_view name, base::Error cause) {
  return std::move(cause).Wrap(std::string(prefix) + " " + std::string(name));
}

constexpr std::string_view kAuthority = "conversation authority";
constexpr std::string_view kComposer = "conversation composer";

}  // namespace

std::string ownerWorker(const conversationOwner& owner) {
  if (owner.direct != nullptr) return owner.direct->worker();
  return owner.Client != nullptr ? owner.Client->Worker() : std::string();
}

base::Result<std::string> ownerEpoch(const conversationOwner& owner) {
  if (owner.direct != nullptr) return owner.direct->identity().Epoch;
  // A registered runner's server identity comes with the runner client; none registers in
  // this build.
  return ErrBinding;
}

base::Result<conversation::Prompts> decodeFrozenPrompts(std::string_view frozen) {
  base::Result<base::json::Value> value = base::json::Parse(frozen);
  if (!value.ok() || !value->is_object()) return ErrLocalPlan;
  conversation::Prompts out;
  const base::json::Value* version = value->Find("schema_version");
  if (version == nullptr || version->kind != base::json::Value::Kind::kNumber ||
      (version->text != "1" && version->text != "2")) {
    return ErrLocalPlan;
  }
  out.SchemaVersion = version->text == "1" ? 1 : 2;
  const struct {
    std::string_view key;
    std::string* field;
  } kTexts[] = {{"full_prompt", &out.Full},
                {"resumed_prompt", &out.Resumed},
                {"source_transport_id", &out.SourceTransportID}};
  for (const auto& t : kTexts) {
    const base::json::Value* member = value->Find(t.key);
    if (member == nullptr || !member->is_string()) return ErrLocalPlan;
    *t.field = member->text;
  }
  return out;
}

base::Result<std::string> planUUID() { return corestore::newUUID(); }

bool samePlanOperation(const corestore::AcceptedOperation& a,
                       const corestore::AcceptedOperation& b) {
  return a.ID == b.ID && a.Kind == b.Kind && a.AccountID == b.AccountID && a.ChatID == b.ChatID &&
         a.AgentID == b.AgentID && a.SourceTransportID == b.SourceTransportID &&
         a.SourceRevision == b.SourceRevision && a.LaneSequence == b.LaneSequence &&
         a.Generation == b.Generation && a.PrincipalJSON == b.PrincipalJSON &&
         a.AuthorityFingerprint == b.AuthorityFingerprint && a.ConfigRevision == b.ConfigRevision &&
         a.JobID == b.JobID;
}

std::string planDigest(std::string_view tag, std::string_view raw) {
  return tag.empty() ? domain::rawDigest(raw) : domain::digest(tag, raw);
}

base::Result<uint64_t> agentTurnTimeoutMs(std::string_view text) {
  if (text.size() < 2) return ErrLocalPlan;
  uint64_t unit = 0;
  switch (text.back()) {
    case 'd':
      unit = 86400000;
      break;
    case 'h':
      unit = 3600000;
      break;
    case 'm':
      unit = 60000;
      break;
    case 's':
      unit = 1000;
      break;
    default:
      return ErrLocalPlan;
  }
  const std::string_view digits = text.substr(0, text.size() - 1);
  uint64_t n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (ec != std::errc() || end != digits.data() + digits.size() ||
      digits.find_first_not_of("0123456789") != std::string_view::npos) {
    return ErrLocalPlan;
  }
  if (n > std::numeric_limits<uint64_t>::max() / unit) return ErrLocalPlan;
  return n * unit;
}

base::Result<std::unique_ptr<LocalTextPlanner>> NewLocalTextPlanner(LocalTextPlannerConfig config) {
  if (config.Store == nullptr || config.Runtime == nullptr || config.Registry == nullptr ||
      config.Skills == nullptr || config.Home.empty() || config.Home.front() != '/') {
    return ErrLocalPlan;
  }
  QUORVEL_ASSIGN_OR_RETURN(conversationOwnerSet owners,
                           copyConversationOwners(config.Client, config.Clients,
                                                  config.DirectOwners));
  config.Clients = std::move(owners.clients);
  config.DirectOwners = std::move(owners.direct);
  std::optional<configuration::Running> running = config.Runtime->Snapshot();
  if (!running || running->RecoveryError() || running->FileRecovery() || !running->Revision()) {
    return ErrLocalPlan;
  }
  if (!config.Clock) config.Clock = policy::SystemNow;
  std::unique_ptr<LocalTextPlanner> planner(new LocalTextPlanner(std::move(config)));
  planner->registry_ = *planner->config_.Registry;
  QUORVEL_ASSIGN_OR_RETURN(policy::ConversationLeaseAuthority leases,
                           policy::NewConversationLeaseAuthority(&planner->execution_,
                                                                 planner->config_.Clock));
  planner->leases_.emplace(std::move(leases));
  return planner;
}

base::Time LocalTextPlanner::now() const { return config_.Clock(); }

base::Result<conversationOwner> LocalTextPlanner::owner(std::string_view agent) const {
  const conversationOwnerSet owners{config_.Clients, config_.DirectOwners};
  return agentOwner(config_.Client, owners, agent);
}

size_t LocalTextPlanner::CachedPlans() const {
  std::lock_guard<std::mutex> lock(mu_);
  return plans_.size();
}

base::Result<LocalTextPlanner::currentAuthority> LocalTextPlanner::current(
    const base::Context& ctx, const ConversationExecutionInput& input) {
  const corestore::AcceptedOperation& operation = input.Operation;
  auto fail = [](std::string_view name, base::Error cause) {
    return stage(kAuthority, name, std::move(cause));
  };
  std::string_view name = "configuration and worker";
  if (!operation.JobID || !operation.AgentID) return fail(name, ErrLocalPlan);
  const std::string& agent = *operation.AgentID;
  std::optional<configuration::Running> running = config_.Runtime->Snapshot();
  if (!running || running->Revision() != input.ConfigurationRevision) {
    return fail(name, ErrLocalPlan);
  }
  base::Result<conversationOwner> found = owner(agent);
  if (!found.ok()) return fail(name, std::move(found).error());
  if (base::Status s = found->Check(ctx); !s.ok()) return fail(name, std::move(s).error());
  if (found->direct != nullptr) {
    if (base::Status s = requireOwnedReasoningPlan(ctx, &*running, agent); !s.ok()) {
      return fail(name, std::move(s).error());
    }
  }

  name = "execution snapshot";
  base::Result<corestore::ExecutionSnapshot> snapshot =
      config_.Store->ReadExecutionSnapshot(ctx, *operation.JobID);
  if (!snapshot.ok()) return fail(name, std::move(snapshot).error());
  if (!snapshot->Operation || !samePlanOperation(*snapshot->Operation, operation) ||
      snapshot->Operation->ResultJSON) {
    return fail(name, ErrLocalPlan);
  }
  std::optional<configuration::Running> again = config_.Runtime->Snapshot();
  if (!again || again->Digest() != running->Digest() || !again->Revision() ||
      again->Revision() != running->Revision() || !snapshot->Configuration ||
      !again->RequireSaved(&*snapshot->Configuration).ok()) {
    return fail(name, ErrLocalPlan);
  }

  name = "lease grant";
  base::Result<std::unique_ptr<policy::ConversationGrant>> grant =
      leases_->Grant(ctx, &snapshot->Job);
  if (!grant.ok()) return fail(name, std::move(grant).error());
  if ((*grant)->OperationID() != operation.ID) return fail(name, ErrLocalPlan);
  std::shared_ptr<const policy::ConversationGrant> granted = std::move(*grant);
  const bool participation =
      dynamic_cast<const policy::ParticipationGrant*>(granted.get()) != nullptr;

  name = "turn lineage";
  if (base::Status s = config_.Store->ConversationTurnLineage(ctx, granted->OperationID());
      !s.ok()) {
    return fail(name, std::move(s).error());
  }

  name = "correction inputs";
  base::Result<std::vector<corestore::RetryCorrectionSource>> sources =
      config_.Store->RetryCorrectionInputs(ctx, operation.ID);
  if (!sources.ok()) return fail(name, std::move(sources).error());
  if (participation && !sources->empty()) return fail(name, ErrLocalPlan);
  const std::optional<policy::Configuration> authority = granted->Configuration();
  for (const corestore::RetryCorrectionSource& source : *sources) {
    base::Result<policy::Principal> principal = policy::DecodeOperationPrincipal(
        source.Operation.AccountID, source.Operation.PrincipalJSON);
    if (!principal.ok() || !authority || !source.Operation.AgentID ||
        !authority->CurrentInteractivePrincipal(source.Operation.AccountID,
                                                source.Operation.ChatID, *source.Operation.AgentID,
                                                *principal)) {
      return fail(name, ErrLocalPlan);
    }
  }
  base::Result<std::string> worker = registration::ReasoningWorkerFor(ctx, &*again, agent);
  if (!worker.ok() || *worker != ownerWorker(*found)) return fail(name, ErrLocalPlan);

  name = "execution message";
  auto message = conversationExecutionMessage(ctx, &execution_, &snapshot->Job,
                                              *again->Revision(), now());
  if (!message.ok()) return fail(name, std::move(message).error());
  const MessageEnvelope& rebuilt = message->first;
  if (!(rebuilt == input.Message) || (rebuilt.Media && config_.VisualInputs == nullptr) ||
      (!rebuilt.Text && !rebuilt.Media)) {
    return fail(name, ErrLocalPlan);
  }
  return currentAuthority{std::move(*again), std::move(*snapshot), std::move(granted),
                          std::move(*found), rebuilt, std::move(message->second)};
}

base::Result<std::pair<std::string, v1::LegacyRunRequest>> LocalTextPlanner::ComposeConversation(
    const base::Context& ctx, const ConversationExecutionInput& input) {
  auto fail = [](std::string_view name, base::Error cause) {
    return stage(kComposer, name, std::move(cause));
  };
  base::Result<currentAuthority> authority = current(ctx, input);
  if (!authority.ok()) return fail("current authority", std::move(authority).error());
  const corestore::DurableJob& job = authority->snapshot.Job;
  if (!job.LeaseToken) return fail("current authority", ErrLocalPlan);
  base::Result<std::string> epoch = ownerEpoch(authority->owner);
  if (!epoch.ok()) return fail("current authority", std::move(epoch).error());
  const std::string key = job.ID + ":" + *job.LeaseToken;

  std::unique_lock<std::mutex> lock(mu_);
  bool swept = false;
  for (;;) {
    if (auto issued = jobs_.find(key); issued != jobs_.end()) {
      auto cached = plans_.find(issued->second);
      if (cached == plans_.end()) return fail("cached plan authority", ErrLocalPlan);
      std::shared_ptr<localTextPlan> plan = cached->second;
      lock.unlock();
      if (base::Status s = ValidateConversationPlan(ctx, plan->request, *epoch, input.Operation);
          !s.ok()) {
        return fail("cached plan authority", std::move(s).error());
      }
      return std::make_pair(plan->execution, plan->request);
    }
    if (building_.count(key) > 0) {
      if (base::Status s = base::WaitUntil(ctx, lock, built_,
                                           [&] { return building_.count(key) == 0; });
          !s.ok()) {
        return s.error();
      }
      continue;
    }
    if (plans_.size() + building_.size() < kMaxPlans) break;
    if (swept) return fail("build", ErrLocalPlan);
    swept = true;
    std::vector<std::shared_ptr<localTextPlan>> cached;
    for (const auto& [_, plan] : plans_) cached.push_back(plan);
    lock.unlock();
    std::vector<std::shared_ptr<localTextPlan>> dead = deadPlans(ctx, cached);
    lock.lock();
    for (const auto& plan : dead) {
      if (auto still = plans_.find(plan->request.run_id());
          still != plans_.end() && still->second == plan) {
        dropLocked(plan);
      }
    }
  }
  building_.insert(key);
  lock.unlock();
  struct EndBuild {
    LocalTextPlanner* planner;
    const std::string& key;
    ~EndBuild() {
      {
        std::lock_guard<std::mutex> guard(planner->mu_);
        planner->building_.erase(key);
      }
      planner->built_.notify_all();
    }
  } end{this, key};

  base::Result<std::shared_ptr<localTextPlan>> built = build(ctx, key, input);
  if (!built.ok()) return fail("build", std::move(built).error());
  std::shared_ptr<localTextPlan> plan = std::move(*built);
  {
    std::lock_guard<std::mutex> guard(mu_);
    plans_[plan->request.run_id()] = plan;
    jobs_[key] = plan->request.run_id();
  }
  if (base::Status s = ValidateConversationPlan(ctx, plan->request, *epoch, input.Operation);
      !s.ok()) {
    std::lock_guard<std::mutex> guard(mu_);
    dropLocked(plan);
    return fail("issued plan authority", std::move(s).error());
  }
  return std::make_pair(plan->execution, plan->request);
}

void LocalTextPlanner::dropLocked(const std::shared_ptr<localTextPlan>& plan) {
  if (auto issued = jobs_.find(plan->key);
      issued != jobs_.end() && issued->second == plan->request.run_id()) {
    jobs_.erase(issued);
  }
  plans_.erase(plan->request.run_id());
  if (plan->visual && plan->visual->Release) plan->visual->Release();
  if (auto* releaser = dynamic_cast<ConversationAttachmentReleaser*>(config_.VisualInputs)) {
    releaser->ReleaseConversationAttachments(plan->request.run_id());
  }
}

std::vector<std::shared_ptr<LocalTextPlanner::localTextPlan>> LocalTextPlanner::deadPlans(
    const base::Context& ctx, const std::vector<std::shared_ptr<localTextPlan>>& plans) {
  // A plan whose job no longer runs under the plan's lease owner and token can never be
  // validated again; without this, runs that end before a clean-up hook (a lease lost before
  // binding, a typed composition that failed after the plan was cached) would hold their
  // place until the process ends and, once the cache is full of them, refuse every new turn.
  std::vector<std::shared_ptr<localTextPlan>> dead;
  for (const auto& plan : plans) {
    base::Result<std::optional<corestore::DurableJob>> job =
        config_.Store->DurableJob(ctx, plan->lease.ID);
    if (!job.ok()) continue;  // unproven: keep it
    if (!*job || (*job)->State != "running" || (*job)->LeaseOwner != plan->lease.LeaseOwner ||
        (*job)->LeaseToken != plan->lease.LeaseToken) {
      dead.push_back(plan);
    }
  }
  return dead;
}

}  // namespace quorvel::runner
