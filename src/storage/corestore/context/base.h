// Context bases: a context snapshot verified against the runner start request of a run and
// the runner's start projection acknowledgement, broken down into members (what the context
// holds) and sources (what it was derived from, with the exact content version of every
// conversation event it names), and summarised by a cache key. `PrepareContextBase` builds
// one without touching the store; the store keeps one base per (operation, run) with the
// run's start context revision and checks a prepared base against its rows and against the
// conversation events (`Store::PersistContextBase`, `ContextBaseFor` and
// `ValidateRunnerStartContext`, store.h).
//
// Every refusal is `ErrContextBase`. Pure functions are thread-safe; functions ending in `On`
// run inside the caller's transaction.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "storage/corestore/context/snapshot.h"
#include "storage/sqlcipher/db.h"

namespace quorvel::experiment::runner::v1 {
class StartRequest;
class StartProjectionAck;
}  // namespace quorvel::experiment::runner::v1

namespace quorvel::corestore {

// The stored cache state of a base that matches a prepared one.
struct ContextBaseState {
  std::string CacheState;  // "valid" or "invalidated"
  bool operator==(const ContextBaseState&) const = default;
};

class ContextBase {
 public:
  ContextBase() = default;
  bool prepared() const { return prepared_; }
  const std::string& operation() const { return operation_; }
  const std::string& run() const { return run_; }
  const std::string& snapshot() const { return snapshot_; }
  const std::string& cacheKey() const { return cacheKey_; }
  const std::string& projection() const { return projection_; }
  const std::string& request() const { return request_; }
  const std::vector<ContextEventBinding>& bindings() const { return bindings_; }
  const std::string& field(std::string_view key) const;

  // The values of the snapshot row (23, the table's columns without the operation) and of
  // the start revision (28, without the snapshot and the revision kind).
  std::vector<sqlcipher::Value> snapshotColumns() const;
  std::vector<sqlcipher::Value> revisionColumns() const;
  // Member rows (nine values each) in derivation order, and source rows (fourteen each).
  const std::vector<std::vector<sqlcipher::Value>>& members() const { return members_; }
  const std::vector<std::vector<sqlcipher::Value>>& sources() const { return sources_; }

 private:
  friend base::Result<ContextBase> PrepareContextBase(
      std::string_view operation, std::string_view raw, std::string_view session_revision,
      const std::vector<ContextEventBinding>& bindings,
      const experiment::runner::v1::StartRequest& start,
      const experiment::runner::v1::StartProjectionAck& ack);
  base::Status deriveMembers();
  base::Result<std::vector<std::string>> deriveSources();

  std::string operation_, run_, sessionRevision_, snapshot_, projection_, projectionDigest_;
  std::string cacheKey_, request_, storage_;
  std::optional<std::string> blob_;
  int64_t bytes_ = 0;
  ContextFields fields_;
  std::vector<ContextEventBinding> bindings_;
  std::vector<std::vector<sqlcipher::Value>> members_, sources_;
  std::string projectedAt_;  // the acknowledgement's projection time as a stored timestamp
  bool prepared_ = false;
};

// Prepares the base of the run started by `start` and acknowledged by `ack` from the
// snapshot `raw` (with its session revision label) and the bindings of every event it
// names. A snapshot that fails validation is wrapped "context snapshot envelope: ".
base::Result<ContextBase> PrepareContextBase(std::string_view operation, std::string_view raw,
                                             std::string_view session_revision,
                                             const std::vector<ContextEventBinding>& bindings,
                                             const experiment::runner::v1::StartRequest& start,
                                             const experiment::runner::v1::StartProjectionAck& ack);

// The field `key` of `fields` read as an unsigned decimal, or null when absent.
sqlcipher::Value contextOrdinal(const ContextFields& fields, std::string_view key);
// Both texts in RFC 3339 form naming the same instant.
bool sameContextDate(const sqlcipher::Value& a, const sqlcipher::Value& b);

// The facts the base asserts about conversation events hold in the store.
base::Status validateContextFactsOn(sqlcipher::Session& session, const ContextBase& base);
// The stored base of the base's operation and run compared with it; none when not stored.
base::Result<std::optional<ContextBaseState>> contextBaseForOn(sqlcipher::Session& session,
                                                               const ContextBase& base);

}  // namespace quorvel::corestore
