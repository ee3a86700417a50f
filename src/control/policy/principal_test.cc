#include "control/policy/principal.h"

#include <gtest/gtest.h>

#include <functional>

#include "base/json_writer.h"
#include "base/sha256.h"
#include "control/policy/configuration.h"
#include "control/policy/errors.h"
#include "control/policy/schedule.h"
#include "control/policy/store.h"
#include "control/policy/task.h"

namespace quorvel::policy {
namespace {

constexpr std::string_view kConfig = R"({
  "primary_owner_id": "alice",
  "primary_agent_id": "main",
  "accounts": {"wa": {}, "tg": {"channel": "telegram"}, "off": {"enabled": false}},
  "owners": {
    "alice": {"display_name": "Alice", "identities": {"wa": ["+15550001111"], "tg": ["100"]}},
    "bob": {"display_name": "Bob", "identities": {"wa": ["+15550009999"]}}
  },
  "agents": {"main": {}, "helper": {}},
  "routing": {
    "sender_roles": {"wa": {"+15550002222": "trusted", "+15550003333": "blocked"},
                     "tg": {"300": "trusted"}},
    "routes": {
      "a-group": {"account": "wa", "conversation": "group@g.us", "agent": "main",
                  "access": {"roles": ["owner", "trusted"], "senders": ["+15550005555"]}},
      "b-group": {"account": "wa", "conversation": "group@g.us", "agent": "helper",
                  "access": {"roles": ["member"]}},
      "dm": {"account": "wa", "conversation": "+15550001111", "agent": "main",
             "access": {"roles": ["owner"]}},
      "tg-chat": {"account": "tg", "conversation": "-100123", "agent": "main",
                  "access": {"roles": ["owner", "trusted", "member"]}},
      "tg-dm": {"account": "tg", "conversation": "4711", "agent": "helper",
                "access": {"roles": ["member"]}}
    }
  },
  "automations": {
    "local-job": {"enabled": true, "run": {"agent": "main"}},
    "tg-job": {"enabled": true, "run": {"agent": "main"}, "delivery": {"route": "tg-chat"}},
    "tg-dm-job": {"enabled": true, "run": {"agent": "helper"}, "delivery": {"route": "tg-dm"}},
    "off-job": {"enabled": false, "run": {"agent": "main"}}
  }
})";

Configuration Decode(std::string_view json) {
  auto c = DecodeEffectiveConfiguration(json, base::Sha256Hex(json));
  EXPECT_TRUE(c.ok()) << (c.ok() ? "" : c.error().message());
  return c.ok() ? *c : Configuration();
}

// kConfig with `from` replaced by `to`.
std::string Replaced(std::string_view from, std::string_view to) {
  std::string s(kConfig);
  size_t at = s.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) s.replace(at, from.size(), to);
  return s;
}

// The JSON object of a principal as an admitting subsystem writes it.
std::string PrincipalJSON(const Principal& p) {
  base::json::Writer w;
  w.BeginObject();
  w.Key("account_id").String(p.AccountID);
  w.Key("channel").String(p.Channel);
  w.Key("chat_id").String(p.ChatID);
  w.Key("chat_kind").String(p.ChatKind);
  w.Key("sender_id").String(p.SenderID);
  if (p.OwnerID) w.Key("owner_id").String(*p.OwnerID);
  w.Key("role").String(p.Role);
  w.Key("local_session").Bool(p.LocalSession);
  w.Key("origin").String(p.Origin);
  w.Key("delegation_chain").BeginArray();
  for (const auto& a : p.DelegationChain) w.String(a);
  w.EndArray();
  w.EndObject();
  return w.Take();
}

Principal Interactive(std::string account, std::string channel, std::string chat, std::string kind,
                      std::string sender, std::string role,
                      std::optional<std::string> owner = std::nullopt) {
  Principal p;
  p.AccountID = std::move(account);
  p.Channel = std::move(channel);
  p.ChatID = std::move(chat);
  p.ChatKind = std::move(kind);
  p.SenderID = std::move(sender);
  p.Role = std::move(role);
  p.OwnerID = std::move(owner);
  p.Origin = "interactive";
  return p;
}

Principal Local(std::string owner, std::string origin = "local_interactive") {
  Principal p;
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

TEST(DecodePrincipal, Members) {
  auto p = DecodePrincipal(
      R"({"account_id":"wa","channel":"whatsapp","chat_id":"c","chat_kind":"odd","sender_id":"s",)"
      R"("role":"guest","local_session":false,"activation_reason":"x",)"
      R"("operation_id":"{0A1B2C3D-0000-4000-8000-00000000000F}","owner_id":null,"transport_id":"t"})");
  ASSERT_TRUE(p.ok()) << p.error().message();
  EXPECT_EQ(p->Origin, "unknown");
  EXPECT_EQ(p->ChatKind, "odd");
  EXPECT_EQ(p->Role, "guest");
  EXPECT_EQ(p->OperationID, "0a1b2c3d-0000-4000-8000-00000000000f");
  EXPECT_FALSE(p->OwnerID.has_value());
  EXPECT_EQ(p->TransportID, "t");
  EXPECT_TRUE(p->DelegationChain.empty());
}

TEST(DecodePrincipal, RefusesFaults) {
  const std::string base =
      R"("account_id":"wa","channel":"whatsapp","chat_id":"c","chat_kind":"direct","sender_id":"s","role":"member")";
  const struct {
    const char* name;
    std::string json;
  } kCases[] = {
      {"without local_session", "{" + base + "}"},
      {"local_session null", "{" + base + R"(,"local_session":null})"},
      {"origin outside the nine", "{" + base + R"(,"local_session":false,"origin":"chat"})"},
      {"delegation chain null", "{" + base + R"(,"local_session":false,"delegation_chain":null})"},
      {"delegation chain with a number",
       "{" + base + R"(,"local_session":false,"delegation_chain":[1]})"},
      {"operation id no UUID", "{" + base + R"(,"local_session":false,"operation_id":"op-1"})"},
      {"role null",
       R"({"account_id":"wa","channel":"whatsapp","chat_id":"c","chat_kind":"direct","sender_id":"s","role":null,"local_session":false})"},
      {"repeated member", "{" + base + R"(,"role":"owner","local_session":false})"},
      {"not an object", "[]"},
      {"empty", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(DecodePrincipal(c.json).Is(ErrSnapshot));
  }
}

TEST(DecodeOperationPrincipal, LocalChannel) {
  const std::string json =
      R"({"account_id":"local","chat_id":"c","chat_kind":"direct","sender_id":"alice","role":"owner","local_session":true,"channel":null})";
  auto p = DecodeOperationPrincipal("local", json);
  ASSERT_TRUE(p.ok()) << p.error().message();
  EXPECT_EQ(p->Channel, "local");
  EXPECT_TRUE(DecodeOperationPrincipal("wa", json).Is(ErrSnapshot));
}

// Each row is one principal held against one chat and agent.
TEST(CurrentInteractivePrincipal, Table) {
  Configuration c = Decode(kConfig);
  const std::string group = "group@g.us";
  auto with = [](Principal p, const std::function<void(Principal&)>& edit) {
    edit(p);
    return p;
  };
  const Principal owner_group =
      Interactive("wa", "whatsapp", group, "group", "+15550001111", "owner", "alice");
  const struct {
    const char* name;
    std::string account, chat, agent;
    Principal principal;
    bool want;
  } kCases[] = {
      {"owner in the group, first route's agent", "wa", group, "main", owner_group, true},
      {"same owner, second route's agent", "wa", group, "helper", owner_group, false},
      {"trusted sender by role", "wa", group, "main",
       Interactive("wa", "whatsapp", group, "group", "+15550002222", "trusted"), true},
      {"trusted sender written with the server suffix", "wa", group, "main",
       Interactive("wa", "whatsapp", group, "group", "15550002222@s.whatsapp.net", "trusted"),
       true},
      {"member admitted only by the second route", "wa", group, "main",
       Interactive("wa", "whatsapp", group, "group", "+15550006666", "member"), false},
      {"member admitted by name", "wa", group, "main",
       Interactive("wa", "whatsapp", group, "group", "15550005555@s.whatsapp.net", "member"), true},
      {"blocked sender", "wa", group, "main",
       Interactive("wa", "whatsapp", group, "group", "+15550003333", "blocked"), false},
      {"stored role differs from today's", "wa", group, "main",
       Interactive("wa", "whatsapp", group, "group", "+15550002222", "owner"), false},
      {"owner binding changed", "wa", group, "main",
       Interactive("wa", "whatsapp", group, "group", "+15550001111", "owner", "bob"), false},
      {"owner binding lost", "wa", group, "main",
       Interactive("wa", "whatsapp", group, "group", "+15550001111", "owner"), false},
      {"delegated", "wa", group, "main",
       with(owner_group, [](Principal& p) { p.DelegationChain = {"helper"}; }), false},
      {"origin background is not interactive", "wa", group, "main",
       with(owner_group, [](Principal& p) { p.Origin = "background"; }), false},
      {"origin schedule", "wa", group, "main",
       with(owner_group, [](Principal& p) { p.Origin = "schedule"; }), false},
      {"channel differs from the account's", "wa", group, "main",
       with(owner_group, [](Principal& p) { p.Channel = "telegram"; }), false},
      {"another chat", "wa", "other@g.us", "main",
       with(owner_group, [](Principal& p) { p.ChatID = "other@g.us"; }), false},
      {"chat of the principal differs", "wa", group, "main",
       with(owner_group, [](Principal& p) { p.ChatID = "other@g.us"; }), false},
      {"unknown agent", "wa", group, "nobody", owner_group, false},
      {"disabled account", "off", "c", "main",
       Interactive("off", "whatsapp", "c", "direct", "x", "member"), false},
      {"owner's direct chat", "wa", "+15550001111", "main",
       Interactive("wa", "whatsapp", "+15550001111", "direct", "+15550001111", "owner", "alice"),
       true},
      {"direct chat bound in another form", "wa", "15550001111@s.whatsapp.net", "main",
       Interactive("wa", "whatsapp", "15550001111@s.whatsapp.net", "direct", "+15550001111",
                   "owner", "alice"),
       true},
      {"telegram member", "tg", "-100123", "main",
       Interactive("tg", "telegram", "-100123", "group", "555", "member"), true},
      {"interactive on account local", "local", "console", "main",
       with(Local("alice"), [](Principal& p) { p.Origin = "interactive"; }), false},
      {"local owner session", "local", "console", "main", Local("alice"), true},
      {"local session of a non-primary owner", "local", "console", "main", Local("bob"), true},
      {"local session of no owner", "local", "console", "main", Local("carol"), false},
      {"local session whose owner is not the sender", "local", "console", "main",
       with(Local("alice"), [](Principal& p) { p.OwnerID = "bob"; }), false},
      {"local but no local session", "local", "console", "main",
       with(Local("alice"), [](Principal& p) { p.LocalSession = false; }), false},
  };
  for (const auto& k : kCases) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(c.CurrentInteractivePrincipal(k.account, k.chat, k.agent, k.principal), k.want);
  }
}

TEST(CurrentBackgroundPrincipal, Routed) {
  Configuration c = Decode(kConfig);
  Principal p = Interactive("tg", "telegram", "-100123", "group", "300", "trusted");
  EXPECT_FALSE(c.CurrentBackgroundPrincipal("tg", "-100123", "main", p));  // interactive
  p.Origin = "background";
  EXPECT_TRUE(c.CurrentBackgroundPrincipal("tg", "-100123", "main", p));
  EXPECT_FALSE(c.CurrentInteractivePrincipal("tg", "-100123", "main", p));
  Principal local = Local("alice", "background");
  EXPECT_TRUE(c.CurrentBackgroundPrincipal("local", "console", "main", local));
  local.Role = "member";
  EXPECT_FALSE(c.CurrentBackgroundPrincipal("local", "console", "main", local));
  local = Local("alice", "background");
  local.Channel = "whatsapp";
  EXPECT_FALSE(c.CurrentBackgroundPrincipal("local", "console", "main", local));
}

std::string AutomationPrincipalJSON(std::string_view id, std::string_view account,
                                    std::string_view chat, std::string_view route,
                                    int64_t revision = 3) {
  base::json::Writer w;
  w.BeginObject()
      .Key("account_id")
      .String(account)
      .Key("chat_id")
      .String(chat)
      .Key("chat_kind")
      .String("automation")
      .Key("sender_id")
      .String("automation:" + std::string(id))
      .Key("role")
      .String("member")
      .Key("local_session")
      .Bool(false)
      .Key("delegation_chain")
      .BeginArray()
      .EndArray()
      .Key("automation_id")
      .String(id)
      .Key("config_revision")
      .Int(revision)
      .Key("delivery_route");
  if (route.empty()) {
    w.Null();
  } else {
    w.String(route);
  }
  w.EndObject();
  return w.Take();
}

TaskRecord Task(std::string account, std::string chat, std::string agent, std::string requester,
                std::string principal_json) {
  TaskRecord t;
  t.ID = "task-1";
  t.OperationID = "7f000000-0000-4000-8000-000000000001";
  t.OriginAccountID = std::move(account);
  t.OriginChatID = std::move(chat);
  t.AgentID = std::move(agent);
  t.RequesterID = std::move(requester);
  t.PrincipalJSON = std::move(principal_json);
  return t;
}

TEST(BackgroundTaskPrincipal, FromAutomations) {
  Configuration c = Decode(kConfig);
  auto local = c.backgroundTaskPrincipal(
      Task("local", "automation:local-job", "main", "automation:local-job",
           AutomationPrincipalJSON("local-job", "local", "automation:local-job", "")));
  ASSERT_TRUE(local.ok()) << local.error().message();
  EXPECT_EQ(local->Channel, "local");
  EXPECT_EQ(local->Origin, "background");
  EXPECT_EQ(local->automationID, "local-job");

  auto group = c.backgroundTaskPrincipal(
      Task("tg", "-100123", "main", "automation:tg-job",
           AutomationPrincipalJSON("tg-job", "tg", "-100123", "tg-chat")));
  ASSERT_TRUE(group.ok()) << group.error().message();
  EXPECT_EQ(group->Channel, "telegram");
  EXPECT_EQ(group->ChatKind, "group");

  auto direct =
      c.backgroundTaskPrincipal(Task("tg", "4711", "helper", "automation:tg-dm-job",
                                     AutomationPrincipalJSON("tg-dm-job", "tg", "4711", "tg-dm")));
  ASSERT_TRUE(direct.ok()) << direct.error().message();
  EXPECT_EQ(direct->ChatKind, "direct");

  const struct {
    const char* name;
    TaskRecord task;
  } kRefused[] = {
      {"disabled automation",
       Task("local", "automation:off-job", "main", "automation:off-job",
            AutomationPrincipalJSON("off-job", "local", "automation:off-job", ""))},
      {"another agent than the automation runs",
       Task("local", "automation:local-job", "helper", "automation:local-job",
            AutomationPrincipalJSON("local-job", "local", "automation:local-job", ""))},
      {"without route outside its own chat",
       Task("local", "elsewhere", "main", "automation:local-job",
            AutomationPrincipalJSON("local-job", "local", "elsewhere", ""))},
      {"principal names another chat than the task",
       Task("tg", "-100123", "main", "automation:tg-job",
            AutomationPrincipalJSON("tg-job", "tg", "-100999", "tg-chat"))},
      {"route other than the automation's",
       Task("tg", "4711", "main", "automation:tg-job",
            AutomationPrincipalJSON("tg-job", "tg", "4711", "tg-dm"))},
      {"eleventh member",
       Task("local", "automation:local-job", "main", "automation:local-job",
            AutomationPrincipalJSON("local-job", "local", "automation:local-job", "")
                .insert(1, R"("extra":1,)"))},
  };
  for (const auto& k : kRefused) {
    SCOPED_TRACE(k.name);
    EXPECT_TRUE(c.backgroundTaskPrincipal(k.task).Is(ErrAuthority));
  }

  // A disabled account refuses the derivation itself.
  std::string disabled = Replaced(R"("tg": {"channel": "telegram"})",
                                  R"("tg": {"channel": "telegram", "enabled": false})");
  EXPECT_TRUE(
      BackgroundTaskPrincipal(disabled, base::Sha256Hex(disabled),
                              Task("tg", "-100123", "main", "automation:tg-job",
                                   AutomationPrincipalJSON("tg-job", "tg", "-100123", "tg-chat")))
          .Is(ErrAuthority));
  // An ordinary request principal is decoded but not judged here.
  Principal routed = Interactive("tg", "telegram", "-100123", "group", "300", "trusted");
  auto request =
      c.backgroundTaskPrincipal(Task("tg", "-100123", "main", "300", PrincipalJSON(routed)));
  ASSERT_TRUE(request.ok());
  EXPECT_EQ(request->Origin, "interactive");
}

TEST(DecodeAutomationPrincipal, RefusesForms) {
  const std::string good = AutomationPrincipalJSON("x", "local", "automation:x", "");
  ASSERT_TRUE(decodeAutomationPrincipal(good).ok());
  auto replaced = [&](std::string_view from, std::string_view to) {
    std::string s = good;
    s.replace(s.find(from), from.size(), to);
    return s;
  };
  const struct {
    const char* name;
    std::string json;
  } kCases[] = {
      {"local_session null", replaced(R"("local_session":false)", R"("local_session":null)")},
      {"delegation null", replaced(R"("delegation_chain":[])", R"("delegation_chain":null)")},
      {"delegation spaced", replaced(R"("delegation_chain":[])", R"("delegation_chain":[ ])")},
      {"foreign sender",
       replaced(R"("sender_id":"automation:x")", R"("sender_id":"automation:y")")},
      {"negative revision", replaced(R"("config_revision":3)", R"("config_revision":-1)")},
      {"fractional revision", replaced(R"("config_revision":3)", R"("config_revision":3.0)")},
      {"chat kind", replaced(R"("chat_kind":"automation")", R"("chat_kind":"direct")")},
      {"missing route", replaced(R"(,"delivery_route":null)", "")},
  };
  for (const auto& k : kCases) {
    SCOPED_TRACE(k.name);
    EXPECT_TRUE(decodeAutomationPrincipal(k.json).Is(ErrAuthority));
  }
}

TEST(AutomationFingerprint, BindsValuesNotLayout) {
  const std::string json = AutomationPrincipalJSON("x", "local", "automation:x", "");
  auto a = decodeAutomationPrincipal(json);
  ASSERT_TRUE(a.ok());
  auto base = automationFingerprint(*a, "main", json);
  ASSERT_TRUE(base.ok());
  EXPECT_EQ(base->size(), 64u);
  std::string spaced = json;
  spaced.insert(1, "  ");
  EXPECT_EQ(automationFingerprint(*a, "main", spaced).value(), *base);
  EXPECT_NE(automationFingerprint(*a, "helper", json).value(), *base);
  automationPrincipal other = *a;
  other.Revision = 4;
  EXPECT_NE(automationFingerprint(other, "main", json).value(), *base);
  std::string changed = json;
  changed.replace(changed.find("local\""), 5, "lokal");
  EXPECT_NE(automationFingerprint(*a, "main", changed).value(), *base);
  EXPECT_TRUE(automationFingerprint(*a, "main", "{").Is(ErrAuthority));
}

TEST(AutomationOperationPrincipal, ChecksRevisionAndFingerprint) {
  Configuration c = Decode(kConfig);
  const std::string json =
      AutomationPrincipalJSON("local-job", "local", "automation:local-job", "");
  AcceptedOperation op;
  op.ID = "7f000000-0000-4000-8000-000000000002";
  op.Kind = "automation";
  op.AccountID = "local";
  op.ChatID = "automation:local-job";
  op.AgentID = "main";
  op.ConfigRevision = 3;
  op.PrincipalJSON = json;
  op.AuthorityFingerprint =
      automationFingerprint(*decodeAutomationPrincipal(json), "main", json).value();
  auto p = c.AutomationOperationPrincipal(&op);
  ASSERT_TRUE(p.ok()) << p.error().message();
  EXPECT_EQ(p->OperationID, op.ID);
  AcceptedOperation other_revision = op;
  other_revision.ConfigRevision = 4;
  EXPECT_TRUE(c.AutomationOperationPrincipal(&other_revision).Is(ErrAuthority));
  AcceptedOperation other_fingerprint = op;
  other_fingerprint.AuthorityFingerprint = std::string(64, '0');
  EXPECT_TRUE(c.AutomationOperationPrincipal(&other_fingerprint).Is(ErrAuthority));
  EXPECT_TRUE(c.AutomationOperationPrincipal(nullptr).Is(ErrAuthority));
}

TEST(CustodianOwner, OnlyThePrimaryAgentsOwnerInDirectOrLocal) {
  Configuration c = Decode(kConfig);
  Principal dm =
      Interactive("wa", "whatsapp", "+15550001111", "direct", "+15550001111", "owner", "alice");
  EXPECT_EQ(c.CustodianOwner("main", dm), "alice");
  EXPECT_FALSE(c.CustodianOwner("helper", dm).has_value());
  Principal in_group = dm;
  in_group.ChatKind = "group";
  EXPECT_FALSE(c.CustodianOwner("main", in_group).has_value());
  Principal delegated = dm;
  delegated.DelegationChain = {"main"};
  EXPECT_FALSE(c.CustodianOwner("main", delegated).has_value());
  Principal stolen = dm;
  stolen.OwnerID = "bob";  // the sender is alice's identity
  EXPECT_FALSE(c.CustodianOwner("main", stolen).has_value());
  EXPECT_EQ(c.CustodianOwner("main", Local("bob")), "bob");
  Principal local_other = Local("bob");
  local_other.SenderID = "alice";
  EXPECT_FALSE(c.CustodianOwner("main", local_other).has_value());
}

Schedule MakeSchedule(std::string role, std::string creator, std::string creator_account,
                      std::optional<std::string> owner, std::string account, std::string chat) {
  Schedule s;
  s.AgentID = "main";
  s.Action.AccountID = account;
  s.Action.ChatID = chat;
  s.Grant.ActorRole = std::move(role);
  s.Grant.SchemaVersion = 1;
  s.Grant.CreatorID = std::move(creator);
  s.Grant.CreatorAccountID = std::move(creator_account);
  s.Grant.CreatorChatID = "own-chat";
  s.Grant.CreatorOwnerID = std::move(owner);
  s.Grant.DestinationAccountID = account;
  s.Grant.DestinationChatID = chat;
  s.Grant.ConfigRevision = 2;
  s.Grant.AuthorityFingerprint = ScheduleAuthorityFingerprint(s.AgentID, s.Grant, s.Action).value();
  return s;
}

TEST(CurrentSchedule, CreatorRecipientAndFingerprint) {
  Configuration c = Decode(kConfig);
  Schedule owner = MakeSchedule("owner", "+15550001111", "wa", "alice", "tg", "4711");
  EXPECT_TRUE(c.CurrentSchedule(owner));
  Schedule tampered = owner;
  tampered.AgentID = "helper";
  EXPECT_FALSE(c.CurrentSchedule(tampered));
  Schedule trusted_routed = MakeSchedule("trusted", "300", "tg", std::nullopt, "tg", "-100123");
  EXPECT_TRUE(c.CurrentSchedule(trusted_routed));
  Schedule trusted_unrouted = MakeSchedule("trusted", "300", "tg", std::nullopt, "tg", "4711");
  EXPECT_FALSE(c.CurrentSchedule(trusted_unrouted));

  // Once the trusted sender is a member, or the owner identity is removed, they stop.
  Configuration d = Decode(Replaced(R"("300": "trusted")", R"("300": "member")"));
  EXPECT_FALSE(d.CurrentSchedule(trusted_routed));
  Configuration r = Decode(Replaced(R"("wa": ["+15550001111"], )", ""));
  EXPECT_FALSE(r.CurrentSchedule(owner));

  Schedule local = MakeSchedule("owner", "bob", "local", "bob", "wa", "group@g.us");
  local.Grant.CreatorLocalSession = true;
  local.Grant.AuthorityFingerprint =
      ScheduleAuthorityFingerprint(local.AgentID, local.Grant, local.Action).value();
  EXPECT_TRUE(c.CurrentSchedule(local));
  Schedule member = MakeSchedule("member", "+15550006666", "wa", std::nullopt, "wa", "group@g.us");
  EXPECT_FALSE(c.CurrentScheduleCreator(member.Grant));
  Schedule missing_creator = owner;
  missing_creator.Grant.CreatorID.reset();
  EXPECT_FALSE(
      ScheduleAuthorityFingerprint("main", missing_creator.Grant, missing_creator.Action).ok());
}

}  // namespace
}  // namespace quorvel::policy
