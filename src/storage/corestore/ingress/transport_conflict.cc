// Redelivered inbound events: recognising an event stored before, carrying the facts the
// first delivery recorded into the redelivery, and naming what differs when its content
// changed. Also the small reads of the admission path: outbound echoes, the chat's
// new-message mode and the transport of an accepted operation.
#include "storage/corestore/catalogs.h"
#include "storage/corestore/conversation/rows.h"
#include "storage/corestore/errors.h"
#include "storage/corestore/ingress/ingress.h"
#include "storage/corestore/ingress/transport_values.h"
#include "storage/corestore/store.h"
#include "storage/corestore/timestamps.h"

namespace quorvel::corestore {
namespace {

using sqlcipher::Limits;
using sqlcipher::Row;
using sqlcipher::Session;

std::string StateOf(const ConversationTextEvent& e) {
  return e.lifecycle.empty() ? std::string("visible") : e.lifecycle;
}

base::Error Conflict(std::vector<std::string> fields) {
  return base::Error::WithDetail(ErrConversationEvent, transportTextConflict{std::move(fields)});
}

}  // namespace

base::Error transportTextConflictOn(Session& session, std::string_view id,
                                    const ConversationTextEvent& incoming) {
  auto rebuilt =
      canonicalLifecycleEventOn(session, id, incoming.message.AccountID, incoming.message.ChatID);
  if (!rebuilt.ok()) return Conflict({"stored_event"});
  const ConversationTextEvent& stored = rebuilt->Event;
  const MessageEnvelope& a = stored.message;
  const MessageEnvelope& b = incoming.message;
  auto forms_a = conversationEventFormsOf(stored);
  auto forms_b = conversationEventFormsOf(incoming);
  const bool forms = forms_a.ok() && forms_b.ok();

  std::vector<std::string> fields;
  auto differs = [&](bool d, const char* name) {
    if (d) fields.emplace_back(name);
  };
  differs(a.SenderID != b.SenderID, "sender.sender_id");
  differs(a.SenderDisplay != b.SenderDisplay, "sender.display_name");
  differs(a.FromMe != b.FromMe, "sender.is_agent");
  differs(stored.owner != incoming.owner, "sender.is_owner");
  differs(a.Timestamp != b.Timestamp, "provider_timestamp");
  differs(StateOf(stored) != StateOf(incoming), "lifecycle");
  differs((a.ChatKind == "direct") != (b.ChatKind == "direct") ||
              a.MentionedKelm != b.MentionedKelm || stored.command != incoming.command ||
              stored.activated != incoming.activated,
          "activation");
  differs(forms ? forms_a->relation != forms_b->relation : stored.relation() != incoming.relation(),
          "relation");
  differs(forms ? forms_a->mentions != forms_b->mentions : stored.mentions != incoming.mentions,
          "mentions");
  differs(forms ? forms_a->extensions != forms_b->extensions
                : stored.providerFacts != incoming.providerFacts,
          "provider_extensions");
  differs(forms ? forms_a->parts != forms_b->parts : stored.contentParts != incoming.contentParts,
          "content_parts");
  if (fields.empty()) fields.emplace_back("event_digest");
  return Conflict(std::move(fields));
}

base::Result<RetainedTransportText> Store::RetainTransportTextAdmission(
    const base::Context& ctx, const ConversationTextEvent& event) {
  static const std::string kRow =
      conversationSQL("retain_transport_text_admission", "SELECT sender_json");
  if (!event.prepared) return ErrConversationEvent;
  RetainedTransportText out{event, false};
  ConversationTextEvent& copy = out.Event;
  QUORVEL_RETURN_IF_ERROR(view(ctx, [&](Session& s) -> base::Status {
    QUORVEL_ASSIGN_OR_RETURN(auto identity, textEventIdentityOn(s, event));
    if (identity.first.empty()) return base::Status();
    QUORVEL_ASSIGN_OR_RETURN(std::vector<Row> rows,
                             s.Query(kRow, {identity.first}, Limits{1, 3, 128 * 1024}));
    if (rows.size() != 1) return ErrConversationEvent;
    const std::string* sender = std::get_if<std::string>(&rows[0][0]);
    const std::string* activation = std::get_if<std::string>(&rows[0][1]);
    const std::string* observed = std::get_if<std::string>(&rows[0][2]);
    if (sender == nullptr || activation == nullptr || observed == nullptr) {
      return ErrConversationEvent;
    }
    auto stored_sender = ingress::sender(*sender);
    auto stored_activation = ingress::activation(*activation);
    if (!stored_sender.ok() || !stored_activation.ok()) return ErrConversationEvent;
    std::optional<base::Time> observed_at = parseStoredTime(*observed);
    if (!observed_at) return ErrConversationEvent;

    if (!copy.message.SenderDisplay && stored_sender->DisplayName &&
        stored_sender->SenderID == copy.message.SenderID &&
        stored_sender->Agent == copy.message.FromMe) {
      copy.message.SenderDisplay = stored_sender->DisplayName;
    }
    copy.owner = stored_sender->Owner;
    copy.activated = stored_activation->Activated;
    copy.message.MentionedKelm = stored_activation->Mentioned;
    copy.message.ChatKind = stored_activation->Direct ? "direct" : "group";
    copy.observed = *observed_at;

    base::Result<std::string> digest = copy.eventDigest();
    if (digest.ok() && *digest == identity.second) {
      out.Existed = true;
      return base::Status();
    }
    return transportTextConflictOn(s, identity.first, copy);
  }));
  return out;
}

base::Result<bool> Store::IsOutbound(const base::Context& ctx, std::string_view account,
                                     std::string_view provider) {
  static const std::string kSQL = conversationSQL("is_outbound", "SELECT EXISTS");
  bool outbound = false;
  QUORVEL_RETURN_IF_ERROR(view(ctx, [&](Session& s) -> base::Status {
    QUORVEL_ASSIGN_OR_RETURN(
        std::vector<Row> rows,
        s.Query(kSQL, {std::string(account), std::string(provider)}, Limits{1, 1, 1048576}));
    const int64_t* v = rows.size() == 1 ? std::get_if<int64_t>(&rows[0][0]) : nullptr;
    outbound = v != nullptr && *v == 1;
    return base::Status();
  }));
  return outbound;
}

base::Result<std::string> Store::ConversationNewMessageMode(const base::Context& ctx,
                                                            std::string_view account,
                                                            std::string_view chat,
                                                            std::string_view agent) {
  static const std::string kSQL =
      conversationSQL("conversation_new_message_mode", "SELECT new_message_mode");
  std::string mode = "steer";
  QUORVEL_RETURN_IF_ERROR(view(ctx, [&](Session& s) -> base::Status {
    QUORVEL_ASSIGN_OR_RETURN(
        std::vector<Row> rows,
        s.Query(kSQL, {std::string(account), std::string(chat), std::string(agent)},
                Limits{1, 1, 1048576}));
    if (rows.empty()) return base::Status();
    const std::string* v = std::get_if<std::string>(&rows[0][0]);
    if (v == nullptr || (*v != "steer" && *v != "queue")) return ErrData;
    mode = *v;
    return base::Status();
  }));
  return mode;
}

base::Result<std::string> conversationOperationTransport(const AcceptedOperation* operation) {
  if (operation == nullptr) return ErrConversationEvent;
  if (operation->AccountID == "local") return std::string("local_tui");
  auto members = rawObjectMembers(operation->PrincipalJSON);
  if (!members) return ErrConversationEvent;
  for (const auto& [name, raw] : *members) {
    if (name != "channel") continue;
    auto channel = ingress::text(raw);
    if (channel.ok() && (*channel == "whatsapp" || *channel == "telegram")) return *channel;
    break;
  }
  return ErrConversationEvent;
}

}  // namespace quorvel::corestore
