// The revision of stored conversation events by lifecycle reports: the report recorded once,
// the plain message row adjusted, the event brought to a new content version (an edit, or the
// tombstone of a deletion), its derivatives withdrawn and the sentinel's records reconciled,
// all in the caller's one write transaction.
#include <limits>

#include "base/json_writer.h"
#include "storage/corestore/catalogs.h"
#include "storage/corestore/chat/bootstrap.h"
#include "storage/corestore/conversation/content_parts.h"
#include "storage/corestore/conversation/rows.h"
#include "storage/corestore/conversation/turns.h"
#include "storage/corestore/errors.h"
#include "storage/corestore/ingress/ingress.h"
#include "storage/corestore/ingress/transport_values.h"
#include "storage/corestore/jobs.h"
#include "storage/corestore/store.h"
#include "storage/corestore/timestamps.h"

namespace quorvel::corestore {
namespace {

using sqlcipher::Limits;
using sqlcipher::Row;
using sqlcipher::Session;
using sqlcipher::Value;

constexpr Limits kStoreLimits{100000, 16, 16 * 1024 * 1024};
constexpr int64_t kPartsPage = 4;

bool DeletionKind(std::string_view kind) {
  return kind == "revoked" || kind == "deleted" || kind == "expired";
}

std::string StateOf(const ConversationTextEvent& e) {
  return e.lifecycle.empty() ? std::string("visible") : e.lifecycle;
}

const std::string* Cell(const Row& row, size_t i) { return std::get_if<std::string>(&row[i]); }

std::string Outcome(std::string_view state, std::optional<int64_t> version,
                    std::string_view lifecycle = {}) {
  base::json::Writer w;
  w.BeginObject().Key("state").String(state);
  if (version) w.Key("content_version").Int(*version);
  if (!lifecycle.empty()) w.Key("lifecycle").String(lifecycle);
  w.EndObject();
  return w.Take();
}

std::string EventOutcome(std::string_view state, std::string_view id) {
  base::json::Writer w;
  w.BeginObject().Key("state").String(state).Key("event_id").String(id).EndObject();
  return w.Take();
}

}  // namespace

std::string LifecycleResult::JSON() const {
  base::json::Writer w;
  w.BeginObject().Key("stored").Bool(Stored);
  if (!Event.empty()) w.Key("event").String(Event);
  if (!Target.empty()) w.Key("target").String(Target);
  w.Key("normalized");
  if (Normalized.empty()) {
    w.Null();
  } else {
    w.Raw(Normalized);
  }
  w.EndObject();
  return w.Take();
}

base::Result<canonicalLifecycleVersion> canonicalLifecycleEventOn(Session& session,
                                                                  std::string_view id,
                                                                  std::string_view account,
                                                                  std::string_view chat) {
  static const std::string kRow =
      conversationSQL("conversation_event_version_on", "SELECT event_id");
  static const std::string kParts =
      conversationSQL("conversation_event_version_on", "SELECT ordinal") + " LIMIT ? OFFSET ?";
  static const std::string kRelation =
      conversationSQL("conversation_event_version_on", "SELECT relation_kind");
  QUORVEL_ASSIGN_OR_RETURN(
      ChatTranscriptItem item,
      canonicalTranscriptVersionOn(session, id, account, chat, std::nullopt, nullptr));
  QUORVEL_ASSIGN_OR_RETURN(std::vector<Row> rows,
                           session.Query(kRow, {item.EventID}, kStoreLimits));
  if (rows.size() != 1) return ErrConversationEvent;
  const Row& row = rows[0];
  const std::string* event_id = Cell(row, 0);
  const std::string* transport = Cell(row, 4);
  const std::string* provider = Cell(row, 5);
  const std::string* sender = Cell(row, 6);
  const std::string* observed = Cell(row, 7);
  const std::string* lifecycle = Cell(row, 9);
  const std::string* mentions = Cell(row, 10);
  const std::string* activation = Cell(row, 11);
  const std::string* extensions = Cell(row, 12);
  const int64_t* version = std::get_if<int64_t>(&row[13]);
  if (provider == nullptr || event_id == nullptr || transport == nullptr || sender == nullptr ||
      observed == nullptr || lifecycle == nullptr || mentions == nullptr || activation == nullptr ||
      extensions == nullptr || version == nullptr) {
    return ErrConversationEvent;
  }

  ConversationTextEvent e;
  e.id = *event_id;
  e.transport = *transport;
  e.provider = *provider;
  e.lifecycle = *lifecycle;
  MessageEnvelope& m = e.message;
  m.AccountID = std::string(account);
  m.ChatID = std::string(chat);
  m.TransportID = *provider;

  QUORVEL_ASSIGN_OR_RETURN(ingress::storedSender who, ingress::sender(*sender));
  QUORVEL_ASSIGN_OR_RETURN(ingress::storedActivation how, ingress::activation(*activation));
  m.SenderID = std::move(who.SenderID);
  m.SenderDisplay = std::move(who.DisplayName);
  e.owner = who.Owner;
  m.FromMe = who.Agent;
  m.ChatKind = how.Direct ? "direct" : "group";
  m.MentionedKelm = how.Mentioned;
  e.command = how.Command;
  e.activated = how.Activated;

  std::optional<base::Time> observed_at = parseStoredTime(*observed);
  if (!observed_at) return ErrConversationEvent;
  e.observed = *observed_at;
  m.Timestamp = *observed_at;
  if (const std::string* provided = Cell(row, 8)) {
    std::optional<base::Time> at = parseStoredTime(*provided);
    if (!at) return ErrConversationEvent;
    m.Timestamp = *at;
  } else if (!sqlcipher::IsNull(row[8])) {
    return ErrConversationEvent;
  }

  QUORVEL_ASSIGN_OR_RETURN(std::vector<std::string_view> mention_items, ingress::items(*mentions));
  for (std::string_view item : mention_items) {
    QUORVEL_ASSIGN_OR_RETURN(std::string mention, ingress::text(item));
    e.mentions.push_back(std::move(mention));
  }
  auto facts = rawObjectMembers(*extensions);
  if (!facts) return ErrConversationEvent;
  std::map<std::string, std::string> provider_facts;
  for (const auto& [name, raw] : *facts) provider_facts[name] = compactJSON(raw);
  e.providerFacts = std::move(provider_facts);

  std::vector<std::string> parts;
  for (int64_t offset = 0;; offset += kPartsPage) {
    QUORVEL_ASSIGN_OR_RETURN(std::vector<Row> page,
                             session.Query(kParts, {e.id, *version, kPartsPage, offset},
                                           Limits{kPartsPage, 7, 5 * 1024 * 1024}));
    for (const Row& part : page) {
      const std::string* content = Cell(part, 2);
      if (content == nullptr) return ErrConversationEvent;
      QUORVEL_ASSIGN_OR_RETURN(std::string canonical, normalizeContentPart(*content));
      parts.push_back(std::move(canonical));
    }
    if (page.size() < static_cast<size_t>(kPartsPage)) break;
  }
  std::string text = contentText(parts);
  if (!text.empty()) m.Text = std::move(text);
  e.contentParts = std::move(parts);

  QUORVEL_ASSIGN_OR_RETURN(std::vector<Row> relations,
                           session.Query(kRelation, {e.id, *version}, kStoreLimits));
  if (relations.size() > 1) return ErrConversationEvent;
  if (!relations.empty()) {
    const std::string* kind = Cell(relations[0], 0);
    const std::string* target = Cell(relations[0], 1);
    if (kind == nullptr || target == nullptr) return ErrConversationEvent;
    ConversationRelation r{*kind, *target, std::nullopt};
    if (const std::string* provided = Cell(relations[0], 2);
        provided && !ingress::isNull(*provided)) {
      auto fields = transportFields(
          *provided, {{"account_id", true}, {"chat_id", true}, {"provider_message_id", true}}, "",
          false);
      if (!fields.ok()) return ErrConversationEvent;
      ProviderReference ref;
      QUORVEL_ASSIGN_OR_RETURN(ref.AccountID, ingress::text(fields->at("account_id")));
      QUORVEL_ASSIGN_OR_RETURN(ref.ChatID, ingress::text(fields->at("chat_id")));
      QUORVEL_ASSIGN_OR_RETURN(ref.ProviderMessageID,
                               ingress::text(fields->at("provider_message_id")));
      m.ReplyToTransportID = ref.ProviderMessageID;
      r.ProviderTarget = std::move(ref);
    } else if (!sqlcipher::IsNull(relations[0][2]) && provided == nullptr) {
      return ErrConversationEvent;
    }
    e.relationOverride = std::move(r);
  }
  e.prepared = true;
  return canonicalLifecycleVersion{std::move(e), *version};
}

base::Status reviseCanonicalEventOn(Session& session, const ConversationTextEvent& event,
                                    int64_t version, bool eligible, base::Time now) {
  static const std::string kEvent =
      conversationSQL("update_conversation_event_row_on", "UPDATE conversation_events");
  static const std::string kDerivatives = conversationSQL(
      "invalidate_conversation_event_derivatives_on", "UPDATE conversation_event_derivatives");
  static const std::string kMessage =
      conversationSQL("update_message_projection_from_conversation_event_on", "UPDATE messages");
  QUORVEL_ASSIGN_OR_RETURN(conversationEventForms forms, conversationEventFormsOf(event));
  QUORVEL_RETURN_IF_ERROR(insertTextEventVersionOn(session, event, version, forms, now));
  const std::string at = stamp(now);
  QUORVEL_RETURN_IF_ERROR(
      session
          .Exec(kEvent, {forms.sender, stamp(event.observed), stamp(event.message.Timestamp),
                         StateOf(event), forms.mentions, forms.activation, forms.extensions,
                         version, forms.partsDigest, forms.digest, at, event.id})
          .status());
  QUORVEL_RETURN_IF_ERROR(session.Exec(kDerivatives, {at, event.id}).status());
  const MessageEnvelope p = event.projection();
  QUORVEL_ASSIGN_OR_RETURN(encodedMessage encoded, encodeMessage(p));
  return session
      .Exec(kMessage,
            {p.SenderID, nullable(p.SenderDisplay), stamp(p.Timestamp), nullable(p.Text),
             nullable(p.ReplyToTransportID), flag(p.MentionedKelm), flag(p.FromMe),
             nullable(encoded.mediaKind), nullable(encoded.mediaMIME), nullable(encoded.mediaJSON),
             encoded.contentHash, flag(eligible), p.AccountID, p.ChatID, event.provider})
      .status();
}

base::Status invalidateLifecycleMessageOn(Session& session, const TransportLifecycle& lifecycle,
                                          base::Time now) {
  static const std::string kTranscripts =
      conversationSQL("invalidate_message_derivatives", "DELETE FROM transcripts");
  static const std::string kLineage =
      conversationSQL("invalidate_message_derivatives", "UPDATE derivative_lineage");
  static const std::string kStickers =
      conversationSQL("invalidate_message_derivatives", "UPDATE sticker_origins");
  static const std::string kOperations =
      conversationSQL("invalidate_message_derivatives", "UPDATE accepted_operations");
  static const std::string kJobs = conversationSQL("invalidate_message_derivatives", "UPDATE jobs");
  const Value account = lifecycle.AccountID;
  const Value chat = lifecycle.ChatID;
  const Value target = lifecycle.TargetTransportID;
  const Value at = stamp(now);
  const Value reason = "source message " + lifecycle.Kind;
  QUORVEL_RETURN_IF_ERROR(session.Exec(kTranscripts, {account, chat, target}).status());
  QUORVEL_RETURN_IF_ERROR(session.Exec(kLineage, {account, chat, target, at}).status());
  QUORVEL_RETURN_IF_ERROR(session.Exec(kStickers, {account, chat, target, at}).status());
  QUORVEL_RETURN_IF_ERROR(session.Exec(kOperations, {account, chat, target, at, reason}).status());
  return session.Exec(kJobs, {account, chat, target, at, reason}).status();
}

namespace {

// The body of `ApplyTransportLifecycle`, inside its write transaction.
base::Status ApplyLifecycleOn(Session& session, const TransportLifecycle& l,
                              const ConversationTextEvent* normalized, bool eligible,
                              base::Time now, LifecycleResult* result) {
  static const std::string kRecord =
      conversationSQL("put_message_lifecycle_event", "INSERT OR IGNORE");
  static const std::string kRevoke =
      conversationSQL("put_message_lifecycle_event", "UPDATE messages SET context_eligible=0");
  static const std::string kEdit =
      conversationSQL("put_message_lifecycle_event", "UPDATE messages SET text=");
  static const std::string kIdentity =
      conversationSQL("conversation_event_identity_on",
                      "SELECT event_id,event_digest FROM conversation_events WHERE event_id=");
  static const std::string kProjection =
      conversationSQL("record_conversation_lifecycle_projection_on", "INSERT OR IGNORE");

  const Value account = l.AccountID;
  const Value chat = l.ChatID;
  const Value target = l.TargetTransportID;
  QUORVEL_ASSIGN_OR_RETURN(
      int64_t recorded,
      session.Exec(kRecord, {l.EventID, account, chat, target, l.Kind, nullable(l.ActorID),
                             stamp(l.Timestamp), l.Details}));
  result->Stored = recorded == 1;
  if (result->Stored) {
    if (l.Kind == "revoked") {
      QUORVEL_RETURN_IF_ERROR(session.Exec(kRevoke, {account, chat, target}).status());
      QUORVEL_RETURN_IF_ERROR(invalidateLifecycleMessageOn(session, l, now));
    } else if (l.Kind == "edited") {
      auto details = transportFields(l.Details, {{"text", false}}, "text", false);
      if (details.ok()) {
        auto it = details->find("text");
        if (it != details->end() && !ingress::isNull(it->second)) {
          auto text = ingress::text(it->second);
          if (text.ok()) {
            QUORVEL_RETURN_IF_ERROR(session.Exec(kEdit, {*text, account, chat, target}).status());
            QUORVEL_RETURN_IF_ERROR(invalidateLifecycleMessageOn(session, l, now));
          }
        }
      }
    }
  }

  if (normalized != nullptr && StateOf(*normalized) == "visible") {
    QUORVEL_ASSIGN_OR_RETURN(
        ConversationEventWrite write,
        ingestConversationTextOn(session, *normalized, "lifecycle", eligible, now));
    result->Normalized =
        EventOutcome(write.EventInserted ? "observed" : "unchanged", write.EventID);
    return base::Status();
  }

  const bool deletion = DeletionKind(l.Kind);
  if (normalized == nullptr && !deletion) {
    result->Normalized = Outcome("telemetry_only", std::nullopt);
    return base::Status();
  }
  const std::string transport = normalized != nullptr ? normalized->transport : "whatsapp";
  QUORVEL_ASSIGN_OR_RETURN(
      std::string id, stableTextEventID(transport, l.AccountID, l.ChatID, l.TargetTransportID));
  QUORVEL_ASSIGN_OR_RETURN(std::vector<Row> found,
                           session.Query(kIdentity, {id}, Limits{1, 2, 1048576}));
  if (found.empty()) {
    base::json::Writer w;
    w.BeginObject().Key("state").String("event_missing");
    w.Key("reason").String("normalized target is unavailable").EndObject();
    result->Normalized = w.Take();
    return base::Status();
  }
  QUORVEL_ASSIGN_OR_RETURN(canonicalLifecycleVersion current,
                           canonicalLifecycleEventOn(session, id, l.AccountID, l.ChatID));
  const std::string current_state = StateOf(current.Event);
  const bool current_deleted = DeletionKind(current_state);
  auto unchanged = [&] {
    result->Normalized = deletion ? Outcome("transitioned", current.Version, current_state)
                                  : Outcome("unchanged", current.Version);
    return base::Status();
  };

  if (!result->Stored) {
    bool skip = false;
    if (current_deleted) {
      skip = true;
    } else if (!deletion && current_state == "edited" && normalized != nullptr) {
      skip = !(normalized->message.Timestamp > current.Event.message.Timestamp);
    }
    if (skip) return unchanged();
  }

  ConversationTextEvent proposed;
  if (deletion) {
    proposed = current.Event;
    proposed.lifecycle = l.Kind;
    proposed.relationOverride.reset();
    proposed.message.ReplyToTransportID.reset();
    proposed.message.Media.reset();
    base::json::Writer w;
    w.BeginObject().Key("kind").String("unknown_native");
    w.Key("provider_type").String("message_" + l.Kind);
    w.Key("description").String("The provider reports that this message was " + l.Kind);
    w.EndObject();
    QUORVEL_ASSIGN_OR_RETURN(std::string part, normalizeContentPart(w.Take()));
    proposed.contentParts = std::vector<std::string>{std::move(part)};
    std::string text = contentText(*proposed.contentParts);
    proposed.message.Text =
        text.empty() ? std::nullopt : std::optional<std::string>(std::move(text));
  } else {
    const ConversationTextEvent& edit = *normalized;
    if (StateOf(edit) != "edited" || edit.id != current.Event.id ||
        edit.message.SenderID != current.Event.message.SenderID ||
        edit.transport != current.Event.transport || edit.provider != current.Event.provider) {
      return ErrConversationEvent;
    }
    proposed = edit;
    proposed.owner = current.Event.owner;
    proposed.activated = current.Event.activated;
    proposed.command = current.Event.command;
    proposed.message.ChatKind = current.Event.message.ChatKind;
    proposed.message.MentionedKelm = current.Event.message.MentionedKelm;
  }

  QUORVEL_ASSIGN_OR_RETURN(std::string current_digest, current.Event.eventDigest());
  QUORVEL_ASSIGN_OR_RETURN(std::string proposed_digest, proposed.eventDigest());
  if (current_digest == proposed_digest) return unchanged();
  if (current_deleted || current.Version == std::numeric_limits<int64_t>::max()) {
    return ErrConversationEvent;
  }
  if (!result->Stored && (l.Kind == "revoked" || l.Kind == "edited")) {
    QUORVEL_RETURN_IF_ERROR(invalidateLifecycleMessageOn(session, l, now));
  }
  const int64_t next = current.Version + 1;
  QUORVEL_RETURN_IF_ERROR(reviseCanonicalEventOn(session, proposed, next, !deletion, now));
  if (deletion) {
    const std::string at = stamp(l.Timestamp);
    base::json::Writer details;
    details.BeginObject().Key("content_version").Int(next);
    details.Key("conversation_event_id").String(id).EndObject();
    QUORVEL_RETURN_IF_ERROR(
        session
            .Exec(kProjection, {textSHA("conversation:" + id + ":" + l.Kind + ":" + at), account,
                                chat, target, l.Kind, at, details.Take()})
            .status());
  }
  QUORVEL_RETURN_IF_ERROR(reconcileLifecycleSentinelOn(session, proposed, now));
  result->Normalized = deletion ? Outcome("transitioned", next, l.Kind) : Outcome("revised", next);
  return base::Status();
}

}  // namespace

base::Result<LifecycleResult> Store::ApplyTransportLifecycle(
    const base::Context& ctx, const TransportLifecycle& l, const ConversationTextEvent* normalized,
    bool eligible, base::Time now) {
  if (!validStoreTime(now)) return ErrConversationEvent;
  LifecycleResult result;
  QUORVEL_RETURN_IF_ERROR(update(ctx, [&](Session& s) -> base::Status {
    result = LifecycleResult{false, l.Kind, l.TargetTransportID, {}};
    return ApplyLifecycleOn(s, l, normalized, eligible, now, &result);
  }));
  return result;
}

}  // namespace quorvel::corestore
