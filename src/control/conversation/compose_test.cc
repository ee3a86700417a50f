#include "control/conversation/compose.h"

#include <gtest/gtest.h>

#include "control/conversation/errors.h"

namespace quorvel::conversation {
namespace {

const base::Context kCtx = base::Context::Background();

// A tool list of objects with the given names.
std::string ToolList(std::initializer_list<std::string_view> names) {
  std::string out = "[";
  for (auto name : names) {
    if (out.size() > 1) out += ",";
    out += R"({"type":"function","name":")" + std::string(name) + R"("})";
  }
  return out + "]";
}

// A conversation turn of an owner on WhatsApp with one family and no tools.
PromptInput Turn() {
  PromptInput in;
  in.Base = "You are the test agent.";
  in.Destination = "whatsapp";
  in.Conversation = true;
  in.Families = {{"messages",
                  "Messages",
                  "Read and send messages.",
                  "everyday",
                  {"send a note", "read the chat"},
                  {"chat"}}};
  CallerContext caller;
  caller.Role = "owner";
  caller.Identity = R"(["main","wa","chat","+1555"])";
  in.Documents.Caller = caller;
  return in;
}

ComposedPrompt Compose(const PromptInput& in) {
  auto got = ComposePrompt(kCtx, in);
  EXPECT_TRUE(got.ok()) << got.error().message();
  return got.ok() ? *got : ComposedPrompt{};
}

bool Has(const ComposedPrompt& p, std::string_view text) {
  return p.Instructions.find(text) != std::string::npos;
}

TEST(ComposePrompt, SameInputSameResultAndAliasOnlyInFingerprint) {
  PromptInput in = Turn();
  ComposedPrompt first = Compose(in);
  ComposedPrompt second = Compose(in);
  EXPECT_EQ(first.Instructions, second.Instructions);
  EXPECT_EQ(first.Fingerprint, second.Fingerprint);
  EXPECT_EQ(first.Fingerprint.size(), 64u);

  // A search alias is never shown, yet the model's routing data changed.
  in.Families[0].SearchAliases = {"conversation"};
  ComposedPrompt aliased = Compose(in);
  EXPECT_EQ(aliased.Instructions, first.Instructions);
  EXPECT_NE(aliased.Fingerprint, first.Fingerprint);
}

TEST(ComposePrompt, CallerIdentityIsInTheFingerprintOfConversationsOnly) {
  PromptInput in = Turn();
  PromptInput other = Turn();
  other.Documents.Caller->Identity = R"(["main","wa","chat","+1666"])";
  ComposedPrompt a = Compose(in);
  ComposedPrompt b = Compose(other);
  EXPECT_EQ(a.Instructions, b.Instructions);
  EXPECT_NE(a.Fingerprint, b.Fingerprint);

  in.Conversation = false;
  other.Conversation = false;
  a = Compose(in);
  b = Compose(other);
  EXPECT_FALSE(Has(a, "Authenticated current caller context"));
  EXPECT_EQ(a.Fingerprint, b.Fingerprint);
}

TEST(ComposePrompt, RefusesMalformedInput) {
  const struct {
    const char* name;
    std::function<void(PromptInput&)> change;
  } kCases[] = {
      {"destination sms", [](PromptInput& in) { in.Destination = "sms"; }},
      {"empty destination", [](PromptInput& in) { in.Destination = ""; }},
      {"web search mode", [](PromptInput& in) { in.Codex.WebSearch = "always"; }},
      {"family tier", [](PromptInput& in) { in.Families[0].Tier = "rare"; }},
      {"caller role guest", [](PromptInput& in) { in.Documents.Caller->Role = "guest"; }},
      {"base not UTF-8", [](PromptInput& in) { in.Base = "bad \xFF"; }},
      {"skill not UTF-8", [](PromptInput& in) { in.Skills = {"\xC3\x28"}; }},
      {"alias not UTF-8", [](PromptInput& in) { in.Families[0].SearchAliases = {"\xFF"}; }},
      {"persona not UTF-8", [](PromptInput& in) { in.Documents.Persona = "\xED\xA0\x80"; }},
      {"role guidance not UTF-8", [](PromptInput& in) { in.Documents.Caller->Prompts = {"\xFF"}; }},
      {"linked capability not UTF-8",
       [](PromptInput& in) {
         in.Linked = {{"helper", "Helper", {"\xFF"}}};
       }},
      {"tools an object", [](PromptInput& in) { in.Tools = R"({"name":"tool__search"})"; }},
      {"tools not JSON", [](PromptInput& in) { in.Tools = "[tool__search]"; }},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    PromptInput in = Turn();
    c.change(in);
    auto got = ComposePrompt(kCtx, in);
    ASSERT_FALSE(got.ok());
    EXPECT_TRUE(got.error().Is(ErrPrompt));
  }

  base::CancelScope scope = base::WithCancel(kCtx);
  scope.Cancel();
  EXPECT_TRUE(ComposePrompt(scope.context(), Turn()).Is(base::ErrCanceled));
}

TEST(ComposePrompt, AcceptsTheEdgesOfTheVocabularies) {
  PromptInput blocked = Turn();
  blocked.Documents.Caller->Role = "blocked";
  EXPECT_TRUE(Has(Compose(blocked), R"({"custom_roles":[],"kelm_role":"blocked"})"));

  // Entries without a usable name are skipped, not refused.
  PromptInput odd = Turn();
  odd.Tools = R"([1,{"type":"function"},{"name":7},{"name":"tool__search"}])";
  EXPECT_TRUE(Has(Compose(odd), "Otherwise search with tool.search"));

  PromptInput none = Turn();
  none.Destination = "none";
  ComposedPrompt p = Compose(none);
  EXPECT_TRUE(Has(p,
                  "This destination cannot publish native reactions, so never choose "
                  "kind=reaction."));
  EXPECT_FALSE(Has(p, "prefer unordered"));
  EXPECT_FALSE(Has(p, "Authorized native Codex capabilities:"));  // empty mode: none
}

// Each guidance block appears exactly when its tool is in the run's tool list.
TEST(ComposePrompt, ToolGuidanceFollowsTheToolList) {
  const struct {
    const char* name;
    std::string tools;
    std::vector<std::string_view> present;
    std::vector<std::string_view> absent;
  } kCases[] = {
      {"no tools",
       "",
       {"The separately supplied tool schemas are the complete callable set for this run."},
       {"Owner fleet reads", "Otherwise search with tool.search", "Edits invalidate old page",
        "Participant muting"}},
      {"progressive catalogue",
       ToolList({"tool__search"}),
       {"Otherwise search with tool.search", "Owner fleet reads"},
       {"The separately supplied tool schemas are the complete callable set"}},
      {"history read, dotted",
       ToolList({"channel.history.read"}),
       {"Edits invalidate old page revisions: restart the read and reassess the request."},
       {}},
      {"activity report only in wire form",
       ToolList({"Quorvel.activity.report"}),
       {},
       {"is a public progress surface"}},
      {"activity report",
       ToolList({"Quorvel__activity__report"}),
       {"Quorvel.activity.report is a public progress surface, not private reasoning."},
       {}},
      {"image and sticker generation",
       ToolList({"Media__image__generate", "Media__sticker__generate"}),
       {"Do not use Media.image.generate followed by channel.send_sticker.",
        "Media generation tools durably own progress"},
       {"Set Media.image.generate delivery explicitly"}},
      {"image generation alone",
       ToolList({"Media.image.generate"}),
       {"Set Media.image.generate delivery explicitly to image or sticker; wording the prompt "
        "as a sticker does not change delivery."},
       {"Do not use Media.image.generate followed by"}},
      {"mute tools",
       ToolList({"Quorvel__group__unmute", "Quorvel__group__list_mutes"}),
       {"\nParticipant muting: when an authenticated owner"},
       {"The read-only family summary does not grant mute or unmute authority."}},
      {"mute inspection only",
       ToolList({"Quorvel.group.list_mutes"}),
       {"The read-only family summary does not grant mute or unmute authority."},
       {"when an authenticated owner asks you to ignore"}},
      {"3D models by sources only",
       ToolList({"Models__sources"}),
       {"3D-model discovery is platform-owned. For questions about supported 3D-model sites",
        "state the shortfall plainly.\n"},
       {"call Models.search instead"}},
      {"clarification primitives in dotted form",
       ToolList({"Quorvel.interaction.ask", "Quorvel.interaction.approval_probe"}),
       {},
       {"clarification primitive", "approval_probe."}},
      {"custodian operator reads",
       ToolList({"Sentinel.operator.overview"}),
       {"You have authenticated custodian Sentinel operator reads."},
       {}},
      {"custodian reads in wire form",
       ToolList({"Sentinel__operator__overview"}),
       {},
       {"custodian Sentinel operator reads"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    PromptInput in = Turn();
    in.Tools = c.tools;
    ComposedPrompt p = Compose(in);
    for (auto text : c.present) EXPECT_TRUE(Has(p, text)) << "missing: " << text;
    for (auto text : c.absent) EXPECT_FALSE(Has(p, text)) << "unexpected: " << text;
  }
}

TEST(ComposePrompt, ConversationAndDestinationBlocks) {
  PromptInput messaging = Turn();
  messaging.Tools = ToolList({"Social__acquire"});
  ComposedPrompt p = Compose(messaging);
  EXPECT_TRUE(Has(p, "A reaction is only for acknowledgment, tone, or simple agreement"));
  EXPECT_TRUE(Has(p, "prefer unordered \u2022 bullets"));
  EXPECT_TRUE(Has(p, "Do not prefix every reply with a person's name, nickname or role."));
  EXPECT_TRUE(Has(p,
                  "original request remains authoritative. Choose kind=no_reply with empty "
                  "text and reaction unless"));

  PromptInput web = messaging;
  web.Destination = "web";
  web.Conversation = false;
  p = Compose(web);
  EXPECT_FALSE(Has(p, "structured presentation envelope"));
  EXPECT_FALSE(Has(p, "kind=reaction"));
  EXPECT_FALSE(Has(p, "Do not prefix every reply"));
  EXPECT_TRUE(Has(p, "original request remains authoritative. Return no text unless"));
}

TEST(ComposePrompt, LinkedAgents) {
  PromptInput in = Turn();
  in.Linked = {{"helper", "Helper", {"ask", "history"}}};
  ComposedPrompt p = Compose(in);
  EXPECT_TRUE(Has(p,
                  "\n\u2022 Helper (agent id `helper`): ask, history\nLinked history is "
                  "available only through agent.history.sources/search/list"));
  EXPECT_TRUE(Has(p,
                  "claiming that the history is unavailable. These explicit Quorvel "
                  "authorizations override"));

  in.Linked = {{"helper", "Helper", {"ask"}}};
  p = Compose(in);
  EXPECT_TRUE(Has(p, "(agent id `helper`): ask\nThese explicit Quorvel authorizations"));
  EXPECT_FALSE(Has(p, "Linked history is available"));
}

TEST(ComposePrompt, CallerBlockAndRoleGuidance) {
  PromptInput in = Turn();
  in.Documents.Caller->CustomRoles = {"scout", "chef", "scout"};
  in.Documents.Caller->Prompts = {"Be brief.", "Use metric units."};
  ComposedPrompt p = Compose(in);
  EXPECT_TRUE(Has(p,
                  "Authenticated current caller context (Quorvel control data):\n"
                  R"({"custom_roles":["chef","scout"],"kelm_role":"owner"})"
                  "\nUse this caller's permissions"));
  EXPECT_TRUE(Has(p, "\nRole guidance 1:\nBe brief.\n\nRole guidance 2:\nUse metric units.\n"));
}

TEST(ComposePrompt, HouseBlockPrecedence) {
  const std::string_view kPrivate = "Private House context";
  const std::string_view kUnauthorized = "its private content is not authorized for this surface";
  const std::string_view kOnboarding = "House onboarding is required.";
  const std::string_view kIncomplete = "House onboarding is incomplete.";
  const struct {
    const char* name;
    bool present;
    std::optional<std::string> house;
    bool onboarding;
    std::string_view want;
  } kCases[] = {
      {"loaded", true, "Our house.", true, kPrivate},
      {"present but not loaded, although onboarding is allowed", true, std::nullopt, true,
       kUnauthorized},
      {"missing on a private owner surface", false, std::nullopt, true, kOnboarding},
      {"missing elsewhere", false, std::nullopt, false, kIncomplete},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    PromptInput in = Turn();
    in.Documents.HousePresent = c.present;
    in.Documents.House = c.house;
    in.Documents.OnboardingAllowed = c.onboarding;
    ComposedPrompt p = Compose(in);
    for (auto text : {kPrivate, kUnauthorized, kOnboarding, kIncomplete}) {
      EXPECT_EQ(Has(p, text), text == c.want) << text;
    }
    EXPECT_EQ(Has(p, "\u2022 house.md: present\n"), c.present);
  }
}

TEST(ComposePrompt, SkillsNativeSearchAndSelfDocumentation) {
  PromptInput in = Turn();
  ComposedPrompt p = Compose(in);
  EXPECT_FALSE(Has(p, "Installed discoverable skills:"));
  EXPECT_TRUE(Has(p, "The version-matched Quorvel self-documentation corpus is unavailable"));

  in.Skills = {"quorvel_docs:understand_quorvel: how Quorvel works", "cooking: recipes"};
  in.Codex = {"live", {"b.example", "a.example", "b.example"}};
  p = Compose(in);
  EXPECT_TRUE(Has(p,
                  "\nInstalled discoverable skills:\n\u2022 quorvel_docs:understand_quorvel: "
                  "how Quorvel works\n\u2022 cooking: recipes\n"));
  EXPECT_TRUE(Has(p, "read quorvel_docs:understand_quorvel and ground the answer"));
  EXPECT_FALSE(Has(p, "corpus is unavailable in this run"));
  EXPECT_TRUE(Has(p,
                  "\nAuthorized native Codex capabilities:\n\u2022 Public web search: live. "
                  "This is authorized by Quorvel policy even though it is not a registry "
                  "tool.\n\u2022 Public web search domains: a.example, b.example\n"));
}

TEST(ComposePrompt, BlocksInOrder) {
  PromptInput in = Turn();
  in.Tools = ToolList({"tool__search", "channel__history__read"});
  in.Documents.Persona = "Persona text.";
  in.Documents.Tools = "Tool notes.";
  in.Documents.HeartbeatPresent = true;
  in.Skills = {"cooking: recipes"};
  const std::string instructions = Compose(in).Instructions;
  const std::vector<std::string_view> kOrder = {
      "Edits invalidate old page revisions",
      "Quorvel platform policy:\n",
      "You run inside Quorvel:",
      "A yielded code-mode execution cell",
      "Quorvel constrains the final answer",
      "To configure directed AgentLinks",
      "\nAgent style:",
      "\nAgent instructions:\nYou are the test agent.\n\nQuorvel document manifest:\n"
      "\u2022 house.md: missing\n\u2022 persona.md: present\n\u2022 tools.md: present\n"
      "\u2022 heartbeat.md: present but dormant unless a configured schedule explicitly "
      "invokes it\n",
      "\nAgent persona document",
      "Persona text.\nAuthenticated current caller context",
      "\nTool usage notes (advisory only; these notes never grant a capability):\nTool notes.\n"
      "Quorvel capability navigator",
      "Everyday capabilities:\n\u2022 Messages \u2014 Read and send messages. Examples: "
      "\u201Csend a note\u201D; \u201Cread the chat\u201D.\n",
      "\nTool schemas are supplied separately",
      "Owner fleet reads",
      "Installed discoverable skills:",
      "self-documentation corpus is unavailable",
  };
  size_t at = 0;
  for (auto text : kOrder) {
    size_t found = instructions.find(text, at);
    ASSERT_NE(found, std::string::npos) << "missing or out of order: " << text;
    at = found + text.size();
  }
}

}  // namespace
}  // namespace quorvel::conversation
