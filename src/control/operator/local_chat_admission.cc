#include "control/operator/local_chat_admission.h"

#include <nlohmann/json.hpp>

#include "base/json_reader.h"
#include "base/json_writer.h"
#include "base/text.h"
#include "control/operator/store_sessions.h"
#include "control/policy/configuration.h"
#include "control/policy/principal.h"
#include "storage/corestore/conversation/text_event.h"
#include "storage/corestore/errors.h"
#include "storage/corestore/identifiers.h"
#include "storage/corestore/jobs.h"
#include "storage/corestore/stored_json.h"

namespace quorvel::operator_ {

using base::Error;
using base::Result;
using base::Status;
namespace json = base::json;

namespace {

constexpr auto kAdmissionLimit = std::chrono::seconds(5);
constexpr size_t kLocalTextMax = 131072;
constexpr size_t kLocalAttachmentsMax = 4;
constexpr char kNilUUID[] = "00000000-0000-0000-0000-000000000000";

// A UUID in an accepted form other than the nil UUID, in lower-case form.
std::optional<std::string> NonNilID(std::string_view text) {
  auto id = corestore::normalizedUUID(text);
  if (!id || *id == kNilUUID) return std::nullopt;
  return id;
}

void OptionalText(json::Writer& w, const std::optional<std::string>& v) {
  if (v) {
    w.String(*v);
  } else {
    w.Null();
  }
}

// The owners' display names and the agents of the running configuration.
struct SnapshotTables {
  nlohmann::json owners;
  nlohmann::json agents;
};

Result<SnapshotTables> DecodeSnapshotTables(std::string_view text) {
  nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return Error(ErrUnavailable);
  SnapshotTables t;
  auto owners = doc.find("owners");
  auto agents = doc.find("agents");
  if (owners != doc.end() && !owners->is_null()) {
    if (!owners->is_object()) return Error(ErrUnavailable);
    t.owners = *owners;
  }
  if (agents != doc.end() && !agents->is_null()) {
    if (!agents->is_object()) return Error(ErrUnavailable);
    t.agents = *agents;
  }
  return t;
}

std::string DisplayName(const SnapshotTables& t, const std::string& owner) {
  if (!t.owners.is_object()) return "";
  auto it = t.owners.find(owner);
  if (it == t.owners.end() || !it->is_object()) return "";
  auto name = it->find("display_name");
  if (name == it->end() || !name->is_string()) return "";
  return name->get<std::string>();
}

// The request digest document: who asks and exactly what.
std::string DigestDocument(const std::string& owner, const QueuedLocalText& r,
                           const std::optional<std::string>& disposition) {
  json::Writer w;
  w.BeginObject().Key("owner_id").String(owner).Key("request").BeginObject();
  w.Key("agent_id").String(r.AgentID);
  w.Key("attachments").BeginArray();
  for (const auto& a : r.Attachments) {
    w.BeginObject()
        .Key("data_base64")
        .String(a.DataBase64)
        .Key("file_name")
        .String(a.FileName)
        .Key("mime_type")
        .String(a.MIMEType)
        .EndObject();
  }
  w.EndArray();
  w.Key("context_session_id").Null();
  w.Key("correlation_id");
  OptionalText(w, r.CorrelationID);
  w.Key("input_disposition");
  OptionalText(w, disposition);
  w.Key("session_id").String(r.SessionID);
  w.Key("target_run_id");
  OptionalText(w, r.TargetRunID);
  w.Key("text").String(r.Text);
  w.EndObject().EndObject();
  return w.Take();
}

// The stored text of a JSON string member of `object`; none when absent or not a string.
std::optional<std::string> TextMember(std::string_view object, std::string_view name) {
  auto members = corestore::rawObjectMembers(object);
  if (!members) return std::nullopt;
  for (const auto& [key, raw] : *members) {
    if (key != name) continue;
    auto text = corestore::decodeText(raw);
    if (!text.ok()) return std::nullopt;
    return std::move(*text);
  }
  return std::nullopt;
}

// The principal of a targeted turn still belongs to this owner's local interactive chat.
bool OwnTargetPrincipal(const corestore::AcceptedOperation& op, const std::string& owner) {
  auto object = corestore::principalObject(op);
  if (!object) return false;
  auto text = [&](const char* name) -> std::optional<std::string> {
    auto it = object->find(name);
    if (it == object->end() || it->second.kind != corestore::StoredValue::Kind::kString) {
      return std::nullopt;
    }
    return it->second.text;
  };
  auto chain = object->find("delegation_chain");
  return text("owner_id") == owner && text("sender_id") == owner &&
         text("origin") == std::string(policy::kOriginLocalInteractive) &&
         chain != object->end() && chain->second.kind == corestore::StoredValue::Kind::kArray &&
         chain->second.items.empty();
}

}  // namespace

bool localSessionIdentifier(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  for (char c : id) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

Result<std::shared_ptr<const LocalChatAdmission>> LocalChatAdmission::New(
    const Authenticator& auth, std::shared_ptr<corestore::Store> store,
    std::shared_ptr<configuration::AdmissionGate> gate, Clock clock,
    std::vector<LiveTextTarget> live) {
  if (!auth.runtime() || !store || !gate || live.size() > 1 || (live.size() == 1 && !live[0])) {
    return Error(ErrUnavailable);
  }
  std::shared_ptr<LocalChatAdmission> a(new LocalChatAdmission(
      auth.WithSessions(StoreSessions(store))));
  a->store_ = std::move(store);
  a->gate_ = std::move(gate);
  a->clock_ = clock ? std::move(clock) : Clock([] { return std::chrono::system_clock::now(); });
  if (!live.empty()) a->live_ = std::move(live[0]);
  return std::shared_ptr<const LocalChatAdmission>(std::move(a));
}

Result<LocalChatAcceptance> LocalChatAdmission::AcceptQueuedText(
    const base::Context& ctx, const httpserver::Headers& headers, QueuedLocalText r) const {
  httpserver::Request request;
  request.headers = headers;
  QUORVEL_RETURN_IF_ERROR(auth_.Authenticate(ctx, request, true).status());
  if (!localSessionIdentifier(r.SessionID) || !json::ValidUTF8(r.Text) ||
      r.Text.size() > kLocalTextMax ||
      (base::TrimSpace(r.Text).empty() && r.Attachments.empty())) {
    return Error(ErrLocalChatInput);
  }
  // Chat commands are not taken in the local chat.
  if (localCommandSyntax(r.Text)) return Error(corestore::ErrPendingControl);
  if (r.CorrelationID) {
    auto id = NonNilID(*r.CorrelationID);
    if (!id) return Error(ErrLocalChatInput);
    r.CorrelationID = std::move(id);
  }
  const auto& d = r.Disposition;
  if (r.TargetRunID) {
    auto id = NonNilID(*r.TargetRunID);
    if (!id || !d || (*d != "append" && *d != "correct" && *d != "interrupt") ||
        r.ExplicitQueue || r.RequireIdle) {
      return Error(ErrLocalChatInput);
    }
    r.TargetRunID = std::move(id);
  } else if (d && *d != "queue" && (*d != "separate" || r.ExplicitQueue)) {
    return Error(ErrLocalChatInput);
  }
  Result<LocalChatAcceptance> result = Error(ErrUnavailable);
  Status gated = gate_->Admit(ctx, [&](const base::Context&, const configuration::Running& s) {
    result = admitted(ctx, request, r, s);
    return Status();
  });
  if (!gated.ok()) return gated.error();
  return result;
}

Result<LocalChatAcceptance> LocalChatAdmission::admitted(
    const base::Context& caller, const httpserver::Request& headers, const QueuedLocalText& r,
    const configuration::Running& snapshot) const {
  // The write finishes when the client goes away, but within its own limit.
  base::CancelScope ctx = base::WithTimeout(base::WithoutCancel(caller), kAdmissionLimit);
  const base::Time now = base::Time::FromWall(clock_());
  QUORVEL_ASSIGN_OR_RETURN(Owner owner, auth_.Authenticate(ctx, headers, true));
  std::optional<configuration::Running> current = auth_.runtime()->Snapshot();
  if (!current || current->JSON() != snapshot.JSON() || current->Digest() != snapshot.Digest()) {
    return Error(ErrUnavailable);
  }
  QUORVEL_ASSIGN_OR_RETURN(auto active, store_->ActiveConfiguration(ctx));
  QUORVEL_RETURN_IF_ERROR(snapshot.RequireSaved(active ? &*active : nullptr));
  QUORVEL_ASSIGN_OR_RETURN(SnapshotTables tables, DecodeSnapshotTables(snapshot.JSON()));
  if (!tables.agents.is_object() || !tables.agents.contains(r.AgentID)) {
    return Error(ErrLocalChatInput);
  }

  // The conversation: "tui:" and the session identifier, or a stored session's own.
  std::string conversation = "tui:" + r.SessionID;
  std::optional<corestore::ChatSession> session;
  if (auto id = corestore::normalizedUUID(r.SessionID)) {
    QUORVEL_ASSIGN_OR_RETURN(session, store_->ChatSession(ctx, *id));
    if (session) {
      const auto& s = *session;
      bool same = s.AccountID == "local" && s.ConversationID.rfind("tui:", 0) == 0 &&
                  corestore::normalizedUUID(std::string_view(s.ConversationID).substr(4)) == id &&
                  s.AgentID == r.AgentID && s.State == "active";
      if (!same) return Error(ErrLocalChatConflict);
      conversation = s.ConversationID;
    }
  }
  if (r.ExpectedAttachmentGeneration && !session) return Error(ErrLocalChatConflict);
  if (r.TargetRunID && !session) return Error(corestore::ErrPausedRunChanged);

  std::optional<std::string> disposition = r.Disposition;
  if (!disposition && r.ExplicitQueue) disposition = "queue";
  QUORVEL_ASSIGN_OR_RETURN(std::string digest_document,
                           canonicalLocalRequest(DigestDocument(owner.ID(), r, disposition)));
  const std::string digest = localSHA(digest_document);

  // A repeat of an accepted request answers the first acceptance.
  if (r.CorrelationID) {
    QUORVEL_ASSIGN_OR_RETURN(
        auto first, store_->AcceptedOperationForSource(ctx, "local", conversation, *r.CorrelationID));
    if (first) {
      QUORVEL_ASSIGN_OR_RETURN(std::string frozen,
                               store_->FreezeOperationContext(ctx, first->ID, "{}", now));
      if (!corestore::rawObjectMembers(frozen)) return Error(ErrUnavailable);
      if (TextMember(frozen, "local_request_sha256") != digest || first->AgentID != r.AgentID ||
          !first->JobID) {
        return Error(ErrLocalChatConflict);
      }
      return LocalChatAcceptance{*r.CorrelationID, first->ID, *first->JobID, "", true};
    }
  }
  if (r.ExpectedAttachmentGeneration) {
    QUORVEL_ASSIGN_OR_RETURN(auto sent, store_->ChatSession(ctx, r.SessionID));
    if (!sent || sent->AttachmentGeneration != *r.ExpectedAttachmentGeneration) {
      return Error(ErrLocalChatConflict);
    }
  }
  if (r.Attachments.empty() != !r.Media || r.Attachments.size() > kLocalAttachmentsMax ||
      (r.TargetRunID && r.Media)) {
    return Error(ErrLocalChatInput);
  }

  QUORVEL_ASSIGN_OR_RETURN(
      policy::Configuration policy,
      policy::decodeConfiguration(snapshot.Revision().value_or(0), snapshot.JSON(),
                                  snapshot.Digest()));
  std::optional<corestore::AcceptedOperation> target;
  std::optional<std::string> live_run;
  if (r.TargetRunID) {
    QUORVEL_ASSIGN_OR_RETURN(
        target, store_->AcceptedOperationForSource(ctx, "local", conversation, *r.TargetRunID));
    if (!target || target->Kind != "agent_turn" || target->AgentID != r.AgentID ||
        target->CancellationRequested || !OwnTargetPrincipal(*target, owner.ID())) {
      return Error(corestore::ErrPausedRunChanged);
    }
    auto principal = policy::DecodeOperationPrincipal(target->AccountID, target->PrincipalJSON);
    if (!principal.ok() || !policy.CurrentInteractivePrincipal(target->AccountID, target->ChatID,
                                                               r.AgentID, *principal)) {
      return Error(corestore::ErrPausedRunChanged);
    }
    if (target->State == "running") {
      if (!live_ || *r.Disposition == "interrupt") return Error(corestore::ErrPendingControl);
      QUORVEL_ASSIGN_OR_RETURN(std::string run, live_(ctx, *target));
      if (run.empty()) return Error(corestore::ErrPendingControl);
      live_run = std::move(run);
    }
    if (!target->JobID) return Error(corestore::ErrPausedRunChanged);
    QUORVEL_ASSIGN_OR_RETURN(auto job, store_->DurableJob(ctx, *target->JobID));
    if (!job) return Error(corestore::ErrPausedRunChanged);
    if (job->Kind != "agent_turn" && job->Kind != "conversation_continuation") {
      return Error(corestore::ErrPendingControl);
    }
    if (!store_->ValidateRetryCorrectionPredecessor(ctx, target->ID).ok()) {
      return Error(ErrUnavailable);
    }
    if (!live_run && !store_->RetryCorrectionInputs(ctx, target->ID).ok()) {
      return Error(ErrUnavailable);
    }
  }
  if (r.RequireIdle) {
    QUORVEL_ASSIGN_OR_RETURN(auto unfinished, store_->ActiveJobForChatKind(ctx, "local", conversation,
                                                                           "agent_turn"));
    if (unfinished) return Error(corestore::ErrPendingControl);
  }
  std::string run_id;
  if (r.CorrelationID) {
    run_id = *r.CorrelationID;
  } else {
    QUORVEL_ASSIGN_OR_RETURN(run_id, sessionID());
  }
  const bool steer = live_run.has_value();

  corestore::MessageEnvelope envelope;
  envelope.AccountID = "local";
  envelope.TransportID = run_id;
  envelope.ChatID = conversation;
  envelope.ChatKind = "direct";
  envelope.ChatTitle = "Quorvel terminal";
  envelope.SenderID = owner.ID();
  envelope.SenderDisplay = DisplayName(tables, owner.ID());
  envelope.Timestamp = now;
  envelope.Text = r.Text;
  envelope.Media = r.Media;
  envelope.ReplyToKelm = true;
  envelope.MentionedKelm = true;

  // The principal the turn acts for, which must still be current for this chat and agent.
  json::Writer pw;
  pw.BeginObject()
      .Key("account_id").String("local")
      .Key("activation_reason").Null()
      .Key("channel").Null()
      .Key("chat_id").String(conversation)
      .Key("chat_kind").String("direct")
      .Key("delegation_chain").BeginArray().EndArray()
      .Key("local_session").Bool(true)
      .Key("origin").String(policy::kOriginLocalInteractive)
      .Key("owner_id").String(owner.ID())
      .Key("role").String("owner")
      .Key("sender_id").String(owner.ID())
      .Key("transport_id").String(run_id)
      .EndObject();
  QUORVEL_ASSIGN_OR_RETURN(std::string principal_json, canonicalLocal(pw.str()));
  auto principal = policy::DecodeOperationPrincipal("local", principal_json);
  if (!principal.ok() ||
      !policy.CurrentInteractivePrincipal("local", conversation, r.AgentID, *principal)) {
    return Error(ErrUnauthorized);
  }
  json::Writer fw;
  fw.BeginObject()
      .Key("agent_id").String(r.AgentID)
      .Key("binding").Null()
      .Key("config_sha256").String(snapshot.Digest())
      .Key("principal").Raw(principal_json)
      .EndObject();
  QUORVEL_ASSIGN_OR_RETURN(std::string fingerprint_document, canonicalLocal(fw.str()));

  corestore::OperationAcceptance acceptance;
  QUORVEL_ASSIGN_OR_RETURN(acceptance.ID, corestore::newUUID());
  acceptance.Kind = steer ? "agent_steer" : "agent_turn";
  acceptance.AgentID = r.AgentID;
  acceptance.PrincipalJSON = principal_json;
  acceptance.AuthorityFingerprint = localSHA(fingerprint_document);
  acceptance.ConfigRevision = snapshot.Revision();
  acceptance.SourceRevision = 0;

  QUORVEL_ASSIGN_OR_RETURN(std::string payload, envelope.SourceValueJSON());
  if (steer) {
    json::Writer sw;
    sw.BeginObject()
        .Key("disposition").String(*r.Disposition)
        .Key("message").Raw(payload)
        .Key("target_run_id").String(*live_run)
        .EndObject();
    QUORVEL_ASSIGN_OR_RETURN(payload, canonicalLocal(sw.str()));
  }
  corestore::JobOrigin origin;
  origin.AgentID = r.AgentID;
  origin.AccountID = "local";
  origin.ChatID = conversation;
  std::optional<std::string> origin_json = origin.SourceJSON();
  if (!origin_json) return Error(ErrUnavailable);
  QUORVEL_ASSIGN_OR_RETURN(
      corestore::DurableJob job,
      corestore::NewQueuedJob(acceptance.Kind, payload, *origin_json,
                              (steer ? "agent-steer:local:" : "agent-turn:local:") + run_id, now));

  // Media reaches a turn only through the media store, which this build does not have.
  if (envelope.Media) return Error(corestore::ErrPendingControl);
  QUORVEL_ASSIGN_OR_RETURN(
      corestore::ConversationTextEvent event,
      corestore::NormalizeConversationText("local_tui", envelope, now, true, true, false));

  json::Writer cw;
  cw.BeginObject();
  if (disposition) cw.Key("input_disposition").String(*disposition);
  cw.Key("local_request_sha256").String(digest).EndObject();
  QUORVEL_ASSIGN_OR_RETURN(std::string frozen, canonicalLocal(cw.str()));

  Result<corestore::ConversationTurnAcceptance> accepted = Error(ErrUnavailable);
  if (steer) {
    accepted = store_->AcceptConversationTextSteer(ctx, event, "live", true, acceptance, job,
                                                   frozen, *active, *live_run, now);
  } else if (target) {
    accepted = store_->AcceptConversationTextCorrection(ctx, event, "live", true, acceptance, job,
                                                        frozen, *active, target->ID, now);
  } else {
    accepted = store_->AcceptConversationTextTurn(ctx, event, "live", true, acceptance, job,
                                                  frozen, *active, now);
  }
  if (!accepted.ok()) return std::move(accepted).error();
  if (!accepted->Operation) return Error(ErrLocalChatConflict);
  return LocalChatAcceptance{run_id, accepted->Operation->ID, job.ID, accepted->Write.EventID,
                             false};
}

}  // namespace quorvel::operator_
