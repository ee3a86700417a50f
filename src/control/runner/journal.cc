#include "control/runner/journal.h"

#include <google/protobuf/util/message_differencer.h>

#include <chrono>
#include <utility>

#include "base/sha256.h"
#include "control/registration/identity.h"
#include "control/runner/errors.h"
#include "control/runner/execution_input.h"
#include "runner/domain/legacy.h"

namespace quorvel::runner {

using base::Error;
using base::Result;
using base::Status;

namespace {

bool same(const google::protobuf::Message& a, const google::protobuf::Message& b) {
  return google::protobuf::util::MessageDifferencer::Equals(a, b);
}

}  // namespace

Result<std::shared_ptr<Journal>> Journal::NewConversation(
    const base::Context& ctx, corestore::Store* store, const corestore::DurableJob& lease,
    int64_t revision, std::string worker, std::string epoch, std::string execution,
    const v1::LegacyRunRequest& request, std::shared_ptr<ConversationPlanAuthority> plan,
    policy::Clock clock) {
  if (store == nullptr || !plan ||
      (lease.Kind != "agent_turn" && lease.Kind != "conversation_continuation" &&
       lease.Kind != "participation_turn")) {
    return Error(ErrBinding);
  }
  if (!clock) clock = [] { return base::Time::FromWall(std::chrono::system_clock::now()); };
  std::shared_ptr<Journal> journal(new Journal());
  journal->store_ = store;
  journal->lease_ = lease;
  journal->revision_ = revision;
  journal->clock_ = clock;
  journal->plan_ = std::move(plan);
  journal->execution_ = std::make_unique<policy::CoreExecutionStore>(store);
  QUORVEL_ASSIGN_OR_RETURN(policy::ConversationLeaseAuthority authority,
                           policy::NewConversationLeaseAuthority(journal->execution_.get(), clock));
  QUORVEL_ASSIGN_OR_RETURN(std::unique_ptr<policy::ConversationGrant> grant,
                           authority.Grant(ctx, &journal->lease_));
  std::optional<policy::Configuration> granted = grant->Configuration();
  if (!granted || granted->Revision() != revision) return Error(ErrBinding);
  QUORVEL_ASSIGN_OR_RETURN(corestore::ExecutionSnapshot snapshot,
                           store->ReadExecutionSnapshot(ctx, lease.ID));
  if (!snapshot.Operation) return Error(ErrBinding);
  QUORVEL_RETURN_IF_ERROR(store->ConversationTurnLineage(ctx, grant->OperationID()));
  auto scope = conversationScopeWithAuthority(ctx, &*snapshot.Operation, lease.PayloadJSON,
                                              &request, journal->plan_.get(), epoch);
  if (!scope.ok()) return scope.status().Wrap("conversation scope");
  QUORVEL_RETURN_IF_ERROR(journal->plan_->ValidateConversationPrompt(
      ctx, request, snapshot.FrozenContextJSON, *snapshot.Operation));

  // The shared opening: the identity the runner would derive, and the binding to store.
  if (!registration::LowerHex(epoch, 32)) return Error(ErrBinding);
  journal->request_ = request;
  QUORVEL_ASSIGN_OR_RETURN(std::string digest, domain::LegacyRunRequestDigest(&journal->request_));
  QUORVEL_ASSIGN_OR_RETURN(std::vector<v1::LegacyExecutionFeature> features,
                           domain::LegacyExecutionRequiredFeatures(&journal->request_));
  features.push_back(v1::LEGACY_EXECUTION_FEATURE_CONCURRENT_EXECUTIONS);
  features.push_back(v1::LEGACY_EXECUTION_FEATURE_MANAGED_LIFETIME);
  v1::LegacyExecutionPrepareRequest prepare;
  prepare.set_worker_id(worker);
  prepare.set_execution_id(execution);
  *prepare.mutable_request() = journal->request_;
  prepare.set_request_digest(digest);
  google::protobuf::RepeatedField<int> offered;
  for (v1::LegacyExecutionFeature f : features) {
    prepare.add_required_features(f);
    offered.Add(f);
  }
  QUORVEL_RETURN_IF_ERROR(domain::ValidateLegacyExecutionPrepare(&prepare, worker, offered));
  QUORVEL_ASSIGN_OR_RETURN(journal->identity_, domain::LegacyExecutionIdentityFor(&prepare));
  QUORVEL_ASSIGN_OR_RETURN(std::string json, domain::LegacyRunRequestJSON(&journal->request_));
  journal->binding.InvocationID = execution;
  journal->binding.RunID = request.run_id();
  journal->binding.WorkerID = std::move(worker);
  journal->binding.WorkerEpoch = std::move(epoch);
  journal->binding.ContextEpoch = request.context_epoch();
  journal->binding.RequestJSON = std::move(json);
  journal->binding.RequestDigest = std::move(digest);
  journal->binding.CapabilitySHA256 = base::Sha256Hex(request.capability());
  journal->interactive_.emplace(std::move(authority));
  return journal;
}

Status Journal::ValidateRun(const base::Context& ctx, const v1::LegacyExecutionIdentity& identity) {
  if (!interactive_ || !same(identity, identity_)) return Error(ErrBinding);
  if (binding.Reasoning) {
    QUORVEL_RETURN_IF_ERROR(store_->ValidateReasoningControlBusiness(ctx, binding, now()));
  }
  QUORVEL_ASSIGN_OR_RETURN(std::unique_ptr<policy::ConversationGrant> grant,
                           interactive_->Grant(ctx, &lease_));
  std::optional<policy::Configuration> granted = grant->Configuration();
  if (!granted || granted->Revision() != revision_) return Error(ErrBinding);
  QUORVEL_RETURN_IF_ERROR(store_->ConversationTurnLineage(ctx, grant->OperationID()));
  QUORVEL_ASSIGN_OR_RETURN(corestore::ExecutionSnapshot snapshot,
                           store_->ReadExecutionSnapshot(ctx, lease_.ID));
  if (!snapshot.Operation) return Error(ErrBinding);
  QUORVEL_RETURN_IF_ERROR(conversationScopeWithAuthority(ctx, &*snapshot.Operation,
                                                         lease_.PayloadJSON, &request_,
                                                         plan_.get(), binding.WorkerEpoch)
                              .status());
  QUORVEL_RETURN_IF_ERROR(plan_->ValidateConversationPrompt(ctx, request_,
                                                            snapshot.FrozenContextJSON,
                                                            *snapshot.Operation));
  QUORVEL_RETURN_IF_ERROR(plan_->ValidateConversationPlan(ctx, request_, binding.WorkerEpoch,
                                                          *snapshot.Operation));
  std::lock_guard<std::mutex> lock(mu);
  if (!current) return Status();
  return store_->ControlRunBusinessCurrent(ctx, *current, now());
}

Status Journal::RecordBinding(const base::Context& ctx,
                              const v1::LegacyExecutionIdentity& identity,
                              const v1::LegacyRunRequest& request) {
  if (!same(request, request_)) return Error(ErrBinding);
  QUORVEL_RETURN_IF_ERROR(ValidateRun(ctx, identity));
  std::lock_guard<std::mutex> lock(mu);
  if (current) return checkCurrent(ctx);
  QUORVEL_ASSIGN_OR_RETURN(std::optional<corestore::ControlRunSnapshot> existing,
                           store_->ControlRun(ctx, binding.InvocationID));
  if (existing) return Error(ErrConversationRecovery);
  if (!binding.Reasoning) {
    // Plain legacy runs bind through their registered runner client, not in this build.
    return Error(ErrBinding);
  }
  QUORVEL_ASSIGN_OR_RETURN(corestore::ControlRunSnapshot bound,
                           store_->BindReasoningConversationAttempt(ctx, lease_, revision_, now(),
                                                                    binding));
  current = std::move(bound);
  return Status();
}

Status Journal::checkCurrent(const base::Context& ctx) {
  if (!current) return Error(ErrBinding);
  QUORVEL_ASSIGN_OR_RETURN(corestore::ControlRunRecord record, current->OriginalRecord());
  QUORVEL_ASSIGN_OR_RETURN(std::optional<corestore::ControlRunSnapshot> stored,
                           store_->ControlRun(ctx, binding.InvocationID));
  if (!stored) return Error(ErrBinding);
  QUORVEL_ASSIGN_OR_RETURN(corestore::ControlRunRecord original, stored->OriginalRecord());
  if (!(original == record)) return Error(ErrBinding);
  return Status();
}

}  // namespace quorvel::runner
