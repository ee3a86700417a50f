#include "storage/corestore/run_journal_schema.h"

#include <algorithm>

#include "base/sha256.h"
#include "storage/corestore/errors.h"

namespace quorvel::corestore {
namespace {

std::string JoinLines(const std::vector<std::string>& statements) {
  std::string out;
  for (size_t i = 0; i < statements.size(); ++i) {
    if (i > 0) out.push_back('\n');
    out += statements[i];
  }
  return out;
}

}  // namespace

const std::vector<std::string>& controlJournalDDLV1() {
  static const std::vector<std::string> kStatements = {
      "CREATE TABLE control_run_journal_format(singleton INTEGER PRIMARY KEY "
      "CHECK(singleton=1),version INTEGER NOT NULL,ddl_sha256 TEXT NOT NULL)",
      "CREATE TABLE control_run_invocations(invocation_id TEXT PRIMARY KEY,task_id TEXT NOT "
      "NULL,job_id TEXT NOT NULL,lease_token TEXT NOT NULL,phase TEXT NOT NULL,revision "
      "INTEGER NOT NULL CHECK(revision>=0),record_json TEXT NOT NULL "
      "CHECK(json_valid(record_json)),record_sha256 TEXT NOT NULL "
      "CHECK(length(record_sha256)=64))",
      "CREATE UNIQUE INDEX control_run_invocations_active ON "
      "control_run_invocations(job_id,lease_token) WHERE phase NOT IN ('consumed','abandoned')",
      "CREATE TABLE control_run_frames(invocation_id TEXT NOT NULL,ordinal INTEGER NOT NULL "
      "CHECK(ordinal>0),kind TEXT NOT NULL,provider_sequence INTEGER,payload_bytes INTEGER NOT "
      "NULL CHECK(payload_bytes>0 AND payload_bytes<=268435456),source_digest TEXT NOT "
      "NULL,previous_sha256 TEXT NOT NULL CHECK(length(previous_sha256)=64),frame_sha256 TEXT "
      "NOT NULL CHECK(length(frame_sha256)=64),created_at TEXT NOT NULL,PRIMARY "
      "KEY(invocation_id,ordinal),UNIQUE(invocation_id,provider_sequence))",
      "CREATE TABLE control_run_frame_chunks(invocation_id TEXT NOT NULL,ordinal INTEGER NOT "
      "NULL,chunk_ordinal INTEGER NOT NULL CHECK(chunk_ordinal>=0),payload BLOB NOT NULL "
      "CHECK(length(payload)>0 AND length(payload)<=16777216),PRIMARY "
      "KEY(invocation_id,ordinal,chunk_ordinal),FOREIGN KEY(invocation_id,ordinal) REFERENCES "
      "control_run_frames(invocation_id,ordinal) ON DELETE CASCADE)",
  };
  return kStatements;
}

const std::vector<std::string>& controlJournalDDL() {
  static const std::vector<std::string> kStatements = [] {
    std::vector<std::string> s = controlJournalDDLV1();
    size_t at = s[1].find("task_id TEXT");
    s[1].replace(at, 12, "subject_id TEXT");
    return s;
  }();
  return kStatements;
}

const std::vector<std::string>& controlJournalDDL24() {
  static const std::vector<std::string> kStatements = [] {
    std::vector<std::string> s = controlJournalDDL();
    s.push_back(
        "CREATE TABLE control_run_delegation_chains(chain_id TEXT PRIMARY KEY,phase TEXT NOT "
        "NULL CHECK(phase IN ('active','retired')),request_json TEXT NOT NULL "
        "CHECK(json_valid(request_json)),request_sha256 TEXT NOT NULL "
        "CHECK(length(request_sha256)=64))");
    return s;
  }();
  return kStatements;
}

base::Result<int64_t> controlJournalVersionOn(sqlcipher::Session& session) {
  QUORVEL_ASSIGN_OR_RETURN(
      std::vector<sqlcipher::Row> objects,
      session.Query("SELECT name,sql FROM sqlite_schema WHERE lower(name) GLOB 'control_run_*' "
                    "ORDER BY name",
                    {}, sqlcipher::Limits{16, 2, 65536}));
  if (objects.empty()) return int64_t{0};
  // A failed read of the format row (a missing table, for one) is the format's fault.
  auto format = session.Query("SELECT singleton,version,ddl_sha256 FROM control_run_journal_format",
                              {}, sqlcipher::Limits{1, 4, 1048576});
  if (!format.ok() || format->size() != 1) return ErrRunJournalSchema;
  const sqlcipher::Row& row = format->front();
  const int64_t* singleton = std::get_if<int64_t>(&row[0]);
  const int64_t* version = std::get_if<int64_t>(&row[1]);
  const std::string* digest = std::get_if<std::string>(&row[2]);
  if (singleton == nullptr || *singleton != 1 || version == nullptr || *version < 1 ||
      *version > 24) {
    return ErrRunJournalSchema;
  }
  const std::vector<std::string>& set = *version == 1    ? controlJournalDDLV1()
                                        : *version == 24 ? controlJournalDDL24()
                                                         : controlJournalDDL();
  if (objects.size() != set.size()) return ErrRunJournalSchema;
  if (digest == nullptr || *digest != base::Sha256Hex(JoinLines(set))) {
    return ErrRunJournalSchema;
  }
  for (const sqlcipher::Row& object : objects) {
    const std::string* sql = std::get_if<std::string>(&object[1]);
    if (sql == nullptr || std::find(set.begin(), set.end(), *sql) == set.end()) {
      return ErrRunJournalSchema;
    }
  }
  return *version;
}

base::Status checkControlJournalSchemaOn(sqlcipher::Session& session, bool required) {
  QUORVEL_ASSIGN_OR_RETURN(int64_t version, controlJournalVersionOn(session));
  if (required && (version < 2 || version > 24)) return ErrRunJournalSchema;
  return base::Status();
}

base::Status prepareControlJournalOn(sqlcipher::Session& session,
                                     const std::vector<std::string>& statements) {
  QUORVEL_ASSIGN_OR_RETURN(
      std::vector<sqlcipher::Row> count,
      session.Query("SELECT count(*) FROM sqlite_schema WHERE lower(name) GLOB 'control_run_*'", {},
                    sqlcipher::Limits{1, 4, 1048576}));
  const int64_t* objects = count.size() == 1 ? std::get_if<int64_t>(&count[0][0]) : nullptr;
  if (objects == nullptr) return ErrRunJournalSchema;
  const std::string digest = base::Sha256Hex(JoinLines(controlJournalDDL()));
  if (*objects == 0) {
    for (const std::string& statement : statements) {
      QUORVEL_RETURN_IF_ERROR(session.Exec(statement, {}).status());
    }
    QUORVEL_RETURN_IF_ERROR(
        session
            .Exec("INSERT INTO control_run_journal_format(singleton,version,ddl_sha256) "
                  "VALUES(1,2,?)",
                  {digest})
            .status());
  } else {
    QUORVEL_ASSIGN_OR_RETURN(int64_t version, controlJournalVersionOn(session));
    if (version == 1) {
      QUORVEL_RETURN_IF_ERROR(
          session
              .Exec("ALTER TABLE control_run_invocations RENAME COLUMN task_id TO subject_id", {})
              .status());
      QUORVEL_ASSIGN_OR_RETURN(
          int64_t changed,
          session.Exec("UPDATE control_run_journal_format SET version=2,ddl_sha256=? WHERE "
                       "singleton=1 AND version=1",
                       {digest}));
      if (changed != 1) return ErrRunJournalSchema;
    }
  }
  return checkControlJournalSchemaOn(session, true);
}

base::Status raiseControlJournalOn(sqlcipher::Session& session, int64_t from, int64_t to) {
  QUORVEL_ASSIGN_OR_RETURN(int64_t changed,
                           session.Exec("UPDATE control_run_journal_format SET version=" +
                                            std::to_string(to) + " WHERE singleton=1 AND version=?",
                                        {from}));
  return changed == 1 ? base::Status() : base::Status(ErrRunJournalSchema);
}

}  // namespace quorvel::corestore
