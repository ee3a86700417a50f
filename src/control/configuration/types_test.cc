#include "control/configuration/types.h"

#include <gtest/gtest.h>

#include "base/context.h"
#include "control/configuration/errors.h"
#include "control/configuration/value.h"

namespace quorvel::configuration {
namespace {

const base::Context kCtx = base::Context::Background();

constexpr std::string_view kMinimal =
    R"({"schema_version":20,"primary_owner_id":"o","owners":{"o":{"display_name":"O"}},"primary_agent_id":"a"})";

// The minimal configuration with `extra` members added at the root.
std::string With(std::string_view extra) {
  std::string s(kMinimal);
  s.pop_back();
  s += ",";
  s += extra;
  s += "}";
  return s;
}

Value Decode(std::string_view json) {
  auto r = DecodeConfigurationType(kCtx, json);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message());
  if (!r.ok()) return Value();
  auto v = configurationRaw(*r);
  EXPECT_TRUE(v.ok());
  return v.ok() ? *v : Value();
}

TEST(DecodeConfigurationType, MinimalConfigurationGetsEverySection) {
  Value v = Decode(kMinimal);
  ASSERT_TRUE(v.is_map());
  EXPECT_EQ(v.map().size(), 29u);
  EXPECT_FALSE(v.Has("models"));
  EXPECT_EQ(v.Find("listen")->text(), "127.0.0.1:8790");
  EXPECT_EQ(marshalConfigurationValue(*v.Find("scheduler")),
            R"({"default_timezone":"Asia/Jerusalem","missed_grace":"1h","tick":"15s"})");
  EXPECT_EQ(
      marshalConfigurationValue(*v.Find("reasoning")),
      R"({"model_chain":[{"model":"default","provider":"codex","reasoning_effort":"medium"}]})");
}

// The value under `path` (keys separated by "/") of the decoded configuration.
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

TEST(DecodeConfigurationType, NormalisesValues) {
  const struct {
    const char* name;
    std::string extra;
    const char* path;
    const char* want;  // JSON of the value at path; empty: absent
  } kCases[] = {
      {"duration to larger unit", R"("control":{"session_ttl":"480m"})", "control/session_ttl",
       R"("8h")"},
      {"duration kept", R"("control":{"proposal_ttl":"90s"})", "control/proposal_ttl", R"("90s")"},
      {"zero duration", R"("control":{"proposal_ttl":"0m"})", "control/proposal_ttl", R"("0s")"},
      {"bytes to GiB", R"("semantic_index":{"max_total_size":"8192MiB"})",
       "semantic_index/max_total_size", R"("8GiB")"},
      {"bytes kept", R"("semantic_index":{"max_total_size":"1025KiB"})",
       "semantic_index/max_total_size", R"("1025KiB")"},
      {"hours to days", R"("semantic_index":{"retired_retention":"48h"})",
       "semantic_index/retired_retention", R"("2d")"},
      {"set sorted",
       R"("agents":{"a":{"display_name":"A","instructions":"i","runtime":{"search":{"allowed_domains":["b","a","b"]}}}})",
       "agents/a/runtime/search/allowed_domains", R"(["a","b"])"},
      {"enum set order", R"("agent_links":[{"from":"a","to":"b","capabilities":["relay","ask"]}])",
       "agent_links/0/capabilities", R"(["ask","relay"])"},
      {"sentinel default mode left out",
       R"("sentinel":{"enabled":true,"mode":"summoned","budget":"high"})", "sentinel",
       R"({"budget":"high","enabled":true})"},
      {"sentinel disabled kept", R"("sentinel":{"enabled":false})", "sentinel",
       R"({"enabled":false})"},
      {"sentinel list form", R"("sentinel":[true,"watch"])", "sentinel",
       R"({"enabled":true,"mode":"watch"})"},
      {"unit enumeration form", R"("sentinel":{"mode":{"watch":null}})", "sentinel/mode",
       R"("watch")"},
      {"money",
       R"("reasoning":{"openrouter":{"allowed_providers":["x"],"max_run_cost_usd":"2.5","max_daily_cost_usd":"5"}})",
       "reasoning/openrouter/max_run_cost_usd", R"("2.500000")"},
      {"openrouter free",
       R"("reasoning":{"model_chain":[{"provider":"openrouter","model":"openrouter/free"}]})",
       "reasoning/model_chain/0/model", R"("openrouter/free")"},
      {"supervision defaults", R"("supervision":{"reasoning_workers":3})", "supervision",
       R"({"agent_turn_timeout":"15m","background_job_timeout":"5m","concurrent_image_generations":1,"concurrent_turns_per_worker":4,"reasoning_workers":3})"},
      {"empty runtime", R"("agents":{"a":{"display_name":"A","instructions":"i","runtime":{}}})",
       "agents/a/runtime",
       R"({"codex":{"web_search":"disabled","web_search_allowed_domains":[]},"dedicated_reasoning_worker":false,"model_chain":[],"search":{"allowed_domains":[],"allowed_languages":[],"max_age_days":null,"max_results":20,"minimum_safe_search":"moderate"}})"},
      {"mcp stdio", R"("mcp":{"servers":{"s":{"transport":"stdio","command":"c","sha256":"x"}}})",
       "mcp/servers/s",
       R"({"args":[],"command":"c","cwd":null,"enabled":true,"env_from":{},"required":false,"sha256":"x","timeout":"1m","transport":"stdio"})"},
      {"telegram account", R"("accounts":{"a":{"channel":"telegram","enabled":false}})",
       "accounts/a", R"({"channel":"telegram","enabled":false,"telegram_token_env":null})"},
      {"route without hotwords",
       R"("routing":{"routes":{"r":{"account":"a","conversation":"c","agent":"g","access":{},"activation":{"mode":"addressed","hotwords":[]}}}})",
       "routing/routes/r/activation", R"({"mode":"addressed"})"},
      {"administration feature kept",
       R"("agents":{"a":{"display_name":"A","instructions":"i","runtime":{},"features":{"administration":{}}}})",
       "agents/a/features", R"({"administration":{}})"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Value v = Decode(With(c.extra));
    const Value* got = At(v, c.path);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(marshalConfigurationValue(*got), c.want);
  }
}

TEST(DecodeConfigurationType, RefusesMismatches) {
  const struct {
    const char* name;
    std::string json;
  } kCases[] = {
      {"missing owners", R"({"schema_version":20,"primary_owner_id":"o","primary_agent_id":"a"})"},
      {"missing primary agent", R"({"schema_version":20,"primary_owner_id":"o","owners":{}})"},
      {"unknown top-level key", With(R"("surprise":1)")},
      {"unknown nested key", With(R"("control":{"x":1})")},
      {"spaced duration", With(R"("control":{"session_ttl":"5 m"})")},
      {"upper-case unit", With(R"("control":{"session_ttl":"5M"})")},
      {"fractional duration", With(R"("control":{"session_ttl":"1.5h"})")},
      {"numeric duration", With(R"("control":{"session_ttl":300})")},
      {"hours as days", With(R"("control":{"log_retention":"168h"})")},
      {"route names differ by case",
       With(
           R"("routing":{"routes":{"Home":{"account":"a","conversation":"c","agent":"g","access":{}},"home":{"account":"a","conversation":"c","agent":"g","access":{}}}})")},
      {"negative integer", With(R"("control":{"log_segments_per_role":-1})")},
      {"fractional integer", With(R"("control":{"log_segments_per_role":1.0})")},
      {"exponent integer", With(R"("control":{"log_segments_per_role":1e2})")},
      {"port too large", With(R"("workspace":{"network":{"allowed_ports":[65536]}})")},
      {"openrouter auto",
       With(
           R"("reasoning":{"model_chain":[{"provider":"openrouter","model":"openrouter/auto"}]})")},
      {"codex with slash",
       With(R"("reasoning":{"model_chain":[{"provider":"codex","model":"a/b"}]})")},
      {"agent without runtime", With(R"("agents":{"a":{"display_name":"A","instructions":"i"}})")},
      {"mcp with both branches",
       With(
           R"("mcp":{"servers":{"s":{"transport":"stdio","command":"c","sha256":"x","url":"u"}}})")},
      {"money with five dot",
       With(
           R"("reasoning":{"openrouter":{"allowed_providers":["x"],"max_run_cost_usd":"5.","max_daily_cost_usd":"5"}})")},
      {"money too precise",
       With(
           R"("reasoning":{"openrouter":{"allowed_providers":["x"],"max_run_cost_usd":"1.2345678","max_daily_cost_usd":"5"}})")},
      {"not json", "{"},
      {"empty", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto r = DecodeConfigurationType(kCtx, c.json);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().Is(ErrConfigurationType));
  }
}

TEST(DecodeConfigurationType, IsIdempotent) {
  auto first = DecodeConfigurationType(
      kCtx,
      With(
          R"("control":{"session_ttl":"480m"},"agents":{"a":{"display_name":"A","instructions":"i","runtime":{"model_chain":[{"provider":"codex","model":"m"}]}}})"));
  ASSERT_TRUE(first.ok());
  auto second = DecodeConfigurationType(kCtx, *first);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(*first, *second);
}

TEST(DecodeConfigurationType, SizeLimitAndPrivateView) {
  std::string big = With(R"("listen":")");
  big.pop_back();
  big += std::string(8 * 1024 * 1024 - big.size() - 2, 'x') + "\"}";
  ASSERT_EQ(big.size(), 8u * 1024 * 1024);
  EXPECT_TRUE(DecodeConfigurationType(kCtx, big).ok());
  big.insert(big.size() - 2, "x");
  EXPECT_TRUE(DecodeConfigurationType(kCtx, big).Is(ErrConfigurationType));

  auto internal = decodeConfigurationData(kCtx, kMinimal, true);
  ASSERT_TRUE(internal.ok());
  EXPECT_EQ(At(*internal, "supervision/codex_binary")->text(), "codex");
  EXPECT_EQ(At(*internal, "supervision/worker_socket")->text(), "/run/quorvel/worker.sock");
  EXPECT_TRUE(internal->Has("models"));
}

TEST(DecodeConfigurationType, CancelledContextWins) {
  auto scope = base::WithCancel(kCtx);
  scope.Cancel();
  auto r = DecodeConfigurationType(scope.context(), "{");
  EXPECT_TRUE(r.Is(base::ErrCanceled));
}

TEST(Registry, DamagedDocumentIsRefused) {
  EXPECT_TRUE(DecodeTypeRegistry("{}").Is(ErrConfigurationType));
  EXPECT_TRUE(
      DecodeTypeRegistry(R"({"input":{"$defs":{"A":{"type":"string"}}},"output":{},"extra":1})")
          .Is(ErrConfigurationType));
  EXPECT_TRUE(DecodeTypeRegistry(R"({"input":{"$defs":{"A":{"typo":"string"}}},"output":{}})")
                  .Is(ErrConfigurationType));
  EXPECT_TRUE(
      DecodeTypeRegistry(R"({"input":{"$defs":{"A":{"type":"string"}}},"output":{}})").ok());
}

}  // namespace
}  // namespace quorvel::configuration
