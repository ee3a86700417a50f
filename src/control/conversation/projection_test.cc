#include "control/conversation/projection.h"

#include <gtest/gtest.h>

#include "control/configuration/errors.h"
#include "control/configuration/types.h"
#include "control/conversation/errors.h"
#include "control/policy/configuration.h"
#include "control/toolregistry/registry.h"

namespace quorvel::conversation {
namespace {

const base::Context kCtx = base::Context::Background();

// A WhatsApp and a Telegram account; owner alice (+15550001111 on WhatsApp, tg-alice on
// Telegram); a trusted and a blocked WhatsApp sender; "main" routed in alice's direct chat,
// a WhatsApp group and a Telegram group; custom roles, role prompts and links of "main".
constexpr std::string_view kSource = R"({
  "schema_version": 20,
  "primary_owner_id": "alice",
  "primary_agent_id": "main",
  "owners": {"alice": {"display_name": "Alice",
                       "identities": {"wa": ["+15550001111"], "tg": ["tg-alice"]}}},
  "accounts": {"wa": {"channel": "whatsapp"},
               "tg": {"channel": "telegram", "telegram_token_env": "TG_TOKEN"}},
  "agents": {
    "main": {"display_name": "Main", "instructions": "Be helpful.",
             "runtime": {"model_chain": [{"provider": "local_openai", "model": "test-model"}],
                         "codex": {"web_search": "live",
                                   "web_search_allowed_domains": ["b.example", "a.example"]}},
             "interaction": {
               "custom_roles": {
                 "chef": {"wa": ["+15550004444"]},
                 "scout": {"tg": ["+15550004444", "tg-bob"]}},
               "role_prompts": [
                 {"role": "member", "prompt": "Members get short answers."},
                 {"role": "chef", "prompt": "Talk about food."},
                 {"role": "owner", "prompt": "Owners get detail."}]}},
    "helper": {"display_name": "Helper", "instructions": "i",
               "runtime": {"model_chain": [{"provider": "local_openai", "model": "m"}]}}
  },
  "agent_links": [
    {"from": "main", "to": "helper", "capabilities": ["history"], "timeout_seconds": 30},
    {"from": "main", "to": "helper", "capabilities": ["ask"], "timeout_seconds": 30},
    {"from": "main", "to": "ghost", "capabilities": ["ask"], "timeout_seconds": 30},
    {"from": "helper", "to": "main", "capabilities": ["ask"], "timeout_seconds": 30}
  ],
  "routing": {
    "sender_roles": {"wa": {"+15550002222": "trusted", "+15550003333": "blocked"}},
    "routes": {
      "dm": {"account": "wa", "conversation": "+15550001111", "agent": "main",
             "access": {"roles": ["owner"]}},
      "group": {"account": "wa", "conversation": "g@g.us", "agent": "main",
                "access": {"roles": ["owner", "trusted", "member"]}},
      "tggroup": {"account": "tg", "conversation": "-100", "agent": "main",
                  "access": {"roles": ["owner", "trusted", "member"]}}
    }
  }
})";

configuration::Running MakeRunning(int64_t revision = 1) {
  auto typed = configuration::DecodeConfigurationType(kCtx, kSource);
  EXPECT_TRUE(typed.ok()) << (typed.ok() ? "" : typed.error().message());
  auto running = configuration::Running::New(typed.ok() ? *typed : "{}", revision);
  EXPECT_TRUE(running.ok());
  return *running;
}

policy::Principal Whatsapp(std::string chat, std::string kind, std::string sender, std::string role,
                           std::optional<std::string> owner = std::nullopt) {
  policy::Principal p;
  p.AccountID = "wa";
  p.Channel = "whatsapp";
  p.ChatID = std::move(chat);
  p.ChatKind = std::move(kind);
  p.SenderID = std::move(sender);
  p.Role = std::move(role);
  p.OwnerID = std::move(owner);
  p.Origin = "interactive";
  return p;
}

policy::Principal OwnerDirect() {
  return Whatsapp("+15550001111", "direct", "+15550001111", "owner", "alice");
}

TEST(ResolveProjection, OwnerInDirectChat) {
  auto running = MakeRunning();
  auto got = ResolveProjection(kCtx, &running, "main", OwnerDirect(), std::nullopt);
  ASSERT_TRUE(got.ok()) << got.error().message();
  const PromptInput& in = (*got)->Input;
  EXPECT_EQ(in.Base, "Be helpful.");
  EXPECT_EQ(in.Destination, "whatsapp");
  EXPECT_TRUE(in.Conversation);
  EXPECT_EQ(in.Codex.WebSearch, "live");
  EXPECT_TRUE(in.Documents.OnboardingAllowed);
  ASSERT_TRUE(in.Documents.Caller);
  EXPECT_EQ(in.Documents.Caller->Role, "owner");
  EXPECT_EQ(in.Documents.Caller->Identity, R"(["main","wa","+15550001111","+15550001111"])");
  EXPECT_EQ(in.Documents.Caller->Prompts, std::vector<std::string>{"Owners get detail."});
  // Two links to one target merge; a link to an unconfigured agent shows its identifier;
  // links from other agents are not ours.
  ASSERT_EQ(in.Linked.size(), 2u);
  EXPECT_EQ(in.Linked[0].AgentID, "ghost");
  EXPECT_EQ(in.Linked[0].DisplayName, "ghost");
  EXPECT_EQ(in.Linked[1].AgentID, "helper");
  EXPECT_EQ(in.Linked[1].DisplayName, "Helper");
  EXPECT_EQ(in.Linked[1].Capabilities, (std::vector<std::string>{"ask", "history"}));
  EXPECT_EQ((*got)->agentID(), "main");
  ASSERT_NE((*got)->Reasoning, nullptr);
  EXPECT_NE((*got)->Reasoning->JSON().find("test-model"), std::string::npos);
}

TEST(ResolveProjection, CallerFactsByPrincipal) {
  auto running = MakeRunning();
  policy::Principal local;
  local.AccountID = "local";
  local.Channel = "local";
  local.ChatID = "console";
  local.ChatKind = "direct";
  local.SenderID = "alice";
  local.OwnerID = "alice";
  local.Role = "owner";
  local.LocalSession = true;
  local.Origin = "local_interactive";
  policy::Principal telegram = Whatsapp("-100", "group", "tg-bob", "member");
  telegram.AccountID = "tg";
  telegram.Channel = "telegram";
  policy::Principal telegram_number = telegram;
  telegram_number.SenderID = "15550004444";

  const struct {
    const char* name;
    policy::Principal principal;
    std::string destination;
    bool onboarding;
    std::vector<std::string> custom_roles;
    std::vector<std::string> prompts;
  } kCases[] = {
      {"local owner", local, "tui", true, {}, {"Owners get detail."}},
      {"owner in a group",
       Whatsapp("g@g.us", "group", "+15550001111", "owner", "alice"),
       "whatsapp",
       false,
       {},
       {"Owners get detail."}},
      {"member holding a custom role by normalised number",
       Whatsapp("g@g.us", "group", "15550004444@s.whatsapp.net", "member"),
       "whatsapp",
       false,
       {"chef"},
       {"Members get short answers.", "Talk about food."}},
      {"telegram member listed exactly",
       telegram,
       "telegram",
       false,
       {"scout"},
       {"Members get short answers."}},
      {"telegram sender that only normalises to a listed number",
       telegram_number,
       "telegram",
       false,
       {},
       {"Members get short answers."}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto got = ResolveProjection(kCtx, &running, "main", c.principal, std::nullopt);
    ASSERT_TRUE(got.ok()) << got.error().message();
    const PromptInput& in = (*got)->Input;
    EXPECT_EQ(in.Destination, c.destination);
    EXPECT_EQ(in.Documents.OnboardingAllowed, c.onboarding);
    ASSERT_TRUE(in.Documents.Caller);
    EXPECT_EQ(in.Documents.Caller->CustomRoles, c.custom_roles);
    EXPECT_EQ(in.Documents.Caller->Prompts, c.prompts);
  }
}

TEST(ResolveProjection, Refusals) {
  auto running = MakeRunning();
  auto recovering = MakeRunning();
  auto runtime = configuration::Runtime::New(recovering);
  ASSERT_TRUE(runtime.ok());
  ASSERT_TRUE((*runtime)->RequireRecovery("test").ok());
  auto in_recovery = (*runtime)->Snapshot();
  ASSERT_TRUE(in_recovery);

  policy::Principal no_chat = OwnerDirect();
  no_chat.ChatID.clear();
  policy::Principal no_sender = OwnerDirect();
  no_sender.SenderID.clear();
  policy::Principal background = OwnerDirect();
  background.Origin = "background";

  const struct {
    const char* name;
    const configuration::Running* running;
    std::string agent;
    policy::Principal principal;
    const base::Sentinel& want;
  } kCases[] = {
      {"no running configuration", nullptr, "main", OwnerDirect(),
       configuration::ErrRecoveryRequired},
      {"configuration in recovery", &*in_recovery, "main", OwnerDirect(),
       configuration::ErrRecoveryRequired},
      {"empty chat", &running, "main", no_chat, ErrPrompt},
      {"empty sender", &running, "main", no_sender, ErrPrompt},
      {"blocked sender", &running, "main", Whatsapp("g@g.us", "group", "+15550003333", "blocked"),
       ErrPrompt},
      {"chat not routed to the agent", &running, "helper", OwnerDirect(), ErrPrompt},
      {"not an interactive origin", &running, "main", background, ErrPrompt},
      {"role changed since admission", &running, "main",
       Whatsapp("g@g.us", "group", "+15550002222", "member"), ErrPrompt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto got = ResolveProjection(kCtx, c.running, c.agent, c.principal, std::nullopt);
    ASSERT_FALSE(got.ok());
    EXPECT_TRUE(got.error().Is(c.want)) << got.error().message();
  }

  base::CancelScope cancelled = base::WithCancel(kCtx);
  cancelled.Cancel();
  auto got = ResolveProjection(cancelled.context(), &running, "main", OwnerDirect(), std::nullopt);
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(got.error().Is(base::ErrCanceled));
}

policy::Principal Sentinel(std::string sender) {
  policy::Principal p = Whatsapp("g@g.us", "group", std::move(sender), "member");
  p.Origin = "sentinel";
  return p;
}

policy::Configuration Snapshot(const configuration::Running& running, int64_t revision) {
  auto snapshot = policy::DecodeConfiguration(revision, running.JSON(), running.Digest());
  EXPECT_TRUE(snapshot.ok());
  return snapshot.ok() ? *snapshot : policy::Configuration();
}

TEST(ResolveParticipationProjection, MemberWithoutLinksOrNativeCapabilities) {
  auto running = MakeRunning(7);
  // Even a sender configured as blocked takes part as a plain member.
  policy::ParticipationGrant grant("op", Sentinel("+15550003333"), Snapshot(running, 7));
  auto got = ResolveParticipationProjection(kCtx, &running, "main", &grant, std::nullopt);
  ASSERT_TRUE(got.ok()) << got.error().message();
  const PromptInput& in = (*got)->Input;
  ASSERT_TRUE(in.Documents.Caller);
  EXPECT_EQ(in.Documents.Caller->Role, "member");
  EXPECT_TRUE(in.Documents.Caller->CustomRoles.empty());
  EXPECT_EQ(in.Documents.Caller->Prompts, std::vector<std::string>{"Members get short answers."});
  EXPECT_TRUE(in.Linked.empty());
  EXPECT_TRUE(in.Codex.WebSearch.empty());
  EXPECT_TRUE(in.Codex.AllowedDomains.empty());
}

TEST(ResolveParticipationProjection, Refusals) {
  auto running = MakeRunning(7);
  auto unrevisioned = configuration::Running::New(running.JSON(), std::nullopt);
  ASSERT_TRUE(unrevisioned.ok());
  auto runtime = configuration::Runtime::New(running);
  ASSERT_TRUE(runtime.ok());
  ASSERT_TRUE((*runtime)->RequireRecovery("test").ok());
  auto in_recovery = (*runtime)->Snapshot();

  policy::Principal owned = Sentinel("+15550002222");
  owned.OwnerID = "alice";
  policy::Principal local = Sentinel("+15550002222");
  local.LocalSession = true;
  policy::Principal interactive = Sentinel("+15550002222");
  interactive.Origin = "interactive";
  policy::Principal trusted = Sentinel("+15550002222");
  trusted.Role = "trusted";

  policy::ParticipationGrant good("op", Sentinel("+15550002222"), Snapshot(running, 7));
  policy::ParticipationGrant no_snapshot("op", Sentinel("+15550002222"), std::nullopt);
  policy::ParticipationGrant other_revision("op", Sentinel("+15550002222"), Snapshot(running, 6));
  policy::ParticipationGrant with_owner("op", owned, Snapshot(running, 7));
  policy::ParticipationGrant local_session("op", local, Snapshot(running, 7));
  policy::ParticipationGrant not_sentinel("op", interactive, Snapshot(running, 7));
  policy::ParticipationGrant not_member("op", trusted, Snapshot(running, 7));

  const struct {
    const char* name;
    const configuration::Running* running;
    const policy::ParticipationGrant* grant;
  } kCases[] = {
      {"no grant", &running, nullptr},
      {"grant without snapshot", &running, &no_snapshot},
      {"no running configuration", nullptr, &good},
      {"configuration in recovery", &*in_recovery, &good},
      {"running configuration without revision", &*unrevisioned, &good},
      {"snapshot of another revision", &running, &other_revision},
      {"principal with an owner", &running, &with_owner},
      {"local session", &running, &local_session},
      {"not a sentinel principal", &running, &not_sentinel},
      {"not a member", &running, &not_member},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto got = ResolveParticipationProjection(kCtx, c.running, "main", c.grant, std::nullopt);
    ASSERT_FALSE(got.ok());
    EXPECT_TRUE(got.error().Is(ErrPrompt)) << got.error().message();
  }
}

toolregistry::Descriptor Tool(std::string path) {
  toolregistry::Descriptor d;
  d.Path = std::move(path);
  d.Spec.Description = "does " + d.Path;
  d.Spec.Risk = "read_only";
  d.Spec.TimeoutMS = 1000;
  d.Spec.ImplementationDigest = "impl-" + d.Path;
  d.Spec.Idempotent = true;
  d.Input = R"({"type":"object"})";
  d.Output = R"({"type":"object"})";
  return d;
}

TEST(ApplyRegistry, FillsToolsFamiliesAndSkillsOrNothing) {
  toolregistry::Family history{"history", "History", "Read the chat.", "everyday", {}, {}};
  auto registry = toolregistry::Registry::New({Tool("channel.history.read"), Tool("Web.search")},
                                              {{"channel.history", history}});
  ASSERT_TRUE(registry.ok()) << registry.error().message();
  auto view = registry->View({"channel.history.read"});
  ASSERT_TRUE(view.ok());

  Projection p(PromptInput{}, nullptr, "main");
  ASSERT_TRUE(p.ApplyRegistry(kCtx, &*view, {"skill: one"}).ok());
  EXPECT_NE(p.Input.Tools.find(R"("name":"channel__history__read")"), std::string::npos);
  EXPECT_EQ(p.Input.Tools.find("Web__search"), std::string::npos);
  EXPECT_EQ(p.Input.Families, std::vector<Family>{history});
  EXPECT_EQ(p.Input.Skills, std::vector<std::string>{"skill: one"});

  // A skill line that is not UTF-8 refuses and leaves everything as it was.
  Projection q(PromptInput{}, nullptr, "main");
  q.Input.Tools = "[]";
  EXPECT_TRUE(q.ApplyRegistry(kCtx, &*view, {"fine", "bad \xFF"}).Is(ErrPrompt));
  EXPECT_EQ(q.Input.Tools, "[]");
  EXPECT_TRUE(q.Input.Families.empty());
  EXPECT_TRUE(q.Input.Skills.empty());

  EXPECT_TRUE(q.ApplyRegistry(kCtx, nullptr, {}).Is(ErrPrompt));
}

}  // namespace
}  // namespace quorvel::conversation
