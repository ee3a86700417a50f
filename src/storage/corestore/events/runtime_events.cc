#include "storage/corestore/events/runtime_events.h"

#include <charconv>
#include <limits>

#include "base/json_writer.h"
#include "base/text.h"
#include "storage/corestore/errors.h"
#include "storage/corestore/identifiers.h"
#include "storage/corestore/internal/statements.h"
#include "storage/corestore/jobs.h"
#include "storage/corestore/store.h"
#include "storage/corestore/stored_json.h"
#include "storage/corestore/timestamps.h"

namespace quorvel::corestore {

const base::Sentinel errEventTimestamp("runtime event timestamp is not an RFC 3339 date and time");

namespace {

constexpr uint64_t kMaxSequence = std::numeric_limits<int64_t>::max();
constexpr Limits kEventPageLimits{0, 10, 64 * 1024 * 1024};

constexpr char kInsertEvent[] =
    "INSERT INTO runtime_events(event_id,schema_version,kind,timestamp,source,account_id,"
    "chat_id,agent_id,payload_json) VALUES(?,?,?,?,?,?,?,?,?)";
constexpr char kEventSequence[] = "SELECT sequence FROM runtime_events WHERE event_id=?";
constexpr char kLatestSequence[] = "SELECT COALESCE(MAX(sequence),0) FROM runtime_events";
constexpr char kEventsAfter[] =
    "SELECT sequence,event_id,schema_version,kind,timestamp,source,account_id,chat_id,agent_id,"
    "payload_json FROM runtime_events WHERE sequence>? ORDER BY sequence LIMIT ?";

const std::string* Text(const Value& v) { return std::get_if<std::string>(&v); }
const int64_t* Integer(const Value& v) { return std::get_if<int64_t>(&v); }

bool AppendText(std::string* out, std::string_view key, const std::optional<std::string>& text) {
  out->push_back(',');
  base::json::AppendQuoted(out, key);
  out->push_back(':');
  if (!text) {
    out->append("null");
    return true;
  }
  return sourceString(*text, out);
}

// One stored row of `runtime_events` in the column order of `kEventsAfter`.
base::Result<RuntimeEvent> DecodeEventRow(const Row& row) {
  if (row.size() != 10) return ErrData;
  const int64_t* sequence = Integer(row[0]);
  const int64_t* schema = Integer(row[2]);
  const std::string* id = Text(row[1]);
  const std::string* kind = Text(row[3]);
  const std::string* source = Text(row[5]);
  const std::string* payload = Text(row[9]);
  if (sequence == nullptr || *sequence < 0 || schema == nullptr || *schema < 0 ||
      *schema > std::numeric_limits<uint16_t>::max() || id == nullptr || kind == nullptr ||
      source == nullptr || payload == nullptr || !storedDocument(*payload)) {
    return ErrData;
  }
  std::optional<std::string> canonical_id = normalizedUUID(*id);
  if (!canonical_id) return ErrData;
  base::Result<std::optional<base::Time>> timestamp = notificationStoredTime(row[4]);
  if (!timestamp.ok() || !timestamp->has_value()) return ErrData;
  RuntimeEvent event;
  event.Sequence = static_cast<uint64_t>(*sequence);
  event.ID = std::move(*canonical_id);
  event.SchemaVersion = static_cast<uint16_t>(*schema);
  event.Kind = *kind;
  event.Timestamp = conversationTime(**timestamp);
  event.Source = *source;
  for (auto [index, field] : {std::pair<size_t, std::optional<std::string>*>{6, &event.AccountID},
                              {7, &event.ChatID},
                              {8, &event.AgentID}}) {
    if (sqlcipher::IsNull(row[index])) continue;
    const std::string* text = Text(row[index]);
    if (text == nullptr) return ErrData;
    *field = *text;
  }
  event.Payload = *payload;
  return event;
}

}  // namespace

base::Result<std::string> runtimeEventJSON(const RuntimeEvent& event) {
  if (!storedDocument(event.Payload)) return ErrConversationEvent;
  std::string out = "{\"sequence\":";
  out += std::to_string(event.Sequence);
  out += ",\"id\":";
  bool ok = sourceString(event.ID, &out);
  out += ",\"schema_version\":";
  out += std::to_string(event.SchemaVersion);
  out += ",\"kind\":";
  ok = ok && sourceString(event.Kind, &out);
  out += ",\"timestamp\":";
  ok = ok && sourceString(event.Timestamp, &out);
  out += ",\"source\":";
  ok = ok && sourceString(event.Source, &out) && AppendText(&out, "account_id", event.AccountID) &&
       AppendText(&out, "chat_id", event.ChatID) && AppendText(&out, "agent_id", event.AgentID);
  if (!ok) return ErrConversationEvent;
  out += ",\"payload\":";
  out += compactJSON(event.Payload);
  out += '}';
  return sourceStructJSON(out);
}

base::Result<std::vector<RuntimeEvent>> runtimeEventsAfterOn(Session& session, uint64_t after,
                                                             int64_t limit) {
  Limits limits = kEventPageLimits;
  limits.Rows = limit;
  const int64_t from = static_cast<int64_t>(std::min(after, kMaxSequence));
  QUORVEL_ASSIGN_OR_RETURN(std::vector<Row> rows,
                           session.Query(kEventsAfter, {from, limit}, limits));
  std::vector<RuntimeEvent> events;
  events.reserve(rows.size());
  for (const Row& row : rows) {
    QUORVEL_ASSIGN_OR_RETURN(RuntimeEvent event, DecodeEventRow(row));
    events.push_back(std::move(event));
  }
  return events;
}

base::Result<uint64_t> eventSequenceOn(Session& session) {
  QUORVEL_ASSIGN_OR_RETURN(std::vector<Row> rows, scalarRows(session, kLatestSequence, {}));
  const int64_t* latest = rows.size() == 1 ? Integer(rows[0][0]) : nullptr;
  if (latest == nullptr || *latest < 0) return ErrData;
  return static_cast<uint64_t>(*latest);
}

// ---- Store operations ----

base::Result<uint64_t> Store::AppendRuntimeEvent(const base::Context& ctx,
                                                 const RuntimeEvent& event) {
  if (!lowerUUID(event.ID) || event.SchemaVersion == 0 || base::TrimSpace(event.Kind).empty() ||
      !storedDocument(event.Payload)) {
    return ErrData;
  }
  std::optional<base::Time> timestamp = parseStoredTime(event.Timestamp);
  if (!timestamp) return errEventTimestamp;
  uint64_t sequence = 0;
  QUORVEL_RETURN_IF_ERROR(update(ctx, [&](Session& s) -> base::Status {
    QUORVEL_RETURN_IF_ERROR(
        s.Exec(kInsertEvent, {event.ID, int64_t{event.SchemaVersion}, event.Kind, stamp(*timestamp),
                              event.Source, nullable(event.AccountID), nullable(event.ChatID),
                              nullable(event.AgentID), event.Payload})
            .status());
    QUORVEL_ASSIGN_OR_RETURN(std::vector<Row> rows, scalarRows(s, kEventSequence, {event.ID}));
    const int64_t* stored = rows.size() == 1 ? Integer(rows[0][0]) : nullptr;
    if (stored == nullptr || *stored < 0) return ErrData;
    sequence = static_cast<uint64_t>(*stored);
    return base::Status();
  }));
  notifyJobs();
  return sequence;
}

base::Result<std::vector<RuntimeEvent>> Store::RuntimeEventsAfter(const base::Context& ctx,
                                                                  uint64_t after, int64_t limit) {
  if (limit < 0) return ErrData;
  std::vector<RuntimeEvent> events;
  QUORVEL_RETURN_IF_ERROR(view(ctx, [&](Session& s) -> base::Status {
    QUORVEL_ASSIGN_OR_RETURN(events,
                             runtimeEventsAfterOn(s, after, std::min(limit, kRuntimeEventPageMax)));
    return base::Status();
  }));
  return events;
}

base::Result<uint64_t> Store::LatestRuntimeEventSequence(const base::Context& ctx) {
  uint64_t latest = 0;
  QUORVEL_RETURN_IF_ERROR(view(ctx, [&](Session& s) -> base::Status {
    QUORVEL_ASSIGN_OR_RETURN(latest, eventSequenceOn(s));
    return base::Status();
  }));
  return latest;
}

}  // namespace quorvel::corestore
