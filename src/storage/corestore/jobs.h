// Durable jobs: the records every lane and every topic store shares, and the functions that
// read, enqueue and check them inside an open transaction. The Store operations that lease,
// keep alive, settle, cancel and repair jobs are declared in store.h.
//
// A job is one row of `jobs`. It waits "queued" (or "interrupted" after a restart) until it
// is due, is leased "running" to one owner under a random token, and ends "succeeded",
// "failed" or "cancelled". Every write on behalf of a lease holder is conditional on the
// owner, the token and the job still running, so a holder that lost its lease changes
// nothing and learns it from a false result.
//
// The records are plain values owned by their holder; the functions are thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "storage/sqlcipher/db.h"

namespace quorvel::corestore {

// "invalid job origin": every refusal of `decodeJobOrigin`.
extern const base::Sentinel ErrJobOrigin;

inline constexpr int64_t kDefaultMaxAttempts = 3;

// Where a job comes from. Stored as JSON with all eight keys in this fixed order.
struct JobOrigin {
  std::optional<std::string> AgentID;      // "agent_id"; drives the per-queue rotation
  std::optional<std::string> RunID;        // "run_id", a UUID
  std::optional<std::string> AccountID;    // "account_id"
  std::optional<std::string> ChatID;       // "chat_id"
  std::optional<std::string> OperationID;  // "operation_id", a UUID
  bool OwnsOperation = false;              // "owns_operation"
  std::optional<uint64_t> LaneSequence;    // "lane_sequence"
  std::optional<uint64_t> Generation;      // "generation"

  // The stored text: no white space, the eight keys in the order above, absent values as
  // null, run and operation ids in lower-case form. Nullopt when one of those ids is not a
  // UUID or a text is not valid UTF-8.
  std::optional<std::string> SourceJSON() const;
  bool operator==(const JobOrigin&) const = default;
};

// Reads an origin: an object admitted as stored JSON whose eight known members are text or
// null (run and operation ids UUIDs, returned normalised), "owns_operation" a boolean,
// "lane_sequence" and "generation" unsigned 64-bit integers or null. Other members are
// skipped; a known member given twice is refused. `ErrJobOrigin` on every refusal.
base::Result<JobOrigin> decodeJobOrigin(std::string_view text);

// One row of `jobs`, field order = column order = the catalog's `JOB_COLUMNS`. Times are
// stored timestamps (column form); optional fields are absent rather than empty.
struct DurableJob {
  std::string ID;
  std::string Queue = "default";
  std::string Kind;
  int64_t Priority = 0;  // signed 32-bit range
  std::string OriginJSON = "{}";
  std::string State;  // "queued", "running", "succeeded", "failed", "cancelled", "interrupted"
  std::string PayloadJSON;
  std::optional<std::string> IdempotencyKey;
  int64_t Attempts = 0;  // 0 to 4,294,967,295
  int64_t MaxAttempts = kDefaultMaxAttempts;
  std::optional<std::string> ProgressJSON;
  std::optional<std::string> ResultJSON;
  bool CancellationRequested = false;
  std::optional<std::string> LeaseOwner;
  std::optional<std::string> LeaseToken;
  std::optional<std::string> LeaseExpiresAt;
  std::string AvailableAt;
  std::string CreatedAt;
  std::string UpdatedAt;
  std::optional<std::string> LastError;

  // `ErrData` unless: the id (and a present lease token) is a lower-case UUID; the state is
  // one of the six; priority and attempt counts are in range; origin and payload (and a
  // present progress or result) are non-empty admitted JSON of at most 16 MiB; the origin is
  // an object that `decodeJobOrigin` accepts; the four times parse.
  base::Status validate() const;
  // `decodeJobOrigin` of `OriginJSON`.
  base::Result<JobOrigin> Origin() const;
  // The job as shown to operators: one JSON object of the 20 members with the origin, the
  // payload, progress and result embedded as JSON and times in the document form ("Z").
  // `ErrData` (or the origin decoder's error) when a stored value does not read.
  base::Result<std::string> PublicValue() const;
  bool operator==(const DurableJob&) const = default;
};

// One lease to renew.
struct JobLease {
  std::string ID;
  std::string Owner;
  std::string Token;
};

// A slim read of one job.
struct Job {
  std::string ID;
  std::string State;
  std::string Payload;
  std::string Origin;
  bool Cancelled = false;
  std::optional<std::string> LeaseOwner;
  std::optional<std::string> LeaseToken;
  std::optional<std::string> LeaseExpires;
  std::optional<std::string> Progress;
  bool operator==(const Job&) const = default;
};

// Called inside a lease's write transaction with the leased job; its error rolls the lease
// back. The conversation turn store binds its own records to the lease this way.
using LeaseAcceptHook = std::function<base::Status(sqlcipher::Session&, const DurableJob&)>;

// A new "queued" job: a random id, queue "default", priority 0, attempts 0 of 3, all three
// times `now`. The random source's error, or `ErrData` from `validate`.
base::Result<DurableJob> NewQueuedJob(std::string_view kind, std::string_view payload,
                                      std::string_view origin,
                                      std::optional<std::string> idempotency_key, base::Time now);

// True only while `current` is "running" without a cancellation request, its payload and
// origin equal the copy's byte for byte, its lease owner and token equal the copy's, and
// `now` lies strictly before its lease expiry.
bool sameLease(const DurableJob& current, const DurableJob& lease, base::Time now);

// A statement argument: NULL when absent.
sqlcipher::Value nullable(const std::optional<std::string>& text);

// The 20 `JOB_COLUMNS` cells of one row as a validated job; `ErrData` otherwise.
base::Result<DurableJob> parseDurableRow(const sqlcipher::Row& row);
// The job with `id`, or none.
base::Result<std::optional<DurableJob>> durableOn(sqlcipher::Session& session, std::string_view id);
// Validates `job`, applies the notification hand-off rule and inserts it unless a job with
// the same id or idempotency key exists: 1 inserted, or 0 (the stored job is not touched).
// Wakes nobody; the caller wakes the job watchers after its commit.
base::Result<int64_t> enqueueOn(sqlcipher::Session& session, const DurableJob& job);
// A query limited to 1 row, 4 columns and 1 MiB.
base::Result<std::vector<sqlcipher::Row>> scalarRows(sqlcipher::Session& session,
                                                     std::string_view sql,
                                                     const std::vector<sqlcipher::Value>& args);

// The refusals of the notification hand-off at enqueue: a delivery job that carries a
// notification must name it by a claim that is still current. `ErrNotification` otherwise.
base::Status validateNotificationEnqueueOn(sqlcipher::Session& session, const DurableJob& job);

// ---- small shared checks ----

// 36 characters, "-" at 8, 13, 18 and 23, lower-case hexadecimal elsewhere.
bool lowerUUID(std::string_view text);
// Non-empty, at most 16 MiB and admitted by `sourceJSONValid`.
bool storedDocument(std::string_view text);

}  // namespace quorvel::corestore
