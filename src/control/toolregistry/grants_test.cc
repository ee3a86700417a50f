#include "control/toolregistry/grants.h"

#include <gtest/gtest.h>

#include "base/sha256.h"
#include "control/toolregistry/errors.h"

namespace quorvel::toolregistry {
namespace {

// Agents: "main" (primary; files; web search off; browser for agent callers; sentinel and
// administration on; one owner-only add-on), "files" (files and downloads; execution),
// "other" (browser owner-only; browser feature of the wrong form on "odd").
constexpr std::string_view kGrants = R"({
  "primary_agent_id": "main",
  "agents": {
    "main": {"workspace": {"capabilities": ["files"]}, "runtime": {"codex": {"web_search": "disabled"}},
             "features": {"browser": {"audience": "agent_callers"}, "sentinel": {}, "administration": {},
                          "social_media": null},
             "addons": ["mine"]},
    "files": {"Workspace": {"Capabilities": ["files", "downloads", "execution"]},
              "runtime": {"codex": {"web_search": "live"}}},
    "other": {"features": {"browser": {"audience": "owner_only"}, "administration": {}}},
    "odd": {"features": {"browser": true}}
  },
  "agent_links": [{"from": "files", "capabilities": ["ask", "relay"]}, {"from": "main", "capabilities": ["ask"]}],
  "addons": {"mine": {"package": "acme", "addon": "crm", "audience": "owner_only"},
             "shared": {"package": "acme", "addon": "notes", "audience": "agent_callers"},
             "builtin": {"package": "quorvel", "addon": "core", "audience": "agent_callers"}},
  "stickers": {"enabled": false},
  "owners": {"alice": {}}
})";

grantConfiguration Grants(std::string_view json = kGrants) {
  auto g = decodeGrantConfiguration(json);
  EXPECT_TRUE(g.ok());
  return g.ok() ? *g : grantConfiguration();
}

TEST(DecodeGrantConfiguration, LenientButTyped) {
  grantConfiguration g = Grants();
  EXPECT_EQ(g.Primary, "main");
  EXPECT_EQ(g.Agents.at("files").WorkspaceCapabilities.size(), 3u);  // keys in another case
  EXPECT_EQ(g.Owners, 1u);
  EXPECT_TRUE(decodeGrantConfiguration(R"({"agents":[]})").Is(ErrRegistry));
  EXPECT_TRUE(decodeGrantConfiguration(R"({"stickers":{"enabled":"yes"}})").Is(ErrRegistry));
  EXPECT_TRUE(decodeGrantConfiguration("{").Is(ErrRegistry));
  EXPECT_TRUE(decodeGrantConfiguration(R"({"primary_agent_id":null,"unknown":1})").ok());
}

TEST(PathAllowed, Table) {
  grantConfiguration g = Grants();
  grantConfiguration stickers = g;
  stickers.StickersEnabled = true;
  const struct {
    const char* name;
    const grantConfiguration* grants;
    const char* agent;
    const char* role;
    const char* path;
    std::vector<std::string> run_addons;
    bool want;
  } kCases[] = {
      {"blocked: reference", &g, "main", "blocked", "Reference.lookup", {}, false},
      {"blocked: core", &g, "main", "blocked", "Skill.search", {}, false},
      {"unknown agent", &g, "nobody", "owner", "Skill.search", {}, false},
      {"reference path", &g, "main", "member", "Reference.lookup", {}, true},
      {"core path for a member", &g, "main", "member", "channel.history.read", {}, true},
      {"fs with files", &g, "main", "member", "Workspace.fs.text", {}, true},
      {"fs without files", &g, "other", "owner", "Workspace.fs.text", {}, false},
      {"download with files only", &g, "main", "owner", "Workspace.fs.download", {}, false},
      {"download with files and downloads",
       &g,
       "files",
       "owner",
       "Workspace.fs.download",
       {},
       true},
      {"exec without execution", &g, "main", "owner", "Workspace.exec.profile", {}, false},
      {"exec with execution", &g, "files", "member", "Workspace.exec.profile", {}, true},
      {"web search disabled", &g, "main", "owner", "Web.search", {}, false},
      {"models search disabled", &g, "main", "owner", "Models.search", {}, false},
      {"web search live", &g, "files", "member", "Web.search", {}, true},
      {"sticker media while disabled", &g, "main", "owner", "agent.media.search", {}, false},
      {"sticker media once enabled", &stickers, "main", "member", "agent.media.search", {}, true},
      {"investigate: primary owner", &g, "main", "owner", "agent.investigate", {}, true},
      {"investigate: primary member", &g, "main", "member", "agent.investigate", {}, false},
      {"investigate: other agent's owner", &g, "files", "owner", "agent.investigate", {}, false},
      {"update: primary owner", &g, "main", "owner", "Quorvel.update.apply", {}, true},
      {"relay with a relay link", &g, "files", "member", "agent.relay.send", {}, true},
      {"relay without one", &g, "main", "owner", "agent.relay.send", {}, false},
      {"browser for agent callers", &g, "main", "member", "Browser.navigate", {}, true},
      {"browser owner only, member", &g, "other", "member", "Browser.navigate", {}, false},
      {"browser owner only, owner", &g, "other", "owner", "Browser.navigate", {}, true},
      {"browser absent", &g, "files", "owner", "Browser.navigate", {}, false},
      {"browser value not an object", &g, "odd", "owner", "Browser.navigate", {}, false},
      {"social null is off", &g, "main", "owner", "Social.acquire", {}, false},
      {"administration, owner", &g, "other", "owner", "Quorvel.config.inspect", {}, true},
      {"administration, member", &g, "main", "member", "Quorvel.config.inspect", {}, false},
      {"operator needs the primary agent",
       &g,
       "other",
       "owner",
       "Sentinel.operator.status",
       {},
       false},
      {"operator on the primary agent", &g, "main", "owner", "Sentinel.operator.status", {}, true},
      {"sentinel status by its feature", &g, "main", "member", "Sentinel.status", {}, false},
      {"sentinel status owner", &g, "main", "owner", "Sentinel.status", {}, true},
      {"sentinel status without feature", &g, "files", "owner", "Sentinel.status", {}, false},
      {"channel media list is core", &g, "files", "member", "channel.media.list", {}, true},
      {"other channel media needs recovery",
       &g,
       "files",
       "owner",
       "channel.media.fetch",
       {},
       false},
      {"attached owner-only add-on, owner", &g, "main", "owner", "Ext.acme.crm.search", {}, true},
      {"attached owner-only add-on, member",
       &g,
       "main",
       "member",
       "Ext.acme.crm.search",
       {},
       false},
      {"leased to the run, member", &g, "main", "member", "Ext.acme.crm.search", {"mine"}, true},
      {"unattached add-on", &g, "files", "owner", "Ext.acme.notes.read", {}, false},
      {"leased agent-callers add-on",
       &g,
       "files",
       "member",
       "Ext.acme.notes.read",
       {"shared"},
       true},
      {"package quorvel never grants",
       &g,
       "main",
       "owner",
       "Ext.quorvel.core.run",
       {"builtin"},
       false},
      {"group tool is core", &g, "files", "member", "Quorvel.group.list_mutes", {}, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(pathAllowed(*c.grants, c.agent, c.role, c.path, c.run_addons), c.want);
  }
}

TEST(Feature, OfPaths) {
  EXPECT_EQ(feature("Sentinel.status"), "sentinel");
  EXPECT_EQ(feature("Sentinel.operator.status"), "administration");
  EXPECT_EQ(feature("Quorvel.group.mute"), "");
  EXPECT_EQ(feature("Quorvel.group.propose_join"), "administration");
  EXPECT_EQ(feature("Quorvel.learn.promote"), "house");
  EXPECT_EQ(feature("channel.media.inspect"), "");
  EXPECT_EQ(feature("channel.media.recover"), "media_recovery");
  EXPECT_EQ(feature("schedule.create"), "schedules");
  EXPECT_EQ(feature("Web.search"), "");
}

constexpr std::string_view kAuthority = R"({"primary_owner_id":"alice","primary_agent_id":"main",
"accounts":{"wa":{},"off":{"enabled":false}},
"owners":{"alice":{"display_name":"A","identities":{"wa":["+15550001111"],"off":["+15550001111"]}}},
"agents":{"main":{},"other":{}},"routing":{}})";

policy::Principal Person(std::string role, std::string kind,
                         std::optional<std::string> owner = std::nullopt,
                         std::string account = "wa") {
  policy::Principal p;
  p.AccountID = std::move(account);
  p.Channel = "whatsapp";
  p.ChatID = kind == "group" ? "g@g.us" : "+15550001111";
  p.ChatKind = std::move(kind);
  p.SenderID = owner ? "+15550001111" : "+15550002222";
  p.OwnerID = std::move(owner);
  p.Role = std::move(role);
  p.Origin = "interactive";
  return p;
}

TEST(SurfaceAllowed, Table) {
  auto authority = policy::DecodeEffectiveConfiguration(kAuthority, base::Sha256Hex(kAuthority));
  ASSERT_TRUE(authority.ok());
  grantConfiguration g = Grants();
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
  policy::Principal delegated = Person("owner", "direct", "alice");
  delegated.DelegationChain = {"other"};
  const struct {
    const char* name;
    const char* agent;
    const char* path;
    policy::Principal principal;
    bool want;
  } kCases[] = {
      {"mode set by the group owner", "main", "Sentinel.mode.set",
       Person("owner", "group", "alice"), true},
      {"mode set in a local session", "main", "Sentinel.mode.set", local, false},
      {"mode set on a disabled account", "main", "Sentinel.mode.set",
       Person("owner", "group", "alice", "off"), false},
      {"mode set by a trusted sender", "main", "Sentinel.mode.set", Person("trusted", "group"),
       false},
      {"list mutes, trusted in a group", "main", "Quorvel.group.list_mutes",
       Person("trusted", "group"), true},
      {"list mutes, trusted in a direct chat", "main", "Quorvel.group.list_mutes",
       Person("trusted", "direct"), false},
      {"list mutes on a disabled account", "main", "Quorvel.group.list_mutes",
       Person("member", "group", std::nullopt, "off"), true},
      {"mute by a member", "main", "Quorvel.group.mute", Person("member", "group"), false},
      {"mute by the owner", "other", "Quorvel.group.mute", Person("owner", "group", "alice"), true},
      {"mute by a delegated owner", "main", "Quorvel.group.mute", delegated, false},
      {"skill create anywhere", "other", "Workspace.skill.create", Person("member", "group"), true},
      {"skill approve by the custodian", "main", "Workspace.skill.approve",
       Person("owner", "direct", "alice"), true},
      {"skill approve on another agent", "other", "Workspace.skill.approve",
       Person("owner", "direct", "alice"), false},
      {"skill approve in a group", "main", "Workspace.skill.approve",
       Person("owner", "group", "alice"), false},
      {"administration in a local session", "main", "Quorvel.config.inspect", local, true},
      {"administration by a member", "main", "Quorvel.config.inspect", Person("member", "direct"),
       false},
      {"ordinary tool", "other", "Web.search", Person("member", "group"), true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(surfaceAllowed(g, *authority, c.agent, c.path, c.principal), c.want);
  }
}

}  // namespace
}  // namespace quorvel::toolregistry
