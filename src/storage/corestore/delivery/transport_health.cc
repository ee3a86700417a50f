#include "storage/corestore/delivery/transport_health.h"

#include "base/json_reader.h"
#include "storage/corestore/catalogs.h"
#include "storage/corestore/errors.h"
#include "storage/corestore/internal/statements.h"
#include "storage/corestore/store.h"
#include "storage/corestore/stored_json.h"
#include "storage/corestore/timestamps.h"

namespace quorvel::corestore {

namespace {

const std::vector<std::string_view> kConnections = {"disabled",  "pairing_required", "starting",
                                                    "connected", "reconnecting",     "degraded",
                                                    "failed",    "stopped"};
const std::vector<std::string_view> kHistories = {"idle", "syncing", "capped", "error"};

constexpr std::chrono::seconds kReadyAfter{5};

// Reads the optional members of a report: absent or null gives none.
class Optional {
 public:
  explicit Optional(const MemberMap& m) : m_(m) {}
  const std::string* Raw(std::string_view name) const {
    auto it = m_.find(name);
    return it == m_.end() || it->second == "null" ? nullptr : &it->second;
  }
  bool Uint(std::string_view name, std::optional<uint64_t>* out) const {
    if (Raw(name) == nullptr) return true;
    base::Result<uint64_t> v = taskUint(m_, name);
    if (!v.ok()) return false;
    *out = *v;
    return true;
  }
  bool Text(std::string_view name, std::optional<std::string>* out) const {
    const std::string* raw = Raw(name);
    if (raw == nullptr) return true;
    base::Result<std::string> v = decodeText(*raw);
    if (!v.ok()) return false;
    *out = std::move(v).value();
    return true;
  }
  bool Time(std::string_view name, std::optional<base::Time>* out) const {
    const std::string* raw = Raw(name);
    if (raw == nullptr) return true;
    base::Result<std::string> v = decodeText(*raw);
    if (!v.ok()) return false;
    *out = parseStoredTime(*v);
    return out->has_value();
  }

 private:
  const MemberMap& m_;
};

OwnedValue OptionalValue(const std::optional<uint64_t>& v) {
  return v ? OwnedValue(*v) : OwnedValue();
}
OwnedValue OptionalValue(const std::optional<std::string>& v) {
  return v ? OwnedValue(*v) : OwnedValue();
}
OwnedValue OptionalValue(const std::optional<base::Time>& v) {
  return v ? OwnedValue(notificationDate(*v)) : OwnedValue();
}

// The stored state of one row, decoded.
base::Result<TransportHealth> RowRecord(const Row& row) {
  const std::string* state = std::get_if<std::string>(&row[0]);
  if (state == nullptr || !base::json::ValidUTF8(*state)) return ErrTaskResult;
  return DecodeTransportHealth(*state);
}

}  // namespace

base::Result<TransportHealth> DecodeTransportHealth(std::string_view text) {
  base::Result<MemberMap> members = sourceFields(text, {{"account_id", true},
                                                        {"connection", true},
                                                        {"history", true},
                                                        {"imported_messages", true},
                                                        {"database_bytes", false},
                                                        {"reconnect_count", true},
                                                        {"connected_since", false},
                                                        {"last_event", false},
                                                        {"last_error", false},
                                                        {"catchup_poll_millis", false},
                                                        {"catchup_cursor_at", false},
                                                        {"catchup_last_scan_at", false},
                                                        {"catchup_last_scan_millis", false},
                                                        {"catchup_recovered_messages", false},
                                                        {"catchup_last_error", false},
                                                        {"heartbeat_at", false},
                                                        {"updated_at", true}});
  if (!members.ok()) return ErrData;
  const MemberMap& m = *members;
  TransportHealth r;
  base::Result<std::string> account = decodeText(m.at("account_id"));
  base::Result<std::string> connection = taskEnum(m, "connection", kConnections);
  base::Result<std::string> history = taskEnum(m, "history", kHistories);
  base::Result<uint64_t> imported = taskUint(m, "imported_messages");
  base::Result<uint64_t> reconnects = taskUint(m, "reconnect_count");
  if (!account.ok() || !connection.ok() || !history.ok() || !imported.ok() || !reconnects.ok()) {
    return ErrData;
  }
  r.AccountID = std::move(account).value();
  r.Connection = std::move(connection).value();
  r.History = std::move(history).value();
  r.ImportedMessages = *imported;
  r.ReconnectCount = *reconnects;
  if (m.count("catchup_recovered_messages") != 0) {
    base::Result<uint64_t> recovered = taskUint(m, "catchup_recovered_messages");
    if (!recovered.ok()) return ErrData;
    r.CatchupRecoveredMessages = *recovered;
  }
  Optional o(m);
  std::optional<base::Time> updated;
  if (!o.Uint("database_bytes", &r.DatabaseBytes) ||
      !o.Uint("catchup_poll_millis", &r.CatchupPollMillis) ||
      !o.Uint("catchup_last_scan_millis", &r.CatchupLastScanMillis) ||
      !o.Text("last_event", &r.LastEvent) || !o.Text("last_error", &r.LastError) ||
      !o.Text("catchup_last_error", &r.CatchupLastError) ||
      !o.Time("connected_since", &r.ConnectedSince) ||
      !o.Time("catchup_cursor_at", &r.CatchupCursorAt) ||
      !o.Time("catchup_last_scan_at", &r.CatchupLastScanAt) ||
      !o.Time("heartbeat_at", &r.HeartbeatAt) || !o.Time("updated_at", &updated) || !updated) {
    return ErrData;
  }
  r.UpdatedAt = *updated;
  return r;
}

base::Result<std::string> TransportHealth::SourceJSON() const {
  OwnedValue::Map record = {
      {"account_id", AccountID},
      {"connection", Connection},
      {"history", History},
      {"imported_messages", ImportedMessages},
      {"database_bytes", OptionalValue(DatabaseBytes)},
      {"reconnect_count", ReconnectCount},
      {"connected_since", OptionalValue(ConnectedSince)},
      {"last_event", OptionalValue(LastEvent)},
      {"last_error", OptionalValue(LastError)},
      {"catchup_poll_millis", OptionalValue(CatchupPollMillis)},
      {"catchup_cursor_at", OptionalValue(CatchupCursorAt)},
      {"catchup_last_scan_at", OptionalValue(CatchupLastScanAt)},
      {"catchup_last_scan_millis", OptionalValue(CatchupLastScanMillis)},
      {"catchup_recovered_messages", CatchupRecoveredMessages},
      {"catchup_last_error", OptionalValue(CatchupLastError)},
      {"heartbeat_at", OptionalValue(HeartbeatAt)},
      {"updated_at", notificationDate(UpdatedAt)},
  };
  std::optional<std::string> text = encodeOwnedValue(OwnedValue(std::move(record)));
  // The writer's own output must read back: an unknown enumeration value or a time out of
  // range is never stored.
  if (!text || !DecodeTransportHealth(*text).ok()) return ErrData;
  return std::move(*text);
}

bool DeliveryReady(const std::optional<TransportHealth>& record, base::Time now) {
  if (!record || record->Connection != "connected" || !record->ConnectedSince) return false;
  if (record->ConnectedSince->Add(kReadyAfter) > now) return false;
  if (record->CatchupPollMillis) {
    return record->CatchupLastScanAt && *record->CatchupLastScanAt >= *record->ConnectedSince;
  }
  return true;
}

base::Status Store::PutTransportHealth(const base::Context& ctx,
                                       const std::optional<corestore::TransportHealth>& record) {
  if (!record) return ErrData;
  QUORVEL_ASSIGN_OR_RETURN(std::string state, record->SourceJSON());
  static const std::string kSQL = jobSQL("put_transport_health", "INSERT");
  return update(ctx, [&](Session& s) -> base::Status {
    return s.Exec(kSQL, {record->AccountID, state, stamp(record->UpdatedAt)}).status();
  });
}

base::Result<std::optional<TransportHealth>> Store::TransportHealth(const base::Context& ctx,
                                                                    std::string_view account) {
  static const std::string kSQL = jobSQL("transport_health_on", "SELECT");
  std::optional<corestore::TransportHealth> record;
  QUORVEL_RETURN_IF_ERROR(view(ctx, [&](Session& s) -> base::Status {
    record.reset();
    QUORVEL_ASSIGN_OR_RETURN(std::vector<Row> rows,
                             s.Query(kSQL, {std::string(account)}, Limits{1, 1, 16777216}));
    if (rows.empty()) return base::Status();
    QUORVEL_ASSIGN_OR_RETURN(record, RowRecord(rows[0]));
    return base::Status();
  }));
  return record;
}

base::Result<std::vector<TransportHealth>> Store::ListTransportHealth(const base::Context& ctx) {
  static const std::string kSQL = jobSQL("list_transport_health", "SELECT");
  std::vector<corestore::TransportHealth> records;
  QUORVEL_RETURN_IF_ERROR(view(ctx, [&](Session& s) -> base::Status {
    records.clear();
    QUORVEL_ASSIGN_OR_RETURN(std::vector<Row> rows, s.Query(kSQL, {}, Limits{100000, 1, 33554432}));
    for (const Row& row : rows) {
      QUORVEL_ASSIGN_OR_RETURN(corestore::TransportHealth record, RowRecord(row));
      records.push_back(std::move(record));
    }
    return base::Status();
  }));
  return records;
}

}  // namespace quorvel::corestore
