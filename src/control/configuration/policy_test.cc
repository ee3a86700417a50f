#include "control/configuration/policy.h"

#include <gtest/gtest.h>

#include <functional>

#include "control/configuration/compose.h"
#include "control/configuration/derivation.h"
#include "control/configuration/errors.h"
#include "control/configuration/internal/testing_home.h"
#include "control/configuration/source_bundle.h"

namespace quorvel::configuration {
namespace {

const base::Context kCtx = base::Context::Background();

// The hydrated form of the compile fixture: a configuration every rule set accepts.
const Value& Base() {
  static const Value* v = [] {
    auto bundle = *NewSourceBundle(2, testhome::ReadHome("compile-home"));
    auto composed = *ComposeSourceFiles(kCtx, bundle, "");
    CapturedHydrationEnvironment env;
    env.WorkingDirectory = "/";
    env.CodexBinary = "/bin/codex";
    auto d = *DeriveConfigurationRuntime(kCtx, composed, "/nonexistent-home", env);
    return new Value(*configurationRaw(d.HydratedJSON()));
  }();
  return *v;
}

// Sets the value at a dotted path (maps made as needed) to the JSON `json`.
void Put(Value* root, std::string_view path, std::string_view json) {
  Value* cur = root;
  size_t start = 0;
  for (;;) {
    size_t dot = path.find('.', start);
    std::string key(path.substr(start, dot == std::string_view::npos ? std::string_view::npos
                                                                      : dot - start));
    if (dot == std::string_view::npos) {
      cur->Set(key, *configurationRaw(json));
      return;
    }
    Value* next = cur->Find(key);
    if (next == nullptr || !next->is_map()) next = &cur->Set(key, Value::NewMap());
    cur = next;
    start = dot + 1;
  }
}

using RuleSet = base::Status (*)(const base::Context&, const Value&);

struct Case {
  const char* name;
  std::vector<std::pair<std::string, std::string>> puts;
  RuleSet rules;
  bool ok;
};

void RunCases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Value v = Base();
    for (const auto& [path, json] : c.puts) Put(&v, path, json);
    base::Status s = c.rules(kCtx, v);
    if (c.ok) {
      EXPECT_TRUE(s.ok()) << s.message();
    } else {
      EXPECT_TRUE(s.Is(ErrConfigurationPolicy)) << s.message();
    }
  }
}

TEST(PolicyRules, TheFixturePassesEverySet) {
  for (RuleSet r : {validateConfigurationResourceValue, validateConfigurationIdentityValue,
                    validateConfigurationCapabilityValue, validateConfigurationInteractionValue,
                    validateConfigurationMCPValue, validateConfigurationExtensionValue,
                    validateConfigurationRouteGraphValue}) {
    base::Status s = r(kCtx, Base());
    EXPECT_TRUE(s.ok()) << s.message();
  }
}

TEST(PolicyRules, Resource) {
  RuleSet r = validateConfigurationResourceValue;
  RunCases({
      {"listen port 0", {{"listen", R"("127.0.0.1:0")"}}, r, false},
      {"listen host name", {{"listen", R"("localhost:8790")"}}, r, false},
      {"listen zone", {{"listen", R"("[fe80::1%eth0]:8790")"}}, r, false},
      {"listen multicast", {{"listen", R"("224.0.0.1:8790")"}}, r, false},
      {"listen any", {{"listen", R"("0.0.0.0:8790")"}}, r, true},
      {"listen v6 loopback", {{"listen", R"("[::1]:8790")"}}, r, true},
      {"136 turns",
       {{"supervision.reasoning_workers", "16"},
        {"supervision.concurrent_turns_per_worker", "8"},
        {"agents.home.runtime.dedicated_reasoning_worker", "true"}},
       r, false},
      {"120 turns",
       {{"supervision.reasoning_workers", "15"},
        {"supervision.concurrent_turns_per_worker", "8"}},
       r, true},
      {"tombstones shorter than payloads", {{"retention.effect_tombstones", R"("1d")"}}, r, false},
      {"time zone Factory", {{"scheduler.default_timezone", R"("Factory")"}}, r, false},
      {"time zone Local", {{"scheduler.default_timezone", R"("Local")"}}, r, false},
      {"time zone link", {{"scheduler.default_timezone", R"("US/Eastern")"}}, r, true},
      {"sentinel profile 129 bytes",
       {{"sentinel.profile", "\"" + std::string(129, 'a') + "\""}}, r, false},
      {"sentinel profile slash", {{"sentinel.profile", R"("a/b")"}}, r, false},
      {"sentinel profile null", {{"sentinel.profile", "null"}}, r, true},
      {"schema 19", {{"schema_version", "19"}}, r, false},
  });
}

TEST(PolicyRules, Identity) {
  RuleSet r = validateConfigurationIdentityValue;
  RunCases({
      {"no owners", {{"owners", "{}"}}, r, false},
      {"primary owner unknown", {{"primary_owner_id", R"("nobody")"}}, r, false},
      {"agents differing in case", {{"agents.HOME", R"({"display_name":"x"})"}}, r, false},
      {"account local", {{"accounts.local", R"({"channel":"whatsapp","enabled":false})"}}, r,
       false},
      {"enabled account without owner",
       {{"accounts.spare", R"({"channel":"whatsapp","enabled":true})"}}, r, false},
      {"disabled account without owner",
       {{"accounts.spare", R"({"channel":"whatsapp","enabled":false})"}}, r, true},
      {"same sender under two owners",
       {{"owners.ari", R"({"display_name":"Ari","identities":{"family-phone":["+972501234567"]}})"}},
       r, false},
      {"token variable beginning with a digit",
       {{"accounts.home-bot.telegram_token_env", R"("1TOKEN")"}}, r, false},
      {"token variable with digits", {{"accounts.home-bot.telegram_token_env", R"("T0KEN9")"}}, r,
       true},
      {"sender role owner", {{"routing.sender_roles.family-phone", R"({"+972500000000":"owner"})"}},
       r, false},
      {"whatsapp sender 8 bytes", {{"routing.sender_roles.family-phone", R"({"+1234567":"member"})"}},
       r, true},
      {"whatsapp sender 7 bytes", {{"routing.sender_roles.family-phone", R"({"+123456":"member"})"}},
       r, false},
      {"whatsapp sender without plus",
       {{"routing.sender_roles.family-phone", R"({"12345678":"member"})"}}, r, false},
      {"whatsapp lid", {{"routing.sender_roles.family-phone", R"({"abc@lid":"member"})"}}, r, true},
  });
}

TEST(PolicyRules, Capability) {
  RuleSet r = validateConfigurationCapabilityValue;
  RunCases({
      {"port 8080", {{"workspace.network.allowed_ports", "[80,8080]"}}, r, false},
      {"wildcard domain", {{"workspace.network.allowed_domains", R"(["*.example.com"])"}}, r, true},
      {"domain without dot", {{"workspace.network.allowed_domains", R"(["localhost"])"}}, r, false},
      {"domain with space", {{"workspace.network.allowed_domains", R"(["a b.com"])"}}, r, false},
      {"execution without cache",
       {{"workspace.filesystem_enabled", "true"},
        {"workspace.execution_enabled", "true"},
        {"workspace.quotas.cache_size", R"("0B")"}},
       r, false},
      {"image-worker agent", {{"agents.image-worker", R"({})"}}, r, false},
      {"administration on another agent", {{"agents.other.features.administration", "{}"}}, r,
       false},
      {"calendar 33 ids",
       {{"agents.home.features.google_calendar",
         R"({"access":"read_only","connection_id":"c","calendar_ids":[)" +
             [] {
               std::string s;
               for (int i = 0; i < 33; ++i) s += (i ? "," : "") + std::string("\"c") + std::to_string(i) + "\"";
               return s;
             }() +
             R"(],"personal_calendar_ids":[]})"}},
       r, false},
      {"personal calendar on read only",
       {{"agents.home.features.google_calendar",
         R"({"access":"read_only","connection_id":"c","calendar_ids":["a"],"personal_calendar_ids":["a"]})"}},
       r, false},
      {"personal calendar not listed",
       {{"agents.home.features.google_calendar",
         R"({"access":"read_write","writes_require_approval":true,"connection_id":"c","calendar_ids":["a"],"personal_calendar_ids":["b"]})"}},
       r, false},
      {"calendar fine",
       {{"agents.home.features.google_calendar",
         R"({"access":"read_write","writes_require_approval":true,"connection_id":"c","calendar_ids":["a"],"personal_calendar_ids":["a"]})"}},
       r, true},
  });
}

TEST(PolicyRules, InteractionAndRouteGraph) {
  RuleSet in = validateConfigurationInteractionValue;
  RuleSet rg = validateConfigurationRouteGraphValue;
  auto rules = [](int n, size_t each) {
    std::string s = "[";
    for (int i = 0; i < n; ++i) s += (i ? "," : "") + std::string("\"") + std::string(each, 'r') + "\"";
    return s + "]";
  };
  std::string big_prompts = R"([{"role":"owner","prompt":")" + std::string(4096, 'p') + R"("}])";
  RunCases({
      {"32 rules of 128 bytes", {{"agents.home.turn_rules", rules(32, 128)}}, in, true},
      {"one byte more",
       {{"agents.home.turn_rules", rules(31, 128).substr(0, rules(31, 128).size() - 1) + ",\"" +
                                       std::string(129, 'r') + "\"]"}},
       in, false},
      {"33 rules", {{"agents.home.turn_rules", rules(33, 1)}}, in, false},
      {"blank rule", {{"agents.home.turn_rules", R"(["   "])"}}, in, false},
      {"custom role owner", {{"agents.home.interaction.custom_roles.owner", "{}"}}, in, false},
      {"custom role with dot", {{"agents.home.interaction.custom_roles.a.b", "{}"}}, in, false},
      {"custom role night-shift",
       {{"agents.home.interaction.custom_roles", R"({"night-shift":{"family-phone":["+12345678","x@lid"]}})"}},
       in, true},
      {"custom role group sender",
       {{"agents.home.interaction.custom_roles", R"({"x":{"family-phone":["1@g.us"]}})"}}, in,
       false},
      {"prompt for unknown role",
       {{"agents.home.interaction.role_prompts", R"([{"role":"guest","prompt":"hi"}])"}}, in,
       false},
      {"prompt for blocked", {{"agents.home.interaction.role_prompts", R"([{"role":"blocked","prompt":"no"}])"}},
       in, true},
      {"quiet hours overnight",
       {{"agents.home.interaction.quiet_hours",
         R"({"timezone":"Europe/Berlin","windows":[{"start":"22:00","end":"07:00","days":["mon"],"allowed_roles":["owner"]}]})"}},
       in, true},
      {"quiet hours empty window",
       {{"agents.home.interaction.quiet_hours",
         R"({"timezone":"Europe/Berlin","windows":[{"start":"07:00","end":"07:00","days":["mon"]}]})"}},
       in, false},
      {"quiet hours CEST",
       {{"agents.home.interaction.quiet_hours",
         R"({"timezone":"CEST","windows":[{"start":"22:00","end":"07:00","days":["mon"]}]})"}},
       in, false},
      {"quiet hours blocked",
       {{"agents.home.interaction.quiet_hours",
         R"({"timezone":"Europe/Berlin","windows":[{"start":"22:00","end":"07:00","days":["mon"],"allowed_roles":["blocked"]}]})"}},
       in, false},
      {"routes differing in case", {{"routing.routes.Family", R"({"account":"family-phone","agent":"home","conversation":"other","access":{"roles":["owner"]}})"}},
       rg, false},
      {"hotwords on commands", {{"routing.routes.bot.activation", R"({"mode":"commands","hotwords":[{"literal":"x"}]})"}},
       rg, false},
      {"only blocked", {{"routing.routes.bot.access", R"({"roles":["blocked"],"senders":[]})"}}, rg,
       false},
      {"no access", {{"routing.routes.bot.access", R"({"roles":[],"senders":[]})"}}, rg, false},
      {"same conversation twice",
       {{"routing.routes.again", R"({"account":"family-phone","agent":"home","conversation":"120363000000000000@g.us","access":{"roles":["owner"]}})"}},
       rg, false},
      {"self link", {{"agent_links", R"([{"from":"home","to":"home","capabilities":["ask"]}])"}}, rg,
       false},
  });
  (void)big_prompts;
}

TEST(PolicyFunctions, NumbersDomainsAndTimes) {
  EXPECT_EQ(policyNumber(Value::String("1KiB")), 1024u);
  EXPECT_EQ(policyNumber(Value::String("7B")), 7u);
  EXPECT_EQ(policyNumber(Value::String("25")), 0u);
  EXPECT_EQ(policyNumber(Value::String("5m")), 300u);
  EXPECT_EQ(policyNumber(Value::Number("25")), 25u);
  EXPECT_EQ(policyNumber(Value::Number("99999999999999999999")), UINT64_MAX);
  EXPECT_EQ(policyNumber(Value::Number("-1")), 0u);
  int m = 0;
  EXPECT_TRUE(policyMinute("00:00", &m) && m == 0);
  EXPECT_TRUE(policyMinute("23:59", &m) && m == 1439);
  for (const char* bad : {"24:00", "7:30", "07:60"}) EXPECT_FALSE(policyMinute(bad, &m)) << bad;
  EXPECT_EQ(policyJSONStringBytes("a\"b"), 6u);
}

TEST(PolicyEvents, PayloadKinds) {
  const struct {
    const char* name;
    uint16_t version;
    const char* payload;
    bool ok;
  } kCases[] = {
      {"job.failed", 1, R"({"will_retry":"false"})", false},
      {"job.failed", 1, R"({"job_kind":"x"})", true},
      {"job.failed", 1, R"({"will_retry":null})", false},
      {"job.failed", 2, R"({})", false},
      {"sentinel.evidence.committed", 1, R"({"evidence_count":1.5})", false},
      {"sentinel.evidence.committed", 1, R"({"evidence_count":1e3})", false},
      {"sentinel.evidence.committed", 1, R"({"evidence_count":18446744073709551615})", true},
      {"sentinel.evidence.committed", 1,
       R"({"receipt_id":"{123e4567-e89b-12d3-a456-426614174000}"})", true},
      {"job.failed", 1, "[1]", false},
      {"job.failed", 1, "null", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.payload);
    EXPECT_EQ(ValidatePublicEvent(c.name, c.version, c.payload).ok(), c.ok);
  }
}

TEST(PolicyRules, ExtensionsAndMCP) {
  RuleSet x = validateConfigurationExtensionValue;
  RuleSet m = validateConfigurationMCPValue;
  const std::string digest(64, 'a');
  auto hook = [&](const std::string& key, const std::string& module, int fuel,
                  const std::string& events) {
    return std::make_pair("extensions.hooks." + key,
                          R"({"module":")" + module + R"(","sha256":")" + digest +
                              R"(","fuel":)" + std::to_string(fuel) + R"(,"events":)" + events + "}");
  };
  auto automation = [](const std::string& event, const std::string& extra) {
    return std::make_pair(std::string("automations.a1"),
                          R"({"when":{"event":")" + event + R"(","version":1)" + extra +
                              R"(},"run":{"prompt":"go","agent":"home"},"limits":{"cooldown":"1m","max_runs_per_hour":3}})");
  };
  auto server = [](const std::string& body) {
    return std::make_pair(std::string("mcp.servers.s1"), body);
  };
  RunCases({
      {"hook with dash", {hook("a-b", "m.wasm", 20000, "[]")}, x, false},
      {"hook escaping", {hook("h", "../m.wasm", 20000, "[]")}, x, false},
      {"hook absolute", {hook("h", "/m.wasm", 20000, "[]")}, x, false},
      {"hook little fuel", {hook("h", "m.wasm", 9999, "[]")}, x, false},
      {"hook on an ineligible event", {hook("h", "m.wasm", 20000, R"(["message.received"])")}, x,
       true},
      {"automation on an ineligible event", {automation("message.received", "")}, x, false},
      {"automation with filter", {automation("job.failed", R"(,"filters":{"will_retry":true})")}, x,
       true},
      {"automation with a foreign filter", {automation("job.failed", R"(,"filters":{"job_id":"x"})")},
       x, false},
      {"add-on of quorvel", {{"addons.x", R"({"package":"quorvel","addon":"a"})"}}, x, false},
      {"ten minutes", {server(R"({"transport":"http","url":"https://x.example/mcp","timeout":"10m"})")},
       m, true},
      {"eleven minutes",
       {server(R"({"transport":"http","url":"https://x.example/mcp","timeout":"11m"})")}, m, false},
      {"http loopback", {server(R"({"transport":"http","url":"http://127.0.0.1:9000/x","timeout":"1m"})")},
       m, true},
      {"http localhost", {server(R"({"transport":"http","url":"http://LOCALHOST/x","timeout":"1m"})")},
       m, true},
      {"http v6 loopback", {server(R"({"transport":"http","url":"http://[::1]:8/x","timeout":"1m"})")},
       m, true},
      {"http elsewhere", {server(R"({"transport":"http","url":"http://example.com/x","timeout":"1m"})")},
       m, false},
      {"ftp", {server(R"({"transport":"http","url":"ftp://127.0.0.1/x","timeout":"1m"})")}, m, false},
      {"bare command",
       {server(R"({"transport":"stdio","command":"mcp","sha256":")" + digest + R"(","timeout":"1m"})")},
       m, false},
      {"env from a digit name",
       {server(R"({"transport":"stdio","command":"/bin/mcp","sha256":")" + digest +
               R"(","timeout":"1m","env_from":{"A":"1B"}})")},
       m, false},
  });
}

TEST(PolicyReaders, DurationsAndSizes) {
  EXPECT_EQ(*DurationSeconds("1d"), 86400u);
  EXPECT_EQ(*DurationSeconds("90s"), 90u);
  EXPECT_EQ(*DurationSeconds("120m"), 7200u);
  EXPECT_EQ(*DurationSeconds("0h"), 0u);
  for (const char* bad : {"5ms", "1.5h", ""}) {
    EXPECT_TRUE(DurationSeconds(bad).Is(ErrConfigurationType)) << bad;
  }
  EXPECT_EQ(*SizeBytes("1536KiB"), 1572864u);
  EXPECT_EQ(*SizeBytes("0B"), 0u);
}

}  // namespace
}  // namespace quorvel::configuration
