// Checkpoint, compaction and the plain reference databases.
#include <sqlite3.h>

#include <cstring>

#include "base/fs.h"
#include "storage/sqlcipher/db.h"
#include "storage/sqlcipher/internal/engine.h"
#include "storage/sqlcipher/internal/executor.h"
#include "storage/sqlcipher/internal/files.h"

namespace quorvel::sqlcipher {

namespace fs = base::fs;

namespace {

constexpr int64_t kMaxReference = 64LL * 1024 * 1024;
constexpr char kImageHeader[16] = "SQLite format 3";  // 15 characters and a zero byte

}  // namespace

base::Status DB::Checkpoint(const base::Context& ctx) {
  QUORVEL_RETURN_IF_ERROR(acquire(ctx));
  struct Release {
    DB* db;
    ~Release() { db->release(); }
  } release_guard{this};
  if (read_only_) return ErrInput;
  QUORVEL_RETURN_IF_ERROR(ctx.Err());
  int log = 0;
  int done = 0;
  int rc = sqlite3_wal_checkpoint_v2(ptr_, nullptr, SQLITE_CHECKPOINT_TRUNCATE, &log, &done);
  if (rc != SQLITE_OK) return EngineError("checkpoint", rc);
  return ctx.Err();
}

base::Status DB::CompactTo(const base::Context& ctx, std::string_view output_view,
                           std::string_view key) {
  QUORVEL_RETURN_IF_ERROR(ctx.Err());
  if (!internal::validPath(output_view) || fs::CleanPath(output_view) != output_view) {
    return ErrInput;
  }
  std::string output(output_view);
  QUORVEL_RETURN_IF_ERROR(internal::absent(output));
  for (const char* suffix : internal::kCompanions) {
    QUORVEL_RETURN_IF_ERROR(internal::absent(output + suffix));
  }
  QUORVEL_ASSIGN_OR_RETURN(struct stat expected, internal::createNew(output));
  auto same_file = [&](bool empty) {
    base::Result<struct stat> st = fs::StatAt(AT_FDCWD, output, false);
    return st.ok() && S_ISREG(st->st_mode) && internal::sameFile(*st, expected) &&
           (!empty || st->st_size == 0);
  };
  QUORVEL_RETURN_IF_ERROR(withSession(ctx, [&](Session& session) -> base::Status {
    if (ptr_ == nullptr) return ErrClosed;
    if (read_only_ || reference_) return ErrInput;
    if (!same_file(true)) return ErrInput;
    int log = 0;
    int done = 0;
    int rc = sqlite3_wal_checkpoint_v2(ptr_, nullptr, SQLITE_CHECKPOINT_TRUNCATE, &log, &done);
    if (rc != SQLITE_OK) return EngineError("checkpoint", rc);
    QUORVEL_ASSIGN_OR_RETURN(std::vector<Row> report,
                             session.Query("PRAGMA integrity_check", {}, Limits{2, 1, 4096}));
    const std::string* ok = report.size() == 1 ? std::get_if<std::string>(&report[0][0]) : nullptr;
    if (ok == nullptr || *ok != "ok") return ErrInput;
    QUORVEL_RETURN_IF_ERROR(session.Exec("VACUUM INTO ?", {output}).status());
    if (!same_file(false)) return ErrInput;
    QUORVEL_ASSIGN_OR_RETURN(fs::Fd copy, fs::OpenPath(output, O_RDONLY));
    QUORVEL_RETURN_IF_ERROR(fs::Sync(copy.get()));
    return copy.Close();
  }));
  QUORVEL_ASSIGN_OR_RETURN(std::unique_ptr<DB> copy,
                           openEncryptedOwned(ctx, output, key, false, false, expected));
  return copy->Close();
}

base::Result<std::unique_ptr<DB>> DB::InspectReference(const base::Context& ctx,
                                                       std::string_view path) {
  return inspectPlaintext(ctx, path, kMaxReference);
}

base::Result<std::unique_ptr<DB>> DB::inspectPlaintext(const base::Context& ctx,
                                                       std::string_view path_view,
                                                       int64_t maximum) {
  if (!internal::validPath(path_view)) return ErrInput;
  std::string path(path_view);
  base::Result<struct stat> pinned = fs::StatAt(AT_FDCWD, path, false);
  if (!pinned.ok() || !S_ISREG(pinned->st_mode) || pinned->st_size < 1 ||
      pinned->st_size > maximum) {
    return ErrInput;
  }
  const struct stat before = *pinned;
  std::unique_ptr<DB> db(new DB(true, true));
  db->opened_ = before;
  sqlite3* handle = nullptr;
  int rc =
      sqlite3_open_v2(path.c_str(), &handle,
                      SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW, nullptr);
  db->ptr_ = handle;
  if (rc != SQLITE_OK) {
    db->abandon();
    return EngineError("open reference", rc);
  }
  sqlite3_extended_result_codes(handle, 1);
  internal::qv_reference(handle, &db->authorizing_);
  db->cancel_ = internal::qv_cancel_new();
  if (db->cancel_ == nullptr) {
    db->abandon();
    return ErrReferenceCancellationAllocation;
  }
  internal::qv_handlers(handle, db->cancel_);
  base::Status checks = db->withSession(ctx, [&](Session& session) -> base::Status {
    QUORVEL_RETURN_IF_ERROR(db->execBatch("PRAGMA query_only=ON; PRAGMA trusted_schema=OFF"));
    QUORVEL_RETURN_IF_ERROR(
        session.Query("SELECT count(*) FROM sqlite_schema", {}, Limits{1, 1, 8}).status());
    base::Result<struct stat> after = fs::StatAt(AT_FDCWD, path, false);
    if (!after.ok() || !internal::sameFile(*after, before)) return ErrInput;
    return base::Status();
  });
  if (!checks.ok()) {
    db->abandon();
    return std::move(checks).error();
  }
  return db;
}

base::Result<std::unique_ptr<DB>> DB::InspectReferenceImage(const base::Context& ctx,
                                                            std::string_view image) {
  if (image.size() < 16 || static_cast<int64_t>(image.size()) > kMaxReference ||
      std::memcmp(image.data(), kImageHeader, 16) != 0) {
    return ErrInput;
  }
  std::unique_ptr<DB> db(new DB(true, true));
  sqlite3* handle = nullptr;
  int rc =
      sqlite3_open_v2(":memory:", &handle, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
  db->ptr_ = handle;
  if (rc != SQLITE_OK) {
    db->abandon();
    return EngineError("open reference image", rc);
  }
  auto* buffer = static_cast<unsigned char*>(sqlite3_malloc64(image.size()));
  if (buffer == nullptr) {
    db->abandon();
    return ErrReferenceImageAllocation;
  }
  std::memcpy(buffer, image.data(), image.size());
  // From here on the engine owns the buffer, also when the call fails.
  rc = sqlite3_deserialize(handle, "main", buffer, static_cast<sqlite3_int64>(image.size()),
                           static_cast<sqlite3_int64>(image.size()),
                           SQLITE_DESERIALIZE_FREEONCLOSE | SQLITE_DESERIALIZE_READONLY);
  if (rc != SQLITE_OK) {
    db->abandon();
    return EngineError("load reference image", rc);
  }
  internal::qv_reference(handle, &db->authorizing_);
  db->cancel_ = internal::qv_cancel_new();
  if (db->cancel_ == nullptr) {
    db->abandon();
    return ErrReferenceImageCancellationAllocation;
  }
  internal::qv_handlers(handle, db->cancel_);
  base::Status checks = db->withSession(ctx, [&](Session&) {
    return db->execBatch("PRAGMA query_only=ON; PRAGMA trusted_schema=OFF");
  });
  if (!checks.ok()) {
    db->abandon();
    return std::move(checks).error();
  }
  return db;
}

}  // namespace quorvel::sqlcipher
