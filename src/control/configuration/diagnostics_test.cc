// Refusals of configuration sources name the file and the key at fault, never a value.
#include <gtest/gtest.h>

#include <functional>

#include "control/configuration/compiler.h"
#include "control/configuration/errors.h"
#include "control/configuration/reasoning.h"
#include "control/configuration/testdata/files_fixture.h"
#include "control/configuration/yaml.h"
#include "hotwordregex/regexp.h"

namespace quorvel::configuration {
namespace {

using testfiles::kCtx;

TEST(ConfigurationKey, PathTextAndPlacement) {
  const struct {
    std::vector<std::string> path;
    const char* want;
  } kPaths[] = {
      {{"agents", "home", "routes", "bot"}, "agents.home.routes.bot"},
      {{"model_chain", "[0]", "provider"}, "model_chain[0].provider"},
      {{"sender_roles", "+972501234567"}, "sender_roles.+972501234567"},
      {{"roles", "two words\n"}, "roles.<key>"},
      {{"roles", "a.b"}, "roles.<key>"},
      {{"roles", std::string(65, 'k')}, "roles.<key>"},
  };
  for (const auto& c : kPaths) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(KeyPathText(c.path), c.want);
  }

  const base::Error at_key = KeyRefusal(ErrConfigurationPolicy, {"owners", "dana"}, "is blank");
  EXPECT_EQ(at_key.message(),
            "key owners.dana is blank: configuration does not satisfy current product policy");
  const std::vector<std::string> in_file = {"dana"};
  const base::Error placed = InSourceFile(at_key, "owners.yaml", &in_file);
  EXPECT_TRUE(placed.Is(ErrConfigurationPolicy));
  EXPECT_EQ(placed.message(),
            "owners.yaml: key dana is blank: configuration does not satisfy current product "
            "policy");
  ASSERT_NE(placed.As<ConfigurationKey>(), nullptr);
  EXPECT_EQ(placed.As<ConfigurationKey>()->file, "owners.yaml");
  // A refusal already placed in a file stays where it is.
  EXPECT_EQ(InSourceFile(placed, "other.yaml").message(), placed.message());
  // Any other error is wrapped with the file name.
  const base::Error plain = InSourceFile(base::Error(ErrSourceComposition), "hooks.d/a.yaml");
  EXPECT_TRUE(plain.Is(ErrSourceComposition));
  EXPECT_EQ(plain.message(), "hooks.d/a.yaml: configuration source composition refused");
}

// Every case changes the sample sources so that one thing is wrong, with a recognisable
// value planted where it can be; the source compiler's refusal names the file and the key
// (or line and column) and never the planted value.
TEST(SourceDiagnostics, EachMistakeNamesItsFileAndKey) {
  using Edit = std::function<void(SourceFiles&)>;
  auto append = [](const char* file, std::string text) -> Edit {
    return [file, text](SourceFiles& f) { f[file] += text; };
  };
  auto replace = [](const char* file, std::string from, std::string to) -> Edit {
    return [file, from, to](SourceFiles& f) {
      std::string& text = f[file];
      size_t at = text.find(from);
      ASSERT_NE(at, std::string::npos) << from;
      text.replace(at, from.size(), to);
    };
  };
  const struct {
    const char* name;
    Edit edit;
    const base::Sentinel& want;
    const char* names;
  } kCases[] = {
      {"YAML syntax",
       replace("owners.yaml", "display_name: Dana Levi", "display_name: [planted-name"),
       ErrSourceYAML, "invalid strict configuration YAML: owners.yaml:4:13: malformed document"},
      {"owner on an unknown account",
       replace("owners.yaml",
               "    family-phone:", "    nobody-bot: [planted-identity]\n    family-phone:"),
       ErrConfigurationPolicy,
       "owners.yaml: key dana.identities.nobody-bot names no channel account"},
      {"missing required key", replace("agents.d/home.yaml", "display_name: Home\n", ""),
       ErrConfigurationType, "agents.d/home.yaml: key display_name is missing"},
      {"unknown key", append("agents.d/home.yaml", "colour: planted-colour\n"),
       ErrConfigurationType, "agents.d/home.yaml: key colour is not a known key here"},
      {"value outside its enumeration",
       replace("agents.d/home.yaml", "provider: codex", "provider: planted-provider"),
       ErrConfigurationType,
       "agents.d/home.yaml: key model_chain[0].provider has a value of the wrong type"},
      {"policy without a required member",
       append("agents.d/home.yaml", "openrouter:\n  allowed_providers: [planted-provider]\n"),
       ErrConfigurationType, "agents.d/home.yaml: key openrouter.max_daily_cost_usd is missing"},
      {"route on an unknown account",
       replace("agents.d/home.yaml", "account: home-bot", "account: planted-account"),
       ErrConfigurationPolicy,
       "agents.d/home.yaml: key routes.bot.account names no channel account"},
      {"web domains without restriction",
       replace("agents.d/home.yaml", "access: restricted", "access: public"), ErrSourceComposition,
       "agents.d/home.yaml: key web.domains must be given exactly when access is restricted"},
      {"overlong turn rule",
       replace("agents.d/home.yaml", "door code.  \"",
               "door code.  \"\n  - planted-" + std::string(1030, 'r')),
       ErrSourceComposition, "agents.d/home.yaml: key turn_rules[2] is longer than 1024 bytes"},
      {"retention that is no day count",
       replace("retention.yaml", "audit: 90d", "audit: planted-days"), ErrSourceComposition,
       "retention.yaml: key audit is not a day count"},
      {"owner role given to a sender",
       replace("channels.yaml", "\"+972507654321\": trusted", "\"+972507654321\": owner"),
       ErrConfigurationPolicy,
       "channels.yaml: key family-phone.sender_roles.+972507654321 gives the owner role"},
      {"listen address",
       replace("quorvel.yaml", "listen: 127.0.0.1:8790", "listen: planted-listen"),
       ErrConfigurationPolicy, "quorvel.yaml: key listen is not an IP address with a port"},
      {"hotword pattern that does not compile",
       replace("agents.d/home.yaml", "regex: \"(?i)kitchen\"", "regex: \"(planted\""),
       hotwordregex::ErrPattern,
       "agents.d/home.yaml: key routes.family.activation.hotwords hold a pattern that does not "
       "compile"},
      {"model chain outside the home's reasoning policy",
       replace("agents.d/home.yaml", "provider: codex\n    model: gpt-5",
               "provider: openrouter\n    model: planted/model"),
       ErrReasoningPolicy,
       "agents.d/home.yaml: key model_chain does not fit the reasoning policy of the home"},
      {"second primary owner",
       append("owners.yaml",
              "erez:\n  display_name: planted-name\n  primary: true\n"
              "dana2:\n  display_name: planted-name\n  primary: true\n"),
       ErrSourceComposition, "owners.yaml: key erez.primary is true for a second entry"},
  };
  testfiles::Home home;
  CapturedHydrationEnvironment env;
  env.WorkingDirectory = "/";
  env.CodexBinary = "/opt/codex/bin/codex";
  auto compiler = Compiler::Default().Source(home.path(), env, "");
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    SourceFiles files = testhome::ReadHome("compile-home");
    c.edit(files);
    auto bundle = NewSourceBundle(2, files);
    ASSERT_TRUE(bundle.ok()) << bundle.error().message();
    auto got = compiler->CompileSource(kCtx, *bundle);
    ASSERT_FALSE(got.ok());
    EXPECT_TRUE(got.error().Is(c.want)) << got.error().message();
    const std::string message = got.error().message();
    EXPECT_NE(message.find(c.names), std::string::npos) << message;
    EXPECT_EQ(message.find("planted"), std::string::npos) << message;
  }
}

}  // namespace
}  // namespace quorvel::configuration
