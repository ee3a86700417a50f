// The engine as built for this system: SQLCipher community edition with a raw key, WAL,
// and sqlite-vec registered on the keyed connection.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>

#include "storage/sqlcipher/vector_extension.h"
#include "testing/temp_dir.h"

namespace quorvel::sqlcipher {
namespace {

struct Conn {
  sqlite3* db = nullptr;
  ~Conn() { sqlite3_close_v2(db); }
};

int Open(const std::string& path, int flags, const std::string* key, Conn* c) {
  int rc = sqlite3_open_v2(path.c_str(), &c->db, flags | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) return rc;
  sqlite3_extended_result_codes(c->db, 1);
  if (key != nullptr) {
    rc = sqlite3_key(c->db, key->data(), static_cast<int>(key->size()));
    if (rc != SQLITE_OK) return rc;
  }
  return SQLITE_OK;
}

// Runs a query and returns the first column of the first row as text, or the error code.
int QueryText(sqlite3* db, const char* sql, std::string* out) {
  sqlite3_stmt* st = nullptr;
  int rc = sqlite3_prepare_v2(db, sql, -1, &st, nullptr);
  if (rc != SQLITE_OK) return rc;
  rc = sqlite3_step(st);
  if (rc == SQLITE_ROW) {
    const unsigned char* t = sqlite3_column_text(st, 0);
    *out = t != nullptr ? reinterpret_cast<const char*>(t) : "";
    rc = SQLITE_OK;
  } else if (rc == SQLITE_DONE) {
    out->clear();
    rc = SQLITE_OK;
  }
  sqlite3_finalize(st);
  return rc;
}

TEST(Engine, KeyedDatabaseWithVectorSearch) {
  testing::TempDir dir;
  const std::string path = dir.Join("core.db");
  const std::string key = "correct horse battery staple";
  {
    Conn c;
    ASSERT_EQ(Open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, &key, &c), SQLITE_OK);
    std::string version;
    ASSERT_EQ(QueryText(c.db, "PRAGMA cipher_version", &version), SQLITE_OK);
    EXPECT_EQ(version, "4.10.0 community");
    std::string mode;
    ASSERT_EQ(QueryText(c.db, "PRAGMA journal_mode=WAL", &mode), SQLITE_OK);
    EXPECT_EQ(mode, "wal");
    ASSERT_EQ(qv_vec(c.db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(c.db,
                           "CREATE VIRTUAL TABLE items USING vec0(embedding float[3]);"
                           "INSERT INTO items(rowid, embedding) VALUES"
                           " (1, '[1,0,0]'), (2, '[0,1,0]'), (3, '[0.9,0.1,0]');",
                           nullptr, nullptr, nullptr),
              SQLITE_OK)
        << sqlite3_errmsg(c.db);
  }
  {
    // Reopened with the key: the nearest neighbours of [1,0,0] are 1, then 3.
    Conn c;
    ASSERT_EQ(Open(path, SQLITE_OPEN_READWRITE, &key, &c), SQLITE_OK);
    ASSERT_EQ(qv_vec(c.db), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(c.db,
                                 "SELECT rowid FROM items WHERE embedding MATCH '[1,0,0]'"
                                 " AND k = 2 ORDER BY distance",
                                 -1, &st, nullptr),
              SQLITE_OK)
        << sqlite3_errmsg(c.db);
    std::vector<int64_t> ids;
    while (sqlite3_step(st) == SQLITE_ROW) ids.push_back(sqlite3_column_int64(st, 0));
    sqlite3_finalize(st);
    EXPECT_EQ(ids, (std::vector<int64_t>{1, 3}));
  }
  // The file is refused without the key and with a wrong one: the first read of the
  // content fails.
  const std::string wrong = "correct horse battery stapler";
  for (const std::string* k : {static_cast<const std::string*>(nullptr), &wrong}) {
    SCOPED_TRACE(k == nullptr ? "no key" : "wrong key");
    Conn c;
    ASSERT_EQ(Open(path, SQLITE_OPEN_READWRITE, k, &c), SQLITE_OK);
    std::string count;
    EXPECT_EQ(QueryText(c.db, "SELECT count(*) FROM sqlite_schema", &count), SQLITE_NOTADB);
  }
}

}  // namespace
}  // namespace quorvel::sqlcipher
