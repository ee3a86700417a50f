#include "control/provider/local_openai.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sstream>
#include <thread>

#include "control/provider/internal/endpoint.h"
#include "control/provider/internal/local_decode.h"
#include "testing/fakechat/fake_chat.h"

namespace quorvel::provider {
namespace {

using fakechat::FakeChatCompletions;
using fakechat::FakeStep;

constexpr char kKey[] = "sk-local-3f9a1c77e2";

// Steps of the fake's script.
FakeStep WithStatus(int status, std::optional<std::string> body = std::nullopt) {
  FakeStep step;
  step.status = status;
  step.body = std::move(body);
  return step;
}
FakeStep WithBody(std::string body) { return WithStatus(200, std::move(body)); }
FakeStep Delayed(int64_t ms) {
  FakeStep step;
  step.delay_ms = ms;
  return step;
}
FakeStep Held() {
  FakeStep step;
  step.hold = true;
  return step;
}
FakeStep Closed() {
  FakeStep step;
  step.close = true;
  return step;
}

std::unique_ptr<FakeChatCompletions> StartFake(std::vector<FakeStep> script = {},
                                               std::vector<std::string>* log = nullptr) {
  FakeChatCompletions::Options options;
  options.script = std::move(script);
  if (log != nullptr) {
    auto mu = std::make_shared<std::mutex>();
    options.log = [log, mu](const std::string& line) {
      std::lock_guard<std::mutex> lock(*mu);
      log->push_back(line);
    };
  }
  auto fake = FakeChatCompletions::Start(std::move(options));
  EXPECT_TRUE(fake.ok());
  return std::move(*fake);
}

std::shared_ptr<const LocalOpenAI> Client(const std::string& url, const std::string& token = "") {
  auto client = NewLocalOpenAI(url, "qwen3, llama-3.1-8b", token);
  EXPECT_TRUE(client.ok());
  return *client;
}

const std::vector<std::string> kMessages = {R"({"role":"system","content":"Be brief."})",
                                            R"({"role":"user","content":"Hi"})"};

void ExpectFailure(const base::Result<Completion>& got, std::string_view kind,
                   std::string_view scope) {
  ASSERT_FALSE(got.ok());
  const Failure* f = FailureOf(got.error());
  ASSERT_NE(f, nullptr) << got.error().message();
  EXPECT_EQ(f->Kind, kind);
  EXPECT_EQ(f->Scope, scope);
  EXPECT_EQ(got.error().message(),
            "reasoning provider failure: " + std::string(kind) + "/" + std::string(scope));
}

TEST(LocalOpenAIEndpoint, AcceptsOnlyLoopbackHttpEndpointsAndResolvesThePath) {
  const struct {
    const char* endpoint;
    const char* resolved;  // null: refused
  } kCases[] = {
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080/v1/chat/completions"},
      {"http://127.0.0.1:8080/", "http://127.0.0.1:8080/v1/chat/completions"},
      {"http://localhost:1234/api/", "http://localhost:1234/api/v1/chat/completions"},
      {"http://localhost:1234/api", "http://localhost:1234/v1/chat/completions"},
      {"http://localhost/api/?x=1#f", "http://localhost/api/v1/chat/completions"},
      {"https://[::1]:8443/v1/", "https://[::1]:8443/v1/v1/chat/completions"},
      {"http://LOCALHOST:80/", "http://localhost/v1/chat/completions"},
      {"  http://127.1:9/a/../b/./c/ ", "http://127.0.0.1:9/b/c/v1/chat/completions"},
      {"http://0x7f000001\\x\\y", "http://127.0.0.1/x/v1/chat/completions"},
      {"http://2130706433:7/a b/", "http://127.0.0.1:7/a%20b/v1/chat/completions"},
      {"http:localhost:5", "http://localhost:5/v1/chat/completions"},
      {"http://127.255.0.9", "http://127.255.0.9/v1/chat/completions"},
      {"http://[::ffff:127.0.0.1]:8080/", nullptr},
      {"http://192.168.1.10:8080/", nullptr},
      {"http://10.0.0.1/", nullptr},
      {"ftp://localhost/", nullptr},
      {"http://example.com/", nullptr},
      {"http://localhost.example.com/", nullptr},
      {"http://[::2]/", nullptr},
      {"http://127.0.0.1:65536/", nullptr},
      {"http://256.0.0.1/", nullptr},
      {"http:///", nullptr},
      {"/v1/", nullptr},
      {"", nullptr},
      {"localhost:8080", nullptr},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.endpoint);
    auto url = internal::ParseEndpointURL(c.endpoint);
    auto client = NewLocalOpenAI(c.endpoint, "m", "");
    if (c.resolved == nullptr) {
      ASSERT_FALSE(client.ok());
      const Failure* f = FailureOf(client.error());
      ASSERT_NE(f, nullptr);
      EXPECT_EQ(f->Kind, kKindIncompatible);
      EXPECT_EQ(f->Scope, kScopeAdapter);
      continue;
    }
    ASSERT_TRUE(client.ok());
    ASSERT_TRUE(url.has_value());
    EXPECT_EQ(internal::ResolveReference(*url, "v1/chat/completions"), c.resolved);
  }
}

TEST(LocalOpenAIEndpoint, ModelListKeepsTrimmedNonEmptyNames) {
  auto fake = StartFake();
  auto client = NewLocalOpenAI(fake->URL(), " , qwen3 ,, llama ,", "");
  ASSERT_TRUE(client.ok());
  EXPECT_TRUE((*client)->Complete(base::Context::Background(), "qwen3", kMessages, {}, {}).ok());
  EXPECT_TRUE((*client)->Complete(base::Context::Background(), "llama", kMessages, {}, {}).ok());
  ExpectFailure((*client)->Complete(base::Context::Background(), " qwen3", kMessages, {}, {}),
                kKindIncompatible, kScopeModel);
  ExpectFailure((*client)->Complete(base::Context::Background(), "QWEN3", kMessages, {}, {}),
                kKindIncompatible, kScopeModel);
  EXPECT_EQ(fake->Completions(), 2u);
  for (const char* models : {"", " , ,, ", "\t"}) {
    SCOPED_TRACE(models);
    auto refused = NewLocalOpenAI(fake->URL(), models, "");
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(FailureOf(refused.error())->Kind, kKindIncompatible);
    EXPECT_EQ(FailureOf(refused.error())->Scope, kScopeAdapter);
  }
}

TEST(LocalOpenAI, SendsOneRequestOfTheChatCompletionsShape) {
  auto fake = StartFake();
  auto client = Client(fake->URL() + "/");
  auto got = client->Complete(base::Context::Background(), "qwen3", kMessages, {}, {});
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got->Text, fakechat::kDefaultContent);
  EXPECT_TRUE(got->Tools.empty());
  EXPECT_EQ(got->FinishReason, "stop");
  EXPECT_EQ(got->ServedModel, "qwen3");
  EXPECT_EQ(got->ID, "fake-1");
  EXPECT_FALSE(got->UsageTokens.has_value());

  std::string schema = R"({"type":"object","properties":{"kind":{"type":"string"}}})";
  std::string tool = R"({"type":"function","function":{"name":"lookup","parameters":{}}})";
  ASSERT_TRUE(
      client->Complete(base::Context::Background(), "llama-3.1-8b", {}, {tool}, schema).ok());

  auto requests = fake->Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].path, "/v1/chat/completions");
  EXPECT_EQ(requests[0].Header("Content-Type"), "application/json");
  EXPECT_FALSE(requests[0].Header("Authorization").has_value());
  EXPECT_FALSE(requests[0].Header("Accept-Encoding").has_value());
  auto first = nlohmann::json::parse(requests[0].body);
  EXPECT_EQ(first, nlohmann::json::parse(R"({"model":"qwen3","stream":false,"messages":[
      {"role":"system","content":"Be brief."},{"role":"user","content":"Hi"}]})"));
  auto second = nlohmann::json::parse(requests[1].body);
  EXPECT_EQ(second["messages"], nlohmann::json::array());
  EXPECT_EQ(second["tools"], nlohmann::json::array({nlohmann::json::parse(tool)}));
  EXPECT_EQ(second["response_format"], nlohmann::json::parse(R"({"type":"json_schema",
      "json_schema":{"name":"final_response","strict":true,"schema":)" + schema + "}}"));
}

TEST(LocalOpenAI, BearerOnlyWithAKeyAndTheKeyNeverShows) {
  std::vector<std::string> log;
  auto fake = StartFake({WithStatus(401)}, &log);
  auto with_key = Client(fake->URL(), kKey);
  auto blank = Client(fake->URL(), "   ");
  auto failed = with_key->Complete(base::Context::Background(), "qwen3", kMessages, {}, {});
  ExpectFailure(failed, kKindAuthentication, kScopeAdapter);
  (void)blank->Complete(base::Context::Background(), "qwen3", kMessages, {}, {});
  auto requests = fake->Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].Header("Authorization"), std::string("Bearer ") + kKey);
  EXPECT_FALSE(requests[1].Header("Authorization").has_value());

  EXPECT_EQ(failed.error().message().find(kKey), std::string::npos);
  EXPECT_EQ(with_key->Format(), "[redacted local provider]");
  std::ostringstream printed;
  printed << *with_key;
  EXPECT_EQ(printed.str(), "[redacted local provider]");
  auto json = with_key->MarshalJSON();
  ASSERT_FALSE(json.ok());
  EXPECT_TRUE(json.Is(ErrProviderSerialization));
  EXPECT_EQ(json.error().message(), "provider configuration cannot be serialized");
  // The fake's own log shows the header it received; that is where a key would appear if
  // the client put it anywhere else, so the body lines must not carry it.
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(nlohmann::json::parse(log[0])["body"].get<std::string>().find(kKey),
            std::string::npos);
}

TEST(LocalOpenAI, FakeAnswersGiveTheirFailureKinds) {
  std::string over(kLocalMaxResponseBytes + 1, ' ');
  over[0] = '{';
  over[over.size() - 1] = '}';
  const struct {
    const char* name;
    FakeStep step;
    bool refused_connection;
    const char* model;
    std::string_view kind;
    std::string_view scope;
    size_t requests;
  } kCases[] = {
      {"401", WithStatus(401), false, "qwen3", kKindAuthentication, kScopeAdapter, 1},
      {"403", WithStatus(403), false, "qwen3", kKindAuthentication, kScopeAdapter, 1},
      {"429", WithStatus(429), false, "qwen3", kKindBudgetExhausted, kScopeAdapter, 1},
      {"500", WithStatus(500), false, "qwen3", kKindUnavailable, kScopeAdapter, 1},
      {"302", WithStatus(302, "{}"), false, "qwen3", kKindUnavailable, kScopeAdapter, 1},
      {"refused connection", FakeStep(), true, "qwen3", kKindUnavailable, kScopeAdapter, 0},
      {"delay past the deadline", Delayed(60000), false, "qwen3", kKindBudgetExhausted,
       kScopeAdapter, 1},
      {"8 MiB + 1 body", WithBody(over), false, "qwen3", kKindIncompatible, kScopeAdapter, 1},
      {"8 MiB + 1 body of a 500", WithStatus(500, over), false, "qwen3",
       kKindIncompatible, kScopeAdapter, 1},
      {"tool_calls null",
       WithBody(R"({"choices":[{"message":{"content":"x","tool_calls":null}}]})"), false,
       "qwen3", kKindIncompatible, kScopeModel, 1},
      {"plain text", WithBody("Hello there"), false, "qwen3", kKindIncompatible, kScopeModel,
       1},
      {"unknown model", FakeStep(), false, "gpt-4o", kKindIncompatible, kScopeModel, 0},
      {"closed after reading", Closed(), false, "qwen3", kKindUnavailable, kScopeUnknown,
       1},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto fake = StartFake({c.step});
    std::string url = fake->URL();
    if (c.refused_connection) fake->Stop();
    auto client = Client(url, kKey);
    base::CancelScope ctx = base::WithTimeout(base::Context::Background(),
                                              std::chrono::milliseconds(c.step.delay_ms ? 500 : 30000));
    auto got = client->Complete(ctx, c.model, kMessages, {}, {});
    ExpectFailure(got, c.kind, c.scope);
    EXPECT_EQ(got.error().message().find(kKey), std::string::npos);
    EXPECT_EQ(fake->Completions(), c.requests);
  }
}

TEST(LocalOpenAI, AnAnswerOfExactlyTheLimitIsRead) {
  std::string body = R"({"choices":[{"message":{"content":"fits"}}]})";
  body.resize(kLocalMaxResponseBytes, ' ');
  auto fake = StartFake({WithBody(body)});
  auto got = Client(fake->URL())->Complete(base::Context::Background(), "qwen3", kMessages, {}, {});
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->Text, "fits");
}

TEST(LocalOpenAI, ACancelledCallIsUnknownAndABadRequestIsNeverSent) {
  auto fake = StartFake({Held()});
  auto client = Client(fake->URL());
  base::CancelScope ctx = base::WithCancel(base::Context::Background());
  std::thread cancel([&] {
    if (fake->WaitHeld(1, std::chrono::seconds(30))) ctx.Cancel();
  });
  auto got = client->Complete(ctx, "qwen3", kMessages, {}, {});
  cancel.join();
  ExpectFailure(got, kKindUnavailable, kScopeUnknown);
  fake->Release();

  for (const auto& [messages, tools, schema] :
       std::vector<std::tuple<std::vector<std::string>, std::vector<std::string>,
                              std::optional<std::string>>>{
           {{"{\"role\":"}, {}, std::nullopt},
           {kMessages, {"not json"}, std::nullopt},
           {kMessages, {}, std::string("{} {}")},
       }) {
    ExpectFailure(client->Complete(base::Context::Background(), "qwen3", messages, tools, schema),
                  kKindInvalidRequest, kScopeModel);
  }
  EXPECT_EQ(fake->Completions(), 1u);
}

TEST(LocalOpenAI, ReturnsToolCallsAndUsageFromTheFirstChoice) {
  FakeStep step;
  step.content.reset();
  step.tool_calls = {{"c1", "lookup", R"({"q":"x"})"}, {"", "clock", ""}};
  step.usage = R"({"total_tokens":11,"prompt_tokens":7})";
  auto fake = StartFake({step});
  auto got = Client(fake->URL())->Complete(base::Context::Background(), "qwen3", kMessages, {}, {});
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got->Text, "");
  ASSERT_EQ(got->Tools.size(), 2u);
  EXPECT_EQ(got->Tools[0].ID, "c1");
  EXPECT_EQ(got->Tools[0].Name, "lookup");
  EXPECT_EQ(got->Tools[0].Arguments, R"({"q":"x"})");
  EXPECT_EQ(got->Tools[1].ID, "");
  EXPECT_EQ(got->Tools[1].Arguments, "");  // sent as an empty string, kept as sent
  EXPECT_EQ(got->FinishReason, "tool_calls");
  EXPECT_EQ(got->UsageTokens, 11u);
}

TEST(LocalCompletionDecoder, ReadsStrictly) {
  const struct {
    const char* name;
    const char* body;
    bool ok;
    const char* text;
    size_t tools;
  } kCases[] = {
      {"minimal", R"({"choices":[{"message":{}}]})", true, "", 0},
      {"unknown members skipped",
       R"({"system_fingerprint":"x","choices":[{"index":0,"message":{"role":"assistant",
         "content":"a","extra":[1,{"b":null}]},"logprobs":null}],"object":"chat.completion"})",
       true, "a", 0},
      {"second choice used only for checking",
       R"({"choices":[{"message":{"content":"one"}},{"message":{"content":"two"}}]})", true,
       "one", 0},
      {"tool call without arguments",
       R"({"choices":[{"message":{"tool_calls":[{"type":"function","function":{"name":"f"}}]}}]})",
       true, "", 1},
      {"escaped member name", R"({"choices":[{"message":{"cont\u0065nt":"e"}}]})", true, "e", 0},
      {"null id, model and content",
       R"({"id":null,"model":null,"choices":[{"finish_reason":null,"message":{"content":null}}]})",
       true, "", 0},
      {"tool_calls null", R"({"choices":[{"message":{"tool_calls":null}}]})", false, "", 0},
      {"malformed second choice",
       R"({"choices":[{"message":{"content":"one"}},{"message":"two"}]})", false, "", 0},
      {"function without name",
       R"({"choices":[{"message":{"tool_calls":[{"function":{"arguments":"{}"}}]}}]})", false,
       "", 0},
      {"tool call without function", R"({"choices":[{"message":{"tool_calls":[{"id":"a"}]}}]})",
       false, "", 0},
      {"duplicate choices",
       R"({"choices":[{"message":{}}],"choices":[{"message":{}}]})", false, "", 0},
      {"duplicate content", R"({"choices":[{"message":{"content":"a","content":"b"}}]})", false,
       "", 0},
      {"trailing text", R"({"choices":[{"message":{}}]} x)", false, "", 0},
      {"two objects", R"({"choices":[{"message":{}}]}{})", false, "", 0},
      {"empty choices", R"({"choices":[]})", false, "", 0},
      {"no choices", R"({"id":"x"})", false, "", 0},
      {"choices null", R"({"choices":null})", false, "", 0},
      {"choice without message", R"({"choices":[{"finish_reason":"stop"}]})", false, "", 0},
      {"message null", R"({"choices":[{"message":null}]})", false, "", 0},
      {"content a number", R"({"choices":[{"message":{"content":1}}]})", false, "", 0},
      {"id an object", R"({"id":{},"choices":[{"message":{}}]})", false, "", 0},
      {"usage out of provider range", R"({"choices":[{"message":{}}],"usage":{"a":1e999}})",
       false, "", 0},
      {"not an object", R"([{"choices":[]}])", false, "", 0},
      {"invalid UTF-8", "{\"choices\":[{\"message\":{\"content\":\"\xff\"}}]}", false, "", 0},
      {"empty", "", false, "", 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto got = internal::decodeLocalCompletion(c.body);
    ASSERT_EQ(got.ok(), c.ok) << (got.ok() ? "" : got.error().message());
    if (!c.ok) continue;
    EXPECT_EQ(got->Text, c.text);
    ASSERT_EQ(got->Tools.size(), c.tools);
    if (c.tools > 0) {
      EXPECT_EQ(got->Tools[0].Arguments, "{}");
    }
  }
}

TEST(LocalCompletionDecoder, UsageGivesTokensOnlyWhenConsistent) {
  const struct {
    const char* usage;
    std::optional<uint64_t> tokens;
  } kCases[] = {
      {R"({"total_tokens":10,"prompt_tokens":7,"completion_tokens":4})", std::nullopt},
      {R"({"total_tokens":11,"prompt_tokens":7})", 11},
      {R"({"total_tokens":11,"prompt_tokens":7,"completion_tokens":4})", 11},
      {R"({"total_tokens":0})", std::nullopt},
      {R"({"total_tokens":9223372036854775807})", 9223372036854775807ULL},
      {R"({"total_tokens":9223372036854775808})", std::nullopt},
      {R"({"total_tokens":5,"prompt_tokens":-1})", std::nullopt},
      {R"({"total_tokens":5,"prompt_tokens":1.5})", std::nullopt},
      {R"({"total_tokens":"5"})", std::nullopt},
      {R"({"total_tokens":20,"prompt_tokens":18446744073709551615,"completion_tokens":1})",
       std::nullopt},
      {R"({"prompt_tokens":7})", std::nullopt},
      {"null", std::nullopt},
      {"[]", std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.usage);
    auto got = internal::decodeLocalCompletion(std::string(R"({"choices":[{"message":{}}],"usage":)") +
                                               c.usage + "}");
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(got->UsageTokens, c.tokens);
  }
}

TEST(ProviderFailure, OpenRouterFailureUnwrapsToTheSharedRecord) {
  base::Error invalid = invalidRouterResponse();
  EXPECT_EQ(invalid.message(), "reasoning provider returned an invalid response format");
  ASSERT_NE(OpenRouterFailureOf(invalid), nullptr);
  EXPECT_TRUE(OpenRouterFailureOf(invalid)->InvalidResponse);
  ASSERT_NE(FailureOf(invalid), nullptr);
  EXPECT_EQ(FailureOf(invalid)->Kind, kKindIncompatible);
  EXPECT_EQ(FailureOf(invalid)->Scope, kScopeModel);

  base::Error limited = OpenRouterFailureError(
      {std::string(kKindRateLimited), std::string(kScopeUnknown), 17, false}).Wrap("complete");
  EXPECT_EQ(limited.message(), "complete: reasoning provider failure: rate_limited/unknown");
  EXPECT_EQ(OpenRouterFailureOf(limited)->RetryAfterSeconds, 17u);
  EXPECT_EQ(FailureOf(limited)->Kind, kKindRateLimited);
  EXPECT_EQ(OpenRouterFailureOf(FailureError(kKindUnavailable, kScopeAdapter)), nullptr);
}

}  // namespace
}  // namespace quorvel::provider
