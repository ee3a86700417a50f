#include "control/operator/transport_ingress.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/json_writer.h"
#include "control/operator/auth.h"
#include "control/operator/command_catalog.h"
#include "control/operator/internal/json_body.h"
#include "control/operator/internal/request_body.h"
#include "control/operator/local_chat_decode.h"
#include "control/policy/configuration.h"
#include "control/policy/identity.h"
#include "control/policy/principal.h"
#include "storage/corestore/errors.h"
#include "storage/corestore/identifiers.h"
#include "storage/corestore/ingress/ingress.h"
#include "storage/corestore/ingress/transcription.h"
#include "storage/corestore/ingress/transport_values.h"
#include "storage/corestore/jobs.h"
#include "storage/corestore/stored_json.h"
#include "storage/corestore/timestamps.h"

namespace quorvel::operator_ {

using base::Error;
using base::Result;
using base::Status;
namespace json = base::json;

namespace {

constexpr auto kAdmissionBudget = std::chrono::seconds(5);
constexpr auto kCatchupAge = std::chrono::minutes(15);
constexpr char kRetryBody[] =
    R"({"error":"transport admission requires unavailable Control integration; retry retained input"})";

std::string Decision(std::string_view reason) {
  json::Writer w;
  w.BeginObject().Key("decision").String("ignore").Key("reason").String(reason).EndObject();
  return w.Take();
}

std::string RouteDecision(std::string_view agent, std::string_view route) {
  json::Writer w;
  w.BeginObject()
      .Key("agent_id").String(agent)
      .Key("decision").String("route")
      .Key("source").BeginObject().Key("named_route").BeginObject()
      .Key("route_id").String(route)
      .EndObject().EndObject()
      .EndObject();
  return w.Take();
}

bool VoiceMedia(const std::optional<corestore::MediaAttachment>& media) {
  return media && (media->Kind == "audio" || media->Kind == "voice" || media->Kind == "ptt");
}

// The speech transcription provider of the running configuration: "" when none is set.
Result<std::string> TranscriptionSetting(std::string_view configuration_json) {
  nlohmann::json doc = nlohmann::json::parse(configuration_json, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return Error(ErrUnavailable);
  auto speech = doc.find("speech");
  if (speech == doc.end() || speech->is_null()) return std::string();
  if (!speech->is_object()) return Error(ErrUnavailable);
  auto t = speech->find("transcription");
  if (t == speech->end() || t->is_null()) return std::string();
  if (!t->is_string()) return Error(ErrUnavailable);
  return t->get<std::string>();
}

bool TranscriptionEnabled(const std::string& setting) {
  return !setting.empty() && setting != "disabled";
}

bool TextList(const nlohmann::json& v, std::vector<std::string>* out) {
  if (v.is_null()) return true;
  if (!v.is_array()) return false;
  for (const auto& item : v) {
    if (!item.is_string()) return false;
    out->push_back(item.get<std::string>());
  }
  return true;
}

bool RouteText(const nlohmann::json& object, const char* key, std::string* out) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  *out = it->get<std::string>();
  return true;
}

Result<transportRoute> DecodeRoute(const nlohmann::json& v) {
  if (!v.is_object()) return Error(ErrUnavailable);
  transportRoute r;
  if (!RouteText(v, "account", &r.Account) || !RouteText(v, "conversation", &r.Conversation) ||
      !RouteText(v, "agent", &r.Agent)) {
    return Error(ErrUnavailable);
  }
  if (auto a = v.find("activation"); a != v.end() && !a->is_null()) {
    if (!a->is_object() || !RouteText(*a, "mode", &r.Mode)) return Error(ErrUnavailable);
  }
  if (auto a = v.find("access"); a != v.end() && !a->is_null()) {
    if (!a->is_object()) return Error(ErrUnavailable);
    auto roles = a->find("roles");
    auto senders = a->find("senders");
    if ((roles != a->end() && !TextList(*roles, &r.Roles)) ||
        (senders != a->end() && !TextList(*senders, &r.Senders))) {
      return Error(ErrUnavailable);
    }
  }
  return r;
}

Result<nlohmann::json> RoutesObject(std::string_view configuration_json) {
  nlohmann::json doc = nlohmann::json::parse(configuration_json, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return Error(ErrUnavailable);
  auto routing = doc.find("routing");
  if (routing == doc.end() || routing->is_null()) return nlohmann::json::object();
  if (!routing->is_object()) return Error(ErrUnavailable);
  auto routes = routing->find("routes");
  if (routes == routing->end() || routes->is_null()) return nlohmann::json::object();
  if (!routes->is_object()) return Error(ErrUnavailable);
  return *routes;
}

bool Admitted(const transportRoute& route, std::string_view role, std::string_view sender,
              bool whatsapp) {
  if (std::find(route.Roles.begin(), route.Roles.end(), role) != route.Roles.end()) return true;
  std::optional<std::string> caller =
      whatsapp ? policy::NormalizeWhatsAppCaller(sender) : std::nullopt;
  for (const std::string& s : route.Senders) {
    if (s == sender) return true;
    if (caller && policy::NormalizeWhatsAppCaller(s) == caller) return true;
  }
  return false;
}

}  // namespace

std::string transportIngestResult::JSON() const {
  json::Writer w;
  w.BeginObject().Key("stored").Bool(stored).Key("routing").Raw(routing).EndObject();
  return w.Take();
}

Result<std::vector<std::pair<std::string, transportRoute>>> transportRoutes(
    std::string_view configuration_json) {
  QUORVEL_ASSIGN_OR_RETURN(nlohmann::json routes, RoutesObject(configuration_json));
  std::vector<std::pair<std::string, transportRoute>> out;
  for (auto it = routes.begin(); it != routes.end(); ++it) {  // nlohmann keeps keys sorted
    QUORVEL_ASSIGN_OR_RETURN(transportRoute r, DecodeRoute(it.value()));
    out.emplace_back(it.key(), std::move(r));
  }
  return out;
}

Result<std::string> transportRouteJSON(std::string_view configuration_json, std::string_view name) {
  // The route as the running configuration holds it, in its canonical form.
  QUORVEL_ASSIGN_OR_RETURN(nlohmann::json routes, RoutesObject(configuration_json));
  auto it = routes.find(std::string(name));
  if (it == routes.end()) return Error(ErrUnavailable);
  std::optional<std::string> canonical = corestore::CanonicalStoredJSON(it->dump());
  if (!canonical) return Error(ErrUnavailable);
  return *canonical;
}

Result<std::shared_ptr<const TransportIngress>> TransportIngress::New(TransportIngressConfig c) {
  if (!c.Store || !c.Runtime || !c.Gate || !c.Check || !c.Hotword || !c.ReplyAllowed || !c.Token ||
      c.Token->empty()) {
    return Error(ErrUnavailable);
  }
  // Only the bearer form is kept.
  c.Token = std::make_shared<const base::Secret>("Bearer " + std::string(c.Token->Reveal()),
                                                 "[redacted transport bearer]");
  if (!c.Clock) c.Clock = [] { return std::chrono::system_clock::now(); };
  return std::shared_ptr<const TransportIngress>(new TransportIngress(std::move(c)));
}

bool TransportIngress::authorized(const httpserver::Request& request) const {
  std::optional<std::string> header = headerValue(request, "Authorization");
  return header && base::ConstantTimeEqual(*header, config_.Token->Reveal());
}

base::Time TransportIngress::Now() const { return base::Time::FromWall(config_.Clock()); }

Status TransportIngress::RegisterGroups(httpserver::Router& router) const {
  auto self = this;
  QUORVEL_RETURN_IF_ERROR(router.Handle(
      "POST /api/v1/transport/groups/members",
      [self](httpserver::Request& r, httpserver::ResponseWriter& w) { self->GroupMember(r, w); }));
  QUORVEL_RETURN_IF_ERROR(router.Handle(
      "POST /api/v1/transport/groups/expectations",
      [self](httpserver::Request& r, httpserver::ResponseWriter& w) { self->GroupExpectation(r, w); }));
  QUORVEL_RETURN_IF_ERROR(router.Handle(
      "POST /api/v1/transport/groups/ready",
      [self](httpserver::Request& r, httpserver::ResponseWriter& w) { self->GroupsReady(r, w); }));
  return router.Handle(
      "POST /api/v1/transport/groups/{buffer}/delivered",
      [self](httpserver::Request& r, httpserver::ResponseWriter& w) { self->GroupDelivered(r, w); });
}

Status TransportIngress::Register(httpserver::Router& router) const {
  QUORVEL_RETURN_IF_ERROR(RegisterGroups(router));
  auto self = this;
  auto bind = [self](void (TransportIngress::*handler)(httpserver::Request&,
                                                      httpserver::ResponseWriter&) const) {
    return [self, handler](httpserver::Request& r, httpserver::ResponseWriter& w) {
      (self->*handler)(r, w);
    };
  };
  const std::pair<const char*, void (TransportIngress::*)(httpserver::Request&,
                                                          httpserver::ResponseWriter&) const>
      kRoutes[] = {
          {"POST /api/v1/transport/approval-decisions", &TransportIngress::TelegramApprovalDecision},
          {"POST /api/v1/history/import", &TransportIngress::HistoryNotAvailable},
          {"GET /api/v1/transport/history/status", &TransportIngress::HistoryNotAvailable},
          {"POST /api/v1/transport/ingest", &TransportIngress::Ingest},
          {"POST /api/v1/transport/lifecycle", &TransportIngress::Lifecycle},
          {"POST /api/v1/transport/poll-answers", &TransportIngress::PollAnswer},
      };
  for (const auto& [pattern, handler] : kRoutes) {
    QUORVEL_RETURN_IF_ERROR(router.Handle(pattern, bind(handler)));
  }
  return Status();
}

void TransportIngress::HistoryNotAvailable(httpserver::Request& request,
                                           httpserver::ResponseWriter& w) const {
  if (!authorized(request)) return w.Write(401, "");
  errorJSON(w, 501, "history import is not available in this build", "not_available");
}

Result<corestore::TransportText> DecodeIngestEnvelope(std::string_view body) {
  const auto Refused = [](int status) {
    return Error::Typed(IngestRefusal{status}, "ingest body refused");
  };
  if (!SyntacticJSON(body)) return Refused(400);
  auto members = localObject(body, {"schema_version", "event", "message"});
  if (!members.ok() || members->size() != 3) return Refused(422);
  // Exactly three members: any other member makes the object larger than its known part.
  auto all = corestore::rawObjectMembers(body);
  if (!all || all->size() != 3) return Refused(422);
  auto version = corestore::ingress::unsigned64((*members)["schema_version"]);
  if (!version.ok() || *version > 65535) return Refused(422);
  if (*version != 1) return Refused(400);
  auto message = corestore::DecodeTransportMessage((*members)["message"]);
  if (!message.ok()) {
    return Refused(message.status().Is(corestore::ErrPendingControl) ? 503 : 422);
  }
  auto text = corestore::DecodeTransportText((*members)["event"], std::move(*message));
  if (!text.ok()) return Refused(text.status().Is(corestore::ErrPendingControl) ? 503 : 400);
  return std::move(*text);
}

void TransportIngress::Ingest(httpserver::Request& request, httpserver::ResponseWriter& w) const {
  if (!authorized(request)) {
    return credentialJSONText(w, 401, R"({"error":"unauthorized"})");
  }
  if (!config_.Check(request.context).ok()) return w.Write(503, "");
  if (!JSONContentType(request)) return w.Write(415, "");
  if (request.body.size() > kTransportBodyMax) return w.Write(413, "");
  auto text = DecodeIngestEnvelope(request.body);
  if (!text.ok()) return w.Write(text.error().As<IngestRefusal>()->status, "");
  const std::string* source = request.Header("x-kelm-ingest-source");
  const bool recovered = source != nullptr && *source == "catchup";
  auto accepted = accept(request.context, std::move(text->Event), recovered, std::move(text->Message));
  if (accepted.ok()) return credentialJSONText(w, accepted->second, accepted->first.JSON());
  const Error& err = accepted.error();
  base::LogFields fields = {{"error", err.message()}};
  if (const auto* conflict = err.As<corestore::transportTextConflict>()) {
    json::Writer list;
    list.BeginArray();
    for (const std::string& f : conflict->fields) list.String(f);
    list.EndArray();
    fields.emplace_back("conflict_fields", base::RawJSON{list.Take()});
  }
  config_.Logger.Warn("transport ingress admission refused", fields);
  if (err.Is(ErrUnauthorized)) return w.Write(403, "");
  if (err.Is(corestore::ErrConversationEvent)) return w.Write(409, "");
  credentialJSONText(w, 503, kRetryBody);
}

Result<std::pair<transportIngestResult, int>> TransportIngress::accept(
    const base::Context& ctx, corestore::ConversationTextEvent event, bool recovered,
    corestore::MessageEnvelope envelope) const {
  Result<std::pair<transportIngestResult, int>> result = Error(ErrUnavailable);
  Status gated = config_.Gate->Admit(ctx, [&](const base::Context&, const configuration::Running& s) {
    result = admit(ctx, s, std::move(event), recovered, std::move(envelope));
    return Status();
  });
  if (!gated.ok()) return gated.error();
  return result;
}

bool TransportIngress::commandAllowed(const base::Context& ctx,
                                      const policy::Configuration& authority,
                                      std::string_view role, bool known, bool owner_only,
                                      const corestore::MessageEnvelope& e) const {
  const bool group = e.ChatKind == "group";
  if (group && !known) return false;
  if (role == policy::kRoleOwner && authority.OwnerForMessage(e.AccountID, e.SenderID, role)) {
    return true;
  }
  if (role == policy::kRoleBlocked || !group) return false;
  if (owner_only || !config_.IsGroupAdmin) return false;
  base::CancelScope bounded = base::WithTimeout(ctx, std::chrono::seconds(2));
  auto admin = config_.IsGroupAdmin(bounded, e.AccountID, e.ChatID, e.SenderID);
  return admin.ok() && *admin && bounded.context().Err().ok();
}

Result<std::pair<transportIngestResult, int>> TransportIngress::admit(
    const base::Context& caller, const configuration::Running& snapshot,
    corestore::ConversationTextEvent event, bool recovered,
    corestore::MessageEnvelope envelope) const {
  using Answer = std::pair<transportIngestResult, int>;
  transportIngestResult result;
  result.routing = Decision("unbound conversation");
  // Decided completely or not at all: the transport going away does not cut it short.
  base::CancelScope ctx = base::WithTimeout(base::WithoutCancel(caller), kAdmissionBudget);
  QUORVEL_RETURN_IF_ERROR(config_.Check(ctx));
  QUORVEL_ASSIGN_OR_RETURN(auto active, config_.Store->ActiveConfiguration(ctx));
  QUORVEL_RETURN_IF_ERROR(snapshot.RequireSaved(active ? &*active : nullptr));
  QUORVEL_ASSIGN_OR_RETURN(policy::Configuration authority,
                           policy::decodeConfiguration(snapshot.Revision().value_or(0),
                                                       snapshot.JSON(), snapshot.Digest()));
  const std::string transport = event.Transport();
  if ((transport != "whatsapp" && transport != "telegram") ||
      !authority.TransportAccountEnabled(envelope.AccountID, transport)) {
    return Error(ErrUnauthorized);
  }

  // Muted participants and excluded quotes.
  const std::string role = authority.SenderRole(envelope.AccountID, envelope.SenderID);
  if (role != policy::kRoleOwner) {
    QUORVEL_ASSIGN_OR_RETURN(bool excluded, config_.Store->ExcludeMutedGroupMessage(
                                                ctx, transport, envelope, Now()));
    if (excluded) {
      result.stored = true;
      result.routing = Decision("participant mute exclusion");
      return Answer{result, 202};
    }
  }
  QUORVEL_ASSIGN_OR_RETURN(corestore::StrippedQuotes stripped,
                           config_.Store->StripExcludedQuotes(ctx, envelope, event, {}, Now()));
  envelope = std::move(stripped.Message);
  if (stripped.Event) event = std::move(*stripped.Event);

  // Commands. The sentinel command is the one recogniser this build has.
  const std::string text = envelope.Text.value_or("");
  std::vector<std::string_view> words = commandWords(text);
  const bool sentinel = !words.empty() && words[0] == "/sentinel";
  const bool platform_command = sentinel;
  const bool command_syntax = localCommandSyntax(text);
  auto [known, owner_only] = commandVisibility(text);

  if (envelope.FromMe) {
    result.routing = Decision("outbound message");
    return Answer{result, 200};
  }
  QUORVEL_ASSIGN_OR_RETURN(bool echo,
                           config_.Store->IsOutbound(ctx, envelope.AccountID, envelope.TransportID));
  if (echo) {
    result.routing = Decision("kelm outbound echo");
    return Answer{result, 200};
  }

  // Route selection: names in byte order; the first route of the account whose
  // conversation matches the chat.
  QUORVEL_ASSIGN_OR_RETURN(auto routes, transportRoutes(snapshot.JSON()));
  const transportRoute* route = nullptr;
  std::string route_id;
  std::optional<std::string> binding_name;
  for (const auto& [name, r] : routes) {
    if (r.Account != envelope.AccountID) continue;
    if (r.Conversation == envelope.ChatID && !binding_name) binding_name = name;
    if (route == nullptr && policy::BindingChatMatches(r.Conversation, envelope.ChatID)) {
      route = &r;
      route_id = name;
    }
  }
  bool routed = false, hotword = false, route_admitted = false;
  if (route != nullptr) {
    const bool admitted = Admitted(*route, role, envelope.SenderID, transport == "whatsapp");
    route_admitted = admitted && role != policy::kRoleBlocked;
    if (role == policy::kRoleBlocked) {
      result.routing = Decision("sender is blocked");
    } else if (!admitted) {
      result.routing = Decision("sender is not admitted by this route");
    } else if (platform_command || command_syntax) {
      routed = true;
    } else if (route->Mode.empty() || route->Mode == "commands") {
      routed = false;
    } else if (route->Mode == "addressed") {
      QUORVEL_ASSIGN_OR_RETURN(hotword, config_.Hotword(ctx, route_id, text));
      routed = envelope.MentionedKelm || envelope.ReplyToKelm || hotword;
    } else if (route->Mode == "all_messages") {
      routed = true;
    } else {
      return Error(ErrUnavailable);
    }
    if (routed) {
      result.routing = RouteDecision(route->Agent, route_id);
    } else if (route_admitted) {
      result.routing = Decision("binding activation not met");
    }
  }

  const base::Time now = Now();
  bool work = routed;
  if (recovered && envelope.Timestamp.Add(kCatchupAge) < now) work = false;
  bool quiet = false;
  if (route != nullptr) {
    QUORVEL_ASSIGN_OR_RETURN(bool allowed,
                             config_.ReplyAllowed(snapshot.JSON(), route->Agent, role,
                                                  envelope.AccountID, envelope.SenderID, now));
    if (!allowed) {
      result.routing = Decision("agent quiet hours");
      quiet = true;
      work = false;
    }
  }
  if (command_syntax && work) {
    if (!commandAllowed(ctx, authority, role, known, owner_only, envelope)) {
      result.routing = Decision("command caller is not admitted");
      return Answer{result, 200};
    }
    // A command this build has no handler for (the sentinel command's back end included)
    // is kept as an observed message: a retry could never succeed, and refusing it would
    // hold up every later message of the account at the transport.
    if (!platform_command || sentinel) {
      result.routing = Decision("command handler not active");
      work = false;
    }
  }

  event = event.WithAdmission(role == policy::kRoleOwner, work);
  if (platform_command) event.command = true;
  auto retained = config_.Store->RetainTransportTextAdmission(ctx, event);
  if (!retained.ok() && retained.status().Is(corestore::ErrConversationEvent)) {
    QUORVEL_ASSIGN_OR_RETURN(bool changed, config_.Store->RecoverTransportCaption(ctx, event, now));
    if (changed) retained = config_.Store->RetainTransportTextAdmission(ctx, event);
  }
  if (!retained.ok()) return retained.error();
  corestore::ConversationTextEvent kept = std::move(retained->Event);
  const bool existed = retained->Existed;
  if (existed) {
    QUORVEL_ASSIGN_OR_RETURN(auto operation,
                             config_.Store->AcceptedOperationForSource(
                                 ctx, envelope.AccountID, envelope.ChatID, envelope.TransportID));
    return Answer{result, operation ? 202 : 200};
  }
  const bool eligible = route != nullptr && role != policy::kRoleBlocked;
  QUORVEL_ASSIGN_OR_RETURN(std::string speech, TranscriptionSetting(snapshot.JSON()));
  const bool ambient = !work && TranscriptionEnabled(speech) && route_admitted && !quiet &&
                       route->Conversation == envelope.ChatID && VoiceMedia(envelope.Media) &&
                       !corestore::HasInlineQuotedMedia(envelope);
  if (!work && !ambient) {
    QUORVEL_ASSIGN_OR_RETURN(corestore::ConversationEventWrite write,
                             config_.Store->IngestConversationText(ctx, kept, "live", eligible, now));
    result.stored = write.MessageProjectionInserted;
    return Answer{result, 200};
  }

  QUORVEL_ASSIGN_OR_RETURN(std::string mode, config_.Store->ConversationNewMessageMode(
                                                 ctx, envelope.AccountID, envelope.ChatID,
                                                 route->Agent));
  std::string live_run;
  if (mode == "steer" && !recovered && config_.LiveTarget && !envelope.Media) {
    QUORVEL_ASSIGN_OR_RETURN(live_run, config_.LiveTarget(ctx, envelope, route->Agent));
  }

  // The principal the turn acts for.
  std::optional<std::string> owner = authority.OwnerForMessage(envelope.AccountID,
                                                               envelope.SenderID, role);
  json::Writer pw;
  pw.BeginObject();
  pw.Key("account_id").String(envelope.AccountID);
  pw.Key("activation_reason");
  if (hotword && !envelope.MentionedKelm && !envelope.ReplyToKelm) {
    pw.String("hotword");
  } else {
    pw.Null();
  }
  pw.Key("channel").String(transport);
  pw.Key("chat_id").String(envelope.ChatID);
  pw.Key("chat_kind").String(envelope.ChatKind);
  pw.Key("delegation_chain").BeginArray().EndArray();
  pw.Key("local_session").Bool(false);
  pw.Key("origin").String("interactive");
  pw.Key("owner_id");
  if (owner) {
    pw.String(*owner);
  } else {
    pw.Null();
  }
  pw.Key("role").String(role);
  pw.Key("sender_id").String(envelope.SenderID);
  pw.Key("transport_id").String(envelope.TransportID);
  pw.EndObject();
  QUORVEL_ASSIGN_OR_RETURN(std::string principal_json, canonicalLocal(pw.str()));
  auto principal = policy::DecodeOperationPrincipal(envelope.AccountID, principal_json);
  if (!principal.ok()) return Error(ErrUnauthorized);
  if (!authority.CurrentInteractivePrincipal(envelope.AccountID, envelope.ChatID, route->Agent,
                                             *principal)) {
    return Error(ErrUnavailable);
  }
  std::string binding = "null";
  if (binding_name) {
    QUORVEL_ASSIGN_OR_RETURN(binding, transportRouteJSON(snapshot.JSON(), *binding_name));
  }
  json::Writer fw;
  fw.BeginObject()
      .Key("agent_id").String(route->Agent)
      .Key("binding").Raw(binding)
      .Key("config_sha256").String(snapshot.Digest())
      .Key("principal").Raw(principal_json)
      .EndObject();
  QUORVEL_ASSIGN_OR_RETURN(std::string fingerprint_document, canonicalLocal(fw.str()));
  corestore::OperationAcceptance acceptance;
  QUORVEL_ASSIGN_OR_RETURN(acceptance.ID, corestore::newUUID());
  acceptance.Kind = live_run.empty() ? "agent_turn" : "agent_steer";
  acceptance.AgentID = route->Agent;
  acceptance.PrincipalJSON = principal_json;
  acceptance.AuthorityFingerprint = localSHA(fingerprint_document);
  acceptance.ConfigRevision = snapshot.Revision();

  QUORVEL_ASSIGN_OR_RETURN(std::string payload, envelope.SourceValueJSON());
  if (!live_run.empty()) {
    json::Writer sw;
    sw.BeginObject()
        .Key("disposition").String("append")
        .Key("message").Raw(payload)
        .Key("target_run_id").String(live_run)
        .EndObject();
    QUORVEL_ASSIGN_OR_RETURN(payload, canonicalLocal(sw.str()));
  }
  if (recovered) {
    auto members = corestore::rawObjectMembers(payload);
    if (!members) return Error(ErrUnavailable);
    json::Writer rw;
    rw.BeginObject().Key("_kelm_recovered").Bool(true);
    for (const auto& [key, raw] : *members) rw.Key(key).Raw(raw);
    rw.EndObject();
    QUORVEL_ASSIGN_OR_RETURN(payload, canonicalLocal(rw.str()));
  }
  corestore::JobOrigin origin;
  origin.AgentID = route->Agent;
  origin.AccountID = envelope.AccountID;
  origin.ChatID = envelope.ChatID;
  std::optional<std::string> origin_json = origin.SourceJSON();
  if (!origin_json) return Error(ErrUnavailable);
  const std::string key = (live_run.empty() ? "agent-turn:" : "agent-steer:") +
                          envelope.AccountID + ":" + envelope.TransportID;
  QUORVEL_ASSIGN_OR_RETURN(corestore::DurableJob job,
                           corestore::NewQueuedJob(acceptance.Kind, payload, *origin_json, key, now));
  if (recovered) {
    QUORVEL_ASSIGN_OR_RETURN(auto health,
                             config_.Store->TransportHealth(ctx, envelope.AccountID));
    std::chrono::nanoseconds delay = std::chrono::seconds(5);
    if (health && health->Connection == "connected" && health->ConnectedSince &&
        health->ConnectedSince->Add(std::chrono::seconds(30)) <= now) {
      delay = std::chrono::milliseconds(500);
    }
    job.AvailableAt = corestore::stamp(now.Add(delay));
  }
  QUORVEL_RETURN_IF_ERROR(config_.Check(ctx));
  std::string frozen = "{}";
  if (work) {
    QUORVEL_ASSIGN_OR_RETURN(frozen, recoverQuote(ctx, now, envelope));
  }
  QUORVEL_ASSIGN_OR_RETURN(corestore::MessageEnvelope source,
                           transcriptionMediaSource(ctx, envelope, frozen, now));
  const bool transcribe = TranscriptionEnabled(speech) && VoiceMedia(source.Media) &&
                          live_run.empty();
  Result<corestore::ConversationTurnAcceptance> written = Error(ErrUnavailable);
  if (transcribe) {
    if (!config_.TranscriptionReady) return Error(ErrUnavailable);
    QUORVEL_RETURN_IF_ERROR(config_.TranscriptionReady(ctx, speech));
    std::string media_type = source.Media->MIMEType.value_or(source.Media->Kind);
    QUORVEL_ASSIGN_OR_RETURN(job, corestore::NewTranscriptionJob(envelope, source, media_type,
                                                                  route->Agent, work));
    acceptance.Kind = "transcription";
    written = config_.Store->AcceptConversationTranscription(ctx, kept, eligible, acceptance, job,
                                                             frozen, *active, now);
  } else if (!live_run.empty()) {
    written = config_.Store->AcceptConversationTextSteer(ctx, kept, "live", eligible, acceptance,
                                                         job, "{}", *active, live_run, now);
  } else if (mode != "steer" || recovered || envelope.Media) {
    written = config_.Store->AcceptConversationTextTurn(ctx, kept, "live", eligible, acceptance,
                                                        job, frozen, *active, now);
  } else {
    written = config_.Store->AcceptConversationTextImplicitCorrection(
        ctx, kept, "live", eligible, acceptance, job, frozen, *active, now);
  }
  if (!written.ok()) return written.error();
  result.stored = written->Write.MessageProjectionInserted;
  return Answer{result, 202};
}

}  // namespace quorvel::operator_
