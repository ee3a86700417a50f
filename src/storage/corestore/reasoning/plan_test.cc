// Plan entries and the chain cursor: the cursor's stored form, its decoder, its transitions
// over a plan of three entries, and the older stored forms of a plan's entries.
#include <gtest/gtest.h>

#include "quorvel/experiment/runner/v1/runner.pb.h"
#include "storage/corestore/errors.h"
#include "storage/corestore/reasoning/reasoning.h"

namespace quorvel::corestore {
namespace {

namespace v1 = experiment::runner::v1;
const base::Context kCtx = base::Context::Background();

TEST(ReasoningCursor, StoredFormAndDecoding) {
  ReasoningCursor fresh;
  EXPECT_EQ(fresh.JSON(), R"({"next":0,"active":null,"unavailable":[],"terminal":false})");
  EXPECT_EQ(DecodeReasoningCursor(fresh.JSON())->JSON(), fresh.JSON());
  EXPECT_EQ(DecodeReasoningCursor(R"([0,null,[],false])")->JSON(), fresh.JSON());
  EXPECT_EQ(DecodeReasoningCursor(R"({"next":0,"unavailable":[],"terminal":false})")->JSON(),
            fresh.JSON());
  EXPECT_EQ(
      DecodeReasoningCursor(R"({"next":2,"active":[1,{"grok":null}],)"
                            R"("unavailable":["local_openai","codex","codex"],"terminal":false})")
          ->JSON(),
      R"({"next":2,"active":[1,"grok"],"unavailable":["codex","local_openai"],"terminal":false})");
  EXPECT_TRUE(
      DecodeReasoningCursor(R"({"next":18446744073709551615,"unavailable":[],"terminal":true})")
          .ok());
  for (const char* raw : {
           R"({"next":0,"unavailable":[],"terminal":false,"extra":1})",
           R"({"next":0,"next":1,"unavailable":[],"terminal":false})",
           R"({"next":0,"unavailable":[]})",
           R"({"next":-1,"unavailable":[],"terminal":false})",
           R"({"next":1.0,"unavailable":[],"terminal":false})",
           R"({"next":1e2,"unavailable":[],"terminal":false})",
           R"({"next":"1","unavailable":[],"terminal":false})",
           R"({"next":0,"active":[1,{"grok":1}],"unavailable":[],"terminal":false})",
           R"({"next":0,"active":[1,"Grok"],"unavailable":[],"terminal":false})",
           R"({"next":0,"unavailable":null,"terminal":false})",
           R"([0,null,[]])",
           "",
       }) {
    SCOPED_TRACE(raw);
    EXPECT_TRUE(DecodeReasoningCursor(raw).Is(ErrReasoningCursor));
  }
}

TEST(ReasoningCursor, ChainOfThreeEntries) {
  // codex/m1, openrouter/v/m2, codex/m3.
  const std::vector<std::string> providers{"codex", "openrouter", "codex"};
  ReasoningCursor c;
  EXPECT_EQ(*c.SelectProviders(kCtx, providers), std::optional<uint64_t>(0));
  EXPECT_TRUE(c.SelectProviders(kCtx, providers).Is(ErrReasoningCursor));  // still open
  // An "account" failure of entry 0 rules "codex" out and opens entry 1.
  ASSERT_TRUE(c.Finish(kCtx, ReasoningFailure{"rate_limited", "account"}, kNoToolsDispatched).ok());
  EXPECT_EQ(*c.SelectProviders(kCtx, providers), std::optional<uint64_t>(1));
  EXPECT_EQ(c.JSON(),
            R"({"next":2,"active":[1,"openrouter"],"unavailable":["codex"],"terminal":false})");
  // A "model" failure of entry 1 goes on, but entry 2 is codex: the chain ends.
  ASSERT_TRUE(c.Finish(kCtx, ReasoningFailure{"unavailable", "model"}, kNoToolsDispatched).ok());
  EXPECT_EQ(*c.SelectProviders(kCtx, providers), std::nullopt);
  EXPECT_TRUE(c.Terminal());
  EXPECT_TRUE(c.Finish(kCtx, std::nullopt, kNoToolsDispatched).Is(ErrReasoningCursor));

  const struct {
    const char* name;
    std::optional<ReasoningFailure> failure;
    std::string_view safety;
    bool over;
  } kCases[] = {
      {"a success", std::nullopt, kNoToolsDispatched, true},
      {"an incompatible model after a checkpoint", ReasoningFailure{"incompatible", "model"},
       kSettledCheckpoint, false},
      {"a retryable failure with unsettled effects", ReasoningFailure{"unavailable", "model"},
       kUnsettled, true},
      {"a failure that is not retryable", ReasoningFailure{"refused", "model"}, kNoToolsDispatched,
       true},
  };
  for (const auto& k : kCases) {
    SCOPED_TRACE(k.name);
    ReasoningCursor cursor;
    ASSERT_TRUE(cursor.SelectProviders(kCtx, providers).ok());
    ASSERT_TRUE(cursor.Finish(kCtx, k.failure, k.safety).ok());
    EXPECT_EQ(cursor.Terminal(), k.over);
  }
  ReasoningCursor cursor;
  ASSERT_TRUE(cursor.SelectProviders(kCtx, providers).ok());
  EXPECT_TRUE(cursor.Finish(kCtx, ReasoningFailure{"timeout", "model"}, kNoToolsDispatched)
                  .Is(ErrReasoningCursor));
  EXPECT_TRUE(cursor.Finish(kCtx, std::nullopt, "maybe").Is(ErrReasoningCursor));
  EXPECT_TRUE(ReasoningCursor()
                  .SelectProviders(kCtx, std::vector<std::string>(6, "codex"))
                  .Is(ErrReasoningCursor));
  EXPECT_TRUE(ReasoningCursor().SelectProviders(kCtx, {}).Is(ErrReasoningCursor));
}

TEST(ReasoningEntries, StoredForms) {
  const std::vector<ReasoningEntry> expected{{"grok", "grok-4", std::string("high")},
                                             {"openrouter", "vendor/name", std::nullopt}};
  auto objects =
      decodeReasoningEntries(R"([{"provider":"grok","model":"grok-4","reasoning_effort":"high"},)"
                             R"({"provider":"openrouter","model":"vendor/name"}])");
  ASSERT_TRUE(objects.ok()) << objects.status().message();
  EXPECT_EQ(*objects, expected);
  EXPECT_EQ(*decodeReasoningEntries(R"([["grok","grok-4","high"],["openrouter","vendor/name"]])"),
            expected);
  EXPECT_EQ(
      *decodeReasoningEntries(
          R"([{"target":"grok/grok-4","reasoning_effort":{"high":null}},{"target":"openrouter/vendor/name"}])"),
      expected);
  EXPECT_EQ(reasoningEntriesJSON(expected),
            R"([{"provider":"grok","model":"grok-4","reasoning_effort":"high"},)"
            R"({"provider":"openrouter","model":"vendor/name"}])");
  for (const char* raw : {
           R"([{"target":"grok/grok-4","model":"grok-4"}])",
           R"([{"target":"grok/grok-4"},{"provider":"grok","model":"grok-3"}])",
           R"([{"provider":"grok","model":"bad model"}])",
           R"([{"provider":"grok","model":"grok-4","reasoning_effort":"huge"}])",
           R"(null)",
       }) {
    SCOPED_TRACE(raw);
    EXPECT_FALSE(decodeReasoningEntries(raw).ok());
  }
  EXPECT_TRUE(decodeReasoningEntries("[]")->empty());
  EXPECT_EQ(reasoningMicros("12.500000"), 12500000);

  v1::ProviderFailure failure;
  EXPECT_EQ(ReasoningProviderFailure(nullptr),
            std::make_pair(std::string("unknown"), std::string("unknown")));
  failure.set_scope(v1::PROVIDER_FAILURE_SCOPE_ACCOUNT);
  EXPECT_EQ(ReasoningProviderFailure(&failure),
            std::make_pair(std::string(), std::string("account")));
}

}  // namespace
}  // namespace quorvel::corestore
