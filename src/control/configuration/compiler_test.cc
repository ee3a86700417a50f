#include "control/configuration/compiler.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "control/configuration/compose.h"
#include "control/configuration/errors.h"
#include "control/configuration/policy.h"
#include "control/configuration/reasoning.h"
#include "control/configuration/testdata/files_fixture.h"
#include "hotwordregex/regexp.h"

namespace quorvel::configuration {
namespace {

using testfiles::Home;
const base::Context kCtx = base::Context::Background();

CapturedHydrationEnvironment Env() {
  CapturedHydrationEnvironment env;
  env.WorkingDirectory = "/";
  env.CodexBinary = "/opt/codex/bin/codex";
  return env;
}

// The composed fixture configuration.
Value Fixture() {
  auto bundle = *NewSourceBundle(2, testhome::ReadHome("compile-home"));
  return *configurationRaw(*ComposeSourceFiles(kCtx, bundle, ""));
}

std::string Json(const Value& v) { return *CanonicalValueJSON(v); }

Value& Route(Value& config, const std::string& name) {
  return *config.Find("routing")->Find("routes")->Find(name);
}

void Hotwords(Value& config, const std::string& mode, const std::string& hotwords_json) {
  Value activation = Value::NewMap();
  activation.Set("mode", Value::String(mode));
  activation.Set("hotwords", *configurationRaw(hotwords_json));
  Route(config, "family").Set("activation", std::move(activation));
}

TEST(Compiler, SampleHomeCompilesAsSources) {
  Home home;
  auto compiler = Compiler::Default().Source(home.path(), Env(), "");
  auto prepared = PrepareSource(kCtx, compiler.get(), *NewSourceBundle(2, testhome::ReadHome("compile-home")));
  ASSERT_TRUE(prepared.ok()) << prepared.error().message();
  // A bundle that composes but fails a rule family still passes inspection.
  auto broken = *NewSourceBundle(2, testhome::ReadHome("home"));
  EXPECT_TRUE(compiler->InspectSource(kCtx, broken).ok());
  EXPECT_TRUE(compiler->CompileSource(kCtx, broken).Is(ErrConfigurationPolicy));
}

TEST(Compiler, RefusalsAndOrder) {
  Home home;
  Compiler c = Compiler::Default();
  const std::string json = Json(Fixture());
  EXPECT_TRUE(c.compile(kCtx, json, "relative", Env()).Is(ErrConfigurationCompiler));
  CapturedHydrationEnvironment rel = Env();
  rel.WorkingDirectory = "w";
  EXPECT_TRUE(c.compile(kCtx, json, home.path(), rel).Is(ErrConfigurationCompiler));
  EXPECT_TRUE(c.CompileActive(kCtx, std::string(8 * 1024 * 1024 + 1, ' '), home.path(), Env())
                  .Is(ErrConfigurationType));
  EXPECT_TRUE(c.CompileActive(kCtx, "{", home.path(), Env()).Is(ErrConfigurationType));
  // Reasoning is judged before the route graph.
  Value both = Fixture();
  Route(both, "bot").Set("access", *configurationRaw(R"({"roles":[],"senders":[]})"));
  both.Set("reasoning", *configurationRaw(R"({"model_chain":[{"provider":"openrouter","model":"v/m"}]})"));
  EXPECT_TRUE(c.compile(kCtx, Json(both), home.path(), Env()).Is(ErrReasoningPolicy));
  // Schema 9 goes on unmigrated and is refused by a later rule.
  Value nine = Fixture();
  nine.Set("schema_version", Value::Number("9"));
  EXPECT_FALSE(c.CompileActive(kCtx, Json(nine), home.path(), Env()).ok());
  // A text or fractional schema version is not migrated.
  Value text = Fixture();
  text.Set("schema_version", Value::Number("15.0"));
  EXPECT_FALSE(c.CompileActive(kCtx, Json(text), home.path(), Env()).ok());
  // An unsafe home path is named by its machine code.
  ::chmod(home.path().c_str(), 0777);
  EXPECT_TRUE(c.compile(kCtx, json, home.path(), Env()).Is(ErrAdmissionUnsafePath));
  ::chmod(home.path().c_str(), 0700);
}

TEST(Compiler, SchemaFifteenIsMigratedFirst) {
  Home home;
  auto bundle = *NewSourceBundle(2, testhome::ReadHome("migrations/schema-15"));
  auto composed = *ComposeSourceFiles(kCtx, bundle, "");
  auto d = Compiler::Default().CompileActive(kCtx, composed, home.path(), Env());
  // The fixture's owners are keyed by channel, which the identity rules refuse; what
  // matters here is that the migration ran and compilation reached the rules.
  ASSERT_FALSE(d.ok());
  EXPECT_TRUE(d.Is(ErrConfigurationPolicy)) << d.error().message();
}

TEST(RouteHotwords, MatchingFollowsNormalizedWordBoundaries) {
  Home home;
  Value cfg = Fixture();
  cfg.Find("agents")->Find("home")->Set("display_name", Value::String("Pelo"));
  Hotwords(cfg, "addressed",
           R"([{"literal":"#bot"},{"literal":"good  morning"},{"literal":"a a"}])");
  auto d = Compiler::Default().compile(kCtx, Json(cfg), home.path(), Env());
  ASSERT_TRUE(d.ok()) << d.error().message();
  const struct {
    const char* text;
    bool want;
  } kCases[] = {
      {"hey PELO!", true},
      {"Pelo's turn", true},
      {"Pelota", false},
      {"tupelo", false},
      {"\xEF\xBC\xB0\xEF\xBC\xA5\xEF\xBC\xAC\xEF\xBC\xAF", true},  // fullwidth PELO
      {"x#bot now", true},
      {"x#bots", false},
      {"GOOD\tmorning", true},
      {"xa a a", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    auto got = d->RouteHotwordMatches(kCtx, "family", c.text);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
  // Regular expressions see the text as received.
  Value regex = Fixture();
  Hotwords(regex, "addressed", R"([{"regex":"Pelo"}])");
  auto r = Compiler::Default().compile(kCtx, Json(regex), home.path(), Env());
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_FALSE(*r->RouteHotwordMatches(kCtx, "family", "pelo"));
  EXPECT_TRUE(*r->RouteHotwordMatches(kCtx, "family", "hi Pelota"));
  EXPECT_TRUE(d->RouteHotwordMatches(kCtx, "family", "\xff").Is(ErrConfigurationCompiler));
  EXPECT_TRUE(d->RouteHotwordMatches(kCtx, "missing", "x").Is(ErrConfigurationCompiler));
}

TEST(RouteHotwords, CompileRefusals) {
  Home home;
  Compiler c = Compiler::Default();
  std::string seventeen = "[";
  for (int i = 0; i < 17; ++i) seventeen += (i ? "," : "") + std::string(R"({"literal":"w)") + std::to_string(i) + "\"}";
  seventeen += "]";
  const struct {
    const char* name;
    std::string mode;
    std::string hotwords;
    const base::Sentinel* want;  // null: compiles
  } kCases[] = {
      {"17 entries addressed", "addressed", seventeen, &ErrConfigurationPolicy},
      {"duplicate of the display name", "addressed", R"([{"literal":"HOME"}])", &ErrConfigurationPolicy},
      {"two literals alike", "addressed", R"([{"literal":"x y"},{"literal":"X  Y"}])", &ErrConfigurationPolicy},
      {"empty regex", "addressed", R"([{"regex":""}])", &ErrConfigurationPolicy},
      {"regex with a tab", "addressed", R"([{"regex":"a\tb"}])", &ErrConfigurationPolicy},
      {"blank literal", "addressed", R"([{"literal":"   "}])", &ErrConfigurationPolicy},
      {"engine refuses", "addressed", R"([{"regex":"(unclosed"}])", &hotwordregex::ErrPattern},
  };
  for (const auto& k : kCases) {
    SCOPED_TRACE(k.name);
    Value cfg = Fixture();
    Hotwords(cfg, k.mode, k.hotwords);
    auto d = c.compile(kCtx, Json(cfg), home.path(), Env());
    ASSERT_FALSE(d.ok());
    EXPECT_TRUE(d.Is(*k.want)) << d.error().message();
  }
  // Without a regular-expression compiler a regex hotword cannot compile.
  Value cfg = Fixture();
  Hotwords(cfg, "addressed", R"([{"regex":"x"}])");
  EXPECT_TRUE(Compiler(nullptr).compile(kCtx, Json(cfg), home.path(), Env())
                  .Is(ErrHotwordRegexUnavailable));
  cfg.Find("agents")->Find("home")->Erase("display_name");
  EXPECT_FALSE(c.compile(kCtx, Json(cfg), home.path(), Env()).ok());
}

TEST(PrepareMigration, OlderHomesMoveToTheCanonicalLayout) {
  Home home;
  Compiler c = Compiler::Default();
  auto rollback = *NewSourceBundle(1, testhome::ReadHome("migrations/schema-08"));
  auto m = c.PrepareMigration(kCtx, rollback, home.path(), Env(), "");
  ASSERT_TRUE(m.ok()) << m.error().message();
  EXPECT_EQ(m->Forward.bundle.SchemaVersion, 2);
  EXPECT_TRUE(m->Forward.canonical);
  EXPECT_EQ(m->LegacyJSON, *ComposeSourceFiles(kCtx, rollback, ""));
  EXPECT_EQ(*SourceSchemaText(kCtx, m->Forward.bundle.Files.at("quorvel.yaml")), 20);
  // Schema 20 and schema 7 are not migrations.
  SourceFiles files = rollback.Files;
  files["quorvel.yaml"].replace(files["quorvel.yaml"].find("schema_version: 8"), 17,
                                "schema_version: 7");
  EXPECT_TRUE(c.PrepareMigration(kCtx, *NewSourceBundle(1, files), home.path(), Env(), "")
                  .Is(ErrConfigurationMigration));
  EXPECT_TRUE(c.PrepareMigration(kCtx, *NewSourceBundle(2, testhome::ReadHome("compile-home")),
                                 home.path(), Env(), "")
                  .Is(ErrConfigurationMigration));
}

TEST(PrepareMigration, WhatTheNewLayoutCannotCarryIsRefused) {
  Home home;
  Compiler c = Compiler::Default();
  auto with = [](const std::string& extra_account, const std::string& agent_runtime) {
    SourceFiles files = testhome::ReadHome("migrations/schema-08");
    std::string& main = files["quorvel.yaml"];
    main.replace(main.find("  home-bot:\n"), 11, extra_account + "  home-bot:\n");
    files["agents.d/home.yaml"] += agent_runtime;
    return *NewSourceBundle(1, files);
  };
  EXPECT_TRUE(c.PrepareMigration(kCtx,
                                 with("  tg:\n    channel: telegram\n    enabled: false\n"
                                      "    telegram_token_env: OTHER\n",
                                      ""),
                                 home.path(), Env(), "")
                  .Is(ErrConfigurationMigration));
  EXPECT_EQ(canonicalTelegramMigrationEnvironment("home-bot"), "QUORVEL_TELEGRAM_HOME_BOT_TOKEN");
  EXPECT_EQ(canonicalTelegramMigrationEnvironment("b\xC3\xBCro"), "QUORVEL_TELEGRAM_B_RO_TOKEN");
}

}  // namespace
}  // namespace quorvel::configuration
