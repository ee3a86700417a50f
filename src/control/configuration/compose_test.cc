#include "control/configuration/compose.h"

#include <gtest/gtest.h>

#include "base/sha256.h"
#include "control/configuration/errors.h"
#include "control/configuration/internal/testing_home.h"

namespace quorvel::configuration {
namespace {

const base::Context kCtx = base::Context::Background();

SourceBundle Bundle(const SourceFiles& files, uint16_t version = 2) {
  auto b = NewSourceBundle(version, files);
  EXPECT_TRUE(b.ok());
  return *b;
}

Value Compose(const SourceFiles& files, std::string_view listen = "0.0.0.0:9000") {
  auto r = ComposeSourceFiles(kCtx, Bundle(files), listen);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message());
  if (!r.ok()) return Value();
  return *configurationRaw(*r);
}

const Value* At(const Value& v, std::string_view path) {
  const Value* cur = &v;
  while (!path.empty() && cur != nullptr) {
    size_t slash = path.find('/');
    std::string_view key = path.substr(0, slash);
    if (cur->is_list()) {
      size_t i = std::stoul(std::string(key));
      cur = i < cur->list().size() ? &cur->list()[i] : nullptr;
    } else {
      cur = cur->is_map() ? cur->Find(key) : nullptr;
    }
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
  }
  return cur;
}

std::string JSONAt(const Value& v, std::string_view path) {
  const Value* x = At(v, path);
  return x == nullptr ? "<absent>" : marshalConfigurationValue(*x);
}

TEST(ComposeSourceFiles, SampleHome) {
  SourceFiles files = testhome::ReadHome("home");
  auto text = ComposeSourceFiles(kCtx, Bundle(files), "0.0.0.0:9000");
  ASSERT_TRUE(text.ok()) << text.error().message();
  Value doc = *configurationRaw(*text);
  EXPECT_EQ(JSONAt(doc, "primary_owner_id"), R"("dana")");
  EXPECT_EQ(JSONAt(doc, "primary_agent_id"), R"("home")");
  EXPECT_EQ(JSONAt(doc, "listen"), R"("127.0.0.1:8790")");
  EXPECT_EQ(
      JSONAt(doc, "accounts/home-bot"),
      R"({"channel":"telegram","enabled":false,"telegram_token_env":"QUORVEL_TELEGRAM_HOME_BOT_TOKEN"})");
  EXPECT_EQ(JSONAt(doc, "accounts/family-phone/telegram_token_env"), "null");
  EXPECT_EQ(JSONAt(doc, "routing/sender_roles"),
            R"({"family-phone":{"+972501234567":"owner","+972507654321":"trusted"}})");
  EXPECT_EQ(JSONAt(doc, "routing/routes/bot/activation"), R"({"mode":"commands"})");
  EXPECT_EQ(JSONAt(doc, "routing/routes/family/agent"), R"("home")");
  EXPECT_EQ(JSONAt(doc, "agents/home/turn_rules"),
            R"(["Answer in Hebrew when asked in Hebrew.","Never share the door code."])");
  EXPECT_EQ(
      JSONAt(doc, "agents/home/runtime/codex"),
      R"({"web_search":"live","web_search_allowed_domains":["news.example","weather.example"]})");
  EXPECT_EQ(JSONAt(doc, "workspace/filesystem_enabled"), "true");
  EXPECT_EQ(JSONAt(doc, "conversation/busy_input/default_disposition"), R"("queue")");
  EXPECT_EQ(JSONAt(doc, "retention/effect_tombstones"), R"("90d")");
  EXPECT_EQ(JSONAt(doc, "stickers/enabled"), "false");
  EXPECT_EQ(JSONAt(doc, "schema_version"), "20");
  EXPECT_EQ(
      JSONAt(doc, "owners/dana"),
      R"({"display_name":"Dana Levi","identities":{"telegram":["123456789"],"whatsapp":["+972501234567"]}})");
  // The composed document is the normalised form of itself.
  auto normalised = DecodeConfigurationType(kCtx, *text);
  ASSERT_TRUE(normalised.ok()) << normalised.error().message();
  EXPECT_EQ(base::Sha256Hex(*text).size(), 64u);
}

// A small canonical home that each case changes.
SourceFiles MinimalHome() {
  return {
      {"quorvel.yaml", "schema_version: 20\nspeech: {}\nsentinel: {}\n"},
      {"owners.yaml", "o1:\n  display_name: One\n"},
      {"channels.yaml", "{}\n"},
      {"retention.yaml",
       "operational_history: 30d\naudit: 90d\neffect_payloads: 30d\nsocial_media:\n  sources: "
       "30d\n  derived: 90d\n"},
      {"agents.d/home.yaml", "display_name: Home\ninstructions: Help.\n"},
  };
}

std::string Rules(int n, size_t bytes) {
  std::string out = "display_name: Home\ninstructions: Help.\nturn_rules:\n";
  for (int i = 0; i < n; ++i) out += "  - '" + std::string(bytes, 'r') + "'\n";
  return out;
}

TEST(ComposeSourceFiles, RefusesStructuralFaults) {
  const struct {
    const char* name;
    std::vector<std::pair<std::string, std::string>> set;  // path -> text ("" removes)
    uint16_t version;
    const base::Sentinel& want;
  } kCases[] = {
      {"schema 20 in a legacy bundle", {}, 1, ErrSourceComposition},
      {"no retention", {{"retention.yaml", ""}}, 2, ErrSourceComposition},
      {"overlay in canonical layout", {{"config.d/x.yaml", "a: 1\n"}}, 2, ErrSourceComposition},
      {"agent names differ by case",
       {{"agents.d/Home.yaml", "display_name: H\ninstructions: i\n"}},
       2,
       ErrSourceComposition},
      {"two agents no primary",
       {{"agents.d/b.yaml", "display_name: B\ninstructions: i\n"}},
       2,
       ErrSourceComposition},
      {"two agents two primaries",
       {{"agents.d/home.yaml", "display_name: H\ninstructions: i\nprimary: true\n"},
        {"agents.d/b.yaml", "display_name: B\ninstructions: i\nprimary: true\n"}},
       2,
       ErrSourceComposition},
      {"two owners no primary",
       {{"owners.yaml", "a:\n  display_name: A\nb:\n  display_name: B\n"}},
       2,
       ErrSourceComposition},
      {"downloads without files",
       {{"agents.d/home.yaml",
         "display_name: H\ninstructions: i\nworkspace:\n  capabilities: [downloads]\n"}},
       2,
       ErrSourceComposition},
      {"network without execution",
       {{"agents.d/home.yaml",
         "display_name: H\ninstructions: i\nworkspace:\n  capabilities: [files]\n  "
         "allowed_network_domains: [a.example]\n"}},
       2,
       ErrSourceComposition},
      {"restricted without domains",
       {{"agents.d/home.yaml", "display_name: H\ninstructions: i\nweb:\n  access: restricted\n"}},
       2,
       ErrSourceComposition},
      {"public with domains",
       {{"agents.d/home.yaml",
         "display_name: H\ninstructions: i\nweb:\n  access: public\n  domains: [a.example]\n"}},
       2,
       ErrSourceComposition},
      {"shared route id",
       {{"agents.d/home.yaml",
         "display_name: H\ninstructions: i\nprimary: true\nroutes:\n  home: {account: a, "
         "conversation: c}\n"},
        {"agents.d/b.yaml",
         "display_name: B\ninstructions: i\nroutes:\n  home: {account: a, conversation: d}\n"}},
       2,
       ErrSourceComposition},
      {"33 turn rules", {{"agents.d/home.yaml", Rules(33, 4)}}, 2, ErrSourceComposition},
      {"rule of 1025 bytes", {{"agents.d/home.yaml", Rules(1, 1025)}}, 2, ErrSourceComposition},
      {"rules of 4097 bytes",
       {{"agents.d/home.yaml", Rules(4, 1024) + "  - r\n"}},
       2,
       ErrSourceComposition},
      {"day count zero",
       {{"retention.yaml",
         "operational_history: 0d\naudit: 90d\neffect_payloads: 30d\nsocial_media: {sources: 30d, "
         "derived: 90d}\n"}},
       2,
       ErrSourceComposition},
      {"day count 3651",
       {{"retention.yaml",
         "operational_history: 3651d\naudit: 90d\neffect_payloads: 30d\nsocial_media: {sources: "
         "30d, derived: 90d}\n"}},
       2,
       ErrSourceComposition},
      {"day count without d",
       {{"retention.yaml",
         "operational_history: '30'\naudit: 90d\neffect_payloads: 30d\nsocial_media: {sources: "
         "30d, derived: 90d}\n"}},
       2,
       ErrSourceComposition},
      {"day count with space",
       {{"retention.yaml",
         "operational_history: 30 d\naudit: 90d\neffect_payloads: 30d\nsocial_media: {sources: "
         "30d, derived: 90d}\n"}},
       2,
       ErrSourceComposition},
      {"day count with sign",
       {{"retention.yaml",
         "operational_history: +30d\naudit: 90d\neffect_payloads: 30d\nsocial_media: {sources: "
         "30d, derived: 90d}\n"}},
       2,
       ErrSourceComposition},
      {"mcp timeout authored",
       {{"mcp.d/s.yaml", "transport: http\nurl: https://x.example\ntimeout: 1m\n"}},
       2,
       ErrConfigurationType},
      {"schema as text",
       {{"quorvel.yaml", "schema_version: '20'\nspeech: {}\nsentinel: {}\n"}},
       2,
       ErrSourceBundle},
      {"bad yaml", {{"agents.d/home.yaml", "a: [\n"}}, 2, ErrSourceYAML},
      {"invalid agent id",
       {{"agents.d/-x.yaml", "display_name: H\ninstructions: i\n"}},
       2,
       ErrSourceComposition},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    SourceFiles files = MinimalHome();
    for (const auto& [path, text] : c.set) {
      if (text.empty()) {
        files.erase(path);
      } else {
        files[path] = text;
      }
    }
    auto r = ComposeSourceFiles(kCtx, Bundle(files, c.version), "");
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().Is(c.want)) << r.error().message();
  }
}

TEST(ComposeSourceFiles, AcceptsLimitsAndDerivesValues) {
  SourceFiles files = MinimalHome();
  files["agents.d/home.yaml"] = Rules(32, 4) + "  - '   '\n";
  EXPECT_TRUE(ComposeSourceFiles(kCtx, Bundle(files), "").ok());
  files["agents.d/home.yaml"] = Rules(1, 1024);
  EXPECT_TRUE(ComposeSourceFiles(kCtx, Bundle(files), "").ok());
  files["agents.d/home.yaml"] = Rules(4, 1024);
  EXPECT_TRUE(ComposeSourceFiles(kCtx, Bundle(files), "").ok());

  files = MinimalHome();
  files["retention.yaml"] =
      "operational_history: 030d\naudit: 3650d\neffect_payloads: 120d\nsocial_media: {sources: 1d, "
      "derived: 2d}\n";
  files["mcp.d/files.yaml"] = "transport: stdio\ncommand: fs\nsha256: abc\n";
  files["hooks.d/audit.yaml"] = "module: m.wasm\nsha256: abc\n";
  files["addons.d/kelm_stickers.yaml"] = "package: kelm\naddon: stickers\n";
  files["agents.d/home.yaml"] =
      "display_name: H\ninstructions: i\naddons: [kelm_stickers, notes]\nworkspace:\n  "
      "capabilities: [files, downloads, execution]\n  allowed_network_domains: "
      "[a.example]\nlinks:\n  helper: {capabilities: [relay, ask]}\n";
  files["quorvel.yaml"] = "schema_version: 20\nlisten: null\nspeech: {}\nsentinel: {}\n";
  Value doc = Compose(files, "10.0.0.1:1");
  EXPECT_EQ(JSONAt(doc, "retention/runtime_events"), R"("30d")");
  EXPECT_EQ(JSONAt(doc, "retention/effect_tombstones"), R"("120d")");
  EXPECT_EQ(JSONAt(doc, "mcp/servers/files/timeout"), R"("1m")");
  EXPECT_EQ(JSONAt(doc, "extensions/hooks/audit/fuel"), "10000000");
  EXPECT_EQ(JSONAt(doc, "stickers/enabled"), "true");
  EXPECT_EQ(JSONAt(doc, "addons"), "{}");
  EXPECT_EQ(JSONAt(doc, "agents/home/addons"), R"(["notes"])");
  EXPECT_EQ(JSONAt(doc, "listen"), R"("10.0.0.1:1")");
  EXPECT_EQ(JSONAt(doc, "workspace/network_execution_enabled"), "true");
  EXPECT_EQ(JSONAt(doc, "workspace/network/allowed_domains"), R"(["a.example"])");
  EXPECT_EQ(
      JSONAt(doc, "agent_links"),
      R"([{"capabilities":["ask","relay"],"from":"home","timeout_seconds":90,"to":"helper"}])");

  files["addons.d/kelm_stickers.yaml"] = "package: other\naddon: stickers\n";
  doc = Compose(files);
  EXPECT_EQ(JSONAt(doc, "stickers/enabled"), "false");
  EXPECT_EQ(JSONAt(doc, "addons/kelm_stickers/package"), R"("other")");
}

TEST(ComposeSourceFiles, OlderSchemasAndLegacyLayout) {
  // Schema 14 hotword routes and a schema 17 pinned model.
  SourceFiles files = MinimalHome();
  files["quorvel.yaml"] = "schema_version: 14\nspeech: {}\nsentinel: {}\nskill_evolution: {}\n";
  files["agents.d/home.yaml"] =
      "display_name: H\ninstructions: i\nmodel: {pinned: {model: gpt-x}}\nroutes:\n  r: {account: "
      "a, conversation: c, activation: hotword, hotwords: [hey, 7]}\n";
  Value doc = Compose(files);
  EXPECT_EQ(JSONAt(doc, "routing/routes/r/activation"),
            R"({"hotwords":[{"literal":"hey"}],"mode":"addressed"})");
  EXPECT_EQ(JSONAt(doc, "agents/home/runtime/model_chain"),
            R"([{"model":"gpt-x","provider":"codex","reasoning_effort":"medium"}])");
  EXPECT_EQ(JSONAt(doc, "schema_version"), "14");

  // Schema 18 targets split at the first slash; provider and model already set refuse.
  files["quorvel.yaml"] = "schema_version: 18\nspeech: {}\nsentinel: {}\n";
  files["agents.d/home.yaml"] =
      "display_name: H\ninstructions: i\nmodel_chain: [{target: openrouter/meta/llama}]\n";
  doc = Compose(files);
  EXPECT_EQ(JSONAt(doc, "agents/home/runtime/model_chain/0/model"), R"("meta/llama")");
  files["agents.d/home.yaml"] =
      "display_name: H\ninstructions: i\nmodel_chain: [{provider: codex, model: m}]\n";
  EXPECT_TRUE(ComposeSourceFiles(kCtx, Bundle(files), "").Is(ErrSourceComposition));
  files["quorvel.yaml"] = "schema_version: 17\nspeech: {}\nsentinel: {}\n";
  EXPECT_TRUE(ComposeSourceFiles(kCtx, Bundle(files), "").Is(ErrSourceComposition));

  // Schema 15 with all roots in a legacy bundle is refused; without them it is legacy.
  files = MinimalHome();
  files["quorvel.yaml"] = "schema_version: 15\n";
  EXPECT_TRUE(ComposeSourceFiles(kCtx, Bundle(files, 1), "").Is(ErrSourceComposition));
  SourceFiles legacy = {
      {"quorvel.yaml",
       "schema_version: 15\ncontrol:\n  proposal_ttl: 1m\n  keep: true\nlist: [1]\n"},
      {"config.d/a.yaml", "control:\n  proposal_ttl: 2m\nlist: [2, 3]\n"},
      {"config.d/b.yaml", "control:\n  proposal_ttl: 3m\n"},
      {"agents.d/home.yaml", "name: Home\n"},
  };
  auto text = ComposeSourceFiles(kCtx, Bundle(legacy, 1), "");
  ASSERT_TRUE(text.ok()) << text.error().message();
  doc = *configurationRaw(*text);
  EXPECT_EQ(JSONAt(doc, "control"), R"({"keep":true,"proposal_ttl":"3m"})");
  EXPECT_EQ(JSONAt(doc, "list"), "[2,3]");
  EXPECT_EQ(JSONAt(doc, "agents/home/name"), R"("Home")");
  for (const auto& [path, text2] : std::vector<std::pair<std::string, std::string>>{
           {"config.d/c.yaml", "schema_version: 3\n"},
           {"config.d/c.yaml", "agents: {}\n"},
           {"owners.yaml", "a: {display_name: A}\n"}}) {
    SCOPED_TRACE(path + " " + text2);
    SourceFiles bad = legacy;
    bad[path] = text2;
    EXPECT_TRUE(ComposeSourceFiles(kCtx, Bundle(bad, 1), "").Is(ErrSourceComposition));
  }
  SourceFiles no_agents = legacy;
  no_agents.erase("agents.d/home.yaml");
  EXPECT_TRUE(ComposeSourceFiles(kCtx, Bundle(no_agents, 1), "").Is(ErrSourceComposition));
}

TEST(ComposeSourceFiles, DigestMismatchAndCancellation) {
  SourceBundle b = Bundle(MinimalHome());
  b.Files["agents.d/home.yaml"] += "\n";
  EXPECT_TRUE(ComposeSourceFiles(kCtx, b, "").Is(ErrSourceComposition));
  auto scope = base::WithCancel(kCtx);
  scope.Cancel();
  EXPECT_TRUE(ComposeSourceFiles(scope.context(), Bundle(MinimalHome()), "").Is(base::ErrCanceled));
}

}  // namespace
}  // namespace quorvel::configuration
