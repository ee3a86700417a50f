// The conversation member of the product lane over a real encrypted home, started with its
// engines against the scripted local model: a local chat text admitted as the local chat
// does becomes a turn whose model may call a mounted conversation tool.
#include "control/application/conversation_lane.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/sha256.h"
#include "control/application/testdata/served_home.h"
#include "control/configuration/types.h"
#include "control/operator/local_chat_admission.h"
#include "control/registration/registry.h"
#include "control/runner/testdata/local_home.h"
#include "testing/fakechat/fake_chat.h"

namespace quorvel::application {
namespace {

using base::Context;

constexpr char kKey[] = "correct horse battery staple 0123";
constexpr char kEpoch[] = "0123456789abcdef0123456789abcdef";
const std::string kSource = runner::testutil::LocalAgentSource();

// A read-only lookup tool of the control plane.
toolruntime::Mounted LookupTool(std::atomic<int>* calls) {
  toolruntime::Mounted m;
  toolregistry::Descriptor& d = m.Descriptor;
  d.Path = "Reference.lookup";
  d.Spec.Description = "Looks a word up.";
  d.Spec.Risk = "read_only";
  d.Spec.Executor = "control_plane";
  d.Spec.TimeoutMS = 5000;
  d.Spec.ImplementationDigest = base::Sha256Hex("lookup test tool");
  d.Spec.Idempotent = true;
  d.Input = R"({"type":"object","properties":{"q":{"type":"string"}}})";
  d.Output = R"({"type":"object"})";
  m.Call = [calls](const Context&, const toolruntime::Invocation&,
                   std::string_view arguments) -> base::Result<std::string> {
    ++*calls;
    return R"({"found":)" + std::string(arguments) + "}";
  };
  return m;
}

class ConversationLane : public ::testing::Test {
 protected:
  void TearDown() override {
    if (member_) {
      base::CancelScope ctx = base::WithTimeout(Context::Background(), std::chrono::seconds(30));
      EXPECT_TRUE(member_->Stop(ctx.context()).ok());
    }
    member_.reset();
    if (fake_) fake_->Stop();
    runtimeownership::SetCoreStoreEngine(nullptr);
  }

  // Serves a new home with the member started against a fake answering `script`.
  void Start(std::vector<fakechat::FakeStep> script) {
    auto typed = configuration::DecodeConfigurationType(Context::Background(), kSource);
    ASSERT_TRUE(typed.ok()) << typed.status().message();
    testutil::ServedConfiguration served;
    testutil::CreateServedHome(home_, kKey, *typed, "admin-token-for-tests", &served);
    ASSERT_FALSE(HasFatalFailure());
    testutil::OpenOwnedStore(home_, kKey, &own_, &core_);
    ASSERT_FALSE(HasFatalFailure());
    auto admission = operator_::LocalChatAdmission::New(*served.auth, core_, served.gate, {}, {});
    ASSERT_TRUE(admission.ok());
    admission_ = *admission;

    fakechat::FakeChatCompletions::Options options;
    options.script = std::move(script);
    auto fake = fakechat::FakeChatCompletions::Start(std::move(options));
    ASSERT_TRUE(fake.ok());
    fake_ = std::move(*fake);

    std::optional<configuration::Running> running = served.runtime->Snapshot();
    ASSERT_TRUE(running.has_value());
    auto worker = registration::ReasoningWorkerFor(Context::Background(), &*running, "main");
    ASSERT_TRUE(worker.ok()) << worker.status().message();
    auto identity = registration::CaptureIdentity(getpid(), kEpoch);
    ASSERT_TRUE(identity.ok());
    ConversationMemberConfig config;
    config.Store = core_;
    config.Runtime = served.runtime;
    config.CheckControl = [](const Context& ctx) { return ctx.Err(); };
    config.ControlIdentity = *identity;
    config.Home = home_.Join("");
    config.AgentWorkers = {{"main", *worker}};
    config.ProviderEnvironment = {{"QUORVEL_LOCAL_OPENAI_ENDPOINT", fake_->URL()},
                                  {"QUORVEL_LOCAL_OPENAI_MODELS", "test-model"}};
    config.Limits = {{*worker, 1}};
    config.PendingCapacity = 2;
    config.Workers = 1;
    config.Mounts = {LookupTool(&calls_)};
    auto member = ConversationMember::New(Context::Background(), std::move(config));
    ASSERT_TRUE(member.ok()) << member.status().message();
    member_ = *member;
    ASSERT_TRUE(member_->StartOwned(Context::Background(), lifetime_.context()).ok());
  }

  // Admits one local chat text; returns its job's id, empty when refused.
  std::string Admit(const std::string& text) {
    operator_::QueuedLocalText queued;
    queued.AgentID = "main";
    queued.SessionID = "lane-1";
    queued.Text = text;
    auto accepted = admission_->AcceptQueuedText(
        Context::Background(), {{"Authorization", "Bearer admin-token-for-tests"}}, queued);
    EXPECT_TRUE(accepted.ok()) << accepted.status().message();
    return accepted.ok() ? accepted->JobID : "";
  }

  // The state of job `id`.
  std::string JobState(const std::string& id) {
    auto job = core_->DurableJob(Context::Background(), id);
    EXPECT_TRUE(job.ok() && job->has_value());
    return job.ok() && *job ? (*job)->State : "";
  }

  // Waits for job `id` to end; returns its state.
  std::string WaitEnded(const std::string& id) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
      const std::string state = JobState(id);
      if ((state != "queued" && state != "running") || std::chrono::steady_clock::now() > until) {
        return state;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  // Admits one local chat text and waits for its job to end; returns the job's state.
  std::string Turn(const std::string& text) {
    const std::string id = Admit(text);
    return id.empty() ? "" : WaitEnded(id);
  }

  // The tool names the first request offered.
  std::vector<std::string> Offered() {
    std::vector<std::string> names;
    if (fake_->Requests().empty()) return names;
    nlohmann::json body = nlohmann::json::parse(fake_->Requests()[0].body);
    for (const auto& tool : body.value("tools", nlohmann::json::array())) {
      names.push_back(tool["function"]["name"]);
    }
    return names;
  }

  // The body of the `i`th chat-completions request.
  nlohmann::json Body(size_t i) {
    std::vector<fakechat::FakeRequest> requests = fake_->Requests();
    EXPECT_LT(i, requests.size());
    return i < requests.size() ? nlohmann::json::parse(requests[i].body) : nlohmann::json();
  }

  // The first cell of `sql`'s first row as text, or "<none>".
  std::string Cell(const std::string& sql) {
    auto cell = runner::testutil::FirstCell(Context::Background(), *core_, sql);
    EXPECT_TRUE(cell.ok()) << cell.status().message();
    return cell.ok() ? *cell : "<none>";
  }

  runtimeownership::testing::Home home_;
  Ownership own_;
  std::shared_ptr<corestore::Store> core_;
  std::shared_ptr<const operator_::LocalChatAdmission> admission_;
  std::unique_ptr<fakechat::FakeChatCompletions> fake_;
  base::CancelScope lifetime_ = base::WithCancel(Context::Background());
  std::shared_ptr<ConversationMember> member_;
  std::atomic<int> calls_{0};
};

// A tool call of the lookup tool, as the model asks for it.
fakechat::FakeStep AskLookup() {
  fakechat::FakeStep step;
  step.content = std::nullopt;
  step.tool_calls = {{"call-1", "Reference__lookup", R"({"q":"otter"})"}};
  return step;
}

TEST_F(ConversationLane, TheModelGetsTheToolsResult) {
  Start({AskLookup(), fakechat::FakeStep()});
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_EQ(Turn("Look up otters"), "succeeded");
  EXPECT_EQ(calls_, 1);
  ASSERT_EQ(fake_->Completions(), 2u);
  const std::vector<std::string> offered = Offered();
  EXPECT_NE(std::find(offered.begin(), offered.end(), "Reference__lookup"), offered.end());
  const nlohmann::json second = Body(1);
  const nlohmann::json& result = second["messages"].back();
  EXPECT_EQ(result["role"], "tool");
  EXPECT_EQ(result["tool_call_id"], "call-1");
  EXPECT_EQ(nlohmann::json::parse(result["content"].get<std::string>()),
            nlohmann::json::parse(R"({"output":{"found":{"q":"otter"}},"success":true})"));
  EXPECT_EQ(Cell("SELECT text FROM messages WHERE sender_id='kelm'"),
            "Hello from the fake model.");
}

TEST_F(ConversationLane, AModelThatAlwaysAsksMeetsTheToolLimit) {
  Start({AskLookup()});
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_EQ(Turn("Look up otters forever"), "failed");
  // Eight rounds of tools, then one last call with the limit text and no tools, whose tool
  // calls fail the attempt.
  ASSERT_EQ(fake_->Completions(), 9u);
  EXPECT_EQ(calls_, 8);
  for (size_t i = 0; i < 8; ++i) EXPECT_TRUE(Body(i).contains("tools")) << i;
  const nlohmann::json last = Body(8);
  EXPECT_FALSE(last.contains("tools"));
  EXPECT_EQ(last["messages"].back()["role"], "user");
  EXPECT_EQ(last["messages"].back()["content"].get<std::string>().rfind(
                "The tool-action limit for this turn has been reached.", 0),
            0u);
  EXPECT_EQ(Cell("SELECT count(*) FROM messages WHERE sender_id='kelm'"), "0");
  EXPECT_EQ(Cell("SELECT state FROM reasoning_attempts"), "ambiguous");
}

// The configuration application pauses the lane's claims: a text admitted meanwhile waits
// in the queue, a second pause is refused, and the turn runs once claims resume.
TEST_F(ConversationLane, PausedClaimsHoldTurnsUntilResumed) {
  Start({fakechat::FakeStep()});
  ASSERT_FALSE(HasFatalFailure());
  auto resume = member_->runtime().PauseClaims(Context::Background());
  ASSERT_TRUE(resume.ok()) << resume.status().message();
  EXPECT_FALSE(member_->runtime().PauseClaims(Context::Background()).ok());
  const std::string id = Admit("Hello while paused");
  ASSERT_FALSE(id.empty());
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(JobState(id), "queued");
  EXPECT_EQ(fake_->Completions(), 0u);
  (*resume)();
  EXPECT_EQ(WaitEnded(id), "succeeded");
  EXPECT_EQ(fake_->Completions(), 1u);
}

}  // namespace
}  // namespace quorvel::application
