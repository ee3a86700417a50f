// The field reader shared by the ingress decoders and the transport message decoder.
#include <set>

#include "storage/corestore/errors.h"
#include "storage/corestore/ingress/transport.h"
#include "storage/corestore/ingress/transport_values.h"

namespace quorvel::corestore {

using Fields = std::map<std::string, bool, std::less<>>;

base::Result<MemberMap> transportFields(std::string_view raw, const Fields& fields,
                                        std::string_view nullable, bool strict) {
  base::Result<MemberMap> kept = sourceFields(raw, fields);
  if (!kept.ok()) return ErrConversationEvent;
  auto members = rawObjectMembers(raw);
  if (!members) return ErrConversationEvent;
  if (strict) {
    std::set<std::string_view> names;
    for (const auto& [name, value] : *members) names.insert(name);
    if (names.size() != kept->size()) return ErrConversationEvent;
  }
  const std::string words = " " + std::string(nullable) + " ";
  for (const auto& [name, value] : *kept) {
    if (ingress::isNull(value) && words.find(" " + name + " ") == std::string::npos) {
      return ErrConversationEvent;
    }
  }
  return std::move(kept).value();
}

namespace {

// The typed reading of the kept members of a message, media left out.
base::Status ReadEnvelope(const MemberMap& m, MessageEnvelope* out) {
  for (const auto& [name, raw] : m) {
    if (name == "account_id") {
      QUORVEL_ASSIGN_OR_RETURN(out->AccountID, ingress::text(raw));
    } else if (name == "transport_id") {
      QUORVEL_ASSIGN_OR_RETURN(out->TransportID, ingress::text(raw));
    } else if (name == "chat_id") {
      QUORVEL_ASSIGN_OR_RETURN(out->ChatID, ingress::text(raw));
    } else if (name == "chat_kind") {
      QUORVEL_ASSIGN_OR_RETURN(out->ChatKind, ingress::text(raw));
    } else if (name == "chat_title") {
      QUORVEL_ASSIGN_OR_RETURN(out->ChatTitle, ingress::optionalText(raw));
    } else if (name == "sender_id") {
      QUORVEL_ASSIGN_OR_RETURN(out->SenderID, ingress::text(raw));
    } else if (name == "sender_display") {
      QUORVEL_ASSIGN_OR_RETURN(out->SenderDisplay, ingress::optionalText(raw));
    } else if (name == "timestamp") {
      QUORVEL_ASSIGN_OR_RETURN(out->Timestamp, ingress::time(raw));
    } else if (name == "text") {
      QUORVEL_ASSIGN_OR_RETURN(out->Text, ingress::optionalText(raw));
    } else if (name == "reply_to_kelm") {
      QUORVEL_ASSIGN_OR_RETURN(out->ReplyToKelm, ingress::boolean(raw));
    } else if (name == "reply_to_transport_id") {
      QUORVEL_ASSIGN_OR_RETURN(out->ReplyToTransportID, ingress::optionalText(raw));
    } else if (name == "mentioned_kelm") {
      QUORVEL_ASSIGN_OR_RETURN(out->MentionedKelm, ingress::boolean(raw));
    } else if (name == "from_me") {
      QUORVEL_ASSIGN_OR_RETURN(out->FromMe, ingress::boolean(raw));
    }
  }
  return base::Status();
}

}  // namespace

base::Result<MessageEnvelope> DecodeTransportMessage(std::string_view raw) {
  static const Fields kFields = {
      {"account_id", true},     {"transport_id", true},           {"chat_id", true},
      {"chat_kind", true},      {"sender_id", true},              {"timestamp", true},
      {"chat_title", false},    {"sender_display", false},        {"text", false},
      {"media", false},         {"reply_to_kelm", false},         {"reply_to_transport_id", false},
      {"mentioned_kelm", false}, {"from_me", false}};
  QUORVEL_ASSIGN_OR_RETURN(
      MemberMap members,
      transportFields(raw, kFields,
                      "chat_title sender_display text media reply_to_transport_id", false));
  MessageEnvelope m;
  auto media = members.find("media");
  if (media != members.end()) {
    if (!ingress::isNull(media->second)) {
      QUORVEL_ASSIGN_OR_RETURN(m.Media, decodeTransportMedia(media->second, 0));
    }
    members.erase(media);
  }
  if (!ReadEnvelope(members, &m).ok() || !m.valid()) return ErrConversationEvent;
  return m;
}

}  // namespace quorvel::corestore
