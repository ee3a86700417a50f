#include "control/runner/local_attempt.h"

#include <gtest/gtest.h>

#include <thread>

#include "control/conversation/presentation.h"
#include "control/runner/errors.h"
#include "control/runner/http_provider.h"
#include "testing/fakechat/fake_chat.h"

namespace quorvel::runner {
namespace {

using fakechat::FakeChatCompletions;
using fakechat::FakeStep;

std::unique_ptr<FakeChatCompletions> StartFake(std::vector<FakeStep> script = {}) {
  FakeChatCompletions::Options options;
  options.script = std::move(script);
  auto fake = FakeChatCompletions::Start(std::move(options));
  EXPECT_TRUE(fake.ok());
  return std::move(*fake);
}

v1::LegacyRunRequest Request(const std::string& model = "test-model") {
  v1::LegacyRunRequest r;
  r.set_run_id("run-1");
  r.set_model(model);
  r.set_instructions("You are the test agent.");
  r.set_prompt("Hi");
  r.set_source_output_schema(conversation::LocalOutputSchema());
  r.mutable_thread_key()->set_account_id("local");
  return r;
}

LocalOpenAIExecution Execution(const std::string& url, v1::LegacyRunRequest request = Request()) {
  LocalOpenAIExecution e;
  if (!url.empty()) e.Client = *provider::NewLocalOpenAI(url, "test-model", "");
  e.EntryModel = request.model();
  e.Messages = *localOpenAIRequest(request, nullptr);
  e.Request = std::move(request);
  e.Now = [] { return base::Time::FromUnix(1700000000); };
  return e;
}

FakeStep Status(int status) {
  FakeStep s;
  s.status = status;
  s.body = "{}";
  return s;
}
FakeStep Body(std::string body) {
  FakeStep s;
  s.body = std::move(body);
  return s;
}
FakeStep Content(std::string text) {
  FakeStep s;
  s.content = std::move(text);
  return s;
}

TEST(LocalOpenAIExecution, AnswerBecomesTheTextResult) {
  auto fake = StartFake();
  auto out = localOpenAIExecution(Execution(fake->URL()))(base::Context::Background());
  ASSERT_TRUE(out.ok()) << out.error().message();
  ASSERT_TRUE(out->Result.has_value());
  EXPECT_FALSE(out->Failure.has_value());
  EXPECT_EQ(out->Result->answer(), fakechat::kDefaultContent);
  EXPECT_EQ(out->Result->run_id(), "run-1");
  EXPECT_EQ(out->Result->provider_session().provider(), v1::REASONING_PROVIDER_LOCAL_OPENAI);
  EXPECT_EQ(out->Result->provider_session().requested_target(), "local_openai/test-model");
  EXPECT_TRUE(out->Result->has_telemetry());
  EXPECT_EQ(fake->Completions(), 1u);
}

TEST(LocalOpenAIExecution, ProviderFaultsAreRunFailuresOfTheirKindAndScope) {
  struct Case {
    const char* name;
    FakeStep step;
    v1::ProviderFailureKind kind;
    v1::ProviderFailureScope scope;
    v1::FailureCode code;
  } cases[] = {
      {"401", Status(401), v1::PROVIDER_FAILURE_KIND_AUTHENTICATION,
       v1::PROVIDER_FAILURE_SCOPE_ADAPTER, v1::FAILURE_CODE_AUTHENTICATION_REQUIRED},
      {"429", Status(429), v1::PROVIDER_FAILURE_KIND_BUDGET_EXHAUSTED,
       v1::PROVIDER_FAILURE_SCOPE_ADAPTER, v1::FAILURE_CODE_PROVIDER_REJECTED},
      {"500", Status(500), v1::PROVIDER_FAILURE_KIND_UNAVAILABLE,
       v1::PROVIDER_FAILURE_SCOPE_ADAPTER, v1::FAILURE_CODE_PROVIDER_UNAVAILABLE},
      {"undecodable", Body("not json"), v1::PROVIDER_FAILURE_KIND_INCOMPATIBLE,
       v1::PROVIDER_FAILURE_SCOPE_MODEL, v1::FAILURE_CODE_PROVIDER_REJECTED},
      // Content outside the turn's output schema is never recorded as a success.
      {"plain text content", Content("Hello there"), v1::PROVIDER_FAILURE_KIND_UNKNOWN,
       v1::PROVIDER_FAILURE_SCOPE_UNKNOWN, v1::FAILURE_CODE_PROVIDER_RESPONSE_INVALID},
      {"blank text answer", Content(R"({"kind":"text","text":" ","reaction":"","reply_to_trigger":false})"),
       v1::PROVIDER_FAILURE_KIND_UNKNOWN, v1::PROVIDER_FAILURE_SCOPE_UNKNOWN,
       v1::FAILURE_CODE_PROVIDER_RESPONSE_INVALID},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto fake = StartFake({c.step});
    auto out = localOpenAIExecution(Execution(fake->URL()))(base::Context::Background());
    ASSERT_TRUE(out.ok()) << out.error().message();
    ASSERT_TRUE(out->Failure.has_value());
    EXPECT_FALSE(out->Result.has_value());
    EXPECT_FALSE(out->RetryAfter.has_value());
    EXPECT_EQ(out->Failure->provider_failure().kind(), c.kind);
    EXPECT_EQ(out->Failure->provider_failure().scope(), c.scope);
    EXPECT_EQ(out->Failure->code(), c.code);
    EXPECT_EQ(fake->Completions(), 1u);
  }
}

TEST(LocalOpenAIExecution, NoClientUnknownModelAndCancellation) {
  auto none = localOpenAIExecution(Execution(""))(base::Context::Background());
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none->Failure->provider_failure().kind(), v1::PROVIDER_FAILURE_KIND_UNAVAILABLE);
  EXPECT_EQ(none->Failure->provider_failure().scope(), v1::PROVIDER_FAILURE_SCOPE_ADAPTER);

  auto fake = StartFake();
  auto other = localOpenAIExecution(Execution(fake->URL(), Request("other-model")))(
      base::Context::Background());
  ASSERT_TRUE(other.ok());
  EXPECT_EQ(other->Failure->provider_failure().kind(), v1::PROVIDER_FAILURE_KIND_INCOMPATIBLE);
  EXPECT_EQ(other->Failure->provider_failure().scope(), v1::PROVIDER_FAILURE_SCOPE_MODEL);
  EXPECT_EQ(fake->Completions(), 0u);

  FakeStep held;
  held.hold = true;
  auto holding = StartFake({held});
  base::CancelScope scope = base::WithCancel(base::Context::Background());
  std::thread canceller([&] {
    holding->WaitHeld(1, std::chrono::seconds(10));
    scope.Cancel();
  });
  auto cancelled = localOpenAIExecution(Execution(holding->URL()))(scope.context());
  canceller.join();
  ASSERT_TRUE(cancelled.ok());
  EXPECT_EQ(cancelled->Failure->provider_failure().kind(), v1::PROVIDER_FAILURE_KIND_CANCELLED);
  EXPECT_EQ(cancelled->Failure->code(), v1::FAILURE_CODE_CANCELLED);
}

TEST(LocalOpenAIExecution, ToolCallsReachTheInvokerAndTheirResultsTheModel) {
  FakeStep ask;
  ask.tool_calls = {{"call-1", "test.echo", "not json"}};
  ask.content = std::nullopt;
  auto fake = StartFake({ask, FakeStep{}});
  LocalOpenAIExecution e = Execution(fake->URL());
  e.Wire = {R"({"type":"function","function":{"name":"test.echo","description":"","parameters":{}}})"};
  std::vector<std::string> arguments;
  e.Invoke = [&](const base::Context&, std::string_view name,
                 std::string_view args) -> base::Result<DirectToolAnswer> {
    EXPECT_EQ(name, "test.echo");
    arguments.emplace_back(args);
    return DirectToolAnswer{true, R"({"echoed":true})"};
  };
  auto out = localOpenAIExecution(std::move(e))(base::Context::Background());
  ASSERT_TRUE(out.ok()) << out.error().message();
  ASSERT_TRUE(out->Result.has_value());
  EXPECT_EQ(arguments, std::vector<std::string>{"{}"});
  ASSERT_EQ(out->Result->tools_used_size(), 1);
  auto requests = fake->Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_NE(requests[0].body.find(R"("tools":)"), std::string::npos);
  EXPECT_NE(requests[1].body.find(R"(\"echoed\":true)"), std::string::npos);
  EXPECT_NE(requests[1].body.find(R"("tool_call_id":"call-1")"), std::string::npos);

  // A gate that closes during the attempt is a run failure, not an error.
  auto again = StartFake({ask, FakeStep{}});
  LocalOpenAIExecution closing = Execution(again->URL());
  int gates = 0;
  closing.Gate = [&]() -> base::Status {
    return ++gates > 1 ? base::Status(ErrBinding) : base::Status();
  };
  auto gated = localOpenAIExecution(std::move(closing))(base::Context::Background());
  ASSERT_TRUE(gated.ok());
  ASSERT_TRUE(gated->Failure.has_value());
  EXPECT_EQ(gated->Failure->code(), v1::FAILURE_CODE_UNKNOWN);
}

}  // namespace
}  // namespace quorvel::runner
