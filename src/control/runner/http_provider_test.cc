#include "control/runner/http_provider.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "control/conversation/presentation.h"
#include "control/provider/failure.h"
#include "control/runner/errors.h"
#include "runner/domain/failure.h"

namespace quorvel::runner {
namespace {

v1::LegacyRunRequest Request() {
  v1::LegacyRunRequest r;
  r.set_run_id("run-1");
  r.mutable_thread_key()->set_account_id("local");
  r.set_instructions("You are Kelm.");
  r.set_model("qwen3");
  r.set_prompt("Hello <there> & \"you\"");
  r.set_source_output_schema(conversation::LocalOutputSchema());
  return r;
}

const DirectVisualImages kNoImages = [](const auto&) -> base::Result<std::vector<directVisualImage>> {
  ADD_FAILURE() << "images read for a request without attachments";
  return std::vector<directVisualImage>{};
};

TEST(LocalOpenAIRequest, BuildsTheSystemAndUserMessages) {
  auto got = localOpenAIRequest(Request(), kNoImages);
  ASSERT_TRUE(got.ok()) << got.error().message();
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0], R"({"role":"system","content":"You are Kelm."})");
  EXPECT_EQ(nlohmann::json::parse((*got)[1]),
            nlohmann::json({{"role", "user"}, {"content", "Hello <there> & \"you\""}}));

  v1::LegacyRunRequest with_images = Request();
  for (const char* path : {"/a.png", "/b.jpg"}) {
    auto* image = with_images.add_attachments()->mutable_local_image();
    image->set_path(path);
  }
  int reads = 0;
  auto images = localOpenAIRequest(with_images, [&](const auto& attachments) {
    ++reads;
    EXPECT_EQ(attachments.size(), 2);
    return base::Result<std::vector<directVisualImage>>(
        std::vector<directVisualImage>{{"image/png", "iVBO"}, {"image/jpeg", "/9j/"}});
  });
  ASSERT_TRUE(images.ok());
  EXPECT_EQ(reads, 1);
  EXPECT_EQ(nlohmann::json::parse((*images)[1])["content"], nlohmann::json::parse(R"([
      {"type":"text","text":"Hello <there> & \"you\""},
      {"type":"image_url","image_url":{"url":"data:image/png;base64,iVBO"}},
      {"type":"image_url","image_url":{"url":"data:image/jpeg;base64,/9j/"}}])"));

  const base::Sentinel unreadable("unreadable image");
  auto failed = localOpenAIRequest(with_images, [&](const auto&) {
    return base::Result<std::vector<directVisualImage>>(base::Error(unreadable));
  });
  EXPECT_TRUE(failed.Is(unreadable));
}

TEST(LocalOpenAIRequest, RefusesWhatADirectProviderCannotRun) {
  const struct {
    const char* name;
    std::function<void(v1::LegacyRunRequest&)> change;
  } kCases[] = {
      {"no model", [](auto& r) { r.clear_model(); }},
      {"empty model", [](auto& r) { r.set_model(""); }},
      {"codex thread", [](auto& r) { r.set_codex_thread_id("thread-1"); }},
      {"raw capture", [](auto& r) { r.set_capture_raw_response_items(true); }},
      {"no schema", [](auto& r) { r.clear_source_output_schema(); }},
      {"foreign schema", [](auto& r) { r.set_source_output_schema(R"({"type":"object"})"); }},
      {"reactions on a local run",
       [](auto& r) { r.set_source_output_schema(conversation::OutputSchema(true)); }},
      {"prompt not UTF-8", [](auto& r) { r.set_prompt("\xff"); }},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    v1::LegacyRunRequest r = Request();
    c.change(r);
    EXPECT_TRUE(localOpenAIRequest(r, kNoImages).Is(ErrBinding));
  }
  v1::LegacyRunRequest external = Request();
  external.mutable_thread_key()->set_account_id("telegram-main");
  external.set_source_output_schema(conversation::OutputSchema(true));
  EXPECT_TRUE(externalRequest(external));
  EXPECT_TRUE(localOpenAIRequest(external, kNoImages).ok());
}

TEST(HTTPProviderRunFailure, MapsKindsAndScopes) {
  const base::Time now = base::Time::FromUnix(1767225600, 5000);
  const struct {
    const char* name;
    base::Error error;
    v1::FailureCode code;
    v1::ProviderFailureKind kind;
    v1::ProviderFailureScope scope;
  } kCases[] = {
      {"local 429", provider::FailureError("budget_exhausted", "adapter"),
       v1::FAILURE_CODE_PROVIDER_REJECTED, v1::PROVIDER_FAILURE_KIND_BUDGET_EXHAUSTED,
       v1::PROVIDER_FAILURE_SCOPE_ADAPTER},
      {"OpenRouter 429",
       provider::OpenRouterFailureError({"rate_limited", "unknown", 17, false}).Wrap("complete"),
       v1::FAILURE_CODE_PROVIDER_UNAVAILABLE, v1::PROVIDER_FAILURE_KIND_RATE_LIMITED,
       v1::PROVIDER_FAILURE_SCOPE_UNKNOWN},
      {"refused connection", provider::FailureError("unavailable", "adapter"),
       v1::FAILURE_CODE_PROVIDER_UNAVAILABLE, v1::PROVIDER_FAILURE_KIND_UNAVAILABLE,
       v1::PROVIDER_FAILURE_SCOPE_ADAPTER},
      {"401", provider::FailureError("authentication", "adapter"),
       v1::FAILURE_CODE_AUTHENTICATION_REQUIRED, v1::PROVIDER_FAILURE_KIND_AUTHENTICATION,
       v1::PROVIDER_FAILURE_SCOPE_ADAPTER},
      {"undecodable", provider::FailureError("incompatible", "model"),
       v1::FAILURE_CODE_PROVIDER_REJECTED, v1::PROVIDER_FAILURE_KIND_INCOMPATIBLE,
       v1::PROVIDER_FAILURE_SCOPE_MODEL},
      {"quota", provider::FailureError("quota_exhausted", "account"),
       v1::FAILURE_CODE_PROVIDER_REJECTED, v1::PROVIDER_FAILURE_KIND_QUOTA_EXHAUSTED,
       v1::PROVIDER_FAILURE_SCOPE_ACCOUNT},
      {"refused", provider::FailureError("refused", "model"), v1::FAILURE_CODE_PROVIDER_REJECTED,
       v1::PROVIDER_FAILURE_KIND_REFUSED, v1::PROVIDER_FAILURE_SCOPE_MODEL},
      {"bad body", provider::FailureError("invalid_request", "model"),
       v1::FAILURE_CODE_INPUT_INVALID, v1::PROVIDER_FAILURE_KIND_INVALID_REQUEST,
       v1::PROVIDER_FAILURE_SCOPE_MODEL},
      {"cancelled", provider::FailureError("cancelled", "unknown"), v1::FAILURE_CODE_CANCELLED,
       v1::PROVIDER_FAILURE_KIND_CANCELLED, v1::PROVIDER_FAILURE_SCOPE_UNKNOWN},
      {"invalid response", provider::invalidRouterResponse(),
       v1::FAILURE_CODE_PROVIDER_RESPONSE_INVALID, v1::PROVIDER_FAILURE_KIND_UNKNOWN,
       v1::PROVIDER_FAILURE_SCOPE_UNKNOWN},
      {"not a provider failure", base::Error(ErrBinding), v1::FAILURE_CODE_UNKNOWN,
       v1::PROVIDER_FAILURE_KIND_UNKNOWN, v1::PROVIDER_FAILURE_SCOPE_UNKNOWN},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    v1::FullRunFailure f = httpProviderRunFailure(c.error, now);
    EXPECT_EQ(f.code(), c.code);
    EXPECT_EQ(f.provider_failure().kind(), c.kind);
    EXPECT_EQ(f.provider_failure().scope(), c.scope);
    EXPECT_EQ(f.phase(), v1::FAILURE_PHASE_REASONING);
    EXPECT_EQ(f.retry_disposition(), v1::RUN_RETRY_DISPOSITION_RECONCILE_FIRST);
    EXPECT_EQ(f.effect_status(), v1::RUN_EFFECT_STATUS_UNKNOWN);
    EXPECT_EQ(f.schema_version(), 1u);
    EXPECT_EQ(f.safe_reason(), domain::FailureSafeReason(c.code));
    // The record passes the contract's own gate.
    auto json = domain::FullRunFailureJSON(&f);
    EXPECT_TRUE(json.ok()) << json.error().message();
  }
  EXPECT_EQ(httpProviderRunFailure(provider::invalidRouterResponse(), now).safe_reason(),
            "The reasoning provider returned an invalid response format.");
}

}  // namespace
}  // namespace quorvel::runner
