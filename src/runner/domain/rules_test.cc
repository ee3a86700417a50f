// Edge cases of the tool, outcome, failure, anchor, projection, lifetime, native and
// legacy rules.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "base/sha256.h"
#include "runner/capability/capability.h"
#include "runner/domain/anchors.h"
#include "runner/domain/canonical.h"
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

TEST(ToolCalls, Forms) {
  v1::ToolCall call = ToolCall();
  call.set_tool_call_digest(*FullCodexToolCallDigest(&call));
  std::string json = *FullCodexToolCallJSON(&call);
  EXPECT_EQ(json.find("\"cwd\""), std::string::npos);
  EXPECT_NE(json.find("\"tool_call_digest\":\"" + call.tool_call_digest() + "\""), std::string::npos);
  call.set_cwd("/work");
  call.set_tool_call_digest(*FullCodexToolCallDigest(&call));
  EXPECT_NE(FullCodexToolCallJSON(&call)->find("\"cwd\":\"/work\""), std::string::npos);
  call.set_tool_call_digest(Repeat('0'));
  EXPECT_FALSE(FullCodexToolCallJSON(&call).ok());

  const struct {
    const char* name;
    std::function<void(v1::ToolCall*)> mutate;
    bool ok;
  } kCases[] = {
      {"sequence 0", [](v1::ToolCall* c) { c->set_sequence(0); }, false},
      {"all-zero call id", [](v1::ToolCall* c) { c->set_call_id(kNil); }, false},
      {"two entries with one key",
       [](v1::ToolCall* c) { c->mutable_environment(0)->set_key("A"); }, false},
      {"129 entries",
       [](v1::ToolCall* c) {
         for (int i = 0; i < 127; ++i) {
           auto* e = c->add_environment();
           e->set_key("K" + std::to_string(i));
         }
       },
       false},
      {"value of 4,096 Greek letters",
       [](v1::ToolCall* c) {
         std::string v;
         for (int i = 0; i < 4096; ++i) v += "\xce\xb1";
         c->mutable_environment(0)->set_value(v);
       },
       true},
      {"value of 4,097 Greek letters",
       [](v1::ToolCall* c) {
         std::string v;
         for (int i = 0; i < 4097; ++i) v += "\xce\xb1";
         c->mutable_environment(0)->set_value(v);
       },
       false},
      {"null arguments", [](v1::ToolCall* c) { c->mutable_arguments()->set_null_value(true); }, true},
      {"no arguments", [](v1::ToolCall* c) { c->clear_arguments(); }, false},
      {"blank cwd", [](v1::ToolCall* c) { c->set_cwd(" "); }, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    v1::ToolCall t = ToolCall();
    c.mutate(&t);
    EXPECT_EQ(FullCodexToolCallDigest(&t).ok(), c.ok);
  }
  // Entry order does not change the digest.
  v1::ToolCall swapped = ToolCall();
  swapped.mutable_environment()->SwapElements(0, 1);
  EXPECT_EQ(*FullCodexToolCallDigest(&swapped), kToolCallDigest);
}

TEST(ToolCalls, BoundToStartAndResult) {
  v1::StartRequest start = SealedStart();
  v1::ToolCall call = ToolCall();
  *call.mutable_authority() = start.authority();
  call.set_tool_call_digest(*FullCodexToolCallDigest(&call));
  EXPECT_TRUE(ValidateFullCodexToolCallForStart(&start, &call).ok());
  v1::ToolCall other_agent = call;
  other_agent.set_agent_id("someone");
  other_agent.set_tool_call_digest(*FullCodexToolCallDigest(&other_agent));
  EXPECT_FALSE(ValidateFullCodexToolCallForStart(&start, &other_agent).ok());

  v1::ToolResult result;
  result.set_schema_version(1);
  *result.mutable_authority() = call.authority();
  result.set_call_id(call.call_id());
  result.set_tool_call_digest(call.tool_call_digest());
  result.mutable_output()->set_null_value(true);
  EXPECT_TRUE(ValidateFullCodexToolResultForCall(&call, &result).ok());
  v1::ToolResult wrong = result;
  wrong.set_tool_call_digest(Repeat('a'));
  EXPECT_FALSE(ValidateFullCodexToolResultForCall(&call, &wrong).ok());
  // Success changes the source digest, which also differs from a tagged digest.
  v1::ToolResult failed = result;
  failed.set_success(true);
  EXPECT_NE(*FullCodexSourceToolResultDigest(&result), *FullCodexSourceToolResultDigest(&failed));
  EXPECT_NE(*FullCodexSourceToolResultDigest(&result),
            digest(kTagToolObservationSource, *FullCodexToolResultPreimage(&result)));
  // A result of exactly 1,048,576 bytes passes, one more is refused.
  v1::ToolResult big = result;
  size_t base = FullCodexToolResultPreimage(&big)->size() - 4 + 2;  // null -> ""
  big.mutable_output()->set_text(std::string(1048576 - base, 'x'));
  ASSERT_EQ(FullCodexToolResultPreimage(&big)->size(), 1048576u);
  big.mutable_output()->set_text(std::string(1048576 - base + 1, 'x'));
  EXPECT_FALSE(FullCodexToolResultPreimage(&big).ok());
}

TEST(Observations, Limits) {
  v1::ToolResult result = ToolResult();
  std::string png(262144, 'p');
  EXPECT_TRUE(MakeFullCodexObservation(&result, "t", {png, png}).ok());
  // The running Base64 total decides: a small third image still fits.
  EXPECT_TRUE(MakeFullCodexObservation(&result, "t", {png, png, std::string(33, 'p')}).ok());
  EXPECT_FALSE(MakeFullCodexObservation(&result, "t", {png, png, std::string(34, 'p')}).ok());
  EXPECT_FALSE(MakeFullCodexObservation(&result, "t", {std::string(262145, 'p')}).ok());
  EXPECT_FALSE(MakeFullCodexObservation(&result, "t", {""}).ok());
  EXPECT_FALSE(MakeFullCodexObservation(&result, "t", std::vector<std::string>(13, "x")).ok());
  // A failed tool shows exactly its output JSON and no images.
  v1::ToolResult failed = result;
  failed.set_success(false);
  EXPECT_TRUE(MakeFullCodexObservation(&failed, "\"ok\"", {}).ok());
  EXPECT_FALSE(MakeFullCodexObservation(&failed, "\"ok\" ", {}).ok());
  EXPECT_FALSE(MakeFullCodexObservation(&failed, "\"ok\"", {"x"}).ok());
  auto obs = MakeFullCodexObservation(&result, "t", {"x"});
  ASSERT_TRUE(obs.ok());
  v1::PreparedToolObservation tampered = *obs;
  tampered.set_text("u");
  EXPECT_FALSE(ValidateFullCodexObservation(&result, &tampered).ok());
}

TEST(RunFailures, Rules) {
  const struct {
    const char* name;
    std::function<void(v1::FullRunFailure*)> mutate;
    bool ok;
  } kCases[] = {
      {"as made", [](v1::FullRunFailure*) {}, true},
      {"sentence of another code",
       [](v1::FullRunFailure* f) { f->set_safe_reason(std::string(FailureSafeReason(v1::FAILURE_CODE_CANCELLED))); },
       false},
      {"sentence with a trailing space",
       [](v1::FullRunFailure* f) { f->set_safe_reason(f->safe_reason() + " "); }, false},
      {"automatic with unknown effects",
       [](v1::FullRunFailure* f) { f->set_retry_disposition(v1::RUN_RETRY_DISPOSITION_AUTOMATIC); }, false},
      {"automatic without effects",
       [](v1::FullRunFailure* f) {
         f->set_retry_disposition(v1::RUN_RETRY_DISPOSITION_AUTOMATIC);
         f->set_effect_status(v1::RUN_EFFECT_STATUS_NONE);
       },
       true},
      {"reconcile first with confirmed effects",
       [](v1::FullRunFailure* f) { f->set_effect_status(v1::RUN_EFFECT_STATUS_CONFIRMED); }, true},
      {"schema version 2", [](v1::FullRunFailure* f) { f->set_schema_version(2); }, false},
      {"code 13", [](v1::FullRunFailure* f) { f->set_code(static_cast<v1::FailureCode>(13)); }, false},
      {"phase 7", [](v1::FullRunFailure* f) { f->set_phase(static_cast<v1::FailurePhase>(7)); }, false},
      {"phase 0", [](v1::FullRunFailure* f) { f->set_phase(v1::FAILURE_PHASE_UNSPECIFIED); }, false},
      {"provider failure of kind 0",
       [](v1::FullRunFailure* f) { f->mutable_provider_failure()->set_scope(v1::PROVIDER_FAILURE_SCOPE_MODEL); },
       false},
      {"provider failure with scope 5",
       [](v1::FullRunFailure* f) {
         f->mutable_provider_failure()->set_kind(v1::PROVIDER_FAILURE_KIND_UNKNOWN);
         f->mutable_provider_failure()->set_scope(static_cast<v1::ProviderFailureScope>(5));
       },
       false},
      {"offset time", [](v1::FullRunFailure* f) { f->set_recorded_at("2025-01-02T05:04:09+02:00"); }, false},
      {"time with a 1-digit fraction",
       [](v1::FullRunFailure* f) { f->set_recorded_at("2025-01-02T03:04:09.5Z"); }, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    v1::FullRunFailure f = Failure();
    c.mutate(&f);
    auto json = FullRunFailureJSON(&f);
    EXPECT_EQ(json.ok(), c.ok);
    if (!json.ok()) {
      EXPECT_TRUE(json.error().Is(ErrInvalid));
    }
  }
  v1::FullRunFailure with = Failure();
  with.mutable_provider_failure()->set_kind(v1::PROVIDER_FAILURE_KIND_RATE_LIMITED);
  with.mutable_provider_failure()->set_scope(v1::PROVIDER_FAILURE_SCOPE_ACCOUNT);
  EXPECT_EQ(FullRunFailureJSON(&with)->substr(0, 61),
            R"({"provider_failure":{"kind":"rate_limited","scope":"account"})");
}

TEST(ProviderOutcomes, ValidationAndFinalization) {
  v1::StartRequest start = SealedStart();
  v1::StartProjectionAck ack = Projection(start);
  ContextTip tip = *NewFullCodexTip(&start, &ack);
  v1::RunPreparation prep = Preparation(start.authority(), start.request_digest());
  v1::ProviderOutcome outcome;
  outcome.set_schema_version(1);
  *outcome.mutable_preparation() = prep;
  *outcome.mutable_frozen_tip() = *tip.Freeze();
  *outcome.mutable_result() = Result();
  outcome.set_outcome_digest(*ProviderOutcomeDigest(&outcome));
  EXPECT_TRUE(ValidateProviderOutcome(&prep, &tip, &outcome).ok());

  v1::ProviderOutcome off = outcome;
  off.mutable_frozen_tip()->set_event_cutoff(43);
  off.set_outcome_digest(*ProviderOutcomeDigest(&off));
  EXPECT_FALSE(ValidateProviderOutcome(&prep, &tip, &off).ok());
  v1::ProviderOutcome with_artifact = outcome;
  with_artifact.mutable_result()->add_artifacts()->set_path("/a.png");
  EXPECT_FALSE(ProviderOutcomeDigest(&with_artifact).ok());

  v1::FinalizeRunRequest finalize;
  *finalize.mutable_operation()->mutable_preparation() = prep;
  finalize.set_outcome_digest(outcome.outcome_digest());
  auto* artifact = finalize.add_artifacts();
  artifact->set_path("/a.png");
  artifact->set_media_type("image/png");
  auto receipt = MakeFullCodexFinalization(&prep, &tip, &outcome, &finalize, "2025-01-02T03:05:00Z");
  ASSERT_TRUE(receipt.ok()) << receipt.error().message();
  ASSERT_TRUE(receipt->has_completed());
  EXPECT_EQ(receipt->completed().result().artifacts_size(), 1);
  EXPECT_TRUE(FullCodexCompletedJSON(&receipt->completed(), nullptr).ok());
  EXPECT_NE(FinalizeRunPreimage(&finalize)->find(R"("artifact_digest":null)"), std::string::npos);

  // A failed outcome takes no artifacts and gives a failed terminal.
  v1::ProviderOutcome failed = outcome;
  auto* f = failed.mutable_failed();
  f->set_error("boom");
  *f->mutable_failure() = Failure();
  f->mutable_observed()->set_answer("partial");
  f->mutable_observed()->mutable_telemetry();
  failed.set_outcome_digest(*ProviderOutcomeDigest(&failed));
  EXPECT_TRUE(ValidateProviderOutcome(&prep, &tip, &failed).ok());
  v1::FinalizeRunRequest fin_failed = finalize;
  fin_failed.set_outcome_digest(failed.outcome_digest());
  EXPECT_FALSE(ValidateFinalizeRun(&prep, &tip, &failed, &fin_failed).ok());
  fin_failed.clear_artifacts();
  auto failed_receipt = MakeFullCodexFinalization(&prep, &tip, &failed, &fin_failed, "2000-01-01T00:00:00Z");
  ASSERT_TRUE(failed_receipt.ok());
  EXPECT_EQ(failed_receipt->failed().error(), "boom");
  EXPECT_FALSE(failed_receipt->failed().has_failure());
  // An observation with a turn but no thread is refused.
  v1::ProviderOutcome turn_only = failed;
  turn_only.mutable_failed()->mutable_observed()->set_turn_id("turn");
  EXPECT_FALSE(ProviderOutcomeDigest(&turn_only).ok());
  EXPECT_NE(ProviderOutcomePreimage(&failed)->find(R"("result":null)"), std::string::npos);
}

TEST(PreparationFailures, AndNativeObservations) {
  v1::StartRequest start = SealedStart();
  v1::PreparationFailure pf;
  *pf.mutable_authority() = start.authority();
  pf.set_request_digest(start.request_digest());
  pf.set_preparation_token(std::string(32, '\x02'));
  *pf.mutable_failure() = Failure();
  std::string greek;
  for (int i = 0; i < 512; ++i) greek += "\xce\xb1";
  pf.set_error(greek);
  auto event = PreparationFailedEvent(&start, &pf);
  ASSERT_TRUE(event.ok());
  EXPECT_EQ(event->error(), greek);
  pf.set_error(greek + "x");
  EXPECT_FALSE(ValidatePreparationFailure(&start, &pf).ok());

  v1::RunPreparation prep = Preparation(start.authority(), start.request_digest());
  auto observation = [&](v1::NativeObservationKind kind, std::string tool, std::string message) {
    v1::NativeObservation o;
    *o.mutable_authority() = start.authority();
    o.set_preparation_token(prep.preparation_token());
    o.set_thread_id(prep.thread_id());
    o.set_turn_id("turn");
    o.set_kind(kind);
    o.set_tool(tool);
    o.set_message(message);
    return o;
  };
  std::string hint(4096 / 2, '\0');
  hint.clear();
  for (int i = 0; i < 2048; ++i) hint += "\xce\xb1";  // 4,096 bytes
  const struct {
    v1::NativeObservation o;
    bool ok;
  } kCases[] = {
      {observation(v1::NATIVE_OBSERVATION_KIND_STARTED, "", ""), true},
      {observation(v1::NATIVE_OBSERVATION_KIND_STARTED, "x", ""), false},
      {observation(v1::NATIVE_OBSERVATION_KIND_PROGRESS, "shell", "running"), true},
      {observation(v1::NATIVE_OBSERVATION_KIND_PROGRESS, "shell", " "), false},
      {observation(v1::NATIVE_OBSERVATION_KIND_CAPTURE_HINT, "", ""), true},
      {observation(v1::NATIVE_OBSERVATION_KIND_CAPTURE_HINT, hint, ""), true},
      {observation(v1::NATIVE_OBSERVATION_KIND_CAPTURE_HINT, hint + "x", ""), false},
      {observation(v1::NATIVE_OBSERVATION_KIND_UNSPECIFIED, "", ""), false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.o.ShortDebugString());
    EXPECT_EQ(ValidateNativeObservation(&prep, &c.o).ok(), c.ok);
  }
}

TEST(Anchors, OffersAndAnswers) {
  v1::SelectResponseAnchorRequest req = AnchorRequest();
  req.set_eligible_set_digest(std::string(kAnchorSetDigest));
  EXPECT_TRUE(ValidateAnchorRequest(&req).ok());
  const struct {
    const char* name;
    std::function<void(v1::SelectResponseAnchorRequest*)> mutate;
  } kRefused[] = {
      {"no option", [](v1::SelectResponseAnchorRequest* r) { r->clear_eligible_options(); }},
      {"descending",
       [](v1::SelectResponseAnchorRequest* r) { r->mutable_eligible_options()->SwapElements(0, 1); }},
      {"same event twice",
       [](v1::SelectResponseAnchorRequest* r) { *r->add_eligible_options() = r->eligible_options(1); }},
      {"another chat", [](v1::SelectResponseAnchorRequest* r) { r->mutable_eligible_options(0)->set_chat_id("x"); }},
      {"reference without kind",
       [](v1::SelectResponseAnchorRequest* r) { r->mutable_eligible_options(1)->clear_relation_kind(); }},
      {"kind without reference",
       [](v1::SelectResponseAnchorRequest* r) { r->mutable_eligible_options(0)->set_relation_kind(v1::RELATION_KIND_QUOTE); }},
      {"reference naming another chat",
       [](v1::SelectResponseAnchorRequest* r) {
         r->mutable_eligible_options(1)->mutable_provider_reference()->set_chat_id("other");
       }},
  };
  for (const auto& c : kRefused) {
    SCOPED_TRACE(c.name);
    v1::SelectResponseAnchorRequest r = AnchorRequest();
    c.mutate(&r);
    EXPECT_FALSE(AnchorSetDigest(&r).ok());
  }
  v1::SelectResponseAnchorRequest blank_id = AnchorRequest();
  blank_id.mutable_eligible_options(1)->mutable_provider_reference()->set_provider_message_id(" ");
  EXPECT_TRUE(AnchorSetDigest(&blank_id).ok());
  v1::SelectResponseAnchorRequest many = AnchorRequest();
  many.clear_eligible_options();
  for (int i = 0; i < 257; ++i) {
    auto* o = many.add_eligible_options();
    char id[37];
    std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012d", i);
    o->set_event_id(id);
    o->set_account_id("acct");
    o->set_chat_id("chat");
  }
  EXPECT_FALSE(AnchorSetDigest(&many).ok());
  many.mutable_eligible_options()->RemoveLast();
  EXPECT_TRUE(AnchorSetDigest(&many).ok());

  v1::ResponseAnchorSelectionAck ack;
  ack.set_schema_version(1);
  *ack.mutable_authority() = req.authority();
  ack.set_eligible_set_digest(req.eligible_set_digest());
  ack.set_represented_input_digest(req.represented_input_digest());
  EXPECT_TRUE(ValidateAnchorAck(&req, &ack).ok());  // no selection
  auto* s = ack.mutable_selected();
  s->set_event_id(kLiveEvent);
  s->set_account_id("acct");
  s->set_chat_id("chat");
  *s->mutable_provider_reference() = req.eligible_options(1).provider_reference();
  s->set_relation_kind(v1::RELATION_KIND_REPLY);
  s->set_selection_source(v1::RESPONSE_ANCHOR_SELECTION_SOURCE_RUNNER_CONSTRAINED);
  EXPECT_TRUE(ValidateAnchorAck(&req, &ack).ok());
  s->set_relation_kind(v1::RELATION_KIND_QUOTE);
  EXPECT_FALSE(ValidateAnchorAck(&req, &ack).ok());
  s->set_relation_kind(v1::RELATION_KIND_REPLY);
  s->set_selection_source(v1::RESPONSE_ANCHOR_SELECTION_SOURCE_EXPLICIT_USER);
  EXPECT_FALSE(ValidateAnchorAck(&req, &ack).ok());
}

TEST(InputEvents, StateRules) {
  v1::StartRequest start = SealedStart();
  v1::ProjectInputRequest base = ProjectRequest(start, std::string(kProjectionDigest));
  using E = v1::RunInputEvent;
  const struct {
    const char* name;
    std::function<void(E*)> mutate;
    bool ok;
  } kCases[] = {
      {"prepared append", [](E*) {}, true},
      {"projecting append", [](E* e) { e->set_projection_state(v1::RUN_INPUT_PROJECTION_STATE_PROJECTING); }, true},
      {"rejected with routed none",
       [](E* e) { e->set_projection_state(v1::RUN_INPUT_PROJECTION_STATE_REJECTED); }, false},
      {"projected without time", [](E* e) { e->set_projection_state(v1::RUN_INPUT_PROJECTION_STATE_PROJECTED); },
       false},
      {"time while prepared", [](E* e) { e->set_runner_projected_at("2025-01-02T03:04:08Z"); }, false},
      {"represented while prepared",
       [](E* e) { e->set_representation_state(v1::RUN_INPUT_REPRESENTATION_STATE_REPRESENTED); }, false},
      {"append with a created resource", [](E* e) { e->set_created_resource_id(kJob); }, false},
      {"content part twice", [](E* e) { e->add_content_part_ordinals(0); }, false},
      {"admission failed", [](E* e) { e->set_admission_state(v1::RUN_INPUT_ADMISSION_STATE_FAILED); }, true},
      {"admission unspecified",
       [](E* e) { e->set_admission_state(v1::RUN_INPUT_ADMISSION_STATE_UNSPECIFIED); }, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    v1::ProjectInputRequest req = base;
    c.mutate(req.mutable_input());
    EXPECT_EQ(ValidateFullCodexProjectInputBinding(&req).ok(), c.ok);
  }
  // A request with call and ordinal set has the same canonical form.
  v1::ProjectInputRequest sent = base;
  sent.mutable_call()->set_correlation_id("c");
  sent.set_admission_ordinal(3);
  EXPECT_EQ(*FullCodexProjectInputJSON(&sent), *FullCodexProjectInputJSON(&base));
  // All-zero input ids: accepted by the full-codex variant only.
  v1::RunContextRevision r = Revision(std::string(kProjectionDigest));
  r.mutable_projected_input()->set_input_id(kNil);
  EXPECT_TRUE(FullCodexRevisionJSON(&r).ok());
  EXPECT_FALSE(RevisionJSON(&r).ok());
  // Lifecycle and digests.
  v1::RunContextRevision projected = Revision(std::string(kProjectionDigest));
  projected.set_lifecycle(v1::CONTEXT_REVISION_LIFECYCLE_PROJECTED);
  EXPECT_FALSE(FullCodexRevisionJSON(&projected).ok());  // without projected_at
  projected.set_projected_at("2025-01-02T03:04:08Z");
  EXPECT_FALSE(FullCodexPreparedRevisionDigest(&projected).ok());
  v1::RunContextRevision prepared = Revision(std::string(kProjectionDigest));
  EXPECT_FALSE(FullCodexProjectedRevisionDigest(&prepared).ok());
  prepared.set_resulting_context_event_cutoff(42);
  EXPECT_TRUE(FullCodexRevisionJSON(&prepared).ok());
  prepared.set_resulting_context_event_cutoff(41);
  EXPECT_FALSE(FullCodexRevisionJSON(&prepared).ok());
  v1::ProvenanceRef* ref = prepared.add_retrieval_refs();
  prepared.set_resulting_context_event_cutoff(43);
  ref->set_source_kind(v1::PROVENANCE_SOURCE_KIND_SEMANTIC_RETRIEVAL);
  ref->set_source_id("s");
  ref->set_scope_revision("r");
  ref->set_score(-3);
  EXPECT_NE(FullCodexRevisionJSON(&prepared)->find(R"("score":-3.0)"), std::string::npos);
  ref->set_score(std::nan(""));
  EXPECT_FALSE(FullCodexRevisionJSON(&prepared).ok());
}

TEST(Lifetime, Refusals) {
  v1::AdmissionTicket ticket = Ticket();
  v1::LegacyExecutionIdentity id = LegacyIdentity();
  EXPECT_FALSE(PredispatchDispositionDigest(&ticket, &id, std::string_view("  ")).ok());
  EXPECT_TRUE(PredispatchDispositionDigest(&ticket, &id, std::string_view("gone")).ok());
  for (auto mutate : std::vector<std::function<void(v1::AdmissionTicket*)>>{
           [](v1::AdmissionTicket* t) { t->mutable_intent()->set_generation(std::string(16, 'g')); },
           [](v1::AdmissionTicket* t) { t->mutable_intent()->set_ordinal(0); },
           [](v1::AdmissionTicket* t) { t->set_token(std::string(31, 't')); },
           [](v1::AdmissionTicket* t) { t->clear_intent(); }}) {
    v1::AdmissionTicket bad = Ticket();
    mutate(&bad);
    EXPECT_FALSE(PredispatchDispositionDigest(&bad, &id, std::nullopt).ok());
  }
  v1::ConsumptionProof none;
  EXPECT_FALSE(ConsumptionReceiptDigest(&ticket, &none).ok());
  v1::ConsumptionProof zero;
  zero.mutable_terminal()->set_terminal_digest(Repeat('a'));
  EXPECT_FALSE(ConsumptionReceiptDigest(&ticket, &zero).ok());

  v1::RunEvent progress;
  progress.mutable_progress();
  EXPECT_FALSE(FullTerminalConsumptionDigest(&progress).ok());
  v1::RunEvent observed;
  auto* f = observed.mutable_failed();
  f->set_schema_version(1);
  *f->mutable_authority() = Authority();
  f->set_error("boom");
  *f->mutable_full_failure() = Failure();
  f->mutable_failure()->set_schema_version(1);
  EXPECT_FALSE(FullTerminalConsumptionDigest(&observed).ok());
  f->clear_failure();
  f->set_schema_version(2);
  EXPECT_FALSE(FullTerminalConsumptionDigest(&observed).ok());

  v1::LegacyExecutionEvent with_failure;
  with_failure.mutable_failed()->set_run_id(kRun);
  with_failure.mutable_failed()->set_error("boom");
  *with_failure.mutable_failed()->mutable_failure() = Failure();
  EXPECT_NE(LegacyTerminalConsumptionPreimage(&with_failure)->find(R"("failure":{)"), std::string::npos);

  v1::ConsumeInputProjectionRequest consume;
  *consume.mutable_call()->mutable_admission_ticket() = Ticket();
  *consume.mutable_authority() = Authority();
  consume.set_ordinal(1);
  consume.set_candidate_id(kNil);
  consume.set_source_request_digest(Repeat('a'));
  consume.set_source_ack_digest(Repeat('b'));
  consume.set_disposition(v1::PROJECTION_DISPOSITION_UNKNOWN_RECOVERY_COMMITTED);
  EXPECT_TRUE(ProjectionConsumptionDigest(&consume).ok());
  consume.set_candidate_id("CCCCCCCC-CCCC-4CCC-8CCC-CCCCCCCCCCCC");
  EXPECT_FALSE(ProjectionConsumptionDigest(&consume).ok());
  consume.set_candidate_id(kNil);
  consume.set_disposition(v1::PROJECTION_DISPOSITION_UNSPECIFIED);
  EXPECT_FALSE(ProjectionConsumptionDigest(&consume).ok());
  consume.set_disposition(v1::PROJECTION_DISPOSITION_REJECTED_COMMITTED);
  consume.set_ordinal(0);
  EXPECT_FALSE(ProjectionConsumptionDigest(&consume).ok());
}

TEST(ManagementMutations, Rules) {
  auto name = [](std::string n) {
    v1::ManagementMutation m;
    m.mutable_name()->set_operation_id(kOperation);
    m.mutable_name()->set_thread_id("th");
    m.mutable_name()->set_name(n);
    return m;
  };
  std::string greek128, greek129;
  for (int i = 0; i < 128; ++i) greek128 += "\xe2\x82\xac";  // 3 bytes each
  greek129 = greek128 + "\xe2\x82\xac";
  EXPECT_TRUE(ManagementMutationBinding(kWorker, &*std::make_unique<v1::ManagementMutation>(name(greek128))).ok());
  v1::ManagementMutation long_name = name(greek129);
  EXPECT_FALSE(ManagementMutationBinding(kWorker, &long_name).ok());
  v1::ManagementMutation spaces = name("   ");
  EXPECT_FALSE(ManagementMutationBinding(kWorker, &spaces).ok());
  v1::ManagementMutation with_context = name("x");
  with_context.mutable_name()->mutable_context()->set_worker_id(kWorker);
  EXPECT_FALSE(ManagementMutationBinding(kWorker, &with_context).ok());

  v1::ManagementMutation fork;
  fork.mutable_fork()->set_operation_id(kOperation);
  fork.mutable_fork()->set_thread_id("th");
  EXPECT_NE(ManagementMutationJSON(kWorker, &fork)->find(R"("last_turn_id":null)"), std::string::npos);
  fork.mutable_fork()->set_last_turn_id("");
  EXPECT_FALSE(ManagementMutationJSON(kWorker, &fork).ok());

  for (int code : {0, 17}) {
    v1::ManagementMutationOutcome o;
    o.mutable_error()->set_code(code);
    o.mutable_error()->set_message("m");
    EXPECT_FALSE(ManagementMutationTerminalDigest(kWorker, kOperation, Repeat('a'), &o).ok());
  }
  v1::ManagementMutationOutcome ok;
  ok.mutable_error()->set_code(16);
  ok.mutable_error()->set_message("m");
  EXPECT_NE(*ManagementMutationTerminalDigest(kWorker, kOperation, Repeat('a'), &ok),
            *ManagementMutationTerminalDigest(kWorker, kOperation, Repeat('b'), &ok));

  v1::ConsumeMutationRequest consume;
  auto* context = consume.mutable_operation()->mutable_context();
  *context->mutable_call()->mutable_admission_ticket() = Ticket();
  context->set_worker_id(kWorker);
  consume.mutable_operation()->set_operation_id(kOperation);
  consume.mutable_proof()->mutable_terminal()->set_terminal_digest(Repeat('a'));
  EXPECT_FALSE(ManagementMutationConsumptionDigest(&consume).ok());  // disposition unspecified
}

TEST(NativeImages, Rules) {
  v1::NativeImageRequest base;
  *base.mutable_authority() = NativeAuthority(std::string(kNativeCapability));
  base.set_prompt("Draw a cat");
  base.set_timeout_ms(900000);
  EXPECT_EQ(NativeImageRequestJSON(&base)->find("\"effort\""), std::string::npos);
  EXPECT_NE(*NativeImageRequestDigest(&base), digest(kTagNativeImageRequest, *NativeImageRequestJSON(&base)));
  using R = v1::NativeImageRequest;
  const struct {
    const char* name;
    std::function<void(R*)> mutate;
    bool ok;
  } kCases[] = {
      {"timeout 899,999", [](R* r) { r->set_timeout_ms(899999); }, false},
      {"timeout 900,001", [](R* r) { r->set_timeout_ms(900001); }, false},
      {"capital media type",
       [](R* r) {
         auto* i = r->add_attachments()->mutable_local_image();
         i->set_path("/a");
         i->set_media_type("Image/png");
       },
       false},
      {"text media type",
       [](R* r) {
         auto* i = r->add_attachments()->mutable_local_image();
         i->set_path("/a");
         i->set_media_type("text/plain");
       },
       false},
      {"duplicate trace keys",
       [](R* r) {
         for (int i = 0; i < 2; ++i) r->add_trace_context()->set_key("k");
       },
       false},
      {"trace value of 4,097 bytes",
       [](R* r) {
         auto* t = r->add_trace_context();
         t->set_key("k");
         t->set_value(std::string(4097, 'v'));
       },
       false},
      {"prompt of 6,291,456 letters", [](R* r) { r->set_prompt(std::string(6291456, 'p')); }, true},
      {"prompt of 6,291,457 letters", [](R* r) { r->set_prompt(std::string(6291457, 'p')); }, false},
      {"prompt of 6,291,456 two-byte letters",
       [](R* r) {
         std::string p;
         p.reserve(12582912);
         for (int i = 0; i < 6291456; ++i) p += "\xce\xb1";
         r->set_prompt(p);
       },
       false},
      {"chat other than the job",
       [](R* r) { r->mutable_authority()->mutable_thread_key()->set_chat_id(kRun); }, false},
      {"delegation target",
       [](R* r) { r->mutable_authority()->mutable_thread_key()->set_delegation_target(""); }, false},
      {"context epoch 2", [](R* r) { r->mutable_authority()->set_context_epoch(2); }, false},
      {"token for another run is not checked here",
       [](R* r) { r->mutable_authority()->set_capability("kelm-run-v1.x.y"); }, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    R r = base;
    c.mutate(&r);
    EXPECT_EQ(NativeImageRequestJSON(&r).ok(), c.ok);
  }
  v1::NativeImageAuthority forged = NativeAuthority("kelm-run-v1.x.y");
  EXPECT_FALSE(NativeAdmissionBinding(&forged, kNativeRequestDigest).ok());
  v1::NativeImageRequest traced = base;
  for (auto [k, v] : {std::pair{"b", "2"}, std::pair{"a", "1"}}) {
    auto* t = traced.add_trace_context();
    t->set_key(k);
    t->set_value(v);
  }
  EXPECT_NE(NativeImageRequestJSON(&traced)->find(R"("trace_context":{"a":"1","b":"2"})"), std::string::npos);

  v1::AdmissionTicket ticket = Ticket();
  auto proof = [](v1::NativeEffectDisposition effect, v1::NativeCaptureDisposition capture, bool result) {
    v1::NativeConsumptionProof p;
    auto* t = p.mutable_terminal();
    t->mutable_terminal()->set_event_sequence(2);
    t->mutable_terminal()->set_terminal_digest(Repeat('a'));
    t->set_effect_disposition(effect);
    t->set_capture_disposition(capture);
    if (result) t->set_result_digest(Repeat('r' - 'r' + 'f'));
    return p;
  };
  const struct {
    v1::NativeConsumptionProof p;
    bool ok;
  } kProofs[] = {
      {proof(v1::NATIVE_EFFECT_COMPLETED_RESULT, v1::NATIVE_CAPTURE_CHECKPOINT_RETAINED, true), true},
      {proof(v1::NATIVE_EFFECT_COMPLETED_RESULT, v1::NATIVE_CAPTURE_NO_OUTPUT_CONFIRMED, true), true},
      {proof(v1::NATIVE_EFFECT_COMPLETED_RESULT, v1::NATIVE_CAPTURE_CHECKPOINT_RETAINED, false), false},
      {proof(v1::NATIVE_EFFECT_CONFIRMED_FAILED, v1::NATIVE_CAPTURE_CHECKPOINT_RETAINED, true), false},
      {proof(v1::NATIVE_EFFECT_CONFIRMED_FAILED, v1::NATIVE_CAPTURE_NO_OUTPUT_CONFIRMED, false), false},
      {proof(v1::NATIVE_EFFECT_AMBIGUOUS, v1::NATIVE_CAPTURE_RECOVERY_OWNED, false), true},
      {proof(v1::NATIVE_EFFECT_AMBIGUOUS, v1::NATIVE_CAPTURE_RECOVERY_OWNED, true), true},
      {proof(v1::NATIVE_EFFECT_AMBIGUOUS, v1::NATIVE_CAPTURE_CHECKPOINT_RETAINED, false), false},
  };
  for (const auto& c : kProofs) {
    SCOPED_TRACE(c.p.ShortDebugString());
    EXPECT_EQ(NativeConsumptionReceiptDigest(&ticket, &c.p).ok(), c.ok);
  }
  v1::NativeConsumptionProof zero = kProofs[0].p;
  zero.mutable_terminal()->mutable_terminal()->set_event_sequence(0);
  EXPECT_FALSE(NativeConsumptionReceiptDigest(&ticket, &zero).ok());
}

TEST(LegacyRequests, Rules) {
  v1::LegacyRunRequest base = LegacyRequest();
  using R = v1::LegacyRunRequest;
  const struct {
    const char* name;
    std::function<void(R*)> mutate;
    bool ok;
  } kCases[] = {
      {"effort 8", [](R* r) { r->set_effort(static_cast<v1::ReasoningEffort>(8)); }, false},
      {"tool values without request values", [](R* r) { r->set_source_tool_values(true); }, false},
      {"duplicate trace keys", [](R* r) { r->mutable_trace_context(0)->set_key("a"); }, false},
      {"timeout 0 has a canonical form", [](R* r) { r->set_timeout_ms(0); }, true},
      {"null output schema has a canonical form",
       [](R* r) { r->mutable_output_schema()->set_null_value(true); }, true},
      {"source schema null",
       [](R* r) {
         r->set_source_request_values(true);
         r->set_source_output_schema("null");
       },
       false},
      {"empty source schema",
       [](R* r) {
         r->set_source_request_values(true);
         r->set_source_output_schema("");
       },
       false},
      {"sorted source tool",
       [](R* r) {
         r->set_source_request_values(true);
         r->add_source_dynamic_tools(R"({"a":1,"b":2})");
       },
       true},
      {"unsorted source tool",
       [](R* r) {
         r->set_source_request_values(true);
         r->add_source_dynamic_tools(R"({"b":1,"a":2})");
       },
       false},
      {"structured tools in source mode",
       [](R* r) {
         r->set_source_request_values(true);
         r->add_dynamic_tools()->set_boolean(true);
       },
       false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    R r = base;
    c.mutate(&r);
    EXPECT_EQ(LegacyRunRequestJSON(&r).ok(), c.ok);
  }
  R ultra = base;
  ultra.set_effort(v1::REASONING_EFFORT_ULTRA);
  EXPECT_NE(LegacyRunRequestJSON(&ultra)->find(R"("effort":"ultra")"), std::string::npos);
  EXPECT_NE(*LegacyRunRequestDigest(&base), digest(kTagLegacyRequest, *LegacyRunRequestJSON(&base)));
}

TEST(LegacyRequests, PrepareCheckAndOperations) {
  v1::LegacyRunRequest request = LegacyRequest();
  request.clear_trace_context();
  capability::Identity id{kRun, 7, "acct", "chat", "agent", std::nullopt, kWorker};
  request.set_capability("kelm-run-v1." + std::string(kExecution) + "." +
                         *capability::Digest(kExecution, id));
  v1::LegacyExecutionPrepareRequest prepare;
  prepare.set_worker_id(kWorker);
  prepare.set_execution_id(kExecution);
  *prepare.mutable_request() = request;
  prepare.set_request_digest(*LegacyRunRequestDigest(&request));
  auto required = *LegacyExecutionRequiredFeatures(&request);
  EXPECT_EQ(required, (std::vector<v1::LegacyExecutionFeature>{
                          v1::LEGACY_EXECUTION_FEATURE_TYPED_LEGACY,
                          v1::LEGACY_EXECUTION_FEATURE_FULL_FAILURE_FACTS}));
  for (auto f : required) prepare.add_required_features(f);
  prepare.add_required_features(v1::LEGACY_EXECUTION_FEATURE_CONCURRENT_EXECUTIONS);
  prepare.add_required_features(v1::LEGACY_EXECUTION_FEATURE_MANAGED_LIFETIME);
  google::protobuf::RepeatedField<int> offered;
  for (int f = 1; f <= 13; ++f) offered.Add(f);
  EXPECT_TRUE(ValidateLegacyExecutionPrepare(&prepare, kWorker, offered).ok());
  EXPECT_TRUE(ValidateLegacyExecutionPrepare(&prepare, kWorker, prepare.required_features()).ok());
  EXPECT_FALSE(ValidateLegacyExecutionPrepare(&prepare, "worker-2", offered).ok());
  google::protobuf::RepeatedField<int> without10;
  for (int f : {1, 9, 11}) without10.Add(f);
  EXPECT_FALSE(ValidateLegacyExecutionPrepare(&prepare, kWorker, without10).ok());
  v1::LegacyExecutionPrepareRequest extra = prepare;
  extra.add_required_features(v1::LEGACY_EXECUTION_FEATURE_SOURCE_REQUEST_VALUES);
  EXPECT_FALSE(ValidateLegacyExecutionPrepare(&extra, kWorker, offered).ok());
  v1::LegacyExecutionPrepareRequest twice = prepare;
  twice.add_required_features(v1::LEGACY_EXECUTION_FEATURE_FULL_FAILURE_FACTS);
  EXPECT_FALSE(ValidateLegacyExecutionPrepare(&twice, kWorker, offered).ok());
  google::protobuf::RepeatedField<int> with14 = offered;
  with14.Add(14);
  EXPECT_FALSE(ValidateLegacyExecutionPrepare(&prepare, kWorker, with14).ok());
  v1::LegacyExecutionPrepareRequest zero_timeout = prepare;
  zero_timeout.mutable_request()->set_timeout_ms(0);
  zero_timeout.set_request_digest(*LegacyRunRequestDigest(&zero_timeout.request()));
  EXPECT_FALSE(ValidateLegacyExecutionPrepare(&zero_timeout, kWorker, offered).ok());

  auto identity = LegacyExecutionIdentityFor(&prepare);
  ASSERT_TRUE(identity.ok());
  v1::LegacyExecutionPrepared prepared;
  *prepared.mutable_identity() = *identity;
  prepared.set_preparation_token(std::string(32, 't'));
  v1::LegacyExecutionOperation op;
  *op.mutable_identity() = *identity;
  op.set_preparation_token(std::string(32, 't'));
  EXPECT_TRUE(ValidateLegacyExecutionOperation(&op, &prepared).ok());
  op.set_preparation_token(std::string(31, 't'));
  EXPECT_FALSE(ValidateLegacyExecutionOperation(&op, &prepared).ok());
  op.set_preparation_token(std::string(32, 't'));
  op.mutable_identity()->mutable_thread_key()->set_chat_id("other");
  EXPECT_FALSE(ValidateLegacyExecutionOperation(&op, &prepared).ok());
}

TEST(LegacyTools, ResultsAndObservations) {
  v1::LegacyToolInvocation inv;
  inv.set_call_id(kCall);
  inv.set_run_id(kRun);
  inv.set_agent_id("agent");
  inv.set_tool_name("search");
  inv.set_source_arguments(R"({"q":"x"})");
  v1::LegacyExecutionToolCall call;
  *call.mutable_invocation() = inv;
  call.set_invocation_digest(*LegacyToolInvocationDigest(&inv));
  v1::LegacyExecutionIdentity id = LegacyIdentity();
  v1::LegacyToolInvocationResult source_result;
  source_result.set_call_id(kCall);
  source_result.set_source_output(R"({"hits":[]})");
  EXPECT_TRUE(ValidateLegacyToolResultForCall(&id, &call, &source_result).ok());
  v1::LegacyToolInvocationResult structured = source_result;
  structured.clear_source_output();
  structured.mutable_output()->set_null_value(true);
  EXPECT_FALSE(ValidateLegacyToolResultForCall(&id, &call, &structured).ok());
  v1::LegacyToolInvocationResult neither = structured;
  neither.clear_output();
  EXPECT_FALSE(LegacyToolResultJSON(&neither).ok());
  v1::LegacyToolInvocation both = inv;
  both.mutable_arguments()->set_null_value(true);
  EXPECT_FALSE(LegacyToolInvocationJSON(&both).ok());
  v1::LegacyToolInvocation empty_source = inv;
  empty_source.set_source_arguments("");
  EXPECT_FALSE(LegacyToolInvocationJSON(&empty_source).ok());
  v1::LegacyToolInvocation upper = inv;
  upper.set_call_id("88888888-8888-4888-8888-88888888888A");
  EXPECT_FALSE(LegacyToolInvocationJSON(&upper).ok());

  // Budget: NUL counts 6, tab 2, non-ASCII bytes 1; images within 699,100 Base64 bytes.
  EXPECT_EQ(*legacyProviderBudget(std::string("\0\t\xc3\xa9", 4), {}), 8194u + 6 + 2 + 2);
  std::string png(262144, 'p');
  EXPECT_TRUE(legacyProviderBudget("", {png, png, std::string(33, 'p')}).ok());
  EXPECT_FALSE(legacyProviderBudget("", {png, png, std::string(34, 'p')}).ok());
  EXPECT_FALSE(legacyProviderBudget("", {std::string(262145, 'p')}).ok());
  EXPECT_FALSE(legacyProviderBudget("", {""}).ok());

  source_result.set_success(false);
  EXPECT_TRUE(MakeLegacyPreparedObservation(&source_result, R"({"hits":[]})", {}).ok());
  EXPECT_FALSE(MakeLegacyPreparedObservation(&source_result, R"({"hits": []})", {}).ok());
  EXPECT_FALSE(MakeLegacyPreparedObservation(&source_result, R"({"hits":[]})", {"x"}).ok());
  source_result.set_success(true);
  EXPECT_TRUE(MakeLegacyPreparedObservation(&source_result, "anything", {"x", "y"}).ok());
}

}  // namespace
}  // namespace quorvel::domain
