// The two checks that guard every use of a core database: the stored migration ledger
// against the built-in registry, and the whole schema (ledger, schema version, the shapes of
// the tables the store reads most, the upgrade index definitions, the side schemas).
#pragma once

#include <cstdint>

#include "base/error.h"
#include "storage/sqlcipher/db.h"

namespace quorvel::corestore {

// Reads `core_schema_migrations` and returns the ledger tip (44 or 45). Rows must follow one
// another from 1 and equal the registry's entry of their number; rows above 45 may follow a
// row 45 (the tip stays 45). `ErrSchema` for a malformed or differing row (joined with the
// driver's error when the read fails); `ErrUpgrade` for a tip below 44, an empty ledger
// included.
base::Result<int64_t> checkLedger(sqlcipher::Session& session);

// `checkLedger`, then `schema_meta` (one row, 8), the 30 column-shape probes, at tip 45 the
// 8 upgrade index definitions, then the run journal and conversation claim side schemas
// (absent ones pass). Returns the tip; `ErrSchema` (joined with the driver's error where a
// statement failed) or the side schemas' errors.
base::Result<int64_t> checkSchema(sqlcipher::Session& session);

}  // namespace quorvel::corestore
