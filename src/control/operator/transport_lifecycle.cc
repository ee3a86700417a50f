// What happens to a message after it was ingested (edits, deletions, reactions), votes in
// native chat polls and approval button presses.
#include <nlohmann/json.hpp>

#include "base/json_writer.h"
#include "base/text.h"
#include "control/operator/auth.h"
#include "control/operator/internal/json_body.h"
#include "control/operator/internal/request_body.h"
#include "control/operator/local_chat_decode.h"
#include "control/operator/transport_ingress.h"
#include "control/policy/configuration.h"
#include "storage/corestore/errors.h"
#include "storage/corestore/ingress/transport_values.h"
#include "storage/corestore/stored_json.h"

namespace quorvel::operator_ {

using base::Error;
using base::Result;
using base::Status;

namespace {

constexpr auto kPollBudget = std::chrono::seconds(8);
constexpr auto kDecisionBudget = std::chrono::seconds(10);
constexpr char kPollRetry[] =
    R"({"error":"poll answer requires current Control integration; retry the retained update"})";
constexpr char kDecisionRefused[] =
    R"({"error":"This approval is no longer available to this caller."})";

// The checks every route of this file starts with; false after writing the refusal.
bool Admissible(const TransportIngress& ingress,
                const std::function<Status(const base::Context&)>& check,
                const httpserver::Request& request, httpserver::ResponseWriter& w) {
  if (!ingress.authorized(request)) {
    w.Write(401, "");
    return false;
  }
  if (!check(request.context).ok()) {
    w.Write(503, "");
    return false;
  }
  if (!JSONContentType(request)) {
    w.Write(415, "");
    return false;
  }
  if (request.body.size() > kTransportBodyMax) {
    w.Write(413, "");
    return false;
  }
  return true;
}

// The running configuration's channel of `account`; none when it is not configured.
Result<std::optional<std::string>> ConfiguredChannel(std::string_view json, std::string_view account) {
  nlohmann::json doc = nlohmann::json::parse(json, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return Error(ErrUnavailable);
  auto accounts = doc.find("accounts");
  if (accounts == doc.end() || accounts->is_null()) return std::optional<std::string>();
  if (!accounts->is_object()) return Error(ErrUnavailable);
  auto it = accounts->find(std::string(account));
  if (it == accounts->end()) return std::optional<std::string>();
  if (!it->is_object()) return Error(ErrUnavailable);
  auto channel = it->find("channel");
  if (channel == it->end() || !channel->is_string()) return std::optional<std::string>("");
  return std::optional<std::string>(channel->get<std::string>());
}

}  // namespace

Result<TransportIngress::Prepared> TransportIngress::prepareLifecycle(
    const base::Context& ctx, const corestore::TransportLifecycle& l,
    std::string_view normalized) const {
  QUORVEL_RETURN_IF_ERROR(config_.Check(ctx));
  std::optional<configuration::Running> snapshot = config_.Runtime->Snapshot();
  if (!snapshot) return Error(ErrUnavailable);
  QUORVEL_ASSIGN_OR_RETURN(auto active, config_.Store->ActiveConfiguration(ctx));
  QUORVEL_RETURN_IF_ERROR(snapshot->RequireSaved(active ? &*active : nullptr));
  QUORVEL_ASSIGN_OR_RETURN(policy::Configuration authority,
                           policy::decodeConfiguration(0, snapshot->JSON(), snapshot->Digest()));
  QUORVEL_ASSIGN_OR_RETURN(auto channel, ConfiguredChannel(snapshot->JSON(), l.AccountID));
  QUORVEL_ASSIGN_OR_RETURN(auto routes, transportRoutes(snapshot->JSON()));
  if (!channel || (*channel != "whatsapp" && *channel != "telegram") ||
      !authority.TransportAccountEnabled(l.AccountID, *channel)) {
    return Error(ErrUnauthorized);
  }
  Prepared out;
  std::string_view trimmed = base::TrimSpace(normalized);
  if (trimmed.empty() || trimmed == "null") return out;
  auto members = localObject(normalized, {"schema_version", "event", "message"});
  if (!members.ok()) return Error(corestore::ErrConversationEvent);
  auto version = corestore::ingress::unsigned64((*members)["schema_version"]);
  if (!version.ok() || *version != 1) return Error(corestore::ErrConversationEvent);
  QUORVEL_ASSIGN_OR_RETURN(corestore::MessageEnvelope message,
                           corestore::DecodeTransportMessage((*members)["message"]));
  QUORVEL_ASSIGN_OR_RETURN(corestore::TransportText decoded,
                           corestore::DecodeLifecycleEvent((*members)["event"], message, l));
  message = std::move(decoded.Message);
  if (decoded.Event.Transport() != *channel) return Error(ErrUnauthorized);
  QUORVEL_ASSIGN_OR_RETURN(bool excluded, config_.Store->GroupMessageExcluded(
                                              ctx, *channel, l.AccountID, l.ChatID,
                                              l.TargetTransportID));
  if (excluded || (message.ChatKind == "group" && message.FromMe)) {
    out.excluded = true;
    return out;
  }
  corestore::MessageEnvelope actor = message;
  if (l.Kind == "edited") actor.TransportID = l.EventID;
  if (l.ActorID) actor.SenderID = *l.ActorID;
  if (authority.SenderRole(actor.AccountID, actor.SenderID) != policy::kRoleOwner) {
    QUORVEL_ASSIGN_OR_RETURN(bool muted,
                             config_.Store->ExcludeMutedGroupMessage(ctx, *channel, actor, Now()));
    if (muted) {
      out.excluded = true;
      return out;
    }
  }
  const std::string role = authority.SenderRole(message.AccountID, message.SenderID);
  bool routed = false;
  for (const auto& [name, r] : routes) {
    routed = routed || (r.Account == message.AccountID && r.Conversation == message.ChatID);
  }
  out.eligible = routed && role != policy::kRoleBlocked && !message.FromMe;
  corestore::ConversationTextEvent event =
      decoded.Event.WithAdmission(role == policy::kRoleOwner, false);
  if (l.Kind != "edited") {
    QUORVEL_ASSIGN_OR_RETURN(corestore::RetainedTransportText retained,
                             config_.Store->RetainTransportTextAdmission(ctx, event));
    event = std::move(retained.Event);
  }
  out.event = std::move(event);
  return out;
}

Result<corestore::LifecycleResult> TransportIngress::applyLifecycle(
    const base::Context& ctx, const corestore::TransportLifecycle& l,
    std::string_view normalized) const {
  QUORVEL_ASSIGN_OR_RETURN(Prepared prepared, prepareLifecycle(ctx, l, normalized));
  if (prepared.excluded) {
    corestore::LifecycleResult excluded;
    excluded.Stored = true;
    excluded.Normalized = R"({"state":"excluded","reason":"participant mute exclusion"})";
    return excluded;
  }
  QUORVEL_RETURN_IF_ERROR(config_.Check(ctx));
  return config_.Store->ApplyTransportLifecycle(ctx, l, prepared.event ? &*prepared.event : nullptr,
                                                prepared.eligible, Now());
}

void TransportIngress::Lifecycle(httpserver::Request& request, httpserver::ResponseWriter& w) const {
  if (!Admissible(*this, config_.Check, request, w)) return;
  if (request.body.empty() || !corestore::sourceJSONValid(request.body)) return w.Write(400, "");
  auto members = localObject(request.body, {"schema_version", "lifecycle", "normalized"});
  if (!members.ok()) return w.Write(400, "");
  auto version = members->find("schema_version");
  if (version == members->end()) return w.Write(400, "");
  auto number = corestore::ingress::unsigned64(version->second);
  if (!number.ok() || *number != 1) return w.Write(400, "");
  auto lifecycle = members->find("lifecycle");
  if (lifecycle == members->end()) return w.Write(422, "");
  auto decoded = corestore::DecodeTransportLifecycle(lifecycle->second);
  if (!decoded.ok()) return w.Write(422, "");
  std::string normalized;
  if (auto n = members->find("normalized"); n != members->end()) normalized = n->second;
  Result<corestore::LifecycleResult> result = Error(ErrUnavailable);
  Status gated = config_.Gate->Admit(request.context, [&](const base::Context& c, const configuration::Running&) {
    result = applyLifecycle(c, *decoded, normalized);
    return Status();
  });
  if (gated.ok() && result.ok()) return credentialJSONText(w, 202, result->JSON());
  const Error& err = gated.ok() ? result.error() : gated.error();
  if (err.Is(ErrUnauthorized)) return w.Write(403, "");
  if (err.Is(corestore::ErrConversationEvent)) return w.Write(400, "");
  w.Write(503, "");
}

void TransportIngress::PollAnswer(httpserver::Request& request, httpserver::ResponseWriter& w) const {
  if (!Admissible(*this, config_.Check, request, w)) return;
  if (request.body.empty() || !corestore::sourceJSONValid(request.body)) return w.Write(422, "");
  auto members = localObject(request.body, {"account_id", "update_id", "poll_id", "chat_id",
                                            "responder_id", "option_ids", "responded_at",
                                            "normalized"});
  if (!members.ok()) return w.Write(422, "");
  std::string account, update, poll, responder;
  std::optional<std::string> chat;
  if (!localRequiredString(*members, "account_id", &account).ok() ||
      !localRequiredString(*members, "update_id", &update).ok() ||
      !localRequiredString(*members, "poll_id", &poll).ok() ||
      !localRequiredString(*members, "responder_id", &responder).ok() ||
      base::TrimSpace(account).empty() || base::TrimSpace(update).empty() ||
      base::TrimSpace(poll).empty() || base::TrimSpace(responder).empty()) {
    return w.Write(422, "");
  }
  if (auto c = members->find("chat_id"); c != members->end() && c->second != "null") {
    auto text = corestore::ingress::text(c->second);
    if (!text.ok()) return w.Write(422, "");
    chat = *text;
  }
  std::vector<uint32_t> options;
  auto option_ids = members->find("option_ids");
  if (option_ids == members->end() || option_ids->second == "null") return w.Write(422, "");
  auto items = corestore::ingress::items(option_ids->second);
  if (!items.ok()) return w.Write(422, "");
  for (std::string_view item : *items) {
    auto n = corestore::ingress::unsigned64(item);
    if (!n.ok() || *n > UINT32_MAX) return w.Write(422, "");
    options.push_back(static_cast<uint32_t>(*n));
  }
  auto at = members->find("responded_at");
  if (at == members->end() || at->second == "null") return w.Write(422, "");
  auto responded = corestore::ingress::time(at->second);
  if (!responded.ok() || *responded == base::Time{}) return w.Write(422, "");
  std::string normalized;
  if (auto n = members->find("normalized"); n != members->end() && n->second != "null") {
    normalized = n->second;
  }

  base::CancelScope ctx = base::WithTimeout(request.context, kPollBudget);
  int status = 202;
  std::string answer;
  Result<corestore::ProviderPollAnswerResult> vote = Error(ErrUnavailable);
  std::optional<corestore::LifecycleResult> applied;
  Status gated = config_.Gate->Admit(ctx, [&](const base::Context& c, const configuration::Running& s) -> Status {
    QUORVEL_RETURN_IF_ERROR(config_.Check(c));
    QUORVEL_ASSIGN_OR_RETURN(auto active, config_.Store->ActiveConfiguration(c));
    QUORVEL_RETURN_IF_ERROR(s.RequireSaved(active ? &*active : nullptr));
    nlohmann::json doc = nlohmann::json::parse(s.JSON(), nullptr, false);
    auto accounts = doc.is_object() ? doc.find("accounts") : doc.end();
    if (doc.is_discarded() || !doc.is_object() || accounts == doc.end() || !accounts->is_object()) {
      return corestore::ErrData;
    }
    if (!accounts->contains(account)) {
      status = 400;
      answer = R"({"error":"unknown account"})";
      return Status();
    }
    std::optional<Prepared> prepared;
    corestore::TransportLifecycle lifecycle;
    if (!normalized.empty()) {
      auto n = localObject(normalized, {"message"});
      if (!n.ok() || !n->count("message")) return corestore::ErrConversationEvent;
      auto message = localObject((*n)["message"], {"chat_id"});
      if (!message.ok() || !message->count("chat_id")) return corestore::ErrConversationEvent;
      auto chat_id = corestore::ingress::text((*message)["chat_id"]);
      if (!chat_id.ok() || chat_id->empty()) return corestore::ErrConversationEvent;
      base::json::Writer details;
      details.BeginObject().Key("option_ids").BeginArray();
      for (uint32_t o : options) details.Uint(o);
      details.EndArray().EndObject();
      lifecycle = {"poll-update:" + update, account, *chat_id, poll, "edited", responder,
                   *responded, details.Take()};
      QUORVEL_ASSIGN_OR_RETURN(prepared, prepareLifecycle(c, lifecycle, normalized));
      if (prepared->excluded) {
        status = 200;
        answer = R"({"accepted":true,"normalized":{"state":"excluded"}})";
        return Status();
      }
    }
    vote = config_.Store->AcceptProviderPollAnswer(c, account, update, poll, responder, options,
                                                   *responded, Now());
    if (!vote.ok()) return vote.error();
    if (prepared) {
      QUORVEL_ASSIGN_OR_RETURN(
          applied, config_.Store->ApplyTransportLifecycle(
                       c, lifecycle, prepared->event ? &*prepared->event : nullptr,
                       prepared->eligible, Now()));
    }
    QUORVEL_ASSIGN_OR_RETURN(policy::Configuration authority,
                             policy::decodeConfiguration(s.Revision().value_or(0), s.JSON(), s.Digest()));
    // Poll votes decide approvals only on WhatsApp accounts, and this build posts no
    // approval polls there; every other vote is not a decision.
    std::string reason = !authority.TransportAccountEnabled(account, "whatsapp")
                             ? "account_not_enabled_for_provider"
                         : !chat ? "missing_chat_binding"
                         : (options.size() != 1 || options[0] > 1) ? "not_an_approval_decision"
                                                                    : "";
    if (reason.empty()) {
      auto prompt = config_.Store->ApprovalPromptForTransport(c, account, *chat, poll);
      if (!prompt.ok()) {
        reason = "binding_lookup_failed";
      } else if (!*prompt) {
        reason = "not_an_approval_poll";
      } else {
        // A prompt of an approval: deciding needs the approval store.
        return corestore::ErrPendingControl;
      }
    }
    base::json::Writer out;
    out.BeginObject();
    out.Key("stored").Bool(vote->Stored).Key("interaction_resolved").Bool(vote->InteractionResolved);
    if (applied) out.Key("normalized").Raw(applied->JSON());
    out.Key("approval").BeginObject().Key("resolved").Bool(false).Key("reason").String(reason).EndObject();
    out.EndObject();
    answer = out.Take();
    return Status();
  });
  if (!gated.ok()) {
    if (gated.Is(corestore::ErrConversationEvent)) {
      nlohmann::json body = {{"error", gated.error().message()}};
      return credentialJSON(w, 400, body);
    }
    return credentialJSONText(w, 503, kPollRetry);
  }
  credentialJSONText(w, status, answer);
}

void TransportIngress::TelegramApprovalDecision(httpserver::Request& request,
                                                httpserver::ResponseWriter& w) const {
  // Exactly the six members, none null.
  auto members = groupBody(
      request, w,
      {"account_id", "approval_id", "sender_id", "chat_id", "transport_message_id", "approve"}, {},
      {"account_id", "approval_id", "sender_id", "chat_id", "transport_message_id", "approve"});
  if (!members) return;
  std::map<std::string, std::string> text;
  for (const char* name : {"account_id", "approval_id", "sender_id", "chat_id", "transport_message_id"}) {
    auto v = corestore::ingress::text(members->at(name));
    if (!v.ok()) return w.Write(400, "");
    text[name] = *v;
  }
  auto approve = corestore::ingress::boolean(members->at("approve"));
  if (!approve.ok()) return w.Write(400, "");

  base::CancelScope ctx = base::WithTimeout(request.context, kDecisionBudget);
  Status gated = config_.Gate->Admit(ctx, [&](const base::Context& c, const configuration::Running& s) -> Status {
    QUORVEL_RETURN_IF_ERROR(config_.Check(c));
    QUORVEL_ASSIGN_OR_RETURN(auto active, config_.Store->ActiveConfiguration(c));
    QUORVEL_RETURN_IF_ERROR(s.RequireSaved(active ? &*active : nullptr));
    QUORVEL_ASSIGN_OR_RETURN(policy::Configuration authority,
                             policy::decodeConfiguration(s.Revision().value_or(0), s.JSON(), s.Digest()));
    if (!authority.TransportAccountEnabled(text["account_id"], "telegram")) return ErrUnauthorized;
    QUORVEL_ASSIGN_OR_RETURN(auto prompt, config_.Store->ApprovalPromptForTransport(
                                              c, text["account_id"], text["chat_id"],
                                              text["transport_message_id"]));
    if (!prompt || prompt->ApprovalID != text["approval_id"]) {
      return corestore::ErrApprovalRejected;
    }
    // A posted prompt of this approval: deciding it needs the approval store.
    return corestore::ErrPendingControl;
  });
  if (gated.Is(ErrUnauthorized)) return credentialJSONText(w, 403, kDecisionRefused);
  if (gated.Is(corestore::ErrApprovalRejected)) return credentialJSONText(w, 409, kDecisionRefused);
  credentialJSONText(w, 503, kDecisionRefused);
}

}  // namespace quorvel::operator_
