// The core store's two-step opening and first creation, as the writer lease drives them.
//
// The lease never opens the core database itself: it proves the home's objects and hands
// the database's real path to these operations of the store layer. The store layer
// registers its implementation once at program start (`SetCoreStoreEngine`); until then
// every lease operation that needs it answers ErrUnavailable.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "control/runtimeownership/records.h"

namespace quorvel::runtimeownership {

// An activated core store: the one writing handle of the database. Owned by the lease it is
// bound to; callers use it while the binding lasts. Thread-safe as the store layer says.
class CoreStore {
 public:
  virtual ~CoreStore() = default;
  // Device and inode of the database file its connection opened.
  virtual base::Result<objectID> DatabaseIdentity(const base::Context& ctx) = 0;
  // A truncating checkpoint of the write-ahead log.
  virtual base::Status Checkpoint(const base::Context& ctx) = 0;
  virtual base::Status Close() = 0;
};

// A core database prepared read-only for start-up (a private copy of the key kept until it
// is activated or closed).
class PreparedCoreStore {
 public:
  virtual ~PreparedCoreStore() = default;
  // Usable once; opens the database for writing with the kept key.
  virtual base::Result<std::unique_ptr<CoreStore>> Activate(const base::Context& ctx) = 0;
  // Closes the read-only reader and wipes the key; closing twice succeeds.
  virtual base::Status Close() = 0;
};

// The active configuration revision of a database.
struct ConfigurationRevision {
  int64_t id = 0;
  std::string json;
  std::string sha256;
};

class CoreStoreEngine {
 public:
  virtual ~CoreStoreEngine() = default;
  // Opens the existing database at `path` read-only with `key`.
  virtual base::Result<std::unique_ptr<PreparedCoreStore>> Prepare(const base::Context& ctx,
                                                                   const std::string& path,
                                                                   std::string_view key) = 0;
  // Creates a new database exclusively (mode 0600) with the schema and `configuration` as
  // its first active revision.
  virtual base::Result<std::unique_ptr<CoreStore>> CreateExclusive(const base::Context& ctx,
                                                                   const std::string& path,
                                                                   std::string_view key,
                                                                   std::string_view configuration,
                                                                   base::Time now) = 0;
  // Reads the active revision read-only in one read transaction; none when there is none.
  virtual base::Result<std::optional<ConfigurationRevision>> ReadActiveConfigurationRevision(
      const base::Context& ctx, const std::string& path, std::string_view key) = 0;
};

// Registers the store layer's implementation for the whole process (wiring, once, before
// any home is opened; tests may replace it). Not synchronised with lease operations.
void SetCoreStoreEngine(std::shared_ptr<CoreStoreEngine> engine);
std::shared_ptr<CoreStoreEngine> GetCoreStoreEngine();

}  // namespace quorvel::runtimeownership
