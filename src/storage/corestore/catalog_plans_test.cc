// The engine plans statements without looking at bound values, so that rebinding never
// expires a compiled statement. No catalog statement may pay for that with a full scan of a
// table that a plan shaped by its bound values would have searched.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <map>
#include <regex>
#include <set>

#include "storage/corestore/catalogs.h"
#include "storage/corestore/testdata/test_util.h"
#include "testing/temp_dir.h"

namespace quorvel::corestore {
namespace {

std::string Fill(std::string sql, const std::string& placeholder, const std::string& value) {
  for (size_t at = sql.find(placeholder); at != std::string::npos;
       at = sql.find(placeholder, at + value.size())) {
    sql.replace(at, placeholder.size(), value);
  }
  return sql;
}

struct Form {
  std::string name;
  std::string sql;
  bool optional = false;  // one of several tables, only some of which have its columns
};

// Every catalog statement in the forms the routines run it in, and the lease and probe
// texts the job routines put together from catalog constants.
std::vector<Form> CatalogForms() {
  const sqlCatalogs& all = catalogs();
  const sqlCatalog& jobs = all.queries;
  std::vector<Form> forms;
  for (const sqlCatalog* catalog :
       {&all.browserQueries, &all.configurationMigrationSQL, &all.conversationQueries,
        &all.fleetQueries, &all.queries, &all.learningQueries, &all.operatorQueryRegistry,
        &all.statusQueries, &all.socialQueries, &all.webImageQueries, &all.workspaceQueries}) {
    for (const auto& [fn, statements] : catalog->Functions) {
      for (const std::string& raw : statements) {
        std::string sql = expandJobColumns(jobs, raw);
        if (catalog == &all.conversationQueries) {
          if (fn == "delivery_record") sql = "SELECT " + sql + " FROM jobs AS j";
          sql = Fill(sql, "{eligibility}", "");
          sql = Fill(sql, "{DELIVERY_RECORD}", catalog->Functions.at("delivery_record").front());
        }
        if (sql.find("{INDEX}") != std::string::npos) {
          forms.push_back({fn, Fill(sql, "{INDEX}", "")});
          forms.push_back({fn, Fill(sql, "{INDEX}", " INDEXED BY jobs_unattributed_ready_order")});
        } else if (sql.find("{table}") != std::string::npos) {
          for (const char* table : {"semantic_scope_work", "semantic_source_work",
                                    "continuation_inputs", "continuation_intents"}) {
            forms.push_back({fn + " " + table, Fill(sql, "{table}", table), true});
          }
        } else if (sql.find("{direction}") != std::string::npos) {
          forms.push_back({fn, Fill(sql, "{direction}", "ASC")});
          forms.push_back({fn, Fill(sql, "{direction}", "DESC")});
        } else {
          forms.push_back({fn, sql});
        }
      }
    }
  }
  const std::string base = expandJobColumns(jobs, jobs.Functions.at("lease_due_job").at(0));
  const std::string guards = jobConstant("LANE_GUARD") + jobConstant("ORIGIN_ORDER_GUARD");
  const std::string any = Fill(base, "{INDEX}", "");
  const std::string unattributed =
      Fill(base, "{INDEX}", " INDEXED BY jobs_unattributed_ready_order") +
      " AND j.kind=? AND COALESCE(json_extract(j.origin_json,'$.agent_id'),'')=''";
  for (const std::string& guard : {std::string(), guards}) {
    forms.push_back({"lease any", any + guard + jobConstant("ORDERING")});
    forms.push_back({"lease kind", any + " AND j.kind=?" + guard + jobConstant("ORDERING")});
    forms.push_back({"lease family", any + " AND j.kind IN (" + jobConstant("SOCIAL_JOB_KINDS") +
                                         ")" + jobConstant("SOCIAL_AGENT_GUARD") + guard +
                                         jobConstant("ORDERING")});
    forms.push_back(
        {"lease unattributed", unattributed + guard + jobConstant("UNATTRIBUTED_ORDERING")});
  }
  const std::string probe =
      "SELECT EXISTS(SELECT 1 FROM jobs WHERE " + jobConstant("DUE_PREDICATE");
  forms.push_back({"probe any", probe + " LIMIT 1)"});
  forms.push_back({"probe kind", probe + " AND kind=? LIMIT 1)"});
  forms.push_back({"probe family",
                   probe + " AND kind IN (" + jobConstant("DELIVERY_JOB_KINDS") + ") LIMIT 1)"});
  return forms;
}

// How often a plan scans in full (or searches) each table or alias it names.
struct Plan {
  std::map<std::string, int> scans;
  std::map<std::string, int> searches;
  std::string text;
  int Scans(const std::string& table) const {
    auto it = scans.find(table);
    return it == scans.end() ? 0 : it->second;
  }
};

// The plan of `stmt`, prepared and bound: the statement switched to its query plan, which
// the engine compiles again with the values bound at that moment.
bool PlanOf(sqlite3_stmt* stmt, Plan* plan) {
  if (sqlite3_stmt_explain(stmt, 2) != SQLITE_OK) return false;
  static const std::regex kStep("^(SCAN|SEARCH) ([^ ]+)");
  int rc;
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    const auto* detail = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 3));
    std::string line = detail != nullptr ? detail : "";
    plan->text += line + "\n";
    std::smatch m;
    if (!std::regex_search(line, m, kStep)) continue;
    ++(m[1] == "SCAN" ? plan->scans : plan->searches)[m[2]];
  }
  return rc == SQLITE_DONE;
}

using Values = std::vector<std::pair<std::string, sqlite3_int64>>;

// The ways in which `sql` scans a table in full, as the engine plans it, where a plan shaped
// by one of `values` (bound to every parameter) searches it; empty when there are none.
std::string Regressions(sqlite3* db, const std::string& sql, const Values& values) {
  sqlite3_stmt* stmt = nullptr;
  sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_QPSG, 1, nullptr);
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
    return std::string("does not prepare: ") + sqlite3_errmsg(db);
  }
  Plan free;
  bool ok = PlanOf(stmt, &free);
  sqlite3_finalize(stmt);
  if (!ok) return std::string("no plan: ") + sqlite3_errmsg(db);
  std::string found;
  sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_QPSG, 0, nullptr);
  for (const auto& [text, number] : values) {
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) break;
    for (int i = 1; i <= sqlite3_bind_parameter_count(stmt); ++i) {
      if (text.empty()) {
        sqlite3_bind_int64(stmt, i, number);
      } else {
        sqlite3_bind_text(stmt, i, text.c_str(), -1, SQLITE_TRANSIENT);
      }
    }
    Plan valued;
    ok = PlanOf(stmt, &valued);
    sqlite3_finalize(stmt);
    if (!ok) {
      found += std::string("no plan with values: ") + sqlite3_errmsg(db) + "\n";
      continue;
    }
    for (const auto& searched : valued.searches) {
      const std::string& table = searched.first;
      if (free.Scans(table) <= valued.Scans(table)) continue;
      found += table + " searched with '" + text + "' (" + std::to_string(number) + ") bound:\n" +
               valued.text + "but scanned without bound values:\n" + free.text;
    }
  }
  sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_QPSG, 1, nullptr);
  return found;
}

TEST(CatalogPlans, BoundValuesNeverTurnASearchIntoAFullScan) {
  testing::TempDir dir;
  const std::string path = dir.Join("quorvel.db");
  ASSERT_NE(testutil::MustCreate(path), nullptr);
  testutil::RawConn raw(path);
  int value_free = -1;
  ASSERT_EQ(sqlite3_db_config(raw.db, SQLITE_DBCONFIG_ENABLE_QPSG, -1, &value_free), SQLITE_OK);
  ASSERT_EQ(value_free, 1) << "the engine is built to plan without bound values";

  // The values that can shape a plan: the constants of the partial indexes' conditions
  // (a bound `kind` of 'delivery' makes an index on kind='delivery' usable), 0 and 1.
  Values values;
  {
    std::set<std::string> literals;
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(raw.db,
                                 "SELECT sql FROM sqlite_schema WHERE type='index' AND "
                                 "sql LIKE '% WHERE %'",
                                 -1, &st, nullptr),
              SQLITE_OK);
    static const std::regex kLiteral("'([^']*)'");
    while (sqlite3_step(st) == SQLITE_ROW) {
      std::string sql = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
      sql = sql.substr(sql.find(" WHERE "));
      for (std::sregex_iterator it(sql.begin(), sql.end(), kLiteral), end; it != end; ++it) {
        literals.insert((*it)[1]);
      }
    }
    sqlite3_finalize(st);
    ASSERT_TRUE(literals.contains("delivery"));
    for (const std::string& l : literals) values.push_back({l, 0});
    values.push_back({"", 0});
    values.push_back({"", 1});
  }

  // The check finds such a plan: a table reachable only through an index on one kind.
  ASSERT_EQ(raw.Exec("CREATE TEMP TABLE kinds(kind, v); "
                     "CREATE INDEX temp.kinds_delivery ON kinds(v) WHERE kind='delivery'"),
            SQLITE_OK);
  EXPECT_NE(Regressions(raw.db, "SELECT v FROM kinds WHERE kind=? AND v=?", values), "");

  int planned = 0;
  for (const Form& form : CatalogForms()) {
    SCOPED_TRACE(form.name + ": " + form.sql);
    std::string found = Regressions(raw.db, form.sql, values);
    // A form a routine never runs: a table without the routine's columns.
    if (form.optional && found.starts_with("does not prepare")) continue;
    EXPECT_EQ(found, "");
    ++planned;
  }
  EXPECT_GE(planned, 145);
}

}  // namespace
}  // namespace quorvel::corestore
