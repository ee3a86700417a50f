// Sources of older schema versions migrate to the current schema and compose to the
// expected canonical JSON. Each fixture under testdata/migrations/<name>/config is a home's
// sources; expected.json beside it is the canonical configuration they stand for today
// (QUORVEL_UPDATE_GOLDEN=1 rewrites missing or stale files; review the diff).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "control/configuration/compose.h"
#include "control/configuration/internal/testing_home.h"
#include "control/configuration/migrate.h"
#include "control/configuration/source_bundle.h"
#include "control/configuration/types.h"
#include "control/configuration/yaml.h"

namespace quorvel::configuration {
namespace {

namespace fs = std::filesystem;

std::string Read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(MigrationFixtures, OlderSchemasMigrateToTheCurrentOne) {
  const struct {
    const char* name;
    uint16_t schema;
  } kFixtures[] = {{"schema-08", 8}, {"schema-11", 11}, {"schema-15", 15}, {"schema-18", 18}};
  auto ctx = base::Context::Background();
  for (const auto& f : kFixtures) {
    SCOPED_TRACE(f.name);
    SourceFiles files = testhome::ReadHome(std::string("migrations/") + f.name);
    ASSERT_EQ(*SourceSchemaText(ctx, files.at("quorvel.yaml")), f.schema);
    const uint16_t layout = CanonicalLayout(f.schema, files) ? 2 : 1;
    auto bundle = NewSourceBundle(layout, files);
    ASSERT_TRUE(bundle.ok());
    auto composed = ComposeSourceFiles(ctx, *bundle, "");
    ASSERT_TRUE(composed.ok()) << composed.error().message();
    auto migrated = MigrateConfigurationValue(ctx, *composed);
    ASSERT_TRUE(migrated.ok()) << migrated.error().message();
    EXPECT_TRUE(migrated->Changed);
    auto canonical = DecodeConfigurationType(ctx, migrated->JSON);
    ASSERT_TRUE(canonical.ok()) << canonical.error().message() << "\n" << migrated->JSON;
    fs::path expected = fs::path("testdata/migrations") / f.name / "expected.json";
    const char* update = std::getenv("QUORVEL_UPDATE_GOLDEN");
    if (update != nullptr && std::string(update) == "1") {
      std::ofstream(expected, std::ios::binary | std::ios::trunc) << *canonical << "\n";
    }
    EXPECT_EQ(*canonical + "\n", Read(expected));
  }
}

}  // namespace
}  // namespace quorvel::configuration
