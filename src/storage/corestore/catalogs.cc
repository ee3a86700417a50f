#include "storage/corestore/catalogs.h"

#include "storage/corestore/internal/embedded.h"
#include "storage/corestore/internal/lenient_json.h"

namespace quorvel::corestore {
namespace {

using internal::Json;
using internal::lenientMember;

enum Keys : unsigned { kFormat = 1, kConstants = 2, kFunctions = 4 };

// Decodes the members named by `keys`; false when the document or one of them does not
// decode.
bool Decode(std::string_view text, unsigned keys, sqlCatalog* out) {
  std::optional<Json> doc = internal::parseDocument(text);
  if (!doc || !doc->is_object()) return false;
  if (keys & kFormat) {
    if (const Json* format = lenientMember(*doc, "format")) {
      if (!internal::asInt64(*format, &out->Format)) return false;
    }
  }
  if (keys & kConstants) {
    if (const Json* constants = lenientMember(*doc, "constants")) {
      if (!constants->is_object()) return false;
      for (auto it = constants->begin(); it != constants->end(); ++it) {
        if (it.value().is_null()) continue;
        if (!it.value().is_string()) return false;
        out->Constants[it.key()] = it.value().get<std::string>();
      }
    }
  }
  if (keys & kFunctions) {
    if (const Json* functions = lenientMember(*doc, "functions")) {
      if (!functions->is_object()) return false;
      for (auto it = functions->begin(); it != functions->end(); ++it) {
        std::vector<std::string>& list = out->Functions[it.key()];
        list.clear();
        if (it.value().is_null()) continue;
        if (!it.value().is_array()) return false;
        for (const Json& statement : it.value()) {
          if (!statement.is_string()) return false;
          list.push_back(statement.get<std::string>());
        }
      }
    }
  }
  return true;
}

base::Error Stop(const char* message) { return base::Error::Message(message); }

std::string_view Document(const catalogDocuments& documents, std::string_view name) {
  auto it = documents.find(name);
  return it == documents.end() ? std::string_view() : std::string_view(it->second);
}

catalogDocuments EmbeddedDocuments() {
  catalogDocuments docs;
  for (const char* name :
       {"browser", "configuration_migration", "conversation", "fleet", "job", "learning",
        "operator", "sentinel_status", "social", "web_image", "workspace"}) {
    docs[name] = std::string(internal::embeddedDocument(name));
  }
  return docs;
}

// Decoded before the program's main work starts, so that a defective catalog stops the
// process at once rather than at the first routine that needs it.
[[maybe_unused]] const sqlCatalogs& kDecodedAtStart = catalogs();

}  // namespace

base::Result<sqlCatalogs> loadCatalogs(const catalogDocuments& documents) {
  sqlCatalogs c;
  auto formatted = [&](std::string_view name, unsigned keys, sqlCatalog* out,
                       const char* message) -> base::Status {
    if (!Decode(Document(documents, name), keys, out) || out->Format != 1) return Stop(message);
    return base::Status();
  };
  QUORVEL_RETURN_IF_ERROR(
      formatted("browser", kFormat | kFunctions, &c.browserQueries, "invalid browser SQL"));
  if (!Decode(Document(documents, "configuration_migration"), kFunctions,
              &c.configurationMigrationSQL) ||
      c.configurationMigrationSQL.Functions.size() != 5) {
    return Stop("invalid protected migration SQL");
  }
  QUORVEL_RETURN_IF_ERROR(formatted("conversation", kFormat | kFunctions, &c.conversationQueries,
                                    "invalid canonical conversation SQL registry"));
  QUORVEL_RETURN_IF_ERROR(
      formatted("fleet", kFormat | kFunctions, &c.fleetQueries, "invalid custodial source SQL"));
  QUORVEL_RETURN_IF_ERROR(
      formatted("job", kFormat | kConstants | kFunctions, &c.queries, "invalid generated job SQL"));
  QUORVEL_RETURN_IF_ERROR(formatted("learning", kFormat | kFunctions, &c.learningQueries,
                                    "invalid learning source SQL"));
  if (!Decode(Document(documents, "operator"), kFunctions, &c.operatorQueryRegistry) ||
      c.operatorQueryRegistry.Functions.empty()) {
    return Stop("invalid embedded Operator queries");
  }
  if (!Decode(Document(documents, "sentinel_status"), kFunctions, &c.statusQueries)) {
    return Stop("invalid source status queries");
  }
  QUORVEL_RETURN_IF_ERROR(
      formatted("social", kFormat | kFunctions, &c.socialQueries, "invalid social queries"));
  QUORVEL_RETURN_IF_ERROR(
      formatted("web_image", kFormat | kFunctions, &c.webImageQueries, "invalid web image SQL"));
  {
    sqlCatalog groups;
    if (!Decode(Document(documents, "workspace"), kConstants, &groups)) {
      return Stop("invalid source group queries");
    }
    auto select = groups.Constants.find("GROUP_SELECT");
    auto latest = groups.Constants.find("GROUP_LATEST");
    if (select == groups.Constants.end() || select->second.empty() ||
        latest == groups.Constants.end() || latest->second.empty()) {
      return Stop("invalid source group queries");
    }
    c.agentGroupConstants = std::move(groups.Constants);
  }
  QUORVEL_RETURN_IF_ERROR(formatted("workspace", kFormat | kFunctions, &c.workspaceQueries,
                                    "invalid Agent Records source SQL"));
  return c;
}

const sqlCatalogs& catalogs() {
  static const sqlCatalogs* decoded = [] {
    base::Result<sqlCatalogs> c = loadCatalogs(EmbeddedDocuments());
    if (!c.ok()) internal::stop(c.error().message());
    return new sqlCatalogs(std::move(c).value());
  }();
  return *decoded;
}

base::Result<std::string> pickStatement(const sqlCatalog& catalog, std::string_view fn,
                                        std::string_view prefix, const char* ambiguous,
                                        const char* missing) {
  const std::string* match = nullptr;
  if (auto it = catalog.Functions.find(fn); it != catalog.Functions.end()) {
    for (const std::string& statement : it->second) {
      if (!statement.starts_with(prefix)) continue;
      if (match != nullptr) return Stop(ambiguous);
      match = &statement;
    }
  }
  if (match == nullptr) return Stop(missing);
  return *match;
}

std::string jobSQL(std::string_view fn, std::string_view prefix) {
  const sqlCatalog& jobs = catalogs().queries;
  base::Result<std::string> picked =
      pickStatement(jobs, fn, prefix, "ambiguous source SQL prefix", "missing source SQL prefix");
  if (!picked.ok()) internal::stop(picked.error().message());
  return expandJobColumns(jobs, std::move(picked).value());
}

std::string expandJobColumns(const sqlCatalog& jobs, std::string sql) {
  static constexpr std::string_view kPlaceholder = "{JOB_COLUMNS}";
  auto columns = jobs.Constants.find("JOB_COLUMNS");
  const std::string replacement = columns != jobs.Constants.end() ? columns->second : "";
  for (size_t at = sql.find(kPlaceholder); at != std::string::npos;
       at = sql.find(kPlaceholder, at + replacement.size())) {
    sql.replace(at, kPlaceholder.size(), replacement);
  }
  return sql;
}

std::vector<std::string> jobStatements(std::string_view fn, size_t count) {
  const sqlCatalog& jobs = catalogs().queries;
  auto it = jobs.Functions.find(fn);
  if (it == jobs.Functions.end() || it->second.size() < count) {
    internal::stop("missing source SQL prefix");
  }
  std::vector<std::string> out;
  out.reserve(it->second.size());
  for (const std::string& statement : it->second) out.push_back(expandJobColumns(jobs, statement));
  return out;
}

const std::string& jobConstant(std::string_view name) {
  const sqlCatalog& jobs = catalogs().queries;
  auto it = jobs.Constants.find(name);
  if (it == jobs.Constants.end()) internal::stop("missing source SQL prefix");
  return it->second;
}

std::string conversationSQL(std::string_view fn, std::string_view prefix) {
  base::Result<std::string> picked =
      pickStatement(catalogs().conversationQueries, fn, prefix,
                    "ambiguous canonical conversation SQL", "missing canonical conversation SQL");
  if (!picked.ok()) internal::stop(picked.error().message());
  return std::move(picked).value();
}

std::string operatorSQL(std::string_view fn, std::string_view prefix) {
  base::Result<std::string> picked =
      pickStatement(catalogs().operatorQueryRegistry, fn, prefix,
                    "ambiguous embedded Operator query", "missing embedded Operator query");
  if (!picked.ok()) internal::stop(picked.error().message());
  return std::move(picked).value();
}

std::string migrationStatement(std::string_view fn, std::string_view prefix) {
  base::Result<std::string> picked =
      pickStatement(catalogs().configurationMigrationSQL, fn, prefix,
                    "ambiguous protected migration SQL", "missing protected migration SQL");
  if (!picked.ok()) internal::stop(picked.error().message());
  return std::move(picked).value();
}

}  // namespace quorvel::corestore
