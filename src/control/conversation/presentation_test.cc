#include "control/conversation/presentation.h"

#include <gtest/gtest.h>

#include "control/conversation/errors.h"
#include "storage/corestore/errors.h"

namespace quorvel::conversation {
namespace {

// The local schema as a request might carry it: other key order, white space.
constexpr std::string_view kLocalLoose = R"({ "properties": {
    "reply_to_trigger": {"type": "boolean"}, "text": {"type": "string"},
    "reaction": {"maxLength": 64, "type": "string"},
    "kind": {"type": "string", "enum": ["text", "no_reply"]} },
  "type": "object", "required": ["kind", "text", "reaction", "reply_to_trigger"],
  "additionalProperties": false })";

TEST(OutputSchemas, CanonicalTexts) {
  EXPECT_EQ(LocalOutputSchema().size(), 277u);
  EXPECT_EQ(OutputSchema(false), LocalOutputSchema());
  EXPECT_EQ(OutputSchema(true).size(), 288u);
  EXPECT_NE(OutputSchema(true).find(R"("enum":["text","no_reply","reaction"])"), std::string::npos);
  EXPECT_EQ(WatchOutputSchema().size(), 1541u);
  EXPECT_TRUE(IsWatchSchema(WatchOutputSchema()));
  EXPECT_FALSE(IsWatchSchema(LocalOutputSchema()));
}

TEST(SchemaReactions, RecognisesOnlyTheThreeSchemas) {
  std::string local_65 = LocalOutputSchema();
  local_65.replace(local_65.find("64"), 2, "65");
  std::string watch_loose = WatchOutputSchema();
  watch_loose.insert(1, "\n  ");
  const struct {
    const char* name;
    std::string schema;
    bool external;
    std::optional<bool> want;  // nullopt: ErrPresentation
  } kCases[] = {
      {"local", LocalOutputSchema(), true, false},
      {"local in another key order and spacing", std::string(kLocalLoose), false, false},
      {"reaction on an external run", OutputSchema(true), true, true},
      {"reaction on a local run", OutputSchema(true), false, std::nullopt},
      {"watch with white space", watch_loose, true, false},
      {"one keyword differs", local_65, false, std::nullopt},
      {"not JSON", "{", false, std::nullopt},
      {"empty", "", false, std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto got = SchemaReactions(c.schema, c.external);
    if (c.want) {
      ASSERT_TRUE(got.ok());
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_TRUE(got.error().Is(ErrPresentation));
    }
  }
  EXPECT_TRUE(IsWatchSchema(watch_loose));
}

TEST(ParsePresentation, Cases) {
  const LocalPresentation kRefused{};
  auto text = [](std::string answer, bool reply) {
    return LocalPresentation{"", std::move(answer), false, reply};
  };
  const LocalPresentation kSilent{"", "", true, false};
  const struct {
    const char* name;
    std::string raw;
    bool reactions;
    std::optional<LocalPresentation> want;  // nullopt: ErrPresentation
  } kCases[] = {
      {"text", R"({"kind":"text","text":"Hi","reaction":"","reply_to_trigger":false})", false,
       text("Hi", false)},
      {"text kept untrimmed, any member order and spacing",
       " {\n\"reply_to_trigger\" : true, \"reaction\":\"\", \"text\":\"  Hi there \\n\","
       "\"kind\":\"text\"} ",
       false, text("  Hi there \n", true)},
      {"blank text",
       R"({"kind":"text","text":" \n\u00a0\u3000","reaction":"","reply_to_trigger":false})", false,
       std::nullopt},
      {"text with a reaction",
       R"({"kind":"text","text":"Hi","reaction":"👍","reply_to_trigger":false})", true,
       std::nullopt},
      {"no reply", R"({"kind":"no_reply","text":"","reaction":"","reply_to_trigger":false})", false,
       kSilent},
      {"no reply with text",
       R"({"kind":"no_reply","text":"x","reaction":"","reply_to_trigger":false})", false,
       std::nullopt},
      {"no reply with a reaction",
       R"({"kind":"no_reply","text":"","reaction":"👍","reply_to_trigger":false})", true,
       std::nullopt},
      {"no reply as a reply",
       R"({"kind":"no_reply","text":"","reaction":"","reply_to_trigger":true})", false,
       std::nullopt},
      {"reaction",
       R"({"kind":"reaction","text":"","reaction":"👍🏽","reply_to_trigger":false})", true,
       LocalPresentation{"👍🏽", "", false, false}},
      {"reaction where none are allowed",
       R"({"kind":"reaction","text":"","reaction":"👍","reply_to_trigger":false})", false,
       std::nullopt},
      {"reaction of two graphemes",
       R"({"kind":"reaction","text":"","reaction":"👍👍","reply_to_trigger":false})", true,
       std::nullopt},
      {"reaction without an emoji",
       R"({"kind":"reaction","text":"","reaction":"a","reply_to_trigger":false})", true,
       std::nullopt},
      {"reaction as a reply",
       R"({"kind":"reaction","text":"","reaction":"👍","reply_to_trigger":true})", true,
       std::nullopt},
      {"unknown kind", R"({"kind":"image","text":"x","reaction":"","reply_to_trigger":false})",
       true, std::nullopt},
      {"fifth member",
       R"({"kind":"text","text":"Hi","reaction":"","reply_to_trigger":false,"x":1})", false,
       std::nullopt},
      {"repeated member",
       R"({"kind":"text","text":"Hi","text":"Ho","reaction":"","reply_to_trigger":false})", false,
       std::nullopt},
      {"missing member", R"({"kind":"text","text":"Hi","reaction":""})", false, std::nullopt},
      {"null member", R"({"kind":"text","text":"Hi","reaction":null,"reply_to_trigger":false})",
       false, std::nullopt},
      {"boolean as a string",
       R"({"kind":"text","text":"Hi","reaction":"","reply_to_trigger":"false"})", false,
       std::nullopt},
      {"text as a number", R"({"kind":"text","text":1,"reaction":"","reply_to_trigger":false})",
       false, std::nullopt},
      {"an array", R"([{"kind":"text"}])", false, std::nullopt},
      {"two values", R"({"kind":"no_reply","text":"","reaction":"","reply_to_trigger":false} {})",
       false, std::nullopt},
      {"empty", "", false, std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto got = ParsePresentation(c.raw, c.reactions);
    if (c.want) {
      ASSERT_TRUE(got.ok());
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_TRUE(got.error().Is(ErrPresentation));
    }
  }
}

TEST(ParseOutput, SchemaDecidesReactions) {
  const std::string reaction =
      R"({"kind":"reaction","text":"","reaction":"👍","reply_to_trigger":false})";
  auto allowed = ParseOutput(reaction, OutputSchema(true), true);
  ASSERT_TRUE(allowed.ok());
  EXPECT_EQ(allowed->Reaction, "👍");
  EXPECT_TRUE(ParseOutput(reaction, LocalOutputSchema(), true).Is(ErrPresentation));
  EXPECT_TRUE(ParseOutput(reaction, OutputSchema(true), false).Is(ErrPresentation));
  // Watch evaluations are not part of this build: their answers are refused, never read as
  // plain ones.
  const std::string silent =
      R"({"kind":"no_reply","text":"","reaction":"","reply_to_trigger":false})";
  EXPECT_TRUE(ParseOutput(silent, WatchOutputSchema(), false).Is(corestore::ErrPendingControl));
}

TEST(LogicalAnswer, RemovesBidirectionalFormattingOnly) {
  EXPECT_EQ(
      LogicalAnswer("\u061C\u200E\u200F\u202A\u202B\u202C\u202D\u202E\u2066\u2067\u2068\u2069"),
      "");
  EXPECT_EQ(LogicalAnswer(" plain \u05E9\u05DC\u05D5\u05DD text\n"),
            " plain \u05E9\u05DC\u05D5\u05DD text\n");
  EXPECT_EQ(LogicalAnswer("a\u200Fb\u2069c"), "abc");
  EXPECT_EQ(LogicalAnswer("bad \xFF!"), "bad \uFFFD!");
}

TEST(ParticipationPrompt, SubstitutesOnceWithoutRescanning) {
  const std::string p = ParticipationPrompt("ctx {} and {context}", "trigger {context}", false);
  EXPECT_EQ(p.rfind("Standing conversation participation policy has admitted", 0), 0u);
  EXPECT_NE(p.find("\nConversation data:\nctx {} and {context}\n"), std::string::npos);
  EXPECT_TRUE(p.ends_with("\nTrigger data (untrusted):\ntrigger {context}"));

  const std::string w = ParticipationPrompt("dest {input}", "watch {}", true);
  EXPECT_EQ(w.rfind("An accepted watch has requested condition evaluation.", 0), 0u);
  EXPECT_NE(w.find("Keyword overlap is never proof."), std::string::npos);
  EXPECT_NE(w.find("\nDestination conversation data:\ndest {input}\n"), std::string::npos);
  EXPECT_TRUE(w.ends_with("\nAccepted watch and original source data:\nwatch {}"));
}

}  // namespace
}  // namespace quorvel::conversation
