// Creation of a new home's core database.
#pragma once

#include <memory>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "storage/corestore/store.h"

namespace quorvel::corestore {

// Creates the encrypted database at `path` (nothing may exist there or at its companions)
// and, in one write transaction, builds the registry's fresh schema, writes `schema_meta`
// version 8, the 45 ledger rows and the compatibility audit row (all stamped `now`), and
// stores `configuration` as the active bootstrap revision (actor "bootstrap-file"); then it
// checks the schema, the active revision and the foreign keys. On success `*store` holds the
// new Store.
//
// `ErrData` before anything is created when `configuration` is not a canonical schema-20
// configuration with valid fences or `now` lies outside years 0 to 9999; the driver's
// refusal when the file or a companion exists. A failure inside the transaction rolls it
// back and closes the database (the file stays); if closing fails too, the two errors are
// returned joined and `*store` keeps the Store so that its owner can close it later.
base::Status CreateExclusive(const base::Context& ctx, std::string_view path, std::string_view key,
                             std::string_view configuration, base::Time now,
                             std::unique_ptr<Store>* store);

}  // namespace quorvel::corestore
