#include "storage/corestore/catalogs.h"
#include "storage/corestore/chat/surface_contract.h"
#include "storage/corestore/conversation/rows.h"
#include "storage/corestore/errors.h"
#include "storage/corestore/internal/statements.h"
#include "storage/corestore/timestamps.h"

namespace quorvel::corestore {
namespace {

constexpr Limits kIdentityRow{1, 2, 1048576};

bool LowerHex64(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

base::Result<std::pair<std::string, std::string>> textEventIdentityOn(
    Session& session, const ConversationTextEvent& event) {
  static const std::string kByID = conversationSQL(
      "conversation_event_identity_on",
      "SELECT event_id,event_digest FROM conversation_events WHERE event_id");
  static const std::string kByProvider = conversationSQL(
      "conversation_event_identity_on",
      "SELECT event_id,event_digest FROM conversation_events WHERE account_id");
  QUORVEL_ASSIGN_OR_RETURN(std::vector<Row> by_id, session.Query(kByID, {event.id}, kIdentityRow));
  QUORVEL_ASSIGN_OR_RETURN(
      std::vector<Row> by_provider,
      session.Query(kByProvider,
                    {event.message.AccountID, event.message.ChatID, event.transport, event.provider},
                    kIdentityRow));
  auto text = [](const Row& row, size_t i) { return std::get_if<std::string>(&row[i]); };
  if (!by_id.empty() && !by_provider.empty()) {
    const std::string* a = text(by_id[0], 0);
    const std::string* b = text(by_provider[0], 0);
    if (a == nullptr || b == nullptr || *a != *b) return ErrConversationEvent;
  }
  if (by_id.empty() && by_provider.empty()) return std::pair<std::string, std::string>();
  const Row& row = by_provider.empty() ? by_id[0] : by_provider[0];
  const std::string* id = text(row, 0);
  const std::string* digest = text(row, 1);
  if (id == nullptr || digest == nullptr || !lowerUUID(*id) || !LowerHex64(*digest)) {
    return ErrConversationEvent;
  }
  return std::pair<std::string, std::string>(*id, *digest);
}

base::Status insertTextEventOn(Session& session, const ConversationTextEvent& event,
                               const conversationEventForms& forms, base::Time now) {
  static const std::string kSQL =
      conversationSQL("insert_conversation_event_on", "INSERT INTO conversation_events");
  const std::string at = stamp(now);
  base::Status inserted =
      session
          .Exec(kSQL, {event.id, event.message.AccountID, event.message.ChatID, event.transport,
                       event.provider, forms.sender, stamp(event.observed),
                       stamp(event.message.Timestamp),
                       event.lifecycle.empty() ? std::string("visible") : event.lifecycle,
                       forms.mentions, forms.activation, forms.extensions, forms.partsDigest,
                       forms.digest, at, at})
          .status();
  if (!inserted.ok()) return muteAbort(std::move(inserted).error(), errEventMuted);
  return insertTextEventVersionOn(session, event, 1, forms, now);
}

base::Status insertTextEventVersionOn(Session& session, const ConversationTextEvent& event,
                                      int64_t version, const conversationEventForms& forms,
                                      base::Time now) {
  static const std::string kPart = conversationSQL("insert_conversation_content_version_on",
                                                   "INSERT INTO conversation_event_content_parts");
  static const std::string kRelation = conversationSQL("insert_conversation_content_version_on",
                                                       "INSERT INTO conversation_event_relations");
  const std::vector<std::string> parts = dtoItems(forms.parts);
  // Ordinal 0 carries the version's metadata and digests; a version without parts would
  // leave them nowhere.
  if (parts.empty()) return ErrConversationEvent;
  const std::string at = stamp(now);
  for (size_t i = 0; i < parts.size(); ++i) {
    const auto members = dtoMap(parts[i]);
    auto kind = members.find("kind");
    if (kind == members.end() || !kind->second.starts_with('"')) return ErrConversationEvent;
    const bool first = i == 0;
    QUORVEL_RETURN_IF_ERROR(
        session
            .Exec(kPart, {event.id, version, static_cast<int64_t>(i), dtoText(kind->second),
                          parts[i], textSHA(parts[i]), first ? Value(forms.metadata) : Value(),
                          first ? Value(forms.partsDigest) : Value(),
                          first ? Value(forms.digest) : Value(), at})
            .status());
  }
  if (std::optional<ConversationRelation> r = event.relation()) {
    std::string provider = "null";
    if (r->ProviderTarget) {
      // The record's own form, as the relation member of the event writes it.
      const auto relation = dtoMap(forms.relation.value_or("{}"));
      auto it = relation.find("provider_target");
      if (it == relation.end()) return ErrConversationEvent;
      provider = it->second;
    }
    QUORVEL_RETURN_IF_ERROR(
        session.Exec(kRelation, {event.id, version, r->Kind, r->TargetEventID, provider, at})
            .status());
  }
  return base::Status();
}

}  // namespace quorvel::corestore
