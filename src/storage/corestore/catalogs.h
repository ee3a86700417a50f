// The named SQL catalogs: store routines take their statements from documents built into the
// program, by the routine's function name and the statement's leading text. Every catalog is
// decoded and checked once, when the program starts; a catalog that does not decode, fails its
// check, or lacks (or doubles) a statement the code asks for stops the process with a fixed
// message, because each of these is a defect of the build, not of data.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace quorvel::corestore {

struct sqlCatalog {
  int64_t Format = 0;
  std::map<std::string, std::string, std::less<>> Constants;
  std::map<std::string, std::vector<std::string>, std::less<>> Functions;
};

// The eleven eager catalogs of the store.
struct sqlCatalogs {
  sqlCatalog browserQueries;
  sqlCatalog configurationMigrationSQL;
  sqlCatalog conversationQueries;
  sqlCatalog fleetQueries;
  sqlCatalog queries;  // the job catalog
  sqlCatalog learningQueries;
  sqlCatalog operatorQueryRegistry;
  sqlCatalog statusQueries;  // sentinel status
  sqlCatalog socialQueries;
  sqlCatalog webImageQueries;
  std::map<std::string, std::string, std::less<>> agentGroupConstants;
  sqlCatalog workspaceQueries;
};

// The catalog documents by name: "browser", "configuration_migration", "conversation",
// "fleet", "job", "learning", "operator", "sentinel_status", "social", "web_image",
// "workspace".
using catalogDocuments = std::map<std::string, std::string, std::less<>>;

// Decodes and checks every catalog in the order of start-up. The error's message is the
// stop message of the first catalog that fails ("invalid generated job SQL", ...). Pure.
base::Result<sqlCatalogs> loadCatalogs(const catalogDocuments& documents);

// The catalogs of this build; decoded when the program starts (a failure stops it).
const sqlCatalogs& catalogs();

// The one statement of `fn` that begins with `prefix`, or the stop message: `ambiguous` for a
// second match, `missing` for none. Pure.
base::Result<std::string> pickStatement(const sqlCatalog& catalog, std::string_view fn,
                                        std::string_view prefix, const char* ambiguous,
                                        const char* missing);

// `sql` with every "{JOB_COLUMNS}" replaced by the catalog constant `JOB_COLUMNS`. Pure.
std::string expandJobColumns(const sqlCatalog& jobs, std::string sql);

// The job catalog's statement of `fn` beginning with `prefix`, with every "{JOB_COLUMNS}"
// replaced by the catalog's column list. Stops the process with "ambiguous source SQL prefix"
// or "missing source SQL prefix".
std::string jobSQL(std::string_view fn, std::string_view prefix);
// Every statement of the job catalog's function `fn`, in catalog order, each with
// "{JOB_COLUMNS}" replaced. Store routines that name their statements by position use it.
// Stops with "missing source SQL prefix" when the function holds fewer than `count`
// statements, a defect of the build.
std::vector<std::string> jobStatements(std::string_view fn, size_t count);
// The job catalog's constant `name` ("DUE_PREDICATE", "LANE_GUARD", ...). Stops with
// "missing source SQL prefix" when the catalog lacks it.
const std::string& jobConstant(std::string_view name);
// The conversation catalog's statement of `fn` beginning with `prefix`. Stops with
// "ambiguous canonical conversation SQL" or "missing canonical conversation SQL".
std::string conversationSQL(std::string_view fn, std::string_view prefix);
// The operator catalog's statement of `fn` beginning with `prefix`. Stops with
// "ambiguous embedded Operator query" or "missing embedded Operator query".
std::string operatorSQL(std::string_view fn, std::string_view prefix);
// The protected configuration migration catalog's statement of `fn` beginning with `prefix`.
// Stops with "ambiguous protected migration SQL" or "missing protected migration SQL".
std::string migrationStatement(std::string_view fn, std::string_view prefix);

}  // namespace quorvel::corestore
