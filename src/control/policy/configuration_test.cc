#include "control/policy/configuration.h"

#include <gtest/gtest.h>

#include "base/sha256.h"
#include "control/policy/errors.h"
#include "control/policy/identity.h"

namespace quorvel::policy {
namespace {

// Owners alice (primary) and bob; WhatsApp account "wa", Telegram account "tg", disabled
// account "off"; sender roles on "wa"; two routes.
constexpr std::string_view kConfig = R"({
  "schema_version": 20,
  "primary_owner_id": "alice",
  "primary_agent_id": "main",
  "listen": "127.0.0.1:8790",
  "accounts": {"wa": {}, "tg": {"channel": "telegram", "telegram_token_env": "T"},
               "off": {"enabled": false}},
  "owners": {
    "bob": {"display_name": "Bob", "identities": {"wa": ["15550009999@s.whatsapp.net", "shared"],
                                                   "tg": ["200"]}},
    "alice": {"display_name": "Alice", "identities": {"wa": ["+15550001111", "shared"],
                                                       "tg": ["100", "099"]}}
  },
  "agents": {"main": {"display_name": "Main"}, "helper": {}},
  "routing": {
    "sender_roles": {"wa": {"+15550002222": "trusted", "+15550003333": "blocked",
                            "shared": "blocked", "weird-key": "trusted"}},
    "routes": {
      "b": {"account": "wa", "conversation": "group@g.us", "agent": "helper",
            "access": {"roles": ["member"]}},
      "a": {"account": "wa", "conversation": "group@g.us", "agent": "main",
            "access": {"roles": ["trusted"], "senders": ["+15550004444"]},
            "activation": {"mode": "addressed"}}
    }
  },
  "automations": {"daily": {"enabled": true, "run": {"agent": "main", "extra": 1},
                            "delivery": null, "schedule": "x"}}
})";

Configuration Decode(std::string_view json) {
  auto c = DecodeEffectiveConfiguration(json, base::Sha256Hex(json));
  EXPECT_TRUE(c.ok()) << (c.ok() ? "" : c.error().message());
  return c.ok() ? *c : Configuration();
}

// kConfig with `from` replaced by `to` (exactly once).
std::string Edit(std::string_view from, std::string_view to) {
  std::string s(kConfig);
  size_t at = s.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) s.replace(at, from.size(), to);
  return s;
}

TEST(DecodeConfiguration, ReadsTheAuthorityMembers) {
  auto c = DecodeConfiguration(7, kConfig, base::Sha256Hex(kConfig));
  ASSERT_TRUE(c.ok()) << c.error().message();
  EXPECT_EQ(c->Revision(), 7);
  EXPECT_EQ(c->Digest(), base::Sha256Hex(kConfig));
  EXPECT_EQ(c->PrimaryOwnerID(), "alice");
  EXPECT_TRUE(c->OwnerConfigured("bob"));
  EXPECT_FALSE(c->OwnerConfigured("carol"));
  EXPECT_TRUE(c->AgentConfigured("helper"));
  // An account without channel and enabled is an enabled WhatsApp account.
  EXPECT_EQ(c->AccountChannel("wa"), "whatsapp");
  EXPECT_TRUE(c->WhatsAppAccountEnabled("wa"));
  EXPECT_EQ(c->AccountChannel("tg"), "telegram");
  EXPECT_TRUE(c->TransportAccountEnabled("tg", "telegram"));
  EXPECT_FALSE(c->TransportAccountEnabled("tg", "whatsapp"));
  EXPECT_FALSE(c->AccountChannel("off").has_value());
  EXPECT_FALSE(c->WhatsAppAccountEnabled("off"));
  EXPECT_FALSE(c->AccountChannel("local").has_value());
}

TEST(DecodeConfiguration, RefusesFaults) {
  const std::string digest = base::Sha256Hex(kConfig);
  std::string flipped = digest;
  flipped[10] = flipped[10] == '0' ? '1' : '0';
  std::string upper = digest;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  const struct {
    const char* name;
    int64_t revision;
    std::string json;
    std::string digest;  // empty: the digest of json
  } kCases[] = {
      {"revision 0 for a saved revision", 0, std::string(kConfig), ""},
      {"negative revision", -1, std::string(kConfig), ""},
      {"one hex digit differs", 1, std::string(kConfig), flipped},
      {"upper-case digest", 1, std::string(kConfig), upper},
      {"enabled null", 1, Edit(R"("off": {"enabled": false})", R"("off": {"enabled": null})"), ""},
      {"enabled as text", 1, Edit(R"("off": {"enabled": false})", R"("off": {"enabled": "no"})"),
       ""},
      {"unknown channel", 1, Edit(R"("channel": "telegram")", R"("channel": "signal")"), ""},
      {"unknown account member", 1, Edit(R"("wa": {})", R"("wa": {"x": 1})"), ""},
      {"owner without display name", 1, Edit(R"("display_name": "Bob", )", ""), ""},
      {"identity list with a number", 1, Edit(R"("tg": ["200"])", R"("tg": [200])"), ""},
      {"identity list null", 1, Edit(R"("tg": ["200"])", R"("tg": null)"), ""},
      {"agent that is not an object", 1, Edit(R"("helper": {})", R"("helper": 1)"), ""},
      {"role outside the four", 1,
       Edit(R"("+15550002222": "trusted")", R"("+15550002222": "admin")"), ""},
      {"route role outside the four", 1, Edit(R"("roles": ["member"])", R"("roles": ["guest"])"),
       ""},
      {"route names differing only in case", 1, Edit(R"("b": {"account")", R"("A": {"account")"),
       ""},
      {"route without access", 1,
       Edit(R"(, "agent": "helper",
            "access": {"roles": ["member"]})",
            R"(, "agent": "helper")"),
       ""},
      {"unknown routing member", 1, Edit(R"("routing": {)", R"("routing": {"x": 1,)"), ""},
      {"repeated known member", 1,
       Edit(R"("primary_agent_id": "main",)",
            R"("primary_agent_id": "main", "primary_agent_id": "main",)"),
       ""},
      {"missing routing", 1, Edit(R"("routing": {)", R"("routingx": {)"), ""},
      {"automation enabled of the wrong type", 1,
       Edit(R"({"enabled": true, "run")", R"({"enabled": 1, "run")"), ""},
      {"primary owner null", 1,
       Edit(R"("primary_owner_id": "alice")", R"("primary_owner_id": null)"), ""},
      {"not an object", 1, "[]", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string d = c.digest.empty() ? base::Sha256Hex(c.json) : c.digest;
    auto got = DecodeConfiguration(c.revision, c.json, d);
    ASSERT_FALSE(got.ok());
    EXPECT_TRUE(got.error().Is(ErrSnapshot));
  }
}

TEST(DecodeConfiguration, WithoutRoutesAndAutomations) {
  Configuration c = Decode(
      R"({"primary_owner_id":"o","primary_agent_id":"a","accounts":{},"owners":{},"agents":{},"routing":{}})");
  EXPECT_EQ(c.SenderRole("wa", "x"), "member");
  EXPECT_TRUE(c.OwnerIdentities("wa").empty());
  EXPECT_FALSE(c.ApprovalOwner("wa").has_value());
}

TEST(SenderRole, FirstRuleThatApplies) {
  Configuration c = Decode(kConfig);
  const struct {
    const char* name;
    const char* account;
    const char* sender;
    const char* want;
  } kCases[] = {
      {"local primary owner", "local", "alice", "owner"},
      {"local other owner is no owner by this rule", "local", "bob", "member"},
      {"owner identity", "wa", "+15550001111", "owner"},
      {"owner identity outranks blocked", "wa", "shared", "owner"},
      {"owner identities are not normalised", "wa", "15550001111@s.whatsapp.net", "member"},
      {"configured role", "wa", "+15550002222", "trusted"},
      {"normalised sender finds the role", "wa", "15550002222@s.whatsapp.net", "trusted"},
      {"legacy suffix", "wa", "15550003333@c.us", "blocked"},
      {"odd key found only exactly", "wa", "weird-key", "trusted"},
      {"unnamed sender is a member", "wa", "+15559999999", "member"},
      {"roles of another account", "tg", "+15550002222", "member"},
      {"unknown account", "nowhere", "x", "member"},
  };
  for (const auto& k : kCases) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(c.SenderRole(k.account, k.sender), k.want);
  }
}

TEST(Owners, LookupsFollowOwnerOrder) {
  Configuration c = Decode(kConfig);
  EXPECT_EQ(c.OwnerForIdentity("wa", "shared"), "alice");  // alice sorts before bob
  EXPECT_EQ(c.OwnerForIdentity("tg", "200"), "bob");
  EXPECT_FALSE(c.OwnerForIdentity("tg", "300").has_value());
  EXPECT_EQ(c.OwnerIdentities("wa"),
            (std::vector<std::string>{"+15550001111", "15550009999@s.whatsapp.net", "shared"}));
  auto approval = c.ApprovalOwner("tg");
  ASSERT_TRUE(approval.has_value());
  EXPECT_EQ(approval->owner, "alice");
  EXPECT_EQ(approval->identity, "099");
  EXPECT_EQ(c.OwnerForMessage("local", "bob", "owner"), "bob");
  EXPECT_FALSE(c.OwnerForMessage("local", "carol", "owner").has_value());
  EXPECT_FALSE(c.OwnerForMessage("local", "bob", "member").has_value());
  EXPECT_EQ(c.OwnerForMessage("tg", "200", "member"), "bob");
}

TEST(Owners, ApprovalOwnerPrefersThePrimaryOwner) {
  // zed is the primary owner but sorts last.
  std::string json = Edit(R"("primary_owner_id": "alice")", R"("primary_owner_id": "zed")");
  json = json.replace(json.find(R"("bob": {)"), 8,
                      R"("zed": {"display_name": "Z", "identities": {"tg": ["999"]}}, "bob": {)");
  Configuration c = Decode(json);
  auto approval = c.ApprovalOwner("tg");
  ASSERT_TRUE(approval.has_value());
  EXPECT_EQ(approval->owner, "zed");
  approval = c.ApprovalOwner("wa");
  ASSERT_TRUE(approval.has_value());
  EXPECT_EQ(approval->owner, "alice");
  EXPECT_EQ(approval->identity, "+15550001111");
}

TEST(PollDecisionActor, ByAudience) {
  Configuration c = Decode(kConfig);
  const struct {
    const char* name;
    const char* account;
    const char* responder;
    std::string authority;
    std::optional<std::string> want;
  } kCases[] = {
      {"owner audience", "wa", "15550001111@s.whatsapp.net:3", R"({"approval_audience":"owner"})",
       "alice"},
      {"no audience", "tg", "200", "{}", "bob"},
      {"not an owner", "tg", "201", "{}", std::nullopt},
      {"telegram compares exactly", "tg", "0099", "{}", std::nullopt},
      {"requester without owner id", "wa", "+15557777777",
       R"({"approval_audience":"requester","sender_id":"15557777777@s.whatsapp.net","account_id":"wa","chat_id":"c"})",
       "+15557777777"},
      {"requester with owner id", "wa", "15557777777",
       R"({"approval_audience":"requester","sender_id":"+15557777777","account_id":"wa","chat_id":"c","owner_id":"bob"})",
       "bob"},
      {"requester in another chat", "wa", "+15557777777",
       R"({"approval_audience":"requester","sender_id":"+15557777777","account_id":"wa","chat_id":"d"})",
       std::nullopt},
      {"requester someone else", "wa", "+15558888888",
       R"({"approval_audience":"requester","sender_id":"+15557777777","account_id":"wa","chat_id":"c"})",
       std::nullopt},
      {"requester without sender", "wa", "x",
       R"({"approval_audience":"requester","account_id":"wa","chat_id":"c"})", std::nullopt},
      {"empty record", "wa", "+15550001111", "", std::nullopt},
      {"not an object", "wa", "+15550001111", "[]", std::nullopt},
  };
  for (const auto& k : kCases) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(c.PollDecisionActor(k.account, "c", k.responder, k.authority), k.want);
  }
}

TEST(WhatsAppIdentity, NormalizeCaller) {
  const struct {
    const char* in;
    std::optional<std::string> want;
  } kCases[] = {
      {"  +15550001111 ", "+15550001111"},
      {"15550001111@s.whatsapp.net", "+15550001111"},
      {"15550001111@c.us", "+15550001111"},
      {"1234567", "+1234567"},
      {"123456", std::nullopt},
      {"1234567890123456", std::nullopt},
      {"15550001111@lid", std::nullopt},
      {"1555000111a", std::nullopt},
      {"++15550001111", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& k : kCases) {
    SCOPED_TRACE(k.in);
    EXPECT_EQ(NormalizeWhatsAppCaller(k.in), k.want);
  }
  EXPECT_TRUE(BindingChatMatches("+15550001111", "15550001111@s.whatsapp.net"));
  EXPECT_TRUE(BindingChatMatches("group@g.us", "group@g.us"));
  EXPECT_FALSE(BindingChatMatches("group@g.us", "other@g.us"));
}

TEST(WhatsAppIdentity, SamePerson) {
  EXPECT_TRUE(SameWhatsAppIdentity("+15550001111:7@s.whatsapp.net", "15550001111"));
  EXPECT_TRUE(SameWhatsAppIdentity(" ABC@lid ", "abc@LID"));
  EXPECT_FALSE(SameWhatsAppIdentity("", "15550001111"));
  EXPECT_FALSE(SameWhatsAppIdentity("@x", "@y"));
  EXPECT_FALSE(SameWhatsAppIdentity("15550001111", "15550001112"));
}

}  // namespace
}  // namespace quorvel::policy
