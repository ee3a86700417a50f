// The raw engine as the store's driver sets it up, for baselines measured beside the store:
// a keyed file in WAL mode with the driver's pragmas and sqlite-vec registered, and the rate
// of one-row write transactions on it.
#pragma once

#include <string>

#include "base/context.h"

struct sqlite3;

namespace quorvel::bench {

// One queued job row into `jobs`: the pages a job transaction writes.
extern const char kRawJobInsert[];

// Creates `path` exactly as the core store creates its own file (same key, settings, schema
// and configuration), then closes it. Ends the process with a message on failure.
void CreateIdenticalCoreFile(const base::Context& ctx, const std::string& path,
                             const std::string& key, const std::string& configuration);

// Opens (creating when absent) the file at `path` with the raw engine, keyed and set up as the
// driver sets up its connection, then runs `schema` when given (a benchmark's own table).
// Ends the process with a message on failure.
sqlite3* OpenRawEngine(const std::string& path, const std::string& key,
                       const char* schema = nullptr);

// The rate of `transactions` one-row write transactions of `sql`, each prepared afresh, a
// fresh identifier bound when it takes a parameter; commits per second.
double RawCommitRate(sqlite3* db, const char* sql, int transactions);

}  // namespace quorvel::bench
