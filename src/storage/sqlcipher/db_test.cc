// Opening, file checks, sessions, statement rules, limits and the authorizer of the driver,
// all on the real engine in a temporary directory.
#include "storage/sqlcipher/db.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cmath>
#include <limits>
#include <thread>

#include "storage/sqlcipher/testdata/test_util.h"
#include "testing/temp_dir.h"

namespace quorvel::sqlcipher {
namespace {

using testutil::Bg;
using testutil::Fingerprint;
using testutil::Int;
using testutil::kKey;
using testutil::MakeDatabase;
using testutil::MustCreate;
using testutil::MustOpen;

const Error* EngineErrorOf(const base::Status& s) {
  return s.ok() ? nullptr : s.error().As<Error>();
}

TEST(Open, PathAndKeyRules) {
  testing::TempDir dir;
  const std::string path = dir.Join("core.db");
  const struct {
    const char* name;
    std::string path;
    std::string key;
  } kCases[] = {
      {"empty path", "", kKey},
      {"relative path", "core.db", kKey},
      {"NUL in path", path + std::string(1, '\0') + "x", kKey},
      {"empty key", path, ""},
      {"key of 4097 bytes", path, std::string(4097, 'k')},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(DB::CreateExclusive(Bg(), c.path, c.key).Is(ErrInput));
    EXPECT_TRUE(DB::OpenExisting(Bg(), c.path, c.key).Is(ErrInput));
    EXPECT_TRUE(DB::InspectExisting(Bg(), c.path, c.key).Is(ErrInput));
    EXPECT_EQ(Fingerprint(path), "absent");
  }
  // A passphrase of 4096 bytes is accepted, and opens the file again.
  const std::string long_key(4096, 'k');
  ASSERT_NE(MustCreate(path, long_key), nullptr);
  EXPECT_NE(MustOpen(path, long_key), nullptr);
}

TEST(Open, CreateExclusiveRefusesAnythingInTheWay) {
  for (const char* existing : {"", "-wal", "-shm", "-journal"}) {
    SCOPED_TRACE(existing);
    testing::TempDir dir;
    const std::string path = dir.Join("core.db");
    testutil::WriteFile(path + existing, "");
    EXPECT_TRUE(DB::CreateExclusive(Bg(), path, kKey).Is(ErrInput));
    if (*existing != '\0') {
      EXPECT_EQ(Fingerprint(path), "absent");
    }
  }
}

TEST(Open, CreatedDatabaseIsWALWithForeignKeysAndPrivateMode) {
  testing::TempDir dir;
  const std::string path = dir.Join("core.db");
  auto db = MustCreate(path);
  ASSERT_NE(db, nullptr);
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_TRUE(db->Update(Bg(), [](Session& s) -> base::Status {
                  QUORVEL_RETURN_IF_ERROR(
                      s.Exec("CREATE TABLE p(id INTEGER PRIMARY KEY)").status());
                  return s.Exec("CREATE TABLE c(p INTEGER REFERENCES p(id))").status();
                }).ok());
  base::Status s = db->View(Bg(), [](Session& s) -> base::Status {
    QUORVEL_ASSIGN_OR_RETURN(auto rows, s.Query("PRAGMA journal_mode", {}, Limits{1, 1, 32}));
    EXPECT_EQ(std::get<std::string>(rows.at(0).at(0)), "wal");
    return base::Status();
  });
  ASSERT_TRUE(s.ok()) << s.message();
  s = db->Update(Bg(), [](Session& s) { return s.Exec("INSERT INTO c(p) VALUES(7)").status(); });
  const Error* e = EngineErrorOf(s);
  ASSERT_NE(e, nullptr) << s.message();
  EXPECT_EQ(e->Operation, "execute");
  EXPECT_EQ(e->Code, SQLITE_CONSTRAINT);
  EXPECT_EQ(e->Extended, SQLITE_CONSTRAINT_FOREIGNKEY);
}

TEST(Open, RefusesUnsafeFilesAndLeavesThemUnchanged) {
  struct Case {
    const char* name;
    std::function<void(const std::string& path)> damage;
    bool refused;
  };
  const Case kCases[] = {
      {"empty journal", [](const std::string& p) { testutil::WriteFile(p + "-journal", ""); },
       false},
      {"pending journal", [](const std::string& p) { testutil::WriteFile(p + "-journal", "j"); },
       true},
      {"wal writable by group",
       [](const std::string& p) { testutil::WriteFile(p + "-wal", "", 0620); }, true},
      {"shm writable by others",
       [](const std::string& p) { testutil::WriteFile(p + "-shm", "", 0602); }, true},
      {"wal owned by another user",
       [](const std::string& p) {
         testutil::WriteFile(p + "-wal", "");
         ASSERT_EQ(chown((p + "-wal").c_str(), 65534, 65534), 0);
       },
       true},
      {"main file owned by another user",
       [](const std::string& p) { ASSERT_EQ(chown(p.c_str(), 65534, 65534), 0); }, true},
      {"main file writable by group", [](const std::string& p) { chmod(p.c_str(), 0660); }, true},
      {"main file with a second link",
       [](const std::string& p) { ASSERT_EQ(link(p.c_str(), (p + ".link").c_str()), 0); }, true},
      {"companion that is a directory",
       [](const std::string& p) { ASSERT_EQ(mkdir((p + "-shm").c_str(), 0700), 0); }, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const std::string path = dir.Join("core.db");
    MakeDatabase(path, "CREATE TABLE t(x)");
    c.damage(path);
    const std::string before = Fingerprint(path);
    auto opened = DB::OpenExisting(Bg(), path, kKey);
    auto inspected = DB::InspectExisting(Bg(), path, kKey);
    if (c.refused) {
      EXPECT_TRUE(opened.Is(ErrInput));
      EXPECT_TRUE(inspected.Is(ErrInput));
    } else {
      EXPECT_TRUE(opened.ok()) << opened.error().message();
      EXPECT_TRUE(inspected.ok()) << inspected.error().message();
    }
    if (opened.ok()) {
      ASSERT_TRUE(opened.value()->Close().ok());
    }
    if (inspected.ok()) {
      ASSERT_TRUE(inspected.value()->Close().ok());
    }
    EXPECT_EQ(Fingerprint(path), before);
  }
}

TEST(Open, RefusesSymlinkAndEmptyFile) {
  testing::TempDir dir;
  const std::string real = dir.Join("real.db");
  MakeDatabase(real, "CREATE TABLE t(x)");
  const std::string link_path = dir.Join("core.db");
  ASSERT_EQ(symlink(real.c_str(), link_path.c_str()), 0);
  const std::string before = Fingerprint(real);
  EXPECT_TRUE(DB::OpenExisting(Bg(), link_path, kKey).Is(ErrInput));
  EXPECT_TRUE(DB::InspectExisting(Bg(), link_path, kKey).Is(ErrInput));
  EXPECT_EQ(Fingerprint(real), before);

  const std::string empty = dir.Join("empty.db");
  testutil::WriteFile(empty, "");
  EXPECT_TRUE(DB::OpenExisting(Bg(), empty, kKey).Is(ErrInput));
  EXPECT_TRUE(DB::OpenExisting(Bg(), dir.Join("missing.db"), kKey).Is(ErrInput));
}

TEST(Open, RollbackJournalModeIsRefused) {
  testing::TempDir dir;
  const std::string path = dir.Join("core.db");
  {
    testutil::RawConn raw(path, &kKey, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    ASSERT_EQ(raw.Exec("CREATE TABLE t(x)"), SQLITE_OK);
  }
  chmod(path.c_str(), 0600);
  const std::string before = Fingerprint(path);
  EXPECT_TRUE(DB::OpenExisting(Bg(), path, kKey).Is(ErrRequiresWAL));
  EXPECT_TRUE(DB::InspectExisting(Bg(), path, kKey).Is(ErrRequiresWAL));
  EXPECT_EQ(Fingerprint(path), before);
}

TEST(Open, WrongKeyAndForeignFileFailAtTheFirstSchemaRead) {
  testing::TempDir dir;
  const std::string path = dir.Join("core.db");
  MakeDatabase(path, "CREATE TABLE t(x)");
  const std::string not_db = dir.Join("notes.db");
  testutil::WriteFile(not_db, std::string(4096, 'n'));
  for (const std::string* p : {&path, &not_db}) {
    SCOPED_TRACE(*p);
    const std::string before = Fingerprint(*p);
    for (bool read_only : {false, true}) {
      auto db = read_only ? DB::InspectExisting(Bg(), *p, testutil::kOtherKey)
                          : DB::OpenExisting(Bg(), *p, testutil::kOtherKey);
      ASSERT_FALSE(db.ok());
      EXPECT_FALSE(db.Is(ErrEngineMismatch));
      const Error* e = db.error().As<Error>();
      ASSERT_NE(e, nullptr) << db.error().message();
      EXPECT_EQ(e->Code, SQLITE_NOTADB);
    }
    EXPECT_EQ(Fingerprint(*p), before);
  }
}

class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.Join("core.db");
    MakeDatabase(path_,
                 "CREATE TABLE t(id INTEGER PRIMARY KEY, v); "
                 "INSERT INTO t(id, v) VALUES (1, 'a'), (2, 'bb');");
    db_ = MustOpen(path_);
    ASSERT_NE(db_, nullptr);
  }
  base::Status View(const SessionFn& fn) { return db_->View(Bg(), fn); }
  base::Status Update(const SessionFn& fn) { return db_->Update(Bg(), fn); }

  testing::TempDir dir_;
  std::string path_;
  std::unique_ptr<DB> db_;
};

TEST_F(SessionTest, QueryLimits) {
  const std::string before = testutil::Files(path_);
  base::Status s = View([](Session& s) -> base::Status {
    const char* both = "SELECT v FROM t ORDER BY id";
    EXPECT_EQ(s.Query(both, {}, Limits{2, 1, 100}).value().size(), 2u);
    EXPECT_TRUE(s.Query(both, {}, Limits{1, 1, 100}).Is(ErrLimit));
    EXPECT_TRUE(s.Query("SELECT v FROM t WHERE id > 9", {}, Limits{1, 1, 1}).value().empty());
    // 'a' and 'bb' are 3 bytes: a budget of 3 fits, 2 does not.
    EXPECT_TRUE(s.Query(both, {}, Limits{2, 1, 3}).ok());
    EXPECT_TRUE(s.Query(both, {}, Limits{2, 1, 2}).Is(ErrLimit));
    // Integers and nulls count 8 bytes each.
    EXPECT_TRUE(s.Query("SELECT 1, NULL", {}, Limits{1, 2, 16}).ok());
    EXPECT_TRUE(s.Query("SELECT 1, NULL", {}, Limits{1, 2, 15}).Is(ErrLimit));
    EXPECT_TRUE(s.Query("SELECT 1, 2", {}, Limits{1, 1, 100}).Is(ErrLimit));
    const Limits kBad[] = {{0, 1, 1},    {100001, 1, 1}, {1, 0, 1},
                           {1, 1025, 1}, {1, 1, 0},      {1, 1, 64LL * 1024 * 1024 + 1}};
    for (const Limits& l : kBad) {
      EXPECT_TRUE(s.Query("SELECT 1", {}, l).Is(ErrInput)) << l.Rows << " " << l.Columns;
    }
    EXPECT_TRUE(s.Query("SELECT 1", {}, Limits{100000, 1024, 64LL * 1024 * 1024}).ok());
    return base::Status();
  });
  EXPECT_TRUE(s.ok()) << s.message();
  // A write transaction whose closure gives up on a limit leaves nothing behind.
  s = Update([](Session& s) -> base::Status {
    QUORVEL_RETURN_IF_ERROR(s.Exec("DELETE FROM t").status());
    return s.Query("SELECT 1 UNION ALL SELECT 2", {}, Limits{1, 1, 100}).status();
  });
  EXPECT_TRUE(s.Is(ErrLimit)) << s.message();
  EXPECT_EQ(testutil::Files(path_), before);
}

TEST_F(SessionTest, CellKinds) {
  base::Status s = View([](Session& s) -> base::Status {
    QUORVEL_ASSIGN_OR_RETURN(
        auto rows, s.Query("SELECT 7, 2.5, 'text', x'00ff', x'', NULL", {}, Limits{1, 6, 100}));
    const Row& r = rows.at(0);
    EXPECT_EQ(std::get<int64_t>(r[0]), 7);
    EXPECT_EQ(std::get<double>(r[1]), 2.5);
    EXPECT_EQ(std::get<std::string>(r[2]), "text");
    EXPECT_EQ(std::get<Bytes>(r[3]).data, std::string("\0\xff", 2));
    EXPECT_EQ(std::get<Bytes>(r[4]).data, "");
    EXPECT_TRUE(IsNull(r[5]));
    return base::Status();
  });
  EXPECT_TRUE(s.ok()) << s.message();
}

TEST_F(SessionTest, StatementRules) {
  const std::string before = testutil::Files(path_);
  base::Status s = View([](Session& s) -> base::Status {
    const Limits l{10, 4, 1000};
    const struct {
      const char* sql;
      std::vector<Value> args;
      bool ok;
    } kCases[] = {
        {"SELECT 1; SELECT 2", {}, false},
        {"SELECT 1;", {}, true},
        {"SELECT 1 \n\t ", {}, true},
        {"-- only a comment", {}, false},
        {"   ", {}, false},
        {"", {}, false},
        {"SELECT ?", {}, false},
        {"SELECT ?", {int64_t{1}, int64_t{2}}, false},
        {"SELECT ?2", {int64_t{1}, int64_t{2}}, true},
        {"INSERT INTO t(v) VALUES(1)", {}, false},
        {"SELECT ?", {std::numeric_limits<double>::quiet_NaN()}, false},
        {"SELECT ?", {std::numeric_limits<double>::infinity()}, false},
    };
    for (const auto& c : kCases) {
      SCOPED_TRACE(c.sql);
      auto got = s.Query(c.sql, c.args, l);
      if (c.ok) {
        EXPECT_TRUE(got.ok()) << got.error().message();
      } else {
        EXPECT_TRUE(got.Is(ErrInput)) << (got.ok() ? "ok" : got.error().message());
      }
    }
    EXPECT_TRUE(s.Query(std::string("SELECT 1") + '\0', {}, l).Is(ErrInput));
    EXPECT_TRUE(s.Query(std::string(1024 * 1024 + 1, ' ') + "SELECT 1", {}, l).Is(ErrInput));
    EXPECT_TRUE(s.Exec("SELECT 1").Is(ErrInput));
    EXPECT_TRUE(s.Exec("PRAGMA page_count").Is(ErrInput));
    // A write inside a read transaction fails in the engine.
    auto write = s.Exec("INSERT INTO t(v) VALUES(1)");
    const Error* e = write.ok() ? nullptr : write.error().As<Error>();
    EXPECT_NE(e, nullptr);
    if (e != nullptr) {
      EXPECT_EQ(e->Operation, "execute");
    }
    return base::Status();
  });
  EXPECT_TRUE(s.ok()) << s.message();
  // The engine's refusal, returned by the closure, is the View's result.
  s = View([](Session& s) { return s.Exec("INSERT INTO t(v) VALUES(1)").status(); });
  EXPECT_NE(EngineErrorOf(s), nullptr);
  // A write statement in `Query` is refused even in a write transaction.
  s = Update([](Session& s) -> base::Status {
    QUORVEL_RETURN_IF_ERROR(s.Exec("DELETE FROM t WHERE id = 1").status());
    return s.Query("DELETE FROM t RETURNING id", {}, Limits{10, 1, 100}).status();
  });
  EXPECT_TRUE(s.Is(ErrInput)) << s.message();
  EXPECT_EQ(testutil::Files(path_), before);
}

// Nothing writes inside a read transaction. Each statement runs twice, the second time
// from the connection's compiled statements, and one was first compiled in a write
// transaction.
TEST_F(SessionTest, ReadTransactionRefusesWrites) {
  const char* kFirstUsedInWrite = "UPDATE t SET v = 'w' WHERE id = 99";
  ASSERT_TRUE(Update([&](Session& s) { return s.Exec(kFirstUsedInWrite).status(); }).ok());
  const std::string before = testutil::Files(path_);
  const char* kWrites[] = {
      "INSERT INTO t(v) VALUES('x')",
      "UPDATE t SET v = 'y'",
      "DELETE FROM t",
      "CREATE TABLE u(x)",
      "CREATE TEMP TABLE scratch(x)",
      "ANALYZE",
      kFirstUsedInWrite,
  };
  for (const char* sql : kWrites) {
    SCOPED_TRACE(sql);
    for (int use = 0; use < 2; ++use) {
      SCOPED_TRACE(use);
      base::Status s = View([&](Session& s) -> base::Status {
        QUORVEL_RETURN_IF_ERROR(s.Query("SELECT count(*) FROM t", {}, Limits{1, 1, 8}).status());
        return s.Exec(sql).status();
      });
      const Error* e = EngineErrorOf(s);
      ASSERT_NE(e, nullptr) << s.message();
      EXPECT_EQ(e->Operation, "execute");
      EXPECT_EQ(e->Code, SQLITE_READONLY);
      EXPECT_EQ(e->Extended, SQLITE_READONLY);
    }
  }
  EXPECT_EQ(testutil::Files(path_), before);
  // The same compiled statements still write in a write transaction.
  base::Status s = Update([](Session& s) -> base::Status {
    QUORVEL_RETURN_IF_ERROR(s.Exec("CREATE TEMP TABLE scratch(x)").status());
    QUORVEL_ASSIGN_OR_RETURN(int64_t deleted, s.Exec("DELETE FROM t"));
    EXPECT_EQ(deleted, 2);
    return base::Status();
  });
  EXPECT_TRUE(s.ok()) << s.message();
}

TEST_F(SessionTest, Binding) {
  base::Status s = Update([](Session& s) -> base::Status {
    EXPECT_TRUE(s.Exec("INSERT INTO t(id, v) VALUES(10, ?)", {std::string()}).ok());
    EXPECT_TRUE(s.Exec("INSERT INTO t(id, v) VALUES(11, ?)", {Bytes{}}).ok());
    auto big = s.Exec("INSERT INTO t(id, v) VALUES(12, ?)",
                      {Bytes{std::string(16 * 1024 * 1024 + 1, 'b')}});
    const Error* e = big.ok() ? nullptr : big.error().As<Error>();
    EXPECT_NE(e, nullptr);
    if (e != nullptr) {
      EXPECT_EQ(e->Operation, "bind");
      EXPECT_EQ(e->Code, 18);
      EXPECT_EQ(e->Extended, 18);
      EXPECT_EQ(big.error().message(), "encrypted storage bind: sqlite 18/18");
    }
    EXPECT_TRUE(
        s.Exec("INSERT INTO t(id, v) VALUES(13, ?)", {Bytes{std::string(16 * 1024 * 1024, 'b')}})
            .ok());
    QUORVEL_ASSIGN_OR_RETURN(
        auto rows, s.Query("SELECT typeof(v), length(v) FROM t WHERE id IN (10, 11) ORDER BY id",
                           {}, Limits{2, 2, 100}));
    EXPECT_EQ(std::get<std::string>(rows.at(0).at(0)), "text");
    EXPECT_EQ(std::get<std::string>(rows.at(1).at(0)), "blob");
    EXPECT_EQ(Int(rows.at(1).at(1)), 0);
    QUORVEL_ASSIGN_OR_RETURN(int64_t changed, s.Exec("DELETE FROM t WHERE id >= 10"));
    EXPECT_EQ(changed, 3);
    return base::Status();
  });
  EXPECT_TRUE(s.ok()) << s.message();
}

TEST_F(SessionTest, AuthorizerRefusesTransactionControlAttachAndSettings) {
  const struct {
    const char* sql;
    bool query;
    bool allowed;
    int code = SQLITE_AUTH;
  } kCases[] = {
      {"BEGIN", false, false},
      {"BEGIN IMMEDIATE", false, false},
      {"COMMIT", false, false},
      {"SAVEPOINT s", false, false},
      {"RELEASE s", false, false},
      {"ATTACH DATABASE ':memory:' AS other", false, false},
      {"DETACH DATABASE other", false, false},
      // The engine reports a denied function as a plain error of the prepare (without the
      // authorizer the statement prepares and fails only when it runs).
      {"SELECT load_extension('x')", true, false, SQLITE_ERROR},
      {"PRAGMA journal_mode=DELETE", true, false},
      {"PRAGMA table_info(t)", true, false},
      {"PRAGMA user_version", true, false},
      // The driver runs these texts itself, outside transaction bodies.
      {"PRAGMA schema_version", true, false},
      {"PRAGMA cipher_version", true, false},
      {"PRAGMA journal_mode", true, true},
      {"PRAGMA page_count", true, true},
      {"PRAGMA data_version", true, true},
      {"PRAGMA quick_check", true, true},
      {"PRAGMA foreign_key_check", true, true},
  };
  const std::string before = testutil::Files(path_);
  // The second round meets the texts the first one compiled.
  for (int round = 0; round < 2; ++round) {
    for (const auto& c : kCases) {
      SCOPED_TRACE(c.sql);
      SCOPED_TRACE(round);
      base::Status s = Update([&](Session& s) -> base::Status {
        if (!c.allowed) QUORVEL_RETURN_IF_ERROR(s.Exec("DELETE FROM t").status());
        return c.query ? s.Query(c.sql, {}, Limits{10, 8, 4096}).status() : s.Exec(c.sql).status();
      });
      if (c.allowed) {
        EXPECT_TRUE(s.ok()) << s.message();
        continue;
      }
      const Error* e = EngineErrorOf(s);
      ASSERT_NE(e, nullptr) << s.message();
      EXPECT_EQ(e->Operation, "prepare");
      EXPECT_EQ(e->Code, c.code);
    }
  }
  EXPECT_EQ(testutil::Files(path_), before);
  // The driver's own statements of the same texts are unaffected: its transactions begin
  // and commit, and it reads the schema stamp between two refusals of the caller's pragma.
  base::Status s = Update([](Session& s) -> base::Status {
    QUORVEL_RETURN_IF_ERROR(s.ReadSchemaStamp().status());
    EXPECT_NE(s.Query("PRAGMA schema_version", {}, Limits{1, 1, 8}).error().As<Error>(), nullptr);
    QUORVEL_RETURN_IF_ERROR(s.ReadSchemaStamp().status());
    return s.Exec("INSERT INTO t(id, v) VALUES(3, 'c')").status();
  });
  EXPECT_TRUE(s.ok()) << s.message();
  EXPECT_TRUE(
      View([](Session& s) -> base::Status {
        QUORVEL_ASSIGN_OR_RETURN(auto rows, s.Query("SELECT count(*) FROM t", {}, Limits{1, 1, 8}));
        EXPECT_EQ(Int(rows.at(0).at(0)), 3);
        return base::Status();
      }).ok());
  // Schema changes are allowed.
  EXPECT_TRUE(Update([](Session& s) { return s.Exec("CREATE INDEX t_v ON t(v)").status(); }).ok());
}

TEST_F(SessionTest, ClosureErrorRollsBack) {
  const base::Sentinel kBoom("boom");
  base::Status s = Update([&](Session& s) -> base::Status {
    QUORVEL_RETURN_IF_ERROR(s.Exec("DELETE FROM t").status());
    return kBoom;
  });
  EXPECT_TRUE(s.Is(kBoom));
  s = View([](Session& s) -> base::Status {
    QUORVEL_ASSIGN_OR_RETURN(auto rows, s.Query("SELECT count(*) FROM t", {}, Limits{1, 1, 8}));
    EXPECT_EQ(Int(rows.at(0).at(0)), 2);
    return base::Status();
  });
  EXPECT_TRUE(s.ok()) << s.message();
}

TEST_F(SessionTest, UpdateOnInspectedDatabaseIsRefusedWithoutAdmission) {
  ASSERT_TRUE(db_->Close().ok());
  const std::string before = testutil::Files(path_);
  auto inspected = DB::InspectExisting(Bg(), path_, kKey);
  ASSERT_TRUE(inspected.ok()) << inspected.error().message();
  EXPECT_TRUE((*inspected)->Update(Bg(), [](Session&) { return base::Status(); }).Is(ErrInput));
  EXPECT_EQ((*inspected)->ExecutorMetrics().WriterAdmitted, 0u);
  EXPECT_TRUE((*inspected)->Checkpoint(Bg()).Is(ErrInput));
  // Reads work, writes inside them fail in the engine.
  EXPECT_TRUE((*inspected)
                  ->View(Bg(),
                         [](Session& s) {
                           return s.Query("SELECT v FROM t", {}, Limits{2, 1, 100}).status();
                         })
                  .ok());
  EXPECT_NE(
      EngineErrorOf(
          (*inspected)->View(Bg(), [](Session& s) { return s.Exec("DELETE FROM t").status(); })),
      nullptr);
  EXPECT_EQ(testutil::Files(path_), before);
}

TEST_F(SessionTest, CloseIsRepeatableAndFinal) {
  // Statements kept by the connection do not stand in the way of its close.
  ASSERT_TRUE(
      Update([](Session& s) { return s.Exec("DELETE FROM t WHERE id = 1").status(); }).ok());
  ASSERT_TRUE(
      View([](Session& s) {
        return s.Query("SELECT v FROM t WHERE id > ?", {int64_t{0}}, Limits{2, 1, 100}).status();
      }).ok());
  auto id = db_->FileIdentity(Bg());
  ASSERT_TRUE(id.ok());
  struct stat st {};
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  EXPECT_EQ(id->Device, static_cast<uint64_t>(st.st_dev));
  EXPECT_EQ(id->Inode, static_cast<uint64_t>(st.st_ino));
  EXPECT_TRUE(db_->Close().ok());
  EXPECT_TRUE(db_->Close().ok());
  EXPECT_TRUE(View([](Session&) { return base::Status(); }).Is(ErrClosed));
  EXPECT_TRUE(Update([](Session&) { return base::Status(); }).Is(ErrClosed));
  EXPECT_TRUE(db_->FileIdentity(Bg()).Is(ErrClosed));
  EXPECT_TRUE(db_->Checkpoint(Bg()).Is(ErrClosed));
  EXPECT_EQ(db_->ExecutorMetrics().State, "closed");
  EXPECT_EQ(ExecutorMetricsOf(nullptr).State, "closed");
  EXPECT_TRUE(ExecutorMetricsOf(nullptr).WriterClasses.empty());
}

}  // namespace

class DBTestPeer {
 public:
  // Gives the connection up as a clean-up that cannot leave its transaction does.
  static void LoseConnection(DB& db) {
    ASSERT_TRUE(db.acquire(Bg()).ok());
    db.giveUp();
    db.release();
  }
};

namespace {

TEST_F(SessionTest, LostConnectionFailsAtTheGate) {
  ASSERT_TRUE(
      Update([](Session& s) { return s.Exec("DELETE FROM t WHERE id = 1").status(); }).ok());
  DBTestPeer::LoseConnection(*db_);
  EXPECT_TRUE(View([](Session&) { return base::Status(); }).Is(ErrClosed));
  EXPECT_TRUE(Update([](Session& s) { return s.Exec("DELETE FROM t").status(); }).Is(ErrClosed));
  EXPECT_TRUE(db_->FileIdentity(Bg()).Is(ErrClosed));
  EXPECT_EQ(db_->ExecutorMetrics().State, "running");
  EXPECT_TRUE(db_->Close().ok());
  EXPECT_EQ(db_->ExecutorMetrics().State, "closed");
  // Nothing after the last commit was lost or written.
  auto reopened = MustOpen(path_);
  ASSERT_NE(reopened, nullptr);
  EXPECT_TRUE(reopened
                  ->View(Bg(),
                         [](Session& s) -> base::Status {
                           QUORVEL_ASSIGN_OR_RETURN(
                               auto rows, s.Query("SELECT count(*) FROM t", {}, Limits{1, 1, 8}));
                           EXPECT_EQ(Int(rows.at(0).at(0)), 1);
                           return base::Status();
                         })
                  .ok());
}

// A recursive query that runs for many seconds unless it is interrupted.
constexpr const char* kSlowQuery =
    "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 4000000000) "
    "SELECT sum(i) FROM n";
constexpr const char* kBoundedQuery =
    "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?) "
    "SELECT sum(i) FROM n";

TEST_F(SessionTest, CancellationDuringAStatementRollsBack) {
  for (bool deadline : {false, true}) {
    SCOPED_TRACE(deadline ? "deadline" : "cancel");
    base::CancelScope scope =
        deadline ? base::WithTimeout(Bg(), std::chrono::milliseconds(100)) : base::WithCancel(Bg());
    std::thread canceller;
    if (!deadline) {
      canceller = std::thread([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        scope.Cancel();
      });
    }
    base::Status s = db_->Update(scope, [](Session& s) -> base::Status {
      QUORVEL_RETURN_IF_ERROR(s.Exec("DELETE FROM t").status());
      return s.Query(kSlowQuery, {}, Limits{1, 1, 8}).status();
    });
    if (canceller.joinable()) canceller.join();
    EXPECT_TRUE(s.Is(deadline ? base::ErrDeadlineExceeded : base::ErrCanceled)) << s.message();
    EXPECT_EQ(s.error().As<Error>(), nullptr);
    // The same with a statement the connection compiled earlier: a short run of it first,
    // then the long one.
    scope =
        deadline ? base::WithTimeout(Bg(), std::chrono::milliseconds(100)) : base::WithCancel(Bg());
    if (!deadline) {
      canceller = std::thread([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        scope.Cancel();
      });
    }
    s = db_->Update(scope, [](Session& s) -> base::Status {
      QUORVEL_RETURN_IF_ERROR(s.Exec("DELETE FROM t").status());
      QUORVEL_RETURN_IF_ERROR(s.Query(kBoundedQuery, {int64_t{10}}, Limits{1, 1, 8}).status());
      return s.Query(kBoundedQuery, {int64_t{4000000000}}, Limits{1, 1, 8}).status();
    });
    if (canceller.joinable()) canceller.join();
    EXPECT_TRUE(s.Is(deadline ? base::ErrDeadlineExceeded : base::ErrCanceled)) << s.message();
    EXPECT_EQ(s.error().As<Error>(), nullptr);
    // Rolled back, and the connection runs the next transaction normally.
    s = View([](Session& s) -> base::Status {
      QUORVEL_ASSIGN_OR_RETURN(auto rows, s.Query("SELECT count(*) FROM t", {}, Limits{1, 1, 8}));
      EXPECT_EQ(Int(rows.at(0).at(0)), 2);
      return base::Status();
    });
    EXPECT_TRUE(s.ok()) << s.message();
  }
}

TEST_F(SessionTest, ContextEndedAfterClosureDoesNotCommit) {
  base::CancelScope scope = base::WithCancel(Bg());
  base::Status s = db_->Update(scope, [&](Session& s) -> base::Status {
    QUORVEL_RETURN_IF_ERROR(s.Exec("DELETE FROM t").status());
    scope.Cancel();
    return base::Status();
  });
  EXPECT_TRUE(s.Is(base::ErrCanceled));
  s = View([](Session& s) -> base::Status {
    QUORVEL_ASSIGN_OR_RETURN(auto rows, s.Query("SELECT count(*) FROM t", {}, Limits{1, 1, 8}));
    EXPECT_EQ(Int(rows.at(0).at(0)), 2);
    return base::Status();
  });
  EXPECT_TRUE(s.ok()) << s.message();
}

TEST_F(SessionTest, BusyLockEndsWithTheContext) {
  // Another connection holds the write lock; the write waits through the busy handler and
  // gives up as soon as its deadline passes.
  testutil::RawConn other(path_);
  ASSERT_EQ(other.Exec("BEGIN IMMEDIATE"), SQLITE_OK);
  base::CancelScope scope = base::WithTimeout(Bg(), std::chrono::milliseconds(200));
  base::Status s = db_->Update(scope, [](Session&) { return base::Status(); });
  EXPECT_TRUE(s.Is(base::ErrDeadlineExceeded)) << s.message();
  ASSERT_EQ(other.Exec("ROLLBACK"), SQLITE_OK);
  EXPECT_TRUE(
      Update([](Session& s) { return s.Exec("DELETE FROM t WHERE id = 1").status(); }).ok());
}

TEST_F(SessionTest, SchemaStampMovesWithOtherConnections) {
  auto stamp = [&] {
    SchemaStamp out;
    base::Status s = View([&](Session& s) -> base::Status {
      QUORVEL_ASSIGN_OR_RETURN(out, s.ReadSchemaStamp());
      // The authorizer is back in place after the read.
      EXPECT_TRUE(s.Query("PRAGMA user_version", {}, Limits{1, 1, 8}).error().As<Error>() !=
                  nullptr);
      return base::Status();
    });
    EXPECT_TRUE(s.ok()) << s.message();
    return out;
  };
  SchemaStamp first = stamp();
  EXPECT_EQ(stamp(), first);
  // Our own writes move neither number.
  ASSERT_TRUE(
      Update([](Session& s) { return s.Exec("DELETE FROM t WHERE id = 1").status(); }).ok());
  EXPECT_EQ(stamp(), first);
  {
    testutil::RawConn other(path_);
    ASSERT_EQ(other.Exec("INSERT INTO t(v) VALUES('x')"), SQLITE_OK);
  }
  SchemaStamp second = stamp();
  EXPECT_EQ(second.SchemaVersion, first.SchemaVersion);
  EXPECT_NE(second.DataVersion, first.DataVersion);
  ASSERT_TRUE(Update([](Session& s) { return s.Exec("CREATE TABLE u(x)").status(); }).ok());
  EXPECT_NE(stamp().SchemaVersion, second.SchemaVersion);
}

// A statement the connection compiled earlier follows a schema changed through another
// connection: it is compiled again and answers over the new table.
TEST_F(SessionTest, KeptStatementFollowsSchemaChangesOfOtherConnections) {
  const char* kAll = "SELECT * FROM t ORDER BY id";
  auto read = [&](std::vector<Row>* out) {
    return View([&](Session& s) -> base::Status {
      QUORVEL_ASSIGN_OR_RETURN(*out, s.Query(kAll, {}, Limits{10, 4, 1000}));
      return base::Status();
    });
  };
  std::vector<Row> rows;
  ASSERT_TRUE(read(&rows).ok());
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].size(), 2u);
  testutil::RawConn other(path_);
  ASSERT_EQ(other.Exec("ALTER TABLE t ADD COLUMN w DEFAULT 'new'"), SQLITE_OK);
  ASSERT_TRUE(read(&rows).ok());
  ASSERT_EQ(rows.size(), 2u);
  ASSERT_EQ(rows[1].size(), 3u);
  EXPECT_EQ(std::get<std::string>(rows[1][1]), "bb");
  EXPECT_EQ(std::get<std::string>(rows[1][2]), "new");
  ASSERT_EQ(other.Exec("DROP TABLE t; CREATE TABLE t(id INTEGER PRIMARY KEY, z); "
                       "INSERT INTO t VALUES(5, 'zz')"),
            SQLITE_OK);
  ASSERT_TRUE(read(&rows).ok());
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(Int(rows[0][0]), 5);
  EXPECT_EQ(std::get<std::string>(rows[0][1]), "zz");
  // Without the table the statement fails, and from then on fails to compile as it would
  // have without ever being kept.
  ASSERT_EQ(other.Exec("DROP TABLE t"), SQLITE_OK);
  for (const char* operation : {"read", "prepare"}) {
    SCOPED_TRACE(operation);
    base::Status s = read(&rows);
    const Error* e = EngineErrorOf(s);
    ASSERT_NE(e, nullptr) << s.message();
    EXPECT_EQ(e->Operation, operation);
    EXPECT_EQ(e->Code, SQLITE_ERROR);
  }
}

}  // namespace
}  // namespace quorvel::sqlcipher
