#include <algorithm>
#include <map>
#include <set>

#include "storage/corestore/catalogs.h"
#include "storage/corestore/conversation/reads.h"
#include "storage/corestore/errors.h"
#include "storage/corestore/internal/statements.h"
#include "storage/corestore/jobs.h"
#include "storage/corestore/operations.h"
#include "storage/corestore/store.h"
#include "storage/corestore/stored_json.h"
#include "storage/corestore/timestamps.h"

namespace quorvel::corestore {
namespace {

constexpr size_t kListed = 32;  // each list query fetches one row more
constexpr size_t kReceipts = 16;
constexpr size_t kSelected = 16;
constexpr size_t kRecordBudget = 12000;
constexpr size_t kApprovals = 16;
constexpr std::string_view kDeliveryCoverage =
    "bounded request-owned and confirmed destination outbox records; not complete conversation "
    "history";
constexpr std::string_view kApprovalCoverage =
    "at most 16 reviews in the last 24 hours from this agent and conversation generation; each "
    "dispatch state describes only that approval, not every attempt";

using Record = std::map<std::string, std::string>;  // member -> raw JSON value

std::string Quoted(std::string_view text) {
  std::string out;
  if (!sourceString(text, &out)) return "null";
  return out;
}

// A catalog statement of the delivery context with the delivery record expression in place.
std::string deliveryContextSQL(std::string_view prefix) {
  std::string sql = conversationSQL("conversation_delivery_context", prefix);
  static const std::string kRecord = [] {
    const auto& fns = catalogs().conversationQueries.Functions;
    auto it = fns.find("delivery_record");
    return it == fns.end() || it->second.empty() ? std::string() : it->second.front();
  }();
  for (size_t at = sql.find("{DELIVERY_RECORD}"); at != std::string::npos;
       at = sql.find("{DELIVERY_RECORD}", at + kRecord.size())) {
    sql.replace(at, 17, kRecord);
  }
  return sql;
}

// A delivery record as an object of raw member values (numbers keep their text).
base::Result<Record> deliveryJSON(std::string_view text) {
  if (!storedDocument(text)) return ErrData;
  auto members = rawObjectMembers(text);
  if (!members) return ErrData;
  Record r;
  for (const auto& [name, raw] : *members) r[name] = std::string(raw);
  return r;
}

struct Collected {
  std::string record;  // the record text as the query built it
  std::optional<std::string> operation;
  bool owned = false;
};

std::string Encode(const Record& r) {
  std::string out = "{";
  for (const auto& [name, raw] : r) {
    if (out.size() > 1) out.push_back(',');
    out += Quoted(name);
    out.push_back(':');
    out += raw;
  }
  out.push_back('}');
  return CanonicalStoredJSON(out).value_or(std::string());
}

const std::string* Text(const Value& v) { return std::get_if<std::string>(&v); }

bool IntegerAnswer(const std::vector<Row>& rows, int64_t* out) {
  if (rows.size() != 1) return false;
  const int64_t* v = std::get_if<int64_t>(&rows[0][0]);
  if (v == nullptr) return false;
  *out = *v;
  return true;
}

// Items, withheld and history tests and the final members of one record; none when the
// record is dropped.
base::Result<std::optional<Record>> Finish(Session& s, const Collected& c,
                                           const AcceptedOperation& o) {
  static const std::string kItems = deliveryContextSQL("SELECT ordinal");
  static const std::string kWithheld = deliveryContextSQL("SELECT EXISTS");
  static const std::string kHistory = deliveryContextSQL("SELECT context_eligible");
  QUORVEL_ASSIGN_OR_RETURN(Record r, deliveryJSON(c.record));
  auto job = r.find("job_id");
  if (job == r.end()) return ErrData;
  QUORVEL_ASSIGN_OR_RETURN(std::string job_id, decodeText(job->second));
  QUORVEL_ASSIGN_OR_RETURN(std::vector<Row> items,
                           s.Query(kItems, {job_id}, Limits{17, 3, 128 * 1024}));
  bool complete = !items.empty() && items.size() <= kReceipts;
  std::vector<std::string> providers;
  std::string receipts = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    const Row& item = items[i];
    const int64_t* ordinal = std::get_if<int64_t>(&item[0]);
    const std::string* state = Text(item[1]);
    const std::string* provider = Text(item[2]);
    if (ordinal == nullptr || *ordinal < 0 || *ordinal > 4294967295 || state == nullptr ||
        (provider == nullptr && !sqlcipher::IsNull(item[2]))) {
      return ErrData;
    }
    if (*state != "delivered") complete = false;
    if (provider != nullptr) providers.push_back(*provider);
    if (i >= kReceipts) continue;
    if (receipts.size() > 1) receipts.push_back(',');
    receipts += "{\"ordinal\":" + std::to_string(*ordinal) + ",\"provider_transport_id\":" +
                (provider != nullptr ? Quoted(*provider) : std::string("null")) +
                ",\"state\":" + Quoted(*state) + "}";
  }
  receipts.push_back(']');
  const bool succeeded = r["job_state"] == "\"succeeded\"";
  if (!c.owned && !(succeeded && complete)) return std::optional<Record>();

  bool withheld = false;
  for (const std::string& provider : providers) {
    QUORVEL_ASSIGN_OR_RETURN(std::vector<Row> rows,
                             scalarRows(s, kWithheld, {o.AccountID, o.ChatID, provider}));
    int64_t answer = 0;
    if (!IntegerAnswer(rows, &answer)) return ErrData;
    if (answer != 0) withheld = true;
  }
  std::optional<std::string> in_history;
  auto logical = r.find("_logical_message_id");
  if (logical != r.end()) {
    base::Result<std::string> id = decodeText(logical->second);
    r.erase(logical);
    if (id.ok()) {
      QUORVEL_ASSIGN_OR_RETURN(std::vector<Row> rows,
                               scalarRows(s, kHistory, {o.AccountID, o.ChatID, *id}));
      if (!rows.empty()) {
        const int64_t* eligible = std::get_if<int64_t>(&rows[0][0]);
        if (eligible == nullptr) return ErrData;
        if (*eligible == 0) {
          withheld = true;
        } else {
          in_history = std::move(id).value();
        }
      }
    }
  }
  r["text_truncated"] = r["text_truncated"] == "1" ? "true" : "false";
  if (withheld) {
    r["text"] = "null";
    r["reaction"] = "null";
    r["content_withheld"] = Quoted("message changed or no longer available");
  } else if (in_history) {
    r["text"] = "null";
    r["message_id"] = Quoted(*in_history);
    r["content_in_history"] = "true";
  }
  r["operation_id"] = c.operation ? Quoted(*c.operation) : std::string("null");
  r["current_request"] = c.owned ? "true" : "false";
  r["receipts_truncated"] = items.size() > kReceipts ? "true" : "false";
  r["receipts"] = receipts;
  return std::optional<Record>(std::move(r));
}

base::Status EntryChecks(std::string_view id, base::Time now) {
  if (!lowerUUID(id) || !notificationTime(now)) return ErrData;
  return base::Status();
}

base::Result<std::optional<int64_t>> LaneGeneration(Session& s, const AcceptedOperation& o) {
  static const std::string kSQL = jobSQL("conversation_generation", "SELECT");
  QUORVEL_ASSIGN_OR_RETURN(std::vector<Row> rows, scalarRows(s, kSQL, {o.AccountID, o.ChatID}));
  if (rows.empty()) return std::optional<int64_t>();
  const int64_t* generation = std::get_if<int64_t>(&rows[0][0]);
  if (generation == nullptr) return ErrData;
  return std::optional<int64_t>(*generation);
}

}  // namespace

base::Result<std::optional<std::string>> Store::ConversationDeliveryContext(
    const base::Context& ctx, std::string_view id, base::Time now) {
  QUORVEL_RETURN_IF_ERROR(EntryChecks(id, now));
  const std::string window_start = stamp(now.Add(-std::chrono::hours(24)));
  const std::string window_end = stamp(now);
  static const std::string kRecent = deliveryContextSQL("SELECT id");
  static const std::string kOwn =
      deliveryContextSQL("SELECT {DELIVERY_RECORD} FROM jobs AS j WHERE j.kind='delivery' AND (");
  static const std::string kDestination = deliveryContextSQL(
      "SELECT {DELIVERY_RECORD} FROM jobs AS j WHERE j.kind='delivery' AND j.state");
  std::optional<std::string> document;
  QUORVEL_RETURN_IF_ERROR(view(ctx, [&](Session& s) -> base::Status {
    document.reset();
    QUORVEL_ASSIGN_OR_RETURN(std::optional<corestore::AcceptedOperation> read,
                             operationOn(s, id));
    if (!read) return ErrData;
    const corestore::AcceptedOperation o = std::move(*read);
    QUORVEL_ASSIGN_OR_RETURN(std::vector<corestore::AcceptedOperation> turns,
                             requestTurnsOn(s, o.ID));
    corestore::AcceptedOperation root = o;
    if (o.Kind == "agent_turn") {
      QUORVEL_ASSIGN_OR_RETURN(root, continuationRootOn(s, o.ID));
    }
    QUORVEL_ASSIGN_OR_RETURN(std::optional<int64_t> generation, LaneGeneration(s, o));
    if (!o.AgentID || o.CancellationRequested || root.CancellationRequested || !generation ||
        *generation != static_cast<int64_t>(o.Generation)) {
      return base::Status();
    }

    bool truncated = false;
    std::vector<std::pair<std::string, bool>> candidates;  // operation, request-owned
    std::set<std::string> owned;
    for (const corestore::AcceptedOperation& turn : turns) {
      if (turn.LaneSequence > o.LaneSequence) continue;
      candidates.emplace_back(turn.ID, true);
      owned.insert(turn.ID);
    }
    QUORVEL_ASSIGN_OR_RETURN(
        std::vector<Row> recent,
        s.Query(kRecent,
                {o.AccountID, o.ChatID, *o.AgentID, static_cast<int64_t>(o.Generation),
                 static_cast<int64_t>(o.LaneSequence), window_start},
                Limits{33, 1, 8192}));
    if (recent.size() > kListed) truncated = true;
    for (size_t i = 0; i < recent.size() && i < kListed; ++i) {
      const std::string* candidate = Text(recent[i][0]);
      if (candidate == nullptr || !lowerUUID(*candidate)) return ErrData;
      if (owned.count(*candidate) == 0) candidates.emplace_back(*candidate, false);
    }

    std::vector<Collected> collected;
    auto take = [&](const std::vector<Row>& rows, const std::optional<std::string>& op,
                    bool request_owned) -> base::Status {
      if (rows.size() > kListed) truncated = true;
      for (size_t i = 0; i < rows.size() && i < kListed; ++i) {
        const std::string* record = Text(rows[i][0]);
        if (record == nullptr) return ErrData;
        collected.push_back(Collected{*record, op, request_owned});
      }
      return base::Status();
    };
    for (const auto& [candidate, request_owned] : candidates) {
      const std::string low = "delivery:operation:" + candidate + ":";
      const std::string high = "delivery:operation:" + candidate + ";";
      QUORVEL_ASSIGN_OR_RETURN(std::vector<Row> rows,
                               s.Query(kOwn,
                                       {candidate, low, high, *o.AgentID, o.AccountID, o.ChatID,
                                        window_end},
                                       Limits{33, 1, 40 * 1024 * 1024}));
      QUORVEL_RETURN_IF_ERROR(take(rows, candidate, request_owned));
    }
    QUORVEL_ASSIGN_OR_RETURN(std::vector<Row> destination,
                             s.Query(kDestination,
                                     {o.AccountID, o.ChatID, static_cast<int64_t>(o.Generation),
                                      window_start, window_end},
                                     Limits{33, 1, 40 * 1024 * 1024}));
    QUORVEL_RETURN_IF_ERROR(take(destination, std::nullopt, false));

    std::vector<Record> kept;
    for (const Collected& c : collected) {
      QUORVEL_ASSIGN_OR_RETURN(std::optional<Record> record, Finish(s, c, o));
      if (record) kept.push_back(std::move(*record));
    }
    std::stable_sort(kept.begin(), kept.end(), [](const Record& a, const Record& b) {
      const std::string a_at = a.count("created_at") ? a.at("created_at") : std::string();
      const std::string b_at = b.count("created_at") ? b.at("created_at") : std::string();
      if (a_at != b_at) return a_at > b_at;
      const std::string a_id = a.count("job_id") ? a.at("job_id") : std::string();
      const std::string b_id = b.count("job_id") ? b.at("job_id") : std::string();
      return a_id > b_id;
    });
    std::vector<std::string> selected;
    size_t used = 0;
    for (const Record& r : kept) {
      std::string encoded = Encode(r);
      if (encoded.empty()) return ErrData;
      if (selected.size() == kSelected || used + encoded.size() > kRecordBudget) {
        truncated = true;  // an older, smaller record may still fit
        continue;
      }
      used += encoded.size();
      selected.push_back(std::move(encoded));
    }
    if (selected.empty() && !truncated) return base::Status();
    std::reverse(selected.begin(), selected.end());
    std::string deliveries = "[";
    for (size_t i = 0; i < selected.size(); ++i) {
      if (i > 0) deliveries.push_back(',');
      deliveries += selected[i];
    }
    deliveries.push_back(']');
    document = Encode(Record{{"coverage", Quoted(kDeliveryCoverage)},
                             {"deliveries", deliveries},
                             {"truncated", truncated ? "true" : "false"}});
    if (document->empty()) return ErrData;
    return base::Status();
  }));
  return document;
}

base::Result<std::optional<std::string>> Store::ConversationApprovalContext(
    const base::Context& ctx, std::string_view id, base::Time now) {
  QUORVEL_RETURN_IF_ERROR(EntryChecks(id, now));
  static const std::string kSQL = conversationSQL("conversation_approval_context", "SELECT");
  const std::string window_start = stamp(now.Add(-std::chrono::hours(24)));
  const std::string window_end = stamp(now);
  std::optional<std::string> document;
  QUORVEL_RETURN_IF_ERROR(view(ctx, [&](Session& s) -> base::Status {
    document.reset();
    QUORVEL_ASSIGN_OR_RETURN(std::optional<corestore::AcceptedOperation> o, operationOn(s, id));
    if (!o) return ErrData;
    if (!o->AgentID || o->CancellationRequested) return base::Status();
    QUORVEL_ASSIGN_OR_RETURN(
        std::vector<Row> rows,
        s.Query(kSQL,
                {o->AccountID, o->ChatID, *o->AgentID, static_cast<int64_t>(o->Generation),
                 static_cast<int64_t>(o->LaneSequence), window_start, window_end},
                Limits{17, 8, 32 * 1024}));
    if (rows.empty()) return base::Status();
    std::string approvals = "[";
    for (size_t i = 0; i < rows.size() && i < kApprovals; ++i) {
      const Row& row = rows[i];
      const std::string* approval = Text(row[0]);
      const std::string* status = Text(row[1]);
      const std::string* expires = Text(row[3]);
      const std::string* requested = Text(row[4]);
      const std::string* operation = Text(row[6]);
      if (approval == nullptr || status == nullptr || requested == nullptr ||
          operation == nullptr ||
          !oneOf(*status, {"denied", "expired", "pending", "approved", "consumed",
                           "invalidated"})) {
        return ErrData;
      }
      std::optional<base::Time> expiry = expires ? parseStoredTime(*expires) : std::nullopt;
      if (!expiry) return ErrData;
      std::string reported = *status;
      if ((reported == "pending" || reported == "approved") && !(now < *expiry)) {
        reported = "expired";
      }
      const bool never_consumed = sqlcipher::IsNull(row[2]);
      const bool refused = reported == "denied" || reported == "expired" ||
                           reported == "invalidated";
      const std::string* tool = Text(row[5]);
      const std::string* source = Text(row[7]);
      if (approvals.size() > 1) approvals.push_back(',');
      approvals += Encode(Record{
          {"approval_id", Quoted(*approval)},
          {"approval_status", Quoted(reported)},
          {"dispatch_state",
           Quoted(never_consumed && refused ? "not_dispatched" : "not_proven_by_approval")},
          {"tool", tool != nullptr ? Quoted(*tool) : std::string("null")},
          {"operation_id", Quoted(*operation)},
          {"source_transport_id", source != nullptr ? Quoted(*source) : std::string("null")},
          {"requested_at", Quoted(*requested)},
      });
    }
    approvals.push_back(']');
    document = Encode(Record{{"approvals", approvals},
                             {"coverage", Quoted(kApprovalCoverage)},
                             {"truncated", rows.size() > kApprovals ? "true" : "false"}});
    if (document->empty()) return ErrData;
    return base::Status();
  }));
  return document;
}

}  // namespace quorvel::corestore
