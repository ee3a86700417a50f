#include "storage/corestore/chat/catalog.h"

#include <limits>

#include "base/json_reader.h"
#include "base/text.h"
#include "storage/corestore/catalogs.h"
#include "storage/corestore/chat/surface_log.h"
#include "storage/corestore/errors.h"
#include "storage/corestore/identifiers.h"
#include "storage/corestore/internal/statements.h"
#include "storage/corestore/jobs.h"
#include "storage/corestore/store.h"
#include "storage/corestore/timestamps.h"

namespace quorvel::corestore {

namespace {

constexpr uint64_t kCounterMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kListMax = 1000;

bool Blank(std::string_view text) { return base::TrimSpace(text).empty(); }

OwnedValue::Map SessionPayload(const std::string& id, uint64_t revision, const std::string& agent,
                               const std::string& state) {
  return OwnedValue::Map{{"family", "session"},
                         {"session_id", id},
                         {"revision", revision},
                         {"agent_id", agent},
                         {"state", state}};
}

}  // namespace

bool validChatTitle(const std::optional<std::string>& title) {
  return !title || (base::json::ValidUTF8(*title) && !Blank(*title) && title->size() <= 512);
}

base::Status ensureChannelSessionOn(Session& session, std::string_view account,
                                    std::string_view conversation, std::string_view agent,
                                    base::Time at) {
  if (account == "local" || Blank(account) || Blank(conversation) || Blank(agent) ||
      !validStoreTime(at)) {
    return ErrChatSession;
  }
  QUORVEL_ASSIGN_OR_RETURN(std::optional<ChatSession> active,
                           activeChatSessionOn(session, account, conversation, agent));
  std::string id;
  if (active) {
    id = active->ID;
  } else {
    QUORVEL_ASSIGN_OR_RETURN(id, newUUID());
    static const std::string kInsert =
        conversationSQL("ensure_active_chat_session_on", "INSERT INTO chat_sessions");
    QUORVEL_RETURN_IF_ERROR(
        session
            .Exec(kInsert, {id, std::string(account), std::string(conversation), std::string(agent),
                            std::string("{}"), stamp(at), stamp(at)})
            .status());
    QUORVEL_ASSIGN_OR_RETURN(ChatSession created, requiredChatSessionOn(session, id));
    QUORVEL_RETURN_IF_ERROR(
        appendSurfaceOn(session, &created, surfaceID(id, "session.created"), "session.created",
                        std::nullopt, SessionPayload(id, 1, std::string(agent), "active"), at));
  }
  static const std::string kTouch = conversationSQL("start_agent_run", "UPDATE chat_sessions");
  return session.Exec(kTouch, {stamp(at), id}).status();
}

// ---- Store operations ----

base::Result<ChatSession> Store::EnsureConversationChatSession(const base::Context& ctx,
                                                               std::string_view account,
                                                               std::string_view conversation,
                                                               std::string_view agent,
                                                               base::Time at) {
  corestore::ChatSession ensured;
  QUORVEL_RETURN_IF_ERROR(update(ctx, [&](Session& s) -> base::Status {
    QUORVEL_RETURN_IF_ERROR(ensureChannelSessionOn(s, account, conversation, agent, at));
    QUORVEL_ASSIGN_OR_RETURN(std::optional<corestore::ChatSession> active,
                             activeChatSessionOn(s, account, conversation, agent));
    if (!active) return ErrChatSession;
    ensured = std::move(*active);
    return base::Status();
  }));
  return ensured;
}

base::Result<std::vector<ChatSession>> Store::ListChatSessions(
    const base::Context& ctx, const std::optional<std::string>& agent, bool include_archived,
    int64_t limit) {
  limit = std::clamp<int64_t>(limit, 1, kListMax);
  static const std::string kList = conversationSQL("list_chat_sessions_on", "SELECT session_id");
  std::vector<corestore::ChatSession> sessions;
  QUORVEL_RETURN_IF_ERROR(view(ctx, [&](Session& s) -> base::Status {
    sessions.clear();
    QUORVEL_ASSIGN_OR_RETURN(
        std::vector<Row> rows,
        s.Query(kList, {nullable(agent), int64_t{include_archived ? 1 : 0}, limit},
                Limits{limit, 22, 64 * 1024 * 1024}));
    for (const Row& row : rows) {
      QUORVEL_ASSIGN_OR_RETURN(corestore::ChatSession parsed, parseChatSessionRow(row));
      sessions.push_back(std::move(parsed));
    }
    return base::Status();
  }));
  return sessions;
}

base::Result<CreatedChatSession> Store::CreateChatSession(const base::Context& ctx,
                                                          std::string_view id,
                                                          std::string_view agent,
                                                          const std::optional<std::string>& title,
                                                          const std::optional<std::string>& parent,
                                                          base::Time at) {
  if (!nonNilSurfaceID(id) || Blank(agent) || !base::json::ValidUTF8(agent) ||
      !validChatTitle(title) || (parent && (!lowerUUID(*parent) || *parent == id)) ||
      !validStoreTime(at)) {
    return ErrChatSession;
  }
  const std::string session_id(id);
  const std::string conversation = "tui:" + session_id;
  static const std::string kCreate =
      conversationSQL("create_chat_session", "INSERT INTO chat_sessions");
  CreatedChatSession result;
  QUORVEL_RETURN_IF_ERROR(update(ctx, [&](Session& s) -> base::Status {
    QUORVEL_ASSIGN_OR_RETURN(std::optional<corestore::ChatSession> active,
                             activeChatSessionOn(s, "local", conversation, agent));
    if (active) {
      result = CreatedChatSession{std::move(*active), true};
      return base::Status();
    }
    QUORVEL_RETURN_IF_ERROR(s.Exec(kCreate, {session_id, std::string("local"), conversation,
                                             std::string(agent), nullable(title), std::string("{}"),
                                             nullable(parent), stamp(at), stamp(at)})
                                .status());
    QUORVEL_ASSIGN_OR_RETURN(corestore::ChatSession created, requiredChatSessionOn(s, session_id));
    QUORVEL_ASSIGN_OR_RETURN(std::string event_id, newUUID());
    QUORVEL_RETURN_IF_ERROR(
        appendSurfaceOn(s, &created, event_id, "session.created", std::nullopt,
                        SessionPayload(session_id, 1, std::string(agent), "active"), at));
    QUORVEL_ASSIGN_OR_RETURN(corestore::ChatSession loaded, requiredChatSessionOn(s, session_id));
    result = CreatedChatSession{std::move(loaded), false};
    return base::Status();
  }));
  return result;
}

base::Result<ChatSession> Store::RenameChatSession(const base::Context& ctx, std::string_view id,
                                                   uint64_t expected_revision,
                                                   const std::optional<std::string>& title,
                                                   base::Time at) {
  if (!validChatTitle(title)) return ErrChatSession;
  return mutateChatSession(ctx, id, expected_revision, title, false, at);
}

base::Result<ChatSession> Store::ArchiveChatSession(const base::Context& ctx, std::string_view id,
                                                    uint64_t expected_revision, base::Time at) {
  return mutateChatSession(ctx, id, expected_revision, std::nullopt, true, at);
}

base::Result<ChatSession> Store::mutateChatSession(const base::Context& ctx, std::string_view id,
                                                   uint64_t expected_revision,
                                                   const std::optional<std::string>& title,
                                                   bool archive, base::Time at) {
  if (!lowerUUID(id) || !validStoreTime(at)) return ErrChatSession;
  static const std::string kRename =
      conversationSQL("rename_chat_session_on", "UPDATE chat_sessions");
  static const std::string kArchive =
      conversationSQL("archive_chat_session", "UPDATE chat_sessions");
  corestore::ChatSession result;
  QUORVEL_RETURN_IF_ERROR(update(ctx, [&](Session& s) -> base::Status {
    QUORVEL_ASSIGN_OR_RETURN(std::optional<corestore::ChatSession> current, chatSessionOn(s, id));
    if (!current) return ErrChatSessionMissing;
    if (current->Revision != expected_revision) return ErrChatRevisionConflict;
    if (archive && current->State == "archived") {
      result = std::move(*current);
      return base::Status();
    }
    if (!current->AgentID || current->Revision >= kCounterMax ||
        (archive && current->SessionGeneration >= kCounterMax)) {
      return ErrChatSession;
    }
    const uint64_t revision = current->Revision + 1;
    const std::string now = stamp(at);
    const std::string session_id(id);
    std::string kind = "session.updated";
    std::string state = current->State;
    if (archive) {
      kind = "session.archived";
      state = "archived";
      QUORVEL_RETURN_IF_ERROR(
          s.Exec(kArchive, {static_cast<int64_t>(revision),
                            static_cast<int64_t>(current->SessionGeneration + 1), now, now,
                            session_id, static_cast<int64_t>(expected_revision)})
              .status());
    } else {
      QUORVEL_RETURN_IF_ERROR(s.Exec(kRename, {nullable(title), static_cast<int64_t>(revision), now,
                                               session_id, static_cast<int64_t>(expected_revision)})
                                  .status());
    }
    QUORVEL_ASSIGN_OR_RETURN(std::string event_id, newUUID());
    QUORVEL_RETURN_IF_ERROR(
        appendSurfaceOn(s, &*current, event_id, kind, std::nullopt,
                        SessionPayload(session_id, revision, *current->AgentID, state), at));
    QUORVEL_ASSIGN_OR_RETURN(result, requiredChatSessionOn(s, session_id));
    return base::Status();
  }));
  return result;
}

}  // namespace quorvel::corestore
