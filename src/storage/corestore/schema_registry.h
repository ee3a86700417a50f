// The core schema registry built into the program: the migration ledger (45 migrations), the
// statements that create a fresh database at the newest migration, and the upgrade block from
// migration 44 to 45 whose index definitions every check at tip 45 compares. There is no
// schema migration: a database is usable only when its ledger reaches exactly the tip.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace quorvel::corestore {

inline constexpr int64_t kLedgerTip = 45;
inline constexpr int64_t kSchemaMetaVersion = 8;

struct migration {
  int64_t Number = 0;
  std::string Name;
  std::string Checksum;  // 64 lower-case hexadecimal characters, opaque
};

struct registryObject {
  std::string Type;  // "table", "index" or "trigger"
  std::string Name;
  std::string Table;
  std::string SQL;
};

struct registry {
  int64_t Format = 0;
  std::vector<migration> Ledger;
  struct {
    std::vector<std::string> Statements;
    std::vector<registryObject> Objects;  // carried for reference only
  } Fresh;
  struct {
    int64_t From = 0;
    int64_t To = 0;
    std::vector<std::string> Statements;
    std::vector<std::string> Indexes;
  } Upgrade;
};

// Decodes a registry document and checks its shape: format 1, 45 ledger entries, upgrade
// from 44 to 45 with 8 statements and 8 index names, at least 100 fresh statements. The
// error's message is the stop message: "invalid generated Core registry" when the document
// does not decode, "unsupported generated Core registry" when its shape is wrong. Pure.
base::Result<registry> decodeRegistry(std::string_view document);

// The registry of this build, loaded once on first use and shared read-only. A document that
// fails `decodeRegistry` stops the process with the message. Thread-safe.
const registry& compiledRegistry();

// Test seam beside the once-only loader: makes it read `document` in place of the built-in
// registry. Takes effect only before the first use of `compiledRegistry`; returns whether it
// did.
bool UseRegistryDocumentForTesting(std::string document);

}  // namespace quorvel::corestore
