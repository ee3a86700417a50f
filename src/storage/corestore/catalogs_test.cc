// The named SQL catalogs: the built-in documents decode with their checks, the pickers find
// exactly one statement, and a defective catalog or a missing statement stops the process.
#include "storage/corestore/catalogs.h"

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>

#include "storage/corestore/internal/embedded.h"

namespace quorvel::corestore {
namespace {

catalogDocuments BuiltIn() {
  catalogDocuments docs;
  for (const char* name :
       {"browser", "configuration_migration", "conversation", "fleet", "job", "learning",
        "operator", "sentinel_status", "social", "web_image", "workspace"}) {
    docs[name] = std::string(internal::embeddedDocument(name));
  }
  return docs;
}

TEST(Catalogs, BuiltInCatalogsDecode) {
  auto c = loadCatalogs(BuiltIn());
  ASSERT_TRUE(c.ok()) << c.error().message();
  EXPECT_EQ(c->configurationMigrationSQL.Functions.size(), 5u);
  EXPECT_FALSE(c->operatorQueryRegistry.Functions.empty());
  EXPECT_FALSE(c->agentGroupConstants.at("GROUP_SELECT").empty());
  EXPECT_EQ(c->queries.Constants.at("JOB_COLUMNS").substr(0, 15), "id,queue,kind,p");
  EXPECT_EQ(&catalogs(), &catalogs());
}

TEST(Catalogs, StatementsOfThisBuild) {
  EXPECT_EQ(jobSQL("stage_config_revision_with_source", "INSERT INTO config_revisions"),
            "INSERT INTO config_revisions(created_at,actor,config_json,sha256,active,"
            "source_bundle_json,source_sha256) VALUES(?,?,?,?,0,?,?)");
  EXPECT_EQ(jobSQL("startup_snapshot", "SELECT id, CASE").substr(0, 15), "SELECT id, CASE");
  // The third statement of its function, picked by its leading text.
  EXPECT_EQ(migrationStatement("activate_config_revision", "UPDATE config_revisions SET active=1"),
            "UPDATE config_revisions SET active=1 WHERE id=?");
}

TEST(Catalogs, PickStatement) {
  sqlCatalog c;
  c.Functions["probe"] = {"SELECT EXISTS(SELECT 1 FROM jobs WHERE id=?)",
                          "SELECT EXISTS(SELECT 1 FROM tasks WHERE id=?)", "UPDATE jobs SET x=1"};
  auto pick = [&](std::string_view fn, std::string_view prefix) {
    return pickStatement(c, fn, prefix, "ambiguous", "missing");
  };
  EXPECT_EQ(pick("probe", "SELECT EXISTS").error().message(), "ambiguous");
  EXPECT_EQ(*pick("probe", "SELECT EXISTS(SELECT 1 FROM tasks"),
            "SELECT EXISTS(SELECT 1 FROM tasks WHERE id=?)");
  EXPECT_EQ(*pick("probe", "UPDATE"), "UPDATE jobs SET x=1");
  EXPECT_EQ(pick("probe", "DELETE").error().message(), "missing");
  EXPECT_EQ(pick("other", "SELECT").error().message(), "missing");
}

TEST(Catalogs, ChecksAtStart) {
  using nlohmann::ordered_json;
  const struct {
    const char* name;
    const char* catalog;
    std::function<void(ordered_json&)> edit;
    const char* want;  // null: accepted
  } kCases[] = {
      {"migration catalog with four functions", "configuration_migration",
       [](ordered_json& d) { d["functions"].erase("require_active_revision_exists_on"); },
       "invalid protected migration SQL"},
      {"migration catalog with six functions", "configuration_migration",
       [](ordered_json& d) { d["functions"]["extra"] = ordered_json::array(); },
       "invalid protected migration SQL"},
      {"operator catalog without functions", "operator",
       [](ordered_json& d) { d["functions"] = ordered_json::object(); },
       "invalid embedded Operator queries"},
      {"job catalog of format 2", "job", [](ordered_json& d) { d["format"] = 2; },
       "invalid generated job SQL"},
      {"job catalog without format", "job", [](ordered_json& d) { d.erase("format"); },
       "invalid generated job SQL"},
      {"statement that is not text", "browser", [](ordered_json& d) { d["functions"]["f"] = {1}; },
       "invalid browser SQL"},
      {"conversation catalog of format 0", "conversation", [](ordered_json& d) { d["format"] = 0; },
       "invalid canonical conversation SQL registry"},
      {"fleet", "fleet", [](ordered_json& d) { d["format"] = "1"; },
       "invalid custodial source SQL"},
      {"learning", "learning", [](ordered_json& d) { d["format"] = 3; },
       "invalid learning source SQL"},
      {"sentinel status not an object", "sentinel_status",
       [](ordered_json& d) { d["functions"] = ordered_json::array(); },
       "invalid source status queries"},
      {"social", "social", [](ordered_json& d) { d["format"] = 2; }, "invalid social queries"},
      {"web image", "web_image", [](ordered_json& d) { d["format"] = 2; }, "invalid web image SQL"},
      {"workspace without GROUP_LATEST", "workspace",
       [](ordered_json& d) { d["constants"].erase("GROUP_LATEST"); },
       "invalid source group queries"},
      {"workspace with an empty GROUP_SELECT", "workspace",
       [](ordered_json& d) { d["constants"]["GROUP_SELECT"] = ""; },
       "invalid source group queries"},
      {"workspace of format 2", "workspace", [](ordered_json& d) { d["format"] = 2; },
       "invalid Agent Records source SQL"},
      {"differently cased keys and extra keys", "job",
       [](ordered_json& d) {
         ordered_json copy;
         for (auto& [k, v] : d.items()) copy[k == "functions" ? "Functions" : k] = v;
         copy["sources"] = {{"internal/x.go", "digest"}};
         d = copy;
       },
       nullptr},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    catalogDocuments docs = BuiltIn();
    ordered_json doc = ordered_json::parse(docs[c.catalog]);
    c.edit(doc);
    docs[c.catalog] = doc.dump();
    auto loaded = loadCatalogs(docs);
    if (c.want == nullptr) {
      ASSERT_TRUE(loaded.ok()) << loaded.error().message();
      EXPECT_EQ(loaded->queries.Functions.count("startup_snapshot"), 1u);
    } else {
      ASSERT_FALSE(loaded.ok());
      EXPECT_EQ(loaded.error().message(), c.want);
    }
  }
  catalogDocuments broken = BuiltIn();
  broken["social"] = "{";
  EXPECT_EQ(loadCatalogs(broken).error().message(), "invalid social queries");
}

TEST(Catalogs, ExpandsEveryJobColumnsPlaceholder) {
  sqlCatalog c;
  c.Constants["JOB_COLUMNS"] = "id,queue";
  EXPECT_EQ(expandJobColumns(c,
                             "SELECT {JOB_COLUMNS} FROM jobs UNION SELECT {JOB_COLUMNS} "
                             "FROM old_jobs WHERE {table}"),
            "SELECT id,queue FROM jobs UNION SELECT id,queue FROM old_jobs WHERE {table}");
}

TEST(CatalogsDeathTest, MissingOrAmbiguousStatementStopsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(jobSQL("no_such_function", "SELECT"), "missing source SQL prefix");
  EXPECT_DEATH(migrationStatement("activate_config_revision", "UPDATE"),
               "ambiguous protected migration SQL");
  EXPECT_DEATH(migrationStatement("activate_config_revision", "DELETE"),
               "missing protected migration SQL");
}

}  // namespace
}  // namespace quorvel::corestore
