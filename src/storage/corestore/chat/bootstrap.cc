#include "storage/corestore/chat/bootstrap.h"

#include <algorithm>
#include <functional>

#include "base/json_writer.h"
#include "base/text.h"
#include "storage/corestore/catalogs.h"
#include "storage/corestore/chat/surface_contract.h"
#include "storage/corestore/conversation/content_parts.h"
#include "storage/corestore/errors.h"
#include "storage/corestore/identifiers.h"
#include "storage/corestore/internal/statements.h"
#include "storage/corestore/store.h"
#include "storage/corestore/stored_json.h"
#include "storage/corestore/timestamps.h"

namespace quorvel::corestore {

namespace {

using Members = std::map<std::string, std::string, std::less<>>;

constexpr int64_t kPartsPage = 4;
constexpr size_t kPartsMax = 128;
constexpr size_t kPartMax = 1024 * 1024;
constexpr size_t kCanonicalPartsMax = 8 * 1024 * 1024;
constexpr size_t kMetadataMax = 65536;
constexpr size_t kExtensionsMax = 16384;
constexpr size_t kExtensionMembersMax = 32;
constexpr size_t kBootstrapEvents = 1000;

const std::string* Text(const Value& v) { return std::get_if<std::string>(&v); }
const int64_t* Integer(const Value& v) { return std::get_if<int64_t>(&v); }

// A cell as the JSON value it holds: NULL as null, an integer in decimal, a text as a JSON
// string; false for any other cell.
bool AppendCell(const Value& v, std::string* out) {
  if (sqlcipher::IsNull(v)) {
    out->append("null");
    return true;
  }
  if (const int64_t* i = Integer(v)) {
    out->append(std::to_string(*i));
    return true;
  }
  const std::string* t = Text(v);
  return t != nullptr && sourceString(*t, out);
}

// A failed check of the event: the stage travels with it, and a refused document or an
// oversized row stays identifiable as a refused conversation event.
base::Error Refusal(std::string_view stage, base::Error error) {
  if (!error.Is(ErrConversationEvent) &&
      (error.Is(ErrChatSession) || error.Is(errApprovalEncoding) ||
       error.Is(sqlcipher::ErrLimit))) {
    error = base::Error::Opaque(error.message(), {error, ErrConversationEvent});
  }
  return error.Wrap("canonical transcript " + std::string(stage));
}

// The state of one verification as it moves through its stages.
struct Version {
  std::string id;
  uint64_t current = 0;
  uint64_t verified = 0;
  std::string current_metadata;    // normal text built from the event row
  Members row_digests;             // "content_digest", "event_digest" of the event row
  std::vector<std::string> parts;  // canonical texts in ordinal order
  std::string metadata;            // normal version metadata (ordinal 0)
  std::string content_digest;      // retained version digests
  std::string event_digest;
  std::string relation = "null";
};

base::Status CurrentRow(Session& session, std::string_view account, std::string_view chat,
                        std::optional<uint64_t> requested, Version* v) {
  static const std::string kRow =
      conversationSQL("conversation_event_version_on", "SELECT event_id");
  QUORVEL_ASSIGN_OR_RETURN(std::vector<Row> rows,
                           session.Query(kRow, {v->id}, Limits{1, 16, 128 * 1024}));
  if (rows.size() != 1) return ErrConversationEvent;
  const Row& row = rows[0];
  const int64_t* version = Integer(row[13]);
  if (version == nullptr || *version < 1) return ErrConversationEvent;
  v->current = static_cast<uint64_t>(*version);
  if (requested && (*requested == 0 || *requested > v->current)) return ErrConversationEvent;
  v->verified = requested.value_or(v->current);
  for (size_t i : {0, 2, 3, 4, 7, 9}) {
    if (Text(row[i]) == nullptr) return ErrConversationEvent;
  }
  if (*Text(row[2]) != account || *Text(row[3]) != chat) return ErrConversationEvent;
  const std::string* content_digest = Text(row[14]);
  const std::string* event_digest = Text(row[15]);
  if (content_digest == nullptr || event_digest == nullptr) return ErrConversationEvent;
  v->row_digests = {{"content_digest", *content_digest}, {"event_digest", *event_digest}};

  std::string out = "{";
  bool ok = true;
  auto cell = [&](const char* name, size_t index) {
    if (out.size() > 1) out.push_back(',');
    base::json::AppendQuoted(&out, name);
    out.push_back(':');
    ok = ok && AppendCell(row[index], &out);
  };
  auto embedded = [&](const char* name, size_t index) {
    const std::string* json = Text(row[index]);
    if (json == nullptr || !sourceJSONValid(*json)) {
      ok = false;
      return;
    }
    out.push_back(',');
    base::json::AppendQuoted(&out, name);
    out.push_back(':');
    out.append(*json);
  };
  cell("event_id", 0);
  cell("schema_version", 1);
  cell("account_id", 2);
  cell("chat_id", 3);
  cell("transport_id", 4);
  cell("provider_message_id", 5);
  embedded("sender", 6);
  cell("observed_at", 7);
  cell("provider_timestamp", 8);
  cell("lifecycle", 9);
  embedded("mentions", 10);
  embedded("activation", 11);
  embedded("provider_extensions", 12);
  if (!ok) return ErrConversationEvent;
  out.push_back('}');
  QUORVEL_ASSIGN_OR_RETURN(v->current_metadata, sourceStructJSON(out));
  return base::Status();
}

base::Status ContentParts(Session& session, Version* v) {
  static const std::string kParts =
      conversationSQL("conversation_event_version_on", "SELECT ordinal") + " LIMIT ? OFFSET ?";
  std::vector<Row> rows;
  for (int64_t offset = 0;; offset += kPartsPage) {
    QUORVEL_ASSIGN_OR_RETURN(
        std::vector<Row> page,
        session.Query(kParts, {v->id, static_cast<int64_t>(v->verified), kPartsPage, offset},
                      Limits{kPartsPage, 7, 5 * 1024 * 1024}));
    const size_t count = page.size();
    for (Row& row : page) rows.push_back(std::move(row));
    if (rows.size() > kPartsMax) return ErrConversationEvent;
    if (count < static_cast<size_t>(kPartsPage)) break;
  }
  if (rows.empty()) return ErrConversationEvent;
  size_t canonical_total = 0;
  for (size_t i = 0; i < rows.size(); ++i) {
    const Row& row = rows[i];
    const int64_t* ordinal = Integer(row[0]);
    const std::string* type = Text(row[1]);
    const std::string* content = Text(row[2]);
    const std::string* digest = Text(row[3]);
    if (content == nullptr || ordinal == nullptr || *ordinal != static_cast<int64_t>(i) ||
        content->size() > kPartMax || digest == nullptr || *digest != textSHA(*content)) {
      return ErrConversationEvent;
    }
    QUORVEL_ASSIGN_OR_RETURN(std::string canonical, normalizeContentPart(*content));
    canonical_total += canonical.size();
    if (canonical_total > kCanonicalPartsMax) return ErrConversationEvent;
    if (type == nullptr || dtoText(dtoMap(canonical)["kind"]) != *type) {
      return ErrConversationEvent;
    }
    v->parts.push_back(std::move(canonical));
    if (i == 0) {
      const std::string* metadata = Text(row[4]);
      const std::string* content_digest = Text(row[5]);
      const std::string* event_digest = Text(row[6]);
      if (metadata == nullptr || metadata->size() > kMetadataMax || !sourceJSONValid(*metadata) ||
          content_digest == nullptr || event_digest == nullptr) {
        return ErrConversationEvent;
      }
      QUORVEL_ASSIGN_OR_RETURN(v->metadata, dtoNormalize(*metadata, "metadata"));
      if (v->metadata.size() > kMetadataMax) return ErrConversationEvent;
      v->content_digest = *content_digest;
      v->event_digest = *event_digest;
    } else if (!sqlcipher::IsNull(row[4]) || !sqlcipher::IsNull(row[5]) ||
               !sqlcipher::IsNull(row[6])) {
      return ErrConversationEvent;
    }
  }
  return base::Status();
}

base::Status MetadataEquality(const Version& v) {
  if (v.verified == v.current && v.metadata != v.current_metadata) return ErrConversationEvent;
  Members version = dtoMap(v.metadata);
  Members current = dtoMap(v.current_metadata);
  for (const char* name :
       {"event_id", "account_id", "chat_id", "transport_id", "provider_message_id"}) {
    if (version[name] != current[name]) return ErrConversationEvent;
  }
  if (dtoText(dtoMap(version["sender"])["sender_id"]) !=
      dtoText(dtoMap(current["sender"])["sender_id"])) {
    return ErrConversationEvent;
  }
  return base::Status();
}

base::Status MetadataValidation(const Version& v) {
  Members m = dtoMap(v.metadata);
  Members sender = dtoMap(m["sender"]);
  if (m["schema_version"] != "1" || !dtoNonblank(m["account_id"]) || !dtoNonblank(m["chat_id"]) ||
      !dtoNonblank(m["transport_id"]) || !dtoNonblank(sender["sender_id"])) {
    return ErrConversationEvent;
  }
  if (sender.count("display_name") == 1 && !dtoNonblank(sender["display_name"])) {
    return ErrConversationEvent;
  }
  if (m["provider_message_id"] != "null" && !dtoNonblank(m["provider_message_id"])) {
    return ErrConversationEvent;
  }
  const std::string& extensions = m["provider_extensions"];
  if (!extensions.starts_with('{') || dtoMap(extensions).size() > kExtensionMembersMax ||
      extensions.size() > kExtensionsMax) {
    return ErrConversationEvent;
  }
  return base::Status();
}

base::Status Relation(Session& session, std::string_view account, std::string_view chat,
                      Version* v) {
  static const std::string kRelation =
      conversationSQL("conversation_event_version_on", "SELECT relation_kind");
  QUORVEL_ASSIGN_OR_RETURN(
      std::vector<Row> rows,
      session.Query(kRelation, {v->id, static_cast<int64_t>(v->verified)}, Limits{1, 3, 65536}));
  if (rows.empty()) return base::Status();
  const Row& row = rows[0];
  const std::string* kind = Text(row[0]);
  const std::string* target = Text(row[1]);
  if (kind == nullptr || target == nullptr) return ErrConversationEvent;
  std::string out = "{\"kind\":";
  bool ok = sourceString(*kind, &out);
  out += ",\"target_event_id\":";
  ok = ok && sourceString(*target, &out);
  if (!sqlcipher::IsNull(row[2])) {
    const std::string* provider = Text(row[2]);
    if (provider == nullptr || !sourceJSONValid(*provider)) return ErrConversationEvent;
    out += ",\"provider_target\":";
    out += *provider;
  }
  out += '}';
  if (!ok) return ErrConversationEvent;
  QUORVEL_ASSIGN_OR_RETURN(std::string document, sourceStructJSON(out));
  QUORVEL_ASSIGN_OR_RETURN(v->relation, dtoNormalize(document, "relation"));
  Members relation = dtoMap(v->relation);
  if (relation.count("provider_target") == 1) {
    Members provider = dtoMap(relation["provider_target"]);
    if (dtoText(provider["account_id"]) != account || dtoText(provider["chat_id"]) != chat ||
        !dtoNonblank(provider["provider_message_id"])) {
      return ErrConversationEvent;
    }
  }
  return base::Status();
}

base::Status AggregateDigest(const Version& v) {
  std::string aggregate = "[";
  for (size_t i = 0; i < v.parts.size(); ++i) {
    if (i > 0) aggregate.push_back(',');
    aggregate += v.parts[i];
  }
  aggregate.push_back(']');
  if (textSHA(aggregate) != v.content_digest) return ErrConversationEvent;
  if (v.verified == v.current && (v.row_digests.at("content_digest") != v.content_digest ||
                                  v.row_digests.at("event_digest") != v.event_digest)) {
    return ErrConversationEvent;
  }
  Members m = dtoMap(v.metadata);
  const std::pair<const char*, const std::string*> kMembers[] = {
      {"schema_version", &m["schema_version"]},
      {"account_id", &m["account_id"]},
      {"chat_id", &m["chat_id"]},
      {"transport_id", &m["transport_id"]},
      {"provider_message_id", &m["provider_message_id"]},
      {"sender", &m["sender"]},
      {"provider_timestamp", &m["provider_timestamp"]},
      {"lifecycle", &m["lifecycle"]},
      {"relation", &v.relation},
      {"mentions", &m["mentions"]},
      {"activation", &m["activation"]},
      {"content_parts", &aggregate},
      {"provider_extensions", &m["provider_extensions"]},
  };
  std::string preimage = "{";
  for (const auto& [name, value] : kMembers) {
    if (preimage.size() > 1) preimage.push_back(',');
    base::json::AppendQuoted(&preimage, name);
    preimage.push_back(':');
    preimage += *value;
  }
  preimage.push_back('}');
  if (textSHA(preimage) != v.event_digest) return ErrConversationEvent;
  return base::Status();
}

base::Status DerivativeRow(const Row& row) {
  const std::string* kind = Text(row[0]);
  const std::string* key = Text(row[1]);
  const std::string* ordinals = Text(row[2]);
  const std::string* payload = Text(row[3]);
  const std::string* digest = Text(row[4]);
  const std::string* state = Text(row[5]);
  if (kind == nullptr || key == nullptr || ordinals == nullptr || payload == nullptr ||
      base::TrimSpace(*kind).empty() || kind->size() > 128 || base::TrimSpace(*key).empty() ||
      key->size() > 256) {
    return ErrConversationEvent;
  }
  if (digest == nullptr || *digest != textSHA(*payload)) return ErrConversationEvent;
  if (state == nullptr || (*state != "active" && *state != "invalidated")) {
    return ErrConversationEvent;
  }
  base::Result<std::string> normal = dtoNormalize(*ordinals, "[u32]");
  if (!normal.ok() || normal->size() > 4096) return ErrConversationEvent;
  const std::vector<std::string> items = dtoItems(*normal);
  if (items.size() > 128) return ErrConversationEvent;
  for (size_t i = 1; i < items.size(); ++i) {
    if (std::stoull(items[i]) <= std::stoull(items[i - 1])) return ErrConversationEvent;
  }
  base::Result<std::string> canonical = approvalValueDocument(*payload, kStoredJSONMax);
  if (!canonical.ok() || canonical->size() > 65536) return ErrConversationEvent;
  base::Result<std::optional<base::Time>> created = notificationStoredTime(row[6]);
  if (!created.ok() || !created->has_value()) return ErrConversationEvent;
  QUORVEL_RETURN_IF_ERROR(notificationStoredTime(row[7]).status());
  return base::Status();
}

}  // namespace

base::Status validateTranscriptDerivativesOn(Session& session, std::string_view id,
                                             int64_t version) {
  static const std::string kDerivatives =
      conversationSQL("conversation_event_derivatives_on", "SELECT derivative_kind");
  QUORVEL_ASSIGN_OR_RETURN(
      std::vector<Row> rows,
      session.Query(kDerivatives, {std::string(id), version}, Limits{10000, 8, 64 * 1024 * 1024}));
  for (const Row& row : rows) QUORVEL_RETURN_IF_ERROR(DerivativeRow(row));
  return base::Status();
}

base::Result<ChatTranscriptItem> canonicalTranscriptVersionOn(Session& session, std::string_view id,
                                                              std::string_view account,
                                                              std::string_view chat,
                                                              std::optional<uint64_t> requested,
                                                              contextEventFacts* facts) {
  Version v;
  std::optional<std::string> canonical = normalizedUUID(id);
  if (!canonical) return Refusal("current row", ErrConversationEvent);
  v.id = std::move(*canonical);
  const struct {
    const char* stage;
    std::function<base::Status()> step;
  } kStages[] = {
      {"current row", [&] { return CurrentRow(session, account, chat, requested, &v); }},
      {"current metadata",
       [&]() -> base::Status {
         QUORVEL_ASSIGN_OR_RETURN(v.current_metadata, dtoNormalize(v.current_metadata, "metadata"));
         return base::Status();
       }},
      {"content parts", [&] { return ContentParts(session, &v); }},
      {"metadata equality", [&] { return MetadataEquality(v); }},
      {"metadata validation", [&] { return MetadataValidation(v); }},
      {"relation", [&] { return Relation(session, account, chat, &v); }},
      {"aggregate digest", [&] { return AggregateDigest(v); }},
      {"derivatives",
       [&] {
         return validateTranscriptDerivativesOn(session, v.id, static_cast<int64_t>(v.verified));
       }},
  };
  for (const auto& stage : kStages) {
    base::Status s = stage.step();
    if (!s.ok()) return Refusal(stage.stage, std::move(s).error());
  }
  Members metadata = dtoMap(v.metadata);
  if (facts != nullptr) {
    *facts = contextEventFacts{dtoText(metadata["lifecycle"]), v.content_digest, v.event_digest,
                               static_cast<int64_t>(v.parts.size())};
  }
  ChatTranscriptItem item;
  item.EventID = v.id;
  item.Revision = v.verified;
  item.Role = dtoMap(metadata["sender"])["is_agent"] == "true" ? "assistant" : "user";
  item.Text = contentText(v.parts);
  return item;
}

// ---- Store operations ----

base::Result<ChatBootstrap> Store::ChatSessionBootstrap(const base::Context& ctx,
                                                        std::string_view id) {
  static const std::string kEvents =
      conversationSQL("conversation_events_for_chat_on", "SELECT event_id");
  ChatBootstrap bootstrap;
  QUORVEL_RETURN_IF_ERROR(view(ctx, [&](Session& s) -> base::Status {
    bootstrap.Transcript.clear();
    QUORVEL_ASSIGN_OR_RETURN(std::optional<corestore::ChatSession> session, chatSessionOn(s, id));
    if (!session) return ErrChatSessionMissing;
    QUORVEL_ASSIGN_OR_RETURN(
        std::vector<Row> rows,
        s.Query(
            kEvents,
            {session->AccountID, session->ConversationID, static_cast<int64_t>(kBootstrapEvents)},
            Limits{static_cast<int64_t>(kBootstrapEvents), 1, 128 * 1024}));
    for (const Row& row : rows) {
      const std::string* event = Text(row[0]);
      if (event == nullptr) return ErrConversationEvent;
      QUORVEL_ASSIGN_OR_RETURN(
          ChatTranscriptItem item,
          canonicalTranscriptVersionOn(s, *event, session->AccountID, session->ConversationID,
                                       std::nullopt, nullptr));
      bootstrap.Transcript.push_back(std::move(item));
    }
    std::reverse(bootstrap.Transcript.begin(), bootstrap.Transcript.end());
    bootstrap.DurableEventCursor = session->LastEventSequence;
    bootstrap.Session = std::move(*session);
    return base::Status();
  }));
  return bootstrap;
}

}  // namespace quorvel::corestore
