#include "runner/domain/testdata/fixtures.h"

#include "base/sha256.h"
#include "runner/domain/canonical.h"
#include "runner/domain/projection.h"
#include "runner/domain/start.h"

namespace quorvel::domain::testdata {

std::string Repeat(char c, size_t n) { return std::string(n, c); }

v1::Authority Authority() {
  v1::Authority a;
  a.set_run_id(kRun);
  a.set_capability("cap");
  a.set_run_start_candidate_digest(Repeat('e'));
  return a;
}

v1::StartRequest PlannedStart() {
  v1::StartRequest s;
  s.set_schema_version(1);
  s.mutable_authority()->set_run_id(kRun);
  s.mutable_authority()->set_capability("cap");
  s.mutable_authority()->set_run_start_candidate_digest(Repeat('0'));
  auto* t = s.mutable_thread_key();
  t->set_account_id("acct");
  t->set_chat_id("chat");
  t->set_agent_id("agent");
  auto* c = s.mutable_candidate();
  c->set_schema_version(1);
  c->set_candidate_id(kCandidate);
  c->set_run_id(kRun);
  c->set_admission_id(kAdmission);
  c->set_input_id(kInput);
  auto* in = c->mutable_proposed_input();
  in->set_input_id(kInput);
  in->set_ordinal(0);
  in->set_conversation_event_id(kEvent);
  in->set_disposition(v1::INPUT_DISPOSITION_APPEND);
  in->add_content_part_ordinals(0);
  in->set_content_digest(Repeat('c'));
  c->set_base_snapshot_id(kSnapshot);
  c->set_base_snapshot_digest(Repeat('b'));
  c->set_proposed_accepted_input_digest(Repeat('d'));
  c->set_event_cutoff(42);
  auto* entry = c->mutable_structured_material()->mutable_object()->add_entries();
  entry->set_key("snapshot_id");
  entry->mutable_value()->set_text(kSnapshot);
  auto* m = c->mutable_rendered_material();
  m->set_renderer_version("kelm.context.v1");
  m->set_digest(base::Sha256Hex("Hello"));
  m->mutable_inline_()->set_text("Hello");
  c->set_prepared_at("2025-01-02T03:04:05Z");
  auto* x = s.mutable_execution();
  x->set_schema_version(1);
  x->set_context_epoch(7);
  x->set_instructions("Be brief.");
  x->set_effort(v1::REASONING_EFFORT_MEDIUM);
  x->mutable_candidate_inline()->set_digest(base::Sha256Hex("Hello"));
  x->set_timeout_ms(60000);
  s.set_execution_digest(Repeat('0'));
  return s;
}

void Seal(v1::StartRequest* start) {
  start->mutable_authority()->set_run_start_candidate_digest(Repeat('0'));
  start->set_execution_digest(Repeat('0'));
  auto p = FullCodexStartPreimages(start);
  if (!p.ok()) return;
  start->set_execution_digest(digest(kTagExecutionDescriptor, p->execution));
  start->mutable_authority()->set_run_start_candidate_digest(digest(kTagExecutableCandidate, p->candidate));
  auto again = FullCodexStartPreimages(start);
  if (!again.ok()) return;
  start->set_request_digest(digest(kTagStartRequest, again->request));
}

v1::StartRequest SealedStart() {
  v1::StartRequest s = PlannedStart();
  Seal(&s);
  return s;
}

v1::StartProjectionAck Projection(const v1::StartRequest& start) {
  v1::StartProjectionAck a;
  a.set_schema_version(1);
  *a.mutable_authority() = start.authority();
  a.set_request_digest(start.request_digest());
  a.set_execution_digest(start.execution_digest());
  a.set_execution_prompt_digest(start.candidate().rendered_material().digest());
  a.set_rendered_material_digest(start.candidate().rendered_material().digest());
  a.set_projection_id(kProjection);
  a.set_candidate_id(kCandidate);
  a.set_input_id(kInput);
  a.set_base_snapshot_id(kSnapshot);
  a.set_base_snapshot_digest(Repeat('b'));
  a.set_accepted_input_digest(Repeat('d'));
  a.set_event_cutoff(42);
  a.set_projected_at("2025-01-02T03:04:06Z");
  auto pre = FullCodexProjectionPreimage(&a);
  if (pre.ok()) a.set_projected_revision_digest(rawDigest(*pre));
  return a;
}

v1::TextResult Result() {
  v1::TextResult r;
  r.set_run_id(kRun);
  r.set_codex_thread_id("thread-1");
  r.set_codex_turn_id("turn-1");
  r.set_answer("Hi");
  r.mutable_telemetry();
  return r;
}

v1::FullRunFailure Failure() {
  v1::FullRunFailure f;
  f.set_schema_version(1);
  f.set_code(v1::FAILURE_CODE_UNKNOWN);
  f.set_phase(v1::FAILURE_PHASE_REASONING);
  f.set_safe_reason("The request stopped without a confirmed cause.");
  f.set_retry_disposition(v1::RUN_RETRY_DISPOSITION_RECONCILE_FIRST);
  f.set_effect_status(v1::RUN_EFFECT_STATUS_UNKNOWN);
  f.set_recorded_at("2025-01-02T03:04:09Z");
  return f;
}

v1::ToolCall ToolCall() {
  v1::ToolCall c;
  c.set_schema_version(1);
  *c.mutable_authority() = Authority();
  c.set_sequence(1);
  c.set_call_id(kCall);
  c.set_agent_id("agent");
  c.set_tool_name("search");
  auto* e = c.mutable_arguments()->mutable_object()->add_entries();
  e->set_key("q");
  e->mutable_value()->set_text("x");
  auto* b = c.add_environment();
  b->set_key("B");
  b->set_value("2");
  auto* a = c.add_environment();
  a->set_key("A");
  a->set_value("1");
  return c;
}

v1::ToolResult ToolResult() {
  v1::ToolResult r;
  r.set_schema_version(1);
  *r.mutable_authority() = Authority();
  r.set_call_id(kCall);
  r.set_tool_call_digest("7767e7d2603a827b3513797c560deabe0e6a2692ee6e83270bd901fd21074898");
  r.set_success(true);
  r.mutable_output()->set_text("ok");
  return r;
}

v1::AdmissionTicket Ticket() {
  v1::AdmissionTicket t;
  t.mutable_intent()->set_generation(std::string(32, '\x0a'));
  t.mutable_intent()->set_ordinal(42);
  t.set_binding_digest(std::string(32, '\x0b'));
  t.set_token(std::string(32, '\x0c'));
  return t;
}

v1::RunPreparation Preparation(const v1::Authority& authority, const std::string& request_digest) {
  v1::RunPreparation p;
  *p.mutable_authority() = authority;
  p.set_request_digest(request_digest);
  p.set_preparation_token(std::string(32, '\x01'));
  p.set_thread_id("thread-1");
  return p;
}

v1::RunContextRevision Revision(const std::string& prior_revision_digest) {
  v1::RunContextRevision r;
  r.set_schema_version(1);
  r.set_run_id(kRun);
  r.set_candidate_id(kRevisionCandidate);
  r.set_revision_id(kRevision);
  r.set_revision_number(1);
  r.set_proposal_sequence(1);
  r.set_lifecycle(v1::CONTEXT_REVISION_LIFECYCLE_PREPARED);
  r.set_prior_projected_revision_id(kProjection);
  r.set_prior_projected_revision_digest(prior_revision_digest);
  auto* in = r.mutable_projected_input();
  in->set_input_id(kLiveInput);
  in->set_ordinal(1);
  in->set_conversation_event_id(kLiveEvent);
  in->set_disposition(v1::INPUT_DISPOSITION_APPEND);
  in->add_content_part_ordinals(0);
  in->set_content_digest(Repeat('c'));
  r.set_prior_accepted_input_digest(Repeat('d'));
  r.set_resulting_accepted_input_digest(Repeat('9'));
  r.set_ambient_from_exclusive(42);
  r.set_resulting_context_event_cutoff(43);
  r.add_included_event_ids(kLiveEvent);
  auto* e = r.mutable_structured_delta()->mutable_object()->add_entries();
  e->set_key("input");
  e->mutable_value()->set_text(kLiveInput);
  auto* m = r.mutable_rendered_delta();
  m->set_renderer_version("kelm.context.v1");
  m->set_digest(base::Sha256Hex("More"));
  m->mutable_inline_()->set_text("More");
  r.set_prepared_at("2025-01-02T03:04:07Z");
  return r;
}

v1::ProjectInputRequest ProjectRequest(const v1::StartRequest& start,
                                       const std::string& prior_revision_digest) {
  v1::ProjectInputRequest req;
  req.set_schema_version(1);
  *req.mutable_authority() = start.authority();
  req.set_base_snapshot_id(kSnapshot);
  req.set_base_snapshot_digest(Repeat('b'));
  v1::RunContextRevision revision = Revision(prior_revision_digest);
  // The prepared digest, as the store computes it.
  std::string prepared = FullCodexPreparedRevisionDigest(&revision).value();
  auto* c = req.mutable_context_candidate();
  c->set_prepared_candidate_digest(prepared);
  c->set_schema_version(1);
  *c->mutable_revision() = revision;
  auto* in = req.mutable_input();
  in->set_schema_version(1);
  in->set_input_id(kLiveInput);
  in->set_run_id(kRun);
  in->set_ordinal(1);
  in->set_conversation_event_id(kLiveEvent);
  in->add_content_part_ordinals(0);
  in->set_disposition(v1::INPUT_DISPOSITION_APPEND);
  in->set_admission_state(v1::RUN_INPUT_ADMISSION_STATE_ADMITTED);
  in->set_projection_state(v1::RUN_INPUT_PROJECTION_STATE_PREPARED);
  in->set_routed_state(v1::RUN_INPUT_ROUTED_STATE_NONE);
  in->set_representation_state(v1::RUN_INPUT_REPRESENTATION_STATE_NOT_REPRESENTED);
  in->set_admitted_at("2025-01-02T03:04:07Z");
  in->set_context_candidate_id(kRevisionCandidate);
  in->set_context_candidate_digest(prepared);
  return req;
}

v1::InputProjectionAck ProjectedAck(const v1::ProjectInputRequest& request,
                                    const std::string& projected_digest) {
  const auto& r = request.context_candidate().revision();
  v1::InputProjectionAck a;
  a.set_schema_version(1);
  *a.mutable_authority() = request.authority();
  a.set_base_snapshot_id(request.base_snapshot_id());
  a.set_base_snapshot_digest(request.base_snapshot_digest());
  a.set_input_id(request.input().input_id());
  a.set_input_ordinal(request.input().ordinal());
  a.set_candidate_id(r.candidate_id());
  a.set_prepared_candidate_digest(request.context_candidate().prepared_candidate_digest());
  a.set_prior_projected_revision_id(r.prior_projected_revision_id());
  a.set_prior_projected_revision_digest(r.prior_projected_revision_digest());
  a.set_projected_revision_id(r.revision_id());
  a.set_projected_revision_number(r.revision_number());
  a.set_prior_accepted_input_digest(r.prior_accepted_input_digest());
  a.set_resulting_accepted_input_digest(r.resulting_accepted_input_digest());
  a.set_resulting_context_event_cutoff(r.resulting_context_event_cutoff());
  a.set_rendered_delta_digest(r.rendered_delta().digest());
  a.mutable_outcome()->mutable_projected()->set_projected_at("2025-01-02T03:04:08Z");
  a.mutable_outcome()->mutable_projected()->set_projected_revision_digest(projected_digest);
  return a;
}

v1::LegacyExecutionIdentity LegacyIdentity() {
  v1::LegacyExecutionIdentity id;
  id.set_worker_id(kWorker);
  id.set_execution_id(kExecution);
  id.set_run_id(kRun);
  id.set_capability("cap");
  id.set_context_epoch(7);
  id.mutable_thread_key()->set_account_id("acct");
  id.mutable_thread_key()->set_chat_id("chat");
  id.mutable_thread_key()->set_agent_id("agent");
  id.set_request_digest(Repeat('f'));
  return id;
}

v1::SelectResponseAnchorRequest AnchorRequest() {
  v1::SelectResponseAnchorRequest r;
  r.set_schema_version(1);
  *r.mutable_authority() = Authority();
  r.set_account_id("acct");
  r.set_chat_id("chat");
  r.set_represented_input_digest(Repeat('d'));
  r.set_represented_event_cutoff(42);
  auto* a = r.add_eligible_options();
  a->set_event_id(kEvent);
  a->set_account_id("acct");
  a->set_chat_id("chat");
  auto* b = r.add_eligible_options();
  b->set_event_id(kLiveEvent);
  b->set_account_id("acct");
  b->set_chat_id("chat");
  b->mutable_provider_reference()->set_account_id("acct");
  b->mutable_provider_reference()->set_chat_id("chat");
  b->mutable_provider_reference()->set_provider_message_id("m-1");
  b->set_relation_kind(v1::RELATION_KIND_REPLY);
  return r;
}

v1::NativeImageAuthority NativeAuthority(const std::string& capability) {
  v1::NativeImageAuthority a;
  a.set_worker_id("image-worker");
  a.set_job_id(kJob);
  a.set_run_id(kRun);
  a.set_capability(capability);
  a.set_context_epoch(1);
  a.mutable_thread_key()->set_account_id("image-worker");
  a.mutable_thread_key()->set_chat_id(kJob);
  a.mutable_thread_key()->set_agent_id("image-worker");
  return a;
}

v1::LegacyRunRequest LegacyRequest() {
  v1::LegacyRunRequest r;
  r.set_run_id(kRun);
  r.set_capability("cap");
  r.set_context_epoch(7);
  r.mutable_thread_key()->set_account_id("acct");
  r.mutable_thread_key()->set_chat_id("chat");
  r.mutable_thread_key()->set_agent_id("agent");
  r.set_instructions("Be brief.");
  r.set_prompt("Hello");
  r.set_timeout_ms(60000);
  r.set_disable_native_tools(true);
  auto* b = r.add_trace_context();
  b->set_key("b");
  b->set_value("2");
  auto* a = r.add_trace_context();
  a->set_key("a");
  a->set_value("1");
  return r;
}

}  // namespace quorvel::domain::testdata
