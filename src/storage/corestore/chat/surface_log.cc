#include "storage/corestore/chat/surface_log.h"

#include "base/json_writer.h"
#include "base/sha256.h"
#include "base/text.h"
#include "storage/corestore/catalogs.h"
#include "storage/corestore/chat/surface_contract.h"
#include "storage/corestore/chat/surface_events.h"
#include "storage/corestore/errors.h"
#include "storage/corestore/identifiers.h"
#include "storage/corestore/internal/statements.h"
#include "storage/corestore/jobs.h"
#include "storage/corestore/store.h"
#include "storage/corestore/timestamps.h"

namespace quorvel::corestore {

namespace {

constexpr size_t kEventPageMax = 500;

const int64_t* Integer(const Value& v) { return std::get_if<int64_t>(&v); }

// The event document in the order of its fields, with `sequence`.
base::Result<std::string> EventDocument(const ChatSession& session, std::string_view id,
                                        std::string_view kind,
                                        const std::optional<std::string>& run,
                                        const std::string& payload, uint64_t sequence,
                                        base::Time at) {
  std::string out = "{\"schema_version\":1,\"sequence\":" + std::to_string(sequence);
  bool ok = true;
  auto text = [&](const char* key, std::string_view value) {
    out += ",\"";
    out += key;
    out += "\":";
    ok = ok && sourceString(value, &out);
  };
  text("event_id", id);
  text("emitted_at", notificationDate(at));
  text("account_id", session.AccountID);
  text("chat_id", session.ConversationID);
  if (session.AgentID) text("agent_id", *session.AgentID);
  text("session_id", session.ID);
  if (run) text("run_id", *run);
  text("kind", kind);
  if (!ok) return ErrConversationEvent;
  out += ",\"payload\":";
  out += payload;
  out += '}';
  return sourceStructJSON(out);
}

// The admitted normal text of the event document.
base::Result<std::string> AdmittedEvent(const ChatSession& session, std::string_view id,
                                        std::string_view kind,
                                        const std::optional<std::string>& run,
                                        const std::string& payload, uint64_t sequence,
                                        base::Time at) {
  QUORVEL_ASSIGN_OR_RETURN(std::string document,
                           EventDocument(session, id, kind, run, payload, sequence, at));
  QUORVEL_RETURN_IF_ERROR(validateNewSurfaceEvent(document, session.ID));
  return DecodeSurfaceEvent(document);
}

std::optional<std::string> OptionalMember(const std::map<std::string, std::string, std::less<>>& m,
                                          std::string_view name) {
  auto it = m.find(name);
  if (it == m.end()) return std::nullopt;
  return dtoText(it->second);
}

// A second append of an identifier already stored: the same event, or a refusal.
base::Status SameStoredEvent(const Row& row, const ChatSession& session, std::string_view id,
                             std::string_view kind, const std::optional<std::string>& run,
                             const std::string& normal) {
  const int64_t* sequence = Integer(row[0]);
  const std::string* stored = std::get_if<std::string>(&row[1]);
  if (sequence == nullptr || *sequence <= 0 || stored == nullptr) return ErrChatSession;
  QUORVEL_ASSIGN_OR_RETURN(std::string stored_normal, DecodeSurfaceEvent(*stored));
  if (surfaceEventIdentity(stored_normal).first != static_cast<uint64_t>(*sequence)) {
    return ErrChatSession;
  }
  QUORVEL_RETURN_IF_ERROR(validateNewSurfaceEvent(stored_normal, session.ID));
  auto old_event = dtoMap(stored_normal);
  auto new_event = dtoMap(normal);
  if (dtoText(old_event["event_id"]) != id || dtoText(old_event["session_id"]) != session.ID ||
      dtoText(old_event["kind"]) != kind || !sameText(OptionalMember(old_event, "run_id"), run)) {
    return ErrChatSession;
  }
  auto old_payload = dtoMap(old_event["payload"]);
  auto new_payload = dtoMap(new_event["payload"]);
  const std::string family = dtoText(new_payload["family"]);
  for (const auto& [name, value] : new_payload) {
    // The session's revision may have moved between the two appends.
    if (name == "revision" && (family == "run" || family == "session")) continue;
    auto stored_value = old_payload.find(name);
    if (stored_value == old_payload.end() || stored_value->second != value) return ErrChatSession;
  }
  return base::Status();
}

}  // namespace

std::string surfaceID(std::string_view scope, std::string_view kind) {
  base::Sha256Hasher h;
  h.Update("quorvel-control-surface-v1");
  h.Update("\0", 1);
  h.Update(scope);
  h.Update("\0", 1);
  h.Update(kind);
  return nameUUID(h.Finish());
}

bool sameText(const std::optional<std::string>& a, const std::optional<std::string>& b) {
  return a == b;
}

base::Status appendSurfaceOn(Session& handle, const ChatSession* session, std::string_view id,
                             std::string_view kind, const std::optional<std::string>& run,
                             const OwnedValue::Map& payload, base::Time at) {
  if (session == nullptr || !notificationTime(at) || !lowerUUID(id)) return ErrChatSession;
  std::optional<std::string> payload_json = encodeOwnedValue(payload);
  if (!payload_json) return ErrConversationEvent;
  QUORVEL_ASSIGN_OR_RETURN(std::string normal,
                           AdmittedEvent(*session, id, kind, run, *payload_json, 1, at));
  QUORVEL_ASSIGN_OR_RETURN(
      std::vector<Row> existing,
      handle.Query("SELECT sequence,payload_json FROM runtime_events WHERE event_id=?",
                   {std::string(id)}, Limits{2, 2, 1024 * 1024}));
  if (existing.size() == 1) return SameStoredEvent(existing[0], *session, id, kind, run, normal);
  if (!existing.empty()) return ErrChatSession;

  static const std::string kInsert =
      conversationSQL("insert_surface_event_on", "INSERT INTO runtime_events");
  static const std::string kPayload =
      conversationSQL("insert_surface_event_on", "UPDATE runtime_events");
  static const std::string kSequences =
      conversationSQL("insert_surface_event_on", "UPDATE chat_sessions");
  QUORVEL_ASSIGN_OR_RETURN(
      int64_t inserted,
      handle.Exec(kInsert, {std::string(id), int64_t{1}, std::string(kind), stamp(at),
                            std::string(kSurfaceSource), session->AccountID,
                            session->ConversationID, nullable(session->AgentID)}));
  if (inserted != 1) return ErrChatSession;
  QUORVEL_ASSIGN_OR_RETURN(std::vector<Row> rowid,
                           scalarRows(handle, "SELECT last_insert_rowid()", {}));
  const int64_t* sequence = rowid.size() == 1 ? Integer(rowid[0][0]) : nullptr;
  if (sequence == nullptr || *sequence <= 0) return ErrChatSession;
  QUORVEL_ASSIGN_OR_RETURN(std::string stored, AdmittedEvent(*session, id, kind, run, *payload_json,
                                                             static_cast<uint64_t>(*sequence), at));
  QUORVEL_ASSIGN_OR_RETURN(int64_t updated, handle.Exec(kPayload, {stored, *sequence}));
  if (updated != 1) return ErrChatSession;
  QUORVEL_ASSIGN_OR_RETURN(updated, handle.Exec(kSequences, {*sequence, *sequence, session->ID}));
  if (updated != 1) return ErrChatSession;
  return base::Status();
}

// ---- Store operations ----

base::Result<ChatSession> Store::CreateLocalChatSession(const base::Context& ctx,
                                                        std::string_view id, std::string_view agent,
                                                        base::Time at) {
  if (!nonNilSurfaceID(id) || base::TrimSpace(agent).empty() || !validStoreTime(at)) {
    return ErrChatSession;
  }
  static const std::string kCreate =
      conversationSQL("create_chat_session", "INSERT INTO chat_sessions");
  corestore::ChatSession created;
  QUORVEL_RETURN_IF_ERROR(update(ctx, [&](Session& s) -> base::Status {
    const std::string session_id(id);
    QUORVEL_ASSIGN_OR_RETURN(
        int64_t inserted,
        s.Exec(kCreate, {session_id, std::string("local"), "tui:" + session_id, std::string(agent),
                         Value(), std::string("{}"), Value(), stamp(at), stamp(at)}));
    if (inserted != 1) return ErrChatSession;
    QUORVEL_ASSIGN_OR_RETURN(corestore::ChatSession fresh, requiredChatSessionOn(s, session_id));
    QUORVEL_RETURN_IF_ERROR(appendSurfaceOn(s, &fresh, surfaceID(session_id, "session.created"),
                                            "session.created", std::nullopt,
                                            OwnedValue::Map{{"family", "session"},
                                                            {"session_id", session_id},
                                                            {"revision", fresh.Revision},
                                                            {"agent_id", std::string(agent)},
                                                            {"state", "active"}},
                                            at));
    QUORVEL_ASSIGN_OR_RETURN(created, requiredChatSessionOn(s, session_id));
    return base::Status();
  }));
  return created;
}

base::Result<ChatEventPage> Store::ChatSessionEventsAfter(const base::Context& ctx,
                                                          std::string_view id, uint64_t cursor,
                                                          int64_t limit) {
  const size_t wanted =
      limit <= 0 ? 1 : std::min<size_t>(static_cast<size_t>(limit), kEventPageMax);
  ChatEventPage page;
  page.SessionID = std::string(id);
  page.After = page.Next = cursor;
  static const std::string kOldest = [] {
    std::string sql =
        conversationSQL("chat_session_events_after", "SELECT sequence FROM runtime_events");
    sql.replace(sql.find("{direction}"), 11, "ASC");
    return sql;
  }();
  static const std::string kEvents =
      conversationSQL("chat_session_events_after", "SELECT sequence,payload_json");
  QUORVEL_RETURN_IF_ERROR(view(ctx, [&](Session& s) -> base::Status {
    page.Events.clear();
    page.HasMore = false;
    page.SyncRequired.reset();
    QUORVEL_ASSIGN_OR_RETURN(std::optional<corestore::ChatSession> session, chatSessionOn(s, id));
    if (!session) return ErrChatSessionMissing;
    const uint64_t first = session->FirstEventSequence;
    const uint64_t last = session->LastEventSequence;
    QUORVEL_ASSIGN_OR_RETURN(std::vector<Row> oldest,
                             scalarRows(s, kOldest,
                                        {static_cast<int64_t>(first), static_cast<int64_t>(last),
                                         std::string(kSurfaceSource), std::string(id)}));
    std::optional<uint64_t> retained;
    if (!oldest.empty()) {
      const int64_t* sequence = Integer(oldest[0][0]);
      if (sequence == nullptr || *sequence < 0) return ErrChatSession;
      retained = static_cast<uint64_t>(*sequence);
    }
    if (last < cursor) {
      page.SyncRequired = "cursor " + std::to_string(cursor) + " is ahead of session event tip " +
                          std::to_string(last);
      return base::Status();
    }
    if (retained && *retained > first && *retained > cursor) {
      page.SyncRequired = "session events before retained sequence " + std::to_string(*retained) +
                          " are unavailable; bootstrap required";
      return base::Status();
    }
    if (!retained && cursor < last) {
      page.SyncRequired = "all replayable session events were pruned; bootstrap required";
      return base::Status();
    }
    const int64_t rows_wanted = static_cast<int64_t>(wanted) + 1;
    QUORVEL_ASSIGN_OR_RETURN(
        std::vector<Row> rows,
        s.Query(kEvents,
                {std::string(kSurfaceSource), std::string(id),
                 static_cast<int64_t>(std::min<uint64_t>(cursor, INT64_MAX)), rows_wanted},
                Limits{rows_wanted, 2, 32 * 1024 * 1024}));
    for (const Row& row : rows) {
      const int64_t* sequence = Integer(row[0]);
      const std::string* payload = std::get_if<std::string>(&row[1]);
      if (sequence == nullptr || *sequence <= 0 || payload == nullptr || payload->empty() ||
          payload->size() > kStoredJSONMax || !sourceJSONValid(*payload)) {
        return ErrChatSession;
      }
      base::Result<std::string> normal = DecodeSurfaceEvent(*payload);
      if (!normal.ok()) return ErrChatSession;
      auto [event_sequence, event_session] = surfaceEventIdentity(*normal);
      if (event_sequence != static_cast<uint64_t>(*sequence) || event_session != id) {
        return ErrChatSession;
      }
      page.Events.push_back(std::move(normal).value());
    }
    if (page.Events.size() > wanted) {
      page.Events.resize(wanted);
      page.HasMore = true;
    }
    if (!page.Events.empty()) page.Next = surfaceEventIdentity(page.Events.back()).first;
    return base::Status();
  }));
  return page;
}

}  // namespace quorvel::corestore
