#include "control/configuration/internal/migration_steps.h"

#include <gtest/gtest.h>

#include "control/configuration/migrate.h"
#include "control/configuration/value.h"

namespace quorvel::configuration::internal {
namespace {

Value Parse(std::string_view json) { return *configurationRaw(json); }
std::string Json(const Value& v) { return *CanonicalValueJSON(v); }
std::string At(const Value& v, std::initializer_list<std::string> path) {
  const Value* cur = &v;
  for (const std::string& p : path) {
    if (cur == nullptr || !cur->is_map()) return "<absent>";
    cur = cur->Find(p);
  }
  return cur == nullptr ? "<absent>" : Json(*cur);
}

const MigrationContract& Contract() { return **migrationContractOnce(); }

Value V9(std::string_view json) {
  Value v = Parse(json);
  EXPECT_TRUE(migrateConfigurationV9(&v, Contract()));
  return v;
}

TEST(MigrateV9, EmptyRoutingAndDefaults) {
  Value v = V9("{}");
  EXPECT_EQ(At(v, {"routing"}), R"({"routes":{},"sender_roles":{}})");
  EXPECT_EQ(At(v, {"supervision"}),
            R"({"agent_turn_timeout":"15m","background_job_timeout":"5m"})");
  EXPECT_EQ(At(v, {"speech"}),
            R"({"soniox":{"region":"us"},"text_to_speech":"local","transcription":"disabled"})");
  EXPECT_EQ(At(v, {"control", "log_segments_per_role"}), "5");
  EXPECT_EQ(At(v, {"automations"}), "{}");
  EXPECT_EQ(At(v, {"semantic_index"}), "<absent>");
}

TEST(MigrateV9, RouteIds) {
  const std::string long_agent(60, 'a');
  Value v = V9(R"({"bindings":[{"agent_id":"a","account_id":"b"},{"agent_id":"a","account_id":"b"},)"
               R"({"agent_id":"Büro","account_id":"x:y"},{"agent_id":")" +
               long_agent + R"(","account_id":"q"},{"agent_id":")" + long_agent +
               R"(","account_id":"r"}]})");
  const Value& routes = *v.Find("routing")->Find("routes");
  EXPECT_TRUE(routes.Has("a_b"));
  EXPECT_TRUE(routes.Has("a_b_2"));
  EXPECT_TRUE(routes.Has("B_ro_x_y"));
  EXPECT_TRUE(routes.Has(std::string(56, 'a')));
  EXPECT_TRUE(routes.Has(std::string(56, 'a') + "_2"));
  EXPECT_EQ(At(v, {"routing", "routes", "a_b", "access"}),
            R"({"roles":["owner","trusted","member"],"senders":[]})");
}

TEST(MigrateV9, UnitConversions) {
  const struct {
    const char* input;
    std::initializer_list<std::string> path;
    const char* want;
  } kCases[] = {
      {R"({"runner":{"timeout_seconds":900}})", {"supervision", "agent_turn_timeout"}, R"("15m")"},
      {R"({"runner":{"timeout_seconds":3600}})", {"supervision", "agent_turn_timeout"}, R"("1h")"},
      {R"({"runner":{"timeout_seconds":86400}})", {"supervision", "agent_turn_timeout"}, R"("1d")"},
      {R"({"runner":{"timeout_seconds":90}})", {"supervision", "agent_turn_timeout"}, R"("90s")"},
      {R"({"runner":{"timeout_seconds":0}})", {"supervision", "agent_turn_timeout"}, R"("0s")"},
      {R"({"runner":{"timeout_seconds":"900"}})", {"supervision", "agent_turn_timeout"}, R"("15m")"},
      {R"({"management":{"log_segment_bytes":20971520}})", {"control", "log_segment_size"}, R"("20MiB")"},
      {R"({"management":{"log_segment_bytes":1000}})", {"control", "log_segment_size"}, R"("1000B")"},
      {R"({"sticker_library":{"candidate_ttl_hours":48}})", {"stickers", "candidate_ttl"}, R"("2d")"},
      {R"({"sticker_library":{"candidate_ttl_hours":36}})", {"stickers", "candidate_ttl"}, R"("36h")"},
      {R"({"embeddings":{"maximum_lag_minutes":90}})", {"semantic_index", "maximum_lag"}, R"("90m")"},
      {R"({"embeddings":{"maximum_lag_minutes":120}})", {"semantic_index", "maximum_lag"}, R"("2h")"},
      {R"({"embeddings":null})", {"semantic_index"}, "{}"},
      {R"({"retention":"forever"})", {"retention"}, "<absent>"},
      {R"({"retention":{"audit_days":90}})", {"retention", "audit"}, R"("90d")"},
      {R"({"agent_workspace":{"quotas":{"entry_count":7}}})", {"workspace", "quotas", "entries"}, "7"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(At(V9(c.input), c.path), c.want);
  }
}

TEST(MigrateV9, ProfilesSenderRolesAndStandingOrders) {
  Value v = V9(
      R"({"profiles":{"p":{"model":"gpt"}},"addons":{"i1":{"agents":["a","b",3]},"i2":{"agents":["a"]}},)"
      R"("agents":{"a":{"profile":"p"},"b":{"profile":"missing"},"c":{"profile":7}},)"
      R"("accounts":{"wa":{"channel":"whatsapp"},"tg":{"channel":"telegram"}},)"
      R"("sender_roles":{"wa:4915112345678":"trusted","wa:two words":"member","12345":"blocked"},)"
      R"("bindings":[{"agent_id":"a","account_id":"wa","chat_id":"g1"}],)"
      R"("extensions":{"standing_orders":[{"id":"o1","event":"task_failed","prompt":"  x {{event}} y  ",)"
      R"("account_id":"wa","chat_id":"g1"},{"id":5},{"id":"o2","enabled":false,"event":"other"}],"keep":1}})");
  EXPECT_EQ(At(v, {"agents", "a", "runtime"}), R"({"model":"gpt"})");
  EXPECT_EQ(At(v, {"agents", "a", "addons"}), R"(["i1","i2"])");
  EXPECT_EQ(At(v, {"agents", "b", "runtime", "model"}), R"("codex_default")");
  EXPECT_EQ(At(v, {"agents", "c", "addons"}), "[]");
  EXPECT_EQ(At(v, {"addons", "i1"}), "{}");
  EXPECT_EQ(At(v, {"routing", "sender_roles", "wa"}),
            R"({"+4915112345678":"trusted","12345":"blocked","two words":"member"})");
  EXPECT_EQ(At(v, {"routing", "sender_roles", "tg"}), R"({"12345":"blocked"})");
  EXPECT_EQ(At(v, {"automations", "o1", "when"}),
            R"({"event":"task.failed","filters":{},"version":1})");
  EXPECT_EQ(At(v, {"automations", "o1", "run", "prompt"}), R"("x  y")");
  EXPECT_EQ(At(v, {"automations", "o1", "enabled"}), "true");
  EXPECT_EQ(At(v, {"automations", "o1", "delivery"}), R"({"route":"a_wa"})");
  EXPECT_EQ(At(v, {"automations", "o2", "enabled"}), "false");
  EXPECT_EQ(At(v, {"automations", "o2", "delivery"}), "null");
  EXPECT_EQ(At(v, {"automations", "o2", "limits"}), R"({"cooldown":"10m","max_runs_per_hour":3})");
  EXPECT_EQ(At(v, {"extensions"}), R"({"keep":1})");
  EXPECT_FALSE(v.Find("automations")->Has("5"));
}

TEST(MigrateSentinel, BuiltInAddOnBecomesTheSection) {
  const struct {
    const char* name;
    const char* settings;
    const char* want;
  } kCases[] = {
      {"defaults", "{}",
       R"({"budget":"standard","enabled":false,"mode":"summoned","retention":"standard"})"},
      {"low budget, short retention, enabled",
       R"({"state":"enabled","budgets":{"installation_microunits_per_day":25000000,"context_microunits_per_day":250000},"retention":{"open_evidence_seconds":2592000}})",
       R"({"budget":"low","enabled":true,"mode":"summoned","retention":"short"})"},
      {"mixed budget, one second more",
       R"({"budgets":{"installation_microunits_per_day":25000000,"context_microunits_per_day":4000000},"retention":{"open_evidence_seconds":2592001}})",
       R"({"budget":"standard","enabled":false,"mode":"summoned","retention":"standard"})"},
      {"extended", R"({"retention":{"open_evidence_seconds":31536000}})",
       R"({"budget":"standard","enabled":false,"mode":"summoned","retention":"extended"})"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Value v = Parse(std::string(R"({"addons":{"s2":{"package":"kelm","addon":"sentinel"},"s1":{"package":"kelm","addon":"sentinel","settings":)") +
                    c.settings + R"(}},"agents":{"a":{"addons":["s1","x","s2"]}}})");
    ASSERT_TRUE(migrateConfigurationSentinel(&v));
    EXPECT_EQ(At(v, {"sentinel"}), c.want);
    EXPECT_EQ(At(v, {"addons"}), "{}");
    EXPECT_EQ(At(v, {"agents", "a", "addons"}), R"(["x"])");
  }
  Value custom = Parse(
      R"({"addons":{"s":{"package":"kelm","addon":"sentinel","settings":{"model":"gpt-5.6"}}}})");
  ASSERT_TRUE(migrateConfigurationSentinel(&custom));
  std::string profile = custom.Find("sentinel")->Find("profile")->text();
  EXPECT_EQ(profile.rfind("legacy-custom-", 0), 0u);
  EXPECT_EQ(profile.size(), 30u);
  Value kept = Parse(R"({"sentinel":{"x":1},"addons":{"s":{"package":"kelm","addon":"sentinel"}}})");
  ASSERT_TRUE(migrateConfigurationSentinel(&kept));
  EXPECT_EQ(At(kept, {"addons", "s", "addon"}), R"("sentinel")");
}

TEST(MigrateFeatures, BuiltInAddOnsBecomeFeatures) {
  Value v = Parse(
      R"({"sentinel":{},"addons":{"sm":{"package":"kelm","addon":"social_media","settings":{"youtube_browser_profiles":{"a":"yt"},"x":1}},)"
      R"("adm":{"package":"kelm","addon":"administration"},"mine":{"package":"other","addon":"z"}},)"
      R"("agents":{"a":{"addons":["sm","adm","mine"]},"b":{"addons":["sm"]},"c":{}}})");
  ASSERT_TRUE(migrateConfigurationFeatures(&v, true));
  EXPECT_EQ(At(v, {"agents", "a", "features"}),
            R"({"administration":{},"sentinel":{"audience":"owner_only"},"social_media":{"audience":"owner_only","x":1,"youtube_browser_profile":"yt"}})");
  EXPECT_EQ(At(v, {"agents", "b", "features", "social_media", "authenticated_youtube_acknowledged"}),
            "false");
  EXPECT_EQ(At(v, {"agents", "c", "features"}), R"({"sentinel":{"audience":"owner_only"}})");
  EXPECT_EQ(At(v, {"agents", "a", "addons"}), R"(["mine"])");
  EXPECT_EQ(At(v, {"addons"}), R"({"mine":{"addon":"z","package":"other"}})");
  Value plain = Parse(R"({"agents":{"a":{}}})");
  ASSERT_TRUE(migrateConfigurationFeatures(&plain, false));
  EXPECT_EQ(At(plain, {"agents", "a", "features"}), "{}");
}

TEST(MigrateLegacyModel, Conversions) {
  Value r = Parse(R"({"model":{"pinned":{"model":"gpt-5"}},"reasoning_effort":{"high":null}})");
  ASSERT_TRUE(migrationLegacyModel(&r));
  EXPECT_EQ(Json(r), R"({"model_chain":[{"reasoning_effort":"high","target":"codex/gpt-5"}]})");
  Value d = Parse(R"({"model":"codex_default"})");
  ASSERT_TRUE(migrationLegacyModel(&d));
  EXPECT_EQ(Json(d), R"({"model_chain":[{"reasoning_effort":"medium","target":"codex/default"}]})");
  for (const char* bad : {R"({"reasoning_effort":"extreme"})", R"({"model":"gpt"})",
                          R"({"openrouter":{}})", R"({"reasoning_effort":{"high":1}})"}) {
    SCOPED_TRACE(bad);
    Value b = Parse(bad);
    EXPECT_FALSE(migrationLegacyModel(&b));
  }
}

TEST(MigrateReasoningDefaults, MergesAgentPolicies) {
  Value v = Parse(
      R"({"agents":{"x":{"runtime":{"model_chain":[{"target":"openrouter/v/m","reasoning_effort":"low"}],)"
      R"("openrouter":{"allowed_providers":["a"],"max_run_cost_usd":"1","max_daily_cost_usd":"5"}}},)"
      R"("y":{"runtime":{"openrouter":{"allowed_providers":["b"],"max_run_cost_usd":"2","max_daily_cost_usd":"2.5","data_collection":"allow"}}}}})");
  ASSERT_TRUE(migrationReasoningDefaults(base::Context::Background(), &v, Contract()));
  EXPECT_EQ(At(v, {"reasoning", "openrouter", "allowed_providers"}), R"(["a","b"])");
  EXPECT_EQ(At(v, {"reasoning", "openrouter", "max_run_cost_usd"}), R"("2.000000")");
  EXPECT_EQ(At(v, {"reasoning", "openrouter", "max_daily_cost_usd"}), R"("7.500000")");
  EXPECT_EQ(At(v, {"reasoning", "openrouter", "data_collection"}), R"("allow")");
  EXPECT_EQ(At(v, {"agents", "x", "runtime", "model_chain"}),
            R"([{"model":"v/m","provider":"openrouter","reasoning_effort":"low"}])");
  EXPECT_EQ(At(v, {"reasoning", "model_chain"}),
            R"([{"model":"default","provider":"codex","reasoning_effort":"medium"}])");
  Value bad = Parse(R"({"agents":{"x":{"runtime":{"model_chain":[{"target":"noslash"}]}}}})");
  EXPECT_FALSE(migrationReasoningDefaults(base::Context::Background(), &bad, Contract()));
}

TEST(MigrationChain, TargetWithoutSlashStopsAtSchema18) {
  auto m = MigrateConfigurationValue(
      base::Context::Background(),
      R"({"schema_version":18,"agents":{"x":{"runtime":{"model_chain":[{"target":"noslash"}]}}}})");
  ASSERT_TRUE(m.ok());
  EXPECT_FALSE(m->Changed);
  EXPECT_NE(m->JSON.find(R"("schema_version":18)"), std::string::npos);
  auto e = MigrateConfigurationValue(
      base::Context::Background(),
      R"({"schema_version":17,"agents":{"x":{"runtime":{"reasoning_effort":"extreme"}}}})");
  ASSERT_TRUE(e.ok());
  EXPECT_FALSE(e->Changed);
}

}  // namespace
}  // namespace quorvel::configuration::internal
