#include <gtest/gtest.h>

#include <functional>

#include "control/configuration/running.h"
#include "control/configuration/types.h"
#include "control/toolregistry/errors.h"
#include "control/toolregistry/internal/testing.h"
#include "control/toolregistry/registry.h"

namespace quorvel::toolregistry {
namespace {

using testing::Tool;
using Paths = std::vector<std::string>;

const base::Context kCtx = base::Context::Background();

// One WhatsApp account; owners alice (identity +15550001111) and bob (no identities); a
// trusted and a blocked sender; the owner's direct chat and a group routed to "main".
constexpr std::string_view kSource = R"({
  "schema_version": 20,
  "primary_owner_id": "alice",
  "primary_agent_id": "main",
  "owners": {"alice": {"display_name": "Alice", "identities": {"wa": ["+15550001111"]}},
             "bob": {"display_name": "Bob"}},
  "accounts": {"wa": {"channel": "whatsapp"}},
  "agents": {
    "main": {"display_name": "Main", "instructions": "i",
             "runtime": {"codex": {"web_search": "live"}},
             "workspace": {"capabilities": ["files"]},
             "features": {"browser": {"audience": "owner_only"}, "administration": {},
                          "sentinel": {},
                          "social_media": {"audience": "agent_callers",
                                           "anonymous_public_media_acknowledged": true}}},
    "helper": {"display_name": "Helper", "instructions": "i", "runtime": {}}
  },
  "routing": {
    "sender_roles": {"wa": {"+15550002222": "trusted", "+15550003333": "blocked"}},
    "routes": {
      "dm": {"account": "wa", "conversation": "+15550001111", "agent": "main",
             "access": {"roles": ["owner"]}},
      "group": {"account": "wa", "conversation": "g@g.us", "agent": "main",
                "access": {"roles": ["owner", "trusted", "member"]}}
    }
  }
})";

configuration::Running MakeRunning() {
  auto typed = configuration::DecodeConfigurationType(kCtx, kSource);
  EXPECT_TRUE(typed.ok()) << (typed.ok() ? "" : typed.error().message());
  auto running = configuration::Running::New(typed.ok() ? *typed : "{}", 1);
  EXPECT_TRUE(running.ok());
  return *running;
}

std::vector<Descriptor> Tools() {
  return {Tool("Web.search"),
          Tool("Skill.search"),
          Tool("channel.history.read", "read_only", {"channel.history"}),
          Tool("channel.send_text", "external_write"),
          Tool("Quorvel.group.mute", "reversible_write"),
          Tool("Quorvel.group.list_mutes"),
          Tool("Sentinel.mode.set", "reversible_write"),
          Tool("Quorvel.config.inspect"),
          Tool("Workspace.skill.approve", "reversible_write"),
          Tool("Workspace.fs.text"),
          Tool("Browser.navigate"),
          Tool("agent.ask", "read_only", {"agent.ask"}),
          Tool("Social.acquire")};
}

policy::Principal Chat(std::string chat, std::string kind, std::string sender, std::string role,
                       std::optional<std::string> owner = std::nullopt,
                       std::string origin = "interactive") {
  policy::Principal p;
  p.AccountID = "wa";
  p.Channel = "whatsapp";
  p.ChatID = std::move(chat);
  p.ChatKind = std::move(kind);
  p.SenderID = std::move(sender);
  p.Role = std::move(role);
  p.OwnerID = std::move(owner);
  p.Origin = std::move(origin);
  return p;
}

policy::Principal Local(std::string owner, std::string origin = "local_interactive") {
  policy::Principal p;
  p.AccountID = "local";
  p.Channel = "local";
  p.ChatID = "console";
  p.ChatKind = "direct";
  p.SenderID = owner;
  p.OwnerID = owner;
  p.Role = "owner";
  p.LocalSession = true;
  p.Origin = std::move(origin);
  return p;
}

class ViewsTest : public ::testing::Test {
 protected:
  ViewsTest() : registry_(Registry::New(Tools(), {}).value()), running_(MakeRunning()) {}
  Registry registry_;
  configuration::Running running_;
};

// Every role and origin against the chats: exactly the tools each may use, or the refusal.
TEST_F(ViewsTest, ConversationViewByPrincipal) {
  const Paths kMemberView = {
      "Skill.search",      "Social.acquire", "Web.search",           "Quorvel.group.list_mutes",
      "Workspace.fs.text", "agent.ask",      "channel.history.read", "channel.send_text"};
  const struct {
    const char* name;
    std::string agent;
    policy::Principal principal;
    Paths want;  // empty: refused with ErrNotGranted
  } kCases[] = {
      {"owner in the direct chat",
       "main",
       Chat("+15550001111", "direct", "+15550001111", "owner", "alice"),
       {"Browser.navigate", "Quorvel.config.inspect", "Quorvel.group.list_mutes",
        "Quorvel.group.mute", "Sentinel.mode.set", "Skill.search", "Social.acquire", "Web.search",
        "Workspace.fs.text", "Workspace.skill.approve", "agent.ask", "channel.history.read",
        "channel.send_text"}},
      {"owner in the group: no custodial tools",
       "main",
       Chat("g@g.us", "group", "+15550001111", "owner", "alice"),
       {"Browser.navigate", "Quorvel.group.list_mutes", "Quorvel.group.mute", "Sentinel.mode.set",
        "Skill.search", "Social.acquire", "Web.search", "Workspace.fs.text", "agent.ask",
        "channel.history.read", "channel.send_text"}},
      {"trusted in the group", "main", Chat("g@g.us", "group", "+15550002222", "trusted"),
       kMemberView},
      {"member in the group", "main", Chat("g@g.us", "group", "+15550004444", "member"),
       kMemberView},
      {"blocked in the group", "main", Chat("g@g.us", "group", "+15550003333", "blocked"), {}},
      {"member in the owner's direct chat",
       "main",
       Chat("+15550001111", "direct", "+15550004444", "member"),
       {}},
      {"member in an unrouted chat", "main", Chat("x@g.us", "group", "+15550004444", "member"), {}},
      {"group routed to another agent",
       "helper",
       Chat("g@g.us", "group", "+15550002222", "trusted"),
       {}},
      {"background origin",
       "main",
       Chat("g@g.us", "group", "+15550002222", "trusted", std::nullopt, "background"),
       {}},
      {"schedule origin",
       "main",
       Chat("g@g.us", "group", "+15550002222", "trusted", std::nullopt, "schedule"),
       {}},
      {"sentinel origin",
       "main",
       Chat("g@g.us", "group", "+15550002222", "trusted", std::nullopt, "sentinel"),
       {}},
      {"automation origin",
       "main",
       Chat("g@g.us", "group", "+15550002222", "trusted", std::nullopt, "automation"),
       {}},
      {"delegation origin",
       "main",
       Chat("g@g.us", "group", "+15550002222", "trusted", std::nullopt, "delegation"),
       {}},
      {"system origin",
       "main",
       Chat("g@g.us", "group", "+15550002222", "trusted", std::nullopt, "system"),
       {}},
      {"unknown origin",
       "main",
       Chat("g@g.us", "group", "+15550002222", "trusted", std::nullopt, "unknown"),
       {}},
      {"local session of the primary owner",
       "main",
       Local("alice"),
       {"Browser.navigate", "Quorvel.config.inspect", "Quorvel.group.list_mutes",
        "Quorvel.group.mute", "Skill.search", "Social.acquire", "Web.search", "Workspace.fs.text",
        "Workspace.skill.approve", "agent.ask", "channel.history.read", "channel.send_text"}},
      // Stored as owner, but the configuration rates the sender a member now.
      {"local session of another owner gets the member view",
       "main",
       Local("bob"),
       {"Skill.search", "Social.acquire", "Web.search", "Workspace.fs.text",
        "Workspace.skill.approve", "agent.ask", "channel.history.read", "channel.send_text"}},
      {"local background session", "main", Local("alice", "background"), {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto view = registry_.ConversationView(kCtx, &running_, c.agent, {}, c.principal);
    if (c.want.empty()) {
      EXPECT_TRUE(view.Is(ErrNotGranted));
      continue;
    }
    ASSERT_TRUE(view.ok()) << view.error().message();
    Paths want = c.want;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(view->Paths(), want);
    EXPECT_EQ(view->Digest(), registry_.Digest());
  }
}

TEST_F(ViewsTest, UnattendedViews) {
  policy::Principal background =
      Chat("g@g.us", "group", "+15550002222", "trusted", std::nullopt, "background");
  auto view = registry_.BackgroundView(kCtx, &running_, "main", background);
  ASSERT_TRUE(view.ok()) << view.error().message();
  // Read-only tools and the send tool; never the social acquisition tools.
  EXPECT_EQ(view->Paths(),
            (Paths{"Quorvel.group.list_mutes", "Skill.search", "Web.search", "Workspace.fs.text",
                   "agent.ask", "channel.history.read", "channel.send_text"}));
  policy::Principal interactive = background;
  interactive.Origin = "interactive";
  EXPECT_TRUE(registry_.BackgroundView(kCtx, &running_, "main", interactive).Is(ErrNotGranted));
  Registry without_send = Registry::New({Tool("Web.search")}, {}).value();
  EXPECT_TRUE(without_send.BackgroundView(kCtx, &running_, "main", background).Is(ErrNotGranted));

  policy::Principal delegated = Chat("g@g.us", "group", "+15550002222", "trusted");
  delegated.DelegationChain = {"helper"};
  auto delegation = registry_.DelegationView(kCtx, &running_, "main", delegated);
  ASSERT_TRUE(delegation.ok()) << delegation.error().message();
  EXPECT_EQ(delegation->Paths(),
            (Paths{"Skill.search", "Social.acquire", "Web.search", "Workspace.fs.text"}));
  delegated.DelegationChain = {"helper", "main"};
  EXPECT_TRUE(registry_.DelegationView(kCtx, &running_, "main", delegated).Is(ErrNotGranted));
  delegated.DelegationChain.clear();
  EXPECT_TRUE(registry_.DelegationView(kCtx, &running_, "main", delegated).Is(ErrNotGranted));
}

policy::Schedule OwnerSchedule(bool deliver) {
  policy::Schedule s;
  s.AgentID = "main";
  s.Action = {"wa", "g@g.us", deliver};
  s.Grant.ActorRole = "owner";
  s.Grant.SchemaVersion = 1;
  s.Grant.CreatorID = "+15550001111";
  s.Grant.CreatorAccountID = "wa";
  s.Grant.CreatorChatID = "+15550001111";
  s.Grant.CreatorOwnerID = "alice";
  s.Grant.DestinationAccountID = "wa";
  s.Grant.DestinationChatID = "g@g.us";
  s.Grant.ConfigRevision = 1;
  s.Grant.AuthorityFingerprint =
      policy::ScheduleAuthorityFingerprint("main", s.Grant, s.Action).value();
  return s;
}

TEST_F(ViewsTest, ScheduledView) {
  const Paths read_only = {"Browser.navigate",
                           "Quorvel.config.inspect",
                           "Quorvel.group.list_mutes",
                           "Skill.search",
                           "Web.search",
                           "Workspace.fs.text",
                           "agent.ask",
                           "channel.history.read"};
  auto quiet = registry_.ScheduledView(kCtx, &running_, OwnerSchedule(false));
  ASSERT_TRUE(quiet.ok()) << quiet.error().message();
  EXPECT_EQ(quiet->Paths(), read_only);
  auto delivering = registry_.ScheduledView(kCtx, &running_, OwnerSchedule(true));
  ASSERT_TRUE(delivering.ok());
  Paths with_send = read_only;
  with_send.push_back("channel.send_text");
  EXPECT_EQ(delivering->Paths(), with_send);
  Registry without_send = Registry::New({Tool("Web.search")}, {}).value();
  EXPECT_TRUE(without_send.ScheduledView(kCtx, &running_, OwnerSchedule(true)).Is(ErrNotGranted));
  policy::Schedule stale = OwnerSchedule(true);
  stale.Grant.CreatorOwnerID = "bob";  // no longer the owner of that identity
  EXPECT_TRUE(registry_.ScheduledView(kCtx, &running_, stale).Is(ErrNotGranted));
}

TEST_F(ViewsTest, Inspections) {
  EXPECT_EQ(registry_.AgentToolCount(kCtx, &running_, "main", "owner").value(), 13u);
  EXPECT_EQ(registry_.AgentToolCount(kCtx, &running_, "helper", "member").value(), 7u);
  EXPECT_TRUE(registry_.AgentToolCount(kCtx, &running_, "main", "trusted").Is(ErrRegistry));
  EXPECT_TRUE(registry_.AgentToolCount(kCtx, &running_, "nobody", "owner").Is(ErrNotGranted));

  auto main_targets = registry_.SkillTargetPaths(kCtx, &running_, "main");
  ASSERT_TRUE(main_targets.ok()) << main_targets.error().message();
  EXPECT_EQ(main_targets->first,
            (Paths{"Quorvel.group.list_mutes", "Skill.search", "Social.acquire", "Web.search",
                   "Workspace.fs.text", "agent.ask", "channel.history.read", "channel.send_text"}));
  EXPECT_EQ(main_targets->second,
            (Paths{"Browser.navigate", "Quorvel.config.inspect", "Quorvel.group.list_mutes",
                   "Quorvel.group.mute", "Sentinel.mode.set", "Skill.search", "Social.acquire",
                   "Web.search", "Workspace.fs.text", "Workspace.skill.approve", "agent.ask",
                   "channel.history.read", "channel.send_text"}));
  auto helper_targets = registry_.SkillTargetPaths(kCtx, &running_, "helper");
  ASSERT_TRUE(helper_targets.ok());
  // No custodial path for a non-primary agent; the group owner's mute still stands.
  EXPECT_EQ(helper_targets->second,
            (Paths{"Quorvel.group.list_mutes", "Quorvel.group.mute", "Skill.search", "agent.ask",
                   "channel.history.read", "channel.send_text"}));
  EXPECT_TRUE(registry_.SkillTargetPaths(kCtx, &running_, "nobody").Is(ErrNotGranted));
}

TEST_F(ViewsTest, UnavailableConfiguration) {
  auto runtime = configuration::Runtime::New(running_).value();
  ASSERT_TRUE(runtime->RequireRecovery("test").ok());
  configuration::Running recovering = *runtime->Snapshot();
  policy::Principal owner = Chat("+15550001111", "direct", "+15550001111", "owner", "alice");
  policy::Principal delegated = owner;
  delegated.DelegationChain = {"helper"};
  EXPECT_TRUE(registry_.ConversationView(kCtx, &recovering, "main", {}, owner).Is(ErrRegistry));
  EXPECT_TRUE(registry_.BackgroundView(kCtx, &recovering, "main", owner).Is(ErrRegistry));
  EXPECT_TRUE(registry_.ScheduledView(kCtx, &recovering, OwnerSchedule(true)).Is(ErrRegistry));
  EXPECT_TRUE(registry_.SkillTargetPaths(kCtx, &recovering, "main").Is(ErrRegistry));
  EXPECT_TRUE(registry_.AgentToolCount(kCtx, &recovering, "main", "owner").Is(ErrRegistry));
  EXPECT_TRUE(registry_.DelegationView(kCtx, &recovering, "main", delegated).Is(ErrNotGranted));
  EXPECT_TRUE(registry_.ConversationView(kCtx, nullptr, "main", {}, owner).Is(ErrRegistry));
  EXPECT_TRUE(Registry().ConversationView(kCtx, &running_, "main", {}, owner).Is(ErrRegistry));
}

TEST_F(ViewsTest, CancelledContextEndsTheWalk) {
  base::CancelScope scope = base::WithCancel(kCtx);
  scope.Cancel();
  policy::Principal owner = Chat("+15550001111", "direct", "+15550001111", "owner", "alice");
  auto view = registry_.ConversationView(scope, &running_, "main", {}, owner);
  ASSERT_FALSE(view.ok());
  EXPECT_TRUE(view.error().Is(base::ErrCanceled));
}

}  // namespace
}  // namespace quorvel::toolregistry
