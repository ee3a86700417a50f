#include "storage/corestore/conversation/text_event.h"

#include "base/json_reader.h"
#include "base/sha256.h"
#include "base/text.h"
#include "storage/corestore/errors.h"
#include "storage/corestore/identifiers.h"
#include "storage/corestore/timestamps.h"

namespace quorvel::corestore {
namespace {

constexpr std::string_view kEventTag = "kelm.conversation-event.v1";
constexpr size_t kPartsArrayMax = 1048578;  // one part of 1 MiB within its brackets
constexpr size_t kMetadataMax = 65536;
constexpr size_t kProjectionMax = 4096;

bool Blank(std::string_view text) { return base::TrimSpace(text).empty(); }

// Appends `"key":` to `out`, preceded by a comma unless the object was just opened.
void Key(std::string* out, std::string_view key) {
  if (out->back() != '{') out->push_back(',');
  out->push_back('"');
  out->append(key);
  out->append("\":");
}

std::string ProviderReferenceJSON(const ProviderReference& ref, bool* ok) {
  std::string out = "{";
  Key(&out, "account_id");
  *ok = sourceString(ref.AccountID, &out) && *ok;
  Key(&out, "chat_id");
  *ok = sourceString(ref.ChatID, &out) && *ok;
  Key(&out, "provider_message_id");
  *ok = sourceString(ref.ProviderMessageID, &out) && *ok;
  out.push_back('}');
  return out;
}

std::string RelationJSON(const ConversationRelation& r, bool* ok) {
  std::string out = "{";
  Key(&out, "kind");
  *ok = sourceString(r.Kind, &out) && *ok;
  Key(&out, "target_event_id");
  *ok = sourceString(r.TargetEventID, &out) && *ok;
  if (r.ProviderTarget) {
    Key(&out, "provider_target");
    out.append(ProviderReferenceJSON(*r.ProviderTarget, ok));
  }
  out.push_back('}');
  return out;
}

}  // namespace

base::Result<std::string> stableTextEventID(std::string_view transport, std::string_view account,
                                            std::string_view chat, std::string_view provider) {
  base::Sha256Hasher h;
  for (std::string_view part : {kEventTag, transport, account, chat, provider}) {
    if (!base::json::ValidUTF8(part) || Blank(part)) return ErrConversationEvent;
    h.UpdateBigEndian64(part.size());
    h.Update(part);
  }
  return nameUUID(h.Finish());
}

std::optional<ConversationRelation> ConversationTextEvent::relation() const {
  if (relationOverride) return relationOverride;
  if (!message.ReplyToTransportID) return std::nullopt;
  const std::string& target = *message.ReplyToTransportID;
  ConversationRelation r;
  r.Kind = "reply";
  base::Result<std::string> id = stableTextEventID(transport, message.AccountID, message.ChatID,
                                                   target);
  if (id.ok()) r.TargetEventID = *id;
  r.ProviderTarget = ProviderReference{message.AccountID, message.ChatID, target};
  return r;
}

MessageEnvelope ConversationTextEvent::projection() const {
  MessageEnvelope copy = message;
  if (copy.Text && copy.Text->size() > kProjectionMax) {
    size_t end = kProjectionMax;
    // A character that would straddle the limit is dropped whole.
    while (end > 0 && (static_cast<unsigned char>((*copy.Text)[end]) & 0xC0) == 0x80) --end;
    copy.Text->resize(end);
  }
  return copy;
}

base::Result<conversationEventForms> conversationEventFormsOf(const ConversationTextEvent& e) {
  if (!e.prepared || (!e.message.Text && !e.contentParts)) return ErrConversationEvent;
  conversationEventForms f;
  bool ok = true;

  f.parts = "[";
  if (e.contentParts) {
    for (size_t i = 0; i < e.contentParts->size(); ++i) {
      if (i > 0) f.parts.push_back(',');
      f.parts.append((*e.contentParts)[i]);
    }
  } else {
    f.parts.append("{\"kind\":\"text\",\"text\":");
    ok = sourceString(*e.message.Text, &f.parts) && ok;
    f.parts.append(",\"entities\":[]}");
  }
  f.parts.push_back(']');

  f.sender = "{";
  Key(&f.sender, "sender_id");
  ok = sourceString(e.message.SenderID, &f.sender) && ok;
  if (e.message.SenderDisplay) {
    Key(&f.sender, "display_name");
    ok = sourceString(*e.message.SenderDisplay, &f.sender) && ok;
  }
  Key(&f.sender, "is_owner");
  f.sender.append(e.owner ? "true" : "false");
  Key(&f.sender, "is_agent");
  f.sender.append(e.message.FromMe ? "true" : "false");
  f.sender.push_back('}');

  f.activation = "{";
  Key(&f.activation, "direct_message");
  f.activation.append(e.message.ChatKind == "direct" ? "true" : "false");
  Key(&f.activation, "mentioned_agent");
  f.activation.append(e.message.MentionedKelm ? "true" : "false");
  Key(&f.activation, "command_only");
  f.activation.append(e.command ? "true" : "false");
  Key(&f.activation, "activated");
  f.activation.append(e.activated ? "true" : "false");
  f.activation.push_back('}');

  f.mentions = "[";
  for (size_t i = 0; i < e.mentions.size(); ++i) {
    if (i > 0) f.mentions.push_back(',');
    ok = sourceString(e.mentions[i], &f.mentions) && ok;
  }
  f.mentions.push_back(']');

  f.extensions = "{";
  if (e.providerFacts) {
    for (const auto& [key, raw] : *e.providerFacts) {  // a std::map: keys in byte order
      std::optional<std::string> value = CanonicalStoredJSON(raw);
      if (!value) return ErrConversationEvent;
      if (f.extensions.size() > 1) f.extensions.push_back(',');
      ok = sourceString(key, &f.extensions) && ok;
      f.extensions.push_back(':');
      f.extensions.append(*value);
    }
  } else if (!e.syntheticSource.empty()) {
    Key(&f.extensions, "kelm_synthetic_source");
    ok = sourceString(e.syntheticSource, &f.extensions) && ok;
  }
  f.extensions.push_back('}');

  const std::string lifecycle = e.lifecycle.empty() ? "visible" : e.lifecycle;
  if (std::optional<ConversationRelation> r = e.relation()) f.relation = RelationJSON(*r, &ok);

  std::string metadata = "{";
  Key(&metadata, "schema_version");
  metadata.append("1");
  Key(&metadata, "event_id");
  ok = sourceString(e.id, &metadata) && ok;
  Key(&metadata, "account_id");
  ok = sourceString(e.message.AccountID, &metadata) && ok;
  Key(&metadata, "chat_id");
  ok = sourceString(e.message.ChatID, &metadata) && ok;
  Key(&metadata, "transport_id");
  ok = sourceString(e.transport, &metadata) && ok;
  Key(&metadata, "provider_message_id");
  ok = sourceString(e.provider, &metadata) && ok;
  Key(&metadata, "sender");
  metadata.append(f.sender);
  Key(&metadata, "observed_at");
  metadata.append("\"" + conversationTime(e.observed) + "\"");
  Key(&metadata, "provider_timestamp");
  metadata.append("\"" + conversationTime(e.message.Timestamp) + "\"");
  Key(&metadata, "lifecycle");
  ok = sourceString(lifecycle, &metadata) && ok;
  Key(&metadata, "mentions");
  metadata.append(f.mentions);
  Key(&metadata, "activation");
  metadata.append(f.activation);
  Key(&metadata, "provider_extensions");
  metadata.append(f.extensions);
  metadata.push_back('}');

  std::string preimage = "{";
  Key(&preimage, "schema_version");
  preimage.append("1");
  Key(&preimage, "account_id");
  ok = sourceString(e.message.AccountID, &preimage) && ok;
  Key(&preimage, "chat_id");
  ok = sourceString(e.message.ChatID, &preimage) && ok;
  Key(&preimage, "transport_id");
  ok = sourceString(e.transport, &preimage) && ok;
  Key(&preimage, "provider_message_id");
  ok = sourceString(e.provider, &preimage) && ok;
  Key(&preimage, "sender");
  preimage.append(f.sender);
  Key(&preimage, "provider_timestamp");
  preimage.append("\"" + conversationTime(e.message.Timestamp) + "\"");
  Key(&preimage, "lifecycle");
  ok = sourceString(lifecycle, &preimage) && ok;
  Key(&preimage, "relation");
  preimage.append(f.relation ? *f.relation : std::string("null"));
  Key(&preimage, "mentions");
  preimage.append(f.mentions);
  Key(&preimage, "activation");
  preimage.append(f.activation);
  Key(&preimage, "content_parts");
  preimage.append(f.parts);
  Key(&preimage, "provider_extensions");
  preimage.append(f.extensions);
  preimage.push_back('}');
  if (!ok) return ErrConversationEvent;

  // The writer's check of every form: one valid JSON value within the stored limit.
  QUORVEL_ASSIGN_OR_RETURN(f.parts, sourceStructJSON(f.parts));
  QUORVEL_ASSIGN_OR_RETURN(f.metadata, sourceStructJSON(metadata));
  QUORVEL_ASSIGN_OR_RETURN(preimage, sourceStructJSON(preimage));
  f.partsDigest = textSHA(f.parts);
  f.digest = textSHA(preimage);
  return f;
}

base::Result<std::string> ConversationTextEvent::partsJSON() const {
  QUORVEL_ASSIGN_OR_RETURN(conversationEventForms f, conversationEventFormsOf(*this));
  return std::move(f.parts);
}

base::Result<std::string> ConversationTextEvent::metadataJSON() const {
  QUORVEL_ASSIGN_OR_RETURN(conversationEventForms f, conversationEventFormsOf(*this));
  return std::move(f.metadata);
}

base::Result<std::string> ConversationTextEvent::eventDigest() const {
  QUORVEL_ASSIGN_OR_RETURN(conversationEventForms f, conversationEventFormsOf(*this));
  return std::move(f.digest);
}

base::Result<std::string> ConversationTextEvent::ValueJSON() const {
  QUORVEL_ASSIGN_OR_RETURN(conversationEventForms f, conversationEventFormsOf(*this));
  auto members = rawObjectMembers(f.metadata);
  if (!members) return ErrConversationEvent;
  std::map<std::string, std::string_view> sorted;
  for (const auto& [name, raw] : *members) sorted.emplace(name, raw);
  sorted.emplace("content_parts", f.parts);
  if (f.relation) sorted.emplace("relation", *f.relation);
  std::string out = "{";
  for (const auto& [name, raw] : sorted) {
    if (out.size() > 1) out.push_back(',');
    if (!sourceString(name, &out)) return ErrConversationEvent;
    out.push_back(':');
    out.append(raw);
  }
  out.push_back('}');
  return sourceStructJSON(out);
}

base::Result<ConversationTextEvent> ConversationTextEvent::WithSentinel(
    std::string_view request) const {
  if (!prepared || !rawObjectMembers(request) || request.size() > kStoredJSONMax) {
    return ErrConversationEvent;
  }
  ConversationTextEvent copy = *this;
  copy.sentinel = std::string(request);
  return copy;
}

base::Result<ConversationTextEvent> NormalizeConversationText(std::string_view transport,
                                                              const MessageEnvelope& message,
                                                              base::Time observed, bool owner,
                                                              bool activated, bool command) {
  if (transport != "local_tui" && transport != "whatsapp" && transport != "telegram") {
    return ErrConversationEvent;
  }
  if (!message.valid() || message.Media || !message.Text || Blank(*message.Text) ||
      !validStoreTime(observed) || Blank(message.SenderID) ||
      base::TrimSpace(message.TransportID) != message.TransportID) {
    return ErrConversationEvent;
  }
  QUORVEL_ASSIGN_OR_RETURN(std::string id, stableTextEventID(transport, message.AccountID,
                                                             message.ChatID, message.TransportID));
  ConversationTextEvent e;
  e.id = std::move(id);
  e.transport = std::string(transport);
  e.provider = message.TransportID;
  e.message = message;  // base::Time is always UTC
  if (e.message.SenderDisplay && Blank(*e.message.SenderDisplay)) e.message.SenderDisplay.reset();
  if (e.message.ReplyToTransportID) {
    std::string_view trimmed = base::TrimSpace(*e.message.ReplyToTransportID);
    if (trimmed.empty()) {
      e.message.ReplyToTransportID.reset();
    } else {
      e.message.ReplyToTransportID = std::string(trimmed);
    }
  }
  e.observed = observed;
  e.owner = owner;
  e.activated = activated;
  e.command = command;
  e.prepared = true;
  QUORVEL_ASSIGN_OR_RETURN(conversationEventForms f, conversationEventFormsOf(e));
  if (f.parts.size() > kPartsArrayMax || f.metadata.size() > kMetadataMax) {
    return ErrConversationEvent;
  }
  return e;
}

}  // namespace quorvel::corestore
