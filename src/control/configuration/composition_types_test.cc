#include "control/configuration/composition_types.h"

#include <gtest/gtest.h>

#include <functional>

#include "control/configuration/errors.h"
#include "control/configuration/internal/embedded.h"

namespace quorvel::configuration {
namespace {

const base::Context kCtx = base::Context::Background();

// The built-in composition registry with `edit` applied to its decoded document.
std::string EditedRegistry(const std::function<void(Value&)>& edit) {
  Value doc = *configurationRaw(internal::CompositionRegistry());
  edit(doc);
  return marshalConfigurationValue(doc);
}

TEST(CompositionRegistry, LoadsAndMerges) {
  auto types = loadCompositionTypes();
  ASSERT_TRUE(types.ok());
  const TypeContract& c = *(*types)->types;
  for (const char* name : {"AgentIntentV12", "AgentRouteIntentV12", "KelmIntentV12",
                           "SupervisionIntentV17", "WebAccessV12", "AgentConfig", "UsdMicros"}) {
    SCOPED_TRACE(name);
    EXPECT_NE(c.InputDef(name), nullptr);
  }
  EXPECT_TRUE(c.Flattened("McpServerConfig"));
  EXPECT_TRUE(c.Flattened("McpServerIntentV12"));
  EXPECT_EQ((*types)->contract.max_turn_rules, 32u);
  EXPECT_EQ((*types)->contract.max_turn_rule_bytes, 1024u);
  EXPECT_EQ((*types)->contract.max_turn_rules_bytes, 4096u);
  // The type registry itself is not changed by the merge.
  EXPECT_EQ((*loadConfigurationTypes())->InputDef("AgentIntentV12"), nullptr);
}

TEST(CompositionRegistry, DamagedDocumentsAreRefused) {
  auto base = loadConfigurationTypes();
  ASSERT_TRUE(base.ok());
  const std::string two_limits = EditedRegistry([](Value& d) {
    d.Set("turn_rule_limits", Value::NewList({Value::Number("1"), Value::Number("2")}));
  });
  const std::string unknown = EditedRegistry([](Value& d) { d.Set("surprise", Value::Null()); });
  const std::string bad_type = EditedRegistry(
      [](Value& d) { d.Find("types")->Find("HookIntentV12")->Set("extra", Value::NewMap()); });
  for (const std::string* doc : {&two_limits, &unknown, &bad_type}) {
    EXPECT_TRUE(DecodeCompositionRegistry(**base, *doc).Is(ErrSourceComposition));
  }
  EXPECT_TRUE(DecodeCompositionRegistry(**base, internal::CompositionRegistry()).ok());
}

TEST(CompositionRegistry, HarnessEqualsTheModelDefaults) {
  auto types = loadCompositionTypes();
  auto defaults = decodeConfigurationData(
      kCtx, R"({"schema_version":20,"primary_owner_id":"o","owners":{},"primary_agent_id":"a"})",
      false);
  ASSERT_TRUE(defaults.ok());
  for (const Member& section : (*types)->contract.harness.map()) {
    SCOPED_TRACE(section.key);
    EXPECT_EQ(marshalConfigurationValue(section.value),
              marshalConfigurationValue(*defaults->Find(section.key)));
  }
  EXPECT_EQ((*types)->contract.harness.map().size(), 11u);
}

TEST(MigrationContract, Loading) {
  auto loaded = migrationContractOnce();
  ASSERT_TRUE(loaded.ok());
  EXPECT_EQ((*loaded)->Current, 20u);
  Value doc = *configurationRaw(internal::MigrationContractDocument());
  Value v19 = doc;
  v19.Set("current", Value::Number("19"));
  EXPECT_TRUE(
      DecodeMigrationContract(marshalConfigurationValue(v19)).Is(ErrConfigurationMigration));
  Value no_ttl = doc;
  no_ttl.Find("control")->Erase("proposal_ttl");
  EXPECT_TRUE(
      DecodeMigrationContract(marshalConfigurationValue(no_ttl)).Is(ErrConfigurationMigration));
  Value extra = doc;
  extra.Set("later", Value::Bool(true));
  EXPECT_TRUE(DecodeMigrationContract(marshalConfigurationValue(extra)).ok());
}

}  // namespace
}  // namespace quorvel::configuration
