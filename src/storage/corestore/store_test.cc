// The core store on the real engine: creation, opening, the schema check of every
// transaction (and its refusal of a database changed underneath), the active configuration,
// integrity, job-change broadcasts and executor classes.
#include "storage/corestore/store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "storage/corestore/conversation_claim_schema.h"
#include "storage/corestore/create.h"
#include "storage/corestore/errors.h"
#include "storage/corestore/run_journal_schema.h"
#include "storage/corestore/schema_check.h"
#include "storage/corestore/schema_registry.h"
#include "storage/corestore/testdata/test_util.h"
#include "storage/corestore/timestamps.h"
#include "testing/temp_dir.h"

namespace quorvel::corestore {
namespace {

using sqlcipher::Limits;
using sqlcipher::Session;
using testutil::Bg;
using testutil::Damage;
using testutil::Fingerprint;
using testutil::kKey;

int64_t Int(const sqlcipher::Value& v) {
  const int64_t* n = std::get_if<int64_t>(&v);
  return n != nullptr ? *n : -1;
}

std::string Text(const sqlcipher::Value& v) {
  const std::string* s = std::get_if<std::string>(&v);
  return s != nullptr ? *s : "<not text>";
}

base::Status Nothing(Session&) { return base::Status(); }

TEST(CreateExclusive, BuildsTheFreshSchemaAtTheTip) {
  testing::TempDir dir;
  const std::string path = dir.Join("quorvel.db");
  auto store = testutil::MustCreate(path);
  ASSERT_NE(store, nullptr);
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  base::Status s = store->view(Bg(), [](Session& s) -> base::Status {
    QUORVEL_ASSIGN_OR_RETURN(int64_t tip, checkSchema(s));
    EXPECT_EQ(tip, 45);
    QUORVEL_ASSIGN_OR_RETURN(auto meta,
                             s.Query("SELECT version FROM schema_meta", {}, Limits{2, 1, 16}));
    EXPECT_EQ(Int(meta.at(0).at(0)), 8);
    QUORVEL_ASSIGN_OR_RETURN(
        auto ledger, s.Query("SELECT count(*), count(DISTINCT applied_at), min(applied_at) FROM "
                             "core_schema_migrations",
                             {}, Limits{1, 3, 1000}));
    EXPECT_EQ(Int(ledger.at(0).at(0)), 45);
    EXPECT_EQ(Int(ledger.at(0).at(1)), 1);
    EXPECT_EQ(Text(ledger.at(0).at(2)), "2025-03-04T05:06:07.250+00:00");
    QUORVEL_ASSIGN_OR_RETURN(
        auto audit,
        s.Query("SELECT migration_number, observed_at, "
                "migrated_index_state_aliases + retired_executable_message_fallback_rows "
                "FROM compatibility_cleanup_audits",
                {}, Limits{2, 3, 1000}));
    EXPECT_EQ(audit.size(), 1u);
    EXPECT_EQ(Int(audit.at(0).at(0)), 20);
    EXPECT_EQ(Int(audit.at(0).at(2)), 0);
    QUORVEL_ASSIGN_OR_RETURN(auto revision,
                             s.Query("SELECT actor, active, created_at, source_bundle_json FROM "
                                     "config_revisions",
                                     {}, Limits{2, 4, 100000}));
    EXPECT_EQ(revision.size(), 1u);
    EXPECT_EQ(Text(revision.at(0).at(0)), "bootstrap-file");
    EXPECT_EQ(Int(revision.at(0).at(1)), 1);
    EXPECT_EQ(Text(revision.at(0).at(2)), "2025-03-04T05:06:07.250+00:00");
    EXPECT_TRUE(sqlcipher::IsNull(revision.at(0).at(3)));
    return base::Status();
  });
  ASSERT_TRUE(s.ok()) << s.message();
  auto active = store->ActiveConfiguration(Bg());
  ASSERT_TRUE(active.ok()) << active.error().message();
  ASSERT_TRUE(active->has_value());
  EXPECT_EQ((*active)->JSON, testutil::BootstrapConfiguration());
  EXPECT_EQ((*active)->SHA256, base::Sha256Hex(testutil::BootstrapConfiguration()));
  EXPECT_GT((*active)->ID, 0);
  EXPECT_TRUE(store->VerifyIntegrity(Bg()).ok());
  ASSERT_TRUE(store->Close().ok());
  // The created database opens for maintenance.
  auto opened = Store::Open(Bg(), path, kKey);
  ASSERT_TRUE(opened.ok()) << opened.error().message();
}

TEST(CreateExclusive, RefusesBadInputBeforeCreatingAnything) {
  testing::TempDir dir;
  const std::string path = dir.Join("quorvel.db");
  const std::string& config = testutil::BootstrapConfiguration();
  std::string spaced = config;
  spaced.insert(1, " ");
  std::string schema19 = config;
  schema19.replace(schema19.find("\"schema_version\":20"), 19, "\"schema_version\":19");
  const struct {
    const char* name;
    std::string configuration;
    base::Time now;
  } kCases[] = {
      {"not canonical", spaced, testutil::Now()},
      {"schema 19", schema19, testutil::Now()},
      {"not JSON", "{", testutil::Now()},
      {"year 10000", config, base::Time::FromUnix(253402300800)},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<Store> store;
    EXPECT_TRUE(CreateExclusive(Bg(), path, kKey, c.configuration, c.now, &store).Is(ErrData));
    EXPECT_EQ(store, nullptr);
    EXPECT_EQ(Fingerprint(path), "absent;absent;");
  }
  // An existing file is the driver's refusal, and stays as it was.
  ASSERT_NE(testutil::MustCreate(path), nullptr);
  const std::string before = Fingerprint(path);
  std::unique_ptr<Store> again;
  EXPECT_TRUE(
      CreateExclusive(Bg(), path, kKey, config, testutil::Now(), &again).Is(sqlcipher::ErrInput));
  EXPECT_EQ(Fingerprint(path), before);
}

// A damage made behind the store's back, and the refusal it earns.
struct DamageCase {
  const char* name;
  const char* sql;
  const base::Sentinel* want;  // null: accepted
};

const DamageCase kDamage[] = {
    {"dropped probed column", "ALTER TABLE approval_prompts DROP COLUMN cleanup_error", &ErrSchema},
    {"renamed probed column", "ALTER TABLE tasks RENAME COLUMN task_json TO task_document",
     &ErrSchema},
    {"dropped probed table", "DROP TABLE management_proposals", &ErrSchema},
    {"changed ledger checksum",
     "UPDATE core_schema_migrations SET checksum=upper(checksum) WHERE migration_number=7",
     &ErrSchema},
    {"changed ledger name",
     "UPDATE core_schema_migrations SET name='0007_other' WHERE migration_number=7", &ErrSchema},
    {"ledger with a gap", "DELETE FROM core_schema_migrations WHERE migration_number=11",
     &ErrSchema},
    {"ledger at 44", "DELETE FROM core_schema_migrations WHERE migration_number=45", &ErrUpgrade},
    {"empty ledger", "DELETE FROM core_schema_migrations", &ErrUpgrade},
    {"row 46 after 44",
     "UPDATE core_schema_migrations SET migration_number=46 WHERE migration_number=45", &ErrSchema},
    {"rows 46 and 47 after 45",
     "INSERT INTO core_schema_migrations VALUES(46,'0046_later',"
     "'aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa','x'),"
     "(47,'0047_later','bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb','x')",
     nullptr},
    {"schema_meta 7", "UPDATE schema_meta SET version=7", &ErrSchema},
    {"schema_meta twice", "INSERT INTO schema_meta VALUES(8)", &ErrSchema},
    {"redefined upgrade index",
     "DROP INDEX jobs_kind_state; CREATE INDEX jobs_kind_state ON jobs(state,kind)", &ErrSchema},
    {"dropped upgrade index", "DROP INDEX derivative_lineage_state", &ErrSchema},
    {"run journal format row without its tables",
     "CREATE TABLE control_run_journal_format(singleton INTEGER PRIMARY KEY,version INTEGER NOT "
     "NULL,ddl_sha256 TEXT NOT NULL)",
     &ErrRunJournalSchema},
    {"conversation claim table alone", "CREATE TABLE go_conversation_claims(job_id TEXT NOT NULL)",
     &ErrConversationClaimSchema},
    {"unrelated table", "CREATE TABLE scratch(x)", nullptr},
};

void ExpectAnswer(const base::Status& s, const base::Sentinel* want) {
  if (want == nullptr) {
    EXPECT_TRUE(s.ok()) << s.message();
  } else {
    EXPECT_TRUE(s.Is(*want)) << s.message();
  }
}

class DamageTest : public ::testing::TestWithParam<DamageCase> {};

// The change is made through a second connection while the store is open and has just
// verified the schema; the very next transaction, read or write, is refused.
TEST_P(DamageTest, NextTransactionIsRefused) {
  const DamageCase& c = GetParam();
  testing::TempDir dir;
  const std::string path = dir.Join("quorvel.db");
  auto store = testutil::MustCreate(path);
  ASSERT_NE(store, nullptr);
  ASSERT_TRUE(store->view(Bg(), Nothing).ok());
  ASSERT_TRUE(store->update(Bg(), Nothing).ok());
  Damage(path, c.sql);
  const std::string before = Fingerprint(path);
  ExpectAnswer(store->view(Bg(), Nothing), c.want);
  ExpectAnswer(store->update(Bg(), Nothing), c.want);
  ExpectAnswer(store->view(Bg(), Nothing), c.want);  // refused again, not cached
  EXPECT_EQ(Fingerprint(path), before);
  // A refusal leaves the store usable for later calls.
  EXPECT_TRUE(store->Checkpoint(Bg()).ok());
}

// A fresh `Store::Open` of the damaged file gets the same answer and changes nothing.
TEST_P(DamageTest, OpenIsRefused) {
  const DamageCase& c = GetParam();
  testing::TempDir dir;
  const std::string path = dir.Join("quorvel.db");
  ASSERT_TRUE(testutil::MustCreate(path)->Close().ok());
  Damage(path, c.sql);
  const std::string before = Fingerprint(path);
  auto opened = Store::Open(Bg(), path, kKey);
  if (c.want == nullptr) {
    EXPECT_TRUE(opened.ok()) << opened.error().message();
    return;
  }
  EXPECT_TRUE(opened.Is(*c.want)) << (opened.ok() ? "ok" : opened.error().message());
  EXPECT_EQ(Fingerprint(path), before);
}

INSTANTIATE_TEST_SUITE_P(Schema, DamageTest, ::testing::ValuesIn(kDamage), [](const auto& info) {
  std::string name = info.param.name;
  for (char& ch : name) {
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
  }
  return name;
});

TEST(Store, OwnSchemaChangeIsCheckedAgain) {
  testing::TempDir dir;
  auto store = testutil::MustCreate(dir.Join("quorvel.db"));
  ASSERT_TRUE(store->view(Bg(), Nothing).ok());
  // Even the store's own connection cannot slip a schema change past the check.
  ASSERT_TRUE(
      store
          ->update(
              Bg(),
              [](Session& s) {
                return s.Exec("ALTER TABLE job_attempts RENAME COLUMN error TO failure").status();
              })
          .ok());
  EXPECT_TRUE(store->view(Bg(), Nothing).Is(ErrSchema));
}

TEST(Store, SideSchemasOfKnownVersionsPass) {
  testing::TempDir dir;
  const std::string path = dir.Join("quorvel.db");
  auto store = testutil::MustCreate(path);
  ASSERT_TRUE(store->view(Bg(), Nothing).ok());
  base::Status s = store->update(Bg(), [](Session& s) -> base::Status {
    for (const std::string& statement : controlJournalDDL()) {
      QUORVEL_RETURN_IF_ERROR(s.Exec(statement).status());
    }
    std::string joined;
    for (const std::string& statement : controlJournalDDL()) {
      joined += (joined.empty() ? "" : "\n") + statement;
    }
    QUORVEL_RETURN_IF_ERROR(
        s.Exec("INSERT INTO control_run_journal_format(singleton,version,ddl_sha256) "
               "VALUES(1,2,?)",
               {base::Sha256Hex(joined)})
            .status());
    const std::vector<std::string>& claims = conversationClaimDDL();
    for (const std::string& statement : claims) {
      QUORVEL_RETURN_IF_ERROR(s.Exec(statement).status());
    }
    return s
        .Exec("INSERT INTO go_conversation_claim_format VALUES(1,1,?)",
              {base::Sha256Hex(claims[0] + "\n" + claims[1])})
        .status();
  });
  ASSERT_TRUE(s.ok()) << s.message();
  s = store->view(Bg(), [](Session& s) -> base::Status {
    QUORVEL_ASSIGN_OR_RETURN(int64_t journal, controlJournalVersionOn(s));
    EXPECT_EQ(journal, 2);
    QUORVEL_ASSIGN_OR_RETURN(int64_t claims, conversationClaimSchemaOn(s, true));
    EXPECT_EQ(claims, 1);
    return base::Status();
  });
  EXPECT_TRUE(s.ok()) << s.message();
  // A wrong digest in the journal's format row is refused, as a schema error too.
  Damage(path, "UPDATE control_run_journal_format SET version=24");
  s = store->view(Bg(), Nothing);
  EXPECT_TRUE(s.Is(ErrRunJournalSchema));
  EXPECT_TRUE(s.Is(ErrSchema));
  EXPECT_EQ(s.message(),
            "unsupported or damaged Core schema: unsupported Ro Zidivez run journal "
            "format");
}

TEST(Store, ConfigurationOn) {
  const struct {
    const char* name;
    const char* sql;
    bool present;
    bool ok;
  } kCases[] = {
      {"bootstrap", "SELECT 1", true, true},
      {"no active revision", "UPDATE config_revisions SET active=0", false, true},
      {"digest off by one character", "UPDATE config_revisions SET sha256=substr(sha256,1,63)||'x'",
       false, false},
      {"upper-case digest", "UPDATE config_revisions SET sha256=upper(sha256)", false, false},
      {"two active revisions",
       "DROP INDEX one_active_config; INSERT INTO config_revisions(created_at,actor,config_json,"
       "sha256,active) SELECT created_at,actor,config_json,sha256,1 FROM config_revisions",
       false, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const std::string path = dir.Join("quorvel.db");
    ASSERT_TRUE(testutil::MustCreate(path)->Close().ok());
    Damage(path, c.sql);
    if (!c.ok) {
      // Inspection (and so opening) refuses a malformed active revision.
      EXPECT_TRUE(Store::inspect(Bg(), path, kKey, false).Is(ErrData));
    }
    auto db = sqlcipher::DB::OpenExisting(Bg(), path, kKey);
    ASSERT_TRUE(db.ok());
    base::Status s = (*db)->View(Bg(), [&](Session& s) -> base::Status {
      QUORVEL_ASSIGN_OR_RETURN(std::optional<Configuration> active, configurationOn(s));
      EXPECT_EQ(active.has_value(), c.present);
      return base::Status();
    });
    if (c.ok) {
      EXPECT_TRUE(s.ok()) << s.message();
    } else {
      EXPECT_TRUE(s.Is(ErrData)) << s.message();
    }
  }
}

TEST(Store, VerifyIntegrity) {
  testing::TempDir dir;
  const std::string path = dir.Join("quorvel.db");
  auto store = testutil::MustCreate(path);
  ASSERT_TRUE(store->VerifyIntegrity(Bg()).ok());
  Damage(path,
         "CREATE TABLE parent(id INTEGER PRIMARY KEY); "
         "CREATE TABLE child(parent_id INTEGER REFERENCES parent(id)); "
         "INSERT INTO child VALUES(1)");
  EXPECT_TRUE(store->VerifyIntegrity(Bg()).Is(ErrSchema));
  Damage(path, "INSERT INTO child VALUES(2)");
  EXPECT_TRUE(store->VerifyIntegrity(Bg()).Is(sqlcipher::ErrLimit));
  // Compaction verifies first.
  EXPECT_TRUE(store->CompactTo(Bg(), dir.Join("copy.db"), kKey).Is(sqlcipher::ErrLimit));
  EXPECT_EQ(Fingerprint(dir.Join("copy.db")), "absent;absent;");
  Damage(path, "DELETE FROM child");
  ASSERT_TRUE(store->CompactTo(Bg(), dir.Join("copy.db"), kKey).ok());
  auto copy = Store::Open(Bg(), dir.Join("copy.db"), kKey);
  ASSERT_TRUE(copy.ok()) << copy.error().message();
  EXPECT_TRUE((*copy)->VerifyIntegrity(Bg()).ok());
}

TEST(Store, IdentityCheckpointAndClose) {
  testing::TempDir dir;
  const std::string path = dir.Join("quorvel.db");
  auto store = testutil::MustCreate(path);
  EXPECT_TRUE(store->Encrypted());
  auto id = store->DatabaseIdentity(Bg());
  ASSERT_TRUE(id.ok());
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(id->Inode, static_cast<uint64_t>(st.st_ino));
  EXPECT_TRUE(store->Checkpoint(Bg()).ok());
  EXPECT_TRUE(store->Close().ok());
  EXPECT_TRUE(store->Close().ok());
  EXPECT_TRUE(store->view(Bg(), Nothing).Is(sqlcipher::ErrClosed));
  EXPECT_EQ(store->ExecutorMetrics().State, "closed");
}

TEST(Store, JobChangeBroadcast) {
  testing::TempDir dir;
  auto store = testutil::MustCreate(dir.Join("quorvel.db"));
  auto [generation, channel] = store->JobChanges();
  EXPECT_EQ(generation, 0u);
  EXPECT_FALSE(channel->Closed());
  {
    base::CancelScope scope = base::WithTimeout(Bg(), std::chrono::milliseconds(20));
    EXPECT_TRUE(channel->Wait(scope).Is(base::ErrDeadlineExceeded));
  }
  std::thread waiter([c = channel] { EXPECT_TRUE(c->Wait(Bg()).ok()); });
  store->notifyJobs();
  waiter.join();
  EXPECT_TRUE(channel->Closed());
  auto [next, fresh] = store->JobChanges();
  EXPECT_EQ(next, 1u);
  EXPECT_FALSE(fresh->Closed());
}

TEST(Store, UpdateServiceRunsInItsClass) {
  testing::TempDir dir;
  auto store = testutil::MustCreate(dir.Join("quorvel.db"));
  ASSERT_TRUE(
      store->updateService(Bg(), sqlcipher::ServiceClass::kTerminalCommit, "jobs.terminal", Nothing)
          .ok());
  ASSERT_TRUE(
      store->updateService(Bg(), sqlcipher::ServiceClass::kMaintenance, "Jobs.Maintenance", Nothing)
          .Is(sqlcipher::ErrInput));
  sqlcipher::ExecutorMetrics m = store->ExecutorMetrics();
  EXPECT_EQ(m.WriterClasses[1].Completed, 1u);
  EXPECT_EQ(m.WriterClasses[3].Admitted, 0u);
  EXPECT_NE(store->ExecutorHealth().find("\"writer_classes\":["), std::string::npos);
}

TEST(Store, CancelledLongStatementRollsBack) {
  testing::TempDir dir;
  auto store = testutil::MustCreate(dir.Join("quorvel.db"));
  base::CancelScope scope = base::WithCancel(Bg());
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    scope.Cancel();
  });
  base::Status s = store->update(scope, [](Session& s) -> base::Status {
    QUORVEL_RETURN_IF_ERROR(s.Exec("UPDATE config_revisions SET actor='changed'").status());
    return s
        .Query(
            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n "
            "WHERE i < 4000000000) SELECT sum(i) FROM n",
            {}, Limits{1, 1, 8})
        .status();
  });
  canceller.join();
  EXPECT_TRUE(s.Is(base::ErrCanceled)) << s.message();
  s = store->view(Bg(), [](Session& s) -> base::Status {
    QUORVEL_ASSIGN_OR_RETURN(auto rows,
                             s.Query("SELECT actor FROM config_revisions", {}, Limits{1, 1, 100}));
    EXPECT_EQ(Text(rows.at(0).at(0)), "bootstrap-file");
    return base::Status();
  });
  EXPECT_TRUE(s.ok()) << s.message();
}

}  // namespace
}  // namespace quorvel::corestore
