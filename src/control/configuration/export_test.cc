#include "control/configuration/export.h"

#include <gtest/gtest.h>

#include "control/configuration/errors.h"
#include "control/configuration/internal/testing_home.h"

namespace quorvel::configuration {
namespace {

const base::Context kCtx = base::Context::Background();

// A configuration touching every field the sanitised export replaces.
constexpr std::string_view kConfig = R"({
  "schema_version": 20, "listen": "10.1.2.3:8790",
  "primary_owner_id": "dana", "primary_agent_id": "home",
  "owners": {"dana": {"display_name": "Dana Levi",
             "identities": {"whatsapp": ["+1", "+2", "+3"], "telegram": ["9"], "email": []}}},
  "agents": {"home": {"display_name": "Home", "instructions": "Secret plan.", "runtime": {}}},
  "accounts": {"phone": {"channel": "whatsapp"}},
  "routing": {
    "sender_roles": {"phone": {"b@x": "trusted", "a@x": "owner"}},
    "routes": {
      "family": {"account": "phone", "conversation": "chat-1", "agent": "home",
                 "access": {"senders": ["s1", "s2"], "roles": ["owner"]}},
      "quiet": {"account": "phone", "conversation": "chat-2", "agent": "home",
                "access": {"senders": []}}}},
  "addons": {"notes": {"package": "p", "addon": "a", "settings": {"token": "t0k", "n": 3}},
             "plain": {"package": "p", "addon": "b"}},
  "mcp": {"servers": {
    "web": {"transport": "http", "url": "https://mcp.example/x", "bearer_token_env": "MCP_TOKEN"},
    "web2": {"transport": "http", "url": "https://mcp.example/y"},
    "fs": {"transport": "stdio", "command": "/bin/fs", "args": ["--root", "/home"], "cwd": "/srv",
           "sha256": "abc", "env_from": {"KEY": "FS_KEY"}},
    "fs2": {"transport": "stdio", "command": "/bin/fs2", "sha256": "def"}}}
})";

std::string At(const Value& v, std::string_view pointer) {
  const Value* x = ConfigurationJSONPointer(v, pointer);
  return x == nullptr ? "<absent>" : marshalConfigurationValue(*x);
}

TEST(SanitizedConfiguration, ReplacesExactlyTheIdentifyingFields) {
  Value cfg = *configurationRaw(kConfig);
  auto s = SanitizedConfiguration(cfg, true);
  ASSERT_TRUE(s.ok());
  const struct {
    const char* pointer;
    const char* want;
  } kCases[] = {
      {"/listen", R"("<redacted-listen-address>")"},
      {"/owners/dana/display_name", R"("<redacted-owner>")"},
      {"/owners/dana/identities",
       R"({"email":["<redacted-identity>"],"telegram":["<redacted-identity>"],"whatsapp":["<redacted-identity>"]})"},
      {"/agents/home/instructions", R"("<redacted-agent-instructions>")"},
      {"/agents/home/display_name", R"("Home")"},
      {"/routing/routes/family/conversation", R"("<redacted-chat>")"},
      {"/routing/routes/family/access", R"({"roles":["owner"],"senders":["<redacted-caller>"]})"},
      {"/routing/routes/quiet/access/senders", "[]"},
      {"/routing/routes/quiet/conversation", R"("<redacted-chat>")"},
      {"/routing/routes/family/account", R"("phone")"},
      {"/routing/sender_roles/phone",
       R"({"<redacted-sender-0>":"owner","<redacted-sender-1>":"trusted"})"},
      {"/addons/notes/settings", R"({"n":"<redacted-setting>","token":"<redacted-setting>"})"},
      {"/addons/plain", R"({"addon":"b","package":"p"})"},
      {"/mcp/servers/web",
       R"({"bearer_token_env":"<redacted-secret-reference>","transport":"http","url":"<redacted-url>"})"},
      {"/mcp/servers/web2", R"({"transport":"http","url":"<redacted-url>"})"},
      {"/mcp/servers/fs",
       R"({"args":["<redacted-argument>"],"command":"<redacted-command>","cwd":"<redacted-directory>","env_from":{"KEY":"<redacted-secret-reference>"},"sha256":"<redacted-digest>","transport":"stdio"})"},
      {"/mcp/servers/fs2",
       R"({"args":[],"command":"<redacted-command>","sha256":"<redacted-digest>","transport":"stdio"})"},
      {"/accounts", R"({"phone":{"channel":"whatsapp"}})"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.pointer);
    EXPECT_EQ(At(*s, c.pointer), c.want);
  }
  // Only those fields differ from the input.
  Value expected = cfg;
  for (const auto& c : kCases) {
    std::string_view p = c.pointer;
    Value* parent = &expected;
    size_t last = p.rfind('/');
    if (last > 0)
      parent = const_cast<Value*>(ConfigurationJSONPointer(expected, p.substr(0, last)));
    parent->Set(std::string(p.substr(last + 1)), *configurationRaw(c.want));
  }
  expected.Find("routing")
      ->Find("sender_roles")
      ->Set("phone", *configurationRaw(
                         R"({"<redacted-sender-0>":"owner","<redacted-sender-1>":"trusted"})"));
  EXPECT_EQ(marshalConfigurationValue(*s), marshalConfigurationValue(expected));
  // The input is left alone, and listen may be kept.
  EXPECT_EQ(At(cfg, "/owners/dana/display_name"), R"("Dana Levi")");
  EXPECT_EQ(At(*SanitizedConfiguration(cfg, false), "/listen"), R"("10.1.2.3:8790")");
  EXPECT_TRUE(SanitizedConfiguration(*configurationRaw("[1]"), true).Is(ErrSourceComposition));
}

TEST(ExportYAML, ExactAndSanitisedTexts) {
  auto exact = ExportYAML(kCtx, kConfig, false);
  ASSERT_TRUE(exact.ok()) << exact.error().message();
  EXPECT_EQ(exact->rfind("# ===== addons.d/notes.yaml =====\n", 0), 0u);
  for (const char* kept : {"Dana Levi", "Secret plan.", "chat-1", "t0k", "/bin/fs", "FS_KEY",
                           "https://mcp.example/x", "MCP_TOKEN", "10.1.2.3:8790", "a@x"}) {
    SCOPED_TRACE(kept);
    EXPECT_NE(exact->find(kept), std::string::npos);
  }
  EXPECT_EQ(exact->find("<redacted"), std::string::npos);

  auto sanitised = ExportYAML(kCtx, kConfig, true);
  ASSERT_TRUE(sanitised.ok()) << sanitised.error().message();
  const std::string notice =
      "# QUORVEL SANITIZED EXPORT: review-only and intentionally non-importable.\n"
      "# Replace every <redacted-...> placeholder from an exact owner-private source before "
      "validation.\n\n";
  EXPECT_EQ(notice.size(), 172u);
  EXPECT_EQ(sanitised->rfind(notice + "# ===== addons.d/notes.yaml =====\n", 0), 0u);
  for (const char* gone :
       {"Dana Levi", "Secret plan.", "chat-1", "t0k", "/bin/fs", "FS_KEY", "https://mcp.example/x",
        "MCP_TOKEN", "10.1.2.3", "a@x", "/srv", "--root"}) {
    SCOPED_TRACE(gone);
    EXPECT_EQ(sanitised->find(gone), std::string::npos);
  }
  EXPECT_TRUE(ExportYAML(kCtx, "[1]", true).Is(ErrSourceComposition));
  EXPECT_FALSE(ExportYAML(kCtx, "{", false).ok());
}

TEST(RenderExportBundle, FileSeparators) {
  SourceBundle b;
  b.Files = {{"b.yaml", "x: 1"}, {"a.yaml", "y: 2\n"}};
  EXPECT_EQ(RenderExportBundle(b, false),
            "# ===== a.yaml =====\ny: 2\n\n# ===== b.yaml =====\nx: 1\n\n");
  EXPECT_EQ(ExportImplementationDigest().size(), 64u);
}

TEST(ExplainSourceBundle, Pointers) {
  auto home = NewSourceBundle(2, testhome::ReadHome("home"));
  ASSERT_TRUE(home.ok());
  Value effective = *configurationRaw(R"({"listen":"0.0.0.0:1","control":{"a":1}})");
  auto explain = [&](const SourceBundle& b, std::string_view p) {
    return ExplainSourceBundle(kCtx, b, effective, p, "127.0.0.1:1");
  };
  EXPECT_EQ(explain(*home, "agents/home").error().message(),
            "configuration path must begin with /");
  EXPECT_EQ(explain(*home, "/").error().message(), "configuration path does not exist: /");
  auto harness = explain(*home, "/harness/hook_fuel");
  ASSERT_TRUE(harness.ok());
  EXPECT_EQ(marshalConfigurationValue(*harness),
            R"({"effective":10000000,"pointer":"/harness/hook_fuel","sources":[]})");
  EXPECT_EQ(marshalConfigurationValue(*explain(*home, "/harness/listen")->Find("effective")),
            R"("0.0.0.0:1")");
  auto name = explain(*home, "/agents/home/display_name");
  ASSERT_TRUE(name.ok());
  EXPECT_EQ(marshalConfigurationValue(*name->Find("sources")),
            R"([{"file":"agents.d/home.yaml","value":"Home"}])");
  auto owner = explain(*home, "/owners/dana/display_name");
  EXPECT_EQ(marshalConfigurationValue(*owner->Find("sources")), "[]");
  auto listen = explain(*home, "/listen");
  EXPECT_EQ(marshalConfigurationValue(*listen->Find("sources")),
            R"([{"file":"quorvel.yaml","value":"127.0.0.1:8790"}])");

  SourceBundle legacy =
      *NewSourceBundle(1, {{"quorvel.yaml", "schema_version: 15\ncontrol:\n  proposal_ttl: 1m\n"},
                           {"config.d/a.yaml", "control:\n  proposal_ttl: 2m\n"},
                           {"config.d/b.yaml", "control:\n  proposal_ttl: 3m\n"},
                           {"agents.d/home.yaml", "name: H\n"}});
  auto ttl = explain(legacy, "/control/proposal_ttl");
  ASSERT_TRUE(ttl.ok());
  EXPECT_EQ(
      marshalConfigurationValue(*ttl),
      R"({"effective":"3m","pointer":"/control/proposal_ttl","sources":[{"file":"quorvel.yaml","value":"1m"},{"file":"config.d/a.yaml","value":"2m"},{"file":"config.d/b.yaml","value":"3m"}]})");
  SourceBundle broken = *home;
  broken.Files["quorvel.yaml"] = "schema_version: 20\n";
  broken.SHA256 = *sourceDigest(broken.Files);
  EXPECT_FALSE(explain(broken, "/harness").ok());
  EXPECT_EQ(ExplanationImplementationDigest().size(), 64u);
}

TEST(ConfigurationJSONPointer, Segments) {
  Value v = *configurationRaw(R"({"a":[10,11],"~1":"tilde","b/c":1,"":{"":2}})");
  EXPECT_EQ(At(v, "/a/0"), "10");
  EXPECT_EQ(At(v, "/a/00"), "<absent>");
  EXPECT_EQ(At(v, "/a/-1"), "<absent>");
  EXPECT_EQ(At(v, "/a/+0"), "<absent>");
  EXPECT_EQ(At(v, "/a/2"), "<absent>");
  EXPECT_EQ(At(v, "/~01"), R"("tilde")");
  EXPECT_EQ(At(v, "/b~1c"), "1");
  EXPECT_EQ(At(v, "/~2"), "<absent>");
  EXPECT_EQ(At(v, "/a~"), "<absent>");
  EXPECT_EQ(At(v, "//"), "2");
  EXPECT_EQ(At(v, "a"), "<absent>");
}

}  // namespace
}  // namespace quorvel::configuration
