#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>

#include "base/secret.h"
#include "storage/sqlcipher/internal/engine.h"

namespace quorvel::sqlcipher::internal {

qv_cancel_flag* qv_cancel_new() { return new (std::nothrow) qv_cancel_flag(); }

void qv_cancel_free(qv_cancel_flag* flag) { delete flag; }

int32_t qv_cancel_set(qv_cancel_flag* flag, int32_t value) {
  return flag->cancelled.exchange(value);
}

int qv_progress(void* flag) { return static_cast<qv_cancel_flag*>(flag)->cancelled.load(); }

int qv_busy(void* flag, int count) {
  auto* f = static_cast<qv_cancel_flag*>(flag);
  if (f->cancelled.load() != 0 || count >= 500) return 0;
  sqlite3_sleep(10);
  return f->cancelled.load() == 0 ? 1 : 0;
}

void qv_handlers(sqlite3* db, qv_cancel_flag* flag) {
  sqlite3_progress_handler(db, 1000, qv_progress, flag);
  sqlite3_busy_handler(db, qv_busy, flag);
}

void qv_erase_free(void* buffer, size_t length) {
  if (buffer == nullptr) return;
  base::SecureZero(buffer, length);
  std::free(buffer);
}

int qv_bind_bytes(sqlite3_stmt* stmt, int index, const void* data, size_t length, bool text) {
  static const char kEmpty[1] = {0};
  if (data == nullptr) {
    data = kEmpty;
    length = 0;
  }
  if (text) {
    return sqlite3_bind_text64(stmt, index, static_cast<const char*>(data), length,
                               SQLITE_TRANSIENT, SQLITE_UTF8);
  }
  return sqlite3_bind_blob64(stmt, index, data, length, SQLITE_TRANSIENT);
}

namespace {

bool Disarmed(void* armed) { return armed != nullptr && !*static_cast<const bool*>(armed); }

}  // namespace

int qv_authorize(void* armed, int action, const char* a, const char* b, const char*, const char*) {
  if (Disarmed(armed)) return SQLITE_OK;
  switch (action) {
    case SQLITE_TRANSACTION:
    case SQLITE_ATTACH:
    case SQLITE_DETACH:
    case SQLITE_SAVEPOINT:
      return SQLITE_DENY;
    case SQLITE_FUNCTION:
      // The function name is the second text.
      return b != nullptr && std::strcmp(b, "load_extension") == 0 ? SQLITE_DENY : SQLITE_OK;
    case SQLITE_PRAGMA: {
      if (b != nullptr || a == nullptr) return SQLITE_DENY;
      static constexpr std::string_view kReadable[] = {
          "foreign_key_check", "integrity_check", "quick_check", "cipher_integrity_check",
          "journal_mode",      "data_version",    "page_count",  "page_size"};
      for (std::string_view name : kReadable) {
        if (name == a) return SQLITE_OK;
      }
      return SQLITE_DENY;
    }
    default:
      return SQLITE_OK;
  }
}

void qv_restrict(sqlite3* db, const bool* armed) {
  sqlite3_set_authorizer(db, qv_authorize, const_cast<bool*>(armed));
}

int qv_authorize_reference(void* armed, int action, const char*, const char* b, const char*,
                           const char*) {
  if (Disarmed(armed)) return SQLITE_OK;
  switch (action) {
    case SQLITE_PRAGMA:
    case SQLITE_READ:
    case SQLITE_SELECT:
    case SQLITE_RECURSIVE:
      return SQLITE_OK;
    case SQLITE_FUNCTION:
      return b != nullptr && std::strcmp(b, "load_extension") == 0 ? SQLITE_DENY : SQLITE_OK;
    default:
      return SQLITE_DENY;
  }
}

void qv_reference(sqlite3* db, const bool* armed) {
  sqlite3_set_authorizer(db, qv_authorize_reference, const_cast<bool*>(armed));
}

}  // namespace quorvel::sqlcipher::internal
