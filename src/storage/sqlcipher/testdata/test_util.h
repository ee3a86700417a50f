// Helpers of the driver's tests: keys, raw engine access for fixtures made behind the
// driver's back, and file fingerprints to show that a refusal changed nothing.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <string>

#include "base/sha256.h"
#include "storage/sqlcipher/db.h"

namespace quorvel::sqlcipher::testutil {

// A raw 256-bit key (the engine skips key derivation for this form, keeping tests fast).
inline const std::string kKey =
    "x'2DD29CA851E7B56E4697B0E1F08507293D761A05CE4D1B628663F411A8086D99'";
inline const std::string kOtherKey =
    "x'98483C6EB40B6C31A448C22A66DED3B5E5E8D5119CAC8327B655C8B5C4836481'";

inline base::Context Bg() { return base::Context::Background(); }

// The SHA-256 of the file's bytes, or "absent".
inline std::string Fingerprint(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "absent";
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return base::Sha256Hex(bytes);
}

// The fingerprints of the main file and of its log, an empty log counting as none (a
// read-only open leaves an empty one behind).
inline std::string Files(const std::string& path) {
  std::string wal = Fingerprint(path + "-wal");
  if (wal == base::Sha256Hex("")) wal = "absent";
  return Fingerprint(path) + ";" + wal;
}

inline void WriteFile(const std::string& path, const std::string& bytes, mode_t mode = 0600) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  out.close();
  chmod(path.c_str(), mode);
}

// A connection made directly on the engine, with the driver's key form.
struct RawConn {
  sqlite3* db = nullptr;
  explicit RawConn(const std::string& path, const std::string* key = &kKey,
                   int flags = SQLITE_OPEN_READWRITE) {
    sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
    if (key != nullptr) sqlite3_key(db, key->data(), static_cast<int>(key->size()));
  }
  ~RawConn() { sqlite3_close_v2(db); }
  int Exec(const std::string& sql) {
    return sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
  }
};

inline std::unique_ptr<DB> MustCreate(const std::string& path, const std::string& key = kKey) {
  auto db = DB::CreateExclusive(Bg(), path, key);
  EXPECT_TRUE(db.ok()) << db.error().message();
  return db.ok() ? std::move(db).value() : nullptr;
}

inline std::unique_ptr<DB> MustOpen(const std::string& path, const std::string& key = kKey) {
  auto db = DB::OpenExisting(Bg(), path, key);
  EXPECT_TRUE(db.ok()) << db.error().message();
  return db.ok() ? std::move(db).value() : nullptr;
}

// Creates a database at `path` holding `sql`, then closes it.
inline void MakeDatabase(const std::string& path, const std::string& sql) {
  auto db = MustCreate(path);
  ASSERT_NE(db, nullptr);
  // Schema changes go through the raw engine: the driver's closures cannot run batches.
  ASSERT_TRUE(db->Close().ok());
  RawConn raw(path);
  ASSERT_EQ(raw.Exec(sql), SQLITE_OK) << sqlite3_errmsg(raw.db);
}

inline int64_t Int(const Value& v) {
  const int64_t* n = std::get_if<int64_t>(&v);
  return n != nullptr ? *n : -1;
}

}  // namespace quorvel::sqlcipher::testutil
