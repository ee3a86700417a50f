#include "storage/corestore/operations.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <set>
#include <utility>
#include <variant>

#include "base/json_reader.h"
#include "storage/corestore/catalogs.h"
#include "storage/corestore/errors.h"
#include "storage/corestore/identifiers.h"
#include "storage/corestore/internal/statements.h"
#include "storage/corestore/jobs.h"
#include "storage/corestore/store.h"
#include "storage/corestore/timestamps.h"

namespace quorvel::corestore {

using base::json::Reader;
using base::json::Token;

namespace {

constexpr size_t kMaxVisited = 64;
constexpr size_t kFrozenOwnMax = 262144;
constexpr size_t kQuotedTextMax = 1048576;
constexpr Limits kOperationRow{1, 19, 41943040};

const std::vector<std::string_view> kKinds = {
    "agent_turn", "agent_steer",   "command",         "delivery",         "schedule",
    "automation", "transcription", "background_task", "image_generation", "interaction_response"};
const std::vector<std::string_view> kStates = {"queued",    "running", "waiting",   "cancelling",
                                               "succeeded", "failed",  "cancelled", "superseded"};
const char* const kLinkKeys[] = {"request_root_operation_id", "task_root_operation_id",
                                 "hil_root_operation_id", "operation_id"};

const std::string* Text(const Value& v) { return std::get_if<std::string>(&v); }
const int64_t* Integer(const Value& v) { return std::get_if<int64_t>(&v); }

bool OptionalText(const Value& v, std::optional<std::string>* out) {
  if (sqlcipher::IsNull(v)) return true;
  const std::string* t = Text(v);
  if (t == nullptr) return false;
  *out = *t;
  return true;
}

bool ExistsAnswer(const std::vector<Row>& rows, size_t column) {
  if (rows.size() != 1 || rows[0].size() <= column) return false;
  const int64_t* v = Integer(rows[0][column]);
  return v != nullptr && *v == 1;
}

bool SameStoredValue(const StoredValue& a, const StoredValue& b);

// An absent member equals a null one.
bool SameMember(const std::map<std::string, StoredValue, std::less<>>* a,
                const std::map<std::string, StoredValue, std::less<>>* b, std::string_view key) {
  static const StoredValue kNull;
  const StoredValue* x = &kNull;
  const StoredValue* y = &kNull;
  if (a != nullptr) {
    if (auto it = a->find(key); it != a->end()) x = &it->second;
  }
  if (b != nullptr) {
    if (auto it = b->find(key); it != b->end()) y = &it->second;
  }
  return SameStoredValue(*x, *y);
}

bool SameStoredValue(const StoredValue& a, const StoredValue& b) {
  if (a.kind != b.kind) return false;
  switch (a.kind) {
    case StoredValue::Kind::kNull:
      return true;
    case StoredValue::Kind::kBool:
      return a.boolean == b.boolean;
    case StoredValue::Kind::kNumber:
    case StoredValue::Kind::kString:
      return a.text == b.text;
    case StoredValue::Kind::kArray:
      if (a.items.size() != b.items.size()) return false;
      for (size_t i = 0; i < a.items.size(); ++i) {
        if (!SameStoredValue(a.items[i], b.items[i])) return false;
      }
      return true;
    case StoredValue::Kind::kObject:
      if (a.members.size() != b.members.size()) return false;
      for (const auto& [key, value] : a.members) {
        auto it = b.members.find(key);
        if (it == b.members.end() || !SameStoredValue(value, it->second)) return false;
      }
      return true;
  }
  return false;
}

// The parents an operation's principal links to, normalised, without itself.
base::Result<std::vector<std::string>> Parents(const AcceptedOperation& op) {
  std::vector<std::string> parents;
  auto principal = principalObject(op);
  if (!principal) return parents;
  for (const char* key : kLinkKeys) {
    auto it = principal->find(key);
    if (it == principal->end() || it->second.kind == StoredValue::Kind::kNull) continue;
    if (it->second.kind != StoredValue::Kind::kString) return ErrData;
    std::optional<std::string> id = normalizedUUID(it->second.text);
    if (!id) return ErrData;
    if (*id != op.ID) parents.push_back(std::move(*id));
  }
  return parents;
}

// A decoded JSON value with its numbers normalised for comparison.
struct Comparable {
  struct NumberText {
    std::string text;
    bool operator==(const NumberText&) const = default;
  };
  std::variant<std::monostate, bool, int64_t, uint64_t, double, NumberText, std::string,
               std::vector<Comparable>, std::map<std::string, Comparable>>
      v;
  bool operator==(const Comparable&) const = default;
};

bool ReadComparable(Reader& r, Token t, Comparable* out) {
  switch (t) {
    case Token::kNull:
      out->v = std::monostate();
      return true;
    case Token::kTrue:
    case Token::kFalse:
      out->v = t == Token::kTrue;
      return true;
    case Token::kString:
      out->v = base::json::Unescape(r.text());
      return true;
    case Token::kNumber: {
      std::string_view lit = r.text();
      const char* b = lit.data();
      const char* e = lit.data() + lit.size();
      if (lit.find_first_of(".eE") == std::string_view::npos && lit != "-0") {
        if (lit[0] == '-') {
          int64_t i = 0;
          auto res = std::from_chars(b, e, i);
          if (res.ec == std::errc() && res.ptr == e) {
            out->v = i;
            return true;
          }
        } else {
          uint64_t u = 0;
          auto res = std::from_chars(b, e, u);
          if (res.ec == std::errc() && res.ptr == e) {
            out->v = u;
            return true;
          }
        }
      }
      double d = 0;
      auto res = std::from_chars(b, e, d);
      if (res.ec == std::errc() && res.ptr == e && std::isfinite(d)) {
        out->v = d;
      } else {
        out->v = Comparable::NumberText{std::string(lit)};
      }
      return true;
    }
    case Token::kBeginArray: {
      std::vector<Comparable> items;
      for (Token n = r.Next(); n != Token::kEndArray; n = r.Next()) {
        Comparable item;
        if (!ReadComparable(r, n, &item)) return false;
        items.push_back(std::move(item));
      }
      out->v = std::move(items);
      return true;
    }
    case Token::kBeginObject: {
      std::map<std::string, Comparable> members;
      for (Token n = r.Next(); n != Token::kEndObject; n = r.Next()) {
        if (n != Token::kKey) return false;
        std::string key = base::json::Unescape(r.text());
        Comparable value;
        if (!ReadComparable(r, r.Next(), &value)) return false;
        members[std::move(key)] = std::move(value);
      }
      out->v = std::move(members);
      return true;
    }
    default:
      return false;
  }
}

std::optional<Comparable> DecodeComparable(std::string_view text) {
  Reader r(text);
  Comparable value;
  if (!ReadComparable(r, r.Next(), &value) || r.Next() != Token::kEnd) return std::nullopt;
  return value;
}

}  // namespace

// ---- rows and relations ----

base::Result<AcceptedOperation> parseOperationRow(const Row& row) {
  if (row.size() != 19) return ErrData;
  AcceptedOperation op;
  for (auto [index, field] : {std::pair<size_t, std::string*>{0, &op.ID},
                              {1, &op.Kind},
                              {2, &op.State},
                              {3, &op.AccountID},
                              {4, &op.ChatID},
                              {10, &op.PrincipalJSON},
                              {11, &op.AuthorityFingerprint},
                              {15, &op.CreatedAt},
                              {16, &op.UpdatedAt}}) {
    const std::string* t = Text(row[index]);
    if (t == nullptr) return ErrData;
    *field = *t;
  }
  for (auto [index, field] : {std::pair<size_t, std::optional<std::string>*>{5, &op.AgentID},
                              {6, &op.SourceTransportID},
                              {13, &op.JobID},
                              {17, &op.ResultJSON},
                              {18, &op.Error}}) {
    if (!OptionalText(row[index], field)) return ErrData;
  }
  for (auto [index, field] : {std::pair<size_t, uint64_t*>{7, &op.SourceRevision},
                              {8, &op.LaneSequence},
                              {9, &op.Generation}}) {
    const int64_t* i = Integer(row[index]);
    if (i == nullptr || *i < 0) return ErrData;
    *field = static_cast<uint64_t>(*i);
  }
  if (!sqlcipher::IsNull(row[12])) {
    const int64_t* revision = Integer(row[12]);
    if (revision == nullptr) return ErrData;
    op.ConfigRevision = *revision;
  }
  const int64_t* cancelled = Integer(row[14]);
  if (cancelled == nullptr) return ErrData;
  op.CancellationRequested = *cancelled != 0;
  if (!lowerUUID(op.ID) || !storedDocument(op.PrincipalJSON) ||
      (op.JobID && !lowerUUID(*op.JobID)) || (op.ResultJSON && !storedDocument(*op.ResultJSON))) {
    return ErrData;
  }
  if (!oneOf(op.Kind, kKinds) || !oneOf(op.State, kStates)) return ErrData;
  if (!parseStoredTime(op.CreatedAt) || !parseStoredTime(op.UpdatedAt)) return ErrData;
  return op;
}

std::optional<std::map<std::string, StoredValue, std::less<>>> principalObject(
    const AcceptedOperation& operation) {
  auto decoded = decodeApprovalObject(operation.PrincipalJSON);
  if (!decoded.ok()) return std::nullopt;
  return std::move(decoded).value();
}

bool sameOperationAuthority(const AcceptedOperation& a, const AcceptedOperation& b) {
  if (a.AccountID != b.AccountID || a.ChatID != b.ChatID || a.AgentID != b.AgentID ||
      a.Generation != b.Generation) {
    return false;
  }
  auto pa = principalObject(a);
  auto pb = principalObject(b);
  for (const char* key : {"sender_id", "owner_id", "role", "origin", "delegation_chain"}) {
    if (!SameMember(pa ? &*pa : nullptr, pb ? &*pb : nullptr, key)) return false;
  }
  return true;
}

base::Result<std::optional<AcceptedOperation>> operationOn(Session& session, std::string_view id) {
  static const std::string kSQL = jobSQL("operation_on", "SELECT");
  QUORVEL_ASSIGN_OR_RETURN(std::vector<Row> rows,
                           session.Query(kSQL, {std::string(id)}, kOperationRow));
  if (rows.empty()) return std::optional<AcceptedOperation>();
  QUORVEL_ASSIGN_OR_RETURN(AcceptedOperation op, parseOperationRow(rows.front()));
  return std::optional<AcceptedOperation>(std::move(op));
}

base::Result<AcceptedOperation> continuationRootOn(Session& session, std::string_view id) {
  QUORVEL_ASSIGN_OR_RETURN(std::optional<AcceptedOperation> start, operationOn(session, id));
  if (!start) return ErrData;
  struct Entry {
    AcceptedOperation op;
    std::set<std::string> path;
  };
  std::vector<Entry> stack;
  stack.push_back({*start, {}});
  std::set<std::string> visited;
  std::set<std::string> roots;
  while (!stack.empty()) {
    Entry entry = std::move(stack.back());
    stack.pop_back();
    // A link path that returns to one of its own operations is a cycle; two links that
    // reach one common root (a diamond) are not.
    if (!entry.path.insert(entry.op.ID).second) return ErrData;
    if (!visited.insert(entry.op.ID).second) continue;
    if (visited.size() > kMaxVisited) return ErrData;
    if (!sameOperationAuthority(*start, entry.op)) return ErrData;
    QUORVEL_ASSIGN_OR_RETURN(std::vector<std::string> parents, Parents(entry.op));
    if (parents.empty()) {
      roots.insert(entry.op.ID);
      continue;
    }
    std::sort(parents.begin(), parents.end());
    for (const std::string& parent : parents) {
      QUORVEL_ASSIGN_OR_RETURN(std::optional<AcceptedOperation> op, operationOn(session, parent));
      if (!op) return ErrData;
      stack.push_back({std::move(*op), entry.path});
    }
  }
  if (roots.size() != 1) return ErrData;
  QUORVEL_ASSIGN_OR_RETURN(std::optional<AcceptedOperation> root,
                           operationOn(session, *roots.begin()));
  if (!root || root->Kind != "agent_turn" || !root->AgentID) return ErrData;
  return std::move(*root);
}

base::Result<std::vector<AcceptedOperation>> requestTurnsOn(Session& session, std::string_view id) {
  QUORVEL_ASSIGN_OR_RETURN(std::optional<AcceptedOperation> op, operationOn(session, id));
  if (!op) return ErrData;
  if (op->Kind != "agent_turn") return std::vector<AcceptedOperation>{std::move(*op)};
  QUORVEL_ASSIGN_OR_RETURN(AcceptedOperation root, continuationRootOn(session, id));
  static const std::string kSQL = jobSQL("request_turns_on", "WITH RECURSIVE");
  QUORVEL_ASSIGN_OR_RETURN(
      std::vector<Row> rows,
      session.Query(kSQL, {root.ID, root.AccountID, root.ChatID, nullable(root.AgentID)},
                    Limits{65, 1, 8192}));
  if (rows.size() > kMaxVisited) return ErrData;
  std::vector<AcceptedOperation> turns;
  for (const Row& row : rows) {
    const std::string* turn = Text(row[0]);
    if (turn == nullptr) return ErrData;
    QUORVEL_ASSIGN_OR_RETURN(AcceptedOperation turn_root, continuationRootOn(session, *turn));
    if (turn_root.ID != root.ID) return ErrData;
    QUORVEL_ASSIGN_OR_RETURN(std::optional<AcceptedOperation> read, operationOn(session, *turn));
    if (!read) return ErrData;
    turns.push_back(std::move(*read));
  }
  return turns;
}

base::Result<std::string> operationEffectStatusOn(Session& session, std::string_view id) {
  static const std::vector<std::string> kSQL = jobStatements("operation_effect_status_on", 2);
  QUORVEL_ASSIGN_OR_RETURN(std::vector<AcceptedOperation> turns, requestTurnsOn(session, id));
  bool unknown = false;
  bool confirmed = false;
  for (const AcceptedOperation& turn : turns) {
    QUORVEL_ASSIGN_OR_RETURN(std::vector<Row> intents, scalarRows(session, kSQL[0], {turn.ID}));
    if (ExistsAnswer(intents, 0)) unknown = true;
    // Delivered intents of other turns of the request do not confirm this one.
    if (turn.ID == id && ExistsAnswer(intents, 1)) confirmed = true;
    std::vector<std::string> sources{"operation:" + turn.ID};
    if (turn.SourceTransportID) sources.push_back(*turn.SourceTransportID);
    if (auto principal = principalObject(turn)) {
      auto it = principal->find("transport_id");
      if (it != principal->end() && it->second.kind == StoredValue::Kind::kString) {
        sources.push_back(it->second.text);
      }
    }
    for (const std::string& source : sources) {
      QUORVEL_ASSIGN_OR_RETURN(
          std::vector<Row> effects,
          scalarRows(session, kSQL[1], {turn.AccountID, turn.ChatID, source, std::string(id)}));
      if (ExistsAnswer(effects, 0)) unknown = true;
      if (ExistsAnswer(effects, 1)) confirmed = true;
    }
  }
  if (unknown) return std::string("unknown");
  return std::string(confirmed ? "confirmed" : "none");
}

base::Result<bool> backgroundOwnedOn(Session& session, std::string_view id) {
  static const std::string kSQL = jobSQL("background_owned_on", "SELECT EXISTS");
  QUORVEL_ASSIGN_OR_RETURN(std::vector<Row> rows, scalarRows(session, kSQL, {std::string(id)}));
  return ExistsAnswer(rows, 0);
}

// ---- frozen context and result ----

base::Status validateFrozenContext(std::string_view text) {
  if (!storedDocument(text)) return ErrData;
  size_t allowance = 0;
  if (auto members = rawObjectMembers(text)) {
    for (const auto& [name, raw] : *members) {
      if (name != "quoted_message") continue;
      auto quoted = rawObjectMembers(raw);
      if (!quoted) break;
      for (const auto& [qname, qraw] : *quoted) {
        if (qname != "text" || qraw == "null") continue;
        base::Result<std::string> quoted_text = decodeText(qraw);
        if (!quoted_text.ok()) break;
        if (quoted_text->size() > kQuotedTextMax) return ErrData;
        std::optional<std::string> owned = encodeOwnedValue(
            OwnedValue(OwnedValue::Map{{"kind", OwnedValue("text")},
                                       {"text", OwnedValue(*quoted_text)},
                                       {"entities", OwnedValue(OwnedValue::List{})}}));
        if (!owned || owned->size() > kQuotedTextMax) return ErrData;
        std::string encoded;
        if (!sourceString(*quoted_text, &encoded)) return ErrData;
        allowance = encoded.size() > 4 ? encoded.size() - 4 : 0;
        break;
      }
      break;
    }
  }
  if (text.size() - std::min(allowance, text.size()) > kFrozenOwnMax) return ErrData;
  return base::Status();
}

base::Result<std::string> mergeFrozenContext(std::string_view stored, std::string_view incoming) {
  auto have = rawObjectMembers(stored);
  auto add = rawObjectMembers(incoming);
  if (!have || !add) return std::string(stored);
  std::map<std::string, std::string_view> merged;
  bool quoted = false;
  for (const auto& [name, raw] : *have) {
    if (name == "quoted_message") quoted = true;
    merged.emplace(name, raw);
  }
  for (const auto& [name, raw] : *add) {
    // Once a quoted message is stored, its retention is fixed with it.
    if (quoted && name == "quoted_text_retention") continue;
    merged.emplace(name, raw);  // stored members are never replaced
  }
  std::string out = "{";
  bool first = true;
  for (const auto& [name, raw] : merged) {
    if (!first) out += ',';
    first = false;
    if (!sourceString(name, &out)) return ErrData;
    out += ':';
    out.append(raw);
  }
  out += '}';
  return out;
}

bool sourceValuesEqual(std::string_view a, std::string_view b) {
  std::optional<Comparable> x = DecodeComparable(a);
  std::optional<Comparable> y = DecodeComparable(b);
  return x && y && *x == *y;
}

base::Result<std::string> checkpointOperationResultOn(Session& session, std::string_view id,
                                                      std::string_view result, base::Time now) {
  static const std::vector<std::string> kSQL = jobStatements("checkpoint_operation_result", 2);
  QUORVEL_ASSIGN_OR_RETURN(
      int64_t stored, session.Exec(kSQL[0], {std::string(result), stamp(now), std::string(id)}));
  if (stored == 1) {
    QUORVEL_RETURN_IF_ERROR(reconcileProvenResult(session, id, now));
    return std::string(result);
  }
  QUORVEL_ASSIGN_OR_RETURN(std::vector<Row> rows, scalarRows(session, kSQL[1], {std::string(id)}));
  if (rows.size() != 1) return ErrData;
  const std::string* existing = Text(rows[0][0]);
  // A repeated checkpoint of an equal value returns the first writer's bytes.
  if (existing == nullptr || !storedDocument(*existing) || !sourceValuesEqual(*existing, result)) {
    return ErrData;
  }
  return *existing;
}

// ---- Store operations ----

base::Result<std::optional<AcceptedOperation>> Store::AcceptedOperation(const base::Context& ctx,
                                                                        std::string_view id) {
  std::optional<corestore::AcceptedOperation> op;
  QUORVEL_RETURN_IF_ERROR(view(ctx, [&](Session& s) -> base::Status {
    QUORVEL_ASSIGN_OR_RETURN(op, operationOn(s, id));
    return base::Status();
  }));
  return op;
}

base::Result<AcceptedOperation> Store::ContinuationRoot(const base::Context& ctx,
                                                        std::string_view id) {
  std::optional<corestore::AcceptedOperation> root;
  QUORVEL_RETURN_IF_ERROR(view(ctx, [&](Session& s) -> base::Status {
    QUORVEL_ASSIGN_OR_RETURN(root, continuationRootOn(s, id));
    return base::Status();
  }));
  return std::move(*root);
}

base::Result<std::string> Store::OperationEffectStatus(const base::Context& ctx,
                                                       std::string_view id) {
  std::string status;
  QUORVEL_RETURN_IF_ERROR(view(ctx, [&](Session& s) -> base::Status {
    QUORVEL_ASSIGN_OR_RETURN(status, operationEffectStatusOn(s, id));
    return base::Status();
  }));
  return status;
}

base::Result<bool> Store::OperationHasAcceptedBackgroundWork(const base::Context& ctx,
                                                             std::string_view id) {
  bool owned = false;
  QUORVEL_RETURN_IF_ERROR(view(ctx, [&](Session& s) -> base::Status {
    QUORVEL_ASSIGN_OR_RETURN(owned, backgroundOwnedOn(s, id));
    return base::Status();
  }));
  return owned;
}

base::Result<bool> Store::OperationHasPendingWait(const base::Context& ctx, std::string_view id,
                                                  base::Time now) {
  if (!validStoreTime(now)) return ErrData;
  static const std::string kSQL = jobSQL("operation_has_pending_wait", "SELECT EXISTS");
  bool waiting = false;
  QUORVEL_RETURN_IF_ERROR(view(ctx, [&](Session& s) -> base::Status {
    QUORVEL_ASSIGN_OR_RETURN(std::vector<Row> rows,
                             scalarRows(s, kSQL, {std::string(id), stamp(now)}));
    waiting = ExistsAnswer(rows, 0);
    return base::Status();
  }));
  return waiting;
}

base::Result<std::optional<AcceptedOperation>> Store::AcceptedOperationForSource(
    const base::Context& ctx, std::string_view account, std::string_view chat,
    std::string_view source) {
  static const std::string kSQL = jobSQL("accepted_operation_for_source", "SELECT");
  std::optional<corestore::AcceptedOperation> op;
  QUORVEL_RETURN_IF_ERROR(view(ctx, [&](Session& s) -> base::Status {
    QUORVEL_ASSIGN_OR_RETURN(
        std::vector<Row> rows,
        s.Query(kSQL, {std::string(account), std::string(chat), std::string(source)},
                kOperationRow));
    if (rows.empty()) return base::Status();
    QUORVEL_ASSIGN_OR_RETURN(op, parseOperationRow(rows.front()));
    return base::Status();
  }));
  return op;
}

base::Result<std::string> Store::FreezeOperationContext(const base::Context& ctx,
                                                        std::string_view id,
                                                        std::string_view context, base::Time now) {
  QUORVEL_RETURN_IF_ERROR(validateFrozenContext(context));
  if (!validStoreTime(now)) return ErrData;
  static const std::vector<std::string> kSQL = jobStatements("freeze_operation_context", 2);
  std::string frozen;
  QUORVEL_RETURN_IF_ERROR(update(ctx, [&](Session& s) -> base::Status {
    QUORVEL_ASSIGN_OR_RETURN(std::vector<Row> rows, scalarRows(s, kSQL[0], {std::string(id)}));
    if (rows.size() != 1) return ErrData;
    if (sqlcipher::IsNull(rows[0][0])) {
      frozen = std::string(context);
    } else {
      const std::string* stored = Text(rows[0][0]);
      if (stored == nullptr || !storedDocument(*stored)) return ErrData;
      QUORVEL_ASSIGN_OR_RETURN(frozen, mergeFrozenContext(*stored, context));
    }
    QUORVEL_RETURN_IF_ERROR(validateFrozenContext(frozen));
    QUORVEL_RETURN_IF_ERROR(s.Exec(kSQL[1], {frozen, stamp(now), std::string(id)}).status());
    QUORVEL_ASSIGN_OR_RETURN(std::vector<Row> again, scalarRows(s, kSQL[0], {std::string(id)}));
    if (again.size() != 1 || Text(again[0][0]) == nullptr || *Text(again[0][0]) != frozen) {
      return ErrData;
    }
    return base::Status();
  }));
  return frozen;
}

base::Result<std::string> Store::CheckpointOperationResult(const base::Context& ctx,
                                                           std::string_view id,
                                                           std::string_view result,
                                                           base::Time now) {
  if (!storedDocument(result) || !validStoreTime(now)) return ErrData;
  std::string stored;
  QUORVEL_RETURN_IF_ERROR(update(ctx, [&](Session& s) -> base::Status {
    QUORVEL_ASSIGN_OR_RETURN(stored, checkpointOperationResultOn(s, id, result, now));
    return base::Status();
  }));
  return stored;
}

}  // namespace quorvel::corestore
