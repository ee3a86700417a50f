// Job administration: retries, lookups, the queue position, supersession of work that newer
// work made obsolete, cancellation of a conversation's active work or of a whole request,
// and the inspection and public form in which a job is shown to operators.
#include <algorithm>

#include "storage/corestore/catalogs.h"
#include "storage/corestore/errors.h"
#include "storage/corestore/identifiers.h"
#include "storage/corestore/internal/statements.h"
#include "storage/corestore/store.h"
#include "storage/corestore/stored_json.h"
#include "storage/corestore/timestamps.h"

namespace quorvel::corestore {

namespace {

constexpr Limits kJobRow{1, 20, 67108864};
constexpr int64_t kMaxListedJobs = 100000;

const std::string* Text(const Value& v) { return std::get_if<std::string>(&v); }
const int64_t* Integer(const Value& v) { return std::get_if<int64_t>(&v); }

std::string Quoted(std::string_view text) {
  std::string out;
  if (!sourceString(text, &out)) return std::string();
  return out;
}

// A JSON string of `text`, or null; nullopt when the text is not valid UTF-8.
std::optional<std::string> QuotedOrNull(const std::optional<std::string>& text) {
  if (!text) return std::string("null");
  std::string out;
  if (!sourceString(*text, &out)) return std::nullopt;
  return out;
}

// The document form ("Z") of a stored time.
std::optional<std::string> DocumentTime(std::string_view stored) {
  std::optional<base::Time> t = parseStoredTime(stored);
  if (!t) return std::nullopt;
  return "\"" + notificationDate(*t) + "\"";
}

// Answers of a query that must be a single integer 0.
base::Status RequireZero(Session& s, const std::string& sql, const std::vector<Value>& args) {
  QUORVEL_ASSIGN_OR_RETURN(std::vector<Row> rows, scalarRows(s, sql, args));
  if (rows.size() != 1 || Integer(rows[0][0]) == nullptr || *Integer(rows[0][0]) != 0) {
    return ErrAmbiguous;
  }
  return base::Status();
}

bool PayloadPath(std::string_view path) {
  if (path.size() < 3 || path.substr(0, 2) != "$.") return false;
  for (char c : path.substr(2)) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) {
      return false;
    }
  }
  return true;
}

}  // namespace

// ---- the history service the inspection relies on ----

namespace {

// Rows of `sql` as JSON objects keyed by `keys` in order (values as read), with at most
// `limit` rows, as many columns as keys and 8 MiB.
base::Result<std::vector<std::vector<std::pair<std::string, Value>>>> operationalRows(
    Session& session, std::string_view sql, const std::vector<Value>& args, int64_t limit,
    const std::vector<std::string>& keys) {
  QUORVEL_ASSIGN_OR_RETURN(
      std::vector<Row> rows,
      session.Query(sql, args, Limits{limit, static_cast<int64_t>(keys.size()), 8388608}));
  std::vector<std::vector<std::pair<std::string, Value>>> out;
  out.reserve(rows.size());
  for (Row& row : rows) {
    if (row.size() != keys.size()) return ErrData;
    std::vector<std::pair<std::string, Value>> object;
    for (size_t i = 0; i < keys.size(); ++i) object.emplace_back(keys[i], std::move(row[i]));
    out.push_back(std::move(object));
  }
  return out;
}

}  // namespace

base::Result<std::vector<std::string>> operationEffectsOn(Session& session,
                                                          std::string_view operation_id) {
  static const std::string kSQL = operatorSQL("effect_intents_for_operation", "SELECT");
  static const std::vector<std::string> kKeys = {"id",
                                                 "slot",
                                                 "kind",
                                                 "request_digest",
                                                 "request",
                                                 "state",
                                                 "provider_transport_id",
                                                 "provider_outcome",
                                                 "created_at",
                                                 "updated_at",
                                                 "last_error"};
  static const std::vector<std::string_view> kEffectStates = {
      "pending", "executing", "retry_wait", "delivered", "failed", "ambiguous", "cancelled"};
  QUORVEL_ASSIGN_OR_RETURN(
      auto rows, operationalRows(session, kSQL, {std::string(operation_id)}, 10000, kKeys));
  std::vector<std::string> effects;
  for (const auto& row : rows) {
    std::vector<taskPair> members;
    for (const auto& [key, value] : row) {
      const std::string* text = Text(value);
      bool null = sqlcipher::IsNull(value);
      if (key == "request" || key == "provider_outcome") {
        if (key == "provider_outcome" && null) {
          members.push_back({key, "null"});
          continue;
        }
        if (text == nullptr || !sourceJSONValid(*text)) return ErrData;
        members.push_back({key, *text});
      } else if (key == "created_at" || key == "updated_at") {
        // The history service's time rewriting: every time is shown in UTC with "Z".
        if (text == nullptr) return ErrData;
        std::optional<std::string> shown = DocumentTime(*text);
        if (!shown) return ErrData;
        members.push_back({key, *shown});
      } else if (key == "provider_transport_id" || key == "last_error") {
        if (!null && text == nullptr) return ErrData;
        std::optional<std::string> quoted =
            QuotedOrNull(null ? std::nullopt : std::optional<std::string>(*text));
        if (!quoted) return ErrData;
        members.push_back({key, *quoted});
      } else {
        if (text == nullptr) return ErrData;
        if (key == "id" && !lowerUUID(*text)) return ErrData;
        if (key == "state" && !oneOf(*text, kEffectStates)) return ErrData;
        std::string quoted;
        if (!sourceString(*text, &quoted)) return ErrData;
        members.push_back({key, quoted});
      }
    }
    members.push_back({"operation_id", Quoted(operation_id)});
    effects.push_back(taskObject(members));
  }
  return effects;
}

// ---- public value ----

base::Result<std::string> DurableJob::PublicValue() const {
  QUORVEL_ASSIGN_OR_RETURN(JobOrigin origin, decodeJobOrigin(OriginJSON));
  std::optional<std::string> origin_text = origin.SourceJSON();
  if (!origin_text) return ErrData;
  if (!storedDocument(PayloadJSON) || (ProgressJSON && !storedDocument(*ProgressJSON)) ||
      (ResultJSON && !storedDocument(*ResultJSON))) {
    return ErrData;
  }
  std::optional<std::string> available = DocumentTime(AvailableAt);
  std::optional<std::string> created = DocumentTime(CreatedAt);
  std::optional<std::string> updated = DocumentTime(UpdatedAt);
  std::optional<std::string> expires =
      LeaseExpiresAt ? DocumentTime(*LeaseExpiresAt) : std::optional<std::string>("null");
  std::optional<std::string> texts[] = {
      QuotedOrNull(ID),         QuotedOrNull(Queue),          QuotedOrNull(Kind),
      QuotedOrNull(State),      QuotedOrNull(IdempotencyKey), QuotedOrNull(LeaseOwner),
      QuotedOrNull(LeaseToken), QuotedOrNull(LastError)};
  if (!available || !created || !updated || !expires) return ErrData;
  for (const auto& t : texts) {
    if (!t) return ErrData;
  }
  return taskObject({{"id", *texts[0]},
                     {"queue", *texts[1]},
                     {"kind", *texts[2]},
                     {"priority", std::to_string(Priority)},
                     {"origin", *origin_text},
                     {"state", *texts[3]},
                     {"idempotency_key", *texts[4]},
                     {"attempts", std::to_string(Attempts)},
                     {"max_attempts", std::to_string(MaxAttempts)},
                     {"cancellation_requested", CancellationRequested ? "true" : "false"},
                     {"lease_owner", *texts[5]},
                     {"lease_token", *texts[6]},
                     {"last_error", *texts[7]},
                     {"payload", PayloadJSON},
                     {"progress", ProgressJSON.value_or("null")},
                     {"result", ResultJSON.value_or("null")},
                     {"available_at", *available},
                     {"created_at", *created},
                     {"updated_at", *updated},
                     {"lease_expires_at", *expires}});
}

// ---- retry ----

base::Result<bool> Store::RetryJob(const base::Context& ctx, std::string_view id, base::Time now) {
  if (!validStoreTime(now)) return ErrData;
  static const std::vector<std::string> kSQL = jobStatements("retry_job", 10);
  const std::string now_text = stamp(now);
  const std::string job_id(id);
  bool queued = false;
  QUORVEL_RETURN_IF_ERROR(update(ctx, [&](Session& s) -> base::Status {
    queued = false;
    QUORVEL_ASSIGN_OR_RETURN(std::vector<Row> rows,
                             s.Query(kSQL[0], {job_id}, Limits{1, 2, 16777216}));
    if (rows.empty()) return base::Status();
    const std::string* state = Text(rows[0][0]);
    const std::string* origin_json = Text(rows[0][1]);
    if (state == nullptr || origin_json == nullptr) return ErrData;
    // Refusals come before the state: a retry must not repeat what may already have reached
    // a chat, nor break a chain of corrective retries or a continuation.
    for (size_t i = 1; i <= 3; ++i) QUORVEL_RETURN_IF_ERROR(RequireZero(s, kSQL[i], {job_id}));
    if (*state != "failed" && *state != "cancelled") return base::Status();
    base::Result<JobOrigin> decoded = decodeJobOrigin(*origin_json);
    if (!decoded.ok()) return ErrData;
    JobOrigin origin = std::move(decoded).value();
    if ((origin.OperationID && !lowerUUID(*origin.OperationID)) ||
        (origin.RunID && !lowerUUID(*origin.RunID))) {
      return ErrData;
    }
    QUORVEL_ASSIGN_OR_RETURN(std::vector<Row> ops,
                             s.Query(kSQL[4], {job_id}, Limits{1, 9, 20971520}));
    if (!ops.empty()) {
      const Row& op = ops[0];
      const std::string* kind = Text(op[0]);
      const std::string* account = Text(op[1]);
      const std::string* chat = Text(op[2]);
      const std::string* principal = Text(op[6]);
      const std::string* fingerprint = Text(op[7]);
      const int64_t* revision = Integer(op[5]);
      if (kind == nullptr || account == nullptr || chat == nullptr || principal == nullptr ||
          fingerprint == nullptr || revision == nullptr || *revision < 0 ||
          (!sqlcipher::IsNull(op[3]) && Text(op[3]) == nullptr) ||
          (!sqlcipher::IsNull(op[4]) && Text(op[4]) == nullptr)) {
        return ErrData;
      }
      QUORVEL_RETURN_IF_ERROR(s.Exec(kSQL[5], {*account, *chat, now_text}).status());
      QUORVEL_ASSIGN_OR_RETURN(std::vector<Row> lane, scalarRows(s, kSQL[6], {*account, *chat}));
      if (lane.size() != 1) return ErrData;
      const int64_t* next = Integer(lane[0][0]);
      const int64_t* generation = Integer(lane[0][1]);
      if (next == nullptr || *next < 0 || generation == nullptr || *generation < 0) {
        return ErrData;
      }
      QUORVEL_RETURN_IF_ERROR(s.Exec(kSQL[7], {now_text, *account, *chat}).status());
      QUORVEL_ASSIGN_OR_RETURN(std::string operation_id, newUUID());
      const std::string* old_source = Text(op[4]);
      std::string source =
          (old_source != nullptr ? *old_source : "job:" + job_id) + ":retry:" + operation_id;
      QUORVEL_RETURN_IF_ERROR(s.Exec(kSQL[8], {operation_id, *kind, *account, *chat, op[3], source,
                                               *revision, *next, *generation, *principal,
                                               *fingerprint, op[8], job_id, now_text, now_text})
                                  .status());
      // The new operation sits behind everything already admitted to the conversation and
      // belongs to its current generation.
      origin.OperationID = operation_id;
      origin.OwnsOperation = true;
      origin.AccountID = *account;
      origin.ChatID = *chat;
      origin.AgentID =
          Text(op[3]) != nullptr ? std::optional<std::string>(*Text(op[3])) : std::nullopt;
      origin.LaneSequence = static_cast<uint64_t>(*next);
      origin.Generation = static_cast<uint64_t>(*generation);
    }
    std::optional<std::string> origin_text = origin.SourceJSON();
    if (!origin_text) return ErrData;
    QUORVEL_ASSIGN_OR_RETURN(int64_t changed,
                             s.Exec(kSQL[9], {*origin_text, now_text, now_text, job_id}));
    queued = changed == 1;
    return base::Status();
  }));
  if (queued) notifyJobs();
  return queued;
}

// ---- lookups ----

base::Result<std::optional<DurableJob>> Store::jobQuery(const base::Context& ctx,
                                                        std::string_view fn,
                                                        const std::vector<Value>& args) {
  const std::string sql = jobSQL(fn, "SELECT {JOB_COLUMNS}");
  std::optional<corestore::DurableJob> job;
  QUORVEL_RETURN_IF_ERROR(view(ctx, [&](Session& s) -> base::Status {
    QUORVEL_ASSIGN_OR_RETURN(std::vector<Row> rows, s.Query(sql, args, kJobRow));
    if (rows.empty()) return base::Status();
    QUORVEL_ASSIGN_OR_RETURN(job, parseDurableRow(rows.front()));
    return base::Status();
  }));
  return job;
}

base::Result<std::optional<DurableJob>> Store::JobByIdempotencyKey(const base::Context& ctx,
                                                                   std::string_view key) {
  return jobQuery(ctx, "job_by_idempotency_key", {std::string(key)});
}

base::Result<std::optional<DurableJob>> Store::ActiveJobForChatKind(const base::Context& ctx,
                                                                    std::string_view account,
                                                                    std::string_view chat,
                                                                    std::string_view kind) {
  return jobQuery(ctx, "active_job_for_chat_kind",
                  {std::string(kind), std::string(account), std::string(chat)});
}

base::Result<std::optional<DurableJob>> Store::LatestJobForOriginKind(const base::Context& ctx,
                                                                      std::string_view account,
                                                                      std::string_view chat,
                                                                      std::string_view agent,
                                                                      std::string_view kind) {
  return jobQuery(ctx, "latest_job_for_origin_kind",
                  {std::string(kind), std::string(account), std::string(chat), std::string(agent)});
}

base::Result<std::optional<DurableJob>> Store::LatestJobForOriginKindPayloadString(
    const base::Context& ctx, std::string_view account, std::string_view chat,
    std::string_view agent, std::string_view kind, std::string_view path, std::string_view value) {
  if (!PayloadPath(path)) return ErrData;
  return jobQuery(ctx, "latest_job_for_origin_kind_payload_string",
                  {std::string(kind), std::string(account), std::string(chat), std::string(agent),
                   std::string(path), std::string(value)});
}

base::Result<std::vector<DurableJob>> Store::ListJobs(const base::Context& ctx, int64_t limit) {
  if (limit < 0 || limit > kMaxListedJobs) return ErrData;
  std::vector<corestore::DurableJob> jobs;
  if (limit == 0) return jobs;
  static const std::string kSQL = jobSQL("list_jobs_on", "SELECT");
  QUORVEL_RETURN_IF_ERROR(view(ctx, [&](Session& s) -> base::Status {
    jobs.clear();
    QUORVEL_ASSIGN_OR_RETURN(std::vector<Row> rows,
                             s.Query(kSQL, {limit}, Limits{limit, 20, 67108864}));
    for (const Row& row : rows) {
      QUORVEL_ASSIGN_OR_RETURN(corestore::DurableJob job, parseDurableRow(row));
      jobs.push_back(std::move(job));
    }
    return base::Status();
  }));
  return jobs;
}

namespace {

// The waiting job's place in its queue; none when it does not wait or a read fails to give
// one count (`strict` turns that into `ErrData`).
base::Result<std::optional<int64_t>> QueuePositionOn(Session& s, const std::string& id,
                                                     bool strict) {
  static const std::vector<std::string> kSQL = jobStatements("job_queue_position", 2);
  QUORVEL_ASSIGN_OR_RETURN(std::vector<Row> rows, scalarRows(s, kSQL[0], {id}));
  if (rows.empty()) return std::optional<int64_t>();
  QUORVEL_ASSIGN_OR_RETURN(
      std::vector<Row> count,
      scalarRows(s, kSQL[1], {rows[0][0], rows[0][1], rows[0][2], rows[0][3]}));
  if (count.size() != 1 || Integer(count[0][0]) == nullptr) {
    if (strict) return ErrData;
    return std::optional<int64_t>();
  }
  return std::optional<int64_t>(*Integer(count[0][0]) + 1);
}

}  // namespace

base::Result<std::optional<int64_t>> Store::JobQueuePosition(const base::Context& ctx,
                                                             std::string_view id) {
  std::optional<int64_t> position;
  QUORVEL_RETURN_IF_ERROR(view(ctx, [&](Session& s) -> base::Status {
    QUORVEL_ASSIGN_OR_RETURN(position, QueuePositionOn(s, std::string(id), true));
    return base::Status();
  }));
  return position;
}

base::Result<int64_t> Store::SupersedeQueuedDeliveries(const base::Context& ctx,
                                                       std::string_view account,
                                                       std::string_view chat, std::string_view key,
                                                       std::string_view spare, base::Time now) {
  if (!validStoreTime(now)) return ErrData;
  QUORVEL_ASSIGN_OR_RETURN(int64_t changed,
                           recoveryUpdate(ctx, "supersede_queued_deliveries", "UPDATE jobs",
                                          {stamp(now), std::string(spare), std::string(account),
                                           std::string(chat), std::string(key)}));
  if (changed > 0) notifyJobs();
  return changed;
}

base::Result<int64_t> Store::SupersedeRecoveredTurns(const base::Context& ctx,
                                                     std::string_view account,
                                                     std::string_view chat, std::string_view agent,
                                                     std::string_view keep, base::Time now) {
  if (!validStoreTime(now)) return ErrData;
  std::vector<Value> args{stamp(now), std::string(keep), std::string(account), std::string(chat),
                          std::string(agent)};
  int64_t changed = 0;
  QUORVEL_RETURN_IF_ERROR(update(ctx, [&](Session& s) -> base::Status {
    QUORVEL_ASSIGN_OR_RETURN(std::vector<int64_t> counts,
                             execStatements(s, "supersede_recovered_turns", {args, args}));
    changed = counts[0];
    return base::Status();
  }));
  if (changed > 0) notifyJobs();
  return changed;
}

base::Result<bool> Store::JobDeliveryMayHaveApplied(const base::Context& ctx, std::string_view id) {
  static const std::string kSQL = jobSQL("job_delivery_may_have_applied", "SELECT EXISTS");
  bool applied = false;
  QUORVEL_RETURN_IF_ERROR(view(ctx, [&](Session& s) -> base::Status {
    QUORVEL_ASSIGN_OR_RETURN(std::vector<Row> rows, scalarRows(s, kSQL, {std::string(id)}));
    applied = rows.size() == 1 && Integer(rows[0][0]) != nullptr && *Integer(rows[0][0]) == 1;
    return base::Status();
  }));
  return applied;
}

// ---- cancellation of requests and conversations ----

base::Status cancelTaskOn(Session& session, std::string_view job_id, bool climb,
                          std::string_view now) {
  static const std::vector<std::string> kSQL = jobStatements("cancel_task_on", 3);
  static const std::string kDispose = jobSQL("dispose_pending_on", "UPDATE");
  QUORVEL_ASSIGN_OR_RETURN(std::vector<Row> family,
                           session.Query(kSQL[0], {std::string(job_id), int64_t{climb ? 1 : 0}},
                                         Limits{100000, 1, 16777216}));
  for (const Row& member : family) {
    const std::string* operation = Text(member[0]);
    if (operation == nullptr) return ErrData;
    for (const char* table : {"continuation_inputs", "continuation_intents"}) {
      std::string sql = kDispose;
      sql.replace(sql.find("{table}"), 7, table);
      QUORVEL_RETURN_IF_ERROR(session.Exec(sql, {std::string(now), *operation}).status());
    }
    QUORVEL_RETURN_IF_ERROR(session.Exec(kSQL[1], {std::string(now), *operation}).status());
    QUORVEL_RETURN_IF_ERROR(session.Exec(kSQL[2], {std::string(now), *operation}).status());
  }
  return base::Status();
}

base::Result<std::optional<std::string>> cancelActiveConversationJobsOn(
    Session& session, std::string_view account, std::string_view chat, std::string_view agent,
    const std::optional<std::string>& spare, base::Time now) {
  if (spare && !lowerUUID(*spare)) return ErrData;
  static const std::vector<std::string> kSQL =
      jobStatements("cancel_active_conversation_job_except", 3);
  const std::string now_text = stamp(now);
  QUORVEL_ASSIGN_OR_RETURN(
      std::vector<Row> active,
      session.Query(kSQL[0],
                    {std::string(account), std::string(chat), std::string(agent), nullable(spare)},
                    Limits{100000, 1, 16777216}));
  std::optional<std::string> first;
  for (const Row& row : active) {
    const std::string* id = Text(row[0]);
    if (id == nullptr || !lowerUUID(*id)) return ErrData;
    QUORVEL_RETURN_IF_ERROR(session.Exec(kSQL[1], {now_text, *id}).status());
    QUORVEL_RETURN_IF_ERROR(cancelTaskOn(session, *id, true, now_text));
    QUORVEL_RETURN_IF_ERROR(session.Exec(kSQL[2], {now_text, *id}).status());
    QUORVEL_ASSIGN_OR_RETURN(std::optional<DurableJob> job, durableOn(session, *id));
    if (!job || !job->CancellationRequested) return ErrData;
    QUORVEL_ASSIGN_OR_RETURN(
        std::vector<Row> open,
        scalarRows(session,
                   "SELECT COUNT(*) FROM accepted_operations WHERE job_id=? AND state NOT IN "
                   "('succeeded','failed','cancelled','superseded') AND cancellation_requested=0",
                   {*id}));
    if (open.size() != 1 || Integer(open[0][0]) == nullptr || *Integer(open[0][0]) != 0) {
      return ErrData;
    }
    if (!first) first = *id;
  }
  return first;
}

base::Result<std::optional<std::string>> Store::CancelActiveConversationJobExcept(
    const base::Context& ctx, std::string_view account, std::string_view chat,
    std::string_view agent, const std::optional<std::string>& spare, base::Time now) {
  if (spare && !lowerUUID(*spare)) return ErrData;
  if (!validStoreTime(now)) return ErrData;
  std::optional<std::string> first;
  QUORVEL_RETURN_IF_ERROR(update(ctx, [&](Session& s) -> base::Status {
    QUORVEL_ASSIGN_OR_RETURN(first,
                             cancelActiveConversationJobsOn(s, account, chat, agent, spare, now));
    return base::Status();
  }));
  if (first) notifyJobs();
  return first;
}

// ---- inspection ----

base::Result<std::optional<JobInspection>> Store::InspectJob(const base::Context& ctx,
                                                             std::string_view id) {
  if (!lowerUUID(id)) return ErrData;
  std::optional<JobInspection> inspection;
  QUORVEL_RETURN_IF_ERROR(view(ctx, [&](Session& s) -> base::Status {
    inspection.reset();
    QUORVEL_ASSIGN_OR_RETURN(std::optional<corestore::DurableJob> job, durableOn(s, id));
    if (!job) return base::Status();
    JobInspection out;
    out.Job = std::move(*job);
    // The position is shown when it can be read; its absence does not fail the inspection.
    base::Result<std::optional<int64_t>> position = QueuePositionOn(s, out.Job.ID, false);
    if (position.ok()) out.QueuePosition = *position;
    QUORVEL_ASSIGN_OR_RETURN(JobOrigin origin, decodeJobOrigin(out.Job.OriginJSON));
    if (origin.OperationID) {
      QUORVEL_ASSIGN_OR_RETURN(out.Operation, operationOn(s, *origin.OperationID));
      QUORVEL_ASSIGN_OR_RETURN(out.Effects, operationEffectsOn(s, *origin.OperationID));
    }
    inspection = std::move(out);
    return base::Status();
  }));
  return inspection;
}

}  // namespace quorvel::corestore
