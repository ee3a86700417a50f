#include "control/configuration/render.h"

#include <gtest/gtest.h>

#include "base/sha256.h"
#include "control/configuration/compose.h"
#include "control/configuration/errors.h"
#include "control/configuration/internal/testing_home.h"
#include "control/configuration/internal/yaml_emit.h"

namespace quorvel::configuration {
namespace {

const base::Context kCtx = base::Context::Background();

std::string ComposeFiles(const SourceFiles& files) {
  auto bundle = NewSourceBundle(2, files);
  EXPECT_TRUE(bundle.ok());
  auto r = ComposeSourceFiles(kCtx, *bundle, "127.0.0.1:8790");
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message());
  return r.ok() ? *r : std::string();
}

// `json` with the value at `path` (keys separated by "/") replaced.
std::string Edit(std::string_view json, std::string_view path, Value v) {
  Value doc = *configurationRaw(json);
  Value* cur = &doc;
  while (true) {
    size_t slash = path.find('/');
    std::string key(path.substr(0, slash));
    if (slash == std::string_view::npos) {
      cur->Set(key, std::move(v));
      break;
    }
    cur = cur->Find(key);
    path.remove_prefix(slash + 1);
  }
  return marshalConfigurationValue(doc);
}

TEST(RenderSourceBundle, SampleHomeRoundTripsToTheSameDigest) {
  const SourceFiles home = testhome::ReadHome("home");
  const std::string first = ComposeFiles(home);
  ASSERT_FALSE(first.empty());
  auto rendered = NormalizedSourceBundle(kCtx, first);
  ASSERT_TRUE(rendered.ok()) << rendered.error().message();
  EXPECT_EQ(rendered->SchemaVersion, 2);
  const std::string second = ComposeFiles(rendered->Files);
  EXPECT_EQ(base::Sha256Hex(first), base::Sha256Hex(second));
  EXPECT_EQ(first, second);
  // Rendering the second composition gives the same files again.
  auto again = NormalizedSourceBundle(kCtx, second);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->SHA256, rendered->SHA256);
}

TEST(RenderSourceBundle, ChangedValueRewritesOnlyItsSection) {
  const SourceFiles home = testhome::ReadHome("home");
  auto base = NewSourceBundle(2, home);
  ASSERT_TRUE(base.ok());
  const std::string current = ComposeFiles(home);
  const std::string candidate =
      Edit(current, "agents/home/instructions", Value::String("You help the Levi household.\n"));
  auto patched = NormalizedSourceBundlePreserving(kCtx, *base, current, candidate);
  ASSERT_TRUE(patched.ok()) << patched.error().message();
  for (const auto& [path, text] : home) {
    if (path == "agents.d/home.yaml") continue;
    SCOPED_TRACE(path);
    EXPECT_EQ(patched->Files.at(path), text);
  }
  const std::string& before = home.at("agents.d/home.yaml");
  const std::string& after = patched->Files.at("agents.d/home.yaml");
  const std::string old_section = "instructions: |\n  You help the Levi household.\n  Be brief.\n";
  const std::string new_section = "instructions: |\n  You help the Levi household.\n";
  ASSERT_NE(before.find(old_section), std::string::npos);
  std::string expected = before;
  expected.replace(expected.find(old_section), old_section.size(), new_section);
  EXPECT_EQ(after, expected);
  // The patched sources compose to the candidate.
  auto recomposed = ComposeSourceFiles(kCtx, *patched, "127.0.0.1:8790");
  ASSERT_TRUE(recomposed.ok()) << recomposed.error().message();
  EXPECT_EQ(*DecodeConfigurationType(kCtx, *recomposed), *DecodeConfigurationType(kCtx, candidate));
}

TEST(RenderSourceBundle, UnchangedFilesKeepTheOperatorsFormatting) {
  const SourceFiles home = testhome::ReadHome("home");
  auto base = NewSourceBundle(2, home);
  const std::string current = ComposeFiles(home);
  auto same = NormalizedSourceBundlePreserving(kCtx, *base, current, current);
  ASSERT_TRUE(same.ok());
  EXPECT_EQ(same->Files, home);
  SourceBundle broken = *base;
  broken.SHA256[0] = broken.SHA256[0] == 'a' ? 'b' : 'a';
  EXPECT_TRUE(NormalizedSourceBundlePreserving(kCtx, broken, current, current).Is(ErrSourceBundle));
}

const char* kMinimal =
    R"({"schema_version":20,"primary_owner_id":"o1","owners":{"o1":{"display_name":"One"}},"primary_agent_id":"home",)"
    R"("agents":{"home":{"display_name":"Home","instructions":"Help.","runtime":{}}}})";

std::string WithRoot(std::string_view extra) {
  std::string s(kMinimal);
  s.pop_back();
  s += ",";
  s += extra;
  s += "}";
  return s;
}

TEST(RenderSourceBundle, Projections) {
  auto b = NormalizedSourceBundle(kCtx, kMinimal);
  ASSERT_TRUE(b.ok()) << b.error().message();
  EXPECT_EQ(b->Files.at("owners.yaml"), "o1:\n  display_name: One\n  identities: {}\n");
  EXPECT_EQ(b->Files.at("agents.d/home.yaml"),
            "display_name: Home\ninstructions: Help.\nfeatures: {}\nweb:\n  access: disabled\n"
            "  domains: []\nworkspace:\n  capabilities: []\n  allowed_network_domains: []\n"
            "interaction:\n  busy_input: append\n  acknowledgement_reaction: true\n"
            "  background_result: brief\nroutes: {}\nlinks: {}\naddons: []\n");
  EXPECT_EQ(b->Files.at("retention.yaml"),
            "operational_history: 30d\naudit: 90d\neffect_payloads: 7d\nsocial_media:\n"
            "  sources: 30d\n  derived: 90d\n");
  const std::string& main = b->Files.at("quorvel.yaml");
  EXPECT_EQ(main.rfind("# Quorvel main configuration. Guide: ", 0), 0u);
  EXPECT_NE(main.find("\n# Include the port. For IPv6 use '[::1]:8790' or '[::]:8790'.\n"
                      "listen: 127.0.0.1:8790\n"),
            std::string::npos);
  EXPECT_NE(main.find("  openrouter: null\n"), std::string::npos);
  EXPECT_LT(main.find("containers:"), main.find("listen:"));
  EXPECT_NE(main.find("schema_version: 20\n"), std::string::npos);

  // Two owners and two agents: only the primary ones carry "primary".
  auto two = NormalizedSourceBundle(
      kCtx, WithRoot(R"("owners":{"o1":{"display_name":"One"},"o2":{"display_name":"Two"}})"));
  ASSERT_TRUE(two.ok());
  EXPECT_EQ(
      two->Files.at("owners.yaml"),
      "o1:\n  display_name: One\n  identities: {}\n  primary: true\no2:\n  display_name: Two\n"
      "  identities: {}\n");

  // Web access from the search list; a route gets the default activation; MCP without
  // timeout; retention numbers get their unit.
  auto web = NormalizedSourceBundle(
      kCtx,
      WithRoot(
          R"("agents":{"home":{"display_name":"H","instructions":"i","runtime":{"codex":{"web_search":"live"},"search":{"allowed_domains":["b.example","a.example","b.example"]}}}},)"
          R"("routing":{"routes":{"r":{"account":"a","conversation":"c","agent":"home","access":{}}}},)"
          R"("mcp":{"servers":{"s":{"transport":"http","url":"https://x.example","timeout":"2m"}}},)"
          R"("stickers":{"enabled":true})"));
  ASSERT_TRUE(web.ok()) << web.error().message();
  const std::string& agent = web->Files.at("agents.d/home.yaml");
  EXPECT_NE(agent.find("web:\n  access: restricted\n  domains:\n  - a.example\n  - b.example\n"),
            std::string::npos)
      << agent;
  EXPECT_NE(agent.find("routes:\n  r:\n    account: a\n    conversation: c\n    activation:\n"
                       "      mode: commands\n"),
            std::string::npos)
      << agent;
  EXPECT_EQ(web->Files.at("mcp.d/s.yaml"),
            "enabled: true\nrequired: false\ntransport: http\nbearer_token_env: null\n"
            "url: https://x.example\n");
  EXPECT_EQ(web->Files.at("addons.d/kelm_stickers.yaml"),
            "package: kelm\naddon: stickers\naudience: agent_callers\nsettings: {}\n");

  auto collide = NormalizedSourceBundle(
      kCtx,
      WithRoot(
          R"("stickers":{"enabled":true},"addons":{"kelm_stickers":{"package":"p","addon":"a"}})"));
  EXPECT_TRUE(collide.Is(ErrSourceComposition));
}

TEST(SourceEmit, Scalars) {
  const struct {
    const char* text;
    const char* want;
  } kCases[] = {
      {"plain", "plain"},
      {"yes", "\"yes\""},
      {"null", "\"null\""},
      {"0x1F", "\"0x1F\""},
      {"1_000", "\"1_000\""},
      {".", "'.'"},
      {"#", "'#'"},
      {"-", "'-'"},
      {"a: b", "\"a: b\""},
      {"ends:", "\"ends:\""},
      {" lead", "\" lead\""},
      {"", "\"\""},
      {"tab\there", "\"tab\\there\""},
      {"- x", "\"- x\""},
      {"a#b", "\"a#b\""},
      {"cr\rx", "\"cr\\rx\""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(internal::extensionScalar(c.text, false), c.want);
  }
  EXPECT_EQ(internal::extensionScalar("a:b", true), "\"a:b\"");
  EXPECT_EQ(internal::extensionScalar("[x", true), "\"[x\"");
  EXPECT_EQ(internal::extensionScalar(".", true), ".");
}

std::string RenderOne(const Value& v) {
  auto types = loadCompositionTypes();
  Value m = Value::NewMap();
  m.Set("k", v);
  auto text = renderSourceValue(**types, m);
  EXPECT_TRUE(text.ok());
  return text.ok() ? *text : "";
}

TEST(SourceEmit, Blocks) {
  std::string words;
  for (int i = 0; i < 9; ++i) words += "abcdefghi ";
  words += "end";  // 93 characters with spaces
  std::string folded = RenderOne(Value::String(words));
  EXPECT_EQ(folded.rfind("k: >-\n  abcdefghi", 0), 0u) << folded;
  EXPECT_EQ(RenderOne(Value::String(" " + words)).rfind("k: \" abcdefghi", 0), 0u);
  EXPECT_EQ(RenderOne(Value::String("a\nb")), "k: |-\n  a\n  b\n");
  EXPECT_EQ(RenderOne(Value::String(" a\nb")), "k: |2-\n   a\n  b\n");
  EXPECT_EQ(RenderOne(Value::String("a\n")), "k: |\n  a\n");
  EXPECT_EQ(RenderOne(Value::String("a\n\n\n")), "k: |+\n  a\n  \n  \n");
  EXPECT_EQ(RenderOne(Value::NewMap()), "k: {}\n");
  EXPECT_EQ(RenderOne(Value::NewList()), "k: []\n");
  EXPECT_EQ(RenderOne(Value::Null()), "k: null\n");
  EXPECT_EQ(RenderOne(Value::Number("1e+21")), "k: 1.0e+21\n");
  EXPECT_EQ(RenderOne(Value::Number("1e+07")), "k: 10000000.0\n");
}

TEST(PatchSourceTopLevel, Cases) {
  const struct {
    const char* name;
    const char* source;
    std::vector<std::pair<std::string, std::optional<Value>>> set;
    const char* want;
  } kCases[] = {
      {"replace keeps comments",
       "# head\na: 1\n# about b\nb: 2 # side\n# tail\n",
       {{"b", Value::Number("3")}},
       "# head\na: 1\n# about b\nb: 3\n# tail\n"},
      {"remove keeps the comment above",
       "a: 1\n# about b\nb:\n  x: 1\n# tail\n",
       {{"b", std::nullopt}},
       "a: 1\n# about b\n# tail\n"},
      {"indented comment goes with the section",
       "a:\n  # inner\n  x: 1\nb: 2\n",
       {{"a", Value::Number("5")}},
       "a: 5\nb: 2\n"},
      {"insert before the trailing block",
       "a: 1\n\n# tail\n",
       {{"c", Value::Number("3")}, {"b", Value::Number("2")}},
       "a: 1\nb: 2\nc: 3\n\n# tail\n"},
      {"column-0 comment inside the section",
       "a:\n  x: 1\n# inner\n  y: 2\nb: 2\n",
       {{"a", Value::Number("5")}},
       "a: 5\nb: 2\n"},
      {"comments only", "# only\n", {{"a", Value::Number("1")}}, "a: 1\n# only\n"},
      {"last line without feed", "a: 1\nb: 2", {{"b", Value::Number("3")}}, "a: 1\nb: 3\n"},
      {"quoted key",
       "'a:b': 1\n\"c\": 2\n",
       {{"a:b", Value::Number("9")}, {"c", Value::Number("8")}},
       "\"a:b\": 9\nc: 8\n"},
      {"removal of an absent key", "a: 1\n", {{"z", std::nullopt}}, "a: 1\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    SourceReplacements r;
    for (const auto& [k, v] : c.set) r[k] = v;
    auto got = patchSourceTopLevel(kCtx, c.source, r, "f.yaml");
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
  auto bad = patchSourceTopLevel(kCtx, "a: [\n", {}, "agents.d/x.yaml");
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(bad.error().Is(ErrSourceYAML));
}

TEST(ConfigurationComponent, SchemaAndNormalisation) {
  auto schema = ConfigurationComponentInputSchema("RouteAccessConfig");
  ASSERT_TRUE(schema.ok());
  Value v = *configurationRaw(*schema);
  EXPECT_EQ(v.Find("$ref")->text(), "#/$defs/RouteAccessConfig");
  EXPECT_TRUE(v.Find("$defs")->Has("SenderRole"));
  EXPECT_TRUE(ConfigurationComponentInputSchema("AgentIntentV12").Is(ErrConfigurationType));
  EXPECT_TRUE(ConfigurationComponentInputSchema("Nope").Is(ErrConfigurationType));
  auto n = NormalizeConfigurationComponent(kCtx, "AgentLinkIntentV12", "{}");
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, R"({"capabilities":["ask"]})");
  EXPECT_TRUE(
      NormalizeConfigurationComponent(kCtx, "AgentLinkIntentV12", "").Is(ErrConfigurationType));
}

}  // namespace
}  // namespace quorvel::configuration
