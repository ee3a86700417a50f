// Decoding of lifecycle reports and of the events that come with them (lifecycle posts and
// imported history), presented to the text decoder in visible form and given their real
// state, relation kind and reaction fact afterwards.
#include "base/json_writer.h"
#include "base/text.h"
#include "storage/corestore/errors.h"
#include "storage/corestore/ingress/transport.h"
#include "storage/corestore/ingress/transport_values.h"
#include "storage/corestore/timestamps.h"

namespace quorvel::corestore {
namespace {

using Members = std::map<std::string, std::string>;

bool Blank(std::string_view t) { return base::TrimSpace(t).empty(); }

base::Result<Members> ReadMembers(std::string_view raw) {
  auto members = rawObjectMembers(raw);
  if (!members) return ErrConversationEvent;
  Members out;
  for (const auto& [name, value] : *members) out[name] = compactJSON(value);
  return out;
}

// The members as one canonical object.
base::Result<std::string> Encode(const Members& members) {
  std::string out = "{";
  for (const auto& [name, value] : members) {
    if (out.size() > 1) out.push_back(',');
    if (!sourceString(name, &out)) return ErrConversationEvent;
    out.push_back(':');
    out.append(value);
  }
  out.push_back('}');
  return sourceStructJSON(out);
}

std::string RelationJSON(const ConversationRelation& r) {
  base::json::Writer w;
  w.BeginObject().Key("kind").String(r.Kind).Key("target_event_id").String(r.TargetEventID);
  w.Key("provider_target");
  if (r.ProviderTarget) {
    w.BeginObject()
        .Key("account_id")
        .String(r.ProviderTarget->AccountID)
        .Key("chat_id")
        .String(r.ProviderTarget->ChatID)
        .Key("provider_message_id")
        .String(r.ProviderTarget->ProviderMessageID)
        .EndObject();
  } else {
    w.Null();
  }
  return w.EndObject().Take();
}

}  // namespace

base::Result<TransportLifecycle> DecodeTransportLifecycle(std::string_view raw) {
  static const std::map<std::string, bool, std::less<>> kFields = {
      {"event_id", true},  {"account_id", true}, {"chat_id", true}, {"target_transport_id", true},
      {"kind", true},      {"timestamp", true},  {"details", true}, {"actor_id", false}};
  QUORVEL_ASSIGN_OR_RETURN(MemberMap m, transportFields(raw, kFields, "actor_id details", false));
  TransportLifecycle l;
  QUORVEL_ASSIGN_OR_RETURN(l.EventID, ingress::text(m.at("event_id")));
  QUORVEL_ASSIGN_OR_RETURN(l.AccountID, ingress::text(m.at("account_id")));
  QUORVEL_ASSIGN_OR_RETURN(l.ChatID, ingress::text(m.at("chat_id")));
  QUORVEL_ASSIGN_OR_RETURN(l.TargetTransportID, ingress::text(m.at("target_transport_id")));
  QUORVEL_ASSIGN_OR_RETURN(l.Kind, ingress::text(m.at("kind")));
  QUORVEL_ASSIGN_OR_RETURN(l.Timestamp, ingress::time(m.at("timestamp")));
  if (m.count("actor_id") != 0) {
    QUORVEL_ASSIGN_OR_RETURN(l.ActorID, ingress::optionalText(m.at("actor_id")));
  }
  l.Details = std::string(base::TrimSpace(m.at("details")));
  if (Blank(l.EventID) || Blank(l.AccountID) || Blank(l.ChatID) || Blank(l.TargetTransportID) ||
      Blank(l.Kind)) {
    return ErrConversationEvent;
  }
  return l;
}

base::Result<TransportText> DecodeLifecycleEvent(std::string_view raw,
                                                 const MessageEnvelope& message,
                                                 const TransportLifecycle& l) {
  QUORVEL_RETURN_IF_ERROR(transportTextFields(raw));
  if (message.AccountID != l.AccountID || message.ChatID != l.ChatID) return ErrConversationEvent;
  QUORVEL_ASSIGN_OR_RETURN(Members members, ReadMembers(raw));
  QUORVEL_ASSIGN_OR_RETURN(std::string state, ingress::text(members["lifecycle"]));
  if (state != "visible" && state != "edited") return ErrConversationEvent;
  if (state == "edited" && (l.Kind != "edited" || message.TransportID != l.TargetTransportID)) {
    return ErrConversationEvent;
  }
  std::optional<ConversationRelation> relation;
  auto raw_relation = members.find("relation");
  if (raw_relation != members.end() && !ingress::isNull(raw_relation->second)) {
    QUORVEL_ASSIGN_OR_RETURN(relation, ingress::relation(raw_relation->second));
  }
  if (state == "visible") {
    base::Result<MemberMap> activation = sourceFields(members["activation"], {{"activated", false}});
    if (!activation.ok()) return ErrConversationEvent;
    if (activation->count("activated") != 0) {
      QUORVEL_ASSIGN_OR_RETURN(bool activated, ingress::boolean(activation->at("activated")));
      if (activated) return ErrConversationEvent;
    }
    if (!relation || !relation->ProviderTarget ||
        relation->ProviderTarget->ProviderMessageID != l.TargetTransportID ||
        relation->ProviderTarget->AccountID != message.AccountID ||
        relation->ProviderTarget->ChatID != message.ChatID ||
        (relation->Kind != "reply" && relation->Kind != "quote")) {
      return ErrConversationEvent;
    }
  }
  std::optional<bool> removed;
  auto extensions = members.find("provider_extensions");
  if (extensions != members.end()) {
    auto facts = rawObjectMembers(extensions->second);
    if (!facts) return ErrConversationEvent;
    Members kept;
    for (const auto& [key, value] : *facts) {
      if (key != "reaction_removed") {
        kept[key] = compactJSON(value);
        continue;
      }
      if (l.Kind != "reaction") return ErrConversationEvent;
      QUORVEL_ASSIGN_OR_RETURN(removed, ingress::boolean(value));
    }
    if (removed) {
      QUORVEL_ASSIGN_OR_RETURN(extensions->second, Encode(kept));
    }
  }

  MessageEnvelope m = message;
  members["lifecycle"] = "\"visible\"";
  if (relation && relation->ProviderTarget) {
    ConversationRelation reply = *relation;
    reply.Kind = "reply";
    members["relation"] = RelationJSON(reply);
    m.ReplyToTransportID = relation->ProviderTarget->ProviderMessageID;
  }
  QUORVEL_ASSIGN_OR_RETURN(std::string visible, Encode(members));
  QUORVEL_ASSIGN_OR_RETURN(TransportText out, DecodeTransportText(visible, std::move(m)));
  out.Event.lifecycle = state;
  out.Event.relationOverride = relation;
  if (removed) {
    if (!out.Event.providerFacts) out.Event.providerFacts.emplace();
    (*out.Event.providerFacts)["reaction_removed"] = *removed ? "true" : "false";
  }
  return out;
}

base::Result<TransportText> DecodeHistoryEvent(std::string_view raw,
                                               const MessageEnvelope& message) {
  QUORVEL_RETURN_IF_ERROR(transportTextFields(raw));
  QUORVEL_ASSIGN_OR_RETURN(Members members, ReadMembers(raw));
  QUORVEL_ASSIGN_OR_RETURN(std::string state, ingress::text(members["lifecycle"]));
  if (state != "visible" && state != "edited" && state != "revoked" && state != "deleted" &&
      state != "expired") {
    return ErrConversationEvent;
  }
  members["lifecycle"] = "\"visible\"";
  QUORVEL_ASSIGN_OR_RETURN(std::string visible, Encode(members));
  QUORVEL_ASSIGN_OR_RETURN(TransportText out, DecodeTransportText(visible, message));
  out.Event.lifecycle = state;
  return out;
}

}  // namespace quorvel::corestore
