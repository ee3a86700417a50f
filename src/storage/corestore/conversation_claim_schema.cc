#include "storage/corestore/conversation_claim_schema.h"

#include <algorithm>

#include "base/sha256.h"
#include "storage/corestore/errors.h"

namespace quorvel::corestore {

const std::vector<std::string>& conversationClaimDDL() {
  static const std::vector<std::string> kStatements = {
      "CREATE TABLE go_conversation_claim_format(singleton INTEGER PRIMARY KEY "
      "CHECK(singleton=1),version INTEGER NOT NULL,ddl_sha256 TEXT NOT NULL)",
      "CREATE TABLE go_conversation_claims(job_id TEXT NOT NULL,lease_token TEXT NOT "
      "NULL,state TEXT NOT NULL,revision INTEGER NOT NULL CHECK(revision>=0),record_json TEXT "
      "NOT NULL CHECK(json_valid(record_json)),record_sha256 TEXT NOT NULL "
      "CHECK(length(record_sha256)=64),PRIMARY KEY(job_id,lease_token))",
  };
  return kStatements;
}

base::Result<int64_t> conversationClaimSchemaOn(sqlcipher::Session& session, bool required) {
  QUORVEL_ASSIGN_OR_RETURN(
      std::vector<sqlcipher::Row> objects,
      session.Query("SELECT name,sql FROM sqlite_schema WHERE lower(name) GLOB "
                    "'go_conversation_claim*' ORDER BY name",
                    {}, sqlcipher::Limits{8, 2, 65536}));
  if (objects.empty()) {
    if (required) return ErrConversationClaimSchema;
    return int64_t{0};
  }
  const std::vector<std::string>& ddl = conversationClaimDDL();
  if (objects.size() != ddl.size()) return ErrConversationClaimSchema;
  std::vector<bool> seen(ddl.size(), false);
  for (const sqlcipher::Row& object : objects) {
    const std::string* sql = std::get_if<std::string>(&object[1]);
    auto it = sql == nullptr ? ddl.end() : std::find(ddl.begin(), ddl.end(), *sql);
    if (it == ddl.end() || seen[static_cast<size_t>(it - ddl.begin())]) {
      return ErrConversationClaimSchema;
    }
    seen[static_cast<size_t>(it - ddl.begin())] = true;
  }
  auto format =
      session.Query("SELECT singleton,version,ddl_sha256 FROM go_conversation_claim_format", {},
                    sqlcipher::Limits{2, 3, 1048576});
  if (!format.ok() || format->size() != 1) return ErrConversationClaimSchema;
  const sqlcipher::Row& row = format->front();
  const int64_t* singleton = std::get_if<int64_t>(&row[0]);
  const int64_t* version = std::get_if<int64_t>(&row[1]);
  const std::string* digest = std::get_if<std::string>(&row[2]);
  if (singleton == nullptr || *singleton != 1 || version == nullptr || *version != 1 ||
      digest == nullptr || *digest != base::Sha256Hex(ddl[0] + "\n" + ddl[1])) {
    return ErrConversationClaimSchema;
  }
  return int64_t{1};
}

}  // namespace quorvel::corestore
