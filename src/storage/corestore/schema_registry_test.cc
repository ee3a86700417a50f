// The registry loader's rules, on the fixture of the registry format and variants of it, and
// the once-only loader's stop on a document that does not decode.
#include "storage/corestore/schema_registry.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <functional>
#include <nlohmann/json.hpp>

#include "storage/corestore/testdata/test_util.h"

namespace quorvel::corestore {
namespace {

using nlohmann::ordered_json;

const std::string& Fixture() {
  static const std::string kText = testutil::TestData("core_schema_registry_fixture.json");
  return kText;
}

TEST(Registry, FixtureMeetsTheLoaderRules) {
  auto r = decodeRegistry(Fixture());
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->Format, 1);
  ASSERT_EQ(r->Ledger.size(), 45u);
  EXPECT_EQ(r->Ledger[0].Name, "0001_legacy_core_baseline");
  EXPECT_EQ(r->Ledger[44].Name, "0045_control_query_indexes");
  for (size_t i = 0; i < r->Ledger.size(); ++i) {
    EXPECT_EQ(r->Ledger[i].Number, static_cast<int64_t>(i + 1));
    EXPECT_EQ(r->Ledger[i].Checksum.size(), 64u);
  }
  ASSERT_GE(r->Fresh.Statements.size(), 100u);
  ASSERT_EQ(r->Upgrade.Statements.size(), 8u);
  EXPECT_EQ(r->Upgrade.Indexes,
            (std::vector<std::string>{
                "jobs_approval_prompt_identity", "jobs_kind_state", "jobs_health_counts",
                "jobs_owned_operation", "jobs_operation_identity", "operation_attempts_running",
                "event_deliveries_state_created", "derivative_lineage_state"}));
  // The fresh statements end with the upgrade block.
  std::vector<std::string> tail(r->Fresh.Statements.end() - 8, r->Fresh.Statements.end());
  EXPECT_EQ(tail, r->Upgrade.Statements);
  EXPECT_FALSE(r->Fresh.Objects.empty());
}

// The built-in registry (the real document once it exists, the fixture until then) loads once.
TEST(Registry, CompiledRegistryLoadsOnce) {
  const registry& a = compiledRegistry();
  EXPECT_EQ(&a, &compiledRegistry());
  EXPECT_EQ(a.Ledger.size(), 45u);
  EXPECT_FALSE(UseRegistryDocumentForTesting(Fixture()));  // too late: already loaded
}

TEST(Registry, LoaderRules) {
  const struct {
    const char* name;
    std::function<void(ordered_json&)> edit;
    const char* want;  // null: accepted
  } kCases[] = {
      {"format 2", [](ordered_json& d) { d["format"] = 2; }, "unsupported generated Core registry"},
      {"format as text", [](ordered_json& d) { d["format"] = "1"; },
       "invalid generated Core registry"},
      {"format 1.0", [](ordered_json& d) { d["format"] = 1.0; }, "invalid generated Core registry"},
      {"44 ledger entries", [](ordered_json& d) { d["ledger"].erase(44); },
       "unsupported generated Core registry"},
      {"upgrade from 43", [](ordered_json& d) { d["upgrade"]["from"] = 43; },
       "unsupported generated Core registry"},
      {"upgrade to 46", [](ordered_json& d) { d["upgrade"]["to"] = 46; },
       "unsupported generated Core registry"},
      {"7 upgrade statements", [](ordered_json& d) { d["upgrade"]["statements"].erase(7); },
       "unsupported generated Core registry"},
      {"99 fresh statements",
       [](ordered_json& d) {
         auto& s = d["fresh"]["statements"];
         s.erase(s.begin() + 99, s.end());
       },
       "unsupported generated Core registry"},
      {"ledger number as text", [](ordered_json& d) { d["ledger"][0]["number"] = "1"; },
       "invalid generated Core registry"},
      {"statement that is not text", [](ordered_json& d) { d["fresh"]["statements"][0] = 7; },
       "invalid generated Core registry"},
      {"ledger is an object", [](ordered_json& d) { d["ledger"] = ordered_json::object(); },
       "invalid generated Core registry"},
      {"unknown keys and provenance",
       [](ordered_json& d) {
         d["source_sha256"] = {{"internal/x.go", std::string(64, 'a')}};
         d["comment"] = {1, 2, 3};
       },
       nullptr},
      {"keys in another case",
       [](ordered_json& d) {
         ordered_json copy;
         for (auto& [k, v] : d.items())
           copy[k == "ledger" ? "LEDGER" : k == "format" ? "Format" : k] = v;
         d = copy;
       },
       nullptr},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ordered_json doc = ordered_json::parse(Fixture());
    c.edit(doc);
    auto r = decodeRegistry(doc.dump());
    if (c.want == nullptr) {
      EXPECT_TRUE(r.ok()) << r.error().message();
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(), c.want);
    }
  }
  EXPECT_EQ(decodeRegistry("{").error().message(), "invalid generated Core registry");
  EXPECT_EQ(decodeRegistry("[]").error().message(), "invalid generated Core registry");
}

TEST(Registry, FixtureStatementsBuildTheProbedTables) {
  auto r = decodeRegistry(Fixture());
  ASSERT_TRUE(r.ok());
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
  for (const std::string& statement : r->Fresh.Statements) {
    EXPECT_EQ(sqlite3_exec(db, statement.c_str(), nullptr, nullptr, nullptr), SQLITE_OK)
        << statement << ": " << sqlite3_errmsg(db);
  }
  for (size_t i = 0; i < 8; ++i) {
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(
        sqlite3_prepare_v2(db, "SELECT sql FROM sqlite_schema WHERE name=?", -1, &st, nullptr),
        SQLITE_OK);
    sqlite3_bind_text(st, 1, r->Upgrade.Indexes[i].c_str(), -1, SQLITE_TRANSIENT);
    ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
    EXPECT_EQ(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)), r->Upgrade.Statements[i]);
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
}

TEST(RegistryDeathTest, UndecodableDocumentStopsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        UseRegistryDocumentForTesting("{\"format\":");
        compiledRegistry();
      },
      "invalid generated Core registry");
  EXPECT_DEATH(
      {
        UseRegistryDocumentForTesting("{\"format\":1}");
        compiledRegistry();
      },
      "unsupported generated Core registry");
}

}  // namespace
}  // namespace quorvel::corestore
