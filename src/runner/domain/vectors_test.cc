// Every digest family against a fixed vector: the canonical document written by hand from
// the rules, and its digest computed independently.
#include <gtest/gtest.h>

#include "base/sha256.h"
#include "runner/capability/capability.h"
#include "runner/domain/anchors.h"
#include "runner/domain/failure.h"
#include "runner/domain/legacy.h"
#include "runner/domain/lifetime.h"
#include "runner/domain/outcome.h"
#include "runner/domain/projection.h"
#include "runner/domain/start.h"
#include "runner/domain/testdata/fixtures.h"
#include "runner/domain/testdata/vectors.h"
#include "runner/domain/tools.h"

namespace quorvel::domain {
namespace {

using namespace testdata;  // NOLINT

template <typename T>
T Ok(base::Result<T> r) {
  EXPECT_TRUE(r.ok()) << r.error().message();
  return r.ok() ? std::move(r).value() : T();
}

TEST(Vectors, StartRequest) {
  v1::StartRequest start = SealedStart();
  StartPreimages p = Ok(FullCodexStartPreimages(&start));
  EXPECT_EQ(p.execution, kExecutionJSON);
  EXPECT_EQ(p.candidate, kCandidatePreimage);
  EXPECT_EQ(p.request, kRequestPreimage);
  EXPECT_EQ(start.execution_digest(), kExecutionDigest);
  EXPECT_EQ(start.authority().run_start_candidate_digest(), kCandidateDigest);
  EXPECT_EQ(start.request_digest(), kRequestDigest);
  EXPECT_TRUE(ValidateFullCodexStart(&start).ok());
}

TEST(Vectors, StartProjection) {
  v1::StartRequest start = SealedStart();
  v1::StartProjectionAck ack = Projection(start);
  EXPECT_EQ(Ok(FullCodexProjectionPreimage(&ack)), kProjectionPreimage);
  EXPECT_EQ(ack.projected_revision_digest(), kProjectionDigest);
  EXPECT_TRUE(ValidateFullCodexProjection(&start, &ack).ok());
}

TEST(Vectors, TerminalResult) {
  v1::TextResult r = Result();
  EXPECT_EQ(Ok(FullCodexResultPreimage(&r)), kResultPreimage);
  EXPECT_EQ(Ok(FullCodexResultDigest(&r)), kResultDigest);
  EXPECT_EQ(Ok(FullResultDigest(&r)), kResultDigest);
}

TEST(Vectors, ToolsAndObservation) {
  v1::ToolCall call = ToolCall();
  EXPECT_EQ(Ok(FullCodexToolCallPreimage(&call)), kToolCallPreimage);
  EXPECT_EQ(Ok(FullCodexToolCallDigest(&call)), kToolCallDigest);
  v1::ToolResult result = ToolResult();
  EXPECT_EQ(Ok(FullCodexToolResultPreimage(&result)), kToolResultPreimage);
  EXPECT_EQ(Ok(FullCodexSourceToolResultDigest(&result)), kSourceResultDigest);
  v1::PreparedToolObservation obs = Ok(MakeFullCodexObservation(&result, "seen", {"\x89PNG"}));
  EXPECT_EQ(obs.observation_digest(), kObservationDigest);
}

TEST(Vectors, ProviderOutcome) {
  v1::ProviderOutcome o;
  o.set_schema_version(1);
  *o.mutable_preparation() = Preparation(Authority(), Repeat('f'));
  auto* tip = o.mutable_frozen_tip();
  tip->set_base_snapshot_id(kSnapshot);
  tip->set_base_snapshot_digest(Repeat('b'));
  tip->set_revision_id(kProjection);
  tip->set_revision_digest(Repeat('a'));
  tip->set_accepted_input_digest(Repeat('d'));
  tip->set_event_cutoff(42);
  *o.mutable_result() = Result();
  EXPECT_EQ(Ok(ProviderOutcomePreimage(&o)), kOutcomePreimage);
  EXPECT_EQ(Ok(ProviderOutcomeDigest(&o)), kOutcomeDigest);
}

TEST(Vectors, RunFailure) {
  v1::FullRunFailure f = Failure();
  EXPECT_EQ(Ok(FullRunFailureJSON(&f)), kFailureJSON);
}

TEST(Vectors, InputProjection) {
  v1::StartRequest start = SealedStart();
  v1::RunContextRevision revision = Revision(std::string(kProjectionDigest));
  EXPECT_EQ(Ok(FullCodexRevisionJSON(&revision)), kRevisionJSON);
  EXPECT_EQ(Ok(FullCodexPreparedRevisionDigest(&revision)), kPreparedRevisionDigest);
  EXPECT_EQ(Ok(RevisionJSON(&revision)), kRevisionJSON);  // the same in the base variant
  v1::RunContextRevision projected = revision;
  projected.set_lifecycle(v1::CONTEXT_REVISION_LIFECYCLE_PROJECTED);
  projected.set_projected_at("2025-01-02T03:04:08Z");
  EXPECT_EQ(Ok(FullCodexProjectedRevisionDigest(&projected)), kProjectedRevisionDigest);

  v1::ProjectInputRequest req = ProjectRequest(start, std::string(kProjectionDigest));
  EXPECT_EQ(Ok(FullCodexProjectInputJSON(&req)), kProjectInputJSON);
  EXPECT_EQ(Ok(ProjectionRequestDigest(&req)), kProjectionRequestDigest);
  v1::InputProjectionAck ack = ProjectedAck(req, std::string(kProjectedRevisionDigest));
  EXPECT_EQ(Ok(FullCodexInputProjectionAckJSON(&ack)), kAckJSON);
  EXPECT_EQ(Ok(ProjectionAckDigest(&ack)), kProjectionAckDigest);

  v1::ConsumeInputProjectionRequest consume;
  *consume.mutable_call()->mutable_admission_ticket() = Ticket();
  *consume.mutable_authority() = start.authority();
  consume.set_ordinal(1);
  consume.set_candidate_id(kRevisionCandidate);
  consume.set_source_request_digest(std::string(kProjectionRequestDigest));
  consume.set_source_ack_digest(std::string(kProjectionAckDigest));
  consume.set_disposition(v1::PROJECTION_DISPOSITION_PROJECTED_COMMITTED);
  EXPECT_EQ(Ok(ProjectionConsumptionPreimage(&consume)), kProjectionConsumptionPreimage);
  EXPECT_EQ(Ok(ProjectionConsumptionDigest(&consume)), kProjectionConsumptionDigest);
}

TEST(Vectors, Lifetime) {
  v1::StartRequest start = SealedStart();
  EXPECT_EQ(Ok(FullAdmissionBinding(kWorker, &start)), kFullBinding);
  v1::LegacyExecutionIdentity id = LegacyIdentity();
  EXPECT_EQ(Ok(LegacyAdmissionBinding(&id)), kLegacyBinding);

  v1::RunEvent failed;
  failed.set_event_sequence(3);
  auto* f = failed.mutable_failed();
  f->set_schema_version(1);
  *f->mutable_authority() = Authority();
  f->set_error("boom");
  *f->mutable_full_failure() = Failure();
  EXPECT_EQ(Ok(FullTerminalConsumptionPreimage(&failed)), kFullTerminalPreimage);
  EXPECT_EQ(Ok(FullTerminalConsumptionDigest(&failed)), kFullTerminalDigest);

  v1::LegacyExecutionEvent legacy;
  legacy.mutable_failed()->set_run_id(kRun);
  legacy.mutable_failed()->set_error("boom");
  legacy.mutable_failed()->set_interrupted(true);
  EXPECT_EQ(Ok(LegacyTerminalConsumptionPreimage(&legacy)), kLegacyTerminalPreimage);
  EXPECT_EQ(Ok(LegacyTerminalConsumptionDigest(&legacy)), kLegacyTerminalDigest);

  v1::AdmissionTicket ticket = Ticket();
  EXPECT_EQ(Ok(PredispatchDispositionDigest(&ticket, &id, std::nullopt)), kPredispatchDigest);
  v1::ConsumptionProof proof;
  proof.mutable_terminal()->set_event_sequence(3);
  proof.mutable_terminal()->set_terminal_digest(Repeat('a'));
  EXPECT_EQ(Ok(ConsumptionReceiptDigest(&ticket, &proof)), kReceiptDigest);
}

TEST(Vectors, Anchors) {
  v1::SelectResponseAnchorRequest req = AnchorRequest();
  EXPECT_EQ(Ok(AnchorSetPreimage(&req)), kAnchorSetPreimage);
  EXPECT_EQ(Ok(AnchorSetDigest(&req)), kAnchorSetDigest);
}

TEST(Vectors, ManagementMutation) {
  v1::ManagementMutation m;
  m.mutable_name()->set_operation_id(kOperation);
  m.mutable_name()->set_thread_id("th-1");
  m.mutable_name()->set_name("New name");
  EXPECT_EQ(Ok(ManagementMutationJSON(kWorker, &m)), kMutationJSON);
  EXPECT_EQ(Ok(ManagementMutationBinding(kWorker, &m)), kMutationBinding);
  v1::ManagementMutationOutcome outcome;
  outcome.mutable_error()->set_code(5);
  outcome.mutable_error()->set_message("not found");
  EXPECT_EQ(Ok(ManagementMutationTerminalDigest(kWorker, kOperation, kMutationBinding, &outcome)),
            kMutationTerminal);
  v1::ConsumeMutationRequest consume;
  auto* context = consume.mutable_operation()->mutable_context();
  *context->mutable_call()->mutable_admission_ticket() = Ticket();
  context->set_worker_id(kWorker);
  consume.mutable_operation()->set_operation_id(kOperation);
  consume.mutable_proof()->mutable_terminal()->set_terminal_digest(std::string(kMutationTerminal));
  consume.mutable_proof()->mutable_terminal()->set_disposition(
      v1::MANAGEMENT_MUTATION_DISPOSITION_RECONCILIATION_OWNED);
  EXPECT_EQ(Ok(ManagementMutationConsumptionDigest(&consume)), kMutationConsumption);
}

TEST(Vectors, Capability) {
  capability::Identity id{kRun, 7, "acct", "chat", "agent", std::nullopt, kWorker};
  EXPECT_EQ(Ok(capability::Digest(kExecution, id)), kCapabilityDigest);
}

TEST(Vectors, NativeImage) {
  v1::NativeImageRequest req;
  *req.mutable_authority() = NativeAuthority(std::string(kNativeCapability));
  req.set_prompt("Draw a cat");
  req.set_effort(v1::REASONING_EFFORT_MEDIUM);
  req.set_timeout_ms(900000);
  EXPECT_EQ(Ok(NativeImageRequestJSON(&req)), kNativeRequestJSON);
  EXPECT_EQ(Ok(NativeImageRequestDigest(&req)), kNativeRequestDigest);
  EXPECT_TRUE(ValidateNativeCapability(&req.authority(), "image-worker").ok());
  EXPECT_EQ(Ok(NativeAdmissionBinding(&req.authority(), kNativeRequestDigest)), kNativeBinding);

  v1::NativeImageEvent event;
  *event.mutable_prepared()->mutable_authority() = req.authority();
  event.mutable_prepared()->set_request_digest(std::string(kNativeRequestDigest));
  event.set_sequence(2);
  event.mutable_failed()->set_error("no image");
  EXPECT_EQ(Ok(NativeTerminalConsumptionPreimage(&event)), kNativeTerminalPreimage);
  EXPECT_EQ(Ok(NativeTerminalConsumptionDigest(&event)), kNativeTerminalDigest);

  v1::AdmissionTicket ticket = Ticket();
  v1::NativeConsumptionProof proof;
  auto* t = proof.mutable_terminal();
  t->mutable_terminal()->set_event_sequence(2);
  t->mutable_terminal()->set_terminal_digest(Repeat('a'));
  t->set_effect_disposition(v1::NATIVE_EFFECT_AMBIGUOUS);
  t->set_capture_disposition(v1::NATIVE_CAPTURE_RECOVERY_OWNED);
  EXPECT_EQ(Ok(NativeConsumptionReceiptDigest(&ticket, &proof)), kNativeReceiptDigest);
  EXPECT_EQ(Ok(NativePredispatchDispositionDigest(&ticket, &req.authority(), kNativeRequestDigest,
                                                  std::nullopt)),
            kNativePredispatchDigest);
}

TEST(Vectors, Legacy) {
  v1::LegacyRunRequest req = LegacyRequest();
  EXPECT_EQ(Ok(LegacyRunRequestJSON(&req)), kLegacyRequestJSON);
  EXPECT_EQ(Ok(LegacyRunRequestDigest(&req)), kLegacyRequestDigest);
  v1::LegacyToolInvocation inv;
  inv.set_call_id(kCall);
  inv.set_run_id(kRun);
  inv.set_agent_id("agent");
  inv.set_tool_name("search");
  auto* e = inv.mutable_arguments()->mutable_object()->add_entries();
  e->set_key("q");
  e->mutable_value()->set_text("x");
  EXPECT_EQ(Ok(LegacyToolInvocationJSON(&inv)), kLegacyInvocationJSON);
  EXPECT_EQ(Ok(LegacyToolInvocationDigest(&inv)), kLegacyInvocationDigest);
  v1::LegacyToolInvocationResult result;
  result.set_call_id(kCall);
  result.set_success(true);
  result.mutable_output()->set_null_value(true);
  EXPECT_EQ(Ok(LegacyToolResultJSON(&result)), kLegacyResultJSON);
  EXPECT_EQ(Ok(LegacyToolResultDigest(&result)), kLegacyResultDigest);
}

}  // namespace
}  // namespace quorvel::domain
