// The sqlite-vec extension, carried inside this package.
//
// The library is embedded in the program at build time and loaded once per process from a
// memory file with RTLD_LOCAL, never through the engine's own extension loader (which
// stays off and would make its unprefixed symbols global). The engine's API routines that
// it needs are captured once through a throw-away auto-extension hook.
#pragma once

struct sqlite3;

namespace quorvel::sqlcipher {

// Registers sqlite-vec on the connection `db` (after its key has been given) and returns
// the engine result code (SQLITE_OK on success, SQLITE_ERROR when the library could not be
// loaded). Any error text of the extension is released. Thread-safe.
int qv_vec(sqlite3* db);

}  // namespace quorvel::sqlcipher
