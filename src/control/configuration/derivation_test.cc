#include "control/configuration/derivation.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include "control/configuration/errors.h"
#include "control/configuration/policy.h"
#include "control/configuration/reasoning.h"
#include "control/configuration/testdata/files_fixture.h"

namespace quorvel::configuration {
namespace {

namespace fs = std::filesystem;
const base::Context kCtx = base::Context::Background();

CapturedHydrationEnvironment Env(std::optional<std::string> codex = "/opt/codex") {
  CapturedHydrationEnvironment env;
  env.WorkingDirectory = "/";
  env.CodexBinary = std::move(codex);
  return env;
}

// A minimal configuration with the given extra members (a JSON object's inner text).
std::string Config(const std::string& extra = "") {
  std::string base = R"({"schema_version":20,"primary_owner_id":"o","owners":{"o":{"display_name":"O"}},)"
                     R"("primary_agent_id":"main","agents":{"main":{"display_name":"Main","instructions":"i","runtime":{}}})";
  return extra.empty() ? base + "}" : base + "," + extra + "}";
}

std::string Replace(std::string s, std::string_view what, std::string_view with) {
  size_t at = s.find(what);
  return at == std::string::npos ? s : s.replace(at, what.size(), with);
}

std::string At(const std::string& json, std::initializer_list<std::string> path) {
  Value v = *configurationRaw(json);
  const Value* cur = &v;
  for (const std::string& p : path) {
    if (cur == nullptr || !cur->is_map()) return "<absent>";
    cur = cur->Find(p);
  }
  return cur == nullptr ? "<absent>" : *CanonicalValueJSON(*cur);
}

TEST(ResolveCodexTool, ExplicitManagedPathAndDefault) {
  testfiles::Home home;
  EXPECT_EQ(*ResolveCodexTool(kCtx, home.path(), Env("names no file")), "names no file");
  EXPECT_EQ(*ResolveCodexTool(kCtx, home.path(), Env(std::nullopt)), "codex");
  std::string bin = home.Join("bin");
  fs::create_directories(bin);
  testfiles::WriteFile(bin + "/codex", "#!/bin/sh\n", 0700);
  CapturedHydrationEnvironment env = Env(std::nullopt);
  env.Path = "/nonexistent:" + bin;
  EXPECT_EQ(*ResolveCodexTool(kCtx, home.path(), env), bin + "/codex");
  fs::create_directories(home.Join("tools/codex/current/codex"));  // a directory is not usable
  EXPECT_EQ(*ResolveCodexTool(kCtx, home.path(), env), bin + "/codex");
  fs::remove(home.Join("tools/codex/current/codex"));
  testfiles::WriteFile(home.Join("tools/codex/current/codex"), "x", 0700);
  EXPECT_EQ(*ResolveCodexTool(kCtx, home.path(), env), home.Join("tools/codex/current/codex"));
  env.WorkingDirectory = "relative";
  EXPECT_TRUE(ResolveCodexTool(kCtx, home.path(), env).Is(ErrRuntimeDerivation));
}

TEST(DeriveConfigurationRuntime, FormsAndDerivedValues) {
  std::string cfg = Config(
      R"("accounts":{"family-bot":{"channel":"telegram","enabled":false},"own":{"channel":"telegram","enabled":false,"telegram_token_env":"MINE"},)"
      R"("wa":{"channel":"whatsapp","enabled":false}},)"
      R"("routing":{"routes":{"r1":{"account":"wa","agent":"main","conversation":"+4915112345678","access":{"roles":["owner"]}},)"
      R"("r2":{"account":"wa","agent":"main","conversation":"+49 151","access":{"roles":["owner"]}}}},)"
      R"("addons":{"x":{"package":"p","addon":"a"}})");
  Value v = *configurationRaw(cfg);
  v.Find("agents")->Find("main")->Set("addons", Value::NewList({Value::String("x")}));
  auto d = DeriveConfigurationRuntime(kCtx, *CanonicalValueJSON(v), "/h", Env());
  ASSERT_TRUE(d.ok()) << d.error().message();
  EXPECT_EQ(At(d->JSON(), {"accounts", "family-bot", "telegram_token_env"}),
            R"("QUORVEL_TELEGRAM_FAMILY_BOT_TOKEN")");
  EXPECT_EQ(At(d->JSON(), {"accounts", "own", "telegram_token_env"}), R"("MINE")");
  EXPECT_EQ(At(d->JSON(), {"routing", "routes", "r1", "conversation"}),
            R"("4915112345678@s.whatsapp.net")");
  EXPECT_EQ(At(d->JSON(), {"routing", "routes", "r2", "conversation"}), R"("+49 151")");
  for (const char* hidden : {"runner_socket_dir", "worker_socket", "codex_binary"}) {
    EXPECT_EQ(At(d->JSON(), {"supervision", hidden}), "<absent>") << hidden;
  }
  EXPECT_EQ(At(d->JSON(), {"models"}), "<absent>");
  EXPECT_EQ(At(d->JSON(), {"addons", "x", "agents"}), "<absent>");
  EXPECT_EQ(At(d->HydratedJSON(), {"supervision", "codex_binary"}), R"("/opt/codex")");
  EXPECT_EQ(At(d->HydratedJSON(), {"addons", "x", "agents"}), R"(["main"])");
  EXPECT_EQ(At(d->HydratedJSON(), {"models", "directory"}), R"("/h/assets/models")");
  EXPECT_EQ(At(d->RuntimeJSON(), {"accounts", "family-bot"}),
            R"("/h/state/channels/telegram/family-bot")");
  EXPECT_EQ(At(d->RuntimeJSON(), {"accounts", "wa"}), "null");
  EXPECT_EQ(At(d->RuntimeJSON(), {"routes", "r1"}), R"("Main")");
  EXPECT_EQ(At(d->RuntimeJSON(), {"agents", "main", "model"}), R"("codex_default")");
  EXPECT_EQ(At(d->RuntimeJSON(), {"agents", "main", "reasoning_effort"}), R"("medium")");
  EXPECT_EQ(At(d->RuntimeJSON(), {"addons"}), R"({"x":["main"]})");
  EXPECT_TRUE(*d->NativeReadinessRequired());
}

TEST(DeriveConfigurationRuntime, Refusals) {
  auto agents = [](int dedicated) {
    std::string s = R"("agents":{)";
    for (int i = 0; i < dedicated; ++i) {
      s += (i ? "," : "") + std::string("\"a") + std::to_string(i) +
           R"(":{"display_name":"A","instructions":"i","runtime":{"dedicated_reasoning_worker":true}})";
    }
    return s + "}";
  };
  std::string nine = R"({"schema_version":20,"primary_owner_id":"o","owners":{"o":{"display_name":"O"}},"primary_agent_id":"a0",)" +
                     agents(9) + "}";
  std::string eight = R"({"schema_version":20,"primary_owner_id":"o","owners":{"o":{"display_name":"O"}},"primary_agent_id":"a0",)" +
                      agents(8) + "}";
  EXPECT_TRUE(DeriveConfigurationRuntime(kCtx, nine, "/h", Env()).Is(ErrRuntimeDerivation));
  EXPECT_TRUE(DeriveConfigurationRuntime(kCtx, eight, "/h", Env()).ok());
  Value missing = *configurationRaw(Config());
  missing.Find("agents")->Find("main")->Set("addons", Value::NewList({Value::String("none")}));
  EXPECT_TRUE(DeriveConfigurationRuntime(kCtx, *CanonicalValueJSON(missing), "/h", Env())
                  .Is(ErrRuntimeDerivation));
}

TEST(DeriveConfigurationRuntime, InvalidUTF8HomeIsDisplayedWithReplacements) {
  EXPECT_EQ(runtimePathDisplay("/h\xff/x"), "/h\xEF\xBF\xBD/x");
  EXPECT_EQ(runtimePathDisplay("/a\xE2\x82"), "/a\xEF\xBF\xBD");
  EXPECT_EQ(runtimePathDisplay("/\xF0\x9F\x98\x80"), "/\xF0\x9F\x98\x80");
  auto d = DeriveConfigurationRuntime(kCtx, Config(), "/h\xff", Env());
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(At(d->HydratedJSON(), {"supervision", "worker_socket"}),
            "\"/h\xEF\xBF\xBD/run/worker.sock\"");
}

TEST(NativeReadinessRequired, AGrokEntryNeedsTheChainPath) {
  std::string cfg = Config(R"("reasoning":{"model_chain":[{"provider":"codex","model":"default","reasoning_effort":"medium"},{"provider":"grok","model":"grok-4"}]})");
  auto d = DeriveConfigurationRuntime(kCtx, cfg, "/h", Env());
  ASSERT_TRUE(d.ok()) << d.error().message();
  EXPECT_FALSE(*d->NativeReadinessRequired());
  EXPECT_TRUE(RuntimeDerivation().NativeReadinessRequired().Is(ErrRuntimeDerivation));
}

// ---- home path rules ----

TEST(AdmissionPaths, AbsolutePaths) {
  EXPECT_EQ(*AdmissionAbsolutePath("a//b/./c/", "/w"), "/w/a/b/c");
  EXPECT_TRUE(AdmissionAbsolutePath("a/../b", "/w").Is(ErrAdmissionPathInvalid));
  EXPECT_TRUE(AdmissionAbsolutePath("", "/w").Is(ErrAdmissionPathInvalid));
  EXPECT_TRUE(AdmissionAbsolutePath("a", "w").Is(ErrAdmissionPathInvalid));
}

TEST(AdmissionPaths, WalkRefusesUnsafeNodes) {
  testfiles::Home home;
  const std::string h = home.path();
  EXPECT_TRUE(ValidateAdmissionPath(kCtx, h, h + "/not/yet/there", "/").ok());
  EXPECT_TRUE(ValidateAdmissionPath(kCtx, h, "/etc/passwd", "/").Is(ErrAdmissionExternalPath));
  fs::create_directories(h + "/state");
  testfiles::WriteFile(h + "/state/agents", "x");
  EXPECT_TRUE(ValidateAdmissionPath(kCtx, h, h + "/state/agents/a", "/").Is(ErrAdmissionPathInvalid));
  testfiles::WriteFile(h + "/state/db", "x");
  EXPECT_TRUE(ValidateAdmissionPath(kCtx, h, h + "/state/db", "/").ok());
  fs::create_hard_link(h + "/state/db", h + "/state/db2");
  EXPECT_TRUE(ValidateAdmissionPath(kCtx, h, h + "/state/db", "/").Is(ErrAdmissionHardlinkedPath));
  fs::create_directories(h + "/run");
  ::mkfifo((h + "/run/worker.sock").c_str(), 0600);
  EXPECT_TRUE(ValidateAdmissionPath(kCtx, h, h + "/run/worker.sock", "/").Is(ErrAdmissionUnsafePath));
  fs::remove(h + "/run/worker.sock");
  int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
  struct sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string sock = h + "/run/worker.sock";
  std::memcpy(addr.sun_path, sock.data(), sock.size());
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::chmod(sock.c_str(), 0600);
  EXPECT_TRUE(ValidateAdmissionPath(kCtx, h, sock, "/").ok());
  ::close(s);
  ::chmod(h.c_str(), 0770);
  EXPECT_TRUE(ValidateAdmissionPath(kCtx, h, h + "/x", "/").Is(ErrAdmissionUnsafePath));
  ::chmod(h.c_str(), 0700);
  fs::create_directory_symlink(h, h + "/../linked-home");
  EXPECT_TRUE(ValidateAdmissionPath(kCtx, h + "/../linked-home", h + "/../linked-home/x", "/")
                  .Is(ErrAdmissionPathInvalid));
  std::string linked = fs::path(h).parent_path().string() + "/linked-home";
  EXPECT_TRUE(ValidateAdmissionPath(kCtx, linked, linked + "/x", "/").Is(ErrAdmissionSymlinkPath));
  fs::remove(linked);
}

TEST(AdmissionPaths, ConfigurationRules) {
  testfiles::Home home;
  Value bad_agent = *configurationRaw(R"({"agents":{"../x":{}}})");
  EXPECT_TRUE(validateHomeConfigurationPathsValue(kCtx, bad_agent, home.path(), "/")
                  .Is(ErrAdmissionInvalidAgent));
  Value outside = *configurationRaw(
      R"({"accounts":{"wa":{"channel":"whatsapp","telegram_state_dir":"/elsewhere"}}})");
  EXPECT_TRUE(validateDerivedConfigurationPathsValue(kCtx, outside, home.path(), "/")
                  .Is(ErrAdmissionExternalPath));
  Value null_dir =
      *configurationRaw(R"({"accounts":{"wa":{"channel":"whatsapp","telegram_state_dir":null}}})");
  EXPECT_TRUE(validateDerivedConfigurationPathsValue(kCtx, null_dir, home.path(), "/").ok());
  Value yt = *configurationRaw(
      R"({"agents":{"a":{"features":{"social_media":{"youtube_browser_profile":"a/b"}}}}})");
  EXPECT_TRUE(validateHomeConfigurationPathsValue(kCtx, yt, home.path(), "/")
                  .Is(ErrAdmissionInvalidBrowserProfile));
}

// ---- reasoning ----

TEST(ReasoningPlan, ResolutionAndSelection) {
  std::string inst =
      R"("reasoning":{"model_chain":[{"provider":"codex","model":"default","reasoning_effort":"medium"},{"provider":"grok","model":"grok-4"}],)"
      R"("openrouter":{"allowed_providers":["*"],"max_run_cost_usd":"2","max_daily_cost_usd":"10"}})";
  auto plan = ResolveReasoningPlan(kCtx, Config(inst), "main", std::nullopt);
  ASSERT_TRUE(plan.ok()) << plan.error().message();
  EXPECT_TRUE(plan->UsesChainExecutor());
  EXPECT_EQ(At(plan->JSON(), {"installation_daily_limit_usd"}), R"("10.000000")");
  EXPECT_EQ(At(plan->JSON(), {"openrouter"}), "<absent>");
  auto selected = plan->WithConversationOverride(kCtx, std::string("gpt-5"));
  ASSERT_TRUE(selected.ok());
  EXPECT_EQ(At(selected->JSON(), {"entries"}),
            R"([{"model":"gpt-5","provider":"codex","reasoning_effort":"medium"},{"model":"grok-4","provider":"grok"}])");
  EXPECT_TRUE(plan->WithConversationOverride(kCtx, std::string("openrouter/v/m"))
                  .Is(ErrReasoningPolicy));
  EXPECT_TRUE(plan->WithConversationOverride(kCtx, std::string("")).Is(ErrReasoningPolicy));
  auto single = ResolveReasoningPlan(kCtx, Config(), "main", std::nullopt);
  ASSERT_TRUE(single.ok());
  EXPECT_FALSE(single->UsesChainExecutor());
  EXPECT_TRUE(ResolveReasoningPlan(kCtx, Config(), "nobody", std::nullopt).Is(ErrReasoningPolicy));
}

TEST(ReasoningPlan, OverridesMustStayWithinTheInstallationPolicy) {
  auto with = [](const std::string& override_policy) {
    return Replace(
        Config(
            R"("reasoning":{"model_chain":[{"provider":"openrouter","model":"v/m"}],"openrouter":{"allowed_providers":["a","b"],"zero_data_retention":true,"data_collection":"deny","max_run_cost_usd":"2","max_daily_cost_usd":"10"}})"),
        R"("runtime":{})", R"("runtime":{"openrouter":)" + override_policy + "}");
  };
  const struct {
    const char* name;
    std::string policy;
    bool ok;
  } kCases[] = {
      {"equal amounts", R"({"allowed_providers":["a"],"max_run_cost_usd":"2","max_daily_cost_usd":"10"})", true},
      {"run cost above", R"({"allowed_providers":["a"],"max_run_cost_usd":"3","max_daily_cost_usd":"10"})", false},
      {"provider outside", R"({"allowed_providers":["c"],"max_run_cost_usd":"1","max_daily_cost_usd":"2"})", false},
      {"retention off", R"({"allowed_providers":["a"],"zero_data_retention":false,"max_run_cost_usd":"1","max_daily_cost_usd":"2"})", false},
      {"collection allowed", R"({"allowed_providers":["a"],"data_collection":"allow","max_run_cost_usd":"1","max_daily_cost_usd":"2"})", false},
      {"daily below run", R"({"allowed_providers":["a"],"max_run_cost_usd":"2","max_daily_cost_usd":"1"})", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto plan = ResolveReasoningPlan(kCtx, with(c.policy), "main", std::nullopt);
    EXPECT_EQ(plan.ok(), c.ok) << (plan.ok() ? "" : plan.error().message());
    if (!c.ok) {
      EXPECT_TRUE(plan.Is(ErrReasoningPolicy));
    }
  }
  std::string no_chain = Replace(
      Config(), R"("runtime":{})",
      R"("runtime":{"openrouter":{"allowed_providers":["a"],"max_run_cost_usd":"1","max_daily_cost_usd":"2"}})");
  EXPECT_TRUE(ResolveReasoningPlan(kCtx, no_chain, "main", std::nullopt).Is(ErrReasoningPolicy));
  EXPECT_EQ(*reasoningMoney(Value::String("1.5")), 1500000u);
  for (const char* bad : {"1.", "1.1234567", "-1"}) {
    EXPECT_TRUE(reasoningMoney(Value::String(bad)).Is(ErrReasoningPolicy)) << bad;
  }
}

}  // namespace
}  // namespace quorvel::configuration
