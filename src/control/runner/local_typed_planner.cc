// The sealed typed start request of a cached plan: prepared once from the turn's canonical
// start material and the legacy request, bound by the contract's digests.
#include <google/protobuf/util/message_differencer.h>

#include "base/json_writer.h"
#include "control/policy/principal.h"
#include "control/runner/errors.h"
#include "control/runner/internal/local_plan.h"
#include "control/runner/local_planner.h"
#include "runner/domain/canonical.h"
#include "runner/domain/start.h"
#include "runner/domain/tools.h"
#include "storage/corestore/errors.h"

namespace quorvel::runner {

namespace {

constexpr std::string_view kTypedStage = "typed conversation";
constexpr std::string_view kRendererVersion = "kelm.context.v1";

base::Error stage(std::string_view name, base::Error cause) {
  return std::move(cause).Wrap(std::string(kTypedStage) + " " + std::string(name));
}

}  // namespace

base::Result<TypedConversationPlan> LocalTextPlanner::ComposeTypedConversation(
    const base::Context& ctx, const ConversationExecutionInput& input) {
  base::Result<std::pair<std::string, v1::LegacyRunRequest>> composed =
      ComposeConversation(ctx, input);
  if (!composed.ok()) return stage("existing composer", std::move(composed).error());
  // The whole derivation runs under the mutex, so the typed request is made once per plan.
  std::lock_guard<std::mutex> lock(mu_);
  auto cached = plans_.find(composed->second.run_id());
  if (cached == plans_.end() ||
      !google::protobuf::util::MessageDifferencer::Equals(cached->second->request,
                                                          composed->second)) {
    return stage("existing composer", ErrLocalPlan);
  }
  localTextPlan& plan = *cached->second;
  if (!plan.typed) {
    QUORVEL_ASSIGN_OR_RETURN(TypedConversationPlan sealed, sealTyped(ctx, input, plan));
    plan.typed = std::move(sealed);
  }
  return *plan.typed;
}

base::Result<TypedConversationPlan> LocalTextPlanner::sealTyped(
    const base::Context& ctx, const ConversationExecutionInput& input, localTextPlan& plan) {
  const v1::LegacyRunRequest& legacy = plan.request;
  base::Result<std::string> input_id = planUUID();
  if (!input_id.ok()) return stage("canonical start material", std::move(input_id).error());
  base::Result<std::string> snapshot_id = planUUID();
  if (!snapshot_id.ok()) return stage("canonical start material", std::move(snapshot_id).error());
  base::Result<std::string> candidate_id = planUUID();
  if (!candidate_id.ok()) {
    return stage("canonical start material", std::move(candidate_id).error());
  }

  base::Result<policy::Principal> principal =
      policy::DecodeOperationPrincipal(input.Operation.AccountID, input.Operation.PrincipalJSON);
  if (!principal.ok()) return stage("canonical start material", std::move(principal).error());
  std::string transport = input.Operation.AccountID == "local" ? "local_tui" : principal->Channel;
  if (plan.continuation) {
    // A continuation starts from its own transport whatever the principal's channel.
    return stage("canonical start material", corestore::ErrPendingControl);
  }
  std::optional<configuration::Running> running = config_.Runtime->Snapshot();
  if (!running || !running->Revision()) return stage("canonical start material", ErrLocalPlan);
  const base::Time at = now();
  base::Result<corestore::ConversationStartMaterial> material =
      config_.Store->PrepareConversationStartMaterial(ctx, plan.lease, *running->Revision(),
                                                      transport, *input_id, *snapshot_id,
                                                      legacy.context_epoch(), at);
  if (!material.ok()) return stage("canonical start material", std::move(material).error());
  const corestore::ContextEventBinding& binding = material->Binding;

  base::json::Writer w;
  w.BeginObject();
  // Members in canonical (bytewise) order.
  w.Key("content_version").Uint(binding.Version);
  w.Key("conversation_event_id").String(binding.EventID);
  w.Key("event_digest").String(binding.EventDigest);
  w.Key("operation_id").String(input.Operation.ID);
  w.Key("snapshot_digest").String(material->SnapshotDigest);
  w.Key("snapshot_id").String(material->SnapshotID);
  w.EndObject();
  base::Result<v1::StructuredValue> structured = domain::ParseFullCodexStructuredJSON(w.Take());
  if (!structured.ok()) return stage("structured material", std::move(structured).error());
  const std::string prompt_digest = planDigest("", legacy.prompt());

  v1::StartRequest start;
  start.set_schema_version(1);
  v1::Authority* authority = start.mutable_authority();
  authority->set_run_id(legacy.run_id());
  authority->set_capability(legacy.capability());
  authority->set_run_start_candidate_digest(std::string(64, '0'));
  *start.mutable_thread_key() = legacy.thread_key();
  v1::StartCandidate* candidate = start.mutable_candidate();
  candidate->set_schema_version(1);
  candidate->set_candidate_id(*candidate_id);
  candidate->set_run_id(legacy.run_id());
  candidate->set_admission_id(input.Operation.ID);
  candidate->set_input_id(*input_id);
  *candidate->mutable_proposed_input() = material->Input;
  candidate->set_base_snapshot_id(material->SnapshotID);
  candidate->set_base_snapshot_digest(material->SnapshotDigest);
  candidate->set_proposed_accepted_input_digest(material->AcceptedInputDigest);
  candidate->set_event_cutoff(binding.Sequence);
  *candidate->mutable_structured_material() = std::move(*structured);
  v1::RenderedMaterial* rendered = candidate->mutable_rendered_material();
  rendered->set_renderer_version(std::string(kRendererVersion));
  rendered->set_digest(prompt_digest);
  rendered->mutable_inline_()->set_text(legacy.prompt());
  candidate->set_prepared_at(domain::FormatTimestamp(at));
  v1::Execution* execution = start.mutable_execution();
  execution->set_schema_version(1);
  execution->set_context_epoch(legacy.context_epoch());
  execution->set_instructions(legacy.instructions());
  if (legacy.has_model()) execution->set_model(legacy.model());
  execution->set_effort(legacy.effort());
  execution->set_disable_native_tools(legacy.disable_native_tools());
  execution->set_timeout_ms(legacy.timeout_ms());
  execution->mutable_candidate_inline()->set_digest(prompt_digest);
  start.set_execution_digest(std::string(64, '0'));

  for (const v1::Attachment& attachment : legacy.attachments()) {
    *execution->add_attachments() = attachment;
  }
  if (legacy.has_codex_thread_id()) execution->set_codex_thread_id(legacy.codex_thread_id());
  if (legacy.has_fresh_prompt()) execution->set_fresh_prompt(legacy.fresh_prompt());
  if (plan.chain) *execution->mutable_reasoning_chain() = *plan.chain;
  if (legacy.has_source_output_schema() && !legacy.source_output_schema().empty()) {
    base::Result<v1::StructuredValue> schema =
        domain::ParseFullCodexStructuredJSON(legacy.source_output_schema());
    if (!schema.ok()) return stage("output schema", std::move(schema).error());
    *execution->mutable_output_schema() = std::move(*schema);
  }
  for (const std::string& tool : legacy.source_dynamic_tools()) {
    base::Result<v1::StructuredValue> parsed = domain::ParseFullCodexStructuredJSON(tool);
    if (!parsed.ok()) return stage("tool schemas", std::move(parsed).error());
    *execution->add_dynamic_tools() = std::move(*parsed);
  }

  base::Result<domain::StartPreimages> preimages = domain::FullCodexStartPreimages(&start);
  if (!preimages.ok()) return stage("execution preimages", std::move(preimages).error());
  start.set_execution_digest(planDigest(domain::kTagExecutionDescriptor, preimages->execution));
  authority->set_run_start_candidate_digest(
      planDigest(domain::kTagExecutableCandidate, preimages->candidate));
  preimages = domain::FullCodexStartPreimages(&start);
  if (!preimages.ok()) return stage("execution preimages", std::move(preimages).error());
  start.set_request_digest(planDigest(domain::kTagStartRequest, preimages->request));

  base::Status sealed = plan.chain ? domain::ValidateControlChainStart(&start)
                                   : domain::ValidateFullCodexStart(&start);
  if (!sealed.ok()) return stage("sealed request", std::move(sealed).error());
  return TypedConversationPlan{plan.execution, std::move(start), material->SnapshotJSON,
                               material->SessionRevision, {binding}};
}

}  // namespace quorvel::runner
