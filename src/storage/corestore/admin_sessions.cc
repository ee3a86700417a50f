#include "storage/corestore/admin_sessions.h"

#include "base/json_reader.h"
#include "base/uuid.h"
#include "storage/corestore/errors.h"
#include "storage/corestore/internal/statements.h"
#include "storage/corestore/timestamps.h"
#include "storage/sqlcipher/db.h"

namespace quorvel::corestore {

using base::Error;
using base::Result;
using base::Status;

namespace {

constexpr size_t kMaxText = 16384;

constexpr char kSetAdminPasswordHash[] =
    "INSERT INTO admin_credentials(id, password_hash, created_at, updated_at) "
    "VALUES(1, ?1, ?2, ?2) "
    "ON CONFLICT(id) DO UPDATE SET password_hash = excluded.password_hash, "
    "updated_at = excluded.updated_at";
constexpr char kAdminPasswordHash[] = "SELECT password_hash FROM admin_credentials WHERE id = 1";
constexpr char kSessionColumns[] =
    "id, token_hash, csrf_token, created_at, expires_at, revoked_at, owner_id";
constexpr char kCreateAdminSession[] =
    "INSERT INTO admin_sessions(id, token_hash, csrf_token, created_at, expires_at, revoked_at, "
    "owner_id) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7)";
constexpr char kRevokeAdminSession[] = "UPDATE admin_sessions SET revoked_at = ?2 WHERE id = ?1";

std::string SessionByHash() {
  return std::string("SELECT ") + kSessionColumns +
         " FROM admin_sessions WHERE token_hash = ?1 AND revoked_at IS NULL AND expires_at > ?2"
         " LIMIT 1";
}
std::string ListSessions() {
  return std::string("SELECT ") + kSessionColumns +
         " FROM admin_sessions ORDER BY created_at DESC, id DESC";
}

bool ValidText(std::string_view s) { return s.size() <= kMaxText && base::json::ValidUTF8(s); }

const std::string* TextOf(const Value& v) { return std::get_if<std::string>(&v); }

Result<base::Time> TimeOf(const Value& v) {
  const std::string* text = TextOf(v);
  if (text == nullptr) return Error(ErrData);
  auto t = parseStoredTime(*text);
  if (!t) return Error(ErrData);
  return *t;
}

}  // namespace

bool validOperatorSession(const OperatorSession* s) {
  if (s == nullptr || !base::IsCanonicalUUID(s->ID)) return false;
  if (!validStoreTime(s->CreatedAt) || !validStoreTime(s->ExpiresAt)) return false;
  if (s->RevokedAt && !validStoreTime(*s->RevokedAt)) return false;
  if (!ValidText(s->TokenHash) || !ValidText(s->CSRFToken)) return false;
  if (s->OwnerID && !ValidText(*s->OwnerID)) return false;
  return true;
}

Result<OperatorSession> operatorSessionRow(const sqlcipher::Row& row) {
  if (row.size() != 7) return Error(ErrData);
  const std::string* id = TextOf(row[0]);
  const std::string* token = TextOf(row[1]);
  const std::string* csrf = TextOf(row[2]);
  if (id == nullptr || token == nullptr || csrf == nullptr) return Error(ErrData);
  OperatorSession s;
  s.ID = *id;
  s.TokenHash = *token;
  s.CSRFToken = *csrf;
  QUORVEL_ASSIGN_OR_RETURN(s.CreatedAt, TimeOf(row[3]));
  QUORVEL_ASSIGN_OR_RETURN(s.ExpiresAt, TimeOf(row[4]));
  if (!sqlcipher::IsNull(row[5])) {
    QUORVEL_ASSIGN_OR_RETURN(base::Time revoked, TimeOf(row[5]));
    s.RevokedAt = revoked;
  }
  if (!sqlcipher::IsNull(row[6])) {
    const std::string* owner = TextOf(row[6]);
    if (owner == nullptr) return Error(ErrData);
    s.OwnerID = *owner;
  }
  if (!validOperatorSession(&s)) return Error(ErrData);
  return s;
}

Result<std::string> AdminPasswordHash(Store& store, const base::Context& ctx) {
  std::string out;
  QUORVEL_RETURN_IF_ERROR(store.view(ctx, [&](sqlcipher::Session& session) -> Status {
    QUORVEL_ASSIGN_OR_RETURN(
        auto rows, session.Query(kAdminPasswordHash, {}, sqlcipher::Limits{1, 1, kMaxText + 64}));
    if (rows.empty()) return Status();
    const std::string* hash = TextOf(rows[0][0]);
    if (hash == nullptr || !base::json::ValidUTF8(*hash)) return Error(ErrData);
    out = *hash;
    return Status();
  }));
  return out;
}

Status SetAdminPasswordHash(Store& store, const base::Context& ctx, std::string_view hash,
                            base::Time now) {
  if (hash.empty() || !ValidText(hash) || !validStoreTime(now)) return Error(ErrData);
  return store.update(ctx, [&](sqlcipher::Session& session) -> Status {
    QUORVEL_ASSIGN_OR_RETURN(int64_t changed,
                             session.Exec(kSetAdminPasswordHash, {std::string(hash), stamp(now)}));
    if (changed != 1) return Error(ErrData);
    QUORVEL_ASSIGN_OR_RETURN(
        auto rows, session.Query(kAdminPasswordHash, {}, sqlcipher::Limits{1, 1, kMaxText + 64}));
    if (rows.size() != 1) return Error(ErrData);
    const std::string* stored = TextOf(rows[0][0]);
    if (stored == nullptr || *stored != hash) return Error(ErrData);
    return Status();
  });
}

Result<std::optional<OperatorSession>> AdminSessionByHash(Store& store, const base::Context& ctx,
                                                          std::string_view token_hash,
                                                          base::Time now) {
  if (!validStoreTime(now)) return Error(ErrData);
  std::optional<OperatorSession> out;
  QUORVEL_RETURN_IF_ERROR(store.view(ctx, [&](sqlcipher::Session& session) -> Status {
    QUORVEL_ASSIGN_OR_RETURN(auto rows,
                             session.Query(SessionByHash(), {std::string(token_hash), stamp(now)},
                                           sqlcipher::Limits{1, 7, 64 * 1024}));
    if (rows.empty()) return Status();
    QUORVEL_ASSIGN_OR_RETURN(OperatorSession s, operatorSessionRow(rows[0]));
    out = std::move(s);
    return Status();
  }));
  return out;
}

Status CreateAdminSession(Store& store, const base::Context& ctx, const OperatorSession& s) {
  if (!validOperatorSession(&s)) return Error(ErrData);
  return store.update(ctx, [&](sqlcipher::Session& session) -> Status {
    std::vector<Value> args = {s.ID,
                               s.TokenHash,
                               s.CSRFToken,
                               stamp(s.CreatedAt),
                               stamp(s.ExpiresAt),
                               s.RevokedAt ? Value(stamp(*s.RevokedAt)) : Value(std::monostate()),
                               s.OwnerID ? Value(*s.OwnerID) : Value(std::monostate())};
    QUORVEL_ASSIGN_OR_RETURN(int64_t changed, session.Exec(kCreateAdminSession, args));
    if (changed != 1) return Error(ErrData);
    return Status();
  });
}

Status RevokeAdminSession(Store& store, const base::Context& ctx, std::string_view id,
                          base::Time now) {
  if (!base::IsCanonicalUUID(id) || !validStoreTime(now)) return Error(ErrData);
  return store.update(ctx, [&](sqlcipher::Session& session) -> Status {
    return session.Exec(kRevokeAdminSession, {std::string(id), stamp(now)}).status();
  });
}

Result<std::vector<OperatorSession>> AdminSessions(Store& store, const base::Context& ctx) {
  std::vector<OperatorSession> out;
  QUORVEL_RETURN_IF_ERROR(store.view(ctx, [&](sqlcipher::Session& session) -> Status {
    QUORVEL_ASSIGN_OR_RETURN(
        auto rows, session.Query(ListSessions(), {}, sqlcipher::Limits{10000, 7, 64 << 20}));
    for (const auto& row : rows) {
      QUORVEL_ASSIGN_OR_RETURN(OperatorSession s, operatorSessionRow(row));
      out.push_back(std::move(s));
    }
    return Status();
  }));
  return out;
}

}  // namespace quorvel::corestore
