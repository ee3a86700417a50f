// Every statement the store's routines take from the catalogs prepares against the schema
// of a freshly created database, with its placeholders filled in as the routines fill them.
#include <gtest/gtest.h>
#include <sqlite3.h>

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

TEST(CatalogStatements, PrepareAgainstTheCreatedSchema) {
  testing::TempDir dir;
  const std::string path = dir.Join("quorvel.db");
  ASSERT_NE(testutil::MustCreate(path), nullptr);
  testutil::RawConn raw(path);
  auto prepares = [&](const std::string& name, const std::string& sql) {
    SCOPED_TRACE(name);
    sqlite3_stmt* stmt = nullptr;
    int rc = sqlite3_prepare_v2(raw.db, sql.c_str(), -1, &stmt, nullptr);
    EXPECT_EQ(rc, SQLITE_OK) << sql << ": " << raw.Error();
    sqlite3_finalize(stmt);
  };
  const sqlCatalog& jobs = catalogs().queries;
  for (const auto& [fn, statements] : jobs.Functions) {
    for (const std::string& raw_sql : statements) {
      std::string sql = expandJobColumns(jobs, raw_sql);
      std::vector<std::string> forms;
      if (sql.find("{INDEX}") != std::string::npos) {
        forms = {Fill(sql, "{INDEX}", ""), Fill(sql, "{INDEX}", jobConstant("UNATTRIBUTED_INDEX"))};
      } else if (sql.find("{table}") != std::string::npos) {
        for (const char* table : {"semantic_scope_work", "semantic_source_work",
                                  "continuation_inputs", "continuation_intents"}) {
          std::string filled = Fill(sql, "{table}", table);
          // Only the tables a routine names; the others lack its columns.
          if ((fn == "dispose_pending_on") == (std::string(table).starts_with("continuation"))) {
            forms.push_back(filled);
          }
        }
      } else {
        forms = {sql};
      }
      for (const std::string& form : forms) prepares(fn, form);
    }
  }
  // The lease's candidate query in each of its forms.
  const std::string base = expandJobColumns(jobs, jobs.Functions.at("lease_due_job").at(0));
  const std::string guards = jobConstant("LANE_GUARD") + jobConstant("ORIGIN_ORDER_GUARD");
  prepares("lease any", Fill(base, "{INDEX}", "") + guards + jobConstant("ORDERING"));
  prepares("lease family",
           Fill(base, "{INDEX}", "") + " AND j.kind IN (" + jobConstant("SOCIAL_JOB_KINDS") + ")" +
               jobConstant("SOCIAL_AGENT_GUARD") + guards + jobConstant("ORDERING"));
  prepares("lease unattributed", Fill(base, "{INDEX}", jobConstant("UNATTRIBUTED_INDEX")) +
                                     jobConstant("UNATTRIBUTED_KIND_FILTER") + guards +
                                     jobConstant("UNATTRIBUTED_ORDERING"));
  prepares("probe", "SELECT EXISTS(SELECT 1 FROM jobs WHERE " + jobConstant("DUE_PREDICATE") +
                        " AND kind IN (" + jobConstant("CONVERSATION_JOB_KINDS") + ") LIMIT 1)");
  for (const sqlCatalog* catalog :
       {&catalogs().operatorQueryRegistry, &catalogs().configurationMigrationSQL,
        &catalogs().conversationQueries}) {
    for (const auto& [fn, statements] : catalog->Functions) {
      for (const std::string& sql : statements) {
        if (fn == "delivery_record") {  // an expression over the delivery job `j`
          prepares(fn, "SELECT " + sql + " FROM jobs AS j");
          continue;
        }
        std::string filled = Fill(Fill(sql, "{direction}", "ASC"), "{eligibility}", "");
        if (catalog == &catalogs().conversationQueries) {
          filled = Fill(filled, "{DELIVERY_RECORD}",
                        catalog->Functions.at("delivery_record").front());
        }
        prepares(fn, filled);
      }
    }
  }
}

}  // namespace
}  // namespace quorvel::corestore
