// The transport text event: its strict shape, the plain text path with the byte-identical
// round trip against the event the store recomputes, provider extensions, and the
// admission flags.
#include <set>

#include "base/json_writer.h"
#include "base/text.h"
#include "storage/corestore/chat/surface_contract.h"
#include "storage/corestore/conversation/content_parts.h"
#include "storage/corestore/errors.h"
#include "storage/corestore/jobs.h"
#include "storage/corestore/ingress/transport.h"
#include "storage/corestore/ingress/transport_values.h"
#include "storage/corestore/timestamps.h"

namespace quorvel::corestore {
namespace {

using Fields = std::map<std::string, bool, std::less<>>;

constexpr size_t kMetadataMax = 65536;
constexpr size_t kUnmodeledNamesMax = 32;
constexpr size_t kUnmodeledNameBytesMax = 1024;
constexpr size_t kGroupMembersMax = 10;

const std::set<std::string_view> kRichKinds = {
    "image",    "audio",   "video", "file",         "sticker", "location",
    "contact",  "poll",    "interaction", "link_preview", "event", "unknown_native"};

const std::set<std::string_view> kNativeFamilies = {
    "text",     "image",     "video",       "audio",    "document", "sticker",
    "location", "contact",   "poll",        "interaction", "event", "reaction",
    "protocol", "poll_update", "album",     "commerce", "group_invite", "call"};

base::Status ContentPartShape(std::string_view raw) {
  base::Result<MemberMap> head = sourceFields(raw, {{"kind", true}});
  if (!head.ok()) return ErrConversationEvent;
  QUORVEL_ASSIGN_OR_RETURN(std::string kind, ingress::text(head->at("kind")));
  if (kind == "text") {
    static const Fields kText = {
        {"kind", true}, {"text", true}, {"entities", false}, {"language", false}};
    return transportFields(raw, kText, "language", true).status();
  }
  if (kRichKinds.count(kind) == 0) return ErrPendingControl;
  base::Result<std::string> normal = normalizeContentPart(raw);
  if (!normal.ok()) return ingress::asConversationEvent(std::move(normal).error());
  return base::Status();
}

// The event record as the typed reader sees it.
struct TextPart {
  std::string kind;
  std::string text;
  std::vector<std::string> entities;  // raw
  std::optional<std::string> language;
};

struct EventRecord {
  int64_t schema_version = 0;
  std::string event_id, account_id, chat_id, transport_id, lifecycle;
  std::optional<std::string> provider_message_id;
  std::string sender_id;
  std::optional<std::string> display_name;
  bool is_owner = false, is_agent = false;
  base::Time observed_at;
  std::optional<base::Time> provider_timestamp;
  std::optional<ConversationRelation> relation;
  std::optional<std::vector<std::string>> mentions;
  bool direct_message = false, mentioned_agent = false, command_only = false, activated = false;
  std::vector<TextPart> content_parts;
  // In document order; none when absent.
  std::optional<std::vector<std::pair<std::string, std::string>>> provider_extensions;
};

base::Result<ProviderReference> ReadProviderTarget(std::string_view raw) {
  QUORVEL_ASSIGN_OR_RETURN(MemberMap m, transportFields(raw,
                                                        {{"account_id", true},
                                                         {"chat_id", true},
                                                         {"provider_message_id", true}},
                                                        "", true));
  ProviderReference ref;
  QUORVEL_ASSIGN_OR_RETURN(ref.AccountID, ingress::text(m.at("account_id")));
  QUORVEL_ASSIGN_OR_RETURN(ref.ChatID, ingress::text(m.at("chat_id")));
  QUORVEL_ASSIGN_OR_RETURN(ref.ProviderMessageID, ingress::text(m.at("provider_message_id")));
  return ref;
}

}  // namespace

namespace ingress {

base::Result<ConversationRelation> relation(std::string_view raw) {
  QUORVEL_ASSIGN_OR_RETURN(MemberMap m, transportFields(raw,
                                                        {{"kind", true},
                                                         {"target_event_id", true},
                                                         {"provider_target", false}},
                                                        "provider_target", true));
  ConversationRelation r;
  QUORVEL_ASSIGN_OR_RETURN(r.Kind, ingress::text(m.at("kind")));
  QUORVEL_ASSIGN_OR_RETURN(r.TargetEventID, ingress::text(m.at("target_event_id")));
  auto target = m.find("provider_target");
  if (target != m.end() && !ingress::isNull(target->second)) {
    QUORVEL_ASSIGN_OR_RETURN(r.ProviderTarget, ReadProviderTarget(target->second));
  }
  return r;
}

}  // namespace ingress

namespace {

base::Result<EventRecord> ReadRecord(std::string_view raw) {
  if (raw.empty() || raw.size() > kStoredJSONMax || !sourceJSONValid(raw)) {
    return ErrConversationEvent;
  }
  auto members = rawObjectMembers(raw);
  if (!members) return ErrConversationEvent;
  EventRecord r;
  for (const auto& [name, value] : *members) {
    if (name == "schema_version") {
      QUORVEL_ASSIGN_OR_RETURN(r.schema_version, ingress::signed64(value));
    } else if (name == "event_id") {
      QUORVEL_ASSIGN_OR_RETURN(r.event_id, ingress::text(value));
    } else if (name == "account_id") {
      QUORVEL_ASSIGN_OR_RETURN(r.account_id, ingress::text(value));
    } else if (name == "chat_id") {
      QUORVEL_ASSIGN_OR_RETURN(r.chat_id, ingress::text(value));
    } else if (name == "transport_id") {
      QUORVEL_ASSIGN_OR_RETURN(r.transport_id, ingress::text(value));
    } else if (name == "provider_message_id") {
      QUORVEL_ASSIGN_OR_RETURN(r.provider_message_id, ingress::optionalText(value));
    } else if (name == "sender") {
      QUORVEL_ASSIGN_OR_RETURN(MemberMap s, transportFields(value,
                                                            {{"sender_id", true},
                                                             {"display_name", false},
                                                             {"is_owner", false},
                                                             {"is_agent", false}},
                                                            "display_name", true));
      QUORVEL_ASSIGN_OR_RETURN(r.sender_id, ingress::text(s.at("sender_id")));
      if (s.count("display_name") != 0) {
        QUORVEL_ASSIGN_OR_RETURN(r.display_name, ingress::optionalText(s.at("display_name")));
      }
      if (s.count("is_owner") != 0) {
        QUORVEL_ASSIGN_OR_RETURN(r.is_owner, ingress::boolean(s.at("is_owner")));
      }
      if (s.count("is_agent") != 0) {
        QUORVEL_ASSIGN_OR_RETURN(r.is_agent, ingress::boolean(s.at("is_agent")));
      }
    } else if (name == "observed_at") {
      QUORVEL_ASSIGN_OR_RETURN(r.observed_at, ingress::time(value));
    } else if (name == "provider_timestamp") {
      if (!ingress::isNull(value)) {
        QUORVEL_ASSIGN_OR_RETURN(r.provider_timestamp, ingress::time(value));
      }
    } else if (name == "lifecycle") {
      QUORVEL_ASSIGN_OR_RETURN(r.lifecycle, ingress::text(value));
    } else if (name == "relation") {
      if (!ingress::isNull(value)) {
        QUORVEL_ASSIGN_OR_RETURN(r.relation, ingress::relation(value));
      }
    } else if (name == "mentions") {
      QUORVEL_ASSIGN_OR_RETURN(std::vector<std::string_view> items, ingress::items(value));
      r.mentions.emplace();
      for (std::string_view item : items) {
        QUORVEL_ASSIGN_OR_RETURN(std::string mention, ingress::text(item));
        r.mentions->push_back(std::move(mention));
      }
    } else if (name == "activation") {
      QUORVEL_ASSIGN_OR_RETURN(MemberMap a, transportFields(value,
                                                            {{"direct_message", false},
                                                             {"mentioned_agent", false},
                                                             {"command_only", false},
                                                             {"activated", false}},
                                                            "", true));
      for (const auto& [flag, target] :
           {std::pair{"direct_message", &r.direct_message}, {"mentioned_agent", &r.mentioned_agent},
            {"command_only", &r.command_only}, {"activated", &r.activated}}) {
        if (a.count(flag) != 0) {
          QUORVEL_ASSIGN_OR_RETURN(*target, ingress::boolean(a.at(flag)));
        }
      }
    } else if (name == "content_parts") {
      QUORVEL_ASSIGN_OR_RETURN(std::vector<std::string_view> items, ingress::items(value));
      for (std::string_view item : items) {
        QUORVEL_ASSIGN_OR_RETURN(MemberMap p, transportFields(item,
                                                              {{"kind", true},
                                                               {"text", true},
                                                               {"entities", false},
                                                               {"language", false}},
                                                              "language", true));
        TextPart part;
        QUORVEL_ASSIGN_OR_RETURN(part.kind, ingress::text(p.at("kind")));
        QUORVEL_ASSIGN_OR_RETURN(part.text, ingress::text(p.at("text")));
        if (p.count("entities") != 0) {
          QUORVEL_ASSIGN_OR_RETURN(std::vector<std::string_view> entities,
                                   ingress::items(p.at("entities")));
          for (std::string_view e : entities) part.entities.emplace_back(e);
        }
        if (p.count("language") != 0) {
          QUORVEL_ASSIGN_OR_RETURN(part.language, ingress::optionalText(p.at("language")));
        }
        r.content_parts.push_back(std::move(part));
      }
    } else if (name == "provider_extensions") {
      auto facts = rawObjectMembers(value);
      if (!facts) return ErrConversationEvent;
      r.provider_extensions.emplace();
      std::set<std::string> seen;
      for (const auto& [key, fact] : *facts) {
        if (!seen.insert(key).second) return ErrConversationEvent;
        r.provider_extensions->emplace_back(key, std::string(fact));
      }
    } else {
      return ErrConversationEvent;
    }
  }
  return r;
}

bool Blank(std::string_view t) { return base::TrimSpace(t).empty(); }

// A Telegram group fact: `buffer_id` in its 36-character form, other members ignored.
base::Status GroupFact(std::string_view key, std::string_view raw) {
  base::Result<MemberMap> m = sourceFields(
      raw, {{"buffer_id", true}, {"provider_group_id", false}, {"seal_reason", false}});
  if (!m.ok()) return ErrConversationEvent;
  QUORVEL_ASSIGN_OR_RETURN(std::string buffer, ingress::text(m->at("buffer_id")));
  if (!lowerUUID(buffer)) return ErrConversationEvent;
  const bool group = m->count("provider_group_id") != 0;
  const bool reason = m->count("seal_reason") != 0;
  if (key == "late_media_group_member") {
    if (!group || reason) return ErrConversationEvent;
    QUORVEL_ASSIGN_OR_RETURN(std::string id, ingress::text(m->at("provider_group_id")));
    if (Blank(id)) return ErrConversationEvent;
    return base::Status();
  }
  if (!reason || group) return ErrConversationEvent;
  QUORVEL_ASSIGN_OR_RETURN(std::optional<std::string> seal,
                           ingress::optionalText(m->at("seal_reason")));
  if (seal && *seal != "quiet" && *seal != "max_members" && *seal != "hard_deadline") {
    return ErrConversationEvent;
  }
  return base::Status();
}

// The provider fact of extension `key` in its stored form. `ErrPendingControl` for a key
// this build does not know; `ErrConversationEvent` for a value that breaks its rule or a
// Telegram fact on another transport.
base::Result<std::string> ProviderFact(std::string_view transport, std::string_view key,
                                       std::string_view raw) {
  static const std::set<std::string_view> kTelegramOnly = {
      "update_id", "unmodeled_field_names", "media_group_member_ids", "telegram_sender_is_bot",
      "late_media_group_member", "media_group_degraded"};
  static const std::set<std::string_view> kAny = {
      "native_family", "caption_text_complete", "media_album", "media_album_degraded",
      "late_media_album_member"};
  if (kTelegramOnly.count(key) == 0 && kAny.count(key) == 0) return ErrPendingControl;
  if (kTelegramOnly.count(key) != 0 && transport != "telegram") return ErrConversationEvent;
  if (key == "update_id") {
    QUORVEL_ASSIGN_OR_RETURN(int64_t id, ingress::signed64(raw));
    return std::to_string(id);
  }
  if (key == "native_family") {
    QUORVEL_ASSIGN_OR_RETURN(std::string family, ingress::text(raw));
    if (kNativeFamilies.count(family) == 0) return ErrConversationEvent;
    return base::json::Quote(family);
  }
  if (key == "caption_text_complete" || key == "telegram_sender_is_bot") {
    QUORVEL_ASSIGN_OR_RETURN(bool b, ingress::boolean(raw));
    return std::string(b ? "true" : "false");
  }
  if (key == "unmodeled_field_names") {
    QUORVEL_ASSIGN_OR_RETURN(std::vector<std::string_view> names, ingress::items(raw));
    if (names.size() > kUnmodeledNamesMax) return ErrConversationEvent;
    base::json::Writer w;
    w.BeginArray();
    for (std::string_view item : names) {
      QUORVEL_ASSIGN_OR_RETURN(std::string name, ingress::text(item));
      if (name.size() > kUnmodeledNameBytesMax) return ErrConversationEvent;
      w.String(name);
    }
    return w.EndArray().Take();
  }
  if (key == "media_group_member_ids") {
    QUORVEL_ASSIGN_OR_RETURN(std::vector<std::string_view> ids, ingress::items(raw));
    if (ids.empty() || ids.size() > kGroupMembersMax) return ErrConversationEvent;
    base::json::Writer w;
    w.BeginArray();
    for (std::string_view item : ids) {
      QUORVEL_ASSIGN_OR_RETURN(int64_t id, ingress::signed64(item));
      w.Int(id);
    }
    return w.EndArray().Take();
  }
  if (key == "late_media_group_member" || key == "media_group_degraded") {
    QUORVEL_RETURN_IF_ERROR(GroupFact(key, raw));
    return std::string(raw);
  }
  return transportAlbumFact(key, raw);
}

void WriteRelation(base::json::Writer* w, const ConversationRelation& r) {
  w->BeginObject().Key("kind").String(r.Kind).Key("target_event_id").String(r.TargetEventID);
  if (r.ProviderTarget) {
    w->Key("provider_target")
        .BeginObject()
        .Key("account_id")
        .String(r.ProviderTarget->AccountID)
        .Key("chat_id")
        .String(r.ProviderTarget->ChatID)
        .Key("provider_message_id")
        .String(r.ProviderTarget->ProviderMessageID)
        .EndObject();
  }
  w->EndObject();
}

// The record written back as an event: absent lists and maps as empty ones, times in the
// conversation form, absent or null optional members left out.
std::string Reencode(const EventRecord& r) {
  base::json::Writer w;
  w.BeginObject();
  w.Key("schema_version").Int(r.schema_version);
  w.Key("event_id").String(r.event_id);
  w.Key("account_id").String(r.account_id);
  w.Key("chat_id").String(r.chat_id);
  w.Key("transport_id").String(r.transport_id);
  w.Key("provider_message_id").String(r.provider_message_id.value_or(""));
  w.Key("sender").BeginObject().Key("sender_id").String(r.sender_id);
  if (r.display_name) w.Key("display_name").String(*r.display_name);
  w.Key("is_owner").Bool(r.is_owner).Key("is_agent").Bool(r.is_agent).EndObject();
  w.Key("observed_at").String(conversationTime(r.observed_at));
  w.Key("provider_timestamp").String(conversationTime(r.provider_timestamp.value_or(base::Time())));
  w.Key("lifecycle").String(r.lifecycle);
  if (r.relation) {
    w.Key("relation");
    WriteRelation(&w, *r.relation);
  }
  w.Key("mentions").BeginArray();
  for (const std::string& m : r.mentions.value_or(std::vector<std::string>())) w.String(m);
  w.EndArray();
  w.Key("activation")
      .BeginObject()
      .Key("direct_message")
      .Bool(r.direct_message)
      .Key("mentioned_agent")
      .Bool(r.mentioned_agent)
      .Key("command_only")
      .Bool(r.command_only)
      .Key("activated")
      .Bool(r.activated)
      .EndObject();
  w.Key("content_parts").BeginArray();
  for (const TextPart& p : r.content_parts) {
    w.BeginObject().Key("kind").String(p.kind).Key("text").String(p.text).Key("entities");
    w.BeginArray();
    for (const std::string& e : p.entities) w.Raw(e);
    w.EndArray();
    if (p.language) w.Key("language").String(*p.language);
    w.EndObject();
  }
  w.EndArray();
  w.Key("provider_extensions").BeginObject();
  if (r.provider_extensions) {
    for (const auto& [key, value] : *r.provider_extensions) w.Key(key).Raw(value);
  }
  w.EndObject();
  return w.EndObject().Take();
}

// The plain text path, steps after the shape check.
base::Result<TransportText> DecodePlainText(std::string_view raw, MessageEnvelope message) {
  QUORVEL_RETURN_IF_ERROR(transportTextFields(raw));
  QUORVEL_ASSIGN_OR_RETURN(EventRecord r, ReadRecord(raw));

  if (r.schema_version != 1 || !r.provider_message_id || r.account_id != message.AccountID ||
      r.chat_id != message.ChatID || *r.provider_message_id != message.TransportID ||
      r.sender_id != message.SenderID || !r.provider_timestamp ||
      *r.provider_timestamp != message.Timestamp) {
    return ErrConversationEvent;
  }
  if ((r.transport_id != "whatsapp" && r.transport_id != "telegram") || r.lifecycle != "visible" ||
      message.Media || r.content_parts.size() != 1 || r.content_parts[0].kind != "text" ||
      !r.content_parts[0].entities.empty() || r.content_parts[0].language) {
    return ErrPendingControl;
  }
  std::map<std::string, std::string> facts;
  if (r.provider_extensions) {
    for (const auto& [key, value] : *r.provider_extensions) {
      QUORVEL_ASSIGN_OR_RETURN(facts[key], ProviderFact(r.transport_id, key, value));
    }
  }

  MessageEnvelope with_text = message;
  with_text.Text = r.content_parts[0].text;
  QUORVEL_ASSIGN_OR_RETURN(ConversationTextEvent event,
                           NormalizeConversationText(r.transport_id, with_text, r.observed_at,
                                                     r.is_owner, r.activated, r.command_only));
  event.mentions = r.mentions.value_or(std::vector<std::string>());
  event.providerFacts = std::move(facts);
  QUORVEL_ASSIGN_OR_RETURN(std::string metadata, event.metadataJSON());
  if (metadata.size() > kMetadataMax) return ErrConversationEvent;
  QUORVEL_ASSIGN_OR_RETURN(std::string value, event.ValueJSON());

  std::optional<std::string> posted = CanonicalStoredJSON(Reencode(r));
  std::optional<std::string> derived = CanonicalStoredJSON(value);
  if (!posted || !derived || *posted != *derived) return ErrConversationEvent;
  return TransportText{std::move(event), std::move(with_text)};
}

}  // namespace

base::Status transportTextFields(std::string_view raw) {
  static const Fields kTop = {
      {"schema_version", true},       {"event_id", true},         {"account_id", true},
      {"chat_id", true},              {"transport_id", true},     {"sender", true},
      {"observed_at", true},          {"lifecycle", true},        {"activation", true},
      {"content_parts", true},        {"provider_message_id", false},
      {"provider_timestamp", false},  {"relation", false},        {"mentions", false},
      {"provider_extensions", false}};
  QUORVEL_ASSIGN_OR_RETURN(
      MemberMap m, transportFields(raw, kTop, "provider_message_id provider_timestamp relation",
                                   true));
  QUORVEL_RETURN_IF_ERROR(transportFields(m.at("sender"),
                                          {{"sender_id", true},
                                           {"display_name", false},
                                           {"is_owner", false},
                                           {"is_agent", false}},
                                          "display_name", true)
                              .status());
  QUORVEL_RETURN_IF_ERROR(transportFields(m.at("activation"),
                                          {{"direct_message", false},
                                           {"mentioned_agent", false},
                                           {"command_only", false},
                                           {"activated", false}},
                                          "", true)
                              .status());
  auto relation = m.find("relation");
  if (relation != m.end() && !ingress::isNull(relation->second)) {
    QUORVEL_ASSIGN_OR_RETURN(MemberMap rel, transportFields(relation->second,
                                                            {{"kind", true},
                                                             {"target_event_id", true},
                                                             {"provider_target", false}},
                                                            "provider_target", true));
    auto target = rel.find("provider_target");
    if (target != rel.end() && !ingress::isNull(target->second)) {
      QUORVEL_RETURN_IF_ERROR(transportFields(target->second,
                                              {{"account_id", true},
                                               {"chat_id", true},
                                               {"provider_message_id", true}},
                                              "", true)
                                  .status());
    }
  }
  auto mentions = m.find("mentions");
  if (mentions != m.end()) {
    QUORVEL_ASSIGN_OR_RETURN(std::vector<std::string_view> items, ingress::items(mentions->second));
    for (std::string_view item : items) QUORVEL_RETURN_IF_ERROR(ingress::text(item).status());
  }
  QUORVEL_ASSIGN_OR_RETURN(std::vector<std::string_view> parts,
                           ingress::items(m.at("content_parts")));
  for (std::string_view part : parts) QUORVEL_RETURN_IF_ERROR(ContentPartShape(part));
  return base::Status();
}

bool transportNeedsParts(std::string_view raw) {
  base::Result<MemberMap> m = sourceFields(raw, {{"content_parts", false}});
  if (!m.ok()) return false;
  auto parts_raw = m->find("content_parts");
  std::vector<std::string_view> parts;
  if (parts_raw != m->end() && !ingress::isNull(parts_raw->second)) {
    base::Result<std::vector<std::string_view>> items = ingress::items(parts_raw->second);
    if (!items.ok()) return false;
    parts = std::move(items).value();
  }
  if (parts.size() != 1) return true;
  base::Result<MemberMap> p =
      sourceFields(parts[0], {{"kind", false}, {"entities", false}, {"language", false}});
  if (!p.ok()) return false;
  std::string kind;
  if (p->count("kind") != 0) {
    base::Result<std::string> k = ingress::text(p->at("kind"));
    if (!k.ok()) return false;
    kind = *k;
  }
  bool entities = false;
  if (p->count("entities") != 0 && !ingress::isNull(p->at("entities"))) {
    base::Result<std::vector<std::string_view>> e = ingress::items(p->at("entities"));
    if (!e.ok()) return false;
    entities = !e->empty();
  }
  bool language = false;
  if (p->count("language") != 0 && !ingress::isNull(p->at("language"))) {
    if (!ingress::text(p->at("language")).ok()) return false;
    language = true;
  }
  return kind != "text" || entities || language;
}

bool HasInlineQuotedMedia(const MessageEnvelope& m) {
  return m.Media && m.Media->Locator && m.ReplyToTransportID && !m.ReplyToTransportID->empty() &&
         *m.Media->Locator == *m.ReplyToTransportID && *m.Media->Locator != m.TransportID &&
         m.Media->Related.empty();
}

base::Result<TransportText> DecodeTransportText(std::string_view raw, MessageEnvelope message) {
  if (HasInlineQuotedMedia(message)) {
    MediaAttachment quoted = std::move(*message.Media);
    message.Media.reset();
    QUORVEL_ASSIGN_OR_RETURN(TransportText out, DecodeTransportText(raw, std::move(message)));
    out.Event.message.Media = quoted;
    out.Message.Media = std::move(quoted);
    return out;
  }
  if (message.Media || transportNeedsParts(raw)) return DecodeTransportImage(raw, std::move(message));
  return DecodePlainText(raw, std::move(message));
}

ConversationTextEvent ConversationTextEvent::WithAdmission(bool owner_flag,
                                                           bool activated_flag) const {
  ConversationTextEvent copy = *this;
  copy.owner = owner_flag;
  copy.activated = activated_flag;
  return copy;
}

}  // namespace quorvel::corestore
