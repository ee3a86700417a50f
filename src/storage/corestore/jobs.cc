#include "storage/corestore/jobs.h"

#include <charconv>
#include <limits>

#include "base/uuid.h"
#include "storage/corestore/catalogs.h"
#include "storage/corestore/errors.h"
#include "storage/corestore/identifiers.h"
#include "storage/corestore/internal/statements.h"
#include "storage/corestore/store.h"
#include "storage/corestore/stored_json.h"
#include "storage/corestore/timestamps.h"

namespace quorvel::corestore {

const base::Sentinel ErrJobOrigin("invalid job origin");

namespace {

// Renewal of a batch stopped at a lease that could not be renewed; rolls the batch back.
const base::Sentinel errNoRenewal("lease batch could not be renewed");

constexpr int64_t kMaxUint32 = 4294967295;
// The longest lease a lease or a batch renewal takes: the whole seconds of a signed 64-bit
// nanosecond duration. A single heartbeat renews at most a day ahead.
constexpr int64_t kMaxLeaseSeconds = 9223372036;
constexpr int64_t kMaxHeartbeatSeconds = 86400;
constexpr Limits kJobRow{1, 20, 67108864};

const std::vector<std::string_view> kJobStates = {"queued", "running",   "succeeded",
                                                  "failed", "cancelled", "interrupted"};

const std::string* Text(const Value& v) { return std::get_if<std::string>(&v); }
const int64_t* Integer(const Value& v) { return std::get_if<int64_t>(&v); }

// A text cell or NULL; false for any other type.
bool OptionalText(const Value& v, std::optional<std::string>* out) {
  if (sqlcipher::IsNull(v)) {
    out->reset();
    return true;
  }
  const std::string* t = Text(v);
  if (t == nullptr) return false;
  *out = *t;
  return true;
}

std::optional<uint64_t> UnsignedLiteral(std::string_view raw) {
  if (raw.empty() || raw.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  uint64_t v = 0;
  auto r = std::from_chars(raw.data(), raw.data() + raw.size(), v);
  if (r.ec != std::errc() || r.ptr != raw.data() + raw.size()) return std::nullopt;
  return v;
}

bool ParsesAsTime(std::string_view text) { return parseStoredTime(text).has_value(); }

// The expiry of a lease of `seconds` from `now` as a stored timestamp; nullopt for seconds
// outside 1 to `bound` or a time outside the stored range.
std::optional<std::string> LeaseExpiry(base::Time now, int64_t seconds, int64_t bound) {
  if (seconds < 1 || seconds > bound) return std::nullopt;
  base::Time t{now.seconds + seconds, now.nanos};
  if (!validStoreTime(now) || !validStoreTime(t)) return std::nullopt;
  return stamp(t);
}

}  // namespace

bool lowerUUID(std::string_view text) { return base::IsCanonicalUUID(text); }

bool storedDocument(std::string_view text) {
  return !text.empty() && text.size() <= kStoredJSONMax && sourceJSONValid(text);
}

sqlcipher::Value nullable(const std::optional<std::string>& text) {
  if (!text) return Value();
  return Value(*text);
}

// ---- JobOrigin ----

std::optional<std::string> JobOrigin::SourceJSON() const {
  std::string out = "{";
  const struct {
    const char* key;
    const std::optional<std::string>& value;
    bool uuid;
  } kTexts[] = {{"agent_id", AgentID, false},
                {"run_id", RunID, true},
                {"account_id", AccountID, false},
                {"chat_id", ChatID, false},
                {"operation_id", OperationID, true}};
  bool first = true;
  for (const auto& t : kTexts) {
    if (!first) out += ',';
    first = false;
    out += '"';
    out += t.key;
    out += "\":";
    if (!t.value) {
      out += "null";
      continue;
    }
    std::string text = *t.value;
    if (t.uuid) {
      std::optional<std::string> normalized = normalizedUUID(text);
      if (!normalized) return std::nullopt;
      text = std::move(*normalized);
    }
    if (!sourceString(text, &out)) return std::nullopt;
  }
  out += ",\"owns_operation\":";
  out += OwnsOperation ? "true" : "false";
  for (const auto& [key, value] :
       {std::pair<const char*, const std::optional<uint64_t>&>{"lane_sequence", LaneSequence},
        {"generation", Generation}}) {
    out += ",\"";
    out += key;
    out += "\":";
    out += value ? std::to_string(*value) : std::string("null");
  }
  out += '}';
  return out;
}

base::Result<JobOrigin> decodeJobOrigin(std::string_view text) {
  // `sourceFields` refuses a text that is not an admitted object and a named member read
  // twice; members outside the eight are skipped.
  base::Result<MemberMap> members = sourceFields(text, {{"agent_id", false},
                                                        {"run_id", false},
                                                        {"account_id", false},
                                                        {"chat_id", false},
                                                        {"operation_id", false},
                                                        {"owns_operation", false},
                                                        {"lane_sequence", false},
                                                        {"generation", false}});
  if (!members.ok()) return ErrJobOrigin;
  JobOrigin origin;
  auto text_member = [&](std::string_view name, bool uuid,
                         std::optional<std::string>* out) -> bool {
    auto it = members->find(name);
    if (it == members->end() || it->second == "null") return true;
    base::Result<std::string> decoded = decodeText(it->second);
    if (!decoded.ok()) return false;
    if (uuid) {
      std::optional<std::string> normalized = normalizedUUID(*decoded);
      if (!normalized) return false;
      *out = std::move(*normalized);
      return true;
    }
    *out = std::move(decoded).value();
    return true;
  };
  auto number_member = [&](std::string_view name, std::optional<uint64_t>* out) -> bool {
    auto it = members->find(name);
    if (it == members->end() || it->second == "null") return true;
    *out = UnsignedLiteral(it->second);
    return out->has_value();
  };
  if (!text_member("agent_id", false, &origin.AgentID) ||
      !text_member("run_id", true, &origin.RunID) ||
      !text_member("account_id", false, &origin.AccountID) ||
      !text_member("chat_id", false, &origin.ChatID) ||
      !text_member("operation_id", true, &origin.OperationID) ||
      !number_member("lane_sequence", &origin.LaneSequence) ||
      !number_member("generation", &origin.Generation)) {
    return ErrJobOrigin;
  }
  if (auto it = members->find("owns_operation"); it != members->end()) {
    if (it->second == "true") {
      origin.OwnsOperation = true;
    } else if (it->second != "false") {
      return ErrJobOrigin;
    }
  }
  return origin;
}

// ---- DurableJob ----

base::Status DurableJob::validate() const {
  if (!lowerUUID(ID) || !oneOf(State, kJobStates)) return ErrData;
  if (Priority < std::numeric_limits<int32_t>::min() ||
      Priority > std::numeric_limits<int32_t>::max() || Attempts < 0 || Attempts > kMaxUint32 ||
      MaxAttempts < 0 || MaxAttempts > kMaxUint32) {
    return ErrData;
  }
  if (!storedDocument(OriginJSON) || !storedDocument(PayloadJSON)) return ErrData;
  base::Result<JobOrigin> origin = decodeJobOrigin(OriginJSON);
  if (!origin.ok()) return ErrData;
  if ((origin->RunID && !lowerUUID(*origin->RunID)) ||
      (origin->OperationID && !lowerUUID(*origin->OperationID))) {
    return ErrData;
  }
  if ((ProgressJSON && !storedDocument(*ProgressJSON)) ||
      (ResultJSON && !storedDocument(*ResultJSON))) {
    return ErrData;
  }
  if (LeaseToken && !lowerUUID(*LeaseToken)) return ErrData;
  if (!ParsesAsTime(AvailableAt) || !ParsesAsTime(CreatedAt) || !ParsesAsTime(UpdatedAt) ||
      (LeaseExpiresAt && !ParsesAsTime(*LeaseExpiresAt))) {
    return ErrData;
  }
  return base::Status();
}

base::Result<JobOrigin> DurableJob::Origin() const { return decodeJobOrigin(OriginJSON); }

base::Result<DurableJob> NewQueuedJob(std::string_view kind, std::string_view payload,
                                      std::string_view origin,
                                      std::optional<std::string> idempotency_key, base::Time now) {
  QUORVEL_ASSIGN_OR_RETURN(std::string id, newUUID());
  DurableJob job;
  job.ID = std::move(id);
  job.Queue = "default";
  job.Kind = std::string(kind);
  job.PayloadJSON = std::string(payload);
  job.OriginJSON = std::string(origin);
  job.IdempotencyKey = std::move(idempotency_key);
  job.State = "queued";
  job.Priority = 0;
  job.Attempts = 0;
  job.MaxAttempts = kDefaultMaxAttempts;
  if (!validStoreTime(now)) return ErrData;
  job.AvailableAt = job.CreatedAt = job.UpdatedAt = stamp(now);
  QUORVEL_RETURN_IF_ERROR(job.validate());
  return job;
}

bool sameLease(const DurableJob& current, const DurableJob& lease, base::Time now) {
  if (current.State != "running" || current.CancellationRequested) return false;
  if (current.PayloadJSON != lease.PayloadJSON || current.OriginJSON != lease.OriginJSON) {
    return false;
  }
  if (current.LeaseOwner != lease.LeaseOwner || current.LeaseToken != lease.LeaseToken) {
    return false;
  }
  if (!current.LeaseExpiresAt) return false;
  std::optional<base::Time> expiry = parseStoredTime(*current.LeaseExpiresAt);
  return expiry && now < *expiry;
}

// ---- rows ----

base::Result<DurableJob> parseDurableRow(const Row& row) {
  if (row.size() != 20) return ErrData;
  DurableJob job;
  for (auto [index, field] : {std::pair<size_t, std::string*>{0, &job.ID},
                              {1, &job.Queue},
                              {2, &job.Kind},
                              {4, &job.OriginJSON},
                              {5, &job.State},
                              {6, &job.PayloadJSON},
                              {16, &job.AvailableAt},
                              {17, &job.CreatedAt},
                              {18, &job.UpdatedAt}}) {
    const std::string* t = Text(row[index]);
    if (t == nullptr) return ErrData;
    *field = *t;
  }
  for (auto [index, field] :
       {std::pair<size_t, int64_t*>{3, &job.Priority}, {8, &job.Attempts}, {9, &job.MaxAttempts}}) {
    const int64_t* i = Integer(row[index]);
    if (i == nullptr) return ErrData;
    *field = *i;
  }
  for (auto [index, field] :
       {std::pair<size_t, std::optional<std::string>*>{7, &job.IdempotencyKey},
        {10, &job.ProgressJSON},
        {11, &job.ResultJSON},
        {13, &job.LeaseOwner},
        {14, &job.LeaseToken},
        {15, &job.LeaseExpiresAt},
        {19, &job.LastError}}) {
    if (!OptionalText(row[index], field)) return ErrData;
  }
  const int64_t* cancelled = Integer(row[12]);
  if (cancelled == nullptr) return ErrData;
  job.CancellationRequested = *cancelled != 0;
  QUORVEL_RETURN_IF_ERROR(job.validate());
  return job;
}

base::Result<std::optional<DurableJob>> durableOn(Session& session, std::string_view id) {
  // The lease reads its job back with the same statement.
  static const std::string kSQL = jobSQL("lease_due_job", "SELECT {JOB_COLUMNS}");
  QUORVEL_ASSIGN_OR_RETURN(std::vector<Row> rows, session.Query(kSQL, {std::string(id)}, kJobRow));
  if (rows.empty()) return std::optional<DurableJob>();
  QUORVEL_ASSIGN_OR_RETURN(DurableJob job, parseDurableRow(rows.front()));
  return std::optional<DurableJob>(std::move(job));
}

base::Result<std::vector<Row>> scalarRows(Session& session, std::string_view sql,
                                          const std::vector<Value>& args) {
  return session.Query(sql, args, Limits{1, 4, 1048576});
}

base::Result<int64_t> enqueueOn(Session& session, const DurableJob& job) {
  QUORVEL_RETURN_IF_ERROR(job.validate());
  QUORVEL_RETURN_IF_ERROR(validateNotificationEnqueueOn(session, job));
  static const std::string kInsert = jobSQL("enqueue_job_on", "INSERT INTO jobs");
  return session.Exec(kInsert, {job.ID,
                                job.Queue,
                                job.Kind,
                                job.Priority,
                                job.OriginJSON,
                                job.State,
                                job.PayloadJSON,
                                nullable(job.IdempotencyKey),
                                job.Attempts,
                                job.MaxAttempts,
                                nullable(job.ProgressJSON),
                                nullable(job.ResultJSON),
                                int64_t{job.CancellationRequested ? 1 : 0},
                                nullable(job.LeaseOwner),
                                nullable(job.LeaseToken),
                                nullable(job.LeaseExpiresAt),
                                job.AvailableAt,
                                job.CreatedAt,
                                job.UpdatedAt,
                                nullable(job.LastError)});
}

base::Status validateNotificationEnqueueOn(Session& session, const DurableJob& job) {
  // A payload that is no object, or names no notification, carries none.
  base::Result<MemberMap> members = sourceFields(
      job.PayloadJSON, {{"u7_notification_id", false}, {"u7_notification_claim_id", false}});
  if (!members.ok() || members->empty()) return base::Status();
  if (job.Kind != "delivery" || members->size() != 2) return ErrNotification;
  std::optional<std::string> ids[2];
  const char* names[2] = {"u7_notification_id", "u7_notification_claim_id"};
  for (int i = 0; i < 2; ++i) {
    base::Result<std::string> text = decodeText(members->at(names[i]));
    if (!text.ok()) return ErrNotification;
    ids[i] = normalizedUUID(*text);
    if (!ids[i]) return ErrNotification;
  }
  const std::vector<std::string> statements = jobStatements("validate_enqueue_on", 3);
  QUORVEL_ASSIGN_OR_RETURN(
      std::vector<Row> duplicate,
      scalarRows(session, statements[0], {job.ID, nullable(job.IdempotencyKey)}));
  if (duplicate.size() == 1 && duplicate[0].size() == 1 && Integer(duplicate[0][0]) != nullptr &&
      *Integer(duplicate[0][0]) == 1) {
    return base::Status();  // the insert ignores the duplicate
  }
  QUORVEL_ASSIGN_OR_RETURN(std::vector<Row> rows, scalarRows(session, statements[1], {*ids[0]}));
  if (rows.size() != 1) return ErrNotification;
  const Row& n = rows[0];
  const std::string* destination = Text(n[0]);
  const std::string* lifecycle = Text(n[1]);
  const std::string* claim = Text(n[2]);
  const std::string* claim_expires = Text(n[3]);
  if (destination == nullptr || *destination != "conversation" || lifecycle == nullptr ||
      *lifecycle == "resolved" || claim == nullptr || normalizedUUID(*claim) != ids[1] ||
      claim_expires == nullptr) {
    return ErrNotification;
  }
  std::optional<base::Time> expires = parseStoredTime(*claim_expires);
  std::optional<base::Time> created = parseStoredTime(job.CreatedAt);
  if (!expires || !created || *expires < *created) return ErrNotification;
  QUORVEL_ASSIGN_OR_RETURN(std::vector<Row> served, scalarRows(session, statements[2], {*ids[0]}));
  if (served.size() != 1 || Integer(served[0][0]) == nullptr || *Integer(served[0][0]) != 0) {
    return ErrNotification;
  }
  return base::Status();
}

// ---- Store operations ----

base::Result<std::optional<DurableJob>> Store::DurableJob(const base::Context& ctx,
                                                          std::string_view id) {
  std::optional<corestore::DurableJob> job;
  QUORVEL_RETURN_IF_ERROR(view(ctx, [&](Session& s) -> base::Status {
    QUORVEL_ASSIGN_OR_RETURN(job, durableOn(s, id));
    return base::Status();
  }));
  return job;
}

base::Result<std::optional<Job>> Store::Job(const base::Context& ctx, std::string_view id) {
  static const std::string kSQL = jobSQL("job", "SELECT");
  std::optional<corestore::Job> job;
  QUORVEL_RETURN_IF_ERROR(view(ctx, [&](Session& s) -> base::Status {
    QUORVEL_ASSIGN_OR_RETURN(std::vector<Row> rows,
                             s.Query(kSQL, {std::string(id)}, Limits{1, 9, 16777216}));
    if (rows.empty()) return base::Status();
    const Row& r = rows.front();
    corestore::Job out;
    for (auto [index, field] : {std::pair<size_t, std::string*>{0, &out.ID},
                                {1, &out.State},
                                {2, &out.Payload},
                                {3, &out.Origin}}) {
      const std::string* t = Text(r[index]);
      if (t == nullptr) return ErrData;
      *field = *t;
    }
    const int64_t* cancelled = Integer(r[4]);
    if (cancelled == nullptr || (*cancelled != 0 && *cancelled != 1)) return ErrData;
    out.Cancelled = *cancelled == 1;
    for (auto [index, field] : {std::pair<size_t, std::optional<std::string>*>{5, &out.LeaseOwner},
                                {6, &out.LeaseToken},
                                {7, &out.LeaseExpires},
                                {8, &out.Progress}}) {
      if (!OptionalText(r[index], field)) return ErrData;
    }
    if (!sourceJSONValid(out.Payload) || !sourceJSONValid(out.Origin)) return ErrData;
    job = std::move(out);
    return base::Status();
  }));
  return job;
}

base::Result<int64_t> Store::EnqueueJobs(const base::Context& ctx,
                                         const std::vector<corestore::DurableJob>& jobs) {
  if (jobs.empty()) return int64_t{0};
  int64_t inserted = 0;
  QUORVEL_RETURN_IF_ERROR(update(ctx, [&](Session& s) -> base::Status {
    inserted = 0;
    for (const corestore::DurableJob& job : jobs) {
      QUORVEL_ASSIGN_OR_RETURN(int64_t n, enqueueOn(s, job));
      inserted += n;
    }
    return base::Status();
  }));
  if (inserted > 0) notifyJobs();
  return inserted;
}

base::Result<std::optional<DurableJob>> Store::LeaseDueJob(const base::Context& ctx, base::Time now,
                                                           const std::optional<std::string>& kind,
                                                           std::string_view owner,
                                                           int64_t lease_seconds) {
  return leaseDueJob(ctx, now, kind, owner, lease_seconds, nullptr);
}

namespace {

// The family kind lists of the lease filters, or null for a single kind.
const std::string* FamilyKinds(const std::string& filter) {
  if (filter == "conversation") return &jobConstant("CONVERSATION_JOB_KINDS");
  if (filter == "delivery") return &jobConstant("DELIVERY_JOB_KINDS");
  if (filter == "social") return &jobConstant("SOCIAL_JOB_KINDS");
  return nullptr;
}

std::string_view TrimSpace(std::string_view s) {
  const char* kSpace = " \t\n\v\f\r";
  size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(kSpace);
  return s.substr(b, e - b + 1);
}

}  // namespace

base::Result<std::optional<DurableJob>> Store::leaseDueJob(const base::Context& ctx, base::Time now,
                                                           const std::optional<std::string>& kind,
                                                           std::string_view owner,
                                                           int64_t lease_seconds,
                                                           const LeaseAcceptHook& accept) {
  std::optional<std::string> expires = LeaseExpiry(now, lease_seconds, kMaxLeaseSeconds);
  if (TrimSpace(owner).empty() || !expires) return ErrData;
  const std::string now_text = stamp(now);
  const std::string* family = kind ? FamilyKinds(*kind) : nullptr;

  // The cheap answer that nothing is due comes from a read, without entering the write
  // queue. It may be stale either way; the write step decides.
  std::string probe = "SELECT EXISTS(SELECT 1 FROM jobs WHERE " + jobConstant("DUE_PREDICATE");
  std::vector<Value> probe_args{now_text};
  if (family != nullptr) {
    probe += " AND kind IN (" + *family + ")";
  } else if (kind) {
    probe += " AND kind=?";
    probe_args.push_back(*kind);
  }
  probe += " LIMIT 1)";
  bool due = false;
  QUORVEL_RETURN_IF_ERROR(view(ctx, [&](Session& s) -> base::Status {
    QUORVEL_ASSIGN_OR_RETURN(std::vector<Row> rows, s.Query(probe, probe_args, Limits{1, 1, 8}));
    if (rows.size() != 1) return ErrData;
    const int64_t* answer = Integer(rows[0][0]);
    due = answer != nullptr && *answer == 1;
    return base::Status();
  }));
  if (!due) return std::optional<corestore::DurableJob>();

  QUORVEL_ASSIGN_OR_RETURN(std::string token, newUUID());
  static const std::vector<std::string> kLease = jobStatements("lease_due_job", 8);
  std::optional<corestore::DurableJob> leased;
  QUORVEL_RETURN_IF_ERROR(update(ctx, [&](Session& s) -> base::Status {
    leased.reset();
    std::string candidate = kLease[0];
    std::string index;
    std::string filter;
    std::string ordering = jobConstant("ORDERING");
    std::vector<Value> args{now_text};
    if (family != nullptr) {
      filter = " AND j.kind IN (" + *family + ")";
      if (*kind == "social") filter += jobConstant("SOCIAL_AGENT_GUARD");
    } else if (kind) {
      // When no agent-attributed job of the kind is due, the rotation between agents has
      // nothing to do and the index whose key order is the ordering finds the first row
      // without sorting.
      QUORVEL_ASSIGN_OR_RETURN(std::vector<Row> attributed,
                               scalarRows(s, kLease[1], {*kind, now_text}));
      if (attributed.size() != 1) return ErrData;
      const int64_t* any = Integer(attributed[0][0]);
      if (any != nullptr && *any == 0) {
        index = jobConstant("UNATTRIBUTED_INDEX");
        filter = jobConstant("UNATTRIBUTED_KIND_FILTER");
        ordering = jobConstant("UNATTRIBUTED_ORDERING");
      } else {
        filter = " AND j.kind=?";
      }
      args.push_back(*kind);
    }
    candidate.replace(candidate.find("{INDEX}"), 7, index);
    candidate += filter;
    // The first due job in order is the answer whenever it passes the lane and chat-order
    // guards, and a job outside any conversation (no operation, no account: the second
    // column) always passes them. Only otherwise is the guarded query, costly to prepare
    // and to run, needed; its answer is the same either way.
    QUORVEL_ASSIGN_OR_RETURN(std::vector<Row> rows,
                             s.Query(candidate + ordering, args, Limits{1, 2, 128}));
    if (rows.empty()) return base::Status();
    const int64_t* unguarded = Integer(rows[0][1]);
    if (unguarded == nullptr || *unguarded != 1) {
      candidate += jobConstant("LANE_GUARD");
      candidate += jobConstant("ORIGIN_ORDER_GUARD");
      candidate += ordering;
      QUORVEL_ASSIGN_OR_RETURN(rows, s.Query(candidate, args, Limits{1, 2, 128}));
      if (rows.empty()) return base::Status();
    }
    const std::string* id = Text(rows[0][0]);
    if (id == nullptr) return ErrData;

    QUORVEL_RETURN_IF_ERROR(
        s.Exec(kLease[2], {std::string(owner), token, *expires, now_text, *id}).status());
    QUORVEL_ASSIGN_OR_RETURN(std::optional<corestore::DurableJob> job, durableOn(s, *id));
    if (!job) return ErrData;
    base::Result<JobOrigin> origin = job->Origin();
    if (!origin.ok()) return ErrData;
    if (origin->AgentID) {
      QUORVEL_RETURN_IF_ERROR(s.Exec(kLease[4], {job->Queue, *origin->AgentID, now_text}).status());
    }
    QUORVEL_RETURN_IF_ERROR(s.Exec(kLease[5], {job->ID, job->Attempts, now_text}).status());
    if (origin->OwnsOperation && origin->OperationID) {
      QUORVEL_ASSIGN_OR_RETURN(int64_t started,
                               s.Exec(kLease[6], {now_text, *origin->OperationID}));
      if (started != 1) return ErrData;
      QUORVEL_ASSIGN_OR_RETURN(std::string attempt_id, newUUID());
      QUORVEL_ASSIGN_OR_RETURN(std::string runner_epoch, newUUID());
      QUORVEL_RETURN_IF_ERROR(s.Exec(kLease[7], {attempt_id, *origin->OperationID, job->Attempts,
                                                 std::string(owner), token, runner_epoch, now_text})
                                  .status());
    }
    if (accept) QUORVEL_RETURN_IF_ERROR(accept(s, *job));
    leased = std::move(job);
    return base::Status();
  }));
  return leased;
}

base::Result<bool> Store::Heartbeat(const base::Context& ctx, std::string_view id,
                                    std::string_view owner, std::string_view token,
                                    int64_t lease_seconds,
                                    const std::optional<std::string>& progress, base::Time now) {
  if (progress && !sourceJSONValid(*progress)) return ErrData;
  if (progress && progress->empty()) return ErrData;
  std::optional<std::string> expires = LeaseExpiry(now, lease_seconds, kMaxHeartbeatSeconds);
  if (!expires) return ErrData;
  // The current expiry is not compared: a lapsed lease that the sweep has not released yet
  // is still the holder's.
  static const std::string kRenew = jobSQL("heartbeat", "UPDATE jobs");
  int64_t changed = 0;
  QUORVEL_RETURN_IF_ERROR(update(ctx, [&](Session& s) -> base::Status {
    QUORVEL_ASSIGN_OR_RETURN(
        changed, s.Exec(kRenew, {*expires, nullable(progress), stamp(now), std::string(id),
                                 std::string(owner), std::string(token)}));
    return base::Status();
  }));
  return changed == 1;
}

base::Result<bool> Store::HeartbeatJobs(const base::Context& ctx,
                                        const std::vector<JobLease>& leases, int64_t lease_seconds,
                                        base::Time now) {
  if (leases.empty()) return true;
  std::optional<std::string> expires = LeaseExpiry(now, lease_seconds, kMaxLeaseSeconds);
  if (!expires) return ErrData;
  const std::string now_text = stamp(now);
  static const std::string kRenew = jobSQL("heartbeat_jobs", "UPDATE jobs");
  base::Status s = update(ctx, [&](Session& session) -> base::Status {
    for (const JobLease& lease : leases) {
      QUORVEL_ASSIGN_OR_RETURN(int64_t n, session.Exec(kRenew, {*expires, now_text, lease.ID,
                                                                lease.Owner, lease.Token}));
      if (n != 1) return errNoRenewal;
    }
    return base::Status();
  });
  if (s.Is(errNoRenewal)) return false;
  QUORVEL_RETURN_IF_ERROR(s);
  return true;
}

}  // namespace quorvel::corestore
