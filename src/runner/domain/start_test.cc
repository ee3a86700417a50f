#include <gtest/gtest.h>

#include <functional>

#include "base/sha256.h"
#include "runner/domain/canonical.h"
#include "runner/domain/legacy.h"
#include "runner/domain/outcome.h"
#include "runner/domain/projection.h"
#include "runner/domain/start.h"
#include "runner/domain/testdata/fixtures.h"

namespace quorvel::domain {
namespace {

using namespace testdata;  // NOLINT

using Mutation = std::function<void(v1::StartRequest*)>;

v1::ReasoningChainPlan Chain() {
  v1::ReasoningChainPlan plan;
  auto* a = plan.add_entries();
  a->set_provider(v1::REASONING_PROVIDER_CODEX);
  a->set_model("default");
  auto* b = plan.add_entries();
  b->set_provider(v1::REASONING_PROVIDER_GROK);
  b->set_model("grok-4");
  b->set_reasoning_effort(v1::REASONING_EFFORT_HIGH);
  return plan;
}

void SetInlinePrompt(v1::StartRequest* s, const std::string& text) {
  auto* m = s->mutable_candidate()->mutable_rendered_material();
  m->mutable_inline_()->set_text(text);
  m->set_digest(base::Sha256Hex(text));
  s->mutable_execution()->mutable_candidate_inline()->set_digest(base::Sha256Hex(text));
}

TEST(FullStart, RulesOfAResealedStart) {
  const struct {
    const char* name;
    Mutation mutate;
    bool ok;
  } kCases[] = {
      {"as planned", [](v1::StartRequest*) {}, true},
      {"authority names another run",
       [](v1::StartRequest* s) { s->mutable_authority()->set_run_id(kCandidate); }, false},
      {"proposed input with ordinal 1",
       [](v1::StartRequest* s) { s->mutable_candidate()->mutable_proposed_input()->set_ordinal(1); },
       false},
      {"all-zero base snapshot", [](v1::StartRequest* s) { s->mutable_candidate()->set_base_snapshot_id(kNil); },
       true},
      {"all-zero candidate id", [](v1::StartRequest* s) { s->mutable_candidate()->set_candidate_id(kNil); },
       true},
      {"content parts kept in order",
       [](v1::StartRequest* s) {
         auto* p = s->mutable_candidate()->mutable_proposed_input();
         p->clear_content_part_ordinals();
         p->add_content_part_ordinals(2);
         p->add_content_part_ordinals(1);
       },
       true},
      {"content part twice",
       [](v1::StartRequest* s) { s->mutable_candidate()->mutable_proposed_input()->add_content_part_ordinals(0); },
       false},
      {"no content part",
       [](v1::StartRequest* s) { s->mutable_candidate()->mutable_proposed_input()->clear_content_part_ordinals(); },
       false},
      {"separate without target",
       [](v1::StartRequest* s) {
         s->mutable_candidate()->mutable_proposed_input()->set_disposition(v1::INPUT_DISPOSITION_SEPARATE);
       },
       false},
      {"correct without targets",
       [](v1::StartRequest* s) {
         s->mutable_candidate()->mutable_proposed_input()->set_disposition(v1::INPUT_DISPOSITION_CORRECT);
       },
       false},
      {"target under append",
       [](v1::StartRequest* s) {
         s->mutable_candidate()->mutable_proposed_input()->set_separate_target(v1::SEPARATE_TARGET_NEW_TURN);
       },
       false},
      {"relation with a blank provider chat",
       [](v1::StartRequest* s) {
         auto* r = s->mutable_candidate()->mutable_proposed_input()->add_relations();
         r->set_kind(v1::RELATION_KIND_REPLY);
         r->set_target_event_id(kEvent);
         r->mutable_provider_target()->set_account_id("a");
         r->mutable_provider_target()->set_chat_id("  ");
         r->mutable_provider_target()->set_provider_message_id("m");
       },
       false},
      {"relation without provider target",
       [](v1::StartRequest* s) {
         auto* r = s->mutable_candidate()->mutable_proposed_input()->add_relations();
         r->set_kind(v1::RELATION_KIND_QUOTE);
         r->set_target_event_id(kEvent);
       },
       true},
      {"empty delegation target",
       [](v1::StartRequest* s) { s->mutable_thread_key()->set_delegation_target(""); }, true},
      {"blank chat", [](v1::StartRequest* s) { s->mutable_thread_key()->set_chat_id(" \t"); }, false},
      {"upper-case prompt digest",
       [](v1::StartRequest* s) {
         std::string d = base::Sha256Hex("Hello");
         for (char& c : d) c = static_cast<char>(std::toupper(c));
         s->mutable_execution()->mutable_candidate_inline()->set_digest(d);
       },
       false},
      {"rendered material without storage",
       [](v1::StartRequest* s) { s->mutable_candidate()->mutable_rendered_material()->clear_inline_(); }, false},
      {"execution without prompt",
       [](v1::StartRequest* s) { s->mutable_execution()->clear_candidate_inline(); }, false},
      {"timeout at the limit", [](v1::StartRequest* s) { s->mutable_execution()->set_timeout_ms(86400000); },
       true},
      {"timeout over the limit",
       [](v1::StartRequest* s) { s->mutable_execution()->set_timeout_ms(86400001); }, false},
      {"timeout 0", [](v1::StartRequest* s) { s->mutable_execution()->set_timeout_ms(0); }, false},
      {"effort unspecified",
       [](v1::StartRequest* s) { s->mutable_execution()->set_effort(v1::REASONING_EFFORT_UNSPECIFIED); },
       false},
      {"context epoch 0", [](v1::StartRequest* s) { s->mutable_execution()->set_context_epoch(0); }, false},
      {"33 attachments",
       [](v1::StartRequest* s) {
         for (int i = 0; i < 33; ++i) {
           auto* im = s->mutable_execution()->add_attachments()->mutable_local_image();
           im->set_path("/tmp/a.png");
           im->set_media_type("image/png");
         }
       },
       false},
      {"media type in capitals",
       [](v1::StartRequest* s) {
         auto* im = s->mutable_execution()->add_attachments()->mutable_local_image();
         im->set_path("/tmp/a.png");
         im->set_media_type("Image/png");
       },
       false},
      {"boolean output schema",
       [](v1::StartRequest* s) { s->mutable_execution()->mutable_output_schema()->set_boolean(true); }, true},
      {"text output schema",
       [](v1::StartRequest* s) { s->mutable_execution()->mutable_output_schema()->set_text("x"); }, false},
      {"dynamic tool that is no object",
       [](v1::StartRequest* s) { s->mutable_execution()->add_dynamic_tools()->set_boolean(true); }, false},
      {"thread and chain together",
       [](v1::StartRequest* s) {
         s->mutable_execution()->set_codex_thread_id("t");
         *s->mutable_execution()->mutable_reasoning_chain() = Chain();
       },
       false},
      {"chain on the full-run validator",
       [](v1::StartRequest* s) { *s->mutable_execution()->mutable_reasoning_chain() = Chain(); }, false},
      {"raw capture with a thread",
       [](v1::StartRequest* s) {
         s->mutable_execution()->set_capture_raw_response_items(true);
         s->mutable_execution()->set_codex_thread_id("t");
       },
       false},
      {"raw capture alone",
       [](v1::StartRequest* s) { s->mutable_execution()->set_capture_raw_response_items(true); }, true},
      {"duplicate trace keys",
       [](v1::StartRequest* s) {
         for (int i = 0; i < 2; ++i) {
           auto* t = s->add_trace_context();
           t->set_key("k");
           t->set_value("v");
         }
       },
       false},
      {"blob prompt one byte short",
       [](v1::StartRequest* s) {
         auto* m = s->mutable_candidate()->mutable_rendered_material();
         m->mutable_blob()->set_digest(base::Sha256Hex("Hello"));
         m->mutable_blob()->set_byte_size(6);
         auto* p = s->mutable_execution()->mutable_resolved_candidate_blob();
         p->set_digest(base::Sha256Hex("Hello"));
         p->set_text("Hello");
       },
       false},
      {"blob prompt",
       [](v1::StartRequest* s) {
         auto* m = s->mutable_candidate()->mutable_rendered_material();
         m->mutable_blob()->set_digest(base::Sha256Hex("Hello"));
         m->mutable_blob()->set_byte_size(5);
         auto* p = s->mutable_execution()->mutable_resolved_candidate_blob();
         p->set_digest(base::Sha256Hex("Hello"));
         p->set_text("Hello");
       },
       true},
      {"blob of zero bytes",
       [](v1::StartRequest* s) {
         auto* m = s->mutable_candidate()->mutable_rendered_material();
         m->mutable_blob()->set_digest(base::Sha256Hex(""));
         m->set_digest(base::Sha256Hex(""));
         m->mutable_blob()->set_byte_size(0);
         auto* p = s->mutable_execution()->mutable_resolved_candidate_blob();
         p->set_digest(base::Sha256Hex(""));
       },
       false},
      {"content exactly at the bound",
       [](v1::StartRequest* s) {
         SetInlinePrompt(s, std::string(6291456 - 9 - 3, 'p'));
         s->mutable_execution()->set_fresh_prompt("fp!");
       },
       true},
      {"content one byte over",
       [](v1::StartRequest* s) {
         SetInlinePrompt(s, std::string(6291456 - 9 - 3, 'p'));
         s->mutable_execution()->set_fresh_prompt("fp!!");
       },
       false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    v1::StartRequest s = PlannedStart();
    c.mutate(&s);
    Seal(&s);
    base::Status status = ValidateFullCodexStart(&s);
    EXPECT_EQ(status.ok(), c.ok) << status.message();
    if (!status.ok()) {
      EXPECT_TRUE(status.Is(ErrInvalid));
    }
  }
}

TEST(FullStart, DigestsAreCheckedAfterSealing) {
  v1::StartRequest s = SealedStart();
  s.mutable_execution()->set_instructions("Be brief!");
  EXPECT_TRUE(ValidateFullCodexStart(&s).Is(ErrInvalid));
  s = SealedStart();
  std::string upper = s.request_digest();
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  s.set_request_digest(upper);
  EXPECT_TRUE(ValidateFullCodexStart(&s).Is(ErrInvalid));
  // Disabling native tools changes the execution digest.
  v1::StartRequest with = PlannedStart();
  with.mutable_execution()->set_disable_native_tools(true);
  Seal(&with);
  EXPECT_NE(with.execution_digest(), SealedStart().execution_digest());
  EXPECT_NE(FullCodexStartPreimages(&with)->execution.find("\"disable_native_tools\":true"),
            std::string::npos);
}

TEST(FullStart, TraceContextTakesNoPartInTheDigests) {
  v1::StartRequest plain = SealedStart();
  std::string json = *FullCodexStartJSON(&plain);
  EXPECT_EQ(json.find("trace_context"), std::string::npos);
  v1::StartRequest a = plain, b = plain;
  for (auto [k, v] : {std::pair{"b", "2"}, std::pair{"a", "1"}}) {
    auto* t = a.add_trace_context();
    t->set_key(k);
    t->set_value(v);
  }
  for (auto [k, v] : {std::pair{"a", "1"}, std::pair{"b", "2"}}) {
    auto* t = b.add_trace_context();
    t->set_key(k);
    t->set_value(v);
  }
  EXPECT_TRUE(ValidateFullCodexStart(&a).ok());
  std::string ja = *FullCodexStartJSON(&a);
  EXPECT_EQ(ja, *FullCodexStartJSON(&b));
  EXPECT_NE(ja.find(R"("trace_context":{"a":"1","b":"2"})"), std::string::npos);
}

TEST(StartProjection, BindsToItsStart) {
  v1::StartRequest start = SealedStart();
  const struct {
    const char* name;
    std::function<void(v1::StartProjectionAck*)> mutate;
    bool ok;
  } kCases[] = {
      {"as made", [](v1::StartProjectionAck*) {}, true},
      {"with a ticket", [](v1::StartProjectionAck* a) { a->mutable_admission_ticket()->set_token("x"); }, true},
      {"all-zero projection id", [](v1::StartProjectionAck* a) { a->set_projection_id(kNil); }, false},
      {"all-zero input id", [](v1::StartProjectionAck* a) { a->set_input_id(kNil); }, false},
      {"upper-case execution digest",
       [](v1::StartProjectionAck* a) {
         std::string d = a->execution_digest();
         for (char& c : d) c = static_cast<char>(std::toupper(c));
         a->set_execution_digest(d);
       },
       false},
      {"another cutoff", [](v1::StartProjectionAck* a) { a->set_event_cutoff(43); }, false},
      {"a wrong revision digest",
       [](v1::StartProjectionAck* a) { a->set_projected_revision_digest(Repeat('1')); }, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    v1::StartProjectionAck ack = Projection(start);
    c.mutate(&ack);
    EXPECT_EQ(ValidateFullCodexProjection(&start, &ack).ok(), c.ok);
  }
}

TEST(ContextTip, MadeFrozenAdvancedAndCompleted) {
  v1::StartRequest start = SealedStart();
  v1::StartProjectionAck ack = Projection(start);
  auto tip = NewFullCodexTip(&start, &ack);
  ASSERT_TRUE(tip.ok()) << tip.error().message();
  auto frozen = tip->Freeze();
  ASSERT_TRUE(frozen.ok());
  EXPECT_EQ(frozen->revision_number(), 0u);
  EXPECT_EQ(frozen->revision_id(), kProjection);
  EXPECT_EQ(frozen->revision_digest(), ack.projected_revision_digest());

  v1::ProjectInputRequest req = ProjectRequest(start, ack.projected_revision_digest());
  EXPECT_TRUE(tip->CheckProjectInput(&req).ok());
  auto projected_digest = [&](const v1::ProjectInputRequest& r) {
    v1::RunContextRevision p = r.context_candidate().revision();
    p.set_lifecycle(v1::CONTEXT_REVISION_LIFECYCLE_PROJECTED);
    p.set_projected_at("2025-01-02T03:04:08Z");
    return FullCodexProjectedRevisionDigest(&p).value();
  };
  v1::InputProjectionAck answer = ProjectedAck(req, projected_digest(req));
  auto next = tip->ApplyProjected(&req, &answer);
  ASSERT_TRUE(next.ok()) << next.error().message();
  EXPECT_EQ(next->revisionNumber(), 1u);
  EXPECT_EQ(next->revisionID(), kRevision);
  EXPECT_EQ(next->eventCutoff(), 43u);
  EXPECT_EQ(tip->revisionNumber(), 0u);  // the old tip is unchanged

  // The same request again repeats a number; a revision skipping one is refused too.
  EXPECT_TRUE(next->CheckProjectInput(&req).Is(ErrInvalid));
  v1::ProjectInputRequest skip = req;
  skip.mutable_context_candidate()->mutable_revision()->set_revision_number(2);
  EXPECT_FALSE(tip->CheckProjectInput(&skip).ok());

  // A rejected answer is a valid answer but does not advance the tip.
  v1::InputProjectionAck rejected = answer;
  rejected.mutable_outcome()->mutable_rejected()->set_reason("busy");
  auto checked = ValidateFullCodexInputProjectionAck(&req, &rejected);
  ASSERT_TRUE(checked.ok());
  EXPECT_EQ(checked->Outcome, "rejected");
  EXPECT_EQ(checked->RoutedState, v1::RUN_INPUT_ROUTED_STATE_FALLBACK_QUEUED);
  EXPECT_TRUE(tip->ApplyProjected(&req, &rejected).Is(ErrInvalid));
  // A projected answer carrying the prepared digest is refused.
  v1::InputProjectionAck wrong = ProjectedAck(req, req.context_candidate().prepared_candidate_digest());
  EXPECT_FALSE(ValidateFullCodexInputProjectionAck(&req, &wrong).ok());

  // Completed terminal from the advanced tip.
  v1::TextResult result = Result();
  auto completed = MakeFullCodexCompleted(&*next, &result, "2025-01-02T03:05:00Z");
  ASSERT_TRUE(completed.ok()) << completed.error().message();
  EXPECT_EQ(completed->representation().highest_context_revision_number(), 1u);
  EXPECT_TRUE(FullCodexCompletedJSON(&*completed, nullptr).ok());
  EXPECT_FALSE(MakeFullCodexCompleted(&*next, &result, "2025-01-02T03:05:00+00:00").ok());
  v1::Completed other = *completed;
  other.mutable_representation()->set_run_id(kCandidate);
  EXPECT_FALSE(FullCodexCompletedJSON(&other, nullptr).ok());
  v1::Completed anchored = *completed;
  *anchored.mutable_response_anchor_selection()->mutable_authority() = start.authority();
  EXPECT_FALSE(FullCodexCompletedJSON(&anchored, nullptr).ok());
}

TEST(RunPreparation, BelongsToItsStart) {
  v1::StartRequest start = SealedStart();
  v1::RunPreparation p = Preparation(start.authority(), start.request_digest());
  EXPECT_TRUE(ValidateRunPreparation(&start, &p).ok());
  for (size_t n : {31u, 33u}) {
    v1::RunPreparation bad = p;
    bad.set_preparation_token(std::string(n, '\x01'));
    EXPECT_FALSE(ValidateRunPreparation(&start, &bad).ok());
  }
  v1::RunPreparation resumed = p;
  resumed.set_resumed(true);
  EXPECT_FALSE(ValidateRunPreparation(&start, &resumed).ok());
  v1::RunPreparation blank = p;
  blank.set_thread_id(" ");
  EXPECT_FALSE(ValidateRunPreparation(&start, &blank).ok());
}

TEST(ReasoningChain, Rules) {
  auto entry = [](v1::ReasoningProvider p, const char* model) {
    v1::ModelChainEntry e;
    e.set_provider(p);
    e.set_model(model);
    return e;
  };
  auto policy = [](std::initializer_list<const char*> names) {
    v1::OpenRouterPolicy p;
    for (const char* n : names) p.add_allowed_providers(n);
    p.set_data_collection(v1::PROVIDER_DATA_COLLECTION_DENY);
    p.set_max_run_cost_usd("1.000000");
    p.set_max_daily_cost_usd("2.000000");
    return p;
  };
  using P = v1::ReasoningChainPlan;
  const struct {
    const char* name;
    std::function<void(P*)> build;
    bool ok;
  } kCases[] = {
      {"no entries", [](P*) {}, false},
      {"five entries",
       [&](P* p) {
         for (const char* m : {"a", "b", "c", "d", "e"}) *p->add_entries() = entry(v1::REASONING_PROVIDER_CODEX, m);
       },
       true},
      {"six entries",
       [&](P* p) {
         for (const char* m : {"a", "b", "c", "d", "e", "f"}) *p->add_entries() = entry(v1::REASONING_PROVIDER_CODEX, m);
       },
       false},
      {"same codex model twice",
       [&](P* p) {
         *p->add_entries() = entry(v1::REASONING_PROVIDER_CODEX, "m");
         *p->add_entries() = entry(v1::REASONING_PROVIDER_CODEX, "m");
       },
       false},
      {"codex m and openrouter v/m",
       [&](P* p) {
         *p->add_entries() = entry(v1::REASONING_PROVIDER_CODEX, "m");
         *p->add_entries() = entry(v1::REASONING_PROVIDER_OPENROUTER, "v/m");
         *p->mutable_openrouter() = policy({"a", "b"});
       },
       true},
      {"codex model with a slash", [&](P* p) { *p->add_entries() = entry(v1::REASONING_PROVIDER_CODEX, "a/b"); },
       false},
      {"openrouter without slash",
       [&](P* p) {
         *p->add_entries() = entry(v1::REASONING_PROVIDER_OPENROUTER, "m");
         *p->mutable_openrouter() = policy({"a"});
       },
       false},
      {"openrouter vendor other than free",
       [&](P* p) {
         *p->add_entries() = entry(v1::REASONING_PROVIDER_OPENROUTER, "openrouter/auto");
         *p->mutable_openrouter() = policy({"a"});
       },
       false},
      {"openrouter/free",
       [&](P* p) {
         *p->add_entries() = entry(v1::REASONING_PROVIDER_OPENROUTER, "openrouter/free");
         *p->mutable_openrouter() = policy({"*"});
       },
       true},
      {"openrouter without policy",
       [&](P* p) { *p->add_entries() = entry(v1::REASONING_PROVIDER_OPENROUTER, "v/m"); }, false},
      {"policy without openrouter",
       [&](P* p) {
         *p->add_entries() = entry(v1::REASONING_PROVIDER_CODEX, "m");
         *p->mutable_openrouter() = policy({"a"});
       },
       false},
      {"grok with a slash", [&](P* p) { *p->add_entries() = entry(v1::REASONING_PROVIDER_GROK, "x/y"); }, false},
      {"local model ending in a colon",
       [&](P* p) { *p->add_entries() = entry(v1::REASONING_PROVIDER_LOCAL_OPENAI, "llama:"); }, false},
      {"model with a blank", [&](P* p) { *p->add_entries() = entry(v1::REASONING_PROVIDER_CODEX, "a b"); }, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    P plan;
    c.build(&plan);
    EXPECT_EQ(ReasoningChainJSON(&plan).ok(), c.ok);
  }
  // Allowed providers and money texts.
  const struct {
    std::vector<const char*> names;
    bool ok;
  } kNames[] = {{{"a", "b"}, true}, {{"b", "a"}, false}, {{"a", "a"}, false},
                {{"*", "a"}, false}, {{"*"}, true},       {{"a b"}, false}};
  for (const auto& c : kNames) {
    P plan;
    *plan.add_entries() = entry(v1::REASONING_PROVIDER_OPENROUTER, "v/m");
    auto* p = plan.mutable_openrouter();
    *p = policy({});
    for (const char* n : c.names) p->add_allowed_providers(n);
    EXPECT_EQ(ReasoningChainJSON(&plan).ok(), c.ok) << c.names.size();
  }
  const struct {
    const char* text;
    bool ok;
  } kMoney[] = {{"1.000000", true},   {"0.000000", true},   {"1.0", false},       {"1.0000000", false},
                {"-1.000000", false}, {"+1.000000", false}, {" 1.000000", false}, {"1,000000", false},
                {"01.000000", false}, {"9223372036854.775807", true}, {"9223372036854.775808", false}};
  for (const auto& c : kMoney) {
    SCOPED_TRACE(c.text);
    P plan;
    *plan.add_entries() = entry(v1::REASONING_PROVIDER_CODEX, "m");
    plan.set_installation_daily_limit_usd(c.text);
    EXPECT_EQ(ReasoningChainJSON(&plan).ok(), c.ok);
  }
  P low;
  *low.add_entries() = entry(v1::REASONING_PROVIDER_OPENROUTER, "v/m");
  *low.mutable_openrouter() = policy({"a"});
  low.mutable_openrouter()->set_max_daily_cost_usd("0.999999");
  EXPECT_FALSE(ReasoningChainJSON(&low).ok());
}

TEST(ControlChain, StartAndAttempts) {
  v1::StartRequest parent = PlannedStart();
  *parent.mutable_execution()->mutable_reasoning_chain() = Chain();
  Seal(&parent);
  EXPECT_TRUE(ValidateControlChainStart(&parent).ok());
  EXPECT_FALSE(ValidateFullCodexStart(&parent).ok());
  v1::StartRequest plain = SealedStart();
  EXPECT_FALSE(ValidateControlChainStart(&plain).ok());

  auto ack = MakeControlChainStartProjection(&parent, kProjection, "2025-01-02T03:04:06Z");
  ASSERT_TRUE(ack.ok()) << ack.error().message();
  EXPECT_TRUE(ValidateControlChainProjection(&parent, &*ack).ok());
  EXPECT_TRUE(NewControlChainTip(&parent, &*ack).ok());

  auto codex = ControlChainAttempt(&parent, 0, 60000);
  ASSERT_TRUE(codex.ok()) << codex.error().message();
  EXPECT_FALSE(codex->has_model());  // "default" asks for the worker's default
  EXPECT_EQ(codex->effort(), v1::REASONING_EFFORT_UNSPECIFIED);
  EXPECT_EQ(codex->fresh_prompt(), "Hello");
  EXPECT_TRUE(codex->source_request_values() && codex->source_tool_values());
  auto grok = ControlChainAttempt(&parent, 1, 1000);
  ASSERT_TRUE(grok.ok());
  EXPECT_EQ(grok->model(), "grok-4");
  EXPECT_EQ(grok->effort(), v1::REASONING_EFFORT_HIGH);
  EXPECT_FALSE(ControlChainAttempt(&parent, 2, 1000).ok());
  EXPECT_FALSE(ControlChainAttempt(&parent, 0, 60001).ok());
  EXPECT_FALSE(ControlChainAttempt(&parent, 0, 0).ok());
  v1::LegacyRunRequest again = ControlChainAttempt(&parent, 0, 60000).value();
  EXPECT_EQ(*LegacyRunRequestJSON(&*codex), *LegacyRunRequestJSON(&again));
}

TEST(TerminalResult, ListBounds) {
  v1::TextResult r = Result();
  for (int i = 0; i < 4097; ++i) r.add_tools_used("t");
  EXPECT_FALSE(FullResultDigest(&r).ok());
  EXPECT_TRUE(FullCodexResultDigest(&r).ok());
  v1::TextResult no_telemetry = Result();
  no_telemetry.clear_telemetry();
  EXPECT_FALSE(FullCodexResultDigest(&no_telemetry).ok());
  v1::TextResult big = Result();
  big.set_answer(std::string(6291456, 'a'));
  EXPECT_TRUE(FullCodexResultDigest(&big).ok());
  big.set_answer(std::string(6291457, 'a'));
  EXPECT_FALSE(FullCodexResultDigest(&big).ok());
}

}  // namespace
}  // namespace quorvel::domain
