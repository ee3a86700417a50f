#include <gtest/gtest.h>

#include <iomanip>
#include <sstream>

#include "control/configuration/startup_secrets.h"

namespace quorvel::configuration {
namespace {

const base::Context kCtx = base::Context::Background();

std::shared_ptr<const SecretSnapshot> Capture(std::string_view file, SecretEnvironment env = {}) {
  auto s = CaptureStartupSecrets(kCtx, file, env);
  EXPECT_TRUE(s.ok());
  return *s;
}

std::string Config(const std::string& extra) {
  return R"({"schema_version":20,"primary_owner_id":"o","owners":{"o":{"display_name":"O"}},)"
         R"("primary_agent_id":"main","agents":{"main":{"display_name":"M","instructions":"i","runtime":{}}},)" +
         extra + "}";
}

TEST(StartupSecrets, LookupRules) {
  auto s = Capture("A=file\r\nB=\r\nC=x=y\r\nD= spaced\n", {{"A", ""}, {"E", "env"}});
  EXPECT_EQ(s->Lookup("A")->Reveal(), "file");  // an empty environment value falls back
  EXPECT_EQ(s->Lookup("B"), nullptr);           // an empty value is missing
  EXPECT_EQ(s->Lookup("C")->Reveal(), "x=y");
  EXPECT_EQ(s->Lookup("D")->Reveal(), " spaced");
  EXPECT_EQ(s->Lookup("E")->Reveal(), "env");
  EXPECT_EQ(SecretSnapshot::Lookup(nullptr, "A"), nullptr);
  EXPECT_TRUE(CaptureStartupSecrets(kCtx, "export A=1", {}).Is(ErrSecretName));
  EXPECT_TRUE(CaptureStartupSecrets(kCtx, "A=1\n\xff", {}).Is(ErrSecretEntry));
}

TEST(ServeSecrets, ResolutionAndTokenChecks) {
  auto s = Capture("QUORVEL_TRANSPORT_TOKEN=from-file\nQUORVEL_DB_KEY=key\n");
  auto serve = ResolveServeSecrets(kCtx, "", std::nullopt, s.get());
  ASSERT_TRUE(serve.ok());
  EXPECT_EQ(ServeSecrets::TransportToken(serve->get()), "from-file");
  EXPECT_EQ(*ServeSecrets::DatabaseKey(serve->get()), "key");
  auto explicit_key = ResolveServeSecrets(kCtx, "given", std::string(), s.get());
  ASSERT_TRUE(explicit_key.ok());
  EXPECT_EQ(ServeSecrets::TransportToken(explicit_key->get()), "given");
  ASSERT_TRUE(ServeSecrets::DatabaseKey(explicit_key->get()).has_value());
  EXPECT_EQ(*ServeSecrets::DatabaseKey(explicit_key->get()), "");
  auto missing = ResolveServeSecrets(kCtx, "", std::nullopt, nullptr);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(),
            "QUORVEL_TRANSPORT_TOKEN is missing from the environment and secrets.env");
  EXPECT_FALSE(ServeSecrets::DatabaseKey(nullptr).has_value());
  EXPECT_EQ(ValidateStartupTokens(kCtx, std::string(23, 'a'), std::string(23, 'b')).message(),
            "QUORVEL_ADMIN_TOKEN must contain at least 24 characters");
  EXPECT_EQ(ValidateStartupTokens(kCtx, std::string(24, 'a'), std::string(23, 'b')).message(),
            "QUORVEL_TRANSPORT_TOKEN must contain at least 24 characters");
  EXPECT_EQ(ValidateStartupTokens(kCtx, std::string(30, 'a'), std::string(30, 'a')).message(),
            "admin and transport tokens must be different");
  EXPECT_TRUE(ValidateStartupTokens(kCtx, std::string(30, 'a'), std::string(30, 'b')).ok());
}

TEST(ControlProviderEnvironment, CollectsWhatTheConfigurationNames) {
  const std::string digest(64, 'a');
  std::string cfg = Config(
      R"("accounts":{"off":{"channel":"telegram","enabled":false},"wa":{"channel":"whatsapp","enabled":true},)"
      R"("tg":{"channel":"telegram","enabled":true,"telegram_token_env":"TG_TOKEN"}},)"
      R"("speech":{"transcription":"soniox"},)"
      R"("mcp":{"servers":{"h":{"transport":"http","url":"https://x.example"},)"
      R"("s":{"transport":"stdio","command":"/bin/s","sha256":")" + digest +
      R"(","env_from":{"b":"SECOND","a":"FIRST"}}}})");
  auto full = Capture("TG_TOKEN=t\nFIRST=1\nSECOND=2\nQUORVEL_EXA_API_KEY=exa\n");
  auto env = CollectControlProviderEnvironment(kCtx, cfg, full.get());
  ASSERT_TRUE(env.ok()) << env.error().message();
  auto values = ControlProviderEnvironment::Values(env->get());
  EXPECT_EQ(values, (std::map<std::string, std::string>{
                        {"FIRST", "1"}, {"QUORVEL_EXA_API_KEY", "exa"}, {"SECOND", "2"}, {"TG_TOKEN", "t"}}));
  EXPECT_TRUE(ControlProviderEnvironment::SonioxUnavailable(env->get()));
  auto neither = Capture("TG_TOKEN=t\n");
  auto missing = CollectControlProviderEnvironment(kCtx, cfg, neither.get());
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "MCP server requires secret reference FIRST");
  auto no_token = CollectControlProviderEnvironment(kCtx, cfg, Capture("").get());
  ASSERT_FALSE(no_token.ok());
  EXPECT_EQ(no_token.error().message(), "Telegram account tg requires TG_TOKEN");
  std::ostringstream printed;
  printed << std::setw(60) << std::left << **env << "|" << std::quoted("x");
  EXPECT_EQ(printed.str(), "[redacted control provider environment]|\"x\"");
  std::ostringstream snap;
  snap << std::setw(40) << *full;
  EXPECT_EQ(snap.str(), "[redacted startup secrets]");
}

}  // namespace
}  // namespace quorvel::configuration
