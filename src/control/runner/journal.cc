#include "control/runner/journal.h"

#include <google/protobuf/util/message_differencer.h>

#include <chrono>
#include <utility>

#include "base/json_writer.h"
#include "base/sha256.h"
#include "control/conversation/presentation.h"
#include "control/registration/identity.h"
#include "control/runner/errors.h"
#include "control/runner/execution_input.h"
#include "runner/domain/canonical.h"
#include "runner/domain/legacy.h"
#include "runner/domain/outcome.h"
#include "runner/domain/start.h"
#include "storage/corestore/context/base.h"
#include "storage/corestore/identifiers.h"
#include "storage/corestore/stored_json.h"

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
  if (restoreOnly_ || !interactive_ || !same(identity, identity_)) return Error(ErrBinding);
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

// ---- the turn's result and its reply ----

Result<std::string> Journal::CheckpointDirectReasoningText(const base::Context& ctx,
                                                           const v1::TextResult& result) {
  std::lock_guard<std::mutex> lock(mu);
  if (!current) return Error(ErrBinding);
  auto recorded = store_->DirectReasoningOutcome(ctx, *current);
  if (!recorded.ok() || recorded->Failure || !recorded->Result ||
      !same(*recorded->Result, result)) {
    return Error(ErrBinding);
  }
  return checkpointConversationTextResult(ctx, result);
}

Result<std::string> Journal::checkpointConversationTextResult(const base::Context& ctx,
                                                              const v1::TextResult& result) {
  if (result.artifacts_size() != 0) return Error(ErrBinding);
  std::string answer = result.answer();
  bool reply = true;
  std::string control = "null";
  if (request_.has_source_output_schema()) {
    const bool external = request_.thread_key().account_id() != "" &&
                          request_.thread_key().account_id() != "local";
    QUORVEL_ASSIGN_OR_RETURN(
        conversation::LocalPresentation shown,
        conversation::ParseOutput(result.answer(), request_.source_output_schema(), external));
    answer = conversation::LogicalAnswer(shown.Answer);
    reply = shown.ReplyToTrigger;
    if (shown.NoReply) {
      control = R"({"kind":"no_reply"})";
    } else if (!shown.Reaction.empty()) {
      base::json::Writer w;
      w.BeginObject().Key("kind").String("react").Key("reaction").String(shown.Reaction);
      w.EndObject();
      control = w.Take();
    }
  }
  base::json::Writer w;
  w.BeginObject();
  w.Key("record_type").String("kelm.agent_turn.model_result.v1");
  w.Key("answer").String(answer);
  w.Key("artifacts").BeginArray().EndArray();
  w.Key("codex_thread_id").String(result.codex_thread_id());
  w.Key("codex_turn_id").String(result.codex_turn_id());
  w.Key("terminal_control").Raw(control);
  w.Key("reply_to_trigger").Bool(reply);
  w.EndObject();
  std::optional<std::string> raw = corestore::CanonicalStoredJSON(w.str());
  if (!raw) return Error(ErrBinding);
  if (!binding.Reasoning) return Error(ErrBinding);
  return checkpointReasoningResult(ctx, result, *raw);
}

Result<v1::StartProjectionAck> Journal::PrepareReasoningContext(const base::Context& ctx) {
  if (!binding.Reasoning || !binding.Reasoning->Parent) return Error(ErrBinding);
  QUORVEL_RETURN_IF_ERROR(ValidateRun(ctx, identity_));
  std::shared_ptr<const v1::StartRequest> parent;
  {
    std::lock_guard<std::mutex> lock(mu);
    if (!current) return Error(ErrBinding);
    QUORVEL_ASSIGN_OR_RETURN(parent, current->ReasoningParentRequest());
  }
  QUORVEL_ASSIGN_OR_RETURN(std::optional<corestore::RunnerStartRecord> stored,
                           store_->RunnerStartFor(ctx, *parent));
  if (!stored) {
    QUORVEL_RETURN_IF_ERROR(store_->PersistRunnerStartCandidate(ctx, *parent, now()));
  }
  v1::StartProjectionAck ack;
  if (stored && stored->Acknowledgement) {
    ack = *stored->Acknowledgement;
  } else {
    // The parent's start is projected once, by whichever attempt of its chain comes first.
    QUORVEL_ASSIGN_OR_RETURN(std::string id, corestore::newUUID());
    QUORVEL_ASSIGN_OR_RETURN(ack, domain::MakeControlChainStartProjection(
                                      parent.get(), id, domain::FormatTimestamp(now())));
    QUORVEL_RETURN_IF_ERROR(store_->PersistRunnerStartProjection(ctx, *parent, ack).status());
  }
  const corestore::TypedControlBinding& material = *binding.Reasoning->Parent;
  QUORVEL_ASSIGN_OR_RETURN(
      corestore::ContextBase base,
      corestore::PrepareContextBase(parent->candidate().admission_id(), material.SnapshotJSON,
                                    material.SessionRevision, material.EventBindings, *parent,
                                    ack));
  QUORVEL_RETURN_IF_ERROR(store_->PersistContextBase(ctx, base, now()).status());
  QUORVEL_RETURN_IF_ERROR(store_->ValidateRunnerStartContext(ctx, *parent, ack, base));
  return ack;
}

Result<std::string> Journal::checkpointReasoningResult(const base::Context& ctx,
                                                       const v1::TextResult& result,
                                                       std::string_view raw) {
  if (!binding.Reasoning || !binding.Reasoning->Parent || !current) return Error(ErrBinding);
  QUORVEL_ASSIGN_OR_RETURN(std::shared_ptr<const v1::StartRequest> parent,
                           current->ReasoningParentRequest());
  QUORVEL_ASSIGN_OR_RETURN(std::optional<corestore::RunnerStartRecord> stored,
                           store_->RunnerStartFor(ctx, *parent));
  if (!stored || !stored->Acknowledgement) return Error(ErrBinding);
  QUORVEL_ASSIGN_OR_RETURN(domain::ContextTip tip,
                           domain::NewControlChainTip(parent.get(), &*stored->Acknowledgement));
  QUORVEL_ASSIGN_OR_RETURN(v1::Completed completed,
                           domain::MakeFullCodexCompleted(&tip, &result,
                                                          domain::FormatTimestamp(now())));
  return store_->CheckpointReasoningConversationResult(ctx, *current, raw, &completed, now());
}

Result<corestore::ConversationEventWrite> Journal::PublishLocalReply(const base::Context& ctx) {
  std::lock_guard<std::mutex> lock(mu);
  QUORVEL_RETURN_IF_ERROR(checkCurrent(ctx));
  QUORVEL_ASSIGN_OR_RETURN(corestore::ControlRunRecord record, current->OriginalRecord());
  QUORVEL_ASSIGN_OR_RETURN(corestore::ExecutionSnapshot snapshot,
                           store_->ReadExecutionSnapshot(ctx, record.JobID));
  if (snapshot.Job.ID.empty()) return Error(ErrBinding);
  if (snapshot.Job.State == "running" && snapshot.Job.Kind != "participation_turn") {
    if (!interactive_) return Error(ErrBinding);
    corestore::DurableJob leased = snapshot.Job;
    leased.LeaseOwner = record.LeaseOwner;
    leased.LeaseToken = record.LeaseToken;
    QUORVEL_ASSIGN_OR_RETURN(std::unique_ptr<policy::ConversationGrant> grant,
                             interactive_->Grant(ctx, &leased));
    std::optional<policy::Configuration> granted = grant->Configuration();
    if (!granted || granted->Revision() != record.ConfigurationRevision) {
      return Error(ErrBinding);
    }
  }
  return store_->PublishConversationLocalReply(ctx, *current, now());
}

}  // namespace quorvel::runner
