#include "control/configuration/migrate.h"

#include <gtest/gtest.h>

#include "control/configuration/errors.h"

namespace quorvel::configuration {
namespace {

const base::Context kCtx = base::Context::Background();

ConfigurationMigration Migrate(std::string_view json) {
  auto r = MigrateConfigurationValue(kCtx, json);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message());
  return r.ok() ? *r : ConfigurationMigration{};
}

std::string At(const ConfigurationMigration& m, std::initializer_list<std::string_view> path) {
  Value v = *configurationRaw(m.JSON);
  const Value* cur = &v;
  for (std::string_view k : path) {
    if (cur->is_list()) {
      cur = &cur->list()[std::stoul(std::string(k))];
    } else {
      cur = cur->Find(k);
    }
    if (cur == nullptr) return "<absent>";
  }
  return marshalConfigurationValue(*cur);
}

TEST(MigrateConfigurationValue, CurrentSchemaAndCleanup) {
  auto same = Migrate(R"({"schema_version":20,"b":1, "a":{}})");
  EXPECT_FALSE(same.Changed);
  EXPECT_EQ(same.JSON, R"({"a":{},"b":1,"schema_version":20})");

  auto mention = Migrate(R"({"schema_version":20,"accounts":{"a":{"mention_ids":[1]}}})");
  EXPECT_TRUE(mention.Changed);
  EXPECT_EQ(mention.JSON, R"({"accounts":{"a":{}},"schema_version":20})");

  auto image = Migrate(
      R"({"schema_version":20,"agents":{"x":{"codex":{"image_generation":true}},"y":{"codex":{"image_generation":false}}},)"
      R"("bindings":[{"agent_id":"x","tool_allow":["a"]},{"agent_id":"x","tool_allow":[]},{"agent_id":"y","tool_allow":["a"]}]})");
  EXPECT_TRUE(image.Changed);
  EXPECT_EQ(At(image, {"agents", "x"}), R"({"codex":{},"tools":["Media.image.generate"]})");
  EXPECT_EQ(At(image, {"agents", "y"}), R"({"codex":{}})");
  EXPECT_EQ(At(image, {"bindings", "0", "tool_allow"}), R"(["a","Media.image.generate"])");
  EXPECT_EQ(At(image, {"bindings", "1", "tool_allow"}), "[]");
  EXPECT_EQ(At(image, {"bindings", "2", "tool_allow"}), R"(["a"])");

  auto nineteen = Migrate(R"({"schema_version":19,"skill_evolution":{}})");
  EXPECT_TRUE(nineteen.Changed);
  EXPECT_EQ(nineteen.JSON, R"({"schema_version":20})");

  auto list = Migrate("[1,2]");
  EXPECT_FALSE(list.Changed);
  EXPECT_EQ(list.JSON, "[1,2]");
}

// Older documents run through every step of the chain.
TEST(MigrateConfigurationValue, EarlyStepsRunThroughTheWholeChain) {
  auto two = Migrate(
      R"({"schema_version":2,"agents":{"b":{},"a":{}},"bindings":[{"activation":"wake"},{"activation":"reply"},{"activation":"mention"},)"
      R"({"activation":"addressed"},{"activation":"always"},{"activation":"commands"},{"activation":"x"},{}]})");
  EXPECT_TRUE(two.Changed);
  EXPECT_EQ(At(two, {"primary_agent_id"}), R"("a")");
  std::string modes;
  for (std::string id : {"agent_account", "agent_account_2", "agent_account_3",
                         "agent_account_4", "agent_account_5", "agent_account_6",
                         "agent_account_7", "agent_account_8"}) {
    modes += At(two, {"routing", "routes", id, "activation", "mode"});
  }
  EXPECT_EQ(modes,
            R"("addressed""addressed""addressed""addressed""all_messages""commands""commands""commands")");
  EXPECT_EQ(At(two, {"addons"}), "{}");
  EXPECT_EQ(At(two, {"schema_version"}), "20");

  auto four = Migrate(
      R"({"schema_version":4,"accounts":{"wa":{"channel":"whatsapp"},"tg":{"channel":"telegram"}},)"
      R"("sender_roles":{"+15551234567":"owner","12345":"owner","zz:1":"owner","wa:me":"owner","x":"member"}})");
  EXPECT_EQ(At(four, {"owners", "owner", "identities"}),
            R"({"tg":["12345","owner"],"wa":["+15551234567","me","owner"]})");
  EXPECT_EQ(At(four, {"routing", "sender_roles"}), R"({"tg":{"x":"member"},"wa":{"x":"member"}})");
  EXPECT_EQ(At(four, {"primary_owner_id"}), R"("owner")");

  auto untyped = Migrate(R"({"schema_version":"20","transcription":{"enabled":false}})");
  EXPECT_EQ(At(untyped, {"speech", "transcription"}), R"("disabled")");
}

TEST(MigrateConfigurationValue, Refusals) {
  EXPECT_TRUE(MigrateConfigurationValue(kCtx, "{").Is(ErrConfigurationMigration));
  EXPECT_TRUE(MigrateConfigurationValue(kCtx, "").Is(ErrConfigurationMigration));
  auto scope = base::WithCancel(kCtx);
  scope.Cancel();
  EXPECT_TRUE(MigrateConfigurationValue(scope.context(), "{}").Is(base::ErrCanceled));
}

TEST(MigrationHelpers, Units) {
  EXPECT_EQ(migrationDuration(7200), "2h");
  EXPECT_EQ(migrationDuration(90), "90s");
  EXPECT_EQ(migrationDuration(86400), "1d");
  EXPECT_EQ(migrationDuration(0), "0s");
  EXPECT_EQ(migrationBytes(20971520), "20MiB");
  EXPECT_EQ(migrationBytes(2048), "2KiB");
  EXPECT_EQ(migrationBytes(1536), "1536B");
  const struct {
    const char* value;
    char kind;
    const char* want;
  } kCases[] = {
      {"48", 'h', R"("2d")"},      {"36", 'h', R"("36h")"},     {"90", 'm', R"("90m")"},
      {"120", 'm', R"("2h")"},     {"0", 's', R"("0s")"},       {"20971520", 'B', R"("20MiB")"},
      {"1536", 'B', R"("1536B")"}, {R"("5m")", 's', R"("5m")"}, {"7", 'd', R"("7d")"}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.value) + c.kind);
    Value m = *configurationRaw(std::string(R"({"old":)") + c.value + "}");
    migrationUnits(&m, "old", "new", c.kind);
    EXPECT_FALSE(m.Has("old"));
    EXPECT_EQ(marshalConfigurationValue(*m.Find("new")), c.want);
  }
}

TEST(MigrationHelpers, WhatsApp) {
  EXPECT_EQ(migrationWhatsApp("+972501234567").value_or("-"), "+972501234567");
  EXPECT_EQ(migrationWhatsApp(" 972501234567@s.whatsapp.net ").value_or("-"), "+972501234567");
  EXPECT_EQ(migrationWhatsApp("972501234567@c.us").value_or("-"), "+972501234567");
  EXPECT_FALSE(migrationWhatsApp("12345"));
  EXPECT_FALSE(migrationWhatsApp("+97250 1234567"));
  EXPECT_FALSE(migrationWhatsApp("972501234567@lid"));
}

}  // namespace
}  // namespace quorvel::configuration
