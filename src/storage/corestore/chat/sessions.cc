#include "storage/corestore/chat/sessions.h"

#include <charconv>
#include <set>

#include "base/json_reader.h"
#include "base/text.h"
#include "storage/corestore/catalogs.h"
#include "storage/corestore/chat/surface_contract.h"
#include "storage/corestore/errors.h"
#include "storage/corestore/identifiers.h"
#include "storage/corestore/internal/statements.h"
#include "storage/corestore/store.h"
#include "storage/corestore/stored_json.h"
#include "storage/corestore/timestamps.h"

namespace quorvel::corestore {

namespace {

constexpr Limits kSessionRow{1, 22, 64 * 1024 * 1024};
constexpr size_t kSnapshotMax = 32 * 1024 * 1024;
constexpr size_t kSmallArrayMax = 4 * 1024 * 1024;
constexpr size_t kLargeArrayMax = 16 * 1024 * 1024;
constexpr size_t kQueueMax = 1024;

using Fields = std::map<std::string, bool, std::less<>>;

// The members of one sub-document element, read strictly.
base::Result<MemberMap> Element(std::string_view raw, const Fields& names) {
  base::Result<MemberMap> members = strictNotificationFields(raw, names);
  if (!members.ok()) return ErrChatSession;
  return members;
}

std::optional<std::string_view> Member(const MemberMap& m, std::string_view name) {
  auto it = m.find(name);
  if (it == m.end()) return std::nullopt;
  return std::string_view(it->second);
}

// A bare decimal literal of an unsigned 64-bit value.
base::Result<uint64_t> Counter(std::optional<std::string_view> raw) {
  if (!raw || raw->empty() || raw->find_first_not_of("0123456789") != std::string_view::npos) {
    return ErrChatSession;
  }
  uint64_t v = 0;
  auto r = std::from_chars(raw->data(), raw->data() + raw->size(), v);
  if (r.ec != std::errc() || r.ptr != raw->data() + raw->size()) return ErrChatSession;
  return v;
}

// A JSON string (null refused).
base::Result<std::string> TextMember(std::optional<std::string_view> raw) {
  if (!raw) return ErrChatSession;
  base::Result<std::string> text = decodeText(*raw);
  if (!text.ok()) return ErrChatSession;
  return text;
}

const std::string* RowText(const Value& v) {
  const std::string* t = std::get_if<std::string>(&v);
  return t != nullptr && base::json::ValidUTF8(*t) ? t : nullptr;
}

// NULL or a valid UTF-8 text.
bool OptionalRowText(const Value& v, std::optional<std::string>* out) {
  if (sqlcipher::IsNull(v)) return true;
  const std::string* t = RowText(v);
  if (t == nullptr) return false;
  *out = *t;
  return true;
}

bool RowCounter(const Value& v, uint64_t* out) {
  const int64_t* i = std::get_if<int64_t>(&v);
  if (i == nullptr || *i < 0) return false;
  *out = static_cast<uint64_t>(*i);
  return true;
}

}  // namespace

base::Result<std::vector<std::string>> chatArray(std::string_view text, size_t maximum) {
  size_t first = text.find_first_not_of(" \t\r\n");
  if (text.empty() || text.size() > maximum || first == std::string_view::npos ||
      text[first] != '[' || !sourceJSONValid(text)) {
    return ErrChatSession;
  }
  return dtoItems(text);
}

base::Result<std::string> chatID(std::string_view raw) {
  base::Result<std::string> text = decodeText(raw);
  if (!text.ok()) return ErrChatSession;
  std::optional<std::string> id = normalizedUUID(*text);
  if (!id) return ErrChatSession;
  return std::move(*id);
}

base::Result<std::optional<std::string>> chatOptionalText(std::optional<std::string_view> raw) {
  if (!raw || *raw == "null") return std::optional<std::string>();
  QUORVEL_ASSIGN_OR_RETURN(std::string text, TextMember(raw));
  return std::optional<std::string>(std::move(text));
}

base::Result<std::optional<std::string>> chatOptionalID(std::optional<std::string_view> raw) {
  if (!raw || *raw == "null") return std::optional<std::string>();
  QUORVEL_ASSIGN_OR_RETURN(std::string id, chatID(*raw));
  return std::optional<std::string>(std::move(id));
}

base::Result<base::Time> chatDate(std::string_view raw) {
  base::Result<std::optional<base::Time>> t = notificationOptionalTime(raw);
  if (!t.ok() || !t->has_value()) return ErrChatSession;
  return **t;
}

base::Result<std::vector<ChatQueueItem>> decodeChatQueue(std::string_view text) {
  QUORVEL_ASSIGN_OR_RETURN(std::vector<std::string> elements, chatArray(text, kSmallArrayMax));
  if (elements.size() > kQueueMax) return ErrChatSession;
  static const Fields kNames{{"item_id", true}, {"state", true}, {"payload", true}};
  std::vector<ChatQueueItem> queue;
  std::set<std::string> seen;
  for (const std::string& element : elements) {
    QUORVEL_ASSIGN_OR_RETURN(MemberMap m, Element(element, kNames));
    ChatQueueItem item;
    QUORVEL_ASSIGN_OR_RETURN(item.ID, chatID(m["item_id"]));
    if (item.ID == "00000000-0000-0000-0000-000000000000" || !seen.insert(item.ID).second) {
      return ErrChatSession;
    }
    QUORVEL_ASSIGN_OR_RETURN(item.State, TextMember(Member(m, "state")));
    std::string_view state = base::TrimSpace(item.State);
    if (state.empty() || state == "leased") return ErrChatSession;
    const std::string& payload = m["payload"];
    size_t first = payload.find_first_not_of(" \t\r\n");
    if (first == std::string::npos || payload[first] != '{') return ErrChatSession;
    item.PayloadJSON = payload;
    queue.push_back(std::move(item));
  }
  return queue;
}

base::Result<std::vector<ChatPartialDescriptor>> decodeChatPartials(std::string_view text) {
  QUORVEL_ASSIGN_OR_RETURN(std::vector<std::string> elements, chatArray(text, kLargeArrayMax));
  static const Fields kNames{{"run_id", true},           {"stream_epoch", true},
                             {"accumulated_text", true}, {"through_ordinal", true},
                             {"updated_at", true},       {"replay", false}};
  static const Fields kDelta{{"ordinal", true}, {"text", true}};
  std::vector<ChatPartialDescriptor> partials;
  for (const std::string& element : elements) {
    QUORVEL_ASSIGN_OR_RETURN(MemberMap m, Element(element, kNames));
    ChatPartialDescriptor partial;
    QUORVEL_ASSIGN_OR_RETURN(partial.RunID, chatID(m["run_id"]));
    QUORVEL_ASSIGN_OR_RETURN(partial.StreamEpoch, chatID(m["stream_epoch"]));
    QUORVEL_ASSIGN_OR_RETURN(partial.ThroughOrdinal, Counter(Member(m, "through_ordinal")));
    QUORVEL_ASSIGN_OR_RETURN(partial.UpdatedAt, chatDate(m["updated_at"]));
    QUORVEL_ASSIGN_OR_RETURN(partial.AccumulatedText, TextMember(Member(m, "accumulated_text")));
    if (std::optional<std::string_view> replay = Member(m, "replay")) {
      QUORVEL_ASSIGN_OR_RETURN(std::vector<std::string> deltas, chatArray(*replay, kLargeArrayMax));
      for (const std::string& delta : deltas) {
        QUORVEL_ASSIGN_OR_RETURN(MemberMap d, Element(delta, kDelta));
        ChatTextDelta out;
        QUORVEL_ASSIGN_OR_RETURN(out.Ordinal, Counter(Member(d, "ordinal")));
        QUORVEL_ASSIGN_OR_RETURN(out.Text, TextMember(Member(d, "text")));
        partial.Replay.push_back(std::move(out));
      }
    }
    partials.push_back(std::move(partial));
  }
  return partials;
}

base::Result<std::vector<ChatAttachmentLease>> decodeChatAttachments(std::string_view text) {
  QUORVEL_ASSIGN_OR_RETURN(std::vector<std::string> elements, chatArray(text, kSmallArrayMax));
  static const Fields kNames{
      {"upload_id", true},  {"artifact_digest", true}, {"mime_type", true},
      {"byte_size", true},  {"state", true},           {"staged_at", true},
      {"expires_at", true}, {"display_name", false},   {"consumed_by_run_id", false}};
  std::vector<ChatAttachmentLease> leases;
  for (const std::string& element : elements) {
    QUORVEL_ASSIGN_OR_RETURN(MemberMap m, Element(element, kNames));
    ChatAttachmentLease lease;
    QUORVEL_ASSIGN_OR_RETURN(lease.UploadID, chatID(m["upload_id"]));
    QUORVEL_ASSIGN_OR_RETURN(lease.ByteSize, Counter(Member(m, "byte_size")));
    QUORVEL_ASSIGN_OR_RETURN(lease.DisplayName, chatOptionalText(Member(m, "display_name")));
    QUORVEL_ASSIGN_OR_RETURN(lease.ConsumedByRunID,
                             chatOptionalID(Member(m, "consumed_by_run_id")));
    QUORVEL_ASSIGN_OR_RETURN(lease.ArtifactDigest, TextMember(Member(m, "artifact_digest")));
    QUORVEL_ASSIGN_OR_RETURN(lease.MIMEType, TextMember(Member(m, "mime_type")));
    QUORVEL_ASSIGN_OR_RETURN(lease.State, TextMember(Member(m, "state")));
    if (!oneOf(lease.State, {"staged", "consumed", "expired", "released"})) return ErrChatSession;
    QUORVEL_ASSIGN_OR_RETURN(lease.StagedAt, chatDate(m["staged_at"]));
    QUORVEL_ASSIGN_OR_RETURN(lease.ExpiresAt, chatDate(m["expires_at"]));
    leases.push_back(std::move(lease));
  }
  return leases;
}

base::Result<ChatSession> parseChatSessionRow(const Row& row) {
  if (row.size() != 22) return ErrChatSession;
  const int64_t* schema = std::get_if<int64_t>(&row[1]);
  if (schema == nullptr || *schema != 1) return ErrChatSession;
  ChatSession s;
  const std::string* id = RowText(row[0]);
  const std::string* account = RowText(row[2]);
  const std::string* conversation = RowText(row[3]);
  const std::string* state = RowText(row[6]);
  const std::string* snapshot = RowText(row[12]);
  if (id == nullptr || account == nullptr || conversation == nullptr || state == nullptr ||
      snapshot == nullptr) {
    return ErrChatSession;
  }
  std::optional<std::string> canonical = normalizedUUID(*id);
  if (!canonical || (*state != "active" && *state != "archived")) return ErrChatSession;
  s.ID = std::move(*canonical);
  s.AccountID = *account;
  s.ConversationID = *conversation;
  s.State = *state;
  if (!OptionalRowText(row[4], &s.AgentID) || !OptionalRowText(row[5], &s.Title) ||
      !OptionalRowText(row[18], &s.ParentSessionID)) {
    return ErrChatSession;
  }
  if (s.ParentSessionID) {
    std::optional<std::string> parent = normalizedUUID(*s.ParentSessionID);
    if (!parent) return ErrChatSession;
    s.ParentSessionID = std::move(parent);
  }
  for (auto [index, field] : {std::pair<size_t, uint64_t*>{7, &s.Revision},
                              {8, &s.SessionGeneration},
                              {9, &s.QueueGeneration},
                              {10, &s.PartialGeneration},
                              {11, &s.AttachmentGeneration},
                              {16, &s.FirstEventSequence},
                              {17, &s.LastEventSequence}}) {
    if (!RowCounter(row[index], field)) return ErrChatSession;
  }
  if (snapshot->size() > kSnapshotMax || !sourceJSONValid(*snapshot)) return ErrChatSession;
  s.SnapshotJSON = *snapshot;
  const std::string* queue = std::get_if<std::string>(&row[13]);
  const std::string* partials = std::get_if<std::string>(&row[14]);
  const std::string* leases = std::get_if<std::string>(&row[15]);
  if (queue == nullptr || partials == nullptr || leases == nullptr) return ErrChatSession;
  QUORVEL_ASSIGN_OR_RETURN(s.Queue, decodeChatQueue(*queue));
  QUORVEL_ASSIGN_OR_RETURN(s.Partials, decodeChatPartials(*partials));
  QUORVEL_ASSIGN_OR_RETURN(s.Attachments, decodeChatAttachments(*leases));
  for (auto [index, field] :
       {std::pair<size_t, base::Time*>{19, &s.CreatedAt}, {20, &s.UpdatedAt}}) {
    base::Result<std::optional<base::Time>> t = notificationStoredTime(row[index]);
    if (!t.ok() || !t->has_value()) return ErrChatSession;
    *field = **t;
  }
  base::Result<std::optional<base::Time>> archived = notificationStoredTime(row[21]);
  if (!archived.ok()) return ErrChatSession;
  s.ArchivedAt = *archived;
  return s;
}

base::Result<std::optional<ChatSession>> chatSessionOn(Session& session, std::string_view id) {
  static const std::string kSQL = conversationSQL("chat_session_on", "SELECT session_id");
  QUORVEL_ASSIGN_OR_RETURN(std::vector<Row> rows,
                           session.Query(kSQL, {std::string(id)}, kSessionRow));
  if (rows.empty()) return std::optional<ChatSession>();
  QUORVEL_ASSIGN_OR_RETURN(ChatSession parsed, parseChatSessionRow(rows.front()));
  return std::optional<ChatSession>(std::move(parsed));
}

base::Result<ChatSession> requiredChatSessionOn(Session& session, std::string_view id) {
  QUORVEL_ASSIGN_OR_RETURN(std::optional<ChatSession> found, chatSessionOn(session, id));
  if (!found) return ErrChatSession;
  return std::move(*found);
}

base::Result<std::optional<ChatSession>> activeChatSessionOn(Session& session,
                                                             std::string_view account,
                                                             std::string_view conversation,
                                                             std::string_view agent) {
  static const std::string kSQL =
      jobSQL("active_chat_session_for_conversation_on", "SELECT session_id");
  QUORVEL_ASSIGN_OR_RETURN(
      std::vector<Row> rows,
      session.Query(kSQL, {std::string(account), std::string(conversation), std::string(agent)},
                    kSessionRow));
  if (rows.empty()) return std::optional<ChatSession>();
  QUORVEL_ASSIGN_OR_RETURN(ChatSession parsed, parseChatSessionRow(rows.front()));
  return std::optional<ChatSession>(std::move(parsed));
}

// ---- Store operations ----

base::Result<std::optional<ChatSession>> Store::ChatSession(const base::Context& ctx,
                                                            std::string_view id) {
  std::optional<corestore::ChatSession> found;
  QUORVEL_RETURN_IF_ERROR(view(ctx, [&](Session& s) -> base::Status {
    QUORVEL_ASSIGN_OR_RETURN(found, chatSessionOn(s, id));
    return base::Status();
  }));
  return found;
}

base::Result<std::optional<ChatSession>> Store::ActiveChatSession(const base::Context& ctx,
                                                                  std::string_view account,
                                                                  std::string_view conversation,
                                                                  std::string_view agent) {
  std::optional<corestore::ChatSession> found;
  QUORVEL_RETURN_IF_ERROR(view(ctx, [&](Session& s) -> base::Status {
    QUORVEL_ASSIGN_OR_RETURN(found, activeChatSessionOn(s, account, conversation, agent));
    return base::Status();
  }));
  return found;
}

}  // namespace quorvel::corestore
