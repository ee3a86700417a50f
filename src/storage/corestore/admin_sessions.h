// Admin credentials and sessions: the home's one administration password hash and the
// browser sessions a password login creates. The store keeps, validates and selects the
// records; it computes no hash and makes no authentication decision. Each operation is one
// store transaction.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "storage/corestore/store.h"
#include "storage/sqlcipher/value.h"

namespace quorvel::corestore {

// One admin session; the browser holds the token, the store only its hash.
struct OperatorSession {
  std::string ID;  // canonical UUID text
  std::string TokenHash;
  std::string CSRFToken;
  base::Time CreatedAt;
  base::Time ExpiresAt;
  std::optional<base::Time> RevokedAt;
  std::optional<std::string> OwnerID;
  bool operator==(const OperatorSession&) const = default;
};

// `validOperatorSession`: a canonical UUID identifier, store times, and texts of valid UTF-8
// of at most 16,384 bytes.
bool validOperatorSession(const OperatorSession* session);

// `AdminPasswordHash`: the stored hash, empty when none is set; ErrData for a stored value
// that is not valid text.
base::Result<std::string> AdminPasswordHash(Store& store, const base::Context& ctx);
// `SetAdminPasswordHash`: sets (or replaces) the one hash; the first setting's time stays as
// the creation time. ErrData for an empty, oversized or invalid hash or an invalid time.
base::Status SetAdminPasswordHash(Store& store, const base::Context& ctx, std::string_view hash,
                                  base::Time now);
// `AdminSessionByHash`: the session with that token hash that is not revoked and expires
// after `now`; none otherwise.
base::Result<std::optional<OperatorSession>> AdminSessionByHash(Store& store,
                                                                const base::Context& ctx,
                                                                std::string_view token_hash,
                                                                base::Time now);
// `CreateAdminSession`: ErrData for an invalid record; a repeated identifier or token hash
// is the engine's constraint error and writes nothing.
base::Status CreateAdminSession(Store& store, const base::Context& ctx,
                                const OperatorSession& session);
// `RevokeAdminSession`: sets the revocation time; an unknown identifier changes nothing.
base::Status RevokeAdminSession(Store& store, const base::Context& ctx, std::string_view id,
                                base::Time now);
// `AdminSessions`: every session, newest creation first; one invalid row fails the list.
base::Result<std::vector<OperatorSession>> AdminSessions(Store& store, const base::Context& ctx);

// `operatorSessionRow`: the record of a row of the seven `admin_sessions` columns in table
// order, or ErrData.
base::Result<OperatorSession> operatorSessionRow(const sqlcipher::Row& row);

}  // namespace quorvel::corestore
