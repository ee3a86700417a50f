// Helpers of the store's tests: the raw key, the bootstrap configuration fixture, a created
// store in a temporary directory, raw engine access to change a database behind the store's
// back, and file fingerprints to show that a refusal changed nothing.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "base/sha256.h"
#include "base/time.h"
#include "storage/corestore/create.h"
#include "storage/corestore/store.h"

namespace quorvel::corestore::testutil {

// A raw 256-bit key (the engine skips key derivation for this form, keeping tests fast).
inline const std::string kKey =
    "x'5C1A4F0E9B7D3A2C6E8F1B4D7A9C2E5F0B3D6A8C1E4F7B9D2A5C8E0F3B6D9A1C'";
inline const std::string kOtherKey =
    "x'0F1E2D3C4B5A69788796A5B4C3D2E1F00F1E2D3C4B5A69788796A5B4C3D2E1F0'";

inline base::Context Bg() { return base::Context::Background(); }

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline std::string TestData(const std::string& name) {
  return ReadFile(std::string(QUORVEL_TEST_SOURCE_DIR) + "/src/storage/corestore/testdata/" + name);
}

// The canonical schema-20 configuration every test home starts with.
inline const std::string& BootstrapConfiguration() {
  static const std::string kText = TestData("configuration_schema20.json");
  return kText;
}

// 2025-03-04T05:06:07.25Z
inline base::Time Now() { return base::Time::FromUnix(1741064767, 250000000); }

// The SHA-256 of the content of the main file and of its log; "absent" for a missing or
// empty file (a read-only open of a database without a log leaves an empty one behind).
inline std::string Fingerprint(const std::string& path) {
  std::string out;
  for (const char* suffix : {"", "-wal"}) {
    std::string bytes = ReadFile(path + suffix);
    out += bytes.empty() ? std::string("absent") : base::Sha256Hex(bytes);
    out += ";";
  }
  return out;
}

inline std::unique_ptr<Store> MustCreate(const std::string& path) {
  std::unique_ptr<Store> store;
  base::Status s = CreateExclusive(Bg(), path, kKey, BootstrapConfiguration(), Now(), &store);
  EXPECT_TRUE(s.ok()) << s.message();
  return store;
}

// A connection made directly on the engine: another process, as far as the store can tell.
struct RawConn {
  sqlite3* db = nullptr;
  explicit RawConn(const std::string& path, const std::string& key = kKey) {
    sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
    sqlite3_key(db, key.data(), static_cast<int>(key.size()));
  }
  ~RawConn() { sqlite3_close_v2(db); }
  RawConn(const RawConn&) = delete;
  RawConn& operator=(const RawConn&) = delete;
  int Exec(const std::string& sql) {
    return sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
  }
  std::string Error() const { return sqlite3_errmsg(db); }
};

// Runs `sql` through a raw connection and expects it to succeed.
inline void Damage(const std::string& path, const std::string& sql) {
  RawConn raw(path);
  ASSERT_EQ(raw.Exec(sql), SQLITE_OK) << sql << ": " << raw.Error();
}

}  // namespace quorvel::corestore::testutil
