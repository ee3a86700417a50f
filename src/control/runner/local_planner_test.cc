// The local text planner over a real store and a sample home: a local turn of an agent whose
// model chain has one local OpenAI-compatible entry, accepted, claimed and planned; the
// plan's refusals, its cache bound, its typed start and the crash of a planning process.
#include "control/runner/local_planner.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "control/configuration/running.h"
#include "control/configuration/types.h"
#include "control/conversation/errors.h"
#include "control/conversation/presentation.h"
#include "control/registration/identity.h"
#include "control/registration/registry.h"
#include "control/runner/errors.h"
#include "control/runner/conversation_runtime.h"
#include "control/runner/internal/local_plan.h"
#include "control/runner/testdata/local_home.h"
#include "runner/domain/canonical.h"
#include "runner/domain/start.h"
#include "storage/corestore/conversation/turns.h"
#include "storage/corestore/create.h"
#include "storage/corestore/errors.h"
#include "storage/corestore/identifiers.h"
#include "storage/corestore/stored_json.h"
#include "storage/corestore/testdata/crash_child.h"
#include "storage/corestore/testdata/test_util.h"
#include "storage/corestore/testdata/turn_fixture.h"
#include "storage/corestore/timestamps.h"
#include "testing/fakechat/fake_chat.h"
#include "testing/temp_dir.h"

namespace quorvel::runner {
namespace {

using corestore::testutil::Bg;
using corestore::testutil::kKey;
using corestore::testutil::Now;

const char kEpoch[] = "0123456789abcdef0123456789abcdef";
const char kOtherEpoch[] = "fedcba9876543210fedcba9876543210";
const char kCrashMessage[] = "33333333-aaaa-4aaa-8aaa-000000000001";

// The sample home's configuration: one agent on a one-entry local model chain, its owner and
// the turn timeout.
const std::string kSource = testutil::LocalAgentSource();

std::string SampleConfiguration(std::string_view source) {
  auto typed = configuration::DecodeConfigurationType(Bg(), source);
  EXPECT_TRUE(typed.ok()) << typed.status().message();
  return typed.ok() ? *typed : std::string();
}

// The claim owner of this process.
corestore::ConversationClaimOwner ClaimOwner() {
  auto self = registration::CaptureIdentity(getpid(), kEpoch);
  EXPECT_TRUE(self.ok());
  return corestore::ConversationClaimOwner{self->PID, self->UID, self->Start,
                                           *corestore::newUUID()};
}

// A store and home of the sample configuration with a planner for its agent, run by a direct
// owner of this process.
class PlannerTest : public ::testing::Test {
 protected:
  // The configuration the home is created with.
  virtual std::string Source() const { return std::string(kSource); }

  void SetUp() override {
    const char* child = std::getenv("QUORVEL_PLANNER_CRASH_DIR");
    Open(child != nullptr ? std::string(child) : dir_.path(), /*create=*/child == nullptr);
  }

  void Open(const std::string& dir, bool create) {
    home_ = dir;
    db_ = dir + "/quorvel.db";
    if (create) {
      std::unique_ptr<corestore::Store> created;
      base::Status s =
          corestore::CreateExclusive(Bg(), db_, kKey, SampleConfiguration(Source()), Now(),
                                     &created);
      ASSERT_TRUE(s.ok()) << s.message();
      store_ = std::move(created);
    } else {
      auto opened = corestore::Store::Open(Bg(), db_, kKey);
      ASSERT_TRUE(opened.ok()) << opened.status().message();
      store_ = std::move(*opened);
    }
    ASSERT_TRUE(store_->PrepareConversationClaims(Bg()).ok());
    auto services = testutil::LoadLocalServices(Bg(), *store_);
    ASSERT_TRUE(services.ok()) << services.status().message();
    services_ = std::move(*services);
    planner_ = MakePlanner(kEpoch);
    ASSERT_NE(planner_, nullptr);
  }

  // The planner's configuration with a direct owner of this process under `epoch`.
  LocalTextPlannerConfig Config(const std::string& epoch = kEpoch) {
    auto identity = registration::CaptureIdentity(getpid(), epoch);
    EXPECT_TRUE(identity.ok());
    auto owner = NewDirectConversationOwner(services_.worker, *identity,
                                            [](const base::Context&) { return base::Status(); });
    EXPECT_TRUE(owner.ok()) << owner.status().message();
    LocalTextPlannerConfig config = testutil::PlannerConfig(
        *store_, services_, owner.ok() ? *owner : DirectOwnerPtr(), home_, &skills_);
    config.Clock = [] { return Now(); };
    return config;
  }

  std::unique_ptr<LocalTextPlanner> MakePlanner(const std::string& epoch) {
    auto planner = NewLocalTextPlanner(Config(epoch));
    EXPECT_TRUE(planner.ok()) << planner.status().message();
    return planner.ok() ? std::move(*planner) : nullptr;
  }

  static corestore::MessageEnvelope LocalMessage(const std::string& id, const std::string& text) {
    return corestore::testutil::TurnStoreTest::LocalMessage(id, text);
  }

  // Accepts `m` as a turn of "main" and returns the operation's id.
  std::string Accept(const corestore::MessageEnvelope& m) {
    auto turn = testutil::AcceptLocalTurn(Bg(), *store_, services_.active, m, Now());
    EXPECT_TRUE(turn.ok()) << turn.status().message();
    return turn.ok() ? turn->operation : "";
  }

  // Claims the next due turn.
  std::optional<corestore::DurableJob> Claim() {
    auto leased = store_->LeaseDueConversationClaim(Bg(), Now(), std::string("agent_turn"),
                                                    "control-local-text", 60, ClaimOwner(),
                                                    services_.active.ID);
    EXPECT_TRUE(leased.ok()) << leased.status().message();
    return leased.ok() ? *leased : std::nullopt;
  }

  ConversationExecutionInput Input(const std::string& operation,
                                   const corestore::MessageEnvelope& m) {
    auto op = store_->AcceptedOperation(Bg(), operation);
    EXPECT_TRUE(op.ok() && op->has_value());
    return ConversationExecutionInput{op.ok() && *op ? **op : corestore::AcceptedOperation(), m,
                                      services_.active.ID};
  }

  // An accepted and claimed turn with its execution input.
  ConversationExecutionInput Turn(const std::string& id, const std::string& text = "Hello there") {
    corestore::MessageEnvelope m = LocalMessage(id, text);
    const std::string operation = Accept(m);
    EXPECT_TRUE(Claim().has_value());
    return Input(operation, m);
  }

  std::string TextCell(const std::string& sql, const std::vector<sqlcipher::Value>& args) {
    auto cell = testutil::FirstCell(Bg(), *store_, sql, args);
    EXPECT_TRUE(cell.ok()) << cell.status().message();
    return cell.ok() ? *cell : "<none>";
  }

  testing::TempDir dir_;
  std::string home_;
  std::string db_;
  std::unique_ptr<corestore::Store> store_;
  testutil::LocalServices services_;
  testutil::NoSkills skills_;
  std::unique_ptr<LocalTextPlanner> planner_;
};

TEST(PlanHelpers, DigestsUUIDsOperationsAndTimeouts) {
  const std::string preimage = "the start request preimage";
  EXPECT_EQ(planDigest(domain::kTagStartRequest, preimage),
            domain::digest(domain::kTagStartRequest, preimage));
  EXPECT_EQ(planDigest("", preimage), domain::rawDigest(preimage));

  for (int i = 0; i < 8; ++i) {
    auto id = planUUID();
    ASSERT_TRUE(id.ok());
    ASSERT_EQ(id->size(), 36u);
    EXPECT_EQ((*id)[14], '4');
    EXPECT_NE(std::string("89ab").find((*id)[19]), std::string::npos) << *id;
  }

  corestore::AcceptedOperation a;
  a.ID = "op";
  a.AgentID = "main";
  corestore::AcceptedOperation b = a;
  b.State = "running";
  b.CancellationRequested = true;
  b.ResultJSON = "{}";
  b.UpdatedAt = "later";
  EXPECT_TRUE(samePlanOperation(a, b));
  b = a;
  b.Generation = 1;
  EXPECT_FALSE(samePlanOperation(a, b));
  b = a;
  b.JobID = "job";
  EXPECT_FALSE(samePlanOperation(a, b));

  const struct {
    const char* text;
    std::optional<uint64_t> ms;
  } kTimeouts[] = {
      {"90s", 90000},
      {"15m", 900000},
      {"2h", 7200000},
      {"1d", 86400000},
      {"0s", 0},
      {"90", std::nullopt},
      {"90x", std::nullopt},
      {"s", std::nullopt},
      {"-1s", std::nullopt},
      {"+1s", std::nullopt},
      {"18446744073709551615s", std::nullopt},
      {"184467440737095516150s", std::nullopt},
  };
  for (const auto& c : kTimeouts) {
    SCOPED_TRACE(c.text);
    auto got = agentTurnTimeoutMs(c.text);
    if (c.ms) {
      ASSERT_TRUE(got.ok());
      EXPECT_EQ(*got, *c.ms);
    } else {
      EXPECT_TRUE(got.Is(ErrLocalPlan));
    }
  }
}

TEST_F(PlannerTest, ConstructionNeedsItsServicesAndAnAvailableConfiguration) {
  const struct {
    const char* name;
    std::function<void(LocalTextPlannerConfig&)> change;
  } kCases[] = {
      {"no store", [](auto& c) { c.Store = nullptr; }},
      {"no runtime", [](auto& c) { c.Runtime = nullptr; }},
      {"no registry", [](auto& c) { c.Registry = nullptr; }},
      {"no skills", [](auto& c) { c.Skills = nullptr; }},
      {"relative home", [](auto& c) { c.Home = "home"; }},
      {"empty home", [](auto& c) { c.Home = ""; }},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    LocalTextPlannerConfig config = Config();
    c.change(config);
    EXPECT_TRUE(NewLocalTextPlanner(std::move(config)).Is(ErrLocalPlan));
  }
  EXPECT_TRUE(NewLocalTextPlanner(Config()).ok());
  ASSERT_TRUE(services_.runtime->RequireRecovery("test").ok());
  EXPECT_TRUE(NewLocalTextPlanner(Config()).Is(ErrLocalPlan));
}

TEST_F(PlannerTest, ToolOutcomesAreNeverVouchedFor) {
  EXPECT_TRUE(planner_
                  ->ValidateToolOutcome(Bg(), v1::LegacyExecutionIdentity(),
                                        v1::LegacyExecutionToolCall(),
                                        v1::LegacyExecutionSubmitToolResultRequest())
                  .Is(ErrBinding));
}


TEST_F(PlannerTest, ComposesALocalTurnOnItsModelChain) {
  ConversationExecutionInput input = Turn("11111111-aaaa-4aaa-8aaa-000000000001", "Hello there");
  auto composed = planner_->ComposeConversation(Bg(), input);
  ASSERT_TRUE(composed.ok()) << composed.error().message();
  const v1::LegacyRunRequest& request = composed->second;
  EXPECT_NE(request.instructions().find("You are the test agent."), std::string::npos);
  EXPECT_NE(request.prompt().find("Hello there"), std::string::npos);
  EXPECT_EQ(request.model(), "test-model");
  EXPECT_EQ(request.timeout_ms(), 90000u);
  EXPECT_EQ(request.source_output_schema(), conversation::LocalOutputSchema());
  EXPECT_EQ(request.source_output_schema().size(), 277u);
  EXPECT_FALSE(request.has_codex_thread_id());
  EXPECT_FALSE(request.has_fresh_prompt());
  EXPECT_EQ(request.thread_key().account_id(), "local");
  EXPECT_EQ(request.effort(), v1::REASONING_EFFORT_MEDIUM);

  // The prompts are frozen with the operation, the epoch reserved for the owner's worker.
  const std::string frozen = TextCell(
      "SELECT frozen_context_json FROM accepted_operations WHERE id=?", {input.Operation.ID});
  EXPECT_NE(frozen.find(R"("schema_version":2)"), std::string::npos) << frozen;
  EXPECT_NE(frozen.find("Hello there"), std::string::npos);
  EXPECT_EQ(TextCell("SELECT epoch FROM codex_context_epochs WHERE account_id='local' AND "
                     "chat_id='tui:s1' AND agent_id='main' AND state IN ('reserved','active')",
                     {}),
            std::to_string(request.context_epoch()));
  EXPECT_EQ(TextCell("SELECT worker_id FROM codex_context_epochs WHERE epoch=?",
                     {static_cast<int64_t>(request.context_epoch())}),
            services_.worker);

  // A second compose of the lease is the cached plan; a changed copy is refused.
  auto again = planner_->ComposeConversation(Bg(), input);
  ASSERT_TRUE(again.ok()) << again.error().message();
  EXPECT_EQ(again->first, composed->first);
  EXPECT_EQ(again->second.SerializeAsString(), request.SerializeAsString());
  EXPECT_EQ(planner_->CachedPlans(), 1u);
  EXPECT_TRUE(planner_->ValidateConversationPlan(Bg(), request, kEpoch, input.Operation).ok());
  v1::LegacyRunRequest changed = request;
  changed.set_prompt(request.prompt() + " ");
  EXPECT_TRUE(
      planner_->ValidateConversationPlan(Bg(), changed, kEpoch, input.Operation).Is(ErrLocalPlan));
  EXPECT_TRUE(planner_->ValidateConversationPlan(Bg(), request, kOtherEpoch, input.Operation)
                  .Is(ErrLocalPlan));
  // A frozen context with further keys validates as long as its prompts are the plan's.
  std::string extended = frozen;
  extended.insert(1, R"("another":1,)");
  EXPECT_TRUE(
      planner_->ValidateConversationPrompt(Bg(), request, extended, input.Operation).ok());
  std::string edited = frozen;
  edited.replace(edited.find("Hello there"), 5, "Howdy");
  EXPECT_TRUE(planner_->ValidateConversationPrompt(Bg(), request, edited, input.Operation)
                  .Is(ErrLocalPlan));

  // The typed start: a valid control-chain start of the one entry, the same on a second call.
  auto typed = planner_->ComposeTypedConversation(Bg(), input);
  ASSERT_TRUE(typed.ok()) << typed.error().message();
  EXPECT_EQ(typed->ExecutionID, composed->first);
  EXPECT_TRUE(domain::ValidateControlChainStart(&typed->Request).ok());
  ASSERT_EQ(typed->Request.execution().reasoning_chain().entries_size(), 1);
  EXPECT_EQ(typed->Request.execution().reasoning_chain().entries(0).provider(),
            v1::REASONING_PROVIDER_LOCAL_OPENAI);
  EXPECT_EQ(typed->Request.execution().reasoning_chain().entries(0).model(), "test-model");
  EXPECT_EQ(typed->Request.candidate().rendered_material().digest(),
            domain::rawDigest(request.prompt()));
  EXPECT_EQ(typed->Request.execution().candidate_inline().digest(),
            domain::rawDigest(request.prompt()));
  ASSERT_EQ(typed->Bindings.size(), 1u);
  auto second = planner_->ComposeTypedConversation(Bg(), input);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second->Request.SerializeAsString(), typed->Request.SerializeAsString());
  EXPECT_EQ(second->Request.candidate().candidate_id(), typed->Request.candidate().candidate_id());
  EXPECT_EQ(second->Request.candidate().prepared_at(), typed->Request.candidate().prepared_at());
  EXPECT_TRUE(planner_
                  ->ValidateTypedConversationPlan(Bg(), typed->Request, kEpoch, "dispatch",
                                                  input.Operation)
                  .ok());
  v1::StartRequest one_byte = typed->Request;
  std::string* text = one_byte.mutable_candidate()->mutable_rendered_material()
                          ->mutable_inline_()->mutable_text();
  (*text)[0] = static_cast<char>((*text)[0] ^ 1);
  EXPECT_TRUE(planner_
                  ->ValidateTypedConversationPlan(Bg(), one_byte, kEpoch, "dispatch",
                                                  input.Operation)
                  .Is(ErrLocalPlan));
}

TEST_F(PlannerTest, RefusalsLeaveTheCacheAsItWas) {
  ConversationExecutionInput input = Turn("11111111-aaaa-4aaa-8aaa-000000000002");
  auto composed = planner_->ComposeConversation(Bg(), input);
  ASSERT_TRUE(composed.ok()) << composed.error().message();
  ASSERT_EQ(planner_->CachedPlans(), 1u);

  // Further turns of other chats to refuse.
  corestore::MessageEnvelope media = LocalMessage("11111111-aaaa-4aaa-8aaa-000000000003", "pic");
  media.ChatID = "tui:s2";
  media.Media = corestore::MediaAttachment{};
  media.Media->Kind = "image";
  media.Media->Locator = "media/1";
  ConversationExecutionInput with_media = input;
  with_media.Message = media;

  const struct {
    const char* name;
    std::function<ConversationExecutionInput()> make;
    const base::Sentinel& want;
  } kCases[] = {
      {"revision moved after the claim",
       [&] {
         ConversationExecutionInput moved = input;
         moved.ConfigurationRevision += 1;
         return moved;
       },
       ErrLocalPlan},
      {"a message with media and no visual inputs", [&] { return with_media; }, ErrLocalPlan},
      {"a message that differs from the stored one",
       [&] {
         ConversationExecutionInput other = input;
         other.Message.Text = "Hello there!";
         return other;
       },
       ErrLocalPlan},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto refused = planner_->ComposeConversation(Bg(), c.make());
    EXPECT_TRUE(refused.Is(c.want)) << (refused.ok() ? "ok" : refused.error().message());
    EXPECT_EQ(planner_->CachedPlans(), 1u);
  }
  // Another worker epoch: a plan bound under another epoch of the worker is not vouched for.
  EXPECT_TRUE(planner_->ValidateConversationPlan(Bg(), composed->second, kOtherEpoch,
                                                 input.Operation)
                  .Is(ErrLocalPlan));
  EXPECT_EQ(planner_->CachedPlans(), 1u);
}

TEST_F(PlannerTest, TheCacheHoldsAtMost256PlansButDropsDeadOnes) {
  std::vector<ConversationExecutionInput> inputs;
  for (size_t i = 0; i < LocalTextPlanner::kMaxPlans + 1; ++i) {
    char id[37];
    std::snprintf(id, sizeof(id), "22222222-aaaa-4aaa-8aaa-%012zu", i);
    corestore::MessageEnvelope m = LocalMessage(id, "turn " + std::to_string(i));
    m.ChatID = "tui:c" + std::to_string(i);
    const std::string operation = Accept(m);
    inputs.push_back(Input(operation, m));
  }
  for (size_t i = 0; i < LocalTextPlanner::kMaxPlans + 1; ++i) {
    ASSERT_TRUE(Claim().has_value());
  }
  for (size_t i = 0; i < LocalTextPlanner::kMaxPlans; ++i) {
    auto composed = planner_->ComposeConversation(Bg(), Input(inputs[i].Operation.ID,
                                                              inputs[i].Message));
    ASSERT_TRUE(composed.ok()) << i << ": " << composed.error().message();
  }
  ASSERT_EQ(planner_->CachedPlans(), LocalTextPlanner::kMaxPlans);
  // A new key is refused while every plan's job still runs under its lease; a cached key is
  // still served.
  auto full = planner_->ComposeConversation(Bg(), inputs.back());
  EXPECT_TRUE(full.Is(ErrLocalPlan)) << (full.ok() ? "ok" : full.error().message());
  EXPECT_EQ(planner_->CachedPlans(), LocalTextPlanner::kMaxPlans);
  EXPECT_TRUE(planner_->ComposeConversation(Bg(), inputs.front()).ok());

  // Once the jobs were leased again, no validation can pass for the old plans: they give way.
  base::Status s = store_->update(Bg(), [&](sqlcipher::Session& session) {
    return session
        .Exec("UPDATE jobs SET lease_token=lower(hex(randomblob(4)))||'-0000-4000-8000-'||"
              "lower(hex(randomblob(6))) WHERE state='running' AND id<>?",
              {*inputs.back().Operation.JobID})
        .status();
  });
  ASSERT_TRUE(s.ok()) << s.message();
  auto admitted = planner_->ComposeConversation(Bg(), inputs.back());
  EXPECT_TRUE(admitted.ok()) << admitted.error().message();
  EXPECT_EQ(planner_->CachedPlans(), 1u);
}

TEST_F(PlannerTest, ConcurrentComposesOfOneLeaseShareOneBuild) {
  ConversationExecutionInput input = Turn("11111111-aaaa-4aaa-8aaa-000000000004");
  constexpr int kCallers = 4;
  std::vector<base::Result<std::pair<std::string, v1::LegacyRunRequest>>> results(
      kCallers, base::Result<std::pair<std::string, v1::LegacyRunRequest>>(ErrLocalPlan));
  std::vector<std::thread> callers;
  for (int i = 0; i < kCallers; ++i) {
    callers.emplace_back([&, i] { results[i] = planner_->ComposeConversation(Bg(), input); });
  }
  for (std::thread& t : callers) t.join();
  for (const auto& r : results) {
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->first, results[0]->first);
    EXPECT_EQ(r->second.SerializeAsString(), results[0]->second.SerializeAsString());
  }
  EXPECT_EQ(planner_->CachedPlans(), 1u);
}

TEST_F(PlannerTest, HooksRefuseWhatTheyCannotProve) {
  // No run journal for the execution: nothing proves the run is over.
  ASSERT_TRUE(store_->PrepareRouterReasoningControlRunJournal(Bg()).ok());
  EXPECT_TRUE(planner_->AfterConversationConsumed(Bg(), "44444444-aaaa-4aaa-8aaa-000000000001")
                  .Is(ErrLocalPlan));
  // A parent that is not a sealed control-chain start.
  v1::StartRequest parent;
  parent.mutable_authority()->set_run_id("44444444-aaaa-4aaa-8aaa-000000000002");
  EXPECT_TRUE(planner_->AfterReasoningConversationFailed(Bg(), parent).Is(ErrLocalPlan));
  // A typed request the planner never issued.
  corestore::AcceptedOperation operation;
  operation.AgentID = "main";
  EXPECT_TRUE(planner_->ValidateTypedConversationPlan(Bg(), parent, kEpoch, "dispatch", operation)
                  .Is(ErrLocalPlan));
}

// Runs in the child process only: composes the plan of the turn the parent claimed, reports
// its prompt and waits to be killed.
TEST_F(PlannerTest, CrashChildComposes) {
  const char* dir = std::getenv("QUORVEL_PLANNER_CRASH_DIR");
  if (dir == nullptr) GTEST_SKIP() << "runs only as a crash child";
  const std::string base(dir);
  std::ifstream in(base + "/operation");
  std::string operation;
  std::getline(in, operation);
  auto composed = planner_->ComposeConversation(
      Bg(), Input(operation, LocalMessage(kCrashMessage, "Before the crash")));
  if (!composed.ok()) {
    std::ofstream(base + "/error") << composed.error().message();
    ::_exit(7);
  }
  std::ofstream(base + "/prompt", std::ios::binary) << composed->second.prompt();
  const int ready = ::open((base + "/ready").c_str(), O_WRONLY | O_CREAT, 0600);
  if (ready >= 0) ::close(ready);
  for (;;) ::pause();
}

TEST_F(PlannerTest, AKilledPlannerLeavesItsFrozenPromptsAndEpoch) {
  corestore::MessageEnvelope m = LocalMessage(kCrashMessage, "Before the crash");
  const std::string operation = Accept(m);
  ASSERT_TRUE(Claim().has_value());
  std::ofstream(dir_.Join("operation")) << operation << "\n";
  planner_.reset();
  ASSERT_TRUE(store_->Close().ok());
  store_.reset();
  const int status = corestore::testutil::KillChildWhenReady(
      "PlannerTest.CrashChildComposes", {"QUORVEL_PLANNER_CRASH_DIR=" + dir_.path()},
      dir_.Join("ready"));
  if (WIFEXITED(status) && WEXITSTATUS(status) == 7) {
    std::ifstream error_in(dir_.Join("error"));
    FAIL() << "the child could not compose: " << error_in.rdbuf();
  }
  ASSERT_TRUE(WIFSIGNALED(status)) << "child status " << status;
  std::ifstream prompt_in(dir_.Join("prompt"), std::ios::binary);
  const std::string child_prompt((std::istreambuf_iterator<char>(prompt_in)),
                                 std::istreambuf_iterator<char>());

  Open(dir_.path(), /*create=*/false);
  const std::string frozen = TextCell(
      "SELECT frozen_context_json FROM accepted_operations WHERE id=?", {operation});
  const std::string child_epoch = TextCell(
      "SELECT epoch FROM codex_context_epochs WHERE chat_id='tui:s1' AND "
      "state IN ('reserved','active')",
      {});
  ASSERT_NE(child_epoch, "<none>");
  ASSERT_TRUE(store_->RecoverAfterRestart(Bg(), Now()).ok());
  ASSERT_TRUE(Claim().has_value());
  auto composed = planner_->ComposeConversation(Bg(), Input(operation, m));
  ASSERT_TRUE(composed.ok()) << composed.error().message();
  // The frozen prompts are the ones the child froze, byte for byte, and both prompts start
  // with their full prompt.
  EXPECT_EQ(TextCell("SELECT frozen_context_json FROM accepted_operations WHERE id=?",
                     {operation}),
            frozen);
  auto prompts = decodeFrozenPrompts(frozen);
  ASSERT_TRUE(prompts.ok());
  EXPECT_NE(prompts->Full.find("Before the crash"), std::string::npos);
  EXPECT_EQ(composed->second.prompt().rfind(prompts->Full, 0), 0u);
  EXPECT_EQ(child_prompt.rfind(prompts->Full, 0), 0u);
  // The epoch is the next one, for the same worker and fingerprint.
  EXPECT_EQ(composed->second.context_epoch(), std::stoull(child_epoch) + 1);
  const std::string select =
      "SELECT worker_id||' '||prompt_fingerprint FROM codex_context_epochs WHERE "
      "chat_id='tui:s1' AND epoch=?";
  EXPECT_EQ(TextCell(select, {std::stoll(child_epoch)}),
            TextCell(select, {static_cast<int64_t>(composed->second.context_epoch())}));
  EXPECT_EQ(TextCell(select, {std::stoll(child_epoch)}).rfind(services_.worker + " ", 0), 0u);
}


// The conversation runtime over the planner: a local chat turn claimed by the runtime and
// run against the scripted local model.
class RuntimeTurnTest : public PlannerTest {
 protected:
  void TearDown() override {
    if (fake_) fake_->Stop();
  }

  // The home's configuration with the fixture's turn timeout.
  std::string Source() const override {
    return testutil::LocalAgentSource(R"("agent_turn_timeout": ")" + turnTimeout_ + "\"");
  }

  // Moves the fixture to a new home whose turns time out after `timeout`.
  void Rehome(const std::string& timeout) {
    turnTimeout_ = timeout;
    planner_.reset();
    store_.reset();
    const std::string dir = dir_.path() + "/" + timeout;
    ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
    Open(dir, true);
  }

  std::unique_ptr<ConversationRuntime> Runtime(std::vector<fakechat::FakeStep> script = {},
                                               const std::string& key = "",
                                               const std::string& models = kModels) {
    fakechat::FakeChatCompletions::Options options;
    options.script = std::move(script);
    auto fake = fakechat::FakeChatCompletions::Start(std::move(options));
    EXPECT_TRUE(fake.ok());
    fake_ = std::move(*fake);
    auto local = provider::NewLocalOpenAI(fake_->URL(), models, key);
    EXPECT_TRUE(local.ok());
    LocalTextPlannerConfig planner = Config();
    ConversationRuntimeConfig config;
    config.Store = store_.get();
    config.Composer = planner_.get();
    config.Plan = planner_.get();
    config.TypedComposer = planner_.get();
    config.TypedPlan = typedPlan_ != nullptr ? typedPlan_ : planner_.get();
    config.DirectOwners = planner.DirectOwners;
    config.LocalOpenAI = *local;
    config.Concurrency = concurrency_;
    config.ConfigurationRevision = services_.active.ID;
    config.Clock = [] { return Now(); };
    config.AfterReasoningConversationFailed = [this](const base::Context& ctx,
                                                     const v1::StartRequest& parent) {
      return planner_->AfterReasoningConversationFailed(ctx, parent);
    };
    jobloop::Config jobs = testutil::LocalTextJobs();
    jobs.Workers = workers_;
    jobs.Clock = [] { return Now(); };
    auto runtime = ConversationRuntime::New(std::move(jobs), std::move(config));
    EXPECT_TRUE(runtime.ok()) << runtime.status().message();
    return runtime.ok() ? std::move(*runtime) : nullptr;
  }

  // Accepts a local chat text (its transport id a UUID) and claims it through the runtime.
  corestore::DurableJob Claimed(ConversationRuntime& runtime, const std::string& id,
                                const std::string& chat = "tui:s1") {
    corestore::MessageEnvelope m = LocalMessage(id, "Hello there");
    m.ChatID = chat;
    Accept(m);
    auto job = runtime.ClaimJob(Bg(), Now(), "agent_turn", "control-local-text", 60);
    EXPECT_TRUE(job.ok() && job->has_value()) << job.status().message();
    return job.ok() && *job ? **job : corestore::DurableJob();
  }

  std::vector<std::string> Phases() {
    std::vector<std::string> out;
    auto ids = store_->ControlRunIDs(Bg(), "", 128);
    EXPECT_TRUE(ids.ok());
    for (const std::string& id : ids.ok() ? *ids : std::vector<std::string>{}) {
      auto run = store_->ControlRun(Bg(), id);
      if (run.ok() && *run) out.push_back((*run)->Record.Phase);
    }
    return out;
  }

  // What the job engine does with an empty outcome: the job completed under its lease, then
  // the runtime told of the settlement.
  bool Settle(ConversationRuntime& runtime, const corestore::DurableJob& job) {
    auto completed = store_->CompleteJob(Bg(), job.ID, *job.LeaseOwner, *job.LeaseToken,
                                         std::nullopt, Now());
    EXPECT_TRUE(completed.ok() && *completed) << completed.status().message();
    base::Status after = runtime.AfterSettlement(Bg(), job);
    EXPECT_TRUE(after.ok()) << after.message();
    return completed.ok() && *completed && after.ok();
  }

  static constexpr char kAgentRunState[] =
      "SELECT state FROM agent_runs WHERE operation_id=(SELECT json_extract(origin_json,"
      "'$.operation_id') FROM jobs WHERE id=?)";

  // Claims the next due turn through the runtime.
  corestore::DurableJob Reclaimed(ConversationRuntime& runtime) {
    auto job = runtime.ClaimJob(Bg(), Now(), "agent_turn", "control-local-text", 60);
    EXPECT_TRUE(job.ok() && job->has_value()) << job.status().message();
    return job.ok() && *job ? **job : corestore::DurableJob();
  }

  void ForgetCooldowns() {
    ASSERT_TRUE(store_
                    ->update(Bg(),
                             [](sqlcipher::Session& session) {
                               return session.Exec("DELETE FROM reasoning_cooldowns", {}).status();
                             })
                    .ok());
  }

  static constexpr char kModels[] = "test-model,second-model";

  std::unique_ptr<fakechat::FakeChatCompletions> fake_;
  std::string id_;
  std::string turnTimeout_ = "90s";
  // The typed plan authority of the next runtime in place of the planner's.
  TypedConversationPlanAuthority* typedPlan_ = nullptr;
  // The job engine's workers and the reasoning limiter of the next runtime.
  int workers_ = 1;
  std::shared_ptr<ReasoningConcurrency> concurrency_;
};

TEST_F(RuntimeTurnTest, ATurnReachesTheModelOnceAndItsAnswerIsPublished) {
  auto runtime = Runtime();
  ASSERT_NE(runtime, nullptr);
  id_ = *corestore::newUUID();
  corestore::DurableJob job = Claimed(*runtime, id_);
  jobloop::Outcome outcome = runtime->Execute(Bg(), job);
  ASSERT_EQ(fake_->Requests().size(), 1u);
  nlohmann::json body = nlohmann::json::parse(fake_->Requests()[0].body);
  EXPECT_EQ(body["model"], "test-model");
  EXPECT_EQ(body["stream"], false);
  EXPECT_FALSE(body.contains("tools"));
  EXPECT_EQ(body["response_format"]["json_schema"]["name"], "final_response");
  EXPECT_EQ(body["response_format"]["json_schema"]["strict"], true);
  ASSERT_EQ(body["messages"].size(), 2u);
  EXPECT_EQ(body["messages"][0]["role"], "system");
  EXPECT_NE(body["messages"][0]["content"].get<std::string>().find("You are the test agent."),
            std::string::npos);
  EXPECT_EQ(body["messages"][1]["role"], "user");
  EXPECT_NE(body["messages"][1]["content"].get<std::string>().find("Hello there"),
            std::string::npos);
  // The answer is recorded, the attempt retired and the reply published before the job
  // completes.
  EXPECT_EQ(Phases(), std::vector<std::string>{"consumed"});
  EXPECT_FALSE(outcome.ReconciliationRequired);
  EXPECT_EQ(TextCell("SELECT state FROM reasoning_attempts", {}), "completed");
  EXPECT_EQ(TextCell("SELECT count(*) FROM run_start_projections", {}), "1");
  EXPECT_EQ(TextCell("SELECT text FROM messages WHERE sender_id='kelm'", {}),
            "Hello from the fake model.");
  EXPECT_EQ(TextCell("SELECT transport_id FROM messages WHERE sender_id='kelm'", {}),
            id_ + ":kelm-assistant");
  ASSERT_TRUE(Settle(*runtime, job));
  EXPECT_EQ(TextCell("SELECT state FROM jobs WHERE id=?", {job.ID}), "succeeded");
  EXPECT_EQ(TextCell(kAgentRunState, {job.ID}), "completed");
}

TEST_F(RuntimeTurnTest, ANoReplyAnswerSucceedsWithoutAReply) {
  fakechat::FakeStep quiet;
  quiet.content = R"({"kind":"no_reply","text":"","reaction":"","reply_to_trigger":false})";
  auto runtime = Runtime({quiet});
  ASSERT_NE(runtime, nullptr);
  corestore::DurableJob job = Claimed(*runtime, *corestore::newUUID());
  jobloop::Outcome outcome = runtime->Execute(Bg(), job);
  EXPECT_EQ(fake_->Requests().size(), 1u);
  EXPECT_FALSE(outcome.ReconciliationRequired);
  ASSERT_TRUE(Settle(*runtime, job));
  EXPECT_EQ(TextCell("SELECT count(*) FROM messages WHERE sender_id='kelm'", {}), "0");
  EXPECT_EQ(TextCell("SELECT state FROM jobs WHERE id=?", {job.ID}), "succeeded");
  EXPECT_EQ(TextCell(kAgentRunState, {job.ID}), "completed");
}

TEST_F(RuntimeTurnTest, AProviderFaultEndsTheTurnAfterOneRequest) {
  auto step = [](int status, std::optional<std::string> content) {
    fakechat::FakeStep s;
    s.status = status;
    s.content = std::move(content);
    return s;
  };
  auto raw = [](std::string body) {
    fakechat::FakeStep s;
    s.body = std::move(body);
    return s;
  };
  fakechat::FakeStep closed;
  closed.close = true;
  fakechat::FakeStep slow;
  slow.delay_ms = 4000;
  std::string over(8 * 1024 * 1024 + 1, ' ');
  over.front() = '{';
  over.back() = '}';
  struct Case {
    const char* name;
    fakechat::FakeStep step;
    bool refused;
    const char* kind;
    const char* scope;
    size_t requests;
    // A turn that a passing outage stopped is queued again for one more attempt; one whose
    // deadline ran out stays leased for reconciliation.
    const char* job;
    const char* models = kModels;
    const char* timeout = "90s";
  } cases[] = {
      {"401", step(401, fakechat::kDefaultContent), false, "authentication", "adapter", 1,
       "failed"},
      {"429", step(429, fakechat::kDefaultContent), false, "budget_exhausted", "adapter", 1,
       "failed"},
      {"500", step(500, fakechat::kDefaultContent), false, "unavailable", "adapter", 1,
       "queued"},
      {"302", raw("{}"), false, "unavailable", "adapter", 1, "queued"},
      {"refused connection", fakechat::FakeStep(), true, "unavailable", "adapter", 0, "queued"},
      {"8 MiB + 1 body", raw(over), false, "incompatible", "adapter", 1, "failed"},
      {"tool_calls null",
       raw(R"({"choices":[{"message":{"content":"x","tool_calls":null}}]})"), false,
       "incompatible", "model", 1, "failed"},
      {"closed after reading", closed, false, "unavailable", "unknown", 1, "queued"},
      // An answer outside the output schema is never recorded as the attempt's success.
      {"plain text", step(200, std::string("just words")), false, "unknown", "unknown", 1,
       "failed"},
      // The entry's model is not one the endpoint may be asked for: nothing is sent.
      {"unknown model", fakechat::FakeStep(), false, "incompatible", "model", 0, "failed",
       "other-model"},
      // Last: it moves the fixture to a home whose turns time out after 2 s. The attempt
      // fails, and with the chain's deadline gone no later step may run.
      {"delay past the turn timeout", slow, false, "budget_exhausted", "adapter", 1, "running",
       kModels, "2s"},
  };
  cases[3].step.status = 302;
  int chat = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.timeout != turnTimeout_) Rehome(c.timeout);
    auto runtime = Runtime({c.step}, "", c.models);
    ASSERT_NE(runtime, nullptr);
    if (c.refused) fake_->Stop();
    // A turn queued again holds its chat, so each case has its own.
    corestore::DurableJob job =
        Claimed(*runtime, *corestore::newUUID(), "tui:s" + std::to_string(chat++));
    const std::string lastFailure =
        "SELECT failure_json FROM reasoning_attempts WHERE run_id=(SELECT run_id FROM "
        "reasoning_chains ORDER BY rowid DESC LIMIT 1)";
    const std::string failure =
        std::string(R"({"kind":")") + c.kind + R"(","scope":")" + c.scope + "\"}";
    const std::string lastRun =
        "SELECT state||' '||(json_extract(failure_json,'$.retry_disposition')='automatic') FROM "
        "agent_runs "
        "WHERE operation_id=(SELECT json_extract(origin_json,'$.operation_id') FROM jobs WHERE "
        "id=?) ORDER BY rowid DESC LIMIT 1";
    const bool leased = std::string_view(c.job) == "running";
    jobloop::Outcome outcome = runtime->Execute(Bg(), job);
    EXPECT_EQ(fake_->Requests().size(), c.requests);
    EXPECT_EQ(outcome.ReconciliationRequired, leased);
    EXPECT_EQ(TextCell("SELECT state FROM jobs WHERE id=?", {job.ID}), c.job);
    EXPECT_EQ(TextCell(lastFailure, {}), failure);
    EXPECT_EQ(TextCell("SELECT count(*) FROM messages WHERE sender_id='kelm'", {}), "0");
    EXPECT_EQ(runtime->Pending().empty(), !leased);
    ForgetCooldowns();
    if (std::string_view(c.job) == "queued") {
      // The first attempt's outage gives the automatic retry 30 s later; the retried
      // attempt, failing alike, gives none and fails the job.
      EXPECT_EQ(TextCell(lastRun, {job.ID}), "interrupted 1");
      EXPECT_EQ(TextCell("SELECT available_at FROM jobs WHERE id=?", {job.ID}),
                corestore::stamp(Now().Add(std::chrono::seconds(30))));
      ASSERT_TRUE(store_
                      ->update(Bg(),
                               [&](sqlcipher::Session& session) {
                                 return session
                                     .Exec("UPDATE jobs SET available_at=? WHERE id=?",
                                           {corestore::stamp(Now()), job.ID})
                                     .status();
                               })
                      .ok());
      corestore::DurableJob retried = Reclaimed(*runtime);
      EXPECT_EQ(retried.ID, job.ID);
      EXPECT_FALSE(runtime->Execute(Bg(), retried).ReconciliationRequired);
      EXPECT_EQ(fake_->Requests().size(), 2 * c.requests);
      EXPECT_EQ(TextCell(lastFailure, {}), failure);
      EXPECT_EQ(TextCell("SELECT count(*) FROM messages WHERE sender_id='kelm'", {}), "0");
      ForgetCooldowns();
    }
    if (!leased) {
      EXPECT_EQ(TextCell("SELECT state FROM jobs WHERE id=?", {job.ID}), "failed");
      EXPECT_EQ(TextCell(lastRun, {job.ID}), "interrupted 0");
    }
    fake_->Stop();
  }
}

TEST_F(RuntimeTurnTest, AnOutageClosesTheEndpointUntilAProbeAfterItsCooldown) {
  fakechat::FakeStep down;
  down.status = 500;
  auto runtime = Runtime({down, fakechat::FakeStep()});
  ASSERT_NE(runtime, nullptr);
  corestore::DurableJob first = Claimed(*runtime, *corestore::newUUID(), "tui:s1");
  runtime->Execute(Bg(), first);
  ASSERT_EQ(fake_->Requests().size(), 1u);
  EXPECT_EQ(TextCell("SELECT until_ms-opened_ms FROM reasoning_cooldowns", {}), "60000");
  // A turn of another chat within the cooldown fails at the gate without a request.
  corestore::DurableJob second = Claimed(*runtime, *corestore::newUUID(), "tui:s2");
  jobloop::Outcome outcome = runtime->Execute(Bg(), second);
  EXPECT_FALSE(outcome.ReconciliationRequired);
  EXPECT_EQ(fake_->Requests().size(), 1u);
  EXPECT_EQ(TextCell("SELECT state FROM jobs WHERE id=?", {second.ID}), "queued");
  EXPECT_EQ(TextCell(kAgentRunState, {second.ID}), "interrupted");
  // Once the cooldown has passed, the next turn probes the endpoint; its answer reopens it.
  ASSERT_TRUE(store_
                  ->update(Bg(),
                           [](sqlcipher::Session& session) {
                             return session
                                 .Exec("UPDATE reasoning_cooldowns SET opened_ms=opened_ms-60000,"
                                       "until_ms=until_ms-60000",
                                       {})
                                 .status();
                           })
                  .ok());
  id_ = *corestore::newUUID();
  corestore::DurableJob probe = Claimed(*runtime, id_, "tui:s3");
  EXPECT_FALSE(runtime->Execute(Bg(), probe).ReconciliationRequired);
  EXPECT_EQ(fake_->Requests().size(), 2u);
  EXPECT_EQ(TextCell("SELECT text FROM messages WHERE transport_id=?", {id_ + ":kelm-assistant"}),
            "Hello from the fake model.");
  EXPECT_EQ(TextCell("SELECT count(*) FROM reasoning_cooldowns", {}), "0");
  ASSERT_TRUE(Settle(*runtime, probe));
  EXPECT_EQ(TextCell("SELECT state FROM jobs WHERE id=?", {probe.ID}), "succeeded");
}

TEST_F(RuntimeTurnTest, TheKeyIsSentAsABearerAndNeverLogged) {
  const std::string key = "sk-local-3f9a7c1e5b";
  const struct {
    const char* name;
    std::string key;
    int status;
  } cases[] = {{"answered", key, 200}, {"refused", key, 401}, {"blank", "   ", 200}};
  int chat = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fakechat::FakeStep step;
    step.status = c.status;
    auto runtime = Runtime({step}, c.key);
    ASSERT_NE(runtime, nullptr);
    corestore::DurableJob job =
        Claimed(*runtime, *corestore::newUUID(), "tui:s" + std::to_string(chat++));
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    runtime->Execute(Bg(), job);
    const std::string logged =
        ::testing::internal::GetCapturedStdout() + ::testing::internal::GetCapturedStderr();
    ASSERT_EQ(fake_->Requests().size(), 1u);
    std::optional<std::string> bearer = fake_->Requests()[0].Header("Authorization");
    if (c.key == key) {
      EXPECT_EQ(bearer, "Bearer " + key);
    } else {
      EXPECT_FALSE(bearer.has_value());
    }
    EXPECT_EQ(logged.find(key), std::string::npos);
    EXPECT_EQ(TextCell("SELECT count(*) FROM reasoning_attempts WHERE instr(coalesce("
                       "failure_json,''),?)>0",
                       {key}),
              "0");
    fake_->Stop();
    ForgetCooldowns();
  }
}

TEST_F(RuntimeTurnTest, OneTurnPerWorkerKeepsOneRequestInFlight) {
  auto limiter = ReasoningConcurrency::New({{services_.worker, 1}}, 2);
  ASSERT_TRUE(limiter.ok());
  concurrency_ = *limiter;
  workers_ = 2;
  fakechat::FakeStep held;
  held.hold = true;
  auto runtime = Runtime({held, fakechat::FakeStep()});
  ASSERT_NE(runtime, nullptr);
  base::CancelScope lifetime = base::WithCancel(Bg());
  ASSERT_TRUE(runtime->StartOwned(Bg(), lifetime.context()).ok());
  std::vector<std::string> ids;
  for (const char* chat : {"tui:s1", "tui:s2"}) {
    corestore::MessageEnvelope m = LocalMessage(ids.emplace_back(*corestore::newUUID()), "Hi");
    m.ChatID = chat;
    Accept(m);
  }
  // Both turns are leased: one holds the endpoint, the other waits for the worker's slot.
  ASSERT_TRUE(fake_->WaitHeld(1, std::chrono::seconds(20)));
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (concurrency_->Metrics().PendingQueued < 1 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(concurrency_->Metrics().PendingQueued, 1);
  EXPECT_EQ(fake_->Completions(), 1u);
  fake_->Release();
  const std::string replies = "SELECT count(*) FROM jobs WHERE state='succeeded'";
  while (TextCell(replies, {}) != "2" && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(TextCell(replies, {}), "2");
  EXPECT_EQ(fake_->Completions(), 2u);
  EXPECT_EQ(fake_->MaxInFlight(), 1u);
  for (const std::string& id : ids) {
    EXPECT_EQ(TextCell("SELECT text FROM messages WHERE transport_id=?", {id + ":kelm-assistant"}),
              "Hello from the fake model.");
  }
  EXPECT_TRUE(runtime->Stop(Bg()).ok());
}

// The planner's plan checks, refusing to finalize: a chain that ended without a result
// cannot dispose of its turn.
class RefusingFinalize final : public TypedConversationPlanAuthority {
 public:
  explicit RefusingFinalize(TypedConversationPlanAuthority* plans) : plans_(plans) {}
  base::Status ValidateTypedConversationPlan(const base::Context& ctx,
                                             const v1::StartRequest& request,
                                             std::string_view epoch, std::string_view action,
                                             const corestore::AcceptedOperation& op) override {
    if (action == "finalize") return ErrLocalPlan;
    return plans_->ValidateTypedConversationPlan(ctx, request, epoch, action, op);
  }

 private:
  TypedConversationPlanAuthority* plans_;
};

TEST_F(RuntimeTurnTest, ConversationJobsAreClaimedByThisRuntimeAndCarryTheirPlan) {
  auto runtime = Runtime();
  ASSERT_NE(runtime, nullptr);
  corestore::DurableJob claimed = Claimed(*runtime, *corestore::newUUID(), "tui:s1");
  auto claim = store_->ConversationClaim(Bg(), claimed.ID, *claimed.LeaseToken);
  ASSERT_TRUE(claim.ok() && claim->has_value()) << claim.status().message();
  EXPECT_TRUE((*claim)->Record.Owner == runtime->ClaimOwner());
  EXPECT_EQ((*claim)->Record.State, "claimed");
  EXPECT_FALSE((*claim)->Record.Plan.has_value());
  EXPECT_FALSE(runtime->Execute(Bg(), claimed).ReconciliationRequired);
  claim = store_->ConversationClaim(Bg(), claimed.ID, *claimed.LeaseToken);
  ASSERT_TRUE(claim.ok() && claim->has_value());
  ASSERT_TRUE((*claim)->Record.Plan.has_value());
  EXPECT_EQ((*claim)->Record.Plan->WorkerID, services_.worker);
  EXPECT_FALSE((*claim)->Record.Plan->ExecutionID.empty());
  ASSERT_TRUE(Settle(*runtime, claimed));

  // A claim without a kind is the plain lease: no claim is made, and the turn still runs.
  corestore::MessageEnvelope m = LocalMessage(*corestore::newUUID(), "Hello there");
  m.ChatID = "tui:s2";
  Accept(m);
  auto plain = runtime->ClaimJob(Bg(), Now(), "", "control-local-text", 60);
  ASSERT_TRUE(plain.ok() && plain->has_value()) << plain.status().message();
  auto none = store_->ConversationClaim(Bg(), (*plain)->ID, *(*plain)->LeaseToken);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
  EXPECT_FALSE(runtime->Execute(Bg(), **plain).ReconciliationRequired);
  ASSERT_TRUE(Settle(*runtime, **plain));
  EXPECT_EQ(TextCell("SELECT count(*) FROM jobs WHERE state='succeeded'", {}), "2");
}

TEST_F(RuntimeTurnTest, StartAndStopFollowTheRuntimesState) {
  base::CancelScope ended = base::WithCancel(Bg());
  ended.Cancel();
  base::CancelScope lifetime = base::WithCancel(Bg());
  auto runtime = Runtime();
  ASSERT_NE(runtime, nullptr);
  EXPECT_EQ(runtime->State(), "prepared");
  EXPECT_TRUE(runtime->Stop(Bg()).Is(ErrBinding));
  EXPECT_TRUE(runtime->StartOwned(Bg(), ended.context()).Is(ErrBinding));
  ASSERT_TRUE(runtime->StartOwned(Bg(), lifetime.context()).ok());
  EXPECT_EQ(runtime->State(), "running");
  EXPECT_TRUE(runtime->StartOwned(Bg(), lifetime.context()).Is(ErrBinding));
  ASSERT_TRUE(runtime->Stop(Bg()).ok());
  EXPECT_EQ(runtime->State(), "stopped");
  EXPECT_TRUE(runtime->Stop(Bg()).ok());
  // A service whose start failed stops a runtime it never started.
  auto unstarted = Runtime();
  ASSERT_NE(unstarted, nullptr);
  ASSERT_TRUE(unstarted->StopFailedStartup(Bg()).ok());
  EXPECT_EQ(unstarted->State(), "stopped");
}

TEST_F(RuntimeTurnTest, RecoveryDisposesOfTheOpenParentOfAConsumedAttempt) {
  RefusingFinalize refusing(planner_.get());
  typedPlan_ = &refusing;
  fakechat::FakeStep refused;
  refused.status = 401;
  auto runtime = Runtime({refused});
  ASSERT_NE(runtime, nullptr);
  corestore::DurableJob job = Claimed(*runtime, *corestore::newUUID());
  EXPECT_TRUE(runtime->Execute(Bg(), job).ReconciliationRequired);
  EXPECT_EQ(TextCell("SELECT state FROM jobs WHERE id=?", {job.ID}), "running");
  EXPECT_EQ(TextCell(kAgentRunState, {job.ID}), "running");
  auto ids = store_->ControlRunIDs(Bg(), "", 128);
  ASSERT_TRUE(ids.ok() && ids->size() == 1u);
  auto attempt = store_->ControlRun(Bg(), ids->front());
  ASSERT_TRUE(attempt.ok() && attempt->has_value());
  EXPECT_EQ((*attempt)->Record.Phase, "consumed");

  // Without the attempt's lease nothing is disposed of.
  auto token = [&](const std::string& value) {
    ASSERT_TRUE(store_
                    ->update(Bg(),
                             [&](sqlcipher::Session& session) {
                               return session
                                   .Exec("UPDATE jobs SET lease_token=? WHERE id=?",
                                         {value, job.ID})
                                   .status();
                             })
                    .ok());
  };
  token(*corestore::newUUID());
  base::Status lost = runtime->recoverReasoningParentFailure(Bg(), **attempt);
  EXPECT_TRUE(lost.Is(ErrConversationRecovery)) << lost.message();
  EXPECT_EQ(TextCell(kAgentRunState, {job.ID}), "running");
  token(*job.LeaseToken);
  // Under the attempt's lease the turn is disposed of as failed; once its run has ended, a
  // repeat does nothing.
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass);
    base::Status recovered = runtime->recoverReasoningParentFailure(Bg(), **attempt);
    EXPECT_TRUE(recovered.ok()) << recovered.message();
    EXPECT_EQ(TextCell("SELECT state FROM jobs WHERE id=?", {job.ID}), "failed");
    EXPECT_EQ(TextCell(kAgentRunState, {job.ID}), "interrupted");
    EXPECT_EQ(TextCell("SELECT count(*) FROM messages WHERE sender_id='kelm'", {}), "0");
  }
}

// A chain of two local models.
class TwoModelTurnTest : public RuntimeTurnTest {
 protected:
  std::string Source() const override {
    std::string source(kSource);
    const std::string one = R"({"provider": "local_openai", "model": "test-model"})";
    source.replace(source.find(one), one.size(),
                   one + R"(, {"provider": "local_openai", "model": "second-model"})");
    return source;
  }
};

TEST_F(TwoModelTurnTest, AnUndecodableAnswerPassesTheTurnToTheSecondModel) {
  fakechat::FakeStep garbled;
  garbled.body = "not a completion";
  auto runtime = Runtime({garbled, fakechat::FakeStep()});
  ASSERT_NE(runtime, nullptr);
  id_ = *corestore::newUUID();
  corestore::DurableJob job = Claimed(*runtime, id_);
  jobloop::Outcome outcome = runtime->Execute(Bg(), job);
  EXPECT_FALSE(outcome.ReconciliationRequired);
  ASSERT_EQ(fake_->Requests().size(), 2u);
  EXPECT_EQ(nlohmann::json::parse(fake_->Requests()[0].body)["model"], "test-model");
  EXPECT_EQ(nlohmann::json::parse(fake_->Requests()[1].body)["model"], "second-model");
  EXPECT_EQ(TextCell("SELECT group_concat(state) FROM (SELECT state FROM reasoning_attempts "
                     "ORDER BY ordinal)",
                     {}),
            "failed,completed");
  // The parent's start was played by the first attempt only.
  EXPECT_EQ(TextCell("SELECT count(*) FROM run_start_projections", {}), "1");
  EXPECT_EQ(TextCell("SELECT text FROM messages WHERE transport_id=?", {id_ + ":kelm-assistant"}),
            "Hello from the fake model.");
  ASSERT_TRUE(Settle(*runtime, job));
  EXPECT_EQ(TextCell("SELECT state FROM jobs WHERE id=?", {job.ID}), "succeeded");
}

TEST_F(TwoModelTurnTest, AnOutageSkipsTheSecondModel) {
  fakechat::FakeStep down;
  down.status = 500;
  auto runtime = Runtime({down, fakechat::FakeStep()});
  ASSERT_NE(runtime, nullptr);
  corestore::DurableJob job = Claimed(*runtime, *corestore::newUUID());
  jobloop::Outcome outcome = runtime->Execute(Bg(), job);
  EXPECT_FALSE(outcome.ReconciliationRequired);
  EXPECT_EQ(fake_->Requests().size(), 1u);
  EXPECT_EQ(TextCell("SELECT count(*) FROM messages WHERE sender_id='kelm'", {}), "0");
  EXPECT_EQ(TextCell(kAgentRunState, {job.ID}), "interrupted");
  EXPECT_EQ(TextCell("SELECT until_ms-opened_ms FROM reasoning_cooldowns", {}), "60000");
}

TEST_F(RuntimeTurnTest, CancellingAHeldRunCancelsItsJob) {
  fakechat::FakeStep held;
  held.hold = true;
  auto runtime = Runtime({held});
  ASSERT_NE(runtime, nullptr);
  const std::string id = *corestore::newUUID();
  corestore::DurableJob job = Claimed(*runtime, id);
  jobloop::Outcome outcome;
  std::thread turn([&] { outcome = runtime->Execute(Bg(), job); });
  ASSERT_TRUE(fake_->WaitHeld(1, std::chrono::seconds(20)));
  auto cancelled = runtime->CancelLocalRun(Bg(), id);
  EXPECT_TRUE(cancelled.ok() && *cancelled) << cancelled.status().message();
  fake_->Release();
  turn.join();
  EXPECT_FALSE(outcome.ReconciliationRequired);
  EXPECT_EQ(TextCell("SELECT state FROM jobs WHERE id=?", {job.ID}), "cancelled");
  auto again = runtime->CancelLocalRun(Bg(), id);
  EXPECT_TRUE(again.ok() && !*again);
}

}  // namespace
}  // namespace quorvel::runner
